// The page index is trusted only where it agrees with the page files: every PageRecord that
// names a slot must name a slot whose own header says it holds that page.
#pragma once

#include <cstddef>

#include "platform/os/wintypes.h"

namespace quorlan {

class PageManager;

// True when each of the count 32-byte PageRecords at records (fileKey or offset 0 are
// passed over) names an existing slot that carries a page chunk (magic, tag 0x303, length
// at most 4096) whose header gives traceKey, metablockKey, the record's page number and
// its first, firstTie and last. A damaged record (a flipped page number, a slot given to
// another page) thus refuses the whole index instead of filing a page under a wrong number.
bool indexRecordsMatchSlots(PageManager& pageManager, u32 traceKey, i32 metablockKey, const u8* records,
                            std::size_t count);

}  // namespace quorlan
