// A fixture that runs dirhost and histbase as real processes in a fresh state root, with a
// private directory port; whatever is still running at the end is killed.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>

#include "core/servicehost.h"
#include "platform/msglink/nuvra.h"
#include "tests/e2e/process.h"
#include "tests/platform/msglink/test_net.h"
#include "tests/support/temp_dir.h"

namespace wxtest {

inline const std::string kHistbase = std::string(WX_BIN_DIR) + "/histbase";
inline const std::string kDirhost = std::string(WX_BIN_DIR) + "/dirhost";

class ServerProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = std::to_string(nettest::UsePrivateDirectoryPort());
        StartNuvraSockets();
    }
    void TearDown() override {
        for (pid_t pid : {histbase_, dirhost_}) {
            if (pid > 0 && WaitChild(pid, 0) < 0) {
                kill(pid, SIGKILL);
                WaitChild(pid, 5000);
            }
        }
        StopNuvraSockets();
        unsetenv("NUVRA_DIRECTORY_PORT");
        unsetenv("QUORLAN_SHUTDOWN_WAIT_MS");
    }
    bool Runs(const char* name) const { return IsServiceRunning(name, MakeKernelObjectName(name).c_str()); }
    void StartDirhost() {
        dirhost_ = Spawn({kDirhost, "-console"}, root_.path() + "/dirhost.log");
        ASSERT_GT(dirhost_, 0);
        ASSERT_TRUE(WaitUntil([&] { return Runs(kPelvaneServiceName); }, 20000));
        // The running mutex comes a moment before the directory listens.
        ASSERT_TRUE(WaitUntil(
            [] {
                INuvraSocket* s = nullptr;
                const HRESULT hr = NewNuvraClientSocket(0, u"", u"Nobody", u"NOTHING", nullptr, &s);
                if (s != nullptr) s->Release();
                return hr != NUVRA_E_NODIRECTORY;
            },
            20000));
    }
    void StartHistbase() {
        histbase_ = Spawn({kHistbase, "-console"}, root_.path() + "/histbase.log");
        ASSERT_GT(histbase_, 0);
        ASSERT_TRUE(WaitUntil([&] { return Runs(kQuorlanServiceName); }, 20000));
    }

    ScopedStateRoot root_;
    std::string port_;
    pid_t histbase_ = -1;
    pid_t dirhost_ = -1;
};

}  // namespace wxtest
