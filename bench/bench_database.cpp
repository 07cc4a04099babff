// Database requests over loopback through the networking layer, one client connection,
// each beside its floor: a plain TCP request/reply of the same request and reply sizes on
// loopback (blocking sockets, TCP_NODELAY, a server thread in this process), measured in the
// same run right after it:
//
//   BM_Ping           PING
//   BM_Write/1        WRITE requests carrying 1 record each (one writer, one trace)
//   BM_Write/100      WRITE requests carrying 100 records each
//   BM_GetPage        GETPAGEBYINDEX over the pages of a trace of 10000 records
//
// Counters: req_per_s (the project), floor_per_s, ratio (project over floor), and for WRITE
// records_per_s; cpu_us and floor_cpu_us are the processor time of the whole process (client
// and server threads, user and system) per request, and cpu_ratio floor over project: on a
// loaded machine these vary less than the rates, which also count the time others ran. Trace creation, each in a database folder of its own:
//
//   BM_NewTraceOneByOne   N NEWTRACE requests one at a time (N = WX_NEWTRACE_COUNT, 100000
//                         by default): total_s, first_10k_s and last_10k_s (the first and last
//                         10000 requests, or tenth of N when N is smaller), and close_s, the
//                         CLOSEDATABASE after them that gives up the N open traces
//   BM_MultipleNewTrace   one MULTIPLE_NEWTRACE of 10000 names: request_s
//
// The directory and the server run in this process (the server as the real publisher with
// the registry of open databases), in a fresh state root under /tmp; the client speaks the
// protocol through its own socket, so every request crosses loopback both ways.
//
//   ./scripts/bench.sh bench_database
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/msglink/nuvra.h"
#include "server/quorlan_receiver.h"
#include "server/server_registry.h"
#include "tests/platform/msglink/test_net.h"
#include "tools/quorlan_client.h"

namespace {

using namespace quorlan_client;


using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Processor time of the whole process so far, in microseconds.
double processCpuUs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

// The floor: a server thread that answers every frame [u32 n][u32 replySize][n - 4 bytes]
// with a frame of replySize bytes, on plain blocking loopback sockets.
class TcpFloor {
public:
    TcpFloor() {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_, 4) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            std::abort();
        port_ = ntohs(sa.sin_port);
        std::thread([fd = listen_] {
            for (;;) {
                const int c = ::accept(fd, nullptr, nullptr);
                if (c < 0) return;
                noDelay(c);
                std::thread([c] {
                    std::vector<u8> in, out;
                    for (;;) {
                        u8 h[4];
                        if (!readAll(c, h, 4)) break;
                        in.resize(get32(h));
                        if (in.size() < 4 || !readAll(c, in.data(), in.size())) break;
                        const u32 replySize = get32(in.data());
                        out.assign(4 + replySize, 0x5A);
                        put32(out.data(), replySize);
                        if (::send(c, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) break;
                    }
                    ::close(c);
                }).detach();
            }
        }).detach();
    }

    // Round trips per second for frames of requestSize bytes answered by replySize bytes;
    // cpuUs gets the process's processor time per round trip.
    double rate(size_t requestSize, size_t replySize, u64 count, double& cpuUs) const {
        const int fd = nettest::ConnectRaw(port_);
        if (fd < 0) return 0;
        noDelay(fd);
        std::vector<u8> request(4 + std::max<size_t>(requestSize, 4), 0x33), reply(4 + replySize);
        put32(request.data(), static_cast<u32>(request.size() - 4));
        put32(request.data() + 4, static_cast<u32>(replySize));
        const double cpuStart = processCpuUs();
        const auto start = Clock::now();
        for (u64 i = 0; i < count; ++i) {
            if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()) ||
                !readAll(fd, reply.data(), reply.size()))
                break;
        }
        const double s = secondsSince(start);
        cpuUs = (processCpuUs() - cpuStart) / double(count);
        ::close(fd);
        return s > 0 ? double(count) / s : 0;
    }

private:
    static u32 get32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }
    static void put32(u8* p, u32 v) {
        for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
    }
    static void noDelay(int fd) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    static bool readAll(int fd, u8* p, size_t n) {
        while (n) {
            const ssize_t r = ::recv(fd, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }

    int listen_ = -1;
    u16 port_ = 0;
};

const TcpFloor& Floor() {
    static TcpFloor floor;
    return floor;
}

// Times the project's loop by hand (real time), then the floor with the same sizes and count.
template <typename RoundTrip>
void measureBesideFloor(benchmark::State& state, size_t requestSize, size_t replySize, RoundTrip roundTrip) {
    u64 done = 0;
    const double cpuStart = processCpuUs();
    const auto start = Clock::now();
    for (auto _ : state) {
        if (!roundTrip()) {
            state.SkipWithError("request failed");
            return;
        }
        ++done;
    }
    const double project = done / std::max(secondsSince(start), 1e-9);
    const double cpuUs = (processCpuUs() - cpuStart) / double(std::max<u64>(done, 1));
    double floorCpuUs = 0;
    const double floor = Floor().rate(requestSize, replySize, std::max<u64>(done, 1000), floorCpuUs);
    state.counters["req_per_s"] = project;
    state.counters["floor_per_s"] = floor;
    state.counters["ratio"] = floor > 0 ? project / floor : 0;
    state.counters["cpu_us"] = cpuUs;
    state.counters["floor_cpu_us"] = floorCpuUs;
    state.counters["cpu_ratio"] = cpuUs > 0 ? floorCpuUs / cpuUs : 0;
    state.counters["request_bytes"] = double(requestSize);
    state.counters["reply_bytes"] = double(replySize);
}

struct Setup {
    std::string root;
    IUnknown* directory = nullptr;
    IUnknown* advertisement = nullptr;
    Client client;
    u32 server = 0;
    u32 trace = 0;
    PageWriter writer;
    i64 nextTime = 133000000000000000;
    u32 nextValue = 0;

    Setup() {
        char tmpl[] = "/tmp/qbench.XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        root = tmpl;
        setenv("WENDRAX_ROOT", root.c_str(), 1);
        setenv("NUVRA_DIRECTORY_PORT", std::to_string(nettest::FreePort()).c_str(), 1);
        StartNuvraSockets();
        if (CreateNuvraPelvane(&directory) != S_OK) std::abort();
        auto* publisher = new QuorlanPublisher(std::make_unique<ServerRegistry>());
        if (AdvertiseNuvraService(u"Quorlan", u"QUORLAN", u"Wendrax", u"2.00.00", 0, 0, publisher, &advertisement) != S_OK)
            std::abort();
        if (FAILED(client.Connect(""))) std::abort();
        const std::string folder = root + "/db";
        Bytes r;
        client.Exchange(OpenDatabaseRequest(client.NextId(), std::u16string(folder.begin(), folder.end()), false), r);
        if (!ReplyWord(r, server) || r[5] != 0) std::abort();
        client.Exchange(NewTraceRequest(client.NextId(), server, u"\\\\Bench\\Trace.V", true), r);
        u8 created = 0;
        if (!ParseNewTraceReply(r, trace, created)) std::abort();
        client.Exchange(TraceRequest(client.NextId(), 31, server, trace), r);
        InitialPage page;
        if (!ParseInitialPage(r, page)) std::abort();
        writer.Start(page);
    }
    ~Setup() {
        client.Disconnect();
        advertisement->Release();
        directory->Release();
        StopNuvraSockets();
        std::filesystem::remove_all(root);
    }
    size_t writeRequestSize(u32 count) {
        std::vector<std::pair<i64, double>> records(count, {nextTime, 0.0});
        PageWriter probe = writer;
        return TraceRequest(0, 27, server, trace, probe.Append(records)).size();
    }
    bool write(u32 count) {
        std::vector<std::pair<i64, double>> records;
        for (u32 i = 0; i < count; ++i) {
            records.emplace_back(nextTime, double(nextValue++));
            nextTime += 10000000;
        }
        Bytes r;
        return SUCCEEDED(client.Exchange(TraceRequest(client.NextId(), 27, server, trace, writer.Append(records)), r)) &&
               r.size() == 6 && r[5] == 0;
    }
};

Setup* gSetup = nullptr;

Setup& Shared() {
    if (!gSetup) gSetup = new Setup();
    return *gSetup;
}

void BM_Ping(benchmark::State& state) {
    Setup& s = Shared();
    Bytes r;
    const Bytes request = PingRequest(s.client.NextId());
    if (FAILED(s.client.Exchange(request, r)) || r.size() != 7) {
        state.SkipWithError("ping");
        return;
    }
    measureBesideFloor(state, request.size(), r.size(), [&] {
        return SUCCEEDED(s.client.Exchange(PingRequest(s.client.NextId()), r)) && r.size() == 7;
    });
}
BENCHMARK(BM_Ping)->UseRealTime();

void BM_Write(benchmark::State& state) {
    Setup& s = Shared();
    const u32 perMessage = static_cast<u32>(state.range(0));
    const size_t requestSize = s.writeRequestSize(perMessage);
    measureBesideFloor(state, requestSize, 6, [&] { return s.write(perMessage); });
    state.counters["records_per_s"] = state.counters["req_per_s"].value * perMessage;
}
BENCHMARK(BM_Write)->Arg(1)->Arg(100)->UseRealTime();

void BM_GetPage(benchmark::State& state) {
    Setup& s = Shared();
    while (s.nextValue < 10000) s.write(100);
    Bytes r;
    s.client.Exchange(TraceRequest(s.client.NextId(), 21, s.server, s.trace), r);
    std::vector<MetablockInfo> list;
    if (!ParseMetablocks(r, list) || list.empty()) {
        state.SkipWithError("no metablocks");
        return;
    }
    std::vector<std::pair<u32, u32>> pages;
    for (const auto& m : list)
        for (const auto& p : m.pages) pages.emplace_back(m.key, p.number);
    // The floor answers with the size of a whole page's reply, the common case here.
    const Bytes request = GetPageByIndexRequest(s.client.NextId(), s.server, s.trace, pages[0].first, pages[0].second);
    if (FAILED(s.client.Exchange(request, r)) || r.size() < 8) {
        state.SkipWithError("page");
        return;
    }
    size_t next = 0;
    measureBesideFloor(state, request.size(), r.size(), [&] {
        const auto& [key, number] = pages[next++ % pages.size()];
        return SUCCEEDED(s.client.Exchange(GetPageByIndexRequest(s.client.NextId(), s.server, s.trace, key, number), r)) &&
               r.size() >= 8 && r[5] == 0;
    });
    state.counters["pages"] = double(pages.size());
}
BENCHMARK(BM_GetPage)->UseRealTime();

// A database folder of its own on the shared connection.
u32 OpenFolder(Setup& s, const std::string& name) {
    const std::string folder = s.root + "/" + name;
    Bytes r;
    u32 server = 0;
    s.client.Exchange(OpenDatabaseRequest(s.client.NextId(), std::u16string(folder.begin(), folder.end()), false), r);
    return ReplyWord(r, server) && r[5] == 0 ? server : 0;
}

std::u16string TraceName(u32 i) {
    char text[64];
    std::snprintf(text, sizeof text, "\\\\Plant%u\\Area%02u\\Line%03u.Tag%06u", i % 10, i % 100, i % 1000, i);
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

void BM_NewTraceOneByOne(benchmark::State& state) {
    Setup& s = Shared();
    const char* env = std::getenv("WX_NEWTRACE_COUNT");
    const u32 count = env ? static_cast<u32>(std::strtoul(env, nullptr, 10)) : 100000;
    const u32 tenth = std::min<u32>(10000, std::max<u32>(count / 10, 1));
    for (auto _ : state) {
        const u32 server = OpenFolder(s, "newtrace");
        if (!server) {
            state.SkipWithError("open");
            return;
        }
        Bytes r;
        double first = 0;
        const auto start = Clock::now();
        auto lastStart = start;
        for (u32 i = 0; i < count; ++i) {
            if (i == count - tenth) lastStart = Clock::now();
            u32 handle = 0;
            u8 created = 0;
            if (FAILED(s.client.Exchange(NewTraceRequest(s.client.NextId(), server, TraceName(i), false), r, 60000)) ||
                !ParseNewTraceReply(r, handle, created) || created != 0xFF) {
                state.SkipWithError("newtrace");
                return;
            }
            if (i + 1 == tenth) first = secondsSince(start);
        }
        state.counters["total_s"] = secondsSince(start);
        state.counters["first_10k_s"] = first;
        state.counters["last_10k_s"] = secondsSince(lastStart);
        state.counters["traces"] = count;
        const auto closing = Clock::now();
        s.client.Exchange(CloseDatabaseRequest(s.client.NextId(), server), r, 600000);
        state.counters["close_s"] = secondsSince(closing);
    }
}
BENCHMARK(BM_NewTraceOneByOne)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_MultipleNewTrace(benchmark::State& state) {
    Setup& s = Shared();
    constexpr u32 NAMES = 10000;
    for (auto _ : state) {
        const u32 server = OpenFolder(s, "multiple");
        if (!server) {
            state.SkipWithError("open");
            return;
        }
        // [id][117][server] u32 n, then per name the entry of a NEWTRACE (after its 9 bytes).
        Bytes request = ServerRequest(s.client.NextId(), 117, server);
        for (int i = 0; i < 4; ++i) request.push_back(static_cast<u8>(NAMES >> (8 * i)));
        for (u32 i = 0; i < NAMES; ++i) {
            const Bytes one = NewTraceRequest(0, server, TraceName(i), false);
            request.insert(request.end(), one.begin() + 9, one.end());
        }
        Bytes r;
        const auto start = Clock::now();
        const bool ok = SUCCEEDED(s.client.Exchange(request, r, 600000)) && r.size() == 6 + 4 + NAMES * 6 + 1;
        state.counters["request_s"] = secondsSince(start);
        if (!ok) state.SkipWithError("multiple newtrace");
        s.client.Exchange(CloseDatabaseRequest(s.client.NextId(), server), r);
    }
}
BENCHMARK(BM_MultipleNewTrace)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete gSetup;  // closes the database and removes the state root
    return 0;
}
