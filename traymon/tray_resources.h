// The tray program's resources: window and mutex names, icon numbers, the menu, the texts
// of its questions, and the settings dialog with its pages, exactly as stored.
#pragma once

#include "platform/ui/ui_types.h"

namespace traymon {

// Window class and title, and the single-instance mutex (no "Global\" prefix: one per
// logon).
constexpr const char* kTrayName = "WendraxServiceManager";
// The host application's main window class.
constexpr const char* kHostWindowClass = "Wendrax4";

// Icon shown at start; the icon of state code c (0..7) is kIconState0 + c.
constexpr int kIconStart = 111;
constexpr int kIconState0 = 112;
constexpr const char* kTrayTip = "KV Service Manager";

constexpr int kPollTimerId = 1;
constexpr int kPollPeriodMs = 1000;

// Menu 101, submenu 0.
constexpr int kMenuResource = 101;
constexpr int ID_STARTALL = 40002;
constexpr int ID_STOPALL = 40003;
constexpr int ID_QUIT = 40005;
constexpr int ID_PELVANE_START = 40008;
constexpr int ID_PELVANE_STOP = 40009;
constexpr int ID_TIMESYNC_START = 40010;
constexpr int ID_TIMESYNC_STOP = 40011;
constexpr int ID_QUORLAN_START = 40012;
constexpr int ID_QUORLAN_STOP = 40013;
constexpr int ID_OPTIONS = 40014;

const wxui::MenuTemplate& TrayMenu();

// Questions of the quit command.
constexpr const char* kWarningTitle = "Warning";
constexpr const char* kHostRunningText =
    "Wendrax is still running. Do you want to quit Wendrax Service Manager anyway?";
// Ends with a blank, as stored.
constexpr const char* kServicesRunningText =
    "One or more services are still running. Do you want to shut down all services before quitting? ";

// The settings dialog and its pages.
constexpr int IDD_SETTINGS = 113;
constexpr int IDD_PAGE_NETWORK = 114;
constexpr int IDD_PAGE_HISTORICAL = 115;
constexpr int IDD_PAGE_REALTIME = 116;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDC_DEFAULTS = 1003;
constexpr int IDC_TAB = 1012;
constexpr int IDC_APPLY = 1013;

const wxui::DialogTemplate& SettingsDialogTemplate();
// Pages 114, 116 and 115.
const std::vector<wxui::DialogTemplate>& SettingsPageTemplates();

}  // namespace traymon
