// Filter groups, their queues and subscribers, and the walk of request 87, without a store.
#include <gtest/gtest.h>

#include "core/serial_buffer.h"
#include "events/ale_index_file.h"
#include "events/ale_protocol.h"
#include "events/event_filter.h"
#include "tests/events/ale_fake_host.h"
#include "tests/events/ale_request_builder.h"

namespace {

using namespace aletest;

// The entry's time and its last argument both equal the handle, so a test can name a blob, and the
// order blobs went out in, by small integers: Push(g, 3) makes the blob later read back as 3.
void Push(EventFilterGroup& g, u64 handle, const std::u16string& tag = u"t") {
    Entry x;
    x.flags(ALE_F_HANDLE | ALE_F_ALARM | ALE_F_SET_TIME).text(ALE_F_TEXT80, tag);
    x.e.handle = handle;
    x.e.time = handle;
    g.Match(x.e, x.e, ALE_AL_SET, handle);
}

// Joins the handles of several pushes in the order sent, and appends one blob count per push. The
// count vector is not cleared here, and sentTo() keeps returning the earlier pushes too, so a
// caller that looks twice clears its counts first.
std::vector<AleHandle> Handles(const std::vector<std::string>& pushes, std::vector<u32>* counts = nullptr) {
    std::vector<AleHandle> out;
    for (const std::string& p : pushes) {
        AleReply r;
        EXPECT_TRUE(ParseAleReply(p, r));
        if (counts) counts->push_back(r.count);
        for (auto& b : r.blobs) out.push_back(b.handle);
    }
    return out;
}

// Holds a reference of its own on the group, so the queue can still be looked at, and given a new
// subscriber, after the last one was removed. The destructor body releases it while the host
// member is still alive.
struct GroupWorld {
    FakeAleHost host;
    EventFilterGroup* group;
    explicit GroupWorld(const EventFilterSpec& spec = {}) {
        group = new EventFilterGroup(spec);
        group->AddRef();
    }
    ~GroupWorld() { group->Release(); }
};

TEST(EventQueue, FullBatchesGoAtOnceAndTheRestAtThePeriod) {
    GroupWorld w;
    FakeConnection c;
    // The 7, 1 and 2 come back in each push as aleId, a and b, by which a client tells its
    // subscriptions apart; 5 is the batch size.
    Subscriber s(&w.host, 7, 1, 2, 5, SUBSCRIBEEVENTS_PUSH, w.group, c.r());
    s.StartTimer(1000);
    // Twelve blobs at a batch of 5: the 5th and the 10th each complete a push inside Match, and
    // blobs 11 and 12 wait for the timer's tick.
    for (u64 h = 1; h <= 12; ++h) Push(*w.group, h);
    std::vector<u32> counts;
    EXPECT_EQ(Handles(w.host.sentTo(c.r()), &counts).size(), 10u);
    EXPECT_EQ(counts, (std::vector<u32>{5, 5}));
    w.host.tick();
    counts.clear();
    const auto all = Handles(w.host.sentTo(c.r()), &counts);
    EXPECT_EQ(counts, (std::vector<u32>{5, 5, 2}));
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], i + 1);
    // Nothing left, nothing sent, and the queue holds no blob anybody has read.
    w.host.tick();
    EXPECT_EQ(w.host.sentTo(c.r()).size(), 3u);
    EXPECT_EQ(w.group->queue().Size(), 0u);
    AleReply first;
    ASSERT_TRUE(ParseAleReply(w.host.sentTo(c.r())[0], first));
    EXPECT_EQ(first.aleId, 7u);
    EXPECT_EQ(first.code, SUBSCRIBEEVENTS_PUSH);
    EXPECT_EQ(first.a, 1u);
    EXPECT_EQ(first.b, 2u);
    s.RemoveSubscriber();
    EXPECT_EQ(w.host.timerCount(), 0u);
}

TEST(EventQueue, EverySubscriberOfASharedGroupGetsEveryBlobAfterItJoined) {
    GroupWorld w;
    FakeConnection c1, c2;
    Subscriber fast(&w.host, 1, 0, 0, 1, SUBSCRIBEEVENTS_PUSH, w.group, c1.r());
    // Sent to the fast subscriber at once, since its batch is 1. The slow one joins after this
    // blob, so its share starts at 2.
    Push(*w.group, 1);
    Subscriber slow(&w.host, 2, 0, 0, 100, SUBSCRIBEEVENTS_PUSH, w.group, c2.r());
    for (u64 h = 2; h <= 50; ++h) Push(*w.group, h);
    // The fast one has consumed everything; the slow one still gets all of its share.
    EXPECT_EQ(Handles(w.host.sentTo(c1.r())).size(), 50u);
    // Blobs 2 to 50 are still held, although the fast subscriber has read them, because the slow
    // one has not; a blob leaves the queue when its last reader is past it.
    EXPECT_EQ(w.group->queue().Size(), 49u);
    slow.update();
    const auto got = Handles(w.host.sentTo(c2.r()));
    ASSERT_EQ(got.size(), 49u);
    EXPECT_EQ(got.front(), 2u);
    EXPECT_EQ(got.back(), 50u);
    EXPECT_EQ(w.group->queue().Size(), 0u);
    // A subscriber that goes gives its place back: the queue compacts behind it.
    Push(*w.group, 51);
    // Blob 51 has gone to the fast subscriber and waits for the slow one alone. Removing the slow
    // one must free it, or a departed client would make the queue grow for good.
    slow.RemoveSubscriber();
    EXPECT_EQ(w.group->queue().Size(), 0u);
    fast.RemoveSubscriber();
}

TEST(EventQueue, BatchSizeZeroAndHugeBatchesAreCapped) {
    GroupWorld w;
    FakeConnection c;
    Subscriber zero(&w.host, 1, 0, 0, 0, SUBSCRIBEEVENTS_PUSH, w.group, c.r());
    // A batch of 0 would never be reached by a count of waiting blobs, so it is raised to 1 and
    // the next blob goes out directly.
    EXPECT_EQ(zero.batchSize(), 1u);
    Push(*w.group, 1);
    EXPECT_EQ(Handles(w.host.sentTo(c.r())).size(), 1u);
    zero.RemoveSubscriber();

    FakeConnection d;
    Subscriber huge(&w.host, 1, 0, 0, 0xFFFFFFFF, SUBSCRIBEEVENTS_PUSH, w.group, d.r());
    EXPECT_EQ(huge.batchSize(), ALE_MAX_BATCH);
    // The cap turns the huge request into one full push of ALE_MAX_BATCH blobs, and the last 3
    // stay queued, as no timer was started and update() is not called.
    for (u64 h = 1; h <= ALE_MAX_BATCH + 3; ++h) Push(*w.group, h);
    // The queue never holds more than a capped batch for it.
    std::vector<u32> counts;
    Handles(w.host.sentTo(d.r()), &counts);
    EXPECT_EQ(counts, (std::vector<u32>{ALE_MAX_BATCH}));
    EXPECT_EQ(w.group->queue().Size(), 3u);
    huge.RemoveSubscriber();
}

TEST(EventQueue, PushesAreSplitBelowTheByteLimit) {
    GroupWorld w;
    FakeConnection c;
    Subscriber s(&w.host, 1, 0, 0, 100, SUBSCRIBEEVENTS_PUSH, w.group, c.r());
    const std::u16string big(600000, u'\u4E2D');  // 1.2 MB a blob
    // Nine blobs stay under the batch of 100, so nothing goes out before update(). The byte limit
    // then does the splitting: three blobs of 1.2 MB fit one message and a fourth does not, which
    // gives 3, 3, 3.
    for (u64 h = 1; h <= 9; ++h) Push(*w.group, h, big);
    s.update();
    std::vector<u32> counts;
    const auto got = Handles(w.host.sentTo(c.r()), &counts);
    EXPECT_EQ(got.size(), 9u);
    for (const std::string& p : w.host.sentTo(c.r())) EXPECT_LE(p.size(), ALE_MAX_PUSH_BYTES + 64);
    EXPECT_EQ(counts, (std::vector<u32>{3, 3, 3}));
    s.RemoveSubscriber();
}

TEST(EventQueue, HeldSubscriberResumesAfterTheHistory) {
    GroupWorld w;
    FakeConnection c;
    Subscriber s(&w.host, 1, 0, 0, 2, SUBSCRIBEHISTORY_LIVE_PUSH, w.group, c.r());
    s.Hold();
    // Six blobs would make three full batches of 2, yet a held subscriber sends none; they stay in
    // the queue for it.
    for (u64 h = 1; h <= 6; ++h) Push(*w.group, h);
    EXPECT_TRUE(w.host.sentTo(c.r()).empty());
    // Blobs 1 to 3 are passed over as already covered by the history, so the live part begins at 4
    // with neither a gap nor a repeat.
    s.ReleaseHold(3);
    s.update();
    EXPECT_EQ(Handles(w.host.sentTo(c.r())), (std::vector<AleHandle>{4, 5, 6}));
    s.RemoveSubscriber();
}

TEST(EventQueue, SnapshotGroupWritesEveryBlobInBoundedMessages) {
    EventFilterSpec spec;
    spec.flags = 0x40;
    spec.patterns[0] = u"keep*";
    GroupWorld w(spec);
    // No subscriber reads this group, so the queue is told to keep its blobs before the first one
    // is pushed; WriteAll then has something to write.
    w.group->queue().KeepEverything();
    Push(*w.group, 1, u"keep1");
    Push(*w.group, 2, u"drop");
    Push(*w.group, 3, u"KEEP3");
    // Matching ignores case, so "KEEP3" passes "keep*" and "drop" does not. Under the small bound
    // of 30 the two kept blobs come out as two messages instead of one.
    auto out = w.group->queue().WriteAll(9, 1, 2, SNAPSHOT_REPLY, 30);
    ASSERT_EQ(out.size(), 2u);
    std::vector<std::string> bytes;
    for (auto& b : out) bytes.emplace_back(reinterpret_cast<const char*>(b.Data()), b.Size());
    EXPECT_EQ(Handles(bytes), (std::vector<AleHandle>{1, 3}));
}

// ---- the walk ----

struct Seen {
    u8 code;
    u32 aleId;
    u32 a;
};
// The dispatch table takes plain functions, which cannot capture, so RecordFixed reaches the
// result list of the running case through this pointer. It must be set before a walk starts.
std::vector<Seen>* g_seen = nullptr;

// Stands in for a handler with a fixed layout: a logger registration has no fields, the other
// kinds read one u32. Returning false on a short read ends the walk before anything is recorded.
bool RecordFixed(AleRequest& r, WireReader& in) {
    u32 a = 0;
    if (r.subCode == REGISTERLOGGER_REQUEST) {
        g_seen->push_back({r.subCode, r.aleId, 0});
        return true;
    }
    if (!in.u32v(a)) return false;
    g_seen->push_back({r.subCode, r.aleId, a});
    return true;
}

// The walk finds a request's end by reading its fields, so it cannot step over a code it does not
// know: after 85 with its four bytes, 200 stops it and the well-formed 65 behind is never reached.
TEST(AleProtocol, WalkTable) {
    AleDispatchTable table;
    table.Register(REGISTERLOGGER_REQUEST, RecordFixed, "REGISTERLOGGER_REQUEST");
    table.Register(SUBSCRIBEEVENTS_REQUEST, RecordFixed, "SUBSCRIBEEVENTS_REQUEST");
    table.Register(UNSUBSCRIBEEVENTS_REQUEST, RecordFixed, "UNSUBSCRIBEEVENTS_REQUEST");
    // The head is 4 + 1 + 4 + 4 = 13 bytes, with the ALE id last. A message of 9 or 12 bytes has
    // no whole id, so no request in it is handled.
    auto head = [](u32 aleId) { return Bytes().u32v(1).u8v(87).u32v(1).u32v(aleId); };
    struct Case {
        const char* what;
        std::string message;
        std::vector<u8> codes;
    } cases[] = {
        {"exactly 13 bytes", head(5).b, {}},
        {"9 bytes: no ALE id", Bytes().u32v(1).u8v(87).u32v(1).b, {}},
        {"12 bytes: a short ALE id", Bytes().u32v(1).u8v(87).u32v(1).u8v(1).u8v(2).u8v(3).b, {}},
        {"99 is one byte, then 65", head(5).u8v(99).u8v(65).u32v(3).b, {99, 65}},
        {"a short fixed field ends the walk", head(5).u8v(65).u32v(3).u8v(85).u8v(1).b, {65}},
        {"an unknown code ends the walk", head(5).u8v(85).u32v(4).u8v(200).u8v(65).u32v(3).b, {85}},
    };
    for (const Case& c : cases) {
        std::vector<Seen> seen;
        g_seen = &seen;
        AleRequest base;
        WalkAleMessage(reinterpret_cast<const u8*>(c.message.data()), c.message.size(), base, table);
        std::vector<u8> codes;
        for (auto& s : seen) {
            codes.push_back(s.code);
            EXPECT_EQ(s.aleId, 5u) << c.what;
        }
        EXPECT_EQ(codes, c.codes) << c.what;
    }
    g_seen = nullptr;
}

TEST(AleProtocol, BuiltInWalkWithoutAStoreReadsEveryKindAndStopsAtBadBytes) {
    // The table of the service with no store behind it: every kind parses, texts are
    // checked, and the walk counts what it applied.
    EventFilterSpec spec;
    spec.flags = 0x40;
    spec.patterns[0] = u"x*";
    struct Case {
        const char* what;
        std::string message;
        u32 applied;
    } cases[] = {
        {"every kind once",
         AleRequestBuilder(3)
             .logEvents({})
             .subscribe(1, 2, 10, 100, spec)
             .unsubscribe(1, 2)
             .snapshot(1, 2)
             .deleteAlarms(1, 2, {5})
             .archiveAlarms(1, 2, {})
             .area(REGISTERAREA_REQUEST, u"A")
             .area(UNREGISTERAREA_REQUEST, u"A")
             .area(DISABLEAREA_REQUEST, u"A")
             .area(ENABLEAREA_REQUEST, u"A")
             .area(ACKAREA_REQUEST, u"A")
             .area(ACKPROCESS_REQUEST, u"P")
             .code(REGISTERLOGGER_REQUEST)
             .code(UNREGISTERLOGGER_REQUEST)
             .code(ACKALL_REQUEST)
             .bytes(),
         15},
        {"n past the end", AleRequestBuilder(3).code(61).raw(Bytes().u32v(100).u32v(0).b).bytes(), 0},
        {"an invalid text header ends the walk",
         AleRequestBuilder(3).code(ACKALL_REQUEST).code(71).raw(Bytes().u32v(0).u8v(0x3D).u8v(0x3D).b).bytes(), 1},
        {"a text past the end", AleRequestBuilder(3).code(71).raw(Bytes().u32v(0).u8v(0x18).u8v(65).b).bytes(), 0},
    };
    for (const Case& c : cases) {
        // Neither a host nor a receiver is set, so the handlers have to cope without both.
        // Requests applied before a bad one still count: ACKALL followed by a broken text gives 1.
        AleRequest base;
        EXPECT_EQ(WalkAleMessage(reinterpret_cast<const u8*>(c.message.data()), c.message.size(), base), c.applied)
            << c.what;
    }
}

TEST(AleProtocol, UnservedQueriesEndWithTheirFinalReply) {
    FakeAleHost host;
    FakeConnection c;
    Bytes q;
    q.u8v(63).u32v(0).u32v(1).u32v(2).u64v(0).u64v(0).u32v(0).u32v(10).u32v(100).u32v(0);
    q.u8v(93).u32v(0).u32v(3).u32v(4).u64v(0).u32v(10).u32v(100).u32v(0);
    const std::string m = AleRequestBuilder(9).raw(q.b).bytes();
    AleRequest base;
    base.receiver = c.r();
    base.host = &host;
    // Both queries count as applied even though nothing serves them. The second is reached because
    // the first has all its fields read.
    EXPECT_EQ(WalkAleMessage(reinterpret_cast<const u8*>(m.data()), m.size(), base), 2u);
    const auto sent = host.sentTo(c.r());
    ASSERT_EQ(sent.size(), 2u);
    // Each query is answered under the next code, 63 by 64 and 93 by 94, with its two ids given
    // back and E_NOTIMPL (0x80004001), so a client waiting for the end of its query is not left
    // hanging.
    EXPECT_EQ(sent[0], Bytes().u32v(9).u8v(64).u8v(0).u32v(1).u32v(2).u32v(0x80004001).b);
    EXPECT_EQ(sent[1], Bytes().u32v(9).u8v(94).u8v(0).u32v(3).u32v(4).u32v(0x80004001).b);
}

}  // namespace
