// dirhost through real processes: the directory runs while the service runs, in console
// mode and under the service manager.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/servicehost.h"
#include "platform/msglink/nuvra.h"
#include "platform/os/message_box.h"
#include "tests/e2e/process.h"
#include "tests/platform/msglink/test_net.h"
#include "tests/support/temp_dir.h"

namespace {

// Starts, stops and removes dirhost as a child process and watches it from two sides: PelvaneRuns
// tells whether the service counts as running, LookUpNothing whether a directory answers on the
// port. Exit codes, terminal output and the message box log show how a run ended. The children
// take the state root from WENDRAX_ROOT, so a test that changes it decides which instance the next
// command reaches, and sets it back before it ends.
const std::string kDirhost = std::string(WX_BIN_DIR) + "/dirhost";

// The answer of this machine's directory to a lookup of a name nobody advertises.
HRESULT LookUpNothing() {
    // The lookup is meant to fail, and the code tells the cases apart: NUVRA_E_NODIRECTORY when no
    // directory answers, NUVRA_E_NOTADVERTISED when one runs but does not know the name.
    INuvraSocket* s = nullptr;
    HRESULT hr = NewNuvraClientSocket(0, u"", u"Nobody", u"NOTHING", nullptr, &s);
    if (s != nullptr) s->Release();
    return hr;
}

class Dirhost : public ::testing::Test {
protected:
    void SetUp() override {
        // A port of its own keeps the test away from other directories; the number is kept for the
        // message about a taken port.
        port_ = std::to_string(nettest::UsePrivateDirectoryPort());
        StartNuvraSockets();
    }
    void TearDown() override {
        StopNuvraSockets();
        unsetenv("NUVRA_DIRECTORY_PORT");
    }
    bool PelvaneRuns() const { return IsServiceRunning(kPelvaneServiceName, MakeKernelObjectName(kPelvaneServiceName).c_str()); }
    std::string Log() const { return wxtest::readFile(wxos::MessageBoxLogPath()); }

    // As a member it exists before SetUp and outlives TearDown, so the state root is there for the
    // whole test.
    wxtest::ScopedStateRoot root_;
    std::string port_;
};

TEST_F(Dirhost, ConsoleModeRunsTheDirectory) {
    EXPECT_EQ(LookUpNothing(), NUVRA_E_NODIRECTORY);
    const pid_t pid = wxtest::Spawn({kDirhost, "-console"}, root_.path() + "/dirhost.log");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wxtest::WaitUntil([&] { return PelvaneRuns(); }, 20000));
    // Waited for separately, since the service may count as running before its directory answers.
    ASSERT_TRUE(wxtest::WaitUntil([&] { return LookUpNothing() == NUVRA_E_NOTADVERTISED; }, 20000));

    // A second instance finds the running mutex and ends without a box, saying why on its
    // terminal.
    const std::string second = root_.path() + "/second.out";
    EXPECT_EQ(wxtest::RunProgram({kDirhost, "-console"}, second), kServiceExitAlreadyRunning);
    EXPECT_TRUE(Log().empty());
    EXPECT_EQ(wxtest::readFile(second),
              "dirhost: another instance of Wendrax Pelvane already runs in the state root " + root_.path() + "\n");

    EXPECT_EQ(wxtest::RunProgram({kDirhost, "-endtask"}), 0);
    EXPECT_EQ(wxtest::WaitChild(pid, 20000), 0);
    EXPECT_FALSE(PelvaneRuns());
    EXPECT_EQ(LookUpNothing(), NUVRA_E_NODIRECTORY);
}

TEST_F(Dirhost, TakenDirectoryPortStopsTheService) {
    // Another directory (of another state root) holds the port.
    wxtest::TempDir otherRoot;
    // A child keeps the environment it was spawned with, so setting the variable back later does
    // not move the other directory.
    setenv("WENDRAX_ROOT", otherRoot.path().c_str(), 1);
    const pid_t other = wxtest::Spawn({kDirhost, "-console"});
    ASSERT_GT(other, 0);
    // The other directory must hold the port before the second one starts, or the wrong one could
    // win it.
    ASSERT_TRUE(wxtest::WaitUntil([&] { return LookUpNothing() == NUVRA_E_NOTADVERTISED; }, 20000));
    setenv("WENDRAX_ROOT", root_.path().c_str(), 1);

    const std::string out = root_.path() + "/taken.out";
    EXPECT_EQ(wxtest::RunProgram({kDirhost, "-console"}, out), kServiceExitFailed);
    EXPECT_NE(wxtest::readFile(out).find("dirhost: the directory port " + port_ + " is taken by another program"),
              std::string::npos)
        << wxtest::readFile(out);
    // Unlike a second instance, which leaves the log empty, this failure is reported in a message
    // box.
    EXPECT_NE(Log().find("\tWendrax Services\t"), std::string::npos);
    EXPECT_NE(Log().find("\tCould not start Wendrax Pelvane\n"), std::string::npos);
    EXPECT_FALSE(PelvaneRuns());  // the mutex was given back

    // -endtask has to run under the other state root to reach the instance there.
    setenv("WENDRAX_ROOT", otherRoot.path().c_str(), 1);
    EXPECT_EQ(wxtest::RunProgram({kDirhost, "-endtask"}), 0);
    EXPECT_EQ(wxtest::WaitChild(other, 20000), 0);
    setenv("WENDRAX_ROOT", root_.path().c_str(), 1);
}

TEST_F(Dirhost, RunsAsAService) {
    ASSERT_EQ(wxtest::RunProgram({kDirhost, "-install", "-auto"}), 0);
    ASSERT_EQ(wxtest::RunProgram({kDirhost, "-start"}), 0);
    ASSERT_TRUE(wxtest::WaitUntil([&] { return PelvaneRuns(); }, 20000));
    ASSERT_TRUE(wxtest::WaitUntil([&] { return LookUpNothing() == NUVRA_E_NOTADVERTISED; }, 20000));
    // No stop command comes first: the removal itself has to end the running service, which the
    // next wait checks.
    ASSERT_EQ(wxtest::RunProgram({kDirhost, "-remove"}), 0);
    EXPECT_TRUE(wxtest::WaitUntil([&] { return !PelvaneRuns(); }, 20000));
    EXPECT_EQ(LookUpNothing(), NUVRA_E_NODIRECTORY);
    EXPECT_NE(Log().find("\tSuccessfully removed Wendrax Pelvane\n"), std::string::npos);
}

// A state root console mode cannot use: the program ends with status 1 and names the folder
// and the reason.
TEST_F(Dirhost, UnusableStateRootIsNamedWithItsReason) {
    const std::string file = root_.path() + "/plain-file";
    wxtest::writeFile(file, "x");
    // The added 120 characters alone exceed the 108 bytes that Linux allows for a Unix socket
    // path.
    const std::string longRoot = root_.path() + "/" + std::string(120, 'r');
    struct Row {
        std::string root, says;
    };
    const Row rows[] = {
        {file, "dirhost: cannot run in the foreground: the state root path " + file + " is not a folder"},
        {longRoot, "dirhost: cannot run in the foreground: the state root " + longRoot + " is too long for the sockets"},
    };
    for (const Row& row : rows) {
        setenv("WENDRAX_ROOT", row.root.c_str(), 1);
        const std::string out = root_.path() + "/bad-root.out";
        // Both rows share this file, so the first row's output must not be left to answer for the
        // second.
        std::remove(out.c_str());
        EXPECT_EQ(wxtest::RunProgram({kDirhost, "-console"}, out), kServiceExitFailed) << row.root;
        EXPECT_NE(wxtest::readFile(out).find(row.says), std::string::npos) << wxtest::readFile(out);
    }
    setenv("WENDRAX_ROOT", root_.path().c_str(), 1);
}

}  // namespace
