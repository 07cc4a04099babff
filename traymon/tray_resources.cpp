/*
 * Holds the tray menu, the settings dialog and its pages as constant tables. Each function builds
 * its table on the first call and returns a reference to that same object, so callers may keep the
 * reference while the program runs. The command ids tie the menu to TrayController, which computes
 * the item states and carries out the commands under the same ids.
 */
#include "traymon/tray_resources.h"

namespace traymon {

using wxui::ControlKind;
using wxui::MenuKind;

// The list is flat: the commands between a Submenu and the next EndSubmenu belong to that submenu,
// so the two must stay paired. Separators and submenu marks carry id 0, as they send no command. A
// new command also needs an entry in MenuItemStates and a case in OnCommand. The ampersand marks
// the access key; "S&top" takes the t because "&Start" already uses the S.
const wxui::MenuTemplate& TrayMenu() {
    static const wxui::MenuTemplate menu{
        "Wendrax Service Manager",
        {
            {MenuKind::Command, ID_OPTIONS, "&Options"},
            {MenuKind::Separator, 0, ""},
            {MenuKind::Submenu, 0, "Pelvane"},
            {MenuKind::Command, ID_PELVANE_START, "Start"},
            {MenuKind::Command, ID_PELVANE_STOP, "Stop"},
            {MenuKind::EndSubmenu, 0, ""},
            {MenuKind::Submenu, 0, "TimeService"},
            {MenuKind::Command, ID_TIMESYNC_START, "Start"},
            {MenuKind::Command, ID_TIMESYNC_STOP, "Stop"},
            {MenuKind::EndSubmenu, 0, ""},
            {MenuKind::Submenu, 0, "QuorlanService"},
            {MenuKind::Command, ID_QUORLAN_START, "Start"},
            {MenuKind::Command, ID_QUORLAN_STOP, "Stop"},
            {MenuKind::EndSubmenu, 0, ""},
            {MenuKind::Separator, 0, ""},
            {MenuKind::Command, ID_STARTALL, "&Start all services"},
            {MenuKind::Command, ID_STOPALL, "S&top all services"},
            {MenuKind::Separator, 0, ""},
            {MenuKind::Command, ID_QUIT, "&Quit Service Manager"},
        }};
    return menu;
}

// The four numbers of a control are x, y, width and height. The tab control spans 5 to 235 of the
// width 240, and the last button ends there too (185 + 50). The buttons start at 212, below the
// tab control's bottom edge at 205, and end at 226, which leaves a margin of 5 in the height 231.
const wxui::DialogTemplate& SettingsDialogTemplate() {
    static const wxui::DialogTemplate dialog{
        IDD_SETTINGS,
        "Nuvra Settings",
        240,
        231,
        {
            {ControlKind::TabControl, IDC_TAB, "Tab1", 5, 5, 230, 200},
            {ControlKind::DefPushButton, IDOK, "&OK", 5, 212, 50, 14},
            {ControlKind::PushButton, IDCANCEL, "&Cancel", 63, 212, 50, 14},
            {ControlKind::PushButton, IDC_DEFAULTS, "&Defaults", 127, 212, 50, 14},
            {ControlKind::PushButton, IDC_APPLY, "&Apply", 185, 212, 50, 14},
        }};
    return dialog;
}

// Every page is 222 by 170, to fit inside the tab control's 230 by 200. Rows are 20 apart, and a
// label sits 2 lower than its edit field, which centres a height of 8 beside one of 12. Labels
// share the id -1, while the input controls have ids that are unique across all pages.
const std::vector<wxui::DialogTemplate>& SettingsPageTemplates() {
    static const std::vector<wxui::DialogTemplate> pages{
        {IDD_PAGE_NETWORK,
         "",
         222,
         170,
         {
             {ControlKind::CheckBox, 1001, "Disable networking", 6, 10, 150, 10},
             {ControlKind::Label, -1, "Connection timeout:", 6, 30, 118, 8},
             {ControlKind::NumberEdit, 1002, "", 126, 28, 30, 12},
             {ControlKind::Label, -1, "seconds", 160, 30, 58, 8},
         }},
        {IDD_PAGE_REALTIME,
         "",
         222,
         170,
         {
             {ControlKind::Label, -1, "Process manager timeout:", 6, 12, 118, 8},
             {ControlKind::NumberEdit, 1004, "", 126, 10, 30, 12},
             {ControlKind::Label, -1, "seconds", 160, 12, 58, 8},
             {ControlKind::Label, -1, "Control Environment timeout:", 6, 32, 118, 8},
             {ControlKind::NumberEdit, 1005, "", 126, 30, 30, 12},
             {ControlKind::Label, -1, "seconds", 160, 32, 58, 8},
         }},
        {IDD_PAGE_HISTORICAL,
         "",
         222,
         170,
         {
             {ControlKind::CheckBox, 1006, "Log diagnostics to NUVRA.LOG", 6, 10, 150, 10},
             {ControlKind::Label, -1, "Maximum pre-connect buffer size:", 6, 32, 118, 8},
             {ControlKind::NumberEdit, 1007, "", 126, 30, 30, 12},
             {ControlKind::Label, -1, "points per trace", 160, 32, 58, 8},
             {ControlKind::Label, -1, "Trend client update period:", 6, 52, 118, 8},
             {ControlKind::NumberEdit, 1008, "", 126, 50, 30, 12},
             {ControlKind::Label, -1, "milliseconds", 160, 52, 58, 8},
             {ControlKind::Label, -1, "Flush client buffer at least every", 6, 72, 118, 8},
             {ControlKind::NumberEdit, 1009, "", 126, 70, 30, 12},
             {ControlKind::Label, -1, "milliseconds", 160, 72, 58, 8},
         }},
    };
    return pages;
}

}  // namespace traymon
