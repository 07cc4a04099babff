// The README's run command, scripts/run.sh, on the programs of this build: it starts dirhost
// and histbase in console mode under its state root, the protocol client reaches the server
// through the directory, and an interrupt (Ctrl-C) stops both; a server that cannot start
// ends the script with a failure instead of leaving it waiting.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/servicehost.h"
#include "platform/os/message_box.h"
#include "tests/e2e/process.h"
#include "tests/platform/msglink/test_net.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string kScript = std::string(WX_SOURCE_DIR) + "/scripts/run.sh";
const std::string kQcli = std::string(WX_BIN_DIR) + "/qcli";

// A loopback socket bound to a port the system picked; listening when asked.
int BoundSocket(bool listening, u16& port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (listening) listen(fd, 4);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

bool Gone(pid_t pid) {
    return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH;
}

class RunScript : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("WX_RUN_BIN", WX_BIN_DIR, 1);
        unsetenv("WENDRAX_DATA");
    }
    void TearDown() override {
        // Whatever a failed case left running.
        for (pid_t pid : {script_, dirhost_, histbase_})
            if (pid > 0 && !Gone(pid)) kill(pid, SIGKILL);
        if (script_ > 0) wxtest::WaitChild(script_, 5000);
        unsetenv("WX_RUN_BIN");
        unsetenv("NUVRA_DIRECTORY_PORT");
    }
    void UsePort(u16 port) {
        port_ = std::to_string(port);
        setenv("NUVRA_DIRECTORY_PORT", port_.c_str(), 1);
    }
    std::string Output() const { return wxtest::readFile(root_.path() + "/run.out"); }
    bool Said(const std::string& text) const { return Output().find(text) != std::string::npos; }
    void StartScript() {
        script_ = wxtest::Spawn({"/bin/bash", kScript}, root_.path() + "/run.out");
        ASSERT_GT(script_, 0);
        ASSERT_TRUE(wxtest::WaitUntil([&] { return Said("histbase pid "); }, 30000)) << Output();
        const std::string out = Output();
        const size_t at = out.find("run.sh: dirhost pid ");
        ASSERT_NE(at, std::string::npos) << out;
        int d = 0, h = 0;
        ASSERT_EQ(std::sscanf(out.c_str() + at, "run.sh: dirhost pid %d, histbase pid %d", &d, &h),
                  2)
            << out;
        dirhost_ = d;
        histbase_ = h;
    }
    bool Runs(const char* name) const {
        return IsServiceRunning(name, MakeKernelObjectName(name).c_str());
    }

    wxtest::ScopedStateRoot root_;
    std::string port_;
    pid_t script_ = -1, dirhost_ = -1, histbase_ = -1;
};

TEST_F(RunScript, StartsBothServersAndStopsThemOnInterrupt) {
    UsePort(nettest::FreePort());
    StartScript();
    ASSERT_TRUE(wxtest::WaitUntil([&] { return Said("run.sh: ready"); }, 60000)) << Output();
    EXPECT_TRUE(
        Said("run.sh: state root " + root_.path() + ", data folder " + root_.path() + "/data\n"));
    struct stat st {};
    EXPECT_EQ(stat((root_.path() + "/data").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(Runs(kPelvaneServiceName));
    EXPECT_TRUE(Runs(kQuorlanServiceName));

    // The protocol client finds the server through the directory.
    const std::string clientOut = root_.path() + "/qcli.out";
    ASSERT_EQ(wxtest::RunProgram({kQcli, "list", "ping"}, clientOut), 0);
    const std::string client = wxtest::readFile(clientOut);
    EXPECT_EQ(client.rfind("service: Quorlan QUORLAN Wendrax 2.00.00 ", 0), 0u) << client;
    EXPECT_NE(client.find("\nreply: 01 00 00 00 fe 00 02\n"), std::string::npos) << client;

    // A second run.sh in the same state root is refused, and the first runs on.
    const std::string secondOut = root_.path() + "/second.out";
    EXPECT_EQ(wxtest::RunProgram({"/bin/bash", kScript}, secondOut), 1);
    EXPECT_NE(wxtest::readFile(secondOut).find("run.sh: another run.sh already runs in the state root " +
                                               root_.path()),
              std::string::npos)
        << wxtest::readFile(secondOut);
    EXPECT_EQ(wxtest::readFile(secondOut).find("run.sh: ready"), std::string::npos);
    EXPECT_TRUE(Runs(kQuorlanServiceName));
    EXPECT_FALSE(Gone(histbase_));

    ASSERT_EQ(kill(script_, SIGINT), 0);
    EXPECT_EQ(wxtest::WaitChild(script_, 60000), 0) << Output();
    script_ = -1;
    const std::string out = Output();
    const size_t server = out.find("run.sh: stopping histbase\n");
    const size_t directory = out.find("run.sh: stopping dirhost\n");
    ASSERT_NE(server, std::string::npos) << out;
    ASSERT_NE(directory, std::string::npos) << out;
    EXPECT_LT(server, directory) << "the server leaves the directory before the directory goes";
    EXPECT_TRUE(Said("run.sh: histbase waits for its connected clients to close, at most 240 s; Ctrl-C again "
                     "stops at once\n"))
        << out;
    EXPECT_NE(out.find("run.sh: stopped\n"), std::string::npos) << out;
    EXPECT_TRUE(Gone(dirhost_));
    EXPECT_TRUE(Gone(histbase_));
    EXPECT_FALSE(Runs(kPelvaneServiceName));
    EXPECT_FALSE(Runs(kQuorlanServiceName));
    EXPECT_EQ(wxtest::readFile(wxos::MessageBoxLogPath()), "");
}

TEST_F(RunScript, ServerThatCannotStartEndsTheScript) {
    // Something else listens on the directory's port, so dirhost cannot run the directory
    // and histbase finds no directory service.
    u16 port = 0;
    const int squatter = BoundSocket(true, port);
    UsePort(port);
    StartScript();
    EXPECT_EQ(wxtest::WaitChild(script_, 60000), 1) << Output();
    script_ = -1;
    close(squatter);
    EXPECT_TRUE(Said("run.sh: a server ended by itself; stopping the other\n")) << Output();
    EXPECT_TRUE(Said("run.sh: stopped\n")) << Output();
    EXPECT_FALSE(Said("run.sh: ready")) << Output();
    EXPECT_NE(
        wxtest::readFile(wxos::MessageBoxLogPath()).find("\tCould not start Wendrax Pelvane\n"),
        std::string::npos);
    EXPECT_TRUE(Gone(dirhost_));
    EXPECT_TRUE(Gone(histbase_));
    EXPECT_FALSE(Runs(kQuorlanServiceName));
}

// The programs' endpoints are sockets below the state root; a root too long for them is
// refused with a reason before anything starts.
TEST_F(RunScript, RefusesAStateRootTooLongForItsSockets) {
    const std::string tooLong = root_.path() + "/" + std::string(100, 'r');
    setenv("WENDRAX_ROOT", tooLong.c_str(), 1);
    const int status = wxtest::RunProgram({"/bin/bash", kScript}, root_.path() + "/run.out");
    setenv("WENDRAX_ROOT", root_.path().c_str(), 1);
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(Said("is too long for the sockets below it")) << Output();
    EXPECT_FALSE(Said("pid ")) << Output();
    EXPECT_NE(access(tooLong.c_str(), F_OK), 0) << "nothing was made";
}

}  // namespace
