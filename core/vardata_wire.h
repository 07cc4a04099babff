// The wire record of a VarData: one self-describing little-endian record, packed.
//
//   type word  u32   the value's type word as stored (display class included)
//   payload          by the type code (low 16 bits):
//     0, 1, 8, 11    8 bytes that carry no value (none in the compact form)
//     2              1 byte, 0 or 1 (any nonzero byte reads as true)
//     3              8 bytes, IEEE double
//     4              8 bytes, unsigned 64-bit count
//     13             8 bytes, the signed 32-bit value in the first 4 (compact: only the 4)
//     17             8 bytes, signed 64-bit
//     0x1005         u32 n, then n bytes of ANSI text, no terminator
//     0x1006         u32 n, then n UTF-16 units, no terminator
//     0x1009         u32 n, then n bytes
//     0x100A         i16 row, i16 column, then the record of the cell's value
//     0x100C         u32 count, then count pairs: key record, value record
//     0x100E         u32 d1, u32 d2, u32 d3, then d1 x d2 x d3 bytes
//     0x100F, 0x1010 16 bytes: the AbsTime as four u32 from the lowest
//     0x3007         u32 count, then count element records, element 0 first
// A value of any other code is written as a record of code 1 (type word exactly 1 and
// eight zero bytes). A payload kind without a payload object writes n = 0, count 0, or
// row 0, column 0 and a null record. Nested records use the same form (full or compact).
//
// The reader takes outside input. It refuses, with DeserializationError and before
// allocating anything for it: a record that runs past the end, a code outside the table,
// a declared length, count or block size that the bytes left cannot hold, and records
// nested more than VARDATA_MAX_NESTING deep (which bounds the reader's stack).
#pragma once

#include <exception>

#include "core/vardata.h"

// Levels of nested records (cells, dictionaries, arrays) a record may hold.
constexpr int VARDATA_MAX_NESTING = 64;

// A damaged record seen through DeserializeVarData.
class DeserializationErrorException : public std::exception {
public:
    const char* what() const noexcept override { return "VarData deserialization error"; }
};

// Reads one record from [bytes, bytes + length); consumed = the record's length. A damaged
// record gives consumed = 0 and throws DeserializationErrorException.
VarData DeserializeVarData(const u8* bytes, u32 length, u32& consumed, bool compact);
