// qcli's name-tree and statistics commands: the requests byte for byte, the readers over
// hand-built replies (and their refusal of short ones), and the text they print.
#include "tools/name_commands.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/vardata.h"

using namespace quorlan_client;

namespace {

// Builds expected bytes by hand, low byte first, so the tests do not borrow the encoder they
// check. Each method appends to v and returns the same object, which is what lets calls chain;
// nothing is validated, so counts must match what the caller appends next.
struct B {
    Bytes v;
    B& u8_(u8 x) {
        v.push_back(x);
        return *this;
    }
    // Splits the value and sends the low half first, and the wider writers repeat this.
    // u32_(0x1005) therefore gives 05 10 00 00.
    B& u16_(u16 x) { return u8_(static_cast<u8>(x)).u8_(static_cast<u8>(x >> 8)); }
    B& u32_(u32 x) { return u16_(static_cast<u16>(x)).u16_(static_cast<u16>(x >> 16)); }
    B& u64_(u64 x) { return u32_(static_cast<u32>(x)).u32_(static_cast<u32>(x >> 32)); }
    B& text(const std::string& s) {
        v.insert(v.end(), s.begin(), s.end());
        return *this;
    }
    // A tag, the length in bytes, then the characters with no terminator.
    B& ansi(const std::string& s) { return u32_(0x1005).u32_(static_cast<u32>(s.size())).text(s); }
    // The count is in 16-bit units, not bytes: "ab" becomes 06 10 00 00, 02 00 00 00, 61 00, 62
    // 00. Each char is simply widened, so pass ASCII only.
    B& uni(const std::string& s) {
        u32_(0x1006).u32_(static_cast<u32>(s.size()));
        for (char c : s) u16_(static_cast<u16>(c));
        return *this;
    }
    // Writes just the tag and element count. The caller must append exactly n elements, and an
    // element may itself be a vec, which is how rows of a table are nested.
    B& vec(u32 n) { return u32_(0x3007).u32_(n); }
    B& null() { return u32_(1).u64_(0); }
    // memcpy takes the bit pattern of the double without converting its value or breaking aliasing
    // rules; u64_ then fixes the byte order.
    B& dbl(double x) {
        u64 bits;
        std::memcpy(&bits, &x, 8);
        return u32_(3).u64_(bits);
    }
    // The length sits above three zero bits in one byte, so "M1" becomes 10 4D 31 00. Keep names
    // to 31 characters: the cast to u8 drops higher length bits.
    B& shortName(const std::string& s) {
        return u8_(static_cast<u8>(s.size() << 3)).text(s).u8_(0);
    }
};

B Head(u32 id, u8 code, u32 server) {
    return B().u32_(id).u8_(code).u32_(server);
}
// Takes the request's code and adds one, so ReplyHead(1, 103) carries 104. The zero byte after it
// marks success, making the head six bytes long.
B ReplyHead(u32 id, u8 code) {
    return B().u32_(id).u8_(static_cast<u8>(code + 1)).u8_(0);
}

// Table requests start with a row of column names, and the first cell of each later row is null.
// The outer count includes that first row: one rename pair gives vec(2), two URLs to delete give
// vec(3).
TEST(NameCommandRequests, AreTheProtocolBytes) {
    struct Case {
        const char* what;
        Bytes built;
        Bytes want;
    } cases[] = {
        {"TRACENAMES", TraceNamesRequest(1, 9), Head(1, 103, 9).v},
        {"SETCURRENTFOLDER", SetCurrentFolderRequest(2, 9, u"\\\\M", false),
         Head(2, 151, 9).shortName("\\\\M").v},
        {"SETCURRENTFOLDERTOLEAF of the empty URL", SetCurrentFolderRequest(3, 9, u"", true),
         Head(3, 153, 9).u32_(0).v},
        {"RENAMETRACES", RenameTracesRequest(4, 9, {{u"\\\\M.A", u"\\\\M.B"}}),
         Head(4, 131, 9)
             .vec(2)
             .vec(3)
             .ansi("RenameTraces")
             .ansi("Search")
             .ansi("Replace")
             .vec(3)
             .null()
             .uni("\\\\M.A")
             .uni("\\\\M.B")
             .v},
        {"DELETETRACES", DeleteTracesRequest(5, 9, {u"\\\\M.A", u"\\\\N\\"}),
         Head(5, 137, 9)
             .vec(3)
             .vec(2)
             .ansi("DeleteTracesByURL")
             .ansi("URLs")
             .vec(2)
             .null()
             .uni("\\\\M.A")
             .vec(2)
             .null()
             .uni("\\\\N\\")
             .v},
        {"TRACESTATISTICS", TraceStatisticsRequest(6, 9, {u"\\\\M.A"}),
         Head(6, 123, 9)
             .vec(2)
             .vec(2)
             .ansi("TraceStatisticsRequest")
             .ansi("Traces")
             .vec(2)
             .null()
             .uni("\\\\M.A")
             .v},
        {"DBSTATISTICS", DbStatisticsRequest(7, 9), Head(7, 125, 9).v},
    };
    for (const Case& c : cases) EXPECT_EQ(ToHex(c.built), ToHex(c.want)) << c.what;
}

TEST(NameCommandReplies, TraceNamesAndBrowseEntriesAreRead) {
    std::vector<std::u16string> urls;
    ASSERT_TRUE(ParseTraceNames(
        ReplyHead(1, 103).u32_(2).u32_(0).shortName("\\\\M.A").u32_(0).shortName("\\\\M.B").v,
        urls));
    EXPECT_EQ(urls, (std::vector<std::u16string>{u"\\\\M.A", u"\\\\M.B"}));
    // A reply that ends right after its head is a valid empty list. urls still holds two names
    // from the call above, so this also proves the reader clears its output.
    ASSERT_TRUE(ParseTraceNames(ReplyHead(1, 103).v, urls));
    EXPECT_TRUE(urls.empty());

    B entry = ReplyHead(2, 151).u32_(2);
    // The leading size counts what follows it: 4 bytes for the inner size, 60 for the fixed block
    // and 4 for the short name "M1", 68 in all. Changing the name means changing the last term.
    entry.u32_(4 + 60 + 4)
        .u32_(60)
        .u32_(0x183)
        .u32_(0)
        .u16_('\\')
        .u16_('\\')
        .u16_(0)
        .u16_(0)
        .u16_(0);
    // The block has 18 bytes so far and these two values make 22, so 38 zeros fill it to 60. The 2
    // is the kind expected below. end() must be taken after the two appends, an order C++17
    // guarantees.
    entry.u16_(2).u16_(1).v.insert(entry.v.end(), 38, 0);
    entry.shortName("M1");
    // "V" takes only 3 bytes as a short name, hence the different last term. The prefix area stays
    // ten bytes, here one character and four zeros.
    entry.u32_(4 + 60 + 3).u32_(60).u32_(0x8B).u32_(0).u16_('.').u16_(0).u16_(0).u16_(0).u16_(0);
    entry.u16_(1).u16_(7).v.insert(entry.v.end(), 38, 0);
    entry.shortName("V");
    std::vector<BrowseEntry> entries;
    ASSERT_TRUE(ParseBrowseEntries(entry.v, entries));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, u"M1");
    EXPECT_EQ(entries[0].prefix, u"\\\\");
    EXPECT_EQ(entries[0].kind, 2);
    EXPECT_EQ(NodeRole(entries[0].type), "machine");
    EXPECT_EQ(entries[1].name, u"V");
    EXPECT_EQ(NodeRole(entries[1].type), "trace");

    // Every cut of the listing is refused, never read past.
    for (size_t n = 6; n < entry.v.size(); ++n) {
        // Cuts start at 6 to keep the reply head whole. With nothing after the head this reader
        // fails, unlike ParseTraceNames, because the entry count is required.
        Bytes cut(entry.v.begin(), entry.v.begin() + static_cast<long>(n));
        EXPECT_FALSE(ParseBrowseEntries(cut, entries)) << n;
    }
    // A 1 in place of the zero after the reply code marks an error, followed by a 32-bit code, and
    // the reader must return false.
    EXPECT_FALSE(ParseTraceNames(B().u32_(1).u8_(104).u8_(1).u32_(0x8ABC001B).v, urls))
        << "an error reply";
}

TEST(NameCommandReplies, TablesPrintAsAlignedColumns) {
    B reply = ReplyHead(3, 124);
    // Three rows of three cells: the names, then two data rows. The first name is replaced by the
    // "Trace" argument in the printed header.
    reply.vec(3).vec(3).ansi("TraceStatisticsResponse").ansi("Logging").ansi("First Time");
    reply.vec(3).null().ansi("yes").u32_(4).u64_(133000000000000000ull);
    reply.vec(3).null().ansi("no").u32_(4).u64_(0);
    std::vector<std::vector<std::string>> rows;
    ASSERT_TRUE(ParseTableText(reply.v, "Trace", rows));
    // The first cell of a data row arrives as null, so the trace names are filled in before the
    // columns are aligned.
    rows[1][0] = "\\\\M.A";
    rows[2][0] = "\\\\M.LongerName";
    // Columns are as wide as their longest cell plus two spaces: the 14-character name puts
    // "Logging" at offset 16. The last column gets no padding, and a zero time prints as a dash.
    EXPECT_EQ(AlignColumns(rows),
              "Trace           Logging  First Time\n"
              "\\\\M.A           yes      2022-06-18 04:26:40\n"
              "\\\\M.LongerName  no       -\n");
}

TEST(NameCommandReplies, CellsAsText) {
    VarData time;
    time.SetTime64(116444736000000000ull);  // 1970-01-01
    // Whole doubles must print in full; default stream formatting would turn 3146496 into
    // 3.1465e+06. Wide text comes out as UTF-8, so one accented letter becomes two bytes, and an
    // empty cell gives empty text.
    struct Case {
        VarData cell;
        std::string text;
    } cases[] = {
        {VarData(4096.0), "4096"},
        {VarData(1048832.0 * 3), "3146496"},
        {VarData(0.5), "0.5"},
        {VarData(u"Quorlan 4.5"), "Quorlan 4.5"},
        {VarData("no"), "no"},
        {time, "1970-01-01 00:00:00"},
        {VarData(u"\u00e9"), "\xc3\xa9"},
        {VarData(), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(CellString(c.cell), c.text);
}

TEST(NameCommandLine, ArgumentsAreTaken) {
    // The index stops on the last argument used, so the caller's next step lands on the following
    // command: "names" leaves "ping" alone, while "delete" takes everything to the end.
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::vector<std::string> taken;
        size_t next;  // index of the last argument used
    } cases[] = {
        {{"names", "ping"}, true, {}, 0},
        {{"ls", "\\\\M", "ping"}, true, {"\\\\M"}, 1},
        {{"ls"}, false, {}, 0},
        {{"rename", "a"}, false, {}, 0},
        {{"rename", "a", "b", "ping"}, true, {"a", "b"}, 2},
        {{"delete"}, false, {}, 0},
        {{"delete", "a", "b", "ping"}, true, {"a", "b", "ping"}, 3},
        {{"stats"}, true, {}, 0},
    };
    for (const Case& c : cases) {
        size_t i = 0;
        std::vector<std::string> out;
        std::string why;
        EXPECT_EQ(TakeNameCommandArgs(c.args[0], c.args, i, out, why), c.ok) << c.args[0];
        // On failure only the presence of a reason is checked; the index and output are left
        // unspecified.
        if (!c.ok) {
            EXPECT_FALSE(why.empty());
            continue;
        }
        EXPECT_EQ(out, c.taken) << c.args[0];
        EXPECT_EQ(i, c.next) << c.args[0];
    }
}

}  // namespace

#include "tools/archive_command.h"

namespace {

TEST(ArchiveCommand, RequestsAreTheProtocolBytes) {
    ArchiveOptions o;
    o.destination = u"/d";
    o.from = 5;
    o.to = 0;
    o.destructive = true;
    o.budget = 8;
    // Three rows: seven column names, then one row for each of the two URLs.
    B want = Head(1, 127, 9)
                 .vec(3)
                 .vec(7)
                 .ansi("Archive")
                 .ansi("Traces")
                 .ansi("StartTime")
                 .ansi("EndTime");
    want.ansi("Destination").ansi("Destructive").ansi("MaxPages");
    // Cells follow the order of the names above: 5 and 0 are the start and end times, the flag is
    // a tag with a one-byte value, and the budget travels as a double under "MaxPages".
    want.vec(7).null().uni("\\\\M.A").u32_(4).u64_(5).u32_(4).u64_(0).uni("/d").u32_(2).u8_(1).dbl(
        8);
    // Options appear only in the first URL's row; later rows hold just the null and the URL.
    want.vec(2).null().uni("\\\\M.B");
    EXPECT_EQ(ToHex(ArchiveRequest(1, 9, {u"\\\\M.A", u"\\\\M.B"}, o)), ToHex(want.v));
    // The code argument also selects the name in the first row: 135 gives "ArchiveContinue" and
    // 141 gives "ArchiveStop". The handle is sent as a double.
    EXPECT_EQ(ToHex(ArchiveHandleRequest(2, 135, 9, 3)), ToHex(Head(2, 135, 9)
                                                                   .vec(2)
                                                                   .vec(2)
                                                                   .ansi("ArchiveContinue")
                                                                   .ansi("ArchiveHandle")
                                                                   .vec(2)
                                                                   .null()
                                                                   .dbl(3)
                                                                   .v));
    EXPECT_EQ(ToHex(ArchiveHandleRequest(2, 141, 9, 3)), ToHex(Head(2, 141, 9)
                                                                   .vec(2)
                                                                   .vec(2)
                                                                   .ansi("ArchiveStop")
                                                                   .ansi("ArchiveHandle")
                                                                   .vec(2)
                                                                   .null()
                                                                   .dbl(3)
                                                                   .v));
}

TEST(ArchiveCommand, TimesAndOptions) {
    // A time is either a plain decimal tick count or a date with a time of day, joined by a space
    // or a T. A date alone is refused, as is the 20-digit number, which exceeds the largest u64,
    // 18446744073709551615.
    struct Case {
        const char* text;
        bool ok;
        u64 t;
    } times[] = {
        {"133000000000000000", true, 133000000000000000ull},
        {"2022-06-18 04:26:40", true, 133000000000000000ull},
        {"2022-06-18T04:26:40", true, 133000000000000000ull},
        {"1601-01-01 00:00:00", true, 0},
        {"2022-06-18", false, 0},
        {"-5", false, 0},
        {"", false, 0},
        {"99999999999999999999", false, 0},
    };
    for (const Case& c : times) {
        u64 t = 0;
        EXPECT_EQ(ParseFileTime(c.text, t), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(t, c.t) << c.text;
        }
    }
    // Options may follow the destination in varying order, and parsing ends at the first word that
    // is not one: in the second line the index stops at 6, on "7", leaving "names". A zero budget,
    // a missing value, an unknown option and an unreadable time each fail.
    struct Line {
        std::vector<std::string> args;
        bool ok;
        size_t next;
    } lines[] = {
        {{"archive", "/d", "names"}, true, 1},
        {{"archive", "/d", "--budget", "5", "--destructive", "--from", "7", "names"}, true, 6},
        {{"archive"}, false, 0},
        {{"archive", "/d", "--budget", "0"}, false, 0},
        {{"archive", "/d", "--budget"}, false, 0},
        {{"archive", "/d", "--later", "1"}, false, 0},
        {{"archive", "/d", "--to", "soon"}, false, 0},
    };
    for (const Line& l : lines) {
        size_t i = 0;
        std::vector<std::string> out;
        std::string why;
        EXPECT_EQ(TakeNameCommandArgs("archive", l.args, i, out, why), l.ok) << l.args.size();
        if (l.ok) {
            EXPECT_EQ(i, l.next);
        }
    }
}

}  // namespace
