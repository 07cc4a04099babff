// Archiving pages from one database into another, in-process: ServerTrace::Archive over a
// trace of N pages into a fresh destination, in steps of 64 pages, as ARCHIVECONTINUE runs
// it (without the request tables and the network). Pages copied per second; compare with
// GETPAGEBYINDEX of server_trace_bench on the same machine.
//
//   ./scripts/bench.sh bench_archive
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "server/server_trace.h"
#include "storage/chunk.h"
#include "storage/db.h"
#include "storage/metablock.h"
#include "storage/thread.h"

using namespace quorlan;

namespace {

const std::u16string NAME = u"\\\\M\\P.T";

struct Folder {
    std::string path;
    Folder() {
        char tmpl[] = "/tmp/wxbench.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~Folder() { std::filesystem::remove_all(path); }
};

// Fills the current page with 23-byte records, 175 to a page, starting the next when full.
void appendRecord(Thread& t, i64 time, u16& n) {
    Metablock* m = t.currentMetablock().current;
    const bool isNew = t.currentMetablock().isNew;
    if (!m->currentPage() || n == 175) {
        m->newPage(t);
        n = 0;
    }
    ++n;
    u8 rec[23] = {};
    rec[5] = 23;
    const u16 end = static_cast<u16>(64 + 23 * (n - 1));
    m->append(rec, end, 23);
    u8 h[20];
    le::put16(h, n);
    le::put64(h + 2, static_cast<u64>(time - n + 1));
    le::put16(h + 10, 0);
    le::put64(h + 12, static_cast<u64>(time));
    m->append(h, 34, 20);
    u8 len[4];
    le::put32(len, end + 23u);
    m->append(len, 8, 4);
    if (isNew) t.addMetablock(m);
}

void Archive(benchmark::State& state) {
    const int pages = static_cast<int>(state.range(0));
    Folder root;
    TDB source(root.path + "/src", false);
    source.open();
    source.setWriteThrough(false);
    u8 created = 0;
    Thread* trace = source.openThread(NAME.c_str(), true, created);
    u16 n = 0;
    for (long r = 0; r < static_cast<long>(pages) * 175; ++r) appendRecord(*trace, 1000 + r, n);
    ServerTrace from(trace, NAME);
    int round = 0;
    u64 copiedAll = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto dest = std::make_unique<TDB>(root.path + "/dst" + std::to_string(round++), false);
        dest->open();
        dest->setWriteThrough(false);
        Thread* target = dest->openThread(NAME.c_str(), false, created);
        auto to = std::make_unique<ServerTrace>(target, NAME);
        state.ResumeTiming();
        u32 key = 0, page = 0, examined = 0, copied = 0;
        do {
            from.Archive(*to, 0, 0, false, key, page, 64, examined, copied);
        } while (key != 0);
        copiedAll += copied;
        state.PauseTiming();
        to.reset();
        dest->close(true);
        dest.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(copiedAll));
    state.counters["pages"] = pages;
}
BENCHMARK(Archive)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
