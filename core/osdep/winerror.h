// The operating-system branch of the exception family.
//
// OSException carries a message text and the operating system's error code; WinError fills
// them from the calling thread's last error and the system's text for it, and maps the
// Windows code to a generic error number for GetErrorCode.
#pragma once

#include "core/exception.h"
#include "core/tqm_string.h"
#include "platform/os/wintypes.h"

namespace kv::tqm::osdep {

class WX_EXPORT OSException : public kv::tqm::exception::Exception {
public:
    // "Unknown error", code 0
    OSException();
    OSException(const TqmString& message, i32 osCode);
    ~OSException() override;

    const char* what() const noexcept override { return message_.c_str(); }
    i32 GetErrorCode() const override { return 42; }
    virtual i32 GetOsCode() const { return osCode_; }

protected:
    void setMessage(const TqmString& message) { message_ = message; }

private:
    TqmString message_;
    i32 osCode_;
};

class WX_EXPORT WinError : public OSException {
public:
    // The code is the thread's last error at construction; the message is the system's text
    // for it up to its first carriage return, without a final full stop, or "Unknown error"
    // when the system has none.
    WinError();
    WinError(const TqmString& message, i32 osCode);
    ~WinError() override;

    i32 GetErrorCode() const override;
};

// The generic error number of a Windows error code (42 for codes without one).
i32 MapWindowsErrorCode(i32 osCode);

}  // namespace kv::tqm::osdep
