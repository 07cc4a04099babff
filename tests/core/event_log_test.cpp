/*
 * Checks an event log kept as an HTML file of fixed-size rows used as a ring, together with the
 * registry values that configure it. The helpers rebuild the expected file byte by byte from three
 * header lines, a head, the rows and a tail, and the tests compare that with what InternalEventLog
 * leaves on disk. Reopening, resizing and damaged files are tried by closing one log and opening
 * another on the same path. The last tests read the settings through RegistryKey below a
 * ScopedStateRoot, which each of them creates before it touches a key.
 */
#include "core/event_log.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <string>

#include "core/registry_key.h"
#include "tests/support/temp_dir.h"

namespace {

// Returns a copy, since callers pass temporaries. A value of another kind yields a marker text, so
// the comparison fails readably instead of building a string from a null pointer.
std::string AnsiOf(const VarData& v) {
    const char* t = nullptr;
    return v.GetAnsi(t) ? std::string(t) : std::string("<not ansi>");
}

// ---- the expected file, built from the layout's own texts ----

const std::string kHeadLines =
    "<html>\n"
    R"(<head><meta name="GENERATOR" content="KV Internal Event Log for Quorlan"><title>Internal Event Log </title></head>)"
    "\n<body>\n"
    R"(<a href="#X"><font color="#912B65"><center><b>Click here to view the most recent Internal Event.</b></center></font></a>)"
    "\n<table border>\n"
    R"(<tr bgcolor="#006696" align=center><td><font color="#FFFFFF"><b>Time</b></font></td>)"
    R"(<td><font color="#FFFFFF"><b>Priority</b></font></td><td><font color="#FFFFFF"><b>Module</b></font></td>)"
    R"(<td><font color="#FFFFFF"><b>Line</b></font></td><td><font color="#FFFFFF"><b>Description</b></font></td></tr>)"
    "\n";
// These 25 bytes close the file. With 54 bytes of header and 564 of head, a log without rows has
// 643 bytes, and each row adds 659.
const std::string kTailLines = "</table>\n</body>\n</html>\n";

// Gives exactly n characters: short texts are filled with blanks, long ones cut.
std::string Pad(const std::string& s, std::size_t n) { return (s + std::string(n, ' ')).substr(0, n); }

std::string Header(const char* a, const char* b, const char* c) {
    return std::string("<!--") + a + "   -->\n" + "<!--" + b + "   -->\n" + "<!--" + c + "   -->\n";
}

// Blank is a row that never held the highlight, Newest is the highlighted one, and Plain is one
// that has lost it. The last row of a new log turns Plain at the first entry even though nothing
// was written there.
enum class Prefix { Blank, Plain, Newest };

// Every field has a fixed width, so a row can be rewritten in place. Module text starts at 38 + 4
// + 22 + 22 + 6 + 9 = 101 and the description at 393.
std::string Row(Prefix p, const std::string& time = "", const std::string& priority = "",
                const std::string& module = "", const std::string& line = "", const std::string& description = "") {
    // All three forms take 38 bytes; the highlight can move without shifting anything behind it.
    std::string prefix = p == Prefix::Blank   ? std::string(38, ' ')
                         : p == Prefix::Plain ? Pad(R"(<tr bgcolor="#FFFFFF">)", 38)
                                              : std::string(R"(<tr bgcolor="#FFD700"><a name="X"></a>)");
    return prefix + "<td>" + Pad(time, 22) + "</td><td align=center>" + Pad(priority, 6) + "</td><td>" +
           Pad(module, 255) + "</td><td align=center>" + Pad(line, 6) + "</td><td>" + Pad(description, 255) +
           "</td></tr>\n";
}

// 2000-01-01 00:00:00 UTC plus s seconds.
FILETIME At(int s) { return 125911584000000000ull + static_cast<u64>(s) * 10000000ull; }
// Only minutes and seconds are worked out, so s must stay below 3600: 64 gives "2000-01-01
// 00:01:04".
std::string TimeText(int s) {
    char t[32];
    std::snprintf(t, sizeof t, "2000-01-01 00:%02d:%02d", s / 60, s % 60);
    return t;
}

class EventLogTest : public ::testing::Test {
protected:
    std::string path() const { return dir_.file("IELog.html"); }
    std::string contents() const { return wxtest::readFile(path()); }
    // Flushes first, so that entries the log still holds reach the file before it is read. EXPECT
    // is used because an ASSERT cannot return from a function that yields a value.
    std::string contents(InternalEventLog& log) const {
        EXPECT_TRUE(log.flush());
        return contents();
    }
    // The temporary stream replaces the whole file and closes at the end of the statement, so the
    // bytes are on disk before a log opens the path.
    void write(const std::string& bytes) const { std::ofstream(path(), std::ios::binary) << bytes; }
    wxtest::TempDir dir_;
};

TEST(EventLogLayout, HeadAndRowSizes) {
    // The offsets used further down rest on these sizes: the first row begins at 54 + 564 = 618.
    EXPECT_EQ(kHeadLines.size(), 564u);
    EXPECT_EQ(Row(Prefix::Blank).size(), 659u);
    EXPECT_EQ(Header("0      ", "3      ", "3      ").size(), 54u);
}

TEST_F(EventLogTest, NewLogOfThreeLines) {
    InternalEventLog log(path().c_str(), 3, 1);
    ASSERT_TRUE(log.open());
    // An empty log names row 3 of 3 as its newest, so the next entry wraps to row 1 without a
    // special case. The size is 643 + 3 * 659 = 2620.
    const std::string expected = Header("0      ", "3      ", "3      ") + kHeadLines + Row(Prefix::Blank) +
                                 Row(Prefix::Blank) + Row(Prefix::Blank) + kTailLines;
    EXPECT_EQ(expected.size(), 2620u);
    EXPECT_EQ(contents(), expected);
}

TEST_F(EventLogTest, RingWrapsAndMovesTheHighlight) {
    InternalEventLog log(path().c_str(), 3, 1);
    ASSERT_TRUE(log.open());
    ASSERT_TRUE(log.log(At(1), 1, "db", 10, "first"));
    // Row 3 is Plain and not Blank because the empty log's newest was 3, and moving the highlight
    // to row 1 rewrote the prefix there.
    EXPECT_EQ(contents(log), Header("1      ", "1      ", "3      ") + kHeadLines +
                              Row(Prefix::Newest, TimeText(1), "1", "db", "10", "first") + Row(Prefix::Blank) +
                              Row(Prefix::Plain) + kTailLines);
    ASSERT_TRUE(log.log(At(2), 2, "events", 20, "second"));
    ASSERT_TRUE(log.log(At(3), 3, "server", 30, "third"));
    // The fourth entry overwrites row 1. The used count stays at the capacity of 3 while newest
    // goes back to 1.
    ASSERT_TRUE(log.log(At(64), 99, "alefile", 123456, "fourth"));
    EXPECT_EQ(contents(log), Header("3      ", "1      ", "3      ") + kHeadLines +
                              Row(Prefix::Newest, TimeText(64), "99", "alefile", "123456", "fourth") +
                              Row(Prefix::Plain, TimeText(2), "2", "events", "20", "second") +
                              Row(Prefix::Plain, TimeText(3), "3", "server", "30", "third") + kTailLines);
}

// The checked-in file is a 3-line log after five entries at threshold 3: the entry of
// priority 1 is left out, the fourth written entry wraps to row 1 and takes the highlight.
TEST_F(EventLogTest, RingAndPriorityFilterMatchTheFixture) {
    InternalEventLog log(path().c_str(), 3, 3);
    ASSERT_TRUE(log.open());
    ASSERT_TRUE(log.logEvent(At(1), 5, "db", 10, "first"));
    ASSERT_TRUE(log.logEvent(At(2), 1, "db", 20, "filtered"));
    ASSERT_TRUE(log.logEvent(At(3), 3, "server", 30, "a <b> & c"));
    ASSERT_TRUE(log.logEvent(At(4), 9, "events", 40, "third"));
    ASSERT_TRUE(log.logEvent(At(65), 4, "alefile", 50, "fourth wraps"));
    EXPECT_EQ(log.used(), 3);
    EXPECT_EQ(log.newest(), 1);
    // WX_SOURCE_DIR has to be a string literal, as it is joined to the path at compile time.
    EXPECT_EQ(contents(log), wxtest::readFile(WX_SOURCE_DIR "/tests/core/data/ielog_ring_3_lines.html"));
}

TEST_F(EventLogTest, EntriesBelowThePriorityAreNotWritten) {
    InternalEventLog log(path().c_str(), 3, 5);
    ASSERT_TRUE(log.open());
    const std::string before = contents(log);
    // An entry left out by the threshold still returns true; false is for a log that cannot write.
    EXPECT_TRUE(log.log(At(1), 1, "db", 1, "ignored"));
    EXPECT_TRUE(log.log(At(1), 4, "db", 1, "ignored"));
    EXPECT_EQ(contents(log), before);
    // The threshold itself is let through: 5 is written at threshold 5, while 4 was not.
    EXPECT_TRUE(log.log(At(1), 5, "db", 1, "kept"));
    EXPECT_EQ(log.used(), 1);
}

TEST_F(EventLogTest, ReopenContinuesTheRing) {
    {
        InternalEventLog log(path().c_str(), 3, 1);
        ASSERT_TRUE(log.open());
        ASSERT_TRUE(log.log(At(1), 1, "m", 1, "a"));
    }
    InternalEventLog log(path().c_str(), 3, 1);
    ASSERT_TRUE(log.open());
    // Both numbers come from the file's header, since this log object has written no entry itself.
    EXPECT_EQ(log.used(), 1);
    EXPECT_EQ(log.newest(), 1);
    ASSERT_TRUE(log.log(At(2), 1, "m", 2, "b"));
    EXPECT_EQ(contents(log), Header("2      ", "2      ", "3      ") + kHeadLines +
                              Row(Prefix::Plain, TimeText(1), "1", "m", "1", "a") +
                              Row(Prefix::Newest, TimeText(2), "1", "m", "2", "b") + Row(Prefix::Plain) + kTailLines);
}

TEST_F(EventLogTest, GrowingKeepsTheEntriesOldestFirst) {
    {
        InternalEventLog log(path().c_str(), 3, 1);
        ASSERT_TRUE(log.open());
        // Four entries in three rows leave the file in the order 4, 2, 3, so growing has to
        // reorder the rows and not merely append blank ones.
        for (int i = 1; i <= 4; ++i) ASSERT_TRUE(log.log(At(i), 1, "m", i, "e"));
    }
    InternalEventLog log(path().c_str(), 5, 1);
    ASSERT_TRUE(log.open());
    // Entries 2, 3 and 4 now fill rows 1 to 3 and the newest is row 3, so the next entry goes to
    // row 4, the first blank one. This reads the file without a flush: open alone must have
    // rewritten it.
    EXPECT_EQ(contents(), Header("3      ", "3      ", "5      ") + kHeadLines +
                              Row(Prefix::Plain, TimeText(2), "1", "m", "2", "e") +
                              Row(Prefix::Plain, TimeText(3), "1", "m", "3", "e") +
                              Row(Prefix::Newest, TimeText(4), "1", "m", "4", "e") + Row(Prefix::Blank) +
                              Row(Prefix::Blank) + kTailLines);
    EXPECT_EQ(contents().size(), 3938u);
    ASSERT_TRUE(log.log(At(5), 1, "m", 5, "e"));
    EXPECT_EQ(log.newest(), 4);
}

TEST_F(EventLogTest, ShrinkingKeepsTheNewest) {
    {
        InternalEventLog log(path().c_str(), 5, 1);
        ASSERT_TRUE(log.open());
        for (int i = 1; i <= 3; ++i) ASSERT_TRUE(log.log(At(i), 1, "m", i, "e"));
    }
    InternalEventLog log(path().c_str(), 2, 1);
    ASSERT_TRUE(log.open());
    // Of entries 1, 2 and 3 the oldest is dropped, and the newest lands on the last row, so the
    // next entry wraps to row 1.
    EXPECT_EQ(contents(), Header("2      ", "2      ", "2      ") + kHeadLines +
                              Row(Prefix::Plain, TimeText(2), "1", "m", "2", "e") +
                              Row(Prefix::Newest, TimeText(3), "1", "m", "3", "e") + kTailLines);
}

TEST_F(EventLogTest, NoLinesGivesHeadAndTailOnly) {
    InternalEventLog log(path().c_str(), 0, 1);
    ASSERT_TRUE(log.open());
    EXPECT_EQ(contents(), Header("0      ", "0      ", "0      ") + kHeadLines + kTailLines);
    // With no rows there is nowhere to write, yet the call succeeds and the file keeps its 643
    // bytes.
    EXPECT_TRUE(log.log(At(1), 9, "m", 1, "nothing"));
    EXPECT_EQ(contents().size(), 643u);
    // The line count is held at 99999. By the same layout such a file takes about 66 MB, which
    // makes this the heaviest step of the test.
    InternalEventLog big(dir_.file("big.html").c_str(), 200000, 1);
    ASSERT_TRUE(big.open());
    EXPECT_EQ(big.lines(), 99999);
}

TEST_F(EventLogTest, TextIsEscapedAndCutToItsField) {
    InternalEventLog log(path().c_str(), 1, 1);
    ASSERT_TRUE(log.open());
    ASSERT_TRUE(log.log(At(0), 1, std::string(300, 'm').c_str(), 7, "<script>alert('x')</script>&\"\n"));
    const std::string file = contents(log);
    // 618 skips the header and the head, and 659 is one row. The fixed offsets then show that an
    // overlong module did not push the later fields along.
    const std::string row = file.substr(618, 659);
    EXPECT_EQ(row.substr(101, 255), std::string(255, 'm'));
    EXPECT_EQ(row.substr(356, 22), "</td><td align=center>");
    // The line break becomes a blank, so an entry always stays on one line of the file.
    EXPECT_EQ(row.substr(393, 255),
              Pad("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&quot; ", 255));
    // An entity that does not fit is left out whole.
    ASSERT_TRUE(log.log(At(0), 1, "m", 7, (std::string(253, 'd') + "&x").c_str()));
    EXPECT_EQ(contents(log).substr(618 + 393, 255), Pad(std::string(253, 'd'), 255));
    // A UTF-8 character is never split.
    ASSERT_TRUE(log.log(At(0), 1, "m", 7, (std::string(254, 'd') + "\xc3\xa9").c_str()));
    EXPECT_EQ(contents(log).substr(618 + 393, 255), Pad(std::string(254, 'd'), 255));
}

TEST_F(EventLogTest, DamagedOrForeignFilesAreLaidOutAfresh) {
    const std::string fresh = Header("0      ", "2      ", "2      ") + kHeadLines + Row(Prefix::Blank) +
                              Row(Prefix::Blank) + kTailLines;
    std::string good;
    {
        InternalEventLog log(path().c_str(), 2, 1);
        ASSERT_TRUE(log.open());
        ASSERT_TRUE(log.log(At(1), 1, "m", 1, "e"));
        good = contents();
    }
    // From the fifth case on the length is that of the intact file, so the size alone cannot give
    // the damage away. The 15-byte line replaces 15 bytes of the first header line, and byte 60 is
    // the line break after "<html>".
    const std::string cases[] = {
        good.substr(0, good.size() - 100),                     // truncated
        good + "extra",                                        // grown
        "not a log at all",                                    // foreign
        "",                                                    // empty
        "<!--7      -->\n" + good.substr(15),                  // broken header line
        Header("3      ", "1      ", "2      ") + good.substr(54),  // used above capacity
        Header("x      ", "1      ", "2      ") + good.substr(54),  // not a number
        good.substr(0, 60) + "X" + good.substr(61),            // a foreign head
    };
    for (const auto& bytes : cases) {
        write(bytes);
        // The capacity equals the one the file was made with. Another number would bring in
        // resizing, and the result could no longer be compared with the fresh layout.
        InternalEventLog log(path().c_str(), 2, 1);
        ASSERT_TRUE(log.open());
        EXPECT_EQ(contents(), fresh);
    }
    // The intact file is kept.
    write(good);
    InternalEventLog log(path().c_str(), 2, 1);
    ASSERT_TRUE(log.open());
    // Opening an intact file at its own capacity must not change a byte.
    EXPECT_EQ(contents(), good);
}

TEST_F(EventLogTest, UnopenableFileIsNotOk) {
    InternalEventLog log((dir_.path() + "/missing/IELog.html").c_str(), 3, 1);
    EXPECT_FALSE(log.open());
    EXPECT_FALSE(log.ok());
    // Priority 9 is above the threshold, so this false comes from the unopened file and not from
    // filtering.
    EXPECT_FALSE(log.log(At(1), 9, "m", 1, "x"));
}

TEST(EventLogConfig, DefaultsAreWrittenBack) {
    wxtest::ScopedStateRoot root;
    InternalEventLogConfig c = ReadInternalEventLogConfig();
    EXPECT_EQ(c.file, "IELog.html");
    EXPECT_EQ(c.lines, 1000);
    EXPECT_EQ(c.priority, 5);
    // Opened without creating: the key can only exist because reading the configuration wrote the
    // defaults, the numbers as texts too.
    RegistryKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmora\\Quorlan\\IELogger", false);
    ASSERT_TRUE(key.isOpen());
    EXPECT_EQ(AnsiOf(key.getValue("File")), "IELog.html");
    EXPECT_EQ(AnsiOf(key.getValue("Lines")), "1000");
    EXPECT_EQ(AnsiOf(key.getValue("Priority")), "5");
    // Numbers are the decimal prefix of the texts.
    ASSERT_TRUE(key.setValue("Lines", VarData("30 lines")));
    ASSERT_TRUE(key.setValue("Priority", VarData("1")));
    ASSERT_TRUE(key.setValue("File", VarData("other.html")));
    c = ReadInternalEventLogConfig();
    EXPECT_EQ(c.file, "other.html");
    EXPECT_EQ(c.lines, 30);
    EXPECT_EQ(c.priority, 1);
}

TEST(EventLogConfig, NumbersOfOtherFormsAndKinds) {
    wxtest::ScopedStateRoot root;
    RegistryKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmora\\Quorlan\\IELogger", true);
    ASSERT_TRUE(key.isOpen());
    // Texts beyond the int range stop at its ends, leading blanks are skipped, and a text without
    // digits counts as 0.
    struct Case { VarData lines, priority; int expectLines, expectPriority; } cases[] = {
        {VarData("99999999999"), VarData("-99999999999"), INT_MAX, INT_MIN},  // held, not wrapped
        {VarData(" 12x"), VarData("none"), 12, 0},
        {VarData(30.0), VarData(2.0), 30, 2},  // stored as numbers (REG_DWORD)
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(key.setValue("Lines", c.lines));
        ASSERT_TRUE(key.setValue("Priority", c.priority));
        const InternalEventLogConfig config = ReadInternalEventLogConfig();
        EXPECT_EQ(config.lines, c.expectLines);
        EXPECT_EQ(config.priority, c.expectPriority);
    }
    // A "File" of another kind is kept in the store; the log takes the default name.
    ASSERT_TRUE(key.setValue("File", VarData(7.0)));
    EXPECT_EQ(ReadInternalEventLogConfig().file, "IELog.html");
    // Falling back to the default must not overwrite the stored value.
    EXPECT_EQ(key.getValue("File").ToDouble(), 7.0);
}

TEST(EventLogConfig, TheFolderLogFollowsTheConfiguration) {
    wxtest::ScopedStateRoot root;
    wxtest::TempDir dir;
    // The folder has a trailing slash here and none in the second call; both must give a path with
    // a single separator.
    auto log = OpenInternalEventLog(dir.path() + "/");
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(std::string(log->path()), dir.path() + "/IELog.html");
    EXPECT_EQ(log->lines(), 1000);
    EXPECT_EQ(log->threshold(), 5);
    EXPECT_EQ(wxtest::readFile(dir.file("IELog.html")).size(), 643u + 659u * 1000u);
    RegistryKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmora\\Quorlan\\IELogger", false);
    ASSERT_TRUE(key.setValue("File", VarData("ops.html")));
    ASSERT_TRUE(key.setValue("Lines", VarData("2")));
    ASSERT_TRUE(key.setValue("Priority", VarData("1")));
    log = OpenInternalEventLog(dir.path());
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(std::string(log->path()), dir.path() + "/ops.html");
    EXPECT_EQ(log->lines(), 2);
    // Priority 1 passes only because the new threshold was read; under the default of 5 it would
    // be filtered and used would stay 0.
    EXPECT_TRUE(log->logEvent(125911584000000000ull, 1, "db", 1, "written"));
    EXPECT_EQ(log->used(), 1);
    // A folder that is not there gives no log.
    EXPECT_EQ(OpenInternalEventLog(dir.path() + "/missing"), nullptr);
}

TEST(RegistryKeyValues, TypedRoundTrips) {
    wxtest::ScopedStateRoot root;
    RegistryKey missing(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nothing", false);
    EXPECT_FALSE(missing.isOpen());
    EXPECT_EQ(missing.getValue("x").TypeWord(), VD_NULL);
    EXPECT_FALSE(missing.setValue("x", VarData(1.0)));
    RegistryKey none(nullptr, "SOFTWARE", true);
    EXPECT_FALSE(none.isOpen());

    RegistryKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test\\Key", true);
    ASSERT_TRUE(key.isOpen());
    VarData t;
    t.SetBool(true);
    VarData raw;
    // The zero in the middle shows that raw data goes by its length and is not cut like a text.
    raw.SetRaw(reinterpret_cast<const u8*>("\x01\x00\x02"), 3);
    EXPECT_TRUE(key.setValue("bool", t));
    EXPECT_TRUE(key.setValue("double", VarData(42.9)));
    EXPECT_TRUE(key.setValue("ansi", VarData("text")));
    EXPECT_TRUE(key.setValue("wide", VarData(u"w\u00e9")));
    EXPECT_TRUE(key.setValue("raw", raw));
    EXPECT_TRUE(key.setValue(nullptr, VarData("default")));
    // The unnamed value accepts a text but refuses a number, although a named value takes one.
    EXPECT_FALSE(key.setValue(nullptr, VarData(1.0)));
    // Numbers are stored as unsigned 32 bits, so -1 and 5e9, which is above 4294967295, are
    // refused and not wrapped.
    EXPECT_FALSE(key.setValue("negative", VarData(-1.0)));
    EXPECT_FALSE(key.setValue("huge", VarData(5e9)));
    EXPECT_FALSE(key.setValue("dict", VarData::NewDictionary()));

    EXPECT_EQ(key.getValue("bool").ToDouble(), 1.0);
    // The fraction is dropped on storing, so 42.9 comes back as 42. A bool comes back as the
    // number 1.
    EXPECT_EQ(key.getValue("double").ToDouble(), 42.0);
    EXPECT_EQ(AnsiOf(key.getValue("ansi")), "text");
    EXPECT_EQ(AnsiOf(key.getValue("wide")), "w\xc3\xa9");
    EXPECT_EQ(AnsiOf(key.getValue(nullptr)), "default");
    const u8* bytes = nullptr;
    u32 size = 0;
    // Kept in a variable so that the value outlives the pointer taken from it below.
    const VarData rawBack = key.getValue("raw");
    ASSERT_TRUE(rawBack.GetRaw(bytes, size));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), size), std::string("\x01\x00\x02", 3));
    EXPECT_EQ(key.getValue("absent").TypeWord(), VD_NULL);

    // Expandable texts take the environment; stored texts without a terminator still read.
    setenv("WX_REGKEY_TEST", "value", 1);
    const char expand[] = "a %WX_REGKEY_TEST% b";
    wxos::HKEY raw_key = nullptr;
    // The registry functions are called directly to store an expandable text and one without a
    // terminator: sizeof counts the final zero of the first, while the second is given just its 3
    // characters.
    ASSERT_EQ(wxos::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test\\Key", 0, wxos::KEY_ALL_ACCESS, &raw_key), 0);
    ASSERT_EQ(wxos::RegSetValueExA(raw_key, "expand", 0, wxos::REG_EXPAND_SZ, reinterpret_cast<const u8*>(expand),
                                   sizeof expand),
              0);
    ASSERT_EQ(wxos::RegSetValueExA(raw_key, "unterminated", 0, wxos::REG_SZ, reinterpret_cast<const u8*>("abc"), 3), 0);
    wxos::RegCloseKey(raw_key);
    EXPECT_EQ(AnsiOf(key.getValue("expand")), "a value b");
    EXPECT_EQ(AnsiOf(key.getValue("unterminated")), "abc");
    // Only after the reads above, which need the variable for the expansion.
    unsetenv("WX_REGKEY_TEST");
}

}  // namespace
