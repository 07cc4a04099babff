// The settings dialog's procedure over the fake dialog world, and its templates with every
// text as stored.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/traymon/fake_dialog.h"
#include "traymon/settings_dialog.h"
#include "traymon/tray_resources.h"

namespace traymon {
namespace {

using testing::DialogLog;
using testing::FakeDialogWindow;

class SettingsDialogTest : public ::testing::Test {
protected:
    void Open() {
        dialog_.events = &proc_;
        proc_.OnInitDialog(dialog_);
    }
    DialogLog log_;
    FakeDialogWindow dialog_{log_};
    bool open_ = false;
    SettingsDialog proc_{open_};
};

TEST_F(SettingsDialogTest, OpeningCentresMakesThreePagesAndShowsNetwork) {
    Open();
    EXPECT_TRUE(open_);
    EXPECT_EQ(log_.lines, (std::vector<std::string>{
                              // (1024 - 360) / 2, (768 - 376) / 2
                              "move dialog 332,196",
                              "create page 114", "hide 114",
                              "create page 116", "hide 116",
                              "create page 115", "hide 115",
                              "move 114 12,32", "show 114"}));
    ASSERT_EQ(dialog_.tabs.tabs.size(), 3u);
    EXPECT_EQ(dialog_.tabs.tabs[0].text, "Network");
    EXPECT_EQ(dialog_.tabs.tabs[1].text, "Realtime");
    EXPECT_EQ(dialog_.tabs.tabs[2].text, "Historical Data");
    ASSERT_NE(proc_.Tabs(), nullptr);
    EXPECT_NE(dynamic_cast<NuvraTabItem*>(proc_.Tabs()->GetItem(0)), nullptr);
    EXPECT_NE(dynamic_cast<RealTimeTabItem*>(proc_.Tabs()->GetItem(1)), nullptr);
    EXPECT_NE(dynamic_cast<QuorlanTabItem*>(proc_.Tabs()->GetItem(2)), nullptr);
}

TEST_F(SettingsDialogTest, TabNotificationsSwitchPages) {
    Open();
    log_.lines.clear();
    dialog_.tabs.selection = 2;
    proc_.OnNotify(IDC_TAB, wxui::TCN_SELCHANGE);
    EXPECT_EQ(log_.lines, (std::vector<std::string>{"hide 114", "move 115 12,32", "show 115"}));
    log_.lines.clear();
    proc_.OnNotify(IDC_TAB, wxui::TCN_SELCHANGE);  // the same tab: nothing
    proc_.OnNotify(999, wxui::TCN_SELCHANGE);      // another control: nothing
    dialog_.tabs.selection = 0;
    proc_.OnNotify(IDC_TAB, 0);  // another notification: nothing
    EXPECT_TRUE(log_.lines.empty());
}

TEST_F(SettingsDialogTest, ButtonsCloseOrDoNothing) {
    const struct {
        int id;
        bool closes;
    } cases[] = {{IDOK, true}, {IDCANCEL, true}, {IDC_DEFAULTS, false}, {IDC_APPLY, false}};
    for (const auto& c : cases) {
        DialogLog log;
        FakeDialogWindow dialog(log);
        bool open = false;
        SettingsDialog proc(open);
        dialog.events = &proc;
        proc.OnInitDialog(dialog);
        proc.OnCommand(c.id);
        EXPECT_EQ(dialog.destroyed, c.closes) << c.id;
        EXPECT_EQ(open, !c.closes) << c.id;
        // Destroying the dialog drops the tab control object; the pages took their items.
        EXPECT_EQ(proc.Tabs() == nullptr, c.closes) << c.id;
        if (c.closes) {
            EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), "destroy dialog"), 1) << c.id;
        }
    }
}

TEST_F(SettingsDialogTest, MissingPageResourceLeavesItsTabOut) {
    dialog_.missingPage = IDD_PAGE_REALTIME;
    Open();
    ASSERT_EQ(dialog_.tabs.tabs.size(), 2u);
    EXPECT_EQ(dialog_.tabs.tabs[1].text, "Historical Data");
}

TEST(SettingsTemplatesTest, DialogAsStored) {
    const wxui::DialogTemplate& d = SettingsDialogTemplate();
    EXPECT_EQ(d.resourceId, 113);
    EXPECT_EQ(d.title, "Nuvra Settings");
    EXPECT_EQ(d.w, 240);
    EXPECT_EQ(d.h, 231);
    const struct {
        int id;
        const char* text;
    } controls[] = {{1012, "Tab1"}, {1, "&OK"}, {2, "&Cancel"}, {1003, "&Defaults"}, {1013, "&Apply"}};
    ASSERT_EQ(d.controls.size(), std::size(controls));
    for (std::size_t i = 0; i < std::size(controls); ++i) {
        EXPECT_EQ(d.controls[i].id, controls[i].id);
        EXPECT_EQ(d.controls[i].text, controls[i].text);
    }
    const wxui::ControlTemplate& tab = d.controls[0];
    EXPECT_EQ(tab.kind, wxui::ControlKind::TabControl);
    EXPECT_EQ((std::vector<int>{tab.x, tab.y, tab.w, tab.h}), (std::vector<int>{5, 5, 230, 200}));
}

TEST(SettingsTemplatesTest, PagesAsStored) {
    using K = wxui::ControlKind;
    struct Control {
        K kind;
        int id;
        const char* text;
    };
    const struct {
        int resource;
        std::vector<Control> controls;
    } pages[] = {
        {114,
         {{K::CheckBox, 1001, "Disable networking"},
          {K::Label, -1, "Connection timeout:"},
          {K::NumberEdit, 1002, ""},
          {K::Label, -1, "seconds"}}},
        {116,
         {{K::Label, -1, "Process manager timeout:"},
          {K::NumberEdit, 1004, ""},
          {K::Label, -1, "seconds"},
          {K::Label, -1, "Control Environment timeout:"},
          {K::NumberEdit, 1005, ""},
          {K::Label, -1, "seconds"}}},
        {115,
         {{K::CheckBox, 1006, "Log diagnostics to NUVRA.LOG"},
          {K::Label, -1, "Maximum pre-connect buffer size:"},
          {K::NumberEdit, 1007, ""},
          {K::Label, -1, "points per trace"},
          {K::Label, -1, "Trend client update period:"},
          {K::NumberEdit, 1008, ""},
          {K::Label, -1, "milliseconds"},
          {K::Label, -1, "Flush client buffer at least every"},
          {K::NumberEdit, 1009, ""},
          {K::Label, -1, "milliseconds"}}},
    };
    const auto& templates = SettingsPageTemplates();
    ASSERT_EQ(templates.size(), 3u);
    for (std::size_t p = 0; p < 3; ++p) {
        EXPECT_EQ(templates[p].resourceId, pages[p].resource);
        EXPECT_EQ(templates[p].title, "");  // child pages have no title
        ASSERT_EQ(templates[p].controls.size(), pages[p].controls.size()) << pages[p].resource;
        for (std::size_t i = 0; i < pages[p].controls.size(); ++i) {
            const wxui::ControlTemplate& c = templates[p].controls[i];
            EXPECT_EQ(c.kind, pages[p].controls[i].kind) << pages[p].resource << " " << i;
            EXPECT_EQ(c.id, pages[p].controls[i].id) << pages[p].resource << " " << i;
            EXPECT_EQ(c.text, pages[p].controls[i].text) << pages[p].resource << " " << i;
            // Every control lies inside its page.
            EXPECT_LE(c.x + c.w, templates[p].w) << c.text;
            EXPECT_LE(c.y + c.h, templates[p].h) << c.text;
        }
    }
}

}  // namespace
}  // namespace traymon
