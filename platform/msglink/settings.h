// Settings of the networking layer, read from the environment of the process:
//   NUVRA_DIRECTORY_PORT   port of the service directory, default 27100
//   NUVRA_LISTEN_ADDR      IPv4 address the directory and services listen on, default 127.0.0.1
//   NUVRA_HOSTS            further machine names, "NAME=ADDR,NAME=ADDR"
//   NUVRA_DEAD_PEER_MS     how long a send may wait for a peer that takes no data, and how
//                          long a frame may take to arrive once begun; default 60000
//   NUVRA_CONNECTION_BUFFER_BYTES  bytes one connection may buffer of an unfinished frame,
//                          default the frame limit
//   NUVRA_TOTAL_BUFFER_BYTES  bytes of unfinished frames over all connections of the process,
//                          default 256 MiB
//   NUVRA_OUTGOING_BYTES   bytes one accepted connection may have waiting to go out to a
//                          peer that does not take them yet, default 256 MiB
// A connection that passes a buffer limit is closed. The limits can also be set by tests.
#pragma once

#include <netinet/in.h>

#include <string>

#include "platform/os/wintypes.h"

namespace msglink {

constexpr u16 DEFAULT_DIRECTORY_PORT = 27100;
constexpr u32 DEFAULT_FRAME_LIMIT = 64u << 20;  // bytes of one message
constexpr i32 DEFAULT_DEAD_PEER_MS = 60000;
constexpr u64 DEFAULT_TOTAL_BUFFER = 256u << 20;
constexpr u64 DEFAULT_OUTGOING_LIMIT = 256u << 20;
// Connecting and the directory's own requests wait this long for an answer.
constexpr i32 DIRECTORY_TIMEOUT_MS = 5000;
// How long a first advertisement keeps trying a directory that does not listen yet: a
// directory host started at the same moment as its services holds its instance mutex (what
// the services wait for) a moment before its port listens.
constexpr i32 DIRECTORY_START_GRACE_MS = 3000;

u16 DirectoryPort();
// Network byte order, as it goes into a sockaddr_in.
in_addr ListenAddress();

u32 FrameLimit();
void SetFrameLimit(u32 bytes);  // 0 restores the default

i32 DeadPeerLimitMs();
void SetDeadPeerLimitMs(i32 ms);  // 0 or below restores the setting of the environment

// Both are looked at for every frame: their environment variables are read at the first
// use only (and again after ReloadBufferSettings).
u32 ConnectionBufferLimit();
void SetConnectionBufferLimit(u32 bytes);  // 0 restores the setting of the environment

u64 TotalBufferLimit();
void SetTotalBufferLimit(u64 bytes);  // 0 restores the setting of the environment

// Makes the next use read NUVRA_CONNECTION_BUFFER_BYTES and NUVRA_TOTAL_BUFFER_BYTES again.
void ReloadBufferSettings();

u64 OutgoingLimit();
void SetOutgoingLimit(u64 bytes);  // 0 restores the setting of the environment

// The address of a machine's directory: "", ".", "localhost" and this host's name are the
// loopback address (the listen address when one is set and it is not a wildcard); a name
// from NUVRA_HOSTS (ignoring case) its address; otherwise a dotted address or a name the
// resolver knows. false when the name is unknown.
bool ResolveMachine(const std::string& name, in_addr* out);

}  // namespace msglink
