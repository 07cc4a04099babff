/*
 * Feeds trace URLs to the parser and checks the elements, type numbers and delimiters it collects.
 * The main table flattens each parse into one line of text through describe and narrow, so a row
 * is just a URL and its expected string. The other cases read the component list, the lookup rule
 * and the iterator directly. A parser has to run parse before its components mean anything, and
 * its lookup answers change with what it has collected so far.
 */
#include "storage/trace_url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using quorlan::UrlParser;

// Keeps ASCII and turns each other UTF-16 unit into one '?', so a character stored as a surrogate
// pair shows as two.
std::string narrow(std::u16string_view s) {
    std::string out;
    for (char16_t c : s) out += c < 128 ? static_cast<char>(c) : '?';
    return out;
}

// "name:type name:type ..." of a parse, or "fails" with the components collected so far.
std::string describe(const char16_t* url) {
    UrlParser parser(url);
    bool ok = parser.parse(true);
    // "fails" is not empty, so a space precedes the first component after it. A successful parse
    // with no element gives "", which stays distinct from a failure.
    std::string out = ok ? "" : "fails";
    for (const auto& c : parser.componentList()) {
        if (!out.empty()) out += ' ';
        out += narrow(c.name.view()) + ":" + std::to_string(c.type);
    }
    return out;
}

TEST(TraceUrl, ElementsAndTypes) {
    struct Row {
        const char16_t* url;
        const char* expected;
    };
    // The type depends on the delimiters on both sides and on the position. In \\M\P\F\O.V, P
    // directly follows the machine and has a backslash after it, so it is 2; F is a later step
    // before a backslash, so 4; O stands before a dot, so 5; V ends the URL, so 7. In \\M\P.V the
    // dot after P makes it 5 instead of 2.
    const Row rows[] = {
        {u"\\\\M", "M:1"},
        {u"\\\\M\\", "M:1"},
        {u"\\\\M\\V", "M:1 V:7"},
        {u"\\\\M\\P\\F\\O.V", "M:1 P:2 F:4 O:5 V:7"},
        {u"\\\\m\\p\\f\\o.v", "m:1 p:2 f:4 o:5 v:7"},
        {u"\\\\M\\P\\F\\G\\O.S.V", "M:1 P:2 F:4 G:4 O:5 S:6 V:7"},
        {u"\\\\M\\P\\F\\G\\O.V", "M:1 P:2 F:4 G:4 O:5 V:7"},
        {u"\\\\M\\P.V", "M:1 P:5 V:7"},
        {u"\\\\M\\P\\F", "M:1 P:2 F:7"},
        {u"\\\\M\\P\\..\\F", "M:1 P:2"},
        {u"\\\\M\\P\\F\\O.", "M:1 P:2 F:4 O:5"},  // a final "." is a delimiter
        {u"\\\\M\\P\\", "M:1 P:2"},
        {u"\\\\M.V", "M.V:1"},  // a machine name keeps its dots
        {u"\\\\M.", "fails"},    // ...but a final "." is a delimiter, and none may follow a machine
        {u"\\\\M.x\\", "M.x:1"},
        {u"M\\P", "fails"},  // no machine delimiter
        {u"\\\\", ""},       // the root: no element
        {u"", ""},
        {u"\\\\\\x", ""},
        {u"\\\\M\\'a.b'.c", "M:1 'a.b':5 c:7"},
        {u"\\\\.\\P\\V", ".:1 P:2 V:7"},
        {u"\\\\M\\P\\V'x", "fails M:1 P:2"},
        {u"\\\\M\\P.S.V", "M:1 P:5 S:6 V:7"},
        {u"\\\\M\\P\\O.'x.y'", "M:1 P:2 O:5 'x.y':7"},
        {u"\\\\M\\P\\F\\.", "M:1 P:2 F:4"},
        {u"\\\\M\\P\\..", "M:1 P:2"},
        {u"\\\\M\\P\\O..V", "M:1 P:2 O:5"},  // stops at the ".." that is no step
        {u"\\\\10.0.0.1\\P\\V", "10.0.0.1:1 P:2 V:7"},
        {u"\\\\10.0.0.1\\P.A", "10.0.0.1:1 P:5 A:7"},
        {u"\\\\plant.example\\P\\F\\O.V", "plant.example:1 P:2 F:4 O:5 V:7"},
        {u"\\\\ M\\P", ""},                  // no machine name may begin with a blank
        {u"\\\\M\\P\\V\r", "fails M:1 P:2"},
    };
    for (const Row& r : rows) EXPECT_EQ(describe(r.url), r.expected) << narrow(r.url);
}

TEST(TraceUrl, PrefixIsTheDelimiterBefore) {
    UrlParser parser(u"\\\\M\\P\\O.V");
    ASSERT_TRUE(parser.parse(true));
    const auto& c = parser.componentList();
    // Stops the test here on a wrong count, because the indexing below would otherwise read past
    // the list.
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0].prefix.view(), u"\\\\");
    EXPECT_EQ(c[1].prefix.view(), u"\\");
    EXPECT_EQ(c[2].prefix.view(), u"\\");
    EXPECT_EQ(c[3].prefix.view(), u".");
}

TEST(TraceUrl, LookupTypeAndProcessRule) {
    UrlParser parser(u"\\\\M");
    EXPECT_EQ(parser.lookupType(u"\\", u"\\"), 4);  // nothing collected yet
    ASSERT_TRUE(parser.parse(true));
    EXPECT_EQ(parser.lookupType(u"\\", u"\\"), 2);  // right after the lone machine
    EXPECT_EQ(parser.lookupType(u"\\", u"."), 5);
    // 0 is the answer when no rule fits the pair of delimiters.
    EXPECT_EQ(parser.lookupType(u".", u"\\"), 0);
    quorlan::UrlTransition row{u"\\", u"", 7};
    EXPECT_EQ(row.match(u"\\", u""), 7);
    EXPECT_EQ(row.match(u"\\", u"."), 0);
}

TEST(TraceUrl, LastPathElement) {
    EXPECT_EQ(quorlan::lastPathElement(u"\\\\M\\P\\F\\O.V").view(), u"V");
    EXPECT_EQ(quorlan::lastPathElement(u"\\\\M\\P\\F\\").view(), u"F");
    EXPECT_EQ(quorlan::lastPathElement(u"\\\\M.V").view(), u"M.V");
    // The parse collects M and P before the open quote makes it fail, yet the result is empty and
    // not P.
    EXPECT_TRUE(quorlan::lastPathElement(u"\\\\M\\P\\V'x").empty());
    EXPECT_TRUE(quorlan::lastPathElement(u"\\\\").empty());
}

TEST(TraceUrl, CompareNoCase) {
    EXPECT_EQ(quorlan::compareNoCase(u"abc", u"ABC"), 0);
    EXPECT_LT(quorlan::compareNoCase(u"ab", u"ABC"), 0);
    EXPECT_GT(quorlan::compareNoCase(u"b", u"ABC"), 0);
    // '_' is 0x5F, between 'A' (0x41) and 'a' (0x61): folding to upper case would reverse this
    // order.
    EXPECT_LT(quorlan::compareNoCase(u"_", u"a"), 0);  // folded to lower case
}

TEST(TraceUrl, ComponentIterator) {
    UrlParser parser(u"\\\\M\\P\\V");
    ASSERT_TRUE(parser.parse(true));
    auto* it = parser.components();
    EXPECT_EQ(it->Count(), 3u);
    std::string names;
    while (it->HasNext()) names += narrow(it->Next()->name.view());
    EXPECT_EQ(names, "MPV");
    EXPECT_EQ(it->Next(), nullptr);
    EXPECT_FALSE(it->HasNext());
    it->Reset();
    ASSERT_TRUE(it->HasNext());
    EXPECT_EQ(it->Next()->name.view(), u"M");

    // Starts as a non-null value, so the check below proves that a refused query clears the
    // pointer.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(it->QueryInterface(quorlan::IID_INodeIterator, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(it->QueryInterface(quorlan::IID_IComponentIterator, &out), S_OK);
    EXPECT_EQ(out, it);
    EXPECT_EQ(it->Release(), 1u);  // the reference QueryInterface added
    // Gives up the reference that components() handed out; the iterator must not be used after
    // this.
    EXPECT_EQ(it->Release(), 0u);
}

}  // namespace
