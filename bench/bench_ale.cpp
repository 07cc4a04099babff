// Events through request 87, in process: the walk, the logger thread, the store on disk (a
// fresh folder under $WX_BENCH_DIR, default /tmp) and the live subscribers, without the
// network.
//
//   build/normal/bin/bench_ale [--benchmark_filter=...]
//
// BM_LogEvents/B/S: events in requests of B logging entries with S live subscribers (one
// connection each, one shared filter, batches of 100 at a 100 ms period); items_per_second
// = events/s from the first request to the last push. Counters: in_order = 1 when every
// subscriber received every event exactly once and in order.
// BM_PushLatency/S: one event a request, the next once the logger is idle, S subscribers
// with batches of 1; p50_us / p99_us from the start of the request to the push of its
// event (handed to the connection).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_folder.h"
#include "core/serial_buffer.h"
#include "events/ale_protocol.h"
#include "events/quorlan_events.h"
#include "tools/alarm_commands.h"

namespace {

using quorlan_client::Bytes;
using Clock = std::chrono::steady_clock;
constexpr u64 kT0 = 0x01DA000000000000ull;

i64 NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Counts what each connection receives and checks the order of the event times.
class CountingHost : public AleHost {
public:
    struct Seen {
        u64 blobs = 0;
        u64 lastTime = 0;
        bool inOrder = true;
    };
    std::mutex lock;
    std::map<QuorlanSocketReceiver*, Seen> seen;
    std::vector<Subscriber*> subs;
    std::vector<i64>* started = nullptr;  // request start per event index
    std::vector<i64> latencies;

    void Send(QuorlanSocketReceiver* r, SerialBuffer& m) override {
        const i64 now = NowNs();
        WireReader in(m.Data(), m.Size());
        u32 id, a, b, count;
        u8 code, zero;
        if (!in.u32v(id) || !in.u8v(code) || !in.u8v(zero) || !in.u32v(a) || !in.u32v(b) || code != 79 ||
            !in.u32v(count))
            return;
        std::lock_guard<std::mutex> g(lock);
        Seen& s = seen[r];
        for (u32 k = 0; k < count; ++k) {
            u8 log;
            u32 flags;
            u64 handle, time;
            if (!in.u8v(log) || !in.u32v(flags) || !in.u64v(handle) || !in.u64v(time)) return;
            // The rest of the blob: areas (one short text) and the message (one short text).
            u32 n;
            std::u16string t;
            if (!in.u32v(n) || !in.text(t) || !in.text(t)) return;
            if (time <= s.lastTime) s.inOrder = false;
            s.lastTime = time;
            ++s.blobs;
            if (started) {
                const u64 index = (time - kT0) >> 16;
                if (index < started->size()) latencies.push_back(now - (*started)[index]);
            }
        }
    }
    void AddRef(QuorlanSocketReceiver*) override {}
    void Release(QuorlanSocketReceiver*) override {}
    void StartTimer(Subscriber* s, u32) override {
        std::lock_guard<std::mutex> g(lock);
        subs.push_back(s);
    }
    void StopTimer(Subscriber* s) override {
        std::lock_guard<std::mutex> g(lock);
        std::erase(subs, s);
    }
    void tick() {
        std::vector<Subscriber*> all;
        {
            std::lock_guard<std::mutex> g(lock);
            all = subs;
        }
        for (Subscriber* s : all) s->update();
    }
};

void Put32(std::string& b, u32 v) { AppendLE32(b, v); }

std::string Event(u64 index) {
    AleEntry e;
    e.flags = ALE_F_EVENT_TIME | ALE_F_AREAS | ALE_F_MESSAGE;
    e.time = kT0 + (index << 16);
    static wchar16 area[] = u"Plant\\Line1";
    static wchar16 message[] = u"valve opened";
    wchar16* areas[1] = {area};
    e.areaCount = 1;
    e.areas = areas;
    e.message = message;
    std::string out;
    AppendAleWireEntry(out, e, true);
    return out;
}

// n logging entries with the events first, first + 1, ... under ALE id 1.
Bytes Request(u64 first, u32 n) {
    std::vector<std::string> entries;
    entries.reserve(n);
    for (u32 i = 0; i < n; ++i) entries.push_back(Event(first + i));
    return quorlan_client::AleLogRequest(1, 1, 1, entries);
}

std::string Subscribe(u32 batch) {
    std::string m;
    Put32(m, 2);
    m.push_back(char(87));
    Put32(m, 1);
    Put32(m, 7);
    m.push_back(char(65));
    for (u32 v : {0u, 0u, 0u, batch, 100u}) Put32(m, v);
    Put32(m, 0);  // every transition passes
    return m;
}

struct World {
    wxbench::Folder dir{"alebench"};
    CountingHost host;
    std::unique_ptr<QuorlanEvents> store;
    std::vector<char> connections;
    World(int subscribers, u32 batch) : connections(size_t(std::max(subscribers, 1)) + 1) {
        store = std::make_unique<QuorlanEvents>();
        if (!store->initialize(dir.path, false)) std::abort();
        store->setHost(&host);
        const std::string sub = Subscribe(batch);
        for (int s = 0; s < subscribers; ++s) walk(sub, conn(s + 1));
    }
    ~World() {
        store->destroy(false);
        store.reset();
    }
    QuorlanSocketReceiver* conn(size_t i) { return reinterpret_cast<QuorlanSocketReceiver*>(&connections[i]); }
    void walk(const u8* m, size_t size, QuorlanSocketReceiver* r) {
        AleRequest base;
        base.store = store.get();
        base.receiver = r;
        WalkAleMessage(m, size, base);
    }
    void walk(const std::string& m, QuorlanSocketReceiver* r) {
        walk(reinterpret_cast<const u8*>(m.data()), m.size(), r);
    }
    void walk(const Bytes& m, QuorlanSocketReceiver* r) { walk(m.data(), m.size(), r); }
};

void BM_LogEvents(benchmark::State& state) {
    const u32 batch = static_cast<u32>(state.range(0));
    const int subscribers = static_cast<int>(state.range(1));
    const u64 events = batch == 1 ? 5000 : 20000;
    World w(subscribers, 100);
    std::vector<Bytes> requests;
    u64 next = 1;
    for (u64 i = 0; i < events; i += batch) requests.push_back(Request(0, batch));
    bool inOrder = true;
    for (auto _ : state) {
        state.PauseTiming();
        // Fresh times for this round, so the store only ever appends.
        for (size_t r = 0; r < requests.size(); ++r) requests[r] = Request(next + r * batch, batch);
        state.ResumeTiming();
        for (const Bytes& m : requests) w.walk(m, w.conn(0));
        w.store->waitLoggerIdle();
        w.host.tick();
        w.store->waitSendsIdle();
        next += events;
    }
    std::lock_guard<std::mutex> g(w.host.lock);
    for (int s = 1; s <= subscribers; ++s) {
        const auto& seen = w.host.seen[w.conn(size_t(s))];
        inOrder = inOrder && seen.inOrder && seen.blobs == events * state.iterations();
    }
    state.SetItemsProcessed(static_cast<int64_t>(events * state.iterations()));
    state.counters["in_order"] = inOrder ? 1 : 0;
}
BENCHMARK(BM_LogEvents)
    ->ArgsProduct({{1, 100, 1000}, {0, 10, 100}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

void BM_PushLatency(benchmark::State& state) {
    const int subscribers = static_cast<int>(state.range(0));
    World w(subscribers, 1);
    constexpr u64 kEvents = 2000;
    std::vector<i64> started(kEvents + 1, 0);
    w.host.started = &started;
    for (auto _ : state) {
        for (u64 i = 1; i <= kEvents; ++i) {
            const Bytes m = Request(i, 1);
            started[i] = NowNs();
            w.walk(m, w.conn(0));
            // One request at a time: the time measured is the road, not a queue behind it.
            w.store->waitLoggerIdle();
            w.store->waitSendsIdle();
        }
    }
    std::vector<i64> l;
    {
        std::lock_guard<std::mutex> g(w.host.lock);
        l = w.host.latencies;
    }
    std::sort(l.begin(), l.end());
    if (!l.empty()) {
        state.counters["p50_us"] = double(l[l.size() / 2]) / 1000.0;
        state.counters["p99_us"] = double(l[l.size() * 99 / 100]) / 1000.0;
    }
    state.SetItemsProcessed(static_cast<int64_t>(kEvents * state.iterations()));
}
BENCHMARK(BM_PushLatency)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
