// The trace-level requests of a server trace, byte for byte through fake sockets: the writer
// rule, logger-state pushes and the lease, trace information, the WRITE opcodes and the
// pages they leave on disk, page reads with the logging-state record, the metablock list and
// the initial page of a writer.
#include "server/server_trace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "platform/os/filetime.h"
#include "server/protocol.h"
#include "server/quorlan_receiver.h"
#include "storage/page_manager.h"
#include "storage/thread.h"
#include "tests/server/server_trace_fixture.h"

using namespace quorlan;

namespace {

using namespace servertest;

// A push is six bytes, as long as a success reply without payload. The cookie stands where a reply
// has the request id, and the fifth byte is 121 instead of code + 1.
std::vector<u8> LoggerState(u32 cookie, u8 state) {
    return Bytes().u32_(cookie).u8_(121).u8_(state).v;
}

// A record of the writer's kind: a 15-byte header with its length at +5, then filler.
std::vector<u8> Record(u16 length, u8 fill) {
    return storagetest::recordFixture(length, fill);
}

// The three writes a writer makes to add one record: the record, the chunk length, and the
// header fields recordCount, first, firstTie and last.
Bytes AppendRecord(u16 at, const std::vector<u8>& record, u16 count, i64 first, i64 last) {
    // In a page-write opcode the high bit marks the kind and the low bits count the writes that
    // follow, here three. The position must equal the bytes already used in the page, because the
    // new chunk length is computed from it: a 40-byte record at 64 gives 104. The last write
    // covers offsets 34 to 53: count at 34, first at 36, firstTie at 44 and last at 46.
    Bytes b;
    b.u8_(0x83);
    PageWrite(b, at, record);
    PageWrite(b, 8, Bytes().u32_(static_cast<u32>(at + record.size())).v);
    PageWrite(b, 34, Bytes().u16_(count).i64_(first).u16_(0).i64_(last).v);
    return b;
}

// Adds the request and reply round trip to the fixture. ProcessMessage answers before it returns,
// so a test can send a request and compare the bytes in the fake socket at once, with no waiting.
class ServerTraceTest : public ServerTraceFixture {
protected:
    // Sends one request from a connection; returns what that connection received.
    std::vector<std::vector<u8>> call(QuorlanSocketReceiver* from, const std::vector<u8>& bytes) {
        // take() also empties the socket, so the result holds whatever was sent to this connection
        // since the last take, including pushes caused by direct calls on the trace. What the
        // other connection received stays in its own socket.
        SerialBuffer m = MakeMessage(bytes);
        trace->ProcessMessage(m, from);
        return socketOf(from).take();
    }
    std::vector<u8> one(QuorlanSocketReceiver* from, const std::vector<u8>& bytes) {
        // A non-void helper cannot use ASSERT, so a wrong number of messages is recorded as a
        // failure and the last message, or an empty vector, is returned. A request that also
        // triggers a logger-state push yields two messages and must go through call instead.
        auto sent = call(from, bytes);
        EXPECT_EQ(sent.size(), 1u) << "exactly one reply";
        return sent.empty() ? std::vector<u8>{} : sent.back();
    }
    void becomeWriter() {
        // The request has no payload, so the logger cookie is 0 and the trace sends this writer no
        // pushes; later requests through one() then get a single message. A failed ASSERT leaves
        // this helper only, and the calling test carries on.
        ASSERT_EQ(one(writer, Request(TRACEWRITE_REQUEST)), Ok(TRACEWRITE_REQUEST));
    }
    // Reads from the start of the page's slot, so the 64-byte head comes first and the records
    // follow at offset 64.
    std::vector<u8> slot(Page* page, u16 length) {
        std::vector<u8> out(length);
        EXPECT_TRUE(page->read(out.data(), 0, length));
        return out;
    }
    // The slot head as a fresh page of this trace has it, with the writer's fields set.
    std::vector<u8> head(u32 length, u32 pageNumber, u32 metablockKey, u16 count, i64 first,
                         i64 last) {
        return storagetest::slotHeadFixture(length, 0, TRACE_KEY, 0, pageNumber, metablockKey,
                                            count, first, 0, last, 0, 0);
    }

};

// The same code is expected on both ways to the role: a refused TRACEWRITE request and a refused
// open(true, ...).
constexpr HRESULT WRITER_EXISTS = WxCode(0x8ABC0018u);

}  // namespace

// ---- writer rule ----

TEST_F(ServerTraceTest, OneWriterAtATime) {
    struct Step {
        const char* what;
        bool fromWriter;
        std::vector<u8> request;
        std::vector<u8> reply;
    };
    // The steps share one trace and each depends on the role left by those before it, so they
    // cannot be reordered. The refused requests in the middle must leave the first connection as
    // writer, otherwise its own RELEASEWRITER further down would fail.
    const std::vector<Step> steps = {
        {"first TRACEWRITE", true, Request(TRACEWRITE_REQUEST), Ok(TRACEWRITE_REQUEST)},
        {"second connection refused", false, Request(TRACEWRITE_REQUEST),
         Error(TRACEWRITE_REQUEST, WRITER_EXISTS)},
        {"writer repeats, with a cookie", true, Request(TRACEWRITE_REQUEST, Bytes().u32_(9).v),
         Ok(TRACEWRITE_REQUEST)},
        {"other RELEASEWRITER", false, Request(RELEASEWRITER_REQUEST),
         Error(RELEASEWRITER_REQUEST, E_INVALIDARG)},
        {"other WRITE", false, Request(WRITE_REQUEST, {5}), Error(WRITE_REQUEST, E_INVALIDARG)},
        {"other SETTRACEINFO", false, Request(SETTRACEINFO_REQUEST, Bytes().u32_(0).v),
         Error(SETTRACEINFO_REQUEST, E_INVALIDARG)},
        {"other GETINITIALPAGE", false, Request(GETINITIALPAGE_REQUEST),
         Error(GETINITIALPAGE_REQUEST, E_INVALIDARG)},
        {"reader may ask for info", false, Request(GETTRACEINFO_REQUEST, Bytes().u32_(0x80).v),
         Ok(GETTRACEINFO_REQUEST, Bytes().u32_(0x80).u32_(TRACE_KEY).v)},
        {"writer lets go", true, Request(RELEASEWRITER_REQUEST), Ok(RELEASEWRITER_REQUEST)},
        {"RELEASEWRITER without a writer", true, Request(RELEASEWRITER_REQUEST),
         Error(RELEASEWRITER_REQUEST, E_INVALIDARG)},
        {"now the other may write", false, Request(TRACEWRITE_REQUEST), Ok(TRACEWRITE_REQUEST)},
        {"and the first is refused", true, Request(TRACEWRITE_REQUEST),
         Error(TRACEWRITE_REQUEST, WRITER_EXISTS)},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(one(s.fromWriter ? writer : reader, s.request), s.reply) << s.what;
        // The check is tied to the step's label, so a changed label would silently drop it. The
        // cookie 9 came with the repeated TRACEWRITE and has to outlive the release; only the
        // later TRACEWRITE without a payload sets it to 0.
        if (std::string(s.what) == "writer lets go") {
            EXPECT_EQ(trace->loggerCookie(), 9u) << "RELEASEWRITER keeps the cookie";
        }
    }
    EXPECT_EQ(trace->writer(), reader);
    EXPECT_EQ(trace->loggerCookie(), 0u) << "a TRACEWRITE without cookie clears it";
    EXPECT_TRUE(loggedText("ProcessMessage: called TRACEWRITE_REQUEST"));
    EXPECT_TRUE(loggedText("ProcessMessage: executed TRACEWRITE_REQUEST"));
    EXPECT_TRUE(loggedText(
        "ProcessMessage: error, TRACEWRITE_REQUEST, buffer length less than thirteen or logger "
        "was valid and not equal to QSR"));
    EXPECT_TRUE(loggedText("ProcessMessage: error, WRITE_REQUEST, logger was not equal to QSR"));
}

TEST_F(ServerTraceTest, OpensCountAndTheWriterRoleGoesWithItsConnection) {
    // The count moves 1, refused, 2, 3: an open that fails for lack of the writer role is not
    // counted. The reader's two opens need no role and succeed beside the writer.
    EXPECT_EQ(trace->open(true, writer), S_OK);
    EXPECT_EQ(trace->open(true, reader), WRITER_EXISTS);
    EXPECT_EQ(trace->open(false, reader), S_OK);
    EXPECT_EQ(trace->open(false, reader), S_OK);
    EXPECT_EQ(trace->lockCount(), 3u);
    EXPECT_EQ(trace->DropLoggerIfNeeded(reader), 3u) << "a reader's loss leaves its opens counted";
    // The writer's loss takes one open with it, 3 to 2, and frees the role in the same call. The
    // reader then opens for writing, which brings the count back to 3.
    EXPECT_EQ(trace->DropLoggerIfNeeded(writer), 2u);
    EXPECT_FALSE(trace->hasWriter());
    EXPECT_EQ(trace->open(true, reader), S_OK) << "the role is free again";
    // The reader now holds three opens, one of them for writing. Its first close gives up the role
    // and leaves 2, the next two lead to 0, and a further one stays at 0 instead of wrapping the
    // unsigned count.
    EXPECT_EQ(trace->close(reader), 2u);
    EXPECT_FALSE(trace->hasWriter()) << "the writer's release gives up the role";
    EXPECT_EQ(trace->close(reader), 1u);
    EXPECT_EQ(trace->close(reader), 0u);
    EXPECT_EQ(trace->close(reader), 0u) << "never below zero";
}

// A connection that lets go of the database gives back every open it made, as many
// releases would, and only its own; a writer role it holds without an open of its own goes
// without taking anybody's open.
TEST_F(ServerTraceTest, ALostConnectionGivesBackItsOwnOpensOnly) {
    ASSERT_EQ(trace->open(true, writer), S_OK);
    ASSERT_EQ(trace->open(false, writer), S_OK);
    ASSERT_EQ(trace->open(false, reader), S_OK);
    ASSERT_EQ(trace->open(false, reader), S_OK);
    // Opens are counted per connection beside the total of 4. That is what lets the drop below
    // take the reader's two in one call and leave the writer's two and its role alone.
    EXPECT_EQ(trace->opensOf(writer), 2u);
    EXPECT_EQ(trace->opensOf(reader), 2u);
    EXPECT_EQ(trace->DropConnection(reader), 2u);
    EXPECT_EQ(trace->opensOf(reader), 0u);
    EXPECT_EQ(trace->writer(), writer);
    EXPECT_EQ(trace->DropConnection(reader), 2u) << "nothing left to give back";

    // Here the role changes hands by request and not by open, so the reader becomes writer with no
    // opens of its own. Dropping it must free the role and still return 2, the writer connection's
    // opens; dropping that connection then brings the total to 0.
    ASSERT_EQ(one(writer, Request(RELEASEWRITER_REQUEST)), Ok(RELEASEWRITER_REQUEST));
    ASSERT_EQ(one(reader, Request(TRACEWRITE_REQUEST)), Ok(TRACEWRITE_REQUEST));
    EXPECT_EQ(trace->DropConnection(reader), 2u);
    EXPECT_FALSE(trace->hasWriter());
    EXPECT_EQ(trace->DropConnection(writer), 0u);
    EXPECT_EQ(trace->opensOf(writer), 0u);
}

TEST_F(ServerTraceTest, UnknownCodesAndShortMessagesAreRefused) {
    // An unknown code is still answered under code + 1, so 200 is refused as 201. The sender can
    // match the refusal to its request like any other reply.
    for (u8 code : {u8{8}, u8{17}, u8{19}, u8{25}, u8{200}})
        EXPECT_EQ(one(reader, Request(code)), Error(code, E_INVALIDARG)) << int(code);
    EXPECT_TRUE(loggedText("ProcessMessage: called default"));
    EXPECT_TRUE(loggedText("ProcessMessage: error, default, bad paramter"));
    // This message stops after the server handle, at 9 bytes of the 13 needed. The id and code lie
    // in the first five bytes, which is enough to address the refusal.
    EXPECT_EQ(one(reader, Bytes().u32_(ID).u8_(GETTRACEINFO_REQUEST).u32_(SERVER_HANDLE).v),
              Error(GETTRACEINFO_REQUEST, E_INVALIDARG));
    struct Case {
        u8 code;
        std::vector<u8> payload;
    };
    // Three bytes are one short of the flags word, and four bytes give a metablock key without the
    // page number that must follow it.
    for (const Case& c : std::vector<Case>{{GETTRACEINFO_REQUEST, {1, 2, 3}},
                                           {GETPAGEBYINDEX_REQUEST, {1, 0, 0, 0}}})
        EXPECT_EQ(one(reader, Request(c.code, c.payload)), Error(c.code, E_INVALIDARG))
            << int(c.code);
    // Accepted without a payload, without the writer role and without an earlier subscription on
    // this trace.
    EXPECT_EQ(one(reader, Request(UNSUBSCRIBE_REQUEST)), Ok(UNSUBSCRIBE_REQUEST));
}

// ---- logger state and lease ----

TEST_F(ServerTraceTest, LoggerStatePushesFollowTheLease) {
    constexpr u32 COOKIE = 0xC0C0A001;
    // The wish is remembered although nobody can be told yet. It is what makes the TRACEWRITE
    // below produce two messages instead of one.
    trace->WantLiveData();
    EXPECT_TRUE(writerSocket.take().empty()) << "no writer yet";
    // The writer arrives while readers want live data: the push precedes the reply.
    auto sent = call(writer, Request(TRACEWRITE_REQUEST, Bytes().u32_(COOKIE).v));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], LoggerState(COOKIE, 1));
    EXPECT_EQ(sent[1], Ok(TRACEWRITE_REQUEST));
    EXPECT_EQ(trace->leaseCount(), ServerTrace::LEASE_TICKS);

    // A renewal sends nothing because the writer was already told state 1. Pushes mark changes of
    // the wanted state, not calls.
    trace->WantLiveData();  // renewed, nothing new to say
    EXPECT_TRUE(writerSocket.take().empty());
    trace->LeaseTick();
    EXPECT_TRUE(writerSocket.take().empty());
    // The first tick used up part of the lease; this call restores it in full. Without it the next
    // tick would be the second in a row and would already push state 0. With it, two more ticks
    // are needed.
    trace->WantLiveData();  // a subscription within the lease renews it
    trace->LeaseTick();
    EXPECT_TRUE(writerSocket.take().empty());
    trace->LeaseTick();
    EXPECT_EQ(writerSocket.take(), (std::vector<std::vector<u8>>{LoggerState(COOKIE, 0)}));
    EXPECT_EQ(trace->wantedLoggerState(), 0);
    // The lease has already run out, so a further tick neither repeats the push nor counts below
    // zero.
    trace->LeaseTick();
    EXPECT_TRUE(writerSocket.take().empty());

    // A cookie set for the writer resends the wanted state from scratch.
    trace->WantLiveData();
    EXPECT_EQ(writerSocket.take(), (std::vector<std::vector<u8>>{LoggerState(COOKIE, 1)}));
    // State 1 was already sent under the old cookie, yet it is sent again at once: the holder of
    // the new cookie has not been told anything. The push goes to the writer's socket only.
    trace->SetLoggerCookie(0x77);
    EXPECT_EQ(writerSocket.take(), (std::vector<std::vector<u8>>{LoggerState(0x77, 1)}));
    EXPECT_TRUE(readerSocket.take().empty());
}

TEST_F(ServerTraceTest, NoCookieMeansNoPushEver) {
    becomeWriter();
    // Goes through the same course as a lease with a cookie: wanted, run out after two ticks,
    // wanted again. Each of these points would push a state to a writer that had given a cookie.
    trace->WantLiveData();
    trace->LeaseTick();
    trace->LeaseTick();
    trace->WantLiveData();
    EXPECT_TRUE(writerSocket.take().empty());
    EXPECT_EQ(trace->loggerCookie(), 0u);
}

// A writer whose connection went away is never touched again: its receiver is freed here,
// and what follows would be a use after free if the trace still pointed at it.
TEST_F(ServerTraceTest, WriterGoneIsForgotten) {
    ASSERT_EQ(trace->open(true, writer), S_OK);
    // One message only: a cookie alone causes no push while no reader has asked for live data.
    ASSERT_EQ(call(writer, Request(TRACEWRITE_REQUEST, Bytes().u32_(3).v)).size(), 1u);
    // Must come before the receiver is released, since this call is what makes the trace forget
    // its pointer. The writer's single open goes too, so the count is 0. Setting the pointer to
    // null afterwards keeps TearDown from releasing the receiver a second time.
    EXPECT_EQ(trace->DropLoggerIfNeeded(writer), 0u);
    writer->Status(NUVRA_STATUS_GONE, 0, 0);
    writer->Release();
    writer = nullptr;
    // With live data wanted and the lease then running out, the trace passes both points where it
    // would push to a writer. The reader's TRACEWRITE afterwards shows that the role is free.
    trace->WantLiveData();
    trace->LeaseTick();
    trace->LeaseTick();
    EXPECT_EQ(one(reader, Request(TRACEWRITE_REQUEST)), Ok(TRACEWRITE_REQUEST));
    EXPECT_TRUE(writerSocket.take().empty());
}

// ---- trace information ----

TEST_F(ServerTraceTest, GetTraceInfoAnswersTheFieldsItKnows) {
    thread->dbPoint().attribute = 0x0102030405060708ull;
    thread->dbPoint().lifespan = 864000000000ull;
    // The packed header holds the character count from bit 3 up, with the low bits zero for
    // one-byte characters: 7 << 3 is 0x38. A zero byte ends the text.
    const std::vector<u8> name = Bytes().u8_(7 << 3).str("\\\\M\\P.T").u8_(0).v;
    struct Case {
        u32 asked;
        std::vector<u8> payload;
    };
    // The reply starts with the flags it really answers, so the caller must parse by that word and
    // not by what it asked. Asking for everything gives 0x1E6, which is 0x100 + 0x80 + 0x40 + 0x20
    // + 0x04 + 0x02. The fields do not follow bit order: the two times come first, then attribute,
    // lifespan, key and name. The times are 0 because nothing has been written yet.
    const std::vector<Case> cases = {
        {0, Bytes().u32_(0).v},
        {0x10, Bytes().u32_(0).v},  // disk usage is not answered
        {0x02, Bytes().u32_(0x02).u64_(0x0102030405060708ull).v},
        {0x04 | 0x80, Bytes().u32_(0x84).u64_(864000000000ull).u32_(TRACE_KEY).v},
        {0x100, Bytes().u32_(0x100).raw(name.data(), name.size()).v},
        {0x60, Bytes().u32_(0x60).i64_(0).i64_(0).v},
        {0xFFFFFFFF, Bytes()
                         .u32_(0x1E6)
                         .i64_(0)
                         .i64_(0)
                         .u64_(0x0102030405060708ull)
                         .u64_(864000000000ull)
                         .u32_(TRACE_KEY)
                         .raw(name.data(), name.size())
                         .v},
    };
    for (const Case& c : cases)
        EXPECT_EQ(one(reader, Request(GETTRACEINFO_REQUEST, Bytes().u32_(c.asked).v)),
                  Ok(GETTRACEINFO_REQUEST, c.payload))
            << std::hex << c.asked;
}

TEST_F(ServerTraceTest, SetTraceInfoFromTheWriter) {
    becomeWriter();
    std::vector<std::u16string> renames;
    // The hook runs after the change: it is given the old name, while t.name() already returns the
    // new one.
    trace->SetRenameHook([&](ServerTrace& t, const std::u16string& old) {
        EXPECT_EQ(&t, trace.get());
        renames.push_back(old + u" -> " + t.name());
    });
    const std::vector<u8> newName = Bytes().u8_(7 << 3).str("\\\\M\\P.U").u8_(0).v;
    struct Case {
        const char* what;
        std::vector<u8> payload;
        std::vector<u8> reply;
    };
    // The cases run in order on one trace and the values checked after the loop come from the
    // accepted ones. The request with flags 0x82 carries a valid attribute of 1 beside the
    // read-only key; it is refused as a whole, so the attribute must still be 0xAB from the first
    // case.
    const std::vector<Case> cases = {
        {"attribute and lifespan", Bytes().u32_(0x06).u64_(0xAB).u64_(1000).v,
         Ok(SETTRACEINFO_REQUEST, Bytes().u32_(0x06).v)},
        {"the unused byte", Bytes().u32_(0x200).u8_(1).v,
         Ok(SETTRACEINFO_REQUEST, Bytes().u32_(0x200).v)},
        {"first time is read-only", Bytes().u32_(0x20).i64_(0).v,
         Error(SETTRACEINFO_REQUEST, E_INVALIDARG)},
        {"trace key is read-only", Bytes().u32_(0x82).u64_(1).u32_(1).v,
         Error(SETTRACEINFO_REQUEST, E_INVALIDARG)},
        {"lifespan cut short", Bytes().u32_(0x04).u32_(1).v,
         Error(SETTRACEINFO_REQUEST, E_INVALIDARG)},
        {"byte missing", Bytes().u32_(0x200).v, Error(SETTRACEINFO_REQUEST, E_INVALIDARG)},
        {"name past the end", Bytes().u32_(0x100).u8_(7 << 3).str("\\\\M").v,
         Error(SETTRACEINFO_REQUEST, E_INVALIDARG)},
        {"empty name", Bytes().u32_(0x100).u8_(0).u8_(0).v,
         Error(SETTRACEINFO_REQUEST, E_INVALIDARG)},
        {"no flags word", {}, Error(SETTRACEINFO_REQUEST, E_INVALIDARG)},
        {"rename", Bytes().u32_(0x100).raw(newName.data(), newName.size()).v,
         Ok(SETTRACEINFO_REQUEST, Bytes().u32_(0x100).v)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(one(writer, Request(SETTRACEINFO_REQUEST, c.payload)), c.reply) << c.what;
    EXPECT_EQ(thread->dbPoint().attribute, 0xABu);
    EXPECT_EQ(thread->dbPoint().lifespan, 1000u);
    EXPECT_EQ(thread->dbPoint().flags, DBPOINT_FLAG_ATTRIBUTE | DBPOINT_FLAG_LIFESPAN);
    EXPECT_EQ(thread->dbPoint().name, u"\\\\M\\P.U");
    EXPECT_EQ(renames, (std::vector<std::u16string>{u"\\\\M\\P.T -> \\\\M\\P.U"}));
    EXPECT_GE(cat.dirtyMarks, 3);

    // From here the catalogue turns down new names. The request pairs an attribute with a name,
    // and the catalogue's refusal decides the result. It is reported with a code of its own rather
    // than E_INVALIDARG, since the payload itself is well formed.
    cat.acceptRename = false;
    const std::vector<u8> other = Bytes().u8_(7 << 3).str("\\\\M\\P.V").u8_(0).v;
    EXPECT_EQ(one(writer, Request(SETTRACEINFO_REQUEST,
                                  Bytes().u32_(0x102).u64_(7).raw(other.data(), other.size()).v)),
              Error(SETTRACEINFO_REQUEST, WxCode(0x8ABC0016u)));
    EXPECT_TRUE(loggedText("ProcessMessage: error, SETTRACEINFO_REQUEST, result did not succeed"));
    EXPECT_EQ(renames.size(), 1u) << "a refused rename keeps the name";
    EXPECT_EQ(trace->name(), u"\\\\M\\P.U");
    EXPECT_TRUE(loggedText(
        "ProcessMessage: error, SETTRACEINFO_REQUEST, info flags was invalid or Trace Info "
        "DISKUSAGE, FIRSTTIME, LASTTIME, or TRACEKEY"));
}

TEST_F(ServerTraceTest, SetTraceInfoForNewTrace) {
    TraceInfo info;
    info.flags = TraceInfo::LIFESPAN | TraceInfo::ATTRIBUTE | TraceInfo::NAME;
    info.lifespan = 864000000000ull;
    info.attribute = 3;
    info.name = u"\\\\M\\Other";  // the name of an open entry is not a rename
    const int before = cat.dirtyMarks;
    // Called directly, without a message, a reply or the writer role. Lifespan and attribute are
    // taken over with a single dirty mark for both, and the name is passed over although its flag
    // is set.
    trace->SetTraceInfo(info);
    EXPECT_EQ(thread->dbPoint().name, NAME);
    EXPECT_EQ(thread->dbPoint().lifespan, 864000000000ull);
    EXPECT_EQ(thread->dbPoint().attribute, 3u);
    EXPECT_EQ(cat.dirtyMarks, before + 1);
}

// ---- WRITE ----

TEST_F(ServerTraceTest, WriteFillsTheFirstPageAndTheRunJoinsTheTrace) {
    becomeWriter();
    const std::vector<u8> rec = Record(40, 0xA5);
    // The fixture has started page 1 of metablock 1, but findMetablock sees only runs that have
    // joined the trace. The first write that sets a first time makes it join, so the same lookup
    // succeeds after the request.
    ASSERT_EQ(thread->findMetablock(1), nullptr) << "held apart until it has a first time";
    EXPECT_EQ(one(writer, Request(WRITE_REQUEST, AppendRecord(64, rec, 1, 1000, 1000).v)),
              Ok(WRITE_REQUEST));
    Metablock* m = thread->findMetablock(1);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->firstTime(), 1000);
    EXPECT_EQ(m->lastTime(), 1000);
    ASSERT_EQ(m->pages().size(), 1u);
    Page* page = m->findPage(1);
    Bytes expected;
    // The head is 64 bytes and the record 40, which gives the used length of 104 in the head and
    // in the read.
    expected.raw(head(104, 1, 1, 1, 1000, 1000).data(), 64).raw(rec.data(), rec.size());
    EXPECT_EQ(slot(page, 104), expected.v);
    EXPECT_GT(cat.dirtyMarks, 0);

    // A second record in the same page.
    const std::vector<u8> rec2 = Record(20, 0x5A);
    // The second record starts where the first ended, at 104, and moves the length to 124. The
    // first time stays 1000 while the last becomes 2000, and the run's own last time follows the
    // page.
    EXPECT_EQ(one(writer, Request(WRITE_REQUEST, AppendRecord(104, rec2, 2, 1000, 2000).v)),
              Ok(WRITE_REQUEST));
    expected.v = head(124, 1, 1, 2, 1000, 2000);
    expected.raw(rec.data(), rec.size()).raw(rec2.data(), rec2.size());
    EXPECT_EQ(slot(page, 124), expected.v);
    EXPECT_EQ(m->lastTime(), 2000);
}

TEST_F(ServerTraceTest, AWritesBytesAreInThePageFileWhenItsReplyIsSent) {
    becomeWriter();
    const std::vector<u8> rec = Record(40, 0xA5);
    const std::vector<u8> rec2 = Record(20, 0x5A);
    // Both records travel in one request, each with its own 0x83 opcode. The second starts at 104,
    // the length the first one leaves, so the stream works only in this order.
    Bytes twoRecords = AppendRecord(64, rec, 1, 1000, 1000);
    Bytes second = AppendRecord(104, rec2, 2, 1000, 2000);
    twoRecords.raw(second.v.data(), second.v.size());
    std::string fileAtReply;
    // The file is read at the moment the reply is handed to the socket. Reading it after the call
    // would also accept bytes that reached the file later than the reply.
    writerSocket.onSend = [&] { fileAtReply = wxtest::readFile(dir.file("thd00001.thd")); };
    EXPECT_EQ(one(writer, Request(WRITE_REQUEST, twoRecords.v)), Ok(WRITE_REQUEST));
    // The hook writes to a local string, so it must not stay on the socket beyond this test's
    // body.
    writerSocket.onSend = nullptr;
    Bytes expected;
    expected.raw(head(124, 1, 1, 2, 1000, 2000).data(), 64).raw(rec.data(), rec.size()).raw(rec2.data(), rec2.size());
    const Page* page = thread->findMetablock(1)->findPage(1);
    ASSERT_GE(fileAtReply.size(), page->offset() + 124u);
    EXPECT_EQ(std::vector<u8>(fileAtReply.begin() + page->offset(), fileAtReply.begin() + page->offset() + 124),
              expected.v);
}

TEST_F(ServerTraceTest, WriteOpcodes) {
    becomeWriter();
    ASSERT_EQ(one(writer, Request(WRITE_REQUEST, AppendRecord(64, Record(40, 1), 1, 100, 100).v)),
              Ok(WRITE_REQUEST));
    Metablock* m1 = thread->findMetablock(1);
    ASSERT_NE(m1, nullptr);
    Page* p1 = m1->findPage(1);
    const std::vector<u8> before = slot(p1, 4096);

    // 0x80 carries no write; 5 does nothing; a zero-length write is skipped.
    Bytes b;
    // 0x80 is a page-write opcode with a count of zero, and 0x81 announces one write, whose length
    // is zero here. The stream has to be read correctly through all three opcodes for the request
    // to succeed, and the whole 4096-byte slot must be unchanged.
    b.u8_(0x80).u8_(5).u8_(0x81);
    PageWrite(b, 200, {});
    EXPECT_EQ(one(writer, Request(WRITE_REQUEST, b.v)), Ok(WRITE_REQUEST));
    EXPECT_EQ(slot(p1, 4096), before);

    // Last values: numeric, logical, none.
    struct Value {
        std::vector<u8> op;
        u8 type;
    };
    // Opcodes 3, 4 and 6 share a start: one flags byte, an i64 time and a u32 word. Opcode 3 then
    // has eight value bytes, 4 has one and 6 has none. A logical value counts as true for a
    // nonzero byte such as 7, not just for 1.
    const std::vector<Value> values = {
        {Bytes().u8_(3).u8_(0xC0).i64_(150).u32_(0xAA).u64_(0x4045000000000000ull).v,
         LOG_TYPE_NUMERIC},
        {Bytes().u8_(4).u8_(0xC0).i64_(151).u32_(0xAB).u8_(7).v, LOG_TYPE_TRUE},
        {Bytes().u8_(4).u8_(0xC0).i64_(152).u32_(0xAC).u8_(0).v, LOG_TYPE_FALSE},
        {Bytes().u8_(6).u8_(0x40).i64_(153).u32_(0xAD).v, LOG_TYPE_NO_VALUE},
    };
    for (const Value& v : values) {
        EXPECT_EQ(one(writer, Request(WRITE_REQUEST, v.op)), Ok(WRITE_REQUEST));
        ASSERT_TRUE(thread->dbPoint().lastValue);
        EXPECT_EQ(thread->dbPoint().lastValue->type, v.type);
    }
    // Each value replaces the one before, so only the last of the four remains, with its time 153
    // and its word 0xAD.
    EXPECT_EQ(thread->dbPoint().lastValue->time, 153);
    EXPECT_EQ(thread->dbPoint().lastValue->auxWord, 0xADu);

    // Page writes drop the last value, and so does a new page.
    EXPECT_EQ(one(writer, Request(WRITE_REQUEST, AppendRecord(104, Record(16, 2), 2, 100, 160).v)),
              Ok(WRITE_REQUEST));
    EXPECT_FALSE(thread->dbPoint().lastValue);
    // The last value is set again because the page write above has just cleared it. Otherwise the
    // check after opcode 2 would pass without showing anything about that opcode.
    EXPECT_EQ(one(writer, Request(WRITE_REQUEST, values[0].op)), Ok(WRITE_REQUEST));
    EXPECT_EQ(one(writer, Request(WRITE_REQUEST, {2})), Ok(WRITE_REQUEST));
    EXPECT_FALSE(thread->dbPoint().lastValue);
    // Opcode 2 has made page 2 the current one, so this append starts at 64 again. The run's last
    // time moves from 160 on page 1 to 200.
    EXPECT_EQ(one(writer, Request(WRITE_REQUEST, AppendRecord(64, Record(30, 3), 1, 200, 200).v)),
              Ok(WRITE_REQUEST));
    ASSERT_EQ(m1->pages().size(), 2u);
    EXPECT_EQ(m1->findPage(2)->first(), 200);
    EXPECT_EQ(m1->lastTime(), 200);
}

TEST_F(ServerTraceTest, NewMetablockOpcodeStartsTheNextRun) {
    becomeWriter();
    ASSERT_EQ(one(writer, Request(WRITE_REQUEST, AppendRecord(64, Record(40, 1), 1, 100, 100).v)),
              Ok(WRITE_REQUEST));
    // Opcode 1 alone gives an accepted request but no visible change in the list of runs;
    // metablock 2 appears only after the next write gives it a first time.
    ASSERT_EQ(one(writer, Request(WRITE_REQUEST, {1})), Ok(WRITE_REQUEST));
    // Metablock 2 has its page started but no first time yet: still held apart.
    EXPECT_EQ(thread->findMetablock(2), nullptr);
    ASSERT_EQ(one(writer, Request(WRITE_REQUEST, AppendRecord(64, Record(40, 2), 1, 200, 200).v)),
              Ok(WRITE_REQUEST));
    ASSERT_NE(thread->findMetablock(2), nullptr);

    // Opcode 1 and the first write in one message: metablock 3, page 1, joined at once.
    Bytes b;
    b.u8_(1);
    Bytes rec = AppendRecord(64, Record(24, 3), 1, 300, 300);
    b.raw(rec.v.data(), rec.v.size());
    // The run is created, written and joined within one request. Its page numbers begin at 1
    // again, while its key is 3 and the next free key becomes 4. The slot's used length is 64 + 24
    // = 88.
    ASSERT_EQ(one(writer, Request(WRITE_REQUEST, b.v)), Ok(WRITE_REQUEST));
    Metablock* m3 = thread->findMetablock(3);
    ASSERT_NE(m3, nullptr);
    ASSERT_NE(m3->findPage(1), nullptr);
    EXPECT_EQ(m3->pages().size(), 1u);
    EXPECT_EQ(thread->currentMetablock().current, m3);
    EXPECT_EQ(thread->metablockCount(), 3u);
    EXPECT_EQ(thread->dbPoint().nextMetablockKey, 4u);
    Bytes expected;
    expected.raw(head(88, 1, 3, 1, 300, 300).data(), 64);
    const std::vector<u8> r3 = Record(24, 3);
    expected.raw(r3.data(), r3.size());
    EXPECT_EQ(slot(m3->findPage(1), 88), expected.v);
}

TEST_F(ServerTraceTest, BadWritesEndTheRequestAndKeepWhatCameBefore) {
    becomeWriter();
    struct Case {
        const char* what;
        std::vector<u8> stream;
        HRESULT result;
    };
    // A complete opcode 6 that goes before most of the broken opcodes. If it has taken effect
    // after the error reply, the stream was carried out step by step up to the point of failure.
    const std::vector<u8> value = Bytes().u8_(6).u8_(0).i64_(7).u32_(0).v;
    // The limits, in numbers: the numeric value has 4 of 8 bytes; the write header has 2 of 4; the
    // write announces 10 bytes and brings 4; 4090 + 8 = 4098 runs past the 4096-byte page; and a
    // chunk length of 5000 at offset 8 is larger than the page can hold.
    const std::vector<Case> cases = {
        {"numeric value cut short", Bytes().u8_(3).u8_(0).i64_(1).u32_(0).u32_(0).v, E_FAIL},
        {"logical value missing", Bytes().u8_(4).u8_(0).i64_(1).u32_(0).v, E_FAIL},
        {"page write header cut short",
         Bytes().raw(value.data(), value.size()).u8_(0x81).u16_(64).v, E_FAIL},
        {"page write bytes cut short",
         Bytes().raw(value.data(), value.size()).u8_(0x81).u16_(64).u16_(10).u32_(0).v, E_FAIL},
        {"second of two writes missing",
         Bytes().raw(value.data(), value.size()).u8_(0x82).u16_(64).u16_(1).u8_(9).v, E_FAIL},
        {"write past the end of the page",
         Bytes().raw(value.data(), value.size()).u8_(0x81).u16_(4090).u16_(8).zeros(8).v, E_FAIL},
        {"write that breaks the chunk",
         Bytes().raw(value.data(), value.size()).u8_(0x81).u16_(8).u16_(4).u32_(5000).v, E_FAIL},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so that a last value found afterwards was set by this stream and
        // not left by the one before.
        thread->dbPoint().lastValue.reset();
        EXPECT_EQ(one(writer, Request(WRITE_REQUEST, c.stream)), Error(WRITE_REQUEST, c.result))
            << c.what;
        // Only streams that begin with the complete opcode 6 can leave a value behind; the first
        // two fail in their first opcode.
        if (c.stream.front() == 6) {
            EXPECT_TRUE(thread->dbPoint().lastValue) << c.what << ": earlier opcodes stay";
        }
    }
    EXPECT_TRUE(loggedText("ProcessMessage: error, WRITE_REQUEST, result did not succeed"));

    // Without a current metablock a page write and a new page both fail.
    storagetest::FakeCatalogue cat2;
    auto point = std::make_unique<DBPoint>();
    point->name = u"\\\\M\\P.X";
    point->key = 9;
    point->nextMetablockKey = 3;
    Thread bare(&cat2, pm.get(), std::move(point));
    // This thread has no runs and open(false) starts none, unlike the fixture's open(true). That
    // leaves the trace without a current metablock, the state needed here.
    bare.open(false);
    ServerTrace t2(&bare, u"\\\\M\\P.X");
    // The role is taken by open rather than by request. Without it both streams would be refused
    // with E_INVALIDARG before any opcode was looked at.
    ASSERT_EQ(t2.open(true, writer), S_OK);
    for (const std::vector<u8>& stream :
         {std::vector<u8>{2}, Bytes().u8_(0x81).u16_(64).u16_(2).u16_(0).v}) {
        SerialBuffer m = MakeMessage(Request(WRITE_REQUEST, stream));
        t2.ProcessMessage(m, writer);
        EXPECT_EQ(writerSocket.take(),
                  (std::vector<std::vector<u8>>{Error(WRITE_REQUEST, E_FAIL)}));
    }
}

TEST_F(ServerTraceTest, WriteAgesTheCurrentRun) {
    becomeWriter();
    // Both the value and its flag are set, since the flags word records which of the point's
    // fields are in use.
    thread->dbPoint().lifespan = 1000;
    thread->dbPoint().flags = DBPOINT_FLAG_LIFESPAN;
    ASSERT_EQ(one(writer, Request(WRITE_REQUEST, AppendRecord(64, Record(20, 1), 1, 100, 100).v)),
              Ok(WRITE_REQUEST));
    Bytes second;
    second.u8_(2);
    Bytes w = AppendRecord(64, Record(20, 2), 1, 5000, 5000);
    second.raw(w.v.data(), w.v.size());
    ASSERT_EQ(one(writer, Request(WRITE_REQUEST, second.v)), Ok(WRITE_REQUEST));
    Metablock* m = thread->findMetablock(1);
    ASSERT_EQ(m->pages().size(), 2u);
    // With the clock at 5500 and a lifespan of 1000 the limit is 4500. Page 1 ends at 100 and
    // goes, page 2 ends at 5000 and stays. Opcode 5 does nothing by itself, so the ageing belongs
    // to handling a WRITE request, whatever its opcodes are.
    wxos::SetFileTimeSourceForTesting([] { return FILETIME{5500}; });
    ASSERT_EQ(one(writer, Request(WRITE_REQUEST, {5})), Ok(WRITE_REQUEST));
    EXPECT_EQ(m->pages().size(), 1u) << "page 1 (last 100) is older than now - lifespan";
    EXPECT_NE(m->findPage(2), nullptr);
}

// A page is filed, aged and removed under the number the server gave it, so a WRITE that
// would change the number of a filed page or of the page it starts is refused whole.
TEST_F(ServerTraceTest, WritesThatWouldChangeAPageNumberAreRefusedWhole) {
    becomeWriter();
    ASSERT_EQ(one(writer, Request(WRITE_REQUEST, AppendRecord(64, Record(23, 1), 1, 100, 100).v)),
              Ok(WRITE_REQUEST));
    Metablock* m = thread->findMetablock(1);
    ASSERT_NE(m, nullptr);
    Page* page1 = m->findPage(1);
    struct Case {
        const char* what;
        std::vector<u8> stream;
        bool accepted;
    };
    // The next record of page 1, then a write of the number field.
    auto recordThenNumber = [&](u32 number) {
        // The record goes at 87, which is 64 + 23 from the record already there, and brings the
        // length to 110. The number is a u32 at offset 26, written by a separate opcode after a
        // valid append.
        Bytes b = AppendRecord(87, Record(23, 2), 2, 100, 200);
        b.u8_(0x81);
        PageWrite(b, 26, Bytes().u32_(number).v);
        return b.v;
    };
    // The next page, its record, then its whole header with the given number.
    auto newPageWithHeader = [&](u8 start, u32 number) {
        Bytes b;
        b.u8_(start);
        Bytes w = AppendRecord(64, Record(23, 3), 1, 300, 300);
        b.raw(w.v.data(), w.v.size());
        b.u8_(0x81);
        const std::vector<u8> h = head(87, number, 0, 1, 300, 300);
        // Sends bytes 16 to 29 of the head; the page number is the last four of them, at 26. It is
        // therefore one part of a larger write here, not a write of its own as in the cases above.
        PageWrite(b, 16, std::vector<u8>(h.begin() + 16, h.begin() + 30));
        return b.v;
    };
    // Refused cases come first because they must change nothing: the first accepted one still
    // appends at 87, just as they tried to. After that the accepted cases start page 2 and then a
    // new run whose first page is 1.
    const std::vector<Case> cases = {
        {"a filed page renumbered", recordThenNumber(77), false},
        {"a filed page given a number its run holds", recordThenNumber(2), false},
        {"the started page given the number of page 1", newPageWithHeader(2, 1), false},
        {"the started page given a far number", newPageWithHeader(2, 3000000), false},
        {"a filed page writing its own number", recordThenNumber(1), true},
        {"the started page writing the number it was given", newPageWithHeader(2, 2), true},
        {"the first page of a new run writing its number", newPageWithHeader(1, 1), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Metablock* current = thread->currentMetablock().current;
        const size_t pagesBefore = current->pages().size();
        const size_t freeBefore = pm->freePageCount();
        // Whole slots are compared, both of the current page and of page 1, so that a stray byte
        // outside the head would show too.
        const std::vector<u8> liveBefore = slot(current->currentPage(), PAGE_SIZE);
        const std::vector<u8> firstBefore = slot(page1, PAGE_SIZE);
        const auto reply = one(writer, Request(WRITE_REQUEST, c.stream));
        if (c.accepted) {
            EXPECT_EQ(reply, Ok(WRITE_REQUEST));
            continue;
        }
        EXPECT_EQ(reply, Error(WRITE_REQUEST, E_FAIL));
        // The streams put a valid append or a new page before the bad number, yet neither may
        // remain. This differs from other failing writes, where earlier opcodes stay done: the
        // number has to be judged before the first opcode is carried out. The free page count
        // would reveal a page that had been started and given back.
        EXPECT_EQ(thread->currentMetablock().current, current);
        EXPECT_EQ(current->pages().size(), pagesBefore) << "no page was started";
        EXPECT_EQ(pm->freePageCount(), freeBefore);
        EXPECT_EQ(slot(current->currentPage(), PAGE_SIZE), liveBefore) << "nothing was written";
        EXPECT_EQ(slot(page1, PAGE_SIZE), firstBefore);
        EXPECT_EQ(page1->pageNumber(), 1u);
    }
    // Every page of every run is found under its own number.
    for (Metablock* run : thread->metablocks())
        for (const auto& [n, p] : run->pages()) EXPECT_EQ(p->pageNumber(), n);
}

// The road that used to spin under the server lock: a writer rewrites the number of a page
// that will age out, starts the next page, and the next WRITE ages the first one.
TEST_F(ServerTraceTest, AgeingAfterARefusedRenumberingMovesOn) {
    becomeWriter();
    thread->dbPoint().lifespan = 1;
    thread->dbPoint().flags = DBPOINT_FLAG_LIFESPAN;
    Bytes w1 = AppendRecord(64, Record(23, 1), 1, 1000, 1000);
    w1.u8_(0x81);
    PageWrite(w1, 26, Bytes().u32_(77).v);
    EXPECT_EQ(one(writer, Request(WRITE_REQUEST, w1.v)), Error(WRITE_REQUEST, E_FAIL));
    // The refused request left nothing behind, so the same record can be sent again at 64 and is
    // now the first in the page.
    ASSERT_EQ(one(writer, Request(WRITE_REQUEST, AppendRecord(64, Record(23, 1), 1, 1000, 1000).v)),
              Ok(WRITE_REQUEST));
    Bytes w2;
    w2.u8_(2);
    Bytes rec2 = AppendRecord(64, Record(23, 2), 1, 2000, 2000);
    w2.raw(rec2.v.data(), rec2.v.size());
    ASSERT_EQ(one(writer, Request(WRITE_REQUEST, w2.v)), Ok(WRITE_REQUEST));
    Metablock* m = thread->findMetablock(1);
    ASSERT_EQ(m->pages().size(), 2u);
    // The limit is 10000 - 1 = 9999, which both pages have passed: page 1 ends at 1000 and page 2
    // at 2000. Only page 1 goes, because page 2 is the one being written. The single free page
    // counted below is the slot of page 1.
    wxos::SetFileTimeSourceForTesting([] { return FILETIME{10000}; });
    EXPECT_EQ(one(writer, Request(WRITE_REQUEST, {5})), Ok(WRITE_REQUEST));
    EXPECT_EQ(m->findPage(1), nullptr) << "page 1 aged out";
    EXPECT_NE(m->findPage(2), nullptr);
    EXPECT_EQ(pm->freePageCount(), 1u);
}

// A header left one record ahead of its records (a WRITE cut short between the header and
// the record) is taken back to the whole records before the writer continues.
TEST_F(ServerTraceTest, InitialPageCountsTheWholeRecordsAndRepairsTheHeader) {
    becomeWriter();
    ASSERT_EQ(one(writer, Request(WRITE_REQUEST, AppendRecord(64, Record(23, 1), 1, 100, 100).v)),
              Ok(WRITE_REQUEST));
    ASSERT_EQ(one(writer, Request(WRITE_REQUEST, AppendRecord(87, Record(23, 2), 2, 100, 200).v)),
              Ok(WRITE_REQUEST));
    // The header of a third record, whose bytes never came.
    Bytes torn;
    torn.u8_(0x82);
    // Two records fill the page to 64 + 23 + 23 = 110. The head now claims a third: length 110 +
    // 23 = 133, count 3 and last time 300. The request is accepted, because length and count are
    // plain bytes to it.
    PageWrite(torn, 8, Bytes().u32_(133).v);
    PageWrite(torn, 34, Bytes().u16_(3).i64_(100).u16_(0).i64_(300).v);
    ASSERT_EQ(one(writer, Request(WRITE_REQUEST, torn.v)), Ok(WRITE_REQUEST));
    // Length and count come from the records actually found, 110 and 2. The last time stays 300,
    // both in the reply and in the repaired head, although the second record was written with 200.
    EXPECT_EQ(one(writer, Request(GETINITIALPAGE_REQUEST)),
              Ok(GETINITIALPAGE_REQUEST,
                 Bytes().u32_(0x3F).i64_(300).u32_(1).u16_(110).u16_(2).i64_(100).u16_(0).v));
    Page* page = thread->findMetablock(1)->findPage(1);
    const std::vector<u8> onDisk = slot(page, 64);
    EXPECT_EQ(onDisk, head(110, 1, 1, 2, 100, 300));
    // The writer continues from there, and the page reads back whole.
    ASSERT_EQ(one(writer, Request(WRITE_REQUEST, AppendRecord(110, Record(23, 3), 3, 100, 300).v)),
              Ok(WRITE_REQUEST));
    const auto reply = one(reader, Request(GETPAGEBYINDEX_REQUEST, Bytes().u32_(1).u32_(1).v));
    ASSERT_GE(reply.size(), 8u);
    EXPECT_EQ(reply[6] | reply[7] << 8, 133);
}

// ---- GETPAGEBYINDEX ----

TEST_F(ServerTraceTest, PageReadsCarryTheLoggingStateOnTheLivePageOnly) {
    becomeWriter();
    const std::vector<u8> r1 = Record(40, 0x11), r2 = Record(30, 0x22);
    ASSERT_EQ(one(writer, Request(WRITE_REQUEST, AppendRecord(64, r1, 1, 100, 100).v)),
              Ok(WRITE_REQUEST));
    Bytes next;
    next.u8_(2);
    Bytes w2 = AppendRecord(64, r2, 1, 200, 200);
    next.raw(w2.v.data(), w2.v.size());
    ASSERT_EQ(one(writer, Request(WRITE_REQUEST, next.v)), Ok(WRITE_REQUEST));

    Bytes page1;
    page1.raw(head(104, 1, 1, 1, 100, 100).data(), 64).raw(r1.data(), r1.size());
    Bytes page2;
    page2.raw(head(94, 2, 1, 1, 200, 200).data(), 64).raw(r2.data(), r2.size());
    auto read = [&](u32 key, u32 number) {
        return one(reader, Request(GETPAGEBYINDEX_REQUEST, Bytes().u32_(key).u32_(number).v));
    };
    auto pageReply = [](const std::vector<u8>& bytes) {
        return Ok(GETPAGEBYINDEX_REQUEST,
                  Bytes().u16_(static_cast<u16>(bytes.size())).raw(bytes.data(), bytes.size()).v);
    };
    // Page 2 is current and page 1 is not, but without a last value both come back exactly as
    // stored: a u16 length and that many bytes.
    EXPECT_EQ(read(1, 1), pageReply(page1.v));
    EXPECT_EQ(read(1, 2), pageReply(page2.v)) << "no last value: nothing appended";

    struct Case {
        const char* what;
        std::vector<u8> value;
        std::vector<u8> record;
    };
    // The record made from a last value has 15 bytes, with its length at +5 and the time at +7; a
    // numeric one adds 8 value bytes, which makes 23. The u32 word given with the value does not
    // appear in it. A logical value has no value byte: true and false differ in the first byte,
    // 0x20 or 0x30.
    const std::vector<Case> cases = {
        {"numeric", Bytes().u8_(3).u8_(0xC0).i64_(250).u32_(0xAA).u64_(0x4045000000000000ull).v,
         Bytes()
             .u8_(0x58)
             .u8_(0x80)
             .u8_(0xC0)
             .u16_(1)
             .u16_(23)
             .i64_(250)
             .u64_(0x4045000000000000ull)
             .v},
        {"logical true", Bytes().u8_(4).u8_(0x40).i64_(251).u32_(0).u8_(1).v,
         Bytes().u8_(0x20).u8_(0x80).u8_(0x40).u16_(1).u16_(15).i64_(251).v},
        {"logical false", Bytes().u8_(4).u8_(0x40).i64_(252).u32_(0).u8_(0).v,
         Bytes().u8_(0x30).u8_(0x80).u8_(0x40).u16_(1).u16_(15).i64_(252).v},
        {"no value", Bytes().u8_(6).u8_(0x00).i64_(253).u32_(0).v,
         Bytes().u8_(0x80).u8_(0x80).u8_(0x00).u16_(1).u16_(15).i64_(253).v},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(one(writer, Request(WRITE_REQUEST, c.value)), Ok(WRITE_REQUEST));
        Bytes live = page2;
        // Only the count in the copy's head changes. The chunk length there still says 94, so the
        // reply's own length is what tells a reader how far the data goes: 94 + 23 = 117 for the
        // numeric case and 94 + 15 = 109 for the others.
        live.v[34] = 2;  // the copy's record count, one higher than on disk
        live.raw(c.record.data(), c.record.size());
        EXPECT_EQ(read(1, 2), pageReply(live.v)) << c.what;
        EXPECT_EQ(read(1, 1), pageReply(page1.v)) << c.what << ": an older page is left alone";
    }
    EXPECT_EQ(slot(thread->findMetablock(1)->findPage(2), 94), page2.v)
        << "the disk is not changed";

    // A missing metablock and a missing page give the same error to the client; only the log tells
    // them apart.
    EXPECT_EQ(read(2, 1), Error(GETPAGEBYINDEX_REQUEST, E_FAIL));
    EXPECT_TRUE(loggedText("GetPageByIndex: error, metablock was invalid"));
    EXPECT_EQ(read(1, 9), Error(GETPAGEBYINDEX_REQUEST, E_FAIL));
    EXPECT_TRUE(loggedText("GetPageByIndex: error, page object was invalid"));
    EXPECT_TRUE(loggedText("ProcessMessage: error, GETPAGEBYINDEX_REQUEST, result was not okay"));
}

TEST_F(ServerTraceTest, FullLivePageGetsNoLoggingStateRecord) {
    becomeWriter();
    // 64 + 4018 = 4082 bytes used: 14 bytes free, one short of the smallest record.
    const std::vector<u8> big = Record(4018, 0x33);
    ASSERT_EQ(one(writer, Request(WRITE_REQUEST, AppendRecord(64, big, 1, 100, 100).v)),
              Ok(WRITE_REQUEST));
    // The value is sent after the append because a page write clears it. In the other order there
    // would be nothing to add and the full page would not be put to the test.
    ASSERT_EQ(one(writer, Request(WRITE_REQUEST, Bytes().u8_(6).u8_(0).i64_(5).u32_(0).v)),
              Ok(WRITE_REQUEST));
    auto reply = one(reader, Request(GETPAGEBYINDEX_REQUEST, Bytes().u32_(1).u32_(1).v));
    ASSERT_EQ(reply.size(), 6u + 2 + 4082);
    EXPECT_EQ(reply[6] | reply[7] << 8, 4082);
    // Offset 8 skips the six reply bytes and the u16 length, and 34 is the record count within the
    // page head.
    EXPECT_EQ(reply[8 + 34], 1) << "record count unchanged";

    // With 15 bytes free the no-value record fits exactly, a numeric one would not.
    const std::vector<u8> fits = Record(4017, 0x44);
    ASSERT_EQ(one(writer, Request(WRITE_REQUEST, Bytes().u8_(2).v)), Ok(WRITE_REQUEST));
    ASSERT_EQ(one(writer, Request(WRITE_REQUEST, AppendRecord(64, fits, 1, 200, 200).v)),
              Ok(WRITE_REQUEST));
    ASSERT_EQ(one(writer, Request(WRITE_REQUEST, Bytes().u8_(6).u8_(0).i64_(5).u32_(0).v)),
              Ok(WRITE_REQUEST));
    reply = one(reader, Request(GETPAGEBYINDEX_REQUEST, Bytes().u32_(1).u32_(2).v));
    // 64 + 4017 = 4081 bytes are used, and the 15-byte record brings the copy to exactly 4096.
    EXPECT_EQ(reply.size(), 6u + 2 + 4096);
    ASSERT_EQ(one(writer, Request(WRITE_REQUEST, Bytes().u8_(3).u8_(0).i64_(5).u32_(0).u64_(1).v)),
              Ok(WRITE_REQUEST));
    reply = one(reader, Request(GETPAGEBYINDEX_REQUEST, Bytes().u32_(1).u32_(2).v));
    // The numeric record needs 23 bytes and only 15 are free, so it is left out whole and the page
    // comes back with its 4081 bytes.
    EXPECT_EQ(reply.size(), 6u + 2 + 4081);
}

// ---- ENUMERATEMETABLOCKS ----

TEST_F(ServerTraceTest, MetablockListWithAGapAndAnEmptyRun) {
    becomeWriter();
    for (u32 n = 1; n <= 3; ++n) {
        Bytes b;
        // Page 1 was already started when the trace was opened; an opcode 2 before the first
        // record would leave it empty and shift the numbers.
        if (n > 1) b.u8_(2);
        Bytes w = AppendRecord(64, Record(20, static_cast<u8>(n)), 1, 100 * n, 100 * n + 50);
        b.raw(w.v.data(), w.v.size());
        ASSERT_EQ(one(writer, Request(WRITE_REQUEST, b.v)), Ok(WRITE_REQUEST));
    }
    Metablock* m1 = thread->findMetablock(1);
    // Leaves pages 1 [100, 150] and 3 [300, 350] with nothing filed under number 2.
    m1->freePage(m1->findPage(2));
    // A run without pages (as recovery can leave one) is listed by its key only.
    MetablockIdentity id;
    id.assign(newGuid(), 0, 0);
    thread->addMetablock(std::make_unique<Metablock>(pm.get(), 7, id));

    Bytes list;
    // The u16 is the number of runs, and the run with key 7 comes before the one with key 1. The
    // fuller entry gives flags, key, first and last page number, first and last time and the
    // number of page entries. That last number is 3, from page 1 to page 3, although only two
    // pages exist.
    list.u16_(2);
    list.u32_(0x01).u32_(7);
    list.u32_(0x7F).u32_(1).u32_(1).u32_(3).i64_(100).i64_(350).u32_(3);
    list.u32_(7).u32_(1).i64_(100).i64_(150);
    // The freed page keeps its place in the list, with 350 as both first and last time, so that a
    // page's position still follows from its number.
    list.u32_(7).u32_(2).i64_(350).i64_(350);  // the gap takes the next page's last time
    list.u32_(7).u32_(3).i64_(300).i64_(350);
    EXPECT_EQ(one(reader, Request(ENUMERATEMETABLOCKS_REQUEST)),
              Ok(ENUMERATEMETABLOCKS_REQUEST, list.v));

    // A new run still held apart is not listed; the old one is no longer current.
    ASSERT_EQ(one(writer, Request(WRITE_REQUEST, {1})), Ok(WRITE_REQUEST));
    // Two bytes of count and eight bytes of the pageless run come before it, so index 10 is the
    // low byte of the other entry's flags. The bit 0x20 marks the current run: 0x7F without it is
    // 0x5F.
    list.v[2 + 8] = 0x5F;  // the second entry's flags: 0x20 is gone
    EXPECT_EQ(one(reader, Request(ENUMERATEMETABLOCKS_REQUEST)),
              Ok(ENUMERATEMETABLOCKS_REQUEST, list.v));
}

// ---- GETINITIALPAGE ----

TEST_F(ServerTraceTest, InitialPageOfAWriter) {
    becomeWriter();
    // The fresh trace: metablock 1 with its first page started, nothing written.
    const std::vector<u8> fresh =
        Bytes().u32_(0x3F).i64_(0).u32_(1).u16_(64).u16_(0).i64_(0).u16_(0).v;
    // A writer that starts from nothing is told to continue at 64, just behind the head, in
    // metablock 1 with no records. After the flags the order is last time, metablock key, used
    // length, record count, first time and tie.
    EXPECT_EQ(one(writer, Request(GETINITIALPAGE_REQUEST)), Ok(GETINITIALPAGE_REQUEST, fresh));

    ASSERT_EQ(one(writer, Request(WRITE_REQUEST, AppendRecord(64, Record(40, 1), 1, 100, 180).v)),
              Ok(WRITE_REQUEST));
    struct Case {
        const char* what;
        std::vector<u8> value;
        std::vector<u8> reply;
    };
    // A last value adds bits above 0x3F: 0x200 in each case, together with 0x400 for numeric,
    // 0x800 for logical and 0x1000 for no value. Its flags byte, time, word and value follow the
    // page fields. The page's last time stays 180 even if the value is later, such as 190, and the
    // logical byte 9 comes back as 1.
    const std::vector<Case> cases = {
        {"no last value",
         {5},
         Bytes().u32_(0x3F).i64_(180).u32_(1).u16_(104).u16_(1).i64_(100).u16_(0).v},
        {"numeric", Bytes().u8_(3).u8_(0xC0).i64_(190).u32_(0xA1).u64_(0x1122334455667788ull).v,
         Bytes()
             .u32_(0x63F)
             .i64_(180)
             .u32_(1)
             .u16_(104)
             .u16_(1)
             .i64_(100)
             .u16_(0)
             .u8_(0xC0)
             .i64_(190)
             .u32_(0xA1)
             .u64_(0x1122334455667788ull)
             .v},
        {"logical", Bytes().u8_(4).u8_(0x40).i64_(191).u32_(0xA2).u8_(9).v,
         Bytes()
             .u32_(0xA3F)
             .i64_(180)
             .u32_(1)
             .u16_(104)
             .u16_(1)
             .i64_(100)
             .u16_(0)
             .u8_(0x40)
             .i64_(191)
             .u32_(0xA2)
             .u8_(1)
             .v},
        {"no value", Bytes().u8_(6).u8_(0x01).i64_(192).u32_(0xA3).v,
         Bytes()
             .u32_(0x123F)
             .i64_(180)
             .u32_(1)
             .u16_(104)
             .u16_(1)
             .i64_(100)
             .u16_(0)
             .u8_(0x01)
             .i64_(192)
             .u32_(0xA3)
             .v},
    };
    for (const Case& c : cases) {
        // The values change only the point, not the page, so the page part of the reply is the
        // same in each case. The opcode 5 of the first case leaves the trace without a last value.
        ASSERT_EQ(one(writer, Request(WRITE_REQUEST, c.value)), Ok(WRITE_REQUEST));
        EXPECT_EQ(one(writer, Request(GETINITIALPAGE_REQUEST)), Ok(GETINITIALPAGE_REQUEST, c.reply))
            << c.what;
    }
}

TEST_F(ServerTraceTest, InitialPageStartsANewRunAfterAnArchivedOne) {
    becomeWriter();
    ASSERT_EQ(one(writer, Request(WRITE_REQUEST, AppendRecord(64, Record(40, 1), 1, 100, 180).v)),
              Ok(WRITE_REQUEST));
    ASSERT_EQ(one(writer, Request(WRITE_REQUEST, Bytes().u8_(6).u8_(0).i64_(5).u32_(0).v)),
              Ok(WRITE_REQUEST));
    // Set directly on the run, to put the trace in the state in which its current run is an
    // archived one that a writer must not continue.
    thread->findMetablock(1)->identity().archived = 1;
    const std::vector<u8> run2 =
        Bytes().u32_(0x3F).i64_(0).u32_(2).u16_(64).u16_(0).i64_(0).u16_(0).v;
    // The request itself starts the run: the reply names key 2 and an empty page with 64 bytes
    // used. Asking again finds that run current and unarchived, so it is offered once more instead
    // of a third being made.
    EXPECT_EQ(one(writer, Request(GETINITIALPAGE_REQUEST)), Ok(GETINITIALPAGE_REQUEST, run2));
    EXPECT_FALSE(thread->dbPoint().lastValue) << "the last value belongs to the archived run";
    EXPECT_EQ(thread->currentMetablock().key, 2u);
    EXPECT_EQ(one(writer, Request(GETINITIALPAGE_REQUEST)), Ok(GETINITIALPAGE_REQUEST, run2))
        << "no third run";
}

TEST_F(ServerTraceTest, InitialPageOfATraceWithoutRuns) {
    storagetest::FakeCatalogue cat2;
    auto point = std::make_unique<DBPoint>();
    point->name = u"\\\\M\\P.Y";
    point->key = 11;
    point->nextMetablockKey = 1;
    Thread bare(&cat2, pm.get(), std::move(point));
    // Opened without starting a run, so the current metablock is null and GETINITIALPAGE has to
    // create the first one. It takes key 1 from nextMetablockKey.
    ASSERT_TRUE(bare.open(false));
    ASSERT_EQ(bare.currentMetablock().current, nullptr);
    ServerTrace t2(&bare, u"\\\\M\\P.Y");
    ASSERT_EQ(t2.open(true, writer), S_OK);
    SerialBuffer m = MakeMessage(Request(GETINITIALPAGE_REQUEST));
    t2.ProcessMessage(m, writer);
    EXPECT_EQ(writerSocket.take(),
              (std::vector<std::vector<u8>>{
                  Ok(GETINITIALPAGE_REQUEST,
                     Bytes().u32_(0x3F).i64_(0).u32_(1).u16_(64).u16_(0).i64_(0).u16_(0).v)}));
    // Making the run changes what the catalogue must store, and that is marked once.
    EXPECT_EQ(cat2.dirtyMarks, 1);
}

// ---- any bytes ----

// Random requests from both connections, built from valid pieces and then cut and flipped:
// every one gets exactly one reply under its id and code + 1, and nothing reads outside the
// message (the sanitizer build checks that).
TEST_F(ServerTraceTest, EveryRequestGetsExactlyOneReply) {
    becomeWriter();
    // The seed is fixed and the raw generator output is used with %, without library
    // distributions, so a failing iteration number can be reproduced.
    std::mt19937 rng(20261219);
    // Up to three pieces are joined without regard to the request code. A WRITE can thus get
    // several valid opcodes in a row, while other requests mostly get payloads meant for something
    // else.
    const std::vector<std::vector<u8>> pieces = {
        AppendRecord(64, Record(40, 1), 1, 100, 100).v,
        Bytes().u8_(3).u8_(0xC0).i64_(150).u32_(0xAA).u64_(1).v,
        Bytes().u8_(4).u8_(0).i64_(151).u32_(0).u8_(1).v,
        {1},
        {2},
        {5},
        Bytes().u32_(1).u32_(1).v,
        Bytes().u32_(0x106).u64_(1).u64_(2).u8_(7 << 3).str("\\\\M\\P.T").u8_(0).v,
        Bytes().u32_(0xFFFFFFFF).v,
    };
    const u8 codes[] = {TRACEWRITE_REQUEST,
                        RELEASEWRITER_REQUEST,
                        GETTRACEINFO_REQUEST,
                        SETTRACEINFO_REQUEST,
                        ENUMERATEMETABLOCKS_REQUEST,
                        GETPAGEBYINDEX_REQUEST,
                        WRITE_REQUEST,
                        GETINITIALPAGE_REQUEST,
                        UNSUBSCRIBE_REQUEST,
                        40};
    for (int i = 0; i < 3000; ++i) {
        const u8 code = codes[rng() % std::size(codes)];
        std::vector<u8> payload;
        for (int k = rng() % 4; k > 0; --k) {
            const auto& p = pieces[rng() % pieces.size()];
            payload.insert(payload.end(), p.begin(), p.end());
        }
        // The new size is taken modulo the old one, so a cut always removes at least one byte and
        // may leave none. About half of the non-empty payloads are cut.
        if (!payload.empty() && rng() % 2) payload.resize(rng() % payload.size());
        for (int k = rng() % 3; k > 0 && !payload.empty(); --k)
            payload[rng() % payload.size()] ^= u8(1 << (rng() % 8));
        std::vector<u8> request = Request(code, payload);
        // Marks the request with the low byte of the iteration, which wraps at 256. A reply left
        // over from the request before would carry another value.
        request[0] = static_cast<u8>(i);
        // Three requests in four come from the writer connection, so that many of them pass the
        // writer check and reach the code behind it.
        QuorlanSocketReceiver* from = rng() % 4 ? writer : reader;
        auto sent = call(from, request);
        ASSERT_FALSE(sent.empty()) << i;
        const std::vector<u8>& reply = sent.back();  // a logger-state push may precede it
        ASSERT_GE(reply.size(), 6u) << i;
        EXPECT_EQ(reply[0], static_cast<u8>(i));
        EXPECT_EQ(reply[4], static_cast<u8>(code + 1));
        // An error has a fixed size: 4 for the id, 1 for the code, 1 for the status and 4 for the
        // result.
        if (reply[5] == 1) {
            EXPECT_EQ(reply.size(), 10u) << i;
        }
        EXPECT_LE(sent.size(), 2u) << i;
        // A random RELEASEWRITER can leave the trace without a writer, and from then on writes
        // would only be refused. The role is taken back now and then; if the reader holds it at
        // that moment, it is left there.
        if (i % 500 == 0 && !trace->hasWriter()) becomeWriter();
    }
}

// ---- archive step ----

class ArchiveStepTest : public ServerTraceTest {
protected:
    // Tests also call this directly, in pairs with TearDown, to start again between cases. It
    // therefore has to build its objects anew each time and cannot rely on members still being
    // empty.
    void SetUp() override {
        ServerTraceTest::SetUp();
        becomeWriter();
        // Source metablock 1: pages 1 [100, 150], 2 [200, 250], 3 [300, 350].
        for (u32 n = 1; n <= 3; ++n) {
            Bytes b;
            if (n > 1) b.u8_(2);
            Bytes w = AppendRecord(64, Record(20, static_cast<u8>(n)), 1, 100 * n, 100 * n + 50);
            b.raw(w.v.data(), w.v.size());
            ASSERT_EQ(one(writer, Request(WRITE_REQUEST, b.v)), Ok(WRITE_REQUEST));
        }
        // Neither value is zero, so the tests can see that the attribute is taken over to the
        // destination and the lifespan is not.
        thread->dbPoint().attribute = 0x42;
        thread->dbPoint().lifespan = 777;
        destPm = std::make_unique<PageManager>(destDir.path(), &destCat, false);
        ASSERT_TRUE(destPm->open());
        auto point = std::make_unique<DBPoint>();
        point->name = NAME;
        // Differs from the source's key 5, so that a copied page head still carrying the source's
        // trace key would be noticed.
        point->key = 6;
        destThread = std::make_unique<Thread>(&destCat, destPm.get(), std::move(point));
        ASSERT_TRUE(destThread->open(false));
        dest = std::make_unique<ServerTrace>(destThread.get(), NAME);
    }
    void TearDown() override {
        // The destination trace points at its thread, so it goes first, and the thread goes before
        // the page manager it was given.
        dest.reset();
        destThread.reset();
        ServerTraceTest::TearDown();
    }
    // A null metablock gives an empty list, so a run that was not copied shows up as a failed
    // comparison rather than a crash.
    std::vector<u32> pagesOf(const Metablock* m) const {
        std::vector<u32> out;
        if (m)
            for (const auto& [n, p] : m->pages()) out.push_back(n);
        return out;
    }
    Metablock* source() { return thread->findMetablock(1); }
    // A run gets a key of its own in the destination, so the two are matched by GUID. The source
    // run must still be there when this is called.
    Metablock* archived() { return destThread->findMetablockByGuid(source()->identity().guid); }

    wxtest::TempDir destDir;
    storagetest::FakeCatalogue destCat;
    std::unique_ptr<PageManager> destPm;
    std::unique_ptr<Thread> destThread;
    std::unique_ptr<ServerTrace> dest;
};

TEST_F(ArchiveStepTest, StepsThroughTheWindow) {
    struct Case {
        const char* what;
        i64 start, end;
        u32 maxPages;
        bool destructive;
        std::vector<u32> copiedPages;  // in the destination afterwards
        u32 examined, copied;
        u32 keyAfter, pageAfter;
        std::vector<u32> sourceLeft;
    };
    // Key and page are the position to continue from, and 0, 0 means the trace is done. With a
    // limit of one page the step stops at metablock 1, page 2. An end of 0 sets no upper limit. A
    // start of 260 lies after page 2's last time, 250, so pages 1 and 2 use up none of the limit.
    // A start of 120 cuts page 1 [100, 150]: destructive removal then takes page 2 only, as page 3
    // ends the live run.
    const std::vector<Case> cases = {
        {"one page of three", 0, 0, 1, false, {1}, 1, 1, 1, 2, {1, 2, 3}},
        {"all at once", 0, 0, 10, false, {1, 2, 3}, 3, 3, 0, 0, {1, 2, 3}},
        {"pages before the start are skipped uncounted",
         260,
         0,
         1,
         false,
         {3},
         1,
         1,
         0,
         0,
         {1, 2, 3}},
        {"the window ends inside page 2", 0, 220, 10, false, {1, 2}, 2, 2, 0, 0, {1, 2, 3}},
        {"destructive keeps the last page of a live run",
         0,
         0,
         10,
         true,
         {1, 2, 3},
         3,
         3,
         0,
         0,
         {3}},
        {"destructive keeps partly copied pages", 120, 0, 10, true, {1, 2, 3}, 3, 3, 0, 0, {1, 3}},
    };
    for (const Case& c : cases) {
        // A fresh source and destination for each case.
        TearDown();
        SetUp();
        u32 key = 0, page = 0, examined = 0, copied = 0;
        EXPECT_EQ(trace->Archive(*dest, c.start, c.end, c.destructive, key, page, c.maxPages,
                                 examined, copied),
                  S_OK)
            << c.what;
        EXPECT_EQ(pagesOf(archived()), c.copiedPages) << c.what;
        EXPECT_EQ(examined, c.examined) << c.what;
        EXPECT_EQ(copied, c.copied) << c.what;
        EXPECT_EQ(key, c.keyAfter) << c.what;
        EXPECT_EQ(page, c.pageAfter) << c.what;
        EXPECT_EQ(pagesOf(source()), c.sourceLeft) << c.what;
        ASSERT_NE(archived(), nullptr) << c.what;
        EXPECT_EQ(archived()->identity().archived, 1) << c.what;
        EXPECT_EQ(destThread->dbPoint().attribute, 0x42u) << c.what;
        // The source has a lifespan of 777. The destination gets 0 with the lifespan flag set,
        // which keeps archived pages from ageing out.
        EXPECT_EQ(destThread->dbPoint().lifespan, 0u) << c.what;
        EXPECT_EQ(destThread->dbPoint().flags, DBPOINT_FLAG_ATTRIBUTE | DBPOINT_FLAG_LIFESPAN)
            << c.what;
    }
}

TEST_F(ArchiveStepTest, CopiedPagesKeepTheirRecords) {
    u32 key = 0, page = 0, examined = 0, copied = 0;
    ASSERT_EQ(trace->Archive(*dest, 0, 0, false, key, page, 1, examined, copied), S_OK);
    ASSERT_EQ(key, 1u);
    ASSERT_EQ(page, 2u);
    // Continues at the position the first step stored in key and page. The counters are added to
    // and not reset, so after one page and then two more copied is 3.
    ASSERT_EQ(trace->Archive(*dest, 0, 0, false, key, page, 5, examined, copied), S_OK);
    EXPECT_EQ(key, 0u) << "the trace is done";
    EXPECT_EQ(copied, 3u);
    // The destination's own trace key, metablock key, flags and lifespan (0: kept for ever).
    Metablock* d = archived();
    ASSERT_NE(d, nullptr);
    for (u32 n = 1; n <= 3; ++n) {
        Bytes expected;
        expected.raw(storagetest::slotHeadFixture(84, 0, 6, 0, n, static_cast<u32>(d->key()), 1,
                                                  100 * n, 0, 100 * n + 50,
                                                  DBPOINT_FLAG_ATTRIBUTE | DBPOINT_FLAG_LIFESPAN, 0)
                         .data(),
                     64);
        const std::vector<u8> r = Record(20, static_cast<u8>(n));
        expected.raw(r.data(), r.size());
        EXPECT_EQ(slot(d->findPage(n), 84), expected.v) << n;
    }
    EXPECT_EQ(d->firstTime(), 100);
    EXPECT_EQ(d->lastTime(), 350);
    EXPECT_GT(cat.dirtyMarks, 0);
    EXPECT_GT(destCat.dirtyMarks, 0);

    // A second run over the same pages finds them there and copies nothing new.
    key = page = examined = copied = 0;
    ASSERT_EQ(trace->Archive(*dest, 0, 0, false, key, page, 5, examined, copied), S_OK);
    EXPECT_EQ(copied, 3u) << "present in the destination counts as copied";
    EXPECT_EQ(pagesOf(d), (std::vector<u32>{1, 2, 3}));
    EXPECT_EQ(destThread->metablockCount(), 1u);
}

// The copies of one step are written side by side; what a step reports as copied is in the
// destination's page file when it returns, byte for byte, without the images in memory.
TEST_F(ArchiveStepTest, CopiesOfAStepAreInTheFileWhenItReturns) {
    struct Case {
        const char* what;
        std::vector<u32> steps;  // maxPages of each step
        bool destructive;
        int failedWrite;  // the destination write that fails in the last step, -1: none
        std::vector<u32> sourceLeft;
    };
    const std::vector<Case> cases = {
        {"all three in one step", {10}, false, -1, {1, 2, 3}},
        {"one, then two side by side", {1, 10}, false, -1, {1, 2, 3}},
        {"the heads of the two side by side cannot be written", {1, 10}, false, 1, {1, 2, 3}},
        {"destructive, all three in one step", {10}, true, -1, {3}},
        // The source page goes only once its copy is in the destination's file.
        {"destructive, the heads cannot be written", {1, 10}, true, 1, {2, 3}},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        // Made after SetUp and gone at the end of the iteration, so building and clearing the
        // fixture does not run on the faulty disk layer.
        storagetest::FaultyDiskIo faulty;
        ScopedDiskIo scoped(faulty);
        u32 key = 0, page = 0, examined = 0, copied = 0;
        HRESULT last = S_OK;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            // Two writes put the new slots of a step into the file: their bytes first (heads
            // as the file holds them), then the heads.
            if (i + 1 == c.steps.size() && c.failedWrite >= 0)
                faulty.failNext(storagetest::FaultyDiskIo::PWRITE, EIO, c.failedWrite);
            last = trace->Archive(*dest, 0, 0, c.destructive, key, page, c.steps[i], examined, copied);
        }
        // The step reports the failure, yet the destination run still lists three pages in memory.
        // In the destructive case the source keeps pages 2 and 3, while page 1 went in the step
        // that succeeded.
        EXPECT_EQ(last, c.failedWrite < 0 ? S_OK : QUORLAN_E_ARCHIVE_COPY) << c.what;
        EXPECT_EQ(pagesOf(source()), c.sourceLeft) << c.what;
        Metablock* d = archived();
        ASSERT_NE(d, nullptr) << c.what;
        ASSERT_EQ(pagesOf(d), (std::vector<u32>{1, 2, 3})) << c.what;
        for (u32 n = 1; n <= 3; ++n) {
            const Page* p = d->findPage(n);
            const std::string file = wxtest::readFile(p->file()->path());
            ASSERT_EQ(file.size(), PAGE_FILE_LENGTH) << c.what;
            // The file's count of used slots went out with the slots.
            EXPECT_EQ(le::get16(reinterpret_cast<const u8*>(file.data()) + 98), p->file()->pagesUsed())
                << c.what << ", page " << n;
            // Page 1 was copied by the earlier, successful step, so a failed write in the last
            // step affects the heads of pages 2 and 3 only.
            const bool written = c.failedWrite < 0 || n == 1;
            std::vector<u8> expected(PAGE_SIZE, 0);
            const std::vector<u8> h = storagetest::slotHeadFixture(
                84, 0, 6, 0, n, static_cast<u32>(d->key()), 1, 100 * n, 0, 100 * n + 50,
                DBPOINT_FLAG_ATTRIBUTE | DBPOINT_FLAG_LIFESPAN, 0);
            // A head that could not be written leaves the slot's head as it was (zeros): no
            // head in the file counts records that are not there.
            if (written) std::copy(h.begin(), h.end(), expected.begin());
            const std::vector<u8> r = Record(20, static_cast<u8>(n));
            // The record bytes are expected even where the head is missing, because they are
            // written first. Without a head to count them they do not show as records.
            std::copy(r.begin(), r.end(), expected.begin() + 64);
            const size_t at = p->offset();
            EXPECT_EQ(std::vector<u8>(file.begin() + at, file.begin() + at + PAGE_SIZE), expected)
                << c.what << ", page " << n;
        }
    }
}

TEST_F(ArchiveStepTest, PositionsThatWentAwayStillMoveOn) {
    u32 key = 1, page = 2, examined = 0, copied = 0;
    source()->freePage(source()->findPage(2));  // aged out between two steps
    // The stored position names page 2, which is gone, so the step goes on to the next page of the
    // run. The limit of one page is spent on page 3, and as that is the last, the key returns to
    // 0.
    ASSERT_EQ(trace->Archive(*dest, 0, 0, false, key, page, 1, examined, copied), S_OK);
    EXPECT_EQ(pagesOf(archived()), (std::vector<u32>{3}));
    EXPECT_EQ(key, 0u);

    key = 9, page = 4, examined = copied = 0;
    ASSERT_EQ(trace->Archive(*dest, 0, 0, false, key, page, 1, examined, copied), S_OK);
    EXPECT_EQ(key, 0u) << "no metablock above 9: the trace is done";
    EXPECT_EQ(copied, 0u);

    key = 0, page = 0;
    // A step that may handle no pages could not move the position, and a caller looping until the
    // key is 0 would not finish, so the limit must be at least 1.
    EXPECT_EQ(trace->Archive(*dest, 0, 0, false, key, page, 0, examined, copied), E_INVALIDARG);
}

TEST_F(ArchiveStepTest, TheDestinationWriterKeepsItsRun) {
    // The destination already has a live run of its own (key 1).
    MetablockIdentity own;
    own.assign(newGuid(), 0, 0);
    destThread->newMetablock(own);
    Metablock* live = destThread->currentMetablock().current;
    // Built through the thread and the metablock directly, without requests: a page is started,
    // then the record and the fields from offset 34 are appended. The times 900 to 950 lie after
    // the source's 100 to 350.
    ASSERT_TRUE(live->newPage(*destThread));
    const std::vector<u8> rec = Record(20, 9);
    ASSERT_EQ(live->append(rec.data(), 64, static_cast<u16>(rec.size())), S_OK);
    const std::vector<u8> fields = Bytes().u16_(1).i64_(900).u16_(0).i64_(950).v;
    ASSERT_EQ(live->append(fields.data(), 34, static_cast<u16>(fields.size())), S_OK);
    // Joins the run to the thread by hand, since no WRITE request passes through the destination
    // here. Its key is 1 at this point and the next free key is 2.
    destThread->addMetablock(live);
    ASSERT_EQ(destThread->dbPoint().nextMetablockKey, 2u);

    u32 key = 0, page = 0, examined = 0, copied = 0;
    ASSERT_EQ(trace->Archive(*dest, 0, 0, false, key, page, 10, examined, copied), S_OK);
    EXPECT_EQ(destThread->currentMetablock().current, live);
    // The archived run takes key 1 and the live one moves up to 2, so the keys keep to the order
    // of time. The Metablock object stays the same and remains current; lookups by key must follow
    // the change, which the last two checks show.
    EXPECT_EQ(live->key(), 2) << "the live run keeps the highest key";
    EXPECT_EQ(archived()->key(), 1);
    EXPECT_EQ(destThread->findMetablock(2), live);
    EXPECT_EQ(destThread->findMetablock(1), archived());
}
