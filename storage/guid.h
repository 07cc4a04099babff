// 128-bit identities of databases and metablocks, held as their 16 bytes in memory order
// (u32, u16, u16, 8 bytes, each little-endian) and compared as bytes.
#pragma once

#include <array>
#include <functional>

#include "platform/os/wintypes.h"

namespace quorlan {

using Guid = std::array<u8, 16>;

// A new random (version 4) GUID.
Guid newGuid();

// Replaces the source of new GUIDs (an empty function restores the random one). For tests.
void SetGuidSourceForTesting(std::function<Guid()> source);

}  // namespace quorlan
