// The tray program's rules: the state code of the three services shown as an icon, the
// popup menu's item states, and its commands (start and stop each service or all, quit,
// open the settings dialog). Toolkit-free: it sees the services through TrayServices and
// the windows through TrayWindow and a Prompter.
#pragma once

#include <map>

#include "platform/ui/ui_types.h"
#include "traymon/tray_services.h"

namespace traymon {

// What the rules drive of the program's windows.
class TrayWindow {
public:
    virtual ~TrayWindow() = default;
    // Changes the notification icon (the icon only).
    virtual void ModifyIcon(int iconId) = 0;
    // Ends the message loop with this exit code.
    virtual void PostQuit(int exitCode) = 0;
    // Creates and shows the modeless settings dialog, without a parent.
    virtual void OpenSettings() = 0;
    // Brings the open settings dialog to the front, centred again.
    virtual void RaiseSettings() = 0;
};

// Whether each menu item is enabled, by command id.
using MenuStates = std::map<int, bool>;

class TrayController {
public:
    TrayController(TrayServices& services, TrayWindow& window, wxui::Prompter& prompter);

    // 4 when WxPelvane runs + 2 when WxTimeSync runs + 1 when WxQuorlanServer runs.
    int StateCode();
    // The poll: shows the icon of the state code when it differs from the last one shown
    // (or none was shown yet). Returns 1, as the timer message's result.
    int OnTimer(int timerId);
    // The item states computed when the menu is about to show.
    MenuStates MenuItemStates();
    void OnCommand(int id);

    void StartNamedService(const char* serviceName, const char* kernelObjectName);
    void StopNamedService(const char* serviceName, const char* kernelObjectName);
    void StartAll();
    void StopAll();

    // The settings-open flag, set by the dialog while it is open.
    bool& SettingsOpen() { return settingsOpen_; }

    // A service counts as running unless it is STOPPED.
    bool IsServiceStopped(const char* serviceName, const char* kernelObjectName);

private:
    bool Stopped(int serviceIndex);
    void Quit();

    TrayServices& services_;
    TrayWindow& window_;
    wxui::Prompter& prompter_;
    int lastCode_ = 0;
    bool shown_ = false;
    bool settingsOpen_ = false;
};

// The start and stop command lines' programs of a service without a service manager;
// null for a name not in the table.
const char* ProgramOfService(const char* serviceName);

}  // namespace traymon
