// CRC-32 of ISO 3309 / IEEE 802.3 in the zlib convention (reflected polynomial 0xEDB88320,
// register inverted before and after): the check value of "123456789" is 0xCBF43926. These
// values are stored in page headers and the events master index, and recovery matches by them.
#pragma once

#include "platform/os/wintypes.h"

// The CRC of n bytes continuing from crc (0 to start); n = 0 returns crc.
u32 Crc32Update(const void* p, u32 n, u32 crc);
// The CRC of the UTF-16LE bytes of s without its terminator, from 0; null gives 0.
u32 Crc32OfWideString(const wchar16* s);
