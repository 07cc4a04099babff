// The real-time alarm items: alarm transitions logged per second with 0, 10 and 100
// subscribed points (each point receives every change of its member: the area's counters
// on the way up to the root, and the priority bands).
//
// Folders live under $WX_BENCH_DIR (default /tmp).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "core/vardata.h"
#include "bench/bench_folder.h"
#include "bench/bench_text.h"
#include "events/quorlan_events.h"
#include "events/rt_point.h"

namespace {

constexpr u64 T0 = 0x01DA000012340000ull;

using wxbench::Dup;

// A host that only counts what it receives.
class CountingHost final : public IHostReceiver {
public:
    HRESULT QueryInterface(const GUID&, void** out) override { return *out = nullptr, E_NOINTERFACE; }
    u32 AddRef() override { return ++refs; }
    u32 Release() override { return --refs; }
    HRESULT OnValue(u32, u32, const VarData* v, u32, u32, u32) override {
        sum += v->ToDouble();
        ++values;
        return S_OK;
    }
    HRESULT OnAccess(u32, const u8*) override { return S_OK; }
    const wchar16* Folder() override { return u""; }
    const wchar16* Name() override { return u""; }
    const wchar16* Version() override { return u""; }
    ICERealTime* Server() override { return nullptr; }
    HRESULT Reserved9() override { return E_NOTIMPL; }
    HRESULT Reserved10() override { return E_NOTIMPL; }
    HRESULT Unregister() override { return S_OK; }
    std::atomic<u32> refs{1};
    u64 values = 0;
    double sum = 0;
};

// Sets an alarm in Plant\LineN\PumpM, then resets and acknowledges it: three transitions.
void BM_TransitionsWithPoints(benchmark::State& state) {
    const int points = int(state.range(0));
    wxbench::Folder folder("wxrt");
    QuorlanEvents store;
    if (!store.initialize(folder.path, false)) {
        state.SkipWithError("the store did not start");
        return;
    }
    CountingHost host;
    std::vector<RTPoint*> made;
    auto release = [&] {
        for (RTPoint* p : made) p->Destroy();
        store.destroy(true);
    };
    // The points spread over the three levels of the path and the priority bands.
    for (int i = 0; i < points; ++i) {
        auto* p = new RTPoint;
        bool ok;
        if (i % 4 == 3) {
            const std::u16string member = u"priority0" + std::u16string(1, char16_t(u'1' + i % 9)) + u".active";
            ok = p->SubscribeRoot(store, member.c_str(), u32(i), RT_OPTION_PUSH, &host);
        } else {
            const std::u16string item = i % 4 == 0   ? u"$Alarm\\Plant"
                                        : i % 4 == 1 ? u"$Alarm\\Plant\\Line" + std::u16string(1, char16_t(u'0' + i % 10))
                                                     : u"$Alarm";
            ok = p->SubscribeArea(store, item.c_str(), i % 2 ? u"unacked" : u"active", u32(i), RT_OPTION_PUSH, &host);
        }
        if (!ok) {
            p->Destroy();  // a refused point keeps nothing: it is only deleted
            release();
            state.SkipWithError("a point was refused");
            return;
        }
        made.push_back(p);
    }
    u64 t = T0, n = 0;
    for (auto _ : state) {
        AleEntry e;
        e.flags = ALE_F_ALARM | ALE_F_SET_TIME | ALE_F_PRIORITY | ALE_F_AREAS;
        e.time = t += 10000;
        e.priority = u32(100 + (n % 10) * 100);
        e.areaCount = 1;
        e.areas = new wchar16*[1];
        e.areas[0] = Dup(u"Plant\\Line" + std::u16string(1, char16_t(u'0' + n % 10)) + u"\\Pump" +
                         std::u16string(1, char16_t(u'0' + n % 7)));
        AleEntry stored;
        store.logEvent(ALE_AL_SET, e, &stored, true);
        ReleaseAleEntry(e);
        for (u8 code : {ALE_AL_RESET, ALE_AL_ACKED}) {
            AleEntry x;
            x.flags = ALE_F_HANDLE | ALE_F_ALARM | (code == ALE_AL_RESET ? ALE_F_RESET_TIME : ALE_F_ACK_TIME);
            x.handle = stored.handle;
            (code == ALE_AL_RESET ? x.resetTime : x.ackTime) = t + 5000;
            store.logEvent(code, x, nullptr, false);
        }
        ReleaseAleEntry(stored);
        ++n;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 3);
    state.counters["pushes_per_transition"] = n ? double(host.values) / double(3 * n) : 0;
    release();
}
BENCHMARK(BM_TransitionsWithPoints)->Arg(0)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
