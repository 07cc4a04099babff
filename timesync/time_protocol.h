// The time protocol between time clients and time servers: one networking-layer message
// per request and per reply, little-endian.
//
//   TIME_REQUEST   client -> server   1 byte   01 (bytes after the first are ignored)
//   TIME_REPLY     server -> client   9 bytes  02, u64 FILETIME (100 ns since 1601 UTC)
//   error reply    server -> client   4 bytes  u32 HRESULT:
//                                              empty message       8ABC0001 (01 00 BC 8A)
//                                              other first byte    E_NOTIMPL (01 40 00 80)
//
// The protocol carries no request id: a client matches a reply to its request by having
// exactly one request outstanding per connection, refusing any message that arrives
// while none is, and closing the connection after any failure (so a late reply can never
// be read as the answer to a later request).
#pragma once

#include <vector>

#include "platform/os/wintypes.h"

namespace timesync {

constexpr u8 TIME_REQUEST = 0x01;
constexpr u8 TIME_REPLY = 0x02;
constexpr u32 TIME_REPLY_SIZE = 9;
constexpr HRESULT TIME_E_EMPTY = WxCode(0x8ABC0001u);

// The reply to one request message; now() is called only for a time request.
template <class Now>
std::vector<u8> AnswerTimeRequest(const u8* data, u32 size, Now now) {
    auto code = [](HRESULT hr) {
        const u32 v = static_cast<u32>(hr);
        return std::vector<u8>{static_cast<u8>(v), static_cast<u8>(v >> 8), static_cast<u8>(v >> 16),
                               static_cast<u8>(v >> 24)};
    };
    if (size == 0 || data == nullptr) return code(TIME_E_EMPTY);
    if (data[0] != TIME_REQUEST) return code(E_NOTIMPL);
    const u64 t = now();
    std::vector<u8> reply(TIME_REPLY_SIZE);
    reply[0] = TIME_REPLY;
    for (int i = 0; i < 8; ++i) reply[1 + i] = static_cast<u8>(t >> (8 * i));
    return reply;
}

// The server time of a reply: S_OK, or E_INVALIDARG when the message is not exactly a
// TIME_REPLY.
HRESULT DecodeTimeReply(const u8* data, u32 size, u64* serverTime);

}  // namespace timesync
