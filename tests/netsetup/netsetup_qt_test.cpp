// The logger tool's window on the offscreen platform: its title, size and menu, the
// initial texts, the address and spin controls, and the buttons against the simulated
// logger through the real transport, with the messages in both languages.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>
#include <cstdlib>

#include "netsetup/logger_sim.h"
#include "netsetup/netsetup_resources.h"
#include "netsetup/netsetup_window.h"

namespace netsetup {
namespace {

// Drives the real Qt window with clicks, key presses and menu triggers, then reads back its
// widgets, the messages it recorded and the simulated logger's state. A single application object
// serves the whole process and has to exist before the first widget, so the fixture's constructor
// asks for it. Each test builds its own window on the fixture's counting transport. Clicks run
// their whole exchange before returning, which is why results are checked on the very next line.
QApplication& App() {
    // QApplication keeps references to argc and argv for as long as it lives, so they are static
    // and not locals.
    static int argc = 1;
    static char name[] = "netsetup_qt_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        // Qt picks its platform plugin while the application is constructed, so this has to come
        // first; setting it later would have no effect.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new QApplication(argc, argv);
    }();
    return *app;
}

class CountingTransport final : public LoggerTransport {
public:
    // Opens are counted before their outcome is known, so zero means that the window did not even
    // try to reach the device.
    int opens = 0, closes = 0;
    int OpenDevice() override {
        ++opens;
        return real_.OpenDevice();
    }
    int WriteDevice(int h, const void* b, int n, int* w, int t) override { return real_.WriteDevice(h, b, n, w, t); }
    int ReadDevice(int h, void* b, int n, int* g, int t) override { return real_.ReadDevice(h, b, n, g, t); }
    int CloseDevice(int h) override {
        ++closes;
        return real_.CloseDevice(h);
    }

private:
    SystemLoggerTransport real_;
};

class NetsetupQtTest : public ::testing::Test {
protected:
    // Qt does not allow a widget without an application, and the constructor runs before the test
    // body creates its window.
    NetsetupQtTest() { App(); }
    void SetUp() override {
        ASSERT_TRUE(sim_.ok()) << sim_.error();
        setenv("NETSETUP_DEVICE", sim_.devicePath().c_str(), 1);
    }
    void TearDown() override { unsetenv("NETSETUP_DEVICE"); }
    // Gives null if the control is missing or is not a push button, so a test can check for the
    // control and its kind at once.
    QPushButton* Button(NetsetupWindow& w, int id) { return qobject_cast<QPushButton*>(w.window().control(id)); }
    QLineEdit* Edit(NetsetupWindow& w, int id) { return qobject_cast<QLineEdit*>(w.window().control(id)); }

    LoggerSimulator sim_;
    CountingTransport transport_;
};

TEST_F(NetsetupQtTest, WindowIsFixedWithItsTitleAndMenu) {
    NetsetupWindow w(transport_, false, Language::English, 400);
    w.window().show();
    EXPECT_EQ(w.window().windowTitle().toStdString(), "Nerith 200/210 Configuration Tools");
    // Equal minimum and maximum sizes are what stop the user from resizing the window.
    EXPECT_EQ(w.window().minimumSize(), w.window().maximumSize());
    EXPECT_FALSE(w.window().windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(w.window().windowFlags() & Qt::WindowMinimizeButtonHint);
    const QList<QAction*> menus = w.window().menuBar()->actions();
    ASSERT_EQ(menus.size(), 2);
    EXPECT_EQ(menus[0]->text().toStdString(), "&File");
    EXPECT_EQ(menus[1]->text().toStdString(), "&Help");
    EXPECT_EQ(w.window().menuAction(ID_APP_EXIT)->text().toStdString(), "E&xit");
    EXPECT_EQ(w.window().menuAction(ID_APP_ABOUT)->text().toStdString(), "&About ENG...");
}

TEST_F(NetsetupQtTest, ExitClosesTheWindow) {
    NetsetupWindow w(transport_, false, Language::English, 400);
    w.window().show();
    // Trigger has to return without waiting for the About box to be dismissed, or the test would
    // hang here. The window must stay open behind it.
    w.window().menuAction(ID_APP_ABOUT)->trigger();  // not waited for here
    EXPECT_TRUE(w.window().isVisible());
    w.window().menuAction(ID_APP_EXIT)->trigger();
    EXPECT_FALSE(w.window().isVisible());
    EXPECT_EQ(transport_.opens, 0);
}

TEST_F(NetsetupQtTest, StartShowsTheInitialTextsWithoutTouchingTheDevice) {
    NetsetupWindow w(transport_, false, Language::English, 400);
    w.window().show();
    // Lets work queued during start-up run first, so the checks below would also notice a device
    // access that was merely postponed.
    QApplication::processEvents();
    const struct {
        int id;
        const char* text;
    } cases[] = {{IDC_IP_CURRENT, "0.0.0.0"}, {IDC_SUBNET_CURRENT, "0.0.0.0"},      {IDC_PORT_CURRENT, "0"},
                 {IDC_MAC, "00-00-00-00-00-00"}, {IDC_ID_CURRENT, "0"},           {IDC_MAIN_VERSION, "0.00"},
                 {IDC_PRINTER_VERSION, "0.00"}};
    for (const auto& c : cases) EXPECT_EQ(w.window().GetText(c.id), c.text) << c.id;
    const struct {
        int id;
        const char* text;
    } buttons[] = {{IDC_READ_LAN, "Read"},  {IDC_APPLY_IP, "Apply"}, {IDC_APPLY_SUBNET, "Apply"},
                   {IDC_APPLY_PORT, "Apply"}, {IDC_READ_ID, "Read"}, {IDC_APPLY_ID, "Apply"},
                   {IDC_READ_VERSION, "Read"}};
    for (const auto& b : buttons) {
        // Asserted, not expected, because the next line dereferences the button.
        ASSERT_NE(Button(w, b.id), nullptr) << b.id;
        EXPECT_EQ(Button(w, b.id)->text().toStdString(), b.text);
    }
    EXPECT_EQ(transport_.opens, 0);
    EXPECT_TRUE(sim_.commands().empty());
}

// Stepping up from an empty edit gives the low end, not low plus one. At the high end the value is
// held, so 65535 stays 65535 and does not wrap to 0. The Down key in the edit itself then steps by
// one, to 65534 for the port and 6 for the ID.
TEST_F(NetsetupQtTest, SpinsStepWithinTheirRangesAndMayStayEmpty) {
    NetsetupWindow w(transport_, false, Language::English, 400);
    const struct {
        int spin, edit, low, high;
    } spins[] = {{IDC_PORT_SPIN, IDC_PORT_NEW, 0, 65535}, {IDC_ID_SPIN, IDC_ID_NEW, 0, 7}};
    for (const auto& s : spins) {
        auto* spin = qobject_cast<wxui::QtUpDown*>(w.window().control(s.spin));
        ASSERT_NE(spin, nullptr);
        EXPECT_EQ(spin->low(), s.low);
        EXPECT_EQ(spin->high(), s.high);
        EXPECT_EQ(Edit(w, s.edit)->text(), "");
        spin->Step(1);  // from empty: the low end
        EXPECT_EQ(Edit(w, s.edit)->text().toInt(), s.low);
        Edit(w, s.edit)->setText(QString::number(s.high));
        spin->Step(1);
        EXPECT_EQ(Edit(w, s.edit)->text().toInt(), s.high);
        QTest::keyClick(Edit(w, s.edit), Qt::Key_Down);
        EXPECT_EQ(Edit(w, s.edit)->text().toInt(), s.high - 1);
    }
    // High port numbers step as plain digits, without group separators.
    Edit(w, IDC_PORT_NEW)->setText("40000");
    qobject_cast<wxui::QtUpDown*>(w.window().control(IDC_PORT_SPIN))->Step(1);
    EXPECT_EQ(Edit(w, IDC_PORT_NEW)->text(), "40001");
    Edit(w, IDC_PORT_NEW)->clear();
    // Characters that are not digits are dropped as they are typed and the digits around them are
    // kept, so a comma cannot reach the port check this way.
    QTest::keyClicks(Edit(w, IDC_PORT_NEW), "1,2a3");
    EXPECT_EQ(Edit(w, IDC_PORT_NEW)->text(), "123");
}

TEST_F(NetsetupQtTest, AddressControlBlankAndFields) {
    NetsetupWindow w(transport_, false, Language::English, 400);
    wxui::QtIpAddressEdit* ip = w.window().ipAddress(IDC_IP_NEW);
    ASSERT_NE(ip, nullptr);
    EXPECT_TRUE(w.IsAddressBlank(IDC_IP_NEW));
    // One filled field is enough to make the address count as entered; the three left empty read
    // as 0.
    QTest::keyClicks(ip->field(2), "7");
    EXPECT_FALSE(w.IsAddressBlank(IDC_IP_NEW));
    EXPECT_EQ(w.GetAddress(IDC_IP_NEW), (std::array<int, 4>{0, 0, 7, 0}));
    // The third key would make 300, so it is refused and the field keeps 30.
    QTest::keyClicks(ip->field(0), "300");  // a field takes 0..255 only
    EXPECT_EQ(ip->field(0)->text(), "30");
}

TEST_F(NetsetupQtTest, ButtonsRunTheirExchanges) {
    NetsetupWindow w(transport_, false, Language::English, 400);
    w.window().show();
    Button(w, IDC_READ_LAN)->click();
    EXPECT_EQ(w.window().GetText(IDC_IP_CURRENT), "192.168.1.10");
    EXPECT_EQ(w.window().GetText(IDC_MAC), "00-80-AA-11-22-33");
    // Fills in the new address only; the logger and the current-address label change with the
    // Apply click.
    w.window().ipAddress(IDC_IP_NEW)->SetFields({10, 1, 2, 3});
    Button(w, IDC_APPLY_IP)->click();
    EXPECT_EQ(sim_.settings().ip, "10,1,2,3");
    // Comes from the read that follows the write, so it shows what the logger holds and not an
    // echo of the input.
    EXPECT_EQ(w.window().GetText(IDC_IP_CURRENT), "10.1.2.3");
    Edit(w, IDC_ID_NEW)->setText("5");
    Button(w, IDC_APPLY_ID)->click();
    EXPECT_EQ(w.window().GetText(IDC_ID_CURRENT), "5");
    Button(w, IDC_READ_VERSION)->click();
    EXPECT_EQ(w.window().GetText(IDC_MAIN_VERSION), "1.10");
    EXPECT_TRUE(w.shownMessages().empty());
    // Equal counts after four different buttons show that each exchange released the device.
    EXPECT_EQ(transport_.opens, transport_.closes);
}

TEST_F(NetsetupQtTest, MessagesInTheUsersLanguage) {
    const struct {
        Language language;
        const char* text;
    } cases[] = {{Language::English, "Read error."}, {Language::Japanese, "デバイスからの読み込みエラーです"}};
    // Set without a header, so it applies to the ID query and stays in force for both windows.
    sim_.SetFault(LoggerSimulator::Fault::Garbage);
    for (const auto& c : cases) {
        // A new window for each language, since the language is fixed at construction and the list
        // of shown messages has to start empty.
        NetsetupWindow w(transport_, false, c.language, 400);
        Button(w, IDC_READ_ID)->click();
        EXPECT_EQ(w.shownMessages(), std::vector<std::string>{c.text});
        // The message box still exists once the click has returned, so showing it does not hold up
        // the button's handler.
        EXPECT_FALSE(w.lastBox().isNull());
    }
}

}  // namespace
}  // namespace netsetup
