/*
 * Runs a table of UTF-16 inputs through a strict conversion and a display one. Well-formed text
 * must give the same bytes from both, while an unpaired surrogate makes the strict one fail and
 * the display one put U+FFFD in its place.
 */
#include "platform/os/utf8.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, ExactAndShownForms) {
    struct Case {
        std::u16string in;
        bool exact;       // Utf16ToUtf8 succeeds
        std::string out;  // its result, or the shown form when it fails
    } cases[] = {
        {u"", true, ""},
        {u"abc/D", true, "abc/D"},
        {u"\u00E9", true, "\xC3\xA9"},
        {u"\u20AC", true, "\xE2\x82\xAC"},
        {u"\u6F22\u5B57", true, "\xE6\xBC\xA2\xE5\xAD\x97"},
        {u"\U0001F600", true, "\xF0\x9F\x98\x80"},
        {u"\uFFFF", true, "\xEF\xBF\xBF"},
        {std::u16string(u"a\0b", 3), true, std::string("a\0b", 3)},
        {std::u16string(1, char16_t(0xD83D)) + u"x", false, "\xEF\xBF\xBDx"},   // lone high
        {u"x" + std::u16string(1, char16_t(0xDE00)), false, "x\xEF\xBF\xBD"},   // lone low
        {std::u16string(1, char16_t(0xD83D)), false, "\xEF\xBF\xBD"},           // high at the end
    };
    for (const auto& c : cases) {
        // Starts non-empty, so the check for "" after a failure proves that the call cleared the
        // output instead of leaving it alone.
        std::string out = "stale";
        EXPECT_EQ(wxos::Utf16ToUtf8(c.in, out), c.exact);
        if (c.exact) {
            EXPECT_EQ(out, c.out);
            EXPECT_EQ(wxos::Utf16ToUtf8Shown(c.in), c.out);
        } else {
            EXPECT_EQ(out, "");
            EXPECT_EQ(wxos::Utf16ToUtf8Shown(c.in), c.out);
        }
    }
}

}  // namespace
