// Little-endian cursor readers and writers for the fixed-width fields of serialized records.
//
// A cursor is a byte pointer into a buffer's storage; the limit is the pointer one past the
// last usable byte. Every field is checked against the limit before it is touched: writing
// past it throws kv::tqm::exception::BufferOverflow, reading past it
// kv::tqm::exception::DeserializationError (both record the site "little_endian" and the
// lines 118 and 131 that callers and logs know them by). On a throw the cursor has not moved.
//
// The lengths checked here often come from a received message, so the check compares n with
// the room left and never forms a pointer past the limit.
#pragma once

#include <bit>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "platform/os/wintypes.h"

static_assert(std::endian::native == std::endian::little,
              "files and messages are little-endian and are copied as native bytes");

namespace little_endian_detail {
[[noreturn]] void ThrowWriteOverflow();
[[noreturn]] void ThrowReadOverflow();

inline bool fits(u64 n, const u8* cursor, const u8* limit) {
    return cursor <= limit && n <= static_cast<u64>(limit - cursor);
}
}  // namespace little_endian_detail

inline void CheckWriteSpace(u64 n, const u8* cursor, const u8* limit) {
    if (!little_endian_detail::fits(n, cursor, limit)) little_endian_detail::ThrowWriteOverflow();
}

inline void CheckReadSpace(u64 n, const u8* cursor, const u8* limit) {
    if (!little_endian_detail::fits(n, cursor, limit)) little_endian_detail::ThrowReadOverflow();
}

// Unchecked loads and stores of one field at p, for callers that checked the room already.
template <class T>
inline T LoadLE(const void* p) {
    static_assert(std::is_trivially_copyable_v<T>);
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

template <class T>
inline void StoreLE(void* p, T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(p, &value, sizeof(T));
}

template <class T>
inline void WriteLE(u8*& cursor, const u8* limit, T value) {
    CheckWriteSpace(sizeof(T), cursor, limit);
    StoreLE(cursor, value);
    cursor += sizeof(T);
}

template <class T>
inline T ReadLE(const u8*& cursor, const u8* limit) {
    CheckReadSpace(sizeof(T), cursor, limit);
    T v = LoadLE<T>(cursor);
    cursor += sizeof(T);
    return v;
}

inline void WriteLEBytes(u8*& cursor, const u8* limit, const void* p, u32 n) {
    CheckWriteSpace(n, cursor, limit);
    if (n) std::memcpy(cursor, p, n);
    cursor += n;
}

inline void ReadLEBytes(const u8*& cursor, const u8* limit, void* out, u32 n) {
    CheckReadSpace(n, cursor, limit);
    if (n) std::memcpy(out, cursor, n);
    cursor += n;
}
