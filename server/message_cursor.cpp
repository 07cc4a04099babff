#include "server/message_cursor.h"

#include "server/open_request.h"

namespace quorlan {

bool ReadPackedBlock(const u8* p, const u8* end, std::u16string& out, u64& blockSize) {
    out.clear();
    blockSize = 0;
    if (p >= end) return false;
    const u64 room = static_cast<u64>(end - p);
    const u8 cls = (p[0] >> 1) & 15;
    const bool wide = (p[0] & 2) != 0;
    u64 header = 0, length = 0;
    switch (cls) {
        case 0: case 1: case 4: case 5: case 8: case 9: case 12: case 13:
            header = 1;
            length = p[0] >> 3;
            break;
        case 2: case 3: case 10: case 11:
            header = 2;
            if (room < 2) return false;
            length = (u32(p[0]) | u32(p[1]) << 8) >> 4;
            break;
        case 6: case 7:
            header = 4;
            if (room < 4) return false;
            length = (u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24) >> 5;
            break;
        default:
            return false;
    }
    if (header > 1 && length == 0) return false;
    const u64 block = header + length + (wide ? 2 : 1);
    if (block > room) return false;
    const u8* text = p + header;
    if (wide) {
        // An odd byte count is rounded down to whole units; the block keeps its size.
        out.resize(length / 2);
        for (u64 i = 0; i < length / 2; ++i) out[i] = char16_t(text[2 * i] | text[2 * i + 1] << 8);
    } else {
        out.assign(text, text + length);  // one character per byte
    }
    // A text with a zero unit inside ends there, as the decoded string would.
    if (auto z = out.find(u'\0'); z != std::u16string::npos) out.resize(z);
    blockSize = block;
    return true;
}

bool MessageCursor::readPackedString(std::u16string& out) {
    u64 size = 0;
    if (!ok_ || !ReadPackedBlock(p_, end_, out, size)) return fail();
    p_ += size;
    return true;
}

}  // namespace quorlan
