/*
 * Checks the encoder and decoder of a trace index image against bytes laid out by hand.
 * sampleImage and sampleBytes state the same content twice, as structures and as bytes, so the
 * encoder is compared with the bytes and the decoder with the values, and a mistake shared by both
 * cannot hide. The refusal tests start from the same good bytes, damage or shorten them, and
 * expect decodeTdx to return false unless the reader tolerates the change.
 */
#include "storage/tdx_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace quorlan;

// Little-endian byte builder for hand-made fixtures.
struct Bytes {
    std::vector<u8> b;
    Bytes& le(u64 v, int n) {
        for (int i = 0; i < n; ++i) b.push_back(static_cast<u8>(v >> (8 * i)));
        return *this;
    }
    Bytes& text(const char* s, int width) {
        int i = 0;
        for (; s[i]; ++i) b.push_back(static_cast<u8>(s[i]));
        for (; i < width; ++i) b.push_back(0);
        return *this;
    }
};

// Adds up to 96 bytes, the 0x60 given as chunk length: 16 for the chunk, two versions of 2 + 32
// bytes at offsets 16 and 50, then magic, stamp and trace count at 84, 88 and 92. The refusal
// table patches at these offsets.
Bytes header(u32 stamp, u32 count) {
    Bytes h;
    h.le(0xEABADABA, 4).le(0x201, 4).le(0x60, 4).le(0, 4);
    h.le(3, 2).text("3.00", 32).le(2, 2).text("2.00", 32);
    h.le(0x30786474, 4).le(stamp, 4).le(count, 4);
    return h;
}

TdxImage sampleImage() {
    TdxImage img;
    img.dbStamp = 0x11223344;
    TdxTrace t;
    t.key = 7;
    TdxMetablock m;
    m.metablockKey = 2;
    m.firstTime = 100;
    m.lastTime = 300;
    for (int i = 0; i < 16; ++i) m.guid[i] = static_cast<u8>(0xA0 + i);
    // The used length counts the 64-byte slot head, so 87 means 23 bytes of records and 64 on the
    // next page means none.
    m.pages.push_back({1, 256, 100, 1, 0, 200, 64 + 23});
    m.pages.push_back({1, 4352, 200, 2, 3, 300, 64});
    t.metablocks.push_back(m);
    img.traces.push_back(t);
    TdxTrace empty;
    empty.key = 9;
    img.traces.push_back(empty);
    img.freeList.push_back({1, 8448});
    img.freeList.push_back({2, 256});
    return img;
}

std::vector<u8> sampleBytes() {
    Bytes f = header(0x11223344, 2);
    f.le(7, 4).le(1, 4);                                    // trace 7, one metablock
    f.le(2, 4).le(2, 4).le(100, 8).le(300, 8);              // MetablockHeader
    for (int i = 0; i < 16; ++i) f.le(0xA0 + i, 1);         // its GUID
    f.le(1, 4).le(256, 4).le(100, 8).le(1, 4).le(0, 2).le(200, 8).le(87, 2);
    f.le(1, 4).le(4352, 4).le(200, 8).le(2, 4).le(3, 2).le(300, 8).le(64, 2);
    f.le(9, 4).le(0, 4);                                    // trace 9, no metablock
    f.le(1, 4).le(8448, 4).le(2, 4).le(256, 4);             // free list
    return f.b;
}

TEST(TdxFile, WritesTheLayoutByteForByte) {
    EXPECT_EQ(encodeTdx(sampleImage()), sampleBytes());
    EXPECT_EQ(header(0, 0).b.size(), 96u);
    EXPECT_EQ(encodeTdx(TdxImage()), header(0, 0).b);
}

TEST(TdxFile, ReadsTheLayout) {
    auto bytes = sampleBytes();
    TdxImage img;
    std::string why;
    ASSERT_TRUE(decodeTdx(bytes.data(), bytes.size(), img, why)) << why;
    EXPECT_EQ(img.dbStamp, 0x11223344u);
    ASSERT_EQ(img.traces.size(), 2u);
    ASSERT_EQ(img.traces[0].metablocks.size(), 1u);
    const auto& m = img.traces[0].metablocks[0];
    EXPECT_EQ(m.metablockKey, 2);
    ASSERT_EQ(m.pages.size(), 2u);
    EXPECT_EQ(m.pages[1].offset, 4352u);
    EXPECT_EQ(m.pages[1].firstTie, 3);
    EXPECT_EQ(m.pages[0].usedLength, 87);
    EXPECT_EQ(img.traces[1].key, 9u);
    ASSERT_EQ(img.freeList.size(), 2u);
    EXPECT_EQ(img.freeList[1].fileKey, 2u);
    // Encoding the result again covers the fields without a check of their own, such as the GUID
    // and the times.
    EXPECT_EQ(encodeTdx(img), bytes);
}

TEST(TdxFile, RefusesHeadersItMayNotRead) {
    struct Row {
        const char* what;
        std::size_t offset;
        u64 value;
        int width;
        bool accepted;
    };
    // The version rows go together: the version at 16 must not be below 3, while a newer one
    // passes as long as the earliest version at 50 is not above 3.
    const Row rows[] = {
        {"chunk magic is not compared", 0, 0x12345678, 4, true},
        {"wrong tag", 4, 0x202, 4, false},
        {"wrong length", 8, 0x61, 4, false},
        {"file version 2", 16, 2, 2, false},
        {"file version 9", 16, 9, 2, true},
        {"earliest version 3", 50, 3, 2, true},
        {"earliest version 4", 50, 4, 2, false},
        {"wrong magic", 84, 0x30786475, 4, false},
        {"trace count beyond the file", 92, 0x7FFFFFFF, 4, false},
    };
    for (const Row& r : rows) {
        auto bytes = sampleBytes();
        for (int i = 0; i < r.width; ++i) bytes[r.offset + i] = static_cast<u8>(r.value >> (8 * i));
        TdxImage img;
        std::string why;
        EXPECT_EQ(decodeTdx(bytes.data(), bytes.size(), img, why), r.accepted) << r.what << ": " << why;
    }
}

TEST(TdxFile, RefusesCutShortFiles) {
    const auto bytes = sampleBytes();
    TdxImage img;
    std::string why;
    EXPECT_FALSE(decodeTdx(bytes.data(), 0, img, why));
    // Every cut but those on a free-record boundary is refused; a cut on a boundary
    // inside the trace entries is refused too, since the entries then read as too few.
    const std::size_t freeStart = bytes.size() - 16;
    // The sample has 232 bytes and its free list starts at 216. The list carries no count and runs
    // to the end in 8-byte records, so cuts at 216 and 224 read as whole files with no and one
    // free slot.
    for (std::size_t n = 1; n < bytes.size(); ++n) {
        bool accepted = decodeTdx(bytes.data(), n, img, why);
        EXPECT_EQ(accepted, n == freeStart || n == freeStart + 8) << n << " " << why;
    }
}

TEST(TdxFile, RefusesAPageCountBeyondTheFile) {
    auto bytes = sampleBytes();
    // The count is little-endian, so setting its lowest and highest byte turns 2 into 0xFF0000FF,
    // which is below zero as a signed number.
    bytes[96 + 8 + 4] = 0xFF;  // pageCount of the first metablock, negative
    bytes[96 + 8 + 7] = 0xFF;
    TdxImage img;
    std::string why;
    EXPECT_FALSE(decodeTdx(bytes.data(), bytes.size(), img, why));
}

}  // namespace
