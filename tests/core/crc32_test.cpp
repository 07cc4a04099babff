/*
 * Checks the CRC-32 routine against known values, in one pass and in continued pieces, and its
 * wide-string form against the same bytes hashed directly.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/crc32.h"

namespace {

TEST(Crc32, MatchesTheStandardCheckValues) {
    EXPECT_EQ(Crc32Update("123456789", 9, 0), 0xCBF43926u);
    // continuing from an earlier CRC equals one pass
    u32 part = Crc32Update("1234", 4, 0);
    EXPECT_EQ(Crc32Update("56789", 5, part), 0xCBF43926u);
    // With no bytes the starting CRC comes back unchanged, even for a null pointer.
    EXPECT_EQ(Crc32Update(nullptr, 0, 0x12345678u), 0x12345678u);
    EXPECT_EQ(Crc32Update("", 0, 0), 0u);
}

TEST(Crc32, WideStringsAreHashedAsUtf16LittleEndianBytes) {
    EXPECT_EQ(Crc32OfWideString(u"abc"), 0xAD957AB0u);
    EXPECT_EQ(Crc32OfWideString(u"Trace\u20AC"), 0x1111FB74u);
    const u8 bytes[] = {'a', 0, 'b', 0, 'c', 0};
    EXPECT_EQ(Crc32OfWideString(u"abc"), Crc32Update(bytes, sizeof bytes, 0));
    EXPECT_EQ(Crc32OfWideString(u""), 0u);
    EXPECT_EQ(Crc32OfWideString(nullptr), 0u);
}

}  // namespace
