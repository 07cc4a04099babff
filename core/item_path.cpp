/*
 * Parses, splits, compares and copies item paths, and creates the folders of a file path.
 * ParseItemPath picks a form from the first units, and the parsers of that form share one cursor,
 * each advancing it and stopping at the first non-zero code. Comparison does not use that grammar
 * check: it walks both paths with FindItemPathComponent and NextItemPathComponent, so paths that
 * do not parse still get an order. Bounds handed out point into the caller's text and last only as
 * long as it does.
 */
#include "core/item_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/os/nocase.h"

namespace {

constexpr wchar16 BACKSLASH = u'\\';
constexpr wchar16 DOT = u'.';
constexpr wchar16 QUOTE = u'\'';

bool isSeparator(wchar16 c) { return IsPathSeparator(c) || IsMemberSeparator(c); }

bool isProcessChar(wchar16 c) { return IsAsciiLetter(c) || (c >= u'0' && c <= u'9') || c == u'_'; }

void setBounds(const wchar16** outBegin, const wchar16** outEnd, const wchar16* b, const wchar16* e) {
    if (outBegin) *outBegin = b;
    if (outEnd) *outEnd = e;
}

// Steps 3 to 5 of the remote form, shared with the local-machine form: the "\" after the
// computer, the process and the "\" after it. The cursor stands after the computer.
int parseProcessPart(const wchar16*& p, const wchar16* end) {
    if (p == end) return IPC_EMPTY_PROCESS;
    if (*p != BACKSLASH) return IPC_COMPUTER_NOT_ENDED;
    ++p;
    // Tested before the letter check, so "\\pc\\x" reports a doubled separator and not a bad
    // process.
    if (p != end && isSeparator(*p)) return IPC_DOUBLE_SEPARATOR;
    if (p == end) return IPC_EMPTY_PROCESS;
    if (!IsAsciiLetter(*p)) return IPC_BAD_PROCESS;
    while (p != end && isProcessChar(*p)) ++p;
    // A process that runs to the end, as in "\\pc\proc", is well named but has no item after it,
    // hence the tail code.
    if (p == end) return IPC_EMPTY_TAIL;
    if (*p != BACKSLASH) return IPC_BAD_PROCESS;
    ++p;
    if (p != end && isSeparator(*p)) return IPC_DOUBLE_SEPARATOR;
    return IPC_OK;
}

// The tail and the check that nothing is left after it.
int parseWholeTail(const wchar16*& p, const wchar16* end, const wchar16** itemBegin,
                   const wchar16** itemEnd) {
    // The tail parser stops without error at a unit it cannot use, so the end check is what
    // rejects "a'b": the plain name ends at the apostrophe and IPC_TRAILING results.
    int code = ParseItemPathTail(p, end, itemBegin, itemEnd);
    if (code != IPC_OK) return code;
    return p == end ? IPC_OK : IPC_TRAILING;
}

bool beginsWithTwoBackslashes(std::u16string_view s) {
    return s.size() >= 2 && s[0] == BACKSLASH && s[1] == BACKSLASH;
}

std::unique_ptr<wchar16[]> copyRange(const wchar16* b, const wchar16* e) {
    auto out = std::make_unique<wchar16[]>(static_cast<std::size_t>(e - b) + 1);
    std::size_t i = 0;
    for (const wchar16* q = b; q != e; ++q) out[i++] = *q;
    out[i] = 0;
    return out;
}

// A string view must not be built from a null pointer, so null becomes an empty view and compares
// like an empty text.
std::u16string_view viewOf(const wchar16* s) { return s ? std::u16string_view(s) : std::u16string_view(); }

}  // namespace

bool IsPathSeparator(wchar16 c) { return c == BACKSLASH; }
bool IsMemberSeparator(wchar16 c) { return c == DOT; }
bool IsItemNameChar(wchar16 c) {
    return c != BACKSLASH && c != DOT && c != QUOTE && c != u'\r' && c != u'\n';
}
bool IsAsciiLetter(wchar16 c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
bool IsComputerNameChar(wchar16 c, bool first) {
    if (c == DOT) return !first;
    return c != BACKSLASH && c != QUOTE && c != u'\r' && c != u'\n' && c != u'/' && c != u' ' &&
           c != u'\t';
}

HRESULT ItemPathResult(int code) {
    switch (code) {
    case IPC_OK: return S_OK;
    case IPC_EMPTY_TAIL: return ITEMPATH_E_EMPTY_TAIL;
    case IPC_EMPTY_COMPUTER: return ITEMPATH_E_EMPTY_COMPUTER;
    case IPC_EMPTY_PROCESS: return ITEMPATH_E_EMPTY_PROCESS;
    case IPC_THREE_BACKSLASHES: return ITEMPATH_E_THREE_BACKSLASHES;
    case IPC_NOT_DOUBLE_BACKSLASH: return ITEMPATH_E_NOT_DOUBLE_BACKSLASH;
    case IPC_COMPUTER_NOT_ENDED: return ITEMPATH_E_COMPUTER_NOT_ENDED;
    case IPC_DOUBLE_SEPARATOR: return ITEMPATH_E_DOUBLE_SEPARATOR;
    case IPC_BAD_PROCESS: return ITEMPATH_E_BAD_PROCESS;
    case IPC_BAD_FORM_START: return ITEMPATH_E_BAD_FORM_START;
    case IPC_TRAILING: return ITEMPATH_E_TRAILING;
    case IPC_EMPTY_NAME: return ITEMPATH_E_EMPTY_NAME;
    case IPC_BAD_COMPUTER_CHAR: return ITEMPATH_E_BAD_COMPUTER_CHAR;
    case IPC_UNCLOSED_QUOTE: return ITEMPATH_E_UNCLOSED_QUOTE;
    default: return E_FAIL;  // code 1 and anything unknown
    }
}

// Scans with q and moves p only on success, so an unclosed name leaves the cursor on its opening
// apostrophe. In "'a''b'" the inner pair is stepped over and the last apostrophe closes the name.
// "''" is an accepted empty name, while "'''" is unclosed because its last two units read as a
// pair.
int ParseQuotedName(const wchar16*& p, const wchar16* end, const wchar16** nameBegin,
                    const wchar16** nameEnd) {
    if (p == end || *p != QUOTE) return IPC_NO_OPENING_QUOTE;
    const wchar16* b = p;
    const wchar16* q = p + 1;
    while (q != end) {
        if (*q == QUOTE) {
            if (q + 1 != end && q[1] == QUOTE) {
                q += 2;  // "''" stands for one apostrophe
                continue;
            }
            p = q + 1;
            setBounds(nameBegin, nameEnd, b, p);
            return IPC_OK;
        }
        ++q;
    }
    return IPC_UNCLOSED_QUOTE;
}

int ParseItemName(const wchar16*& p, const wchar16* end, const wchar16** nameBegin,
                  const wchar16** nameEnd) {
    if (p != end && *p == QUOTE) return ParseQuotedName(p, end, nameBegin, nameEnd);
    const wchar16* b = p;
    while (p != end && IsItemNameChar(*p)) ++p;
    if (p == b) return IPC_EMPTY_NAME;
    setBounds(nameBegin, nameEnd, b, p);
    return IPC_OK;
}

int ParseComputerName(const wchar16*& p, const wchar16* end, const wchar16** nameBegin,
                      const wchar16** nameEnd) {
    if (p == end) return IPC_EMPTY_COMPUTER;
    if (!IsComputerNameChar(*p, true)) return IPC_BAD_COMPUTER_CHAR;
    const wchar16* b = p++;
    while (p != end && IsComputerNameChar(*p, false)) ++p;
    setBounds(nameBegin, nameEnd, b, p);
    return IPC_OK;
}

int ParseComputerPart(const wchar16*& p, const wchar16* end, const wchar16** nameBegin,
                      const wchar16** nameEnd) {
    if (p != end && *p == DOT) {
        setBounds(nameBegin, nameEnd, p, p + 1);
        ++p;
        return IPC_OK;
    }
    return ParseComputerName(p, end, nameBegin, nameEnd);
}

// Takes exactly three units, so "..\..\a" needs two calls. A single leading dot, as in ".a", gives
// IPC_TRAILING with the cursor unmoved.
int ParseParentStep(const wchar16*& p, const wchar16* end) {
    if (end - p < 3 || p[0] != DOT || p[1] != DOT || p[2] != BACKSLASH) return IPC_TRAILING;
    p += 3;
    if (p != end && *p == BACKSLASH) return IPC_DOUBLE_SEPARATOR;
    return IPC_OK;
}

// b keeps the start while p moves, so the bounds cover the whole chain, separators and quotes
// included. "a\" fails with IPC_EMPTY_NAME, since only a dot may end a path.
int ParseItemPathTail(const wchar16*& p, const wchar16* end, const wchar16** itemBegin,
                      const wchar16** itemEnd) {
    const wchar16* b = p;
    if (p == end) return IPC_EMPTY_TAIL;
    int code = ParseItemName(p, end, nullptr, nullptr);
    if (code != IPC_OK) return code;
    while (p != end && isSeparator(*p)) {
        // Tested before the separator is consumed: "a." would otherwise reach ParseItemName at the
        // end of the text and fail as an empty name.
        if (*p == DOT && p + 1 == end) {
            ++p;  // a final "." belongs to the tail
            break;
        }
        ++p;
        if (p != end && isSeparator(*p)) return IPC_DOUBLE_SEPARATOR;
        code = ParseItemName(p, end, nullptr, nullptr);
        if (code != IPC_OK) return code;
    }
    setBounds(itemBegin, itemEnd, b, p);
    return IPC_OK;
}

// Each pass takes a full "..\" step or returns. No valid name is lost to the loop, as a plain name
// cannot begin with a dot.
int ParseRelativeItemPath(const wchar16*& p, const wchar16* end, const wchar16** itemBegin,
                          const wchar16** itemEnd) {
    while (p != end && *p == DOT) {
        int code = ParseParentStep(p, end);
        if (code != IPC_OK) return code;
    }
    return parseWholeTail(p, end, itemBegin, itemEnd);
}

int ParseRemoteItemPath(const wchar16*& p, const wchar16* end, const wchar16** itemBegin,
                        const wchar16** itemEnd) {
    if (end - p < 2 || p[0] != BACKSLASH || p[1] != BACKSLASH) return IPC_NOT_DOUBLE_BACKSLASH;
    p += 2;
    if (p == end) return IPC_EMPTY_COMPUTER;
    if (*p == BACKSLASH) return IPC_THREE_BACKSLASHES;
    int code = ParseComputerPart(p, end, nullptr, nullptr);
    if (code != IPC_OK) return code;
    code = parseProcessPart(p, end);
    if (code != IPC_OK) return code;
    return ParseRelativeItemPath(p, end, itemBegin, itemEnd);
}

int ParseLocalMachineItemPath(const wchar16*& p, const wchar16* end, const wchar16** itemBegin,
                              const wchar16** itemEnd) {
    if (end - p < 2 || p[0] != BACKSLASH || p[1] != BACKSLASH) return IPC_NOT_DOUBLE_BACKSLASH;
    p += 2;
    if (p == end || *p != DOT) return IPC_BAD_FORM_START;
    ++p;
    int code = parseProcessPart(p, end);
    if (code != IPC_OK) return code;
    return parseWholeTail(p, end, itemBegin, itemEnd);
}

int ParseAbsoluteItemPath(const wchar16*& p, const wchar16* end, const wchar16** itemBegin,
                          const wchar16** itemEnd) {
    if (p == end || *p != BACKSLASH) return IPC_BAD_FORM_START;
    ++p;
    // At most one parent step is taken, unlike in the relative form: in "\..\..\a" the second step
    // meets the separator check below and gives IPC_DOUBLE_SEPARATOR. That check must follow this
    // block, or the first step would be refused as well.
    if (p != end && *p == DOT) {
        if (end - p < 3 || p[1] != DOT || p[2] != BACKSLASH) return IPC_TRAILING;
        p += 3;
    }
    if (p != end && isSeparator(*p)) return IPC_DOUBLE_SEPARATOR;
    return parseWholeTail(p, end, itemBegin, itemEnd);
}

// The size tests guard the reads of path[1] and path[2], so the order of the branches matters. An
// empty path goes to the relative parser and gives IPC_EMPTY_TAIL. On success itemPart is a view
// into path; on failure it keeps its former value.
int ParseItemPath(std::u16string_view path, std::u16string_view* itemPart) {
    const wchar16* p = path.data();
    const wchar16* end = p + path.size();
    const wchar16* ib = nullptr;
    const wchar16* ie = nullptr;
    int code;
    if (path.empty() || path[0] != BACKSLASH) {
        code = ParseRelativeItemPath(p, end, &ib, &ie);
    } else if (path.size() == 1 || path[1] != BACKSLASH) {
        code = ParseAbsoluteItemPath(p, end, &ib, &ie);
    } else if (path.size() == 2) {
        code = IPC_EMPTY_COMPUTER;
    } else if (path[2] == BACKSLASH) {
        code = IPC_THREE_BACKSLASHES;
    } else if (path[2] == DOT) {
        code = ParseLocalMachineItemPath(p, end, &ib, &ie);
    } else {
        code = ParseRemoteItemPath(p, end, &ib, &ie);
    }
    if (code == IPC_OK && itemPart) *itemPart = std::u16string_view(ib, static_cast<std::size_t>(ie - ib));
    return code;
}

std::unique_ptr<wchar16[]> DuplicateWideString(const wchar16* s) {
    if (!s) return nullptr;
    return copyRange(s, s + nocase::length(s));
}

std::unique_ptr<char[]> DuplicateString(const char* s) {
    if (!s) return nullptr;
    std::size_t n = std::strlen(s);
    auto out = std::make_unique<char[]>(n + 1);
    std::memcpy(out.get(), s, n + 1);
    return out;
}

std::unique_ptr<wchar16[]> GetItemPart(const wchar16* path) {
    if (!path) return nullptr;
    std::u16string_view item;
    if (ParseItemPath(path, &item) != IPC_OK || item.empty()) return nullptr;
    return copyRange(item.data(), item.data() + item.size());
}

// The output is never longer than the input, so n + 1 units suffice. A null p or negative n gives
// an empty string, not null. The six units "'a''b'" become "a'b"; outside quotes a pair opens and
// closes an empty stretch, so "a''b" becomes "ab".
std::unique_ptr<wchar16[]> UnquoteItemName(const wchar16* p, int n) {
    if (!p || n < 0) n = 0;
    auto out = std::make_unique<wchar16[]>(static_cast<std::size_t>(n) + 1);
    std::size_t o = 0;
    bool quoted = false;
    for (int i = 0; i < n; ++i) {
        wchar16 c = p[i];
        if (c != QUOTE) {
            out[o++] = c;
        } else if (!quoted) {
            quoted = true;
        } else if (i + 1 < n && p[i + 1] == QUOTE) {
            out[o++] = QUOTE;
            ++i;
        } else {
            quoted = false;
        }
    }
    out[o] = 0;
    return out;
}

// Judges one component and ignores the rest, so it also serves remainders that begin with a
// separator. Repeated over "\\pc\proc\a.b", it gives pc, proc, a and b.
void FindItemPathComponent(std::u16string_view text, const wchar16** begin, const wchar16** end,
                           bool first) {
    const wchar16* p = text.data();
    const wchar16* e = p + text.size();
    // Set first so that every early return below means "no component"; CompareItemPaths ends its
    // walk on these equal bounds.
    setBounds(begin, end, e, e);
    if (text.size() >= 3 && text[0] == BACKSLASH && text[1] == BACKSLASH && text[2] == BACKSLASH)
        return;
    if (beginsWithTwoBackslashes(text)) {
        p += 2;
        first = true;
    }
    const wchar16* nb = nullptr;
    const wchar16* ne = nullptr;
    if (first) {
        if (ParseComputerPart(p, e, &nb, &ne) == IPC_OK) setBounds(begin, end, nb, ne);
        return;
    }
    bool skippedBackslash = false;
    if (p != e && *p == BACKSLASH) {
        ++p;
        skippedBackslash = true;
    }
    // A parent step is a component of two units and takes part in comparisons. It is tested before
    // a single dot is skipped, since ParseItemName would fail on the second dot.
    if (e - p >= 2 && p[0] == DOT && p[1] == DOT) {
        if (p + 2 == e || p[2] == BACKSLASH) setBounds(begin, end, p, p + 2);
        return;
    }
    // Only one separator is skipped: after a "\" the dot stays, ParseItemName refuses it, and
    // "\.x" has no component.
    if (!skippedBackslash && p != e && *p == DOT) ++p;
    if (ParseItemName(p, e, &nb, &ne) != IPC_OK) return;
    // For "a." both units are returned, so "a" and "a." do not compare as equal.
    if (ne + 1 == e && *ne == DOT) ++ne;  // a final "." is part of the last component
    setBounds(begin, end, nb, ne);
}

void FindItemPathComponent(const wchar16* text, const wchar16** begin, const wchar16** end,
                           bool first) {
    FindItemPathComponent(viewOf(text), begin, end, first);
}

void NextItemPathComponent(std::u16string_view text, const wchar16* from, const wchar16** begin,
                           const wchar16** end) {
    const wchar16* e = text.data() + text.size();
    // The remainder starts at the delimiter, which the callee skips. from must lie within text or
    // at its end, or the length would wrap.
    FindItemPathComponent(std::u16string_view(from, static_cast<std::size_t>(e - from)), begin, end,
                          false);
}

int CompareItemNames(const wchar16* begin1, const wchar16* end1, const wchar16* begin2,
                     const wchar16* end2) {
    const wchar16* p1 = begin1;
    const wchar16* p2 = begin2;
    bool skipped1 = false;
    bool skipped2 = false;
    for (;;) {
        // Each side skips an apostrophe unless it skipped one in the step before, so "''"
        // inside a quoted name compares as one apostrophe.
        bool skipNow1 = !skipped1 && p1 != end1 && *p1 == QUOTE;
        if (skipNow1) ++p1;
        skipped1 = skipNow1;
        bool skipNow2 = !skipped2 && p2 != end2 && *p2 == QUOTE;
        if (skipNow2) ++p2;
        skipped2 = skipNow2;
        // The ends are tested again because a skipped apostrophe may have been the last unit. "ab"
        // against "abc" gives 0 - 99 in the third step, so the shorter name orders first; sides
        // that run out together give 0.
        int c1 = p1 != end1 ? nocase::lower(*p1) : 0;
        int c2 = p2 != end2 ? nocase::lower(*p2) : 0;
        if (p1 == end1 || p2 == end2 || c1 != c2) return c1 - c2;
        ++p1;
        ++p2;
    }
}

// Separators are skipped, not compared, so "a\b" and "a.b" are equal here.
int CompareItemPaths(std::u16string_view a, std::u16string_view b) {
    const wchar16 *ab, *ae, *bb, *be;
    FindItemPathComponent(a, &ab, &ae, beginsWithTwoBackslashes(a));
    FindItemPathComponent(b, &bb, &be, beginsWithTwoBackslashes(b));
    // The walk stops where either path has no component left; an absent component has
    // length 0, so a path orders after each of its prefixes.
    while (ab != ae && bb != be) {
        int r = CompareItemNames(ab, ae, bb, be);
        if (r != 0) return r;
        NextItemPathComponent(a, ae, &ab, &ae);
        NextItemPathComponent(b, be, &bb, &be);
    }
    // At least one of the two lengths is 0 here. "a" against "a.b" leaves 0 - 1, a negative
    // result; paths that end together give 0.
    return static_cast<int>(ae - ab) - static_cast<int>(be - bb);
}

int CompareItemPaths(const wchar16* a, const wchar16* b) { return CompareItemPaths(viewOf(a), viewOf(b)); }

// For "a/b/f.txt" the folder part is "a/b", and the loop handles "a" before "a/b", so a parent
// exists before its child is made.
bool CreateDirectoriesForPath(const char* filePath, bool create) {
    if (!filePath) return false;
    std::string path(filePath);
    std::size_t last = path.rfind('/');
    if (last == std::string::npos) return true;  // a bare file name has no folders
    path.resize(last);
    // Every prefix that ends before a "/" (or the whole folder path) must be a folder.
    // Empty prefixes (the root, doubled slashes) need no test.
    for (std::size_t pos = 0; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        if (pos == 0 || path[pos - 1] == '/') continue;
        std::string prefix = path.substr(0, pos);
        struct stat st;
        // stat follows symbolic links, so a link to a folder passes. Any failure of stat, not just
        // a missing entry, goes on to the creation step.
        if (stat(prefix.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return false;
            continue;
        }
        if (!create) return false;
        if (mkdir(prefix.c_str(), 0777) != 0) {
            // Another thread or process may have made it in between.
            if (errno != EEXIST) return false;
            // EEXIST is also the answer when the name belongs to a file, so the type is checked
            // again.
            if (stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        }
    }
    return true;
}
