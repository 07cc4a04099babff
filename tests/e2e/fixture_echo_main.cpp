// An echo service for the networking layer's cross-process tests: advertises itself
// (instance and type from the command line, default "Echo" / "ECHO") and sends every
// message back on its connection. Prints "ready" once advertised and runs until SIGINT or
// SIGTERM; exit status 1 when the advertisement is refused.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "core/serial_buffer.h"
#include "platform/msglink/nuvra.h"

namespace {

// Sends each received message back on the socket it came from, until a stop signal ends the
// process. main advertises one EchoPublisher, whose CreateReceiver makes an EchoReceiver per
// connection. The receiver holds its own reference to the socket and drops it when the connection
// is reported gone or at its own end, whichever comes first.
class EchoReceiver final : public INuvraSocketReceiver {
public:
    explicit EchoReceiver(INuvraSocket* s) : socket_(s) { socket_->AddRef(); }
    HRESULT QueryInterface(const GUID&, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    u32 AddRef() override { return ++refs_; }
    u32 Release() override {
        // The count is copied, because the object no longer exists after the delete.
        u32 left = --refs_;
        if (!left) delete this;
        return left;
    }
    HRESULT Receive(SerialBuffer* m) override {
        // Shares the lock with Status, so the socket cannot be released in the middle of a send.
        std::lock_guard<std::mutex> g(lock_);
        return socket_ ? socket_->Send(m, -1) : NUVRA_E_CLOSED;
    }
    HRESULT Status(u32 status, HRESULT, u64) override {
        if (status != NUVRA_STATUS_GONE) return 1;
        std::lock_guard<std::mutex> g(lock_);
        if (socket_) socket_->Release();
        // Cleared so that the destructor does not release it again and a late Receive returns
        // NUVRA_E_CLOSED.
        socket_ = nullptr;
        return S_OK;
    }
    void Reserved() override {}

private:
    ~EchoReceiver() {
        if (socket_) socket_->Release();
    }
    // Starts at 1 for the reference that CreateReceiver hands to its caller.
    std::atomic<u32> refs_{1};
    std::mutex lock_;
    INuvraSocket* socket_;
};

class EchoPublisher final : public INuvraPublisher {
public:
    HRESULT QueryInterface(const GUID&, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    u32 AddRef() override { return 2; }  // lives for the whole process
    u32 Release() override { return 1; }
    HRESULT CreateReceiver(INuvraSocket* s, INuvraSocketReceiver** out) override {
        *out = new EchoReceiver(s);
        return S_OK;
    }
    HRESULT Reserved() override { return 0; }
};

std::u16string widen(const char* s) {
    std::u16string w;
    // Without the cast, a byte such as 0xE9 would be sign-extended to 0xFFE9 where char is signed.
    for (; *s; ++s) w.push_back(char16_t(static_cast<unsigned char>(*s)));
    return w;
}

}  // namespace

int main(int argc, char** argv) {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    // Blocked before the networking starts, so that threads created later inherit the mask and the
    // signal is left for sigwait.
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const std::u16string instance = widen(argc > 1 ? argv[1] : "Echo");
    const std::u16string type = widen(argc > 2 ? argv[2] : "ECHO");
    static EchoPublisher publisher;
    StartNuvraSockets();
    IUnknown* advertisement = nullptr;
    HRESULT hr = AdvertiseNuvraService(instance.c_str(), type.c_str(), u"Wendrax", u"1", 0, 0,
                                       &publisher, &advertisement);
    if (FAILED(hr)) {
        std::fprintf(stderr, "fixture_echo: advertisement refused (0x%08X)\n",
                     static_cast<unsigned>(hr));
        StopNuvraSockets();
        return 1;
    }
    std::printf("ready\n");
    // Output to a file or pipe is buffered, so a waiting test would not see the line without this.
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stops, &sig);
    // The advertisement is withdrawn while the networking still runs.
    advertisement->Release();
    StopNuvraSockets();
    return 0;
}
