// The modeless settings dialog "Nuvra Settings": three tab pages (network, real-time and
// historical-data settings). It loads no setting, stores none and gives its page controls
// no values: OK asks every page to apply (each answers yes and does nothing) and closes;
// Cancel closes; "Defaults" and "Apply" do nothing.
#pragma once

#include "platform/ui/ui_types.h"
#include "traymon/tab_ctrl.h"

namespace traymon {

class NuvraTabItem : public wxui::TabItem {
public:
    using TabItem::TabItem;
};
class RealTimeTabItem : public wxui::TabItem {
public:
    using TabItem::TabItem;
};
class QuorlanTabItem : public wxui::TabItem {
public:
    using TabItem::TabItem;
};

// The dialog's procedure. settingsOpen is the program's flag: set while the dialog is open.
class SettingsDialog final : public wxui::DialogEvents {
public:
    explicit SettingsDialog(bool& settingsOpen);
    ~SettingsDialog() override;

    void OnInitDialog(wxui::DialogWindow& dialog) override;
    void OnCommand(int id) override;
    void OnNotify(int controlId, int code) override;
    void OnDestroy() override;

    // The tab control object while the dialog lives, else null.
    wxui::TabCtrl* Tabs() const { return tabs_; }

private:
    void Close();

    bool& settingsOpen_;
    wxui::DialogWindow* dialog_ = nullptr;
    wxui::TabCtrl* tabs_ = nullptr;
};

}  // namespace traymon
