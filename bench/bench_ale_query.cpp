// History queries over 1M stored transitions: QUERYEVENTS through request 87, the query
// thread walking the index, filtering and serializing, and the pushes handed to the host,
// until the final reply. Entries per second, oldest first and newest first, for the whole
// window and for a window of a tenth of it.
//
// The folder lives under $WX_BENCH_DIR (default /tmp) and is filled once per run.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "bench/bench_folder.h"
#include "bench/bench_text.h"
#include "events/ale_protocol.h"
#include "events/event_query.h"
#include "events/quorlan_events.h"
#include "tools/alarm_query.h"

namespace {

constexpr u64 T0 = 0x01DA000012340000ull;
constexpr u64 STEP = 10000;  // 1 ms between transitions
constexpr int TRANSITIONS = 1000000;

using wxbench::Dup;

// Events and alarms (set, later reset) with a tag, a message and an area.
const wxbench::Folder& filled() {
    static wxbench::Folder folder("wxaleq");
    static bool done = false;
    if (done) return folder;
    done = true;
    QuorlanEvents store;
    store.initialize(folder.path, false);
    std::vector<AleHandle> active;
    for (int i = 0; i < TRANSITIONS; ++i) {
        const u64 t = T0 + u64(i) * STEP;
        AleEntry e;
        u8 code;
        if (i % 4 == 3 && !active.empty()) {
            e.flags = ALE_F_HANDLE | ALE_F_ALARM | ALE_F_RESET_TIME;
            e.handle = active.back();
            active.pop_back();
            e.resetTime = t;
            code = ALE_AL_RESET;
        } else {
            const bool alarm = i % 2 == 0;
            e.flags = (alarm ? ALE_F_ALARM | ALE_F_SET_TIME : ALE_F_EVENT_TIME) | ALE_F_PRIORITY | ALE_F_AREAS |
                      ALE_F_MESSAGE | ALE_F_TEXT80;
            e.time = t;
            e.priority = 100 + i % 900;
            e.areaCount = 1;
            e.areas = new wchar16*[1]{Dup(i & 4 ? u"Plant\\Line1\\Pump" : u"Plant\\Line2")};
            e.message = Dup(u"Discharge pressure above its high limit");
            e.text80 = Dup(u"PT-1042");
            code = alarm ? ALE_AL_SET : ALE_EVT;
        }
        if (store.logEvent(code, e, nullptr, false) == S_OK && code == ALE_AL_SET) active.push_back(e.handle);
        ReleaseAleEntry(e);
        if (i % 1000 == 999) store.closeUntouchedFiles();
    }
    store.destroy(false);
    return folder;
}

// Counts what a query pushes and wakes the benchmark at its final reply.
class CountingHost : public AleHost {
public:
    void Send(QuorlanSocketReceiver*, SerialBuffer& m) override {
        std::lock_guard<std::mutex> g(lock_);
        bytes_ += m.Size();
        if (m.Size() >= 18 && m.Data()[4] == QUERYEVENTS_PUSH) {
            const u8* p = m.Data() + 14;
            entries_ += u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
        }
        if (m.Size() >= 5 && m.Data()[4] == QUERYEVENTS_REPLY) {
            ended_ = true;
            done_.notify_all();
        }
    }
    void AddRef(QuorlanSocketReceiver*) override {}
    void Release(QuorlanSocketReceiver*) override {}
    void StartTimer(Subscriber*, u32) override {}
    void StopTimer(Subscriber*) override {}

    void waitEnd() {
        std::unique_lock<std::mutex> g(lock_);
        done_.wait(g, [&] { return ended_; });
        ended_ = false;
    }
    u64 entries() {
        std::lock_guard<std::mutex> g(lock_);
        return entries_;
    }
    u64 bytes() {
        std::lock_guard<std::mutex> g(lock_);
        return bytes_;
    }

private:
    std::mutex lock_;
    std::condition_variable done_;
    bool ended_ = false;
    u64 entries_ = 0, bytes_ = 0;
};

void BM_HistoryQuery(benchmark::State& state) {
    const bool newest = state.range(0) != 0;
    const bool tenth = state.range(1) != 0;
    const wxbench::Folder& folder = filled();
    CountingHost host;
    QuorlanEvents store;
    store.initialize(folder.path, true);
    store.setHost(&host);
    // The whole store, or the tenth in its middle.
    const u64 start = tenth ? T0 + u64(TRANSITIONS) * STEP * 45 / 100 : 0;
    const u64 end = tenth ? T0 + u64(TRANSITIONS) * STEP * 55 / 100 : 0;
    // Every entry, in batches of 1000 at a 1000 ms period.
    const quorlan_client::Bytes m =
        quorlan_client::QueryEventsRequest(1, 1, 0x42, 0, 0, start, end, newest, 1000, 1000);
    AleRequest base;
    base.store = &store;
    char connection = 0;  // only its address stands for the connection
    base.receiver = reinterpret_cast<QuorlanSocketReceiver*>(&connection);
    for (auto _ : state) {
        WalkAleMessage(m.data(), m.size(), base);
        host.waitEnd();
    }
    if (host.entries() == 0) state.SkipWithError("the query delivered nothing");
    state.SetItemsProcessed(i64(host.entries()));
    state.counters["bytes_per_entry"] = host.entries() ? double(host.bytes()) / double(host.entries()) : 0.0;
    store.destroy(false);
}
BENCHMARK(BM_HistoryQuery)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"newest", "tenth"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
