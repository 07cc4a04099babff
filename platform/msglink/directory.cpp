/*
 * Keeps the advertised services in memory, each entry tied to the connection that sent it, and
 * holds the client calls that talk to such a directory. An accepted socket becomes a Link whose
 * reader thread passes each frame to State::handle, which works on the list under the lock and
 * replies after releasing it. When the reader ends, gone() drops the connection and its entries
 * together. Client calls build the request, connect, send one frame and wait for one; they then
 * close the link, except that a successful advertise hands it to the caller.
 */
#include "platform/msglink/directory.h"

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "platform/msglink/listener.h"
#include "platform/msglink/nuvra.h"
#include "platform/msglink/settings.h"
#include "platform/os/nocase.h"

namespace msglink {

// The reader callbacks hold this by shared_ptr, so it outlives the DirectoryServer until the last
// reader has ended. The lock guards everything here but the listener.
struct DirectoryServer::State {
    std::mutex lock;
    Listener listener;
    u64 nextConnection = 1;
    // Connections by id, so stop() can close them.
    std::map<u64, std::weak_ptr<Link>> connections;
    // Advertisements with the connection that holds each, in the order they came.
    std::vector<std::pair<u64, ServiceEntry>> entries;
    bool stopped = false;

    void handle(u64 id, Link& link, const Bytes& frame);
    void gone(u64 id);
};

namespace {

bool sameService(const ServiceEntry& a, const std::string& instance, const std::string& type) {
    return nocase::equal(a.instance.c_str(), instance.c_str()) && nocase::equal(a.type.c_str(), type.c_str());
}

}  // namespace

void DirectoryServer::State::handle(u64 id, Link& link, const Bytes& frame) {
    DirectoryRequest req;
    DirectoryReply reply;
    // The reply needs an op that DecodeReply knows: a bad frame starting with 2 or 0x82 is
    // answered as a lookup, an empty one or one starting with 7 as an advertise.
    if (!DecodeRequest(frame, req)) {
        reply.op = frame.empty() ? 0 : u8(frame[0] & ~DIR_REPLY);
        reply.result = NUVRA_E_PROTOCOL;
        if (reply.op != DIR_LOOKUP && reply.op != DIR_LIST) reply.op = DIR_ADVERTISE;
    } else {
        reply.op = req.op;
        std::lock_guard<std::mutex> g(lock);
        switch (req.op) {
            case DIR_ADVERTISE: {
                // A holder whose peer has already gone (a killed server) keeps its entry
                // until its reader comes to the end, which may be behind replies it is
                // still sending; a server restarted in that moment must not be refused.
                std::erase_if(entries, [&](const auto& p) {
                    if (!sameService(p.second, req.entry.instance, req.entry.type)) return false;
                    auto holder = connections.find(p.first);
                    if (holder == connections.end()) return true;
                    auto holderLink = holder->second.lock();
                    return !holderLink || holderLink->peerHasEnded();
                });
                // An entry for this service that is still here has a live holder, and this
                // connection counts too: repeating its own advertisement gives NUVRA_E_DUPLICATE.
                bool taken = false;
                for (const auto& [owner, e] : entries)
                    if (sameService(e, req.entry.instance, req.entry.type)) taken = true;
                // The port of an entry is a port of this machine (a client connects to the
                // directory's address), so only a process of this machine may advertise; a
                // peer elsewhere could otherwise take the names of the local services.
                if (!link.peerIsThisMachine()) {
                    reply.result = NUVRA_E_REFUSED;
                } else if (taken || req.entry.port == 0 || req.entry.instance.empty() ||
                           req.entry.type.empty()) {
                    reply.result = taken ? NUVRA_E_DUPLICATE : NUVRA_E_PROTOCOL;
                } else {
                    entries.emplace_back(id, req.entry);
                }
                break;
            }
            case DIR_LOOKUP:
                // Stands, with port 0, unless a match is found; the first match is enough because
                // ADVERTISE lets in no second entry for a pair.
                reply.result = NUVRA_E_NOTADVERTISED;
                for (const auto& [owner, e] : entries)
                    if (sameService(e, req.entry.instance, req.entry.type)) {
                        reply.result = S_OK;
                        reply.port = e.port;
                        break;
                    }
                break;
            case DIR_LIST:
                for (const auto& [owner, e] : entries) reply.entries.push_back(e);
                break;
        }
    }
    Bytes out;
    if (!EncodeReply(reply, out)) return;
    link.send(out.data(), out.size(), DIRECTORY_TIMEOUT_MS);
}

void DirectoryServer::State::gone(u64 id) {
    std::lock_guard<std::mutex> g(lock);
    connections.erase(id);
    std::erase_if(entries, [id](const auto& p) { return p.first == id; });
}

DirectoryServer::DirectoryServer() : state_(std::make_shared<State>()) {}

DirectoryServer::~DirectoryServer() { stop(); }

HRESULT DirectoryServer::start(u16 port) {
    // State owns the listener that is given this callback; a shared_ptr captured here could keep
    // State alive through itself.
    std::weak_ptr<State> weak = state_;
    return state_->listener.start(ListenAddress(), port ? port : DirectoryPort(), [weak](int fd) {
        auto st = weak.lock();
        // Adopted before the check below, so that the Link's destructor closes the descriptor on
        // the early returns too.
        auto link = Link::adopt(fd);
        if (!st) return;
        u64 id;
        {
            std::lock_guard<std::mutex> g(st->lock);
            // stop() sets the flag under this lock, so a connection arriving meanwhile is either
            // in the map for stop() to close or dropped here.
            if (st->stopped) return;  // the link closes with its last reference
            id = st->nextConnection++;
            st->connections[id] = link;
        }
        // The reader thread holds the link while it runs the handlers, so the bare pointer stays
        // valid. The id had to be in the map before this, as the reader may call gone() at once.
        Link* raw = link.get();
        link->startReader(
            [st, id, raw](std::span<const u8> f) { st->handle(id, *raw, Bytes(f.begin(), f.end())); },
            [st, id](HRESULT) { st->gone(id); });
    });
}

void DirectoryServer::stop() {
    state_->listener.stop();
    // Strong references are gathered under the lock and closed after it. Closing shuts the socket
    // down, which ends its reader; stop() does not wait for that, and entries go as each reader
    // reaches gone().
    std::vector<std::shared_ptr<Link>> live;
    {
        std::lock_guard<std::mutex> g(state_->lock);
        state_->stopped = true;
        for (auto& [id, weak] : state_->connections)
            if (auto l = weak.lock()) live.push_back(std::move(l));
    }
    for (auto& l : live) l->close();
}

u16 DirectoryServer::port() const { return state_->listener.port(); }

namespace {

HRESULT connectDirectory(const std::string& machine, std::shared_ptr<Link>* link, in_addr* addr) {
    if (!ResolveMachine(machine, addr)) return NUVRA_E_UNKNOWNHOST;
    if (FAILED(Link::connect(*addr, DirectoryPort(), DIRECTORY_TIMEOUT_MS, link))) return NUVRA_E_NODIRECTORY;
    return S_OK;
}

HRESULT exchange(Link& link, const Bytes& request, DirectoryReply& reply) {
    if (FAILED(link.send(request.data(), request.size(), DIRECTORY_TIMEOUT_MS))) return NUVRA_E_NODIRECTORY;
    Bytes answer;
    if (FAILED(link.receive(answer, DIRECTORY_TIMEOUT_MS))) return NUVRA_E_NODIRECTORY;
    // DecodeReply has taken off 0x80, so request op 2 matches reply byte 0x82. S_OK says only that
    // a fitting reply came; the directory's verdict is in reply.result.
    if (!DecodeReply(answer, reply) || reply.op != request[0]) return NUVRA_E_PROTOCOL;
    return S_OK;
}

}  // namespace

HRESULT DirectoryCall(const std::string& machine, const Bytes& request, DirectoryReply& reply) {
    std::shared_ptr<Link> link;
    in_addr addr;
    HRESULT hr = connectDirectory(machine, &link, &addr);
    if (FAILED(hr)) return hr;
    hr = exchange(*link, request, reply);
    link->close();
    return hr;
}

HRESULT DirectoryAdvertise(const ServiceEntry& entry, std::shared_ptr<Link>* keep, i32 graceMs) {
    *keep = nullptr;
    Bytes request;
    if (!EncodeAdvertise(entry, request)) return E_INVALIDARG;
    std::shared_ptr<Link> link;
    in_addr addr;
    const i64 giveUp = NowMs() + graceMs;
    HRESULT hr;
    // With graceMs 0 there is one attempt. With 200 and connects that fail at once there are about
    // five, 50 ms apart; a connect that has to wait can carry the call past graceMs.
    while ((hr = connectDirectory("", &link, &addr)) == NUVRA_E_NODIRECTORY && NowMs() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (FAILED(hr)) return hr;
    DirectoryReply reply;
    hr = exchange(*link, request, reply);
    if (SUCCEEDED(hr)) hr = reply.result;
    if (FAILED(hr)) {
        link->close();
        return hr;
    }
    *keep = std::move(link);
    return S_OK;
}

// Connects by itself rather than through DirectoryCall, because the caller needs the resolved
// address. *port is written on success only, while *addr may be set even when the lookup fails.
HRESULT DirectoryLookup(const std::string& machine, const std::string& instance, const std::string& type,
                        in_addr* addr, u16* port) {
    Bytes request;
    if (!EncodeLookup(instance, type, request)) return E_INVALIDARG;
    std::shared_ptr<Link> link;
    HRESULT hr = connectDirectory(machine, &link, addr);
    if (FAILED(hr)) return hr;
    DirectoryReply reply;
    hr = exchange(*link, request, reply);
    link->close();
    if (FAILED(hr)) return hr;
    if (FAILED(reply.result)) return reply.result;
    *port = reply.port;
    return S_OK;
}

HRESULT DirectoryList(const std::string& machine, std::vector<ServiceEntry>& entries) {
    Bytes request;
    EncodeList(request);
    DirectoryReply reply;
    HRESULT hr = DirectoryCall(machine, request, reply);
    if (FAILED(hr)) return hr;
    if (FAILED(reply.result)) return reply.result;
    entries = std::move(reply.entries);
    return S_OK;
}

}  // namespace msglink
