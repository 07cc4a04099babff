/*
 * Shows one child page at a time inside a tab control and passes Apply on to the pages. TabCtrl
 * keeps no list of its own: it reads each TabItem back from the tab's parameter and remembers in
 * current_ which tab it last followed. TabItem keeps page_ in step with the page window through
 * the created and destroyed callbacks.
 */
#include "traymon/tab_ctrl.h"

namespace wxui {

TabItem::TabItem(DialogWindow* owner, TabView* tabControl, int resourceId)
    : owner_(owner), tabControl_(tabControl), resourceId_(resourceId) {}

TabItem::~TabItem() = default;

intptr_t TabItem::OnPageMessage(PageWindow*, uint32_t, uintptr_t, intptr_t) { return 0; }

void TabItem::Create() {
    page_ = owner_->CreatePage(resourceId_, this);
    Deactivate();
}

void TabItem::Destroy() {
    if (page_ == nullptr) return;
    // Clear the page's hold on the item first: the item outlives this window.
    PageWindow* page = page_;
    // The flag stops OnPageDestroyed from deleting this item while this method is still running on
    // it.
    detaching_ = true;
    page->Destroy();
    detaching_ = false;
    page_ = nullptr;
}

void TabItem::Activate() {
    OnActivate();
    if (page_ == nullptr) return;
    const Rect area = tabControl_->MapToOwner(tabControl_->AdjustToDisplay(tabControl_->ClientRect()));
    page_->Move(area.x, area.y);
    page_->Show(true);
}

void TabItem::Deactivate() {
    if (page_ != nullptr) page_->Show(false);
    OnDeactivate();
}

void TabItem::OnPageCreated(PageWindow* page) {
    page_ = page;
    attached_ = true;
    OnPageMessage(page, WM_INITDIALOG, 0, reinterpret_cast<intptr_t>(this));
}

void TabItem::OnPageDestroyed() {
    if (!attached_) return;
    attached_ = false;
    page_ = nullptr;  // the window is already going
    if (detaching_) return;
    // The item must have been made with new, and no member may be touched after this line.
    delete this;
}

TabCtrl::TabCtrl(TabView* tabControl) : tabControl_(tabControl) {}

TabItem* TabCtrl::GetItem(int index) const {
    void* param = nullptr;
    if (!tabControl_->GetItemParam(index, &param)) return nullptr;
    return static_cast<TabItem*>(param);
}

void TabCtrl::InsertItem(const std::string& text, TabItem* item) {
    tabControl_->InsertItem(tabControl_->GetItemCount(), text, item);
}

int TabCtrl::ApplyEach() {
    const int count = tabControl_->GetItemCount();
    for (int i = 0; i < count; ++i)
        if (TabItem* item = GetItem(i)) item->Apply();
    return count;
}

bool TabCtrl::ApplyAll() {
    const int count = tabControl_->GetItemCount();
    bool ok = true;
    // Stops at the first refusal: if the second of three pages answers false, the third is not
    // asked. A tab without an item leaves the answer as it was, and a control without tabs gives
    // true.
    for (int i = 0; i < count && ok; ++i)
        if (TabItem* item = GetItem(i)) ok = item->Apply();
    return ok;
}

bool TabCtrl::OnSelChange() {
    const int selection = tabControl_->GetCurSel();
    // current_ starts at -1, so the first call with tab 0 selected still counts as a change and
    // shows its page.
    if (selection == current_) return false;
    if (current_ >= 0)
        if (TabItem* old = GetItem(current_)) old->Deactivate();
    current_ = selection;
    if (current_ >= 0)
        if (TabItem* now = GetItem(current_)) now->Activate();
    return true;
}

}  // namespace wxui
