/*
 * Reads and changes a logger's network settings and device ID, and reads its firmware versions, at
 * the press of a form's buttons. OnButton picks the handler, and each exchange opens a connection,
 * sends text commands ending in CR LF and closes the connection again. A new address, mask or port
 * is written in one connection and then checked through ReadLan in a second, which also refreshes
 * the form; the device ID is written and read back within a single one.
 */
#include "netsetup/lanset_view.h"

#include <algorithm>
#include <cstdio>

#include "netsetup/logger_strings.h"

namespace netsetup {

namespace {

// A set command is held in 32 bytes: at most 31 characters.
constexpr std::size_t kSetCommandMax = 31;

std::string CommasToPoints(std::string s) {
    std::replace(s.begin(), s.end(), ',', '.');
    return s;
}

}  // namespace

// The length is tested before any digit is added up, so v cannot overflow with the limits of 5 and
// 1 digits used here. "70000" has five digits but fails against 65535; an empty text is no number.
bool IsNumberText(const std::string& text, std::size_t maxDigits, long maxValue) {
    if (text.empty() || text.size() > maxDigits) return false;
    long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    return v <= maxValue;
}

LansetView::LansetView(LoggerSession& session, LansetForm& form) : session_(session), form_(form) {}

// True means that the button belongs to this view, not that its action succeeded.
bool LansetView::OnButton(int id) {
    switch (id) {
        case IDC_READ_LAN: OnReadLanSettings(); return true;
        case IDC_APPLY_IP: OnApplyIpAddress(); return true;
        case IDC_APPLY_SUBNET: OnApplySubnetMask(); return true;
        case IDC_APPLY_PORT: OnApplyPortNumber(); return true;
        case IDC_READ_ID: OnReadDeviceId(); return true;
        case IDC_APPLY_ID: OnApplyDeviceId(); return true;
        case IDC_READ_VERSION: OnReadFirmwareVersion(); return true;
        default: return false;
    }
}

// Each query is sent only when the one before it was answered. The first failure therefore leaves
// the later fields empty and their texts on the form as they were, and callers take an empty field
// as not reported rather than as a mismatch. The address and mask are returned as received, with
// their commas.
LansetView::LanValues LansetView::ReadLan() {
    LanValues read;
    const int h = session_.OpenLogger();
    if (h == 0) return read;
    std::string value;
    if (session_.QueryLogger(":OPT:IP?\r\n", value, h)) {
        read.ip = value;
        form_.SetText(IDC_IP_CURRENT, CommasToPoints(value));
        if (session_.QueryLogger(":OPT:SUBN?\r\n", value, h)) {
            read.subnet = value;
            form_.SetText(IDC_SUBNET_CURRENT, CommasToPoints(value));
            if (session_.QueryLogger(":OPT:PORT?\r\n", value, h)) {
                read.port = value;
                form_.SetText(IDC_PORT_CURRENT, value);
                if (session_.QueryLogger(":INFO:MAC?\r\n", value, h)) {
                    if (value.empty() || value[0] != '"') {
                        session_.Messages().ShowMessage(IDS_READ_ERROR);
                    } else {
                        // Up to the closing quote, or to the end of the line without one.
                        const std::size_t close = value.find('"', 1);
                        // The position of the closing quote includes the opening one, hence the
                        // minus one: for "ab" in quotes, close is 3 and two characters are taken.
                        form_.SetText(IDC_MAC, value.substr(1, close == std::string::npos ? std::string::npos : close - 1));
                    }
                }
            }
        }
    }
    session_.CloseLogger(h);
    return read;
}

void LansetView::OnReadLanSettings() { ReadLan(); }

bool LansetView::WriteSetting(const std::string& command) {
    const int h = session_.OpenLogger();
    if (h == 0) return false;
    // The result is kept aside so that the connection is closed after a failed write too.
    const bool ok = session_.WriteLoggerBytes(h, command.data(), static_cast<int>(command.size()));
    session_.CloseLogger(h);
    return ok;
}

void LansetView::ApplyAddress(int control, const char* header, int shownIn) {
    if (form_.IsAddressBlank(control)) return;
    std::array<int, 4> f = form_.GetAddress(control);
    // With only the low eight bits left, a field has at most three digits. The longest command,
    // the one for the mask, is then 10 + 15 + 2 = 27 characters and stays within kSetCommandMax.
    for (int& v : f) v &= 0xFF;
    char value[32];
    std::snprintf(value, sizeof value, "%d,%d,%d,%d", f[0], f[1], f[2], f[3]);
    const std::string command = std::string(header) + " " + value + "\r\n";
    if (!WriteSetting(command)) return;
    const LanValues read = ReadLan();
    // The new value must be what the logger now reports (when it got as far).
    const std::string& got = shownIn == IDC_IP_CURRENT ? read.ip : read.subnet;
    // Both sides are written with commas, as in "255,255,255,0", so they can be compared as text.
    if (!got.empty() && got != value) session_.Messages().ShowMessage(IDS_WRITE_ERROR);
}

void LansetView::OnApplyIpAddress() { ApplyAddress(IDC_IP_NEW, ":OPT:IP", IDC_IP_CURRENT); }

void LansetView::OnApplySubnetMask() { ApplyAddress(IDC_SUBNET_NEW, ":OPT:SUBN", IDC_SUBNET_CURRENT); }

void LansetView::OnApplyPortNumber() {
    const std::string port = form_.GetText(IDC_PORT_NEW);
    if (port.empty()) return;
    const std::string command = ":OPT:PORT " + port + "\r\n";
    // Decided before a connection is opened, so a refused port never reaches the logger. "65535"
    // makes a command of 10 + 5 + 2 = 17 characters.
    if (!IsNumberText(port, 5, 65535) || command.size() > kSetCommandMax) {
        session_.Messages().ShowMessage(IDS_WRITE_ERROR);
        return;
    }
    if (!WriteSetting(command)) return;
    const LanValues read = ReadLan();
    if (!read.port.empty() && read.port != port) session_.Messages().ShowMessage(IDS_WRITE_ERROR);
}

void LansetView::OnReadDeviceId() {
    const int h = session_.OpenLogger();
    if (h == 0) return;
    std::string value;
    if (session_.QueryLogger(":OPT:ID?\r\n", value, h)) form_.SetText(IDC_ID_CURRENT, value);
    session_.CloseLogger(h);
}

void LansetView::OnApplyDeviceId() {
    const std::string id = form_.GetText(IDC_ID_NEW);
    if (id.empty()) return;
    // A single digit from 0 to 7.
    if (!IsNumberText(id, 1, 7)) {
        session_.Messages().ShowMessage(IDS_WRITE_ERROR);
        return;
    }
    const std::string command = ":OPT:ID " + id + "\r\n";
    const int h = session_.OpenLogger();
    if (h == 0) return;
    // A failed write skips the reading back, but the connection is closed below either way.
    if (session_.WriteLoggerBytes(h, command.data(), static_cast<int>(command.size()))) {
        // Confirmed by reading it back in the same exchange; shown as the logger reports it.
        std::string value;
        if (session_.QueryLogger(":OPT:ID?\r\n", value, h)) {
            form_.SetText(IDC_ID_CURRENT, value);
            if (value != id) session_.Messages().ShowMessage(IDS_WRITE_ERROR);
        }
    }
    session_.CloseLogger(h);
}

void LansetView::OnReadFirmwareVersion() {
    const int h = session_.OpenLogger();
    if (h == 0) return;
    std::string value;
    // The second version is asked for only when the first was answered; otherwise its field keeps
    // the text it had.
    if (session_.QueryLogger(":INFO:VER:MAIN?\r\n", value, h)) {
        form_.SetText(IDC_MAIN_VERSION, value);
        if (session_.QueryLogger(":INFO:VER:SUB?\r\n", value, h)) form_.SetText(IDC_PRINTER_VERSION, value);
    }
    session_.CloseLogger(h);
}

}  // namespace netsetup
