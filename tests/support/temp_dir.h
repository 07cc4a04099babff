// Temporary folders for tests: each one is fresh, short (Unix socket paths are limited
// to 108 bytes) and removed with everything in it when the object goes.
#pragma once

#include <string>

namespace wxtest {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string& name) const;

private:
    std::string path_;
};

// A fresh state root for the current process: sets WENDRAX_ROOT for as long as the
// object lives and restores the previous value afterwards.
class ScopedStateRoot {
public:
    ScopedStateRoot();
    ~ScopedStateRoot();
    const std::string& path() const { return dir_.path(); }

private:
    TempDir dir_;
    bool hadOld_ = false;
    std::string old_;
};

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::string& path);
// Writes bytes to a file, replacing it.
void writeFile(const std::string& path, const std::string& bytes);

}  // namespace wxtest
