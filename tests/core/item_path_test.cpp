/*
 * Checks the item path functions: parsing a path and cutting out its item part, turning parse
 * codes into results, unquoting names, finding components, comparing paths, and making the folders
 * that a file path needs. Most tests walk a table of rows and label a failure with the path passed
 * through narrow(). The comparison is tested in three stages: fixed examples, the ordering laws
 * over a generated corpus, and a real map keyed by it. The folder tests work below a temporary
 * folder and also check that the working directory stays as it was.
 */
#include "core/item_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

// A null result becomes visible text, so a row that fails to parse shows up as a mismatch instead
// of building a string from a null pointer.
std::u16string str(const std::unique_ptr<wchar16[]>& p) { return p ? std::u16string(p.get()) : u"<null>"; }

// For failure messages only: a unit of 128 or above becomes '?', so different paths can give the
// same text.
std::string narrow(std::u16string_view s) {
    std::string out;
    for (char16_t c : s) out += c < 128 ? static_cast<char>(c) : '?';
    return out;
}

// Gives 1, 0 or -1: for -39 it is 0 - 1 = -1.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(ItemPath, ItemPartOfPathsThatParse) {
    struct Row {
        const char16_t* path;
        const char16_t* item;
    };
    // The computer and process parts and the leading ".." steps are dropped, and the rest is
    // returned as written, quotes included: "\\host\proc\a.b\c" leaves "a.b\c", while "'it''s'"
    // keeps its doubled apostrophe.
    const Row rows[] = {
        {u"\\\\host\\proc\\a.b\\c", u"a.b\\c"},
        {u"\\\\.\\proc\\x", u"x"},
        {u"\\..\\a", u"a"},
        {u"\\a\\b", u"a\\b"},
        {u"a", u"a"},
        {u"..\\..\\a.b", u"a.b"},
        {u"a.", u"a."},
        {u"'a.b'.c", u"'a.b'.c"},
        {u"'it''s'", u"'it''s'"},
        {u"\\\\h.x.y\\P_1\\a", u"a"},  // a dotted computer name
    };
    for (const Row& r : rows) {
        EXPECT_EQ(str(GetItemPart(r.path)), std::u16string(r.item)) << narrow(r.path);
    }
    EXPECT_EQ(GetItemPart(nullptr), nullptr);
}

// Which parser a row is given to: the whole path (the form chosen by its first units) or
// one of the form parsers directly, which check their own start.
enum Form { Whole, Remote, LocalMachine, Absolute, Quoted };

// Only the whole-path parser fills in item; the form parsers are called for their code alone and
// get null outputs. The -1 after the switch is a code that no row expects.
int parseAs(Form form, std::u16string_view path, std::u16string_view* item) {
    const wchar16* p = path.data();
    const wchar16* end = p + path.size();
    switch (form) {
    case Whole: return ParseItemPath(path, item);
    case Remote: return ParseRemoteItemPath(p, end, nullptr, nullptr);
    case LocalMachine: return ParseLocalMachineItemPath(p, end, nullptr, nullptr);
    case Absolute: return ParseAbsoluteItemPath(p, end, nullptr, nullptr);
    case Quoted: return ParseQuotedName(p, end, nullptr, nullptr);
    }
    return -1;
}

// Every parse code and result of paths that do not parse.
TEST(ItemPath, ParseCodesOfPathsThatDoNotParse) {
    struct Row {
        Form form;
        const char16_t* path;
        int code;
        HRESULT result;
    };
    // The code tells where parsing stopped. A path that ends before its item gives 2, with or
    // without a computer. A bad computer name gives 7 ("ho st") or 13 when it starts with a blank,
    // and a bad process name gives 9 ("1p", "p-x"). An empty part or a misplaced ".." gives 8, as
    // in "a..b". A form parser whose start does not fit gives 6 or 10: the local machine parser
    // answers 10 to "\\host\p\x", which names another computer.
    const Row rows[] = {
        {Whole, u"", 2, WxCode(0x8ABC0027u)},
        {Whole, u"\\\\", 3, WxCode(0x8ABC0022u)},
        {Whole, u"\\\\\\x", 5, WxCode(0x8ABC0101u)},
        {Whole, u"\\\\host", 4, WxCode(0x8ABC0025u)},
        {Whole, u"\\\\host\\1p\\x", 9, WxCode(0x8ABC0026u)},
        {Whole, u"\\\\host\\proc", 2, WxCode(0x8ABC0027u)},
        {Whole, u"\\\\host\\\\proc\\x", 8, WxCode(0x8ABC0102u)},
        {Whole, u"a..b", 8, WxCode(0x8ABC0102u)},
        {Whole, u"\\\\host\\proc\\..\\x", 8, WxCode(0x8ABC0102u)},
        {Whole, u"\\..\\..\\x", 8, WxCode(0x8ABC0102u)},
        {Whole, u".x", 11, WxCode(0x8ABC0028u)},
        {Whole, u"'abc", 14, WxCode(0x8ABC0104u)},
        {Whole, u"a\\\\b", 8, WxCode(0x8ABC0102u)},
        {Whole, u"a\\", 12, WxCode(0x8ABC0030u)},
        {Whole, u"\\\\ host\\p\\x", 13, WxCode(0x8ABC0023u)},
        {Whole, u"\\\\ho st\\p\\x", 7, WxCode(0x8ABC0024u)},
        {Whole, u"\\\\host\\", 4, WxCode(0x8ABC0025u)},
        {Whole, u"\\\\host\\p-x\\y", 9, WxCode(0x8ABC0026u)},
        {Whole, u"\\\\.x\\p\\y", 7, WxCode(0x8ABC0024u)},
        {Whole, u"\\\\.\\p\\..\\y", 8, WxCode(0x8ABC0102u)},
        {Whole, u"\\\\.\\p\\a'b", 11, WxCode(0x8ABC0028u)},
        {Whole, u"ab'c", 11, WxCode(0x8ABC0028u)},
        {Whole, u"'a'b", 11, WxCode(0x8ABC0028u)},
        {Whole, u"\\.x", 11, WxCode(0x8ABC0028u)},
        {Whole, u"\\.", 11, WxCode(0x8ABC0028u)},
        {Whole, u"\\", 2, WxCode(0x8ABC0027u)},
        {Whole, u"\\.\\x", 11, WxCode(0x8ABC0028u)},
        {Whole, u"..\\\\x", 8, WxCode(0x8ABC0102u)},
        {Whole, u"a\r", 11, WxCode(0x8ABC0028u)},
        {Remote, u"a\\b", 6, WxCode(0x8ABC0100u)},
        {LocalMachine, u"a\\b", 6, WxCode(0x8ABC0100u)},
        {Absolute, u"a\\b", 10, WxCode(0x8ABC0103u)},
        {LocalMachine, u"\\\\host\\p\\x", 10, WxCode(0x8ABC0103u)},
        {LocalMachine, u"\\\\", 10, WxCode(0x8ABC0103u)},
        {Quoted, u"abc", 1, E_FAIL},
    };
    for (const Row& r : rows) {
        std::u16string_view item;
        int code = parseAs(r.form, r.path, &item);
        EXPECT_EQ(code, r.code) << narrow(r.path) << " form " << r.form;
        EXPECT_EQ(ItemPathResult(code), r.result) << narrow(r.path);
        // The form rows are left out because a path that one form refuses can be good as a whole,
        // such as "\\host\p\x".
        if (r.form == Whole) {
            EXPECT_EQ(GetItemPart(r.path), nullptr) << narrow(r.path);
        }
    }
}

TEST(ItemPath, ResultOfEveryCode) {
    // The index is the parse code, so the order matters: the entry at index 2 is the result of
    // code 2. A new code needs an entry here and a higher bound in the loop and in the check after
    // it.
    const HRESULT expected[] = {0,
                                E_FAIL,
                                WxCode(0x8ABC0027u),
                                WxCode(0x8ABC0022u),
                                WxCode(0x8ABC0025u),
                                WxCode(0x8ABC0101u),
                                WxCode(0x8ABC0100u),
                                WxCode(0x8ABC0024u),
                                WxCode(0x8ABC0102u),
                                WxCode(0x8ABC0026u),
                                WxCode(0x8ABC0103u),
                                WxCode(0x8ABC0028u),
                                WxCode(0x8ABC0030u),
                                WxCode(0x8ABC0023u),
                                WxCode(0x8ABC0104u)};
    for (int code = 0; code < 15; ++code) EXPECT_EQ(ItemPathResult(code), expected[code]) << code;
    // Codes just outside the table on either side give the general failure, the same as code 1.
    EXPECT_EQ(ItemPathResult(15), E_FAIL);
    EXPECT_EQ(ItemPathResult(-1), E_FAIL);
}

TEST(ItemPath, UnquoteItemName) {
    struct Row {
        std::u16string in;
        std::u16string out;
    };
    // Quotes are removed wherever they stand, not only around the whole name: "'a.b'.c" gives
    // "a.b.c". Inside quotes a doubled apostrophe stands for one, so "''''" is an outer pair
    // around a single "'". A quote left open is accepted, and "'open" gives "open".
    const Row rows[] = {
        {u"'it''s'", u"it's"}, {u"plain", u"plain"}, {u"'a.b'.c", u"a.b.c"},
        {u"'open", u"open"},   {u"''''", u"'"},      {u"", u""},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(str(UnquoteItemName(r.in.data(), static_cast<int>(r.in.size()))), r.out)
            << narrow(r.in);
    }
    // Only the n units given are read.
    EXPECT_EQ(str(UnquoteItemName(u"abcdef", 3)), u"abc");
}

TEST(ItemPath, Duplicates) {
    EXPECT_EQ(str(DuplicateWideString(u"w\u00e9")), u"w\u00e9");
    // Null stays null in both duplicators, so an absent string does not turn into an empty one.
    EXPECT_EQ(DuplicateWideString(nullptr), nullptr);
    EXPECT_STREQ(DuplicateString("abc").get(), "abc");
    EXPECT_EQ(DuplicateString(nullptr), nullptr);
}

TEST(ItemPath, FindItemPathComponent) {
    struct Row {
        std::u16string text;
        bool first;
        const char16_t* component;  // null: no component
    };
    // Dots separate item names but belong to a computer name: ".abc.d" gives "abc", while
    // "\\h.d.e\p" gives all of "h.d.e". A final dot with nothing behind it stays in the component,
    // so ".abc." gives "abc.". Quotes shield a backslash and are kept, so "\'a\b'\c" gives
    // "'a\b'".
    const Row rows[] = {
        {u"\\\\srv\\x", true, u"srv"},
        {u"\\\\srv\\x", false, u"srv"},  // "\\" makes it a computer part anyway
        {u"\\..\\y", false, u".."},
        {u"..", false, u".."},
        {u"..x", false, nullptr},
        {u".abc.", false, u"abc."},
        {u".abc.d", false, u"abc"},
        {u"\\\\\\x", true, nullptr},
        {u"\\\\.\\p", true, u"."},
        {u"\\\\h.d.e\\p", true, u"h.d.e"},
        {u"\\'a\\b'\\c", false, u"'a\\b'"},
        {u"\\", false, nullptr},
        {u"", true, nullptr},
        {u"\\\\", true, nullptr},
        {u"M\\P", true, u"M"},
    };
    for (const Row& r : rows) {
        // Both pointers lead into r.text and nothing is copied, so they hold only as long as that
        // string does.
        const wchar16 *b = nullptr, *e = nullptr;
        FindItemPathComponent(r.text, &b, &e, r.first);
        if (!r.component) {
            EXPECT_EQ(b, e) << narrow(r.text);
            // Without a component both pointers stand at the end of the text, not at null, so the
            // range is empty but still valid.
            EXPECT_EQ(b, r.text.data() + r.text.size()) << narrow(r.text);
        } else {
            EXPECT_EQ(std::u16string(b, e), r.component) << narrow(r.text);
        }
    }
}

TEST(ItemPath, CompareItemPathsExamples) {
    struct Row {
        const char16_t* a;
        const char16_t* b;
        int expected;
    };
    // Exact values are expected, not just signs. In "a" against "'a'" the opening quote is skipped
    // and the letters match; the closing quote comes straight after a skip, so it is compared with
    // the end of the other side: 0 - 39 = -39. For "_" against "A" the letter is folded first: 95
    // - 97 = -2.
    const Row rows[] = {
        {u"\\\\Host\\P\\A.b", u"\\\\host\\p\\a.B", 0},
        {u"x\\'ab'", u"x\\'AB'", 0},
        {u"\\\\h\\p\\a", u"\\\\h\\p\\a.b", -1},
        {u"a", u"b", -1},
        {u"a", u"'a'", -39},
        {u"_", u"a", '_' - 'a'},  // letters fold to lower case, so "_" sorts first
        {u"_", u"A", '_' - 'a'},
        {u"a.b", u"a\\b", 0},  // the separators are not compared
        {u"", u"", 0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(CompareItemPaths(r.a, r.b), r.expected) << narrow(r.a) << " vs " << narrow(r.b);
        // With the arguments swapped only the sign has to turn round, which is what an ordered
        // container depends on.
        EXPECT_EQ(sign(CompareItemPaths(r.b, r.a)), -sign(r.expected));
    }
}

TEST(ItemPath, CompareItemNamesSkipsQuotes) {
    // A side skips an apostrophe unless it skipped one in the step before, so "''" counts
    // once and the apostrophe right after a skipped one is compared.
    struct Row {
        std::u16string a;
        std::u16string b;
        int expected;
    };
    // In the second row both sides skip one apostrophe after "it". The left side then stands on
    // the second of its pair and the right side on "S", which folds to "s": 39 - 115 = -76. In
    // "ab" against "abc" the shorter side counts as 0 at its end, which gives -99.
    const Row rows[] = {
        {u"'it''s'", u"IT''S", 0},
        {u"'it''s'", u"IT'S", '\'' - 's'},
        {u"a", u"'a'", -'\''},
        {u"'ab'", u"AB", 0},
        {u"ab", u"abc", -'c'},
        {u"", u"", 0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(CompareItemNames(r.a.data(), r.a.data() + r.a.size(), r.b.data(),
                                   r.b.data() + r.b.size()),
                  r.expected)
            << narrow(r.a) << " vs " << narrow(r.b);
    }
}

// The map of real-time items is keyed by CompareItemPaths: a broken strict weak order
// corrupts it silently, so the three laws are checked over a varied corpus.
std::vector<std::u16string> pathCorpus() {
    // The characters "[", "_" and "`" lie between the upper and the lower case letters, so their
    // place in the order depends on the direction of folding. Malformed paths such as "a..b" are
    // included because the order must hold for any text, parsed or not.
    std::vector<std::u16string> out = {
        u"",          u"a",         u"A",         u"b",         u"'a'",       u"''",
        u"'''",       u"a'",        u"_",         u"a.",        u"a.b",       u"a\\b",
        u"A.B",       u"\\\\h\\p\\a", u"\\\\H\\p\\a.b", u"\\\\.\\p\\a", u"\\..\\a", u"..\\a",
        u"a..b",      u"\\\\\\x",   u"'it''s'",   u"it's",      u"ab",        u"a\\b\\c",
        u"'a.b'.c",   u"z",         u"[",         u"`",         u"\u00e9",    u"\\\\h.d\\q",
    };
    // The fixed seed gives the same corpus on each run, so a failure can be repeated.
    std::mt19937 rng(1234);
    const char16_t alphabet[] = {u'a', u'B', u'\\', u'.', u'\'', u'_', u'z', u'1'};
    for (int i = 0; i < 220; ++i) {
        std::u16string s;
        if (rng() % 3 == 0) s = u"\\\\";
        // Up to six units drawn mostly from separators, quotes and letters in both cases, to get
        // many short, nearly equal paths. The modulus 8 below has to match the size of the
        // alphabet.
        int n = static_cast<int>(rng() % 7);
        for (int k = 0; k < n; ++k) s += alphabet[rng() % 8];
        out.push_back(s);
    }
    return out;
}

TEST(ItemPath, CompareItemPathsIsAStrictWeakOrder) {
    const auto corpus = pathCorpus();
    const std::size_t n = corpus.size();
    // The 250 paths make 62,500 pairs but over 15 million triples, so each pair is compared once
    // and the triple loop reads the stored signs.
    std::vector<int> cmp(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) cmp[i * n + j] = sign(CompareItemPaths(corpus[i], corpus[j]));
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(cmp[i * n + i], 0) << narrow(corpus[i]);
        for (std::size_t j = 0; j < n; ++j) {
            ASSERT_EQ(cmp[i * n + j], -cmp[j * n + i]) << narrow(corpus[i]) << " / " << narrow(corpus[j]);
            for (std::size_t k = 0; k < n; ++k) {
                int ij = cmp[i * n + j], jk = cmp[j * n + k], ik = cmp[i * n + k];
                // Transitivity of "less" and of "equivalent".
                bool ok = true;
                // Two equivalences must give an equivalence, and any "less" among the two steps
                // must give "less": with ij = 0 and jk = -1, ik has to be -1. Triples with a
                // positive step need no check of their own, since the sign symmetry asserted above
                // turns them into ones that are covered.
                if (ij <= 0 && jk <= 0) ok = (ij == 0 && jk == 0) ? ik == 0 : ik < 0;
                ASSERT_TRUE(ok) << narrow(corpus[i]) << " / " << narrow(corpus[j]) << " / "
                                << narrow(corpus[k]);
            }
        }
    }
}

TEST(ItemPath, MapKeyedByCompareItemPathsFindsEveryKey) {
    struct Less {
        bool operator()(const std::u16string& a, const std::u16string& b) const {
            return CompareItemPaths(a, b) < 0;
        }
    };
    std::map<std::u16string, int, Less> map;
    std::mt19937 rng(99);
    std::vector<std::u16string> keys;
    for (int i = 0; i < 1000; ++i) {
        std::u16string s = u"\\\\h" + std::u16string(1, char16_t(u'a' + rng() % 3)) + u"\\p\\";
        int parts = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < parts; ++k) {
            if (k) s += (rng() % 2) ? u'.' : u'\\';
            s += char16_t(u'a' + rng() % 26);
            if (rng() % 4 == 0) s += char16_t(u'A' + rng() % 26);
        }
        keys.push_back(s);
        // emplace keeps the first entry when an equivalent key is already there. As separators and
        // letter case do not count, "a.b" and "a\B" share one entry, and the map can end up with
        // fewer than 1000.
        map.emplace(s, i);
    }
    for (const auto& k : keys) {
        auto it = map.find(k);
        ASSERT_NE(it, map.end()) << narrow(k);
        // The stored key may be spelled differently from k, so the two are compared by the map's
        // own order and not with ==.
        EXPECT_EQ(CompareItemPaths(it->first, k), 0);
        // Another letter case finds the same entry.
        std::u16string upper = k;
        for (auto& c : upper)
            if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
        EXPECT_EQ(map.find(upper), it);
    }
    // Walks the finished map in its own order; an entry filed in the wrong place by an
    // inconsistent comparison would break the sequence.
    EXPECT_TRUE(std::is_sorted(map.begin(), map.end(), [](const auto& x, const auto& y) {
        return CompareItemPaths(x.first, y.first) < 0;
    }));
}

std::string cwd() {
    char buf[4096];
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// False for a missing path as well as for a plain file, so the checks below cannot take one for a
// folder.
bool isDir(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(CreateDirectoriesForPath, MakesNestedFoldersWithoutChangingTheWorkingDirectory) {
    wxtest::TempDir dir;
    const std::string before = cwd();
    // The last part is the file's name: the folders before it are made, but "f.dat" itself is not,
    // as the checks below show.
    EXPECT_TRUE(CreateDirectoriesForPath((dir.path() + "/d1/d2/f.dat").c_str(), true));
    EXPECT_TRUE(isDir(dir.path() + "/d1/d2"));
    EXPECT_FALSE(isDir(dir.path() + "/d1/d2/f.dat"));
    EXPECT_EQ(cwd(), before);
    // Existing folders are fine.
    EXPECT_TRUE(CreateDirectoriesForPath((dir.path() + "/d1/d2/g.dat").c_str(), false));
    // A bare file name has no folder part, so there is nothing to make and the call succeeds even
    // with creation switched off.
    EXPECT_TRUE(CreateDirectoriesForPath("bare.dat", false));
}

TEST(CreateDirectoriesForPath, FailsWhereAFolderIsMissingOrAFileIsInTheWay) {
    wxtest::TempDir dir;
    // With false the folders must already exist; the call fails and leaves nothing behind, not
    // even the first level.
    EXPECT_FALSE(CreateDirectoriesForPath((dir.path() + "/d1/d2/f.dat").c_str(), false));
    EXPECT_FALSE(isDir(dir.path() + "/d1"));
    wxtest::writeFile(dir.file("plain"), "x");
    // "plain" is a file, so no folder can be made below it even with creation allowed.
    EXPECT_FALSE(CreateDirectoriesForPath((dir.path() + "/plain/d/f.dat").c_str(), true));
    EXPECT_FALSE(CreateDirectoriesForPath(nullptr, true));
}

TEST(CreateDirectoriesForPath, ThreadsOnOverlappingPathsAllSucceed) {
    wxtest::TempDir dir;
    const std::string before = cwd();
    std::vector<std::thread> threads;
    // One int per thread, so each writes its own element without a lock. A vector<bool> would pack
    // the flags together, and those writes would race.
    std::vector<int> ok(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // t % 2 puts two threads on each of c0 and c1, and all four share "a/b". A thread that
            // finds a folder just made by another has to treat it as success.
            std::string p = dir.path() + "/a/b/c" + std::to_string(t % 2) + "/d/f.dat";
            ok[t] = CreateDirectoriesForPath(p.c_str(), true);
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_TRUE(ok[t]) << t;
    EXPECT_TRUE(isDir(dir.path() + "/a/b/c0/d"));
    EXPECT_TRUE(isDir(dir.path() + "/a/b/c1/d"));
    // The working directory is shared by all threads, so a function that moved through the folders
    // with chdir would disturb the others and could leave it changed.
    EXPECT_EQ(cwd(), before);
}

}  // namespace
