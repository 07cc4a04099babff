// The logger thread through request 87 in process: logging batches, alarm links and
// acknowledgement notices, snapshots, deletes, imports, live subscriptions and what a
// connection leaves behind when it goes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "events/ale_protocol.h"
#include "tests/events/ale_fake_host.h"
#include "tests/events/ale_request_builder.h"
#include "tests/events/store_fixture.h"

namespace aletest {
namespace {

struct Gate;
// The hook is a plain function pointer and can carry no object, so the gate is reached through
// this global; one gate can be in use at a time.
Gate* g_gate = nullptr;
void GateHook(const char* point);

// A pause point of the logger thread that the test opens; in place for the gate's life.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    // A null point stops the logger nowhere. Otherwise it is compared by its text, not by its
    // address.
    const char* point;
    bool reached = false;
    bool open = false;

    // The pointer is set before the hook goes in, and the destructor takes the hook out before it
    // clears the pointer, so the hook is installed only while the pointer is set.
    explicit Gate(const char* at) : point(at) {
        g_gate = this;
        QuorlanEvents::SetLoggerTestHook(GateHook);
    }
    ~Gate() {
        QuorlanEvents::SetLoggerTestHook(nullptr);
        g_gate = nullptr;
    }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    // Runs on the logger thread. At any other point, or once the gate is open, it returns at once;
    // at its own point it reports that it is there and sleeps until release(). As open stays true,
    // the logger passes the point freely after that.
    void wait(const char* at) {
        std::unique_lock<std::mutex> g(m);
        if (!point || std::string(at) != point || open) return;
        reached = true;
        cv.notify_all();
        cv.wait(g, [&] { return open; });
    }
    // False after 30 seconds, so a logger that never gets to the point fails the test rather than
    // hanging it.
    bool waitReached() {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(30), [&] { return reached; });
    }
    void release() {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
};
void GateHook(const char* point) {
    if (g_gate) g_gate->wait(point);
}

class AleLoggerTest : public StoreTest {
public:
    void SetUp() override {
        StoreTest::SetUp();
        open();
        store_->setHost(&host_);
    }
    u32 send(FakeConnection& c, const AleRequestBuilder& b) { return send(c.r(), b.bytes()); }
    // Feeds the bytes straight to the walk that handles a message, as if they had come in on
    // connection r. Queued items are worked off later on the logger thread, so a test calls
    // settle() before it looks at their results.
    u32 send(QuorlanSocketReceiver* r, const std::string& m) {
        AleRequest base;
        base.store = store_.get();
        base.receiver = r;
        return WalkAleMessage(reinterpret_cast<const u8*>(m.data()), m.size(), base);
    }
    // The order counts: the logger makes the pushes, the tick fires the host's timers, and sends
    // caused by either are waited for last. Another order could return with work still under way.
    void settle() {
        store_->waitLoggerIdle();
        host_.tick();
        store_->waitSendsIdle();
    }
    // A reply that fails to parse marks the test as failed but is still appended, so positions
    // match what was sent. Tests of notices compare the raw bytes from sentTo instead.
    std::vector<AleReply> replies(FakeConnection& c) {
        std::vector<AleReply> out;
        for (const std::string& bytes : host_.sentTo(c.r())) {
            AleReply r;
            EXPECT_TRUE(ParseAleReply(bytes, r));
            out.push_back(r);
        }
        return out;
    }
    // Every blob pushed to a subscriber of the connection, in order.
    std::vector<AleReply::Blob> pushed(FakeConnection& c) {
        // Starts from the host's whole record each time, so earlier pushes show up again until
        // host_.clear().
        std::vector<AleReply::Blob> out;
        for (const AleReply& r : replies(c))
            if (r.code == SUBSCRIBEEVENTS_PUSH)
                for (auto& b : r.blobs) out.push_back(b);
        return out;
    }
    static std::vector<u8> codes(const std::vector<AleReply::Blob>& blobs) {
        std::vector<u8> out;
        for (auto& b : blobs) out.push_back(b.code);
        return out;
    }
    // The stored record of an alarm.
    u32 storedFlags(AleHandle h) {
        u16 number = 0;
        u32 record = 0;
        // 0 stands for an alarm that is not stored, which is how the delete tests recognize a
        // removed one.
        if (!store_->findAleEntry(h, number, record)) return 0;
        AleEntry e;
        // Goes in with all bits set and comes back with the flags of the record, copied out before
        // the entry is released.
        e.flags = ~u32(0);
        if (!store_->findAleFile(number)->getEventPrivate(e, record, true, nullptr)) return 0;
        const u32 f = e.flags;
        ReleaseAleEntry(e);
        return f;
    }
    void watch(FakeConnection& c, u32 batch = 1) { send(c, AleRequestBuilder(1).subscribe(0, 0, batch, 100)); }

    FakeAleHost host_;
    FakeConnection logger_, watcher_, other_;
};

// Also the start of a grain, since the added amount has its low 16 bits clear; T + 1 and T + 100
// therefore share a grain, and only cookies tell such entries apart.
constexpr u64 T = T0 + 0x100000000ull;

TEST_F(AleLoggerTest, ClientResetsItsAlarmThroughTheLink) {
    watch(watcher_);
    // The link is kept under the connection, the request's id 42 and the pair 5 and 6; a reset has
    // to match all of them.
    send(logger_, AleRequestBuilder(42).logEvents({SetEntry(T, 100, u"A", 5, 6)}));
    settle();
    ASSERT_EQ(store_->alarmLinkCount(), 1u);
    EXPECT_EQ(host_.refs(logger_.r()), 1);  // the row counts its connection
    // A reset under other ids or from another connection finds no link and logs nothing.
    send(logger_, AleRequestBuilder(42).logEvents({ResetEntry(T + 1, 5, 7)}));
    send(other_, AleRequestBuilder(42).logEvents({ResetEntry(T + 1, 5, 6)}));
    // Right connection and right pair, but request id 43 makes it another link.
    send(logger_, AleRequestBuilder(43).logEvents({ResetEntry(T + 1, 5, 6)}));
    settle();
    EXPECT_EQ(codes(pushed(watcher_)), (std::vector<u8>{ALE_AL_SET}));
    send(logger_, AleRequestBuilder(42).logEvents({ResetEntry(T + 2, 5, 6)}));
    settle();
    const auto blobs = pushed(watcher_);
    ASSERT_EQ(codes(blobs), (std::vector<u8>{ALE_AL_SET, ALE_AL_RESET}));
    // A reset is reported under the handle the set was given, so a subscriber can match the two.
    EXPECT_EQ(blobs[1].handle, blobs[0].handle);
    EXPECT_EQ(blobs[1].resetTime, T + 2);
    // No notice was asked for, so the reset ends the row and with it the hold on the connection.
    EXPECT_EQ(store_->alarmLinkCount(), 0u);
    EXPECT_EQ(host_.refs(logger_.r()), 0);
    EXPECT_TRUE(storedFlags(blobs[0].handle) & ALE_F_RESET_TIME);
    expectConsistent();
}

TEST_F(AleLoggerTest, AcknowledgementNoticeGoesToTheSetterWithId2First) {
    watch(watcher_);
    send(logger_, AleRequestBuilder(42).logEvents({SetEntry(T, 100, u"Plant\\A", 5, 6, ALE_F_ACK_NOTICE)}));
    send(logger_, AleRequestBuilder(42).logEvents({ResetEntry(T + 1, 5, 6)}));
    settle();
    // The row stays while the notice is due.
    ASSERT_EQ(store_->alarmLinkCount(), 1u);
    // An acknowledgement of the area from a real-time point.
    std::string payload = "\x01" + Text(u"\\Plant");
    // No receiver is passed, so the acknowledgement belongs to no connection. The area \Plant
    // takes in Plant\A, which lies below it.
    store_->queueLoggerMessage(0, reinterpret_cast<const u8*>(payload.data()), u32(payload.size()), 0, nullptr);
    settle();
    const auto sent = host_.sentTo(logger_.r());
    ASSERT_EQ(sent.size(), 1u);
    // The set had 5 as its first id and 6 as its second; the notice carries them the other way
    // round, after the request id 42.
    EXPECT_EQ(sent[0], Bytes().u32v(42).u8v(89).u8v(0).u32v(6).u32v(5).b);
    EXPECT_EQ(store_->alarmLinkCount(), 0u);
    EXPECT_EQ(codes(pushed(watcher_)), (std::vector<u8>{ALE_AL_SET, ALE_AL_RESET, ALE_AL_ACKED}));
    expectConsistent();
}

TEST_F(AleLoggerTest, AutoAcknowledgeOnResetAtTheResetTime) {
    watch(watcher_);
    send(logger_, AleRequestBuilder(1).logEvents({SetEntry(T, 100, u"A", 1, 1, ALE_F_AUTO_ACK)}));
    // One reset from the client brings two transitions, and the acknowledgement takes over the
    // reset's time T + 5.
    send(logger_, AleRequestBuilder(1).logEvents({ResetEntry(T + 5, 1, 1)}));
    settle();
    const auto blobs = pushed(watcher_);
    ASSERT_EQ(codes(blobs), (std::vector<u8>{ALE_AL_SET, ALE_AL_RESET, ALE_AL_ACKED}));
    EXPECT_EQ(blobs[2].ackTime, T + 5);
    EXPECT_EQ(blobs[2].flags, 0x13u);
    EXPECT_TRUE(storedFlags(blobs[0].handle) & ALE_F_ACK_TIME);
    expectConsistent();
}

TEST_F(AleLoggerTest, ClientAcknowledgesByLoggingTheAckedTransition) {
    watch(watcher_);
    send(logger_, AleRequestBuilder(9).logEvents({SetEntry(T, 100, u"A", 1, 2, ALE_F_ACK_NOTICE)}));
    settle();
    // An acknowledgement names the alarm by handle, not by the pair of ids, so the handle has to
    // be taken from the push.
    const AleHandle h = pushed(watcher_).at(0).handle;
    // Another connection acknowledges it; the setter is told.
    send(other_, AleRequestBuilder(3).logEvents({AckEntry(h, T + 9)}));
    settle();
    EXPECT_EQ(host_.sentTo(logger_.r()), (std::vector<std::string>{Bytes().u32v(9).u8v(89).u8v(0).u32v(2).u32v(1).b}));
    // Still active: the row stays for the reset, which then removes it.
    EXPECT_EQ(store_->alarmLinkCount(), 1u);
    send(logger_, AleRequestBuilder(9).logEvents({ResetEntry(T + 10, 1, 2)}));
    settle();
    EXPECT_EQ(store_->alarmLinkCount(), 0u);
    EXPECT_EQ(codes(pushed(watcher_)), (std::vector<u8>{ALE_AL_SET, ALE_AL_ACKED, ALE_AL_RESET}));
    expectConsistent();
}

TEST_F(AleLoggerTest, DroppedConnectionHasItsActiveAlarmsReset) {
    watch(watcher_);
    // The second alarm is reset by its owner first, so the drop has just one active alarm left to
    // reset.
    send(logger_, AleRequestBuilder(1).logEvents({SetEntry(T, 100, u"A", 1, 1), SetEntry(T + 1, 100, u"A", 2, 2)}));
    send(logger_, AleRequestBuilder(1).logEvents({ResetEntry(T + 2, 2, 2)}));
    send(logger_, AleRequestBuilder(1).code(REGISTERLOGGER_REQUEST));
    settle();
    EXPECT_EQ(store_->loggerCount(), 1u);
    // Forgets the pushes so far; what is seen below comes from the drop alone.
    host_.clear();
    const u64 before = now_.load();
    store_->DropQSR(logger_.r());
    settle();
    const auto blobs = pushed(watcher_);
    ASSERT_EQ(codes(blobs), (std::vector<u8>{ALE_AL_RESET}));
    EXPECT_EQ(blobs[0].flags, 0x1000Bu);
    // The client gave no time for this reset, so the store takes one no earlier than the clock
    // before the drop.
    EXPECT_GE(blobs[0].resetTime, before);
    EXPECT_EQ(store_->alarmLinkCount(), 0u);
    EXPECT_EQ(store_->loggerCount(), 0u);
    EXPECT_EQ(host_.refs(logger_.r()), 0);
    expectConsistent();
}

TEST_F(AleLoggerTest, ItemsQueuedByADroppedConnectionAreLoggedWithoutIt) {
    Gate gate("popped");
    watch(watcher_);
    // Holds the logger at the first item, so the next ones wait in the queue.
    send(other_, AleRequestBuilder(1).logEvents({EventEntry(T, u"A")}));
    ASSERT_TRUE(gate.waitReached());
    send(logger_, AleRequestBuilder(1).logEvents({SetEntry(T + 1, 100, u"A", 1, 1)}).snapshot(1, 2));
    store_->DropQSR(logger_.r());
    gate.release();
    settle();
    const auto blobs = pushed(watcher_);
    ASSERT_EQ(codes(blobs), (std::vector<u8>{ALE_EVT, ALE_AL_SET, ALE_AL_RESET}));
    EXPECT_EQ(blobs[2].flags, 0x1000Bu);
    // The set is logged only after its connection has gone, and its reset takes the set's own time
    // T + 1 rather than the current one.
    EXPECT_EQ(blobs[2].resetTime, T + 1);
    EXPECT_TRUE(host_.sentTo(logger_.r()).empty());  // no snapshot reply
    EXPECT_EQ(store_->alarmLinkCount(), 0u);
    expectConsistent();
}

TEST_F(AleLoggerTest, DropWhileTheLoggerLinksTheSetLeavesNoRow) {
    // The drop arrives between the storing of a set and the making of its link.
    Gate gate("logged");
    watch(watcher_);
    send(logger_, AleRequestBuilder(1).logEvents({SetEntry(T, 100, u"A", 1, 1, ALE_F_ACK_NOTICE)}));
    ASSERT_TRUE(gate.waitReached());
    // A thread of its own, because the drop may have to wait for the logger, which is held at the
    // gate; on the test's thread, release() might never be reached. The gate may open before or
    // after the drop starts, and the outcome has to be the same.
    std::thread drop([&] { store_->DropQSR(logger_.r()); });
    gate.release();
    drop.join();
    settle();
    EXPECT_EQ(store_->alarmLinkCount(), 0u);
    EXPECT_EQ(host_.refs(logger_.r()), 0);
    const auto blobs = pushed(watcher_);
    ASSERT_EQ(codes(blobs), (std::vector<u8>{ALE_AL_SET, ALE_AL_RESET}));
    // A row left behind would now show itself, since the set asked for a notice.
    send(other_, AleRequestBuilder(1).logEvents({AckEntry(blobs[0].handle, T + 9)}));
    settle();
    EXPECT_TRUE(host_.sentTo(logger_.r()).empty());
    expectConsistent();
}

TEST_F(AleLoggerTest, DropRacingTheLoggerNeverLeavesALiveLinkOrAnActiveAlarm) {
    // Batches of sets, each racing the logger thread with the drop of its connection (a
    // connection drops after its last request, so the batch is queued first).
    std::vector<FakeConnection> conns(60);
    u64 t = T;
    for (size_t round = 0; round < conns.size(); ++round) {
        FakeConnection& c = conns[round];
        std::vector<std::string> sets;
        // Each alarm has its own time and its own pair of ids; of the five, k = 1 and 3 also ask
        // for a notice.
        for (u32 k = 0; k < 5; ++k) sets.push_back(SetEntry(++t, 1, u"A", u32(round), k, k % 2 ? ALE_F_ACK_NOTICE : 0));
        send(c, AleRequestBuilder(1).logEvents(sets));
        store_->DropQSR(c.r());
    }
    settle();
    EXPECT_EQ(store_->alarmLinkCount(), 0u);
    std::set<AleHandle> set, reset;
    // Both kinds of entry carry the handle of the alarm's record, so equal sets mean that each of
    // the 60 * 5 = 300 alarms got its reset.
    for (const Walked& w : walk()) {
        if (w.code == ALE_AL_SET) set.insert(w.recordHandle);
        if (w.code == ALE_AL_RESET) reset.insert(w.recordHandle);
    }
    EXPECT_EQ(set.size(), conns.size() * 5);
    EXPECT_EQ(set, reset);
    for (FakeConnection& c : conns) EXPECT_EQ(host_.refs(c.r()), 0);
    expectConsistent();
}

TEST_F(AleLoggerTest, AcknowledgeAreaMatchesTheAreaAndBelowOnly) {
    // Matching ignores case and a leading backslash, and goes by whole parts of the path: A covers
    // A\B but not AB. Two backslashes stand for the root and cover all three.
    struct Case {
        std::u16string area;
        std::vector<std::u16string> acked;
    } cases[] = {
        {u"A", {u"A", u"A\\B"}},
        {u"\\a", {u"A", u"A\\B"}},
        {u"A\\B", {u"A\\B"}},
        {u"\\\\", {u"A", u"A\\B", u"AB"}},
        {u"C", {}},
    };
    u64 t = T;
    for (const Case& c : cases) {
        host_.clear();
        FakeConnection w;
        send(w, AleRequestBuilder(1).subscribe(0, 0, 1, 100));
        std::map<AleHandle, std::u16string> areaOf;
        for (const char16_t* a : {u"A", u"A\\B", u"AB"}) {
            ++t;
            send(logger_, AleRequestBuilder(1).logEvents({SetEntry(t, 1, a, u32(t), 0)}));
        }
        settle();
        // At this point only the sets have been pushed, so this ties each handle to its area for
        // the acknowledgements that follow.
        for (auto& b : pushed(w)) areaOf[b.handle] = b.area0;
        std::string payload = "\x01" + Text(c.area);
        store_->queueLoggerMessage(0, reinterpret_cast<const u8*>(payload.data()), u32(payload.size()), 0, nullptr);
        settle();
        std::vector<std::u16string> acked;
        for (auto& b : pushed(w))
            if (b.code == ALE_AL_ACKED) acked.push_back(areaOf[b.handle]);
        std::sort(acked.begin(), acked.end());
        std::vector<std::u16string> want = c.acked;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(acked, want) << std::string(c.area.begin(), c.area.end());
        // Whatever is left unacknowledged goes for the next case.
        const char all[1] = {0};
        // A payload of the single byte 0 acknowledges everything; with 1 in front, as above, the
        // text names an area.
        store_->queueLoggerMessage(0, reinterpret_cast<const u8*>(all), 1, 0, nullptr);
        settle();
        send(w, AleRequestBuilder(1).unsubscribe(0, 0));
    }
    expectConsistent();
}

TEST_F(AleLoggerTest, SnapshotListsUnacknowledgedThenActiveAlarms) {
    send(logger_, AleRequestBuilder(1).logEvents({SetEntry(T, 1, u"A", 1, 0, 0, u"active-unacked"),
                                                 SetEntry(T + 1, 1, u"A", 2, 0, 0, u"reset-unacked"),
                                                 SetEntry(T + 2, 1, u"A", 3, 0, 0, u"active-acked"),
                                                 ResetEntry(T + 3, 2, 0)}));
    watch(watcher_);
    send(logger_, AleRequestBuilder(1).logEvents({EventEntry(T + 4, u"A")}));
    settle();
    AleHandle acked = 0;
    for (auto& b : pushed(watcher_)) (void)b;
    // The three sets share the grain of T + 2, so each of them meets the condition and the last
    // one walked, the third alarm, is kept.
    for (auto& w : walk())
        if (w.code == ALE_AL_SET && w.recordHandle == MakeHandle(T + 2, u16(w.recordHandle & 0xFFFF)))
            acked = w.recordHandle;
    ASSERT_NE(acked, 0u);
    send(logger_, AleRequestBuilder(1).logEvents({AckEntry(acked, T + 5)}));
    EventFilterSpec spec;
    spec.flags = 0x40;
    spec.patterns[0] = u"*unacked";
    send(other_, AleRequestBuilder(77).snapshot(3, 4).snapshot(5, 6, spec));
    settle();
    const auto r = replies(other_);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].code, SNAPSHOT_REPLY);
    EXPECT_EQ(r[0].aleId, 77u);
    EXPECT_EQ(r[0].a, 3u);
    std::vector<std::u16string> tags;
    for (auto& b : r[0].blobs) tags.push_back(b.text80);
    // First the unacknowledged, then the active alarms. The one that is both is listed twice, so
    // three alarms give four blobs.
    EXPECT_EQ(tags, (std::vector<std::u16string>{u"active-unacked", u"reset-unacked", u"active-unacked", u"active-acked"}));
    EXPECT_EQ(r[1].a, 5u);
    // The pattern *unacked drops only active-acked: two are left from the first list and one from
    // the second.
    EXPECT_EQ(r[1].count, 3u);
    expectConsistent();
}

TEST_F(AleLoggerTest, DeleteRemovesTheAlarmAndRepliesEvenForUnknownHandles) {
    watch(watcher_);
    send(logger_, AleRequestBuilder(1).logEvents({SetEntry(T, 1, u"A", 1, 0), SetEntry(T + 1, 1, u"A", 2, 0)}));
    settle();
    const auto blobs = pushed(watcher_);
    ASSERT_EQ(blobs.size(), 2u);
    send(other_, AleRequestBuilder(8).deleteAlarms(1, 2, {blobs[0].handle, 12345}));
    settle();
    EXPECT_EQ(host_.sentTo(other_.r()), (std::vector<std::string>{Bytes().u32v(8).u8v(156).u8v(0).u32v(1).u32v(2).b}));
    EXPECT_EQ(storedFlags(blobs[0].handle), 0u);
    EXPECT_NE(storedFlags(blobs[1].handle), 0u);
    // Its link went with it: a reset under its ids logs nothing.
    EXPECT_EQ(store_->alarmLinkCount(), 1u);
    // A k larger than the payload deletes what fits and still replies.
    Bytes p;
    p.u32v(1).u32v(2).u32v(1000).u64v(blobs[1].handle);
    send(other_.r(), AleRequestBuilder(8).code(155).raw(Bytes().u32v(u32(p.b.size())).b).raw(p.b).bytes());
    settle();
    EXPECT_EQ(host_.sentTo(other_.r()).size(), 2u);
    EXPECT_EQ(storedFlags(blobs[1].handle), 0u);
    // The counters no longer count what was deleted while active and unacknowledged.
    EXPECT_EQ(store_->statistic(0 + 1), 0u);
    expectConsistent();
}

TEST_F(AleLoggerTest, DeleteTakesOnlyTheHandleOfTheAlarmItself) {
    watch(watcher_);
    send(logger_, AleRequestBuilder(1).logEvents({SetEntry(T, 100, u"A", 1, 0)}));
    // 0x20000 later is another grain, so the reset's index entry cannot share the coarse time of
    // the alarm's handle.
    send(logger_, AleRequestBuilder(1).logEvents({ResetEntry(T + 0x20000, 1, 0)}));
    settle();
    const auto blobs = pushed(watcher_);
    ASSERT_EQ(blobs.size(), 2u);
    // The reset's own index entry has a handle of its own; it names no alarm.
    AleHandle resetEntry = 0;
    for (const Walked& w : walk())
        if (w.code == ALE_AL_RESET) resetEntry = w.entryHandle;
    ASSERT_NE(resetEntry, 0u);
    ASSERT_NE(resetEntry, blobs[0].handle);
    // The handle exists in the index, yet it belongs to a transition; the delete leaves the alarm
    // and its record alone.
    send(other_, AleRequestBuilder(8).deleteAlarms(1, 2, {resetEntry}));
    settle();
    EXPECT_NE(storedFlags(blobs[0].handle), 0u);
    expectConsistent();
    send(other_, AleRequestBuilder(8).deleteAlarms(1, 2, {blobs[0].handle}));
    settle();
    EXPECT_EQ(storedFlags(blobs[0].handle), 0u);
    expectConsistent();
}

TEST_F(AleLoggerTest, ImportLogsOnlyWhatTheStoreLacks) {
    watch(watcher_);
    send(logger_, AleRequestBuilder(1).logEvents({SetEntry(T, 1, u"A", 1, 0), ResetEntry(T + 1, 1, 0)}));
    settle();
    const AleHandle h = pushed(watcher_).at(0).handle;
    // The archive has it set, reset and acknowledged; a new alarm set and reset; a system event.
    Entry known;
    // The store already has this alarm's set and reset, so the acknowledgement time is the one
    // thing new in it.
    known.flags(ALE_F_HANDLE | ALE_F_ALARM | ALE_F_SET_TIME | ALE_F_RESET_TIME | ALE_F_ACK_TIME | ALE_F_PRIORITY)
        .areas({u"A"});
    known.e.handle = h;
    known.e.time = T;
    known.e.resetTime = T + 1;
    known.e.ackTime = T + 2;
    Entry fresh;
    fresh.flags(ALE_F_HANDLE | ALE_F_ALARM | ALE_F_SET_TIME | ALE_F_RESET_TIME).areas({u"B"});
    fresh.e.handle = MakeHandle(T + 100, 1);
    fresh.e.time = T + 100;
    fresh.e.resetTime = T + 101;
    Entry system;
    system.flags(ALE_F_EVENT_TIME | ALE_F_SYSTEM_EVENT).areas({u"S"});
    system.e.time = T + 3;
    std::string a, b, c;
    AppendAleWireEntry(a, known.e);
    AppendAleWireEntry(b, fresh.e);
    AppendAleWireEntry(c, system.e);
    const auto before = walk().size();
    send(other_, AleRequestBuilder(4).archiveAlarms(1, 2, {a, b, c}));
    settle();
    EXPECT_EQ(host_.sentTo(other_.r()), (std::vector<std::string>{Bytes().u32v(4).u8v(158).u8v(0).u32v(1).u32v(2).b}));
    const auto after = walk();
    ASSERT_EQ(after.size(), before + 3);  // ACKED of the known one, SET and RESET of the new one
    std::vector<u8> logged;
    // The three new entries are later in time than the old ones, T + 2, T + 100 and T + 101
    // against T and T + 1, so they stand at the end of the walk.
    for (size_t i = before; i < after.size(); ++i) logged.push_back(after[i].code);
    std::sort(logged.begin(), logged.end());
    EXPECT_EQ(logged, (std::vector<u8>{ALE_AL_SET, ALE_AL_RESET, ALE_AL_ACKED}));
    EXPECT_TRUE(storedFlags(h) & ALE_F_ACK_TIME);
    // Imports notify nobody.
    EXPECT_EQ(pushed(watcher_).size(), 2u);
    expectConsistent();
}

TEST_F(AleLoggerTest, AreaAndLoggerSubRecords) {
    send(logger_, AleRequestBuilder(1)
                      .area(REGISTERAREA_REQUEST, u"New\\Area")
                      .area(UNREGISTERAREA_REQUEST, u"New\\Area")
                      .code(REGISTERLOGGER_REQUEST)
                      .code(REGISTERLOGGER_REQUEST)
                      .code(UNREGISTERLOGGER_REQUEST));
    // No settle() comes first: these sub-records take effect while the message is walked. The area
    // outlives its unregistering, and two registrations less one leave a count of 1.
    EXPECT_NE(store_->rootArea().FindArea(u"New\\Area"), nullptr);
    EXPECT_EQ(store_->loggerCount(), 1u);
    // The acknowledgement sub-records are logged only: nothing is acknowledged.
    watch(watcher_);
    send(logger_, AleRequestBuilder(1).logEvents({SetEntry(T, 100, u"New\\Area", 1, 1)}));
    send(logger_, AleRequestBuilder(1)
                      .area(ACKAREA_REQUEST, u"New")
                      .area(ACKPROCESS_REQUEST, u"P")
                      .code(ACKALL_REQUEST)
                      .area(DISABLEAREA_REQUEST, u"New")
                      .area(ENABLEAREA_REQUEST, u"New"));
    settle();
    EXPECT_EQ(codes(pushed(watcher_)), (std::vector<u8>{ALE_AL_SET}));
    EXPECT_EQ(store_->statistic(11), 1u);  // still unacknowledged in its priority band
}

TEST_F(AleLoggerTest, SubscribersOfOneGroupEachGetEveryTransitionInOrder) {
    std::vector<FakeConnection> subs(10);
    // Ten subscribers without a filter share one group; the filtered one below makes the second.
    for (auto& s : subs) send(s, AleRequestBuilder(1).subscribe(0, 0, 100, 100));
    EventFilterSpec spec;
    spec.flags = 0x1000;
    spec.patterns[6] = u"E*";
    FakeConnection filtered;
    send(filtered, AleRequestBuilder(1).subscribe(0, 0, 7, 100, spec));
    EXPECT_EQ(store_->filterGroupCount(), 2u);
    const int batches = 20, per = 100;
    for (int b = 0; b < batches; ++b) {
        std::vector<std::string> entries;
        // One grain per event over all batches, so the times rise strictly and any loss of order
        // shows.
        for (int i = 0; i < per; ++i)
            entries.push_back(EventEntry(T + u64(b * per + i) * 0x10000, u"A", i % 2 ? u"Even" : u"odd"));
        send(logger_, AleRequestBuilder(1).logEvents(entries));
    }
    settle();
    for (auto& s : subs) {
        const auto blobs = pushed(s);
        ASSERT_EQ(blobs.size(), size_t(batches * per));
        for (size_t i = 1; i < blobs.size(); ++i) ASSERT_LT(blobs[i - 1].time, blobs[i].time);
    }
    // Only Even matches E*, which leaves 2000 / 2 = 1000. That is 142 batches of 7 and 6 left
    // over, and those 6 must arrive too.
    EXPECT_EQ(pushed(filtered).size(), size_t(batches * per / 2));
    // Unsubscribing the last of a group removes the group.
    send(filtered, AleRequestBuilder(1).unsubscribe(0, 0));
    EXPECT_EQ(store_->filterGroupCount(), 1u);
    // One timer for each of the ten that remain; the unsubscribed one's is gone.
    EXPECT_EQ(host_.timerCount(), subs.size());
}

TEST_F(AleLoggerTest, MalformedBatchKeepsTheEntriesBeforeIt) {
    watch(watcher_);
    std::string bad = SetEntry(T + 1, 1, u"A", 2, 0);
    // Cut inside the second entry, so the batch breaks off there while the first has already been
    // taken.
    bad.resize(bad.size() - 3);
    send(logger_, AleRequestBuilder(1).logEvents({EventEntry(T, u"A"), bad}));
    // A count of 0 ends the batch at once.
    Bytes zero;
    // A whole entry follows the count of 0, and it must not be logged.
    zero.u32v(0).raw(EventEntry(T + 3, u"A"));
    send(logger_.r(), AleRequestBuilder(1).code(61).raw(Bytes().u32v(u32(zero.b.size())).b).raw(zero.b).bytes());
    settle();
    EXPECT_EQ(codes(pushed(watcher_)), (std::vector<u8>{ALE_EVT}));
}

TEST_F(AleLoggerTest, DamagedRequestsNeverReadPastTheirBytes) {
    // Valid requests of every queued kind with bytes flipped and cut at random: whatever
    // the walk and the logger make of them, nothing reads outside them (run under ASan).
    watch(watcher_);
    EventFilterSpec spec;
    spec.flags = 0x20 | 0x40 | 0x800;
    spec.low = 1;
    spec.high = 500;
    spec.patterns[0] = u"t*";
    spec.patterns[5] = u"A*";
    Entry archived;
    archived.flags(ALE_F_HANDLE | ALE_F_ALARM | ALE_F_SET_TIME | ALE_F_RESET_TIME).areas({u"A", u"B"});
    archived.e.time = T;
    archived.e.resetTime = T + 1;
    std::string arch;
    AppendAleWireEntry(arch, archived.e);
    const std::string base = AleRequestBuilder(5)
                                 .logEvents({SetEntry(T, 100, u"A\\B", 1, 2, ALE_F_ACK_NOTICE), ResetEntry(T + 1, 1, 2),
                                             EventEntry(T + 2, u"A")})
                                 .snapshot(1, 2, spec)
                                 .deleteAlarms(1, 2, {MakeHandle(T, 0)})
                                 .archiveAlarms(1, 2, {arch})
                                 .subscribe(3, 4, 2, 100, spec)
                                 .area(REGISTERAREA_REQUEST, u"R")
                                 .bytes();
    // A fixed seed, so the same damage is done on the next run.
    u32 seed = 12345;
    // The low bits of such a generator repeat in short cycles, so the shift throws away the lowest
    // 8.
    auto rnd = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    for (int round = 0; round < 300; ++round) {
        std::string m = base;
        const int flips = 1 + int(rnd() % 4);
        // The first 13 bytes stay as they are, and a cut below leaves at least those 13.
        for (int f = 0; f < flips; ++f) m[13 + rnd() % (m.size() - 13)] = char(rnd());
        if (rnd() % 3 == 0) m.resize(13 + rnd() % (m.size() - 13));
        // Exactly the bytes of the message, so a read past them is caught.
        std::vector<u8> exact(m.begin(), m.end());
        AleRequest r;
        r.store = store_.get();
        r.receiver = other_.r();
        WalkAleMessage(exact.data(), exact.size(), r);
    }
    settle();
    expectConsistent();
}

// A connection that stops reading: its sends block until the test lets them go.
class StalledHost : public FakeAleHost {
public:
    QuorlanSocketReceiver* stalled = nullptr;
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    // Holds the calling thread until release(). The base class records the message only after
    // that, so until then sentTo shows nothing for the stalled connection.
    void Send(QuorlanSocketReceiver* r, SerialBuffer& message) override {
        if (r == stalled) {
            std::unique_lock<std::mutex> g(m);
            cv.wait(g, [&] { return go; });
        }
        FakeAleHost::Send(r, message);
    }
    void release() {
        std::lock_guard<std::mutex> g(m);
        go = true;
        cv.notify_all();
    }
};

class AleStalledPeer : public StoreTest {
protected:
    StalledHost host;  // outlives the store, which TearDown closes
};

TEST_F(AleStalledPeer, APeerThatStopsReadingStallsNeitherLoggingNorOtherSubscribers) {
    FakeConnection slow, logger;
    host.stalled = slow.r();
    open().setHost(&host);
    auto walkOne = [&](QuorlanSocketReceiver* r, const std::string& m) {
        AleRequest base;
        base.store = store_.get();
        base.receiver = r;
        WalkAleMessage(reinterpret_cast<const u8*>(m.data()), m.size(), base);
    };
    walkOne(slow.r(), AleRequestBuilder(1).subscribe(0, 0, 1, 100).bytes());
    for (int i = 0; i < 50; ++i) walkOne(logger.r(), AleRequestBuilder(1).logEvents({EventEntry(T + u64(i) * 0x10000, u"A")}).bytes());
    // Everything is logged while the slow peer's first push is still being sent.
    store_->waitLoggerIdle();
    // The wait above would not end if the logger did the sending itself, as the push to the slow
    // peer is still blocked.
    EXPECT_EQ(walk().size(), 50u);
    EXPECT_TRUE(host.sentTo(slow.r()).empty());
    // Has to come before waitSendsIdle(), which would otherwise wait for a send that cannot
    // finish.
    host.release();
    store_->waitSendsIdle();
    std::vector<u64> times;
    for (const std::string& p : host.sentTo(slow.r())) {
        AleReply r;
        ASSERT_TRUE(ParseAleReply(p, r));
        for (auto& b : r.blobs) times.push_back(b.time);
    }
    ASSERT_EQ(times.size(), 50u);
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
}

}  // namespace
}  // namespace aletest
