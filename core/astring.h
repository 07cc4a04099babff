// AString: the narrow value string of the core library (ANSI code page, which is UTF-8 here).
//
// Owning, growable and always zero-terminated; its buffer comes from the dynamic-value
// library's allocator (see core/string_rep.h for the block and its count byte). AString
// objects are handed by pointer to that library as keys of its string-to-index maps, which
// read them only through the one virtual operation, c_str.
//
// Positions beyond the length throw std::out_of_range "invalid string position"; lengths
// beyond max_size() throw std::length_error "string too long"; in both cases and on a
// refused allocation the string is unchanged.
#pragma once

#include <string_view>

#include "core/string_rep.h"

class AString_Base {
public:
    static constexpr u32 npos = wxstr::npos;

    virtual const char* c_str() const = 0;

    u32 length() const { return rep_.length; }
    u32 size() const { return rep_.length; }
    u32 capacity() const { return rep_.capacity; }
    bool empty() const { return rep_.length == 0; }
    static constexpr u32 max_size() { return wxstr::StringRep<char>::kMaxSize; }

    // The first n characters of p (p may point into this string).
    AString_Base& assign(const char* p, u32 n);
    // The characters of s from pos, at most n of them.
    AString_Base& assign(const AString_Base& s, u32 pos, u32 n = npos);
    // Removes at most n characters from pos.
    AString_Base& erase(u32 pos = 0, u32 n = npos);
    AString_Base& append(const char* p, u32 n);
    AString_Base& append(const char* s);

    // Makes the block private and marks it never to be shared again; precedes handing out a
    // writable pointer into the text.
    void freeze();

    std::string_view view() const { return {c_str(), rep_.length}; }
    char operator[](u32 i) const { return c_str()[i]; }

protected:
    AString_Base() = default;
    // Not virtual: holders never delete a string through the base.
    ~AString_Base() { rep_.clear(); }
    AString_Base(const AString_Base&) = delete;
    AString_Base& operator=(const AString_Base&) = delete;

    wxstr::StringRep<char> rep_;

    friend struct StringTestAccess;
};

class AString final : public AString_Base {
public:
    AString() = default;
    AString(const char* s);  // NOLINT(google-explicit-constructor): strings convert freely
    AString(const char* p, u32 n);
    AString(const AString& other);
    AString(AString&& other) noexcept;
    ~AString() = default;

    AString& operator=(const AString& other);
    AString& operator=(AString&& other) noexcept;
    AString& operator=(const char* s);
    AString& operator+=(const char* s);
    AString& operator+=(const AString& s);

    // The text, or "" while the string has never had a buffer.
    const char* c_str() const override;

    // Case-sensitive byte order, like strcmp.
    int compare(const AString_Base& other) const;
    // ASCII letters folded, as every "ignoring case" of the system.
    int compareNoCase(const char* s) const;
};

AString operator+(const AString& a, const char* b);
AString operator+(const AString& a, const AString& b);
bool operator==(const AString& a, const AString& b);
bool operator==(const AString& a, const char* b);
inline bool operator<(const AString& a, const AString& b) { return a.compare(b) < 0; }
