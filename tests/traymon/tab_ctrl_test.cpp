// The tab page and tab control classes over the fake dialog world: page switching, where
// a page is placed, applying, and who deletes the items.
#include <gtest/gtest.h>

#include "tests/traymon/fake_dialog.h"
#include "traymon/tab_ctrl.h"

namespace traymon {
namespace {

using testing::DialogLog;
using testing::FakeDialogWindow;

// An item that records its steps and answers Apply as told.
class ProbeItem final : public wxui::TabItem {
public:
    ProbeItem(wxui::DialogWindow* owner, wxui::TabView* tabs, int id, DialogLog& log, int& deleted, bool answer = true)
        : TabItem(owner, tabs, id), log_(log), deleted_(deleted), answer_(answer) {}
    ~ProbeItem() override { ++deleted_; }
    void OnActivate() override { log_.Add("activate " + std::to_string(ResourceId())); }
    void OnDeactivate() override { log_.Add("deactivate " + std::to_string(ResourceId())); }
    intptr_t OnPageMessage(wxui::PageWindow*, uint32_t message, uintptr_t, intptr_t lParam) override {
        if (message == wxui::WM_INITDIALOG) initParam_ = lParam;
        return 0;
    }
    bool Apply() override {
        log_.Add("apply " + std::to_string(ResourceId()));
        return answer_;
    }
    intptr_t initParam_ = 0;

private:
    DialogLog& log_;
    int& deleted_;
    bool answer_;
};

class TabCtrlTest : public ::testing::Test {
protected:
    ProbeItem* Add(int id, const char* text, bool answer = true) {
        auto* item = new ProbeItem(&dialog_, &dialog_.tabs, id, log_, deleted_, answer);
        item->Create();
        tabs_.InsertItem(text, item);
        return item;
    }
    DialogLog log_;
    int deleted_ = 0;
    FakeDialogWindow dialog_{log_};
    wxui::TabCtrl tabs_{&dialog_.tabs};
};

TEST_F(TabCtrlTest, CreateMakesThePageHiddenAndHandsItTheItem) {
    ProbeItem* item = Add(114, "Network");
    EXPECT_EQ(log_.lines, (std::vector<std::string>{"create page 114", "hide 114", "deactivate 114"}));
    EXPECT_EQ(item->initParam_, reinterpret_cast<intptr_t>(item));
    ASSERT_EQ(dialog_.tabs.tabs.size(), 1u);
    EXPECT_EQ(dialog_.tabs.tabs[0].text, "Network");
    EXPECT_EQ(tabs_.GetItem(0), item);
    EXPECT_EQ(tabs_.GetItem(1), nullptr);
    EXPECT_EQ(tabs_.GetItem(-1), nullptr);
}

TEST_F(TabCtrlTest, SelectionChangesSwitchPages) {
    Add(114, "Network");
    Add(116, "Realtime");
    Add(115, "Historical Data");
    EXPECT_EQ(tabs_.CurrentIndex(), -1);
    struct Step {
        int select;
        bool changed;
        std::vector<std::string> log;
    };
    const Step steps[] = {
        // The first call shows the selected first page at the display area's corner:
        // client (0,0) + (4,24) adjusted, + (8,8) into the dialog.
        {0, true, {"activate 114", "move 114 12,32", "show 114"}},
        {0, false, {}},
        {2, true, {"hide 114", "deactivate 114", "activate 115", "move 115 12,32", "show 115"}},
        {2, false, {}},
        {1, true, {"hide 115", "deactivate 115", "activate 116", "move 116 12,32", "show 116"}},
    };
    for (const Step& s : steps) {
        log_.lines.clear();
        dialog_.tabs.selection = s.select;
        EXPECT_EQ(tabs_.OnSelChange(), s.changed) << s.select;
        EXPECT_EQ(log_.lines, s.log) << s.select;
        EXPECT_EQ(tabs_.CurrentIndex(), s.select);
    }
}

TEST_F(TabCtrlTest, ApplyAllStopsAtTheFirstRefusal) {
    const struct {
        bool a, b, c;
        bool result;
        std::vector<std::string> applied;
    } cases[] = {
        {true, true, true, true, {"apply 1", "apply 2", "apply 3"}},
        {true, false, true, false, {"apply 1", "apply 2"}},
        {false, true, true, false, {"apply 1"}},
    };
    for (const auto& c : cases) {
        DialogLog log;
        int deleted = 0;
        FakeDialogWindow dialog(log);
        wxui::TabCtrl tabs(&dialog.tabs);
        bool answers[] = {c.a, c.b, c.c};
        for (int i = 0; i < 3; ++i) {
            auto* item = new ProbeItem(&dialog, &dialog.tabs, i + 1, log, deleted, answers[i]);
            item->Create();
            tabs.InsertItem("t", item);
        }
        log.lines.clear();
        EXPECT_EQ(tabs.ApplyAll(), c.result);
        EXPECT_EQ(log.lines, c.applied);
        log.lines.clear();
        // ApplyEach asks every page whatever they answer, and counts them.
        EXPECT_EQ(tabs.ApplyEach(), 3);
        EXPECT_EQ(log.lines, (std::vector<std::string>{"apply 1", "apply 2", "apply 3"}));
    }
}

TEST_F(TabCtrlTest, BaseItemAnswersApplyAndMessagesAsPlainPages) {
    wxui::TabItem* item = new wxui::TabItem(&dialog_, &dialog_.tabs, 114);
    item->Create();
    tabs_.InsertItem("Network", item);
    EXPECT_TRUE(item->Apply());
    EXPECT_EQ(item->OnPageMessage(item->Page(), 0x0111, 1, 0), 0);
    EXPECT_TRUE(tabs_.ApplyAll());
}

TEST_F(TabCtrlTest, DestroyedPageDeletesItsItemOnce) {
    Add(114, "Network");
    Add(116, "Realtime");
    dialog_.DestroyPages();
    EXPECT_EQ(deleted_, 2);
    dialog_.DestroyPages();  // nothing twice
    EXPECT_EQ(deleted_, 2);
}

TEST_F(TabCtrlTest, ExplicitDestroyForgetsThePageButKeepsTheItem) {
    ProbeItem* item = Add(114, "Network");
    item->Destroy();
    EXPECT_EQ(item->Page(), nullptr);
    EXPECT_EQ(deleted_, 0);
    item->Destroy();  // no page: nothing
    // Activating an item without a page still runs its own step.
    log_.lines.clear();
    item->Activate();
    EXPECT_EQ(log_.lines, std::vector<std::string>{"activate 114"});
    delete item;
    EXPECT_EQ(deleted_, 1);
}

}  // namespace
}  // namespace traymon
