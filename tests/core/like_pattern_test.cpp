#include <gtest/gtest.h>

#include <string>

#include "core/like_pattern.h"

namespace {

struct Case {
    const char16_t* pattern;
    const char16_t* text;
    bool match;
};

TEST(MatchLikePattern, Table) {
    const Case cases[] = {
        {u"AB*", u"abc", true},
        {u"a?c", u"ac", false},
        {u"a?c", u"abc", true},
        {u"#*", u"7 up", true},
        {u"#*", u"x7", false},
        {u"[a-c]x", u"BX", true},
        {u"[!a-c]x", u"bx", false},
        {u"[!a-c]x", u"dx", true},
        {u"*", u"", true},
        {u"", u"", true},
        {u"", u"a", false},
        {u"a", u"", false},
        {u"?", u"", false},
        {u"[a-", u"a", false},
        {u"[ab", u"a", false},
        {u"[a-]", u"a", false},
        {u"*[a-", u"aaa", false},
        {u"[-c]", u"\x01", true},  // a range opening the set starts at 0
        {u"[-c]", u"C", true},
        {u"[-c]", u"d", false},
        {u"[]x", u"x", false},     // an empty set never matches
        {u"[]x", u"ax", false},
        {u"[!]x", u"ax", true},    // an empty inverted set matches any one character
        {u"[!]", u"", false},
        {u"[a-c-e]", u"d", true},  // the second range starts where the first ended
        {u"[a-c-e]", u"f", false},
        {u"[xyz]", u"Y", true},
        {u"a[*]b", u"a*b", true},  // inside a set '*' is a plain member
        {u"a[*]b", u"axb", false},
        {u"Plant\\Area1*", u"plant\\area12\\pump", true},
        {u"Plant.Area", u"plantXarea", false},
        {u"*pump*", u"Main PUMP 3", true},
        {u"*pump", u"pumpx", false},
        {u"*a*b", u"aXaYb", true},
        {u"*a*b", u"aXaYbZ", false},
        {u"**?", u"q", true},
        {u"a*", u"a", true},
        {u"*b*", u"abc", true},
        {u"[A-C]##*", u"b12-x", true},
        {u"[A-C]##*", u"b1x", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MatchLikePattern(c.pattern, c.text), c.match)
            << "pattern " << std::u16string(c.pattern).size() << " units, case index "
            << (&c - cases);
    }
}

TEST(MatchLikePattern, NullArguments) {
    EXPECT_FALSE(MatchLikePattern(u"*", nullptr));
    EXPECT_FALSE(MatchLikePattern(nullptr, nullptr));
    EXPECT_TRUE(MatchLikePattern(nullptr, u"anything"));
    EXPECT_TRUE(MatchLikePattern(nullptr, u""));
}

// A hostile filter from a client: many stars against a long text that nearly matches.
// A matcher that tries the rest of the pattern at every position recursively takes
// exponential time (and deep recursion) here; this one finishes at once.
TEST(MatchLikePattern, HostilePatternStaysBounded) {
    std::u16string text(20000, u'a');
    std::u16string pattern;
    for (int i = 0; i < 200; ++i) pattern += u"*a";
    pattern += u"*b";
    EXPECT_FALSE(MatchLikePattern(pattern.c_str(), text.c_str()));
    text.back() = u'b';
    EXPECT_TRUE(MatchLikePattern(pattern.c_str(), text.c_str()));
}

}  // namespace
