// The lower library layer's own strings: TqmString (narrow) and TqmWString (UTF-16).
//
// Their storage comes from the pool allocator (kv_tqm_mem_*), never from the dynamic-value
// library's allocator, because the exception family, text conversion and the time client use
// them in deliverables that share no allocator with the strings of the upper layer.
//
// Layout: three pointers, begin, end and limit. The text runs from begin to end and is always
// followed by a zero character at end; limit is the end of the usable capacity, and the slot
// of the terminator lies beyond it, so a buffer holds capacity + 1 characters. A live string
// always owns a buffer (begin is never null); the default string owns two zero bytes.
//
// Every copy owns its own buffer. An allocation that fails throws std::bad_alloc ("bad
// allocation") and leaves the string being assigned or appended with its old buffer and text.
#pragma once

#include <cstddef>

#include "core/exception.h"
#include "platform/os/wintypes.h"

namespace kv::tqm {

// The only calls into the pool allocator. Both throw std::bad_alloc ("bad allocation") when
// the allocator refuses; a refused reallocation leaves the block as it was.
void* TqmAllocate(std::size_t bytes);
void* TqmReallocate(void* block, std::size_t bytes);
void TqmFree(void* block);

class TqmWString;

class WX_EXPORT TqmString {
public:
    TqmString();
    // null counts as ""
    TqmString(const char* text);  // NOLINT(google-explicit-constructor): used like a literal
    // The wide text in the ANSI code page (ICU's default converter); an empty text needs no
    // ICU.
    explicit TqmString(const TqmWString& text);
    TqmString(const TqmString& other);
    ~TqmString();

    // Reallocates to exactly length + 1 bytes when the capacity is below the new length or
    // above twice it, so a string never keeps more than twice the room it needs.
    TqmString& operator=(const TqmString& other);

    const char* c_str() const { return begin_; }
    bool empty() const { return begin_ == end_; }
    std::size_t length() const { return static_cast<std::size_t>(end_ - begin_); }
    // characters that fit without reallocating (the terminator's slot not counted)
    std::size_t capacity() const { return static_cast<std::size_t>(limit_ - begin_); }
    void swap(TqmString& other) noexcept;

private:
    void initCopy(const char* text, std::size_t n);

    char* begin_;
    char* end_;
    char* limit_;
};

class WX_EXPORT TqmWString {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    TqmWString();
    // null counts as u""
    TqmWString(const wchar16* text);  // NOLINT(google-explicit-constructor)
    // The narrow text converted to UTF-16 (ICU's default converter); null counts as "", and
    // an empty text needs no ICU.
    explicit TqmWString(const char* text);
    // a followed by b, in one buffer of exactly their total length + 1 characters
    TqmWString(const TqmWString& a, const TqmWString& b);
    TqmWString(const TqmWString& other);
    ~TqmWString();

    // Same reallocation rule as TqmString, in characters.
    TqmWString& operator=(const TqmWString& other);

    // Appending grows the buffer to twice the needed length when it is full, or to exactly
    // the needed length when the doubled block is refused. s may be this string itself.
    TqmWString& append(const TqmWString& s);
    // null counts as u""
    TqmWString& append(const wchar16* text);
    TqmWString& append(std::size_t n, wchar16 ch);

    // no check: the caller keeps index within the length
    wchar16& operator[](std::size_t index) { return begin_[index]; }
    const wchar16& operator[](std::size_t index) const { return begin_[index]; }

    // n characters from pos; npos, or pos + n past the end, takes the rest. pos past the
    // length throws std::out_of_range.
    TqmWString substr(std::size_t pos, std::size_t n = npos) const;
    // index of the first ch at or after pos, npos when there is none or pos is not below the
    // length
    std::size_t find(wchar16 ch, std::size_t pos = 0) const;

    const wchar16* c_str() const { return begin_; }
    bool empty() const { return begin_ == end_; }
    std::size_t length() const { return static_cast<std::size_t>(end_ - begin_); }
    std::size_t capacity() const { return static_cast<std::size_t>(limit_ - begin_); }
    void swap(TqmWString& other) noexcept;

private:
    TqmWString(const wchar16* text, std::size_t n);
    void initCopy(const wchar16* text, std::size_t n);
    // Appends k characters; src (k of them) may lie inside this string's own buffer, or be
    // null to append k copies of fill.
    void appendChars(const wchar16* src, std::size_t k, wchar16 fill);

    wchar16* begin_;
    wchar16* end_;
    wchar16* limit_;
};

}  // namespace kv::tqm
