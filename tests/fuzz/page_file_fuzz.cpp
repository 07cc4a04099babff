// Fuzz entry point of the page-file header and slot reader.
//
// Input: one flag byte, then the first bytes of page file thd00001.thd of a fixed folder
// (storage_fuzz_folder.h: its catalogue, without a page index, so the open rebuilds the
// page lists from the slot headers). The file is padded with zeros to its full length, or,
// with flag bit 0, cut to the input's length (a damaged file that is set aside). The folder
// is opened writable, as after a crash: recovery reads the file header and every used slot,
// adopts, numbers or frees pages. Then every page is walked as the server's requests walk
// it, and the folder is closed and opened again. The opens must succeed; whatever the slots
// hold, no page may be held twice, no read may leave its slot, and the second open must take
// the same page lists, and every record of the index the first one wrote must agree with
// its slot. A crash or a hang is a finding.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "storage/page_file.h"
#include "storage/index_check.h"
#include "storage/page_manager.h"
#include "storage/tdx_file.h"
#include "tests/fuzz/storage_fuzz_folder.h"

namespace {

using storagefuzz::require;

struct Scratch {
    std::string dir;
    std::string tdb;  // the built catalogue
};

const Scratch& scratch() {
    static const Scratch s = [] {
        Scratch out;
        const std::string built = storagefuzz::fuzzFolder();
        out.tdb = storagefuzz::readAll(built + "/tdb.tdb");
        require(!out.tdb.empty());
        out.dir = built + "-pages";
        return out;
    }();
    return s;
}

// An empty folder holding the catalogue copies and nothing else.
void resetFolder(const Scratch& s) {
    std::vector<std::string> names;
    quorlan::diskIo().listFolder(s.dir, names);
    for (const std::string& n : names) ::unlink((s.dir + "/" + n).c_str());
    ::mkdir(s.dir.c_str(), 0700);
    storagefuzz::writeAll(s.dir + "/tdb.tdb", s.tdb.data(), s.tdb.size());
    storagefuzz::writeAll(s.dir + "/tdb.bak", s.tdb.data(), s.tdb.size());
}

void walkPages(quorlan::TDB& db) {
    std::set<std::pair<u32, u32>> held;
    for (const auto& [key, trace] : db.threadsByKey()) {
        for (quorlan::Metablock* m : trace->metablocks()) {
            quorlan::InitialPageInfo info;
            (void)m->getInfo(info);
            for (const auto& [number, page] : m->pages()) {
                require(held.insert({page->fileKey(), page->offset()}).second);
                const u16 used = page->usedLength();
                require(used == quorlan::PAGE_LENGTH_DAMAGED || (used >= quorlan::PAGE_RECORDS_OFFSET &&
                                                                  used <= quorlan::PAGE_SIZE));
                bool damaged = false, error = false;
                const u16 salvaged = page->salvagedLength(damaged);
                require(salvaged == quorlan::PAGE_LENGTH_DAMAGED || salvaged <= quorlan::PAGE_SIZE);
                const u16 last = page->lastRecordOffset(error);
                require(error || (last >= quorlan::PAGE_RECORDS_OFFSET && last < quorlan::PAGE_SIZE));
                quorlan::InitialPageInfo pi;
                (void)page->getInfo(pi);
            }
        }
    }
}

// The page lists as the open left them, runs by key, for comparing two opens. (The order
// of a trace's runs follows their first times, which the two roads may see differently for
// a run whose lowest page has no time yet.)
std::string pageLists(quorlan::TDB& db) {
    std::string out;
    for (const auto& [key, trace] : db.threadsByKey()) {
        out += "trace " + std::to_string(key) + "\n";
        std::vector<quorlan::Metablock*> runs = trace->metablocks();
        std::sort(runs.begin(), runs.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
        for (quorlan::Metablock* m : runs) {
            out += " run " + std::to_string(m->key()) + "\n";
            for (const auto& [number, page] : m->pages())
                out += "  " + std::to_string(number) + " @" + std::to_string(page->fileKey()) + ":" +
                       std::to_string(page->offset()) + " " + std::to_string(page->first()) + " " +
                       std::to_string(page->firstTie()) + " " + std::to_string(page->last()) + "\n";
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > quorlan::PAGE_FILE_LENGTH + 1) return 0;
    const Scratch& s = scratch();
    quorlan::ScopedDiskIo unsynced(storagefuzz::unsyncedIo());
    resetFolder(s);
    const bool cut = (data[0] & 1) != 0;
    const std::string path = s.dir + "/" + quorlan::pageFileName(1);
    storagefuzz::writeAll(path, data + 1, size - 1);
    if (!cut) require(::truncate(path.c_str(), quorlan::PAGE_FILE_LENGTH) == 0);

    std::string recovered;
    {
        quorlan::TDB db(s.dir, false);
        require(db.open() == 1);
        walkPages(db);
        recovered = pageLists(db);
        db.close(false);
    }
    // Every page record of the index written at that close agrees with its slot, so the
    // check of the next open never refuses an index the engine wrote for that reason; and
    // the next open, from the index or by recovery again, finds the same page lists.
    const std::string index = storagefuzz::readAll(s.dir + "/tdx.tdx");
    quorlan::TdxImage image;
    std::string why;
    require(quorlan::decodeTdx(reinterpret_cast<const u8*>(index.data()), index.size(), image, why));
    {
        quorlan::PageManager pm(s.dir, nullptr, true);
        require(pm.open());
        for (const quorlan::TdxTrace& t : image.traces)
            for (const quorlan::TdxMetablock& m : t.metablocks) {
                std::vector<u8> records(m.pages.size() * quorlan::PAGE_RECORD_SIZE);
                for (size_t i = 0; i < m.pages.size(); ++i) {
                    const quorlan::TdxPageRecord& p = m.pages[i];
                    quorlan::PageRecord r{p.fileKey, p.offset, p.first, p.pageNumber, p.firstTie, p.last, p.usedLength};
                    r.encode(&records[i * quorlan::PAGE_RECORD_SIZE]);
                }
                require(quorlan::indexRecordsMatchSlots(pm, t.key, m.metablockKey, records.data(), m.pages.size()));
            }
    }
    quorlan::TDB again(s.dir, true);
    require(again.open() == 1);
    require(pageLists(again) == recovered);
    again.close(false);
    return 0;
}
