// libFuzzer target: the trace-level requests (and the server-level requests on traces)
// against a real small database.
//
// Every input starts from the same database: a copy of a folder made once, holding the
// trace \\F\T with 400 numeric records on three pages. Two connections open it, the first
// as the trace's writer, the second as a reader; then the input is a series of requests:
//
//   [u8 op][u16 length, little-endian][length bytes]
//
// op bit 7 picks the connection (0 writer, 1 reader); bits 5-6 add 0 to 3 to the trace
// handle 1 of \\F\T (handles 2 to 4 are traces the input opened itself); bits 0-4 pick the
// request (modulo the table below). The harness writes the request header (a counting
// message id, the code, the server handle of the connection and, for trace-level codes,
// the trace handle) and the bytes are the payload. Two kinds take more from the input: a
// trace-level request whose code is the payload's first byte, and a whole raw message
// (OPENDATABASE and CLOSEDATABASE become PING there, so no other folder is ever opened).
//
// Checked for every request: exactly one reply, under its id and code + 1 (none for
// READONLY and FLUSHFILES that reach the database), and an error reply is exactly 10 bytes.
// After the input both connections go and the folder must open again. With WX_FUZZ_TRACE
// set, each request and the start of its reply are written to standard error.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/registry_key.h"
#include "core/serial_buffer.h"
#include "core/vardata.h"
#include "server/protocol.h"
#include "server/quorlan_receiver.h"
#include "server/server_registry.h"
#include "tools/quorlan_client.h"

namespace {

using Bytes = std::vector<u8>;

void Put32(Bytes& b, u32 v) {
    for (int i = 0; i < 4; ++i) b.push_back(u8(v >> (8 * i)));
}
u32 Get32(const u8* p) {
    return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
}

[[noreturn]] void Fail(const char* what, u32 id, u8 code) {
    std::fprintf(stderr, "server_trace_fuzz: %s (request %u, code %u)\n", what, id, code);
    std::abort();
}

class RecordingSocket final : public INuvraSocket {
public:
    HRESULT QueryInterface(const GUID&, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    u32 AddRef() override { return ++refs; }
    u32 Release() override { return --refs; }
    // The update timer's thread sends subscription pushes beside the requests' replies.
    HRESULT Send(SerialBuffer* m, i32) override {
        std::lock_guard<std::mutex> hold(lock);
        sent.emplace_back(m->Data(), m->Data() + m->Size());
        return S_OK;
    }
    std::vector<Bytes> take() {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<Bytes> out = std::move(sent);
        sent.clear();
        return out;
    }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Receive(SerialBuffer*, i32) override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT Close() override { return S_OK; }
    std::atomic<u32> refs{1};
    std::mutex lock;
    std::vector<Bytes> sent;
};

// One client connection of the process-wide publisher.
class Connection {
public:
    explicit Connection(QuorlanPublisher* publisher) {
        INuvraSocketReceiver* r = nullptr;
        publisher->CreateReceiver(&socket_, &r);
        receiver_ = static_cast<QuorlanSocketReceiver*>(r);
    }
    ~Connection() {
        receiver_->Status(NUVRA_STATUS_GONE, 0, 0);
        receiver_->Release();
        if (socket_.refs != 1) Fail("the socket was not given back", 0, 0);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends one message and checks its answer; returns it (empty for none).
    Bytes ask(const Bytes& message) {
        SerialBuffer m;
        m.Append(message.data(), static_cast<u32>(message.size()));
        receiver_->Receive(&m);
        std::vector<Bytes> sent = socket_.take();
        if (message.size() < 5) {
            if (!sent.empty()) Fail("a message without a header was answered", 0, 0);
            return {};
        }
        const u32 id = Get32(message.data());
        const u8 code = message[4];
        Bytes reply;
        size_t replies = 0;
        for (Bytes& s : sent) {
            if (s.size() < 6) Fail("a message shorter than a reply header", id, code);
            if (s[4] == quorlan::LOGGER_STATE && s.size() == 6) continue;  // a push to the writer
            // A push under a subscriber's cookie; the answer to a request of code 80 (code + 1)
            // has the same code under the request's id (a push whose cookie happens to be that
            // id may come beside it: only the first counts as the answer).
            const bool answer80 =
                code == quorlan::SUBSCRIPTION_UPDATE - 1 && Get32(s.data()) == id && replies == 0;
            if (s[4] == quorlan::SUBSCRIPTION_UPDATE && !answer80) continue;
            // A SUBSCRIBE whose position is gone is answered with RESYNC under its id.
            const bool resync = code == quorlan::SUBSCRIBE_REQUEST && s[4] == quorlan::RESYNC;
            if (Get32(s.data()) != id || (s[4] != u8(code + 1) && !resync))
                Fail("a reply under another id or code", id, code);
            if (s[5] == 1 && s.size() != 10) Fail("an error reply that is not 10 bytes", id, code);
            if (s[5] > 1) Fail("a status that is neither 0 nor 1", id, code);
            reply = std::move(s);
            ++replies;
        }
        // READONLY and FLUSHFILES are never answered once they reach the database; one
        // that names no database of this connection is refused like any other request.
        const bool routed = message.size() >= 9 && Get32(message.data() + 5) == server;
        const bool none =
            routed && (code == quorlan::READONLY_REQUEST || code == quorlan::FLUSHFILES_REQUEST);
        if (replies != (none ? 0u : 1u))
            Fail(none ? "a request without reply was answered" : "not one reply", id, code);
        return reply;
    }

    u32 server = 0;

private:
    RecordingSocket socket_;
    QuorlanSocketReceiver* receiver_ = nullptr;
};

Bytes OpenRequest(u32 id, const std::string& folder) {
    Bytes b;
    Put32(b, id);
    b.push_back(quorlan::OPENDATABASE_REQUEST);
    b.push_back(u8(folder.size() << 4 | 4));  // medium narrow block
    b.push_back(u8(folder.size() >> 4));
    b.insert(b.end(), folder.begin(), folder.end());
    b.push_back(0);
    b.push_back(0);
    return b;
}

Bytes Header(u32 id, u8 code, u32 server) {
    Bytes b;
    Put32(b, id);
    b.push_back(code);
    Put32(b, server);
    return b;
}

Bytes NewTrace(u32 id, u32 server, u8 writer) {
    Bytes b = Header(id, quorlan::NEWTRACE_REQUEST, server);
    Put32(b, 0x100);
    const std::string name = "\\\\F\\T";
    b.push_back(u8(name.size() << 3));
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    b.push_back(writer);
    return b;
}

// The requests an op can pick; 0 stands for the two kinds that take their code from the
// input.
struct Kind {
    u8 code;
    bool traceLevel;
};
constexpr Kind KINDS[] = {
    {quorlan::TRACEWRITE_REQUEST, true},
    {quorlan::RELEASEWRITER_REQUEST, true},
    {quorlan::GETTRACEINFO_REQUEST, true},
    {quorlan::SETTRACEINFO_REQUEST, true},
    {quorlan::SUBSCRIBE_REQUEST, true},
    {quorlan::ENUMERATEMETABLOCKS_REQUEST, true},
    {quorlan::GETPAGEBYINDEX_REQUEST, true},
    {quorlan::WRITE_REQUEST, true},
    {quorlan::GETINITIALPAGE_REQUEST, true},
    {quorlan::UNSUBSCRIBE_REQUEST, true},
    {quorlan::NEWTRACE_REQUEST, false},
    {quorlan::RELEASETRACE_REQUEST, false},
    {quorlan::MULTIPLE_NEWTRACE_REQUEST, false},
    {quorlan::READONLY_REQUEST, false},
    {quorlan::FLUSHFILES_REQUEST, false},
    {quorlan::COMPACT_REQUEST, false},
    {0, true},
    {0, false},
};
constexpr size_t KIND_COUNT = sizeof KINDS / sizeof KINDS[0];

struct World {
    std::string root;
    std::string templateFolder;
    std::string folder;
    QuorlanPublisher* publisher = nullptr;
    bool trace = false;  // WX_FUZZ_TRACE set: every request and its reply go to stderr
};

World& TheWorld();

void CleanUp() {
    World& w = TheWorld();
    std::error_code ec;
    std::filesystem::remove_all(w.root, ec);
}

// Made once per process: a state root of its own, a short log, the registry of databases
// and the template database.
World& TheWorld() {
    static World* world = [] {
        auto* w = new World;
        // Memory-backed when the machine has it: every input copies, opens and closes a
        // database, and its syncs cost nothing there.
        const char* tmp = std::getenv("TMPDIR");
        std::string base = tmp && *tmp ? tmp : "/tmp";
        if (!(tmp && *tmp) && access("/dev/shm", W_OK) == 0) base = "/dev/shm";
        std::string pattern = base + "/wxfz-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!mkdtemp(name.data())) Fail("no temporary folder", 0, 0);
        w->root = name.data();
        w->trace = std::getenv("WX_FUZZ_TRACE") != nullptr;
        setenv("WENDRAX_ROOT", w->root.c_str(), 1);
        setenv("WENDRAX_DEBUG_OUTPUT", "none", 1);
        {
            RegistryKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmora\\Quorlan\\IELogger", true);
            key.setValue("Lines", VarData("16"));
            key.setValue("Priority", VarData("1"));
        }
        w->templateFolder = w->root + "/template";
        w->folder = w->root + "/db";
        // The threads of a database never run during an input.
        w->publisher = new QuorlanPublisher(std::make_unique<ServerRegistry>(
            std::function<void()>{}, ServerPeriods{3600000, 3600000}));
        w->publisher->AddRef();
        {
            Connection c(w->publisher);
            const Bytes r = c.ask(OpenRequest(1, w->templateFolder));
            if (r.size() != 10 || r[5] != 0) Fail("the template database does not open", 1, 1);
            c.server = Get32(r.data() + 6);
            if (c.ask(NewTrace(2, c.server, 1)).size() != 12)
                Fail("the template trace does not open", 2, 7);
            Bytes initial = Header(3, quorlan::GETINITIALPAGE_REQUEST, c.server);
            Put32(initial, 1);
            quorlan_client::InitialPage page;
            if (!quorlan_client::ParseInitialPage(c.ask(initial), page))
                Fail("no initial page", 3, 31);
            quorlan_client::PageWriter writer;
            writer.Start(page);
            std::vector<std::pair<i64, double>> records;
            for (int i = 0; i < 400; ++i)
                records.emplace_back(133000000000000000 + i64(i) * 10000000, i * 0.5);
            Bytes write = Header(4, quorlan::WRITE_REQUEST, c.server);
            Put32(write, 1);
            const Bytes ops = writer.Append(records);
            write.insert(write.end(), ops.begin(), ops.end());
            const Bytes w4 = c.ask(write);
            if (w4.size() != 6 || w4[5] != 0) Fail("the template records were not written", 4, 27);
        }  // the last connection closes the database: its files are complete
        std::atexit(CleanUp);
        return w;
    }();
    return *world;
}

// A fresh copy of the template; false (with the reason on stderr) when the machine cannot
// give one, which says nothing about the server.
bool FreshCopy(const World& w) {
    std::error_code ec;
    std::filesystem::remove_all(w.folder, ec);
    if (!ec)
        std::filesystem::copy(w.templateFolder, w.folder, std::filesystem::copy_options::recursive,
                              ec);
    if (ec)
        std::fprintf(stderr, "server_trace_fuzz: no copy of the database, input skipped: %s\n",
                     ec.message().c_str());
    return !ec;
}

bool Open(Connection& c, u32 id, const std::string& folder) {
    const Bytes r = c.ask(OpenRequest(id, folder));
    if (r.size() != 10 || r[5] != 0) return false;
    c.server = Get32(r.data() + 6);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    World& w = TheWorld();
    if (!FreshCopy(w)) return 0;
    u32 id = 100;
    {
        Connection writer(w.publisher);
        Connection reader(w.publisher);
        if (!Open(writer, ++id, w.folder) || !Open(reader, ++id, w.folder))
            Fail("the copy does not open", id, 1);
        if (writer.ask(NewTrace(++id, writer.server, 1)).size() != 12)
            Fail("the writer does not open", id, 7);
        if (reader.ask(NewTrace(++id, reader.server, 0)).size() != 12)
            Fail("the reader does not open", id, 7);
        Connection* conns[2] = {&writer, &reader};

        size_t pos = 0;
        while (pos + 3 <= size) {
            const u8 op = data[pos];
            size_t n = size_t(data[pos + 1]) | size_t(data[pos + 2]) << 8;
            pos += 3;
            if (n > size - pos) n = size - pos;
            const u8* payload = data + pos;
            pos += n;
            Connection& c = *conns[op >> 7];
            const u32 trace = 1 + ((op >> 5) & 3);
            const Kind kind = KINDS[(op & 0x1F) % KIND_COUNT];
            Bytes message;
            if (kind.code == 0 && !kind.traceLevel) {
                // A whole message of the input's own; it may name any handle.
                message.assign(payload, payload + n);
                if (message.size() >= 5 && (message[4] == quorlan::OPENDATABASE_REQUEST ||
                                            message[4] == quorlan::CLOSEDATABASE_REQUEST))
                    message[4] = quorlan::PING_REQUEST;
            } else {
                u8 code = kind.code;
                if (code == 0) {
                    if (n == 0) continue;
                    code = payload[0];
                    ++payload;
                    --n;
                    if (code == quorlan::OPENDATABASE_REQUEST ||
                        code == quorlan::CLOSEDATABASE_REQUEST)
                        code = quorlan::PING_REQUEST;
                }
                message = Header(++id, code, c.server);
                if (kind.traceLevel) Put32(message, trace);
                message.insert(message.end(), payload, payload + n);
            }
            const Bytes reply = c.ask(message);
            if (w.trace) {
                std::fprintf(stderr, "%s code %3u, %4zu bytes ->", op >> 7 ? "reader" : "writer",
                             message.size() > 4 ? message[4] : 0, message.size());
                for (size_t i = 4; i < reply.size() && i < 16; ++i)
                    std::fprintf(stderr, " %02x", reply[i]);
                std::fprintf(stderr, reply.size() > 16 ? " ... (%zu bytes)\n" : "\n", reply.size());
            }
        }
    }
    // Whatever the requests did, the folder opens again.
    Connection again(w.publisher);
    if (!Open(again, ++id, w.folder)) Fail("the folder does not open again", id, 1);
    return 0;
}
