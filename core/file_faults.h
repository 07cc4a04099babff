// FileFaultPlan: a FileIo for tests that fails chosen stream calls of StdioFile.
//
// While it lives it is the process's FileIo. Each rule picks one call by operation, by
// count (1 = the next such call on a matching file) and by a part of the path, and makes it
// fail with an errno value; a write rule may first pass `keep` bytes through, which is a
// short write (ENOSPC after a partial block, for instance). Calls that match no rule go to
// the C library, and every call is counted.
#pragma once

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/stdio_file.h"

class FileFaultPlan : public FileIo {
public:
    enum class Op { Open, Reopen, Read, Write, Flush, Sync, Count_ };

    FileFaultPlan() : previous_(SetFileIo(this)) {}
    ~FileFaultPlan() override { SetFileIo(previous_); }
    FileFaultPlan(const FileFaultPlan&) = delete;
    FileFaultPlan& operator=(const FileFaultPlan&) = delete;

    void failAt(Op op, int count, int err, std::string pathPart = "", std::size_t keep = 0) {
        std::lock_guard<std::mutex> g(lock_);
        rules_.push_back(Rule{op, count, err, std::move(pathPart), keep});
    }
    // Calls of op so far (matching any path).
    int calls(Op op) const {
        std::lock_guard<std::mutex> g(lock_);
        return counts_[static_cast<int>(op)];
    }

    std::FILE* open(const char* path, const char* mode) override {
        Fault f;
        if (take(Op::Open, path, f)) return errno = f.err, nullptr;
        return FileIo::open(path, mode);
    }
    std::FILE* reopen(const char* path, const char* mode, std::FILE* stream) override {
        Fault f;
        if (take(Op::Reopen, path, f)) {
            std::fclose(stream);
            errno = f.err;
            return nullptr;
        }
        return FileIo::reopen(path, mode, stream);
    }
    std::size_t read(const char* path, std::FILE* stream, void* out, std::size_t n) override {
        Fault f;
        if (take(Op::Read, path, f)) {
            std::size_t got = f.keep ? FileIo::read(path, stream, out, std::min(f.keep, n)) : 0;
            errno = f.err;
            return got;
        }
        return FileIo::read(path, stream, out, n);
    }
    std::size_t write(const char* path, std::FILE* stream, const void* p, std::size_t n) override {
        Fault f;
        if (take(Op::Write, path, f)) {
            std::size_t put = f.keep ? FileIo::write(path, stream, p, std::min(f.keep, n)) : 0;
            errno = f.err;
            return put;
        }
        return FileIo::write(path, stream, p, n);
    }
    int flush(const char* path, std::FILE* stream) override {
        Fault f;
        if (take(Op::Flush, path, f)) return errno = f.err, -1;
        return FileIo::flush(path, stream);
    }
    int sync(const char* path, std::FILE* stream) override {
        Fault f;
        if (take(Op::Sync, path, f)) return errno = f.err, -1;
        return FileIo::sync(path, stream);
    }

private:
    struct Rule {
        Op op;
        int count;  // calls on matching files still to pass before this one fails
        int err;
        std::string pathPart;
        std::size_t keep;
    };

    struct Fault {
        int err = 0;
        std::size_t keep = 0;
    };

    // Counts the call; true (with the fault) when a rule fails it.
    bool take(Op op, const char* path, Fault& f) {
        std::lock_guard<std::mutex> g(lock_);
        ++counts_[static_cast<int>(op)];
        for (Rule& r : rules_) {
            if (r.op != op || r.count <= 0) continue;
            if (!r.pathPart.empty() && !std::strstr(path, r.pathPart.c_str())) continue;
            if (--r.count == 0) {
                f.err = r.err;
                f.keep = r.keep;
                return true;
            }
        }
        return false;
    }

    mutable std::mutex lock_;
    std::vector<Rule> rules_;
    int counts_[static_cast<int>(Op::Count_)] = {};
    FileIo* previous_;
};
