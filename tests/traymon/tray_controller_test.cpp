// The tray rules against fake services: the state code and its icon, the poll, the menu's
// item states, the start and stop commands in their orders and the quit questions.
#include <gtest/gtest.h>

#include "tests/traymon/fake_tray.h"
#include "traymon/tray_resources.h"

namespace traymon {
namespace {

using testing::FakePrompter;
using testing::FakeServices;
using testing::FakeWindow;

// Checks a TrayController through what it leaves in its fakes: the service calls, icons,
// questions, quits and dialog openings they record. A test first sets which services run, then
// calls the controller's timer, command or query methods and compares the recordings. The
// recordings add up and the controller remembers the last code it showed, so tests that run a
// table of controller cases build new service and window fakes and a new controller for each row.
// The others use the fixture's own set. The stored texts and the menu template are checked
// directly, without a controller.
class TrayControllerTest : public ::testing::Test {
protected:
    // Sets which of the three services run by the bits of the state code.
    void SetCode(int code) {
        // A non-zero bit means running: code 5 is 4 + 1, so Pelvane and Quorlan run and TimeSync
        // is stopped. Each call sets all three services, so SetCode(0) also stops what an earlier
        // call started. KVQuorlan5Service has no bit and keeps its state.
        services_.SetRunning(kPelvaneServiceName, code & 4);
        services_.SetRunning(kTimeSyncServiceName, code & 2);
        services_.SetRunning(kQuorlanServiceName, code & 1);
    }
    FakeServices services_;
    FakeWindow window_;
    FakePrompter prompter_;
    // Must stay below the three fakes: members are built in the order they are declared, and the
    // controller is handed the fakes here and goes on using them after the tests have changed
    // their state.
    TrayController tray_{services_, window_, prompter_};
};

// The icon id is 112 plus the state code. With Pelvane and Quorlan running the code is 4 + 1 = 5,
// and the icon is 117.
TEST_F(TrayControllerTest, StateCodeOfEveryCombinationPicksItsIcon) {
    const struct {
        bool pelvane, timeSync, quorlan;
        int icon;
    } cases[] = {
        {false, false, false, 112}, {false, false, true, 113}, {false, true, false, 114}, {false, true, true, 115},
        {true, false, false, 116},  {true, false, true, 117},  {true, true, false, 118},  {true, true, true, 119},
    };
    for (const auto& c : cases) {
        FakeServices services;
        FakeWindow window;
        TrayController tray(services, window, prompter_);
        services.SetRunning(kPelvaneServiceName, c.pelvane);
        services.SetRunning(kTimeSyncServiceName, c.timeSync);
        services.SetRunning(kQuorlanServiceName, c.quorlan);
        // A new controller has shown no code yet, so this one poll shows an icon in each row,
        // including the row where nothing runs.
        EXPECT_EQ(tray.OnTimer(kPollTimerId), 1);
        // The whole list is compared, so showing the right icon twice would fail as well.
        EXPECT_EQ(window.icons, std::vector<int>{c.icon}) << c.pelvane << c.timeSync << c.quorlan;
    }
}

// The code has bits for three services only. Others may run while the icon still says that nothing
// does, which is also why a Stop item can be enabled in the menu while the code is 0.
TEST_F(TrayControllerTest, StateCodeIgnoresTheOtherDatabaseService) {
    services_.SetRunning(kQuorlan5ServiceName, true);
    services_.SetRunning(kDorvikServiceName, true);
    EXPECT_EQ(tray_.StateCode(), 0);
}

TEST_F(TrayControllerTest, ServiceBehindAnUnopenableMutexRunsUnlessStopped) {
    // The mutex exists but may not be opened: the service manager's state decides, and
    // any state but STOPPED counts as running for the icon.
    const struct {
        u32 managerState;
        int code;
    } cases[] = {{testing::kStopped, 0}, {testing::kStartPending, 2}, {testing::kRunning, 2}};
    for (const auto& c : cases) {
        FakeServices services;
        FakeWindow window;
        TrayController tray(services, window, prompter_);
        // Written into the fake's state directly, because the case needs an unopenable mutex
        // together with a chosen manager state. TimeSync owns bit 2, so the expected code is 2 or
        // 0.
        services.states[kTimeSyncServiceName] = {false, true, c.managerState};
        EXPECT_EQ(tray.StateCode(), c.code) << c.managerState;
    }
}

TEST_F(TrayControllerTest, PollShowsTheIconOnlyWhenTheCodeChanges) {
    SetCode(0);
    tray_.OnTimer(kPollTimerId);  // first poll: shown even though nothing runs
    tray_.OnTimer(kPollTimerId);
    SetCode(4);
    tray_.OnTimer(kPollTimerId);
    tray_.OnTimer(kPollTimerId);
    SetCode(5);
    tray_.OnTimer(kPollTimerId);
    SetCode(0);
    tray_.OnTimer(kPollTimerId);
    tray_.OnTimer(kPollTimerId);
    // Seven polls give four icons. The code is compared with the one shown last and not with all
    // those seen before, so going back to 0 shows 112 a second time.
    EXPECT_EQ(window_.icons, (std::vector<int>{112, 116, 117, 112}));
}

TEST_F(TrayControllerTest, OtherTimersAreNotThePoll) {
    EXPECT_EQ(tray_.OnTimer(2), 1);
    EXPECT_TRUE(window_.icons.empty());
    // No service was even asked for its state: the timer id is tested before any probing. The
    // return value is 1 all the same, as it is for the poll.
    EXPECT_EQ(services_.probes, 0);
}

TEST_F(TrayControllerTest, MenuItemStates) {
    // Columns: running services, then the enabled state of Start all, Stop all, and the
    // Start and Stop of each group. "&Options" is always disabled, Quit always enabled.
    struct Case {
        const char* what;
        // quorlan5 has its own column because it counts for the menu although it has no bit in the
        // state code.
        bool pelvane, timeSync, quorlan, quorlan5;
        bool startAll, stopAll, pStart, pStop, tStart, tStop, qStart, qStop;
    };
    // The Quorlan group counts as running when either of its two services runs: with only
    // KVQuorlan5Service up, its Start is off and its Stop is on. Stop all is on as soon as one of
    // the four runs. Start all looks at the three main services, so the row "all three" turns it
    // off although KVQuorlan5Service is stopped.
    const Case cases[] = {
        {"none", false, false, false, false, true, false, true, false, true, false, true, false},
        {"all three", true, true, true, false, false, true, false, true, false, true, false, true},
        {"only KVQuorlan5Service", false, false, false, true, true, true, true, false, true, false, false, true},
        {"Pelvane and TimeSync", true, true, false, false, true, true, false, true, false, true, true, false},
        {"TimeSync and Quorlan5", false, true, false, true, true, true, true, false, false, true, false, true},
    };
    for (const Case& c : cases) {
        FakeServices services;
        FakeWindow window;
        TrayController tray(services, window, prompter_);
        services.SetRunning(kPelvaneServiceName, c.pelvane);
        services.SetRunning(kTimeSyncServiceName, c.timeSync);
        services.SetRunning(kQuorlanServiceName, c.quorlan);
        services.SetRunning(kQuorlan5ServiceName, c.quorlan5);
        const MenuStates s = tray.MenuItemStates();
        // The lists are compared whole, so a new menu command that gets a state also needs an
        // entry here.
        const MenuStates expected{{ID_OPTIONS, false},          {ID_STARTALL, c.startAll},
                                  {ID_STOPALL, c.stopAll},       {ID_PELVANE_START, c.pStart},
                                  {ID_PELVANE_STOP, c.pStop},    {ID_TIMESYNC_START, c.tStart},
                                  {ID_TIMESYNC_STOP, c.tStop},   {ID_QUORLAN_START, c.qStart},
                                  {ID_QUORLAN_STOP, c.qStop},    {ID_QUIT, true}};
        EXPECT_EQ(s, expected) << c.what;
    }
}

// A start skips a service that runs and a stop skips one that does not, each service being tested
// for itself. Stopping records "destroy" before "stop" for the same service, and that order must
// hold. Stop all goes through the services in the reverse of the Start all order, while the Stop
// of the Quorlan group alone takes WxQuorlanServer first.
TEST_F(TrayControllerTest, CommandsCallTheServiceManagerInOrder) {
    using V = std::vector<std::string>;
    const struct {
        int id;
        // Start all with code 2 finds TimeSync running and leaves it out, so three starts remain
        // of the four.
        int running;  // state code before the command
        bool quorlan5;
        V calls;
    } cases[] = {
        {ID_PELVANE_START, 0, false, V{"start WxPelvane"}},
        {ID_PELVANE_START, 4, false, V{}},  // runs already
        {ID_PELVANE_STOP, 4, false, V{"destroy WxPelvane", "stop WxPelvane"}},
        {ID_PELVANE_STOP, 0, false, V{}},  // stopped already
        {ID_TIMESYNC_START, 0, false, V{"start WxTimeSync"}},
        {ID_TIMESYNC_STOP, 2, false, V{"destroy WxTimeSync", "stop WxTimeSync"}},
        {ID_QUORLAN_START, 0, false, V{"start WxQuorlanServer", "start KVQuorlan5Service"}},
        {ID_QUORLAN_START, 0, true, V{"start WxQuorlanServer"}},
        {ID_QUORLAN_STOP, 1, true,
         V{"destroy WxQuorlanServer", "stop WxQuorlanServer", "destroy KVQuorlan5Service", "stop KVQuorlan5Service"}},
        {ID_STARTALL, 0, false,
         V{"start WxPelvane", "start WxTimeSync", "start WxQuorlanServer", "start KVQuorlan5Service"}},
        {ID_STARTALL, 2, false, V{"start WxPelvane", "start WxQuorlanServer", "start KVQuorlan5Service"}},
        {ID_STOPALL, 7, true,
         V{"destroy KVQuorlan5Service", "stop KVQuorlan5Service", "destroy WxQuorlanServer", "stop WxQuorlanServer",
           "destroy WxTimeSync", "stop WxTimeSync", "destroy WxPelvane", "stop WxPelvane"}},
        {ID_STOPALL, 4, false, V{"destroy WxPelvane", "stop WxPelvane"}},
        {ID_OPTIONS, 0, false, V{}},
    };
    for (const auto& c : cases) {
        FakeServices services;
        FakeWindow window;
        TrayController tray(services, window, prompter_);
        services.SetRunning(kPelvaneServiceName, c.running & 4);
        services.SetRunning(kTimeSyncServiceName, c.running & 2);
        services.SetRunning(kQuorlanServiceName, c.running & 1);
        services.SetRunning(kQuorlan5ServiceName, c.quorlan5);
        // The command is sent without asking the menu states first. Some rows use a command whose
        // item would be disabled, such as the Quorlan Start while KVQuorlan5Service runs, and the
        // controller still has to do the right thing.
        tray.OnCommand(c.id);
        EXPECT_EQ(services.calls, c.calls) << c.id << " with code " << c.running;
    }
}

// On this platform a start runs the service's program with "-win95", and a stop runs it with
// "-endtask". The order of the services and the "destroy" before each stop are the same as with
// the service manager.
TEST_F(TrayControllerTest, WithoutServiceManagerTheProgramsAreRunWithTheirSwitches) {
    services_.platform = 1;
    tray_.OnCommand(ID_STARTALL);
    EXPECT_EQ(services_.calls, (std::vector<std::string>{"run dirhost -win95", "run clockhost -win95",
                                                         "run histbase -win95", "run histbase5 -win95"}));
    // The fake keeps adding to its list, so the starts are dropped here to leave only the calls of
    // Stop all for the second comparison.
    services_.calls.clear();
    SetCode(7);
    // Code 7 covers the three main services only. Without this line Stop all would skip
    // KVQuorlan5Service and the first two expected calls would be absent.
    services_.SetRunning(kQuorlan5ServiceName, true);
    tray_.OnCommand(ID_STOPALL);
    EXPECT_EQ(services_.calls,
              (std::vector<std::string>{"destroy KVQuorlan5Service", "run histbase5 -endtask", "destroy WxQuorlanServer",
                                        "run histbase -endtask", "destroy WxTimeSync", "run clockhost -endtask",
                                        "destroy WxPelvane", "run dirhost -endtask"}));
}

TEST_F(TrayControllerTest, StartingTreatsAPendingServiceAsNotRunning) {
    // The start test wants RUNNING: a START_PENDING service behind an unopenable mutex is
    // started again (the service manager refuses harmlessly), while the icon counts it.
    services_.states[kPelvaneServiceName] = {false, true, testing::kStartPending};
    tray_.OnCommand(ID_PELVANE_START);
    EXPECT_EQ(services_.calls, std::vector<std::string>{"start WxPelvane"});
    EXPECT_EQ(tray_.StateCode(), 4);
}

// The question about the host comes first: with the host running and code 7, a No ends the matter
// after one question and no service is touched. Without the host, a code other than 0 brings the
// question about the services. There Yes stops them and quits, No quits and leaves them running,
// and Cancel stays. KVQuorlan5Service alone has no part in the code, so the program quits without
// asking and leaves it running.
TEST_F(TrayControllerTest, QuitDecisions) {
    using wxui::Answer;
    using wxui::Buttons;
    struct Case {
        const char* what;
        bool host;
        int code;
        bool quorlan5;
        // In the rows without a question this preset answer is never handed out.
        Answer answer;
        std::vector<std::string> question;  // text, title; empty: no question
        // Compared only when a question is expected, so the value in the other rows has no
        // meaning.
        Buttons buttons;
        bool quits;
        std::vector<std::string> calls;
    };
    const std::vector<std::string> hostQ{kHostRunningText, "Warning"};
    const std::vector<std::string> servicesQ{kServicesRunningText, "Warning"};
    const Case cases[] = {
        {"host runs, nothing else, Yes", true, 0, false, Answer::Yes, hostQ, Buttons::YesNo, true, {}},
        {"host runs, No", true, 7, false, Answer::No, hostQ, Buttons::YesNo, false, {}},
        {"all stopped", false, 0, false, Answer::Cancel, {}, Buttons::YesNo, true, {}},
        {"all three stopped, Quorlan5 runs", false, 0, true, Answer::Cancel, {}, Buttons::YesNo, true, {}},
        {"running, Yes stops all", false, 6, false, Answer::Yes, servicesQ, Buttons::YesNoCancel, true,
         {"destroy WxTimeSync", "stop WxTimeSync", "destroy WxPelvane", "stop WxPelvane"}},
        {"running, No", false, 1, false, Answer::No, servicesQ, Buttons::YesNoCancel, true, {}},
        {"running, Cancel", false, 1, false, Answer::Cancel, servicesQ, Buttons::YesNoCancel, false, {}},
    };
    for (const Case& c : cases) {
        FakeServices services;
        FakeWindow window;
        // This test needs a prompter for each row, unlike the other tables, because the questions
        // add up in it and their number is checked.
        FakePrompter prompter;
        TrayController tray(services, window, prompter);
        services.hostRunning = c.host;
        services.SetRunning(kPelvaneServiceName, c.code & 4);
        services.SetRunning(kTimeSyncServiceName, c.code & 2);
        services.SetRunning(kQuorlanServiceName, c.code & 1);
        services.SetRunning(kQuorlan5ServiceName, c.quorlan5);
        prompter.answer = c.answer;
        tray.OnCommand(ID_QUIT);
        if (c.question.empty()) {
            EXPECT_TRUE(prompter.asked.empty()) << c.what;
        } else {
            // An assertion that ends the test, since the lines below read asked[0]. It also proves
            // that the two questions never follow one another in these rows.
            ASSERT_EQ(prompter.asked.size(), 1u) << c.what;
            EXPECT_EQ(prompter.asked[0].text, c.question[0]) << c.what;
            EXPECT_EQ(prompter.asked[0].title, c.question[1]) << c.what;
            EXPECT_EQ(prompter.asked[0].buttons, c.buttons) << c.what;
        }
        // Quitting must happen exactly once and with the value 0; staying leaves the list empty.
        EXPECT_EQ(window.quits, c.quits ? std::vector<int>{0} : std::vector<int>{}) << c.what;
        EXPECT_EQ(services.calls, c.calls) << c.what;
    }
}

// The quit test compares with the constants themselves and would not notice a changed wording, so
// the texts are spelled out here.
TEST_F(TrayControllerTest, QuestionTextsAsStored) {
    EXPECT_STREQ(kHostRunningText, "Wendrax is still running. Do you want to quit Wendrax Service Manager anyway?");
    // The second question ends with a blank.
    EXPECT_STREQ(kServicesRunningText,
                 "One or more services are still running. Do you want to shut down all services before quitting? ");
    EXPECT_STREQ(kTrayTip, "KV Service Manager");
    EXPECT_STREQ(kTrayName, "WendraxServiceManager");
}

TEST_F(TrayControllerTest, OptionsOpensTheDialogOnceThenRaisesIt) {
    // The command works although the menu states report "&Options" as disabled: OnCommand does not
    // look at them.
    tray_.OnCommand(ID_OPTIONS);
    EXPECT_EQ(window_.opened, 1);
    // SettingsOpen() gives access to the controller's own flag. While it is true, Options only
    // raises the dialog, so it has to become false again at closing or the dialog could not be
    // opened a second time.
    tray_.SettingsOpen() = true;  // as the dialog sets it while open
    tray_.OnCommand(ID_OPTIONS);
    EXPECT_EQ(window_.opened, 1);
    EXPECT_EQ(window_.raised, 1);
}

// The menu is one flat list in which a submenu runs from its M entry to the next E entry. The ids
// are written as numbers, so renumbering a resource constant fails here.
TEST(TrayMenuTest, TemplateHoldsTheItemsInOrder) {
    // kind letter (C command, S separator, M submenu, E end), id, text
    const struct {
        char kind;
        int id;
        const char* text;
    } expected[] = {
        {'C', 40014, "&Options"}, {'S', 0, ""},       {'M', 0, "Pelvane"},
        {'C', 40008, "Start"},    {'C', 40009, "Stop"}, {'E', 0, ""},
        {'M', 0, "TimeService"},  {'C', 40010, "Start"}, {'C', 40011, "Stop"},
        {'E', 0, ""},             {'M', 0, "QuorlanService"}, {'C', 40012, "Start"},
        {'C', 40013, "Stop"},     {'E', 0, ""},       {'S', 0, ""},
        {'C', 40002, "&Start all services"}, {'C', 40003, "S&top all services"}, {'S', 0, ""},
        {'C', 40005, "&Quit Service Manager"},
    };
    const wxui::MenuTemplate& menu = TrayMenu();
    EXPECT_EQ(menu.title, "Wendrax Service Manager");
    // Stops the test on a different length, so that the loop cannot read past the shorter list.
    ASSERT_EQ(menu.entries.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        // Indexed by the value of the entry's kind, so the letters must follow the order of that
        // enumeration. A kind added to it needs a letter here.
        const char kinds[] = {'C', 'S', 'M', 'E'};
        EXPECT_EQ(kinds[static_cast<int>(menu.entries[i].kind)], expected[i].kind) << i;
        EXPECT_EQ(menu.entries[i].id, expected[i].id) << i;
        EXPECT_EQ(menu.entries[i].text, expected[i].text) << i;
    }
}

}  // namespace
}  // namespace traymon
