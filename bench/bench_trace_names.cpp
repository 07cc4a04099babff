// Listing the trace-name tree of a large database.
//
//   ./scripts/bench.sh bench_trace_names
//
// TraceNames/N writes the TRACENAMES listing of a database of N traces into a reply buffer
// (what the request costs besides sending it); LeavesBelowRoot/N the SETCURRENTFOLDERTOLEAF
// listing of the root, every trace as a browse entry with its full URL. The counters give
// the traces listed per second and the reply's size in bytes. CreateRenameDelete/N makes a
// trace, renames it and deletes it again in a database of N traces, each change durable
// before it returns (one synced journal append each): its cost must not grow with N. The
// traces are spread over 10 machines, 100 processes and 1000 objects, as a plant's tags are.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "core/serial_buffer.h"
#include "storage/db.h"

using namespace quorlan;

namespace {

struct Database {
    std::string root;
    std::unique_ptr<TDB> db;
    explicit Database(int traces) {
        char tmpl[] = "/tmp/wxbench.XXXXXX";
        root = mkdtemp(tmpl);
        db = std::make_unique<TDB>(root + "/db", false);
        if (!db->open()) return;
        db->setWriteThrough(false);  // one catalogue write at the end, not one per trace
        char name[96];
        for (int k = 0; k < traces; ++k) {
            std::snprintf(name, sizeof name, "\\\\Plant%d\\Area%02d\\Line%03d.Tag%06d", k % 10,
                          k % 100, k % 1000, k);
            std::u16string url(name, name + std::char_traits<char>::length(name));
            u8 created = 0;
            db->openThread(url.c_str(), false, created);
        }
        db->commitCatalogue();
    }
    ~Database() {
        db.reset();
        std::filesystem::remove_all(root);
    }
};

Database& Shared(int traces) {
    static std::unique_ptr<Database> db;
    static int made = -1;
    if (made != traces) {
        db.reset();
        db = std::make_unique<Database>(traces);
        made = traces;
    }
    return *db;
}

void TraceNames(benchmark::State& state) {
    Database& d = Shared(static_cast<int>(state.range(0)));
    u64 bytes = 0;
    for (auto _ : state) {
        SerialBuffer reply;
        const u32 n = d.db->EnumerateTraceNames(reply);
        benchmark::DoNotOptimize(n);
        bytes = reply.Size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(TraceNames)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

void LeavesBelowRoot(benchmark::State& state) {
    Database& d = Shared(static_cast<int>(state.range(0)));
    u64 bytes = 0;
    for (auto _ : state) {
        SerialBuffer reply;
        d.db->SetCurrentFolderToLeaf(u"\\\\", reply);
        bytes = reply.Size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(LeavesBelowRoot)->Arg(100000)->Unit(benchmark::kMillisecond);

void CreateRenameDelete(benchmark::State& state) {
    Database& d = Shared(static_cast<int>(state.range(0)));
    d.db->setWriteThrough(true);
    for (auto _ : state) {
        u8 created = 0;
        if (!d.db->openThread(u"\\\\Plant0\\New\\Line.Tag", true, created) ||
            d.db->renameThreads(u"\\\\Plant0\\New\\Line.Tag", u"\\\\Plant0\\New\\Line.Renamed") != S_OK ||
            !d.db->deleteTrace(u"\\\\Plant0\\New\\Line.Renamed")) {
            state.SkipWithError("create, rename or delete failed");
            return;
        }
    }
    d.db->setWriteThrough(false);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 3);
}
BENCHMARK(CreateRenameDelete)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
