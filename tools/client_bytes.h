// Little-endian fields appended to a request being built, and read from a reply the caller
// has checked the length of.
#pragma once

#include "core/little_endian.h"
#include "tools/quorlan_client.h"

namespace quorlan_client {

template <typename T>
inline void putLE(Bytes& b, T v) {
    u8 bytes[sizeof(T)];
    StoreLE(bytes, v);
    b.insert(b.end(), bytes, bytes + sizeof(T));
}
inline void put16(Bytes& b, u16 v) { putLE(b, v); }
inline void put32(Bytes& b, u32 v) { putLE(b, v); }
inline void put64(Bytes& b, u64 v) { putLE(b, v); }

inline u16 get16(const u8* p) { return LoadLE<u16>(p); }
inline u32 get32(const u8* p) { return LoadLE<u32>(p); }
inline u64 get64(const u8* p) { return LoadLE<u64>(p); }

}  // namespace quorlan_client
