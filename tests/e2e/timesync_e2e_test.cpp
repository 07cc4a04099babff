// Two simulated machines, ALPHA on 127.0.0.2 and BETA on 127.0.0.3, each with its own state
// root, directory and fake machine clock, run dirhost and clockhost as real processes; the
// time client of BETA takes its clock to ALPHA's, which runs 30 s ahead. No process of the
// test can set the real clock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/servicehost.h"
#include "platform/msglink/nuvra.h"
#include "platform/os/system_clock.h"
#include "tests/e2e/process.h"
#include "tests/e2e/server_processes.h"
#include "tests/platform/msglink/test_net.h"
#include "tests/support/no_clock_setting.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string kBin = WX_BIN_DIR;

// The 21 bytes of a machine's shared clock area.
struct AreaBytes {
    bool present = false;
    u64 time = 0;
    i64 step = 0;
    u32 resynch = 0;
    u8 running = 0;
};

AreaBytes ReadArea(const std::string& root) {
    const std::string b = wxtest::readFile(root + "/clock/NuvraSTimeSharedArea");
    AreaBytes a;
    if (b.size() != 21) return a;
    a.present = true;
    std::memcpy(&a.time, b.data(), 8);
    std::memcpy(&a.step, b.data() + 8, 8);
    std::memcpy(&a.resynch, b.data() + 16, 4);
    a.running = static_cast<u8>(b[20]);
    return a;
}

struct Machine {
    std::string name, address;
    wxtest::TempDir root;
    pid_t dirhost = -1, clockhost = -1;
    std::string fakeClock() const { return root.file("fakeclock"); }
    // This process's environment becomes the machine's, for the programs started next and
    // for the registry and named objects this process looks at.
    void enter() const {
        setenv("WENDRAX_ROOT", root.path().c_str(), 1);
        setenv("NUVRA_LISTEN_ADDR", address.c_str(), 1);
        setenv(wxos::FAKE_CLOCK_ENV, fakeClock().c_str(), 1);
    }
    // dirhost's running mutex comes a moment before its directory listens.
    bool directoryRuns() const {
        in_addr a{};
        return runs(kPelvaneServiceName) && inet_pton(AF_INET, address.c_str(), &a) == 1 &&
               wxtest::DirectoryListens(a);
    }
    bool runs(const char* service) const {
        enter();
        return IsServiceRunning(service, MakeKernelObjectName(service).c_str());
    }
};

class TwoMachines : public ::testing::Test {
protected:
    void SetUp() override {
        wxtest::DropClockSetting();
        nettest::UsePrivateDirectoryPort();
        setenv("NUVRA_HOSTS", "ALPHA=127.0.0.2,BETA=127.0.0.3", 1);
        alpha_.name = "ALPHA";
        alpha_.address = "127.0.0.2";
        beta_.name = "BETA";
        beta_.address = "127.0.0.3";
    }
    void TearDown() override {
        if (services_) {  // a failed run must not leave services behind
            alpha_.enter();
            wxtest::RunProgram({kBin + "/clockhost", "-remove", "-quiet"});
            wxtest::RunProgram({kBin + "/dirhost", "-remove", "-quiet"});
        }
        for (Machine* m : {&alpha_, &beta_}) {
            for (pid_t pid : {m->clockhost, m->dirhost}) {
                if (pid > 0 && wxtest::WaitChild(pid, 0) < 0) {
                    kill(pid, SIGKILL);
                    wxtest::WaitChild(pid, 5000);
                }
            }
        }
        for (const char* v : {"WENDRAX_ROOT", "NUVRA_LISTEN_ADDR", "NUVRA_HOSTS", "NUVRA_DIRECTORY_PORT"}) unsetenv(v);
        unsetenv(wxos::FAKE_CLOCK_ENV);
    }
    void Start(Machine& m, std::vector<std::string> clockArgs) {
        m.enter();
        m.dirhost = wxtest::Spawn({kBin + "/dirhost", "-console"}, m.root.file("dirhost.log"));
        ASSERT_GT(m.dirhost, 0);
        ASSERT_TRUE(wxtest::WaitUntil([&] { return m.directoryRuns(); }, 20000));
        m.enter();
        clockArgs.insert(clockArgs.begin(), {kBin + "/clockhost", "-console"});
        m.clockhost = wxtest::Spawn(clockArgs, m.root.file("clockhost.log"));
        ASSERT_GT(m.clockhost, 0);
        ASSERT_TRUE(wxtest::WaitUntil([&] { return m.runs(kTimeSyncServiceName); }, 20000));
        ASSERT_TRUE(wxtest::WaitUntil([&] { return ReadArea(m.root.path()).running == 1; }, 20000));
    }

    Machine alpha_, beta_;
    bool services_ = false;
};

TEST_F(TwoMachines, TheClientTakesItsClockToTheServerThirtySecondsAhead) {
    constexpr i64 THIRTY_S = 300000000;
    wxos::FakeClockFile alphaClock(alpha_.fakeClock()), betaClock(beta_.fakeClock());
    ASSERT_TRUE(alphaClock.SetOffset(THIRTY_S));
    ASSERT_TRUE(betaClock.SetOffset(0));

    Start(alpha_, {});  // no servers: ALPHA follows its own machine clock
    Start(beta_, {"3600", "ALPHA"});  // one poll at the start, the next only when woken

    // A second instance on a machine finds the running one and ends without a message box.
    alpha_.enter();
    EXPECT_EQ(wxtest::RunProgram({kBin + "/clockhost", "-console"}, alpha_.root.file("second.log")),
              kServiceExitAlreadyRunning);
    EXPECT_TRUE(wxtest::MessageBoxes().empty());

    // The programs run without the right to set the real clock.
    for (pid_t pid : {alpha_.clockhost, beta_.clockhost}) {
        const std::string status = wxtest::readFile("/proc/" + std::to_string(pid) + "/status");
        ASSERT_FALSE(status.empty());
        EXPECT_FALSE(wxtest::HasClockCapability(status, "CapEff"));
        EXPECT_FALSE(wxtest::HasClockCapability(status, "CapBnd"));
    }

    // BETA steps once by about +30 s and sets its (fake) machine clock there.
    ASSERT_TRUE(wxtest::WaitUntil([&] { return ReadArea(beta_.root.path()).resynch >= 1; }, 30000));
    const AreaBytes b = ReadArea(beta_.root.path());
    EXPECT_NEAR(static_cast<double>(b.step), static_cast<double>(THIRTY_S), 5000000.0);  // 0.5 s
    ASSERT_TRUE(wxtest::WaitUntil([&] { return betaClock.Offset() > THIRTY_S - 5000000; }, 30000));
    EXPECT_NEAR(static_cast<double>(betaClock.Offset()), static_cast<double>(THIRTY_S), 5000000.0);
    EXPECT_EQ(alphaClock.Offset(), THIRTY_S);  // ALPHA has no servers: never set

    // The agreed times of the two machines stay in step (both areas tick on their own).
    for (int i = 0; i < 3; ++i) {
        const AreaBytes a1 = ReadArea(alpha_.root.path());
        const AreaBytes b1 = ReadArea(beta_.root.path());
        const double gap = static_cast<double>(b1.time) - static_cast<double>(a1.time);
        EXPECT_NEAR(gap, 0.0, 2000000.0) << "100 ns units";  // 200 ms on a loaded machine
    }

    // BETA kept its start arguments, and clockstat shows where its time comes from.
    beta_.enter();
    wxos::HKEY key = nullptr;
    ASSERT_EQ(OpenSoftwareSubkey("Velmora", "Wendrax", "4.0", &key, 0x2001F), 0);
    char* text = nullptr;
    ASSERT_EQ(ReadRegistryString(key, "TimeService Arguments", &text), 1);
    EXPECT_STREQ(text, "3600 ALPHA");
    std::free(text);
    wxos::RegCloseKey(key);
    const std::string out = beta_.root.file("clockstat.out");
    ASSERT_EQ(wxtest::RunProgram({kBin + "/clockstat"}, out), 0);
    const std::string stat = wxtest::readFile(out);
    EXPECT_NE(stat.find("server: ALPHA"), std::string::npos) << stat;
    EXPECT_NE(stat.find("state: running"), std::string::npos) << stat;

    // Another process wakes BETA's client through its named event: it polls at once.
    auto polls = [&] {
        const std::string st = wxtest::readFile(beta_.root.path() + "/clock/WxTimeSyncStatus");
        const size_t at = st.find("polls=");
        return at == std::string::npos ? 0 : std::atoi(st.c_str() + at + 6);
    };
    const int before = polls();
    EXPECT_GE(before, 1);
    ASSERT_EQ(wxtest::RunProgram({kBin + "/clockstat", "resync"}), 0);
    EXPECT_TRUE(wxtest::WaitUntil([&] { return polls() > before; }, 20000));

    // ALPHA goes away: BETA follows its own machine clock, already set to ALPHA's time, so
    // any further step is no more than the lag of a late tick, not the 30 s back.
    alpha_.enter();
    EXPECT_EQ(wxtest::RunProgram({kBin + "/clockhost", "-endtask"}), 0);
    EXPECT_EQ(wxtest::WaitChild(alpha_.clockhost, 20000), 0);
    beta_.enter();
    const u32 steps = ReadArea(beta_.root.path()).resynch;
    const int polled = polls();
    ASSERT_EQ(wxtest::RunProgram({kBin + "/clockstat", "resync"}), 0);
    ASSERT_TRUE(wxtest::WaitUntil([&] { return polls() > polled; }, 30000));
    const AreaBytes fallback = ReadArea(beta_.root.path());
    if (fallback.resynch != steps) {
        EXPECT_LT(fallback.step < 0 ? -fallback.step : fallback.step, 1000000);  // 100 ms
    }
    EXPECT_NE(wxtest::readFile(beta_.root.path() + "/clock/WxTimeSyncStatus").find("state=local clock"),
              std::string::npos);

    // Ending BETA's service stops its client: the area says so, the time stays.
    EXPECT_EQ(wxtest::RunProgram({kBin + "/clockhost", "-endtask"}), 0);
    EXPECT_EQ(wxtest::WaitChild(beta_.clockhost, 20000), 0);
    const AreaBytes after = ReadArea(beta_.root.path());
    EXPECT_EQ(after.running, 0);
    EXPECT_NE(after.time, 0u);
    ASSERT_EQ(wxtest::RunProgram({kBin + "/clockstat"}, out), 0);
    EXPECT_NE(wxtest::readFile(out).find("state: not running"), std::string::npos);
}

TEST_F(TwoMachines, ClockhostStopsAtOnceOnABadIntervalAndWithoutADirectory) {
    alpha_.enter();
    // Without a directory it gives up after about 5 s, without a message box.
    EXPECT_EQ(wxtest::RunProgram({kBin + "/clockhost", "-console", "1", "BETA"}, alpha_.root.file("a.log")),
              kServiceExitNoDirectory);
    alpha_.dirhost = wxtest::Spawn({kBin + "/dirhost", "-console"}, alpha_.root.file("dirhost.log"));
    ASSERT_TRUE(wxtest::WaitUntil([&] { return alpha_.directoryRuns(); }, 20000));
    alpha_.enter();
    // An interval of -5 stops the service before it runs; the arguments are stored.
    EXPECT_EQ(wxtest::RunProgram({kBin + "/clockhost", "-console", "-5", "BETA"}, alpha_.root.file("b.log")), 0);
    EXPECT_FALSE(ReadArea(alpha_.root.path()).running);
    EXPECT_EQ(wxtest::RunProgram({kBin + "/clockstat", "bogus"}, alpha_.root.file("c.log")), 2);
    EXPECT_TRUE(wxtest::MessageBoxes().empty());
}

// Stands in for another time server already advertised on the machine.
class NoConnections final : public INuvraPublisher {
public:
    HRESULT QueryInterface(const GUID&, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    u32 AddRef() override { return 2; }
    u32 Release() override { return 1; }
    HRESULT CreateReceiver(INuvraSocket*, INuvraSocketReceiver**) override { return E_FAIL; }
    HRESULT Reserved() override { return 0; }
};

TEST_F(TwoMachines, AServerThatCannotBeAdvertisedStopsTheServiceWithItsMessage) {
    alpha_.enter();
    alpha_.dirhost = wxtest::Spawn({kBin + "/dirhost", "-console"}, alpha_.root.file("dirhost.log"));
    ASSERT_TRUE(wxtest::WaitUntil([&] { return alpha_.directoryRuns(); }, 20000));
    alpha_.enter();
    StartNuvraSockets();
    NoConnections other;
    IUnknown* ad = nullptr;
    ASSERT_EQ(AdvertiseNuvraService(u"TimeSync1", u"TimeSync", u"Wendrax", u"4.00.00", 0, 0, &other, &ad), S_OK);
    EXPECT_EQ(wxtest::RunProgram({kBin + "/clockhost", "-console", "-quiet"}, alpha_.root.file("q.log")),
              kServiceExitFailed);
    EXPECT_TRUE(wxtest::MessageBoxes().empty());
    EXPECT_EQ(wxtest::RunProgram({kBin + "/clockhost", "-console"}, alpha_.root.file("a.log")), kServiceExitFailed);
    const auto boxes = wxtest::MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text.rfind("Wendrax Time Synchronization was not loaded.", 0), 0u) << boxes[0].text;
    ad->Release();
    StopNuvraSockets();
}

TEST_F(TwoMachines, ClockhostRunsAsAServiceWithItsStartArguments) {
    alpha_.enter();
    services_ = true;
    ASSERT_EQ(wxtest::RunProgram({kBin + "/dirhost", "-install", "-manual", "-quiet"}), 0);
    ASSERT_EQ(wxtest::RunProgram({kBin + "/clockhost", "-install", "-manual", "-quiet"}), 0);
    ASSERT_EQ(wxtest::RunProgram({kBin + "/dirhost", "-start"}), 0);
    ASSERT_TRUE(wxtest::WaitUntil([&] { return alpha_.directoryRuns(); }, 20000));
    alpha_.enter();
    ASSERT_EQ(wxtest::RunProgram({kBin + "/clockhost", "-start", "7"}), 0);  // arguments go to the service
    ASSERT_TRUE(wxtest::WaitUntil([&] { return alpha_.runs(kTimeSyncServiceName); }, 20000));
    ASSERT_TRUE(wxtest::WaitUntil([&] { return ReadArea(alpha_.root.path()).running == 1; }, 20000));
    alpha_.enter();
    wxos::HKEY key = nullptr;
    ASSERT_EQ(OpenSoftwareSubkey("Velmora", "Wendrax", "4.0", &key, 0x2001F), 0);
    char* text = nullptr;
    ASSERT_EQ(ReadRegistryString(key, "TimeService Arguments", &text), 1);
    EXPECT_STREQ(text, "7");
    std::free(text);
    wxos::RegCloseKey(key);

    ASSERT_EQ(wxtest::RunProgram({kBin + "/clockhost", "-stop", "-quiet"}), 0);
    EXPECT_TRUE(wxtest::WaitUntil([&] { return !alpha_.runs(kTimeSyncServiceName); }, 20000));
    EXPECT_TRUE(wxtest::WaitUntil([&] { return ReadArea(alpha_.root.path()).running == 0; }, 20000));
    alpha_.enter();
    EXPECT_EQ(wxtest::RunProgram({kBin + "/clockhost", "-remove", "-quiet"}), 0);
    EXPECT_EQ(wxtest::RunProgram({kBin + "/dirhost", "-remove", "-quiet"}), 0);
    EXPECT_TRUE(wxtest::WaitUntil([&] { return !alpha_.runs(kPelvaneServiceName); }, 20000));
}

TEST(Clockstat, PrintsAHandBuiltAreaAndStatusRecord) {
    wxtest::ScopedStateRoot root;
    ASSERT_EQ(mkdir((root.path() + "/clock").c_str(), 0755), 0);
    // 2025-01-01 00:00:00.1234567 UTC, a step of -30 s, counter 0x10003, running 1 (but no
    // writer holds the area: a client that was killed).
    const unsigned char area[21] = {0x87, 0x16, 0xCD, 0x19, 0xE0, 0x5B, 0xDB, 0x01,  //
                                    0x00, 0x5D, 0x1E, 0xEE, 0xFF, 0xFF, 0xFF, 0xFF,  //
                                    0x03, 0x00, 0x01, 0x00, 0x01};
    wxtest::writeFile(root.path() + "/clock/NuvraSTimeSharedArea", std::string(reinterpret_cast<const char*>(area), 21));
    wxtest::writeFile(root.path() + "/clock/WxTimeSyncStatus", "server=ALPHA\nstate=synchronised\nadjust=5\npolls=9\n");
    const std::string out = root.path() + "/out";
    ASSERT_EQ(wxtest::RunProgram({kBin + "/clockstat"}, out), 0);
    std::string text = wxtest::readFile(out);
    const size_t offset = text.find("offset: ");
    ASSERT_NE(offset, std::string::npos);
    text.erase(offset, text.find('\n', offset) + 1 - offset);  // depends on now
    EXPECT_EQ(text,
              "synchronised time: 2025-01-01 00:00:00.1234567 UTC (133801632001234567)\n"
              "last step: -30.0000000 s\n"
              "resynch counter: 3\n"
              "server: ALPHA\n"
              "state: not running, synchronised\n"
              "polls: 9\n");
}

}  // namespace
