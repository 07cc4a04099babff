// The Qt adapter of the tray program on the offscreen platform: the menu built from its
// template and driven through its actions, the settings dialog with its pages, the
// headless trace of the icons, and the refusal to run without a notification area.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <cstdlib>

#include "platform/ui/qt_app.h"
#include "platform/ui/qt_dialog.h"
#include "tests/support/temp_dir.h"
#include "tests/traymon/fake_tray.h"
#include "traymon/tray_resources.h"
#include "traymon/tray_system_host.h"

namespace traymon {
namespace {

// Drives the Qt side of the tray program without a display: real menu actions, tabs, buttons and
// key presses go in, and the fake services' calls, the icon trace and the widgets' state are
// checked. App() builds the one application object that every test shares, and the fixture puts a
// headless SystemTrayHost on top of it. Menu showing and dialog closing finish in the event loop,
// so Settle() has to run before their results are read. The last test uses hosts that are not
// headless, to see the program refused.
wxui::QtApp& App() {
    // Qt keeps referring to argc and argv for as long as the application lives, so they are static
    // and not locals.
    static int argc = 1;
    static char name[] = "traymon_qt_test";
    static char* argv[] = {name, nullptr};
    static wxui::QtApp* app = [] {
        // Has to come before the application is built, because Qt chooses its platform plugin at
        // that moment.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // Never deleted: a process can have only one application object at a time, and the tests
        // share this one to the end.
        return new wxui::QtApp(argc, argv);
    }();
    return *app;
}

// Runs the posted work of the event loop (queued calls and deferred deletes).
void Settle() {
    // Handling one event can post another, such as a queued call that ends in a deferred delete,
    // so one round might leave work behind.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        // Deferred deletes must be asked for by type, since outside a running event loop the plain
        // call above leaves them waiting.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
    }
}

class TraymonQtTest : public ::testing::Test {
protected:
    TraymonQtTest() : app_(App()) {}
    wxui::QtApp& app_;
    wxtest::ScopedStateRoot root_;
    testing::FakeServices services_;
    wxtest::TempDir dir_;
    std::string trace_ = dir_.file("trace");
    // Declared last, so it is built after the application, the services and the trace path it is
    // given, and destroyed before them. The argument true makes it headless: AddIcon then succeeds
    // without a notification area, and the icons are written to the trace file.
    SystemTrayHost host_{app_, services_, true, trace_};
};

TEST_F(TraymonQtTest, MenuHasTheTemplatesTextsAndIds) {
    QMenu* menu = host_.tray().menu();
    EXPECT_EQ(menu->title().toStdString(), "Wendrax Service Manager");
    const QList<QAction*> top = menu->actions();
    // &Options, separator, three submenus, separator, start all, stop all, separator, quit
    ASSERT_EQ(top.size(), 10);
    EXPECT_EQ(top[0]->text().toStdString(), "&Options");
    // The command id travels in the action's data.
    EXPECT_EQ(top[0]->data().toInt(), ID_OPTIONS);
    EXPECT_TRUE(top[1]->isSeparator());
    // The index counts separators too, so the first submenu stands at 2. The template's 19 entries
    // shrink to 10 here, as the six Start and Stop items and the three end marks belong to the
    // submenus.
    const struct {
        int index;
        const char* title;
        int start, stop;
    } groups[] = {{2, "Pelvane", 40008, 40009}, {3, "TimeService", 40010, 40011}, {4, "QuorlanService", 40012, 40013}};
    for (const auto& g : groups) {
        QMenu* sub = top[g.index]->menu();
        ASSERT_NE(sub, nullptr) << g.title;
        EXPECT_EQ(sub->title().toStdString(), g.title);
        ASSERT_EQ(sub->actions().size(), 2);
        EXPECT_EQ(sub->actions()[0]->text().toStdString(), "Start");
        EXPECT_EQ(sub->actions()[0]->data().toInt(), g.start);
        EXPECT_EQ(sub->actions()[1]->text().toStdString(), "Stop");
        EXPECT_EQ(sub->actions()[1]->data().toInt(), g.stop);
    }
    EXPECT_TRUE(top[5]->isSeparator());
    EXPECT_EQ(top[6]->text().toStdString(), "&Start all services");
    EXPECT_EQ(top[7]->text().toStdString(), "S&top all services");
    EXPECT_TRUE(top[8]->isSeparator());
    EXPECT_EQ(top[9]->text().toStdString(), "&Quit Service Manager");
    EXPECT_EQ(top[9]->data().toInt(), ID_QUIT);
}

TEST_F(TraymonQtTest, MenuStatesAreComputedAsItShows) {
    wxui::QtTray& tray = host_.tray();
    services_.SetRunning(kPelvaneServiceName, true);
    services_.SetRunning(kQuorlan5ServiceName, true);
    tray.menu()->popup(QPoint(50, 50));  // aboutToShow
    Settle();
    // KVQuorlan5Service alone turns the Quorlan Start off and its Stop on. Start all stays on
    // because TimeSync and WxQuorlanServer are stopped.
    const struct {
        int id;
        bool enabled;
    } cases[] = {{ID_OPTIONS, false},        {ID_STARTALL, true},        {ID_STOPALL, true},
                 {ID_PELVANE_START, false},  {ID_PELVANE_STOP, true},    {ID_TIMESYNC_START, true},
                 {ID_TIMESYNC_STOP, false},  {ID_QUORLAN_START, false},  {ID_QUORLAN_STOP, true},
                 {ID_QUIT, true}};
    for (const auto& c : cases) EXPECT_EQ(tray.action(c.id)->isEnabled(), c.enabled) << c.id;
    // Hidden first, so that the next popup counts as a new showing and computes the states again.
    tray.menu()->hide();
    // All stop: the states follow at the next showing.
    services_.states.clear();
    tray.menu()->popup(QPoint(50, 50));
    Settle();
    EXPECT_FALSE(tray.action(ID_STOPALL)->isEnabled());
    EXPECT_TRUE(tray.action(ID_PELVANE_START)->isEnabled());
    tray.menu()->hide();
}

TEST_F(TraymonQtTest, ChosenEntriesReachTheServices) {
    wxui::QtTray& tray = host_.tray();
    // QAction::trigger() does nothing on a disabled action. The menu has not been shown in this
    // test, so the entries have to be enabled from the time they are built.
    tray.action(ID_TIMESYNC_START)->trigger();
    // Stop all passes over services that do not run, so the fake must report this one as running
    // before the next command.
    services_.SetRunning(kTimeSyncServiceName, true);
    tray.action(ID_STOPALL)->trigger();
    EXPECT_EQ(services_.calls,
              (std::vector<std::string>{"start WxTimeSync", "destroy WxTimeSync", "stop WxTimeSync"}));
}

TEST_F(TraymonQtTest, HeadlessTraceFollowsThePoll) {
    // Same order as in RunTray: the icons are loaded before the first one is added.
    host_.LoadIcons();
    ASSERT_TRUE(host_.AddIcon(kIconStart, kTrayTip));
    EXPECT_EQ(host_.tray().tip(), "KV Service Manager");
    host_.controller().OnTimer(kPollTimerId);
    services_.SetRunning(kTimeSyncServiceName, true);
    host_.controller().OnTimer(kPollTimerId);
    // Nothing has changed since the poll before, so this one adds no line to the trace. The three
    // lines come from AddIcon, code 0 and code 2.
    host_.controller().OnTimer(kPollTimerId);
    EXPECT_EQ(wxtest::readFile(trace_), "icon 111\nicon 112\nicon 114\n");
    // The icon shown is the one of code 2.
    EXPECT_EQ(host_.tray().icon().toImage(), TrayIconPixmap(114).toImage());
    // Keeps the comparison above meaningful: if the two pictures were equal, it would pass with
    // the wrong icon as well.
    EXPECT_NE(TrayIconPixmap(114).toImage(), TrayIconPixmap(112).toImage());
}

TEST_F(TraymonQtTest, SettingsDialogPagesSwitchAndClose) {
    host_.controller().OnCommand(ID_OPTIONS);
    wxui::QtDialog* dialog = host_.settings();
    ASSERT_NE(dialog, nullptr);
    ASSERT_NE(dialog->widget(), nullptr);
    EXPECT_TRUE(host_.controller().SettingsOpen());
    EXPECT_EQ(dialog->widget()->windowTitle().toStdString(), "Nuvra Settings");
    auto* tabs = dynamic_cast<wxui::QtTabControl*>(dialog->control(IDC_TAB));
    ASSERT_NE(tabs, nullptr);
    ASSERT_EQ(tabs->bar()->count(), 3);
    EXPECT_EQ(tabs->bar()->tabText(0).toStdString(), "Network");
    EXPECT_EQ(tabs->bar()->tabText(1).toStdString(), "Realtime");
    EXPECT_EQ(tabs->bar()->tabText(2).toStdString(), "Historical Data");
    for (const auto& [id, text] : std::vector<std::pair<int, const char*>>{
             {IDOK, "&OK"}, {IDCANCEL, "&Cancel"}, {IDC_DEFAULTS, "&Defaults"}, {IDC_APPLY, "&Apply"}}) {
        auto* b = qobject_cast<QPushButton*>(dialog->control(id));
        ASSERT_NE(b, nullptr) << id;
        EXPECT_EQ(b->text().toStdString(), text);
    }
    wxui::QtPage* network = dialog->page(IDD_PAGE_NETWORK);
    wxui::QtPage* historical = dialog->page(IDD_PAGE_HISTORICAL);
    ASSERT_NE(network, nullptr);
    ASSERT_NE(historical, nullptr);
    EXPECT_TRUE(network->isVisible());
    EXPECT_FALSE(historical->isVisible());
    // The part of the tab control that is left for a page, turned into the dialog's coordinates.
    // The page must sit at its corner after the switch.
    const wxui::Rect area = tabs->MapToOwner(tabs->AdjustToDisplay(tabs->ClientRect()));

    tabs->bar()->setCurrentIndex(2);  // as a click on the tab
    EXPECT_FALSE(network->isVisible());
    EXPECT_TRUE(historical->isVisible());
    EXPECT_EQ(historical->pos(), QPoint(area.x, area.y));
    // The page's own size is kept.
    EXPECT_EQ(historical->size(), network->size());

    // The check box and labels of the page, as stored.
    std::vector<std::string> texts;
    // Children come in the order in which they were added, so the list checks the sequence of the
    // texts too. The number fields are neither labels nor check boxes and are passed over.
    for (QObject* child : historical->children()) {
        if (auto* l = qobject_cast<QLabel*>(child)) texts.push_back(l->text().toStdString());
        if (auto* c = qobject_cast<QCheckBox*>(child)) texts.push_back(c->text().toStdString());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"Log diagnostics to NUVRA.LOG", "Maximum pre-connect buffer size:",
                                               "points per trace", "Trend client update period:", "milliseconds",
                                               "Flush client buffer at least every", "milliseconds"}));

    // "Defaults" and "Apply" change nothing; a second Options brings the same dialog up.
    qobject_cast<QPushButton*>(dialog->control(IDC_DEFAULTS))->click();
    qobject_cast<QPushButton*>(dialog->control(IDC_APPLY))->click();
    host_.controller().OnCommand(ID_OPTIONS);
    // The same pointer proves that the open dialog was brought up and no second one built.
    EXPECT_EQ(host_.settings(), dialog);
    EXPECT_TRUE(dialog->widget()->isVisible());

    qobject_cast<QPushButton*>(dialog->control(IDOK))->click();
    EXPECT_FALSE(host_.controller().SettingsOpen());
    // The flag falls as soon as the button is clicked, but the dialog object is deleted later from
    // the event loop. Only after that does settings() return null.
    Settle();
    EXPECT_EQ(host_.settings(), nullptr);
    // Closed, it opens anew.
    host_.controller().OnCommand(ID_OPTIONS);
    ASSERT_NE(host_.settings(), nullptr);
    host_.settings()->widget()->close();  // the close box is Cancel
    EXPECT_FALSE(host_.controller().SettingsOpen());
    Settle();
    EXPECT_EQ(host_.settings(), nullptr);
}

// The keys arrive one at a time, and each one that is not a digit is dropped without ending the
// input: "12a-3 4" loses the letter, the minus sign and the blank and leaves "1234".
TEST_F(TraymonQtTest, NumberFieldsTakeDigitsOnly) {
    host_.controller().OnCommand(ID_OPTIONS);
    wxui::QtDialog* dialog = host_.settings();
    ASSERT_NE(dialog, nullptr);
    const struct {
        int page, field;
    } fields[] = {{IDD_PAGE_NETWORK, 1002}, {IDD_PAGE_REALTIME, 1004}, {IDD_PAGE_REALTIME, 1005},
                  {IDD_PAGE_HISTORICAL, 1007}, {IDD_PAGE_HISTORICAL, 1008}, {IDD_PAGE_HISTORICAL, 1009}};
    for (const auto& f : fields) {
        // Reset for each field, so a control id that is absent, or belongs to something other than
        // a line edit, ends in the assertion below.
        QLineEdit* edit = nullptr;
        for (QObject* child : dialog->page(f.page)->children())
            if (child->property("controlId").toInt() == f.field) edit = qobject_cast<QLineEdit*>(child);
        ASSERT_NE(edit, nullptr) << f.field;
        EXPECT_TRUE(edit->text().isEmpty()) << f.field;  // never given a value
        QTest::keyClicks(edit, "12a-3 4");
        EXPECT_EQ(edit->text().toStdString(), "1234") << f.field;
    }
    // Closes the dialog and lets its deferred delete run while the host still exists.
    qobject_cast<QPushButton*>(dialog->control(IDCANCEL))->click();
    Settle();
}

TEST_F(TraymonQtTest, WithoutNotificationAreaTheProgramEndsWithAnError) {
    // Offscreen has no notification area: the real tray is refused, the mutex released.
    SystemTrayHost real(app_, services_, false, "");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(RunTray(real), 1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Searched for and not compared whole, since other messages may also have gone to the error
    // output.
    EXPECT_NE(err.find("traymon: no system tray available"), std::string::npos) << err;
    // A later instance starts normally: the mutex went with the first.
    SystemTrayHost again(app_, services_, false, "");
    EXPECT_TRUE(again.CreateWindow());
    // The first host is still in scope here, so the mutex can only have been released by RunTray
    // on its error path and not by the host's destructor.
    EXPECT_EQ(again.CreateInstanceMutex(), MutexResult::Created);
    // No RunTray works on this host, so the test gives back the mutex and the window itself, in
    // the order RunTray uses.
    again.ReleaseInstanceMutex();
    again.DestroyWindow();
}

}  // namespace
}  // namespace traymon
