// Opening a database folder, and the cost of making a trace durable.
//
//   build/normal/bin/bench_tdb_open [--benchmark_filter=...]
//
// OpenFromIndex/N and OpenByRecovery/N open (read-only, so nothing is written and every
// iteration sees the same folder) a database of 100 traces holding N pages in all, first
// with a trusted page index, then with the index removed so that every used slot is read
// (each page file in one read). cpu_per_page is the CPU time of one open divided by N
// (goals: at most 2 us by recovery, under 1 us from the index).
// CreateAndDelete/N makes one trace and deletes it again in a database of N traces: two
// synced appends to the catalogue journal, whatever N is.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "storage/chunk.h"
#include "storage/db.h"
#include "storage/metablock.h"
#include "storage/thread.h"

using namespace quorlan;

namespace {

struct Folder {
    std::string path;
    Folder() {
        char tmpl[] = "/tmp/wxbench.XXXXXX";
        path = mkdtemp(tmpl);
        path += "/db";
    }
    ~Folder() { std::filesystem::remove_all(std::filesystem::path(path).parent_path()); }
};

// Fills a page with one record per call until it is full, then starts the next page.
void appendRecord(Thread& t, i64 time, std::map<Thread*, u16>& counts) {
    Metablock* m = t.currentMetablock().current;
    const bool isNew = t.currentMetablock().isNew;
    u16& n = counts[&t];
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

// A closed database of 100 traces with about `pages` pages.
std::unique_ptr<Folder> buildDatabase(int pages) {
    auto folder = std::make_unique<Folder>();
    TDB db(folder->path, false);
    db.open();
    db.setWriteThrough(false);
    std::vector<Thread*> traces;
    for (int i = 0; i < 100; ++i) {
        std::u16string url = u"\\\\M\\P.T";
        for (char c : std::to_string(i)) url += static_cast<char16_t>(c);
        u8 created;
        traces.push_back(db.openThread(url.c_str(), true, created));
    }
    std::map<Thread*, u16> counts;
    const long records = static_cast<long>(pages) * 175;
    for (long r = 0; r < records; ++r) appendRecord(*traces[r % 100], 1000 + r, counts);
    db.close(false);
    return folder;
}

Folder& databaseOf(int pages) {
    static std::map<int, std::unique_ptr<Folder>> built;
    auto& f = built[pages];
    if (!f) f = buildDatabase(pages);
    return *f;
}

// Pages per second and CPU seconds per page (rates are taken over the CPU time).
void perPage(benchmark::State& state) {
    const double pages = static_cast<double>(state.range(0));
    state.counters["pages/s"] = benchmark::Counter(pages, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["cpu_per_page"] =
        benchmark::Counter(pages, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void OpenFromIndex(benchmark::State& state) {
    Folder& folder = databaseOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        TDB db(folder.path, true);
        if (!db.open() || !db.openReport().fromIndex) state.SkipWithError("not opened from the index");
        db.close(false);
    }
    perPage(state);
}

void OpenByRecovery(benchmark::State& state) {
    Folder& folder = databaseOf(static_cast<int>(state.range(0)));
    const std::string index = folder.path + "/tdx.tdx";
    const std::string aside = folder.path + "/index.keep";
    std::filesystem::rename(index, aside);
    for (auto _ : state) {
        TDB db(folder.path, true);
        if (!db.open() || !db.openReport().fromPages) state.SkipWithError("not opened by recovery");
        db.close(false);
    }
    std::filesystem::rename(aside, index);
    perPage(state);
}

void CreateAndDelete(benchmark::State& state) {
    Folder folder;
    TDB db(folder.path, false);
    db.open();
    db.setWriteThrough(false);
    u8 created;
    for (int i = 0; i < state.range(0); ++i) {
        std::u16string url = u"\\\\M\\Existing\\Folder\\Object.Trace";
        for (char c : std::to_string(i)) url += static_cast<char16_t>(c);
        db.openThread(url.c_str(), false, created);
    }
    db.commitCatalogue();
    db.setWriteThrough(true);
    for (auto _ : state) {
        if (!db.openThread(u"\\\\M\\New.Trace", false, created)) state.SkipWithError("create failed");
        if (!db.deleteTrace(u"\\\\M\\New.Trace")) state.SkipWithError("delete failed");
    }
    db.close(false);
}

}  // namespace

BENCHMARK(OpenFromIndex)->Arg(256)->Arg(2560)->Arg(10240)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenByRecovery)->Arg(256)->Arg(2560)->Arg(10240)->Unit(benchmark::kMillisecond);
BENCHMARK(CreateAndDelete)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
