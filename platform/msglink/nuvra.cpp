// The layer's functions and its COM-style objects: sockets, advertisements and the
// directory object.
#include "platform/msglink/nuvra.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>

#include "platform/msglink/directory.h"
#include "platform/msglink/link.h"
#include "platform/msglink/listener.h"
#include "platform/msglink/nuvra_buffer.h"
#include "platform/msglink/settings.h"
#include "platform/os/debug_output.h"
#include "platform/os/filetime.h"

namespace msglink {
namespace {

// How long StopNuvraSockets waits for the layer's threads to end.
constexpr i32 STOP_WAIT_MS = 30000;

// Objects that own a listening socket; StopNuvraSockets stops those still alive.
class Stoppable {
public:
    virtual void shutdown() = 0;

protected:
    ~Stoppable() = default;
};

std::mutex g_layerLock;
int g_started = 0;
// Never destroyed, like the lists of link.cpp: layer threads may outlive static destruction.
std::set<Stoppable*>& g_stoppables = *new std::set<Stoppable*>;

bool started() {
    std::lock_guard<std::mutex> g(g_layerLock);
    return g_started > 0;
}

void enlist(Stoppable* s) {
    std::lock_guard<std::mutex> g(g_layerLock);
    g_stoppables.insert(s);
}
void delist(Stoppable* s) {
    std::lock_guard<std::mutex> g(g_layerLock);
    g_stoppables.erase(s);
}

bool wantsInterface(const GUID& iid, const GUID& own) { return iid == IID_IUnknown || iid == own; }

class NuvraSocket final : public INuvraSocket {
public:
    // accepted: a connection a service took; its sends without a time-out never wait.
    NuvraSocket(std::shared_ptr<Link> link, bool accepted) : link_(std::move(link)), accepted_(accepted) {}

    HRESULT QueryInterface(const GUID& iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!wantsInterface(iid, IID_INuvraSocket)) return E_NOINTERFACE;
        AddRef();
        *out = static_cast<INuvraSocket*>(this);
        return S_OK;
    }
    u32 AddRef() override { return ++refs_; }
    u32 Release() override {
        u32 left = --refs_;
        if (left == 0) {
            // A socket nobody can reach any more ends its connection.
            link_->close();
            delete this;
        }
        return left;
    }
    HRESULT Send(SerialBuffer* message, i32 timeoutMs) override {
        if (!message) return E_POINTER;
        if (accepted_ && timeoutMs < 0) return link_->post(NuvraBufferData(message), NuvraBufferSize(message));
        return link_->send(NuvraBufferData(message), NuvraBufferSize(message), timeoutMs);
    }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Receive(SerialBuffer* message, i32 timeoutMs) override {
        if (!message) return E_POINTER;
        // One copy: from where the frame was read into the caller's buffer.
        return link_->receive(
            [message](std::span<const u8> frame) -> HRESULT {
                try {
                    NuvraBufferAssign(message, frame.data(), static_cast<u32>(frame.size()));
                } catch (const std::bad_alloc&) {
                    return E_OUTOFMEMORY;
                }
                return S_OK;
            },
            timeoutMs);
    }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT Close() override {
        link_->close();
        return S_OK;
    }

private:
    ~NuvraSocket() = default;
    std::atomic<u32> refs_{1};
    std::shared_ptr<Link> link_;
    const bool accepted_;
};

// One accepted connection of an advertised service, as its reader thread sees it.
struct ServedConnection {
    INuvraPublisher* publisher = nullptr;  // one reference until CreateReceiver ran
    NuvraSocket* socket = nullptr;         // the layer's reference
    INuvraSocketReceiver* receiver = nullptr;
    SerialBuffer* buffer = nullptr;

    bool start() {
        INuvraSocketReceiver* r = nullptr;
        HRESULT hr = E_FAIL;
        try {
            hr = publisher->CreateReceiver(socket, &r);
        } catch (...) {
            wxos::OutputDebugStringA("msglink: CreateReceiver failed\n");
        }
        publisher->Release();
        publisher = nullptr;
        if (FAILED(hr) || !r) return false;
        receiver = r;
        buffer = NuvraBufferNew();
        return true;
    }
    void frame(std::span<const u8> bytes) {
        NuvraBufferAssign(buffer, bytes.data(), static_cast<u32>(bytes.size()));
        receiver->Receive(buffer);
    }
    void gone(HRESULT why) {
        if (publisher) publisher->Release();  // CreateReceiver never ran
        publisher = nullptr;
        if (receiver) {
            try {
                receiver->Status(NUVRA_STATUS_GONE, why, wxos::currentFileTime());
            } catch (...) {
                wxos::OutputDebugStringA("msglink: a receiver's Status failed\n");
            }
            receiver->Release();
            receiver = nullptr;
        }
        if (buffer) NuvraBufferDelete(buffer);
        buffer = nullptr;
        socket->Release();
        socket = nullptr;
    }
};

void serve(int fd, INuvraPublisher* publisher) {
    auto link = Link::adopt(fd);
    auto conn = std::make_shared<ServedConnection>();
    conn->socket = new NuvraSocket(link, true);
    publisher->AddRef();
    conn->publisher = publisher;
    link->startReader([conn](std::span<const u8> bytes) { conn->frame(bytes); },
                      [conn](HRESULT why) { conn->gone(why); }, [conn] { return conn->start(); });
}

// A handle the layer gives out as a plain IUnknown, owning what StopNuvraSockets stops;
// the last Release deletes it.
template <class Self>
class Handle : public IUnknown, public Stoppable {
public:
    HRESULT QueryInterface(const GUID& iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (iid != IID_IUnknown) return E_NOINTERFACE;
        AddRef();
        *out = static_cast<IUnknown*>(this);
        return S_OK;
    }
    u32 AddRef() override { return ++refs_; }
    u32 Release() override {
        u32 left = --refs_;
        if (left == 0) delete static_cast<Self*>(this);
        return left;
    }

private:
    std::atomic<u32> refs_{1};
};

// An advertised service. The directory keeps the entry as long as the connection that
// advertised it; when that connection ends while the service still runs (the directory
// restarted), a keeper thread advertises again, retrying with back-off until the directory
// takes it or the advertisement is withdrawn.
class Advertisement final : public Handle<Advertisement> {
public:
    Advertisement(INuvraPublisher* publisher) : publisher_(publisher) { publisher_->AddRef(); }

    HRESULT open(const ServiceEntry& entry) {
        INuvraPublisher* p = publisher_;
        HRESULT hr = listener_.start(ListenAddress(), 0, [p](int fd) { serve(fd, p); });
        if (FAILED(hr)) return hr;
        ServiceEntry e = entry;
        e.port = listener_.port();
        hr = DirectoryAdvertise(e, &keep_, DIRECTORY_START_GRACE_MS);
        if (FAILED(hr)) return hr;
        entry_ = e;
        try {
            keeper_ = std::thread([this] { keepAdvertised(); });
        } catch (const std::system_error&) {
            return E_OUTOFMEMORY;
        }
        enlist(this);
        return S_OK;
    }
    void shutdown() override {
        std::lock_guard<std::mutex> g(lock_);
        {
            std::lock_guard<std::mutex> k(keepLock_);
            stopping_ = true;
            if (keep_) keep_->close();  // withdraws the entry from the directory
            keep_.reset();
        }
        keepChanged_.notify_all();
        if (keeper_.joinable()) keeper_.join();
        if (!withdrawn_ && !entry_.instance.empty()) awaitWithdrawn();
        withdrawn_ = true;
        listener_.stop();  // no connection is accepted after this
    }
    ~Advertisement() {
        delist(this);
        shutdown();
        publisher_->Release();
    }

private:
    // Back-off between attempts to advertise again, in milliseconds.
    static constexpr int FIRST_RETRY_MS = 100;
    static constexpr int LAST_RETRY_MS = 5000;

    void keepAdvertised() {
        for (;;) {
            std::shared_ptr<Link> link;
            {
                std::lock_guard<std::mutex> k(keepLock_);
                if (stopping_) return;
                link = keep_;
            }
            // The directory sends nothing on this connection; receive returns when it ends.
            Bytes ignored;
            if (SUCCEEDED(link->receive(ignored, -1))) continue;
            {
                std::lock_guard<std::mutex> k(keepLock_);
                if (stopping_) return;
                keep_.reset();
            }
            wxos::OutputDebugStringA(
                "msglink: the directory connection of an advertisement ended; advertising again\n");
            for (int waitMs = FIRST_RETRY_MS;; waitMs = std::min(2 * waitMs, LAST_RETRY_MS)) {
                {
                    std::unique_lock<std::mutex> k(keepLock_);
                    keepChanged_.wait_for(k, std::chrono::milliseconds(waitMs), [this] { return stopping_; });
                    if (stopping_) return;
                }
                std::shared_ptr<Link> fresh;
                if (FAILED(DirectoryAdvertise(entry_, &fresh))) continue;
                std::lock_guard<std::mutex> k(keepLock_);
                if (stopping_) {
                    fresh->close();
                    return;
                }
                keep_ = std::move(fresh);
                break;
            }
        }
    }

    // The directory drops the entry when it sees the connection close, which happens on its
    // own thread. Wait (bounded) until a lookup no longer finds our port, so that a caller
    // that has withdrawn the service can rely on it being gone.
    void awaitWithdrawn() {
        for (int i = 0; i < 200; ++i) {
            in_addr addr{};
            u16 port = 0;
            HRESULT hr = DirectoryLookup("", entry_.instance, entry_.type, &addr, &port);
            if (FAILED(hr) || port != entry_.port) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::mutex lock_;  // one shutdown at a time
    ServiceEntry entry_;
    INuvraPublisher* publisher_;
    Listener listener_;
    bool withdrawn_ = false;
    // The directory connection that holds the entry, and the keeper's state.
    std::mutex keepLock_;
    std::condition_variable keepChanged_;
    std::shared_ptr<Link> keep_;
    bool stopping_ = false;
    std::thread keeper_;
};

class Pelvane final : public Handle<Pelvane> {
public:
    HRESULT open() {
        HRESULT hr = server_.start();
        if (SUCCEEDED(hr)) enlist(this);
        return hr;
    }
    void shutdown() override {
        std::lock_guard<std::mutex> g(lock_);
        server_.stop();
    }
    ~Pelvane() {
        delist(this);
        shutdown();
    }

private:
    std::mutex lock_;
    DirectoryServer server_;
};

}  // namespace
}  // namespace msglink

using namespace msglink;

HRESULT StartNuvraSockets() {
    std::lock_guard<std::mutex> g(g_layerLock);
    ++g_started;
    return S_OK;
}

HRESULT StopNuvraSockets() {
    std::set<Stoppable*> left;
    {
        std::lock_guard<std::mutex> g(g_layerLock);
        if (g_started == 0) return S_FALSE;
        if (--g_started > 0) return S_OK;
        left = g_stoppables;
    }
    // Objects still alive belong to a caller that did not release them: stop their
    // sockets, but leave the objects themselves to that caller.
    for (Stoppable* s : left) s->shutdown();
    CloseAllLinks();
    if (!WaitForThreads(STOP_WAIT_MS)) {
        wxos::OutputDebugStringA("msglink: connections still busy when the layer stopped\n");
        return S_FALSE;
    }
    return S_OK;
}

HRESULT AdvertiseNuvraService(const wchar16* instance, const wchar16* type, const wchar16* product,
                              const wchar16* version, u32, u32, INuvraPublisher* publisher,
                              IUnknown** advertisement) {
    if (!advertisement) return E_POINTER;
    *advertisement = nullptr;
    if (!publisher) return E_POINTER;
    if (!started()) return NUVRA_E_NOTSTARTED;
    ServiceEntry entry;
    if (!Utf16ToUtf8(instance, entry.instance) || !Utf16ToUtf8(type, entry.type) || entry.instance.empty() ||
        entry.type.empty())
        return E_INVALIDARG;
    if (product && !Utf16ToUtf8(product, entry.product)) return E_INVALIDARG;
    if (version && !Utf16ToUtf8(version, entry.version)) return E_INVALIDARG;
    Advertisement* ad = nullptr;
    try {
        ad = new Advertisement(publisher);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    HRESULT hr = ad->open(entry);
    if (FAILED(hr)) {
        ad->Release();
        return hr;
    }
    *advertisement = ad;
    return S_OK;
}

HRESULT NewNuvraClientSocket(u32, const wchar16* machine, const wchar16* instance, const wchar16* type, void*,
                             INuvraSocket** socket) {
    if (!socket) return E_POINTER;
    *socket = nullptr;
    if (!started()) return NUVRA_E_NOTSTARTED;
    std::string m, i, t;
    if ((machine && !Utf16ToUtf8(machine, m)) || !Utf16ToUtf8(instance, i) || !Utf16ToUtf8(type, t))
        return E_INVALIDARG;
    in_addr addr{};
    u16 port = 0;
    HRESULT hr = DirectoryLookup(m, i, t, &addr, &port);
    if (FAILED(hr)) return hr;
    std::shared_ptr<Link> link;
    hr = Link::connect(addr, port, DIRECTORY_TIMEOUT_MS, &link);
    if (FAILED(hr)) return hr;
    try {
        *socket = new NuvraSocket(std::move(link), false);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CreateNuvraPelvane(IUnknown** directory) {
    if (!directory) return E_POINTER;
    *directory = nullptr;
    if (!started()) return NUVRA_E_NOTSTARTED;
    Pelvane* p = nullptr;
    try {
        p = new Pelvane;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    HRESULT hr = p->open();
    if (FAILED(hr)) {
        p->Release();
        return hr;
    }
    *directory = p;
    return S_OK;
}
