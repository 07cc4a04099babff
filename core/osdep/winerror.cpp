#include "core/osdep/winerror.h"

#include <string>

#include "platform/os/last_error.h"

namespace kv::tqm::osdep {

OSException::OSException() : message_("Unknown error"), osCode_(0) {}

OSException::OSException(const TqmString& message, i32 osCode)
    : message_(message), osCode_(osCode) {}

OSException::~OSException() = default;

namespace {

// The system text as a one-line message: cut at the first carriage return (the system ends
// its texts with CR LF), then one full stop that ends what is left is removed.
std::string oneLineMessage(std::string text) {
    const std::size_t cr = text.find('\r');
    if (cr != std::string::npos) text.erase(cr);
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

}  // namespace

WinError::WinError() : OSException("Unknown error", static_cast<i32>(wxos::GetLastError())) {
    std::string text;
    if (wxos::FormatSystemMessage(static_cast<u32>(GetOsCode()), text)) {
        setMessage(TqmString(oneLineMessage(std::move(text)).c_str()));
    }
}

WinError::WinError(const TqmString& message, i32 osCode) : OSException(message, osCode) {}

WinError::~WinError() = default;

i32 WinError::GetErrorCode() const { return MapWindowsErrorCode(GetOsCode()); }

i32 MapWindowsErrorCode(i32 osCode) {
    switch (osCode) {
        case 0: return 0;
        case 2:   // file not found
        case 3:   // path not found
        case 15:  // invalid drive
            return 7;
        case 4: return 11;  // too many open files
        case 5: return E_ACCESSDENIED;
        case 6:   // invalid handle
        case 87:  // invalid parameter
            return 1;
        case 8:   // not enough memory
        case 14:  // out of memory
            return 2;
        case 11: return 23;  // bad format
        case 16:  // current directory
        case 19:  // write protect
        case 32:  // sharing violation
        case 33:  // lock violation
            return 8;
        case 20: return 37;    // bad unit
        case 23: return -508;  // CRC
        case 38: return 4;     // end of file
        case 39: return 9;     // disk full
        case 80: return -98;   // file exists
        default: return 42;
    }
}

}  // namespace kv::tqm::osdep
