// The logger tool's resources: the main window's title and menu, the form with its
// controls, the about box, as stored.
#pragma once

#include "platform/ui/ui_types.h"

namespace netsetup {

// The first part of the document string: the window's whole title.
constexpr const char* kWindowTitle = "Nerith 200/210 Configuration Tools";
constexpr const char* kDocumentString =
    "Nerith 200/210 Configuration Tools\n\nLOGSET\n\n\nNETSETUP.Document\nLOGSET Document";
// The application title (string 57344), the message boxes' title.
constexpr const char* kAppTitle = "NETSETUP";
// The profile's company key (nothing is stored under it).
constexpr const char* kRegistryKey = "Sorvanta";

constexpr int ID_APP_ABOUT = 57664;
constexpr int ID_APP_EXIT = 57665;

constexpr const char* kAboutTitle = "Version Infomation";  // spelt as stored
constexpr const char* kAboutText = "NETSETUP Version 1.10";

const wxui::MenuTemplate& MainMenu();
// Form 101, 307 by 290 dialog units.
const wxui::DialogTemplate& MainForm();
// Dialog 100.
const wxui::DialogTemplate& AboutDialog();

}  // namespace netsetup
