// The database requests through real connection objects over fake sockets, with a real
// database in a fresh folder: every reply is compared byte for byte.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/registry_key.h"
#include "core/vardata.h"
#include "server/protocol.h"
#include "server/quorlan_receiver.h"
#include "server/quorlan_server.h"
#include "server/server_registry.h"
#include "server/server_trace.h"
#include "storage/db.h"
#include "storage/thread.h"
#include "tests/server/database_fixture.h"
#include "tests/server/fake_socket.h"
#include "tests/storage/storage_fixtures.h"
#include "tests/support/temp_dir.h"

using namespace dbtest;

namespace {

TEST_F(DatabaseServer, OpenByFolderTable) {
    Conn& a = opened();
    EXPECT_EQ(a.server, 1u);
    struct Case {
        const char* why;
        std::string path;
        bool ok;
    } cases[] = {
        {"same folder", folder, true},
        {"trailing separator", folder + "/", true},
        {"dot segments", dir.path() + "/./x/../db", true},
        {"relative", "db", false},
        {"root", "/", false},
        {"other letter case is another folder", dir.path() + "/DB", true},
    };
    for (const auto& k : cases) {
        Conn& c = connect();
        Bytes r = c.ask(openRequest(k.path));
        ASSERT_EQ(r.size(), 10u) << k.why;
        if (!k.ok) {
            EXPECT_EQ(r, Error(0x21, 1, E_INVALID)) << k.why;
            continue;
        }
        EXPECT_EQ(r[5], 0) << k.why;
        const u32 expected = k.path == dir.path() + "/DB" ? 2u : a.server;
        EXPECT_EQ(Get32(r, 6), expected) << k.why;
    }
    EXPECT_EQ(server()->OpenCount(), 4u);

    // A read-only open of a folder that holds no database opens nothing.
    Conn& ro = connect();
    EXPECT_EQ(ro.ask(openRequest(dir.path() + "/none", 1)), Error(0x21, 1, E_INVALID));
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/none/tdb.tdb"));

    // A folder that is not valid UTF-16 is refused, never opened under a changed name.
    Conn& bad = connect();
    Bytes wide;
    Put32(wide, 0x21);
    wide.push_back(1);
    std::u16string text = std::u16string(folder.begin(), folder.end()) + char16_t(0xD800);
    wide.push_back(u8((text.size() * 2) << 4 | 6));
    wide.push_back(u8((text.size() * 2) >> 4));
    for (char16_t ch : text) {
        wide.push_back(u8(ch));
        wide.push_back(u8(ch >> 8));
    }
    wide.push_back(0);
    wide.push_back(0);
    wide.push_back(0);
    EXPECT_EQ(bad.ask(wide), Error(0x21, 1, E_INVALID));
}

TEST_F(DatabaseServer, AFolderOwnedElsewhereIsRefusedAndItsLogLeftAlone) {
    quorlan::TDB owner(folder, false);
    ASSERT_EQ(owner.open(), 1);
    wxtest::writeFile(folder + "/IELog.html", "the owner's log");
    Conn& c = connect();
    EXPECT_EQ(c.ask(openRequest(folder)), Error(0x21, 1, E_INVALID));
    EXPECT_EQ(registry->Count(), 0u);
    EXPECT_EQ(logText(), "the owner's log");
    owner.close(false);
}

TEST_F(DatabaseServer, NewTraceTable) {
    Conn& a = opened();
    Conn& b = opened();
    const u32 s = a.server;
    EXPECT_EQ(a.ask(NewTrace(1, s, "\\\\M\\P.V", 1)), Reply(1, 7, HandleAndCreated(1, 0xFF)));
    // A second writer from another connection.
    EXPECT_EQ(b.ask(NewTrace(2, s, "\\\\M\\P.V", 1)), Error(2, 7, 0x8ABC0018));
    // A reader, in other letter case, gets the same handle.
    EXPECT_EQ(b.ask(NewTrace(3, s, "\\\\m\\p.v", 0)), Reply(3, 7, HandleAndCreated(1, 0)));
    // The lifespan of an existing trace is set by flags 0x104.
    const u64 day = 864000000000ull;
    EXPECT_EQ(b.ask(NewTrace(4, s, "\\\\M\\P.V", 0, 0x104, day)), Reply(4, 7, HandleAndCreated(1, 0)));
    server()->Lock();
    EXPECT_EQ(server()->Catalogue()->findThread(u"\\\\M\\P.V")->dbPoint().lifespan, day);
    EXPECT_EQ(server()->TraceOf(1)->lockCount(), 3u);
    server()->Unlock();

    // Refusals: no name flag, an empty name (the catalogue opens nothing under it), a
    // message ending inside the entry.
    Bytes noName = Header(5, 7, s);
    Put32(noName, 0);
    EXPECT_EQ(a.ask(noName), Error(5, 7, E_INVALID));
    Bytes empty = Header(6, 7, s);
    Put32(empty, 0x100);
    empty.insert(empty.end(), {0, 0, 1});
    EXPECT_EQ(a.ask(empty), Error(6, 7, 0x8ABC0020));
    Bytes cut = NewTrace(7, s, "\\\\M\\Q.V", 1);
    cut.resize(cut.size() - 3);
    EXPECT_EQ(a.ask(cut), Error(7, 7, E_INVALID));
    // A name that cannot be a trace.
    EXPECT_EQ(a.ask(NewTrace(8, s, "\\\\M", 0)), Error(8, 7, 0x8ABC0020));
    server()->Lock();
    EXPECT_EQ(server()->TraceCount(), 1u);
    EXPECT_EQ(server()->Catalogue()->findThread(u"\\\\M\\Q.V"), nullptr);
    server()->Unlock();
    // The optional trailing word is accepted.
    Bytes trailing = NewTrace(9, s, "\\\\M\\R.V", 0);
    Put32(trailing, 77);
    EXPECT_EQ(a.ask(trailing), Reply(9, 7, HandleAndCreated(2, 0xFF)));
}

// The traces one MULTIPLE_NEWTRACE makes are durable together or not at all: when neither
// the catalogue journal nor the catalogue copies can be written, every entry that made a
// trace fails and the traces are taken back; an entry that found its trace answers as usual.
TEST_F(DatabaseServer, MultipleNewTraceThatCannotBeMadeDurableMakesNoTrace) {
    Conn& a = opened();
    const u32 s = a.server;
    ASSERT_EQ(a.ask(NewTrace(1, s, "\\\\M\\Old.V", 0)), Reply(1, 7, HandleAndCreated(1, 0xFF)));
    Bytes m = Header(2, 117, s);
    Put32(m, 3);
    for (const char* name : {"\\\\M\\New.A", "\\\\M\\Old.V", "\\\\M\\New.B"}) {
        Put32(m, 0x100);
        PutName(m, name);
        m.push_back(0);
    }
    Bytes expect;
    Put32(expect, 3);
    expect.push_back(255);
    Put32(expect, 0x80004005u);
    expect.push_back(0);
    Put32(expect, 1);
    expect.push_back(0);
    expect.push_back(255);
    Put32(expect, 0x80004005u);
    expect.push_back(1);
    {
        storagetest::FaultyDiskIo io;
        io.failNext(storagetest::FaultyDiskIo::FDATASYNC, EIO, 0, 100);  // the journal
        io.failNext(storagetest::FaultyDiskIo::RENAME, EIO, 0, 100);     // the catalogue copies
        quorlan::ScopedDiskIo scope(io);
        EXPECT_EQ(a.ask(m), Reply(2, 117, expect));
    }
    server()->Lock();
    EXPECT_EQ(server()->TraceCount(), 1u);
    EXPECT_EQ(server()->Catalogue()->findThread(u"\\\\M\\New.A"), nullptr);
    EXPECT_EQ(server()->Catalogue()->findThread(u"\\\\M\\New.B"), nullptr);
    EXPECT_EQ(server()->Catalogue()->threadsByKey().size(), 1u);
    server()->Unlock();
    // With the disk back, the same request makes both.
    m[0] = 3;
    Bytes r = a.ask(m);
    ASSERT_EQ(r.size(), 6u + 4 + 3 * 6 + 1);
    EXPECT_EQ(r[10], 0);
    EXPECT_EQ(r[15], 0xFF);
    EXPECT_EQ(r[22], 0);
    EXPECT_EQ(r[27], 0xFF);
}

TEST_F(DatabaseServer, MultipleNewTraceTable) {
    Conn& a = opened();
    const u32 s = a.server;
    // n = 2, the first entry without a name.
    Bytes m = Header(1, 117, s);
    Put32(m, 2);
    Put32(m, 0);
    Put32(m, 0x100);
    PutName(m, "\\\\M\\A.V");
    m.push_back(0);
    Bytes expect;
    Put32(expect, 2);
    expect.push_back(255);
    Put32(expect, E_INVALID);
    expect.push_back(0);
    Put32(expect, 1);
    expect.push_back(0xFF);
    expect.push_back(1);
    EXPECT_EQ(a.ask(m), Reply(1, 117, expect));

    // Two writers, one cookie: only the first writer gets it.
    Bytes w = Header(2, 117, s);
    Put32(w, 2);
    for (const char* name : {"\\\\M\\B.V", "\\\\M\\C.V"}) {
        Put32(w, 0x100);
        PutName(w, name);
        w.push_back(1);
    }
    Put32(w, 0xC0C0);
    Bytes r = a.ask(w);
    ASSERT_EQ(r.size(), 6u + 4 + 6 + 6 + 1);
    server()->Lock();
    EXPECT_EQ(server()->TraceOf(2)->loggerCookie(), 0xC0C0u);
    EXPECT_EQ(server()->TraceOf(3)->loggerCookie(), 0u);
    EXPECT_TRUE(server()->TraceOf(3)->hasWriter());
    server()->Unlock();

    // A second connection as writer of an existing trace, and a reader of a missing one on a
    // read-only database, in one request: each entry answers for itself.
    Conn& b = opened();
    Bytes x = Header(3, 117, s);
    Put32(x, 1);
    Put32(x, 0x100);
    PutName(x, "\\\\M\\B.V");
    x.push_back(1);
    Bytes xe;
    Put32(xe, 1);
    xe.push_back(255);
    Put32(xe, 0x8ABC0018);
    xe.push_back(1);
    EXPECT_EQ(b.ask(x), Reply(3, 117, xe));

    // A message that ends inside the second entry opens nothing at all.
    Bytes t = Header(4, 117, s);
    Put32(t, 2);
    Put32(t, 0x100);
    PutName(t, "\\\\M\\D.V");
    t.push_back(0);
    Put32(t, 0x100);
    t.push_back(0x40);
    EXPECT_EQ(a.ask(t), Error(4, 117, E_INVALID));
    server()->Lock();
    EXPECT_EQ(server()->Catalogue()->findThread(u"\\\\M\\D.V"), nullptr);
    EXPECT_EQ(server()->TraceCount(), 3u);
    server()->Unlock();
}

TEST_F(DatabaseServer, NonWriterFailureOnReadOnlyDatabaseIsReportedAsNotOpened) {
    { Conn& w = opened(); w.gone(); }  // creates the database
    Conn& a = connect();
    Bytes r = a.ask(openRequest(folder, 1));
    ASSERT_EQ(r[5], 0);
    a.server = Get32(r, 6);
    Bytes m = Header(1, 117, a.server);
    Put32(m, 1);
    Put32(m, 0x100);
    PutName(m, "\\\\M\\New.V");
    m.push_back(0);
    Bytes e;
    Put32(e, 1);
    e.push_back(255);
    Put32(e, 0x8ABC0005);
    e.push_back(1);
    EXPECT_EQ(a.ask(m), Reply(1, 117, e));
    EXPECT_EQ(a.ask(NewTrace(2, a.server, "\\\\M\\New.V", 0)), Error(2, 7, 0x8ABC0020));
}

TEST_F(DatabaseServer, GivingUpARenamedTraceLeavesTheNamesOfTheOthers) {
    Conn& a = opened();
    const u32 s = a.server;
    ASSERT_EQ(a.ask(NewTrace(1, s, "\\\\M\\P.A", 1)), Reply(1, 7, HandleAndCreated(1, 0xFF)));
    ASSERT_EQ(a.ask(NewTrace(2, s, "\\\\M\\P.C", 0)), Reply(2, 7, HandleAndCreated(2, 0xFF)));
    ASSERT_EQ(a.ask(NewTrace(3, s, "\\\\M\\P.Z", 0)), Reply(3, 7, HandleAndCreated(3, 0xFF)));
    Bytes rename = Header(4, 15, s);
    Put32(rename, 1);
    Put32(rename, 0x100);
    PutName(rename, "\\\\M\\P.B");
    ASSERT_EQ(a.ask(rename), Reply(4, 15, {0x00, 0x01, 0, 0}));
    Bytes release = Header(5, 55, s);
    Put32(release, 1);
    ASSERT_EQ(a.ask(release), Reply(5, 55));
    // The traces still open keep their handles; the renamed one opens anew under its new
    // name, and its old name makes a new trace.
    EXPECT_EQ(a.ask(NewTrace(6, s, "\\\\M\\P.C", 0)), Reply(6, 7, HandleAndCreated(2, 0)));
    EXPECT_EQ(a.ask(NewTrace(7, s, "\\\\m\\p.z", 0)), Reply(7, 7, HandleAndCreated(3, 0)));
    EXPECT_EQ(a.ask(NewTrace(8, s, "\\\\M\\P.B", 0)), Reply(8, 7, HandleAndCreated(4, 0)));
    EXPECT_EQ(a.ask(NewTrace(9, s, "\\\\m\\p.a", 0)), Reply(9, 7, HandleAndCreated(5, 0xFF)));
    server()->Lock();
    EXPECT_EQ(server()->TraceCount(), 4u);
    EXPECT_EQ(server()->TraceOf(4)->name(), u"\\\\M\\P.B");
    server()->Unlock();
}

// The lease thread's pass: each running lease counts down, in handle order, and ends with
// state 0 pushed to its writer; a lease that starts again is counted again, and a trace
// given up while its lease runs is passed over.
TEST_F(DatabaseServer, TheLeasePassEndsTheRunningLeases) {
    Conn& a = opened();
    const u32 s = a.server;
    ASSERT_EQ(a.ask(NewTrace(1, s, "\\\\M\\P.A", 1)), Reply(1, 7, HandleAndCreated(1, 0xFF)));
    ASSERT_EQ(a.ask(NewTrace(2, s, "\\\\M\\P.B", 1)), Reply(2, 7, HandleAndCreated(2, 0xFF)));
    ASSERT_EQ(a.ask(NewTrace(3, s, "\\\\M\\P.C", 0)), Reply(3, 7, HandleAndCreated(3, 0xFF)));
    auto state = [](u32 cookie, u8 on) {
        Bytes b;
        Put32(b, cookie);
        b.push_back(121);
        b.push_back(on);
        return b;
    };
    auto underLock = [&](auto&& step) {
        server()->Lock();
        step();
        server()->Unlock();
        return a.socket.take();
    };
    using Pushes = std::vector<Bytes>;
    EXPECT_EQ(underLock([&] {
                  server()->TraceOf(1)->SetLoggerCookie(0x11);
                  server()->TraceOf(2)->SetLoggerCookie(0x22);
                  server()->TraceOf(2)->WantLiveData();
                  server()->TraceOf(1)->WantLiveData();
              }),
              (Pushes{state(0x22, 1), state(0x11, 1)}));
    EXPECT_EQ(underLock([&] { server()->LeaseTick(); }), Pushes{});
    EXPECT_EQ(underLock([&] { server()->LeaseTick(); }), (Pushes{state(0x11, 0), state(0x22, 0)}));
    EXPECT_EQ(underLock([&] { server()->LeaseTick(); }), Pushes{});

    EXPECT_EQ(underLock([&] {
                  server()->TraceOf(2)->WantLiveData();
                  server()->TraceOf(1)->WantLiveData();
              }),
              (Pushes{state(0x22, 1), state(0x11, 1)}));
    Bytes release = Header(4, 55, s);
    Put32(release, 1);
    ASSERT_EQ(a.ask(release), Reply(4, 55));
    EXPECT_EQ(underLock([&] {
                  server()->LeaseTick();
                  server()->LeaseTick();
              }),
              Pushes{state(0x22, 0)});
    EXPECT_EQ(underLock([&] { server()->LeaseTick(); }), Pushes{});
}

TEST_F(DatabaseServer, ReleaseReadOnlyFlushDeleteCompactTable) {
    Conn& a = opened();
    const u32 s = a.server;
    ASSERT_EQ(a.ask(NewTrace(1, s, "\\\\M\\P.V", 1)), Reply(1, 7, HandleAndCreated(1, 0xFF)));
    Bytes rel = Header(2, 55, s);
    Put32(rel, 1);
    EXPECT_EQ(a.ask(rel), Reply(2, 55));
    rel[0] = 3;
    EXPECT_EQ(a.ask(rel), Error(3, 55, E_INVALID));  // already released
    EXPECT_EQ(a.ask(Header(4, 55, s)), Error(4, 55, E_INVALID));  // no handle

    // READONLY and FLUSHFILES never answer.
    EXPECT_TRUE(a.send(Header(5, 60, s)).empty());
    EXPECT_TRUE(a.send(Header(6, 59, s)).empty());
    EXPECT_EQ(server()->ReadOnly(), 1);
    EXPECT_EQ(a.ask(NewTrace(7, s, "\\\\M\\Q.V", 0)), Error(7, 7, 0x8ABC0020));
    EXPECT_TRUE(a.send(Header(8, 59, s)).empty());
    EXPECT_EQ(server()->ReadOnly(), 0);
    // Also while a client writes: the request has no reply, so a refusal would go unseen
    // and leave every later flip in the opposite mode.
    ASSERT_EQ(a.ask(NewTrace(9, s, "\\\\M\\P.V", 1)).size(), 12u);
    EXPECT_TRUE(a.send(Header(10, 59, s)).empty());
    EXPECT_EQ(server()->ReadOnly(), 1);
    EXPECT_TRUE(a.send(Header(10, 59, s)).empty());
    EXPECT_EQ(server()->ReadOnly(), 0);

    Bytes compact = Header(11, 139, s);
    Put32(compact, 0);
    EXPECT_EQ(a.ask(compact), Reply(11, 139, {0, 0, 0, 0}));
    EXPECT_EQ(a.ask(Header(12, 139, s)), Error(12, 139, E_INVALID));

    // DBDELETE is refused while another connection has the database open.
    Conn& b = opened();
    EXPECT_EQ(a.ask(Header(13, 129, s)), Error(13, 129, 0x8ABC0162));
    EXPECT_EQ(server()->DeleteOnClose(), 0);
    b.gone();
    EXPECT_EQ(a.ask(Header(14, 129, s)), Reply(14, 129));
    EXPECT_TRUE(std::filesystem::exists(folder + "/tdb.tdb"));
    a.gone();
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_EQ(registry->Count(), 0u);
}

TEST_F(DatabaseServer, LaterOpensChooseTheModeUnlessAWriterObjects) {
    Conn& a = opened();
    ASSERT_EQ(a.ask(NewTrace(1, a.server, "\\\\M\\P.V", 1)).size(), 12u);
    // Read-only asked while a client writes: counted, mode unchanged.
    Conn& b = connect();
    Bytes r = b.ask(openRequest(folder, 1));
    ASSERT_EQ(r, Reply(0x21, 1, {1, 0, 0, 0}));
    EXPECT_EQ(server()->OpenCount(), 2u);
    EXPECT_EQ(server()->ReadOnly(), 0);
    // Without the writer the switch is made, and a writable open switches back for all.
    Bytes rel = Header(2, 55, a.server);
    Put32(rel, 1);
    ASSERT_EQ(a.ask(rel), Reply(2, 55));
    Conn& c = connect();
    ASSERT_EQ(c.ask(openRequest(folder, 1))[5], 0);
    EXPECT_EQ(server()->ReadOnly(), 1);
    EXPECT_EQ(a.ask(NewTrace(3, a.server, "\\\\M\\Q.V", 0)), Error(3, 7, 0x8ABC0020));
    Conn& d = connect();
    ASSERT_EQ(d.ask(openRequest(folder, 0))[5], 0);
    EXPECT_EQ(server()->ReadOnly(), 0);
    EXPECT_EQ(c.ask(NewTrace(4, a.server, "\\\\M\\Q.V", 0)), Reply(4, 7, HandleAndCreated(2, 0xFF)));
}

TEST_F(DatabaseServer, TraceLevelRouting) {
    Conn& a = opened();
    const u32 s = a.server;
    EXPECT_EQ(a.ask(Header(1, 21, s)), Error(1, 21, E_INVALID));  // no trace handle
    Bytes unknown = Header(2, 21, s);
    Put32(unknown, 99);
    EXPECT_EQ(a.ask(unknown), Error(2, 21, E_INVALID));
    ASSERT_EQ(a.ask(NewTrace(3, s, "\\\\M\\P.V", 1)), Reply(3, 7, HandleAndCreated(1, 0xFF)));
    Bytes list = Header(4, 21, s);
    Put32(list, 1);
    // The new trace's first metablock is held apart until its first write: none listed.
    EXPECT_EQ(a.ask(list), Reply(4, 21, {0, 0}));
}

TEST_F(DatabaseServer, VanishedWriterFreesTheRoleAndCloseTearsDown) {
    Conn& a = opened();
    Conn& b = opened();
    const u32 s = a.server;
    ASSERT_EQ(a.ask(NewTrace(1, s, "\\\\M\\P.V", 1)).size(), 12u);
    EXPECT_EQ(b.ask(NewTrace(2, s, "\\\\M\\P.V", 1)), Error(2, 7, 0x8ABC0018));
    a.gone();
    // The writer's open went with it: the trace was deleted and opens afresh.
    EXPECT_EQ(b.ask(NewTrace(3, s, "\\\\M\\P.V", 1)), Reply(3, 7, HandleAndCreated(2, 0)));
    EXPECT_EQ(server()->OpenCount(), 1u);
    Bytes close = Header(4, 57, s);
    EXPECT_EQ(b.ask(close), Reply(4, 57));
    EXPECT_EQ(registry->Count(), 0u);
    EXPECT_TRUE(std::filesystem::exists(folder + "/tdx.tdx"));
    // The log holds the called and executed entries of the requests.
    const std::string log = logText();
    for (const char* text : {"ProcessMessage: called NEWTRACE_REQUEST", "ProcessMessage: executed NEWTRACE_REQUEST",
                             "ProcessMessage: error, NEWTRACE_REQUEST, result not okay", "DropQSR: executed",
                             "close: Quorlan Server was closed"})
        EXPECT_NE(log.find(text), std::string::npos) << text;
}

int OpenFiles() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

TEST_F(DatabaseServer, ReopeningDoesNotPileUpLogs) {
    Conn& a = opened();
    Conn& b = connect();
    b.ask(openRequest(folder));
    b.ask(Header(1, 57, a.server));
    const int before = OpenFiles();
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(b.ask(openRequest(folder))[5], 0);
        ASSERT_EQ(b.ask(Header(1, 57, a.server)), Reply(1, 57));
    }
    EXPECT_LE(OpenFiles(), before + 1);
}

}  // namespace

// The threads of one database, with short periods.
class DatabaseThreads : public ::testing::Test {
protected:
    wxtest::ScopedStateRoot root;
    wxtest::TempDir dir;
};

TEST_F(DatabaseThreads, LeaseRunsOutAndTheWriterIsTold) {
    bool released = false;
    auto r = std::make_unique<ServerRegistry>([&] { released = true; }, ServerPeriods{60000, 50});
    ServerRegistry* registry = r.get();
    auto* publisher = new QuorlanPublisher(std::move(r));
    publisher->AddRef();
    FakeSocket socket;
    INuvraSocketReceiver* ri = nullptr;
    publisher->CreateReceiver(&socket, &ri);
    auto* receiver = static_cast<QuorlanSocketReceiver*>(ri);
    const std::string folder = dir.path() + "/db";
    const std::u16string wide(folder.begin(), folder.end());
    QuorlanServer* server = registry->OpenServer(wide.c_str(), 0);
    ASSERT_NE(server, nullptr);
    ServerTrace* trace = nullptr;
    u32 handle = 0;
    u8 created = 0;
    server->Lock();
    ASSERT_EQ(server->OpenServerTrace(u"\\\\M\\P.V", receiver, 1, trace, handle, created, 1), S_OK);
    trace->SetLoggerCookie(0xABCD);
    trace->WantLiveData();  // a reader asked for live data
    server->Unlock();
    const Bytes on{0xCD, 0xAB, 0, 0, 121, 1};
    const Bytes off{0xCD, 0xAB, 0, 0, 121, 0};
    std::vector<Bytes> got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        for (auto& m : socket.take()) got.push_back(m);
        if (got.size() >= 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], on);
    EXPECT_EQ(got[1], off);
    receiver->Status(NUVRA_STATUS_GONE, 0, 0);
    receiver->Release();
    registry->CloseServer(server);
    EXPECT_EQ(registry->Count(), 0u);
    publisher->Release();
    EXPECT_TRUE(released);
}

TEST(FlushMessage, IsNineBytesUnderItsOwnId) {
    SerialBuffer m = QuorlanServer::FlushMessage(0x01020304);
    EXPECT_EQ(Bytes(m.Data(), m.Data() + m.Size()), (Bytes{0xFE, 0xCA, 0, 0, 60, 4, 3, 2, 1}));
}

TEST_F(DatabaseThreads, FlushThreadRunsWithoutReplyAndCloseJoinsIt) {
    RegistryKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmora\\Quorlan\\IELogger", true);
    key.setValue("Priority", VarData("1"));
    ServerRegistry registry({}, ServerPeriods{20, 20});
    const std::string folder = dir.path() + "/db";
    const std::u16string wide(folder.begin(), folder.end());
    QuorlanServer* server = registry.OpenServer(wide.c_str(), 0);
    ASSERT_NE(server, nullptr);
    // The flush thread's first message comes after its period; wait for it in the log.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto flushed = [&] {
        return wxtest::readFile(folder + "/IELog.html").find("ProcessMessage: executed FLUSHFILES_REQUEST") !=
               std::string::npos;
    };
    while (!flushed() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    registry.CloseServer(server);
    registry.CloseServer(server);  // no longer listed: nothing happens
    EXPECT_EQ(registry.Count(), 0u);
    EXPECT_TRUE(flushed());
}

TEST_F(DatabaseThreads, ClosingWhileTheThreadsRunNeverReachesAFreedTrace) {
    ServerRegistry registry({}, ServerPeriods{1, 1});
    FakeSocket socket;
    auto* publisher = new QuorlanPublisher(std::make_unique<NoDatabaseHost>());
    publisher->AddRef();
    INuvraSocketReceiver* ri = nullptr;
    publisher->CreateReceiver(&socket, &ri);
    auto* receiver = static_cast<QuorlanSocketReceiver*>(ri);
    const std::string folder = dir.path() + "/db";
    const std::u16string wide(folder.begin(), folder.end());
    for (int cycle = 0; cycle < 8; ++cycle) {
        QuorlanServer* server = registry.OpenServer(wide.c_str(), 0);
        ASSERT_NE(server, nullptr);
        server->Lock();
        for (char16_t c = u'a'; c < u'f'; ++c) {
            ServerTrace* trace = nullptr;
            u32 handle = 0;
            u8 created = 0;
            ASSERT_EQ(server->OpenServerTrace(std::u16string(u"\\\\M\\") + c + u".V", receiver, 1, trace, handle,
                                              created, 1),
                      S_OK);
            trace->SetLoggerCookie(c);
            trace->WantLiveData();
        }
        server->Unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        registry.CloseServer(server);  // the traces go while both threads are busy
        ASSERT_EQ(registry.Count(), 0u);
    }
    receiver->Status(NUVRA_STATUS_GONE, 0, 0);
    receiver->Release();
    publisher->Release();
}
