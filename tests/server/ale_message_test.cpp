// Request 87 through the server's receiver: the immediate reply, live pushes from the
// logger thread and from the update timer, and a connection that goes away.
#include <gtest/gtest.h>

#include "events/quorlan_events.h"
#include "tests/events/ale_request_builder.h"
#include "tests/server/database_fixture.h"
#include "tests/support/wait_until.h"

namespace dbtest {
namespace {

using aletest::AleReply;
using aletest::AleRequestBuilder;

class AleMessage : public DatabaseServer {
protected:
    // Returns just the immediate replies to this request. Pushes arrive later from other threads
    // and are collected with take().
    std::vector<Bytes> ale(Conn& c, const AleRequestBuilder& b) {
        return c.send(Bytes(b.bytes().begin(), b.bytes().end()));
    }
    // Waits (bounded) until the connection has received n messages and takes them.
    std::vector<AleReply> take(Conn& c, size_t n) {
        // A timeout is recorded as a failure but does not stop the helper, which then returns what
        // has arrived. Callers check the size before they index.
        EXPECT_TRUE(wxtest::WaitUntil(
            [&] {
                // Server threads append to the sent list while this one polls it, so even reading
                // its size needs the lock.
                std::lock_guard<std::mutex> g(c.socket.lock);
                return c.socket.sent.size() >= n;
            },
            30000));
        std::vector<AleReply> out;
        for (const Bytes& b : c.socket.take()) {
            AleReply r;
            EXPECT_TRUE(aletest::ParseAleReply(std::string(b.begin(), b.end()), r));
            out.push_back(r);
        }
        return out;
    }
    static constexpr u64 T = 0x01DA000100000000ull;
};

TEST_F(AleMessage, AnsweredAtOnceWithTheBareReplyWhateverTheSubRecords) {
    Conn& c = opened();
    struct Case {
        const char* what;
        Bytes message;
    } cases[] = {
        {"no ALE id", Header(0x51, 87, c.server)},
        {"no sub-records", [&] {
             Bytes b = Header(0x52, 87, c.server);
             Put32(b, 7);
             return b;
         }()},
        {"an unknown sub-code", [&] {
             Bytes b = Header(0x53, 87, c.server);
             Put32(b, 7);
             b.push_back(200);
             b.push_back(1);
             return b;
         }()},
    };
    for (const Case& k : cases) {
        const u32 id = Get32(k.message, 0);
        // The reply is the request's id in four bytes, the code 88, one above the request's 87,
        // and a zero result. The ids here fit in one byte, so the other three are 0.
        EXPECT_EQ(c.send(k.message), (std::vector<Bytes>{Bytes{u8(id), 0, 0, 0, 88, 0}})) << k.what;
    }
}

TEST_F(AleMessage, LiveSubscriberReceivesWhatAnotherConnectionLogs) {
    Conn& watcher = opened();
    Conn& logger = opened();
    // Subscribes with a batch size of 1, so the two entries logged below arrive as two pushes and
    // do not wait for each other.
    auto w = ale(watcher, AleRequestBuilder(5, 0x61, watcher.server).subscribe(1, 2, 1, 1000));
    EXPECT_EQ(w, (std::vector<Bytes>{Bytes{0x61, 0, 0, 0, 88, 0}}));
    auto l = ale(logger, AleRequestBuilder(9, 0x62, logger.server)
                             .logEvents({aletest::SetEntry(T, 100, u"Plant", 1, 1), aletest::EventEntry(T + 1, u"Plant")}));
    EXPECT_EQ(l, (std::vector<Bytes>{Bytes{0x62, 0, 0, 0, 88, 0}}));
    auto pushes = take(watcher, 2);
    ASSERT_EQ(pushes.size(), 2u);
    EXPECT_EQ(pushes[0].code, SUBSCRIBEEVENTS_PUSH);
    // A push carries the subscriber's ALE id, 5, not the 9 of the connection that logged the
    // event.
    EXPECT_EQ(pushes[0].aleId, 5u);
    EXPECT_EQ(pushes[0].a, 1u);
    EXPECT_EQ(pushes[0].blobs.at(0).code, ALE_AL_SET);
    EXPECT_EQ(pushes[1].blobs.at(0).code, ALE_EVT);
    // Partial batches leave at the subscription's period, through the update timer.
    Conn& batched = opened();
    // One event never fills a batch of 50, so only the timer can send it. Events logged before
    // this subscription are not delivered to it, hence the count of 1.
    ale(batched, AleRequestBuilder(6, 0x63, batched.server).subscribe(0, 0, 50, 100));
    ale(logger, AleRequestBuilder(9, 0x64, logger.server).logEvents({aletest::EventEntry(T + 2, u"Plant")}));
    auto timed = take(batched, 1);
    ASSERT_EQ(timed.size(), 1u);
    EXPECT_EQ(timed[0].code, SUBSCRIBEEVENTS_PUSH);
    EXPECT_EQ(timed[0].count, 1u);
}

TEST_F(AleMessage, ConnectionThatGoesHasItsAlarmsResetAndItsSubscriptionsRemoved) {
    Conn& watcher = opened();
    Conn& logger = opened();
    // The watcher subscribes before the logger logs anything, so it sees the whole sequence from
    // the first set.
    ale(watcher, AleRequestBuilder(5, 1, watcher.server).subscribe(0, 0, 1, 1000));
    ale(logger, AleRequestBuilder(9, 2, logger.server)
                    .subscribe(0, 0, 1, 1000)
                    .logEvents({aletest::SetEntry(T, 100, u"Plant", 1, 1), aletest::SetEntry(T + 1, 100, u"Plant", 2, 2)})
                    .logEvents({aletest::ResetEntry(T + 2, 2, 2)}));
    EXPECT_EQ(take(watcher, 3).size(), 3u);  // set, set, reset
    QuorlanServer* s = server();
    ASSERT_NE(s, nullptr);
    // Two alarms were set and one was reset, so one link is left. It is polled because the logging
    // finishes after the immediate reply.
    EXPECT_TRUE(wxtest::WaitUntil([&] { return s->Events()->alarmLinkCount() == 1; }, 30000));
    logger.gone();
    // The three earlier messages were already taken, so this waits for a new one: the reset of the
    // alarm the logger left active. The other alarm must not be reset twice.
    auto resets = take(watcher, 1);
    ASSERT_EQ(resets.size(), 1u);
    ASSERT_EQ(resets[0].blobs.size(), 1u);
    EXPECT_EQ(resets[0].blobs[0].code, ALE_AL_RESET);
    EXPECT_EQ(resets[0].blobs[0].flags, 0x1000Bu);
    EXPECT_EQ(s->Events()->alarmLinkCount(), 0u);
    // One subscription is left, the watcher's.
    EXPECT_EQ(s->Events()->filterGroupCount(), 1u);
}

}  // namespace
}  // namespace dbtest
