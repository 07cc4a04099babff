/*
 * Fixes the byte format of serialized values and how its reader behaves on bad input. Expected
 * records are written as hex and compared with the writer's output, then read back and written
 * again, in a full and a compact form. The other tests cut records short, claim impossible sizes
 * or nest too deeply. A failing read must throw and leave the target, the cursor and the consumed
 * count in a defined state, and a failing write must leave its buffer alone.
 */
#include "core/vardata_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/exception.h"
#include "core/serial_buffer.h"

namespace {

using Bytes = std::vector<u8>;

// Hex text with blanks between bytes, as written in the cases below.
Bytes Hex(const std::string& text) {
    Bytes out;
    // Takes two digits at a time, so blanks may stand between bytes but not inside one. Grouping
    // such as "05100000 03000000" is only for the reader's eye.
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<u8>(std::stoul(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

Bytes Write(const VarData& v, bool compact) {
    // The buffer is exactly as large as SerializedSize says, and the cursor must stop at its end,
    // so the size calculation and the writer check each other.
    Bytes out(v.SerializedSize(compact));
    u8* cursor = out.data();
    v.Serialize(cursor, out.data() + out.size(), compact);
    EXPECT_EQ(cursor, out.data() + out.size());
    return out;
}

VarData Read(const Bytes& b, bool compact) {
    u32 consumed = 0;
    VarData v = DeserializeVarData(b.data(), static_cast<u32>(b.size()), consumed, compact);
    // Requires that the record uses up the whole input, so this helper does not suit data with
    // trailing bytes.
    EXPECT_EQ(consumed, b.size());
    return v;
}

VarData Int32(i32 x) {
    VarData v;
    v.SetInt32(x);
    return v;
}
VarData Int64(i64 x) {
    VarData v;
    v.SetInt64(x);
    return v;
}
VarData Time64(u64 x) {
    VarData v;
    v.SetTime64(x);
    return v;
}
VarData Bool(bool b) {
    VarData v;
    v.SetBool(b);
    return v;
}
VarData Code(u32 code) {
    VarData v;
    // Sets a bare type word with zero bits and no payload, which gives the cases codes that the
    // ordinary setters do not offer.
    v.SetTypeWordAndBits(code, 0);
    return v;
}
VarData Raw(const std::string& s) {
    VarData v;
    v.SetRaw(reinterpret_cast<const u8*>(s.data()), static_cast<u32>(s.size()));
    return v;
}
VarData Hex8(double x) {
    VarData v(x);
    v.SetDisplayClass(8);
    return v;
}
VarData Array(std::initializer_list<VarData> items) {
    VarData v;
    // Made an array before any element is stored, so that an empty list gives an empty array and
    // not a null value.
    v.SetTypeWordAndBits(VD_VECTOR, 0);
    u32 i = 0;
    for (const auto& item : items) v.SetElement(i++, item);
    return v;
}

struct WireCase {
    const char* what;
    VarData value;
    // The two forms differ for null, empty, code 8 and code 11, which drop their 8 zero bytes when
    // compact, and for 32-bit integers, which drop 4 bytes of padding. Records nested in
    // containers follow the same form.
    const char* full;
    const char* compact;
};

TEST(VarDataWire, RecordsOfEveryTypeCode) {
    const VarData nul;
    const VarData cellValue(1.0);
    const u8 blobBytes[6] = {1, 2, 3, 4, 5, 6};
    VarData dict = VarData::NewDictionary();
    dict.DictionaryInsert(VarData("k"), Bool(true));
    // Numbers are little-endian, so the type word 0x00080003 of the hex double is written
    // 03000800. Text lengths count characters, not bytes: the Unicode case has length 2 and 4
    // bytes of data. A blob has no byte count of its own; 3 x 2 x 1 gives its 6 bytes. Times carry
    // the fraction first and the seconds after it.
    const WireCase cases[] = {
        {"null", VarData(), "01000000 0000000000000000", "01000000"},
        {"empty", Code(0), "00000000 0000000000000000", "00000000"},
        {"code 8", Code(8), "08000000 0000000000000000", "08000000"},
        {"code 11", Code(11), "0B000000 0000000000000000", "0B000000"},
        {"true", Bool(true), "02000000 01", "02000000 01"},
        {"false", Bool(false), "02000000 00", "02000000 00"},
        {"double 1.0", VarData(1.0), "03000000 000000000000F03F", "03000000 000000000000F03F"},
        {"hex double", Hex8(255.0), "03000800 0000000000E06F40", "03000800 0000000000E06F40"},
        {"time64", Time64(0x0123456789ABCDEFull), "04000000 EFCDAB8967452301", "04000000 EFCDAB8967452301"},
        {"int32 -2", Int32(-2), "0D000000 FEFFFFFF00000000", "0D000000 FEFFFFFF"},
        {"int64 -1", Int64(-1), "11000000 FFFFFFFFFFFFFFFF", "11000000 FFFFFFFFFFFFFFFF"},
        {"ansi abc", VarData("abc"), "05100000 03000000 616263", "05100000 03000000 616263"},
        {"ansi empty", VarData(""), "05100000 00000000", "05100000 00000000"},
        {"unicode", VarData(u"A\u00e9"), "06100000 02000000 4100 E900", "06100000 02000000 4100 E900"},
        {"unicode empty", VarData(u""), "06100000 00000000", "06100000 00000000"},
        {"raw", Raw(std::string("\x00\xff", 2)), "09100000 02000000 00FF", "09100000 02000000 00FF"},
        {"raw empty", Raw(""), "09100000 00000000", "09100000 00000000"},
        {"cell", VarData(2, 0xFFFF, &cellValue), "0A100000 0200 FFFF 03000000 000000000000F03F",
         "0A100000 0200 FFFF 03000000 000000000000F03F"},
        {"cell empty", VarData(0, 0, &nul), "0A100000 0000 0000 01000000 0000000000000000",
         "0A100000 0000 0000 01000000"},
        {"dictionary", dict, "0C100000 01000000 05100000 01000000 6B 02000000 01",
         "0C100000 01000000 05100000 01000000 6B 02000000 01"},
        {"dictionary empty", VarData::NewDictionary(), "0C100000 00000000", "0C100000 00000000"},
        {"blob", VarData(blobBytes, 3, 2, 1), "0E100000 03000000 02000000 01000000 010203040506",
         "0E100000 03000000 02000000 01000000 010203040506"},
        {"blob empty", VarData(nullptr, 0, 5, 0), "0E100000 00000000 05000000 00000000",
         "0E100000 00000000 05000000 00000000"},
        {"abstime", VarData(VD_ABSTIME, AbsTime(-2, 0x8000000000000000ull)),
         "0F100000 00000000 00000080 FEFFFFFF FFFFFFFF", "0F100000 00000000 00000080 FEFFFFFF FFFFFFFF"},
        {"reltime", VarData(VD_RELTIME, AbsTime(0x0102030405060708ll, 1)),
         "10100000 01000000 00000000 08070605 04030201", "10100000 01000000 00000000 08070605 04030201"},
        {"array of two nulls", Array({VarData(), VarData()}),
         "07300000 02000000 01000000 0000000000000000 01000000 0000000000000000",
         "07300000 02000000 01000000 01000000"},
        {"array empty", Code(VD_VECTOR), "07300000 00000000", "07300000 00000000"},
    };
    for (const auto& c : cases) {
        for (bool compact : {false, true}) {
            const Bytes expected = Hex(compact ? c.compact : c.full);
            EXPECT_EQ(c.value.SerializedSize(compact), expected.size()) << c.what;
            EXPECT_EQ(Write(c.value, compact), expected) << c.what << (compact ? " compact" : " full");
            // Reads the hand-written bytes, not the writer's output, so a mistake shared by writer
            // and reader cannot cancel itself out.
            const VarData back = Read(expected, compact);
            EXPECT_EQ(back.TypeWord(), c.value.TypeWord()) << c.what;
            EXPECT_EQ(back.Compare(c.value), 0) << c.what;
            // Writing the value again catches anything lost in reading that Compare does not look
            // at.
            EXPECT_EQ(Write(back, compact), expected) << c.what << " rewritten";
        }
    }
}

TEST(VarDataWire, OtherCodesTravelAsNullRecords) {
    // Codes the format does not know are replaced by a complete null record, so the records after
    // them stay readable, but the original code is lost.
    EXPECT_EQ(Write(Code(5), false), Hex("01000000 0000000000000000"));
    EXPECT_EQ(Write(Code(0x1007), true), Hex("01000000"));
    EXPECT_EQ(Read(Hex("01000000 0000000000000000"), false).TypeWord(), VD_NULL);
}

TEST(VarDataWire, ReaderKeepsTheWholeTypeWordOfSimpleKinds) {
    VarData v = Read(Hex("03000800 000000000000F03F"), false);
    EXPECT_EQ(v.TypeWord(), VD_DOUBLE | VD_DISPLAY_HEX);
    EXPECT_EQ(v.ToDouble(), 1.0);
    // Payload kinds are rebuilt with their exact code.
    EXPECT_EQ(Read(Hex("05108000 01000000 41"), false).TypeWord(), VD_ANSI);
    // A nonzero bool byte reads as true; a text is cut at its first zero byte.
    EXPECT_TRUE(Read(Hex("02000000 07"), false).GetBool());
    const char* text = nullptr;
    // The length says 4 bytes, 41 42 00 43, and the text ends at the zero. All 4 bytes are still
    // consumed, which Read checks, so a following record would start in the right place.
    VarData cut = Read(Hex("05100000 04000000 41420043"), false);  // keeps the payload alive
    ASSERT_TRUE(cut.GetAnsi(text));
    EXPECT_STREQ(text, "AB");
}

// A table of a name row and one data row, as the server's replies carry them.
TEST(VarDataWire, NestedTableIsByteExact) {
    VarData table;
    table.SetElement2D(0, 0, VarData("T"));
    table.SetElement2D(0, 1, VarData("C"));
    table.SetElement2D(1, 0, Int32(7));
    table.SetElement2D(1, 1, VarData(u"x"));
    // The nested rows are ordinary array records with their own type word and count. The table has
    // no header beyond the outer array's.
    const Bytes expected = Hex(
        "07300000 02000000"
        " 07300000 02000000 05100000 01000000 54 05100000 01000000 43"
        " 07300000 02000000 0D000000 0700000000000000 06100000 01000000 7800");
    EXPECT_EQ(Write(table, false), expected);
    const VarData back = Read(expected, false);
    EXPECT_EQ(back.Compare(table), 0);
    EXPECT_EQ(back.GetElement2D(1, 1).Length(), 1u);
    // The compact form differs only in the 32-bit integer, four bytes deep in the nesting.
    const Bytes compact = Hex(
        "07300000 02000000"
        " 07300000 02000000 05100000 01000000 54 05100000 01000000 43"
        " 07300000 02000000 0D000000 07000000 06100000 01000000 7800");
    EXPECT_EQ(Write(table, true), compact);
    EXPECT_EQ(Read(compact, true).Compare(table), 0);
}

TEST(VarDataWire, EveryTruncationFailsAndLeavesTheTarget) {
    VarData dict = VarData::NewDictionary();
    dict.DictionaryInsert(VarData(u"key"), VarData(VD_ABSTIME, AbsTime(5)));
    const u8 blob[4] = {9, 8, 7, 6};
    const VarData cellValue("in");
    // Mixes counted, fixed-size and nested records, so the cuts below fall inside type words,
    // lengths, dimensions and data at several depths.
    const VarData composite = Array({dict, VarData(1, 2, &cellValue), VarData(blob, 2, 2, 1), Raw("raw"),
                                     Array({Int32(3), Bool(true)}), VarData("text")});
    for (bool compact : {false, true}) {
        const Bytes full = Write(composite, compact);
        // Stops one byte short of the full size, because the complete record is valid and is read
        // after the loop.
        for (std::size_t n = 0; n < full.size(); ++n) {
            VarData target("untouched");
            const u8* cursor = full.data();
            // The target and the cursor must be untouched after the throw, so the reader may
            // commit its result only once the whole record has been read.
            EXPECT_THROW(target.Deserialize(cursor, full.data() + n, compact),
                         kv::tqm::exception::DeserializationError)
                << n;
            EXPECT_EQ(cursor, full.data());
            const char* text = nullptr;
            ASSERT_TRUE(target.GetAnsi(text));
            EXPECT_STREQ(text, "untouched");
        }
        EXPECT_EQ(Read(full, compact).Compare(composite), 0);
    }
}

TEST(VarDataWire, HostileRecordsAreRefused) {
    // Claimed sizes must be checked against the bytes present before anything is allocated or
    // copied. In the wrapping case the sizes are 65536 x 65536 x 1 = 2^32, which is 0 in 32 bits
    // and would pass for an empty block. The short time has 12 bytes after its type word where 16
    // are needed.
    struct Case { const char* what; const char* hex; } cases[] = {
        {"unknown simple code", "05000000 0000000000000000"},
        {"array flag without payload flag", "07200000 00000000"},
        {"unknown payload code", "07100000 00000000"},
        {"text longer than the record", "05100000 FFFFFFFF 41"},
        {"unicode longer than the record", "06100000 FFFFFFFF 4100"},
        {"raw longer than the record", "09100000 00000080"},
        {"array count beyond the bytes", "07300000 FFFFFFFF 01000000 0000000000000000"},
        {"dictionary count beyond the bytes", "0C100000 FFFFFF7F"},
        {"block of 2^96 bytes", "0E100000 FFFFFFFF FFFFFFFF FFFFFFFF 00"},
        {"block product wraps 32 bits", "0E100000 00000100 00000100 01000000 00"},
        {"short time", "0F100000 00000000 00000000 00000000"},
        {"empty input", ""},
    };
    for (const auto& c : cases) {
        const Bytes b = Hex(c.hex);
        // Starts at 99 so that the 0 checked below must have been written by the failing call.
        u32 consumed = 99;
        EXPECT_THROW(DeserializeVarData(b.data(), static_cast<u32>(b.size()), consumed, false),
                     DeserializationErrorException)
            << c.what;
        EXPECT_EQ(consumed, 0u) << c.what;
    }
}

TEST(VarDataWire, NestingDepthIsBounded) {
    // Arrays of one array, VARDATA_MAX_NESTING levels below the outer record, then a null.
    auto nested = [](int levels) {
        // Builds one 8-byte array header per level and then a compact null of 4 bytes, so the leaf
        // sits exactly that many levels below the outermost record.
        Bytes b;
        for (int i = 0; i < levels; ++i) {
            const Bytes head = Hex("07300000 01000000");
            b.insert(b.end(), head.begin(), head.end());
        }
        const Bytes leaf = Hex("01000000");
        b.insert(b.end(), leaf.begin(), leaf.end());
        return b;
    };
    const Bytes ok = nested(VARDATA_MAX_NESTING);
    EXPECT_EQ(Read(ok, true).TypeWord(), VD_VECTOR);
    // One more level than the accepted input above, which places the limit exactly.
    const Bytes deep = nested(VARDATA_MAX_NESTING + 1);
    u32 consumed = 0;
    EXPECT_THROW(DeserializeVarData(deep.data(), static_cast<u32>(deep.size()), consumed, true),
                 DeserializationErrorException);
    // A million levels of cells: refused without exhausting the stack.
    Bytes cells;
    const Bytes cellHead = Hex("0A100000 0000 0000");
    // Gives 8,000,000 bytes of cell headers with no innermost value. The input is invalid in any
    // case; the point is that the depth limit stops the recursion early, for cells as well as
    // arrays.
    for (int i = 0; i < 1000000; ++i) cells.insert(cells.end(), cellHead.begin(), cellHead.end());
    EXPECT_THROW(DeserializeVarData(cells.data(), static_cast<u32>(cells.size()), consumed, true),
                 DeserializationErrorException);
}

TEST(VarDataWire, ConsumedIsTheRecordsOwnLength) {
    // The record takes 4 bytes of type word and 1 byte of value. The trailing bytes must be
    // neither read nor counted, so the Read helper cannot be used here.
    Bytes b = Hex("02000000 01 FFFFFFFF");
    u32 consumed = 0;
    VarData v = DeserializeVarData(b.data(), static_cast<u32>(b.size()), consumed, false);
    EXPECT_EQ(consumed, 5u);
    EXPECT_TRUE(v.GetBool());
}

TEST(VarDataWire, SerializeToBufferAppendsTheRecord) {
    SerialBuffer buffer;
    const u8 head[3] = {0xAA, 0xBB, 0xCC};
    // Three bytes already in the buffer must survive, and they make the record start at an offset
    // that is not a multiple of four.
    buffer.Append(head, 3);
    ASSERT_TRUE(VarData("abc").SerializeToBuffer(buffer, false));
    const Bytes expected = Hex("AABBCC 05100000 03000000 616263");
    ASSERT_EQ(buffer.Size(), expected.size());
    EXPECT_EQ(Bytes(buffer.Data(), buffer.Data() + buffer.Size()), expected);
}

TEST(VarDataWire, WriterRefusesTooLittleRoomAndWritesNothing) {
    const VarData v("abc");
    // The record takes 4 + 4 + 3 = 11 bytes, so it misses by one. The filler value makes any stray
    // write visible.
    Bytes out(10, 0xEE);  // the record needs 11
    u8* cursor = out.data();
    EXPECT_THROW(v.Serialize(cursor, out.data() + out.size(), false), kv::tqm::exception::BufferOverflow);
    EXPECT_EQ(cursor, out.data());
    // Unchanged filler shows that the room is checked for the whole record up front, not field by
    // field while writing.
    EXPECT_EQ(out, Bytes(10, 0xEE));
}

}  // namespace
