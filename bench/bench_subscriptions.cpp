// Live subscriptions over loopback: one writer at 10 WRITE requests a second (one record
// each) and N permanent subscribers at 100 ms on the same trace, every one on its own
// connection through the networking layer. The directory and the server run in this
// process, in a fresh state root under /tmp; the run lasts about 10 s.
//
//   build/normal/bin/bench_subscriptions [--benchmark_filter=...]
//
// Counters: p50_ms / p99_ms from a WRITE reply to the arrival of the push that carries its
// record; missed = records a subscriber never received; timer_cpu_pct = CPU of the update
// timer thread as a share of one core; lock_mean_ms / lock_max_ms = server-lock hold time
// per timer tick.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/msglink/nuvra.h"
#include "server/quorlan_receiver.h"
#include "server/quorlan_server.h"
#include "server/server_registry.h"
#include "server/update_timer.h"
#include "tests/platform/msglink/test_net.h"
#include "tools/quorlan_client.h"
#include "tools/trace_follow.h"

namespace {

using namespace quorlan_client;
using Clock = std::chrono::steady_clock;

// Record v is stamped kStart + v * 10000000 whatever the real sending pace, so times rise strictly
// with v.
constexpr i64 kStart = 133000000000000000;
constexpr u32 kPeriodMs = 100;
// Record 0 is written during setup, so the page ends with 101 records. The readers look only at
// the live page of a push, which is why the run has to stay on one page.
constexpr int kWrites = 100;       // 10 s at 10 a second; all on the first page (175 fit)
constexpr int kWritesPerSecond = 10;

// Held through unique_ptr so that its address stays fixed: the reader thread keeps a raw pointer
// to it.
struct Subscriber {
    Client client;
    u32 server = 0, trace = 0;
    // arrival[v]: when record v first arrived (time_since_epoch in ns), 0 = not yet.
    std::vector<i64> arrival = std::vector<i64>(kWrites + 1, 0);
    // Must be joined before the Subscriber is destroyed, because destroying a joinable std::thread
    // ends the process.
    std::thread reader;
};

// Replies and arrivals are both stamped with this steady clock in one process, so they can be
// subtracted directly and a change of the wall clock does not disturb them.
i64 Now() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

void BM_Subscriptions(benchmark::State& state) {
    const int subscribers = static_cast<int>(state.range(0));
    char tmpl[] = "/tmp/qsubbench.XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    const std::string root = tmpl;
    // Both variables are set before this function starts any thread, since setenv must not run
    // beside a getenv in another thread.
    setenv("WENDRAX_ROOT", root.c_str(), 1);
    setenv("NUVRA_DIRECTORY_PORT", std::to_string(nettest::FreePort()).c_str(), 1);
    StartNuvraSockets();
    IUnknown* directory = nullptr;
    IUnknown* advertisement = nullptr;
    if (CreateNuvraPelvane(&directory) != S_OK) std::abort();
    auto registryOwned = std::make_unique<ServerRegistry>();
    // Ownership moves to the publisher on the next line; this raw pointer stays for timerStats,
    // which is last called before the teardown.
    ServerRegistry* registry = registryOwned.get();
    auto* publisher = new QuorlanPublisher(std::move(registryOwned));
    if (AdvertiseNuvraService(u"Quorlan", u"QUORLAN", u"Wendrax", u"2.00.00", 0, 0, publisher, &advertisement) != S_OK)
        std::abort();
    const std::string folder = root + "/db";
    // Widens byte by byte, which is correct only because the path is plain ASCII.
    const std::u16string wideFolder(folder.begin(), folder.end());
    const std::u16string name = u"\\\\Bench\\Live.V";

    Client writer;
    Bytes r;
    if (FAILED(writer.Connect("")) ||
        FAILED(writer.Exchange(OpenDatabaseRequest(writer.NextId(), wideFolder, false), r)))
        std::abort();
    u32 server = 0, trace = 0;
    u8 created = 0;
    ReplyWord(r, server);
    writer.Exchange(NewTraceRequest(writer.NextId(), server, name, true), r);
    if (!ParseNewTraceReply(r, trace, created)) std::abort();
    writer.Exchange(TraceRequest(writer.NextId(), 31, server, trace), r);
    InitialPage initial;
    ParseInitialPage(r, initial);
    PageWriter pages;
    pages.Start(initial);
    // The value of a record is its own number, which lets a reader recognise it: write(7) stores
    // 7.0, and its arrival goes into arrival[7]. Success needs a reply of exactly six bytes with a
    // zero last byte.
    auto write = [&](u32 v) {
        Bytes reply;
        const Bytes ops = pages.Append({{kStart + i64(v) * 10000000, double(v)}});
        return SUCCEEDED(writer.Exchange(TraceRequest(writer.NextId(), 27, server, trace, ops), reply)) &&
               reply.size() == 6 && reply[5] == 0;
    };
    if (!write(0)) std::abort();  // a first record, so that SUBSCRIBE finds data

    // Sized in advance, so each starter thread fills its own element without a lock. An element
    // stays null when its subscriber failed, hence the null checks below.
    std::vector<std::unique_ptr<Subscriber>> subs(subscribers);
    std::atomic<bool> stop{false};
    std::atomic<int> failed{0};
    {
        // Connect and subscribe from a few threads at once.
        std::vector<std::thread> starters;
        std::atomic<int> next{0};
        for (int t = 0; t < 16; ++t)
            starters.emplace_back([&] {
                // next++ hands each k to one thread, and a failed subscriber does not stop its
                // thread from taking the next k.
                for (int k; (k = next++) < subscribers;) {
                    auto s = std::make_unique<Subscriber>();
                    Bytes reply;
                    u8 c = 0;
                    // The order matters: each request uses the server or trace number that an
                    // earlier reply filled in, and the first failure skips the rest.
                    if (FAILED(s->client.Connect("")) ||
                        FAILED(s->client.Exchange(OpenDatabaseRequest(s->client.NextId(), wideFolder, true), reply)) ||
                        !ReplyWord(reply, s->server) ||
                        FAILED(s->client.Exchange(NewTraceRequest(s->client.NextId(), s->server, name, false), reply)) ||
                        !ParseNewTraceReply(reply, s->trace, c) ||
                        FAILED(s->client.Exchange(SubscribeRequest(s->client.NextId(), s->server, s->trace,
                                                                   static_cast<u32>(k + 1), 0, 0, 0, kPeriodMs),
                                                  reply)) ||
                        reply.size() < 6 || reply[4] != 18) {
                        ++failed;
                        continue;
                    }
                    subs[k] = std::move(s);
                }
            });
        for (auto& t : starters) t.join();
    }
    if (failed) {
        // The measuring loop then runs no iteration, but the code after it still joins the readers
        // and shuts everything down.
        state.SkipWithError("a subscriber could not subscribe");
    }
    for (auto& s : subs) {
        if (!s) continue;
        Subscriber* sub = s.get();
        sub->reader = std::thread([sub, &stop] {
            Bytes m;
            Snapshot snap;
            while (!stop) {
                // A failed wait or a message that is no snapshot leads back to the test of stop,
                // which is how the thread gets to end.
                if (FAILED(sub->client.Next(m, 200)) || !ParseSnapshot(m, snap)) continue;
                const i64 now = Now();
                for (const PageRecordValue& rec : PageRecords(snap.livePage, 64)) {
                    const auto v = static_cast<size_t>(rec.numeric);
                    // A record can be seen again in a later push; only its first arrival counts.
                    // The size test keeps an unexpected value from indexing past the end.
                    if (v < sub->arrival.size() && sub->arrival[v] == 0) sub->arrival[v] = now;
                }
            }
        });
    }

    // Returns default statistics when the server or its timer does not exist.
    auto timerStats = [&] {
        QuorlanServer* s = registry->FindServer(wideFolder.c_str());
        quorlan::UpdateTimer::Stats st;
        if (!s) return st;
        s->Lock();
        if (quorlan::UpdateTimer* t = s->UpdateTimerIfAny()) st = t->stats();
        s->Unlock();
        return st;
    };

    std::vector<i64> replied(kWrites + 1, 0);
    quorlan::UpdateTimer::Stats before{}, after{};
    Clock::time_point began{}, ended{};
    for (auto _ : state) {
        before = timerStats();
        began = Clock::now();
        auto due = began;
        for (int v = 1; v <= kWrites; ++v) {
            std::this_thread::sleep_until(due);
            // Advancing from the due time, not from now, keeps a slow write from shifting the
            // later ones: record 1 is due at once, record 100 after 9.9 s.
            due += std::chrono::milliseconds(1000 / kWritesPerSecond);
            if (!write(static_cast<u32>(v))) {
                state.SkipWithError("write");
                break;
            }
            replied[v] = Now();
        }
        // The last record has two periods and a little more to arrive everywhere.
        const auto until = Clock::now() + std::chrono::seconds(5);
        // Ends early once every connected subscriber has the last record; the limit keeps a lost
        // push from hanging the run.
        while (Clock::now() < until) {
            bool all = true;
            for (auto& s : subs)
                if (s && s->arrival[kWrites] == 0) all = false;
            if (all) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ended = Clock::now();
        after = timerStats();
    }
    // The readers are joined before their arrival times are evaluated and their clients
    // disconnected.
    stop = true;
    for (auto& s : subs)
        if (s && s->reader.joinable()) s->reader.join();

    std::vector<double> latencies;
    u64 missed = 0;
    for (auto& s : subs) {
        if (!s) continue;
        for (int v = 1; v <= kWrites; ++v) {
            // Counted per subscriber and record; a record whose write got no good reply counts as
            // missed too.
            if (s->arrival[v] == 0 || replied[v] == 0) {
                ++missed;
                continue;
            }
            // A push can overtake the writer's reply, giving a negative difference, which counts
            // as 0 ms.
            latencies.push_back(std::max<double>(0, double(s->arrival[v] - replied[v]) / 1e6));
        }
    }
    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double p) {
        // Needs the sorted list. With 4 samples, p = 0.50 picks index 2, the third smallest; -1
        // means there were no samples.
        return latencies.empty() ? -1.0 : latencies[std::min(latencies.size() - 1, size_t(p * double(latencies.size())))];
    };
    const double seconds = std::chrono::duration<double>(ended - began).count();
    const u64 passes = after.passes - before.passes;
    state.counters["subscribers"] = subscribers;
    state.counters["p50_ms"] = pct(0.50);
    state.counters["p99_ms"] = pct(0.99);
    state.counters["max_ms"] = latencies.empty() ? -1.0 : latencies.back();
    state.counters["missed"] = double(missed);
    state.counters["ticks"] = double(passes);
    // 0.5 s of timer CPU over 10 s gives 5. The span includes the wait for the last record.
    state.counters["timer_cpu_pct"] = seconds > 0 ? double(after.threadCpuNs - before.threadCpuNs) / 1e9 / seconds * 100 : 0;
    state.counters["lock_mean_ms"] = passes ? double(after.lockHeldNs - before.lockHeldNs) / double(passes) / 1e6 : 0;
    // A maximum cannot be subtracted like the sums above, so it is taken as it stands at the end.
    state.counters["lock_max_ms"] = double(after.lockHeldMaxNs) / 1e6;

    for (auto& s : subs)
        if (s) s->client.Disconnect();
    writer.Disconnect();
    subs.clear();
    advertisement->Release();
    directory->Release();
    publisher = nullptr;  // the layer releases it with its last connection
    StopNuvraSockets();
    std::filesystem::remove_all(root);
}
// One iteration only: arrival times are recorded once, and a second round would bring the page to
// 201 records, over the 175 that fit.
BENCHMARK(BM_Subscriptions)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
