// The master index "mdx.mdx" and the writing and reading of "areas.dat".
//
// "mdx.mdx" (little-endian, packed):
//
//   off size field
//   0   16   chunk header: u32 0xEABADABA, u32 tag 0x502, u32 length 40, u32 0
//   16  2    version 4 (checked)
//   18  2    second version word 3 (not checked)
//   20  4    magic 0xFACEFEED
//   24  4    count of aleChron records
//   28  4    CRC of the record files
//   32  4    CRC of the index files
//   36  4    0
//   40  20k  aleChron k: u16 file number, u16 type (1..3), u64 firstTime, u64 lastTime
//
// The records list the Idx chain, then the set chain, then the ack chain, each in
// ascending chain key order. The chunk length is where the records start. A CRC is the
// CRC-32 over one 28-byte record per file of its kind, in name order ignoring case: the
// first 20 bytes of the name (zero-padded), u32 last-write second, u32 size.
//
// Both files are replaced atomically: "areas.dat" first, "mdx.mdx" last, so a master index
// on disk always has its area file beside it.
#include <cstring>

#include "core/crc32.h"
#include "core/little_endian.h"
#include "events/ale_folder.h"
#include "events/quorlan_events.h"

namespace {

constexpr const char* MODULE = "events";
constexpr u32 MDX_HEADER_SIZE = 40;
constexpr u32 ALECHRON_SIZE = 20;

template <typename T>
void put(std::string& out, T v) {
    char b[sizeof(T)];
    StoreLE<T>(b, v);
    out.append(b, sizeof b);
}

}  // namespace

u32 QuorlanEvents::computeFileCRC(bool recordFiles) {
    u32 crc = 0;
    for (const ale::FolderFile& f :
         ale::FindStoreFiles(dir_, recordFiles ? ale::FileKind::Record : ale::FileKind::Index)) {
        u8 rec[28] = {};
        std::memcpy(rec, f.name.data(), std::min<size_t>(20, f.name.size()));
        StoreLE<u32>(rec + 20, f.mtime);
        StoreLE<u32>(rec + 24, f.size);
        crc = Crc32Update(rec, sizeof rec, crc);
    }
    return crc;
}

std::string QuorlanEvents::areasBytes() {
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    std::string out;
    rootArea_.WriteRecord(out);
    put<u32>(out, MAGIC_PRIOR_COOKIE);
    for (u32 k = 1; k <= 20; ++k) put<u32>(out, counters_[k]);
    return out;
}

std::string QuorlanEvents::mdxBytes() {
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    std::string out;
    const size_t count = aifs_.files.size() + set_aifs_.files.size() + ack_aifs_.files.size();
    put<u32>(out, CHUNK_MAGIC_NUMBER_MDX);
    put<u32>(out, ctMdxFileHeaderVersioned);
    put<u32>(out, MDX_HEADER_SIZE);
    put<u32>(out, 0);
    put<u16>(out, MDX_CURRENT_VERSION);
    put<u16>(out, 3);
    put<u32>(out, MDXFILE_MAGIC_NUMBER);
    put<u32>(out, u32(count));
    put<u32>(out, computeFileCRC(true));
    put<u32>(out, computeFileCRC(false));
    put<u32>(out, 0);
    for (AleChain* c : {&aifs_, &set_aifs_, &ack_aifs_})
        for (auto& [key, f] : c->files) {
            put<u16>(out, f->number());
            put<u16>(out, f->type());
            put<u64>(out, f->firstTime());
            put<u64>(out, f->lastTime());
        }
    return out;
}

bool QuorlanEvents::serialize() {
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    if (readOnly_) return true;  // a store that may not write leaves the folder as it found it
    if (!ale::ReplaceFileAtomically(dir_, "areas.dat", areasBytes())) {
        log(__LINE__, "serialize: error, areaFile was invalid");
        return false;
    }
    if (indexSuspect_) {
        log(__LINE__, "serialize: the index may miss records, so no master index is written");
        return false;
    }
    if (!ale::ReplaceFileAtomically(dir_, "mdx.mdx", mdxBytes())) {
        log(__LINE__, "serialize: error, file was invalid");
        return false;
    }
    mdxValid_ = true;
    return true;
}

bool QuorlanEvents::parseAreas(const std::string& bytes) {
    size_t pos = 0;
    if (!rootArea_.ReadRecord(bytes, pos)) return false;
    if (bytes.size() < pos + 4 || LoadLE<u32>(bytes.data() + pos) != MAGIC_PRIOR_COOKIE) {
        log(__LINE__, "deserializePriorities: error, cookie was not equal to MAGIC_PRIOR_COOKIE");
        return false;
    }
    pos += 4;
    if (bytes.size() < pos + 80) return false;
    for (u32 k = 1; k <= 20; ++k) counters_[k] = LoadLE<u32>(bytes.data() + pos + 4 * (k - 1));
    return bytes.size() == pos + 80;
}

bool QuorlanEvents::loadIndexFile(u16 type, u16 number, u64 firstTime, u64 lastTime, bool checkTimes) {
    AleChain* c = chainOf(type);
    if (!c) return false;
    auto f = std::make_unique<AleIndexFile>(log_);
    if (!f->initialize(dir_, type, number, readOnly_ != 0)) {
        log(__LINE__, "readMdxFile: error, could not initialize aif");
        return false;
    }
    if (checkTimes && (f->firstTime() != firstTime || f->lastTime() != lastTime)) {
        log(__LINE__, "readMdxFile: error, aif firstTime was not equal to aleChron firstTime, or aif lastTime was not "
                      "equal to aleChron lastTime");
        return false;
    }
    const u64 key = f->chainKey();
    if (c->files.count(key)) {
        log(__LINE__, "readMdxFile: error, two index files of a chain have one key");
        return false;
    }
    if (!c->current || number > c->current->number()) c->current = f.get();
    c->counter = std::max<u32>(c->counter, u32(number) + 1);
    f->closeIfUntouched();
    f->closeIfUntouched();
    c->files[key] = std::move(f);
    return true;
}

bool QuorlanEvents::readMdxFile() {
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    auto areas = ale::ReadWholeFile(dir_ + "/areas.dat");
    if (!areas) {
        log(__LINE__, "readMdxFile: error, areaFile was invalid");
        return false;
    }
    // An area file that does not read to its end cannot be trusted for its counters.
    if (!parseAreas(*areas)) {
        log(__LINE__, "readMdxFile: error, the area file is damaged");
        return false;
    }
    auto mdx = ale::ReadWholeFile(dir_ + "/mdx.mdx");
    if (!mdx) {
        log(__LINE__, "readMdxFile: error, file was invalid");
        return false;
    }
    const std::string& m = *mdx;
    if (m.size() < 16) {
        log(__LINE__, "readMdxFile: error, could not read chunk header from file");
        return false;
    }
    if (LoadLE<u32>(m.data()) != CHUNK_MAGIC_NUMBER_MDX) {
        log(__LINE__, "readMdxFile: error, chunk's magic number was not equal to CHUNK_MAGIC_NUMBER");
        return false;
    }
    if (LoadLE<u32>(m.data() + 4) != ctMdxFileHeaderVersioned) {
        log(__LINE__, "readMdxFile: error, chunk's tag was not equal to ctMdxFileHeaderVersioned");
        return false;
    }
    if (m.size() < 24) {
        log(__LINE__, "readMdxFile: error, could not read mdxFH from file");
        return false;
    }
    if (LoadLE<u32>(m.data() + 20) != MDXFILE_MAGIC_NUMBER) {
        log(__LINE__, "readMdxFile: error, mdxFH's magic number is not equal to MDXFILE_MAGIC_NUMBER");
        return false;
    }
    if (LoadLE<u16>(m.data() + 16) != MDX_CURRENT_VERSION) {
        log(__LINE__, "readMdxFile: error, mdxFH's current version is not equal to MDX_CURRENT_VERSION");
        return false;
    }
    if (m.size() < MDX_HEADER_SIZE) {
        log(__LINE__, "readMdxFile: error, could not read ach from file");
        return false;
    }
    const u32 count = LoadLE<u32>(m.data() + 24);
    const u32 start = LoadLE<u32>(m.data() + 8);
    // The records must be all there is: no more, no fewer.
    if (start < MDX_HEADER_SIZE || m.size() != u64(start) + u64(count) * ALECHRON_SIZE) {
        log(__LINE__, "readMdxFile: error, could not read aleChron for an aleChronFile");
        return false;
    }
    if (LoadLE<u32>(m.data() + 28) != computeFileCRC(true)) {
        log(__LINE__, "readMdxFile: error, ach's aleFileCRC was not equal to computeFileCRC with \"Ale\" or \".ale\"");
        return false;
    }
    if (LoadLE<u32>(m.data() + 32) != computeFileCRC(false)) {
        log(__LINE__, "readMdxFile: error, ach's indexFileCRC was not equal to computeFileCRC with \"Ale\" or \".ale\"");
        return false;
    }
    for (u32 k = 0; k < count; ++k) {
        const char* r = m.data() + start + size_t(k) * ALECHRON_SIZE;
        const u16 number = LoadLE<u16>(r);
        const u16 type = LoadLE<u16>(r + 2);
        const char* bad = type == IFT_FLT   ? "readMdxFile: error, aleChron was IFT_FLT type"
                          : type == IFT_TMP ? "readMdxFile: error, aleChron was IFT_TMP type"
                          : (type < IFT_IDX || type > IFT_TMP) ? "readMdxFile: error, encountered corruption in aleChron type"
                                                               : nullptr;
        if (bad || !loadIndexFile(type, number, LoadLE<u64>(r + 4), LoadLE<u64>(r + 12), true)) {
            if (bad) log(__LINE__, bad);
            releaseIndex();
            return false;
        }
    }
    return true;
}

bool QuorlanEvents::readIndexFiles() {
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    const auto files = ale::FindStoreFiles(dir_, ale::FileKind::Index);
    if (files.empty()) {
        log(__LINE__, "readIndexFiles: error, hSearch was invalid");
        return false;
    }
    for (const ale::FolderFile& ff : files) {
        const ale::ParsedName p = *ale::ParseStoreName(ff.name);
        if (p.type == IFT_FLT) {
            log(__LINE__, "readIndexFiles: error, index type was IFT_FLT while not fFailed");
            releaseIndex();
            return false;
        }
        if (p.type == IFT_TMP || p.number > 0xFFFF) continue;
        loadIndexFile(p.type, u16(p.number), 0, 0, false);  // one that fails to open is skipped
    }
    return serialize();
}
