// The frame of the client protocol. Every message is one networking-layer message, so the
// frame carries no length of its own; integers are little-endian, nothing is padded.
//
// Request:  offset 0 u32 message id (chosen by the client, echoed in the reply)
//           offset 4 u8  request code
//           offset 5 u32 server handle (every code but OPENDATABASE and PING)
//           offset 9 u32 trace handle (trace-level codes); server-level payloads start here
// Reply:    offset 0 u32 message id of the request
//           offset 4 u8  request code + 1
//           offset 5 u8  status: 0 success, 1 failure
//           offset 6     payload of a successful reply
// Error reply: status 1 and a u32 result code at offset 6; exactly 10 bytes.
// Pushes have the reply layout with a client cookie in the id field.
#pragma once

#include "platform/os/wintypes.h"

class SerialBuffer;
class QuorlanSocketReceiver;

namespace quorlan {

enum RequestCode : u8 {
    OPENDATABASE_REQUEST = 1,
    NEWTRACE_REQUEST = 7,
    TRACEWRITE_REQUEST = 9,
    RELEASEWRITER_REQUEST = 11,
    GETTRACEINFO_REQUEST = 13,
    SETTRACEINFO_REQUEST = 15,
    SUBSCRIBE_REQUEST = 17,
    ENUMERATEMETABLOCKS_REQUEST = 21,
    GETPAGEBYINDEX_REQUEST = 23,
    WRITE_REQUEST = 27,
    GETINITIALPAGE_REQUEST = 31,
    RELEASETRACE_REQUEST = 55,
    CLOSEDATABASE_REQUEST = 57,
    READONLY_REQUEST = 59,
    FLUSHFILES_REQUEST = 60,
    UNSUBSCRIBE_REQUEST = 83,
    ALE_MESSAGE_REQUEST = 87,
    TRACENAMES_REQUEST = 103,
    MULTIPLE_NEWTRACE_REQUEST = 117,
    TRACESTATISTICS_REQUEST = 123,
    DBSTATISTICS_REQUEST = 125,
    ARCHIVE_REQUEST = 127,
    DBDELETE_REQUEST = 129,
    RENAMETRACES_REQUEST = 131,
    ARCHIVECONTINUE_REQUEST = 135,
    DELETETRACES_REQUEST = 137,
    COMPACT_REQUEST = 139,
    ARCHIVESTOP_REQUEST = 141,
    SETCURRENTFOLDER_REQUEST = 151,
    SETCURRENTFOLDERTOLEAF_REQUEST = 153,
    PING_REQUEST = 253,
};

enum PushCode : u8 {
    SUBSCRIPTION_UPDATE = 81,
    RESYNC = 115,
    LOGGER_STATE = 121,
};

constexpr u32 REQUEST_ID_OFFSET = 0;
constexpr u32 REQUEST_CODE_OFFSET = 4;
constexpr u32 REQUEST_SERVER_HANDLE_OFFSET = 5;
constexpr u32 REQUEST_TRACE_HANDLE_OFFSET = 9;
constexpr u32 REQUEST_HEADER_SIZE = 5;    // id and code
constexpr u32 SERVER_REQUEST_SIZE = 9;    // and a server handle
constexpr u32 TRACE_REQUEST_SIZE = 13;    // and a trace handle
constexpr u32 REPLY_HEADER_SIZE = 6;
constexpr u32 ERROR_REPLY_SIZE = 10;

constexpr u8 STATUS_SUCCESS = 0;
constexpr u8 STATUS_FAILURE = 1;

// Appends [id][code + 1][status] to an empty reply.
void StartReply(SerialBuffer& reply, u32 messageId, u8 requestCode, u8 status);

// Reads the id and code of the request, empties the request buffer, writes the 10-byte
// error reply into it and sends it through the receiver. A request shorter than its 5-byte
// header cannot be answered and is left alone.
void SendErrorReply(SerialBuffer& request, QuorlanSocketReceiver* receiver, HRESULT result);
inline void SendInvalidArgError(SerialBuffer& request, QuorlanSocketReceiver* receiver);

// Little-endian u32 at p (the caller checked the room).
inline u32 ReadU32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }

}  // namespace quorlan

inline void quorlan::SendInvalidArgError(SerialBuffer& request, QuorlanSocketReceiver* receiver) {
    SendErrorReply(request, receiver, E_INVALIDARG);
}
