/*
 * Describes the main menu, the main form and the about box as data. Each function builds its
 * template on the first call and returns a reference to that same object afterwards, so callers
 * may hold the reference for as long as the program runs. The form's control ids come from
 * lanset_view.h, which ties the controls laid out here to the buttons and texts that LansetView
 * works with.
 */
#include "netsetup/netsetup_resources.h"

#include "netsetup/lanset_view.h"

namespace netsetup {

using wxui::ControlKind;
using wxui::MenuKind;

const wxui::MenuTemplate& MainMenu() {
    // Nesting follows from the order of the rows: a Submenu row opens a level and takes in what
    // follows until its EndSubmenu, so the two must stay paired. The ampersand marks the access
    // key, as the x in "E&xit".
    static const wxui::MenuTemplate menu{"",
                                         {
                                             {MenuKind::Submenu, 0, "&File"},
                                             {MenuKind::Command, ID_APP_EXIT, "E&xit"},
                                             {MenuKind::EndSubmenu, 0, ""},
                                             {MenuKind::Submenu, 0, "&Help"},
                                             {MenuKind::Command, ID_APP_ABOUT, "&About ENG..."},
                                             {MenuKind::EndSubmenu, 0, ""},
                                         }};
    return menu;
}

const wxui::DialogTemplate& MainForm() {
    using K = ControlKind;
    // Captions and group boxes have the id -1 because no code addresses them; a control the
    // program reads, fills or reacts to needs its own id. The zeros in the current-value labels
    // are starting texts that stand until a button's exchange replaces them. The last two numbers
    // of a spin row are its range, 0 to 65535 for the port and 0 to 7 for the device ID, and must
    // agree with the limits applied to typed values. Each spin adjoins its edit: 170 + 68 = 238,
    // and 238 + 12 = 250, the right edge of the address controls.
    static const wxui::DialogTemplate form{
        101,
        "",
        307,
        290,
        {
            {K::GroupBox, -1, "LAN", 7, 7, 293, 128},
            {K::Label, -1, "Current Settings", 80, 20, 80, 8},
            {K::Label, -1, "New Settings", 170, 20, 80, 8},
            {K::Label, -1, "IP Address :", 14, 36, 62, 8},
            {K::Label, IDC_IP_CURRENT, "0.0.0.0", 80, 36, 85, 8},
            {K::IpAddress, IDC_IP_NEW, "", 170, 33, 80, 14},
            {K::PushButton, IDC_APPLY_IP, "Apply", 256, 33, 38, 14},
            {K::Label, -1, "Sub Net Mask :", 14, 56, 62, 8},
            {K::Label, IDC_SUBNET_CURRENT, "0.0.0.0", 80, 56, 85, 8},
            {K::IpAddress, IDC_SUBNET_NEW, "", 170, 53, 80, 14},
            {K::PushButton, IDC_APPLY_SUBNET, "Apply", 256, 53, 38, 14},
            {K::Label, -1, "Port Number :", 14, 76, 62, 8},
            {K::Label, IDC_PORT_CURRENT, "0", 80, 76, 85, 8},
            {K::NumberEdit, IDC_PORT_NEW, "", 170, 73, 68, 14},
            {K::UpDown, IDC_PORT_SPIN, "", 238, 73, 12, 14, 0, 65535},
            {K::PushButton, IDC_APPLY_PORT, "Apply", 256, 73, 38, 14},
            {K::Label, -1, "MAC Address :", 14, 96, 62, 8},
            {K::Label, IDC_MAC, "00-00-00-00-00-00", 80, 96, 85, 8},
            {K::PushButton, IDC_READ_LAN, "Read", 256, 113, 38, 14},
            {K::GroupBox, -1, "USB", 7, 142, 293, 62},
            {K::Label, -1, "Device ID :", 14, 162, 62, 8},
            {K::Label, IDC_ID_CURRENT, "0", 80, 162, 85, 8},
            {K::NumberEdit, IDC_ID_NEW, "", 170, 159, 68, 14},
            {K::UpDown, IDC_ID_SPIN, "", 238, 159, 12, 14, 0, 7},
            {K::PushButton, IDC_APPLY_ID, "Apply", 256, 159, 38, 14},
            {K::PushButton, IDC_READ_ID, "Read", 256, 182, 38, 14},
            {K::GroupBox, -1, "Firmware Version", 7, 211, 293, 72},
            {K::Label, -1, "Main :", 14, 230, 62, 8},
            {K::Label, IDC_MAIN_VERSION, "0.00", 80, 230, 85, 8},
            {K::Label, -1, "Printer :", 14, 248, 62, 8},
            {K::Label, IDC_PRINTER_VERSION, "0.00", 80, 248, 85, 8},
            {K::PushButton, IDC_READ_VERSION, "Read", 256, 262, 38, 14},
        }};
    return form;
}

const wxui::DialogTemplate& AboutDialog() {
    // The OK button is centred: 55 on the left, 50 of width and 55 on the right make up the
    // dialog's 160, so a change to either width needs a new position.
    static const wxui::DialogTemplate about{100,
                                            kAboutTitle,
                                            160,
                                            60,
                                            {
                                                {ControlKind::Label, -1, kAboutText, 40, 15, 110, 10},
                                                {ControlKind::DefPushButton, 1, "OK", 55, 38, 50, 14},
                                            }};
    return about;
}

}  // namespace netsetup
