// Trace subscriptions, byte for byte through fake sockets: the SUBSCRIBE snapshot and its
// refusals, the periodic pushes driven by hand, the end of subscriptions and the logger
// state they ask for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/protocol.h"
#include "server/quorlan_receiver.h"
#include "server/server_trace.h"
#include "server/update_timer.h"
#include "storage/metablock.h"
#include "storage/page_manager.h"
#include "storage/thread.h"
#include "tests/server/server_trace_fixture.h"

using namespace quorlan;

namespace {

using namespace servertest;

// SUBSCRIBE: cookie, position (metablock, page, bytes), period, check key.
std::vector<u8> Subscribe(u32 cookie, u32 key, u32 page, u16 length, u32 period = 100, u32 check = 0) {
    return Request(SUBSCRIBE_REQUEST, Bytes().u32_(cookie).u32_(key).u32_(page).u16_(length).u32_(period).u32_(check).v);
}

// The page-header flag a page gets when the page before it was freed.
constexpr u16 GAP_BEFORE = 1;
const std::vector<u8> RESYNC_REPLY = Bytes().u32_(ID).u8_(115).u8_(0).v;

std::vector<u8> Push(u32 cookie, const std::vector<u8>& body) {
    return Bytes().u32_(cookie).u8_(81).u8_(0).raw(body.data(), body.size()).v;
}

// A writer's record at offset at of its page: the record, the chunk length, then the
// header's recordCount, first, firstTie and last. lead is an opcode run before it (0: none).
std::vector<u8> WriteRecord(u8 lead, u16 at, u16 size, u8 fill, u16 count, i64 first, i64 last) {
    Bytes b;
    if (lead) b.u8_(lead);
    b.u8_(0x83);
    PageWrite(b, at, storagetest::recordFixture(size, fill));
    PageWrite(b, 8, Bytes().u32_(static_cast<u32>(at + size)).v);
    PageWrite(b, 34, Bytes().u16_(count).i64_(first).u16_(0).i64_(last).v);
    return b.v;
}

// Metablock entry header of the snapshot: flags, key, lowest, highest, first, last, n.
Bytes& MbEntry(Bytes& b, u32 flags, u32 key, u32 low, u32 high, i64 first, i64 last, u32 n) {
    return b.u32_(flags).u32_(key).u32_(low).u32_(high).i64_(first).i64_(last).u32_(n);
}
Bytes& PageEntry(Bytes& b, u32 number, i64 first, i64 last) { return b.u32_(7).u32_(number).i64_(first).i64_(last); }

class TraceSubscriptionTest : public ServerTraceFixture {
protected:
    void SetUp() override {
        ServerTraceFixture::SetUp();
        if (HasFatalFailure()) return;
        lock = wxos::CreateEventA(nullptr, false, true, nullptr);
        // Driven by hand: no thread; this test holds one reference as the server would.
        timer = new UpdateTimer(lock, [this] { timer = nullptr; }, false);
        timer->AddRef();
    }
    void TearDown() override {
        trace.reset();
        if (timer) timer->Release();
        EXPECT_EQ(timer, nullptr) << "every subscription gave its reference back";
        ServerTraceFixture::TearDown();
        if (lock) wxos::CloseHandle(lock);
    }
    std::vector<u8> one(QuorlanSocketReceiver* from, const std::vector<u8>& bytes) {
        SerialBuffer m = MakeMessage(bytes);
        if (bytes[4] == SUBSCRIBE_REQUEST)
            trace->ProcessSubscribe(m, timer, from);
        else
            trace->ProcessMessage(m, from);
        auto sent = socketOf(from).take();
        EXPECT_EQ(sent.size(), 1u) << "exactly one reply";
        return sent.empty() ? std::vector<u8>{} : sent.back();
    }
    void write(const std::vector<u8>& opcodes) { ASSERT_EQ(one(writer, Request(WRITE_REQUEST, opcodes)), Ok(WRITE_REQUEST)); }
    void becomeWriter(u32 cookie = 0) {
        ASSERT_EQ(one(writer, Request(TRACEWRITE_REQUEST, cookie ? Bytes().u32_(cookie).v : std::vector<u8>{})),
                  Ok(TRACEWRITE_REQUEST));
        writerSocket.take();
    }
    // What the reader received from one pass of the timer.
    std::vector<std::vector<u8>> tick() {
        timer->Pass();
        return readerSocket.take();
    }
    // The bytes of a live page: its slot head and the records written by WriteRecord.
    std::vector<u8> livePage(u32 used, u32 page, u32 key, u16 count, i64 first, i64 last,
                             const std::vector<std::pair<u16, u8>>& records, u16 flags = 0) {
        std::vector<u8> out = storagetest::slotHeadFixture(used, flags, TRACE_KEY, 0, page, key, count, first, 0, last, 0, 0);
        for (auto [size, fill] : records) {
            const std::vector<u8> r = storagetest::recordFixture(size, fill);
            out.insert(out.end(), r.begin(), r.end());
        }
        return out;
    }

    wxos::HANDLE lock = nullptr;
    UpdateTimer* timer = nullptr;
};

}  // namespace

TEST_F(TraceSubscriptionTest, FromTheStartListsEveryMetablockAndTheWholeLivePage) {
    becomeWriter();
    write(WriteRecord(0, 64, 20, 0xA1, 1, 100, 150));  // metablock 1, page 1
    write(WriteRecord(1, 64, 30, 0xB2, 1, 200, 250));  // metablock 2, page 1
    ASSERT_EQ(thread->dbPoint().nextMetablockKey, 3u);

    Bytes body;
    body.u16_(0).u16_(2);
    PageEntry(MbEntry(body, 0x5F, 1, 1, 1, 100, 150, 1), 1, 100, 150);
    PageEntry(MbEntry(body, 0x7F, 2, 1, 1, 200, 250, 1), 1, 200, 250);
    const std::vector<u8> live = livePage(94, 1, 2, 1, 200, 250, {{30, 0xB2}});
    body.u16_(94).raw(live.data(), live.size());
    body.u8_(5);  // no last value
    EXPECT_EQ(one(reader, Subscribe(0, 0, 0, 0)), Ok(SUBSCRIBE_REQUEST, body.v));
    EXPECT_TRUE(loggedText("ProcessSubscribe: executed"));
    EXPECT_EQ(trace->subscriptionCount(), 0u) << "a one-shot subscription is not kept";

    // A check key that exists answers as without one.
    EXPECT_EQ(one(reader, Subscribe(0, 0, 0, 0, 100, 2)), Ok(SUBSCRIBE_REQUEST, body.v));
}

TEST_F(TraceSubscriptionTest, PositionAtTheEndOfTheLivePageGetsNoPageBytes) {
    becomeWriter();
    write(WriteRecord(0, 64, 20, 0xA1, 1, 100, 150));
    write(Bytes().u8_(3).u8_(0xC0).i64_(170).u32_(0).u64_(0x4045000000000000ull).v);  // 42.0

    Bytes body;
    body.u16_(84).u16_(1);
    PageEntry(MbEntry(body, 0x7F, 1, 1, 1, 100, 150, 1), 1, 100, 150);
    body.u16_(0);
    body.u8_(3).u8_(0xC0).i64_(170).u64_(0x4045000000000000ull);
    EXPECT_EQ(one(reader, Subscribe(0, 1, 1, 84)), Ok(SUBSCRIBE_REQUEST, body.v));

    // Fewer bytes than the page has: the whole page comes again.
    const std::vector<u8> live = livePage(84, 1, 1, 1, 100, 150, {{20, 0xA1}});
    Bytes partial;
    partial.u16_(84).u16_(1);
    PageEntry(MbEntry(partial, 0x7F, 1, 1, 1, 100, 150, 1), 1, 100, 150);
    partial.u16_(84).raw(live.data(), live.size());
    partial.u8_(3).u8_(0xC0).i64_(170).u64_(0x4045000000000000ull);
    EXPECT_EQ(one(reader, Subscribe(0, 1, 1, 70)), Ok(SUBSCRIBE_REQUEST, partial.v));
}

TEST_F(TraceSubscriptionTest, MissingPageNumbersTakeTheLastTimeOfThePageBefore) {
    becomeWriter();
    write(WriteRecord(0, 64, 20, 1, 1, 100, 150));
    write(WriteRecord(2, 64, 20, 2, 1, 200, 250));
    write(WriteRecord(2, 64, 20, 3, 1, 300, 350));
    write(WriteRecord(2, 64, 20, 4, 1, 400, 450));
    Metablock* m = thread->findMetablock(1);
    ASSERT_TRUE(m->freePage(m->findPage(3)));

    // From page 4, all of which the subscriber has: page 4 alone, no page bytes.
    Bytes from4;
    from4.u16_(84).u16_(1);
    PageEntry(MbEntry(from4, 0x7F, 1, 1, 4, 100, 450, 1), 4, 400, 450);
    from4.u16_(0).u8_(5);
    EXPECT_EQ(one(reader, Subscribe(0, 1, 4, 84)), Ok(SUBSCRIBE_REQUEST, from4.v));
    EXPECT_EQ(one(reader, Subscribe(0, 1, 1, 84)),
              Ok(SUBSCRIBE_REQUEST, [&] {
                  Bytes b;
                  b.u16_(84).u16_(1);
                  MbEntry(b, 0x7F, 1, 1, 4, 100, 450, 4);
                  PageEntry(b, 1, 100, 150);
                  PageEntry(b, 2, 200, 250);
                  PageEntry(b, 3, 250, 250);
                  PageEntry(b, 4, 400, 450);
                  const std::vector<u8> live = livePage(84, 4, 1, 1, 400, 450, {{20, 4}}, GAP_BEFORE);
                  b.u16_(84).raw(live.data(), live.size());
                  b.u8_(5);
                  return b.v;
              }()));

    // Page 1 gone: a position on page 2 lists from 2; and a walk never starts below the
    // lowest page, so the count always equals the entries.
    ASSERT_TRUE(m->freePage(m->findPage(1)));
    Bytes from2;
    from2.u16_(84).u16_(1);
    MbEntry(from2, 0x7F, 1, 2, 4, m->firstTime(), 450, 3);
    PageEntry(from2, 2, 200, 250);
    PageEntry(from2, 3, 250, 250);
    PageEntry(from2, 4, 400, 450);
    const std::vector<u8> live = livePage(84, 4, 1, 1, 400, 450, {{20, 4}}, GAP_BEFORE);
    from2.u16_(84).raw(live.data(), live.size());
    from2.u8_(5);
    EXPECT_EQ(one(reader, Subscribe(0, 1, 2, 84)), Ok(SUBSCRIBE_REQUEST, from2.v));
}

TEST_F(TraceSubscriptionTest, RefusalsAndResync) {
    // No metablock with pages yet.
    EXPECT_EQ(one(reader, Subscribe(0, 0, 0, 0)), Error(SUBSCRIBE_REQUEST, WxCode(0x8ABC001Bu)));
    EXPECT_TRUE(loggedText("ProcessSubscribe: error, PartiallyEnumerateMetablocks failed"));

    becomeWriter();
    write(WriteRecord(0, 64, 20, 1, 1, 100, 150));
    write(WriteRecord(2, 64, 20, 2, 1, 200, 250));
    Metablock* m = thread->findMetablock(1);
    ASSERT_TRUE(m->freePage(m->findPage(1)));  // aged out

    struct Case {
        const char* what;
        std::vector<u8> request;
        std::vector<u8> reply;
        const char* text;
    };
    std::vector<u8> shortRequest = Subscribe(0, 0, 0, 0);
    shortRequest.pop_back();
    const std::vector<Case> cases = {
        {"short request", shortRequest, Error(SUBSCRIBE_REQUEST, E_INVALIDARG), nullptr},
        {"aged-out page", Subscribe(0, 1, 1, 84), RESYNC_REPLY, "ProcessSubscribe: last page was null"},
        {"unknown metablock", Subscribe(0, 9, 1, 84), RESYNC_REPLY, "ProcessSubscribe: last metablock was null"},
        {"unknown check key", Subscribe(0, 0, 0, 0, 100, 4), RESYNC_REPLY,
         "ProcessSubscribe: caller did not set up a permanent subscription"},
        {"permanent with an aged-out page", Subscribe(77, 1, 1, 84), RESYNC_REPLY, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(one(reader, c.request), c.reply) << c.what;
        if (c.text) {
            EXPECT_TRUE(loggedText(c.text)) << c.what;
        }
    }
    EXPECT_EQ(trace->subscriptionCount(), 0u);
}

TEST_F(TraceSubscriptionTest, PermanentSubscriptionPushesOnlyWhenSomethingChanged) {
    becomeWriter();
    write(WriteRecord(0, 64, 20, 0xA1, 1, 100, 150));
    const u32 cookie = 0xC0FFEE01;
    ASSERT_EQ(one(reader, Subscribe(cookie, 0, 0, 0)).size() > 6, true);
    EXPECT_EQ(trace->subscriptionCount(), 1u);
    EXPECT_EQ(timer->entryCount(), 1u);

    // The first period always pushes: the record offset of the position is still 0.
    Bytes first;
    first.u16_(0).u16_(1);
    PageEntry(MbEntry(first, 0x7F, 1, 1, 1, 100, 150, 1), 1, 100, 150);
    const std::vector<u8> live1 = livePage(84, 1, 1, 1, 100, 150, {{20, 0xA1}});
    first.u16_(84).raw(live1.data(), live1.size()).u8_(5);
    EXPECT_EQ(tick(), std::vector<std::vector<u8>>{Push(cookie, first.v)});
    EXPECT_TRUE(tick().empty()) << "nothing changed";
    EXPECT_TRUE(tick().empty());

    // A new record: the push names the subscriber's page as the server has it now and sends
    // the page with its new length.
    write(WriteRecord(0, 84, 20, 0xA2, 2, 100, 160));
    Bytes second;
    second.u16_(104).u16_(1);
    PageEntry(MbEntry(second, 0x7F, 1, 1, 1, 100, 160, 1), 1, 100, 160);
    const std::vector<u8> live2 = livePage(104, 1, 1, 2, 100, 160, {{20, 0xA1}, {20, 0xA2}});
    second.u16_(104).raw(live2.data(), live2.size()).u8_(5);
    EXPECT_EQ(tick(), std::vector<std::vector<u8>>{Push(cookie, second.v)});
    EXPECT_TRUE(tick().empty());

    // A new last value alone: the page is not sent again.
    write(Bytes().u8_(4).u8_(0xC0).i64_(170).u32_(0).u8_(1).v);
    Bytes third;
    third.u16_(104).u16_(1);
    PageEntry(MbEntry(third, 0x7F, 1, 1, 1, 100, 160, 1), 1, 100, 160);
    third.u16_(0).u8_(4).u8_(0xC0).i64_(170).u8_(1);
    EXPECT_EQ(tick(), std::vector<std::vector<u8>>{Push(cookie, third.v)});
    EXPECT_TRUE(tick().empty());

    // A new page: the push lists the subscriber's page and the new one.
    write(WriteRecord(2, 64, 20, 0xA3, 1, 300, 350));
    auto pushes = tick();
    ASSERT_EQ(pushes.size(), 1u);
    Bytes fourth;
    fourth.u32_(cookie).u8_(81).u8_(0).u16_(104).u16_(1);
    MbEntry(fourth, 0x7F, 1, 1, 2, 100, 350, 2);
    PageEntry(fourth, 1, 100, 160);
    PageEntry(fourth, 2, 300, 350);
    ASSERT_GT(pushes[0].size(), fourth.v.size());
    EXPECT_EQ(std::vector<u8>(pushes[0].begin(), pushes[0].begin() + static_cast<long>(fourth.v.size())), fourth.v);

    EXPECT_EQ(one(reader, Request(UNSUBSCRIBE_REQUEST)), Ok(UNSUBSCRIBE_REQUEST));
    EXPECT_EQ(trace->subscriptionCount(), 0u);
    EXPECT_EQ(timer->entryCount(), 0u);
}

TEST_F(TraceSubscriptionTest, SubscriptionsEndOneAtATimeAndOnlyTheirConnections) {
    becomeWriter();
    write(WriteRecord(0, 64, 20, 0xA1, 1, 100, 150));
    one(reader, Subscribe(1, 0, 0, 0));
    one(reader, Subscribe(2, 0, 0, 0));
    one(writer, Subscribe(3, 0, 0, 0));
    ASSERT_EQ(timer->entryCount(), 3u);

    EXPECT_EQ(one(reader, Request(UNSUBSCRIBE_REQUEST)), Ok(UNSUBSCRIBE_REQUEST));
    EXPECT_EQ(trace->subscriptionCount(), 2u);
    timer->Pass();
    auto got = readerSocket.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(ReadU32(got[0].data()), 2u) << "the first subscription went first";
    EXPECT_EQ(writerSocket.take().size(), 1u);

    // The release of the trace ends one subscription of that connection.
    trace->open(false, reader);
    trace->close(reader);
    EXPECT_EQ(trace->subscriptionCount(), 1u);
    trace->close(reader);
    EXPECT_EQ(trace->subscriptionCount(), 1u) << "the writer's subscription stays";

    // A connection that went away: the timer removes its subscriptions.
    timer->RemoveSubscribersOf(reader);
    EXPECT_EQ(trace->subscriptionCount(), 1u);
    timer->RemoveSubscribersOf(writer);
    EXPECT_EQ(trace->subscriptionCount(), 0u);
    EXPECT_EQ(timer->entryCount(), 0u);
}

TEST_F(TraceSubscriptionTest, ReadersKeepTheWriterLiveUntilTheyGo) {
    becomeWriter(9);
    write(WriteRecord(0, 64, 20, 0xA1, 1, 100, 150));
    const std::vector<u8> on = Bytes().u32_(9).u8_(121).u8_(1).v;
    const std::vector<u8> off = Bytes().u32_(9).u8_(121).u8_(0).v;

    // A one-shot SUBSCRIBE asks for live data for the lease.
    one(reader, Subscribe(0, 0, 0, 0));
    EXPECT_EQ(writerSocket.take(), std::vector<std::vector<u8>>{on});
    trace->LeaseTick();
    EXPECT_TRUE(writerSocket.take().empty());
    trace->LeaseTick();
    EXPECT_EQ(writerSocket.take(), std::vector<std::vector<u8>>{off});

    // A permanent one keeps it for as long as it lasts, and about two lease ticks more.
    one(reader, Subscribe(4, 0, 0, 0));
    EXPECT_EQ(writerSocket.take(), std::vector<std::vector<u8>>{on});
    for (int i = 0; i < 5; ++i) trace->LeaseTick();
    EXPECT_TRUE(writerSocket.take().empty());
    one(reader, Request(UNSUBSCRIBE_REQUEST));
    trace->LeaseTick();
    EXPECT_TRUE(writerSocket.take().empty());
    trace->LeaseTick();
    EXPECT_EQ(writerSocket.take(), std::vector<std::vector<u8>>{off});
}

TEST_F(TraceSubscriptionTest, SubscribersAtDifferentPositionsInOnePassGetTheirOwnPushes) {
    becomeWriter();
    write(WriteRecord(0, 64, 20, 0xA1, 1, 100, 150));
    one(reader, Subscribe(0xA, 0, 0, 0));   // from the start
    one(reader, Subscribe(0xB, 1, 1, 84));  // has the whole live page
    one(reader, Subscribe(0xC, 0, 0, 0));   // the same position as the first

    Bytes fromStart;
    fromStart.u16_(0).u16_(1);
    PageEntry(MbEntry(fromStart, 0x7F, 1, 1, 1, 100, 150, 1), 1, 100, 150);
    const std::vector<u8> live = livePage(84, 1, 1, 1, 100, 150, {{20, 0xA1}});
    fromStart.u16_(84).raw(live.data(), live.size()).u8_(5);
    Bytes hasAll;
    hasAll.u16_(84).u16_(1);
    PageEntry(MbEntry(hasAll, 0x7F, 1, 1, 1, 100, 150, 1), 1, 100, 150);
    hasAll.u16_(0).u8_(5);
    EXPECT_EQ(tick(), (std::vector<std::vector<u8>>{Push(0xA, fromStart.v), Push(0xB, hasAll.v), Push(0xC, fromStart.v)}));
    EXPECT_TRUE(tick().empty()) << "all three moved to the end of the live page";
    for (int i = 0; i < 3; ++i) one(reader, Request(UNSUBSCRIBE_REQUEST));
}
