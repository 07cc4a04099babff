// The frames of the service directory. Every frame is one layer message (see nuvra.h);
// integers are little-endian; a string is a u16 byte length and that many UTF-8 bytes.
//
// Requests begin with an op byte:
//   1 ADVERTISE  instance, type, product, version, u16 port
//   2 LOOKUP     instance, type
//   3 LIST       (nothing)
// Replies begin with the op byte + 0x80 and an i32 result:
//   0x81         result
//   0x82         result, u16 port (0 when the result is a failure)
//   0x83         result, u32 count, then per entry instance, type, product, version, u16 port
//
// An advertisement lives exactly as long as the connection that sent it; an (instance,
// type) already advertised, compared ignoring case, is refused with NUVRA_E_DUPLICATE, and
// an advertisement from another machine with NUVRA_E_REFUSED. A
// request that does not parse is answered under its op (0x80 | op) with NUVRA_E_PROTOCOL.
#pragma once

#include <string>
#include <vector>

#include "platform/msglink/link.h"

namespace msglink {

enum DirectoryOp : u8 { DIR_ADVERTISE = 1, DIR_LOOKUP = 2, DIR_LIST = 3, DIR_REPLY = 0x80 };

struct ServiceEntry {
    std::string instance;  // UTF-8
    std::string type;
    std::string product;
    std::string version;
    u16 port = 0;
};

struct DirectoryRequest {
    u8 op = 0;
    ServiceEntry entry;  // ADVERTISE: all fields; LOOKUP: instance and type
};

struct DirectoryReply {
    u8 op = 0;  // the request's op, without 0x80
    HRESULT result = S_OK;
    u16 port = 0;                       // LOOKUP
    std::vector<ServiceEntry> entries;  // LIST
};

// Builders. false when a string is longer than 65535 bytes.
bool EncodeAdvertise(const ServiceEntry& e, Bytes& out);
bool EncodeLookup(const std::string& instance, const std::string& type, Bytes& out);
void EncodeList(Bytes& out);
bool EncodeReply(const DirectoryReply& r, Bytes& out);

// Readers: false when the frame is short, has bytes left over or an unknown op. Every
// read is bounded by the frame.
bool DecodeRequest(const Bytes& frame, DirectoryRequest& out);
bool DecodeReply(const Bytes& frame, DirectoryReply& out);

// UTF-16 (zero-terminated) to UTF-8; false for a null text or an unpaired surrogate.
bool Utf16ToUtf8(const wchar16* text, std::string& out);

}  // namespace msglink
