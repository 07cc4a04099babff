// Round trips and throughput of the networking layer over loopback, beside a plain TCP echo
// with the same framing (the floor of this transport).
//
//   BM_LayerPing/threads:N   PING through the directory-found server connection (the real
//                            client-connection layer answers), N client connections
//   BM_TcpPing/threads:N     the same 5-byte request and 7-byte answer over plain sockets
//   BM_LayerEcho64K          64 KiB messages echoed through the layer, bytes per second
//   BM_TcpEcho64K            the same over plain sockets
//   BM_StalledFrameMemory    16 connections stall with 4 MiB each of a 16 MiB message: the
//                            server's resident bytes per byte in flight, and the MiB it still
//                            holds once they are closed
// Latency counters p50_us and p99_us are those of every request of the run, all connections
// together; wakeups_per_req is the voluntary context switches of the whole process (client
// and server side, both in it) per request, the times a thread slept and was woken.
// Run from a release build: ./scripts/bench.sh netlayer_bench.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/serial_buffer.h"
#include "platform/msglink/directory.h"
#include "platform/msglink/frame_assembler.h"
#include "platform/msglink/nuvra.h"
#include "server/quorlan_receiver.h"
#include "tests/platform/msglink/test_net.h"
#include "tests/platform/msglink/test_objects.h"

namespace {

using Clock = std::chrono::steady_clock;

// Echoes every message on its connection.
class EchoReceiver final : public nettest::HeapObject<EchoReceiver, INuvraSocketReceiver> {
public:
    explicit EchoReceiver(INuvraSocket* s) : socket_(s) { socket_->AddRef(); }
    HRESULT Receive(SerialBuffer* m) override { return socket_->Send(m, -1); }
    HRESULT Status(u32 status, HRESULT, u64) override {
        if (status == NUVRA_STATUS_GONE && socket_) {
            socket_->Release();
            socket_ = nullptr;
        }
        return S_OK;
    }
    void Reserved() override {}

private:
    INuvraSocket* socket_;
};

class EchoPublisher final : public nettest::StackObject<INuvraPublisher> {
public:
    HRESULT CreateReceiver(INuvraSocket* s, INuvraSocketReceiver** out) override {
        *out = new EchoReceiver(s);
        return S_OK;
    }
    HRESULT Reserved() override { return 0; }
};

// Plain TCP echo with u32 length frames, one thread per connection.
class TcpEcho {
public:
    TcpEcho() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(fd_, 64);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                int one = 1;
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                std::thread([c] {
                    std::vector<u8> buf;
                    for (;;) {
                        u8 h[4];
                        if (!readAll(c, h, 4)) break;
                        u32 n = u32(h[0]) | u32(h[1]) << 8 | u32(h[2]) << 16 | u32(h[3]) << 24;
                        buf.resize(4 + n);
                        std::copy(h, h + 4, buf.begin());
                        if (!readAll(c, buf.data() + 4, n)) break;
                        if (::send(c, buf.data(), buf.size(), MSG_NOSIGNAL) != ssize_t(buf.size())) break;
                    }
                    ::close(c);
                }).detach();
            }
        }).detach();
    }
    u16 port() const { return port_; }
    static bool readAll(int fd, u8* p, size_t n) {
        while (n) {
            ssize_t r = ::recv(fd, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }
    static int connect(u16 port) {
        int fd = nettest::ConnectRaw(port);
        int one = 1;
        if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd;
    }

private:
    int fd_;
    u16 port_;
};

struct World {
    TcpEcho tcp;
    World() {
        signal(SIGPIPE, SIG_IGN);
        nettest::UsePrivateDirectoryPort();
        StartNuvraSockets();
        IUnknown* directory = nullptr;
        if (CreateNuvraPelvane(&directory) != S_OK) std::abort();
        auto* quorlan = new QuorlanPublisher(std::make_unique<NoDatabaseHost>());
        quorlan->AddRef();
        IUnknown* ad = nullptr;
        if (AdvertiseNuvraService(u"Quorlan", u"QUORLAN", u"Wendrax", u"2.00.00", 0, 0, quorlan, &ad) != S_OK)
            std::abort();
        static EchoPublisher echo;
        if (AdvertiseNuvraService(u"Echo", u"ECHO", u"Wendrax", u"1", 0, 0, &echo, &ad) != S_OK) std::abort();
    }
};

World& world() {
    static World* w = new World;  // lives until the process ends
    return *w;
}

// The latencies of every connection of one run. The last thread to finish reports the
// percentiles of all requests together (a plain counter, so the sum over the threads is
// that one thread's value).
struct LatencyPool {
    std::mutex lock;
    std::vector<double> all;
    int done = 0;
    int begun = 0;
    long switchesAtStart = 0;
};

long VoluntarySwitches() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw;
}

// Called by each thread as its timed loop is about to start; the first one notes the
// process's context switches.
void beginRun(LatencyPool& pool) {
    std::lock_guard<std::mutex> g(pool.lock);
    if (pool.begun++ == 0) pool.switchesAtStart = VoluntarySwitches();
}

void reportLatency(benchmark::State& state, LatencyPool& pool, const std::vector<double>& us) {
    std::lock_guard<std::mutex> g(pool.lock);
    pool.all.insert(pool.all.end(), us.begin(), us.end());
    if (++pool.done < state.threads()) return;
    if (!pool.all.empty()) {
        const long switches = VoluntarySwitches() - pool.switchesAtStart;
        state.counters["wakeups_per_req"] = double(switches) / double(pool.all.size());
        std::sort(pool.all.begin(), pool.all.end());
        state.counters["p50_us"] = pool.all[pool.all.size() / 2];
        state.counters["p99_us"] = pool.all[pool.all.size() * 99 / 100];
    }
    pool.all.clear();
    pool.done = 0;
    pool.begun = 0;
}

double since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

void BM_LayerPing(benchmark::State& state) {
    static LatencyPool pool;
    world();
    INuvraSocket* s = nullptr;
    if (NewNuvraClientSocket(0, u"", u"Quorlan", u"QUORLAN", nullptr, &s) != S_OK) {
        state.SkipWithError("no connection");
        reportLatency(state, pool, {});
        return;
    }
    const u8 ping[] = {1, 0, 0, 0, 253};
    SerialBuffer out, in;
    out.Append(ping, 5);
    std::vector<double> us;
    us.reserve(1 << 16);
    beginRun(pool);
    for (auto _ : state) {
        auto t = Clock::now();
        if (s->Send(&out, -1) != S_OK || s->Receive(&in, 10000) != S_OK || in.Size() != 7) {
            state.SkipWithError("exchange failed");
            break;
        }
        us.push_back(since(t));
    }
    state.SetItemsProcessed(state.iterations());
    reportLatency(state, pool, us);
    s->Close();
    s->Release();
}
BENCHMARK(BM_LayerPing)->Threads(1)->Threads(16)->UseRealTime();

void BM_TcpPing(benchmark::State& state) {
    static LatencyPool pool;
    int fd = TcpEcho::connect(world().tcp.port());
    const u8 ping[] = {5, 0, 0, 0, 1, 0, 0, 0, 253};
    u8 reply[9];
    std::vector<double> us;
    us.reserve(1 << 16);
    beginRun(pool);
    for (auto _ : state) {
        auto t = Clock::now();
        if (::send(fd, ping, sizeof ping, MSG_NOSIGNAL) != ssize_t(sizeof ping) || !TcpEcho::readAll(fd, reply, 9)) {
            state.SkipWithError("exchange failed");
            break;
        }
        us.push_back(since(t));
    }
    state.SetItemsProcessed(state.iterations());
    reportLatency(state, pool, us);
    ::close(fd);
}
BENCHMARK(BM_TcpPing)->Threads(1)->Threads(16)->UseRealTime();

void BM_LayerEcho64K(benchmark::State& state) {
    world();
    INuvraSocket* s = nullptr;
    if (NewNuvraClientSocket(0, u"", u"Echo", u"ECHO", nullptr, &s) != S_OK) {
        state.SkipWithError("no connection");
        return;
    }
    std::vector<u8> payload(64 * 1024, 0x5A);
    SerialBuffer out, in;
    out.Append(payload.data(), u32(payload.size()));
    for (auto _ : state) {
        if (s->Send(&out, -1) != S_OK || s->Receive(&in, 10000) != S_OK || in.Size() != payload.size()) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * int64_t(payload.size()));
    s->Close();
    s->Release();
}
BENCHMARK(BM_LayerEcho64K)->UseRealTime();

void BM_TcpEcho64K(benchmark::State& state) {
    int fd = TcpEcho::connect(world().tcp.port());
    std::vector<u8> frame(4 + 64 * 1024, 0x5A), reply(frame.size());
    frame[0] = 0;
    frame[1] = 0;
    frame[2] = 1;
    frame[3] = 0;
    for (auto _ : state) {
        if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size()) ||
            !TcpEcho::readAll(fd, reply.data(), reply.size())) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * int64_t(frame.size() - 4));
    ::close(fd);
}
BENCHMARK(BM_TcpEcho64K)->UseRealTime();

long residentBytes() {
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
    return resident * ::sysconf(_SC_PAGESIZE);
}

bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void BM_StalledFrameMemory(benchmark::State& state) {
    world();
    constexpr int CONNECTIONS = 16;
    constexpr size_t SENT = 4u << 20;
    in_addr addr{};
    u16 port = 0;
    if (msglink::DirectoryLookup("", "Echo", "ECHO", &addr, &port) != S_OK) {
        state.SkipWithError("no echo service");
        return;
    }
    std::vector<u8> frame(4 + SENT, 0x5A);
    frame[0] = 0xFF;  // a header claiming 16 MiB - 1
    frame[1] = 0xFF;
    frame[2] = 0xFF;
    frame[3] = 0x00;
    double perByte = 0, keptMiB = 0;
    for (auto _ : state) {
        const long before = residentBytes();
        std::vector<int> fds;
        for (int i = 0; i < CONNECTIONS; ++i) {
            int fd = TcpEcho::connect(port);
            if (fd < 0 || ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size())) {
                state.SkipWithError("send failed");
                return;
            }
            fds.push_back(fd);
        }
        const u64 inFlight = u64(CONNECTIONS) * SENT;
        if (!waitFor([&] { return msglink::BufferedBytes() == inFlight; })) {
            state.SkipWithError("the frames did not arrive");
            return;
        }
        perByte = double(residentBytes() - before) / double(inFlight);
        for (int fd : fds) ::close(fd);
        waitFor([] { return msglink::BufferedBytes() == 0; });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the readers' last steps
        keptMiB = double(residentBytes() - before) / double(1u << 20);
    }
    state.counters["resident_per_byte"] = perByte;
    state.counters["kept_MiB"] = keptMiB;
}
BENCHMARK(BM_StalledFrameMemory)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
