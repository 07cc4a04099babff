// A client of the database server's protocol, speaking only through the networking layer:
// used by the command-line client and the end-to-end tests.
//
// The caller starts the networking layer (StartNuvraSockets) before connecting.
#pragma once

#include <string>
#include <vector>

#include "core/serial_buffer.h"
#include "platform/msglink/directory_wire.h"
#include "platform/msglink/nuvra.h"

namespace quorlan_client {

using Bytes = std::vector<u8>;

class Client {
public:
    Client() = default;
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Finds (instance, type) in the directory of machine and connects.
    HRESULT Connect(const std::string& machine, const std::u16string& instance = u"Quorlan",
                    const std::u16string& type = u"QUORLAN");
    void Disconnect();
    bool Connected() const { return socket_ != nullptr; }

    // Sends the message as it is and waits up to timeoutMs for the next message.
    HRESULT Exchange(const Bytes& request, Bytes& reply, i32 timeoutMs = 10000);
    // Waits for a message without sending (pushes, or checking that nothing comes).
    HRESULT Next(Bytes& message, i32 timeoutMs);

    // The next message id (1, 2, ...).
    u32 NextId() { return nextId_++; }

private:
    INuvraSocket* socket_ = nullptr;
    u32 nextId_ = 1;
    // The messages on their way out and in, whose storage stays from one to the next.
    SerialBuffer out_;
    SerialBuffer in_;
};

// Request builders. OPENDATABASE carries the folder as a packed string (narrow when every
// character fits a byte, else UTF-16) and the read-only byte.
Bytes PingRequest(u32 id);
Bytes OpenDatabaseRequest(u32 id, const std::u16string& folder, bool readOnly);
Bytes CloseDatabaseRequest(u32 id, u32 serverHandle);

// Server-level trace requests (payload from offset 9 after the server handle).
// NEWTRACE with flag 0x100 (name), and 0x04 with the lifespan when it is not 0.
Bytes NewTraceRequest(u32 id, u32 serverHandle, const std::u16string& name, bool writer, u64 lifespan = 0);
Bytes ReleaseTraceRequest(u32 id, u32 serverHandle, u32 traceHandle);
// A request of its code alone: READONLY, FLUSHFILES, DBDELETE.
Bytes ServerRequest(u32 id, u8 code, u32 serverHandle);
Bytes CompactRequest(u32 id, u32 serverHandle, u32 maxMoves);
// Trace-level requests: header [id][code][server handle][trace handle], then the payload.
Bytes TraceRequest(u32 id, u8 code, u32 serverHandle, u32 traceHandle, const Bytes& payload = {});
Bytes GetPageByIndexRequest(u32 id, u32 serverHandle, u32 traceHandle, u32 metablockKey, u32 pageNumber);

// Parsed NEWTRACE reply: u32 trace handle, u8 created (0xFF made now), u8 1.
bool ParseNewTraceReply(const Bytes& reply, u32& traceHandle, u8& created);

// One metablock of the ENUMERATEMETABLOCKS reply.
struct MetablockInfo {
    u32 flags = 0;
    u32 key = 0;
    u32 lowest = 0;
    u32 highest = 0;
    i64 first = 0;
    i64 last = 0;
    struct PageEntry {
        u32 number = 0;
        i64 first = 0;
        i64 last = 0;
    };
    std::vector<PageEntry> pages;
};
bool ParseMetablocks(const Bytes& reply, std::vector<MetablockInfo>& out);
// The page bytes of a GETPAGEBYINDEX reply (after its u16 length).
bool ParsePage(const Bytes& reply, Bytes& page);

// The GETINITIALPAGE reply fields a writer continues from.
struct InitialPage {
    u32 flags = 0;
    i64 lastTime = 0;  // of the current metablock (flag 0x01), 0 when not given
    u32 metablockKey = 0;
    u16 endOfRecords = 0;
    u16 recordCount = 0;
    i64 first = 0;
};
bool ParseInitialPage(const Bytes& reply, InitialPage& out);

// Builds the WRITE opcode streams of a writer that appends numeric records (23 bytes: type
// 0x58, 0x80, quality, u16 1, u16 length, i64 time, f64 value) to the current page and keeps
// the page header (chunk length, record count, first and last time) up to date; a record
// that does not fit starts the next page first.
class PageWriter {
public:
    static constexpr u16 RECORD_SIZE = 23;
    static constexpr u16 PAGE_SIZE = 4096;
    static constexpr u16 RECORDS_OFFSET = 64;

    void Start(const InitialPage& page);
    // The opcodes that append the records; (time, value) pairs.
    Bytes Append(const std::vector<std::pair<i64, double>>& records);

private:
    u16 end_ = RECORDS_OFFSET;
    u16 count_ = 0;
    i64 first_ = 0;
};

// Reply fields; false when the reply is too short for them.
struct ReplyHeader {
    u32 id = 0;
    u8 code = 0;
    u8 status = 0;
};
bool ParseReplyHeader(const Bytes& reply, ReplyHeader& out);
// The u32 at offset 6: the server handle of a successful open, the result of an error reply.
bool ReplyWord(const Bytes& reply, u32& out);

// "0a ff 03" from bytes, and bytes from hex text (spaces, colons and "0x" allowed); false
// for text that is not whole hex bytes.
std::string ToHex(const Bytes& bytes);
bool FromHex(const std::string& text, Bytes& out);

// UTF-8 to UTF-16; false for invalid UTF-8.
bool Utf8ToUtf16(const std::string& text, std::u16string& out);

// The services advertised in the directory of machine.
HRESULT ListServices(const std::string& machine, std::vector<msglink::ServiceEntry>& entries);

}  // namespace quorlan_client
