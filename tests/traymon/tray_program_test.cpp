// The tray program's life over a recording host: the order of its steps, a second
// instance, no notification area, the centring rule, and "-endtask".
#include <gtest/gtest.h>

#include "traymon/center_window.h"
#include "traymon/tray_program.h"
#include "traymon/tray_resources.h"

namespace traymon {
namespace {

// Runs the tray program's start, loop and end without a desktop. The recording host logs the calls
// that RunTray makes and answers them from fields set beforehand, so each case can let one step
// fail and then read from the log which steps followed and what was undone. A second fake does the
// same for EndOtherInstance. The command line test and the centring rule need no host and are
// checked by plain input and result.
class RecordingHost final : public TrayHost {
public:
    std::vector<std::string> log;
    // The preset answers let RunTray go through to the loop and return 0; a test changes only the
    // step it wants to fail.
    bool window = true;
    MutexResult mutex = MutexResult::Created;
    bool tray = true;
    int loopExit = 0;

    bool CreateWindow() override {
        log.push_back("window");
        return window;
    }
    void DestroyWindow() override { log.push_back("destroy window"); }
    MutexResult CreateInstanceMutex() override {
        log.push_back("mutex");
        return mutex;
    }
    void ReleaseInstanceMutex() override { log.push_back("release mutex"); }
    void LoadIcons() override { log.push_back("load icons"); }
    void DestroyIcons() override { log.push_back("destroy icons"); }
    bool AddIcon(int iconId, const std::string& tip) override {
        log.push_back("add icon " + std::to_string(iconId) + " " + tip);
        return tray;
    }
    void DeleteIcon() override { log.push_back("delete icon"); }
    void StartTimer(int id, int ms) override { log.push_back("timer " + std::to_string(id) + " " + std::to_string(ms)); }
    void KillTimer(int id) override { log.push_back("kill timer " + std::to_string(id)); }
    int RunMessageLoop() override {
        log.push_back("loop");
        return loopExit;
    }
    void ReportError(const std::string& text) override { log.push_back("error: " + text); }
    // Not logged, so asking for the reason leaves no trace in the expected lists. While the text
    // is empty, the error message ends without a colon and a reason.
    std::string LastFailure() override { return failure; }
    std::string failure;
};

// Only what was obtained is given back. A mutex that failed or belongs to another instance is not
// released, and a refused icon is not deleted. The timer is already running when the refusal is
// reported, so it is killed on that path too.
TEST(TrayProgramTest, LifeInOrder) {
    using V = std::vector<std::string>;
    const struct {
        const char* what;
        bool window;
        // AlreadyExists and Failed take the same way out, but the first is a normal end with exit
        // code 0 and no message, the second an error with exit code 1.
        MutexResult mutex;
        bool tray;
        int exit;
        V log;
    } cases[] = {
        {"runs until quit", true, MutexResult::Created, true, 0,
         V{"window", "load icons", "mutex", "add icon 111 KV Service Manager", "timer 1 1000", "loop", "delete icon",
           "kill timer 1", "release mutex", "destroy icons", "destroy window"}},
        {"second instance leaves silently", true, MutexResult::AlreadyExists, true, 0,
         V{"window", "load icons", "mutex", "destroy icons", "destroy window"}},
        {"no notification area", true, MutexResult::Created, false, 1,
         V{"window", "load icons", "mutex", "add icon 111 KV Service Manager", "timer 1 1000",
           "error: no system tray available (no desktop session with a notification area)", "kill timer 1",
           "release mutex", "destroy icons", "destroy window"}},
        {"no window", false, MutexResult::Created, true, 1,
         V{"window", "error: cannot create the window \"WendraxServiceManager\""}},
        {"no mutex", true, MutexResult::Failed, true, 1,
         V{"window", "load icons", "mutex", "error: cannot create the single-instance mutex \"WendraxServiceManager\"",
           "destroy icons", "destroy window"}},
    };
    for (const auto& c : cases) {
        RecordingHost host;
        host.window = c.window;
        host.mutex = c.mutex;
        host.tray = c.tray;
        EXPECT_EQ(RunTray(host), c.exit) << c.what;
        EXPECT_EQ(host.log, c.log) << c.what;
    }
}

TEST(TrayProgramTest, FailuresCarryTheSystemsReason) {
    RecordingHost host;
    host.window = false;
    host.failure = "Access is denied.";
    EXPECT_EQ(RunTray(host), 1);
    // Without a window there is nothing to undo, so the error is the last entry of the log.
    EXPECT_EQ(host.log.back(), "error: cannot create the window \"WendraxServiceManager\": Access is denied.");
}

TEST(TrayProgramTest, LoopExitCodeIsTheProgramsExitCode) {
    RecordingHost host;
    host.loopExit = 3;
    // The loop's value passes through the cleanup unchanged, while the failing steps above return
    // 1.
    EXPECT_EQ(RunTray(host), 3);
}

TEST(TrayProgramTest, EndTaskCommandIsTheWholeLineIgnoringCase) {
    const struct {
        const char* line;
        bool endTask;
    } cases[] = {{"-endtask", true}, {"-EndTask", true}, {"-ENDTASK", true}, {"-endtask x", false},
                 {" -endtask", false}, {"endtask", false}, {"", false}, {"-endtasks", false}};
    // The line is neither trimmed nor matched by its beginning: a leading blank, a further word or
    // one extra letter makes it an ordinary start.
    for (const auto& c : cases) EXPECT_EQ(IsEndTaskCommand(c.line), c.endTask) << c.line;
}

// The field instance answers whether there was another instance to post to, and ends whether its
// mutex came free within the time given.
class FakeEndTask final : public EndTaskHost {
public:
    bool instance = false;
    bool ends = true;
    std::vector<std::string> log;
    bool PostDestroyToInstance() override {
        log.push_back("post");
        return instance;
    }
    bool WaitForInstanceMutex(unsigned timeoutMs) override {
        log.push_back("wait " + std::to_string(timeoutMs));
        return ends;
    }
};

// The wait of 30000 ms follows only a successful post. In the first row ends is true but never
// asked for, since there is nobody to wait for.
TEST(TrayProgramTest, EndOtherInstance) {
    const struct {
        bool instance, ends;
        EndTaskResult result;
        std::vector<std::string> log;
    } cases[] = {
        {false, true, EndTaskResult::NoInstance, {"post"}},
        {true, true, EndTaskResult::Ended, {"post", "wait 30000"}},
        {true, false, EndTaskResult::TimedOut, {"post", "wait 30000"}},
    };
    for (const auto& c : cases) {
        FakeEndTask host;
        host.instance = c.instance;
        host.ends = c.ends;
        EXPECT_EQ(EndOtherInstance(host), c.result);
        EXPECT_EQ(host.log, c.log);
    }
}

TEST(CenterWindowTest, CentresAndKeepsOnTheScreen) {
    const wxui::Rect screen{0, 0, 1024, 768};
    const wxui::Rect parent{100, 100, 400, 300};
    // Without a parent the screen is used: (1024 - 360) / 2 = 332 and (768 - 376) / 2 = 196. For
    // the window of 1200 by 900 the same sum gives -88 and -66, which become 0, so its top left
    // corner stays reachable.
    const struct {
        wxui::Rect window;
        const wxui::Rect* parent;
        int x, y;
    } cases[] = {
        {{0, 0, 360, 376}, nullptr, 332, 196},  // on the screen
        {{0, 0, 200, 100}, &parent, 100, 100},  // by the parent's size, as the rule reads
        {{0, 0, 1200, 900}, nullptr, 0, 0},     // larger than the screen: at least 0
        {{0, 0, 1000, 700}, nullptr, 12, 34},
    };
    for (const auto& c : cases) {
        // No expected position is negative, so a coordinate that CenterPosition left unset would
        // show up.
        int x = -1, y = -1;
        CenterPosition(c.window, c.parent, screen, x, y);
        EXPECT_EQ(x, c.x);
        EXPECT_EQ(y, c.y);
    }
}

}  // namespace
}  // namespace traymon
