// The time client's status record beside the shared clock area, for people and tools:
// <state root>/clock/WxTimeSyncStatus, rewritten (name.tmp, then rename) after every poll.
// Four lines of text:
//   server=<machine answering, empty when none>
//   state=<synchronised | no usable sample | local clock>
//   adjust=<the poll's adjustment, 100 ns units, signed decimal>
//   polls=<polls since the client started>
#pragma once

#include <string>

#include "platform/os/wintypes.h"

namespace timesync {

struct ClockStatus {
    std::string server;
    std::string state;
    i64 adjust = 0;
    u64 polls = 0;
};

std::string ClockStatusPath();
bool WriteClockStatus(const ClockStatus& status);
// false when there is no record (no time client has polled in this state root).
bool ReadClockStatus(ClockStatus* status);

}  // namespace timesync
