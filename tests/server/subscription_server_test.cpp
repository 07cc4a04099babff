// Subscriptions through the database server object, with its real update timer thread:
// pushes reach each subscriber under its own cookie, and a connection's release of the
// trace or its loss ends that connection's subscriptions and nobody else's.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "server/protocol.h"
#include "server/quorlan_receiver.h"
#include "server/quorlan_server.h"
#include "server/server_registry.h"
#include "server/update_timer.h"
#include "tests/server/database_fixture.h"
#include "tests/server/fake_socket.h"
#include "tests/storage/storage_fixtures.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace {

using storagetest::Bytes;
using Message = std::vector<u8>;

// A connection whose replies are told apart from the timer's pushes.
struct Conn : dbtest::Conn {
    std::vector<Message> received;  // everything taken from the socket so far

    Message ask(const Message& m) {
        SerialBuffer b = MakeMessage(m);
        receiver->Receive(&b);
        // Pushes of the timer may arrive beside the reply: they are kept apart.
        std::vector<Message> got;
        for (auto& m : socket.take()) {
            if (m.size() > 6 && m[4] == quorlan::SUBSCRIPTION_UPDATE)
                received.push_back(m);
            else
                got.push_back(m);
        }
        EXPECT_EQ(got.size(), 1u);
        return got.empty() ? Message{} : got.back();
    }
    // The pushes under cookie received so far.
    size_t pushes(u32 cookie) {
        for (auto& m : socket.take()) received.push_back(m);
        size_t n = 0;
        for (const Message& m : received)
            if (m.size() > 6 && m[4] == quorlan::SUBSCRIPTION_UPDATE && quorlan::ReadU32(m.data()) == cookie) ++n;
        return n;
    }
};

class SubscriptionServer : public dbtest::PublisherFixture<Conn> {
protected:
    Conn& opened() {
        Conn& c = connect();
        const Message reply = c.ask(openRequest(folder));
        EXPECT_EQ(reply.size(), 10u);
        server = quorlan::ReadU32(reply.data() + 6);
        return c;
    }
    // NEWTRACE of the one trace of these tests; returns its handle.
    u32 newTrace(Conn& c, u8 writer) {
        const std::string name = "\\\\M\\P.V";
        Bytes b;
        b.u32_(7).u8_(7).u32_(server).u32_(0x100).u8_(static_cast<u8>(name.size() << 3)).raw(name.data(), name.size());
        b.u8_(0).u8_(writer);
        const Message reply = c.ask(b.v);
        EXPECT_EQ(reply.size(), 12u);
        return quorlan::ReadU32(reply.data() + 6);
    }
    Message traceRequest(u8 code, const std::vector<u8>& payload = {}) {
        return Bytes().u32_(9).u8_(code).u32_(server).u32_(trace).raw(payload.data(), payload.size()).v;
    }
    // One record on the live page (the first WRITE also starts it).
    void writeRecord(Conn& writer, u16 count, i64 time) {
        const u16 at = static_cast<u16>(64 + 20 * (count - 1));
        Bytes w;
        w.u8_(0x83);
        const std::vector<u8> record = storagetest::recordFixture(20, static_cast<u8>(count));
        w.u16_(at).u16_(20).raw(record.data(), record.size());
        w.u16_(8).u16_(4).u32_(static_cast<u32>(at + 20));
        w.u16_(34).u16_(20).u16_(count).i64_(100).u16_(0).i64_(time);
        ASSERT_EQ(writer.ask(traceRequest(quorlan::WRITE_REQUEST, w.v)), (Bytes().u32_(9).u8_(28).u8_(0).v));
    }
    Message subscribe(u32 cookie, u32 period) {
        return traceRequest(quorlan::SUBSCRIBE_REQUEST, Bytes().u32_(cookie).u32_(0).u32_(0).u16_(0).u32_(period).u32_(0).v);
    }
    QuorlanServer* object() { return registry->FindServer(std::u16string(folder.begin(), folder.end()).c_str()); }
    size_t timerEntries() {
        QuorlanServer* s = object();
        s->Lock();
        quorlan::UpdateTimer* t = s->UpdateTimerIfAny();
        const size_t n = t ? t->entryCount() : 0;
        s->Unlock();
        return n;
    }
    bool timerExists() {
        QuorlanServer* s = object();
        s->Lock();
        const bool exists = s->UpdateTimerIfAny() != nullptr;
        s->Unlock();
        return exists;
    }

    u32 server = 0;
    u32 trace = 0;
};

TEST_F(SubscriptionServer, EachConnectionEndsOnlyItsOwnSubscriptions) {
    Conn& w = opened();
    Conn& b = opened();
    Conn& c = opened();
    trace = newTrace(w, 1);
    ASSERT_EQ(newTrace(b, 0), trace);
    ASSERT_EQ(newTrace(c, 0), trace);
    writeRecord(w, 1, 100);

    const Message first = b.ask(subscribe(0xB0B, 100));
    ASSERT_GT(first.size(), 6u);
    EXPECT_EQ(first[4], 18);
    EXPECT_EQ(c.ask(subscribe(0xC0C, 200))[4], 18);
    EXPECT_EQ(c.ask(subscribe(0xC0D, 300))[4], 18);
    EXPECT_EQ(timerEntries(), 3u);
    ASSERT_TRUE(wxtest::WaitUntil([&] { return b.pushes(0xB0B) >= 1 && c.pushes(0xC0C) >= 1 && c.pushes(0xC0D) >= 1; }, 30000));

    // Nothing new: no more pushes; a new record: one push to each.
    const size_t before = b.pushes(0xB0B);
    writeRecord(w, 2, 110);
    ASSERT_TRUE(wxtest::WaitUntil([&] { return b.pushes(0xB0B) > before && c.pushes(0xC0D) >= 2; }, 30000));

    // Connection c goes away: both of its subscriptions end, b's stays and keeps receiving.
    c.gone();
    EXPECT_EQ(timerEntries(), 1u);
    const size_t beforeThird = b.pushes(0xB0B);
    writeRecord(w, 3, 120);
    ASSERT_TRUE(wxtest::WaitUntil([&] { return b.pushes(0xB0B) > beforeThird; }, 30000));

    // RELEASETRACE ends b's subscription; with none left the timer goes.
    EXPECT_EQ(b.ask(Bytes().u32_(5).u8_(55).u32_(server).u32_(trace).v), (Bytes().u32_(5).u8_(56).u8_(0).v));
    EXPECT_FALSE(timerExists());

    // UNSUBSCRIBE ends one subscription per request.
    Conn& d = opened();
    ASSERT_EQ(newTrace(d, 0), trace);
    d.ask(subscribe(1, 100));
    d.ask(subscribe(2, 100));
    EXPECT_EQ(timerEntries(), 2u);
    EXPECT_EQ(d.ask(traceRequest(quorlan::UNSUBSCRIBE_REQUEST)), (Bytes().u32_(9).u8_(84).u8_(0).v));
    EXPECT_EQ(timerEntries(), 1u);
    EXPECT_EQ(d.ask(traceRequest(quorlan::UNSUBSCRIBE_REQUEST)), (Bytes().u32_(9).u8_(84).u8_(0).v));
    EXPECT_FALSE(timerExists());
}

TEST_F(SubscriptionServer, ClosingWithLiveSubscriptionsStopsTheTimer) {
    // The writer subscribes too, then every connection goes while the timer runs.
    for (int round = 0; round < 3; ++round) {
        Conn& w = opened();
        Conn& r = opened();
        trace = newTrace(w, 1);
        newTrace(r, 0);
        writeRecord(w, 1, 100);
        w.ask(subscribe(0xAA, 100));
        r.ask(subscribe(0xBB, 100));
        ASSERT_TRUE(wxtest::WaitUntil([&] { return r.pushes(0xBB) >= 1; }, 30000));
        w.gone();
        r.gone();
        EXPECT_EQ(registry->Count(), 0u);
    }
}

}  // namespace
