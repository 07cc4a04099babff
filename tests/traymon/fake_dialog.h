// A fake dialog world for the tab classes and the settings dialog: a tab control with a
// selection the test sets, pages that record what is done to them, a dialog window that
// makes them, and one log of every call in order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/ui_types.h"

namespace traymon::testing {

struct DialogLog {
    std::vector<std::string> lines;
    void Add(const std::string& s) { lines.push_back(s); }
};

class FakePage final : public wxui::PageWindow {
public:
    FakePage(DialogLog& log, int id, wxui::PageEvents* events) : log_(log), id_(id), events_(events) {}
    void Show(bool visible) override {
        visible_ = visible;
        log_.Add((visible ? "show " : "hide ") + std::to_string(id_));
    }
    void Move(int x, int y) override {
        rect_.x = x;
        rect_.y = y;
        log_.Add("move " + std::to_string(id_) + " " + std::to_string(x) + "," + std::to_string(y));
    }
    wxui::Rect Geometry() const override { return rect_; }
    void Destroy() override {
        log_.Add("destroy page " + std::to_string(id_));
        destroyed_ = true;
        if (events_ != nullptr) events_->OnPageDestroyed();
        events_ = nullptr;
    }
    bool visible_ = false;
    bool destroyed_ = false;
    wxui::Rect rect_{0, 0, 330, 276};

private:
    DialogLog& log_;
    int id_;
    wxui::PageEvents* events_;
};

class FakeTabView final : public wxui::TabView {
public:
    struct Tab {
        std::string text;
        void* param;
    };
    std::vector<Tab> tabs;
    int selection = -1;
    int GetItemCount() const override { return static_cast<int>(tabs.size()); }
    bool GetItemParam(int index, void** param) const override {
        if (index < 0 || index >= GetItemCount()) return false;
        *param = tabs[static_cast<std::size_t>(index)].param;
        return true;
    }
    int InsertItem(int index, const std::string& text, void* param) override {
        tabs.insert(tabs.begin() + index, Tab{text, param});
        if (selection < 0) selection = 0;  // the first tab is selected as it comes
        return index;
    }
    int GetCurSel() const override { return selection; }
    // A 345 by 325 control at (8, 8) in its dialog; the display area starts 24 below
    // its top and 4 in from its left.
    wxui::Rect ClientRect() const override { return {0, 0, 345, 325}; }
    wxui::Rect AdjustToDisplay(const wxui::Rect& r) const override {
        return {r.x + 4, r.y + 24, r.w - 8, r.h - 28};
    }
    wxui::Rect MapToOwner(const wxui::Rect& r) const override { return {r.x + 8, r.y + 8, r.w, r.h}; }
};

class FakeDialogWindow final : public wxui::DialogWindow {
public:
    explicit FakeDialogWindow(DialogLog& log) : log_(log) {}
    ~FakeDialogWindow() override { DestroyPages(); }
    wxui::Rect WindowRect() const override { return rect; }
    wxui::Rect ScreenRect() const override { return screen; }
    void MoveTo(int x, int y) override {
        rect.x = x;
        rect.y = y;
        log_.Add("move dialog " + std::to_string(x) + "," + std::to_string(y));
    }
    wxui::TabView* TabControl(int id) override { return id == 1012 ? &tabs : nullptr; }
    wxui::PageWindow* CreatePage(int resourceId, wxui::PageEvents* events) override {
        if (resourceId == missingPage) return nullptr;
        log_.Add("create page " + std::to_string(resourceId));
        pages.push_back(std::make_unique<FakePage>(log_, resourceId, events));
        FakePage* page = pages.back().get();
        events->OnPageCreated(page);
        return page;
    }
    void ShowInFront() override { log_.Add("front"); }
    void Destroy() override {
        log_.Add("destroy dialog");
        destroyed = true;
        if (events != nullptr) events->OnDestroy();
        DestroyPages();
    }
    // The pages are children: they go after the dialog has been told.
    void DestroyPages() {
        for (auto& p : pages)
            if (!p->destroyed_) p->Destroy();
    }
    wxui::Rect rect{0, 0, 360, 376};
    wxui::Rect screen{0, 0, 1024, 768};
    FakeTabView tabs;
    std::vector<std::unique_ptr<FakePage>> pages;
    wxui::DialogEvents* events = nullptr;
    bool destroyed = false;
    int missingPage = -1;

private:
    DialogLog& log_;
};

}  // namespace traymon::testing
