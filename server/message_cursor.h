// A little-endian reader over one received message. Every read checks the room left; a
// read that would pass the end fails, reads nothing and marks the cursor failed, so a
// request reader can run its fields one after the other and test ok() once.
#pragma once

#include <cstring>
#include <string>

#include "platform/os/wintypes.h"

namespace quorlan {

// Decodes the packed string block at p (never reading at or past end); blockSize is its
// size in the message. false when the block is invalid or runs past end.
bool ReadPackedBlock(const u8* p, const u8* end, std::u16string& out, u64& blockSize);

class MessageCursor {
public:
    MessageCursor(const u8* begin, const u8* end) : p_(begin), end_(end) {}

    bool ok() const { return ok_; }
    bool atEnd() const { return p_ >= end_; }
    u64 remaining() const { return ok_ && p_ < end_ ? static_cast<u64>(end_ - p_) : 0; }
    const u8* position() const { return p_; }

    bool readU8(u8& v) { return readLE(v); }
    bool readU16(u16& v) { return readLE(v); }
    bool readU32(u32& v) { return readLE(v); }
    bool readU64(u64& v) { return readLE(v); }
    bool readI64(i64& v) {
        u64 u = 0;
        if (!readLE(u)) return false;
        v = static_cast<i64>(u);
        return true;
    }
    bool skip(u64 n) {
        if (!ok_ || remaining() < n) return fail();
        p_ += n;
        return true;
    }
    // One packed string block; empty text for an empty block. Fails on a block that is
    // invalid or runs past the end.
    bool readPackedString(std::u16string& out);

private:
    template <typename T>
    bool readLE(T& v) {
        if (!ok_ || remaining() < sizeof(T)) return fail();
        T r = 0;
        for (size_t i = 0; i < sizeof(T); ++i) r |= static_cast<T>(static_cast<T>(p_[i]) << (8 * i));
        v = r;
        p_ += sizeof(T);
        return true;
    }
    bool fail() {
        ok_ = false;
        return false;
    }

    const u8* p_;
    const u8* end_;
    bool ok_ = true;
};

}  // namespace quorlan
