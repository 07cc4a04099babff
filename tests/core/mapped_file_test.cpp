/*
 * These tests pin down a memory-mapped file that is given its path and size by setPath, opened by
 * map or remap and let go by unmap. Each test works in its own temporary directory and compares
 * what the view shows with the state of the file on disk. setPath alone maps nothing; map then
 * opens or creates the file and returns null when it can't. A pointer obtained from map must not
 * be used after unmap or another setPath.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "core/mapped_file.h"
#include "tests/support/temp_dir.h"

namespace {

// Returns -1 when stat fails, so a test can tell a file that was not created (-1) from an empty
// one (0).
long FileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<long>(st.st_size);
}

TEST(MappedFile, MissingFileIsCreatedAtTheMappingSize) {
    wxtest::TempDir dir;
    const std::string path = dir.file("idx.adx");
    MappedFile m;
    m.setPath(path.c_str(), 1700, 0);
    EXPECT_FALSE(m.mapped());
    auto* v = static_cast<unsigned char*>(m.map());
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(m.mapped());
    EXPECT_EQ(FileSize(path), 1700);
    for (int i = 0; i < 1700; ++i) ASSERT_EQ(v[i], 0);
    EXPECT_EQ(m.map(), v);  // mapping again gives the same view
}

TEST(MappedFile, SizeZeroOpensNothing) {
    wxtest::TempDir dir;
    const std::string path = dir.file("none");
    MappedFile m;
    m.setPath(path.c_str(), 0, 0);
    EXPECT_EQ(m.map(), nullptr);
    EXPECT_FALSE(m.mapped());
    EXPECT_EQ(FileSize(path), -1);
}

TEST(MappedFile, RemapLargerKeepsBytesAndZeroFills) {
    wxtest::TempDir dir;
    const std::string path = dir.file("grow");
    MappedFile m;
    m.setPath(path.c_str(), 16, 0);
    auto* v = static_cast<char*>(m.map());
    ASSERT_NE(v, nullptr);
    std::memcpy(v, "0123456789abcdef", 16);
    // The view may move while growing from 16 to 4096 bytes, so the checks below go through w and
    // no longer through v.
    auto* w = static_cast<char*>(m.remap(4096, 0));
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(std::string(w, 16), "0123456789abcdef");
    for (int i = 16; i < 4096; ++i) ASSERT_EQ(w[i], 0);
    m.unmap();
    EXPECT_FALSE(m.mapped());
    EXPECT_EQ(wxtest::readFile(path).substr(0, 16), "0123456789abcdef");
    EXPECT_EQ(FileSize(path), 4096);
}

TEST(MappedFile, NeverShrinksAnExistingFile) {
    wxtest::TempDir dir;
    const std::string path = dir.file("big");
    wxtest::writeFile(path, std::string(100, 'x'));
    MappedFile m;
    // The view covers 10 of the 100 bytes: the requested size is a minimum for the file, not a
    // length to cut it to.
    m.setPath(path.c_str(), 10, 0);
    auto* v = static_cast<char*>(m.map());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(v, 10), std::string(10, 'x'));
    m.unmap();
    EXPECT_EQ(FileSize(path), 100);
}

TEST(MappedFile, SecondHolderIsRefusedUntilTheFirstUnmaps) {
    wxtest::TempDir dir;
    const std::string path = dir.file("shared");
    MappedFile a, b;
    a.setPath(path.c_str(), 64, 0);
    b.setPath(path.c_str(), 64, 0);
    ASSERT_NE(a.map(), nullptr);
    EXPECT_EQ(b.map(), nullptr);
    EXPECT_FALSE(b.mapped());
    a.setPath(path.c_str(), 64, 0);  // setPath unmaps
    EXPECT_FALSE(a.mapped());
    // b keeps its path and size from before the refusal, so map can simply be called again.
    EXPECT_NE(b.map(), nullptr);
}

TEST(MappedFile, UnopenablePathFailsCleanly) {
    wxtest::TempDir dir;
    const std::string path = dir.file("no/such/folder/f");
    MappedFile m;
    m.setPath(path.c_str(), 64, 0);
    EXPECT_EQ(m.map(), nullptr);
    EXPECT_FALSE(m.mapped());
    MappedFile noPath;
    EXPECT_EQ(noPath.remap(64, 0), nullptr);
}

}  // namespace
