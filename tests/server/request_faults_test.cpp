// Server-level requests at their edges, byte for byte through fake sockets over a real
// database: trace-open entries without a name, odd UTF-16 lengths and empty names, the one
// writer rule on the writer's own connection, the read-only flip while a client writes,
// replies over the frame limit, the operation log across a later open, and a first open
// that fails half-way.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <system_error>

#include "server/server_trace.h"
#include "storage/thread.h"
#include "tests/server/database_fixture.h"
#include "tools/quorlan_client.h"

using namespace dbtest;

namespace {

constexpr u32 E_OUT_OF_MEMORY = 0x8007000E;
constexpr u32 E_FAILED = 0x80004005;
constexpr u32 NOT_OPENED_NONWRITER = 0x8ABC0005;
constexpr u32 WRITER_EXISTS = 0x8ABC0018;
constexpr u32 TRACE_NOT_OPENED = 0x8ABC0020;

// A name as a UTF-16 packed block whose length field says lengthBytes (the text is given
// in full; a length one byte short of it leaves half a unit).
void PutWideName(Bytes& b, const std::u16string& text, u32 lengthBytes) {
    b.push_back(u8(lengthBytes << 3 | 2));  // short form, W = 1
    for (size_t i = 0; i < lengthBytes; ++i) {
        const char16_t unit = text[i / 2];
        b.push_back(i % 2 ? u8(unit >> 8) : u8(unit));
    }
    b.push_back(0);
    b.push_back(0);
}

Bytes MultipleHeader(u32 id, u32 server, u32 n) {
    Bytes b = Header(id, 117, server);
    Put32(b, n);
    return b;
}
void PutEntry(Bytes& b, const std::string& name, u8 writer) {
    Put32(b, 0x100);
    PutName(b, name);
    b.push_back(writer);
}
// The per-entry parts of a MULTIPLE_NEWTRACE reply.
void Opened(Bytes& b, u32 handle, u8 created) {
    b.push_back(0);
    Put32(b, handle);
    b.push_back(created);
}
void Failed(Bytes& b, u32 result) {
    b.push_back(255);
    Put32(b, result);
}

using RequestFaults = DatabaseServer;

TEST_F(RequestFaults, AnEntryWithoutTheNameFlagIsItsFlagsWordAlone) {
    Conn& a = opened();
    // Flags that announce fields still consume none without 0x100; the entry after them is
    // read from the right place.
    u32 handle = 0;
    for (u32 flags : {0x002u, 0x004u, 0x200u, 0x206u}) {
        Bytes m = MultipleHeader(flags, a.server, 2);
        Put32(m, flags);
        PutEntry(m, "\\\\P\\A", 0);
        Bytes expect;
        Put32(expect, 2);
        Failed(expect, E_INVALID);
        Opened(expect, 1, handle == 0 ? 0xFF : 0);
        expect.push_back(1);
        EXPECT_EQ(a.ask(m), Reply(flags, 117, expect)) << flags;
        handle = 1;
    }
    // NEWTRACE without 0x100 is refused for that reason, also when bytes follow the flags.
    Bytes n = Header(9, 7, a.server);
    Put32(n, 0x02);
    Put64(n, 0);
    EXPECT_EQ(a.ask(n), Error(9, 7, E_INVALID));
    a.gone();
    EXPECT_NE(logText().find("ProcessMessage: error, NEWTRACE_REQUEST, no info flags or name"),
              std::string::npos);
}

TEST_F(RequestFaults, OddUtf16LengthsRoundDownAndEmptyNamesGetTheCataloguesAnswer) {
    Conn& a = opened();
    // \\P\A as ten bytes, then as eleven: the half unit is dropped, the same trace opens.
    Bytes even = Header(0x40, 7, a.server);
    Put32(even, 0x100);
    PutWideName(even, u"\\\\P\\A", 10);
    even.push_back(0);
    EXPECT_EQ(a.ask(even), Reply(0x40, 7, HandleAndCreated(1, 0xFF)));
    Bytes odd = Header(0x41, 7, a.server);
    Put32(odd, 0x100);
    PutWideName(odd, u"\\\\P\\AB", 11);
    odd.push_back(0);
    EXPECT_EQ(a.ask(odd), Reply(0x41, 7, HandleAndCreated(1, 0)));

    // An empty name, from a reader and from a writer.
    Bytes m = MultipleHeader(0x33, a.server, 2);
    PutEntry(m, "", 0);
    PutEntry(m, "", 1);
    Bytes expect;
    Put32(expect, 2);
    Failed(expect, NOT_OPENED_NONWRITER);
    Failed(expect, TRACE_NOT_OPENED);
    expect.push_back(1);
    EXPECT_EQ(a.ask(m), Reply(0x33, 117, expect));
    server()->Lock();
    EXPECT_EQ(server()->TraceCount(), 1u);
    server()->Unlock();
}

TEST_F(RequestFaults, TheWritersOwnSecondWriterOpenIsRefused) {
    Conn& a = opened();
    Conn& reader = opened();
    EXPECT_EQ(a.ask(NewTrace(0x20, a.server, "\\\\P\\W1", 1)),
              Reply(0x20, 7, HandleAndCreated(1, 0xFF)));
    EXPECT_EQ(a.ask(NewTrace(0x21, a.server, "\\\\P\\W1", 1)), Error(0x21, 7, WRITER_EXISTS));
    // In one MULTIPLE_NEWTRACE: the first writer entry takes the first cookie, the second
    // entry of the same trace is refused and changes nothing.
    Bytes m = MultipleHeader(0x22, a.server, 2);
    PutEntry(m, "\\\\P\\W2", 1);
    PutEntry(m, "\\\\P\\W2", 1);
    Put32(m, 0x1111);
    Put32(m, 0x2222);
    Bytes expect;
    Put32(expect, 2);
    Opened(expect, 2, 0xFF);
    Failed(expect, WRITER_EXISTS);
    expect.push_back(1);
    EXPECT_EQ(a.ask(m), Reply(0x22, 117, expect));
    // A reader's open counts; the writer's own repeated TRACEWRITE stays allowed.
    EXPECT_EQ(reader.ask(NewTrace(0x23, a.server, "\\\\P\\W1", 0)),
              Reply(0x23, 7, HandleAndCreated(1, 0)));
    Bytes traceWrite = Header(0x24, 9, a.server);
    Put32(traceWrite, 1);
    EXPECT_EQ(a.ask(traceWrite), Reply(0x24, 9));
    server()->Lock();
    EXPECT_EQ(server()->TraceOf(1)->lockCount(), 2u);
    EXPECT_EQ(server()->TraceOf(2)->lockCount(), 1u);
    EXPECT_EQ(server()->TraceOf(2)->loggerCookie(), 0x1111u);
    server()->Unlock();
    // The writer's connection goes: its one writer open of each trace goes with it.
    a.gone();
    server()->Lock();
    EXPECT_EQ(server()->TraceOf(2), nullptr);
    ASSERT_NE(server()->TraceOf(1), nullptr);
    EXPECT_EQ(server()->TraceOf(1)->lockCount(), 1u);
    EXPECT_FALSE(server()->TraceOf(1)->hasWriter());
    server()->Unlock();
}

// A writer of one trace that appends numeric records through WRITE requests.
struct Writer {
    Writer(Conn& c, u32 t) : conn(c), trace(t) {}
    Conn& conn;
    u32 trace;
    u32 id = 0x100;
    quorlan_client::PageWriter pages;

    Bytes request(u8 code, const Bytes& payload = {}) {
        Bytes b = Header(++id, code, conn.server);
        Put32(b, trace);
        b.insert(b.end(), payload.begin(), payload.end());
        return b;
    }
    bool start() {
        quorlan_client::InitialPage page;
        if (!quorlan_client::ParseInitialPage(conn.ask(request(31)), page)) return false;
        pages.Start(page);
        return true;
    }
    // The reply to a WRITE of count records from the given second on, with its message id
    // set to 0 (the ids of the requests count up).
    Bytes write(u32 from, u32 count) {
        std::vector<std::pair<i64, double>> records;
        for (u32 i = from; i < from + count; ++i)
            records.emplace_back(133000000000000000 + i64(i) * 10000000, double(i));
        return anonymous(conn.ask(request(27, pages.Append(records))));
    }
    Bytes metablocks() { return anonymous(conn.ask(request(21))); }
    static Bytes anonymous(Bytes reply) {
        for (size_t i = 0; i < 4 && i < reply.size(); ++i) reply[i] = 0;
        return reply;
    }
};

TEST_F(RequestFaults, ReadOnlyFlipsWhileAClientWritesAndItsWritesAreRefused) {
    Conn& a = opened();
    Conn& b = opened();
    ASSERT_EQ(a.ask(NewTrace(1, a.server, "\\\\P\\Tw", 1)), Reply(1, 7, HandleAndCreated(1, 0xFF)));
    Writer w(a, 1);
    ASSERT_TRUE(w.start());
    ASSERT_EQ(w.write(0, 100), Reply(0, 27));
    const Bytes before = w.metablocks();

    EXPECT_TRUE(b.send(Header(5, 59, b.server)).empty());
    EXPECT_EQ(server()->ReadOnly(), 1);
    EXPECT_EQ(b.ask(NewTrace(6, b.server, "\\\\P\\Probe1", 0)), Error(6, 7, TRACE_NOT_OPENED));
    EXPECT_EQ(w.write(100, 200), Error(0, 27, E_FAILED));  // also one that needs a new page
    EXPECT_EQ(w.metablocks(), before);

    EXPECT_TRUE(b.send(Header(7, 59, b.server)).empty());
    EXPECT_EQ(server()->ReadOnly(), 0);
    EXPECT_EQ(b.ask(NewTrace(8, b.server, "\\\\P\\Probe2", 0)),
              Reply(8, 7, HandleAndCreated(2, 0xFF)));
    ASSERT_TRUE(w.start());
    EXPECT_EQ(w.write(100, 200), Reply(0, 27));
}

TEST_F(RequestFaults, AReplyOverTheFrameLimitBecomesAnErrorReply) {
    Conn& a = opened();
    // 1000 bare entries: 5011 bytes of reply.
    Bytes m = MultipleHeader(0x51, a.server, 1000);
    for (int i = 0; i < 1000; ++i) Put32(m, 0);
    a.socket.frameLimit = 4096;
    EXPECT_EQ(a.ask(m), Error(0x51, 117, E_OUT_OF_MEMORY));
    a.socket.frameLimit = 0;
    EXPECT_EQ(a.ask(m).size(), 5011u);

    // A metablock list that has grown past the limit.
    ASSERT_EQ(a.ask(NewTrace(1, a.server, "\\\\P\\Big", 1)),
              Reply(1, 7, HandleAndCreated(1, 0xFF)));
    Writer w(a, 1);
    ASSERT_TRUE(w.start());
    ASSERT_EQ(w.write(0, 1000), Reply(0, 27));
    const size_t full = w.metablocks().size();
    a.socket.frameLimit = static_cast<u32>(full - 1);
    EXPECT_EQ(w.metablocks(), Error(0, 21, E_OUT_OF_MEMORY));
    a.socket.frameLimit = static_cast<u32>(full);
    EXPECT_EQ(w.metablocks().size(), full);
}

TEST_F(RequestFaults, ALaterOpenKeepsTheLogsLastEntry) {
    Conn& a = opened();
    Bytes compact = Header(2, 139, a.server);
    Put32(compact, 0);
    ASSERT_EQ(a.ask(compact), Reply(2, 139, {0, 0, 0, 0}));
    opened();  // the log is made afresh
    for (auto& c : conns) c->gone();
    const std::string log = logText();
    const size_t executed = log.find("ProcessMessage: executed COMPACT_REQUEST");
    ASSERT_NE(executed, std::string::npos);
    EXPECT_NE(log.find("open: Quorlan Server was opened", executed), std::string::npos);
}

// The step of the first open at which the hook below fails, and how.
const char* g_failAt = nullptr;
bool g_threadFailure = false;

void FailAtStep(const char* step) {
    if (!g_failAt || std::strcmp(step, g_failAt) != 0) return;
    if (g_threadFailure)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    throw std::bad_alloc();
}

TEST_F(RequestFaults, AFirstOpenThatFailsHalfWayLeavesTheFolderUsable) {
    struct Case {
        const char* step;
        bool threadFailure;
    } cases[] = {
        {"catalogue", false},
        {"log", false},
        {"lease thread", true},  // the flush thread runs already
        {"registered", false},   // the control environment holds the server
    };
    QuorlanServer::SetFirstOpenStepHook(FailAtStep);
    for (const auto& k : cases) {
        g_failAt = k.step;
        g_threadFailure = k.threadFailure;
        Conn& c = connect();
        // A failure the open reports answers E_INVALIDARG; one that leaves it by an
        // exception is answered as such.
        const u32 result = std::strcmp(k.step, "registered") == 0 ? E_OUT_OF_MEMORY : E_INVALID;
        EXPECT_EQ(c.ask(openRequest(folder)), Error(0x21, 1, result)) << k.step;
        EXPECT_EQ(registry->Count(), 0u) << k.step;
        g_failAt = nullptr;
        Conn& d = opened();
        EXPECT_EQ(d.ask(NewTrace(3, d.server, "\\\\P\\After", 0)).size(), 12u) << k.step;
        d.gone();
        EXPECT_EQ(registry->Count(), 0u) << k.step;
    }
    QuorlanServer::SetFirstOpenStepHook(nullptr);
}

}  // namespace
