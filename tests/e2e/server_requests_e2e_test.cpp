// Server requests at their edges through the real programs: the exact bytes a client sends
// and gets back over loopback, from a fresh histbase each (so the first folder and its first
// trace have handle 1).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/process.h"
#include "tests/e2e/server_processes.h"
#include "tools/name_commands.h"
#include "tools/quorlan_client.h"

namespace {

using namespace quorlan_client;

Bytes Hex(const std::string& text) {
    Bytes b;
    EXPECT_TRUE(FromHex(text, b)) << text;
    return b;
}

void Put32(Bytes& b, u32 v) {
    for (int i = 0; i < 4; ++i) b.push_back(u8(v >> (8 * i)));
}

class ServerRequests : public wxtest::ServerProcesses {
protected:
    void SetUp() override {
        ServerProcesses::SetUp();
        setenv("QUORLAN_SHUTDOWN_WAIT_MS", "3000", 1);
        StartDirhost();
        if (HasFatalFailure()) return;
        StartHistbase();
    }
    // A connected client with the folder open; its server handle in server.
    void Open(Client& c, u32& server, const std::string& name) {
        ASSERT_TRUE(wxtest::WaitUntil([&] { return SUCCEEDED(c.Connect("")); }, 20000));
        const std::string folder = root_.path() + "/" + name;
        Bytes r;
        ASSERT_TRUE(SUCCEEDED(c.Exchange(
            OpenDatabaseRequest(c.NextId(), std::u16string(folder.begin(), folder.end()), false),
            r)));
        ASSERT_TRUE(ReplyWord(r, server));
        ASSERT_EQ(r[5], 0);
    }
    // NEWTRACE of name: 0 and the handle, or the result of the error reply.
    static u32 NewTrace(Client& c, u32 server, const std::u16string& name, bool writer, u32& handle) {
        const Bytes r = Ask(c, NewTraceRequest(c.NextId(), server, name, writer));
        u8 created = 0;
        if (ParseNewTraceReply(r, handle, created)) return 0;
        u32 word = 1;
        ReplyWord(r, word);
        return word;
    }
    // The reply to a request of the code alone under id: success, or the error result.
    static Bytes Answer(u32 id, u8 code) { return Bytes{u8(id), u8(id >> 8), 0, 0, u8(code + 1), 0}; }
    static Bytes Refusal(u32 id, u8 code, u32 result) {
        Bytes b{u8(id), u8(id >> 8), 0, 0, u8(code + 1), 1};
        Put32(b, result);
        return b;
    }
    static Bytes Ask(Client& c, const Bytes& request, i32 timeoutMs = 20000) {
        Bytes r;
        EXPECT_TRUE(SUCCEEDED(c.Exchange(request, r, timeoutMs))) << ToHex(request);
        return r;
    }
    // A request that has no reply: the PING after it must be the next message.
    static void SendUnanswered(Client& c, const Bytes& request) {
        Bytes r;
        c.Exchange(request, r, 1);  // nothing is due within a millisecond, or ever
        EXPECT_TRUE(r.empty()) << ToHex(r);
        const u32 id = c.NextId();
        EXPECT_EQ(Ask(c, PingRequest(id)), (Bytes{u8(id), u8(id >> 8), 0, 0, 254, 0, 2}));
    }
};

TEST_F(ServerRequests, TraceOpensAnswerEveryEntryForItself) {
    Client c;
    u32 server = 0;
    ASSERT_NO_FATAL_FAILURE(Open(c, server, "w1"));
    ASSERT_EQ(server, 1u);
    const struct {
        const char* what;
        const char* request;
        const char* reply;
    } cases[] = {
        {"an entry without flag 0x100 is its flags word alone",
         "10 00 00 00 75 01 00 00 00 02 00 00 00 02 00 00 00 00 01 00 00 28 5c 5c 50 5c 41 00 00",
         "10 00 00 00 76 00 02 00 00 00 ff 57 00 07 80 00 01 00 00 00 ff 01"},
        {"a UTF-16 name of ten bytes",
         "40 00 00 00 07 01 00 00 00 00 01 00 00 52 5c 00 5c 00 50 00 5c 00 41 00 00 00 00",
         "40 00 00 00 08 00 01 00 00 00 00 01"},
        {"eleven bytes: the half unit is dropped",
         "41 00 00 00 07 01 00 00 00 00 01 00 00 5a 5c 00 5c 00 50 00 5c 00 41 00 42 00 00 00",
         "41 00 00 00 08 00 01 00 00 00 00 01"},
        {"empty names of a reader and a writer",
         "33 00 00 00 75 01 00 00 00 02 00 00 00 00 01 00 00 00 00 00 00 01 00 00 00 00 01",
         "33 00 00 00 76 00 02 00 00 00 ff 05 00 bc 8a ff 20 00 bc 8a 01"},
        {"a writer open", "20 00 00 00 07 01 00 00 00 00 01 00 00 30 5c 5c 50 5c 57 31 00 01",
         "20 00 00 00 08 00 02 00 00 00 ff 01"},
        {"the same writer's second writer open",
         "21 00 00 00 07 01 00 00 00 00 01 00 00 30 5c 5c 50 5c 57 31 00 01",
         "21 00 00 00 08 01 18 00 bc 8a"},
    };
    for (const auto& k : cases)
        EXPECT_EQ(ToHex(Ask(c, Hex(k.request))), ToHex(Hex(k.reply))) << k.what;
}

TEST_F(ServerRequests, ReadOnlyFlipsWhileAnotherClientWrites) {
    Client writer, other;
    u32 ws = 0, os = 0;
    ASSERT_NO_FATAL_FAILURE(Open(writer, ws, "ro"));
    ASSERT_NO_FATAL_FAILURE(Open(other, os, "ro"));
    u32 trace = 0;
    u8 created = 0;
    ASSERT_TRUE(ParseNewTraceReply(
        Ask(writer, NewTraceRequest(writer.NextId(), ws, u"\\\\P\\Tw", true)), trace, created));
    PageWriter pages;
    InitialPage initial;
    ASSERT_TRUE(
        ParseInitialPage(Ask(writer, TraceRequest(writer.NextId(), 31, ws, trace)), initial));
    pages.Start(initial);
    auto write = [&](u32 from) {
        std::vector<std::pair<i64, double>> records;
        for (u32 i = from; i < from + 10; ++i)
            records.emplace_back(133000000000000000 + i64(i) * 10000000, double(i));
        const u32 id = writer.NextId();
        return ToHex(Ask(writer, TraceRequest(id, 27, ws, trace, pages.Append(records))))
            .substr(12);
    };
    ASSERT_EQ(write(0), "1c 00");

    SendUnanswered(other, ServerRequest(other.NextId(), 59, os));
    u32 word = 0;
    EXPECT_TRUE(
        ReplyWord(Ask(other, NewTraceRequest(other.NextId(), os, u"\\\\P\\Probe1", false)), word));
    EXPECT_EQ(word, 0x8ABC0020u);
    EXPECT_EQ(write(10), "1c 01 05 40 00 80");  // E_FAIL, and the records are not taken

    SendUnanswered(other, ServerRequest(other.NextId(), 59, os));
    EXPECT_TRUE(ParseNewTraceReply(
        Ask(other, NewTraceRequest(other.NextId(), os, u"\\\\P\\Probe2", false)), word, created));
    EXPECT_EQ(created, 0xFF);
    ASSERT_TRUE(
        ParseInitialPage(Ask(writer, TraceRequest(writer.NextId(), 31, ws, trace)), initial));
    EXPECT_EQ(initial.recordCount, 10);
    pages.Start(initial);
    EXPECT_EQ(write(10), "1c 00");
}

TEST_F(ServerRequests, AReplyOverTheFrameLimitIsAnsweredWithOutOfMemory) {
    Client c;
    u32 server = 0;
    ASSERT_NO_FATAL_FAILURE(Open(c, server, "big"));
    // Bare entries of four bytes each answer with five: a request of 51 MiB has a reply
    // above the 64 MiB frame limit.
    constexpr u32 kEntries = 13421772;
    const u32 id = c.NextId();
    Bytes request;
    request.reserve(13 + size_t(kEntries) * 4);
    Put32(request, id);
    request.push_back(117);
    Put32(request, server);
    Put32(request, kEntries);
    request.resize(13 + size_t(kEntries) * 4, 0);
    EXPECT_EQ(Ask(c, request, 120000),
              (Bytes{u8(id), u8(id >> 8), 0, 0, 118, 1, 0x0E, 0x00, 0x07, 0x80}));
    const u32 ping = c.NextId();
    EXPECT_EQ(Ask(c, PingRequest(ping)), (Bytes{u8(ping), u8(ping >> 8), 0, 0, 254, 0, 2}));
}

// A connection that goes without releasing its traces gives up every open it made of them,
// reader and writer alike, and nobody else's: a trace that only it held is no longer in use
// (DELETETRACES from another client goes through), one that another client also holds stays
// open for that client and stays in use.
TEST_F(ServerRequests, ALostConnectionGivesUpEveryOpenItMade) {
    constexpr u32 E_INVALID = 0x80070057u;
    constexpr u32 IN_USE = 0x8ABC0162u;
    const std::u16string name = u"\\\\P\\T";
    const std::u16string sync = u"\\\\P\\Sync";
    const struct {
        const char* what;
        const char* folder;
        std::vector<bool> lostOpens;  // the opens of the lost connection, true = as writer
        bool otherHolds;
    } cases[] = {
        {"two reader opens", "lost1", {false, false}, false},
        {"a writer and a reader open", "lost2", {true, false}, false},
        {"a reader open beside another client's", "lost3", {false}, true},
        {"a writer open beside another client's", "lost4", {true}, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Client lost, other;
        u32 ls = 0, os = 0;
        ASSERT_NO_FATAL_FAILURE(Open(lost, ls, k.folder));
        ASSERT_NO_FATAL_FAILURE(Open(other, os, k.folder));
        u32 handle = 0, otherHandle = 0, syncHandle = 0;
        for (bool writer : k.lostOpens) ASSERT_EQ(NewTrace(lost, ls, name, writer, handle), 0u);
        if (k.otherHolds) {
            ASSERT_EQ(NewTrace(other, os, name, false, otherHandle), 0u);
            ASSERT_EQ(otherHandle, handle);
        }
        // The lost connection is the writer of a second trace: once another client can take
        // that role, the server has handled the loss.
        ASSERT_EQ(NewTrace(lost, ls, sync, true, syncHandle), 0u);
        lost.Disconnect();
        ASSERT_TRUE(wxtest::WaitUntil([&] { return NewTrace(other, os, sync, true, syncHandle) == 0; }, 20000));

        const u32 id = other.NextId();
        const Bytes deleted = Ask(other, DeleteTracesRequest(id, os, {name}));
        if (!k.otherHolds) {
            EXPECT_EQ(ToHex(deleted), ToHex(Answer(id, 137)));
            continue;
        }
        EXPECT_EQ(ToHex(deleted), ToHex(Refusal(id, 137, IN_USE)));
        // The other client's open is still there, and it is the only one left.
        Bytes info;
        Put32(info, 0x80);
        const Bytes asked = Ask(other, TraceRequest(other.NextId(), 13, os, otherHandle, info));
        ASSERT_GE(asked.size(), 6u);
        EXPECT_EQ(asked[5], 0) << ToHex(asked);
        u32 rid = other.NextId();
        EXPECT_EQ(ToHex(Ask(other, ReleaseTraceRequest(rid, os, otherHandle))), ToHex(Answer(rid, 55)));
        rid = other.NextId();
        EXPECT_EQ(ToHex(Ask(other, ReleaseTraceRequest(rid, os, otherHandle))), ToHex(Refusal(rid, 55, E_INVALID)));
        const u32 again = other.NextId();
        EXPECT_EQ(ToHex(Ask(other, DeleteTracesRequest(again, os, {name}))), ToHex(Answer(again, 137)));
    }
}

// Trace handles are numbers of the whole database: a connection that has not opened the
// trace gets, on another connection's handle, the answer to a handle that does not exist,
// and the holder's open and writer role are left alone. Once it opens the trace itself the
// same handle serves it.
TEST_F(ServerRequests, AHandleServesOnlyTheConnectionsThatOpenedIt) {
    constexpr u32 E_INVALID = 0x80070057u;
    Client owner, stranger;
    u32 os = 0, ss = 0;
    ASSERT_NO_FATAL_FAILURE(Open(owner, os, "own"));
    ASSERT_NO_FATAL_FAILURE(Open(stranger, ss, "own"));
    ASSERT_EQ(os, ss);
    const std::u16string name = u"\\\\P\\Owned";
    u32 handle = 0;
    ASSERT_EQ(NewTrace(owner, os, name, true, handle), 0u);
    const u32 unknown = handle + 100;
    Bytes flags;
    Put32(flags, 0x80);
    Bytes page;
    Put32(page, 1);
    Put32(page, 1);
    Bytes subscribe;  // a permanent subscription: cookie, no position, period, no check key
    Put32(subscribe, 0x5005);
    subscribe.resize(subscribe.size() + 4 + 4 + 2, 0);
    Put32(subscribe, 1000);
    Put32(subscribe, 0);
    Bytes cookie;
    Put32(cookie, 0x77);
    const struct {
        const char* what;
        u8 code;
        Bytes payload;
    } cases[] = {
        {"TRACEWRITE, which would take the writer role", 9, cookie},
        {"RELEASEWRITER", 11, {}},
        {"GETTRACEINFO", 13, flags},
        {"SETTRACEINFO", 15, flags},
        {"SUBSCRIBE", 17, subscribe},
        {"ENUMERATEMETABLOCKS", 21, {}},
        {"GETPAGEBYINDEX", 23, page},
        {"WRITE", 27, {5}},
        {"GETINITIALPAGE", 31, {}},
        {"UNSUBSCRIBE", 83, {}},
        {"RELEASETRACE", 55, {}},
    };
    auto request = [&](u32 id, u8 code, u32 h, const Bytes& payload) {
        if (code == 55) return ReleaseTraceRequest(id, ss, h);
        return TraceRequest(id, code, ss, h, payload);
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const u32 id = stranger.NextId();
        const Bytes foreign = Ask(stranger, request(id, k.code, handle, k.payload));
        EXPECT_EQ(ToHex(foreign), ToHex(Refusal(id, k.code, E_INVALID)));
        const Bytes none = Ask(stranger, request(id, k.code, unknown, k.payload));
        EXPECT_EQ(ToHex(foreign), ToHex(none)) << "as for a handle that does not exist";
    }
    // Nothing reached the trace: its writer still writes, and its one open is the owner's.
    InitialPage initial;
    ASSERT_TRUE(ParseInitialPage(Ask(owner, TraceRequest(owner.NextId(), 31, os, handle)), initial));
    PageWriter pages;
    pages.Start(initial);
    const u32 wid = owner.NextId();
    EXPECT_EQ(ToHex(Ask(owner, TraceRequest(wid, 27, os, handle, pages.Append({{133000000000000000, 1.0}})))),
              ToHex(Answer(wid, 27)));
    const u32 inUse = stranger.NextId();
    EXPECT_EQ(ToHex(Ask(stranger, DeleteTracesRequest(inUse, ss, {name}))), ToHex(Refusal(inUse, 137, 0x8ABC0162u)));

    // Opened by the stranger too, the same handle serves it.
    u32 own = 0;
    ASSERT_EQ(NewTrace(stranger, ss, name, false, own), 0u);
    ASSERT_EQ(own, handle);
    const Bytes info = Ask(stranger, TraceRequest(stranger.NextId(), 13, ss, handle, flags));
    ASSERT_GE(info.size(), 6u);
    EXPECT_EQ(info[5], 0) << ToHex(info);
    u32 rid = owner.NextId();
    EXPECT_EQ(ToHex(Ask(owner, ReleaseTraceRequest(rid, os, handle))), ToHex(Answer(rid, 55)));
    // The owner's open is gone with its release: the handle is the stranger's alone now.
    rid = owner.NextId();
    EXPECT_EQ(ToHex(Ask(owner, ReleaseTraceRequest(rid, os, handle))), ToHex(Refusal(rid, 55, E_INVALID)));
    rid = stranger.NextId();
    EXPECT_EQ(ToHex(Ask(stranger, ReleaseTraceRequest(rid, ss, handle))), ToHex(Answer(rid, 55)));
}

}  // namespace
