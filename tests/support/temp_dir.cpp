/*
 * Gives tests a throwaway folder and, on top of it, a state root published through an environment
 * variable. Both undo their work in the destructor, so they must outlive whatever uses the path.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace wxtest {

TempDir::TempDir() {
    // mkdtemp overwrites the X's in place, so this must be a writable array.
    char pattern[] = "/tmp/wx.XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error code overload reports a failed removal without throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

ScopedStateRoot::ScopedStateRoot() {
    if (const char* old = std::getenv("WENDRAX_ROOT")) {
        // Tells a variable that was unset from one set to an empty string.
        hadOld_ = true;
        old_ = old;
    }
    setenv("WENDRAX_ROOT", dir_.path().c_str(), 1);
}

ScopedStateRoot::~ScopedStateRoot() {
    if (hadOld_)
        setenv("WENDRAX_ROOT", old_.c_str(), 1);
    else
        unsetenv("WENDRAX_ROOT");
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace wxtest
