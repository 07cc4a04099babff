// Life cycles of a service program through real processes, each test in a fresh state
// root: the service manager commands, console mode and a killed service.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/servicehost.h"
#include "platform/os/message_box.h"
#include "platform/os/service_manager.h"
#include "tests/e2e/process.h"
#include "tests/support/temp_dir.h"

namespace {

// WX_BIN_DIR is fixed when the test is built. Each command below runs this program as a new
// process, so nothing carries over between commands except what they leave in the state root.
const std::string kBin = std::string(WX_BIN_DIR) + "/wx_fixture_service";
const char* const kName = "WxFixture";

// The service's status as the service manager reports it; state 0 when unknown.
wxos::SERVICE_STATUS Query(const char* name) {
    wxos::SERVICE_STATUS s;
    wxos::SC_HANDLE m = wxos::OpenSCManagerA(nullptr, nullptr, wxos::SC_MANAGER_CONNECT);
    wxos::SC_HANDLE h = m != nullptr ? wxos::OpenServiceA(m, name, wxos::SERVICE_QUERY_STATUS) : nullptr;
    // Every failed step ends here with a zeroed record, so the result never holds unset fields. A
    // zero exit code therefore proves something only once a known state has been seen.
    if (h == nullptr || !wxos::QueryServiceStatus(h, &s)) s = wxos::SERVICE_STATUS{};
    if (h != nullptr) wxos::CloseServiceHandle(h);
    if (m != nullptr) wxos::CloseServiceHandle(m);
    return s;
}

// The tests judge the service from outside by three kinds of evidence: the state the service
// manager reports, the named mutex behind Running(), and the files the service's body leaves under
// fixture/. These can change at different moments, so a test waits for each one it depends on.
class ServiceLifeCycle : public ::testing::Test {
protected:
    std::string FixtureFile(const char* name) const { return root_.path() + "/fixture/" + name; }
    bool HasFile(const char* name) const { return access(FixtureFile(name).c_str(), F_OK) == 0; }

    // The records add up over a test, so the expected sizes below are running totals, not counts
    // per command.
    std::vector<wxtest::MessageBoxRecord> Boxes() const { return wxtest::MessageBoxes(); }

    u32 State() const { return Query(kName).dwCurrentState; }
    // The pid, last of the numbers of the status file.
    long Pid() const {
        std::istringstream in(wxtest::readFile(root_.path() + "/services/wxfixture/status"));
        std::string header;
        std::getline(in, header);
        long v = 0;
        // Each read overwrites the one before, so v ends as the eighth number after the header
        // line. A missing file leaves it 0.
        for (int i = 0; i < 8; ++i) in >> v;
        return v;
    }
    bool Running() const { return IsServiceRunning(kName, MakeKernelObjectName(kName).c_str()); }
    // Takes the arguments without the program's path and returns the exit code. The list is a
    // copy, so the path can be put in front.
    int Run(std::vector<std::string> args) {
        args.insert(args.begin(), kBin);
        return wxtest::RunProgram(args, root_.path() + "/commands.log");
    }

    wxtest::ScopedStateRoot root_;
};

TEST_F(ServiceLifeCycle, InstallStartStopRemove) {
    ASSERT_EQ(Run({"-install", "-auto", "-quiet"}), 0);
    EXPECT_TRUE(Boxes().empty());
    // Even with "-auto", installing does not start the service.
    EXPECT_EQ(State(), wxsvc::SERVICE_STOPPED);
    EXPECT_FALSE(Running());

    // The arguments of "-start" reach the body after the service name.
    ASSERT_EQ(Run({"-start", "alpha", "beta"}), 0);
    // The body writes this file, so waiting for it shows that the body was reached, not just that
    // the start command returned.
    ASSERT_TRUE(wxtest::WaitUntil([&] { return HasFile("args"); }, 20000));
    EXPECT_EQ(wxtest::readFile(FixtureFile("args")), "WxFixture\nalpha\nbeta\n");
    EXPECT_EQ(State(), wxsvc::SERVICE_RUNNING);
    EXPECT_TRUE(Running());

    ASSERT_EQ(Run({"-start"}), kServiceExitFailed);
    auto boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Wendrax Services");
    EXPECT_EQ(boxes[0].text, "Could not start Wendrax Fixture\n\nAn instance of the service is already running.\r\n");
    EXPECT_FALSE(HasFile("second"));  // refused before a second process ran

    ASSERT_EQ(Run({"-stop"}), 0);
    ASSERT_TRUE(wxtest::WaitUntil([&] { return State() == wxsvc::SERVICE_STOPPED; }, 20000));
    EXPECT_TRUE(HasFile("stopped"));
    // A wait of its own, because the mutex may outlive the reported stop for a moment.
    EXPECT_TRUE(wxtest::WaitUntil([&] { return !Running(); }, 5000));
    EXPECT_EQ(Query(kName).dwWin32ExitCode, 0u);

    ASSERT_EQ(Run({"-stop"}), 0);  // stopping a stopped service is quiet
    EXPECT_EQ(Boxes().size(), 1u);

    ASSERT_EQ(Run({"-remove"}), 0);
    boxes = Boxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].text, "Successfully removed Wendrax Fixture");

    ASSERT_EQ(Run({"-remove"}), kServiceExitFailed);
    boxes = Boxes();
    // Removal first tries to stop the service and goes on when that fails, so one command adds two
    // boxes: 2 + 2 = 4.
    ASSERT_EQ(boxes.size(), 4u);
    EXPECT_EQ(boxes[2].text,
              "Could not stop Wendrax Fixture\n\nThe specified service does not exist as an installed service.\r\n");
    EXPECT_EQ(boxes[3].text,
              "Could not remove Wendrax Fixture\n\nThe specified service does not exist as an installed service.\r\n");
}

TEST_F(ServiceLifeCycle, InstallTwiceAndStartUnknown) {
    // "-quiet" suppresses only the box; the exit code still tells of the failure.
    ASSERT_EQ(Run({"-start", "-quiet"}), kServiceExitFailed);
    EXPECT_TRUE(Boxes().empty());
    ASSERT_EQ(Run({"-start"}), kServiceExitFailed);
    ASSERT_EQ(Run({"-install", "-manual"}), 0);
    ASSERT_EQ(Run({"-install", "-manual"}), kServiceExitFailed);
    auto boxes = Boxes();
    // One box from the second start and one from the second install. The successful install shows
    // none, unlike a successful removal.
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text,
              "Could not start Wendrax Fixture\n\nThe specified service does not exist as an installed service.\r\n");
    EXPECT_EQ(boxes[1].text, "Could not install Wendrax Fixture\n\nThe specified service already exists.\r\n");
    // Without arguments outside the service manager: the help box.
    ASSERT_EQ(Run({}), kServiceExitUsage);
    boxes = Boxes();
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[2].title, "Argument Help");
}

TEST_F(ServiceLifeCycle, KilledServiceReadsStoppedAndStartsAgain) {
    ASSERT_EQ(Run({"-install", "-manual"}), 0);
    ASSERT_EQ(Run({"-start", "one"}), 0);
    ASSERT_TRUE(wxtest::WaitUntil([&] { return HasFile("args"); }, 20000));
    const long pid = Pid();
    // Guards the kill below: pid 0 would signal the test's own process group, and 1 is the init
    // process.
    ASSERT_GT(pid, 1);
    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(wxtest::WaitUntil([&] { return State() == wxsvc::SERVICE_STOPPED; }, 10000));
    EXPECT_FALSE(Running());  // the mutex went with the process
    // A nonzero code sets a killed service apart from one that stopped in order, which reports 0.
    EXPECT_EQ(Query(kName).dwWin32ExitCode, 1067u);

    // Without this the wait below would be met at once by the first run's file.
    unlink(FixtureFile("args").c_str());
    ASSERT_EQ(Run({"-start", "two"}), 0);
    ASSERT_TRUE(wxtest::WaitUntil([&] { return HasFile("args"); }, 20000));
    EXPECT_EQ(wxtest::readFile(FixtureFile("args")), "WxFixture\ntwo\n");
    EXPECT_TRUE(Running());
    EXPECT_TRUE(Boxes().empty());
    ASSERT_EQ(Run({"-remove", "-quiet"}), 0);  // stops it first
    EXPECT_TRUE(wxtest::WaitUntil([&] { return !Running(); }, 20000));
    // SIGKILL left the first run no chance to write this, so it comes from the second run's
    // orderly stop.
    EXPECT_TRUE(HasFile("stopped"));
}

TEST_F(ServiceLifeCycle, ConsoleModeEndsOnEndTask) {
    // Spawned rather than run, since the console instance must stay alive while the other commands
    // act on it.
    const pid_t pid = wxtest::Spawn({kBin, "-console", "x", "y"}, root_.path() + "/console.log");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wxtest::WaitUntil([&] { return HasFile("args"); }, 20000));
    // In console mode the switch itself takes the place of the service name as first argument.
    EXPECT_EQ(wxtest::readFile(FixtureFile("args")), "-console\nx\ny\n");
    EXPECT_TRUE(Running());

    // A second console instance finds the mutex held; its body returns and it ends itself.
    EXPECT_EQ(wxtest::RunProgram({kBin, "-win95", "-quiet"}), kServiceExitAlreadyRunning);
    EXPECT_TRUE(HasFile("second"));

    EXPECT_EQ(Run({"-endtask"}), 0);
    EXPECT_EQ(wxtest::WaitChild(pid, 20000), 0);
    EXPECT_TRUE(HasFile("stopped"));
    // No wait is needed here: the process has already been reaped, and its mutex is gone with it.
    EXPECT_FALSE(Running());
    EXPECT_EQ(Run({"-endtask"}), kServiceExitFailed);  // nothing left to end
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(ServiceLifeCycle, ConsoleModeEndsOnSignal) {
    for (int sig : {SIGTERM, SIGINT}) {
        // Both signals share one state root, so the files of the SIGTERM round must go, or the
        // SIGINT round would pass on them.
        unlink(FixtureFile("args").c_str());
        unlink(FixtureFile("stopped").c_str());
        const pid_t pid = wxtest::Spawn({kBin, "-console"}, root_.path() + "/console.log");
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(wxtest::WaitUntil([&] { return HasFile("args"); }, 20000));
        ASSERT_EQ(kill(pid, sig), 0);
        EXPECT_EQ(wxtest::WaitChild(pid, 20000), 0) << sig;
        EXPECT_TRUE(HasFile("stopped")) << sig;
    }
}

TEST_F(ServiceLifeCycle, ServiceStopsOnSigterm) {
    ASSERT_EQ(Run({"-install", "-manual"}), 0);
    ASSERT_EQ(Run({"-start"}), 0);
    ASSERT_TRUE(wxtest::WaitUntil([&] { return HasFile("args"); }, 20000));
    // The signal goes straight to the service process, past the service manager. "-start" launched
    // that process, so it is no child to wait for, and its end is read from the reported state.
    ASSERT_EQ(kill(static_cast<pid_t>(Pid()), SIGTERM), 0);
    ASSERT_TRUE(wxtest::WaitUntil([&] { return State() == wxsvc::SERVICE_STOPPED; }, 20000));
    EXPECT_TRUE(HasFile("stopped"));
    EXPECT_EQ(Query(kName).dwWin32ExitCode, 0u);
}

}  // namespace
