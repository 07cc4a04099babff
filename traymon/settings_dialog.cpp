/*
 * Runs the settings dialog: initialisation builds the tab pages, OK applies them all, and OK or
 * Cancel closes the dialog. The tab control object lives from OnInitDialog to OnDestroy, and the
 * caller's open flag is raised and lowered along the way.
 */
#include "traymon/settings_dialog.h"

#include "traymon/center_window.h"
#include "traymon/tray_resources.h"

namespace traymon {

SettingsDialog::SettingsDialog(bool& settingsOpen) : settingsOpen_(settingsOpen) {}

// Covers a dialog that never reached OnDestroy; after it, tabs_ is null and the delete does
// nothing.
SettingsDialog::~SettingsDialog() { delete tabs_; }

void SettingsDialog::OnInitDialog(wxui::DialogWindow& dialog) {
    dialog_ = &dialog;
    CenterWindow(dialog, nullptr);  // no parent: on the screen
    settingsOpen_ = true;
    wxui::TabView* view = dialog.TabControl(IDC_TAB);
    // Without the tab control the dialog stays open with tabs_ null, which the other handlers
    // check for.
    if (view == nullptr) return;
    tabs_ = new wxui::TabCtrl(view);
    wxui::TabItem* pages[] = {new NuvraTabItem(&dialog, view, IDD_PAGE_NETWORK),
                              new RealTimeTabItem(&dialog, view, IDD_PAGE_REALTIME),
                              new QuorlanTabItem(&dialog, view, IDD_PAGE_HISTORICAL)};
    const char* titles[] = {"Network", "Realtime", "Historical Data"};
    for (int i = 0; i < 3; ++i) {
        pages[i]->Create();
        if (pages[i]->Page() == nullptr) {
            // No page window holds the item, so nothing else would delete it.
            delete pages[i];
            continue;
        }
        tabs_->InsertItem(titles[i], pages[i]);
    }
    tabs_->OnSelChange();
}

void SettingsDialog::OnNotify(int controlId, int code) {
    if (controlId == IDC_TAB && code == wxui::TCN_SELCHANGE && tabs_ != nullptr) tabs_->OnSelChange();
}

void SettingsDialog::OnCommand(int id) {
    if (id == IDOK) {
        // Must come before Close, since destroying the dialog can delete the tabs.
        if (tabs_ != nullptr) tabs_->ApplyAll();
        Close();
    } else if (id == IDCANCEL) {
        Close();
    }
}

void SettingsDialog::Close() {
    if (dialog_ != nullptr) {
        wxui::DialogWindow* dialog = dialog_;
        // Cleared before Destroy so that a nested or repeated Close does not destroy the dialog
        // twice.
        dialog_ = nullptr;
        dialog->Destroy();
    }
    settingsOpen_ = false;
}

void SettingsDialog::OnDestroy() {
    delete tabs_;
    tabs_ = nullptr;
    dialog_ = nullptr;
}

}  // namespace traymon
