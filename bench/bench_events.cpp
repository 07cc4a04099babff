// The alarms-and-events store: transitions logged per second (batches of 1, 100 and 1000,
// each followed by the idle-file step of the logger; with and without an fdatasync of the
// written files per batch), lookups by handle at 10k and 1M alarms, the history read rate
// in both directions, the rebuild of the index from 100k and 1M records, and a flush.
//
// Folders live under $WX_BENCH_DIR (default /tmp); the large ones are made once per run.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_folder.h"
#include "bench/bench_text.h"
#include "events/quorlan_events.h"

namespace {

constexpr u64 T0 = 0x01DA000012340000ull;

using wxbench::Dup;

// Logs one transition of a steady mix: events, sets, and the reset and acknowledgement of
// earlier sets. Times advance by 1 ms.
class Mix {
public:
    explicit Mix(QuorlanEvents& s) : s_(s) {}
    HRESULT next() {
        t_ += 10000;
        AleEntry e;
        u8 code;
        const unsigned k = n_++ % 10;
        if (k == 7 && !active_.empty()) {
            e.flags = ALE_F_HANDLE | ALE_F_ALARM | ALE_F_RESET_TIME;
            e.handle = active_.back();
            active_.pop_back();
            unacked_.push_back(e.handle);
            e.resetTime = t_;
            code = ALE_AL_RESET;
        } else if (k == 9 && !unacked_.empty()) {
            e.flags = ALE_F_HANDLE | ALE_F_ALARM | ALE_F_ACK_TIME;
            e.handle = unacked_.back();
            unacked_.pop_back();
            e.ackTime = t_;
            code = ALE_AL_ACKED;
        } else {
            const bool alarm = k % 3 == 0;
            e.flags = (alarm ? ALE_F_ALARM | ALE_F_SET_TIME : ALE_F_EVENT_TIME) | ALE_F_PRIORITY | ALE_F_AREAS |
                      ALE_F_MESSAGE | ALE_F_TEXT80;
            e.time = t_;
            e.priority = 100 * (k + 1);
            e.areaCount = 1;
            e.areas = new wchar16*[1]{Dup(k & 1 ? u"Plant\\Line1\\Pump" : u"Plant\\Line2")};
            e.message = Dup(u"Discharge pressure above its high limit");
            e.text80 = Dup(u"PT-1042");
            code = alarm ? ALE_AL_SET : ALE_EVT;
        }
        const HRESULT hr = s_.logEvent(code, e, nullptr, false);
        if (hr == S_OK && code == ALE_AL_SET) {
            active_.push_back(e.handle);
            handles_.push_back(e.handle);
        }
        ReleaseAleEntry(e);
        return hr;
    }
    const std::vector<AleHandle>& handles() const { return handles_; }

private:
    QuorlanEvents& s_;
    u64 t_ = T0;
    u64 n_ = 0;
    std::vector<AleHandle> active_, unacked_, handles_;
};

void BM_LogTransitions(benchmark::State& state) {
    const int batch = int(state.range(0));
    const bool sync = state.range(1) != 0;
    wxbench::Folder folder("wxale");
    QuorlanEvents store;
    store.initialize(folder.path, false);
    Mix mix(store);
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i)
            if (mix.next() != S_OK) state.SkipWithError("a transition failed");
        store.closeUntouchedFiles();
        if (sync) store.syncFiles();
    }
    state.SetItemsProcessed(state.iterations() * batch);
    store.destroy(false);
}
BENCHMARK(BM_LogTransitions)
    ->UseRealTime()
    ->ArgsProduct({{1, 100, 1000}, {0, 1}})
    ->ArgNames({"batch", "fsync"})
    ->Unit(benchmark::kMicrosecond);

// A folder with n transitions of the mix, made once per size and kept for the run.
struct Filled {
    std::unique_ptr<wxbench::Folder> folder = std::make_unique<wxbench::Folder>("wxale");
    std::vector<AleHandle> handles;
};
Filled& filled(int n) {
    static std::map<int, Filled> cache;
    auto it = cache.find(n);
    if (it != cache.end()) return it->second;
    Filled& f = cache[n];
    QuorlanEvents store;
    store.initialize(f.folder->path, false);
    Mix mix(store);
    for (int i = 0; i < n; ++i) {
        mix.next();
        if (i % 1000 == 999) store.closeUntouchedFiles();
    }
    f.handles = mix.handles();
    store.destroy(false);
    return f;
}

void BM_LookupByHandle(benchmark::State& state) {
    // About a third of the mix are alarms: n alarms take 3n transitions.
    Filled& f = filled(int(state.range(0)) * 3);
    QuorlanEvents store;
    store.initialize(f.folder->path, false);
    std::mt19937_64 rng(1);
    for (auto _ : state) {
        u16 file;
        u32 record;
        const AleHandle h = f.handles[rng() % f.handles.size()];
        if (!store.findAleEntry(h, file, record)) state.SkipWithError("an alarm was not found");
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["alarms"] = double(f.handles.size());
    store.destroy(false);
}
BENCHMARK(BM_LookupByHandle)->Arg(10000)->Arg(1000000)->ArgName("alarms");

void BM_HistoryRead(benchmark::State& state) {
    const bool backwards = state.range(0) != 0;
    Filled& f = filled(100000);
    QuorlanEvents store;
    store.initialize(f.folder->path, false);
    u64 entries = 0;
    for (auto _ : state) {
        AleCursor cursor;
        cursor.entryHandle = backwards ? ~u64(0) : 0;
        AleEntry e;
        u8 code;
        while (store.GetNextEvent(e, cursor, code, backwards) == S_OK) {
            ReleaseAleEntry(e);
            ++entries;
        }
        store.closeUntouchedFiles();
    }
    state.SetItemsProcessed(i64(entries));
    store.destroy(false);
}
BENCHMARK(BM_HistoryRead)->Arg(0)->Arg(1)->ArgName("backwards")->Unit(benchmark::kMillisecond);

void BM_Rebuild(benchmark::State& state) {
    // Four in five transitions of the mix make a record.
    Filled& f = filled(int(state.range(0)) * 5 / 4);
    for (auto _ : state) {
        ::unlink((f.folder->path + "/mdx.mdx").c_str());
        QuorlanEvents store;
        store.initialize(f.folder->path, false);
        if (store.startBranch() != 2) state.SkipWithError("the index was not rebuilt");
        state.PauseTiming();
        store.destroy(false);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Rebuild)->Arg(100000)->Arg(1000000)->ArgName("records")->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Flush(benchmark::State& state) {
    Filled& f = filled(100000);
    QuorlanEvents store;
    store.initialize(f.folder->path, false);
    Mix mix(store);
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < 100; ++i) mix.next();
        state.ResumeTiming();
        store.flush();
    }
    store.destroy(false);
}
BENCHMARK(BM_Flush)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
