// Following a trace live: a permanent subscription whose snapshots (the SUBSCRIBE reply and
// every SUBSCRIPTION_UPDATE push) are turned into the records they bring, each printed once.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/quorlan_client.h"

namespace quorlan_client {

// The snapshot body of a SUBSCRIBE reply (code 18) or a push (code 81), after its 6-byte
// header [u32 id or cookie][u8 code][u8 0].
struct Snapshot {
    u32 id = 0;
    u8 code = 0;
    u16 serverPageLength = 0;
    std::vector<MetablockInfo> metablocks;  // pages: every entry of the page table
    Bytes livePage;                         // empty when the subscriber has all of it
    u8 lastKind = 5;                        // 5 none, 3 numeric, 4 logical, 6 no value
    u8 lastQuality = 0;
    i64 lastTime = 0;
    double lastNumeric = 0;
    bool lastLogical = false;
};
// False when the message is not a whole successful snapshot.
bool ParseSnapshot(const Bytes& message, Snapshot& out);

// SUBSCRIBE: cookie (0 one-shot), position, period in ms, check key.
Bytes SubscribeRequest(u32 id, u32 serverHandle, u32 traceHandle, u32 cookie, u32 metablockKey, u32 pageNumber,
                       u16 pageLength, u32 periodMs, u32 checkKey = 0);

// One record of a page: FILETIME time, quality, and its value by type (0x58 and 0x68
// numeric, 0x20 true, 0x30 false, 0x80 no value).
struct PageRecordValue {
    u16 offset = 0;
    u16 end = 0;
    u8 type = 0;
    u8 quality = 0;
    i64 time = 0;
    double numeric = 0;
};
// The whole records of the page bytes from offset from (64: the first record) up to the
// page's used length; a record that runs past it ends the walk.
std::vector<PageRecordValue> PageRecords(const Bytes& page, u16 from);
// "2022-06-17T12:34:56.1234567Z quality 0xC0 value 42.5" (logical values "true"/"false",
// a record without a value "-").
std::string FormatRecord(const PageRecordValue& r);

// Prints the records that snapshots bring, each once, in page order: the live page's new
// records from its bytes, and pages the live page moved past between two snapshots through
// GETPAGEBYINDEX.
class TraceFollower {
public:
    // cookie: the subscription's; replies under other ids are requests of this follower.
    TraceFollower(Client& client, u32 serverHandle, u32 traceHandle, u32 cookie, FILE* out)
        : client_(client), server_(serverHandle), trace_(traceHandle), cookie_(cookie), out_(out) {}
    // Prints what the snapshot brings; false when a page read failed for another reason
    // than a missing page.
    bool Take(const Snapshot& s, i32 timeoutMs);
    // Exchange that sets aside the subscription's pushes arriving before the reply.
    HRESULT Ask(const Bytes& request, Bytes& reply, i32 timeoutMs);
    // A push set aside by Ask, or the next message within timeoutMs.
    HRESULT Next(Bytes& message, i32 timeoutMs);
    u64 printed() const { return printed_; }

private:
    void print(const Bytes& page, u32 key, u32 number);
    Client& client_;
    u32 server_, trace_, cookie_;
    FILE* out_;
    std::vector<Bytes> held_;
    // The position printed up to: the page (key, number) and the end of its last record.
    u32 key_ = 0, page_ = 0;
    u16 end_ = 0;
    u64 printed_ = 0;
};

// qcli follow: NEWTRACE as a reader, a permanent SUBSCRIBE at periodMs, then every record as
// it arrives until stop is set (checked at least every 200 ms); UNSUBSCRIBE and RELEASETRACE
// on the way out. 0 after an interruption, 1 when the service fails or goes.
int FollowTrace(Client& client, u32 serverHandle, const std::u16string& name, u32 periodMs, i32 timeoutMs,
                const std::atomic<bool>& stop, FILE* out);

// The command line's form: NAME in UTF-8, PERIOD in ms (empty: 1000); SIGINT and SIGTERM
// end it. Bad arguments print a reason and give 2.
int FollowCommand(Client& client, u32 serverHandle, const std::string& name, const std::string& period,
                  i32 timeoutMs);

}  // namespace quorlan_client
