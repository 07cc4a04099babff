// "Ignoring case" for the whole system: ASCII letters only, never the locale.
//
// Ordering folds towards lower case, so '_' (0x5F) sorts before 'a' (0x61) as it does in
// the original run-time library's case-insensitive compares.
#pragma once

#include <cstddef>

#include "platform/os/wintypes.h"

namespace nocase {

constexpr wchar16 lower(wchar16 c) { return (c >= u'A' && c <= u'Z') ? wchar16(c + 32) : c; }
constexpr wchar16 upper(wchar16 c) { return (c >= u'a' && c <= u'z') ? wchar16(c - 32) : c; }
constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }
constexpr char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }

// Compares at most n units, stopping at a terminator in either text; <0, 0 or >0 as the
// lower-folded units compare (as unsigned values).
inline int compareN(const wchar16* a, const wchar16* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        int ca = lower(a[i]);
        int cb = lower(b[i]);
        if (ca != cb) return ca - cb;
        if (ca == 0) return 0;
    }
    return 0;
}

inline int compareN(const char* a, const char* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        int ca = static_cast<unsigned char>(lower(a[i]));
        int cb = static_cast<unsigned char>(lower(b[i]));
        if (ca != cb) return ca - cb;
        if (ca == 0) return 0;
    }
    return 0;
}

// Whole zero-terminated texts.
inline int compare(const wchar16* a, const wchar16* b) { return compareN(a, b, static_cast<std::size_t>(-1)); }
inline int compare(const char* a, const char* b) { return compareN(a, b, static_cast<std::size_t>(-1)); }

inline bool equal(const char* a, const char* b) { return compare(a, b) == 0; }
inline bool equal(const wchar16* a, const wchar16* b) { return compare(a, b) == 0; }

// Length of a zero-terminated UTF-16 text.
inline std::size_t length(const wchar16* s) {
    std::size_t n = 0;
    while (s[n]) ++n;
    return n;
}

}  // namespace nocase
