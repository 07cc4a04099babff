// A fixture that runs dirhost and histbase as real processes in a fresh state root, with a
// private directory port; whatever is still running at the end is killed.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/servicehost.h"
#include "platform/msglink/nuvra.h"
#include "tests/e2e/process.h"
#include "tests/platform/msglink/test_net.h"
#include "tests/support/temp_dir.h"

namespace wxtest {

inline const std::string kHistbase = std::string(WX_BIN_DIR) + "/histbase";
inline const std::string kDirhost = std::string(WX_BIN_DIR) + "/dirhost";
inline const std::string kQcli = std::string(WX_BIN_DIR) + "/qcli";

// Whether the directory of the machine at the address (network byte order) takes
// connections on its port. dirhost holds its running mutex a moment before it listens, so
// a test that talks to the directory itself waits for this, not only for the mutex.
inline bool DirectoryListens(in_addr address = nettest::Loopback()) {
    const char* port = std::getenv("NUVRA_DIRECTORY_PORT");
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port ? static_cast<u16>(std::atoi(port)) : u16{27100});
    sa.sin_addr = address;
    const bool listens = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return listens;
}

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
        ASSERT_TRUE(WaitUntil([&] { return Runs(kPelvaneServiceName) && DirectoryListens(); }, 20000));
    }
    void StartHistbase() {
        histbase_ = Spawn({kHistbase, "-console"}, root_.path() + "/histbase.log");
        ASSERT_GT(histbase_, 0);
        ASSERT_TRUE(WaitUntil([&] { return Runs(kQuorlanServiceName); }, 20000));
        // Its running mutex comes a moment before its advertisement in the directory; a
        // client started right away could find no server yet.
        ASSERT_EQ(RunProgram({kQcli, "wait-ready", "30"}), 0);
    }

    ScopedStateRoot root_;
    std::string port_;
    pid_t histbase_ = -1;
    pid_t dirhost_ = -1;
};

// Both programs running, with the database folder of the test in the state root; histbase
// waits a short while for its clients when told to end, and the client programs still
// running at the end are killed.
class DatabaseProcesses : public ServerProcesses {
protected:
    void SetUp() override {
        ServerProcesses::SetUp();
        setenv("QUORLAN_SHUTDOWN_WAIT_MS", "3000", 1);
        folder_ = root_.path() + "/db1";
        StartDirhost();
        if (HasFatalFailure()) return;
        StartHistbase();
    }
    void TearDown() override {
        for (pid_t p : clients_)
            if (p > 0 && WaitChild(p, 0) < 0) {
                kill(p, SIGKILL);
                WaitChild(p, 5000);
            }
        ServerProcesses::TearDown();
    }
    // Starts a client program with its output in `out`; killed at the end when still running.
    pid_t SpawnClient(const std::vector<std::string>& argv, const std::string& out) {
        const pid_t p = Spawn(argv, out);
        clients_.push_back(p);
        return p;
    }
    // Ends histbase the way its service manager does and waits for it to exit cleanly.
    void StopHistbase() {
        ASSERT_EQ(RunProgram({kHistbase, "-endtask"}), 0);
        ASSERT_EQ(WaitChild(histbase_, 30000), 0);
        histbase_ = -1;
    }

    std::string folder_;
    std::vector<pid_t> clients_;  // the client programs started, in order
};

}  // namespace wxtest
