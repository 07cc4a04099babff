// The exception family of the lower library layer.
//
// Each class has a fixed what() text and a result code in the 0x8ABC70xx range. Throws go
// through ThrowException, which records the throwing module's name and line in the thrown
// copy. The operating-system branch (OSException, WinError) lives in core/osdep/winerror.h.
#pragma once

#include <exception>

#include "platform/os/wintypes.h"

#define WX_EXPORT __attribute__((visibility("default")))

namespace kv::tqm::exception {

class WX_EXPORT Exception : public std::exception {
public:
    Exception() = default;
    ~Exception() override = default;
    const char* what() const noexcept override { return "unspecified exception"; }
    virtual i32 GetErrorCode() const { return -1; }

    i32 line() const { return line_; }
    const char* file() const { return file_; }
    void setThrowSite(const char* file, i32 line) {
        file_ = file;
        line_ = line;
    }

private:
    i32 line_ = 0;
    const char* file_ = nullptr;
};

#define WX_DECLARE_EXCEPTION(Name, Text, Code)                                         \
    class WX_EXPORT Name : public Exception {                                          \
    public:                                                                            \
        const char* what() const noexcept override { return Text; }                    \
        i32 GetErrorCode() const override { return static_cast<i32>(Code); }           \
    };

WX_DECLARE_EXCEPTION(BufferOverflow, "Buffer overflowed.", 0x8ABC7017u)
WX_DECLARE_EXCEPTION(DeserializationError, "Failed to deserialize.", 0x8ABC7014u)
WX_DECLARE_EXCEPTION(InvalidLocale, "Invalid locale.", 0x8ABC7024u)
WX_DECLARE_EXCEPTION(LibraryNotLoaded, "Failed to load library", 0x8ABC7021u)
WX_DECLARE_EXCEPTION(InvalidArgument, "Invalid argument(s).", 0x8ABC700Fu)
WX_DECLARE_EXCEPTION(OutOfRange, "Out of range.", 0x8ABC7007u)

#undef WX_DECLARE_EXCEPTION

// Records the throw site in a copy of e and throws the copy.
template <class E>
[[noreturn]] void ThrowException(E e, const char* file, i32 line) {
    e.setThrowSite(file, line);
    throw e;
}

}  // namespace kv::tqm::exception
