// The real-time item names under "$Alarm": "$Alarm.<member>" names a member of the root
// (the statistics and the root area's points), anything else after "$Alarm" an area path.
#pragma once

#include <string>

// For a name that begins with "$Alarm" (ignoring case) and has more after it: when the
// character after "$Alarm" is not already a backslash and the second token (the name split
// at '.' and '\', empty tokens skipped) is none of the known members ("priority1" to
// "priority10", "priority01" to "priority09", "message", "active", "ack", "unacked",
// ignoring case), that character becomes a backslash, so the rest reads as an area path.
// False, with the name unchanged, for a name without the prefix or with nothing after it.
bool CheckAlarmMemberName(std::u16string& name);
