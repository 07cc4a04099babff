// histbase's service body through real processes: it waits for the directory, refuses a
// second instance, answers a ping through the directory, refuses to run beside another
// "Quorlan" advertisement, and waits for its last connection at shutdown.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/serial_buffer.h"
#include "core/servicehost.h"
#include "platform/msglink/nuvra.h"
#include "platform/os/message_box.h"
#include "platform/os/service_manager.h"
#include "tests/e2e/process.h"
#include "tests/e2e/server_processes.h"
#include "tests/platform/msglink/test_net.h"
#include "tests/platform/msglink/test_objects.h"
#include "tests/support/temp_dir.h"

namespace {

using wxtest::kDirhost;
using wxtest::kHistbase;

// A publisher that accepts nobody, for squatting on the server's name.
class IdlePublisher final : public nettest::StackObject<INuvraPublisher> {
public:
    HRESULT CreateReceiver(INuvraSocket*, INuvraSocketReceiver** r) override {
        *r = nullptr;
        return E_FAIL;
    }
    HRESULT Reserved() override { return 0; }
};

class Histbase : public wxtest::ServerProcesses {
protected:
    std::string Log() const { return wxtest::readFile(wxos::MessageBoxLogPath()); }
    // A client connection to the server, found through the directory.
    INuvraSocket* Connect() {
        INuvraSocket* s = nullptr;
        wxtest::WaitUntil([&] { return NewNuvraClientSocket(0, u"", u"Quorlan", u"QUORLAN", nullptr, &s) == 0; }, 20000);
        return s;
    }
    // PING: u32 id, code 253; the reply is id, 254, status 0 and the byte 2.
    std::string Ping(INuvraSocket* s) {
        SerialBuffer request;
        request.AppendLE<u32>(0x11223344u);
        request.AppendLE<u8>(253);
        if (s->Send(&request, 5000) != 0) return "send failed";
        SerialBuffer reply;
        if (s->Receive(&reply, 10000) != 0) return "no reply";
        return std::string(reinterpret_cast<const char*>(reply.Data()), reply.Size());
    }
};

TEST_F(Histbase, GivesUpWithoutTheDirectoryService) {
    const auto started = std::chrono::steady_clock::now();
    histbase_ = wxtest::Spawn({kHistbase, "-console"}, root_.path() + "/histbase.log");
    ASSERT_GT(histbase_, 0);
    EXPECT_EQ(wxtest::WaitChild(histbase_, 30000), kServiceExitNoDirectory);
    // About fifty probes a tenth of a second apart.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4000));
    EXPECT_FALSE(Runs(kQuorlanServiceName));
    EXPECT_TRUE(Log().empty());  // no box: the terminal's one line says it
    EXPECT_EQ(wxtest::readFile(root_.path() + "/histbase.log"),
              "histbase: no service directory runs in the state root " + root_.path() + " (start dirhost first)\n");
}

// Started as a service without a directory, the server gives up; "-start" waits for that and
// says why, from the service's own output.
TEST_F(Histbase, StartWithoutTheDirectorySaysWhy) {
    ASSERT_EQ(wxtest::RunProgram({kHistbase, "-install", "-manual", "-quiet"}), 0);
    const std::string out = root_.path() + "/start.out";
    EXPECT_EQ(wxtest::RunProgram({kHistbase, "-start"}, out), kServiceExitFailed);
    EXPECT_EQ(wxtest::readFile(out),
              "histbase: Wendrax Quorlan Server stopped while it started (exit code 0): histbase: no service "
              "directory runs in the state root " + root_.path() + " (start dirhost first)\n");
    EXPECT_EQ(wxtest::RunProgram({kHistbase, "-remove", "-quiet"}), 0);
}

// The server waits for the directory service before it takes its running mutex, and goes
// on once the directory comes within the wait.
TEST_F(Histbase, WaitsForTheDirectoryServiceBeforeAnythingElse) {
    histbase_ = wxtest::Spawn({kHistbase, "-console"}, root_.path() + "/histbase.log");
    ASSERT_GT(histbase_, 0);
    EXPECT_FALSE(wxtest::WaitUntil([&] { return Runs(kQuorlanServiceName); }, 500));
    StartDirhost();
    ASSERT_TRUE(wxtest::WaitUntil([&] { return Runs(kQuorlanServiceName); }, 20000));
    INuvraSocket* s = Connect();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Ping(s), std::string("\x44\x33\x22\x11\xFE\x00\x02", 7));
    s->Close();
    s->Release();
}

TEST_F(Histbase, AnswersAPingThroughTheDirectoryAndRefusesASecondInstance) {
    StartDirhost();
    StartHistbase();
    INuvraSocket* s = Connect();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Ping(s), std::string("\x44\x33\x22\x11\xFE\x00\x02", 7));

    EXPECT_EQ(wxtest::RunProgram({kHistbase, "-console"}), kServiceExitAlreadyRunning);  // ends at once, no box
    EXPECT_TRUE(Log().empty());
    EXPECT_EQ(Ping(s), std::string("\x44\x33\x22\x11\xFE\x00\x02", 7));  // the first one serves on
    s->Close();
    s->Release();

    EXPECT_EQ(wxtest::RunProgram({kHistbase, "-endtask"}), 0);
    EXPECT_EQ(wxtest::WaitChild(histbase_, 20000), 0);
    EXPECT_FALSE(Runs(kQuorlanServiceName));
    INuvraSocket* gone = nullptr;
    EXPECT_EQ(NewNuvraClientSocket(0, u"", u"Quorlan", u"QUORLAN", nullptr, &gone), NUVRA_E_NOTADVERTISED);
}

TEST_F(Histbase, RefusedAdvertisementStopsTheServer) {
    StartDirhost();
    IdlePublisher squatter;
    IUnknown* adv = nullptr;
    ASSERT_EQ(AdvertiseNuvraService(u"quorlan", u"Quorlan", u"Other", u"1", 0, 0, &squatter, &adv), 0);
    histbase_ = wxtest::Spawn({kHistbase, "-console"}, root_.path() + "/histbase.log");
    ASSERT_GT(histbase_, 0);
    EXPECT_EQ(wxtest::WaitChild(histbase_, 30000), kServiceExitFailed);
    EXPECT_NE(Log().find("\tWendrax Services\t"), std::string::npos);
    EXPECT_NE(Log().find("\tWendrax Quorlan Server was not loaded.\n"), std::string::npos);
    EXPECT_FALSE(Runs(kQuorlanServiceName));  // the mutex was given back
    adv->Release();
}

// As a service, the refusal ends the service with the service-specific code 1.
TEST_F(Histbase, RefusedAdvertisementEndsTheServiceWithItsCode) {
    StartDirhost();
    IdlePublisher squatter;
    IUnknown* adv = nullptr;
    ASSERT_EQ(AdvertiseNuvraService(u"Quorlan", u"QUORLAN", u"Other", u"1", 0, 0, &squatter, &adv), 0);
    ASSERT_EQ(wxtest::RunProgram({kHistbase, "-install", "-manual", "-quiet"}), 0);
    // "-start" waits and sees the service stop again, with its code and its message.
    const std::string out = root_.path() + "/start.out";
    ASSERT_EQ(wxtest::RunProgram({kHistbase, "-start"}, out), kServiceExitFailed);
    EXPECT_EQ(wxtest::readFile(out),
              "histbase: Wendrax Quorlan Server stopped while it started (exit code 1066/1): Wendrax Services: "
              "Wendrax Quorlan Server was not loaded.\n");
    wxos::SERVICE_STATUS s;
    auto query = [&] {
        wxos::SC_HANDLE m = wxos::OpenSCManagerA(nullptr, nullptr, wxos::SC_MANAGER_CONNECT);
        wxos::SC_HANDLE h = wxos::OpenServiceA(m, kQuorlanServiceName, wxos::SERVICE_QUERY_STATUS);
        const bool ok = h != nullptr && wxos::QueryServiceStatus(h, &s);
        if (h != nullptr) wxos::CloseServiceHandle(h);
        wxos::CloseServiceHandle(m);
        return ok;
    };
    ASSERT_TRUE(wxtest::WaitUntil([&] { return query() && s.dwCurrentState == wxos::SERVICE_STOPPED; }, 30000));
    EXPECT_EQ(s.dwWin32ExitCode, 1066u);
    EXPECT_EQ(s.dwServiceSpecificExitCode, 1u);
    EXPECT_NE(Log().find("\tWendrax Quorlan Server was not loaded.\n"), std::string::npos);
    EXPECT_FALSE(Runs(kQuorlanServiceName));
    adv->Release();
}

TEST_F(Histbase, StopWaitsForTheLastConnectionAtMostTheShutdownWait) {
    setenv("QUORLAN_SHUTDOWN_WAIT_MS", "1500", 1);
    StartDirhost();
    StartHistbase();
    INuvraSocket* s = Connect();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Ping(s), std::string("\x44\x33\x22\x11\xFE\x00\x02", 7));
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_EQ(wxtest::RunProgram({kHistbase, "-endtask"}), 0);
    EXPECT_EQ(wxtest::WaitChild(histbase_, 30000), 0);
    // The client stayed connected, so the server waited for it until the wait ran out.
    EXPECT_GE(std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds(1400));
    SerialBuffer after;
    EXPECT_NE(s->Receive(&after, 10000), 0);  // the connection was cut at the end
    s->Release();
}

// On stop the server leaves the directory at once, then waits for its last connection and
// ends as soon as that one goes (long before the shutdown wait runs out).
TEST_F(Histbase, StopWithdrawsFirstAndEndsWhenTheLastConnectionGoes) {
    setenv("QUORLAN_SHUTDOWN_WAIT_MS", "120000", 1);
    StartDirhost();
    StartHistbase();
    INuvraSocket* s = Connect();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Ping(s), std::string("\x44\x33\x22\x11\xFE\x00\x02", 7));
    EXPECT_EQ(wxtest::RunProgram({kHistbase, "-endtask"}), 0);
    // A lookup made before the withdrawal connects; that connection is let go at once, so
    // only the first client keeps the server waiting.
    EXPECT_TRUE(wxtest::WaitUntil(
        [&] {
            INuvraSocket* other = nullptr;
            const HRESULT hr = NewNuvraClientSocket(0, u"", u"Quorlan", u"QUORLAN", nullptr, &other);
            if (other != nullptr) {
                other->Close();
                other->Release();
            }
            return hr == NUVRA_E_NOTADVERTISED;
        },
        20000));
    EXPECT_EQ(wxtest::WaitChild(histbase_, 0), -1) << "still waiting for the client";
    EXPECT_EQ(Ping(s), std::string("\x44\x33\x22\x11\xFE\x00\x02", 7)) << "and still serving it";
    s->Close();
    s->Release();
    EXPECT_EQ(wxtest::WaitChild(histbase_, 20000), 0);
    EXPECT_FALSE(Runs(kQuorlanServiceName));
}

TEST_F(Histbase, RunsAsAServiceAfterTheDirectoryService) {
    ASSERT_EQ(wxtest::RunProgram({kDirhost, "-install", "-auto", "-quiet"}), 0);
    ASSERT_EQ(wxtest::RunProgram({kHistbase, "-install", "-auto", "-quiet"}), 0);
    ASSERT_EQ(wxtest::RunProgram({kDirhost, "-start"}), 0);
    ASSERT_EQ(wxtest::RunProgram({kHistbase, "-start"}), 0);
    ASSERT_TRUE(wxtest::WaitUntil([&] { return Runs(kQuorlanServiceName); }, 20000));
    INuvraSocket* s = Connect();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Ping(s), std::string("\x44\x33\x22\x11\xFE\x00\x02", 7));
    s->Close();
    s->Release();
    ASSERT_EQ(wxtest::RunProgram({kHistbase, "-remove", "-quiet"}), 0);
    ASSERT_EQ(wxtest::RunProgram({kDirhost, "-remove", "-quiet"}), 0);
    EXPECT_TRUE(wxtest::WaitUntil([&] { return !Runs(kQuorlanServiceName) && !Runs(kPelvaneServiceName); }, 20000));
    EXPECT_TRUE(Log().empty());
}

}  // namespace
