// qcli's commands on alarms and events (request 87): logging alarms, acknowledging one,
// and following the transitions live.
#pragma once

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tools/quorlan_client.h"

namespace quorlan_client {

// Whether name is one of these commands.
bool IsAlarmCommand(const std::string& name);
// Takes the command's arguments from args[i + 1 ...], advancing i past them; false (with the
// reason) for missing or bad arguments.
bool TakeAlarmCommandArgs(const std::string& name, const std::vector<std::string>& args, size_t& i,
                          std::vector<std::string>& out, std::string& why);
// Runs one command on the database of serverHandle; 0, or 1 when it failed. alarm-follow
// runs until SIGINT or SIGTERM (or its --for time) and then gives 0.
int RunAlarmCommand(Client& client, const std::string& name, const std::vector<std::string>& args, u32 serverHandle,
                    i32 timeoutMs);

// Request 87 of one logging batch of wire entries, under the ALE id.
Bytes AleLogRequest(u32 id, u32 serverHandle, u32 aleId, const std::vector<std::string>& entries);
// The area and priority of the alarms seen set, by handle: a reset or acknowledgement
// carries only the handle and its time, and is printed with what its set brought.
using KnownAlarms = std::map<u64, std::pair<std::string, std::string>>;
// Prints every transition of a push 79 (one line each); the number printed, or -1 when the
// message is no push 79 of the ALE id.
int PrintTransitions(const Bytes& message, u32 aleId, FILE* out, KnownAlarms* known = nullptr);

}  // namespace quorlan_client
