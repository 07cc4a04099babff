/*
 * Implements the narrow string as a thin layer over rep_, which holds the text, length and
 * allocator. Raw C strings are measured by lengthOf before they reach rep_, so a null pointer acts
 * as an empty string. Comparisons read through view or c_str, which give valid text even without a
 * buffer.
 */
#include "core/astring.h"

#include <cstring>

#include "platform/os/nocase.h"

namespace {
std::size_t lengthOf(const char* s) { return s ? std::strlen(s) : 0; }
}  // namespace

AString_Base& AString_Base::assign(const char* p, u32 n) {
    rep_.assign(p, n);
    return *this;
}

AString_Base& AString_Base::assign(const AString_Base& s, u32 pos, u32 n) {
    rep_.assign(s.rep_, pos, n);
    return *this;
}

AString_Base& AString_Base::erase(u32 pos, u32 n) {
    rep_.erase(pos, n);
    return *this;
}

AString_Base& AString_Base::append(const char* p, u32 n) {
    rep_.append(p, n);
    return *this;
}

AString_Base& AString_Base::append(const char* s) {
    rep_.append(s, lengthOf(s));
    return *this;
}

void AString_Base::freeze() { rep_.freeze(); }

AString::AString(const char* s) { rep_.assign(s, lengthOf(s)); }

AString::AString(const char* p, u32 n) { rep_.assign(p, n); }

AString::AString(const AString& other) {
    // The allocator is taken over before assign runs; copy assignment, in contrast, passes only
    // text and length.
    rep_.alloc = other.rep_.alloc;
    rep_.assign(other.rep_.text, other.rep_.length);
}

AString::AString(AString&& other) noexcept { rep_.moveFrom(other.rep_); }

AString& AString::operator=(const AString& other) {
    if (this != &other) rep_.assign(other.rep_.text, other.rep_.length);
    return *this;
}

AString& AString::operator=(AString&& other) noexcept {
    // Without this test a self-move would clear the very text it is about to take.
    if (this != &other) {
        rep_.clear();
        rep_.moveFrom(other.rep_);
    }
    return *this;
}

AString& AString::operator=(const char* s) {
    rep_.assign(s, lengthOf(s));
    return *this;
}

AString& AString::operator+=(const char* s) {
    rep_.append(s, lengthOf(s));
    return *this;
}

AString& AString::operator+=(const AString& s) {
    rep_.append(s.rep_.text, s.rep_.length);
    return *this;
}

// A null text pointer never leaves this method, so view can build on its result.
const char* AString::c_str() const { return rep_.text ? rep_.text : ""; }

int AString::compare(const AString_Base& other) const { return view().compare(other.view()); }

int AString::compareNoCase(const char* s) const { return nocase::compare(c_str(), s ? s : ""); }

AString operator+(const AString& a, const char* b) {
    AString r(a);
    r += b;
    return r;
}

AString operator+(const AString& a, const AString& b) {
    AString r(a);
    r += b;
    return r;
}

// Views carry the length, so bytes after an embedded zero count as well.
bool operator==(const AString& a, const AString& b) { return a.view() == b.view(); }

bool operator==(const AString& a, const char* b) { return a.view() == std::string_view(b ? b : ""); }
