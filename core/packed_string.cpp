/*
 * Encodes text into one self-describing block and decodes it again from memory, a stdio file or a
 * message. The first header byte fixes the header size, the header gives the length, and the block
 * size follows; the file and message readers check in that order before they touch the text. A new
 * value is built completely and swapped in last, so a failure leaves the held one as it was. Text
 * is stored narrow if its units allow it and is handed out as UTF-16.
 */
#include "core/packed_string.h"

#include <cstring>
#include <stdexcept>

#include "core/exception.h"
#include "core/little_endian.h"
#include "platform/os/nocase.h"

namespace {

namespace ex = kv::tqm::exception;

// Header bytes by class value (first byte >> 1) & 15; 0 = invalid.
constexpr u8 kHeaderSize[16] = {1, 1, 2, 2, 1, 1, 4, 4, 1, 1, 2, 2, 1, 1, 0, 0};

u32 headerSizeOfFirst(u8 b0) { return kHeaderSize[(b0 >> 1) & 15]; }

// L from a header of hs bytes.
u32 lengthOfHeader(const u8* h, u32 hs) {
    // Reads hs bytes, so the caller must have that many. A narrow text of 100 bytes has the medium
    // header 100 << 4 | 4 = 1604, bytes 44 06 in hex, and 1604 >> 4 gives 100 again.
    switch (hs) {
        case 1: return h[0] >> 3;
        case 2: return LoadLE<u16>(h) >> 4;
        case 4: return LoadLE<u32>(h) >> 5;
        default: return 0;
    }
}

// The block size from a header of hs bytes, in 64 bits; 0 for an invalid class or a
// zero-length medium or long.
u64 blockSizeOfHeader(const u8* h, u32 hs) {
    if (hs == 0) return 0;
    u32 len = lengthOfHeader(h, hs);
    if (hs > 1 && len == 0) return 0;
    return u64(hs) + len + ((h[0] & 2) ? 2 : 1);
}

// UTF-16 text of a block's L text bytes: narrow widened up to its first zero byte, wide
// as L / 2 units.
WString textOf(const u8* text, u32 len, bool wide) {
    WString out;
    if (wide) {
        // An odd L loses its last byte, so the copy stays inside the L bytes.
        u32 units = len / 2;
        std::unique_ptr<wchar16[]> tmp(new wchar16[units]);
        std::memcpy(tmp.get(), text, units * 2);  // the text need not be 2-aligned
        out.assign(tmp.get(), units);
    } else {
        u32 n = 0;
        while (n < len && text[n]) ++n;
        std::unique_ptr<wchar16[]> tmp(new wchar16[n ? n : 1]);
        for (u32 i = 0; i < n; ++i) tmp[i] = text[i];
        out.assign(tmp.get(), n);
    }
    return out;
}

[[noreturn]] void ThrowMalformed(i32 line) {
    ex::ThrowException(ex::DeserializationError(), "packed_string", line);
}

}  // namespace

u32 PackedString::headerSize(const u8* block) { return block ? headerSizeOfFirst(block[0]) : 0; }

u32 PackedString::lengthOf(const u8* block) { return block ? lengthOfHeader(block, headerSize(block)) : 0; }

u32 PackedString::byteSizeOf(const u8* block) {
    if (!block) return 0;
    return static_cast<u32>(blockSizeOfHeader(block, headerSize(block)));
}

void PackedString::encode(const u8* text, u64 bytes, bool wide) {
    if (bytes == 0) {
        block_.reset();
        return;
    }
    if (bytes > kMaxLength) throw std::length_error("string too long");
    u32 len = static_cast<u32>(bytes);
    u32 w = wide ? 1 : 0;
    u32 hs = len < 32 ? 1 : (len <= 4095 ? 2 : 4);
    u32 term = wide ? 2 : 1;
    std::unique_ptr<u8[]> b(new u8[hs + len + term]);
    switch (hs) {
        case 1: b[0] = static_cast<u8>(len << 3 | w << 1); break;
        // Once shifted, w | 2 sets bit 2 and w | 6 below sets bits 2 and 3, the marks by which
        // headerSizeOfFirst tells the forms apart.
        case 2: StoreLE<u16>(b.get(), static_cast<u16>(len << 4 | (w | 2) << 1)); break;
        default: StoreLE<u32>(b.get(), len << 5 | (w | 6) << 1); break;
    }
    // The text is copied before the old block is freed, so it may point into that block.
    std::memcpy(b.get() + hs, text, len);
    std::memset(b.get() + hs + len, 0, term);
    block_ = std::move(b);
}

void PackedString::assignNarrow(const char* s) {
    encode(reinterpret_cast<const u8*>(s), s ? std::strlen(s) : 0, false);
}

void PackedString::assignWide(const wchar16* s) {
    std::size_t units = s ? nocase::length(s) : 0;
    bool narrow = true;
    for (std::size_t i = 0; i < units && narrow; ++i) narrow = s[i] <= 0xFF;
    if (units == 0) {
        block_.reset();
    } else if (narrow) {
        if (units > kMaxLength) throw std::length_error("string too long");
        std::unique_ptr<u8[]> bytes(new u8[units]);
        for (std::size_t i = 0; i < units; ++i) bytes[i] = static_cast<u8>(s[i]);
        encode(bytes.get(), units, false);
    } else {
        // The limit counts bytes, so a wide text may have at most 67108863 units.
        encode(reinterpret_cast<const u8*>(s), u64(units) * 2, true);  // UTF-16LE in memory
    }
}

std::unique_ptr<wchar16[]> PackedString::toWide() const {
    const u8* b = block_.get();
    u32 hs = headerSize(b);
    if (hs == 0) return nullptr;
    u32 len = lengthOfHeader(b, hs);
    if (len == 0) return nullptr;
    WString text = textOf(b + hs, len, isWide(b));
    std::unique_ptr<wchar16[]> out(new wchar16[text.length() + 1]);
    std::memcpy(out.get(), text.c_str(), (text.length() + 1) * 2);
    return out;
}

WString PackedString::toWString() const {
    const u8* b = block_.get();
    u32 hs = headerSize(b);
    if (hs == 0) return WString();
    return textOf(b + hs, lengthOfHeader(b, hs), isWide(b));
}

void PackedString::writeToBuffer(SerialBuffer& out) const {
    static const u8 kNull[2] = {0, 0};
    u32 n = byteSize();
    if (n) {
        out.Append(block_.get(), n);
    } else {
        out.Append(kNull, 2);
    }
}

bool PackedString::writeToFile(StdioFile& file) const {
    if (!file.isOpen()) return false;
    return file.writeBytes(block_.get(), byteSize());
}

bool PackedString::readFromFile(StdioFile& file) {
    if (!file.isOpen()) return false;
    u8 header[4];
    if (!file.read8(header)) return false;
    u32 hs = headerSizeOfFirst(header[0]);
    if (hs == 0) return false;
    if (hs > 1 && !file.readBytes(header + 1, hs - 1)) return false;
    u64 size = blockSizeOfHeader(header, hs);
    // Size 0 marks a medium or long header of length 0. A short block of length 0 passes with size
    // 2 and gives a held value that is empty but not null.
    if (size <= hs) return false;
    u64 rest = size - hs;
    if (hs == 4) {
        // A damaged long header can claim up to 128 MiB: check it against the file first.
        i32 here = file.tell();
        if (here >= 0 && file.seekEnd()) {
            i32 fileEnd = file.tell();
            // The position goes back to the text before the comparison, since the read below
            // continues from there. If the end cannot be found, the check is left out and
            // readBytes decides.
            file.seek(here);
            if (fileEnd >= 0 && rest > u64(fileEnd - here)) return false;
        }
    }
    std::unique_ptr<u8[]> b(new u8[size]);
    std::memcpy(b.get(), header, hs);
    if (!file.readBytes(b.get() + hs, static_cast<u32>(rest))) return false;
    block_ = std::move(b);
    return true;
}

std::unique_ptr<char[]> NarrowIfLatin1(const wchar16* s) {
    if (!s) return nullptr;
    std::size_t n = nocase::length(s);
    for (std::size_t i = 0; i < n; ++i) {
        if (s[i] > 0xFF) return nullptr;
    }
    std::unique_ptr<char[]> out(new char[n + 1]);
    // Units 0x80 to 0xFF keep their bit pattern even where char is signed; WidenLatin1 takes u8 so
    // that 0xE9 comes back as 0x00E9, not sign-extended.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(s[i]);
    out[n] = 0;
    return out;
}

std::unique_ptr<wchar16[]> WidenLatin1(const u8* s) {
    if (!s) return nullptr;
    std::size_t n = std::strlen(reinterpret_cast<const char*>(s));
    std::unique_ptr<wchar16[]> out(new wchar16[n + 1]);
    for (std::size_t i = 0; i <= n; ++i) out[i] = s[i];
    return out;
}

void WriteMessageString(SerialBuffer& out, const wchar16* s) {
    if (!s || !*s) {
        static const u8 kEmpty[4] = {0, 0, 0, 0};
        out.Append(kEmpty, 4);
        return;
    }
    PackedString(s).writeToBuffer(out);
}

WString ReadMessageString(const u8*& cursor, const u8* end) {
    if (!cursor || cursor >= end) ThrowMalformed(__LINE__);
    u64 left = static_cast<u64>(end - cursor);
    // Tested before the header, as a zero first byte also reads as a short block of length 0. No
    // text written by WriteMessageString is mistaken for it: a non-empty one has a length of at
    // least 1 in its header, which is then not zero.
    if (left >= 4 && LoadLE<u32>(cursor) == 0) {
        cursor += 4;
        return WString();
    }
    u32 hs = headerSizeOfFirst(cursor[0]);
    // hs is compared with left before the rest of the header is read, and size before the text is;
    // cursor moves last, so a throw leaves it in place.
    if (hs == 0 || hs > left) ThrowMalformed(__LINE__);
    u64 size = blockSizeOfHeader(cursor, hs);
    if (size == 0 || size > left) ThrowMalformed(__LINE__);
    WString text = textOf(cursor + hs, lengthOfHeader(cursor, hs), (cursor[0] & 2) != 0);
    cursor += size;
    return text;
}
