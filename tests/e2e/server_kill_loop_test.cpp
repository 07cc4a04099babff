// The kill -9 loop through the real programs: dirhost and histbase in a fresh state root,
// two writers (one trace each) and a reader as clients of the networking layer. The writers
// append records, ask for FLUSHFILES between writes, and histbase is killed with SIGKILL at
// a random moment; after the restart each writer reconnects and continues its run
// (GETINITIALPAGE, then WRITE), as a data logger does. After every kill `tdbadmin check` finds no damage;
// at the end every record the server acknowledged is read back through GETPAGEBYINDEX.
//
// Records are the client's numeric records: sequence number s has the time kStart + s
// seconds and the value s. The writer never reuses a sequence number: after a restart it
// goes on above both what it had acknowledged and the last time the server reports.
//
// The number of cycles: WX_KILL_LOOP_CYCLES, else 40 (10 in the sanitizer builds).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/process.h"
#include "tests/e2e/server_processes.h"
#include "tools/quorlan_client.h"

namespace {

using namespace quorlan_client;

constexpr i64 kStart = 133000000000000000;  // FILETIME of sequence number 0
constexpr i64 kSecond = 10000000;
constexpr u8 FLUSHFILES = 60;
const std::string kTdbadmin = std::string(WX_BIN_DIR) + "/tdbadmin";

int Cycles() {
    if (const char* v = std::getenv("WX_KILL_LOOP_CYCLES")) return std::max(1, std::atoi(v));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return 10;
#else
    return 40;
#endif
}

// One client of the database: open, one trace, its pages.
class Session {
public:
    bool start(const std::string& folder, const std::u16string& trace, bool writer) {
        if (!wxtest::WaitUntil([&] { return SUCCEEDED(client_.Connect("")); }, 20000)) return false;
        const std::u16string f(folder.begin(), folder.end());
        Bytes r;
        ReplyHeader h;
        if (FAILED(client_.Exchange(OpenDatabaseRequest(client_.NextId(), f, false), r)) ||
            !ParseReplyHeader(r, h) || h.status != 0 || !ReplyWord(r, server_))
            return false;
        u8 created = 0;
        return SUCCEEDED(client_.Exchange(NewTraceRequest(client_.NextId(), server_, trace, writer), r)) &&
               ParseNewTraceReply(r, trace_, created);
    }
    // GETINITIALPAGE: the page writer starts from it; lastTime is the run's last time.
    bool initialPage(PageWriter& writer, i64& lastTime) {
        Bytes r;
        InitialPage page;
        if (FAILED(client_.Exchange(TraceRequest(client_.NextId(), 31, server_, trace_), r)) ||
            !ParseInitialPage(r, page))
            return false;
        lastTime = 0;
        if ((page.flags & 0x01) && r.size() >= 18) std::memcpy(&lastTime, &r[10], 8);
        writer.Start(page);
        return true;
    }
    bool write(const Bytes& opcodes) {
        Bytes r;
        return SUCCEEDED(client_.Exchange(TraceRequest(client_.NextId(), 27, server_, trace_, opcodes), r)) &&
               r.size() == 6 && r[5] == 0;
    }
    // FLUSHFILES has no reply; the PING behind it comes back once it has run.
    bool flush() {
        Bytes r;
        client_.Exchange(ServerRequest(client_.NextId(), FLUSHFILES, server_), r, 1);
        return SUCCEEDED(client_.Exchange(PingRequest(client_.NextId()), r)) && r.size() == 7;
    }
    // Every page of every metablock.
    bool readAll(std::vector<Bytes>& pages) {
        pages.clear();
        Bytes r;
        std::vector<MetablockInfo> list;
        if (FAILED(client_.Exchange(TraceRequest(client_.NextId(), 21, server_, trace_), r)) ||
            !ParseMetablocks(r, list))
            return false;
        for (const MetablockInfo& m : list)
            for (const MetablockInfo::PageEntry& p : m.pages) {
                Bytes page;
                if (FAILED(client_.Exchange(
                        GetPageByIndexRequest(client_.NextId(), server_, trace_, m.key, p.number), r)) ||
                    !ParsePage(r, page))
                    return false;
                pages.push_back(std::move(page));
            }
        return true;
    }

private:
    Client client_;
    u32 server_ = 0;
    u32 trace_ = 0;
};

// The sequence numbers of the pages' records; false when a page holds anything but whole
// records of the writer's kind (time and value agreeing), or another number of them than
// its header counts.
bool Sequences(const std::vector<Bytes>& pages, std::set<u32>& out) {
    for (const Bytes& p : pages) {
        if (p.size() < 64) return false;
        if (size_t(p[34] | p[35] << 8) != (p.size() - 64) / 23) return false;
        for (size_t at = 64; at < p.size(); at += 23) {
            if (at + 23 > p.size() || p[at] != 0x58 || (p[at + 5] | p[at + 6] << 8) != 23) return false;
            i64 t = 0;
            double v = 0;
            std::memcpy(&t, &p[at + 7], 8);
            std::memcpy(&v, &p[at + 15], 8);
            if (v < 0 || t != kStart + static_cast<i64>(v) * kSecond) return false;
            out.insert(static_cast<u32>(v));
        }
    }
    return true;
}

// One writer of one trace, kept over the cycles.
struct TraceWriter {
    std::u16string trace;
    u32 nextSeq = 0;             // never reused: above everything acknowledged or stored
    std::set<u32> acknowledged;  // the sequence numbers of acknowledged records
    std::atomic<u32> batches{0};  // acknowledged WRITEs in this cycle
    std::string failure;          // why this cycle's writer could not begin, if so

    // Reconnects, continues the run where the server says it stands, and writes until the
    // server goes away: batches of 1 to 40 records, FLUSHFILES after every fifth.
    void run(const std::string& folder, u32 seed) {
        std::mt19937 r(seed);
        Session s;
        PageWriter pages;
        i64 lastTime = 0;
        if (!s.start(folder, trace, true)) {
            failure = "the writer could not open its trace";
            return;
        }
        if (!s.initialPage(pages, lastTime)) {
            failure = "GETINITIALPAGE failed";
            return;
        }
        if (lastTime >= kStart) nextSeq = std::max<u32>(nextSeq, static_cast<u32>((lastTime - kStart) / kSecond) + 1);
        for (u32 batch = 0;; ++batch) {
            const u32 n = 1 + r() % 40;
            std::vector<std::pair<i64, double>> records;
            for (u32 i = 0; i < n; ++i) records.emplace_back(kStart + i64(nextSeq + i) * kSecond, double(nextSeq + i));
            if (!s.write(pages.Append(records))) return;
            for (u32 i = 0; i < n; ++i) acknowledged.insert(nextSeq + i);
            nextSeq += n;
            ++batches;
            if (batch % 5 == 4 && !s.flush()) return;
        }
    }
};

// Stops and joins a thread on every way out of the test body.
struct JoinOnExit {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~JoinOnExit() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
};

class ServerKillLoop : public wxtest::DatabaseProcesses {
protected:
    // After a kill: the directory may still list the dead server's entry for a moment, and
    // a server that advertises meanwhile is refused; so the entry goes first.
    void RestartHistbase() {
        const bool gone = wxtest::WaitUntil(
            [&] {
                std::vector<msglink::ServiceEntry> entries;
                if (FAILED(ListServices("", entries))) return false;
                for (const auto& e : entries)
                    if (e.type == "QUORLAN") return false;
                return true;
            },
            20000);
        ASSERT_TRUE(gone) << "the directory still lists the killed server";
        StartHistbase();
        if (HasFatalFailure()) ADD_FAILURE() << wxtest::readFile(root_.path() + "/histbase.log");
    }
    int Check(std::string& output) {
        const std::string out = root_.path() + "/check.out";
        const int status = wxtest::RunProgram({kTdbadmin, "check", folder_}, out);
        output = wxtest::readFile(out);
        return status;
    }

    // Cycles of the two writers with a reader beside them, each ended by a kill -9 of
    // histbase a random moment (up to 120 ms) after both writers have had a write
    // acknowledged and killNow(cycle) holds; after each kill `tdbadmin check` finds no damage
    // and histbase starts again. At the end every acknowledged record is read back, every
    // page the reader got held whole records, and a clean end leaves no damage either.
    // The writers' traces are first and second; the random moments come from a seed of
    // their own, given in the failure messages.
    void RunKillLoop(const std::u16string& first, const std::u16string& second, int cycles,
                     const std::function<bool(int cycle)>& killNow) {
        const u32 seed = std::random_device{}();
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        TraceWriter writers[2];
        writers[0].trace = first;
        writers[1].trace = second;

        // The reader beside the writers, on each trace in turn: every page it gets holds
        // whole records, as many as its header counts.
        std::atomic<bool> stop{false};
        std::atomic<int> readerPasses{0}, badPages{0};
        std::thread reader([&] {
            for (u32 turn = 0; !stop; ++turn) {
                Session s;
                if (!s.start(folder_, writers[turn % 2].trace, false)) continue;
                std::vector<Bytes> pages;
                while (!stop && s.readAll(pages)) {
                    std::set<u32> seen;
                    if (!Sequences(pages, seen)) ++badPages;
                    ++readerPasses;
                }
            }
        });
        JoinOnExit joinReader{stop, reader};

        for (int cycle = 0; cycle < cycles; ++cycle) {
            SCOPED_TRACE("cycle " + std::to_string(cycle));
            std::vector<std::thread> writing;
            for (TraceWriter& w : writers) {
                w.batches = 0;
                w.failure.clear();
                writing.emplace_back([&w, this, s = static_cast<u32>(rng())] { w.run(folder_, s); });
            }
            const bool wrote = wxtest::WaitUntil(
                [&] { return writers[0].batches > 0 && writers[1].batches > 0 && killNow(cycle); }, 120000);
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 120));
            kill(histbase_, SIGKILL);
            wxtest::WaitChild(histbase_, 10000);
            histbase_ = -1;
            for (std::thread& t : writing) t.join();
            for (const TraceWriter& w : writers) ASSERT_EQ(w.failure, "");
            ASSERT_TRUE(wrote) << "the writers did not get as far as this cycle's kill";
            ASSERT_TRUE(wxtest::WaitUntil([&] { return !Runs(kQuorlanServiceName); }, 10000));

            std::string checked;
            EXPECT_EQ(Check(checked), 0) << checked;
            RestartHistbase();
            ASSERT_FALSE(HasFatalFailure());
        }

        // Every acknowledged record, read back by a client of its own.
        size_t acknowledged = 0, pageCount = 0;
        for (const TraceWriter& w : writers) {
            std::vector<Bytes> pages;
            {
                Session last;
                ASSERT_TRUE(last.start(folder_, w.trace, false));
                ASSERT_TRUE(last.readAll(pages));
            }
            std::set<u32> stored;
            ASSERT_TRUE(Sequences(pages, stored)) << "a page holds something other than its whole records";
            u32 lost = 0;
            for (u32 seq : w.acknowledged) lost += stored.count(seq) ? 0 : 1;
            EXPECT_EQ(lost, 0u) << "of " << w.acknowledged.size() << " acknowledged records";
            acknowledged += w.acknowledged.size();
            pageCount += pages.size();
        }
        stop = true;
        reader.join();
        EXPECT_EQ(badPages, 0) << "of " << readerPasses << " reads beside the writers";

        StopHistbase();
        std::string checked;
        EXPECT_EQ(Check(checked), 0) << checked;
        std::cout << "kill loop: " << acknowledged << " acknowledged records in 2 traces over " << cycles
                  << " cycles, " << pageCount << " pages in " << PageFileCount() << " page files, "
                  << readerPasses << " reads beside\n";
    }
    // The page files in the database folder.
    size_t PageFileCount() const {
        size_t n = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(folder_, ec)) {
            const std::string name = e.path().filename().string();
            if (name.size() == 12 && name.compare(0, 3, "thd") == 0 && name.compare(8, 4, ".thd") == 0) ++n;
        }
        return n;
    }
};

TEST_F(ServerKillLoop, EveryAcknowledgedRecordSurvivesKillsOfTheServer) {
    RunKillLoop(u"\\\\Plant\\Line1.Flow", u"\\\\Plant\\Line2.Level", Cycles(), [](int) { return true; });
}

// With one page-file descriptor cached, the file the writers fill and the older files the
// reader asks for take the descriptor from one another at nearly every request; each kill
// comes once the writers have filled the folder to one more page file than the cycle before.
TEST_F(ServerKillLoop, WithOneCachedDescriptorWritersAcrossPageFilesLoseNothing) {
    StopHistbase();
    struct Setting {
        Setting() { setenv("QUORLAN_PAGE_FILE_DESCRIPTORS", "1", 1); }
        ~Setting() { unsetenv("QUORLAN_PAGE_FILE_DESCRIPTORS"); }
    } oneDescriptor;
    RestartHistbase();
    ASSERT_FALSE(HasFatalFailure());
    RunKillLoop(u"\\\\Plant\\Line4.Flow", u"\\\\Plant\\Line5.Level", 3,
                [&](int cycle) { return PageFileCount() >= size_t(cycle) + 2; });
}

// A header left a record ahead of its records (the count of a record whose bytes never came,
// as a WRITE cut short leaves it) survives the kill; the writer that continues after the
// restart is told the whole records, and the page it goes on with is whole again.
TEST_F(ServerKillLoop, AHeaderAheadOfItsRecordsIsRepairedWhenTheWriterContinues) {
    const std::u16string trace = u"\\\\Plant\\Line3.Temp";
    auto records = [](u32 from, u32 count) {
        std::vector<std::pair<i64, double>> out;
        for (u32 i = from; i < from + count; ++i) out.emplace_back(kStart + i64(i) * kSecond, double(i));
        return out;
    };
    {
        Session writer;
        ASSERT_TRUE(writer.start(folder_, trace, true));
        PageWriter pages;
        i64 lastTime = 0;
        ASSERT_TRUE(writer.initialPage(pages, lastTime));
        for (u32 i = 0; i < 128; i += 32) ASSERT_TRUE(writer.write(pages.Append(records(i, 32))));
        // recordCount 129 at offset 34, and no record.
        ASSERT_TRUE(writer.write({0x81, 34, 0, 2, 0, 129, 0}));
        kill(histbase_, SIGKILL);
        wxtest::WaitChild(histbase_, 10000);
        histbase_ = -1;
    }
    ASSERT_TRUE(wxtest::WaitUntil([&] { return !Runs(kQuorlanServiceName); }, 10000));
    RestartHistbase();
    ASSERT_FALSE(HasFatalFailure());
    {
        // A reader before the writer is back sees the page as whole as the writer will.
        Session early;
        ASSERT_TRUE(early.start(folder_, trace, false));
        std::vector<Bytes> read;
        ASSERT_TRUE(early.readAll(read));
        std::set<u32> stored;
        EXPECT_TRUE(Sequences(read, stored));
        EXPECT_EQ(stored.size(), 128u);
    }
    {
        Session writer;
        ASSERT_TRUE(writer.start(folder_, trace, true));
        PageWriter pages;
        i64 lastTime = 0;
        ASSERT_TRUE(writer.initialPage(pages, lastTime));
        // The writer goes on from the end of the 128 whole records.
        ASSERT_TRUE(writer.write(pages.Append(records(128, 10))));
        Session reader;
        ASSERT_TRUE(reader.start(folder_, trace, false));
        std::vector<Bytes> read;
        ASSERT_TRUE(reader.readAll(read));
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0].size(), 64u + 138 * 23);
        std::set<u32> stored;
        EXPECT_TRUE(Sequences(read, stored)) << "the header counts the records the page holds";
        EXPECT_EQ(stored.size(), 138u);
    }
    StopHistbase();
    std::string checked;
    EXPECT_EQ(Check(checked), 0) << checked;
}

}  // namespace
