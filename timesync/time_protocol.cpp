/*
 * Unpacks a nine-byte time reply low byte first, leaving the caller's value untouched when the
 * message is refused.
 */
#include "timesync/time_protocol.h"

namespace timesync {

HRESULT DecodeTimeReply(const u8* data, u32 size, u64* serverTime) {
    if (data == nullptr || size != TIME_REPLY_SIZE || data[0] != TIME_REPLY) return E_INVALIDARG;
    u64 t = 0;
    for (int i = 0; i < 8; ++i) t |= static_cast<u64>(data[1 + i]) << (8 * i);
    *serverTime = t;
    return S_OK;
}

}  // namespace timesync
