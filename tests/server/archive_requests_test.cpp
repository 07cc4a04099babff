// ARCHIVE, ARCHIVECONTINUE and ARCHIVESTOP between two databases of one server, through
// real connections: reply tables byte for byte, the destination read back, refusals, and a
// watchdog over runs in opposite directions beside opens and closes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "tests/server/dictionary_fixture.h"

using namespace dictest;

namespace {

constexpr u8 ARCHIVE = 127;
constexpr u8 ARCHIVECONTINUE = 135;
constexpr u8 ARCHIVESTOP = 141;
constexpr u8 TRACESTATISTICS = 123;
constexpr u32 SAME_DATABASE = 0x8ABC0161;
constexpr u32 NO_TRACE = 0x8ABC001B;

// Widens char by char, which is right for ASCII only. The paths used here are ASCII.
std::u16string Wide(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// An Archive table: the traces, one a row, with the run's parameters in row 0.
Raw ArchiveTable(const std::vector<std::u16string>& traces, u64 start, u64 end,
                 const std::u16string& destination, bool destructive, double maxPages) {
    // The outer count includes the heading row, so two traces give 3. That row has 7 cells: the
    // table's name and the six column names.
    Wire w;
    w.vec(static_cast<u32>(traces.size() + 1))
        .vec(7)
        .ansi("Archive")
        .ansi("Traces")
        .ansi("StartTime");
    w.ansi("EndTime").ansi("Destination").ansi("Destructive").ansi("MaxPages");
    for (size_t r = 0; r < traces.size(); ++r) {
        // Rows may be shorter than the heading. Row 0 has all 7 cells, a null, the trace and five
        // parameters, while later rows stop after the null and the trace.
        w.vec(r == 0 ? 7 : 2).null().uni(traces[r]);
        if (r != 0) continue;
        w.time64(start).time64(end).uni(destination);
        w.b.u32_(2).u8_(destructive ? 1 : 0);
        w.dbl(maxPages);
    }
    return w.b.v;
}
// Serves both ARCHIVECONTINUE and ARCHIVESTOP, which differ only in the table name, and doubles as
// a table of the wrong format for ARCHIVE.
Raw HandleTable(const char* name, double handle) {
    return Wire().vec(2).vec(2).ansi(name).ansi("ArchiveHandle").vec(2).null().dbl(handle).b.v;
}
// The total is the number of pages the run will visit, not of traces. The two agree in the first
// test because its traces have one page apiece.
Raw ArchiveResponse(double handle, double total) {
    return Wire()
        .vec(2)
        .vec(3)
        .ansi("ArchiveResponse")
        .ansi("ArchiveHandle")
        .ansi("Total")
        .vec(3)
        .null()
        .dbl(handle)
        .dbl(total)
        .b.v;
}
Raw Progress(const std::u16string& description, double complete, double total) {
    Wire w;
    w.vec(2)
        .vec(4)
        .ansi("ProgressBar")
        .ansi("Description")
        .ansi("Complete")
        .ansi("Total")
        .vec(4)
        .null();
    // An empty description has a form of its own, two raw words, and does not go through uni().
    // Replies are compared byte for byte, so the difference matters.
    if (description.empty())
        w.b.u32_(0x1006).u32_(0);
    else
        w.uni(description);
    return w.dbl(complete).dbl(total).b.v;
}

class Archiving : public DictionaryServer {
protected:
    // A connection on a folder with one written trace per (name, first, last).
    Conn& source(const std::string& path,
                 const std::vector<std::tuple<std::string, i64, i64>>& traces) {
        // opened() opens whatever database folder names, so this has to be set first. It stays set
        // for later calls, and tests that switch databases assign it again.
        folder = path;
        Conn& a = opened();
        for (const auto& [name, first, last] : traces) {
            const u32 t = a.trace(name, 1);
            EXPECT_EQ(a.ask(TraceRequest(27, a.server, t, AppendRecord(64, 40, 1, first, first))),
                      Reply(0x55, 27));
            // This record starts at 104 = 64 + 40, right where the first one ended, so both share
            // one page. The page's times then run from first to last, the range the window tests
            // rely on.
            EXPECT_EQ(a.ask(TraceRequest(27, a.server, t, AppendRecord(104, 16, 2, first, last))),
                      Reply(0x55, 27));
            EXPECT_EQ(a.ask(Request(0x56, 55, a.server, Bytes().u32_(t).v)), Reply(0x56, 55));
        }
        return a;
    }
    // Gives null while the database is not open, which is how tests see that it was opened or
    // closed. Looking it up does not add to its open count.
    QuorlanServer* at(const std::string& path) { return registry->FindServer(Wide(path).c_str()); }
};

TEST_F(Archiving, ARunCopiesItsTracesStepByStepAndReadsBackFromTheDestination) {
    const std::string db1 = dir.path() + "/db1", db2 = dir.path() + "/db2";
    Conn& a = source(db1, {{"\\\\M\\P.A", 1000, 2000}, {"\\\\M\\P.B", 3000, 4000}});
    // Zero for start and end leaves the window unbounded. A budget of one page makes every
    // continue copy a single page, so progress can be followed step by step.
    const Raw table = ArchiveTable({u"\\\\M\\P.A", u"\\\\M\\P.B"}, 0, 0, Wide(db2), false, 1);
    EXPECT_EQ(Hex(a.ask(Request(1, ARCHIVE, a.server, table))),
              Hex(Reply(1, ARCHIVE, ArchiveResponse(1, 2))));
    ASSERT_NE(at(db2), nullptr) << "the run holds the destination open";
    EXPECT_EQ(at(db2)->OpenCount(), 1u);
    // A second run gets the next handle.
    EXPECT_EQ(Hex(a.ask(Request(2, ARCHIVE, a.server, table))),
              Hex(Reply(2, ARCHIVE, ArchiveResponse(2, 2))));

    struct Step {
        Raw reply;
    } steps[] = {
        {Reply(3, ARCHIVECONTINUE, Progress(u"\\\\M\\P.A", 1, 2))},
        {Reply(3, ARCHIVECONTINUE, Progress(u"\\\\M\\P.B", 2, 2))},
        {Reply(3, ARCHIVECONTINUE, Progress(u"", 2, 2))},  // done: nothing more to copy
    };
    // The handle stays 1 throughout, so the position is kept by the server. The third step finds
    // nothing left and repeats the final count with an empty description.
    for (const Step& s : steps)
        EXPECT_EQ(
            Hex(a.ask(Request(3, ARCHIVECONTINUE, a.server, HandleTable("ArchiveContinue", 1)))),
            Hex(s.reply));

    // The destination holds both traces with the source's range.
    folder = db2;
    Conn& b = opened();
    Wire stats;
    stats.vec(3).vec(2).ansi("TraceStatisticsRequest").ansi("Traces");
    stats.vec(2).null().uni(u"\\\\M\\P.A").vec(2).null().uni(u"\\\\M\\P.B");
    // Each trace must show one metablock, one page and the same first and last time as in the
    // source.
    Wire want;
    want.vec(3)
        .vec(7)
        .ansi("TraceStatisticsResponse")
        .ansi("Logging")
        .ansi("# of Metablocks")
        .ansi("# of Pages");
    want.ansi("First Time").ansi("Last Time").ansi("Lifespan (days)");
    want.vec(7).null().ansi("no").dbl(1).dbl(1).time64(1000).time64(2000).uni(u"Perpetual");
    want.vec(7).null().ansi("no").dbl(1).dbl(1).time64(3000).time64(4000).uni(u"Perpetual");
    EXPECT_EQ(Hex(b.ask(Request(4, TRACESTATISTICS, b.server, stats.b.v))),
              Hex(Reply(4, TRACESTATISTICS, want.b.v)));

    // Archiving the same range again copies nothing twice: the metablocks match by identity.
    EXPECT_EQ(Hex(a.ask(Request(5, ARCHIVECONTINUE, a.server, HandleTable("ArchiveContinue", 2)))),
              Hex(Reply(5, ARCHIVECONTINUE, Progress(u"\\\\M\\P.A", 1, 2))));
    EXPECT_EQ(Hex(a.ask(Request(5, ARCHIVECONTINUE, a.server, HandleTable("ArchiveContinue", 2)))),
              Hex(Reply(5, ARCHIVECONTINUE, Progress(u"\\\\M\\P.B", 2, 2))));
    // Progress counted both pages again, yet the statistics are the same as before: one metablock
    // and one page per trace.
    EXPECT_EQ(Hex(b.ask(Request(6, TRACESTATISTICS, b.server, stats.b.v))),
              Hex(Reply(6, TRACESTATISTICS, want.b.v)));

    // Stopping closes the run's open of the destination; a second stop is refused.
    EXPECT_EQ(at(db2)->OpenCount(), 3u);
    EXPECT_EQ(a.ask(Request(7, ARCHIVESTOP, a.server, HandleTable("ArchiveStop", 1))),
              Reply(7, ARCHIVESTOP));
    EXPECT_EQ(a.ask(Request(8, ARCHIVESTOP, a.server, HandleTable("ArchiveStop", 1))),
              Error(8, ARCHIVESTOP, E_INVALID));
    EXPECT_EQ(a.ask(Request(9, ARCHIVESTOP, a.server, HandleTable("ArchiveStop", 2))),
              Reply(9, ARCHIVESTOP));
    // Before the stops there were three opens, one for each run and one for connection b. Only b's
    // own is left.
    EXPECT_EQ(at(db2)->OpenCount(), 1u);
    EXPECT_EQ(a.ask(Request(10, ARCHIVECONTINUE, a.server, HandleTable("ArchiveContinue", 1))),
              Error(10, ARCHIVECONTINUE, E_INVALID));
}

TEST_F(Archiving, TheWindowCountsPagesThatReachIntoIt) {
    const std::string db1 = dir.path() + "/db1", db2 = dir.path() + "/db2";
    Conn& a = source(db1, {{"\\\\M\\P.A", 1000, 2000}, {"\\\\M\\P.B", 3000, 4000}});
    // P.None does not exist in the source. Starting a run with it is accepted and adds nothing to
    // the total; the failure comes when a step reaches it.
    const std::vector<std::u16string> both{u"\\\\M\\P.A", u"\\\\M\\P.B", u"\\\\M\\P.None"};
    // A page counts if its last time lies after the start and its first time before the end, with
    // an end of 0 meaning no limit. For 2000 to 3000, P.A ends at 2000 and P.B begins at 3000, so
    // neither counts and the total is 0.
    struct Case {
        u64 start, end;
        double total;
    } cases[] = {
        {0, 0, 2},    {2000, 0, 1},  // a page whose last time is the start is left out
        {1999, 0, 2}, {0, 3000, 1},  // and one whose first time is the end
        {0, 3001, 2}, {2000, 3000, 0},
    };
    // The runs are never stopped between cases, so the handles climb from 1 to 6.
    u32 handle = 0;
    for (const Case& c : cases) {
        ++handle;
        EXPECT_EQ(Hex(a.ask(Request(1, ARCHIVE, a.server,
                                    ArchiveTable(both, c.start, c.end, Wide(db2), false, 5)))),
                  Hex(Reply(1, ARCHIVE, ArchiveResponse(handle, c.total))))
            << c.start << " " << c.end;
    }
    // A listed trace the source does not have stops its step, without moving on.
    ASSERT_EQ(Hex(a.ask(Request(2, ARCHIVECONTINUE, a.server, HandleTable("ArchiveContinue", 1)))),
              Hex(Reply(2, ARCHIVECONTINUE, Progress(u"\\\\M\\P.A", 1, 2))));
    // The budget is five pages, yet the step before reported P.A's page alone: a step ends with
    // its trace even when budget is left. This one covers P.B, and the next reaches P.None.
    ASSERT_EQ(Hex(a.ask(Request(2, ARCHIVECONTINUE, a.server, HandleTable("ArchiveContinue", 1)))),
              Hex(Reply(2, ARCHIVECONTINUE, Progress(u"\\\\M\\P.B", 2, 2))));
    EXPECT_EQ(a.ask(Request(3, ARCHIVECONTINUE, a.server, HandleTable("ArchiveContinue", 1))),
              Error(3, ARCHIVECONTINUE, NO_TRACE));
    EXPECT_EQ(a.ask(Request(3, ARCHIVECONTINUE, a.server, HandleTable("ArchiveContinue", 1))),
              Error(3, ARCHIVECONTINUE, NO_TRACE));
}

TEST_F(Archiving, RefusalsLeaveTheDestinationClosed) {
    const std::string db1 = dir.path() + "/db1", db2 = dir.path() + "/db2";
    Conn& a = source(db1, {{"\\\\M\\P.A", 1000, 2000}});
    std::string upper = db1;
    // toupper is undefined for negative values, so the char goes through unsigned char first.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<std::u16string> one{u"\\\\M\\P.A"};
    struct Case {
        const char* what;
        Raw table;
        u32 result;
    } cases[] = {
        {"its own folder in other letter case", ArchiveTable(one, 0, 0, Wide(upper), false, 1),
         SAME_DATABASE},
        {"its own folder by another spelling", ArchiveTable(one, 0, 0, Wide(db1 + "/."), false, 1),
         SAME_DATABASE},
        {"a folder that is no absolute path", ArchiveTable(one, 0, 0, u"relative/db", false, 1),
         E_INVALID},
        {"a budget of no pages", ArchiveTable(one, 0, 0, Wide(db2), false, 0), E_INVALID},
        {"a budget below zero", ArchiveTable(one, 0, 0, Wide(db2), false, -5), E_INVALID},
        {"a table of another format", HandleTable("ArchiveStop", 1), E_INVALID},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(a.ask(Request(1, ARCHIVE, a.server, c.table)), Error(1, ARCHIVE, c.result))
            << c.what;
        // A refused request must give back whatever it opened: the source keeps just the
        // connection's own open, and the destination is not open at all.
        EXPECT_EQ(at(db1)->OpenCount(), 1u) << c.what;
        EXPECT_EQ(at(db2), nullptr) << c.what;
    }
    // Handle 1 is still unknown, so none of the refused requests left a run behind.
    EXPECT_EQ(a.ask(Request(2, ARCHIVECONTINUE, a.server, HandleTable("ArchiveContinue", 1))),
              Error(2, ARCHIVECONTINUE, E_INVALID));
    EXPECT_NE(
        logText().find(
            "ProcessMessage: error, ARCHIVE_REQUEST, tried to open to and from the same database"),
        std::string::npos);
}

// A to B beside B to A beside opens and closes of both: every request ends within the
// watchdog's bound (a deadlock would leave a thread waiting for ever).
TEST_F(Archiving, OppositeRunsBesideOpensAndClosesDoNotDeadlock) {
    const std::string db1 = dir.path() + "/db1", db2 = dir.path() + "/db2";
    Conn& a = source(db1, {{"\\\\M\\P.A", 1000, 2000}});
    Conn& b = source(db2, {{"\\\\M\\P.B", 3000, 4000}});
    // Byte 5 of a reply, after four bytes of id and one of code, is the start of the result; zero
    // means success. Both runs must be going before the threads start.
    ASSERT_EQ(a.ask(Request(1, ARCHIVE, a.server,
                            ArchiveTable({u"\\\\M\\P.A"}, 0, 0, Wide(db2), false, 1)))[5],
              0);
    ASSERT_EQ(b.ask(Request(1, ARCHIVE, b.server,
                            ArchiveTable({u"\\\\M\\P.B"}, 0, 0, Wide(db1), false, 1)))[5],
              0);
    Conn& c = connect();
    std::atomic<bool> stop{false};
    // Replies to the continue requests are not checked, since what matters is that they come back
    // at all while the other threads compete for the same two databases.
    auto runs = [&](Conn& conn, const std::string& other) {
        for (int k = 0; k < 200 && !stop; ++k) {
            conn.ask(Request(2, ARCHIVECONTINUE, conn.server, HandleTable("ArchiveContinue", 1)));
            // Start and stop further runs: both take the registry while the run's server is held.
            Raw r = conn.ask(Request(3, ARCHIVE, conn.server,
                                     ArchiveTable({u"\\\\M\\P.A"}, 0, 0, Wide(other), false, 1)));
            // The size is checked before byte 5 is read. Handle 1 belongs to the run started
            // before the threads, so pass k stops handle k + 2: 2 on the first pass, 3 on the
            // second.
            if (r.size() > 10 && r[5] == 0)
                conn.ask(Request(4, ARCHIVESTOP, conn.server, HandleTable("ArchiveStop", k + 2)));
        }
    };
    auto opens = [&] {
        Bytes open;
        for (int k = 0; k < 200 && !stop; ++k) {
            for (const std::string& path : {db1, db2}) {
                Bytes m;
                // The path length is spread over two bytes: its low four bits sit above a fixed 4,
                // and the rest follow in the next byte. A length of 20, 0x14, gives 0x44 and 0x01.
                m.u32_(9)
                    .u8_(1)
                    .u8_(static_cast<u8>(path.size() << 4 | 4))
                    .u8_(static_cast<u8>(path.size() >> 4));
                m.raw(path.data(), path.size()).u8_(0).u8_(0);
                Raw r = c.ask(m.v);
                // A successful open answers with 10 bytes, the last four being the server id.
                // Request 57 closes that id at once, so opens and closes keep alternating.
                if (r.size() == 10 && r[5] == 0) c.ask(Header(10, 57, Get32(r, 6)));
            }
        }
    };
    // The launch policy is needed for real threads: a deferred task would not run side by side
    // with the others. std::ref passes the connection itself, as async copies its arguments, and
    // each thread has a connection of its own.
    auto one = std::async(std::launch::async, runs, std::ref(a), db2);
    auto two = std::async(std::launch::async, runs, std::ref(b), db1);
    auto three = std::async(std::launch::async, opens);
    // One deadline covers all three waits, so together they take at most 120 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (auto* f : {&one, &two, &three}) {
        if (f->wait_until(deadline) != std::future_status::ready) {
            ADD_FAILURE() << "requests did not end: a lock cycle";
            // abort() need not flush stdio, so the failure text is pushed out first.
            std::fflush(nullptr);
            std::abort();  // the waiting threads can never be joined
        }
    }
}

}  // namespace

namespace {

TEST_F(Archiving, ARunEndsWithTheConnectionThatStartedIt) {
    const std::string db1 = dir.path() + "/db1", db2 = dir.path() + "/db2";
    Conn& a = source(db1, {{"\\\\M\\P.A", 1000, 2000}});
    folder = db1;
    Conn& keep = opened();  // keeps the source open
    const Raw table = ArchiveTable({u"\\\\M\\P.A"}, 0, 0, Wide(db2), false, 1);
    ASSERT_EQ(Hex(a.ask(Request(1, ARCHIVE, a.server, table))),
              Hex(Reply(1, ARCHIVE, ArchiveResponse(1, 1))));
    // Same source database, so this run gets handle 2 although it comes from another connection:
    // numbering is shared.
    ASSERT_EQ(Hex(keep.ask(Request(2, ARCHIVE, keep.server, table))),
              Hex(Reply(2, ARCHIVE, ArchiveResponse(2, 1))));
    ASSERT_EQ(at(db2)->OpenCount(), 2u);
    a.gone();
    ASSERT_NE(at(db2), nullptr);
    EXPECT_EQ(at(db2)->OpenCount(), 1u) << "only the run of the connection that went away ended";
    // The other connection's run goes on; closing the database ends it.
    EXPECT_EQ(
        Hex(keep.ask(Request(3, ARCHIVECONTINUE, keep.server, HandleTable("ArchiveContinue", 2)))),
        Hex(Reply(3, ARCHIVECONTINUE, Progress(u"\\\\M\\P.A", 1, 1))));
    // Handle 1 went away with connection a, so it is refused here just like a number that was
    // never given out.
    EXPECT_EQ(keep.ask(Request(4, ARCHIVECONTINUE, keep.server, HandleTable("ArchiveContinue", 1))),
              Error(4, ARCHIVECONTINUE, E_INVALID));
    // With connection a gone, this is the source's last open. Closing it ends run 2, which in turn
    // releases the destination.
    EXPECT_EQ(keep.ask(Header(5, 57, keep.server)), Reply(5, 57));
    EXPECT_EQ(at(db2), nullptr) << "the destination closed with its last run";
}

}  // namespace

#include "storage/db.h"
#include "storage/metablock.h"
#include "storage/thread.h"

namespace {

// A page that goes away between two steps (aged out, say) is skipped: the run moves on to
// the next page above it and ends, never looping on the missing one.
TEST_F(Archiving, APageGoneBetweenStepsIsSkipped) {
    const std::string db1 = dir.path() + "/db1", db2 = dir.path() + "/db2";
    folder = db1;
    Conn& a = opened();
    const u32 t = a.trace("\\\\M\\P.A", 1);
    // Builds four pages of one record each, at times 1000, 2000, 3000 and 4000, all sent in a
    // single append request.
    Raw pages = AppendRecord(64, 40, 1, 1000, 1000);
    for (i64 time : {2000, 3000, 4000}) {
        pages.push_back(2);  // the next page
        const Raw next = AppendRecord(64, 40, 1, time, time);
        pages.insert(pages.end(), next.begin(), next.end());
    }
    ASSERT_EQ(a.ask(TraceRequest(27, a.server, t, pages)), Reply(0x55, 27));
    const Raw table = ArchiveTable({u"\\\\M\\P.A"}, 0, 0, Wide(db2), false, 1);
    ASSERT_EQ(Hex(a.ask(Request(1, ARCHIVE, a.server, table))),
              Hex(Reply(1, ARCHIVE, ArchiveResponse(1, 4))));
    // One request is reused for all steps; with a budget of one page, each call moves the run on
    // by a page.
    const Raw step = Request(2, ARCHIVECONTINUE, a.server, HandleTable("ArchiveContinue", 1));
    EXPECT_EQ(Hex(a.ask(step)), Hex(Reply(2, ARCHIVECONTINUE, Progress(u"\\\\M\\P.A", 1, 4))));
    {
        QuorlanServer* s = at(db1);
        // The test reaches into the catalogue from its own thread, so it takes the server's lock
        // as long as it holds the metablock, and lets go before the next request.
        s->Lock();
        quorlan::Metablock* m = s->Catalogue()->findThread(u"\\\\M\\P.A")->metablocks().front();
        ASSERT_NE(m->findPage(2), nullptr);
        EXPECT_TRUE(m->freePage(m->findPage(2)));
        s->Unlock();
    }
    // One of the three pages still to copy is gone, which leaves two. Complete therefore ends at
    // 3, while Total stays at the 4 counted when the run began.
    EXPECT_EQ(Hex(a.ask(step)), Hex(Reply(2, ARCHIVECONTINUE, Progress(u"\\\\M\\P.A", 2, 4))));
    EXPECT_EQ(Hex(a.ask(step)), Hex(Reply(2, ARCHIVECONTINUE, Progress(u"\\\\M\\P.A", 3, 4))));
    EXPECT_EQ(Hex(a.ask(step)), Hex(Reply(2, ARCHIVECONTINUE, Progress(u"", 3, 4))));
    // Asking a finished run again gives the same answer, so a client that polls once too often
    // gets no error.
    EXPECT_EQ(Hex(a.ask(step)), Hex(Reply(2, ARCHIVECONTINUE, Progress(u"", 3, 4))));
}

}  // namespace
