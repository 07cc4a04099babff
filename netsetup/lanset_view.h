// The logger tool's form and its seven buttons: each button opens the device once, runs
// its exchange, and closes it exactly once, whatever happened in between; what was read is
// shown in the form's static texts at once, and a failure shows its message and leaves the
// texts as they were.
//
// Typed values are checked before anything is sent: an address field must be 0..255, a
// port 0..65535 and a device ID 0..7, each as plain digits; a value that is not shows
// "Write error." and nothing is opened. A setting is confirmed by reading it back; a
// logger that reports another value shows "Write error.".
#pragma once

#include <array>
#include <string>

#include "netsetup/logger_session.h"

namespace netsetup {

// Control ids of the form.
constexpr int IDC_IP_CURRENT = 1000;
constexpr int IDC_IP_NEW = 1002;
constexpr int IDC_APPLY_IP = 1003;
constexpr int IDC_ID_CURRENT = 1004;
constexpr int IDC_APPLY_PORT = 1010;
constexpr int IDC_PORT_CURRENT = 1011;
constexpr int IDC_PORT_NEW = 1012;
constexpr int IDC_PORT_SPIN = 1013;
constexpr int IDC_SUBNET_CURRENT = 1015;
constexpr int IDC_SUBNET_NEW = 1016;
constexpr int IDC_APPLY_SUBNET = 1018;
constexpr int IDC_APPLY_ID = 1019;
constexpr int IDC_ID_NEW = 1020;
constexpr int IDC_ID_SPIN = 1021;
constexpr int IDC_MAIN_VERSION = 1025;
constexpr int IDC_PRINTER_VERSION = 1026;
constexpr int IDC_READ_LAN = 1027;
constexpr int IDC_READ_ID = 1028;
constexpr int IDC_READ_VERSION = 1029;
constexpr int IDC_MAC = 1030;

// What the buttons need of the form's controls.
class LansetForm {
public:
    virtual ~LansetForm() = default;
    // A static text.
    virtual void SetText(int id, const std::string& text) = 0;
    // The text of an edit (1012, 1020).
    virtual std::string GetText(int id) = 0;
    // Whether an address control (1002, 1016) has all four fields empty.
    virtual bool IsAddressBlank(int id) = 0;
    // Its four fields, an empty one as 0.
    virtual std::array<int, 4> GetAddress(int id) = 0;
};

class LansetView {
public:
    LansetView(LoggerSession& session, LansetForm& form);

    // Dispatches a button by its control id; false for another id.
    bool OnButton(int id);

    void OnReadLanSettings();
    void OnApplyIpAddress();
    void OnApplySubnetMask();
    void OnApplyPortNumber();
    void OnReadDeviceId();
    void OnApplyDeviceId();
    void OnReadFirmwareVersion();

private:
    // Reads IP, mask, port and MAC; the values read ("" where the sequence stopped).
    struct LanValues {
        std::string ip, subnet, port;
    };
    LanValues ReadLan();
    void ApplyAddress(int control, const char* header, int shownIn);
    // Opens, writes the command, closes; false when any step failed.
    bool WriteSetting(const std::string& command);

    LoggerSession& session_;
    LansetForm& form_;
};

// Plain decimal digits of at most maxDigits making a number of at most maxValue.
bool IsNumberText(const std::string& text, std::size_t maxDigits, long maxValue);

}  // namespace netsetup
