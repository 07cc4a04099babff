// Database requests over loopback through the networking layer, one client connection:
//
//   BM_Ping           PING on the same kind of connection (the transport's ceiling)
//   BM_Write/1        WRITE requests carrying 1 record each (one writer, one trace)
//   BM_Write/100      WRITE requests carrying 100 records each
//   BM_GetPage        GETPAGEBYINDEX over the pages of a trace of 10000 records
//
// The directory and the server run in this process (the server as the real publisher with
// the registry of open databases), in a fresh state root under /tmp; the client speaks the
// protocol through its own socket, so every request crosses loopback both ways.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/msglink/nuvra.h"
#include "server/quorlan_receiver.h"
#include "server/server_registry.h"
#include "tests/platform/msglink/test_net.h"
#include "tools/quorlan_client.h"

namespace {

using namespace quorlan_client;


struct Setup {
    std::string root;
    IUnknown* directory = nullptr;
    IUnknown* advertisement = nullptr;
    Client client;
    u32 server = 0;
    u32 trace = 0;
    PageWriter writer;
    i64 nextTime = 133000000000000000;
    u32 nextValue = 0;

    Setup() {
        char tmpl[] = "/tmp/qbench.XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        root = tmpl;
        setenv("WENDRAX_ROOT", root.c_str(), 1);
        setenv("NUVRA_DIRECTORY_PORT", std::to_string(nettest::FreePort()).c_str(), 1);
        StartNuvraSockets();
        if (CreateNuvraPelvane(&directory) != S_OK) std::abort();
        auto* publisher = new QuorlanPublisher(std::make_unique<ServerRegistry>());
        if (AdvertiseNuvraService(u"Quorlan", u"QUORLAN", u"Wendrax", u"2.00.00", 0, 0, publisher, &advertisement) != S_OK)
            std::abort();
        if (FAILED(client.Connect(""))) std::abort();
        const std::string folder = root + "/db";
        Bytes r;
        client.Exchange(OpenDatabaseRequest(client.NextId(), std::u16string(folder.begin(), folder.end()), false), r);
        if (!ReplyWord(r, server) || r[5] != 0) std::abort();
        client.Exchange(NewTraceRequest(client.NextId(), server, u"\\\\Bench\\Trace.V", true), r);
        u8 created = 0;
        if (!ParseNewTraceReply(r, trace, created)) std::abort();
        client.Exchange(TraceRequest(client.NextId(), 31, server, trace), r);
        InitialPage page;
        if (!ParseInitialPage(r, page)) std::abort();
        writer.Start(page);
    }
    ~Setup() {
        client.Disconnect();
        advertisement->Release();
        directory->Release();
        StopNuvraSockets();
        std::filesystem::remove_all(root);
    }
    bool write(u32 count) {
        std::vector<std::pair<i64, double>> records;
        for (u32 i = 0; i < count; ++i) {
            records.emplace_back(nextTime, double(nextValue++));
            nextTime += 10000000;
        }
        Bytes r;
        return SUCCEEDED(client.Exchange(TraceRequest(client.NextId(), 27, server, trace, writer.Append(records)), r)) &&
               r.size() == 6 && r[5] == 0;
    }
};

Setup* gSetup = nullptr;

Setup& Shared() {
    if (!gSetup) gSetup = new Setup();
    return *gSetup;
}

void BM_Ping(benchmark::State& state) {
    Setup& s = Shared();
    Bytes r;
    for (auto _ : state) {
        if (FAILED(s.client.Exchange(PingRequest(s.client.NextId()), r)) || r.size() != 7) state.SkipWithError("ping");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ping)->UseRealTime();

void BM_Write(benchmark::State& state) {
    Setup& s = Shared();
    const u32 perMessage = static_cast<u32>(state.range(0));
    for (auto _ : state) {
        if (!s.write(perMessage)) state.SkipWithError("write");
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["records_per_s"] =
        benchmark::Counter(double(state.iterations()) * perMessage, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Write)->Arg(1)->Arg(100)->UseRealTime();

void BM_GetPage(benchmark::State& state) {
    Setup& s = Shared();
    while (s.nextValue < 10000) s.write(100);
    Bytes r;
    s.client.Exchange(TraceRequest(s.client.NextId(), 21, s.server, s.trace), r);
    std::vector<MetablockInfo> list;
    if (!ParseMetablocks(r, list) || list.empty()) {
        state.SkipWithError("no metablocks");
        return;
    }
    std::vector<std::pair<u32, u32>> pages;
    for (const auto& m : list)
        for (const auto& p : m.pages) pages.emplace_back(m.key, p.number);
    size_t next = 0;
    for (auto _ : state) {
        const auto& [key, number] = pages[next++ % pages.size()];
        if (FAILED(s.client.Exchange(GetPageByIndexRequest(s.client.NextId(), s.server, s.trace, key, number), r)) ||
            r.size() < 8 || r[5] != 0)
            state.SkipWithError("page");
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["pages"] = double(pages.size());
}
BENCHMARK(BM_GetPage)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete gSetup;  // closes the database and removes the state root
    return 0;
}
