/*
 * Parses the names of store files, lists and finds them in a folder, and reads, renames or
 * replaces whole files. ParseStoreName decides which names belong to the store, and FindStoreFiles
 * keeps the directory entries it accepts. ReplaceFileAtomically runs write, fsync, rename and
 * SyncFolder in that order, so a power failure leaves the old or the new contents under the name.
 * The functions share no state and report failure through their return values.
 */
#include "events/ale_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/os/nocase.h"

namespace ale {

namespace {

// The range is half open and an empty one fails, so "Ale.cor" is no store name.
bool digitsOnly(const std::string& s, size_t from, size_t to) {
    if (from >= to) return false;
    for (size_t i = from; i < to; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// Expects digits, which the callers check first. A value past 32 bits saturates:
// "Ale4294967296.cor" gives 4294967295. Returning at once also keeps n from overflowing its 64
// bits on a long name.
u32 numberOf(const std::string& s, size_t from, size_t to) {
    u64 n = 0;
    for (size_t i = from; i < to; ++i) {
        n = n * 10 + u32(s[i] - '0');
        if (n > 0xFFFFFFFFull) return 0xFFFFFFFFu;
    }
    return static_cast<u32>(n);
}

bool startsNoCase(const std::string& s, const char* prefix) {
    const size_t n = std::char_traits<char>::length(prefix);
    return s.size() >= n && nocase::compareN(s.c_str(), prefix, n) == 0;
}

bool endsNoCase(const std::string& s, const char* suffix) {
    const size_t n = std::char_traits<char>::length(suffix);
    return s.size() >= n && nocase::equal(s.c_str() + s.size() - n, suffix);
}

}  // namespace

std::optional<ParsedName> ParseStoreName(const std::string& name) {
    if (!startsNoCase(name, "Ale")) return std::nullopt;
    if (endsNoCase(name, ".ale")) {
        // 12 characters are "Ale", five digits and ".ale": "Ale00012.ale" gives number 12.
        if (name.size() != 12 || !digitsOnly(name, 3, 8)) return std::nullopt;
        return ParsedName{FileKind::Record, 0, numberOf(name, 3, 8)};
    }
    if (endsNoCase(name, ".cor")) {
        // The prefix and the suffix cannot overlap, so the size is at least 7 here and the
        // subtraction cannot wrap.
        if (!digitsOnly(name, 3, name.size() - 4)) return std::nullopt;
        return ParsedName{FileKind::Corrupt, 0, numberOf(name, 3, name.size() - 4)};
    }
    if (endsNoCase(name, ".adx")) {
        if (name.size() != 15 || !digitsOnly(name, 6, 11)) return std::nullopt;
        // The position in this list plus one is the type: "Aleset00012.adx" gives type 2 and
        // number 12. An unknown word falls through to no result.
        static const char* const kWords[] = {"Idx", "set", "ack", "flt", "tmp"};
        for (u16 t = 0; t < 5; ++t)
            if (nocase::compareN(name.c_str() + 3, kWords[t], 3) == 0)
                return ParsedName{FileKind::Index, u16(t + 1), numberOf(name, 6, 11)};
    }
    return std::nullopt;
}

std::vector<FolderFile> FindStoreFiles(const std::string& dir, FileKind kind) {
    std::vector<FolderFile> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        auto parsed = ParseStoreName(name);
        if (!parsed || parsed->kind != kind) continue;
        struct stat st;
        // stat follows links, so a link to a regular file counts. An entry that vanished since
        // readdir is skipped.
        if (::stat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        out.push_back({name, static_cast<u32>(st.st_size), static_cast<u32>(st.st_mtime)});
    }
    ::closedir(d);
    // Names equal but for case are ordered by their bytes, so the result does not depend on the
    // order of readdir.
    std::sort(out.begin(), out.end(), [](const FolderFile& a, const FolderFile& b) {
        const int c = nocase::compare(a.name.c_str(), b.name.c_str());
        return c != 0 ? c < 0 : a.name < b.name;
    });
    return out;
}

std::string ResolveName(const std::string& dir, const std::string& name) {
    struct stat st;
    const std::string exact = dir + "/" + name;
    // lstat also accepts a link whose target is gone, as the name itself exists.
    if (::lstat(exact.c_str(), &st) == 0) return exact;
    std::string found;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (nocase::equal(e->d_name, name.c_str())) {
                found = e->d_name;
                break;
            }
        ::closedir(d);
    }
    return found.empty() ? exact : dir + "/" + found;
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
    // A hard link fails on an existing target; the old name then goes.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

bool SyncFolder(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool ReplaceFileAtomically(const std::string& dir, const std::string& name, const std::string& bytes) {
    const std::string path = dir + "/" + name;
    const std::string tmp = path + ".tmp";
    // O_TRUNC clears what an interrupted run left behind; O_NOFOLLOW fails on a link under the
    // temporary name instead of writing through it.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    // write may take fewer bytes than asked, or be interrupted by a signal; the loop goes on from
    // done.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // The data must be on disk before the rename, or a power failure could leave the final name
    // with incomplete contents.
    const bool ok = done == bytes.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    SyncFolder(dir);
    return true;
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::nullopt;
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    // fread returns 0 at the end and on an error alike; ferror tells them apart, so a partial read
    // is not returned as the whole file.
    const bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) return std::nullopt;
    return out;
}

}  // namespace ale
