#include "core/like_pattern.h"

#include "platform/os/nocase.h"

namespace {

// Every pattern element but '*' consumes exactly one text character, which is what makes
// the single-backtrack-point walk below give the same answers as trying the rest of the
// pattern at every position after each '*'.

// Checks that every set of the pattern is closed and has no dangling '-'. A pattern that
// fails here can never match: any successful walk has to pass every set.
bool SetsAreWellFormed(const wchar16* p) {
    while (*p) {
        if (*p != u'[') {
            ++p;
            continue;
        }
        ++p;
        if (*p == u'!') ++p;
        for (;;) {
            if (*p == 0) return false;
            if (*p == u']') break;
            if (*p == u'-' && (p[1] == u']' || p[1] == 0)) return false;
            ++p;
        }
        ++p;
    }
    return true;
}

// Matches the set that starts just after its '[' at p against c; *next receives the pattern
// position after the closing ']'. The set is known to be well formed.
bool MatchSet(const wchar16* p, wchar16 c, const wchar16** next) {
    bool invert = false;
    if (*p == u'!') {
        invert = true;
        ++p;
    }
    const wchar16 uc = nocase::upper(c);
    bool hit = false;
    wchar16 prev = 0;
    while (*p != u']') {
        if (*p == u'-') {
            const wchar16 lo = nocase::upper(prev);
            const wchar16 hi = nocase::upper(p[1]);
            if (uc >= lo && uc <= hi) hit = true;
            prev = p[1];
            p += 2;
        } else {
            if (nocase::upper(*p) == uc) hit = true;
            prev = *p;
            ++p;
        }
    }
    *next = p + 1;
    return hit != invert;
}

// Matches the one-character element at p against c (c is not the end of the text);
// *next receives the position of the next element.
bool MatchOne(const wchar16* p, wchar16 c, const wchar16** next) {
    switch (*p) {
        case u'?':
            *next = p + 1;
            return true;
        case u'#':
            *next = p + 1;
            return c >= u'0' && c <= u'9';
        case u'[':
            return MatchSet(p + 1, c, next);
        default:
            *next = p + 1;
            return nocase::upper(*p) == nocase::upper(c);
    }
}

}  // namespace

bool MatchLikePattern(const wchar16* pattern, const wchar16* text) {
    if (text == nullptr) return false;
    if (pattern == nullptr) return true;
    if (!SetsAreWellFormed(pattern)) return false;

    const wchar16* p = pattern;
    const wchar16* t = text;
    // The last '*' seen and the text position its run currently ends at.
    const wchar16* starP = nullptr;
    const wchar16* starT = nullptr;
    for (;;) {
        if (*p == u'*') {
            while (*p == u'*') ++p;
            starP = p;
            starT = t;
            continue;
        }
        if (*t == 0) {
            // Only trailing stars (already skipped above) can match the end of the text.
            return *p == 0;
        }
        const wchar16* next = nullptr;
        if (*p != 0 && MatchOne(p, *t, &next)) {
            p = next;
            ++t;
            continue;
        }
        if (starP == nullptr) return false;
        // Let the last '*' swallow one more character and retry from just after it.
        p = starP;
        t = ++starT;
    }
}
