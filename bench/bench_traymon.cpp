// The tray program's one-second poll: the CPU of one poll (three running tests through the
// kernel-object layer, the icon left alone when nothing changed), with no service running
// and with all three running; and the CPU the idle program uses per second of wall time,
// which shows that it sleeps between polls instead of spinning.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/servicehost.h"
#include "platform/os/kernel_objects.h"
#include "platform/ui/ui_types.h"
#include "traymon/tray_controller.h"
#include "traymon/tray_resources.h"
#include "traymon/tray_services.h"

extern char** environ;

namespace {

// A fresh state root for this process, made once.
const std::string& StateRoot() {
    static const std::string root = [] {
        char pattern[] = "/tmp/wxbt.XXXXXX";
        std::string path = mkdtemp(pattern);
        setenv("WENDRAX_ROOT", path.c_str(), 1);
        return path;
    }();
    return root;
}

class NullWindow final : public traymon::TrayWindow {
public:
    int changes = 0;
    void ModifyIcon(int) override { ++changes; }
    void PostQuit(int) override {}
    void OpenSettings() override {}
    void RaiseSettings() override {}
};

class NoPrompter final : public wxui::Prompter {
public:
    wxui::Answer Ask(const std::string&, const std::string&, wxui::Buttons) override { return wxui::Answer::No; }
};

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_Poll(benchmark::State& state) {
    StateRoot();
    const bool running = state.range(0) != 0;
    // This process holds the three services' mutexes, as the service programs do.
    wxos::HANDLE held[3] = {};
    if (running) {
        const ServiceIndex services[] = {kPelvane, kTimeSync, kQuorlan};
        for (int i = 0; i < 3; ++i) held[i] = wxos::CreateMutexA(nullptr, false, ServiceKernelObjectName(services[i]).c_str());
    }
    traymon::SystemTrayServices services(traymon::OwnProgramFolder());
    NullWindow window;
    NoPrompter prompter;
    traymon::TrayController tray(services, window, prompter);
    tray.OnTimer(traymon::kPollTimerId);
    const double cpu0 = ProcessCpuSeconds();
    for (auto _ : state) benchmark::DoNotOptimize(tray.OnTimer(traymon::kPollTimerId));
    const double cpu = ProcessCpuSeconds() - cpu0;
    state.counters["cpu_us_per_poll"] = cpu * 1e6 / static_cast<double>(state.iterations());
    state.counters["state_code"] = tray.StateCode();
    state.counters["icon_changes"] = window.changes;
    for (wxos::HANDLE h : held)
        if (h != nullptr) wxos::CloseHandle(h);
}
BENCHMARK(BM_Poll)->Arg(0)->Arg(1)->ArgName("running");

// The real program, headless, for a few seconds: the CPU of its main thread per second of
// wall time.
void BM_IdleProgramCpu(benchmark::State& state) {
    const std::string root = StateRoot();
    const std::string program = traymon::OwnProgramFolder() + "/traymon";
    if (access(program.c_str(), X_OK) != 0) {
        state.SkipWithError("traymon is not built");
        return;
    }
    const std::string trace = root + "/trace";
    setenv("WENDRAX_TRAYMON_TRACE", trace.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
    const int seconds = static_cast<int>(state.range(0));
    for (auto _ : state) {
        pid_t pid = -1;
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("cannot start traymon");
            return;
        }
        // Let it start, then measure only the idle polling.
        sleep(2);
        // The first field of schedstat is the time the main thread (where the poll and the
        // toolkit run) spent on a CPU, in nanoseconds.
        const std::string stat = "/proc/" + std::to_string(pid) + "/schedstat";
        auto cpuNs = [&] {
            unsigned long long ns = 0;
            if (FILE* f = std::fopen(stat.c_str(), "r")) {
                if (std::fscanf(f, "%llu", &ns) != 1) ns = 0;
                std::fclose(f);
            }
            return ns;
        };
        const unsigned long long before = cpuNs();
        sleep(static_cast<unsigned>(seconds));
        const unsigned long long after = cpuNs();
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        state.counters["cpu_us_per_wall_s"] = static_cast<double>(after - before) / 1000.0 / seconds;
    }
}
BENCHMARK(BM_IdleProgramCpu)->Arg(5)->ArgName("seconds")->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
