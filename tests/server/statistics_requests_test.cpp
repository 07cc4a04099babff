// TRACESTATISTICS and DBSTATISTICS through real connections: the reply tables byte for byte.
#include <gtest/gtest.h>

#include <limits>

#include "server/request_table.h"
#include "storage/db.h"
#include "storage/page_manager.h"
#include "tests/server/dictionary_fixture.h"

using namespace dictest;

namespace {

constexpr u8 TRACESTATISTICS = 123;
constexpr u8 DBSTATISTICS = 125;
constexpr u8 WRITE = 27;
constexpr u8 RELEASEWRITER = 11;
// One day in 100 ns ticks: 86,400 s times 10,000,000. A trace opened with this lifespan reports
// 1.0 in the days column.
constexpr u64 DAY = 864000000000ull;

// Row 0 of the answer: the table name and the six column names in order.
Wire& StatisticsHead(Wire& w, u32 rows) {
    // The outer count includes this heading row, so a reply of six rows starts with 7. The same
    // Wire comes back so that the caller can append exactly that many rows of seven cells.
    w.vec(rows + 1).vec(7).ansi("TraceStatisticsResponse").ansi("Logging").ansi("# of Metablocks");
    return w.ansi("# of Pages").ansi("First Time").ansi("Last Time").ansi("Lifespan (days)");
}

// Each request row gets one answer row at the same position, whether or not its name matches a
// trace. The first cell is echoed with its type kept (number, text or null), so a client can pair
// answers with its own labels.
TEST_F(DictionaryServer, TraceStatisticsRowsInRequestOrderWithTheirLabels) {
    Conn& a = opened();
    Conn& b = opened();
    const u32 s = a.server;
    const u32 w = a.trace("\\\\M\\P.W", 1);
    // The second record starts where the first ends, 64 + 40 = 104, and carries count 2. Both land
    // on one page of one metablock, with 1000 as first time and 2000 as last.
    ASSERT_EQ(a.ask(TraceRequest(WRITE, s, w, AppendRecord(64, 40, 1, 1000, 1000))),
              Reply(0x55, WRITE));
    ASSERT_EQ(a.ask(TraceRequest(WRITE, s, w, AppendRecord(104, 16, 2, 1000, 2000))),
              Reply(0x55, WRITE));
    // R: its writer lets go of the role while another connection reads it.
    const u32 r = a.trace("\\\\M\\P.R", 1);
    b.trace("\\\\M\\P.R", 0);
    ASSERT_EQ(a.ask(TraceRequest(RELEASEWRITER, s, r)), Reply(0x55, RELEASEWRITER));
    // Opened with a lifespan but never written to, so its row has a lifespan beside zero counts
    // and times.
    b.trace("\\\\M\\Q.D", 0, 0x104, DAY);

    // Seven rows are the heading plus six requests; each request row is a label followed by a
    // trace path.
    Wire req;
    req.vec(7).vec(2).ansi("TraceStatisticsRequest").ansi("Traces");
    req.vec(2).dbl(1).uni(u"\\\\M\\P.W");
    req.vec(2).ansi("second").uni(u"\\\\m\\p.r");  // letter case does not matter
    req.vec(2).dbl(3).uni(u"\\\\M\\Q.D");
    req.vec(2).null().uni(u"\\\\M\\P.Missing");
    req.vec(2).dbl(5).uni(u"\\\\M\\P");  // a branch node has no trace
    req.vec(2).dbl(6).dbl(7);            // a cell that is not text names nothing

    Wire want;
    StatisticsHead(want, 6);
    want.vec(7).dbl(1).ansi("yes").dbl(1).dbl(1).time64(1000).time64(2000).uni(u"Perpetual");
    // A run that was started but never written to is not one of the trace's metablocks yet.
    want.vec(7).ansi("second").ansi("no").dbl(0).dbl(0).time64(0).time64(0).uni(u"Perpetual");
    want.vec(7).dbl(3).ansi("no").dbl(0).dbl(0).time64(0).time64(0).dbl(1.0);
    // A name that matches nothing is no error: its row equals that of an unwritten trace without a
    // lifespan, so the reply alone cannot tell the two apart.
    want.vec(7).null().ansi("no").dbl(0).dbl(0).time64(0).time64(0).uni(u"Perpetual");
    want.vec(7).dbl(5).ansi("no").dbl(0).dbl(0).time64(0).time64(0).uni(u"Perpetual");
    want.vec(7).dbl(6).ansi("no").dbl(0).dbl(0).time64(0).time64(0).uni(u"Perpetual");
    EXPECT_EQ(Hex(b.ask(Request(9, TRACESTATISTICS, s, req.b.v))),
              Hex(Reply(9, TRACESTATISTICS, want.b.v)));
    EXPECT_NE(logText().find("ProcessMessage: executed TRACESTATISTICS_REQUEST"),
              std::string::npos);
}

TEST_F(DictionaryServer, TraceStatisticsOfNoRowsHasTheColumnsOnly) {
    Conn& a = opened();
    Wire req;
    req.vec(1).vec(2).ansi("TraceStatisticsRequest").ansi("Traces");
    Wire want;
    StatisticsHead(want, 0);
    EXPECT_EQ(a.ask(Request(3, TRACESTATISTICS, a.server, req.b.v)),
              Reply(3, TRACESTATISTICS, want.b.v));
}

// Every malformed table is refused as a whole with E_INVALID; no partial table comes back.
TEST_F(DictionaryServer, TraceStatisticsRefusesTablesOfAnotherShape) {
    Conn& a = opened();
    Wire good;
    good.vec(2)
        .vec(2)
        .ansi("TraceStatisticsRequest")
        .ansi("Traces")
        .vec(2)
        .null()
        .uni(u"\\\\M\\P.W");
    // The last path cell is now incomplete while the counts still promise two full rows.
    const Raw cut(good.b.v.begin(), good.b.v.end() - 3);
    Raw longer = good.b.v;
    longer[4] = 9;  // the outer array claims nine rows
    struct Case {
        const char* what;
        Raw payload;
    } cases[] = {
        {"no table", {}},
        {"a record cut short", cut},
        {"a count the bytes cannot hold", longer},
        {"another table name", Wire().vec(1).vec(2).ansi("RenameTraces").ansi("Traces").b.v},
        {"no Traces column", Wire().vec(1).vec(2).ansi("TraceStatisticsRequest").ansi("URLs").b.v},
        {"a Unicode column name",
         Wire().vec(1).vec(2).ansi("TraceStatisticsRequest").uni(u"Traces").b.v},
        {"not an array", Wire().dbl(1).b.v},
    };
    // All cases share one connection, which shows that a refusal leaves it able to take the next
    // request.
    for (const Case& c : cases) {
        EXPECT_EQ(a.ask(Request(4, TRACESTATISTICS, a.server, c.payload)),
                  Error(4, TRACESTATISTICS, E_INVALID))
            << c.what;
    }
    // Checked once after the loop, so this proves that at least one refusal logged the text, not
    // that each did.
    EXPECT_NE(
        logText().find("ProcessMessage: error, TRACESTATISTICS_REQUEST, VDTCheckFormat failed"),
        std::string::npos);
}

// Builds the expected reply: a heading row and one value row, whose null cell sits under the table
// name. Size is the file count times 1048832, so two files give 2097664; the product is computed
// as a double and cannot wrap at 32 bits.
Raw DbStatistics(double freePages, u32 traces, u32 pageFiles) {
    Wire w;
    w.vec(2).vec(6).ansi("DBStatistics").ansi("FreePages").ansi("PageSize").ansi("QuorlanVersion");
    w.ansi("NumTraces").ansi("Size");
    w.vec(6)
        .null()
        .dbl(freePages)
        .dbl(4096.0)
        .uni(u"Quorlan 4.5")
        .dbl(traces)
        .dbl(pageFiles * 1048832.0);
    return w.b.v;
}

TEST_F(DictionaryServer, DbStatisticsCountsTracesFreeSlotsAndPageFiles) {
    Conn& a = opened();
    // Both counts are copied under one hold of the server lock, so they belong to the same state.
    // The page manager pointer is not used after Unlock.
    auto pages = [this](double& freeSlots, u32& files) {
        server()->Lock();
        const quorlan::PageManager* pm = server()->Catalogue()->pageManager();
        freeSlots = static_cast<double>(pm->freePageCount());
        files = static_cast<u32>(pm->pageFileCount());
        server()->Unlock();
    };
    double freeSlots = 0;
    u32 files = 0;
    pages(freeSlots, files);
    EXPECT_EQ(freeSlots, 0.0);
    // The payload is not read: trailing bytes change nothing.
    EXPECT_EQ(Hex(a.ask(Request(5, DBSTATISTICS, a.server, {1, 2, 3}))),
              Hex(Reply(5, DBSTATISTICS, DbStatistics(0, 0, files))));
    a.trace("\\\\M\\P.A", 1);
    a.trace("\\\\M\\P.B", 1);
    // Read again because creating traces may change both counts; the old values would make the
    // expected reply stale.
    pages(freeSlots, files);
    EXPECT_GE(files, 1u);
    EXPECT_EQ(Hex(a.ask(Request(6, DBSTATISTICS, a.server, {}))),
              Hex(Reply(6, DBSTATISTICS, DbStatistics(freeSlots, 2, files))));
}

// Converting an out-of-range double to an unsigned integer is undefined in C++, so the limits are
// tested on both sides: 4294967295 is the last value that fits and 4294967296 the first that is
// clamped. Fractions are cut off (7.9 gives 7), and NaN, which no range comparison catches, gives
// 0.
TEST(CellConversion, NumbersAreClampedToTheUnsignedRange) {
    struct Case {
        double in;
        u32 out;
    } cases[] = {
        {0.0, 0},
        {-1.0, 0},
        {-1e300, 0},
        {7.9, 7},
        {4294967295.0, 0xFFFFFFFFu},
        {4294967296.0, 0xFFFFFFFFu},
        {1e300, 0xFFFFFFFFu},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {std::numeric_limits<double>::infinity(), 0xFFFFFFFFu},
        {-std::numeric_limits<double>::infinity(), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(quorlan::CellToU32(VarData(c.in)), c.out) << c.in;
    EXPECT_EQ(quorlan::CellToU32(VarData()), 0u);
}

// ANSI text is accepted only when it is plain ASCII, where each byte maps to the same UTF-16
// value. Bytes such as C3 A9 depend on a code page, so the whole cell is refused.
TEST(CellConversion, TextCellsAreUnicodeOrPlainAnsi) {
    std::u16string t;
    EXPECT_TRUE(quorlan::CellText(VarData(u"\\\\M\\P.V"), t));
    EXPECT_EQ(t, u"\\\\M\\P.V");
    EXPECT_TRUE(quorlan::CellText(VarData("\\\\M.V"), t));
    EXPECT_EQ(t, u"\\\\M.V");
    EXPECT_FALSE(quorlan::CellText(VarData("caf\xc3\xa9"), t)) << "not ASCII";
    // Numbers and empty cells are refused rather than formatted as text.
    EXPECT_FALSE(quorlan::CellText(VarData(1.0), t));
    EXPECT_FALSE(quorlan::CellText(VarData(), t));
}

}  // namespace
