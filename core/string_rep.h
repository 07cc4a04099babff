// The buffer of AString and WString: a block from the dynamic-value library's allocator, so
// that a buffer made on one side of that library can be released on the other.
//
// Block layout:
//   narrow: [count u8][capacity chars][NUL]                capacity + 2 bytes, text = block + 1
//   wide:   [spare u8][count u8][capacity units][NUL16]    2 * capacity + 4 bytes, text = block + 2
// In both forms the count byte is the byte just before the text:
//   0        the block belongs to this string alone
//   1..254   shared with that many further holders (only an outside holder ever shares)
//   255      frozen: a writable pointer into the text was handed out; never shared again
// A string about to change a shared block first copies its text into a block of its own;
// releasing a shared block decrements the count instead of freeing it.
//
// Capacities are rounded up to 32k - 1 so that strings of up to 31 characters keep their
// block across assignments. All size arithmetic is done in 64 bits: a length beyond
// kMaxSize throws length_error before any character is touched.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <stdexcept>

#include "platform/os/wintypes.h"
#include "platform/valuekit/valuekit_alloc.h"

namespace wxstr {

constexpr u32 npos = 0xFFFFFFFFu;

[[noreturn]] inline void ThrowInvalidPosition() { throw std::out_of_range("invalid string position"); }
[[noreturn]] inline void ThrowTooLong() { throw std::length_error("string too long"); }

template <class C>
struct StringRep {
    static constexpr u32 kMaxSize = sizeof(C) == 1 ? 0xFFFFFFFDu : 0x7FFFFFFDu;
    // bytes of the block ahead of the text
    static constexpr std::size_t kHead = sizeof(C) == 1 ? 1 : 2;

    u8 alloc = 0;  // the stateless allocator object; copied from the source on construction
    C* text = nullptr;
    u32 length = 0;
    u32 capacity = 0;

    u8& countByte() const { return reinterpret_cast<u8*>(text)[-1]; }
    bool isShared() const {
        if (!text) return false;
        u8 c = countByte();
        return c >= 1 && c <= 254;
    }
    bool contains(const C* p) const { return text && p >= text && p <= text + capacity; }

    // A fresh block for exactly cap characters with count 0.
    static C* allocText(u64 cap) {
        std::size_t bytes = kHead + static_cast<std::size_t>((cap + 1) * sizeof(C));
        u8* block = static_cast<u8*>(wxd_malloc(bytes));
        std::memset(block, 0, kHead);
        return reinterpret_cast<C*>(block + kHead);
    }
    static void releaseText(C* t) {
        if (!t) return;
        u8& count = reinterpret_cast<u8*>(t)[-1];
        if (count >= 1 && count <= 254) {
            --count;
        } else {
            wxd_free(reinterpret_cast<u8*>(t) - kHead);
        }
    }

    // A block for at least n characters: n with its five low bits set, or exactly n when
    // the rounded size is refused or exceeds kMaxSize. A second refusal propagates.
    static C* newBlock(u32 n, u32& cap) {
        u64 rounded = u64(n) | 31u;
        if (rounded > kMaxSize) rounded = n;
        try {
            C* t = allocText(rounded);
            cap = static_cast<u32>(rounded);
            return t;
        } catch (const std::bad_alloc&) {
            if (rounded == n) throw;
        }
        C* t = allocText(n);
        cap = n;
        return t;
    }

    // Makes t (capacity cap, len characters already in place) the buffer.
    void install(C* t, u32 cap, u32 len) {
        t[len] = 0;
        releaseText(text);
        text = t;
        capacity = cap;
        length = len;
    }

    // A new block for at least n characters keeping the first min(length, keep, cap) of them.
    // The old block is let go only once the new one exists, so a failure changes nothing.
    void copyBuffer(u32 n, u32 keep) {
        u32 cap = 0;
        C* t = newBlock(n, cap);
        u32 k = std::min({length, keep, cap});
        if (k) std::memcpy(t, text, k * sizeof(C));
        install(t, cap, k);
    }

    void clear() {
        releaseText(text);
        text = nullptr;
        length = 0;
        capacity = 0;
    }

    // Room for n characters; true when the caller may now write n characters at text.
    bool grow(u64 n, bool trim) {
        if (n > kMaxSize) ThrowTooLong();
        u32 n32 = static_cast<u32>(n);
        if (isShared()) {
            if (n32 > 0) {
                copyBuffer(n32, length);
                return true;
            }
            --countByte();
            text = nullptr;
            length = 0;
            capacity = 0;
            return false;
        }
        if (n32 == 0) {
            if (trim) {
                clear();
            } else if (text) {
                length = 0;
                text[0] = 0;
            }
            return false;
        }
        if (trim) {
            if (capacity > 31 || capacity < n32) copyBuffer(n32, 0);
            return true;
        }
        if (capacity < n32) copyBuffer(n32, length);
        return true;
    }

    void assign(const C* p, u64 n) {
        if (n > kMaxSize) ThrowTooLong();
        u32 n32 = static_cast<u32>(n);
        if (n32 > 0 && contains(p)) {
            // The source lies in our own block: keep it alive until the characters are copied.
            if (!isShared() && capacity >= n32 && capacity <= 31) {
                std::memmove(text, p, n32 * sizeof(C));
                length = n32;
                text[n32] = 0;
                return;
            }
            u32 cap = 0;
            C* t = newBlock(n32, cap);
            std::memcpy(t, p, n32 * sizeof(C));
            install(t, cap, n32);
            return;
        }
        if (grow(n32, true)) {
            std::memcpy(text, p, n32 * sizeof(C));
            length = n32;
            text[n32] = 0;
        }
    }

    void assign(const StringRep& s, u32 pos, u32 n) {
        if (pos > s.length) ThrowInvalidPosition();
        u32 cut = std::min(n, s.length - pos);
        if (&s == this) {
            erase(pos + cut, npos);
            erase(0, pos);
            return;
        }
        assign(s.text ? s.text + pos : nullptr, cut);
    }

    void erase(u32 pos, u32 n) {
        if (pos > length) ThrowInvalidPosition();
        if (isShared()) grow(length, false);
        u32 cut = std::min(n, length - pos);
        if (cut == 0) return;
        std::memmove(text + pos, text + pos + cut, (length - pos - cut) * sizeof(C));
        length -= cut;
        text[length] = 0;
    }

    void append(const C* p, u64 n) {
        u64 sum = u64(length) + n;
        if (sum >= npos || sum > kMaxSize) ThrowTooLong();
        if (n == 0) return;
        // A source inside our own text survives a new block: its characters are kept.
        bool inside = text && p >= text && p <= text + length;
        std::size_t offset = inside ? static_cast<std::size_t>(p - text) : 0;
        grow(sum, false);
        const C* src = inside ? text + offset : p;
        std::memmove(text + length, src, static_cast<std::size_t>(n) * sizeof(C));
        length = static_cast<u32>(sum);
        text[length] = 0;
    }

    void freeze() {
        if (isShared()) grow(length, false);
        if (text) countByte() = 255;
    }

    void moveFrom(StringRep& o) noexcept {
        alloc = o.alloc;
        text = o.text;
        length = o.length;
        capacity = o.capacity;
        o.text = nullptr;
        o.length = 0;
        o.capacity = 0;
    }
};

}  // namespace wxstr
