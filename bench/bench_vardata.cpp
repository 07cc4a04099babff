// Wire records of a 1000-row result table: serialised and read per second.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "core/serial_buffer.h"
#include "core/vardata_table.h"
#include "core/vardata_wire.h"

namespace {

// A statistics-like reply: 1000 rows of a label and seven columns of mixed kinds.
VarData MakeTable(u32 rows) {
    VarDataTable t(AString("TraceStatisticsResponse"));
    char name[64];
    for (u32 r = 0; r < rows; ++r) {
        // With 50 rows to an area, row 120 is labelled area2.pump120, so every label in the table
        // is distinct.
        std::snprintf(name, sizeof name, "\\\\host\\plant\\area%u.pump%u.speed", r / 50, r);
        t.SetRowLabel(r, VarData(name));
        t.SetValueByName(r, "URL", VarData(u"\\\\host\\plant\\area.pump.speed"));
        t.SetValueByName(r, "Pages", VarData(static_cast<double>(r)));
        t.SetValueByName(r, "Records", VarData(r * 1000.0));
        VarData start;
        // Adding r gives each row its own time; the same value then fills both StartTime and
        // EndTime.
        start.SetTime64(133500000000000000ull + r);
        t.SetValueByName(r, "StartTime", start);
        t.SetValueByName(r, "EndTime", start);
        VarData logging;
        logging.SetBool(r % 2 == 0);
        t.SetValueByName(r, "Logging", logging);
        t.SetValueByName(r, "Status", VarData("ok"));
    }
    return t.GetData();
}

void BM_SerializeTable(benchmark::State& state) {
    const VarData table = MakeTable(static_cast<u32>(state.range(0)));
    u64 bytes = 0;
    for (auto _ : state) {
        // A fresh buffer for each pass puts its growth inside the timing and makes Size() the
        // bytes of one table, which the sum relies on.
        SerialBuffer buffer;
        table.SerializeToBuffer(buffer, false);
        bytes += buffer.Size();
        benchmark::DoNotOptimize(buffer.Data());
    }
    state.SetItemsProcessed(state.iterations());  // records (whole tables) per second
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_SerializeTable)->Arg(1000);

void BM_DeserializeTable(benchmark::State& state) {
    const VarData table = MakeTable(static_cast<u32>(state.range(0)));
    SerialBuffer buffer;
    // Serialised once, before timing; each pass reads the same bytes. The final false matches the
    // one given to DeserializeVarData.
    table.SerializeToBuffer(buffer, false);
    for (auto _ : state) {
        u32 consumed = 0;
        VarData back = DeserializeVarData(buffer.Data(), buffer.Size(), consumed, false);
        benchmark::DoNotOptimize(back);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * buffer.Size());
}
BENCHMARK(BM_DeserializeTable)->Arg(1000);

void BM_RequestTableRebuild(benchmark::State& state) {
    const VarData table = MakeTable(static_cast<u32>(state.range(0)));
    SerialBuffer buffer;
    table.SerializeToBuffer(buffer, false);
    for (auto _ : state) {
        u32 consumed = 0;
        // Times decoding, building the table object from the decoded value and one cell lookup
        // together.
        VarDataTable t(DeserializeVarData(buffer.Data(), buffer.Size(), consumed, false));
        // Row 999 is the last of the 1000 built, so this index is tied to Arg(1000): with a
        // smaller argument the label would not be among the rows MakeTable filled.
        benchmark::DoNotOptimize(t.GetValueByName(999, "Records"));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestTableRebuild)->Arg(1000);

void BM_BuildTable(benchmark::State& state) {
    // Formatting the labels and destroying the finished table are timed too, since both happen
    // within the pass.
    for (auto _ : state) benchmark::DoNotOptimize(MakeTable(static_cast<u32>(state.range(0))));
    state.SetItemsProcessed(state.iterations() * state.range(0));  // rows per second
}
BENCHMARK(BM_BuildTable)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
