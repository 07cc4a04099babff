// Server-level requests inside the process, without the network: one MULTIPLE_NEWTRACE of
// many entries without a name, through a connection of a real registry of databases over a
// database in a fresh state root under /tmp. The reply goes to a socket that drops it. Beside
// the time per request it reports the peak resident memory the request added, per byte of
// request (the reply alone is 1.25 bytes per byte of such a request).
//
//   build/release/bin/bench_server_requests
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/bench_drop_socket.h"
#include "core/serial_buffer.h"
#include "server/protocol.h"
#include "server/quorlan_receiver.h"
#include "server/server_registry.h"

namespace {

using wxbench::DropSocket;

// kB of a line of /proc/self/status ("VmRSS:", "VmHWM:").
long StatusKb(const char* field) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, std::strlen(field)) == 0)
            kb = std::strtol(line + std::strlen(field), nullptr, 10);
    std::fclose(f);
    return kb;
}

// Sets the peak resident size back to the present one.
void ResetPeak() {
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

void Put32(SerialBuffer& b, u32 v) {
    b.AppendLE<u32>(v);
}

void BM_MultipleNewTraceBareEntries(benchmark::State& state) {
    char pattern[] = "/tmp/wxbenchXXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    const std::string root = pattern;
    setenv("WENDRAX_ROOT", root.c_str(), 1);
    setenv("WENDRAX_DEBUG_OUTPUT", "none", 1);
    auto* publisher = new QuorlanPublisher(
        std::make_unique<ServerRegistry>(std::function<void()>{}, ServerPeriods{3600000, 3600000}));
    publisher->AddRef();
    DropSocket socket;
    INuvraSocketReceiver* r = nullptr;
    publisher->CreateReceiver(&socket, &r);
    auto* receiver = static_cast<QuorlanSocketReceiver*>(r);
    {
        const std::string folder = root + "/db";
        SerialBuffer open;
        Put32(open, 1);
        open.AppendLE<u8>(quorlan::OPENDATABASE_REQUEST);
        open.AppendLE<u8>(u8(folder.size() << 4 | 4));
        open.AppendLE<u8>(u8(folder.size() >> 4));
        open.Append(reinterpret_cast<const u8*>(folder.data()), static_cast<u32>(folder.size()));
        open.AppendLE<u8>(0);
        open.AppendLE<u8>(0);
        receiver->Receive(&open);  // the first database of the process: handle 1
    }
    const u32 entries = static_cast<u32>(state.range(0));
    SerialBuffer request;
    Put32(request, 2);
    request.AppendLE<u8>(quorlan::MULTIPLE_NEWTRACE_REQUEST);
    Put32(request, 1);
    Put32(request, entries);
    for (u32 i = 0; i < entries; ++i) Put32(request, 0);
    double peakPerByte = 0;
    for (auto _ : state) {
        SerialBuffer message = request;
        ResetPeak();
        const long before = StatusKb("VmRSS:");
        receiver->Receive(&message);
        const long peak = StatusKb("VmHWM:");
        peakPerByte =
            std::max(peakPerByte, static_cast<double>(peak - before) * 1024.0 / request.Size());
    }
    state.counters["peak_rss_per_request_byte"] = peakPerByte;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * entries);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * request.Size());
    receiver->Status(NUVRA_STATUS_GONE, 0, 0);
    receiver->Release();
    publisher->Release();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_MultipleNewTraceBareEntries)
    ->Arg(1 << 20)
    ->Arg(1 << 23)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
