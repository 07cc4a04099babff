#include "traymon/tray_resources.h"

namespace traymon {

using wxui::ControlKind;
using wxui::MenuKind;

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

const std::vector<wxui::DialogTemplate>& SettingsPageTemplates() {
    static const std::vector<wxui::DialogTemplate> pages{
        {IDD_PAGE_NETWORK,
         "",
         220,
         170,
         {
             {ControlKind::CheckBox, 1001, "Disable networking", 10, 10, 150, 10},
             {ControlKind::Label, -1, "Connection timeout:", 10, 30, 110, 8},
             {ControlKind::NumberEdit, 1002, "", 125, 28, 40, 12},
             {ControlKind::Label, -1, "seconds", 170, 30, 45, 8},
         }},
        {IDD_PAGE_REALTIME,
         "",
         220,
         170,
         {
             {ControlKind::Label, -1, "Process manager timeout:", 10, 12, 110, 8},
             {ControlKind::NumberEdit, 1004, "", 125, 10, 40, 12},
             {ControlKind::Label, -1, "seconds", 170, 12, 45, 8},
             {ControlKind::Label, -1, "Control Environment timeout:", 10, 32, 110, 8},
             {ControlKind::NumberEdit, 1005, "", 125, 30, 40, 12},
             {ControlKind::Label, -1, "seconds", 170, 32, 45, 8},
         }},
        {IDD_PAGE_HISTORICAL,
         "",
         220,
         170,
         {
             {ControlKind::CheckBox, 1006, "Log diagnostics to NUVRA.LOG", 10, 10, 150, 10},
             {ControlKind::Label, -1, "Maximum pre-connect buffer size:", 10, 32, 110, 8},
             {ControlKind::NumberEdit, 1007, "", 125, 30, 40, 12},
             {ControlKind::Label, -1, "points per trace", 170, 32, 48, 8},
             {ControlKind::Label, -1, "Trend client update period:", 10, 52, 110, 8},
             {ControlKind::NumberEdit, 1008, "", 125, 50, 40, 12},
             {ControlKind::Label, -1, "milliseconds", 170, 52, 48, 8},
             {ControlKind::Label, -1, "Flush client buffer at least every", 10, 72, 110, 8},
             {ControlKind::NumberEdit, 1009, "", 125, 70, 40, 12},
             {ControlKind::Label, -1, "milliseconds", 170, 72, 48, 8},
         }},
    };
    return pages;
}

}  // namespace traymon
