/*
 * Wraps zlib's CRC-32 so that data can be fed in pieces, each call continuing from the previous
 * result.
 */
#include "core/crc32.h"

#include <zlib.h>

#include "platform/os/nocase.h"

u32 Crc32Update(const void* p, u32 n, u32 crc) {
    // zlib returns 0 for a null buffer, which would lose the running value.
    if (n == 0) return crc;
    return static_cast<u32>(::crc32(crc, static_cast<const Bytef*>(p), n));
}

u32 Crc32OfWideString(const wchar16* s) {
    if (!s) return 0;
    u64 bytes = u64(nocase::length(s)) * 2;  // char16_t in memory is UTF-16LE here
    const u8* p = reinterpret_cast<const u8*>(s);
    u32 crc = 0;
    while (bytes > 0) {
        u32 chunk = bytes > 0x40000000u ? 0x40000000u : static_cast<u32>(bytes);
        crc = Crc32Update(p, chunk, crc);
        p += chunk;
        bytes -= chunk;
    }
    return crc;
}
