// The form's seven buttons against the simulated logger through the real transport: what
// each shows, what it sends, its open and close counts on every path, the checks of typed
// values and the read-back of a setting.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "netsetup/lanset_view.h"
#include "netsetup/logger_sim.h"
#include "netsetup/logger_strings.h"

namespace netsetup {
namespace {

using Fault = LoggerSimulator::Fault;

// Button presses go through LansetView into a LoggerSession, which talks to a LoggerTransport and
// reports failures to a MessageSink; the fakes here capture what comes out at each end. Most tests
// share a fixture that joins the view to the simulated logger through a counting wrapper, so
// labels, messages, logger state and opens can be compared after a press. The last test swaps in a
// scripted transport to compare the exact bytes written. The simulator's device path travels
// through an environment variable, which has to be set before the first open.
class RecordedMessages final : public MessageSink {
public:
    std::vector<std::string> shown;
    void ShowMessage(int id) override { shown.push_back(LoadString(id, Language::English)); }
};

// The real transport, counted.
class CountingTransport final : public LoggerTransport {
public:
    // Both counters go up before the real call is made, so a failed open is counted too. Tests
    // that provoke one must record it in failedOpens_.
    int opens = 0, closes = 0;
    int OpenDevice() override {
        ++opens;
        return real_.OpenDevice();
    }
    int WriteDevice(int h, const void* b, int n, int* w, int t) override { return real_.WriteDevice(h, b, n, w, t); }
    int ReadDevice(int h, void* b, int n, int* g, int t) override { return real_.ReadDevice(h, b, n, g, t); }
    int CloseDevice(int h) override {
        ++closes;
        return real_.CloseDevice(h);
    }

private:
    SystemLoggerTransport real_;
};

class FakeForm final : public LansetForm {
public:
    // Labels and typed input live in separate maps: SetText fills texts, while GetText reads
    // edits. A label therefore has to be checked through texts, not through GetText.
    std::map<int, std::string> texts{{IDC_IP_CURRENT, "0.0.0.0"},    {IDC_SUBNET_CURRENT, "0.0.0.0"},
                                     {IDC_PORT_CURRENT, "0"},        {IDC_MAC, "00-00-00-00-00-00"},
                                     {IDC_ID_CURRENT, "0"},          {IDC_MAIN_VERSION, "0.00"},
                                     {IDC_PRINTER_VERSION, "0.00"}};
    std::map<int, std::string> edits;
    std::map<int, std::array<int, 4>> addresses;  // missing: blank
    void SetText(int id, const std::string& text) override { texts[id] = text; }
    std::string GetText(int id) override { return edits[id]; }
    bool IsAddressBlank(int id) override { return addresses.count(id) == 0; }
    // Indexing a missing id inserts {0, 0, 0, 0}, after which IsAddressBlank answers false for it.
    // Blankness has to be asked first.
    std::array<int, 4> GetAddress(int id) override { return addresses[id]; }
};

class LansetViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim_.ok()) << sim_.error();
        setenv("NETSETUP_DEVICE", sim_.devicePath().c_str(), 1);
    }
    void TearDown() override {
        // Runs after each test of the fixture, so a handler that returns early without closing
        // fails here even if its test looks only at labels.
        unsetenv("NETSETUP_DEVICE");
        // Every path closes what it opened.
        EXPECT_EQ(transport_.opens, transport_.closes + failedOpens_);
    }
    std::vector<std::string> Shown(std::initializer_list<int> ids) {
        std::vector<std::string> v;
        for (int id : ids) v.push_back(form_.texts[id]);
        return v;
    }
    LoggerSimulator sim_;
    CountingTransport transport_;
    RecordedMessages messages_;
    // The session works on transport_ and messages_, and view_ on session_ and form_, so these
    // members must be declared in this order: C++ initialises them top to bottom and destroys them
    // in reverse.
    LoggerSession session_{transport_, messages_, 400};
    FakeForm form_;
    LansetView view_{session_, form_};
    // Added by hand by a test that makes opens fail, since such an open has no close to match it
    // in TearDown.
    int failedOpens_ = 0;
};

TEST_F(LansetViewTest, ReadLanShowsEverySetting) {
    view_.OnButton(IDC_READ_LAN);
    EXPECT_EQ(Shown({IDC_IP_CURRENT, IDC_SUBNET_CURRENT, IDC_PORT_CURRENT, IDC_MAC}),
              (std::vector<std::string>{"192.168.1.10", "255.255.255.0", "5000", "00-80-AA-11-22-33"}));
    EXPECT_TRUE(messages_.shown.empty());
    EXPECT_EQ(transport_.opens, 1);
    EXPECT_EQ(sim_.commands(), (std::vector<std::string>{":OPT:IP?", ":OPT:SUBN?", ":OPT:PORT?", ":INFO:MAC?"}));
}

// The settings are read in the order IP, mask, port, MAC, and a failure ends the sequence. Labels
// already read keep their new values, and the failed one and those after it keep their initial
// texts. With a garbled port reply, for example, the MAC stays at zeros although the logger could
// have given it.
TEST_F(LansetViewTest, ReadLanStopsAtTheFirstFailure) {
    const struct {
        const char* what;
        Fault fault;
        const char* header;
        // Includes the quotes as the logger sends them. A missing opening quote is a read error,
        // while a missing closing one is tolerated and the rest is shown in full.
        std::string mac;  // the logger's MAC value
        std::vector<std::string> shown;
        std::vector<std::string> messages;
    } cases[] = {
        {"port reply garbage", Fault::Garbage, ":OPT:PORT", "\"00-80-AA-11-22-33\"",
         {"192.168.1.10", "255.255.255.0", "0", "00-00-00-00-00-00"}, {"Read error."}},
        {"no answer to the mask", Fault::NoAnswer, ":OPT:SUBN", "\"00-80-AA-11-22-33\"",
         {"192.168.1.10", "0.0.0.0", "0", "00-00-00-00-00-00"}, {"Read error."}},
        {"MAC without its opening quote", Fault::None, "", "00-80-AA-11-22-33\"",
         {"192.168.1.10", "255.255.255.0", "5000", "00-00-00-00-00-00"}, {"Read error."}},
        {"MAC without its closing quote", Fault::None, "", "\"00-80-AA-11-22-33",
         {"192.168.1.10", "255.255.255.0", "5000", "00-80-AA-11-22-33"}, {}},
    };
    for (const auto& c : cases) {
        // A new form for each case, so a value read in an earlier case cannot stand in for one
        // this case should have left at its initial text.
        FakeForm form;
        LansetView view(session_, form);
        LoggerSimulator::Settings s;
        s.mac = c.mac;
        sim_.SetSettings(s);
        sim_.SetFault(Fault::None, c.header);
        if (c.fault != Fault::None) sim_.SetFault(c.fault, c.header);
        messages_.shown.clear();
        // The fixture's transport counts across all cases, so only the difference belongs to this
        // one.
        const int opens = transport_.opens;
        view.OnReadLanSettings();
        EXPECT_EQ(transport_.opens, opens + 1) << c.what;
        std::vector<std::string> shown;
        for (int id : {IDC_IP_CURRENT, IDC_SUBNET_CURRENT, IDC_PORT_CURRENT, IDC_MAC}) shown.push_back(form.texts[id]);
        EXPECT_EQ(shown, c.shown) << c.what;
        EXPECT_EQ(messages_.shown, c.messages) << c.what;
        sim_.SetFault(Fault::None, c.header);
    }
}

// A failed open ends the handler with its one message; no "Read error." may follow it.
TEST_F(LansetViewTest, NoDeviceShowsOnlyCantOpen) {
    setenv("NETSETUP_DEVICE", "/nonexistent/ttyACM0", 1);
    for (int id : {IDC_READ_LAN, IDC_READ_ID, IDC_READ_VERSION}) {
        messages_.shown.clear();
        view_.OnButton(id);
        EXPECT_EQ(messages_.shown, std::vector<std::string>{"Can't open device."}) << id;
        // After three buttons TearDown compares 3 opens with 0 closes plus 3 failed opens.
        ++failedOpens_;
    }
    EXPECT_EQ(transport_.closes, 0);
}

TEST_F(LansetViewTest, ApplyAddressWritesThenReadsBack) {
    view_.OnButton(IDC_APPLY_IP);  // blank: nothing at all
    EXPECT_EQ(transport_.opens, 0);
    // Stays filled in while the mask is applied below; each Apply button sends only its own
    // address.
    form_.addresses[IDC_IP_NEW] = {10, 0, 0, 7};
    view_.OnButton(IDC_APPLY_IP);
    form_.addresses[IDC_SUBNET_NEW] = {255, 255, 0, 0};
    view_.OnButton(IDC_APPLY_SUBNET);
    EXPECT_EQ(sim_.settings().ip, "10,0,0,7");
    EXPECT_EQ(sim_.settings().subnet, "255,255,0,0");
    EXPECT_EQ(Shown({IDC_IP_CURRENT, IDC_SUBNET_CURRENT}), (std::vector<std::string>{"10.0.0.7", "255.255.0.0"}));
    EXPECT_TRUE(messages_.shown.empty());
    EXPECT_EQ(transport_.opens, 4);  // each: the write, then the read of the LAN settings
    EXPECT_EQ(sim_.commands()[0], ":OPT:IP 10,0,0,7");
}

// A port must be plain digits from 0 to 65535 and an ID from 0 to 7. The 30-digit text has to be
// refused as out of range, not wrapped to some number that fits.
TEST_F(LansetViewTest, TypedValuesAreCheckedBeforeAnythingIsSent) {
    const struct {
        int button, edit;
        const char* text;
        bool sent;
    } cases[] = {
        {IDC_APPLY_PORT, IDC_PORT_NEW, "", false},        {IDC_APPLY_PORT, IDC_PORT_NEW, "1234", true},
        {IDC_APPLY_PORT, IDC_PORT_NEW, "65535", true},    {IDC_APPLY_PORT, IDC_PORT_NEW, "65536", false},
        {IDC_APPLY_PORT, IDC_PORT_NEW, "1,234", false},   {IDC_APPLY_PORT, IDC_PORT_NEW, "123456789012345678901234567890", false},
        {IDC_APPLY_ID, IDC_ID_NEW, "", false},            {IDC_APPLY_ID, IDC_ID_NEW, "5", true},
        {IDC_APPLY_ID, IDC_ID_NEW, "8", false},           {IDC_APPLY_ID, IDC_ID_NEW, "-1", false},
    };
    for (const auto& c : cases) {
        form_.edits[c.edit] = c.text;
        messages_.shown.clear();
        const int opens = transport_.opens;
        view_.OnButton(c.button);
        // Asks only whether the device was opened at all, because the number differs by button:
        // applying an ID takes one open, applying a network setting takes two.
        EXPECT_EQ(transport_.opens > opens, c.sent) << c.text;
        const bool empty = std::string(c.text).empty();
        // A refused value says so; an empty edit and a sent value show nothing.
        const std::vector<std::string> expected =
            !c.sent && !empty ? std::vector<std::string>{"Write error."} : std::vector<std::string>{};
        EXPECT_EQ(messages_.shown, expected) << c.text;
    }
    // The last accepted values. 65536 and the other bad ports came after 65535, so this also shows
    // that they left the logger's setting alone.
    EXPECT_EQ(sim_.settings().port, "65535");
    EXPECT_EQ(sim_.settings().id, "5");
}

// Unlike the network settings, the ID is written and queried within one open, and the label takes
// the value read back, not the typed one.
TEST_F(LansetViewTest, ApplyDeviceIdSendsTheLineAndConfirmsIt) {
    form_.edits[IDC_ID_NEW] = "5";
    view_.OnButton(IDC_APPLY_ID);
    EXPECT_EQ(sim_.commands(), (std::vector<std::string>{":OPT:ID 5", ":OPT:ID?"}));
    EXPECT_EQ(form_.texts[IDC_ID_CURRENT], "5");
    EXPECT_EQ(transport_.opens, 1);
    EXPECT_TRUE(messages_.shown.empty());
}

// The write itself succeeds here, so only comparing the read-back with the requested value can
// reveal the failure. The port label moves to 5000, the logger's value, although 81 was typed, and
// each Apply adds exactly one message.
TEST_F(LansetViewTest, SettingTheLoggerDidNotTakeIsAWriteError) {
    sim_.SetIgnoreSettings(true);
    form_.edits[IDC_ID_NEW] = "3";
    view_.OnButton(IDC_APPLY_ID);
    EXPECT_EQ(form_.texts[IDC_ID_CURRENT], "0");  // what the logger has
    form_.edits[IDC_PORT_NEW] = "81";
    view_.OnButton(IDC_APPLY_PORT);
    EXPECT_EQ(form_.texts[IDC_PORT_CURRENT], "5000");
    form_.addresses[IDC_IP_NEW] = {1, 2, 3, 4};
    view_.OnButton(IDC_APPLY_IP);
    EXPECT_EQ(messages_.shown, (std::vector<std::string>{"Write error.", "Write error.", "Write error."}));
}

TEST_F(LansetViewTest, FirmwareVersions) {
    view_.OnButton(IDC_READ_VERSION);
    EXPECT_EQ(Shown({IDC_MAIN_VERSION, IDC_PRINTER_VERSION}), (std::vector<std::string>{"1.10", "1.02"}));
    // The shared form already shows 1.10 and 1.02 from the successful read, so the failure needs a
    // form still at its initial texts.
    FakeForm form;
    LansetView view(session_, form);
    sim_.SetFault(Fault::ShortAnswer, ":INFO:VER:MAIN");
    view.OnButton(IDC_READ_VERSION);
    EXPECT_EQ(form.texts[IDC_MAIN_VERSION], "0.00");
    EXPECT_EQ(form.texts[IDC_PRINTER_VERSION], "0.00");  // not asked after the failure
    EXPECT_EQ(messages_.shown, std::vector<std::string>{"Read error."});
}

TEST_F(LansetViewTest, ReadDeviceId) {
    LoggerSimulator::Settings s;
    s.id = "6";
    sim_.SetSettings(s);
    view_.OnButton(IDC_READ_ID);
    EXPECT_EQ(form_.texts[IDC_ID_CURRENT], "6");
    // An id that belongs to no button is reported as not handled.
    EXPECT_FALSE(view_.OnButton(1));
}

// Every byte each button writes, against a transport that records them and answers from a
// script; the field masking of the addresses included.
class ByteRecorder final : public LoggerTransport {
public:
    std::string written, replies;
    // Must not be zero, which the session treats as a failed open.
    int OpenDevice() override { return 3; }
    int WriteDevice(int, const void* b, int n, int* w, int) override {
        written.append(static_cast<const char*>(b), static_cast<std::size_t>(n));
        *w = n;
        return 1;
    }
    int ReadDevice(int, void* b, int n, int* got, int) override {
        *got = 0;
        if (replies.empty() || n <= 0) return 0;
        *static_cast<char*>(b) = replies[0];
        replies.erase(0, 1);
        *got = 1;
        return 1;
    }
    int CloseDevice(int) override { return 1; }
};

TEST(LansetViewBytesTest, EachButtonWritesExactlyTheseBytes) {
    // These replies carry the very values the apply cases set, so one script serves all of them
    // and the read-back comparison finds no mismatch.
    const std::string lan = ":OPT:IP 10,0,0,7\r\n:OPT:SUBN 255,255,0,0\r\n:OPT:PORT 1234\r\n:INFO:MAC \"M\"\r\n";
    const std::string lanQueries = ":OPT:IP?\r\n:OPT:SUBN?\r\n:OPT:PORT?\r\n:INFO:MAC?\r\n";
    const struct {
        const char* what;
        int button;
        std::array<int, 4> address;  // for the address buttons
        const char* edit;            // for the port and ID buttons
        std::string replies;
        std::string bytes;
    } cases[] = {
        {"read LAN", IDC_READ_LAN, {}, "", lan, lanQueries},
        {"apply IP, fields masked to 8 bits", IDC_APPLY_IP, {10, 256, 512, 7}, "", lan,
         ":OPT:IP 10,0,0,7\r\n" + lanQueries},
        {"apply mask", IDC_APPLY_SUBNET, {255, 255, 0, 0}, "", lan, ":OPT:SUBN 255,255,0,0\r\n" + lanQueries},
        {"apply port", IDC_APPLY_PORT, {}, "1234", lan, ":OPT:PORT 1234\r\n" + lanQueries},
        {"read ID", IDC_READ_ID, {}, "", ":OPT:ID 5\r\n", ":OPT:ID?\r\n"},
        {"apply ID", IDC_APPLY_ID, {}, "5", ":OPT:ID 5\r\n", ":OPT:ID 5\r\n:OPT:ID?\r\n"},
        {"read versions", IDC_READ_VERSION, {}, "", ":INFO:VER:MAIN 1.10\r\n:INFO:VER:SUB 1.02\r\n",
         ":INFO:VER:MAIN?\r\n:INFO:VER:SUB?\r\n"},
    };
    // Each field keeps its low 8 bits: {10, 256, 512, 7} goes out as 10,0,0,7, since 256 and 512
    // both have zero there. The read-back is compared with the masked address, which is why that
    // case shows no message.
    for (const auto& c : cases) {
        ByteRecorder t;
        t.replies = c.replies;
        RecordedMessages m;
        LoggerSession session(t, m, 200);
        FakeForm form;
        if (c.button == IDC_APPLY_IP) form.addresses[IDC_IP_NEW] = c.address;
        if (c.button == IDC_APPLY_SUBNET) form.addresses[IDC_SUBNET_NEW] = c.address;
        form.edits[IDC_PORT_NEW] = c.button == IDC_APPLY_PORT ? c.edit : "";
        form.edits[IDC_ID_NEW] = c.button == IDC_APPLY_ID ? c.edit : "";
        LansetView view(session, form);
        view.OnButton(c.button);
        EXPECT_EQ(t.written, c.bytes) << c.what;
        EXPECT_TRUE(m.shown.empty()) << c.what;
    }
}

}  // namespace
}  // namespace netsetup
