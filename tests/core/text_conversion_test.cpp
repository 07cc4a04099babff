/*
 * Checks conversion between UTF-16 and byte text in both directions, through the default
 * converter, which acts as UTF-8, and through named code pages. Two helpers turn the returned
 * buffers into standard strings for comparison. The tests cover long results, substitution of what
 * cannot be converted, refused converter names, empty input and length limits. The last one
 * reaches the conversion through the library's string classes.
 */
#include "core/osdep/text_conversion.h"

#include <gtest/gtest.h>

#include <string>

#include "core/tqm_string.h"

namespace osdep = kv::tqm::osdep;
namespace ex = kv::tqm::exception;
using kv::tqm::TqmString;
using kv::tqm::TqmWString;

namespace {

// The buffer belongs to r and is read up to its first zero, so it is copied before r goes, and
// text after an embedded zero would not be seen.
std::string narrow(const std::u16string& s, const char* converter = "") {
    auto r = osdep::WideToAnsi(s.data(), s.data() + s.size(), converter);
    return std::string(r.get());
}

std::u16string wide(const std::string& s, const char* converter = "") {
    auto r = osdep::AnsiToWide(s.data(), s.data() + s.size(), converter);
    return std::u16string(r.get());
}

}  // namespace

TEST(TextConversion, DefaultConverterRoundTripsEveryPlaneExactly) {
    struct Row {
        const char* name;
        std::u16string utf16;
        std::string utf8;
    };
    const Row rows[] = {
        {"ascii", u"C:/data/trace.tdb", "C:/data/trace.tdb"},
        {"euro", u"\u20AC", "\xE2\x82\xAC"},
        {"latin", u"Stra\u00DFe", "Stra\xC3\x9F" "e"},
        {"cjk", u"\u4E2D\u6587\u8DEF\u5F84", "\xE4\xB8\xAD\xE6\x96\x87\xE8\xB7\xAF\xE5\xBE\x84"},
        {"astral", u"\U0001F600x", "\xF0\x9F\x98\x80x"},
        {"mixed", u"a\u20AC\U00010348\u4E2D", "a\xE2\x82\xAC\xF0\x90\x8D\x88\xE4\xB8\xAD"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(narrow(r.utf16), r.utf8) << r.name;
        EXPECT_EQ(wide(r.utf8), r.utf16) << r.name;
    }
}

TEST(TextConversion, LongTextsAreNeverCut) {
    // 3 bytes per unit in UTF-8: more than twice the unit count
    std::u16string euros(5000, u'\u20AC');
    // 5000 units give 15000 bytes, where twice the unit count would be 10000. The last three bytes
    // are looked at to show that the final character is whole.
    const std::string utf8 = narrow(euros);
    ASSERT_EQ(utf8.size(), 15000u);
    EXPECT_EQ(utf8.substr(14997), "\xE2\x82\xAC");
    EXPECT_EQ(wide(utf8), euros);

    // a stateful code page whose escape sequences need more than 3 bytes per unit
    std::u16string kana;
    // Each pair switches character set twice: a 3-byte escape, 2 bytes for the kana, a 3-byte
    // escape back and 1 byte for 'a', so 9 bytes for 2 units. A hundred pairs come to about 900
    // bytes against the bound of 3 * 200 = 600.
    for (int i = 0; i < 100; ++i) kana += u"\u30A2a";
    const std::string jis = narrow(kana, "ISO-2022-JP");
    EXPECT_GT(jis.size(), 3 * kana.size());
    EXPECT_EQ(jis.substr(0, 5), "\x1B$B%\x22");
    EXPECT_EQ(wide(jis, "ISO-2022-JP"), kana);
}

TEST(TextConversion, UnrepresentableCharactersBecomeQuestionMarks) {
    EXPECT_EQ(narrow(u"\u03A9x", "ISO-8859-1"), "?x");
    EXPECT_EQ(narrow(u"a\u4E2Db", "windows-1252"), "a?b");
    // a lone surrogate is illegal UTF-16
    EXPECT_EQ(narrow(u"\xD800x"), "?x");
    EXPECT_EQ(narrow(u"x\xDC00"), "x?");
}

TEST(TextConversion, InvalidBytesBecomeU003FAndConversionGoesOn) {
    struct Row {
        const char* name;
        std::string bytes;
        std::u16string expected;
    };
    // The number of marks depends on how the bytes break off. A valid start cut short, E2 82,
    // counts as one error, while bytes that cannot belong together count singly: two for C0 AF,
    // three for ED A0 80. A letter that follows must come through unharmed.
    const Row rows[] = {
        {"never valid", "\xFF" "a", u"?a"},
        {"cut at the end", "a\xC3", u"a?"},
        {"cut inside", "\xE2\x82x", u"?x"},
        {"overlong", "\xC0\xAFz", u"??z"},
        {"encoded surrogate", "\xED\xA0\x80z", u"???z"},
        {"stray trail", "\x80\x80z", u"??z"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(wide(r.bytes), r.expected) << r.name;
    }
}

TEST(TextConversion, NamedCodePages) {
    // "windows-1252" opens with an ambiguous-alias warning, which is success
    EXPECT_EQ(narrow(u"\u20AC1", "windows-1252"), "\x80" "1");
    EXPECT_EQ(wide("\x80" "1", "windows-1252"), u"\u20AC1");
    EXPECT_EQ(wide("\xE9", "ISO-8859-1"), u"\u00E9");
    // two bytes per character at least: the result is sized from the minimum
    EXPECT_EQ(wide(std::string("a\0b\0", 4), "UTF-16LE"), u"ab");
}

TEST(TextConversion, RefusedConverterNames) {
    const std::u16string w = u"x";
    const std::string n = "x";
    struct Row {
        const char* converter;
        i32 wideToAnsiLine;
        i32 ansiToWideLine;
    };
    // Null and unknown names raise the same exception but differ in the number from line(): 103 in
    // both functions for null, 127 or 114 for the unknown name.
    const Row rows[] = {{nullptr, 103, 103}, {"no-such-cp", 127, 114}};
    for (const Row& r : rows) {
        try {
            osdep::WideToAnsi(w.data(), w.data() + 1, r.converter);
            ADD_FAILURE() << "no throw";
        } catch (const ex::InvalidLocale& e) {
            EXPECT_STREQ(e.what(), "Invalid locale.");
            EXPECT_STREQ(e.file(), "WideToAnsi");
            EXPECT_EQ(e.line(), r.wideToAnsiLine);
        }
        try {
            osdep::AnsiToWide(n.data(), n.data() + 1, r.converter);
            ADD_FAILURE() << "no throw";
        } catch (const ex::InvalidLocale& e) {
            EXPECT_STREQ(e.file(), "AnsiToWide");
            EXPECT_EQ(e.line(), r.ansiToWideLine);
        }
    }
}

TEST(TextConversion, EmptyAndNullInputs) {
    EXPECT_STREQ(osdep::WideToAnsi(nullptr, "").get(), "");
    EXPECT_STREQ(osdep::WideToAnsi(u"", "").get(), "");
    EXPECT_STREQ(osdep::WideToAnsi(u"\u20AC", "").get(), "\xE2\x82\xAC");
    EXPECT_EQ(osdep::AnsiToWide("", "", "")[0], 0);
    // A null source counts as empty even with a limit of 5, and the result is a terminated empty
    // buffer rather than a null pointer.
    EXPECT_EQ(osdep::AnsiToWide(nullptr, 5, "")[0], 0);
    EXPECT_EQ(osdep::AnsiToWide("abc", 0, "")[0], 0);
}

TEST(TextConversion, LengthLimitedAnsiToWide) {
    // The limit is an upper bound; the terminator after 3 bytes ends the text first.
    EXPECT_EQ(std::u16string(osdep::AnsiToWide("abc", 5, "").get()), u"abc");
    EXPECT_EQ(std::u16string(osdep::AnsiToWide("0123456789", 5, "").get()), u"01234");
    // a limit inside a sequence cuts the bytes, and the cut sequence is substituted
    EXPECT_EQ(std::u16string(osdep::AnsiToWide("a\xE2\x82\xAC", 3, "").get()), u"a?");
}

TEST(TextConversion, LibraryStringsConvertThroughTheDefaultConverter) {
    const TqmWString w(u"d:/\u20AC/\U0001F600");
    const TqmString n(w);
    EXPECT_STREQ(n.c_str(), "d:/\xE2\x82\xAC/\xF0\x9F\x98\x80");
    const TqmWString back(n.c_str());
    EXPECT_EQ(std::u16string(back.c_str(), back.length()), u"d:/\u20AC/\U0001F600");

    EXPECT_TRUE(TqmString(TqmWString(u"")).empty());
    // The cast picks the narrow constructor, since a bare nullptr could fit a wide one as well.
    EXPECT_TRUE(TqmWString(static_cast<const char*>(nullptr)).empty());
    EXPECT_TRUE(TqmWString("").empty());
}
