// Database requests over loopback through the networking layer, one client connection,
// each beside its floor: a plain TCP request/reply of the same request and reply sizes on
// loopback (blocking sockets, TCP_NODELAY, a server thread in this process), measured in the
// same run in turns with it (project, floor, project, floor, ...; WX_BENCH_ROUNDS turns each,
// about as many round trips in every turn), so that a change of the machine's load
// while the benchmark runs falls on both alike:
//
//   BM_Ping           PING
//   BM_Write/1        WRITE requests carrying 1 record each (one writer, one trace)
//   BM_Write/100      WRITE requests carrying 100 records each
//   BM_GetPage        GETPAGEBYINDEX over the pages of a trace of 10000 records
//
// Counters: req_per_s (the project), floor_per_s, ratio (project over floor), and for WRITE
// records_per_s; cpu_us and floor_cpu_us are the processor time of the whole process (client
// and server threads, user and system) per request, and cpu_ratio floor over project: on a
// loaded machine these vary less than the rates, which also count the time others ran.
// ctx_per_req and floor_ctx_per_req are the context switches (voluntary and not) of all the
// threads per request (this process's from getrusage, so threads that ended still count); floor_other_process is 1 when the floor's echo runs in another process.
//
// Settings (environment):
//
//   WX_NEWTRACE_COUNT=N   the number of NEWTRACE requests of BM_NewTraceOneByOne (below)
//   WX_BENCH_ROUNDS=N     turns of the project and of the floor (3 by default)
//   WX_FLOOR_PROCESS=1    the floor's echo server runs in a child process (this program run
//                         again with a hidden argument, started before any thread of the
//                         benchmark; it dies with this process) instead of a thread here, so
//                         that the floor crosses processes like a real client does; the
//                         floor's cpu_us and context switches then add the child's (its
//                         processor time comes in clock ticks of 10 ms)
//
// Trace creation, each in a database folder of its own:
//
//   BM_NewTraceOneByOne   N NEWTRACE requests one at a time (N = WX_NEWTRACE_COUNT, 100000
//                         by default): total_s, first_10k_s and last_10k_s (the first and last
//                         10000 requests, or tenth of N when N is smaller), the processor time
//                         of the process in them (first_10k_cpu_s, last_10k_cpu_s), and close_s, the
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
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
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

// Context switches, voluntary and not, of every thread this process has run, ended ones
// included.
double ownContextSwitches() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_nvcsw) + double(u.ru_nivcsw);
}

// Context switches, voluntary and not, summed over the threads of another process alive now.
double contextSwitches(const std::string& pid) {
    const std::string dir = "/proc/" + pid + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    double total = 0;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream status(dir + "/" + e->d_name + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::strtod(line.c_str() + line.find(':') + 1, nullptr);
    }
    closedir(d);
    return total;
}

// Processor time of another process so far (all its threads, user and system), in
// microseconds; the kernel gives it in clock ticks.
double otherProcessCpuUs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold spaces: fields are counted after its ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    // state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::strtod(field.c_str(), nullptr);
        if (i == 15) stime = std::strtod(field.c_str(), nullptr);
    }
    return (utime + stime) * 1e6 / double(sysconf(_SC_CLK_TCK));
}

// The floor: an echo server that answers every frame [u32 n][u32 replySize][n - 4 bytes]
// with a frame of replySize bytes, on plain blocking loopback sockets. It is a thread of
// this process, or with WX_FLOOR_PROCESS=1 a child process started by StartInChild() from
// main() before any other thread exists.
class TcpFloor {
public:
    static constexpr const char* ECHO_ARGUMENT = "--floor-echo-server";

    // Starts the echo in a child process that runs self, this program, again.
    static void StartInChild(const char* self) { instance_ = new TcpFloor(self); }
    static const TcpFloor& Get() {
        if (!instance_) instance_ = new TcpFloor(nullptr);
        return *instance_;
    }
    // Kills and reaps the child, when there is one.
    static void Stop() {
        if (instance_ && instance_->child_ > 0) {
            kill(instance_->child_, SIGKILL);
            waitpid(instance_->child_, nullptr, 0);
            instance_->child_ = -1;
        }
    }

    // The child's side: argv = [program, ECHO_ARGUMENT, listening fd, parent pid]. Serves until
    // killed; dies with the parent.
    static int EchoServerMain(char** argv) {
        const int fd = std::atoi(argv[2]);
        const pid_t parent = static_cast<pid_t>(std::atol(argv[3]));
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) return 1;  // the parent already ended before the prctl
        serve(fd);
        return 0;
    }

    bool otherProcess() const { return child_ > 0; }

    // Round trips per second for frames of requestSize bytes answered by replySize bytes;
    // cpuUs gets the processor time per round trip of this process and of the echo's child, when
    // there is one, ctxPerRequest their context switches per round trip.
    double rate(size_t requestSize, size_t replySize, u64 count, double& cpuUs, double& ctxPerRequest) const {
        const int fd = nettest::ConnectRaw(port_);
        if (fd < 0) return 0;
        noDelay(fd);
        std::vector<u8> request(4 + std::max<size_t>(requestSize, 4), 0x33), reply(4 + replySize);
        put32(request.data(), static_cast<u32>(request.size() - 4));
        put32(request.data() + 4, static_cast<u32>(replySize));
        // One untimed round trip first, so that the echo's thread for this connection exists
        // when its context switches are first read.
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()) ||
            !readAll(fd, reply.data(), reply.size())) {
            ::close(fd);
            return 0;
        }
        const double ctxStart = ctx();
        const double cpuStart = cpu();
        const auto start = Clock::now();
        for (u64 i = 0; i < count; ++i) {
            if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()) ||
                !readAll(fd, reply.data(), reply.size()))
                break;
        }
        const double s = secondsSince(start);
        cpuUs = (cpu() - cpuStart) / double(count);
        ctxPerRequest = (ctx() - ctxStart) / double(count);
        ::close(fd);
        return s > 0 ? double(count) / s : 0;
    }

private:
    // self: the path of this program, to run again as the echo's child; null for a thread.
    explicit TcpFloor(const char* self) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_, 4) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            std::abort();
        port_ = ntohs(sa.sin_port);
        if (!self) {
            std::thread([fd = listen_] { serve(fd); }).detach();
            return;
        }
        // The listening socket is inherited (it is not close-on-exec); the child is this
        // program run again (posix_spawn execs at once), so the threads of this process do not matter.
        const std::string fdText = std::to_string(listen_), parentText = std::to_string(getpid());
        std::string program = self;
        char* args[] = {program.data(), const_cast<char*>(ECHO_ARGUMENT), const_cast<char*>(fdText.c_str()),
                        const_cast<char*>(parentText.c_str()), nullptr};
        if (posix_spawn(&child_, "/proc/self/exe", nullptr, nullptr, args, environ) != 0) std::abort();
        ::close(listen_);
        listen_ = -1;
        std::atexit(Stop);
    }

    // Accepts connections on fd and answers each in a thread of its own.
    static void serve(int fd) {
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
    }

    double cpu() const { return processCpuUs() + (child_ > 0 ? otherProcessCpuUs(child_) : 0); }
    double ctx() const {
        return ownContextSwitches() + (child_ > 0 ? contextSwitches(std::to_string(child_)) : 0);
    }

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
    pid_t child_ = -1;
    static inline TcpFloor* instance_ = nullptr;
};

const TcpFloor& Floor() { return TcpFloor::Get(); }

int benchRounds() {
    const char* v = std::getenv("WX_BENCH_ROUNDS");
    const int n = v ? std::atoi(v) : 0;
    return n >= 1 && n <= 100 ? n : 3;
}

// Times the project's loop by hand (real time) in turns with the floor: each project turn as
// many round trips as the benchmark's own loop made, each floor turn as many but at least
// 1000; rates from the sums of the turns.
template <typename RoundTrip>
void measureBesideFloor(benchmark::State& state, size_t requestSize, size_t replySize, RoundTrip roundTrip) {
    u64 done = 0;
    const double ctxStart = ownContextSwitches();
    const double cpuStart = processCpuUs();
    auto start = Clock::now();
    for (auto _ : state) {
        if (!roundTrip()) {
            state.SkipWithError("request failed");
            return;
        }
        ++done;
    }
    double projectSeconds = secondsSince(start);
    double projectCpuUs = processCpuUs() - cpuStart;
    double projectCtx = ownContextSwitches() - ctxStart;
    const u64 turn = std::max<u64>(done, 1000);
    u64 projectCount = done;
    double floorSeconds = 0, floorCpuUs = 0, floorCtx = 0, floorCount = 0;
    const int rounds = benchRounds();
    for (int r = 0; r < rounds; ++r) {
        double cpu = 0, ctx = 0;
        const double rate = Floor().rate(requestSize, replySize, turn, cpu, ctx);
        if (rate <= 0) break;
        floorSeconds += double(turn) / rate;
        floorCount += double(turn);
        floorCpuUs += cpu * double(turn);
        floorCtx += ctx * double(turn);
        if (r + 1 == rounds) break;
        const double ctx0 = ownContextSwitches();
        const double cpu0 = processCpuUs();
        start = Clock::now();
        for (u64 i = 0; i < done; ++i) {
            if (!roundTrip()) {
                state.SkipWithError("request failed");
                return;
            }
        }
        projectSeconds += secondsSince(start);
        projectCpuUs += processCpuUs() - cpu0;
        projectCtx += ownContextSwitches() - ctx0;
        projectCount += done;
    }
    const double count = double(std::max<u64>(projectCount, 1));
    const double project = double(projectCount) / std::max(projectSeconds, 1e-9);
    const double floor = floorSeconds > 0 ? floorCount / floorSeconds : 0;
    const double cpuUs = projectCpuUs / count;
    state.counters["req_per_s"] = project;
    state.counters["floor_per_s"] = floor;
    state.counters["ratio"] = floor > 0 ? project / floor : 0;
    state.counters["cpu_us"] = cpuUs;
    const double perFloorTrip = floorCount > 0 ? 1 / floorCount : 0;
    state.counters["floor_cpu_us"] = floorCpuUs * perFloorTrip;
    state.counters["cpu_ratio"] = cpuUs > 0 ? floorCpuUs * perFloorTrip / cpuUs : 0;
    state.counters["ctx_per_req"] = projectCtx / count;
    state.counters["floor_ctx_per_req"] = floorCtx * perFloorTrip;
    state.counters["floor_other_process"] = Floor().otherProcess() ? 1 : 0;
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
        double first = 0, firstCpuUs = 0, lastCpuStartUs = 0;
        const double cpuStartUs = processCpuUs();
        const auto start = Clock::now();
        auto lastStart = start;
        for (u32 i = 0; i < count; ++i) {
            if (i == count - tenth) {
                lastStart = Clock::now();
                lastCpuStartUs = processCpuUs();
            }
            u32 handle = 0;
            u8 created = 0;
            if (FAILED(s.client.Exchange(NewTraceRequest(s.client.NextId(), server, TraceName(i), false), r, 60000)) ||
                !ParseNewTraceReply(r, handle, created) || created != 0xFF) {
                state.SkipWithError("newtrace");
                return;
            }
            if (i + 1 == tenth) {
                first = secondsSince(start);
                firstCpuUs = processCpuUs() - cpuStartUs;
            }
        }
        state.counters["total_s"] = secondsSince(start);
        state.counters["first_10k_s"] = first;
        state.counters["last_10k_s"] = secondsSince(lastStart);
        state.counters["first_10k_cpu_s"] = firstCpuUs / 1e6;
        state.counters["last_10k_cpu_s"] = (processCpuUs() - lastCpuStartUs) / 1e6;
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
    if (argc == 4 && std::strcmp(argv[1], TcpFloor::ECHO_ARGUMENT) == 0) return TcpFloor::EchoServerMain(argv);
    signal(SIGPIPE, SIG_IGN);
    // The floor's child, when asked for, is started before any thread exists; otherwise the
    // floor's thread starts at its first use, as the benchmarks need it.
    if (const char* env = std::getenv("WX_FLOOR_PROCESS"); env && std::strcmp(env, "1") == 0)
        TcpFloor::StartInChild(argv[0]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete gSetup;  // closes the database and removes the state root
    TcpFloor::Stop();
    return 0;
}
