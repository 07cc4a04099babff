// The server's real-time items for the control environment: the "$Alarm" points and the
// hand-over of an area's acknowledgement to the events store.
//
// Item names (the item part of a full item path, quotes removed):
//   $Alarm.message, $Alarm.priorityN.active, $Alarm.priorityN.unacked   root statistics
//   $Alarm.active, $Alarm.unacked, $Alarm.ack                          the root area
//   $Alarm\A\B.active (or $Alarm.A.active for one level)               the area A\B
// Writing true to an area's "ack" item acknowledges every unacknowledged alarm with an
// area at or below it.
#pragma once

#include <string>
#include <vector>

#include "platform/os/wintypes.h"

class QuorlanEvents;

// Length of "$Alarm", the prefix of every item.
constexpr size_t ALARM_PREFIX_LENGTH = 6;

// Whether the name begins with "$Alarm" (ignoring case) and has at least one unit after it
// when `needMore`.
bool HasAlarmPrefix(const wchar16* name, bool needMore);

// The acknowledgement message of an area for the store's logger: the byte 1 and the
// packed-string buffer block of the area's full name (two zero bytes for the root, which
// acknowledges everything), or the single byte 0 without an area.
std::vector<u8> AcknowledgementMessage(const std::u16string* area);

// Queues an acknowledgement message for the store's logger thread, which logs ALE_AL_ACKED
// (acknowledge time now) for every unacknowledged alarm with an area at or below the one
// named.
void HandOverAcknowledgement(QuorlanEvents& events, const std::vector<u8>& message);
