#include <gtest/gtest.h>

#include "server/database_folder.h"
#include "server/message_cursor.h"
#include "server/trace_requests.h"

namespace {

using Bytes = std::vector<u8>;
using namespace quorlan;

TEST(MessageCursor, EveryReadIsBoundedByTheEnd) {
    const Bytes b{1, 2, 3, 4, 5, 6, 7};
    MessageCursor c(b.data(), b.data() + b.size());
    u32 v = 0;
    ASSERT_TRUE(c.readU32(v));
    EXPECT_EQ(v, 0x04030201u);
    u64 w = 0;
    EXPECT_FALSE(c.readU64(w));  // only 3 bytes left
    EXPECT_FALSE(c.ok());
    u8 x = 0;
    EXPECT_FALSE(c.readU8(x));  // a failed cursor stays failed
    EXPECT_EQ(c.remaining(), 0u);
}

TEST(MessageCursor, PackedStringsNarrowWideAndCut) {
    struct Case {
        Bytes bytes;
        bool ok;
        std::u16string text;
    } cases[] = {
        {{0x18, 'a', 'b', 'c', 0}, true, u"abc"},
        {{0x00, 0}, true, u""},
        {{0x12, 0x34, 0x12, 0, 0}, true, u"\u1234"},
        {{0x18, 'a', 'b', 'c'}, false, u""},  // terminator missing
        {{0x18, 'a'}, false, u""},
        {{0x1C}, false, u""},                  // 0x1C: class 14, invalid
        {{0x04, 0x00, 0}, false, u""},         // medium header with length 0
        {{0x1A, 'a', 0, 'b', 0}, false, u""},  // odd wide count: the terminator runs past the end
        {{0x1A, 'a', 0, 'b', 0, 0}, true, u"a"},  // an odd wide count is rounded down
        {{0x5A, 0x5C, 0, 0x5C, 0, 0x50, 0, 0x5C, 0, 0x41, 0, 0x42, 0, 0}, true, u"\\\\P\\A"},
        {{0x0A, 'a', 0, 0}, true, u""},  // one byte of a unit: nothing is left
        {{}, false, u""},
    };
    for (const auto& k : cases) {
        MessageCursor c(k.bytes.data(), k.bytes.data() + k.bytes.size());
        std::u16string s;
        EXPECT_EQ(c.readPackedString(s), k.ok) << testing::PrintToString(k.bytes);
        if (k.ok) {
            EXPECT_EQ(s, k.text);
            EXPECT_TRUE(c.atEnd());
        }
    }
}

// flags 0x306: attribute, lifespan, name, extra byte, writer.
Bytes FullEntry() {
    return {0x06, 0x03, 0, 0,                          // flags
            1,    2,    3, 4, 5, 6, 7, 8,              // attribute
            0x00, 0xC0, 0x69, 0x2A, 0xC9, 0, 0, 0,     // lifespan: one day
            0x10, 'a',  'b', 0,                        // name "ab"
            0x7F,                                      // extra byte
            1};                                        // writer
}

TEST(TraceOpenEntry, FieldsFollowTheFlags) {
    Bytes b = FullEntry();
    MessageCursor c(b.data(), b.data() + b.size());
    TraceOpenEntry e;
    ASSERT_TRUE(ReadTraceOpenEntry(c, e));
    EXPECT_TRUE(c.atEnd());
    EXPECT_EQ(e.flags, 0x306u);
    EXPECT_EQ(e.attribute, 0x0807060504030201ull);
    EXPECT_EQ(e.lifespan, 864000000000ull);
    EXPECT_EQ(e.name, u"ab");
    EXPECT_EQ(e.extra, 0x7F);
    EXPECT_EQ(e.writer, 1);

    // Every cut inside the entry is refused.
    for (size_t n = 0; n < b.size(); ++n) {
        MessageCursor cut(b.data(), b.data() + n);
        EXPECT_FALSE(ReadTraceOpenEntry(cut, e)) << n;
    }

    // Without 0x100 the entry is its flags word alone, whatever else its flags announce.
    for (u32 flags : {0x000u, 0x002u, 0x004u, 0x200u, 0x206u}) {
        Bytes bare{u8(flags), u8(flags >> 8), 0, 0, 9};
        MessageCursor d(bare.data(), bare.data() + bare.size());
        ASSERT_TRUE(ReadTraceOpenEntry(d, e)) << flags;
        EXPECT_EQ(e.name, u"") << flags;
        EXPECT_EQ(e.attribute, 0u) << flags;
        EXPECT_EQ(e.lifespan, 0u) << flags;
        EXPECT_EQ(d.remaining(), 1u) << flags;
    }

    // A name flag with an empty name: the entry is whole, its name empty.
    Bytes empty{0x00, 0x01, 0, 0, 0x00, 0, 1};
    MessageCursor f(empty.data(), empty.data() + empty.size());
    ASSERT_TRUE(ReadTraceOpenEntry(f, e));
    EXPECT_EQ(e.name, u"");
    EXPECT_EQ(e.writer, 1);
    EXPECT_TRUE(f.atEnd());
}

TEST(MultipleNewTrace, WholeMessageIsWalkedBeforeAnything) {
    Bytes b{3, 0, 0, 0,                                   // n
            0x06, 0x02, 0, 0,                             // no name: the flags word alone
            0x00, 0x01, 0, 0, 0x08, 'x', 0, 1,            // "x" as writer
            0x00, 0x01, 0, 0, 0x08, 'y', 0, 0,            // "y" as reader
            0xEF, 0xBE, 0xAD, 0xDE};                      // one cookie
    MultipleNewTraceLayout m;
    ASSERT_TRUE(ScanMultipleNewTrace(b.data(), b.data() + b.size(), m));
    EXPECT_EQ(m.count, 3u);
    EXPECT_EQ(m.writers, 1u);
    EXPECT_EQ(m.entries, b.data() + 4);
    EXPECT_EQ(m.cookies, b.data() + b.size() - 4);
    EXPECT_EQ(m.cookieCount(), 1u);

    struct Bad {
        const char* why;
        Bytes bytes;
    } bad[] = {
        {"no count", {2, 0}},
        {"count beyond the message", {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0}},
        {"second entry cut", {2, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0, 0, 0x08, 'x'}},
        {"cookie cut", {1, 0, 0, 0, 0, 0, 0, 0, 1, 2}},
    };
    for (const auto& k : bad) EXPECT_FALSE(ScanMultipleNewTrace(k.bytes.data(), k.bytes.data() + k.bytes.size(), m)) << k.why;
}

TEST(DatabaseFolder, FileNamesAreExactUtf8OrRefused) {
    struct Case {
        std::u16string folder;
        bool ok;
        std::string name;
    } cases[] = {
        {u"/data/db1", true, "/data/db1"},
        {u"/data/Gr\u00FC\u00DFe", true, "/data/Gr\xC3\xBC\xC3\x9F" "e"},
        {u"/d/\u6F22", true, "/d/\xE6\xBC\xA2"},
        {u"/d/\U0001F600", true, "/d/\xF0\x9F\x98\x80"},
        {std::u16string(u"/d/") + char16_t(0xD800), false, ""},        // lone high surrogate
        {std::u16string(u"/d/") + char16_t(0xDC00) + u"x", false, ""},  // lone low surrogate
    };
    for (const auto& k : cases) {
        std::string out;
        EXPECT_EQ(FolderToFileName(k.folder, out), k.ok);
        if (k.ok) {
            EXPECT_EQ(out, k.name);
        }
    }
}

TEST(DatabaseFolder, CanonicalKeysJoinSpellingsOfOneFolder) {
    std::string a, b;
    ASSERT_TRUE(CanonicalFolder("/nonexistent-q/x/db", a));
    EXPECT_EQ(a, "/nonexistent-q/x/db");
    for (const char* spelling : {"/nonexistent-q/x/db/", "/nonexistent-q//x/./db", "/nonexistent-q/x/y/../db//"}) {
        ASSERT_TRUE(CanonicalFolder(spelling, b)) << spelling;
        EXPECT_EQ(b, a) << spelling;
    }
    ASSERT_TRUE(CanonicalFolder("/nonexistent-q/x/DB", b));
    EXPECT_NE(b, a);  // letter case names another folder
    for (const char* refused : {"", "relative/db", "/", "//", "/.."}) EXPECT_FALSE(CanonicalFolder(refused, b)) << refused;
}

}  // namespace
