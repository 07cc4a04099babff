/*
 * These tests fix the byte layout of a length-prefixed string block and the rules for moving it
 * through buffers, files and messages. Expected bytes are written out by hand, so a change in the
 * encoding shows up even if writer and reader change together. A block is a header of 1, 2 or 4
 * bytes, the text in one-byte or two-byte units, and a terminator of one unit. The message
 * functions use the same blocks but have their own form for empty text. Failed reads and refused
 * assignments must leave the old value, or the caller's cursor, untouched.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/exception.h"
#include "core/file_faults.h"
#include "core/packed_string.h"
#include "core/serial_buffer.h"
#include "core/stdio_file.h"
#include "tests/support/temp_dir.h"

namespace ex = kv::tqm::exception;

namespace {

using Bytes = std::vector<u8>;

// Copies header, text and terminator. The null string has no block to copy, so it is mapped to an
// empty vector first.
Bytes blockOf(const PackedString& p) {
    return p.isNull() ? Bytes{} : Bytes(p.block(), p.block() + p.byteSize());
}

Bytes bufferBytes(const SerialBuffer& b) { return b.Size() ? Bytes(b.Data(), b.Data() + b.Size()) : Bytes{}; }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes repeat(std::size_t n, u8 v) { return Bytes(n, v); }

std::u16string repeat16(std::size_t n, char16_t v) { return std::u16string(n, v); }

std::string asString(const Bytes& b) { return std::string(b.begin(), b.end()); }

// In the first header byte, bit 1 marks wide text. The length counts bytes, not characters, and is
// shifted left by 3, 4 or 5 bits for the short, medium and long form. "abc" gives 3 << 3 = 0x18;
// 32 bytes give 32 << 4 = 0x200 plus the medium mark 0x04, stored low byte first as 04 02.
TEST(PackedString, EncodingsAreByteExact) {
    struct Row {
        const char* what;
        std::u16string text;
        Bytes expect;
    };
    // Rows sit on both sides of each limit: 31 and 32 bytes, 4095 and 4096 bytes, and units up to
    // 0xFF against one above it. A single wide unit makes the whole text wide.
    const Row rows[] = {
        {"narrow short", u"abc", {0x18, 'a', 'b', 'c', 0}},
        {"Latin-1 stays narrow", u"\u00E9", {0x08, 0xE9, 0}},
        {"one unit above 0xFF", u"\u20AC", {0x12, 0xAC, 0x20, 0, 0}},
        {"mixed is wide", u"a\u20AC", {0x22, 'a', 0, 0xAC, 0x20, 0, 0}},
        {"31 bytes: short", repeat16(31, u'x'), concat({{0xF8}, repeat(31, 'x'), {0}})},
        {"32 bytes: medium", repeat16(32, u'x'), concat({{0x04, 0x02}, repeat(32, 'x'), {0}})},
        {"4095 bytes: medium", repeat16(4095, u'x'), concat({{0xF4, 0xFF}, repeat(4095, 'x'), {0}})},
        {"4096 bytes: long", repeat16(4096, u'x'), concat({{0x0C, 0x00, 0x02, 0x00}, repeat(4096, 'x'), {0}})},
        {"wide medium", repeat16(20, u'\u0101'),
         [] {
             // 20 units are 40 bytes, which is past the short limit of 31: 40 << 4 = 0x280, plus
             // 0x04 for medium and 0x02 for wide, gives 0x286.
             Bytes b{0x86, 0x02};
             for (int i = 0; i < 20; ++i) b.insert(b.end(), {0x01, 0x01});
             return concat({b, {0, 0}});
         }()},
        {"wide long", repeat16(2048, u'\u4E2D'),
         [] {
             // 2048 units are 4096 bytes, the first length that needs the long form: 4096 << 5 =
             // 0x20000, plus 0x0C and the wide bit, gives 0x2000E.
             Bytes b{0x0E, 0x00, 0x02, 0x00};
             for (int i = 0; i < 2048; ++i) b.insert(b.end(), {0x2D, 0x4E});
             return concat({b, {0, 0}});
         }()},
    };
    for (const Row& r : rows) {
        PackedString p(r.text.c_str());
        EXPECT_EQ(blockOf(p), r.expect) << r.what;
        EXPECT_EQ(p.byteSize(), r.expect.size()) << r.what;
        // Decoding must return the original text too, since matching bytes alone would not test
        // the reader.
        EXPECT_EQ(p.toWString().view(), r.text) << r.what;
    }
    PackedString n;
    n.assignNarrow("abc");
    EXPECT_EQ(blockOf(n), (Bytes{0x18, 'a', 'b', 'c', 0})) << "narrow and wide encode alike";
    // The two bytes stay two characters and are not joined as UTF-8, so the length is 2 and the
    // header 2 << 3 = 0x10.
    n.assignNarrow("\xC3\xA9");  // bytes as they are
    EXPECT_EQ(blockOf(n), (Bytes{0x10, 0xC3, 0xA9, 0}));
    // A null pointer and an empty text both become the null string, so the two can't be told apart
    // afterwards.
    for (PackedString* p : {new PackedString(nullptr), new PackedString(u"")}) {
        EXPECT_TRUE(p->isNull());
        EXPECT_EQ(p->byteSize(), 0u);
        delete p;
    }
    // n still holds two bytes here, so this also shows that assigning empty text drops an existing
    // value.
    n.assignNarrow("");
    EXPECT_TRUE(n.isNull());
}

// The static readers work on raw header bytes, without a PackedString. The total size is header +
// length + terminator: 04 02 gives 2 + 32 + 1 = 35, and 86 02 gives 2 + 40 + 2 = 44 because a wide
// terminator takes two bytes. A size of 0 tells callers that the block can't be used, even where
// isValid is true, as for the zero-length medium and long forms.
TEST(PackedString, HeaderForms) {
    struct Row {
        Bytes header;
        u32 headerSize;
        u32 length;
        u32 byteSize;
        bool wide;
        bool valid;
    };
    const Row rows[] = {
        {{0x00}, 1, 0, 2, false, true},                       // the buffer's null form
        {{0x18}, 1, 3, 5, false, true},
        {{0x12}, 1, 2, 5, true, true},
        {{0x04, 0x00}, 2, 0, 0, false, true},                 // zero-length medium: invalid size
        {{0x04, 0x02}, 2, 32, 35, false, true},
        {{0x86, 0x02}, 2, 40, 44, true, true},
        {{0x0C, 0x00, 0x02, 0x00}, 4, 4096, 4101, false, true},
        {{0x0C, 0x00, 0x00, 0x00}, 4, 0, 0, false, true},     // zero-length long
        {{0x1C}, 0, 0, 0, false, false},                      // class 14
        {{0x1E}, 0, 0, 0, true, false},                       // class 15
        {{0xFC}, 0, 0, 0, false, false},                      // class 14 with length bits
    };
    for (const Row& r : rows) {
        Bytes b = r.header;
        // Padding to 8 bytes keeps a reader that loads a full four-byte header inside the vector,
        // even for the one-byte rows.
        b.resize(8, 0);
        const u8* p = b.data();
        EXPECT_EQ(PackedString::headerSize(p), r.headerSize) << int(r.header[0]);
        EXPECT_EQ(PackedString::lengthOf(p), r.length) << int(r.header[0]);
        EXPECT_EQ(PackedString::byteSizeOf(p), r.byteSize) << int(r.header[0]);
        EXPECT_EQ(PackedString::isWide(p), r.wide) << int(r.header[0]);
        EXPECT_EQ(PackedString::isValid(p), r.valid) << int(r.header[0]);
    }
    EXPECT_EQ(PackedString::byteSizeOf(nullptr), 0u);
    EXPECT_FALSE(PackedString::isValid(nullptr));
}

TEST(PackedString, ToWideFollowsTheBlock) {
    // Builds a string around hand-made bytes that the normal constructors would not produce.
    // attach takes over the array and is given no size, so everything after it depends on the
    // header in the block.
    auto attached = [](Bytes raw) {
        PackedString p;
        std::unique_ptr<u8[]> b(new u8[raw.size()]);
        std::memcpy(b.get(), raw.data(), raw.size());
        p.attach(std::move(b));
        return p;
    };
    // Null text, zero length and an invalid header all give a null pointer rather than an empty
    // string, so callers have to test the result.
    EXPECT_EQ(PackedString().toWide(), nullptr);
    EXPECT_EQ(attached({0x00, 0x00}).toWide(), nullptr) << "length 0";
    EXPECT_EQ(attached({0x1C, 0x00}).toWide(), nullptr) << "invalid";
    auto w = PackedString(u"\u00E9t\u00E9").toWide();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(std::u16string(w.get()), u"\u00E9t\u00E9");
    auto cut = attached({0x18, 'a', 0, 'b', 0}).toWide();  // narrow: up to the first zero byte
    EXPECT_EQ(std::u16string(cut.get()), u"a");
    // 0x1A is 3 << 3 plus the wide bit. Three bytes hold one whole unit, and the odd byte left
    // over is ignored, so 'B' does not appear.
    auto odd = attached({0x1A, 'A', 0, 'B', 0, 0}).toWide();  // wide, L = 3: one unit
    EXPECT_EQ(std::u16string(odd.get()), u"A");
}

// The length is checked before the old value is given up. If the order were reversed, the throw
// would leave p empty instead of holding "keep".
TEST(PackedString, ATextTooLongForTheLongFormIsRefusedNotDropped) {
    PackedString p(u"keep");
    std::string huge(PackedString::kMaxLength + 1, 'x');
    EXPECT_THROW(p.assignNarrow(huge.c_str()), std::length_error);
    EXPECT_EQ(p.toWString().view(), u"keep");
}

TEST(PackedString, BufferAndFileFormsOfTheNullValue) {
    SerialBuffer b;
    // In a buffer the null string takes two bytes, a zero header and a zero terminator, so a
    // reader still finds a block in its place. In a file it takes none, as shown further down.
    PackedString().writeToBuffer(b);
    PackedString(u"abc").writeToBuffer(b);
    EXPECT_EQ(bufferBytes(b), (Bytes{0, 0, 0x18, 'a', 'b', 'c', 0}));

    wxtest::TempDir dir;
    const std::string path = dir.file("strings.bin");
    {
        StdioFile f(path.c_str(), "wb+c");
        EXPECT_TRUE(PackedString(u"abc").writeToFile(f));
        EXPECT_TRUE(PackedString().writeToFile(f));  // nothing
        EXPECT_TRUE(PackedString(u"\u20ACx").writeToFile(f));
        f.close();
        // Writing to the closed file reports failure by its result. A non-null string is used
        // because the null one has nothing to write.
        EXPECT_FALSE(PackedString(u"abc").writeToFile(f));
    }
    // 5 bytes for "abc" and 7 for the wide text (1 header, 4 text, 2 terminator). Nothing lies
    // between them for the null string, so a reader can't learn that one was written there.
    const Bytes expect{0x18, 'a', 'b', 'c', 0, 0x22, 0xAC, 0x20, 'x', 0, 0, 0};
    EXPECT_EQ(wxtest::readFile(path), asString(expect));

    StdioFile f(path.c_str(), "rb");
    PackedString a, c;
    ASSERT_TRUE(a.readFromFile(f));
    ASSERT_TRUE(c.readFromFile(f));
    EXPECT_EQ(blockOf(a), (Bytes{0x18, 'a', 'b', 'c', 0}));
    EXPECT_EQ(c.toWString().view(), u"\u20ACx");
    // The position is exactly 5 + 7 = 12, so reading consumes one block and no more, and blocks
    // can follow each other without separators.
    EXPECT_EQ(f.tell(), 12);
    EXPECT_FALSE(a.readFromFile(f)) << "end of file";
    EXPECT_EQ(a.toWString().view(), u"abc");
}

// The rows stop a read at its different stages: no first byte, an invalid class, a header cut
// short, and text or terminator missing. The new block may replace the old value only once it has
// been read completely.
TEST(PackedString, DamagedFileBlocksFailAndKeepTheValue) {
    wxtest::TempDir dir;
    struct Row {
        const char* what;
        Bytes file;
    };
    const Row rows[] = {
        {"empty file", {}},
        {"class 14", {0x1C, 'a', 0}},
        {"class 15", {0x1E, 'a', 0, 0}},
        {"zero-length medium", {0x04, 0x00, 0}},
        {"zero-length long", {0x0C, 0x00, 0x00, 0x00, 0}},
        {"medium header cut", {0x04}},
        {"long header cut", {0x0C, 0x00, 0x02}},
        {"text cut", {0x18, 'a', 'b'}},
        {"terminator missing", {0x18, 'a', 'b', 'c'}},
        {"long block past the end", concat({{0x0C, 0x00, 0x02, 0x00}, repeat(100, 'x')})},
    };
    for (const Row& r : rows) {
        const std::string path = dir.file("bad.bin");
        wxtest::writeFile(path, asString(r.file));
        StdioFile f(path.c_str(), "rb");
        // Starts with a value, so a read that clears the string before failing would be noticed.
        PackedString p(u"old");
        EXPECT_FALSE(p.readFromFile(f)) << r.what;
        EXPECT_EQ(p.toWString().view(), u"old") << r.what;
    }

    // A long header that claims 128 MiB is refused from the file's size, before any read
    // of the claimed text.
    const std::string path = dir.file("claim.bin");
    wxtest::writeFile(path, asString({0xEC, 0xFF, 0xFF, 0xFF, 'x', 'y'}));
    // No fault is planned; the object serves to count the read calls.
    FileFaultPlan plan;
    StdioFile f(path.c_str(), "rb");
    PackedString p;
    EXPECT_FALSE(p.readFromFile(f));
    EXPECT_EQ(plan.calls(FileFaultPlan::Op::Read), 2) << "first byte, then the header";
    EXPECT_TRUE(p.isNull());
}

TEST(PackedString, Latin1Conversions) {
    // The result is a new one-byte copy if each unit is at most 0xFF. Otherwise it is null, which
    // makes null mean "does not fit" as well as "no input"; empty text gives an empty string, not
    // null.
    auto n = NarrowIfLatin1(u"ab\u00E9");
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n.get(), "ab\xE9");
    EXPECT_EQ(NarrowIfLatin1(u"a\u20AC"), nullptr);
    EXPECT_EQ(NarrowIfLatin1(nullptr), nullptr);
    auto e = NarrowIfLatin1(u"");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e.get(), "");
    auto w = WidenLatin1(reinterpret_cast<const u8*>("\xE9x"));
    EXPECT_EQ(std::u16string(w.get()), u"\u00E9x");
    EXPECT_EQ(WidenLatin1(nullptr), nullptr);
}

// Null and empty text are both written as four zero bytes, unlike the two that writeToBuffer uses
// for the null string. Other texts are plain blocks, from a pointer or a WString alike.
TEST(MessageString, WriteForms) {
    SerialBuffer b;
    WriteMessageString(b, nullptr);
    WriteMessageString(b, u"");
    WriteMessageString(b, u"abc");
    WriteMessageString(b, WString(u"\u20AC"));
    EXPECT_EQ(bufferBytes(b), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x18, 'a', 'b', 'c', 0, 0x12, 0xAC, 0x20, 0, 0}));
}

// The reader gets a cursor and an end and must not look past the end, whatever length the header
// claims. On success the cursor moves behind the block; on failure it throws and leaves the cursor
// alone.
TEST(MessageString, ReadStaysInsideTheMessage) {
    struct Row {
        const char* what;
        Bytes message;
        bool ok;
        std::u16string text;
        u32 advance;
    };
    // Four zeros are taken as one empty text of 4 bytes, though the first two would also form an
    // empty block. Only when fewer than four bytes remain does 00 00 count as a block of 2.
    const Row rows[] = {
        {"four zeros", {0, 0, 0, 0}, true, u"", 4},
        {"four zeros then more", {0, 0, 0, 0, 0x18, 'a', 'b', 'c', 0}, true, u"", 4},
        {"narrow", {0x18, 'a', 'b', 'c', 0, 0xEE}, true, u"abc", 5},
        {"Latin-1 widened", {0x08, 0xE9, 0}, true, u"\u00E9", 3},
        {"wide", {0x12, 0xAC, 0x20, 0, 0}, true, u"\u20AC", 5},
        {"medium", concat({{0x04, 0x02}, repeat(32, 'q'), {0}}), true, repeat16(32, u'q'), 35},
        {"short empty block in 2 bytes", {0, 0}, true, u"", 2},
        {"nothing left", {}, false, u"", 0},
        {"one zero byte", {0}, false, u"", 0},
        {"text runs past the end", {0x18, 'a', 'b'}, false, u"", 0},
        {"terminator past the end", {0x18, 'a', 'b', 'c'}, false, u"", 0},
        {"invalid class", {0x1C, 0, 0, 0}, false, u"", 0},
        {"zero-length medium", {0x04, 0x00, 0x00, 0x01}, false, u"", 0},
        {"long header cut", {0x0C, 0x00}, false, u"", 0},
        {"claims 128 MiB", {0xEC, 0xFF, 0xFF, 0xFF, 'x'}, false, u"", 0},
        {"wide block cut", {0x12, 0xAC, 0x20, 0}, false, u"", 0},
    };
    for (const Row& r : rows) {
        // exactly sized, so a read past the end is caught by the address sanitizer
        std::unique_ptr<u8[]> msg(new u8[r.message.size() ? r.message.size() : 1]);
        // With no bytes the vector's data pointer may be null, so the copy is skipped. cursor and
        // end are then equal but still point at real storage.
        if (!r.message.empty()) std::memcpy(msg.get(), r.message.data(), r.message.size());
        const u8* cursor = msg.get();
        const u8* end = msg.get() + r.message.size();
        if (r.ok) {
            WString s = ReadMessageString(cursor, end);
            EXPECT_EQ(s.view(), r.text) << r.what;
            EXPECT_EQ(cursor, msg.get() + r.advance) << r.what;
        } else {
            EXPECT_THROW(ReadMessageString(cursor, end), ex::DeserializationError) << r.what;
            EXPECT_EQ(cursor, msg.get()) << r.what;
        }
    }
}

// The texts cover the empty form and the short, medium-free long, narrow and wide blocks in one
// buffer. Because each read starts where the last one stopped, one wrong advance would spoil all
// the texts after it.
TEST(MessageString, RoundTripsThroughABuffer) {
    const std::u16string texts[] = {u"", u"Trace.Value", u"\u20AC\u4E2D", repeat16(5000, u'z'), u"\u00FF"};
    SerialBuffer b;
    for (const auto& t : texts) WriteMessageString(b, t.c_str());
    const u8* cursor = b.Data();
    const u8* end = b.Data() + b.Size();
    for (const auto& t : texts) EXPECT_EQ(ReadMessageString(cursor, end).view(), t);
    // Reaching the end exactly shows that writer and reader agree on the size of each text.
    EXPECT_EQ(cursor, end);
}

}  // namespace
