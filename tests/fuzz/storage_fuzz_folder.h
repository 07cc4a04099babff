// A small database folder built once per fuzz process by the storage engine itself (fixed
// clock and GUIDs, so it is the same every time): three traces over a few pages in one page
// file, one trace deleted so that the free list is not empty, closed cleanly so that
// "tdx.tdx" describes it. The storage fuzz targets put their input in place of one file.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/os/filetime.h"
#include "storage/chunk.h"
#include "storage/db.h"
#include "storage/disk_io.h"
#include "storage/guid.h"
#include "storage/metablock.h"
#include "storage/page.h"
#include "storage/thread.h"

namespace storagefuzz {

namespace le = quorlan::le;

// A finding: the harness stops the process so that libFuzzer keeps the input.
inline void require(bool ok) {
    if (!ok) std::abort();
}

// The engine without its waits for the disk: the files are scratch, so syncs are skipped.
class UnsyncedDiskIo : public quorlan::DiskIo {
public:
    int fdatasync(int) override { return 0; }
    int fsync(int) override { return 0; }
    int syncFolder(const std::string&) override { return 0; }
};

inline quorlan::DiskIo& unsyncedIo() {
    static UnsyncedDiskIo io;
    return io;
}

constexpr i64 FUZZ_T0 = 133000000000000000LL;  // 2022-06-18 04:26:40 UTC

// Appends one 23-byte record the way a writer does: the record, the header fields (count,
// first, tie, last), then the chunk length; a new page every perPage records.
struct Writer {
    u16 perPage;
    u16 count = 0;
    i64 first = 0;
    void append(quorlan::Thread& t, i64 time) {
        quorlan::CurrentMetablock cm = t.currentMetablock();
        quorlan::Metablock* m = cm.current;
        require(m != nullptr);
        if (count == 0 || count >= perPage) {
            require(m->newPage(t));
            count = 0;
        }
        if (count == 0) first = time;
        ++count;
        const u16 end = static_cast<u16>(64 + 23 * (count - 1));
        u8 rec[23] = {};
        rec[5] = 23;
        require(m->append(rec, end, 23) == S_OK);
        u8 f[20];
        le::put16(f, count);
        le::put64(f + 2, static_cast<u64>(first));
        le::put16(f + 10, 0);
        le::put64(f + 12, static_cast<u64>(time));
        require(m->append(f, 34, sizeof f) == S_OK);
        u8 len[4];
        le::put32(len, end + 23u);
        require(m->append(len, 8, 4) == S_OK);
        if (cm.isNew) t.addMetablock(m);
    }
};

// A fresh temporary folder, removed with everything in it when the process exits; in
// memory (/dev/shm) where there is one, since every input rewrites files.
inline std::string scratchFolder(const char* prefix) {
    static std::vector<std::string> made;
    std::error_code noShm;
    const char* base = std::filesystem::is_directory("/dev/shm", noShm) && ::access("/dev/shm", W_OK) == 0
                           ? "/dev/shm/"
                           : "/tmp/";
    std::string tmpl = std::string(base) + prefix + ".XXXXXX";
    require(mkdtemp(tmpl.data()) != nullptr);
    if (made.empty()) std::atexit([] {
        for (const std::string& d : made) {
            std::error_code ignored;
            std::filesystem::remove_all(d, ignored);
        }
    });
    made.push_back(tmpl);
    return tmpl;
}

// The folder, built on first use under a fresh temporary directory.
inline const std::string& fuzzFolder() {
    static const std::string folder = [] {
        const std::string dir = scratchFolder("wx-storage-fuzz") + "/db";
        wxos::SetFileTimeSourceForTesting([] { return static_cast<FILETIME>(FUZZ_T0); });
        quorlan::SetGuidSourceForTesting([] {
            static u8 n = 0;
            quorlan::Guid g{};
            g[0] = ++n;
            return g;
        });
        quorlan::ScopedDiskIo scoped(unsyncedIo());
        quorlan::TDB db(dir, false);
        require(db.open() == 1);
        const char16_t* names[] = {u"\\\\M\\P\\F\\O.A", u"\\\\10.0.0.1\\P.B", u"\\\\M\\Q.C"};
        const int records[] = {90, 45, 25};
        for (int i = 0; i < 3; ++i) {
            u8 created = 0;
            quorlan::Thread* t = db.openThread(names[i], false, created);
            require(t != nullptr);
            quorlan::MetablockIdentity id;
            id.assign(quorlan::newGuid(), 0, 0);
            t->newMetablock(id);
            Writer w{20};
            for (int r = 0; r < records[i]; ++r) w.append(*t, FUZZ_T0 + 1000 * i + 10 * r);
        }
        require(db.deleteTrace(u"\\\\M\\Q.C"));
        db.markCatalogueDirty();
        db.close(false);
        wxos::SetFileTimeSourceForTesting({});
        quorlan::SetGuidSourceForTesting({});
        return dir;
    }();
    return folder;
}

inline std::string readAll(const std::string& path) {
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

inline void writeAll(const std::string& path, const void* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    require(f != nullptr);
    require(size == 0 || std::fwrite(data, 1, size, f) == size);
    require(std::fclose(f) == 0);
}

}  // namespace storagefuzz
