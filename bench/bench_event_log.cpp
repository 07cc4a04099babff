// Entries per second written to the internal event log (1000-line ring, every entry at or
// above the threshold, so each one rewrites a row and the header lines).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <unistd.h>

#include "core/event_log.h"

namespace {

struct TempFolder {
    std::string path;
    TempFolder() {
        char pattern[] = "/tmp/wxbench.XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempFolder() {
        std::remove((path + "/IELog.html").c_str());
        rmdir(path.c_str());
    }
};

void BM_EventLogEntries(benchmark::State& state) {
    TempFolder folder;
    InternalEventLog log((folder.path + "/IELog.html").c_str(), 1000, 1);
    if (!log.open()) {
        state.SkipWithError("cannot open the log");
        return;
    }
    FILETIME t = 133500000000000000ull;
    const std::string description = "GetPageByIndex: executed for \\\\host\\plant\\area1.pump<3>.speed & more";
    for (auto _ : state) {
        benchmark::DoNotOptimize(log.log(t, 1, "servertrace", 1234, description.c_str()));
        t += 10000;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventLogEntries);

void BM_EventLogFiltered(benchmark::State& state) {
    TempFolder folder;
    InternalEventLog log((folder.path + "/IELog.html").c_str(), 1000, 5);
    log.open();
    for (auto _ : state) benchmark::DoNotOptimize(log.log(133500000000000000ull, 1, "db", 1, "below the threshold"));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventLogFiltered);

}  // namespace

BENCHMARK_MAIN();
