/*
 * Keeps UTF-16 text in a StringRep and leaves storage and edits to it; this code adds null
 * handling for plain pointers and the searches that ignore case. The equality and ordering
 * operators rest on compare, and operator+ builds on a copy of its left operand.
 */
#include "core/wstring.h"

#include "platform/os/nocase.h"

namespace {
// A null pointer counts as text of length 0, which the constructor, assignment and append from a
// plain pointer rely on.
std::size_t lengthOf(const wchar16* s) { return s ? nocase::length(s) : 0; }
}  // namespace

WString::WString(const wchar16* s) { rep_.assign(s, lengthOf(s)); }

WString::WString(const wchar16* p, u32 n) { rep_.assign(p, n); }

WString::WString(const WString& other) {
    // The alloc field is copied first so that it is in place when assign runs; copy assignment
    // leaves the target's own alloc alone.
    rep_.alloc = other.rep_.alloc;
    rep_.assign(other.rep_.text, other.rep_.length);
}

WString::WString(WString&& other) noexcept { rep_.moveFrom(other.rep_); }

WString& WString::operator=(const WString& other) {
    if (this != &other) rep_.assign(other.rep_.text, other.rep_.length);
    return *this;
}

WString& WString::operator=(WString&& other) noexcept {
    // Without this test, moving a string onto itself would clear the text it is about to take.
    if (this != &other) {
        rep_.clear();
        rep_.moveFrom(other.rep_);
    }
    return *this;
}

WString& WString::operator=(const wchar16* s) {
    rep_.assign(s, lengthOf(s));
    return *this;
}

WString& WString::assign(const wchar16* p, u32 n) {
    rep_.assign(p, n);
    return *this;
}

WString& WString::assign(const WString& s, u32 pos, u32 n) {
    rep_.assign(s.rep_, pos, n);
    return *this;
}

WString& WString::erase(u32 pos, u32 n) {
    rep_.erase(pos, n);
    return *this;
}

WString& WString::append(const wchar16* p, u32 n) {
    rep_.append(p, n);
    return *this;
}

WString& WString::append(const wchar16* s) {
    rep_.append(s, lengthOf(s));
    return *this;
}

WString& WString::operator+=(const WString& s) {
    rep_.append(s.rep_.text, s.rep_.length);
    return *this;
}

WString& WString::operator+=(const wchar16* s) { return append(s); }

WString& WString::operator+=(wchar16 c) {
    rep_.append(&c, 1);
    return *this;
}

void WString::freeze() { rep_.freeze(); }

int WString::compare(u32 pos, u32 n, const wchar16* s, u32 len) const {
    // This check keeps the subtraction below from wrapping; pos equal to the length is allowed and
    // gives an empty part.
    if (pos > rep_.length) wxstr::ThrowInvalidPosition();
    u32 part = std::min(n, rep_.length - pos);
    u32 run = std::min(part, len);
    if (run > 0) {
        int r = nocase::compareN(rep_.text + pos, s, run);
        if (r != 0) return r;
    }
    // Reached when the shared run matches, so length decides: "Area" against "AREA1" agrees on 4
    // units, and 4 < 5 gives -1.
    if (part < len) return -1;
    return part == len ? 0 : 1;
}

u32 WString::find(const wchar16* s, u32 pos, u32 n) const {
    u32 len = rep_.length;
    if (n == 0) return pos <= len ? pos : npos;
    // Testing pos first keeps len - pos from wrapping, and the second test ensures that len - n in
    // the loop cannot wrap. For "de" in "Node", i runs from 0 to 2 and matches at 2.
    if (pos >= len || n > len - pos) return npos;
    const wchar16 first = nocase::upper(s[0]);
    for (u32 i = pos; i <= len - n; ++i) {
        if (nocase::upper(rep_.text[i]) == first && nocase::compareN(rep_.text + i, s, n) == 0) return i;
    }
    return npos;
}

WString WString::substr(u32 pos, u32 n) const {
    if (pos > rep_.length) wxstr::ThrowInvalidPosition();
    u32 cut = std::min(n, rep_.length - pos);
    // A string that never had a buffer passes null with a cut of 0, so no offset is added to a
    // null pointer.
    return WString(rep_.text ? rep_.text + pos : nullptr, cut);
}

WString operator+(const WString& a, const WString& b) {
    WString r(a);
    r += b;
    return r;
}

WString operator+(const WString& a, const wchar16* b) {
    WString r(a);
    r += b;
    return r;
}

WString operator+(const WString& a, wchar16 c) {
    WString r(a);
    r += c;
    return r;
}
