// A directory that restarts under running services: dirhost is killed and started again,
// and every service that had advertised (histbase and a second advertising process) is
// found through the new directory without being restarted itself.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/msglink/directory.h"
#include "tests/e2e/process.h"
#include "tests/e2e/server_processes.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string kQcli = std::string(WX_BIN_DIR) + "/qcli";
const std::string kEcho = std::string(WX_BIN_DIR) + "/wx_fixture_echo";
const char* const kPingReply = "reply: 01 00 00 00 fe 00 02";

class DirectoryRestart : public wxtest::ServerProcesses {
protected:
    void TearDown() override {
        if (echo_ > 0 && wxtest::WaitChild(echo_, 0) < 0) {
            kill(echo_, SIGKILL);
            wxtest::WaitChild(echo_, 5000);
        }
        ServerProcesses::TearDown();
    }
    // qcli's output for one PING through the directory, and whether it exited with 0.
    bool Ping(std::string* out) {
        const std::string file = root_.path() + "/qcli.out";
        const int status = wxtest::RunProgram({kQcli, "ping"}, file);
        *out = wxtest::readFile(file);
        return status == 0;
    }
    std::vector<std::string> Listed() {
        std::vector<msglink::ServiceEntry> entries;
        std::vector<std::string> names;
        if (msglink::DirectoryList("", entries) != S_OK) return names;
        for (const auto& e : entries) names.push_back(e.instance + "/" + e.type);
        return names;
    }
    pid_t echo_ = -1;
};

TEST_F(DirectoryRestart, ServicesAdvertiseAgainAndQcliReachesHistbase) {
    StartDirhost();
    StartHistbase();
    echo_ = wxtest::Spawn({kEcho, "Probe", "PROBE"}, root_.path() + "/echo.log");
    ASSERT_GT(echo_, 0);
    ASSERT_TRUE(wxtest::WaitUntil([&] { return Listed().size() == 2; }, 20000));
    std::string out;
    ASSERT_TRUE(Ping(&out)) << out;
    EXPECT_NE(out.find(kPingReply), std::string::npos) << out;

    for (int restart = 0; restart < 2; ++restart) {
        kill(dirhost_, SIGKILL);
        ASSERT_EQ(wxtest::WaitChild(dirhost_, 20000), 128 + SIGKILL);
        dirhost_ = -1;
        EXPECT_FALSE(Ping(&out)) << "no directory, yet: " << out;
        StartDirhost();
        // Each service comes back on its own, within the back-off of its retries.
        ASSERT_TRUE(wxtest::WaitUntil(
            [&] {
                auto names = Listed();
                std::sort(names.begin(), names.end());
                return names == std::vector<std::string>{"Probe/PROBE", "Quorlan/QUORLAN"};
            },
            30000))
            << "restart " << restart;
        ASSERT_TRUE(Ping(&out)) << "restart " << restart << ": " << out;
        EXPECT_NE(out.find(kPingReply), std::string::npos) << out;
    }
    // Both still run: nothing was restarted but the directory.
    EXPECT_LT(wxtest::WaitChild(histbase_, 0), 0);
    EXPECT_LT(wxtest::WaitChild(echo_, 0), 0);
}

}  // namespace
