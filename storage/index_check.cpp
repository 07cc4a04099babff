/*
 * Walks the index records and reads just the head of each named slot; the first disagreement ends
 * the walk with false, and an empty list passes.
 */
#include "storage/index_check.h"

#include "storage/chunk.h"
#include "storage/page.h"
#include "storage/page_file.h"
#include "storage/page_manager.h"

namespace quorlan {

bool indexRecordsMatchSlots(PageManager& pageManager, u32 traceKey, i32 metablockKey, const u8* records,
                            std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const PageRecord r = PageRecord::decode(records + i * PAGE_RECORD_SIZE);
        if (r.fileKey == 0 || r.offset == 0) continue;
        u8 head[PAGE_RECORDS_OFFSET];
        if (!pageManager.readSlotHead(r.fileKey, r.offset, head)) return false;
        const ChunkHeader chunk = ChunkHeader::decode(head);
        // Only a page chunk has a page header behind it, so this test comes before the decode
        // below.
        if (chunk.magic != CHUNK_MAGIC_NUMBER || chunk.tag != ctPageHeader || chunk.length > PAGE_SIZE) return false;
        const PageHeader h = PageHeader::decode(head + CHUNK_HEADER_SIZE);
        // The key is signed here but unsigned in the header, so -1 matches 0xFFFFFFFF.
        if (h.traceKey != traceKey || h.metablockKey != static_cast<u32>(metablockKey) ||
            h.pageNumber != r.pageNumber || h.first != r.first || h.firstTie != r.firstTie || h.last != r.last)
            return false;
    }
    return true;
}

}  // namespace quorlan
