// The tray program against the real service layer and as a real process, each case in a
// fresh state root: starting and stopping an installed dirhost through the menu's commands,
// stopping a console-mode one through its window, the single instance, "-endtask", and the
// refusals without a display or a notification area.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "core/servicehost.h"
#include "platform/os/window_endpoint.h"
#include "platform/ui/ui_types.h"
#include "tests/e2e/process.h"
#include "tests/platform/msglink/test_net.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"
#include "tests/traymon/fake_tray.h"
#include "traymon/tray_controller.h"
#include "traymon/tray_resources.h"
#include "traymon/tray_services.h"

namespace traymon {
namespace {

const std::string kBin = WX_BIN_DIR;
const std::string kTraymon = kBin + "/traymon";
const std::string kDirhost = kBin + "/dirhost";

bool PelvaneRuns() { return IsServiceRunning(kPelvaneServiceName, ServiceKernelObjectName(kPelvane).c_str()); }

class TraymonSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("NUVRA_DIRECTORY_PORT", std::to_string(nettest::FreePort()).c_str(), 1);
    }
    void TearDown() override {
        for (pid_t pid : pids_) {
            if (pid > 0 && wxtest::WaitChild(pid, 0) < 0) {
                kill(pid, SIGKILL);
                wxtest::WaitChild(pid, 5000);
            }
        }
        // A service started by the manager is no child of ours: stop it through the layer.
        if (PelvaneRuns()) wxtest::RunProgram({kDirhost, "-stop", "-quiet"});
        unsetenv("NUVRA_DIRECTORY_PORT");
    }
    pid_t Spawn(const std::vector<std::string>& argv, const std::string& out = "") {
        pid_t pid = wxtest::Spawn(argv, out);
        pids_.push_back(pid);
        return pid;
    }
    wxtest::ScopedStateRoot root_;
    std::vector<pid_t> pids_;
    SystemTrayServices services_{kBin};
    testing::FakeWindow window_;
    testing::FakePrompter prompter_;
    TrayController tray_{services_, window_, prompter_};
};

TEST_F(TraymonSystemTest, MenuStartsAndStopsAnInstalledService) {
    ASSERT_EQ(wxtest::RunProgram({kDirhost, "-install", "-manual", "-quiet"}), 0);
    EXPECT_EQ(tray_.StateCode(), 0);
    EXPECT_TRUE(tray_.MenuItemStates()[ID_PELVANE_START]);
    tray_.OnCommand(ID_PELVANE_START);
    ASSERT_TRUE(wxtest::WaitUntil(PelvaneRuns, 20000));
    EXPECT_EQ(tray_.StateCode(), 4);
    EXPECT_FALSE(tray_.MenuItemStates()[ID_PELVANE_START]);
    tray_.OnCommand(ID_PELVANE_STOP);
    EXPECT_TRUE(wxtest::WaitUntil([] { return !PelvaneRuns(); }, 20000));
    EXPECT_EQ(tray_.StateCode(), 0);
}

TEST_F(TraymonSystemTest, StopEndsAConsoleModeInstanceThroughItsWindow) {
    pid_t dirhost = Spawn({kDirhost, "-console"}, root_.path() + "/dirhost.out");
    ASSERT_TRUE(wxtest::WaitUntil(PelvaneRuns, 20000));
    tray_.OnCommand(ID_PELVANE_STOP);  // not installed: only the window ends it
    EXPECT_EQ(wxtest::WaitChild(dirhost, 20000), 0);
    EXPECT_FALSE(PelvaneRuns());
}

TEST_F(TraymonSystemTest, WithoutServiceManagerTheInstalledProgramIsRunByItsPath) {
    services_.RunCommandLine("dirhost", "-win95");
    ASSERT_TRUE(wxtest::WaitUntil(PelvaneRuns, 20000));
    services_.RunCommandLine("dirhost", "-endtask");
    EXPECT_TRUE(wxtest::WaitUntil([] { return !PelvaneRuns(); }, 20000));
}

TEST_F(TraymonSystemTest, HostApplicationIsSeenByItsWindowClass) {
    EXPECT_FALSE(services_.IsHostApplicationRunning());
    // The host application's main window, whatever its title.
    wxos::WNDCLASSA wc;
    wc.lpfnWndProc = wxos::DefWindowProcA;
    wc.lpszClassName = kHostWindowClass;
    ASSERT_TRUE(wxos::RegisterClassA(&wc));
    const wxos::HWND host = wxos::CreateWindowA(kHostWindowClass, "Wendrax");
    ASSERT_NE(host, 0u);
    EXPECT_TRUE(services_.IsHostApplicationRunning());
    // So the quit command asks its question even though no service runs.
    prompter_.answer = wxui::Answer::No;
    tray_.OnCommand(ID_QUIT);
    ASSERT_EQ(prompter_.asked.size(), 1u);
    EXPECT_EQ(prompter_.asked[0].text, kHostRunningText);
    EXPECT_TRUE(window_.quits.empty());
    wxos::DestroyWindow(host);
    EXPECT_FALSE(services_.IsHostApplicationRunning());
}

TEST_F(TraymonSystemTest, SingleInstanceAndEndTask) {
    const std::string trace = root_.path() + "/trace";
    setenv("WENDRAX_TRAYMON_TRACE", trace.c_str(), 1);
    // A desktop session has its runtime folder (without it the toolkit says so).
    const std::string runtime = root_.path() + "/runtime";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    pid_t first = Spawn({kTraymon}, root_.path() + "/first.out");
    ASSERT_TRUE(wxtest::WaitUntil([&] { return wxtest::readFile(trace).find("icon 112\n") != std::string::npos; },
                                  20000));
    EXPECT_EQ(wxtest::readFile(trace), "icon 111\nicon 112\n");
    // A second instance leaves at once and silently.
    const std::string secondOut = root_.path() + "/second.out";
    EXPECT_EQ(wxtest::RunProgram({kTraymon}, secondOut), 0);
    EXPECT_EQ(wxtest::readFile(secondOut), "");
    unsetenv("WENDRAX_TRAYMON_TRACE");
    unsetenv("XDG_RUNTIME_DIR");
    // "-endtask" (any case) returns once the instance has released its mutex, its last
    // step before it returns from main.
    EXPECT_EQ(wxtest::RunProgram({kTraymon, "-EndTask"}), 0);
    EXPECT_EQ(wxtest::WaitChild(first, 10000), 0);
    // With no instance it returns at once.
    EXPECT_EQ(wxtest::RunProgram({kTraymon, "-endtask"}), 0);
}

TEST_F(TraymonSystemTest, TerminationSignalEndsTheInstanceCleanly) {
    setenv("WENDRAX_TRAYMON_TRACE", (root_.path() + "/trace").c_str(), 1);
    pid_t pid = Spawn({kTraymon});
    unsetenv("WENDRAX_TRAYMON_TRACE");
    ASSERT_TRUE(wxtest::WaitUntil(
        [&] { return wxtest::readFile(root_.path() + "/trace").find("icon 112") != std::string::npos; }, 20000));
    kill(pid, SIGTERM);
    EXPECT_EQ(wxtest::WaitChild(pid, 20000), 0);
}

TEST_F(TraymonSystemTest, CommandLinesAndRefusals) {
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        std::vector<std::pair<const char*, const char*>> env;  // null value: unset
        int exit;
        const char* says;
    };
    const Case cases[] = {
        {"no display", {kTraymon}, {{"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", nullptr}, {"QT_QPA_PLATFORM", nullptr}},
         1, "traymon: no system tray available: no display"},
        {"unreachable display", {kTraymon}, {{"DISPLAY", ":8917"}, {"WAYLAND_DISPLAY", nullptr}, {"QT_QPA_PLATFORM", nullptr}},
         1, "traymon: no system tray available"},
        {"no notification area", {kTraymon}, {{"QT_QPA_PLATFORM", "offscreen"}}, 1,
         "traymon: no system tray available"},
        {"help", {kTraymon, "--help"}, {}, 0, "usage: traymon [-endtask]"},
        {"unwritable trace", {kTraymon}, {{"WENDRAX_TRAYMON_TRACE", "/nonexistent/trace"}}, 1,
         "traymon: cannot write the trace file /nonexistent/trace: No such file or directory"},
        {"unusable state root", {kTraymon}, {{"WENDRAX_TRAYMON_TRACE", "/dev/null"}, {"WENDRAX_ROOT", "/dev/null/root"}},
         1, "traymon: cannot create the window \"WendraxServiceManager\": "},
        {"unknown argument", {kTraymon, "-start"}, {}, 2, "traymon: unknown argument '-start'"},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, std::string>> saved;
        for (const auto& [name, value] : c.env) {
            if (const char* old = std::getenv(name)) saved.emplace_back(name, old);
            if (value != nullptr)
                setenv(name, value, 1);
            else
                unsetenv(name);
        }
        const std::string out = root_.path() + "/out";
        EXPECT_EQ(wxtest::RunProgram(c.argv, out), c.exit) << c.what;
        EXPECT_NE(wxtest::readFile(out).find(c.says), std::string::npos) << c.what << ": " << wxtest::readFile(out);
        for (const auto& [name, value] : c.env) unsetenv(name);
        for (const auto& [name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
    }
}

}  // namespace
}  // namespace traymon
