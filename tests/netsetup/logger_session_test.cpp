// The logger exchanges: against the simulated logger on a pseudo-terminal through the real
// transport (values, line ends, every fault switch with its exact message), and against a
// scripted transport for what the simulator cannot do (short writes, empty reads).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "netsetup/logger_session.h"
#include "netsetup/logger_sim.h"
#include "netsetup/logger_strings.h"

namespace netsetup {
namespace {

using Fault = LoggerSimulator::Fault;

// Checks the layer below the window, from message texts and language choice up to whole query
// exchanges. A query is written to the transport, a reply line is collected until LF, its header
// is matched against the query, and what follows the separator is handed back. Failures come out
// twice, as a false or zero result and as one message in the sink. Callers own the handle:
// OpenLogger supplies it, each exchange takes it, and CloseLogger ends it.
class RecordedMessages final : public MessageSink {
public:
    std::vector<std::string> shown;  // English texts
    void ShowMessage(int id) override { shown.push_back(LoadString(id, Language::English)); }
};

TEST(LoggerStringsTest, BothTablesAsStored) {
    const struct {
        int id;
        const char* english;
        const char* japanese;
    } cases[] = {
        {61204, "Can't open device.", "デバイスのオープンに失敗しました"},
        {61205, "Read error.", "デバイスからの読み込みエラーです"},
        {61206, "Write error.", "デバイスへの書き込みエラーです"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LoadString(c.id, Language::English), c.english);
        EXPECT_EQ(LoadString(c.id, Language::Japanese), c.japanese);
    }
    // An id outside the table gives an empty string, not an error.
    EXPECT_EQ(LoadString(1, Language::English), "");
}

// LC_ALL outranks LC_MESSAGES, which outranks LANG, and the first one set decides alone. With
// LC_ALL at "C" the two Japanese values below it are not consulted, so the answer is English,
// which is also the answer when nothing is set.
TEST(LoggerStringsTest, LanguageFromTheFirstLocaleVariableSet) {
    const struct {
        const char *all, *messages, *lang;
        Language language;
    } cases[] = {
        {nullptr, nullptr, "ja_JP.UTF-8", Language::Japanese},
        {nullptr, nullptr, "en_US.UTF-8", Language::English},
        {nullptr, "ja_JP", "en_US", Language::Japanese},
        {"C", "ja_JP", "ja_JP", Language::English},
        {nullptr, nullptr, nullptr, Language::English},
    };
    for (const auto& c : cases) {
        // Null must actively unset the variable, because the previous case or the caller's
        // environment may have left a value in it.
        auto put = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
        put("LC_ALL", c.all);
        put("LC_MESSAGES", c.messages);
        put("LANG", c.lang);
        EXPECT_EQ(UserLanguage(), c.language) << (c.lang ? c.lang : "-");
    }
    // Leaves all three unset, so later tests in this process do not depend on the last case.
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    unsetenv("LANG");
}

class SimulatedLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim_.ok()) << sim_.error();
        setenv("NETSETUP_DEVICE", sim_.devicePath().c_str(), 1);
    }
    void TearDown() override { unsetenv("NETSETUP_DEVICE"); }
    // One query in its own open and close, as a button does.
    bool Query(const std::string& query, std::string& value) {
        const int h = session_.OpenLogger();
        if (h == 0) return false;
        const bool ok = session_.QueryLogger(query, value, h);
        session_.CloseLogger(h);
        return ok;
    }
    LoggerSimulator sim_;
    SystemLoggerTransport transport_;
    RecordedMessages messages_;
    // Short deadlines: the faults that make the program wait end in a fraction of a second.
    LoggerSession session_{transport_, messages_, 400};
};

// The session returns the raw value: commas stay in addresses and quotes stay around the MAC,
// since turning them into display text is the view's work.
TEST_F(SimulatedLoggerTest, QueriesGiveTheValueAfterHeaderAndSeparator) {
    const struct {
        const char* query;
        const char* value;
    } cases[] = {
        {":OPT:IP?\r\n", "192,168,1,10"},     {":OPT:SUBN?\r\n", "255,255,255,0"},
        {":OPT:PORT?\r\n", "5000"},           {":INFO:MAC?\r\n", "\"00-80-AA-11-22-33\""},
        {":OPT:ID?\r\n", "0"},                {":INFO:VER:MAIN?\r\n", "1.10"},
        {":INFO:VER:SUB?\r\n", "1.02"},
    };
    // Seven queries in two passes make 14 commands, which is the count checked after the loops.
    for (bool lfOnly : {false, true}) {
        sim_.SetLfOnly(lfOnly);  // CR LF and LF alone give the same value
        for (const auto& c : cases) {
            std::string value;
            EXPECT_TRUE(Query(c.query, value)) << c.query;
            EXPECT_EQ(value, c.value) << c.query << " lfOnly " << lfOnly;
        }
    }
    EXPECT_TRUE(messages_.shown.empty());
    // The logger saw each line once, with its CR LF intact (raw mode both ways).
    EXPECT_EQ(sim_.commands().size(), 2 * std::size(cases));
    EXPECT_EQ(sim_.commands()[0], ":OPT:IP?");
}

TEST_F(SimulatedLoggerTest, FaultSwitchesGiveTheirMessages) {
    const struct {
        Fault fault;
        bool ok;
        const char* shown;  // null: none
    } cases[] = {
        {Fault::SlowAnswer, true, nullptr},  // dribbled within the deadline
        {Fault::NoAnswer, false, "Read error."},
        {Fault::Garbage, false, "Read error."},
        {Fault::ShortAnswer, false, "Read error."},
        {Fault::LongAnswer, false, "Read error."},
    };
    // At 5 ms a byte, the 16 bytes of ":OPT:PORT 5000" with CR LF take about 80 ms, well inside
    // the session's 400 ms.
    sim_.SetSlowByteMs(5);
    for (const auto& c : cases) {
        // No header is given, so the fault applies to whichever query comes next.
        sim_.SetFault(c.fault);
        messages_.shown.clear();
        std::string value = "unchanged";
        const auto t = std::chrono::steady_clock::now();
        EXPECT_EQ(Query(":OPT:PORT?\r\n", value), c.ok) << static_cast<int>(c.fault);
        // A generous bound that only catches an exchange that fails to end; the session's own
        // deadline is far shorter.
        EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::seconds(5));
        if (c.shown == nullptr) {
            EXPECT_TRUE(messages_.shown.empty());
            EXPECT_EQ(value, "5000");
        } else {
            EXPECT_EQ(messages_.shown, std::vector<std::string>{c.shown}) << static_cast<int>(c.fault);
        }
    }
    // The next exchange after a fault starts clean: nothing of the failed one is read.
    sim_.SetFault(Fault::None);
    // The last fault left its message in the sink.
    messages_.shown.clear();
    std::string value;
    EXPECT_TRUE(Query(":OPT:IP?\r\n", value));
    EXPECT_EQ(value, "192,168,1,10");
}

// A fault tied to a header hits only queries with that header, so the mask still reads correctly
// while the port fails.
TEST_F(SimulatedLoggerTest, FaultOfOneQueryLeavesTheOthers) {
    sim_.SetFault(Fault::Garbage, ":OPT:PORT");
    std::string value;
    EXPECT_TRUE(Query(":OPT:SUBN?\r\n", value));
    EXPECT_FALSE(Query(":OPT:PORT?\r\n", value));
    EXPECT_EQ(messages_.shown, std::vector<std::string>{"Read error."});
}

TEST_F(SimulatedLoggerTest, SettingsAreWrittenAsCommandLines) {
    const int h = session_.OpenLogger();
    // Stops the test here, because the calls below must not be given the zero handle of a failed
    // open.
    ASSERT_NE(h, 0);
    const std::string set = ":OPT:PORT 1234\r\n";
    // The line goes out with its own CR LF; WriteLoggerBytes is given the finished bytes and their
    // count.
    EXPECT_TRUE(session_.WriteLoggerBytes(h, set.data(), static_cast<int>(set.size())));
    std::string value;
    EXPECT_TRUE(session_.QueryLogger(":OPT:PORT?\r\n", value, h));
    session_.CloseLogger(h);
    EXPECT_EQ(value, "1234");
    EXPECT_EQ(sim_.settings().port, "1234");
}

// OpenLogger shows the message itself and returns 0, so callers only need to stop and must not
// report it again.
TEST(LoggerSessionTest, NoDeviceShowsCantOpen) {
    setenv("NETSETUP_DEVICE", "/nonexistent/ttyACM9", 1);
    SystemLoggerTransport transport;
    RecordedMessages messages;
    LoggerSession session(transport, messages, 200);
    EXPECT_EQ(session.OpenLogger(), 0);
    EXPECT_EQ(messages.shown, std::vector<std::string>{"Can't open device."});
    unsetenv("NETSETUP_DEVICE");
}

// A transport whose reads come from a script of pieces; an empty piece is a read that
// succeeds with no bytes.
class ScriptedTransport final : public LoggerTransport {
public:
    std::deque<std::string> reads;
    // Chooses what a read does once the script has run out: fail, or keep succeeding with no
    // bytes.
    bool endlessEmpty = false;
    // The write still returns success but reports, and records, this many bytes fewer than it was
    // asked for.
    int shortWriteBy = 0;
    std::string written;
    int OpenDevice() override { return 7; }
    int WriteDevice(int, const void* bytes, int count, int* n, int) override {
        *n = count - shortWriteBy;
        written.append(static_cast<const char*>(bytes), static_cast<std::size_t>(*n));
        return 1;
    }
    int ReadDevice(int, void* buffer, int count, int* got, int) override {
        *got = 0;
        if (reads.empty()) return endlessEmpty ? 1 : 0;
        std::string piece = reads.front();
        reads.pop_front();
        const int n = std::min(count, static_cast<int>(piece.size()));
        std::copy(piece.begin(), piece.begin() + n, static_cast<char*>(buffer));
        // What did not fit goes back to the front, so no byte is lost when the caller asks for
        // less than a piece. A one-byte read of ":OPT" gives ":" and leaves "OPT" for the next.
        if (n < static_cast<int>(piece.size())) reads.push_front(piece.substr(static_cast<std::size_t>(n)));
        *got = n;
        return 1;
    }
    int CloseDevice(int) override { return 1; }
};

// A line holds at most 63 characters before its LF. ":OPT:IP " takes 8, so 55 digits fit and 56
// make 64 and are refused. The character after the header is skipped whatever it is, but it has to
// be there: with it an empty value is valid, without it the line is an error.
TEST(LoggerSessionTest, ReplyLinesAgainstAScriptedTransport) {
    const struct {
        const char* what;
        std::vector<std::string> pieces;
        bool ok;
        // Null where the case only cares about success or failure.
        const char* value;
    } cases[] = {
        {"one piece", {":OPT:IP 192,168,1,10\r\n"}, true, "192,168,1,10"},
        {"CRs anywhere dropped", {":OPT:\rIP 1,2\r,3,4\n"}, true, "1,2,3,4"},
        {"any separator", {":OPT:IP=1,2,3,4\n"}, true, "1,2,3,4"},
        {"empty value", {":OPT:IP \n"}, true, ""},
        {"header only, no separator", {":OPT:IP\n"}, false, nullptr},
        {"other header", {":OPT:PORT 1\n"}, false, nullptr},
        {"63 characters", {":OPT:IP " + std::string(55, '1') + "\n"}, true, nullptr},
        {"64 characters", {":OPT:IP " + std::string(56, '1') + "\n"}, false, nullptr},
        {"device stops answering", {":OPT:IP 1"}, false, nullptr},
    };
    for (const auto& c : cases) {
        ScriptedTransport t;
        RecordedMessages m;
        LoggerSession s(t, m, 300);
        for (const auto& p : c.pieces) t.reads.push_back(p);
        std::string value = "unchanged";
        // Passes the handle directly; this transport ignores it, so no open is needed.
        EXPECT_EQ(s.QueryLogger(":OPT:IP?\r\n", value, 7), c.ok) << c.what;
        EXPECT_EQ(t.written, ":OPT:IP?\r\n") << c.what;
        if (c.ok) {
            EXPECT_TRUE(m.shown.empty()) << c.what;
            if (c.value != nullptr) {
                EXPECT_EQ(value, c.value) << c.what;
            }
        } else {
            EXPECT_EQ(m.shown, std::vector<std::string>{"Read error."}) << c.what;
            // The caller's string is written only on success, so an old value survives a failed
            // query.
            EXPECT_EQ(value, "unchanged") << c.what;
        }
    }
}

// A successful read of zero bytes is no failure, so a loop that stopped only on errors would spin
// here for ever. The session has to watch the clock as well.
TEST(LoggerSessionTest, EmptyReadsForEverEndAtTheDeadline) {
    ScriptedTransport t;
    t.endlessEmpty = true;
    RecordedMessages m;
    LoggerSession s(t, m, 200);
    std::string value;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.QueryLogger(":OPT:ID?\r\n", value, 7));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(m.shown, std::vector<std::string>{"Read error."});
    // The same for a plain read of a count of bytes.
    m.shown.clear();
    char buf[4];
    EXPECT_FALSE(s.ReadLoggerBytes(7, buf, 4));
    EXPECT_EQ(m.shown, std::vector<std::string>{"Read error."});
    // Succeeds even though this transport has no bytes to give, because a count of zero is already
    // complete.
    EXPECT_TRUE(s.ReadLoggerBytes(7, buf, 0));  // nothing asked, nothing read
}

// The transport returns success but reports 9 of the 10 bytes, so the session must compare the
// count as well as the result. The single message also shows that no read was tried afterwards:
// with the script empty it would have added "Read error.".
TEST(LoggerSessionTest, ShortWriteIsAWriteError) {
    ScriptedTransport t;
    t.shortWriteBy = 1;
    RecordedMessages m;
    LoggerSession s(t, m, 200);
    std::string value;
    EXPECT_FALSE(s.QueryLogger(":OPT:ID?\r\n", value, 7));
    EXPECT_EQ(m.shown, std::vector<std::string>{"Write error."});
}

}  // namespace
}  // namespace netsetup
