/*
 * Pins the directory protocol's byte layout from both sides: encoder output is compared with
 * literal bytes, and hand-built frames go through the decoders. A request is an op byte and its
 * fields; a reply sets 0x80 on the op and puts a four-byte result before its fields. Numbers go
 * low byte first, and strings follow a two-byte length. A frame must be used up exactly, so both
 * short and overlong ones are refused.
 */
#include "platform/msglink/directory_wire.h"

#include <gtest/gtest.h>

#include "platform/msglink/nuvra.h"

namespace msglink {
namespace {

// Takes ints so that characters and values above 127 can stand in one list without narrowing
// errors; each is cut to its low byte.
Bytes B(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back(u8(x));
    return b;
}

TEST(DirectoryWire, RequestsAreByteExact) {
    Bytes out;
    ASSERT_TRUE(EncodeAdvertise({"Quorlan", "QUORLAN", "Wendrax", "2.00.00", 0x6A2C}, out));
    EXPECT_EQ(out, B({1, 7, 0, 'Q', 'u', 'o', 'r', 'l', 'a', 'n', 7, 0, 'Q', 'U', 'O', 'R', 'L', 'A', 'N', 7, 0, 'W',
                      'e', 'n', 'd', 'r', 'a', 'x', 7, 0, '2', '.', '0', '0', '.', '0', '0', 0x2C, 0x6A}));

    ASSERT_TRUE(EncodeLookup("Echo", "E", out));
    EXPECT_EQ(out, B({2, 4, 0, 'E', 'c', 'h', 'o', 1, 0, 'E'}));

    EncodeList(out);
    // out still held the lookup's bytes, so this also shows that an encoder replaces what was
    // there.
    EXPECT_EQ(out, B({3}));

    // Strings are UTF-8 with a byte length: "é" is two bytes.
    ASSERT_TRUE(EncodeLookup("\xC3\xA9", "", out));
    EXPECT_EQ(out, B({2, 2, 0, 0xC3, 0xA9, 0, 0}));
}

TEST(DirectoryWire, RepliesAreByteExact) {
    Bytes out;
    ASSERT_TRUE(EncodeReply({DIR_ADVERTISE, NUVRA_E_DUPLICATE, 0, {}}, out));
    // The result 0x8ABD0004 goes out as 04 00 BD 8A, and an advertise reply ends there, without a
    // port.
    EXPECT_EQ(out, B({0x81, 0x04, 0x00, 0xBD, 0x8A}));

    ASSERT_TRUE(EncodeReply({DIR_LOOKUP, S_OK, 27101, {}}, out));
    // 27101 is 0x69DD, sent as DD 69.
    EXPECT_EQ(out, B({0x82, 0, 0, 0, 0, 0xDD, 0x69}));

    DirectoryReply list{DIR_LIST, S_OK, 0, {{"A", "T", "P", "V", 0x0102}, {"B", "U", "", "", 3}}};
    ASSERT_TRUE(EncodeReply(list, out));
    // The entry count takes four bytes, unlike the two of a string length.
    EXPECT_EQ(out, B({0x83, 0, 0, 0, 0, 2, 0, 0, 0,                                //
                      1, 0, 'A', 1, 0, 'T', 1, 0, 'P', 1, 0, 'V', 0x02, 0x01,  //
                      1, 0, 'B', 1, 0, 'U', 0, 0, 0, 0, 3, 0}));
    DirectoryReply back;
    ASSERT_TRUE(DecodeReply(out, back));
    ASSERT_EQ(back.entries.size(), 2u);
    EXPECT_EQ(back.entries[1].type, "U");
    EXPECT_EQ(back.entries[0].port, 0x0102);
}

TEST(DirectoryWire, HandBuiltRequestsDecode) {
    DirectoryRequest r;
    ASSERT_TRUE(DecodeRequest(B({1, 1, 0, 'I', 1, 0, 'T', 0, 0, 2, 0, 'v', '1', 0x34, 0x12}), r));
    EXPECT_EQ(r.op, DIR_ADVERTISE);
    EXPECT_EQ(r.entry.instance, "I");
    EXPECT_EQ(r.entry.type, "T");
    EXPECT_EQ(r.entry.product, "");
    EXPECT_EQ(r.entry.version, "v1");
    EXPECT_EQ(r.entry.port, 0x1234);
}

TEST(DirectoryWire, MalformedFramesAreRefused) {
    // Each row breaks one rule: the overrunning string claims 5 bytes and has 2, and the advertise
    // ends after one of its two port bytes.
    struct Case {
        const char* what;
        Bytes frame;
    } cases[] = {
        {"empty", {}},
        {"unknown op", B({9})},
        {"reply op as request", B({0x83})},
        {"string runs past the end", B({2, 5, 0, 'a', 'b'})},
        {"lookup without type", B({2, 1, 0, 'a'})},
        {"advertise without port", B({1, 1, 0, 'I', 1, 0, 'T', 0, 0, 0, 0, 0x34})},
        {"bytes left over", B({3, 0})},
    };
    for (const auto& c : cases) {
        DirectoryRequest r;
        EXPECT_FALSE(DecodeRequest(c.frame, r)) << c.what;
    }
    DirectoryReply reply;
    EXPECT_FALSE(DecodeReply(B({0x82, 0, 0, 0, 0, 1}), reply)) << "short port";
    // A count that the frame cannot hold is refused before anything is allocated for it.
    EXPECT_FALSE(DecodeReply(B({0x83, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), reply)) << "huge count";
}

TEST(DirectoryWire, Utf16ToUtf8) {
    std::string s;
    // The four characters take 1, 2, 3 and 4 bytes; the last is a surrogate pair in UTF-16.
    ASSERT_TRUE(Utf16ToUtf8(u"A\u00e9\u20ac\U0001F600", s));
    EXPECT_EQ(s, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    // A high surrogate followed by an ordinary letter, and below a low surrogate with nothing
    // before it.
    const wchar16 lone[] = {u'a', 0xD800, u'b', 0};
    EXPECT_FALSE(Utf16ToUtf8(lone, s));
    const wchar16 trail[] = {0xDC00, 0};
    EXPECT_FALSE(Utf16ToUtf8(trail, s));
    EXPECT_FALSE(Utf16ToUtf8(nullptr, s));
}

}  // namespace
}  // namespace msglink
