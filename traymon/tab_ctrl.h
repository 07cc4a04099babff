// Two small reusable classes of the settings dialog: a tab page (a child page shown inside
// a tab control's display area) and the tab control wrapper that switches and applies its
// pages. Each tab of the control carries its TabItem as the tab's parameter.
//
// Ownership: a TabItem belongs to its page window; when the page window is destroyed
// (with its dialog) the item deletes itself. The TabCtrl belongs to the dialog and owns
// no item.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ui/ui_types.h"

namespace wxui {

class TabItem : public PageEvents {
public:
    TabItem(DialogWindow* owner, TabView* tabControl, int resourceId);
    ~TabItem() override;
    TabItem(const TabItem&) = delete;
    TabItem& operator=(const TabItem&) = delete;

    // Overridable steps, in their original slot order.
    virtual void OnActivate() {}
    virtual void OnDeactivate() {}
    virtual intptr_t OnPageMessage(PageWindow* window, uint32_t message, uintptr_t wParam, intptr_t lParam);
    virtual void Reserved() {}  // the fourth slot; never called
    virtual bool Apply() { return true; }

    // Creates the page from its resource, then hides it.
    void Create();
    // Destroys the page window when there is one (the item is not deleted then).
    void Destroy();
    // Places the page at the top-left corner of the tab control's display area, keeping
    // its own size, and shows it.
    void Activate();
    // Hides the page.
    void Deactivate();

    PageWindow* Page() const { return page_; }
    int ResourceId() const { return resourceId_; }

    // The page window's life (its dialog procedure's WM_INITDIALOG and WM_DESTROY).
    void OnPageCreated(PageWindow* page) override;
    void OnPageDestroyed() override;

private:
    PageWindow* page_ = nullptr;
    DialogWindow* owner_;
    TabView* tabControl_;
    int resourceId_;
    bool attached_ = false;  // the page window holds this item
    bool detaching_ = false;  // Destroy() is taking the page away from the item
};

class TabCtrl {
public:
    explicit TabCtrl(TabView* tabControl);
    virtual ~TabCtrl() = default;

    // The item of a tab; null when the control has no such tab.
    TabItem* GetItem(int index) const;
    // Appends a tab with the text and the item.
    void InsertItem(const std::string& text, TabItem* item);
    // Apply on every item, the answers ignored; the item count.
    virtual int ApplyEach();
    // Apply on the items in tab order while every answer so far was true.
    bool ApplyAll();
    // Follows the control's selection: false when it did not change; else hides the old
    // page, shows the new one and answers true.
    bool OnSelChange();

    int CurrentIndex() const { return current_; }

private:
    TabView* tabControl_;
    int current_ = -1;
};

}  // namespace wxui
