// Fuzz entry point of the page index reader ("tdx.tdx").
//
// Input: the bytes of a page index for a fixed folder (the catalogue and the page file the
// engine built, storage_fuzz_folder.h). The stamp field is set to the folder's stamp unless
// the input gives 0, so the reader goes past the header checks. The folder is opened read-
// only, as a server would open it. Whatever the index holds, the open must succeed (from the
// index or by recovery), every page must be filed under the number its slot header gives,
// no slot may be held twice or be both held and free, and the page tables stay small.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "storage/page_manager.h"
#include "storage/tdx_file.h"
#include "tests/fuzz/storage_fuzz_folder.h"

namespace {

using storagefuzz::require;

void checkOpenDatabase(quorlan::TDB& db) {
    std::set<std::pair<u32, u32>> held;
    for (const auto& [key, trace] : db.threadsByKey()) {
        for (quorlan::Metablock* m : trace->metablocks()) {
            // The fixed folder has a few pages per run: a table beyond that is a page filed
            // under a number its slot does not carry.
            require(m->pageTableSize() <= 256);
            std::vector<quorlan::PageTableEntry> table(m->pageTableSize());
            m->getPageTable(table.data());
            for (const auto& [number, page] : m->pages()) {
                require(held.insert({page->fileKey(), page->offset()}).second);
                require(!db.pageManager()->isFree(page->fileKey(), page->offset()));
                quorlan::PageHeader h;
                require(page->readHeader(h));
                require(h.pageNumber == number && h.traceKey == key && h.metablockKey == static_cast<u32>(m->key()));
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    const std::string& folder = storagefuzz::fuzzFolder();
    static const u32 stamp = quorlan::PageManager(folder, nullptr, true).dbStamp();
    std::vector<u8> bytes(data, data + size);
    if (bytes.size() >= quorlan::TDX_STAMP_OFFSET + 4 && quorlan::le::get32(&bytes[quorlan::TDX_STAMP_OFFSET]) != 0)
        quorlan::le::put32(&bytes[quorlan::TDX_STAMP_OFFSET], stamp);
    storagefuzz::writeAll(folder + "/tdx.tdx", bytes.data(), bytes.size());

    // The file form on its own: what reads must write back to the same bytes.
    quorlan::TdxImage image;
    std::string why;
    if (quorlan::decodeTdx(bytes.data(), bytes.size(), image, why)) {
        const std::vector<u8> again = quorlan::encodeTdx(image);
        quorlan::TdxImage back;
        require(quorlan::decodeTdx(again.data(), again.size(), back, why));
        require(quorlan::encodeTdx(back) == again);
    }

    quorlan::TDB db(folder, true);
    require(db.open() == 1);
    checkOpenDatabase(db);
    db.close(false);
    return 0;
}
