// The trace-level request path inside the process, without the network: WRITE requests with
// one record and with 100 records per message, and GETPAGEBYINDEX page reads, each through
// ServerTrace::ProcessMessage over a stored trace in a temporary folder. The replies go to a
// socket that drops them. Over loopback the transport adds its round trip to each figure.
//
//   build/normal/bin/server_trace_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_drop_socket.h"
#include "core/serial_buffer.h"
#include "server/database_host.h"
#include "server/protocol.h"
#include "server/quorlan_receiver.h"
#include "server/server_trace.h"
#include "storage/page_manager.h"
#include "storage/thread.h"
#include "storage/trace_catalogue.h"

using namespace quorlan;

namespace {

using wxbench::DropSocket;

// Stands in for the database around the single trace: each callback returns a fixed answer and
// does no work, so catalogue upkeep adds next to nothing to the figures.
class OneTraceCatalogue final : public TraceCatalogue {
public:
    int deallocateOldPages(bool) override { return 0; }
    Thread* findThread(u32) override { return nullptr; }
    bool readPage(PageFile&, u32) override { return true; }
    void markCatalogueDirty() override {}
    bool renameThread(Thread&, const wchar16*) override { return false; }
};

// One writer connection on one trace of a fresh folder.
class World {
public:
    World() {
        char pattern[] = "/tmp/wxbenchXXXXXX";
        // mkdtemp replaces the X's in the array itself, so the folder name may be copied only
        // after it succeeds.
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        folder_ = pattern;
        pm_ = std::make_unique<PageManager>(folder_, &cat_, false);
        if (!pm_->open()) throw std::runtime_error("page manager");
        auto point = std::make_unique<DBPoint>();
        point->name = u"\\\\M\\Bench.T";
        point->key = 1;
        thread_ = std::make_unique<Thread>(&cat_, pm_.get(), std::move(point));
        thread_->open(true);
        publisher_ = new QuorlanPublisher(std::make_unique<NoDatabaseHost>());
        publisher_->AddRef();
        INuvraSocketReceiver* r = nullptr;
        publisher_->CreateReceiver(&socket_, &r);
        // The cast is unchecked: it relies on QuorlanPublisher creating receivers of exactly this
        // type.
        receiver_ = static_cast<QuorlanSocketReceiver*>(r);
        trace_ = std::make_unique<ServerTrace>(thread_.get(), u"\\\\M\\Bench.T");
        trace_->open(true, receiver_);
    }
    ~World() {
        // Teardown runs against the order of construction: the trace goes before the receiver and
        // thread it was given, and the thread before the page manager it points to. The folder is
        // removed last, once the page manager is closed.
        trace_.reset();
        receiver_->Status(NUVRA_STATUS_GONE, 0, 0);
        receiver_->Release();
        publisher_->Release();
        thread_.reset();
        pm_->close(true);
        pm_.reset();
        std::filesystem::remove_all(folder_);
    }

    void send(const std::vector<u8>& bytes) {
        SerialBuffer m;
        m.Append(bytes.data(), static_cast<u32>(bytes.size()));
        // Called directly on the benchmark's own thread, so the time of a send is that of the
        // processing itself.
        trace_->ProcessMessage(m, receiver_);
    }
    // A WRITE of n records of `size` bytes; a new page is started when the current one is
    // full, as a writer does.
    std::vector<u8> writeMessage(int n, u16 size) {
        // The write position, record count and times live in members and carry on from one call to
        // the next, so messages must be sent once each, in the order they were built. Size must be
        // at least 7, because bytes 5 and 6 of the record are set below.
        std::vector<u8> out;
        header(out, WRITE_REQUEST);
        for (int i = 0; i < n; ++i) {
            // A record may end exactly at 4096. With 32-byte records, (4096 - 64) / 32 = 126 fit
            // on a page, and the 127th starts a new one at offset 64.
            if (at_ + size > 4096) {
                out.push_back(2);
                at_ = 64;
                count_ = 0;
            }
            ++count_;
            // Moves on by one for each record, so no two records share a time.
            ++time_;
            // Three page writes follow this byte: the record, the new end of the used space and
            // the page's summary fields. For a 32-byte record that makes 1 + 36 + 8 + 24 = 69
            // bytes.
            out.push_back(0x83);
            std::vector<u8> record(size, 0x5A);
            // The record carries its own size, low byte first: 32 is stored as 0x20, 0x00.
            record[5] = static_cast<u8>(size);
            record[6] = static_cast<u8>(size >> 8);
            pageWrite(out, at_, record.data(), size);
            at_ = static_cast<u16>(at_ + size);
            // Taken after the advance, so it is the end of the records: 96 after the first 32-byte
            // one.
            const u32 chunk = at_;
            pageWrite(out, 8, &chunk, 4);
            if (count_ == 1) first_ = time_;
            // Bytes 0-1 hold the count, 2-9 the first time, 10-11 stay zero and 12-19 the last
            // time; at offset 34 they cover page bytes 34 to 53.
            u8 fields[20] = {};  // recordCount, first, firstTie, last
            std::memcpy(fields, &count_, 2);
            std::memcpy(fields + 2, &first_, 8);
            std::memcpy(fields + 12, &time_, 8);
            pageWrite(out, 34, fields, 20);
        }
        return out;
    }
    std::vector<u8> pageRequest(u32 metablockKey, u32 page) {
        std::vector<u8> out;
        header(out, GETPAGEBYINDEX_REQUEST);
        append(out, &metablockKey, 4);
        append(out, &page, 4);
        return out;
    }
    Thread& thread() { return *thread_; }

private:
    static void append(std::vector<u8>& out, const void* p, size_t n) {
        const u8* b = static_cast<const u8*>(p);
        out.insert(out.end(), b, b + n);
    }
    // 13 bytes in front of each request: id, code, server and trace, with all three numbers fixed
    // at 1.
    static void header(std::vector<u8>& out, u8 code) {
        const u32 id = 1, server = 1, trace = 1;
        append(out, &id, 4);
        out.push_back(code);
        append(out, &server, 4);
        append(out, &trace, 4);
    }
    // Offset, length, then the data, so each write costs 4 bytes more than its payload.
    static void pageWrite(std::vector<u8>& out, u16 offset, const void* data, u16 length) {
        append(out, &offset, 2);
        append(out, &length, 2);
        append(out, data, length);
    }

    std::string folder_;
    OneTraceCatalogue cat_;
    std::unique_ptr<PageManager> pm_;
    std::unique_ptr<Thread> thread_;
    DropSocket socket_;
    QuorlanPublisher* publisher_ = nullptr;
    QuorlanSocketReceiver* receiver_ = nullptr;
    std::unique_ptr<ServerTrace> trace_;
    // Offset of the next record in the current page; 64 is where a page's records begin.
    u16 at_ = 64;
    u16 count_ = 0;
    i64 first_ = 0;
    i64 time_ = 130000000000000000;
};

void BM_WriteRecordsPerMessage(benchmark::State& state) {
    World world;
    const int perMessage = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        // Built with the clock stopped, since assembling 100 records would otherwise count as
        // request processing.
        std::vector<u8> m = world.writeMessage(perMessage, 32);
        state.ResumeTiming();
        world.send(m);
    }
    state.SetItemsProcessed(state.iterations() * perMessage);
    state.counters["messages/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Every pass makes the trace longer, so the fixed counts bound its size: 20000 records here,
// 200000 in the run below.
BENCHMARK(BM_WriteRecordsPerMessage)->Arg(1)->Iterations(20000);
BENCHMARK(BM_WriteRecordsPerMessage)->Arg(100)->Iterations(2000);

void BM_GetPageByIndex(benchmark::State& state) {
    World world;
    for (int i = 0; i < 100; ++i) world.send(world.writeMessage(100, 32));  // 10000 records of 32 bytes: 80 pages
    // Asks the stored trace for its real page count instead of assuming 80; the writes above must
    // have created metablock 1.
    const u32 pages = static_cast<u32>(world.thread().findMetablock(1)->pages().size());
    std::vector<std::vector<u8>> requests;
    // Page indexes run from 1 up to and including the count. Building the requests here keeps that
    // work out of the timing.
    for (u32 p = 1; p <= pages; ++p) requests.push_back(world.pageRequest(1, p));
    size_t next = 0;
    for (auto _ : state) {
        world.send(requests[next]);
        // Wraps after the last page, so reads walk the whole trace in order, over and over; at
        // least one page must exist for the remainder to be defined.
        next = (next + 1) % requests.size();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::to_string(pages) + " pages");
}
BENCHMARK(BM_GetPageByIndex);

}  // namespace

BENCHMARK_MAIN();
