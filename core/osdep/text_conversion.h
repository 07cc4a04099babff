// Conversion between UTF-16 and a narrow code page through ICU's converters.
//
// converter is a code-page name as ICU knows it; "" selects ICU's default converter (UTF-8
// on Linux); null is refused with InvalidLocale. Characters the code page cannot represent
// become '?', and input that is not valid in it becomes U+003F; the conversion goes on. No
// conversion truncates: the result holds all of the converted text, zero-terminated, in a
// new array owned by the caller.
//
// The overloads without an IcuBinding use the process binding.
#pragma once

#include <memory>

#include "core/exception.h"
#include "platform/os/wintypes.h"

namespace kv::tqm::osdep {

class IcuBinding;  // core/osdep/icu.h

// The units [first, last). An empty range (or a null first) gives "" without touching ICU.
WX_EXPORT std::unique_ptr<char[]> WideToAnsi(const wchar16* first, const wchar16* last,
                                             const char* converter);
// A zero-terminated text; null gives "".
WX_EXPORT std::unique_ptr<char[]> WideToAnsi(const wchar16* s, const char* converter);

// The bytes [first, last). ICU is needed even for an empty range.
WX_EXPORT std::unique_ptr<wchar16[]> AnsiToWide(const char* first, const char* last,
                                                const char* converter);
// The bytes of s up to its first zero byte or maxLength bytes, whichever comes first; a null
// s or a maxLength below 1 is an empty range.
WX_EXPORT std::unique_ptr<wchar16[]> AnsiToWide(const char* s, int maxLength,
                                                const char* converter);

WX_EXPORT std::unique_ptr<char[]> WideToAnsi(IcuBinding& icu, const wchar16* first,
                                             const wchar16* last, const char* converter);
WX_EXPORT std::unique_ptr<char[]> WideToAnsi(IcuBinding& icu, const wchar16* s,
                                             const char* converter);
WX_EXPORT std::unique_ptr<wchar16[]> AnsiToWide(IcuBinding& icu, const char* first,
                                                const char* last, const char* converter);
WX_EXPORT std::unique_ptr<wchar16[]> AnsiToWide(IcuBinding& icu, const char* s, int maxLength,
                                                const char* converter);

}  // namespace kv::tqm::osdep
