/*
 * Registers, creates, finds, posts to and destroys windows, first inside the test process and then
 * across processes, against a fixture program started with fork and exec. In-process window
 * procedures record what they receive in globals shared by the tests, so a test clears the list
 * before it creates its window. The fixture program writes its messages to a log under the state
 * root, which the tests compare as text once the process has ended. The last test covers message
 * boxes, which need no user and end up on standard error and in a log file.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/last_error.h"
#include "platform/os/message_box.h"
#include "platform/os/window_endpoint.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

using namespace wxos;

namespace {

const std::string FIXTURE = std::string(WX_BIN_DIR) + "/wx_service_fixture";

// Has no lock: the worker thread only posts, and the procedure runs on the test's own thread,
// during creation, dispatch and destruction.
std::vector<MSG> g_seen;
HWND g_createdAs = 0;

LRESULT recordingProc(HWND w, u32 message, u64 wParam, i64 lParam) {
    if (message == WM_CREATE) g_createdAs = w;
    g_seen.push_back(MSG{w, message, wParam, lParam});
    return 0;
}

// Returning -1 from WM_CREATE refuses the window, so CreateWindowA has to give 0.
LRESULT refusingProc(HWND, u32 message, u64, i64) { return message == WM_CREATE ? -1 : 0; }

// A window fixture process: "window <class> <title>".
class WindowProcess {
public:
    // The root serves only to find the log. It is not passed to the child, so it must already be
    // the state root in force when the object is made.
    WindowProcess(const std::string& root, const char* cls, const char* title) : root_(root) {
        pid_ = fork();
        if (pid_ == 0) {
            execl(FIXTURE.c_str(), FIXTURE.c_str(), "window", cls, title, static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit skips the exit handlers and stdio buffers copied
            // from the parent, and the code 98 shows up in wait().
            _exit(98);
        }
    }
    ~WindowProcess() {
        // After wait() the pid is -1, and kill(-1, SIGKILL) would hit every process the user may
        // signal, so the guard must stay.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::string log() const { return wxtest::readFile(root_ + "/fixture-window.log"); }
    // Has to succeed before a test searches for the window or sends a signal: the fixture logs
    // "ready" after its WM_CREATE.
    bool ready() const {
        return wxtest::WaitUntil([&] { return log().find("ready\n") != std::string::npos; }, 20000);
    }
    // Exit code, or 100 + signal.
    int wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        // An exit with 98 gives 98, and a death by SIGKILL, signal 9, gives 109.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    }
    // Waiting also reaps the child. Until then its pid would still name a zombie, and the process
    // would not look gone.
    void killHard() {
        kill(pid_, SIGKILL);
        wait();
    }
    pid_t pid() const { return pid_; }

private:
    std::string root_;
    pid_t pid_ = -1;
};

}  // namespace

TEST(Windows, OwnProcessWindowTakesPostsFromOtherThreadsInOrder) {
    wxtest::ScopedStateRoot root;
    WNDCLASSA wc;
    wc.lpfnWndProc = recordingProc;
    wc.lpszClassName = "WxQuorlanServer";
    ASSERT_TRUE(RegisterClassA(&wc));
    EXPECT_FALSE(RegisterClassA(&wc));
    EXPECT_EQ(GetLastError(), winerr::CLASS_ALREADY_EXISTS);
    EXPECT_EQ(CreateWindowA("NoSuchClass", "x"), 0u);
    EXPECT_EQ(GetLastError(), winerr::CLASS_DOES_NOT_EXIST);

    g_seen.clear();
    // Class and title are matched without regard to letter case, here for creation and below for
    // the search.
    HWND w = CreateWindowA("wxquorlanserver", "WxQuorlanServer");
    ASSERT_NE(w, 0u);
    EXPECT_EQ(g_createdAs, w);  // the procedure knows its window during WM_CREATE
    // The upper 32 bits of a handle are the owner's process id; the lower 32 tell its windows
    // apart.
    EXPECT_EQ(static_cast<pid_t>(w >> 32), getpid());
    EXPECT_EQ(FindWindowA("WXQUORLANSERVER", "wxquorlanserver"), w);
    EXPECT_EQ(FindWindowA("WxQuorlanServer", "other title"), 0u);
    // A null class name matches a window of whatever class.
    EXPECT_EQ(FindWindowA(nullptr, "WxQuorlanServer"), w);

    std::thread worker([w] {
        PostMessageA(w, WM_USER, 1, -1);
        PostMessageA(w, WM_DESTROY, 0, 0);
        PostQuitMessage(5);  // the worker's own queue: not ours
    });
    // Joined before the quit is posted, so both of the worker's messages are already queued and
    // their order is fixed.
    worker.join();
    PostQuitMessage(3);
    MSG msg;
    std::vector<u32> taken;
    // GetMessageA gives 0 for WM_QUIT but still fills msg, which is why the quit code can be read
    // after the loop. An error gives -1 and ends the loop too.
    while (GetMessageA(&msg, 0, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
        taken.push_back(msg.message);
    }
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 3u);
    EXPECT_EQ(taken, (std::vector<u32>{WM_USER, WM_DESTROY}));  // quit comes after what was queued
    // WM_CREATE came during creation, so index 1 is the posted WM_USER.
    ASSERT_EQ(g_seen.size(), 3u);
    EXPECT_EQ(g_seen[1].wParam, 1u);
    EXPECT_EQ(g_seen[1].lParam, -1);
    // The handle 5 has process id 0 in its upper half, so it names no window and the call fails
    // instead of waiting.
    EXPECT_EQ(GetMessageA(&msg, 5, 0, 0), -1);

    // The posted WM_DESTROY was just a message to the procedure. The window itself lived on until
    // this call.
    EXPECT_TRUE(DestroyWindow(w));
    EXPECT_EQ(g_seen.back().message, WM_DESTROY);
    EXPECT_EQ(FindWindowA("WxQuorlanServer", "WxQuorlanServer"), 0u);
    EXPECT_FALSE(PostMessageA(w, WM_DESTROY, 0, 0));
    EXPECT_EQ(GetLastError(), winerr::INVALID_WINDOW_HANDLE);

    WNDCLASSA refusing;
    refusing.lpfnWndProc = refusingProc;
    refusing.lpszClassName = "Refusing";
    ASSERT_TRUE(RegisterClassA(&refusing));
    EXPECT_EQ(CreateWindowA("Refusing", "r"), 0u);
    EXPECT_EQ(FindWindowA("Refusing", nullptr), 0u);
}

// A window whose endpoint cannot be made (here: a state root too long for a socket path)
// fails before its procedure sees WM_CREATE, so a program's work never starts unreachable.
TEST(Windows, UnpublishableWindowNeverSeesCreate) {
    wxtest::TempDir base;
    // A Unix socket address holds a path of 108 bytes on Linux, so the 120-character folder name
    // is too long by itself, yet still valid as a folder name.
    const std::string longRoot = base.path() + "/" + std::string(120, 'r');
    ASSERT_EQ(::mkdir(longRoot.c_str(), 0700), 0);
    const char* old = std::getenv("WENDRAX_ROOT");
    // Copied because setenv may invalidate the pointer from getenv; afterwards old only tells
    // whether the variable was set.
    const std::string saved = old != nullptr ? old : "";
    setenv("WENDRAX_ROOT", longRoot.c_str(), 1);
    WNDCLASSA wc;
    wc.lpfnWndProc = recordingProc;
    wc.lpszClassName = "Unreachable";
    ASSERT_TRUE(RegisterClassA(&wc));
    g_seen.clear();
    EXPECT_EQ(CreateWindowA("Unreachable", "Unreachable"), 0u);
    EXPECT_NE(GetLastError(), 0u);
    EXPECT_TRUE(g_seen.empty());
    EXPECT_EQ(FindWindowA("Unreachable", nullptr), 0u);
    if (old != nullptr)
        setenv("WENDRAX_ROOT", saved.c_str(), 1);
    else
        unsetenv("WENDRAX_ROOT");
}

TEST(Windows, EndTaskFromAnotherProcess) {
    wxtest::ScopedStateRoot root;
    WindowProcess p(root.path(), "WxPelvane", "WxPelvane");
    ASSERT_TRUE(p.ready()) << p.log();
    HWND w = FindWindowA("wxpelvane", "WXPELVANE");
    ASSERT_NE(w, 0u);
    EXPECT_EQ(static_cast<pid_t>(w >> 32), p.pid());
    EXPECT_TRUE(PostMessageA(w, WM_USER + 1, 7, -3));
    EXPECT_TRUE(PostMessageA(w, WM_DESTROY, 0, 0));
    EXPECT_EQ(p.wait(), 0);
    // A log line holds message number, wParam and lParam: 1 is WM_CREATE, 2 is WM_DESTROY, and
    // WM_USER + 1 is 1024 + 1 = 1025.
    EXPECT_EQ(p.log(), "message 1 0 0\nready\nmessage 1025 7 -3\nmessage 2 0 0\nquit 0\n");
    EXPECT_FALSE(PostMessageA(w, WM_DESTROY, 0, 0));
    EXPECT_EQ(GetLastError(), winerr::INVALID_WINDOW_HANDLE);
    EXPECT_EQ(FindWindowA("WxPelvane", "WxPelvane"), 0u);
}

TEST(Windows, TerminationSignalsTakeTheSameRoad) {
    for (int sig : {SIGTERM, SIGINT}) {
        wxtest::ScopedStateRoot root;
        WindowProcess p(root.path(), "WxTimeSync", "WxTimeSync");
        ASSERT_TRUE(p.ready()) << p.log();
        ASSERT_EQ(kill(p.pid(), sig), 0);
        // A process that died of the signal would give 115 for SIGTERM or 102 for SIGINT.
        EXPECT_EQ(p.wait(), 0);
        EXPECT_EQ(p.log(), "message 1 0 0\nready\nmessage 2 0 0\nquit 0\n");
    }
}

TEST(Windows, WindowOfADeadProcessIsGone) {
    wxtest::ScopedStateRoot root;
    WindowProcess p(root.path(), "WxDead", "WxDead");
    ASSERT_TRUE(p.ready()) << p.log();
    HWND w = FindWindowA("WxDead", "WxDead");
    ASSERT_NE(w, 0u);
    // SIGKILL leaves the process no chance to withdraw its window, so the search has to notice
    // that the owner is dead.
    p.killHard();
    EXPECT_EQ(FindWindowA("WxDead", "WxDead"), 0u);
    EXPECT_EQ(GetLastError(), winerr::INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(PostMessageA(w, WM_DESTROY, 0, 0));
    EXPECT_EQ(wxtest::readFile(root.path() + "/windows/" + std::to_string(w >> 32) + "." +
                               std::to_string(static_cast<u32>(w)) + ".info"),
              "");  // cleared away by the search
}

TEST(MessageBoxes, WrittenToStandardErrorAndTheLog) {
    wxtest::ScopedStateRoot root;
    testing::internal::CaptureStderr();
    // The call answers for the absent user: OK where that is the sole button, otherwise the
    // declining choice, No or Cancel.
    EXPECT_EQ(MessageBoxA(0, "Could not start Wendrax Quorlan Server\n\nAccess is denied.\r\n", "Wendrax Services",
                          MB_SETFOREGROUND | MB_SYSTEMMODAL | MB_ICONWARNING),
              IDOK);
    EXPECT_EQ(MessageBoxA(0, "-remove [-quiet]\t\t\tRemove the service\n\\", "Argument Help", MB_YESNO), IDNO);
    EXPECT_EQ(MessageBoxA(0, nullptr, nullptr, MB_OKCANCEL), IDCANCEL);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Wendrax Services: Could not start Wendrax Quorlan Server\n\nAccess is denied.\r\n\n"),
              std::string::npos);
    std::string pid = std::to_string(getpid());
    EXPECT_EQ(MessageBoxLogPath(), root.path() + "/log/messagebox.log");
    // A box takes one line: process id, flags as eight hex digits, title and text, split by tabs.
    // Tabs, line breaks and backslashes inside the text are escaped so they cannot break that
    // layout. The first flags are 0x10000 + 0x1000 + 0x30 = 0x11030, and null strings leave empty
    // fields.
    EXPECT_EQ(wxtest::readFile(MessageBoxLogPath()),
              pid + "\t00011030\tWendrax Services\tCould not start Wendrax Quorlan Server\\n\\nAccess is denied.\\x0D\\n\n" +
              pid + "\t00000004\tArgument Help\t-remove [-quiet]\\t\\t\\tRemove the service\\n\\\\\n" +
              pid + "\t00000001\t\t\n");
}
