/*
 * Stores narrow and UTF-16 text in pool-allocated buffers, one per string. Copying constructors
 * fill a fresh buffer through initCopy, assignment reuses or reallocates the existing one, and
 * appending goes through appendChars, which also grows the block. Memory is obtained first and the
 * pointers and text change only afterwards, so a refused allocation surfaces as an exception while
 * the string is still whole.
 */
#include "core/tqm_string.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/osdep/text_conversion.h"
#include "platform/os/bad_alloc.h"
#include "platform/poolalloc/poolalloc.h"

namespace kv::tqm {

void* TqmAllocate(std::size_t bytes) {
    void* p = kv_tqm_mem_malloc(bytes);
    if (!p) wxos::ThrowBadAlloc();
    return p;
}

// Null counts as failure only for a nonzero size, since a request for 0 bytes may yield null
// without being refused. After a throw the caller still owns block.
void* TqmReallocate(void* block, std::size_t bytes) {
    void* p = kv_tqm_mem_realloc(block, bytes);
    if (!p && bytes != 0) wxos::ThrowBadAlloc();
    return p;
}

void TqmFree(void* block) { kv_tqm_mem_free(block); }

namespace {

// Bytes of a buffer of `chars` characters plus the terminator. A count whose size does not
// fit in size_t can never be allocated, so it fails like a refused allocation instead of
// wrapping into a small block.
template <class C>
std::size_t bufferBytes(std::size_t chars) {
    // Dividing the limit avoids the very overflow being tested for, and >= keeps room for the
    // terminator: for one-byte characters a count of SIZE_MAX is refused because adding 1 would
    // wrap to 0.
    if (chars >= SIZE_MAX / sizeof(C)) wxos::ThrowBadAlloc();
    return (chars + 1) * sizeof(C);
}

// Same, but reports an impossible size as 0 so the caller can try a smaller one.
template <class C>
std::size_t bufferBytesOrZero(std::size_t chars) {
    if (chars >= SIZE_MAX / sizeof(C)) return 0;
    return (chars + 1) * sizeof(C);
}

// Reallocation of an assignment: capacity c below the new length n, or above twice it.
bool assignmentReallocates(std::size_t c, std::size_t n) { return c < n || c - n > n; }

std::size_t wideLength(const wchar16* s) { return std::char_traits<wchar16>::length(s); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// TqmString

TqmString::TqmString() {
    // two zero bytes, the empty text of either width
    begin_ = static_cast<char*>(TqmAllocate(2));
    begin_[0] = begin_[1] = '\0';
    end_ = limit_ = begin_;
}

TqmString::TqmString(const char* text) {
    if (!text) text = "";
    initCopy(text, std::strlen(text));
}

TqmString::TqmString(const TqmWString& text) {
    if (text.empty()) {
        initCopy("", 0);
        return;
    }
    const auto narrow = osdep::WideToAnsi(text.c_str(), text.c_str() + text.length(), "");
    // The length is measured on the converted text, which can differ from the wide length; a zero
    // inside it ends the copy.
    initCopy(narrow.get(), std::strlen(narrow.get()));
}

TqmString::TqmString(const TqmString& other) { initCopy(other.begin_, other.length()); }

TqmString::~TqmString() { TqmFree(begin_); }

// For constructors only: begin_ is overwritten without being freed, so calling this on a live
// string would leak its buffer. n decides how much is copied; text needs no terminator.
void TqmString::initCopy(const char* text, std::size_t n) {
    begin_ = static_cast<char*>(TqmAllocate(bufferBytes<char>(n)));
    std::memcpy(begin_, text, n);
    begin_[n] = '\0';
    end_ = limit_ = begin_ + n;
}

TqmString& TqmString::operator=(const TqmString& other) {
    if (begin_ == other.begin_) return *this;
    const std::size_t n = other.length();
    // For a new length of 4, capacity 3 is too small and capacity 9 too large (9 - 4 = 5, above
    // 4), so both reallocate to 4. Capacity 8 is kept, as 8 - 4 is not above 4.
    if (assignmentReallocates(capacity(), n)) {
        // realloc keeps the old block when it fails, so the old text survives a refusal
        begin_ = static_cast<char*>(TqmReallocate(begin_, bufferBytes<char>(n)));
        limit_ = begin_ + n;
    }
    std::memcpy(begin_, other.begin_, n);
    begin_[n] = '\0';
    end_ = begin_ + n;
    return *this;
}

void TqmString::swap(TqmString& other) noexcept {
    std::swap(begin_, other.begin_);
    std::swap(end_, other.end_);
    std::swap(limit_, other.limit_);
}

// ---------------------------------------------------------------------------------------------
// TqmWString

TqmWString::TqmWString() {
    begin_ = static_cast<wchar16*>(TqmAllocate(2));
    begin_[0] = 0;
    end_ = limit_ = begin_;
}

TqmWString::TqmWString(const wchar16* text) {
    if (!text) text = u"";
    initCopy(text, wideLength(text));
}

TqmWString::TqmWString(const char* text) {
    if (!text || !*text) {
        initCopy(u"", 0);
        return;
    }
    const auto wide = osdep::AnsiToWide(text, text + std::strlen(text), "");
    initCopy(wide.get(), wideLength(wide.get()));
}

TqmWString::TqmWString(const wchar16* text, std::size_t n) { initCopy(text, n); }

TqmWString::TqmWString(const TqmWString& a, const TqmWString& b) {
    const std::size_t la = a.length();
    const std::size_t lb = b.length();
    // A wrapped sum would look small to bufferBytes, and the copies below would then run past the
    // block.
    if (lb > SIZE_MAX - la) wxos::ThrowBadAlloc();
    const std::size_t n = la + lb;
    begin_ = static_cast<wchar16*>(TqmAllocate(bufferBytes<wchar16>(n)));
    std::memcpy(begin_, a.begin_, la * sizeof(wchar16));
    std::memcpy(begin_ + la, b.begin_, lb * sizeof(wchar16));
    begin_[n] = 0;
    end_ = limit_ = begin_ + n;
}

TqmWString::TqmWString(const TqmWString& other) { initCopy(other.begin_, other.length()); }

TqmWString::~TqmWString() { TqmFree(begin_); }

void TqmWString::initCopy(const wchar16* text, std::size_t n) {
    begin_ = static_cast<wchar16*>(TqmAllocate(bufferBytes<wchar16>(n)));
    std::memcpy(begin_, text, n * sizeof(wchar16));
    begin_[n] = 0;
    end_ = limit_ = begin_ + n;
}

TqmWString& TqmWString::operator=(const TqmWString& other) {
    if (begin_ == other.begin_) return *this;
    const std::size_t n = other.length();
    if (assignmentReallocates(capacity(), n)) {
        begin_ = static_cast<wchar16*>(TqmReallocate(begin_, bufferBytes<wchar16>(n)));
        limit_ = begin_ + n;
    }
    std::memcpy(begin_, other.begin_, n * sizeof(wchar16));
    begin_[n] = 0;
    end_ = begin_ + n;
    return *this;
}

// Grows the block if needed, then writes behind the old text. With length 3, capacity 3 and k 2,
// need is 5: it asks for room for 10 characters (22 bytes) and, if refused, for 5 (12 bytes).
void TqmWString::appendChars(const wchar16* src, std::size_t k, wchar16 fill) {
    const std::size_t len = length();
    if (k > SIZE_MAX - len) wxos::ThrowBadAlloc();
    const std::size_t need = len + k;
    if (need > capacity()) {
        // A source inside our own buffer (a self-append) moves with the block.
        const bool inside = src && src >= begin_ && src <= end_;
        // Kept as an offset because reallocation may free the old block and leave src dangling.
        const std::size_t srcOffset = inside ? static_cast<std::size_t>(src - begin_) : 0;

        std::size_t newCapacity = 0;
        void* block = nullptr;
        if (need <= SIZE_MAX / 2) {
            const std::size_t doubled = bufferBytesOrZero<wchar16>(2 * need);
            if (doubled != 0) {
                // Calls the allocator directly because TqmReallocate would throw, while a refusal
                // here only leads to the smaller request on the same, still valid block.
                block = kv_tqm_mem_realloc(begin_, doubled);
                if (block) newCapacity = 2 * need;
            }
        }
        if (!block) {
            // the doubled block was refused: ask for exactly what is needed
            block = TqmReallocate(begin_, bufferBytes<wchar16>(need));
            newCapacity = need;
        }
        begin_ = static_cast<wchar16*>(block);
        end_ = begin_ + len;
        limit_ = begin_ + newCapacity;
        if (inside) src = begin_ + srcOffset;
    }
    if (src) {
        std::memmove(end_, src, k * sizeof(wchar16));
    } else {
        for (std::size_t i = 0; i < k; ++i) end_[i] = fill;
    }
    end_ += k;
    *end_ = 0;
}

TqmWString& TqmWString::append(const TqmWString& s) {
    appendChars(s.begin_, s.length(), 0);
    return *this;
}

TqmWString& TqmWString::append(const wchar16* text) {
    // the text may point into this string; a copy keeps it valid across the growth
    const TqmWString copy(text);
    return append(copy);
}

TqmWString& TqmWString::append(std::size_t n, wchar16 ch) {
    appendChars(nullptr, n, ch);
    return *this;
}

TqmWString TqmWString::substr(std::size_t pos, std::size_t n) const {
    const std::size_t len = length();
    if (pos > len) throw std::out_of_range("invalid string position");
    // Clamping to the remainder avoids pos + n, which could wrap when n is npos. With length 5,
    // pos 3 and n 10, rest is 2, so two characters are copied; pos 5 gives an empty string.
    const std::size_t rest = len - pos;
    if (n > rest) n = rest;
    return TqmWString(begin_ + pos, n);
}

std::size_t TqmWString::find(wchar16 ch, std::size_t pos) const {
    const std::size_t len = length();
    for (std::size_t i = pos; i < len; ++i) {
        if (begin_[i] == ch) return i;
    }
    return npos;
}

// Exchanges only pointers, so nothing is allocated and a pointer from c_str() stays valid, though
// its buffer now belongs to the other string.
void TqmWString::swap(TqmWString& other) noexcept {
    std::swap(begin_, other.begin_);
    std::swap(end_, other.end_);
    std::swap(limit_, other.limit_);
}

}  // namespace kv::tqm
