// The time synchronisation library's hot paths and the quality of its clock discipline.
//
//   BM_GetSynchedTime/threads:N  ns per read of the synchronised time from the shared clock
//                                area (atomic loads only; no system call on this path)
//   BM_TickCpu                   CPU of the 10 ms timerfd tick over a bounded run
//                                (CLOCK_TICK_BENCH_S seconds, default 15), as a percentage of
//                                one core; counter missed = expirations that came late
//   BM_TimerfdFloor              the same for a thread that only reads a 10 ms timerfd: what
//                                any 10 ms tick costs on the machine
//   BM_TimeServerRequests        time requests answered per second over loopback through
//                                the networking layer (one client connection)
//   BM_SimulatedOffset/drift     the closed-loop simulation with 100 us jitter each way and
//                                the local tick off by +-100 ppm: max |offset| and RMS offset
//                                in microseconds after one hour of settling, over 3 hours
// Run with ./scripts/bench.sh bench_clock.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/timerfd.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/msglink/nuvra.h"
#include "tests/platform/msglink/test_net.h"
#include "tests/timesync/clock_simulation.h"
#include "timesync/clock_area.h"
#include "timesync/clockshare.h"
#include "timesync/nuvra_time_transport.h"
#include "timesync/tick_source.h"
#include "timesync/time_client.h"
#include "timesync/time_server.h"

namespace {

// A private state root for the whole run.
void UseScratchRoot() {
    static bool done = false;
    if (done) return;
    char dir[] = "/tmp/wxclockbench.XXXXXX";
    if (mkdtemp(dir) != nullptr) setenv("WENDRAX_ROOT", dir, 1);
    done = true;
}

timesync::ClockArea* WrittenArea() {
    UseScratchRoot();
    timesync::ClockArea* area = timesync::ProcessClockArea();
    if (area != nullptr && area->TakeWriterRole()) {
        area->SetTime(133801632000000000ull);
        area->SetRunning(true);
    }
    return area;
}

void BM_GetSynchedTime(benchmark::State& state) {
    if (WrittenArea() == nullptr) {
        state.SkipWithError("no clock area");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(GetSynchedTime());
}
BENCHMARK(BM_GetSynchedTime)->Threads(1)->Threads(8);

double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The real engine on the real tick, publishing into the area; nothing polls meanwhile.
void BM_TickCpu(benchmark::State& state) {
    timesync::ClockArea* area = WrittenArea();
    const char* s = std::getenv("CLOCK_TICK_BENCH_S");
    const int seconds = s != nullptr && std::atoi(s) > 0 ? std::atoi(s) : 15;
    struct Publisher final : timesync::ClockPublisher {
        timesync::ClockArea* area;
        void PublishTime(u64 c) override { area->SetTime(c); }
        void PublishStep(i64 st) override { area->SetStep(st); }
        void BumpResynch() override { area->BumpResynch(); }
        void SetRunning(bool r) override { area->SetRunning(r); }
    } publisher;
    publisher.area = area;
    struct NoTransport final : timesync::TimeTransport {
        HRESULT Exchange(size_t, const std::u16string&, u64*, i64*) override { return E_FAIL; }
        void Drop(size_t) override {}
        void Reset(size_t) override {}
    } transport;
    wxos::RealSystemClock system;
    for (auto _ : state) {
        timesync::TimerfdTickSource ticks(10);
        timesync::TimeClientParts parts;
        parts.system = &system;
        parts.ticks = &ticks;
        parts.transport = &transport;
        parts.area = &publisher;
        timesync::TimeClient client(60, {}, parts);
        const double cpu0 = CpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        client.StartTicks();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        client.StopTicks();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = CpuSeconds() - cpu0;
        state.counters["cpu_percent"] = 100.0 * cpu / wall;
        state.counters["seconds"] = wall;
        state.counters["ticks"] = static_cast<double>(ticks.periods());
        state.counters["missed"] = static_cast<double>(ticks.missed());
    }
}
BENCHMARK(BM_TickCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The floor of any 10 ms tick on this machine: a thread that only reads a timerfd.
void BM_TimerfdFloor(benchmark::State& state) {
    const char* s = std::getenv("CLOCK_TICK_BENCH_S");
    const int seconds = s != nullptr && std::atoi(s) > 0 ? std::atoi(s) : 15;
    for (auto _ : state) {
        const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
        itimerspec spec{};
        spec.it_interval.tv_nsec = 10000000;
        spec.it_value.tv_nsec = 10000000;
        timerfd_settime(fd, 0, &spec, nullptr);
        const double cpu0 = CpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < seconds * 100; ++i) {
            u64 n = 0;
            if (read(fd, &n, sizeof n) != sizeof n) break;
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.counters["cpu_percent"] = 100.0 * (CpuSeconds() - cpu0) / wall;
        state.counters["seconds"] = wall;
        close(fd);
    }
}
BENCHMARK(BM_TimerfdFloor)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_TimeServerRequests(benchmark::State& state) {
    UseScratchRoot();
    nettest::UsePrivateDirectoryPort();
    StartNuvraSockets();
    IUnknown* directory = nullptr;
    INuvraTimeServer* server = nullptr;
    if (CreateNuvraPelvane(&directory) != S_OK ||
        timesync::MakeTimeServer([] { return 133801632000000000ull; }, &server) < 0) {
        state.SkipWithError("no directory or time server");
    } else {
        auto transport = timesync::MakeNuvraTimeTransport();
        transport->Reset(1);
        u64 t = 0;
        i64 elapsed = 0;
        for (auto _ : state) {
            if (transport->Exchange(0, u"localhost", &t, &elapsed) != S_OK) {
                state.SkipWithError("exchange failed");
                break;
            }
        }
        state.SetItemsProcessed(state.iterations());
        transport->Reset(0);
    }
    if (server != nullptr) server->Release();
    if (directory != nullptr) directory->Release();
    StopNuvraSockets();
}
BENCHMARK(BM_TimeServerRequests)->UseRealTime();

void BM_SimulatedOffset(benchmark::State& state) {
    timesynctest::SimulationResult r;
    for (auto _ : state) {
        timesynctest::SimulationSettings s;
        s.driftPpm = static_cast<double>(state.range(0));
        s.jitterUs = 100.0;
        s.polls = 240;
        s.settlePolls = 60;
        r = timesynctest::ClockSimulation(s).Run();
    }
    state.counters["max_abs_offset_us"] = r.maxAbsOffsetUs;
    state.counters["rms_offset_us"] = r.rmsOffsetUs;
    state.counters["steps_after_settling"] = r.stepsAfterSettling;
    state.counters["limit_max_us"] = 1000;
    state.counters["limit_rms_us"] = 300;
}
BENCHMARK(BM_SimulatedOffset)->Arg(100)->Arg(-100)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
