// qcli's history query of alarms and events:
//
//   alarm-query [--from T] [--to T] [--newest]
//
// One QUERYEVENTS sub-record in an ALE_MESSAGE_REQUEST to the last database (every entry,
// no filter), then each QUERYEVENTS_PUSH printed, one transition a line, until the
// QUERYEVENTS_REPLY: its status 0x8ABC001B (the window is exhausted) ends the command with
// "end: N transitions", any other status fails it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "tools/quorlan_client.h"

namespace quorlan_client {

struct AlarmQueryArgs {
    i64 from = 0;  // FILETIME; 0 = from the beginning
    i64 to = 0;    // FILETIME; 0 = open
    bool newest = false;
};

// ALE_MESSAGE_REQUEST [id][87][server handle][ALE id] with one QUERYEVENTS sub-record:
// [63][reserved 0][a][b][u64 start][u64 end][u32 flags: 1 newest first][u32 batch][u32
// period ms][filter: u32 0].
Bytes QueryEventsRequest(u32 id, u32 serverHandle, u32 aleId, u32 a, u32 b, u64 start, u64 end, bool newest,
                         u32 batch, u32 periodMs);

// One transition of a push, decoded for printing.
struct AlarmTransition {
    u8 code = 0;  // 1 event, 2 set, 3 reset, 4 acknowledged
    u32 flags = 0;
    u64 handle = 0;
    i64 time = 0;  // of the transition: event or set time, reset time, acknowledgement time
    u32 priority = 0;
    std::u16string area, tag, message;
};
// The blobs of a batch push ([ALE id][code][0][a][b][u32 count][blobs]); false when it is
// malformed.
bool DecodeEventBatch(const Bytes& push, std::vector<AlarmTransition>& out);
// "2024-05-01T12:00:00.000Z  SET    priority 150  area Plant\Line1  handle 0x...  tag PT-1
//  message ..." (priority, area, tag and message only when the transition has them).
std::string FormatAlarmTransition(const AlarmTransition& t);

// Whether the name is alarm-query; takes its options from args[i + 1 ...], advancing i past
// them; false with the reason for a bad one.
bool IsAlarmQueryCommand(const std::string& name);
bool TakeAlarmQueryArgs(const std::vector<std::string>& args, size_t& i, AlarmQueryArgs& out, std::string& why);

// Runs the query on the database of serverHandle; 0, or 1 when it fails (reason on stderr).
int RunAlarmQuery(Client& client, u32 serverHandle, const AlarmQueryArgs& args, i32 timeoutMs, std::FILE* out);

}  // namespace quorlan_client
