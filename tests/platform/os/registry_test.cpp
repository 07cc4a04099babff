/*
 * Exercises the registry calls against a tree of keys stored on disk below a state root, where a
 * key's values sit in a text file named .values. Some tests write through the calls and compare
 * the file, others plant a file and read it through the calls, so the format is fixed in both
 * directions. The Registry fixture opens one key for its tests, while the process tests fork
 * children that work on a shared key and report by exit code. The last test covers expansion of
 * environment variables in text.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/os/debug_output.h"
#include "platform/os/registry.h"
#include "platform/os/registry_values.h"
#include "tests/support/temp_dir.h"

using namespace wxos;

namespace {

const u8* bytes(const char* s) { return reinterpret_cast<const u8*>(s); }
// The pointer is valid only while the string lives. A temporary passed inside a call lasts until
// that call has returned, which is enough here. Sizes are passed separately, so embedded NULs
// survive.
const u8* bytes(const std::string& s) { return reinterpret_cast<const u8*>(s.data()); }

// rel is the path on disk, with forward slashes and the spelling the key was first created with.
std::string keyDir(const wxtest::ScopedStateRoot& root, const std::string& rel) {
    return root.path() + "/registry/HKEY_LOCAL_MACHINE/" + rel;
}

// Reads a value whole; "" with rc set otherwise.
std::string query(HKEY key, const char* name, i32* rc = nullptr, u32* typeOut = nullptr) {
    u32 size = 0, type = 0;
    // A null buffer asks for the size alone; the second call then fetches the data into a string
    // of that size.
    i32 r = RegQueryValueExA(key, name, nullptr, &type, nullptr, &size);
    if (r == 0) {
        std::string data(size, '\0');
        r = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<u8*>(data.data()), &size);
        if (rc) *rc = r;
        if (typeOut) *typeOut = type;
        // A text value keeps its terminating NUL, so expected strings are built with an explicit
        // length, such as std::string("20\0", 3).
        return r == 0 ? data.substr(0, size) : "";
    }
    if (rc) *rc = r;
    return "";
}

class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmora\\Quorlan\\IELogger", 0, KEY_ALL_ACCESS,
                                  &key_, nullptr),
                  0);
    }
    void TearDown() override {
        // A test that closes key_ itself sets it to null, so it is not closed twice.
        if (key_) RegCloseKey(key_);
    }
    // TearDown runs before the members are destroyed, so key_ is closed while its root still
    // exists.
    wxtest::ScopedStateRoot root_;
    HKEY key_ = nullptr;
};

}  // namespace

TEST_F(Registry, ValuesFileIsTheDocumentedTextByteForByte) {
    // 1000 is 0x3E8 and is stored low byte first, which gives %E8%03%00%00 in the file.
    u32 lines = 1000;
    // Ten characters and the terminator; the terminator is part of the data and appears as %00.
    ASSERT_EQ(RegSetValueExA(key_, "File", 0, REG_SZ, bytes("IELog.html"), 11), 0);
    ASSERT_EQ(RegSetValueExA(key_, "Lines", 0, REG_DWORD, reinterpret_cast<const u8*>(&lines), 4), 0);
    // The explicit length keeps the NUL in the middle; without it the string would end after the
    // newline.
    const std::string odd("a b\n\0\xff%\x7f", 8);
    ASSERT_EQ(RegSetValueExA(key_, "odd name", 0, REG_BINARY, bytes(odd), static_cast<u32>(odd.size())), 0);
    // The null name is the key's default value, written with an empty name field.
    ASSERT_EQ(RegSetValueExA(key_, nullptr, 0, REG_EXPAND_SZ, bytes("%TEMP%"), 7), 0);
    // An unfamiliar type number is stored as given, and null data is accepted because the size is
    // 0.
    ASSERT_EQ(RegSetValueExA(key_, "Empty", 0, 99, nullptr, 0), 0);
    EXPECT_EQ(wxtest::readFile(keyDir(root_, "SOFTWARE/Velmora/Quorlan/IELogger/.values")),
              "wendrax-registry-values 1\n"
              "1 :File :IELog.html%00\n"
              "4 :Lines :%E8%03%00%00\n"
              "3 :odd%20name :a%20b%0A%00%FF%25%7F\n"
              "2 : :%25TEMP%25%00\n"
              "99 :Empty :\n");
}

TEST_F(Registry, HandBuiltValuesFileIsRead) {
    RegCloseKey(key_);
    key_ = nullptr;
    // Replaces the file behind the calls' back. The lower-case hex digits in it must be read like
    // the upper-case ones the writer produces.
    wxtest::writeFile(keyDir(root_, "SOFTWARE/Velmora/Quorlan/IELogger/.values"),
                      "wendrax-registry-values 1\n"
                      "1 :Priority :5%00\n"
                      "3 :Blob :%00%0a%ff\n");
    HKEY k = nullptr;
    // Differs in case from the directories on disk at each level.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\VELMORA\\quorlan\\ielogger", 0, KEY_READ, &k), 0);
    u32 type = 0;
    i32 rc = -1;
    EXPECT_EQ(query(k, "PRIORITY", &rc, &type), std::string("5\0", 2));
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(query(k, "blob", &rc, &type), std::string("\0\n\xff", 3));
    EXPECT_EQ(type, REG_BINARY);
    RegCloseKey(k);
}

TEST_F(Registry, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
    HKEY again = nullptr;
    u32 disposition = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "software\\velmora\\QUORLAN\\ielogger", 0, KEY_ALL_ACCESS, &again,
                              &disposition),
              0);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    ASSERT_EQ(RegSetValueExA(key_, "Lines", 0, REG_SZ, bytes("1000"), 5), 0);
    // Replaces the value set through the other handle: the data becomes "20", but the name stays
    // "Lines" as first written.
    ASSERT_EQ(RegSetValueExA(again, "LINES", 0, REG_SZ, bytes("20"), 3), 0);
    EXPECT_EQ(query(key_, "lines"), std::string("20\0", 3));
    char name[32];
    u32 nameSize = sizeof name;
    ASSERT_EQ(RegEnumValueA(key_, 0, name, &nameSize, nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(name, "Lines");
    // The previous call replaced the buffer size with the name's length, so it has to be set
    // again.
    nameSize = sizeof name;
    // No item at index 1 proves that the second spelling did not add another value.
    EXPECT_EQ(RegEnumValueA(key_, 1, name, &nameSize, nullptr, nullptr, nullptr), static_cast<i32>(winerr::NO_MORE_ITEMS));
    EXPECT_TRUE(wxtest::readFile(keyDir(root_, "SOFTWARE/Velmora/Quorlan/IELogger/.values")).size() > 0);
    RegCloseKey(again);
}

TEST_F(Registry, QueryFollowsTheSizeContract) {
    ASSERT_EQ(RegSetValueExA(key_, "File", 0, REG_SZ, bytes("IELog.html"), 11), 0);
    u32 type = 0, size = 0;
    EXPECT_EQ(RegQueryValueExA(key_, "File", nullptr, &type, nullptr, &size), 0);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 11u);
    char small[4] = {'x', 'x', 'x', 'x'};
    // Four bytes cannot hold eleven, so the call must fail with MORE_DATA, report 11 and leave the
    // buffer as it was.
    size = sizeof small;
    EXPECT_EQ(RegQueryValueExA(key_, "File", nullptr, &type, reinterpret_cast<u8*>(small), &size),
              static_cast<i32>(winerr::MORE_DATA));
    EXPECT_EQ(size, 11u);
    EXPECT_EQ(small[0], 'x');  // nothing copied
    char buf[11];
    size = sizeof buf;
    EXPECT_EQ(RegQueryValueExA(key_, "File", nullptr, nullptr, reinterpret_cast<u8*>(buf), &size), 0);
    EXPECT_STREQ(buf, "IELog.html");
    // A buffer without a size is refused, since the call could not know how much fits.
    EXPECT_EQ(RegQueryValueExA(key_, "File", nullptr, nullptr, reinterpret_cast<u8*>(buf), nullptr),
              static_cast<i32>(winerr::INVALID_PARAMETER));
    EXPECT_EQ(RegQueryValueExA(key_, "Missing", nullptr, nullptr, nullptr, &size),
              static_cast<i32>(winerr::FILE_NOT_FOUND));
    EXPECT_EQ(RegQueryValueExA(nullptr, "File", nullptr, nullptr, nullptr, &size),
              static_cast<i32>(winerr::INVALID_HANDLE));
    // Null data is an error as soon as the size is not 0.
    EXPECT_EQ(RegSetValueExA(key_, "x", 0, REG_BINARY, nullptr, 3), static_cast<i32>(winerr::INVALID_PARAMETER));
}

TEST_F(Registry, TextStoredWithoutTerminatorIsReportedWithOne) {
    // Only the eight characters are passed, without the terminator. Read back as REG_SZ the value
    // has nine bytes, while the same bytes stored as REG_BINARY stay at eight.
    ASSERT_EQ(RegSetValueExA(key_, "icuDir", 0, REG_SZ, bytes("/opt/icu"), 8), 0);
    ASSERT_EQ(RegSetValueExA(key_, "raw", 0, REG_BINARY, bytes("/opt/icu"), 8), 0);
    EXPECT_EQ(query(key_, "icuDir"), std::string("/opt/icu\0", 9));
    EXPECT_EQ(query(key_, "raw"), "/opt/icu");
}

TEST_F(Registry, DefaultValueIsNamedByNullOrEmpty) {
    // Set through null, read and deleted through "", then missed through null: both names must
    // reach the same value.
    ASSERT_EQ(RegSetValueExA(key_, nullptr, 0, REG_SZ, bytes("d"), 2), 0);
    EXPECT_EQ(query(key_, ""), std::string("d\0", 2));
    ASSERT_EQ(RegDeleteValueA(key_, ""), 0);
    i32 rc = 0;
    query(key_, nullptr, &rc);
    EXPECT_EQ(rc, static_cast<i32>(winerr::FILE_NOT_FOUND));
    EXPECT_EQ(RegDeleteValueA(key_, "nothing"), static_cast<i32>(winerr::FILE_NOT_FOUND));
}

TEST_F(Registry, AccessRightsAreChecked) {
    HKEY readOnly = nullptr, writeOnly = nullptr;
    // A null or empty sub-key opens the same key again, with rights that belong to the new handle.
    ASSERT_EQ(RegOpenKeyExA(key_, nullptr, 0, KEY_READ, &readOnly), 0);
    ASSERT_EQ(RegOpenKeyExA(key_, "", 0, KEY_SET_VALUE, &writeOnly), 0);
    EXPECT_EQ(RegSetValueExA(readOnly, "a", 0, REG_SZ, bytes("x"), 2), static_cast<i32>(winerr::ACCESS_DENIED));
    EXPECT_EQ(RegDeleteValueA(readOnly, "a"), static_cast<i32>(winerr::ACCESS_DENIED));
    // The value now exists, so the denied query below is about the handle's rights and not about a
    // missing value.
    ASSERT_EQ(RegSetValueExA(writeOnly, "a", 0, REG_SZ, bytes("x"), 2), 0);
    u32 size = 0;
    EXPECT_EQ(RegQueryValueExA(writeOnly, "a", nullptr, nullptr, nullptr, &size), static_cast<i32>(winerr::ACCESS_DENIED));
    HKEY sub = nullptr;
    EXPECT_EQ(RegCreateKeyExA(readOnly, "Sub", 0, KEY_ALL_ACCESS, &sub, nullptr), static_cast<i32>(winerr::ACCESS_DENIED));
    EXPECT_EQ(sub, nullptr);
    char name[8];
    u32 nameSize = sizeof name;
    EXPECT_EQ(RegEnumKeyExA(writeOnly, 0, name, &nameSize), static_cast<i32>(winerr::ACCESS_DENIED));
    RegCloseKey(readOnly);
    RegCloseKey(writeOnly);
}

TEST_F(Registry, BadPathsAndHandles) {
    // Starts as a non-null value so the test can see that a failed open sets the result to null.
    HKEY k = reinterpret_cast<HKEY>(1);
    // Each path has an empty component: doubled, leading, trailing or lone backslashes.
    for (const char* bad : {"a\\\\b", "\\a", "a\\", "\\"}) {
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, bad, 0, KEY_READ, &k), static_cast<i32>(winerr::INVALID_PARAMETER)) << bad;
        EXPECT_EQ(k, nullptr);
        EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, bad, 0, KEY_READ, &k, nullptr), static_cast<i32>(winerr::INVALID_PARAMETER)) << bad;
    }
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nope", 0, KEY_READ, &k), static_cast<i32>(winerr::FILE_NOT_FOUND));
    EXPECT_EQ(RegOpenKeyExA(nullptr, "SOFTWARE", 0, KEY_READ, &k), static_cast<i32>(winerr::INVALID_HANDLE));
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, nullptr), static_cast<i32>(winerr::INVALID_PARAMETER));
    EXPECT_EQ(RegCloseKey(nullptr), static_cast<i32>(winerr::INVALID_HANDLE));
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), 0);  // the roots stay usable
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &k), 0);
    RegCloseKey(k);
}

TEST_F(Registry, KeyNamesThatAreNotPlainFileNamesRoundTrip) {
    // Names that would clash with the storage if used directly: .values is the file that holds a
    // key's values, .. is the parent directory, and a slash would split the name into two levels.
    const std::vector<std::string> names = {".values", "a/b", "100%", "..", "tab\there", "x.y"};
    for (const std::string& n : names) {
        HKEY sub = nullptr;
        ASSERT_EQ(RegCreateKeyExA(key_, n.c_str(), 0, KEY_ALL_ACCESS, &sub, nullptr), 0) << n;
        ASSERT_EQ(RegSetValueExA(sub, "v", 0, REG_SZ, bytes(n), static_cast<u32>(n.size() + 1)), 0);
        RegCloseKey(sub);
    }
    // The parent gets a value of its own while a sub-key called .values exists; both must remain
    // readable.
    ASSERT_EQ(RegSetValueExA(key_, "own", 0, REG_SZ, bytes("x"), 2), 0);
    std::vector<std::string> listed;
    for (u32 i = 0;; ++i) {
        char name[64];
        u32 size = sizeof name;
        i32 rc = RegEnumKeyExA(key_, i, name, &size);
        if (rc == static_cast<i32>(winerr::NO_MORE_ITEMS)) break;
        ASSERT_EQ(rc, 0);
        // The reported size does not count the terminator.
        EXPECT_EQ(size, std::strlen(name));
        listed.push_back(name);
    }
    // Keys are listed in sorted order, not in the order of creation above.
    EXPECT_EQ(listed, (std::vector<std::string>{"..", ".values", "100%", "a/b", "tab\there", "x.y"}));
    for (const std::string& n : names) {
        HKEY sub = nullptr;
        ASSERT_EQ(RegOpenKeyExA(key_, n.c_str(), 0, KEY_READ, &sub), 0) << n;
        EXPECT_EQ(query(sub, "v"), n + '\0');
        RegCloseKey(sub);
    }
    EXPECT_EQ(query(key_, "own"), std::string("x\0", 2));
}

TEST_F(Registry, EnumerationOrderAndBufferSizes) {
    for (const char* n : {"beta", "Alpha", "_under", "gamma"}) {
        HKEY sub = nullptr;
        ASSERT_EQ(RegCreateKeyExA(key_, n, 0, KEY_ALL_ACCESS, &sub, nullptr), 0);
        RegCloseKey(sub);
    }
    // '_' is 0x5F, between 'Z' (0x5A) and 'a' (0x61). Coming before "Alpha" shows that names are
    // compared in lower case; in upper case it would come last.
    const char* expected[] = {"_under", "Alpha", "beta", "gamma"};  // '_' folds before letters
    for (u32 i = 0; i < 4; ++i) {
        char name[16];
        u32 size = sizeof name;
        ASSERT_EQ(RegEnumKeyExA(key_, i, name, &size), 0);
        EXPECT_STREQ(name, expected[i]);
    }
    char tiny[5];
    u32 size = sizeof tiny;  // "Alpha" needs 6
    EXPECT_EQ(RegEnumKeyExA(key_, 1, tiny, &size), static_cast<i32>(winerr::MORE_DATA));
    // The size stays at 5 and is not raised to the 6 needed, unlike the data size of a value.
    EXPECT_EQ(size, 5u);
    size = sizeof tiny;
    // There are four sub-keys, so index 4 is the first one past the end.
    EXPECT_EQ(RegEnumKeyExA(key_, 4, tiny, &size), static_cast<i32>(winerr::NO_MORE_ITEMS));

    for (const char* v : {"z", "a", "m"}) ASSERT_EQ(RegSetValueExA(key_, v, 0, REG_SZ, bytes(v), 2), 0);
    char name[4];
    u8 data[4];
    u32 nameSize = sizeof name, dataSize = sizeof data, type = 0;
    ASSERT_EQ(RegEnumValueA(key_, 1, name, &nameSize, &type, data, &dataSize), 0);
    EXPECT_STREQ(name, "a");  // values in the order they were first set
    EXPECT_EQ(nameSize, 1u);
    EXPECT_EQ(dataSize, 2u);
    EXPECT_EQ(type, REG_SZ);
    // "m" takes two bytes with its terminator, so one byte is too small and the call reports the 2
    // it needs.
    dataSize = 1;
    nameSize = sizeof name;
    EXPECT_EQ(RegEnumValueA(key_, 2, name, &nameSize, &type, data, &dataSize), static_cast<i32>(winerr::MORE_DATA));
    EXPECT_EQ(dataSize, 2u);
}

TEST_F(Registry, DeletingKeys) {
    HKEY sub = nullptr, leaf = nullptr;
    ASSERT_EQ(RegCreateKeyExA(key_, "Sub\\Leaf", 0, KEY_ALL_ACCESS, &leaf, nullptr), 0);
    ASSERT_EQ(RegSetValueExA(leaf, "v", 0, REG_SZ, bytes("x"), 2), 0);
    EXPECT_EQ(RegDeleteKeyA(key_, "Sub"), static_cast<i32>(winerr::ACCESS_DENIED));  // has a sub-key
    // An empty path would name the open key itself, which this call refuses to delete.
    EXPECT_EQ(RegDeleteKeyA(key_, ""), static_cast<i32>(winerr::INVALID_PARAMETER));
    // Removes just the leaf. Sub stays behind, now empty, until the last RegDeleteTreeA call
    // clears it.
    EXPECT_EQ(RegDeleteKeyA(key_, "sub\\LEAF"), 0);
    // A handle to a deleted key fails cleanly.
    i32 rc = 0;
    // The handle is still open, but its key has gone: reading, writing and creating below it must
    // report KEY_DELETED, so a write does not bring the key back.
    query(leaf, "v", &rc);
    EXPECT_EQ(rc, static_cast<i32>(winerr::KEY_DELETED));
    EXPECT_EQ(RegSetValueExA(leaf, "v", 0, REG_SZ, bytes("x"), 2), static_cast<i32>(winerr::KEY_DELETED));
    EXPECT_EQ(RegCreateKeyExA(leaf, "again", 0, KEY_ALL_ACCESS, &sub, nullptr), static_cast<i32>(winerr::KEY_DELETED));
    RegCloseKey(leaf);
    EXPECT_EQ(RegOpenKeyExA(key_, "Sub\\Leaf", 0, KEY_READ, &sub), static_cast<i32>(winerr::FILE_NOT_FOUND));
    EXPECT_EQ(RegDeleteKeyA(key_, "Sub\\Leaf"), static_cast<i32>(winerr::FILE_NOT_FOUND));

    ASSERT_EQ(RegCreateKeyExA(key_, "Tree\\A\\B", 0, KEY_ALL_ACCESS, &leaf, nullptr), 0);
    ASSERT_EQ(RegSetValueExA(leaf, "v", 0, REG_SZ, bytes("x"), 2), 0);
    RegCloseKey(leaf);
    // Unlike RegDeleteKeyA it takes a key that has sub-keys, removing A, B and B's value together
    // with Tree.
    EXPECT_EQ(RegDeleteTreeA(key_, "TREE"), 0);
    EXPECT_EQ(RegOpenKeyExA(key_, "Tree", 0, KEY_READ, &sub), static_cast<i32>(winerr::FILE_NOT_FOUND));
    ASSERT_EQ(RegSetValueExA(key_, "own", 0, REG_SZ, bytes("x"), 2), 0);
    EXPECT_EQ(RegDeleteTreeA(key_, nullptr), 0);  // empties the key, keeps it
    u32 size = 0;
    EXPECT_EQ(RegQueryValueExA(key_, "own", nullptr, nullptr, nullptr, &size), static_cast<i32>(winerr::FILE_NOT_FOUND));
    char name[8];
    size = sizeof name;
    // Finds no sub-keys, so the emptied key has lost Sub as well as its value.
    EXPECT_EQ(RegEnumKeyExA(key_, 0, name, &size), static_cast<i32>(winerr::NO_MORE_ITEMS));
}

TEST_F(Registry, DamagedValuesFileIsAClearErrorAndIsKept) {
    // Each text breaks a single rule of the format, so a parser that drops one check fails on a
    // row of its own.
    const char* damaged[] = {
        "",                                          // empty
        "not a registry file\n",                     // wrong header
        "wendrax-registry-values 1\n1 :a :b",        // last line cut
        "wendrax-registry-values 1\nx :a :b\n",      // bad type
        "wendrax-registry-values 1\n1 :a :%G0\n",    // bad escape
        "wendrax-registry-values 1\n1 :a :%0\n",     // escape cut
        "wendrax-registry-values 1\n1 :a\n",         // missing field
        "wendrax-registry-values 1\n1 :a :b c\n",    // raw blank
        "wendrax-registry-values 1\n99999999999 :a :b\n",  // type too large
        "wendrax-registry-values 1\n1 :a :x\n1 :A :y\n",    // same name twice
        "wendrax-registry-values 1\n1 :a%00b :x\n",  // NUL in a name
    };
    std::string path = keyDir(root_, "SOFTWARE/Velmora/Quorlan/IELogger/.values");
    std::vector<std::string> said;
    SetDebugOutputSink([&](const std::string& t) { said.push_back(t); });
    for (const char* text : damaged) {
        // Cleared for each text so that the message checked below belongs to this file.
        said.clear();
        wxtest::writeFile(path, text);
        i32 rc = 0;
        query(key_, "a", &rc);
        EXPECT_EQ(rc, static_cast<i32>(winerr::BADDB)) << text;
        // A write is refused just like a read: saving over a file that could not be parsed would
        // lose whatever else it holds.
        EXPECT_EQ(RegSetValueExA(key_, "a", 0, REG_SZ, bytes("x"), 2), static_cast<i32>(winerr::BADDB)) << text;
        EXPECT_EQ(wxtest::readFile(path), text);  // never overwritten by a guess
        ASSERT_FALSE(said.empty());
        // The message has to name the damaged file so that a user can find it.
        EXPECT_NE(said[0].find(path), std::string::npos) << said[0];
    }
    // The sink holds a reference to said, so it is removed before said goes out of scope.
    SetDebugOutputSink(nullptr);
}

TEST_F(Registry, HandlesKeepTheirStateRoot) {
    ASSERT_EQ(RegSetValueExA(key_, "where", 0, REG_SZ, bytes("first"), 6), 0);
    {
        // While this second root is in place, HKEY_LOCAL_MACHINE leads to a tree without the
        // fixture's key. The handle opened earlier must go on reading from the first root.
        wxtest::ScopedStateRoot other;
        HKEY k = nullptr;
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmora", 0, KEY_READ, &k),
                  static_cast<i32>(winerr::FILE_NOT_FOUND));
        EXPECT_EQ(query(key_, "where"), std::string("first\0", 6));  // opened in the first root
    }
}

TEST(RegistryValuesFormat, EscapeRoundTripsEveryByte) {
    std::string all;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // not end.
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    std::string back;
    ASSERT_TRUE(registry::UnescapeBytes(registry::EscapeBytes(all), back));
    EXPECT_EQ(back, all);
    // A blank separates the fields of a line and a percent sign starts an escape, so both must be
    // escaped themselves.
    EXPECT_EQ(registry::EscapeBytes("a b%"), "a%20b%25");
}

// Several processes write and read one key at once: every value written is there at the end
// (no lost update), and a reader never sees a value that is half old and half new.
TEST(RegistryProcesses, ConcurrentWritersLoseNothingAndReadersSeeWholeValues) {
    wxtest::ScopedStateRoot root;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", 0, KEY_ALL_ACCESS, &key, nullptr), 0);
    // The value is one letter repeated 4096 times, so a mixture of two writes shows up as two
    // different letters.
    ASSERT_EQ(RegSetValueExA(key, "Big", 0, REG_BINARY, bytes(std::string(4096, 'a')), 4096), 0);
    RegCloseKey(key);
    constexpr int WRITERS = 4;
    constexpr int PER_WRITER = 60;
    std::vector<pid_t> children;
    for (int w = 0; w < WRITERS; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            HKEY k = nullptr;
            // Each child opens its own handle after the fork; the parent closed the one it used
            // for setup.
            if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\shared", 0, KEY_ALL_ACCESS, &k) != 0) _exit(10);
            for (int i = 0; i < PER_WRITER; ++i) {
                // Names differ between writers, so 4 times 60 values must exist at the end. One
                // missing means that a writer saved over another's change.
                std::string name = "W" + std::to_string(w) + "_" + std::to_string(i);
                if (RegSetValueExA(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const u8*>(&i), 4) != 0) _exit(11);
                // Cycles through the 20 letters from b to u. Writer 1 at step 19 gives 20 % 20 = 0
                // and so b, while writer 0 at that step gives u.
                std::string big(4096, static_cast<char>('b' + (i + w) % 20));
                if (RegSetValueExA(k, "BIG", 0, REG_BINARY, bytes(big), 4096) != 0) _exit(12);
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        HKEY k = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", 0, KEY_READ, &k) != 0) _exit(20);
        for (int i = 0; i < 300; ++i) {
            u8 buf[4096];
            u32 size = sizeof buf;
            // A writer may replace the value during this call, but the size is constant, so the
            // buffer must always fit.
            if (RegQueryValueExA(k, "Big", nullptr, nullptr, buf, &size) != 0 || size != 4096) _exit(21);
            for (u8 c : buf)
                if (c != buf[0]) _exit(22);
        }
        _exit(0);
    }
    children.push_back(reader);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A child killed by a signal has no exit code. Otherwise 10 to 12 point to a step in a
        // writer and 20 to 22 to one in the reader.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "child " << pid;
    }
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", 0, KEY_READ, &key), 0);
    for (int w = 0; w < WRITERS; ++w) {
        for (int i = 0; i < PER_WRITER; ++i) {
            // Written with a capital W and looked up in lower case, so the check also covers
            // matching without regard to case.
            std::string name = "w" + std::to_string(w) + "_" + std::to_string(i);
            // Starts at a number outside the 0 to 59 the writers store, so an untouched result
            // cannot pass.
            u32 v = 0xFFFFFFFF, size = 4;
            ASSERT_EQ(RegQueryValueExA(key, name.c_str(), nullptr, nullptr, reinterpret_cast<u8*>(&v), &size), 0) << name;
            EXPECT_EQ(v, static_cast<u32>(i));
        }
    }
    RegCloseKey(key);
}

// Processes creating the same new key in different spellings at once make one key, spelt
// as the first of them wrote it.
TEST(RegistryProcesses, RacingCreatorsMakeOneKey) {
    wxtest::ScopedStateRoot root;
    constexpr int RACERS = 6;
    std::vector<pid_t> children;
    for (int i = 0; i < RACERS; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Odd and even racers differ in spelling on each level, so a check for an exact
            // directory name would give two keys.
            std::string path = i % 2 ? "SOFTWARE\\Velmora\\Race" : "software\\VELMORA\\race";
            HKEY k = nullptr;
            u32 disposition = 0;
            if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &k, &disposition) != 0) _exit(10);
            std::string name = "V" + std::to_string(i);
            if (RegSetValueExA(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const u8*>(&i), 4) != 0) _exit(11);
            // 1 stands for having created the key and 0 for having found it. Failures use 10 and
            // 11, which the parent's upper limit of 1 catches.
            _exit(disposition == REG_CREATED_NEW_KEY ? 1 : 0);
        }
        children.push_back(pid);
    }
    int created = 0;
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_LE(WEXITSTATUS(status), 1);
        // Adding up the codes counts the creators, as each creator contributes 1.
        created += WEXITSTATUS(status);
    }
    EXPECT_EQ(created, 1);
    HKEY velmora = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Velmora", 0, KEY_READ, &velmora), 0);
    char name[16];
    u32 size = sizeof name;
    ASSERT_EQ(RegEnumKeyExA(velmora, 0, name, &size), 0);
    size = sizeof name;
    // A second entry would mean that "Race" and "race" became separate keys.
    EXPECT_EQ(RegEnumKeyExA(velmora, 1, name, &size), static_cast<i32>(winerr::NO_MORE_ITEMS));
    HKEY race = nullptr;
    ASSERT_EQ(RegOpenKeyExA(velmora, "RACE", 0, KEY_READ, &race), 0);
    for (int i = 0; i < RACERS; ++i) {
        // Starts at 99, which no racer stores, and each racer's own value must be found in the one
        // key.
        u32 v = 99, vs = 4;
        EXPECT_EQ(RegQueryValueExA(race, ("v" + std::to_string(i)).c_str(), nullptr, nullptr, reinterpret_cast<u8*>(&v), &vs), 0);
        EXPECT_EQ(v, static_cast<u32>(i));
    }
    RegCloseKey(race);
    RegCloseKey(velmora);
}

TEST(ExpandEnvironmentStrings, Cases) {
    setenv("WX_EXPAND_A", "alpha", 1);
    setenv("WX_EXPAND_EMPTY", "", 1);
    // An unset name stays in the text with its percent signs, while a variable set to "" expands
    // to nothing. A lone, doubled or unclosed percent sign is copied as it is.
    unsetenv("WX_EXPAND_UNSET");
    struct Case {
        const char* source;
        const char* expected;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"%WX_EXPAND_A%", "alpha"},
        {"x%WX_EXPAND_A%y%WX_EXPAND_A%", "xalphayalpha"},
        {"%WX_EXPAND_EMPTY%|", "|"},
        {"%WX_EXPAND_UNSET%", "%WX_EXPAND_UNSET%"},
        {"%WX_EXPAND_UNSET%%WX_EXPAND_A%", "%WX_EXPAND_UNSET%alpha"},
        {"100%", "100%"},
        {"%%", "%%"},
        {"a%WX_EXPAND_A", "a%WX_EXPAND_A"},
    };
    for (const Case& c : cases) {
        // Without a buffer the call returns the length it needs, counting the terminator: "alpha"
        // gives 6.
        u32 needed = ExpandEnvironmentStringsA(c.source, nullptr, 0);
        EXPECT_EQ(needed, std::strlen(c.expected) + 1) << c.source;
        // Filled with x so that a missing terminator shows up in the comparison.
        std::string buf(needed, 'x');
        EXPECT_EQ(ExpandEnvironmentStringsA(c.source, buf.data(), needed), needed);
        EXPECT_STREQ(buf.c_str(), c.expected) << c.source;
    }
    char small[3] = {'q', 'q', 'q'};
    // The return value is the needed 6, larger than the 3 offered, and that is how a caller learns
    // that the buffer was too small.
    EXPECT_EQ(ExpandEnvironmentStringsA("%WX_EXPAND_A%", small, 3), 6u);
    EXPECT_EQ(small[0], 'q');  // too small: nothing written
    EXPECT_EQ(ExpandEnvironmentStringsA(nullptr, small, 3), 0u);
}
