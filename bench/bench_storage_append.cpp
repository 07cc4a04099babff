// Write and read path of the trace storage, driven in-process.
//
//   ./scripts/bench.sh bench_storage_append [--benchmark_filter=...]
//
// (builds the optimised build in build/release and runs this program). Times are wall-clock
// times, so the durable variants count the time spent waiting for the disk.
//
// One record append is what a writer's one-record WRITE request does to a page: the 23-byte
// record at the end of the used bytes, the header fields recordCount/first/firstTie/last (20
// bytes at 34) and the chunk length (4 bytes at 8), three Metablock::append calls between the
// request's start (the page manager's beginRequest, as TDB::flush(false) calls it) and the
// commit of its PageWriteBatch, which puts the request's bytes into the files before the
// reply.
// Beside each, from the same run:
//   Floor...     the same three pwrite calls of the same bytes at the same offsets of the same
//                page files, with nothing around them;
//   FloorOnePwrite...  one 64-byte pwrite per record at the record's offset: the least a
//                write that reaches the file before the reply can cost;
//   Mapped...    the same bytes copied into a shared mapping of the same page files;
//   Sqlite...    SQLite inserting the same rows (trace, time, quality, value) in WAL mode,
//                synchronous NORMAL (a commit survives a killed process, as a page write
//                does), 1000 rows per transaction (built only where SQLite is found).
// Data is left in the page cache (no fdatasync) unless the name says Durable. At the end the
// ratios of each project figure to its floors are printed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#ifdef WX_BENCH_SQLITE
#include <sqlite3.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "storage/chunk.h"
#include "storage/metablock.h"
#include "storage/page_manager.h"
#include "storage/thread.h"
#include "storage/trace_catalogue.h"

using namespace quorlan;

namespace {

constexpr u16 RECORD = 23;

// The bytes one one-record WRITE puts into a page: the record at the used length, the
// header fields at 34 (record count, first and last time) and the chunk length at 8.
struct RecordBytes {
    u8 rec[RECORD];
    u8 fields[20];
    u8 length[4];
};

RecordBytes nextRecord(i64& now, u16& count, u16 used) {
    RecordBytes b{{0x58, 0x80, 0xC0, 1, 0}, {}, {}};
    le::put16(b.rec + 5, RECORD);
    le::put64(b.rec + 7, static_cast<u64>(++now));
    le::put16(b.fields, ++count);
    le::put64(b.fields + 2, static_cast<u64>(now - count));
    le::put16(b.fields + 10, 0);
    le::put64(b.fields + 12, static_cast<u64>(now));
    le::put32(b.length, used + RECORD);
    return b;
}

class NullCatalogue : public TraceCatalogue {
public:
    int deallocateOldPages(bool) override { return 0; }
    Thread* findThread(u32) override { return nullptr; }
    bool readPage(PageFile&, u32) override { return true; }
    void markCatalogueDirty() override {}
    bool renameThread(Thread&, const wchar16*) override { return true; }
};

struct Folder {
    std::string path;
    Folder() {
        char tmpl[] = "/tmp/wxbench.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~Folder() { std::filesystem::remove_all(path); }
};

// A database folder with n traces, each with one run and a started page.
struct World {
    Folder folder;
    NullCatalogue catalogue;
    std::unique_ptr<PageManager> pm;
    std::vector<std::unique_ptr<Thread>> traces;
    std::vector<Metablock*> runs;
    std::vector<u16> used;
    std::vector<u16> count;
    i64 now = 130000000000000000;

    explicit World(size_t n) {
        pm = std::make_unique<PageManager>(folder.path, &catalogue, false);
        pm->open();
        for (size_t i = 0; i < n; ++i) {
            auto point = std::make_unique<DBPoint>();
            point->key = static_cast<u32>(i + 1);
            auto t = std::make_unique<Thread>(&catalogue, pm.get(), std::move(point));
            t->open(true);
            runs.push_back(t->currentMetablock().current);
            traces.push_back(std::move(t));
            used.push_back(64);
            count.push_back(0);
        }
    }

    // One one-record request into trace i; a full page starts the next one.
    bool append(size_t i) {
        pm->beginRequest();  // the start of a request, as TDB::flush(false)
        PageWriteBatch batch(pm.get());
        Metablock& m = *runs[i];
        if (used[i] + RECORD > 4096) {
            if (!m.newPage(*traces[i])) return false;
            used[i] = 64;
            count[i] = 0;
        }
        const auto [rec, fields, length] = nextRecord(now, count[i], used[i]);
        bool ok = m.append(rec, used[i], RECORD) == S_OK && m.append(fields, 34, 20) == S_OK &&
                  m.append(length, 8, 4) == S_OK;
        ok = batch.commit() && ok;  // before the reply
        used[i] = static_cast<u16>(used[i] + RECORD);
        return ok;
    }
};

void appendBench(benchmark::State& state, size_t traces, bool durable = false) {
    World w(traces);
    size_t i = 0;
    for (auto _ : state) {
        if (!w.append(i) || (durable && !w.pm->syncFiles())) {
            state.SkipWithError("append failed");
            break;
        }
        if (++i == traces) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

// The loop of the floors: trace i in turn gets its next record, written by
// write(i, bytes, used) at its used length; a full page starts again at 64.
template <typename Write>
void recordLoop(benchmark::State& state, const World& w, size_t traces, Write write) {
    std::vector<u16> used(traces, 64), count(traces, 0);
    i64 now = w.now;
    size_t i = 0;
    for (auto _ : state) {
        if (used[i] + RECORD > 4096) {
            used[i] = 64;
            count[i] = 0;
        }
        write(i, nextRecord(now, count[i], used[i]), used[i]);
        used[i] = static_cast<u16>(used[i] + RECORD);
        if (++i == traces) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

// The same three writes per record with plain pwrite on page files of the same layout; or,
// with onePwrite, a single 64-byte pwrite at the record's offset.
void floorBench(benchmark::State& state, size_t traces, bool durable = false, bool onePwrite = false) {
    World w(traces);  // same folder layout and files; its pages give the slot offsets
    std::vector<int> fds;
    std::vector<std::pair<int, u32>> slot;
    std::map<u32, int> fdByKey;
    for (const auto& [key, file] : w.pm->files()) {
        int fd = ::open(file->path().c_str(), O_RDWR);
        fds.push_back(fd);
        fdByKey[key] = fd;
    }
    for (Metablock* m : w.runs) slot.emplace_back(fdByKey[m->currentPage()->fileKey()], m->currentPage()->offset());
    recordLoop(state, w, traces, [&](size_t i, const RecordBytes& b, u16 used) {
        const auto [fd, off] = slot[i];
        bool ok;
        if (onePwrite) {
            u8 bytes[64] = {};
            std::memcpy(bytes, b.rec, RECORD);
            ok = ::pwrite(fd, bytes, 64, off + std::min<u32>(used, 4096 - 64)) == 64;
        } else {
            ok = ::pwrite(fd, b.rec, RECORD, off + used) == RECORD && ::pwrite(fd, b.fields, 20, off + 34) == 20 &&
                 ::pwrite(fd, b.length, 4, off + 8) == 4;
        }
        if (durable) ok = ok && ::fdatasync(fd) == 0;
        benchmark::DoNotOptimize(ok);
    });
    for (int fd : fds) ::close(fd);
}

// The same bytes copied into a shared mapping of the same page files (no system call per
// record; the first write of each memory page takes a fault).
void mappedBench(benchmark::State& state, size_t traces) {
    World w(traces);
    std::map<u32, u8*> mapByKey;
    for (const auto& [key, file] : w.pm->files()) {
        int fd = ::open(file->path().c_str(), O_RDWR);
        void* p = ::mmap(nullptr, PAGE_FILE_LENGTH, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (p == MAP_FAILED) {
            state.SkipWithError("mmap failed");
            return;
        }
        mapByKey[key] = static_cast<u8*>(p);
    }
    std::vector<u8*> slot;
    for (Metablock* m : w.runs) slot.push_back(mapByKey[m->currentPage()->fileKey()] + m->currentPage()->offset());
    recordLoop(state, w, traces, [&](size_t i, const RecordBytes& b, u16 used) {
        u8* page = slot[i];
        std::memcpy(page + used, b.rec, RECORD);
        std::memcpy(page + 34, b.fields, 20);
        std::memcpy(page + 8, b.length, 4);
        benchmark::ClobberMemory();
    });
    for (auto& [key, p] : mapByKey) ::munmap(p, PAGE_FILE_LENGTH);
}

#ifdef WX_BENCH_SQLITE
// SQLite inserting the same rows, 1000 to a transaction, round-robin over the traces.
void sqliteBench(benchmark::State& state, size_t traces) {
    Folder folder;
    sqlite3* db = nullptr;
    const std::string path = folder.path + "/rows.db";
    auto exec = [&](const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; };
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK || !exec("PRAGMA journal_mode=WAL") ||
        !exec("PRAGMA synchronous=NORMAL") ||
        !exec("CREATE TABLE rows(trace INTEGER, time INTEGER, quality INTEGER, value REAL)") ||
        sqlite3_prepare_v2(db, "INSERT INTO rows VALUES(?,?,?,?)", -1, &insert, nullptr) != SQLITE_OK) {
        state.SkipWithError("sqlite setup failed");
        sqlite3_close(db);
        return;
    }
    i64 now = 130000000000000000;
    size_t i = 0, inTransaction = 0;
    bool ok = exec("BEGIN");
    for (auto _ : state) {
        sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i + 1));
        sqlite3_bind_int64(insert, 2, ++now);
        sqlite3_bind_int(insert, 3, 0xC0);
        sqlite3_bind_double(insert, 4, static_cast<double>(now & 0xFFFF));
        ok = sqlite3_step(insert) == SQLITE_DONE && ok;
        sqlite3_reset(insert);
        if (++inTransaction == 1000) {
            ok = exec("COMMIT") && exec("BEGIN") && ok;
            inTransaction = 0;
        }
        if (++i == traces) i = 0;
    }
    ok = exec("COMMIT") && ok;
    if (!ok) state.SkipWithError("sqlite insert failed");
    sqlite3_finalize(insert);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations());
}
void BM_SqliteOneTrace(benchmark::State& s) { sqliteBench(s, 1); }
void BM_SqliteRoundRobin1000(benchmark::State& s) { sqliteBench(s, 1000); }
#endif

void BM_AppendOneTrace(benchmark::State& s) { appendBench(s, 1); }
void BM_MappedOneTrace(benchmark::State& s) { mappedBench(s, 1); }
void BM_MappedRoundRobin1000(benchmark::State& s) { mappedBench(s, 1000); }
void BM_FloorOneTrace(benchmark::State& s) { floorBench(s, 1); }
void BM_FloorOnePwriteOneTrace(benchmark::State& s) { floorBench(s, 1, false, true); }
void BM_FloorOnePwriteRoundRobin1000(benchmark::State& s) { floorBench(s, 1000, false, true); }
// Each record made durable before the next (fdatasync), as a reply after a synced write.
void BM_AppendOneTraceDurable(benchmark::State& s) { appendBench(s, 1, true); }
void BM_FloorOneTraceDurable(benchmark::State& s) { floorBench(s, 1, true); }
void BM_AppendRoundRobin1000(benchmark::State& s) { appendBench(s, 1000); }
void BM_FloorRoundRobin1000(benchmark::State& s) { floorBench(s, 1000); }

// Whole-page reads (the body of GETPAGEBYINDEX) over 1000 written pages.
void BM_PageRead(benchmark::State& state) {
    World w(1000);
    for (size_t i = 0; i < 1000; ++i)
        for (int r = 0; r < 100; ++r) w.append(i);
    u8 buf[4096];
    size_t i = 0;
    for (auto _ : state) {
        Page* p = w.runs[i]->currentPage();
        if (!p->read(buf, 0, p->storedUsedLength())) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(buf);
        if (++i == 1000) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_FloorPageRead(benchmark::State& state) {
    World w(1000);
    for (size_t i = 0; i < 1000; ++i)
        for (int r = 0; r < 100; ++r) w.append(i);
    std::map<u32, int> fdByKey;
    for (const auto& [key, file] : w.pm->files()) fdByKey[key] = ::open(file->path().c_str(), O_RDONLY);
    u8 buf[4096];
    size_t i = 0;
    for (auto _ : state) {
        Page* p = w.runs[i]->currentPage();
        benchmark::DoNotOptimize(::pread(fdByKey[p->fileKey()], buf, p->storedUsedLength(), p->offset()));
        if (++i == 1000) i = 0;
    }
    for (auto& [k, fd] : fdByKey) ::close(fd);
    state.SetItemsProcessed(state.iterations());
}

// Heap bytes per page held by a metablock (the page object and its map entry), for pages
// as they are after an index read: not being written, no cached slot head.
void BM_MemoryPerPage(benchmark::State& state) {
    for (auto _ : state) {
        Folder folder;
        NullCatalogue cat;
        PageManager pm(folder.path, &cat, false);
        pm.open();
        PageFile* f;
        u32 off;
        for (int i = 0; i < 256; ++i) pm.allocateDiskPage(f, off, false);
        const size_t n = 256 * 200;
        std::vector<u8> form;
        MetablockHeader h{1, static_cast<i32>(n), 0, 0, {}};
        form.resize(n * PAGE_RECORD_SIZE);
        for (size_t i = 0; i < n; ++i) {
            PageRecord r{1, 256 + static_cast<u32>(i % 256) * 4096, 10, static_cast<u32>(i + 1), 0, 20, 110};
            r.encode(&form[i * PAGE_RECORD_SIZE]);
        }
        struct mallinfo2 before = mallinfo2();
        auto m = std::make_unique<Metablock>(&pm, h, nullptr);
        m->decodeIndexForm(h, form.data(), form.size());
        struct mallinfo2 after = mallinfo2();
        state.counters["bytes_per_page"] = static_cast<double>(after.uordblks - before.uordblks) / n;
        state.counters["sizeof_Page"] = sizeof(Page);
    }
}

}  // namespace

BENCHMARK(BM_AppendOneTrace)->UseRealTime();
BENCHMARK(BM_FloorOneTrace)->UseRealTime();
BENCHMARK(BM_FloorOnePwriteOneTrace)->UseRealTime();
BENCHMARK(BM_MappedOneTrace)->UseRealTime();
#ifdef WX_BENCH_SQLITE
BENCHMARK(BM_SqliteOneTrace)->UseRealTime();
#endif
BENCHMARK(BM_AppendOneTraceDurable)->UseRealTime();
BENCHMARK(BM_FloorOneTraceDurable)->UseRealTime();
BENCHMARK(BM_AppendRoundRobin1000)->UseRealTime();
BENCHMARK(BM_FloorRoundRobin1000)->UseRealTime();
BENCHMARK(BM_FloorOnePwriteRoundRobin1000)->UseRealTime();
BENCHMARK(BM_MappedRoundRobin1000)->UseRealTime();
#ifdef WX_BENCH_SQLITE
BENCHMARK(BM_SqliteRoundRobin1000)->UseRealTime();
#endif
BENCHMARK(BM_PageRead)->UseRealTime();
BENCHMARK(BM_FloorPageRead)->UseRealTime();
BENCHMARK(BM_MemoryPerPage)->Iterations(1);

namespace {
// Keeps items per second of every run, so that the ratios of one run can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end() && r.run_type == Run::RT_Iteration) rate_[r.benchmark_name()] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void printRatios(std::ostream& out) const {
        const std::pair<const char*, const char*> pairs[] = {
            {"BM_AppendOneTrace", "BM_FloorOneTrace"},
            {"BM_AppendOneTrace", "BM_FloorOnePwriteOneTrace"},
            {"BM_AppendOneTrace", "BM_MappedOneTrace"},
            {"BM_AppendOneTrace", "BM_SqliteOneTrace"},
            {"BM_AppendOneTraceDurable", "BM_FloorOneTraceDurable"},
            {"BM_AppendRoundRobin1000", "BM_FloorRoundRobin1000"},
            {"BM_AppendRoundRobin1000", "BM_FloorOnePwriteRoundRobin1000"},
            {"BM_AppendRoundRobin1000", "BM_MappedRoundRobin1000"},
            {"BM_AppendRoundRobin1000", "BM_SqliteRoundRobin1000"},
            {"BM_PageRead", "BM_FloorPageRead"},
        };
        out << "\nratios of items per second, same run:\n";
        for (const auto& [ours, floor] : pairs) {
            auto a = find(ours), b = find(floor);
            if (a <= 0 || b <= 0) continue;
            char line[160];
            std::snprintf(line, sizeof line, "  %-26s %10.0f/s  %-32s %10.0f/s  ratio %.2f\n", ours, a, floor, b, a / b);
            out << line;
        }
    }

private:
    double find(const std::string& prefix) const {
        for (const auto& [name, rate] : rate_)
            if (name == prefix || name.rfind(prefix + "/", 0) == 0) return rate;
        return 0;
    }
    std::map<std::string, double> rate_;
};
}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios(std::cout);
    benchmark::Shutdown();
    return 0;
}
