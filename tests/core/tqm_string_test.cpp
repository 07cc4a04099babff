/*
 * Pins down the text, the capacity and the buffer identity of the narrow and wide string classes.
 * Capacity is the main subject: construction takes exactly what the text needs, assignment may
 * shrink or keep the block, and appending asks for twice the needed room and then for the exact
 * size. PoolFailNextAllocations(n) makes the next n allocations fail, so those tests build their
 * operands first and arm the counter last. After a refusal the old text must still be there.
 */
#include "core/tqm_string.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "platform/poolalloc/poolalloc.h"

using kv::tqm::TqmString;
using kv::tqm::TqmWString;

namespace {

// Takes the length from the string, not from a terminator, so a wrong length shows up in
// comparisons. The closing zero is therefore tested separately through c_str().
std::u16string text(const TqmWString& s) { return std::u16string(s.c_str(), s.length()); }

// Clears the allocator's failure countdown whatever a test leaves behind.
class TqmStringTest : public ::testing::Test {
protected:
    void TearDown() override { PoolFailNextAllocations(0); }
};

}  // namespace

TEST_F(TqmStringTest, NarrowConstructionAndTermination) {
    TqmString def;
    EXPECT_TRUE(def.empty());
    EXPECT_STREQ(def.c_str(), "");
    EXPECT_EQ(def.capacity(), 0u);

    TqmString null(static_cast<const char*>(nullptr));
    EXPECT_TRUE(null.empty());
    EXPECT_STREQ(null.c_str(), "");

    TqmString abc("abc");
    EXPECT_EQ(abc.length(), 3u);
    EXPECT_EQ(abc.capacity(), 3u);
    EXPECT_STREQ(abc.c_str(), "abc");

    TqmString copy(abc);
    // Different pointers show that a copy owns its own block and does not share the source's.
    EXPECT_NE(copy.c_str(), abc.c_str());
    EXPECT_STREQ(copy.c_str(), "abc");

    TqmString other("xy");
    other.swap(abc);
    EXPECT_STREQ(other.c_str(), "abc");
    EXPECT_STREQ(abc.c_str(), "xy");
}

TEST_F(TqmStringTest, AssignmentKeepsAtMostTwiceTheRoom) {
    struct Row {
        const char* before;
        const char* assigned;
        std::size_t capacityAfter;
    };
    const Row rows[] = {
        {"0123456789", "abc", 3},  // 10 > 2 x 3: shrinks to exactly the text
        {"01234", "abc", 5},       // 5 <= 6: keeps the buffer
        {"012345", "abc", 6},      // exactly twice: keeps
        {"ab", "abcdef", 6},       // too small: grows to exactly the text
        {"abc", "", 0},            // any capacity above 0 is more than twice 0
        {"", "", 0},
    };
    for (const Row& r : rows) {
        TqmString s(r.before);
        s = TqmString(r.assigned);
        EXPECT_STREQ(s.c_str(), r.assigned) << r.before;
        EXPECT_EQ(s.capacity(), r.capacityAfter) << r.before << " <- " << r.assigned;

        // Widening char by char gives the right UTF-16 text because the rows are plain ASCII. The
        // temporary lives until the constructor has finished with its pointer.
        TqmWString w(std::u16string(r.before, r.before + std::strlen(r.before)).c_str());
        const std::string a(r.assigned);
        w = TqmWString(std::u16string(a.begin(), a.end()).c_str());
        EXPECT_EQ(text(w), std::u16string(a.begin(), a.end()));
        EXPECT_EQ(w.capacity(), r.capacityAfter) << "wide " << r.before;
    }
}

TEST_F(TqmStringTest, SelfAssignmentChangesNothing) {
    TqmString s("hello");
    // Comparing the address, and not just the text, catches a self-assignment that reallocates.
    const char* before = s.c_str();
    s = s;
    EXPECT_EQ(s.c_str(), before);
    EXPECT_STREQ(s.c_str(), "hello");

    TqmWString w(u"hello");
    w = w;
    EXPECT_EQ(text(w), u"hello");
}

TEST_F(TqmStringTest, RefusedAssignmentKeepsTheOldText) {
    TqmString s("a");
    const TqmString longer("a longer text");
    // Armed only after both strings exist, so the refusal hits the assignment itself. The 13
    // characters cannot fit in a capacity of 1, which forces an allocation.
    PoolFailNextAllocations(1);
    try {
        s = longer;
        FAIL() << "no bad_alloc";
    } catch (const std::bad_alloc& e) {
        EXPECT_STREQ(e.what(), "bad allocation");
    }
    PoolFailNextAllocations(0);
    EXPECT_STREQ(s.c_str(), "a");
}

TEST_F(TqmStringTest, RefusedConstructionThrowsBadAllocation) {
    PoolFailNextAllocations(1);
    EXPECT_THROW(TqmString("x"), std::bad_alloc);
    PoolFailNextAllocations(1);
    EXPECT_THROW(TqmWString(u"x"), std::bad_alloc);
    PoolFailNextAllocations(1);
    // The empty wide string allocates as well, so even its default constructor can throw.
    EXPECT_THROW(TqmWString{}, std::bad_alloc);
}

TEST_F(TqmStringTest, WideConstructionConcatenationAndCopy) {
    TqmWString def;
    EXPECT_TRUE(def.empty());
    EXPECT_EQ(def.c_str()[0], 0);

    TqmWString null(static_cast<const wchar16*>(nullptr));
    EXPECT_TRUE(null.empty());

    TqmWString ab(TqmWString(u"ab"), TqmWString(u"\u20ACcd"));
    EXPECT_EQ(text(ab), u"ab\u20ACcd");
    // The two-part constructor sizes the block exactly: 2 + 3 = 5 units, with the terminator at
    // index 5.
    EXPECT_EQ(ab.capacity(), 5u);
    EXPECT_EQ(ab.c_str()[5], 0);

    TqmWString copy(ab);
    EXPECT_NE(copy.c_str(), ab.c_str());
    EXPECT_EQ(text(copy), text(ab));
    copy[0] = u'X';
    EXPECT_EQ(text(copy), u"Xb\u20ACcd");
    EXPECT_EQ(text(ab), u"ab\u20ACcd");
}

TEST_F(TqmStringTest, AppendGrowthDoublesTheNeededRoom) {
    TqmWString s(u"abcd");  // full: capacity 4
    ASSERT_EQ(s.capacity(), 4u);
    // Growth doubles the needed length, not the old capacity: 4 + 2 = 6 units are needed, so the
    // capacity becomes 12, not 8.
    s.append(u"ef");
    EXPECT_EQ(text(s), u"abcdef");
    EXPECT_EQ(s.capacity(), 12u);
    const wchar16* block = s.c_str();
    s.append(3, u'-');  // fits: no reallocation
    EXPECT_EQ(s.c_str(), block);
    EXPECT_EQ(text(s), u"abcdef---");
    s.append(static_cast<const wchar16*>(nullptr));
    EXPECT_EQ(text(s), u"abcdef---");
    s.append(0, u'x');
    EXPECT_EQ(s.c_str()[s.length()], 0);
}

TEST_F(TqmStringTest, SelfAppendDoublesTheText) {
    TqmWString s(u"abc");
    // The first append needs 6 units and outgrows the capacity of 3, so the source block is
    // replaced during the call. The second exactly fills the resulting 12 and copies within one
    // block.
    s.append(s);
    EXPECT_EQ(text(s), u"abcabc");
    s.append(s);
    EXPECT_EQ(text(s), u"abcabcabcabc");

    // a pointer into the own buffer survives the growth too
    TqmWString t(u"xyz");
    // The source "yz" lies inside the block being outgrown, so it must be copied before that block
    // is released.
    t.append(t.c_str() + 1);
    EXPECT_EQ(text(t), u"xyzyz");
}

TEST_F(TqmStringTest, AppendFallsBackToTheExactSize) {
    TqmWString s(u"abcd");
    // Built before the counter is armed, otherwise its own allocation would use up the refusal.
    const TqmWString tail(u"ef");
    PoolFailNextAllocations(1);  // the doubled block is refused
    s.append(tail);
    EXPECT_EQ(text(s), u"abcdef");
    EXPECT_EQ(s.capacity(), 6u);
}

TEST_F(TqmStringTest, RefusedAppendKeepsTheOldText) {
    TqmWString s(u"abcd");
    const TqmWString tail(u"ef");
    PoolFailNextAllocations(2);  // doubled and exact both refused
    try {
        s.append(tail);
        FAIL() << "no bad_alloc";
    } catch (const std::bad_alloc& e) {
        EXPECT_STREQ(e.what(), "bad allocation");
    }
    EXPECT_EQ(text(s), u"abcd");
    EXPECT_EQ(s.capacity(), 4u);

    // a count whose size cannot be represented fails like a refusal instead of wrapping
    EXPECT_THROW(s.append(SIZE_MAX - 1, u'x'), std::bad_alloc);
    // This count fits in size_t, but at two bytes a unit the byte size wraps once the 4 existing
    // units are added.
    EXPECT_THROW(s.append(SIZE_MAX / 2, u'x'), std::bad_alloc);
    EXPECT_EQ(text(s), u"abcd");
}

TEST_F(TqmStringTest, SubstrAndFind) {
    const TqmWString s(u"abcdef");
    struct Row {
        std::size_t pos, n;
        const char16_t* expected;
    };
    // A count past the end is cut to what remains, so {4, 10} yields 2 units. A start equal to the
    // length, here 6, is valid and yields an empty text.
    const Row rows[] = {
        {2, TqmWString::npos, u"cdef"}, {4, 10, u"ef"}, {0, 2, u"ab"},
        {6, TqmWString::npos, u""},     {1, 0, u""},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(text(s.substr(r.pos, r.n)), r.expected) << r.pos << "," << r.n;
    }
    EXPECT_THROW(s.substr(7, 1), std::out_of_range);

    EXPECT_EQ(s.find(u'x', 0), TqmWString::npos);
    EXPECT_EQ(s.find(u'c', 0), 2u);
    EXPECT_EQ(s.find(u'c', 2), 2u);
    EXPECT_EQ(s.find(u'c', 3), TqmWString::npos);
    // Unlike substr, find accepts a start at or beyond the end and reports npos.
    EXPECT_EQ(s.find(u'a', s.length()), TqmWString::npos);
    EXPECT_EQ(s.find(u'a', 100), TqmWString::npos);
}
