// Fuzz entry point of the catalogue journal reader ("tdb.jnl").
//
// Input: the bytes of a journal for a fixed folder (storage_fuzz_folder.h: its catalogue,
// page file and page index). The reader must stay inside the bytes; the folder must open
// read-only (the journal replayed in memory, no file changed) and writable with the same
// traces under the same keys, names unique; the writable open folds the journal into both
// copies and removes it, and a read-only open after it finds those same traces again.
#include <cstdint>
#include <map>
#include <string>

#include "storage/catalogue_journal.h"
#include "tests/fuzz/storage_fuzz_folder.h"

namespace {

using storagefuzz::require;

class NoCatalogue : public quorlan::TraceCatalogue {
public:
    int deallocateOldPages(bool) override { return 0; }
    quorlan::Thread* findThread(u32) override { return nullptr; }
    bool readPage(quorlan::PageFile&, u32) override { return false; }
    void markCatalogueDirty() override {}
    bool renameThread(quorlan::Thread&, const wchar16*) override { return false; }
};

std::map<u32, std::u16string> tracesOf(const std::string& folder, bool readOnly) {
    std::map<u32, std::u16string> out;
    quorlan::TDB db(folder, readOnly);
    require(db.open() == 1);
    std::map<std::u16string, u32> names;
    for (const auto& [key, trace] : db.threadsByKey()) {
        require(trace->dbPoint().key == key);
        out[key] = trace->dbPoint().name;
        require(db.findThread(trace->dbPoint().name.c_str()) == trace);
    }
    db.close(false);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    NoCatalogue cat;
    quorlan::JournalScan scan;
    scanJournal(data, size, &cat, scan);
    require(scan.goodLength <= size);
    for (const quorlan::JournalEntry& e : scan.entries) require(quorlan::isTraceKey(e.key));

    static const std::string built = storagefuzz::fuzzFolder();
    static const std::string folder = storagefuzz::scratchFolder("wx-journal-open");
    quorlan::ScopedDiskIo unsynced(storagefuzz::unsyncedIo());
    std::vector<std::string> names;
    quorlan::diskIo().listFolder(folder, names);
    for (const std::string& n : names) ::unlink((folder + "/" + n).c_str());
    names.clear();
    quorlan::diskIo().listFolder(built, names);
    for (const std::string& n : names) {
        const std::string bytes = storagefuzz::readAll(built + "/" + n);
        storagefuzz::writeAll(folder + "/" + n, bytes.data(), bytes.size());
    }
    const std::string journal = folder + "/" + quorlan::JOURNAL_NAME;
    storagefuzz::writeAll(journal, data, size);

    const std::map<u32, std::u16string> readOnly = tracesOf(folder, true);
    require(storagefuzz::readAll(journal) == std::string(reinterpret_cast<const char*>(data), size));
    const std::map<u32, std::u16string> writable = tracesOf(folder, false);
    require(readOnly == writable);
    require(::access(journal.c_str(), F_OK) != 0);
    require(tracesOf(folder, true) == writable);
    return 0;
}
