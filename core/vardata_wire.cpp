/*
 * Turns a VarData into its packed wire record and back. Writing goes in two passes over the same
 * tree: SerializedSize measures the record, then WriteRecord emits it, and the two must agree byte
 * for byte. Reading is one recursive pass in ReadRecord, which checks declared sizes against the
 * bytes left before it uses them. Both directions work on a private copy of the cursor at the top
 * level, so a failure leaves the caller's cursor where it was. The compact flag is not stored in
 * the record, so reader and writer must be given the same one.
 */
#include "core/vardata_wire.h"

#include <cstring>
#include <memory>
#include <vector>

#include "core/exception.h"
#include "core/little_endian.h"
#include "core/serial_buffer.h"

namespace {

using kv::tqm::exception::BufferOverflow;
using kv::tqm::exception::DeserializationError;
using kv::tqm::exception::ThrowException;

// ---- bounded cursor steps ----

// Failures the reader finds beyond the cursor checks (codes, declared sizes, depth).
[[noreturn]] void ReadFails(i32 line) { ThrowException(DeserializationError(), "vardata_wire", line); }
[[noreturn]] void WriteFails(i32 line) { ThrowException(BufferOverflow(), "vardata_wire", line); }

// A cursor beyond the end counts as no room; without the test the unsigned difference would wrap
// to a huge number.
inline u64 Left(const u8* cursor, const u8* end) { return cursor <= end ? static_cast<u64>(end - cursor) : 0; }

inline void Need(u64 n, const u8* cursor, const u8* end) { CheckReadSpace(n, cursor, end); }

template <class T>
T Read(const u8*& cursor, const u8* end) {
    return ReadLE<T>(cursor, end);
}

template <class T>
void Write(u8*& cursor, const u8* end, T v) {
    WriteLE<T>(cursor, end, v);
}

// The space is checked before the copy, and n = 0 skips memcpy because p may then be null, as for
// a raw value without bytes.
void WriteBytes(u8*& cursor, const u8* end, const void* p, u64 n) {
    CheckWriteSpace(n, cursor, end);
    if (n) std::memcpy(cursor, p, n);
    cursor += n;
}

// The smallest record of either form: a compact null is 4 bytes, a full bool 5.
inline u64 MinRecord(bool compact) { return compact ? 4 : 5; }

constexpr u64 kZero = 0;

// These codes have no value to carry: the full form pads them with 8 bytes and the compact form
// writes the type word alone.
bool IsEmptyKind(u32 code) { return code == VD_EMPTY || code == VD_NULL || code == VD_CODE8 || code == VD_CODE11; }

// Codes the record carries as themselves; anything else travels as a null record.
bool IsWireKind(u32 code) {
    // A code added here also needs its own case in SerializedSize, WriteRecord and ReadRecord. The
    // default branches of the first two treat whatever is left as VD_VECTOR.
    switch (code) {
    case VD_EMPTY: case VD_NULL: case VD_CODE8: case VD_CODE11: case VD_BOOL: case VD_DOUBLE:
    case VD_TIME64: case VD_INT32: case VD_INT64: case VD_ANSI: case VD_UNICODE: case VD_RAW:
    case VD_CELL: case VD_DICTIONARY: case VD_DAQBLOB: case VD_ABSTIME: case VD_RELTIME:
    case VD_VECTOR:
        return true;
    default:
        return false;
    }
}

void ReadRecord(VarData& out, const u8*& cursor, const u8* end, bool compact, int depth);

}  // namespace

// The byte count WriteRecord will produce for the same value and form. SerializeToBuffer reserves
// exactly this much, so a change to the layout must be made in both methods.
u64 VarData::SerializedSize(bool compact) const {
    const u32 code = TypeCode();
    // An unsupported code is measured as the null record that replaces it: a 4-byte type word,
    // plus 8 zero bytes in the full form.
    if (!IsWireKind(code) || IsEmptyKind(code)) return compact ? 4 : 12;
    switch (code) {
    case VD_BOOL: return 5;
    case VD_DOUBLE:
    case VD_TIME64:
    case VD_INT64: return 12;
    case VD_INT32: return compact ? 8 : 12;
    // The 8 covers the type word and the u32 length, so "abc" takes 11 bytes; UNICODE below counts
    // two bytes for each unit.
    case VD_ANSI: return 8 + Length();
    case VD_UNICODE: return 8 + 2ull * Length();
    case VD_RAW: {
        const u8* bytes;
        u32 size = 0;
        if (!GetRaw(bytes, size)) size = 0;
        return 8 + size;
    }
    case VD_CELL: {
        u16 row, column;
        VarData value;
        // A cell that cannot be read is measured with a null value, as the writer will send it: 12
        // bytes compact, 20 full.
        if (!GetCell(row, column, value)) value.Clear();
        return 8 + value.SerializedSize(compact);
    }
    case VD_DICTIONARY: {
        u64 n = 8;
        if (Guts()) {
            for (auto it = DictionaryBegin(), stop = DictionaryEnd(); it != stop; ++it) {
                n += it.Key().SerializedSize(compact) + it.Value().SerializedSize(compact);
            }
        }
        return n;
    }
    case VD_DAQBLOB: {
        u32 d1, d2, d3;
        GetBlobDimensions(d1, d2, d3);
        // The 16 is the type word and three u32 dimensions; a 2 x 3 x 4 block takes 16 + 24 = 40
        // bytes. The cast makes the product 64-bit from the first factor on.
        return 16 + static_cast<u64>(d1) * d2 * d3;
    }
    case VD_ABSTIME:
    case VD_RELTIME: return 20;
    default: {  // VD_VECTOR
        u64 n = 8;
        ForEachElement([&](const VarData& e) { n += e.SerializedSize(compact); });
        return n;
    }
    }
}

namespace {

// The record of v; the caller has checked that the whole record fits, and every field is
// bound-tested again as it is written.
void WriteRecord(const VarData& v, u8*& cursor, const u8* end, bool compact) {
    // Progress is kept in a local cursor and stored back only at the end, so a BufferOverflow part
    // way leaves the caller's cursor unmoved, though bytes may already have been written.
    u8* c = cursor;
    const u32 code = v.TypeCode();
    const u64 bits = v.PayloadBits();
    if (!IsWireKind(code)) {
        Write<u32>(c, end, VD_NULL);
        if (!compact) Write<u64>(c, end, kZero);
        cursor = c;
        return;
    }
    Write<u32>(c, end, v.TypeWord());
    switch (code) {
    case VD_EMPTY:
    case VD_NULL:
    case VD_CODE8:
    case VD_CODE11:
        if (!compact) Write<u64>(c, end, bits);
        break;
    // Just the lowest payload byte decides, and it is reduced to 0 or 1 as the record format
    // requires.
    case VD_BOOL: Write<u8>(c, end, (bits & 0xFF) ? 1 : 0); break;
    case VD_DOUBLE:
    case VD_TIME64:
    case VD_INT64: Write<u64>(c, end, bits); break;
    case VD_INT32:
        if (compact) {
            // The compact form drops the upper half of the payload; the reader fills it with zeros
            // again.
            Write<u32>(c, end, static_cast<u32>(bits));
        } else {
            Write<u64>(c, end, bits);
        }
        break;
    case VD_ANSI: {
        const char* text = "";
        if (!v.GetAnsi(text)) text = "";
        const u32 n = v.Length();
        Write<u32>(c, end, n);
        WriteBytes(c, end, text, n);
        break;
    }
    case VD_UNICODE: {
        const wchar16* text = u"";
        if (!v.GetUnicode(text)) text = u"";
        const u32 n = v.Length();
        Write<u32>(c, end, n);
        WriteBytes(c, end, text, 2ull * n);
        break;
    }
    case VD_RAW: {
        const u8* bytes = nullptr;
        u32 size = 0;
        if (!v.GetRaw(bytes, size)) size = 0;
        Write<u32>(c, end, size);
        WriteBytes(c, end, bytes, size);
        break;
    }
    case VD_CELL: {
        u16 row = 0, column = 0;
        VarData value;
        if (!v.GetCell(row, column, value)) {
            row = column = 0;
            value.Clear();
        }
        Write<u16>(c, end, row);
        Write<u16>(c, end, column);
        WriteRecord(value, c, end, compact);
        break;
    }
    case VD_DICTIONARY: {
        // The count goes out before the pairs, so it must equal the number of pairs the loop
        // visits, or the reader would lose its place in the stream.
        Write<u32>(c, end, v.Length());
        if (v.Guts()) {
            for (auto it = v.DictionaryBegin(), stop = v.DictionaryEnd(); it != stop; ++it) {
                WriteRecord(it.Key(), c, end, compact);
                WriteRecord(it.Value(), c, end, compact);
            }
        }
        break;
    }
    case VD_DAQBLOB: {
        u32 d1, d2, d3;
        const u8* bytes = v.GetBlobDimensions(d1, d2, d3);
        Write<u32>(c, end, d1);
        Write<u32>(c, end, d2);
        Write<u32>(c, end, d3);
        const u64 n = static_cast<u64>(d1) * d2 * d3;
        // The memset below has no bound test of its own, so the space is checked here for both
        // branches.
        CheckWriteSpace(n, c, end);
        if (bytes) {
            WriteBytes(c, end, bytes, n);
        } else {
            // A block without bytes still declares its dimensions, so zeros are written to keep
            // the record as long as they say.
            std::memset(c, 0, n);
            c += n;
        }
        break;
    }
    case VD_ABSTIME:
    case VD_RELTIME: {
        AbsTime t;
        // A value whose time cannot be read is sent as a default AbsTime, which keeps the record
        // at 20 bytes.
        if (!v.GetTime(t)) t = AbsTime();
        for (int i = 0; i < 4; ++i) Write<u32>(c, end, t.word(i));
        break;
    }
    default: {  // VD_VECTOR
        Write<u32>(c, end, v.Length());
        v.ForEachElement([&](const VarData& e) { WriteRecord(e, c, end, compact); });
        break;
    }
    }
    cursor = c;
}

}  // namespace

void VarData::Serialize(u8*& cursor, const u8* end, bool compact) const {
    // The whole tree is measured first, so a buffer that is too small is refused before a single
    // byte is written.
    if (SerializedSize(compact) > Left(cursor, end)) WriteFails(__LINE__);
    WriteRecord(*this, cursor, end, compact);
}

void VarData::Deserialize(const u8*& cursor, const u8* end, bool compact) {
    const u8* c = cursor;
    VarData temp;
    // Reading goes into a temporary through a copied cursor. If it throws, this value and the
    // caller's cursor both stay as they were; the swap and the cursor update come last.
    ReadRecord(temp, c, end, compact, 0);
    Swap(temp);
    cursor = c;
}

bool VarData::SerializeToBuffer(SerialBuffer& buffer, bool compact) const {
    const u64 n = SerializedSize(compact);
    // The new size must still fit in u32. Subtracting instead of adding avoids a wrap: with
    // 4294967290 bytes in the buffer 5 remain, so a 12-byte record is refused.
    if (n > 0xFFFFFFFFull - buffer.Size()) return false;
    const u32 start = buffer.Size();
    buffer.Advance(static_cast<u32>(n));
    // The pointer is taken after Advance, so it refers to the buffer as it stands with the new
    // room included.
    u8* cursor = buffer.Data() + start;
    const u8* end = buffer.Data() + buffer.Size();
    // The room is exactly the record's length, so the writer goes straight in (every field
    // is still bound-tested) without measuring the record a second time.
    bool written = true;
    try {
        WriteRecord(*this, cursor, end, compact);
    } catch (const BufferOverflow&) {
        written = false;
    }
    if (!written || cursor != end) {
        // Only a size computation that disagrees with the writer gets here: drop the bytes
        // and tell the caller, who must not send the record.
        buffer.Rewind(static_cast<u32>(n));
        return false;
    }
    return true;
}

namespace {

void ReadRecord(VarData& out, const u8*& c, const u8* end, bool compact, int depth) {
    // The outermost record has depth 0, so depth 64 is still read and depth 65 fails.
    if (depth > VARDATA_MAX_NESTING) ReadFails(__LINE__);
    const u32 word = Read<u32>(c, end);
    const u32 code = word & VD_TYPE_MASK;
    // The flag and the code must agree: a payload code without VD_GUTS, or a plain code with it,
    // ends in the default branch of its switch and fails.
    if (!(word & VD_GUTS)) {
        // Kinds without a payload object keep the whole type word as read.
        u8 bytes[8] = {};
        u32 n = 0;
        switch (code) {
        case VD_EMPTY:
        case VD_NULL:
        case VD_CODE8:
        case VD_CODE11: n = compact ? 0 : 8; break;
        case VD_BOOL: n = 1; break;
        case VD_DOUBLE:
        case VD_TIME64:
        case VD_INT64: n = 8; break;
        case VD_INT32: n = compact ? 4 : 8; break;
        default: ReadFails(__LINE__);
        }
        Need(n, c, end);
        // The array starts as zeros, so a compact int32 fills the first 4 bytes and leaves the
        // other 4 zero, and a compact null gives all-zero bits.
        std::memcpy(bytes, c, n);
        c += n;
        if (code == VD_BOOL) bytes[0] = bytes[0] ? 1 : 0;
        u64 bits;
        std::memcpy(&bits, bytes, 8);
        out.SetTypeWordAndBits(word, bits);
        return;
    }
    switch (code) {
    case VD_VECTOR: {
        const u32 count = Read<u32>(c, end);
        // A count is believed only if that many smallest records could fit: 3 elements in the full
        // form need at least 15 bytes. This stops a tiny record from starting a huge loop, and the
        // 64-bit product cannot overflow.
        if (static_cast<u64>(count) * MinRecord(compact) > Left(c, end)) ReadFails(__LINE__);
        out.SetTypeWordAndBits(VD_VECTOR, 0);  // an array without elements has no payload
        for (u32 i = 0; i < count; ++i) {
            VarData element;
            ReadRecord(element, c, end, compact, depth + 1);
            out.SetElement(i, element);
        }
        return;
    }
    case VD_ANSI: {
        const u32 n = Read<u32>(c, end);
        Need(n, c, end);
        const char* text = reinterpret_cast<const char*>(c);
        const void* zero = std::memchr(text, 0, n);
        // The text ends at the first zero byte, but the cursor still moves over all n declared
        // bytes. With n = 5 and bytes "ab", 0, "cd" the value is "ab" and the next record starts
        // after "cd".
        const u32 length = zero ? static_cast<u32>(static_cast<const char*>(zero) - text) : n;
        out.SetAnsi(text, length);
        c += n;
        return;
    }
    case VD_UNICODE: {
        const u32 n = Read<u32>(c, end);
        Need(2ull * n, c, end);
        // The units are copied out because the cursor may stand at an odd address, where reading
        // them as wchar16 would be undefined.
        std::vector<wchar16> units(n);
        if (n) std::memcpy(units.data(), c, 2ull * n);
        u32 length = 0;
        while (length < n && units[length] != 0) ++length;
        out.SetUnicode(units.data(), length);
        c += 2ull * n;
        return;
    }
    case VD_RAW: {
        const u32 n = Read<u32>(c, end);
        Need(n, c, end);
        out.SetRaw(c, n);
        c += n;
        return;
    }
    case VD_CELL: {
        const u16 row = Read<u16>(c, end);
        const u16 column = Read<u16>(c, end);
        VarData value;
        ReadRecord(value, c, end, compact, depth + 1);
        out = VarData(row, column, &value);
        return;
    }
    case VD_DICTIONARY: {
        const u32 count = Read<u32>(c, end);
        // Each entry is two records, so 2 entries in the compact form need at least 2 x 2 x 4 = 16
        // bytes.
        if (static_cast<u64>(count) * 2 * MinRecord(compact) > Left(c, end)) ReadFails(__LINE__);
        out = VarData::NewDictionary();
        for (u32 i = 0; i < count; ++i) {
            VarData key, value;
            ReadRecord(key, c, end, compact, depth + 1);
            ReadRecord(value, c, end, compact, depth + 1);
            out.DictionaryInsert(key, value);
        }
        return;
    }
    case VD_DAQBLOB: {
        const u32 d1 = Read<u32>(c, end);
        const u32 d2 = Read<u32>(c, end);
        const u32 d3 = Read<u32>(c, end);
        // 64-bit product of three u32 values can overflow: compare in 128 bits.
        const unsigned __int128 n = static_cast<unsigned __int128>(d1) * d2 * d3;
        if (n > Left(c, end)) ReadFails(__LINE__);
        out = VarData(c, d1, d2, d3);
        // The check above proved that n is at most the bytes left, so narrowing it to 64 bits
        // loses nothing.
        c += static_cast<u64>(n);
        return;
    }
    case VD_ABSTIME:
    case VD_RELTIME: {
        u32 w[4];
        for (u32& x : w) x = Read<u32>(c, end);
        AbsTime t;
        t.setWords(w[0], w[1], w[2], w[3]);
        out = VarData(static_cast<VarDataType>(code), t);
        return;
    }
    default: ReadFails(__LINE__);
    }
}

}  // namespace

VarData DeserializeVarData(const u8* bytes, u32 length, u32& consumed, bool compact) {
    VarData v;
    const u8* cursor = bytes;
    try {
        // Bytes after the record are not an error; consumed tells the caller where the next one
        // begins.
        v.Deserialize(cursor, bytes + length, compact);
    } catch (const DeserializationError&) {
        consumed = 0;
        // The internal error is replaced by the std::exception type that the header declares,
        // after consumed has been set to 0.
        throw DeserializationErrorException();
    }
    consumed = static_cast<u32>(cursor - bytes);
    return v;
}
