// PackedString: the self-describing string encoding of every database file and message.
//
// Encoded block (little-endian, byte-packed): header, L text bytes, terminator.
//
//   form    header        bit 0  bit 1  bits 2..                    length field
//   short   1 byte        0      W      bit 2 = 0                   bits 3-7:  L (0-31)
//   medium  2 bytes (u16) 0      W      bit 2 = 1, bit 3 = 0        bits 4-15: L (1-4095)
//   long    4 bytes (u32) 0      W      bits 2-3 = 1, bit 4 = 0     bits 5-31: L (1-0x7FFFFFF)
//   invalid               bits 2, 3 and 4 all 1
//
// W = 1: the text is UTF-16LE (L = twice the units); W = 0: one byte per character. The
// terminator is one zero byte (W = 0) or two (W = 1). Block size = header + L + terminator;
// a medium or long header with L = 0 is invalid. The form follows from the first byte alone:
// the class (b0 >> 1) & 15 is 0, 1, 4, 5, 8, 9, 12, 13 for one header byte; 2, 3, 10, 11 for
// two; 6, 7 for four; 14 and 15 are invalid.
//
// A text whose every unit is at most 0xFF is stored narrow (one byte per unit), so the same
// text encodes identically whether it came narrow or wide.
//
// A missing or empty string (the null value) is written as: nothing in a file (the record
// says by a flag or its layout whether the string is there); two zero bytes in a buffer
// (writeToBuffer: a short narrow block of length 0); four zero bytes as a message string
// (WriteMessageString).
#pragma once

#include <memory>

#include "core/serial_buffer.h"
#include "core/stdio_file.h"
#include "core/wstring.h"
#include "platform/os/wintypes.h"

class PackedString {
public:
    static constexpr u32 kMaxLength = 0x7FFFFFF;  // text bytes of the long form

    PackedString() = default;
    // Null or empty s gives the null value.
    explicit PackedString(const wchar16* s) { assignWide(s); }
    PackedString(PackedString&&) noexcept = default;
    PackedString& operator=(PackedString&&) noexcept = default;
    PackedString(const PackedString&) = delete;
    PackedString& operator=(const PackedString&) = delete;

    // The bytes of s as they are. A text longer than kMaxLength bytes throws
    // std::length_error "string too long" and keeps the old value.
    void assignNarrow(const char* s);
    // Narrow when every unit is at most 0xFF, else UTF-16. Same limit as assignNarrow.
    void assignWide(const wchar16* s);
    // Takes a block read elsewhere as the value.
    void attach(std::unique_ptr<u8[]> block) { block_ = std::move(block); }

    const u8* block() const { return block_.get(); }
    bool isNull() const { return !block_; }
    u32 byteSize() const { return byteSizeOf(block_.get()); }

    static bool isWide(const u8* block) { return block && (block[0] & 2) != 0; }
    // 1, 2 or 4; 0 for null or invalid.
    static u32 headerSize(const u8* block);
    static u32 lengthOf(const u8* block);
    // The block size; 0 when null or invalid.
    static u32 byteSizeOf(const u8* block);
    static bool isValid(const u8* block) { return block && ((block[0] >> 1) & 15) < 14; }

    // The text as UTF-16 with a terminator; null when the value is null, invalid or empty.
    std::unique_ptr<wchar16[]> toWide() const;
    WString toWString() const;

    void writeToBuffer(SerialBuffer& out) const;
    // false when the file is not open or a write is short; the null value writes nothing.
    bool writeToFile(StdioFile& file) const;
    // Reads one block at the current position; on false the held value is unchanged.
    bool readFromFile(StdioFile& file);

private:
    void encode(const u8* text, u64 bytes, bool wide);

    std::unique_ptr<u8[]> block_;
};

// UTF-16 to one byte per unit; null when s is null or a unit is above 0xFF.
std::unique_ptr<char[]> NarrowIfLatin1(const wchar16* s);
// Zero-terminated bytes to UTF-16, byte by byte; null when s is null.
std::unique_ptr<wchar16[]> WidenLatin1(const u8* s);

// Message strings: four zero bytes for a null or empty text, else one packed block.
void WriteMessageString(SerialBuffer& out, const wchar16* s);
inline void WriteMessageString(SerialBuffer& out, const WString& s) { WriteMessageString(out, s.c_str()); }
// Reads the message string at cursor and advances cursor past it. end is the end of the
// received message; no byte at or after it is read. A string that is malformed or runs
// past end throws kv::tqm::exception::DeserializationError and leaves cursor where it was.
WString ReadMessageString(const u8*& cursor, const u8* end);
