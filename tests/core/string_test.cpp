/*
 * Checks the narrow and wide string classes by their resulting text and by the raw block behind
 * it. Pointer equality and the count byte stored just before the text show when a block is kept,
 * replaced, shared or given back. Errors and refused allocations are provoked on purpose, and the
 * old text must survive them. Later tests cover the wide class's comparing and searching without
 * regard to case. The allocation failure counter is the one piece of state that outlives a test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "core/astring.h"
#include "core/wstring.h"
#include "platform/os/nocase.h"
#include "platform/valuekit/valuekit_alloc.h"

// Reaches the block of a string the way an outside holder of the dynamic-value library does.
struct StringTestAccess {
    static const char* text(const AString& s) { return s.rep_.text; }
    static const wchar16* text(const WString& s) { return s.rep_.text; }
    // Tells who holds the block: 0 when the string is the sole holder, n when n others hold it
    // too, 255 when frozen. Writing through the reference lets a test play another holder. Call it
    // only on a string with text, since an empty one may have no block.
    static u8& count(AString& s) { return s.rep_.countByte(); }
    static u8& count(WString& s) { return s.rep_.countByte(); }
};
using Access = StringTestAccess;

namespace {

// Letters start over after 26, so chars(30) is the alphabet followed by "abcd". A shifted or lost
// piece in a long text then shows up as a wrong letter.
std::string chars(std::size_t n, char first = 'a') {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(first + i % 26));
    return s;
}

std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Only exceptions derived from std::exception become text; another type passes through to the
// caller.
template <class F>
std::string whatOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

TEST(AString, EmptyStringsHaveNoBlockAndReadAsEmpty) {
    AString a;
    AString b("");
    WString w;
    WString v(u"");
    EXPECT_EQ(Access::text(a), nullptr);
    EXPECT_EQ(Access::text(b), nullptr);
    EXPECT_EQ(Access::text(w), nullptr);
    EXPECT_EQ(Access::text(v), nullptr);
    EXPECT_STREQ(a.c_str(), "");
    EXPECT_EQ(a.length(), 0u);
    EXPECT_EQ(w.c_str()[0], u'\0');
    // c_str through the one virtual slot, as a holder of the base sees it
    const AString_Base& base = a;
    EXPECT_STREQ(base.c_str(), "");
}

TEST(AString, CapacityRoundsToBlocksOf32AndSmallBlocksAreReused) {
    struct Row {
        std::size_t n;
        u32 capacity;
    };
    // A block holds a multiple of 32 characters including the terminator, so the capacity is that
    // multiple less one. 31 characters plus terminator fill 32 exactly and stay at 31; 32
    // characters need 33 places, take 64 and give 63.
    for (Row r : {Row{1, 31}, Row{5, 31}, Row{31, 31}, Row{32, 63}, Row{63, 63}, Row{64, 95}, Row{100, 127}}) {
        AString a(chars(r.n).c_str());
        WString w(wide(chars(r.n)).c_str());
        EXPECT_EQ(a.capacity(), r.capacity) << r.n;
        EXPECT_EQ(w.capacity(), r.capacity) << r.n;
        EXPECT_EQ(a.view(), chars(r.n));
    }

    // A block grown beyond 31 characters is replaced by a fitting one on assignment...
    AString big(chars(40).c_str());
    ASSERT_EQ(big.capacity(), 63u);
    big = "0123456789";
    EXPECT_EQ(big.capacity(), 31u);
    EXPECT_STREQ(big.c_str(), "0123456789");
    // ...while a 31-character block is kept.
    const char* block = Access::text(big);
    big = "abcdefghij";
    EXPECT_EQ(Access::text(big), block);
    EXPECT_STREQ(big.c_str(), "abcdefghij");

    // Concatenation reuses spare room.
    big += "klmno";
    EXPECT_EQ(Access::text(big), block);
    EXPECT_STREQ(big.c_str(), "abcdefghijklmno");
    big += chars(20).c_str();  // 35 characters: a new block that keeps the text
    EXPECT_EQ(big.capacity(), 63u);
    EXPECT_EQ(big.view(), "abcdefghijklmno" + chars(20));
}

TEST(AString, PositionErrorsThrowOutOfRangeAndLeaveTheStringAlone) {
    AString a("abc");
    WString w(u"abc");
    AString two("ab");
    WString wtwo(u"ab");
    struct Row {
        const char* name;
        std::function<void()> op;
    };
    // The operations share the strings by reference and run twice, once for the message and once
    // for the exception type. One that changed its string before throwing is caught by the text
    // checks closing its row. Position 4 is the first bad one for "abc", since erasing at 3, the
    // length itself, is allowed.
    const Row rows[] = {
        {"AString erase past end", [&] { a.erase(4, 1); }},
        {"AString assign from past end", [&] { a.assign(two, 3, AString::npos); }},
        {"WString erase past end", [&] { w.erase(4, 1); }},
        {"WString assign from past end", [&] { w.assign(wtwo, 3, WString::npos); }},
        {"WString compare past end", [&] { (void)w.compare(4, 1, u"a", 1); }},
        {"WString substr past end", [&] { (void)w.substr(4, 1); }},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(whatOf(r.op), "invalid string position") << r.name;
        try {
            r.op();
        } catch (const std::out_of_range&) {
        } catch (...) {
            ADD_FAILURE() << r.name << ": not out_of_range";
        }
        EXPECT_STREQ(a.c_str(), "abc") << r.name;
        EXPECT_EQ(w.view(), u"abc") << r.name;
    }
}

TEST(AString, EraseAndAssignFromPositionEdges) {
    AString a("abc");
    a.erase(3, 1);
    EXPECT_STREQ(a.c_str(), "abc");
    a.erase(1, 1);
    EXPECT_STREQ(a.c_str(), "ac");
    const char* block = Access::text(a);
    a.erase(0);
    EXPECT_EQ(a.length(), 0u);
    EXPECT_EQ(Access::text(a), block);  // erasing everything keeps the block
    EXPECT_STREQ(a.c_str(), "");

    AString three("xyz");
    AString b("old");
    b.assign(three, 3, AString::npos);
    EXPECT_STREQ(b.c_str(), "");
    // The count is cut to what the source has: from position 1 of "xyz" two characters are left,
    // so asking for 5 yields "yz".
    b.assign(three, 1, 5);
    EXPECT_STREQ(b.c_str(), "yz");

    WString w(u"hello");
    w.erase(1, 3);
    EXPECT_EQ(w.view(), u"ho");
    EXPECT_EQ(WString(u"hello").substr(1, 3).view(), u"ell");
    EXPECT_EQ(WString(u"hello").substr(5).view(), u"");
    EXPECT_EQ(WString(u"hello").substr(2).view(), u"llo");
}

TEST(AString, LengthErrorsThrowBeforeTouchingTheSource) {
    // A null source: a string that tried to read it would crash.
    AString a("keep");
    WString w(u"keep");
    EXPECT_EQ(whatOf([&] { a.assign(nullptr, AString::max_size() + 1); }), "string too long");
    EXPECT_EQ(whatOf([&] { w.assign(nullptr, WString::max_size() + 1); }), "string too long");
    // Sums are computed in 64 bits: 4 + 0xFFFFFFFC would wrap to 0 in 32.
    EXPECT_EQ(whatOf([&] { a.append(nullptr, 0xFFFFFFFCu); }), "string too long");
    EXPECT_EQ(whatOf([&] { a.append(nullptr, AString::max_size()); }), "string too long");
    // Exceeds the wide limit by exactly one: 4 + (0x7FFFFFFD - 3) = 0x7FFFFFFE.
    EXPECT_EQ(whatOf([&] { w.append(nullptr, WString::max_size() - 3); }), "string too long");
    EXPECT_EQ(whatOf([&] { w.append(nullptr, 0xFFFFFFFCu); }), "string too long");
    EXPECT_STREQ(a.c_str(), "keep");
    EXPECT_EQ(w.view(), u"keep");
    EXPECT_EQ(AString::max_size(), 0xFFFFFFFDu);
    EXPECT_EQ(WString::max_size(), 0x7FFFFFFDu);
}

TEST(AString, SourcesInsideTheStringItselfAreSafe) {
    const std::string text = chars(40);
    {
        AString a(text.c_str());
        a.assign(a.c_str() + 2, 3);  // capacity 63: the block is replaced under the source
        EXPECT_STREQ(a.c_str(), "cde");
    }
    {
        AString a(text.c_str());
        a.assign(a, 2, 3);
        EXPECT_STREQ(a.c_str(), "cde");
    }
    {
        AString a("abcdef");
        a.assign(a.c_str() + 1, 4);  // block of 31 reused: an overlapping move
        EXPECT_STREQ(a.c_str(), "bcde");
    }
    {
        AString a(chars(30).c_str());
        a += a.c_str();  // the block grows while the source is its own text
        EXPECT_EQ(a.view(), chars(30) + chars(30));
        // 60 characters plus 2 still fit in the 63 of the grown block, so here the text is read
        // and extended in place, unlike the append before.
        a.append(a.c_str() + 1, 2);
        EXPECT_EQ(a.view(), chars(30) + chars(30) + "bc");
    }
    {
        WString w(wide(text).c_str());
        w.assign(w.c_str() + 2, 3);
        EXPECT_EQ(w.view(), u"cde");
        WString v(wide(chars(20)).c_str());
        v += v;
        EXPECT_EQ(v.view(), wide(chars(20) + chars(20)));
        v.assign(v, 38, WString::npos);
        EXPECT_EQ(v.view(), u"st");
    }
}

TEST(AString, RefusedAllocationsFallBackToExactSizeOrLeaveTheStringAlone) {
    AString a("old text");
    WxdFailNextAllocations(1);  // the rounded block is refused, the exact one granted
    a = chars(40).c_str();
    EXPECT_EQ(a.capacity(), 40u);
    EXPECT_EQ(a.view(), chars(40));

    AString b("old text");
    const char* block = Access::text(b);
    // Two refusals cover both attempts, the rounded size and then the exact one, which leaves only
    // std::bad_alloc. The new block has to be obtained before the old one is given up, or the
    // checks below would find the old text gone.
    WxdFailNextAllocations(2);
    EXPECT_THROW(b = chars(40).c_str(), std::bad_alloc);
    EXPECT_EQ(Access::text(b), block);
    EXPECT_STREQ(b.c_str(), "old text");
    EXPECT_EQ(b.capacity(), 31u);

    WString w(u"old text");
    WxdFailNextAllocations(2);
    EXPECT_THROW(w += wide(chars(40)).c_str(), std::bad_alloc);
    EXPECT_EQ(w.view(), u"old text");
    WxdFailNextAllocations(2);
    EXPECT_THROW(w.assign(w.c_str() + 1, 40), std::bad_alloc);  // would need a new block
    EXPECT_EQ(w.view(), u"old text");
    // The counter outlives this test; clearing it keeps an unused refusal from hitting the next
    // one.
    WxdFailNextAllocations(0);
}

TEST(AString, SharedBlocksAreCopiedBeforeAChangeAndReleasedByCount) {
    // An outside holder shares the block by raising the count byte.
    AString a(chars(10).c_str());
    const char* shared = Access::text(a);
    // A count of 1 stands for one holder besides the string. The test now owes that holder's
    // release, which is why it frees the block by hand further down.
    Access::count(a) = 1;
    a += "x";  // fits in the block, yet the block is shared: a private copy first
    EXPECT_NE(Access::text(a), shared);
    EXPECT_EQ(a.view(), chars(10) + "x");
    EXPECT_EQ(Access::count(a), 0);
    EXPECT_EQ(shared[-1], 0) << "our share given back";
    EXPECT_EQ(std::string(shared), chars(10)) << "the holder's text untouched";
    // In a narrow block the count is the first byte and the text follows it directly, so the
    // address to free is one byte before the text.
    wxd_free(const_cast<char*>(shared) - 1);  // the holder lets go

    // Erase of a shared block, and a freeze.
    WString w(u"abcdef");
    const wchar16* wshared = Access::text(w);
    // With two other holders, the string's copy takes the count from 2 to 1. The single free below
    // stands for both of them letting go.
    Access::count(w) = 2;
    w.erase(0, 2);
    EXPECT_EQ(w.view(), u"cdef");
    EXPECT_EQ(std::u16string_view(wshared), u"abcdef");
    EXPECT_EQ(reinterpret_cast<const u8*>(wshared)[-1], 1);
    // A wide block starts two bytes before its text, not one, while the count still sits in the
    // byte just before the text.
    wxd_free(reinterpret_cast<u8*>(const_cast<wchar16*>(wshared)) - 2);

    AString f("frozen");
    const char* fblock = Access::text(f);
    Access::count(f) = 1;
    // The mark must not land on a block that others hold, so the string first moves to a private
    // copy and 255 is set there.
    f.freeze();
    EXPECT_NE(Access::text(f), fblock);
    EXPECT_EQ(Access::count(f), 255);
    EXPECT_STREQ(f.c_str(), "frozen");
    wxd_free(const_cast<char*>(fblock) - 1);

    // A frozen block stays with its string and is freed with it.
    f = "other";
    // 255 is a mark and not a number of holders. Were it read as shared, the assignment would have
    // moved to a fresh block with a count of 0.
    EXPECT_EQ(Access::count(f), 255);
    EXPECT_STREQ(f.c_str(), "other");

    // Destroying a string whose block is shared only gives back its share.
    char* kept;
    {
        AString d("held");
        kept = const_cast<char*>(Access::text(d));
        Access::count(d) = 1;
    }
    EXPECT_EQ(static_cast<u8>(kept[-1]), 0);
    EXPECT_STREQ(kept, "held");
    wxd_free(kept - 1);

    // Emptying a shared string drops the pointer without freeing.
    AString e("gone");
    char* eblock = const_cast<char*>(Access::text(e));
    Access::count(e) = 1;
    e = "";
    EXPECT_EQ(Access::text(e), nullptr);
    EXPECT_EQ(static_cast<u8>(eblock[-1]), 0);
    wxd_free(eblock - 1);
}

TEST(AString, CopiesNeverShareAndOperatorsCompose) {
    AString a("abc");
    AString b(a);
    EXPECT_NE(Access::text(a), Access::text(b));
    EXPECT_EQ(a, b);
    AString c = a + "def";
    EXPECT_STREQ(c.c_str(), "abcdef");
    EXPECT_STREQ(a.c_str(), "abc");
    EXPECT_STREQ((a + AString("xy")).c_str(), "abcxy");
    EXPECT_TRUE(a == "abc");
    EXPECT_FALSE(a == "ABC");
    EXPECT_EQ(a.compareNoCase("ABC"), 0);
    EXPECT_LT(a.compareNoCase("abd"), 0);
    EXPECT_LT(AString("a"), AString("b"));
    AString m(std::move(c));
    EXPECT_STREQ(m.c_str(), "abcdef");
    EXPECT_STREQ(c.c_str(), "");  // NOLINT(bugprone-use-after-move): moved-from is empty
    AString n("short", 3);
    EXPECT_STREQ(n.c_str(), "sho");
}

TEST(WString, CompareIgnoresCaseAndOrdersByLength) {
    struct Row {
        const char16_t* s;
        int sign;
    };
    // compare(0, npos, u"abc", 3)
    for (Row r : {Row{u"ABC", 0}, Row{u"AB", -1}, Row{u"ABCD", 1}, Row{u"abd", 1}, Row{u"ABB", -1}}) {
        int got = WString(r.s).compare(0, WString::npos, u"abc", 3);
        // Only the sign of the result matters, so it is reduced to -1, 0 or 1 before the
        // comparison.
        EXPECT_EQ((got > 0) - (got < 0), r.sign) << std::string(r.s, r.s + nocase::length(r.s));
    }
    // Case folds towards lower case, so '_' sorts before letters.
    EXPECT_LT(WString(u"_x").compare(WString(u"Ax")), 0);
    EXPECT_EQ(WString(u"xyz").compare(1, 1, u"Y", 1), 0);
    // Position 3 equals the length and is allowed; the count of 5 is cut to 0, leaving an empty
    // piece that equals the empty argument.
    EXPECT_EQ(WString(u"xyz").compare(3, 5, u"", 0), 0);
    EXPECT_TRUE(WString(u"Trace.Value") == WString(u"TRACE.value"));
    EXPECT_TRUE(WString(u"a") < WString(u"B"));
}

TEST(WString, FindIgnoresCase) {
    struct Row {
        const char16_t* hay;
        const char16_t* needle;
        u32 pos;
        u32 n;
        u32 expect;
    };
    const u32 npos = WString::npos;
    // An empty needle matches at the start position as long as that is not past the end, so 3 is
    // found in "xAB" and 4 is not. For "XC" in "axbxc" the 'x' at 1 fails on the next unit, and
    // the search must go on to reach 3.
    const Row rows[] = {
        {u"xAB", u"ab", 0, 2, 1},
        {u"xAB", u"", 3, 0, 3},
        {u"xAB", u"", 4, 0, npos},
        {u"xAB", u"b", 0, 1, 2},     // match at the last possible start
        {u"xAB", u"abc", 0, 3, npos},  // longer than what remains
        {u"abab", u"AB", 1, 2, 2},
        {u"abab", u"AB", 3, 2, npos},
        {u"abab", u"ba", 4, 2, npos},
        {u"", u"a", 0, 1, npos},
        {u"a_b", u"A_B", 0, 3, 0},
        {u"axbxc", u"XC", 0, 2, 3},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(WString(r.hay).find(r.needle, r.pos, r.n), r.expect)
            << std::string(r.hay, r.hay + nocase::length(r.hay)) << " pos " << r.pos;
    }
    EXPECT_EQ(WString(u"Root\\Area").find(WString(u"AREA")), 5u);
}

TEST(WString, ConcatenationMakesNewStrings) {
    WString a(u"ab");
    WString b = a + u'C';
    EXPECT_EQ(b.view(), u"abC");
    EXPECT_EQ(a.view(), u"ab");
    EXPECT_EQ((a + WString(u"cd")).view(), u"abcd");
    EXPECT_EQ((a + u"xyz").view(), u"abxyz");
    // An empty left side adds nothing, and the sum still gets text of its own.
    EXPECT_EQ((WString() + u'z').view(), u"z");
    EXPECT_EQ((WString() + u"").length(), 0u);
}

}  // namespace
