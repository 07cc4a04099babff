// The state a writer needs to continue a trace (the GETINITIALPAGE reply): filled by the
// metablock, its current page and the trace's last value.
#pragma once

#include "platform/os/wintypes.h"

namespace quorlan {

struct InitialPageInfo {
    // 0x01 lastTime, 0x02 metablockKey, 0x04 endOfRecords, 0x08 recordCount, 0x10 first,
    // 0x20 firstTie (0x40 / 0x80 instead when there is no readable current page), 0x100 no
    // current page; 0x200 last value present, 0x400 numeric, 0x800 logical, 0x1000 no value.
    u32 flags = 0;
    i64 lastTime = 0;
    u32 metablockKey = 0;
    i64 first = 0;
    u16 firstTie = 0;
    u16 endOfRecords = 0;
    u16 recordCount = 0;
    // The trace's last value (flag 0x200).
    u8 quality = 0;
    i64 time = 0;
    u32 auxWord = 0;
    u16 logical = 0;
    u8 numeric[8] = {};
};

}  // namespace quorlan
