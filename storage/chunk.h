// The chunk frame of every database file, and the little-endian field helpers the
// storage files are read and written with.
//
// ChunkHeader, 16 bytes, ahead of every record of every database file:
//   +0  u32 magic     CHUNK_MAGIC_NUMBER 0xEABADABA (bytes BA DA BA EA)
//   +4  u32 tag       one of the ct... tags below; no other tag is written or accepted
//   +8  u32 length    bytes from the first byte of this header to the end of the chunk,
//                     nested chunks included
//   +12 u32 reserved  written 0, never examined
//
// Chunks with optional fields (ctDBMain, ctDBPoint, ctLogEntry) carry a presence word right
// after the header (32 bits in ctDBMain, 16 in the others); fields follow in ascending bit
// order and an absent field takes no bytes. A reader skips to chunk start + length when it
// is done with a chunk, so a later version may append fields behind the known ones.
#pragma once

#include <cstring>

#include "platform/os/wintypes.h"

namespace quorlan {

constexpr u32 CHUNK_MAGIC_NUMBER = 0xEABADABAu;
constexpr u32 CHUNK_HEADER_SIZE = 16;

constexpr u32 ctDBMain = 0x101;
constexpr u32 ctDBPoint = 0x110;
constexpr u32 ctLogEntry = 0x111;
// ctTdxHeader 0x201 is declared with the page index file (storage/tdx_file.h).
constexpr u32 ctLegacyPageHeader = 0x301;
constexpr u32 ctPageHeader = 0x303;
constexpr u32 ctPageFileHeader = 0x401;
constexpr u32 ctMdxFileHeaderVersioned = 0x502;

// Little-endian field access on byte arrays. The files are little-endian and packed, so
// fields are never read through a cast of a struct pointer.
namespace le {
inline u16 get16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
inline u32 get32(const u8* p) {
    return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
           (static_cast<u32>(p[3]) << 24);
}
inline u64 get64(const u8* p) { return static_cast<u64>(get32(p)) | (static_cast<u64>(get32(p + 4)) << 32); }
inline i64 getI64(const u8* p) { return static_cast<i64>(get64(p)); }
inline void put16(u8* p, u16 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}
inline void put32(u8* p, u32 v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
inline void put64(u8* p, u64 v) {
    put32(p, static_cast<u32>(v));
    put32(p + 4, static_cast<u32>(v >> 32));
}
}  // namespace le

struct ChunkHeader {
    u32 magic = CHUNK_MAGIC_NUMBER;
    u32 tag = 0;
    u32 length = 0;
    u32 reserved = 0;

    static ChunkHeader decode(const u8* p) {
        return ChunkHeader{le::get32(p), le::get32(p + 4), le::get32(p + 8), le::get32(p + 12)};
    }
    void encode(u8* p) const {
        le::put32(p, magic);
        le::put32(p + 4, tag);
        le::put32(p + 8, length);
        le::put32(p + 12, reserved);
    }
};

}  // namespace quorlan
