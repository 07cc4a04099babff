// A fresh folder for one benchmark run under $WX_BENCH_DIR (default /tmp), removed with
// everything in it at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace wxbench {

struct Folder {
    std::string path;
    explicit Folder(const char* prefix) {
        const char* base = std::getenv("WX_BENCH_DIR");
        std::string pattern = std::string(base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        path = pattern;
    }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
};

}  // namespace wxbench
