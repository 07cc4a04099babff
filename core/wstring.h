// WString: the wide (UTF-16) value string of the core library.
//
// Same buffer rules as AString (core/string_rep.h), without a virtual table. Its
// comparisons and searches ignore case (ASCII letters, platform/os/nocase.h): every trace
// URL, node name and area name of the system is matched through it, so operator== and
// operator< ignore case as well.
//
// Positions beyond the length throw std::out_of_range "invalid string position"; lengths
// beyond max_size() throw std::length_error "string too long".
#pragma once

#include <string_view>

#include "core/string_rep.h"

class WString {
public:
    static constexpr u32 npos = wxstr::npos;

    WString() = default;
    WString(const wchar16* s);  // NOLINT(google-explicit-constructor): strings convert freely
    WString(const wchar16* p, u32 n);
    WString(const WString& other);
    WString(WString&& other) noexcept;
    ~WString() { rep_.clear(); }

    WString& operator=(const WString& other);
    WString& operator=(WString&& other) noexcept;
    WString& operator=(const wchar16* s);

    u32 length() const { return rep_.length; }
    u32 size() const { return rep_.length; }
    u32 capacity() const { return rep_.capacity; }
    bool empty() const { return rep_.length == 0; }
    static constexpr u32 max_size() { return wxstr::StringRep<wchar16>::kMaxSize; }

    // The text, or u"" while the string has never had a buffer.
    const wchar16* c_str() const { return rep_.text ? rep_.text : u""; }
    std::u16string_view view() const { return {c_str(), rep_.length}; }
    wchar16 operator[](u32 i) const { return c_str()[i]; }

    WString& assign(const wchar16* p, u32 n);
    WString& assign(const WString& s, u32 pos, u32 n = npos);
    WString& erase(u32 pos = 0, u32 n = npos);
    WString& append(const wchar16* p, u32 n);
    WString& append(const wchar16* s);
    WString& operator+=(const WString& s);
    WString& operator+=(const wchar16* s);
    WString& operator+=(wchar16 c);
    void freeze();

    // The part from pos (at most n units) against the first len units of s, ignoring case:
    // <0, 0, >0; a shorter part that matches so far sorts first.
    int compare(u32 pos, u32 n, const wchar16* s, u32 len) const;
    int compare(const WString& other) const { return compare(0, npos, other.c_str(), other.length()); }
    // First position at or after pos where the n units of s occur, ignoring case; npos if none.
    u32 find(const wchar16* s, u32 pos, u32 n) const;
    u32 find(const WString& s, u32 pos = 0) const { return find(s.c_str(), pos, s.length()); }
    WString substr(u32 pos = 0, u32 n = npos) const;

private:
    wxstr::StringRep<wchar16> rep_;

    friend struct StringTestAccess;
};

WString operator+(const WString& a, const WString& b);
WString operator+(const WString& a, const wchar16* b);
WString operator+(const WString& a, wchar16 c);

// Ignoring case.
inline bool operator==(const WString& a, const WString& b) { return a.compare(b) == 0; }
inline bool operator<(const WString& a, const WString& b) { return a.compare(b) < 0; }
