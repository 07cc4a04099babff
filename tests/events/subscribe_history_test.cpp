// History queries through request 87 over a filled store: QUERYEVENTS pushes and its final
// reply, byte for byte; SUBSCRIBEHISTORY's hand-over from history to live while logging
// goes on; and the lifetime of a history whose live part or connection goes meanwhile.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <thread>

#include "events/ale_protocol.h"
#include "events/event_query.h"
#include "platform/os/kernel_objects.h"
#include "tests/events/ale_fake_host.h"
#include "tests/events/ale_request_builder.h"
#include "tests/events/store_fixture.h"

namespace {

using namespace aletest;

constexpr u32 ALE_ID = 0x0A0B0C0D;
constexpr u32 END_OF_WINDOW = 0x8ABC001B;

std::string QueryEvents(u32 aleId, u32 a, u32 b, u64 start, u64 end, bool newest, u32 batch, u32 period,
                        const EventFilterSpec& spec = {}) {
    Bytes m;
    m.u32v(1).u8v(87).u32v(1).u32v(aleId);
    m.u8v(63).u32v(0).u32v(a).u32v(b).u64v(start).u64v(end).u32v(newest ? 1 : 0).u32v(batch).u32v(period);
    m.raw(Spec(spec));
    return m.b;
}

std::string SubscribeHistory(u32 aleId, u32 a, u32 b, u64 start, u32 batch, u32 period,
                             const EventFilterSpec& spec = {}) {
    Bytes m;
    m.u32v(1).u8v(87).u32v(1).u32v(aleId);
    m.u8v(93).u32v(0).u32v(a).u32v(b).u64v(start).u32v(batch).u32v(period).raw(Spec(spec));
    return m.b;
}

// The transition time a blob stands for.
u64 TransitionTime(const AleReply::Blob& b) {
    switch (b.code) {
        case ALE_AL_RESET: return b.resetTime;
        case ALE_AL_ACKED: return b.ackTime;
        default: return b.time;
    }
}

// A store with the fake host, and a server lock that the test's own "request thread" and
// the timer ticks take, as the server does.
class HistoryWorld : public StoreTest {
public:
    void SetUp() override {
        StoreTest::SetUp();
        lock_ = wxos::CreateEventA(nullptr, false, true, nullptr);
        open();
        store_->setHost(&host_);
        store_->setServerLock(lock_);
    }
    void TearDown() override {
        StoreTest::TearDown();
        wxos::CloseHandle(lock_);
    }
    void walk(const std::string& m, FakeConnection& c) {
        wxos::WaitForSingleObject(lock_, wxos::INFINITE);
        walkLocked(m, c);
        wxos::SetEvent(lock_);
    }
    // The same with the server lock held by the caller.
    void walkLocked(const std::string& m, FakeConnection& c) {
        AleRequest base;
        base.store = store_.get();
        base.receiver = c.r();
        WalkAleMessage(reinterpret_cast<const u8*>(m.data()), m.size(), base);
    }
    void tick() {
        wxos::WaitForSingleObject(lock_, wxos::INFINITE);
        host_.tick();
        wxos::SetEvent(lock_);
        store_->waitSendsIdle();
    }
    // Waits for a final reply on c (64 or 94).
    bool waitFinal(FakeConnection& c, u8 code = QUERYEVENTS_REPLY) {
        return host_.waitFor([&](const std::vector<FakeAleHost::Sent>& sent) {
            for (auto& s : sent)
                if (s.receiver == c.r() && s.bytes.size() > 4 && u8(s.bytes[4]) == code) return true;
            return false;
        });
    }
    bool waitQueriesGone() {
        for (int i = 0; i < 3000 && store_->queryCount() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        store_->waitSendsIdle();  // what they sent has left
        return store_->queryCount() == 0;
    }
    std::vector<AleReply> replies(FakeConnection& c) {
        store_->waitSendsIdle();
        std::vector<AleReply> out;
        for (const std::string& s : host_.sentTo(c.r())) {
            AleReply r;
            EXPECT_TRUE(ParseAleReply(s, r)) << s.size();
            out.push_back(r);
        }
        return out;
    }

    FakeAleHost host_;
    wxos::HANDLE lock_ = nullptr;
};

// The blob of an event that StoreTest::event logs: code 1, flags handle | event time |
// areas | message, then the handle, the time, one area "A" and the message "event".
std::string EventBlobBytes(AleHandle h, u64 t) {
    Bytes b;
    b.u8v(1).u32v(0x3021).u64v(h).u64v(t);
    b.u32v(1).u8v(0x08).u8v('A').u8v(0);
    b.u8v(0x28).raw("event").u8v(0);
    return b.b;
}

TEST_F(HistoryWorld, HistoryQueryPushesInBatchesThenEndsBytesExact) {
    std::vector<AleHandle> h(5);
    std::vector<u64> t(5);
    for (int k = 0; k < 5; ++k) {
        t[k] = T0 + u64(k) * 0x20000;
        ASSERT_EQ(event(t[k], {u"A"}, &h[k]), S_OK);
    }
    FakeConnection c;
    walk(QueryEvents(ALE_ID, 7, 9, 0, 0, false, 2, 1000), c);
    ASSERT_TRUE(waitFinal(c));
    ASSERT_TRUE(waitQueriesGone());
    const auto sent = host_.sentTo(c.r());
    ASSERT_EQ(sent.size(), 4u);
    auto push = [&](std::initializer_list<int> ks) {
        Bytes b;
        b.u32v(ALE_ID).u8v(91).u8v(0).u32v(7).u32v(9).u32v(u32(ks.size()));
        for (int k : ks) b.raw(EventBlobBytes(h[k], t[k]));
        return b.b;
    };
    EXPECT_EQ(sent[0], push({0, 1}));
    EXPECT_EQ(sent[1], push({2, 3}));
    EXPECT_EQ(sent[2], push({4}));
    EXPECT_EQ(sent[3], Bytes().u32v(ALE_ID).u8v(64).u8v(0).u32v(7).u32v(9).u32v(END_OF_WINDOW).b);
    EXPECT_EQ(host_.timerCount(), 0u);  // the retired query left the timer

    // Newest first over [t1, t3]: three blobs, newest first, one push of three.
    host_.clear();
    walk(QueryEvents(ALE_ID, 1, 2, t[1], t[3], true, 10, 1000), c);
    ASSERT_TRUE(waitFinal(c));
    ASSERT_TRUE(waitQueriesGone());
    const auto again = host_.sentTo(c.r());
    ASSERT_EQ(again.size(), 2u);
    Bytes b;
    b.u32v(ALE_ID).u8v(91).u8v(0).u32v(1).u32v(2).u32v(3);
    for (int k : {3, 2, 1}) b.raw(EventBlobBytes(h[k], t[k]));
    EXPECT_EQ(again[0], b.b);
}

TEST_F(HistoryWorld, WindowsWithoutEntriesSendOnlyTheFinalReply) {
    for (int k = 0; k < 5; ++k) ASSERT_EQ(event(T0 + u64(k) * 0x20000), S_OK);
    struct Case {
        const char* name;
        u64 start, end;
        bool newest;
    } cases[] = {
        {"before every entry", 1, T0 - 1, false},
        {"after every entry", T0 + 0x200000, 0, false},
        {"end before start", T0 + 0x60000, T0 + 0x20000, false},
        {"end before start, newest first", T0 + 0x60000, T0 + 0x20000, true},
        {"between two entries, newest first", T0 + 1, T0 + 0x1FFFF, true},
    };
    for (const Case& k : cases) {
        FakeConnection c;
        host_.clear();
        walk(QueryEvents(ALE_ID, 3, 4, k.start, k.end, k.newest, 10, 500), c);
        ASSERT_TRUE(waitFinal(c)) << k.name;
        const auto r = replies(c);
        ASSERT_EQ(r.size(), 1u) << k.name;
        EXPECT_EQ(r[0].code, QUERYEVENTS_REPLY);
        EXPECT_EQ(r[0].status, END_OF_WINDOW) << k.name;
        ASSERT_TRUE(waitQueriesGone());
    }
    EXPECT_TRUE(waitQueriesGone());
}

// Pushes stay within the byte cap however large the batch: a batch of 1000 over entries of
// about 100 kB each is split, and nothing is lost.
TEST_F(HistoryWorld, LargeEntriesAreSplitIntoPushesUnderTheCap) {
    const std::u16string big(100000, u'x');
    for (int k = 0; k < 60; ++k) {
        Entry x;
        Entry::event(x, T0 + u64(k) * 0x20000);
        x.text(ALE_F_MESSAGE, big);
        ASSERT_EQ(store_->logEvent(ALE_EVT, x.e, nullptr, false), S_OK);
    }
    FakeConnection c;
    walk(QueryEvents(ALE_ID, 0, 0, 0, 0, false, 1000, 1000), c);
    ASSERT_TRUE(waitFinal(c));
    u32 total = 0, pushes = 0;
    for (const std::string& s : host_.sentTo(c.r())) {
        EXPECT_LE(s.size(), ALE_MAX_PUSH_BYTES + 18);
        AleReply r;
        ASSERT_TRUE(ParseAleReply(s, r));
        if (r.code == QUERYEVENTS_PUSH) {
            ++pushes;
            total += r.count;
            for (auto& b : r.blobs) EXPECT_EQ(b.message.size(), big.size());
        }
    }
    EXPECT_EQ(total, 60u);
    EXPECT_GT(pushes, 1u);
}

// SUBSCRIBEHISTORY byte for byte: the stored entry in a history push (95), no reply of its
// own at the normal end, then what is logged afterwards in a live push (97).
TEST_F(HistoryWorld, SubscribeHistoryBytes) {
    AleHandle h0 = 0;
    ASSERT_EQ(event(T0, {u"A"}, &h0), S_OK);
    FakeConnection c;
    walk(SubscribeHistory(ALE_ID, 5, 6, 0, 10, 100), c);
    ASSERT_TRUE(waitQueriesGone());
    const u64 t1 = T0 + 0x40000;
    FakeConnection logger;
    walk(AleRequestBuilder(0x99).logEvents({EventEntry(t1, u"A")}).bytes(), logger);
    store_->waitLoggerIdle();
    tick();
    const auto sent = host_.sentTo(c.r());
    ASSERT_EQ(sent.size(), 2u);
    Bytes history;
    history.u32v(ALE_ID).u8v(95).u8v(0).u32v(5).u32v(6).u32v(1).raw(EventBlobBytes(h0, T0));
    EXPECT_EQ(sent[0], history.b);
    AleReply live;
    ASSERT_TRUE(ParseAleReply(sent[1], live));
    ASSERT_EQ(live.blobs.size(), 1u);
    EXPECT_EQ(CoarseTime(live.blobs[0].handle), CoarseTime(t1));
    Bytes want;
    want.u32v(ALE_ID).u8v(97).u8v(0).u32v(5).u32v(6).u32v(1).raw(EventBlobBytes(live.blobs[0].handle, t1));
    EXPECT_EQ(sent[1], want.b);
}

// A running query never waits for the server lock: with the lock held elsewhere it walks,
// pushes and ends; only its retirement waits for the lock.
TEST_F(HistoryWorld, TheServerLockIsTakenOnlyToRetire) {
    for (int k = 0; k < 2000; ++k) ASSERT_EQ(event(T0 + u64(k) * 0x10000), S_OK);
    FakeConnection c;
    walk(QueryEvents(ALE_ID, 0, 0, 0, 0, false, 50, 100), c);
    wxos::WaitForSingleObject(lock_, wxos::INFINITE);
    const bool ended = waitFinal(c);
    const size_t whileHeld = store_->queryCount();
    wxos::SetEvent(lock_);
    ASSERT_TRUE(ended);
    EXPECT_EQ(whileHeld, 1u);
    EXPECT_TRUE(waitQueriesGone());
    u32 total = 0;
    for (const AleReply& r : replies(c)) total += r.count;
    EXPECT_EQ(total, 2000u);
}

// A query with a filter delivers only what passes it, and the batch size 0 counts as 1.
TEST_F(HistoryWorld, FilterAndBatchSizeZero) {
    AleHandle h = 0;
    ASSERT_EQ(set(T0, 150, &h), S_OK);
    ASSERT_EQ(event(T0 + 0x20000), S_OK);
    ASSERT_EQ(reset(h, T0 + 0x40000), S_OK);
    EventFilterSpec alarms;
    alarms.flags = 0x2;
    FakeConnection c;
    walk(QueryEvents(ALE_ID, 0, 0, 0, 0, false, 0, 1000, alarms), c);
    ASSERT_TRUE(waitFinal(c));
    const auto r = replies(c);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].count, 1u);
    EXPECT_EQ(r[0].blobs[0].code, ALE_AL_SET);
    EXPECT_EQ(r[1].blobs[0].code, ALE_AL_RESET);
    EXPECT_EQ(r[1].blobs[0].handle, h);
    EXPECT_EQ(r[2].status, END_OF_WINDOW);
}

// History then live while a logger keeps logging: each client receives every transition
// stored from its start on exactly once, history pushes (95) before live pushes (97).
struct Client {
    FakeConnection conn;
    u32 a = 0;
    u64 start = 0;
};

void CheckClient(HistoryWorld& w, Client& c, const std::set<std::pair<u8, u64>>& logged) {
    std::multiset<std::pair<u8, u64>> got;
    bool live = false;
    for (const AleReply& r : w.replies(c.conn)) {
        ASSERT_NE(r.code, SUBSCRIBEHISTORY_REPLY) << "the history failed: " << std::hex << r.status;
        ASSERT_TRUE(r.code == SUBSCRIBEHISTORY_PUSH || r.code == SUBSCRIBEHISTORY_LIVE_PUSH) << int(r.code);
        EXPECT_EQ(r.a, c.a);
        if (r.code == SUBSCRIBEHISTORY_LIVE_PUSH) live = true;
        if (r.code == SUBSCRIBEHISTORY_PUSH) {
            ASSERT_FALSE(live) << "a history push after a live one";
        }
        for (auto& b : r.blobs) got.insert({b.code, TransitionTime(b)});
    }
    std::multiset<std::pair<u8, u64>> want;
    for (auto& p : logged)
        if (p.second >= c.start) want.insert(p);
    EXPECT_EQ(got.size(), want.size()) << "client " << c.a;
    EXPECT_TRUE(got == want) << "client " << c.a;
}

TEST_F(HistoryWorld, SubscribeHistoryDeliversEveryTransitionOnceAcrossTheSwitch) {
    constexpr int BATCHES = 400, PER_BATCH = 10, CLIENTS = 20;
    std::vector<Client> clients(CLIENTS);
    std::set<std::pair<u8, u64>> logged;  // (code, time)
    std::atomic<int> done{0};
    // A few hundred entries before anyone joins.
    FakeConnection logger;
    u64 t = T0;
    u32 id = 1;
    auto batch = [&]() {
        std::vector<std::string> entries;
        for (int i = 0; i < PER_BATCH; ++i) {
            t += 0x10000;
            if (i % 3 == 0) {
                entries.push_back(SetEntry(t, 100, u"Plant", id, 0));
                logged.insert({ALE_AL_SET, t});
            } else if (i % 3 == 1) {
                entries.push_back(ResetEntry(t, id, 0));
                logged.insert({ALE_AL_RESET, t});
                ++id;
            } else {
                entries.push_back(EventEntry(t, u"Plant"));
                logged.insert({ALE_EVT, t});
            }
        }
        walk(AleRequestBuilder(0x1000).logEvents(entries).bytes(), logger);
    };
    for (int k = 0; k < 30; ++k) batch();
    std::thread writer([&] {
        for (int k = 0; k < BATCHES; ++k) {
            batch();
            done = k + 1;
            if (k % 50 == 49) store_->waitLoggerIdle();
        }
    });
    std::mt19937 rng(15);
    for (int i = 0; i < CLIENTS; ++i) {
        const int at = int(rng() % BATCHES);
        while (done < at) std::this_thread::yield();
        clients[i].a = u32(i + 1);
        // From a little before the newest transition stored now, or from the beginning.
        // The logger lags behind the queue by at most 50 batches (the writer waits for it
        // every 50), so a start 50 batches back lies before everything stored after the join.
        const int stored = std::max(0, 30 + at - 50);
        clients[i].start = i % 4 == 0 ? 0 : T0 + u64(stored) * PER_BATCH * 0x10000 - u64(rng() % 200) * 0x10000;
        walk(SubscribeHistory(0x2000, clients[i].a, 0, clients[i].start, 7, 100), clients[i].conn);
        if (i % 2 == 0) tick();
    }
    writer.join();
    store_->waitLoggerIdle();
    ASSERT_TRUE(waitQueriesGone());
    tick();  // the rest of every live part
    for (Client& c : clients) CheckClient(*this, c, logged);
}

// UNSUBSCRIBEEVENTS of the live part while its history runs: the history ends with 94 and
// 0x8ABC0005 (or had already handed over), nothing is sent to the live part afterwards,
// and nothing touches freed memory (the sanitizer builds run this).
//
// Most rounds unsubscribe after a random pause. The held rounds make sure some history is
// still running: with the server lock held, a query over an empty window goes in before
// the history. The query thread finishes it in its next cycle and then waits for the
// server lock to retire it, so the history gets at most that one cycle (a few of its 2000
// entries) before the unsubscribe.
TEST_F(HistoryWorld, UnsubscribeDuringTheHistoryEndsItSafely) {
    constexpr int RANDOM_ROUNDS = 40, HELD_ROUNDS = 4;
    for (int k = 0; k < 2000; ++k) ASSERT_EQ(event(T0 + u64(k) * 0x10000), S_OK);
    std::mt19937 rng(3);
    int ended = 0;
    for (int round = 0; round < RANDOM_ROUNDS + HELD_ROUNDS; ++round) {
        const bool held = round >= RANDOM_ROUNDS;
        // Connections are told apart by address, which the next round reuses.
        host_.clear();
        FakeConnection c, other;
        if (held) {
            wxos::WaitForSingleObject(lock_, wxos::INFINITE);
            walkLocked(QueryEvents(0x3000, 9, 0, 2, 1, false, 50, 100), other);  // ends before it starts
            walkLocked(SubscribeHistory(0x3000, 1, 2, 0, 50, 100), c);
            walkLocked(AleRequestBuilder(0x3000).unsubscribe(1, 2).bytes(), c);
            wxos::SetEvent(lock_);
        } else {
            walk(SubscribeHistory(0x3000, 1, 2, 0, 50, 100), c);
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
            walk(AleRequestBuilder(0x3000).unsubscribe(1, 2).bytes(), c);
        }
        ASSERT_TRUE(waitQueriesGone());
        const size_t after = host_.sentTo(c.r()).size();
        bool finalSeen = false;
        for (const AleReply& r : replies(c)) {
            EXPECT_NE(r.code, SUBSCRIBEHISTORY_LIVE_PUSH);  // nothing was logged meanwhile
            if (r.code == SUBSCRIBEHISTORY_REPLY) {
                EXPECT_EQ(r.status, 0x8ABC0005u);
                finalSeen = true;
            }
        }
        if (held) {
            EXPECT_TRUE(finalSeen) << "round " << round;
        }
        ended += finalSeen;
        FakeConnection logger;
        walk(AleRequestBuilder(0x5000).logEvents({EventEntry(T0 + 0x100000000ull + u64(round) * 0x10000, u"A")}).bytes(),
             logger);
        store_->waitLoggerIdle();
        tick();
        EXPECT_EQ(host_.sentTo(c.r()).size(), after) << "something went to the unsubscribed live part";
        EXPECT_EQ(host_.timerCount(), 0u);
    }
    EXPECT_GE(ended, HELD_ROUNDS);
}

// The connection goes away while its history queries run: they are removed at once, and
// nothing more reaches it.
TEST_F(HistoryWorld, DropQueriesDuringTheHistory) {
    for (int k = 0; k < 2000; ++k) ASSERT_EQ(event(T0 + u64(k) * 0x10000), S_OK);
    for (int round = 0; round < 20; ++round) {
        FakeConnection c, other;
        walk(QueryEvents(0x4000, 1, 0, 0, 0, round % 2 == 1, 20, 100), c);
        walk(QueryEvents(0x4000, 2, 0, 0, 0, false, 20, 100), c);
        walk(QueryEvents(0x4000, 3, 0, T0 + 1990 * 0x10000ull, 0, false, 20, 100), other);
        std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
        store_->DropQueries(c.r());
        store_->waitSendsIdle();
        const size_t after = host_.sentTo(c.r()).size();
        ASSERT_TRUE(waitFinal(other));
        ASSERT_TRUE(waitQueriesGone());
        tick();
        EXPECT_EQ(host_.sentTo(c.r()).size(), after);
        const auto r = replies(other);
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(r.back().status, END_OF_WINDOW);
        host_.clear();
    }
}

}  // namespace
