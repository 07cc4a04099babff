// The payload of OPENDATABASE_REQUEST: at offset 5 the database folder as one packed string
// block, then one byte, nonzero for a read-only open.
//
// Packed block: a 1-, 2- or 4-byte little-endian header, the L text bytes, a terminator of
// one zero byte (narrow) or two (UTF-16LE). Bit 1 of the header is the UTF-16 flag W; the
// class (first byte >> 1) & 15 gives the header size: 1 for 0, 1, 4, 5, 8, 9, 12, 13 with
// L = bits 3-7; 2 for 2, 3, 10, 11 with L = bits 4-15; 4 for 6 and 7 with L = bits 5-31;
// 14 and 15 are invalid. A 2- or 4-byte header with L = 0 is invalid.
#pragma once

#include <string>

#include "platform/os/wintypes.h"

namespace quorlan {

struct OpenRequest {
    std::u16string folder;  // empty for a missing or empty text
    u8 readOnly = 0;
};

// Reads the payload from p up to end (never beyond). false when the block is invalid, runs
// past the end, or is not followed by the read-only byte.
bool ParseOpenRequest(const u8* p, const u8* end, OpenRequest& out);

}  // namespace quorlan
