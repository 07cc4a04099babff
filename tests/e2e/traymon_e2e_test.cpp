// traymon's one-second poll, headless on the offscreen platform, watching real dirhost and
// histbase processes start and stop in a fresh state root: each change of the running
// services shows as the icon of the new state code in its trace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/e2e/server_processes.h"

namespace wxtest {
namespace {

const std::string kTraymon = std::string(WX_BIN_DIR) + "/traymon";

class TraymonE2E : public ServerProcesses {
protected:
    void TearDown() override {
        if (traymon_ > 0 && WaitChild(traymon_, 0) < 0) {
            kill(traymon_, SIGKILL);
            WaitChild(traymon_, 5000);
        }
        unsetenv("WENDRAX_TRAYMON_TRACE");
        unsetenv("XDG_RUNTIME_DIR");
        ServerProcesses::TearDown();
    }
    std::string Trace() const { return readFile(root_.path() + "/trace"); }
    // Waits until the trace ends with this icon line.
    bool Shows(int icon) const {
        const std::string tail = "icon " + std::to_string(icon) + "\n";
        return WaitUntil(
            [&] {
                const std::string t = Trace();
                return t.size() >= tail.size() && t.compare(t.size() - tail.size(), tail.size(), tail) == 0;
            },
            20000);
    }
    pid_t traymon_ = -1;
};

TEST_F(TraymonE2E, PollSeesTheServicesStartAndStop) {
    if (access(kTraymon.c_str(), X_OK) != 0) GTEST_SKIP() << "traymon is not built (no Qt 6)";
    setenv("WENDRAX_TRAYMON_TRACE", (root_.path() + "/trace").c_str(), 1);
    const std::string runtime = root_.path() + "/runtime";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("QUORLAN_SHUTDOWN_WAIT_MS", "2000", 1);
    traymon_ = Spawn({kTraymon}, root_.path() + "/traymon.out");
    ASSERT_GT(traymon_, 0);
    ASSERT_TRUE(Shows(112)) << Trace();  // nothing runs

    StartDirhost();
    ASSERT_TRUE(Shows(116)) << Trace();  // WxPelvane: code 4
    StartHistbase();
    ASSERT_TRUE(Shows(117)) << Trace();  // and WxQuorlanServer: code 5

    EXPECT_EQ(RunProgram({kHistbase, "-endtask"}), 0);
    EXPECT_EQ(WaitChild(histbase_, 30000), 0);
    ASSERT_TRUE(Shows(116)) << Trace();
    EXPECT_EQ(RunProgram({kDirhost, "-endtask"}), 0);
    EXPECT_EQ(WaitChild(dirhost_, 30000), 0);
    ASSERT_TRUE(Shows(112)) << Trace();

    // Every change shows once, in order: the start icon, then one icon per state.
    EXPECT_EQ(Trace(), "icon 111\nicon 112\nicon 116\nicon 117\nicon 116\nicon 112\n");
    EXPECT_EQ(RunProgram({kTraymon, "-endtask"}), 0);
    EXPECT_EQ(WaitChild(traymon_, 10000), 0);
    EXPECT_EQ(readFile(root_.path() + "/traymon.out"), "");
}

}  // namespace
}  // namespace wxtest
