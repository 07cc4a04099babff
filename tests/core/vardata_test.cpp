/*
 * Tests the variant value type in memory: its type codes, setters, conversions, ordering and
 * containers. A value is a type word plus either inline bits or a reference-counted payload
 * object, which Guts() exposes. Copies share the payload until one of them is written, so many
 * tests compare Guts() pointers to tell sharing, cloning and in-place writes apart. The fixture
 * compares the number of live payloads before and after a test, so a missing or doubled release
 * fails even where the values look right.
 */
#include "core/vardata.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

// Every test must leave no payload object alive: catches leaks and double releases
// together with the sanitizer build.
class VarDataTest : public ::testing::Test {
protected:
    void SetUp() override { live_ = VkLiveGutsCount(); }
    void TearDown() override { EXPECT_EQ(VkLiveGutsCount(), live_); }
    long live_ = 0;
};

std::string Ansi(const VarData& v) {
    const char* t = nullptr;
    // A value of another type is reported as a failure but the helper still returns, so the rest
    // of the test runs. Returning a std::string keeps the text valid after a temporary argument is
    // gone.
    EXPECT_TRUE(v.GetAnsi(t));
    return t ? t : "";
}

TEST_F(VarDataTest, ConstructionAndTypeCodes) {
    EXPECT_EQ(VarData().TypeWord(), VD_NULL);
    EXPECT_EQ(VarData(2.5).TypeWord(), VD_DOUBLE);
    EXPECT_EQ(VarData("abc").TypeWord(), VD_ANSI);
    EXPECT_EQ(VarData(u"abc").TypeWord(), VD_UNICODE);
    EXPECT_EQ(VarData(VD_ABSTIME, AbsTime(5)).TypeWord(), VD_ABSTIME);
    EXPECT_EQ(VarData(VD_RELTIME, AbsTime(5)).TypeWord(), VD_RELTIME);
    EXPECT_EQ(VarData::NewDictionary().TypeWord(), VD_DICTIONARY);
    EXPECT_EQ(VarData(nullptr, 1, 2, 3).TypeWord(), VD_DAQBLOB);
    // Empty and null texts have no payload object.
    EXPECT_EQ(VarData("").Guts(), nullptr);
    EXPECT_EQ(VarData(static_cast<const char*>(nullptr)).Guts(), nullptr);
    EXPECT_EQ(VarData(u"").Guts(), nullptr);
    EXPECT_EQ(Ansi(VarData("")), "");
    EXPECT_EQ(VarData("").Length(), 0u);
    EXPECT_EQ(VarData("hello").Length(), 5u);
    // Unicode length counts UTF-16 units, not bytes: "h" and the accented letter make 2.
    EXPECT_EQ(VarData(u"h\u00e9").Length(), 2u);
}

TEST_F(VarDataTest, NumbersAndTruthByKind) {
    VarData t;
    // A nanosecond count reads as days when turned into a number: 864000000000000 / 86400000000000
    // = 10.
    t.SetTime64(864000000000000ull);  // ten days in ns
    VarData i32;
    i32.SetInt32(-7);
    VarData i64;
    i64.SetInt64(-3);
    VarData b;
    b.SetBool(true);
    // NaN is passed through as a number but counts as false, although it is not equal to zero.
    VarData nan(NAN);
    // Kinds without a value read as 0 and false whatever their payload bytes hold.
    VarData empty, code8, code11, code5;
    // With all bits set, a conversion that ignored the type word would return something other than
    // 0 here.
    empty.SetTypeWordAndBits(VD_EMPTY, ~u64(0));
    code8.SetTypeWordAndBits(VD_CODE8, ~u64(0));
    code11.SetTypeWordAndBits(VD_CODE11, ~u64(0));
    code5.SetTypeWordAndBits(5, ~u64(0));
    struct Case { const VarData* v; double number; bool truth; } cases[] = {
        {&t, 10.0, true},  {&i32, -7.0, true},  {&i64, -3.0, true}, {&b, 1.0, true},
        {&nan, NAN, false}, {&empty, 0.0, false}, {&code8, 0.0, false}, {&code11, 0.0, false},
        {&code5, 0.0, false},
    };
    for (const auto& c : cases) {
        // NaN never equals itself, so EXPECT_EQ cannot be used for that case.
        if (std::isnan(c.number)) {
            EXPECT_TRUE(std::isnan(c.v->ToDouble()));
        } else {
            EXPECT_EQ(c.v->ToDouble(), c.number) << c.v->TypeWord();
        }
        EXPECT_EQ(c.v->ToBool(), c.truth) << c.v->TypeWord();
    }
    EXPECT_FALSE(VarData().ToBool());
    EXPECT_EQ(VarData("").ToDouble(), 0.0);
    EXPECT_EQ(VarData("2.5").ToDouble(), 2.5);
    // The second AbsTime argument is a fraction of a second in units of 2^-64. 0x8000000000000000
    // is 2^63, which is one half, so the sum is 90.5.
    EXPECT_EQ(VarData(VD_RELTIME, AbsTime(90, 0x8000000000000000ull)).ToDouble(), 90.5);
    u64 count = 0;
    EXPECT_TRUE(t.GetTime64(count));
    EXPECT_EQ(count, 864000000000000ull);
    EXPECT_FALSE(VarData(1.0).GetTime64(count));
}

TEST_F(VarDataTest, SettersWriteExactCodesAndDropTheDisplayClass) {
    VarData v(255.0);
    // The display class is kept in the upper half of the type word, next to the type code, so code
    // that compares the whole word with VD_DOUBLE sees a difference.
    v.SetDisplayClass(8);
    EXPECT_EQ(v.TypeWord(), VD_DOUBLE | VD_DISPLAY_HEX);
    VarData copy(v);
    EXPECT_EQ(copy.TypeWord(), VD_DOUBLE | VD_DISPLAY_HEX);
    // The setter replaces the whole type word, so the display bits disappear even though the type
    // stays the same.
    v.SetDouble(1.0);
    EXPECT_EQ(v.TypeWord(), VD_DOUBLE);
    v.SetRaw(reinterpret_cast<const u8*>("xyz"), 3);
    const u8* bytes = nullptr;
    u32 size = 0;
    ASSERT_TRUE(v.GetRaw(bytes, size));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), size), "xyz");
    // A null source wins over the stated size: the result is an empty raw value of size 0, not 5
    // bytes.
    v.SetRaw(nullptr, 5);
    ASSERT_TRUE(v.GetRaw(bytes, size));
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(size, 0u);
    v.Clear();
    EXPECT_EQ(v.TypeWord(), VD_NULL);
}

TEST_F(VarDataTest, CellsWithAndWithoutPayload) {
    VarData null;
    VarData empty(0, 0, &null);
    EXPECT_EQ(empty.Guts(), nullptr);
    // The nonzero start values, and the 1.0 in inner, prove that GetCell writes all its outputs
    // even when the cell has no payload object.
    u16 r = 9, c = 9;
    VarData inner(1.0);
    ASSERT_TRUE(empty.GetCell(r, c, inner));
    EXPECT_EQ(r, 0);
    EXPECT_EQ(c, 0);
    EXPECT_EQ(inner.TypeWord(), VD_NULL);
    VarData value("x");
    VarData cell(3, 4, &value);
    ASSERT_TRUE(cell.GetCell(r, c, inner));
    EXPECT_EQ(r, 3);
    EXPECT_EQ(c, 4);
    EXPECT_EQ(Ansi(inner), "x");
    EXPECT_FALSE(value.GetCell(r, c, inner));
}

TEST_F(VarDataTest, CheckTypeThrowsAndLeavesTheValue) {
    VarData v(1.5);
    EXPECT_THROW(v.CheckType(VD_DAQBLOB), TypeErrorException);
    u32 d1, d2, d3;
    EXPECT_THROW(v.GetBlobDimensions(d1, d2, d3), TypeErrorException);
    EXPECT_THROW(v.DictionaryInsert(VarData("k"), VarData(1.0)), TypeErrorException);
    EXPECT_EQ(v.ToDouble(), 1.5);
    try {
        v.CheckType(VD_ANSI);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "VarData type error");
    }
    const u8 bytes[6] = {1, 2, 3, 4, 5, 6};
    VarData blob(bytes, 1, 2, 3);
    const u8* p = blob.GetBlobDimensions(d1, d2, d3);
    // Folds the three sizes into one number: 1 x 10 + 2 x 100 + 3 = 213. Swapping the first two
    // would give 123.
    EXPECT_EQ(d1 * 10 + d2 * 100 + d3, 213u);
    EXPECT_EQ(std::memcmp(p, bytes, 6), 0);
}

TEST_F(VarDataTest, SetElementTurnsAValueIntoAnArray) {
    VarData v(2.5);
    // The old scalar moves to element 0 and the gap up to index 3 is filled with nulls, which
    // gives a length of 4.
    v.SetElement(3, VarData("new"));
    EXPECT_EQ(v.TypeWord(), VD_VECTOR);
    ASSERT_EQ(v.Length(), 4u);
    EXPECT_EQ(v.GetElement(0).ToDouble(), 2.5);
    EXPECT_EQ(v.GetElement(1).TypeWord(), VD_NULL);
    EXPECT_EQ(v.GetElement(2).TypeWord(), VD_NULL);
    EXPECT_EQ(Ansi(v.GetElement(3)), "new");
    EXPECT_EQ(v.GetElement(99).TypeWord(), VD_NULL);
    // Only writing turns a scalar into an array. Reading element 0 of a scalar gives null, not the
    // scalar itself.
    EXPECT_EQ(VarData(1.0).GetElement(0).TypeWord(), VD_NULL);
}

TEST_F(VarDataTest, CopyOnWriteOfArrays) {
    VarData a;
    a.SetElement(0, VarData(1.0));
    a.SetElement(1, VarData(2.0));
    VarData b(a);
    EXPECT_EQ(a.Guts(), b.Guts());
    // This is the first write to a shared array, so b has to clone it before changing the element,
    // and a keeps its 1.0.
    b.SetElement(0, VarData(9.0));
    EXPECT_NE(a.Guts(), b.Guts());
    EXPECT_EQ(a.GetElement(0).ToDouble(), 1.0);
    EXPECT_EQ(b.GetElement(0).ToDouble(), 9.0);
    // A private array is written in place.
    IVarDataGuts* before = b.Guts();
    b.SetElement(1, VarData(8.0));
    EXPECT_EQ(b.Guts(), before);
}

TEST_F(VarDataTest, SelfAssignmentKeepsThePayload) {
    VarData v("keep");
    VarData& same = v;
    // If the old payload were released before the new one was taken, the text would be destroyed
    // here, since both are the same object.
    v = same;
    EXPECT_EQ(Ansi(v), "keep");
    // Assigning an element of an array to the array itself.
    VarData arr;
    arr.SetElement(0, VarData("inner"));
    // The source payload is held by the array that is being overwritten, so it needs its own
    // reference before the array is released.
    arr = arr.GetElement(0);
    EXPECT_EQ(Ansi(arr), "inner");
}

TEST_F(VarDataTest, SetElement2DDetachesTheRowAndSkipsEqualValues) {
    VarData table;
    table.SetElement2D(0, 0, VarData("name"));
    table.SetElement2D(1, 2, VarData(5.0));
    EXPECT_EQ(Ansi(table.GetElement2D(0, 0)), "name");
    EXPECT_EQ(table.GetElement2D(1, 2).ToDouble(), 5.0);
    EXPECT_EQ(table.GetElement2D(1, 1).TypeWord(), VD_NULL);
    IVarDataGuts* outer = table.Guts();
    IVarDataGuts* row = table.GetElement(1).Guts();
    // The same value again changes nothing: no clone of the table or the row.
    VarData copy(table);
    table.SetElement2D(1, 2, VarData(5.0));
    EXPECT_EQ(table.Guts(), outer);
    EXPECT_EQ(table.GetElement(1).Guts(), row);
    // A real change on a shared table clones the table but leaves the copy intact.
    table.SetElement2D(1, 2, VarData(6.0));
    // Table and row are both shared with the copy at this point. Cloning only the outer array
    // would let the 6.0 through to the copy's row.
    EXPECT_EQ(copy.GetElement2D(1, 2).ToDouble(), 5.0);
    EXPECT_EQ(table.GetElement2D(1, 2).ToDouble(), 6.0);
    // NaN over a number is stored (a NaN never compares equal to a number).
    table.SetElement2D(1, 2, VarData(NAN));
    EXPECT_TRUE(std::isnan(table.GetElement2D(1, 2).ToDouble()));
}

TEST_F(VarDataTest, CompareTable) {
    VarData i64a, i64b;
    i64a.SetInt64(-1);
    i64b.SetInt64(1);
    VarData i32a, i32b;
    i32a.SetInt32(-1);
    i32b.SetInt32(1);
    VarData t, f;
    t.SetBool(true);
    f.SetBool(false);
    // Different types are ordered by their type words and equal types by value. NaN equals NaN and
    // sorts above the numbers, which keeps the order usable. The 64-bit integers compare as
    // unsigned, so -1 is read as 2^64 - 1 and comes after 1.
    struct Case { VarData a, b; int sign; } cases[] = {
        {VarData(1.0), VarData("x"), -1},          // 3 - 0x1005
        {VarData("x"), VarData(1.0), 1},
        {VarData(1.0), VarData(2.0), -1},
        {VarData(2.0), VarData(2.0), 0},
        {VarData(NAN), VarData(NAN), 0},
        {VarData(NAN), VarData(1e300), 1},
        {i64a, i64b, 1},                            // unsigned order
        {i32a, i32b, -1},                           // signed order
        {t, f, 1},
        {VarData(), VarData(), 0},
        {VarData(""), VarData("a"), -1},            // null payload first
        {VarData("a"), VarData("b"), -1},
        {VarData("b"), VarData("b"), 0},
        {VarData(u"a"), VarData(u"A"), 1},          // exact, not ignoring case
        {VarData(VD_ABSTIME, AbsTime(1)), VarData(VD_ABSTIME, AbsTime(2)), -1},
    };
    for (const auto& c : cases) {
        const int got = c.a.Compare(c.b);
        // Compare promises a sign rather than exactly -1, 0 or 1, so the result is reduced to its
        // sign first.
        EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a.TypeWord() << " vs " << c.b.TypeWord();
    }
    // For different types the result is the difference of the type words: 3 - 4101 = -4098.
    EXPECT_EQ(VarData(1.0).Compare(VarData("x")), 3 - 0x1005);
}

TEST_F(VarDataTest, DictionaryInsertIterateAndCopyOnWrite) {
    VarData d = VarData::NewDictionary();
    d.DictionaryInsert(VarData("b"), VarData(2.0));
    d.DictionaryInsert(VarData("a"), VarData(1.0));
    d.DictionaryInsert(VarData("b"), VarData(3.0));  // replaces
    EXPECT_EQ(d.Length(), 2u);
    VarData copy(d);
    copy.DictionaryInsert(VarData("c"), VarData(4.0));
    EXPECT_EQ(d.Length(), 2u);
    EXPECT_EQ(copy.Length(), 3u);
    std::string keys;
    double sum = 0;
    for (auto it = d.DictionaryBegin(), end = d.DictionaryEnd(); it != end; ++it) {
        keys += Ansi(it.Key());
        sum += it.Value().ToDouble();
    }
    // Iteration follows insertion order, not key order, and replacing "b" keeps its first
    // position. The sum is 3 + 1 = 4 because the old 2.0 is gone.
    EXPECT_EQ(keys, "ba");
    EXPECT_EQ(sum, 4.0);
}

TEST_F(VarDataTest, ChangeTypeToText) {
    VarData i64;
    i64.SetInt64(-1);
    VarData i32;
    i32.SetInt32(-42);
    VarData dict = VarData::NewDictionary();
    dict.DictionaryInsert(VarData("a"), VarData(1.0));
    // Hex display goes through an unsigned 32-bit number: the fraction is cut, negative numbers
    // and NaN give 0, and values too large stop at 0xFFFFFFFF. A 64-bit integer is shown as its
    // raw bits in hex, while a 32-bit one is signed decimal.
    struct Case { VarData v; const char* text; } cases[] = {
        {[] { VarData b; b.SetBool(true); return b; }(), "on"},
        {[] { VarData b; b.SetBool(false); return b; }(), "off"},
        {[] { VarData d(255.0); d.SetDisplayClass(8); return d; }(), "0x000000FF"},
        {[] { VarData d(-3.5); d.SetDisplayClass(8); return d; }(), "0x00000000"},
        {[] { VarData d(1e20); d.SetDisplayClass(8); return d; }(), "0xFFFFFFFF"},
        {[] { VarData d(NAN); d.SetDisplayClass(8); return d; }(), "0x00000000"},
        {[] { VarData d(255.9); d.SetDisplayClass(8); return d; }(), "0x000000FF"},
        {VarData(150000.0), "150000"},
        {VarData(1.5e20), "1.5E+20"},
        {i64, "0xFFFFFFFFFFFFFFFF"},
        {i32, "-42"},
        {VarData(u"wide \u00e9"), "wide \xc3\xa9"},
        {VarData(VD_RELTIME, AbsTime(90, 0x8000000000000000ull)), "90.5"},
        {VarData(VD_ABSTIME, AbsTime(400000000000LL)), "Unable to display time value"},  // year > 9999
        {dict, "{a: 1}"},
        {VarData(nullptr, 2, 3, 1), "DAQBLOB 2 x 3 x 1"},
        {VarData(), ""},
        {VarData("keep"), "keep"},
    };
    for (auto& c : cases) {
        // ChangeType works in place, so both conversions start from their own copy. The trip
        // through Unicode and back must give the same text as the direct conversion.
        VarData a(c.v);
        a.ChangeType(VD_ANSI);
        EXPECT_EQ(a.TypeWord(), VD_ANSI);
        EXPECT_EQ(Ansi(a), c.text);
        VarData w(c.v);
        w.ChangeType(VD_UNICODE);
        EXPECT_EQ(w.TypeWord(), VD_UNICODE);
        VarData back(w);
        back.ChangeType(VD_ANSI);
        EXPECT_EQ(Ansi(back), c.text);
    }
    // ANSI text is decoded as UTF-8: these 5 bytes become 3 UTF-16 units.
    VarData fromAnsi("\xc3\xa9t\xc3\xa9");
    fromAnsi.ChangeType(VD_UNICODE);
    EXPECT_EQ(std::u16string(fromAnsi.GetUnicodeText()), u"\u00e9t\u00e9");
}

TEST_F(VarDataTest, ChangeTypeToOtherKinds) {
    VarData v("2.5");
    v.ChangeType(VD_DOUBLE);
    EXPECT_EQ(v.TypeWord(), VD_DOUBLE);
    EXPECT_EQ(v.ToDouble(), 2.5);
    VarData h(7.0);
    h.SetDisplayClass(8);
    h.ChangeType(VD_DOUBLE);
    EXPECT_EQ(h.TypeWord(), VD_DOUBLE);  // the class is dropped
    h.ChangeType(VD_BOOL);
    EXPECT_TRUE(h.GetBool());
    VarData t("x");
    t.ChangeType(VD_TIME64);
    // Starts at 1 so that the 0 checked below must come from GetTime64: "x" holds no number and
    // converts to a zero count.
    u64 count = 1;
    ASSERT_TRUE(t.GetTime64(count));
    EXPECT_EQ(count, 0u);
    VarData d = VarData::NewDictionary();
    d.DictionaryInsert(VarData("k"), VarData(1.0));
    // Converting to the type it already has empties a dictionary, whereas a text converted to its
    // own type is kept.
    d.ChangeType(VD_DICTIONARY);
    EXPECT_EQ(d.Length(), 0u);
    VarData b(1.0);
    b.ChangeType(VD_DAQBLOB);
    u32 d1 = 9, d2 = 9, d3 = 9;
    // A blob made from a number is empty: the pointer is null and the 9s are overwritten with
    // zeros.
    EXPECT_EQ(b.GetBlobDimensions(d1, d2, d3), nullptr);
    EXPECT_EQ(d1 + d2 + d3, 0u);
    VarData s(1.5);
    s.ChangeType(VD_RELTIME);
    AbsTime span;
    ASSERT_TRUE(s.GetTime(span));
    EXPECT_EQ(span, AbsTime(1, 0x8000000000000000ull));
    VarData g("text");
    g.ChangeType(0x1007);  // an unknown payload code: no payload object
    EXPECT_EQ(g.TypeWord(), 0x1007u);
    EXPECT_EQ(g.Guts(), nullptr);
    // There is no payload to carry over from the unknown code, so the result is an array of length
    // 0.
    g.ChangeType(VD_VECTOR);
    EXPECT_EQ(g.Length(), 0u);
}

// A time becomes text in the user locale's formats, with milliseconds, in local time.
TEST_F(VarDataTest, ChangeTypeOfATimeToText) {
    wxtest::ScopedStateRoot root;  // the default locale: "M/d/yyyy", "h:mm:ss tt", "."
    const char* old = std::getenv("TZ");
    // Copied because setenv may invalidate the text getenv returned. Afterwards old serves only to
    // tell whether the variable was set.
    const std::string saved = old ? old : "";
    setenv("TZ", "XST-2", 1);  // two hours east of UTC, no daylight saving
    // Makes the C library read TZ again; it is repeated after the restore so that later tests see
    // the original zone.
    tzset();
    // 2026-07-04 15:05:09.5 UTC
    const AbsTime t(2082844800LL + 1783177509LL, 0x8000000000000000ull);
    VarData a(VD_ABSTIME, t);
    a.ChangeType(VD_ANSI);
    EXPECT_EQ(Ansi(a), "7/4/2026 5:05:09.500 PM");
    VarData w(VD_ABSTIME, t);
    w.ChangeType(VD_UNICODE);
    EXPECT_EQ(std::u16string(w.GetUnicodeText()), u"7/4/2026 5:05:09.500 PM");
    // Unset and empty are different settings for TZ, so a variable that did not exist is removed,
    // not set to "". The checks above do not abort on failure, so this restore still runs.
    if (old) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST_F(VarDataTest, TimeValuesKeepTheirTime) {
    VarData v(VD_ABSTIME, AbsTime(-2, 0x8000000000000000ull));
    AbsTime out;
    ASSERT_TRUE(v.GetTime(out));
    EXPECT_EQ(out, AbsTime(-2, 0x8000000000000000ull));
    // The fraction is added to the whole seconds, also below zero: -2 + 0.5 = -1.5.
    EXPECT_EQ(v.ToDouble(), -1.5);
    EXPECT_FALSE(VarData(1.0).GetTime(out));
}

}  // namespace
