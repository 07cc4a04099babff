#include "platform/msglink/link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "platform/msglink/listener.h"
#include "platform/msglink/nuvra.h"
#include "platform/msglink/settings.h"
#include "tests/platform/msglink/link_fixtures.h"
#include "tests/platform/msglink/test_net.h"

namespace msglink {
namespace {

TEST(Link, SynchronousRoundTripsKeepMessageBoundaries) {
    Pair p;
    const size_t sizes[] = {0, 1, 4096, 1u << 20};
    for (int round = 0; round < 3; ++round)
        for (size_t n : sizes) {
            Bytes msg = pattern(n, u8(round));
            ASSERT_EQ(p.client->send(msg.data(), msg.size(), -1), S_OK);
            Bytes got;
            ASSERT_EQ(p.server->receive(got, 10000), S_OK);
            EXPECT_EQ(got, msg) << n;
        }
}

TEST(Link, WireFormatIsLengthThenBytes) {
    Acceptor a;
    std::shared_ptr<Link> client;
    ASSERT_EQ(Link::connect(nettest::Loopback(), a.port(), 5000, &client), S_OK);
    int fd = a.next();
    const u8 msg[] = {0xAA, 0xBB, 0xCC};
    ASSERT_EQ(client->send(msg, 3, -1), S_OK);
    u8 raw[7] = {};
    size_t have = 0;
    while (have < 7) {
        ssize_t r = ::recv(fd, raw + have, 7 - have, 0);
        ASSERT_GT(r, 0);
        have += size_t(r);
    }
    const u8 expect[7] = {3, 0, 0, 0, 0xAA, 0xBB, 0xCC};
    EXPECT_EQ(0, memcmp(raw, expect, 7));
    // A frame written by hand arrives as one message.
    const u8 reply[] = {2, 0, 0, 0, 'o', 'k'};
    ASSERT_EQ(::send(fd, reply, sizeof reply, 0), ssize_t(sizeof reply));
    Bytes got;
    ASSERT_EQ(client->receive(got, 5000), S_OK);
    EXPECT_EQ(got, (Bytes{'o', 'k'}));
    ::close(fd);
}

TEST(Link, ReceiveTimeOutKeepsAHalfArrivedFrame) {
    Acceptor a;
    std::shared_ptr<Link> client;
    ASSERT_EQ(Link::connect(nettest::Loopback(), a.port(), 5000, &client), S_OK);
    int fd = a.next();
    const u8 first[] = {5, 0, 0, 0, 'a', 'b'};
    ASSERT_EQ(::send(fd, first, sizeof first, 0), ssize_t(sizeof first));
    Bytes got;
    EXPECT_EQ(client->receive(got, 100), NUVRA_E_TIMEOUT);
    EXPECT_FALSE(client->isClosed());
    const u8 rest[] = {'c', 'd', 'e'};
    ASSERT_EQ(::send(fd, rest, sizeof rest, 0), ssize_t(sizeof rest));
    ASSERT_EQ(client->receive(got, 5000), S_OK);
    EXPECT_EQ(got, (Bytes{'a', 'b', 'c', 'd', 'e'}));
    ::close(fd);
    EXPECT_EQ(client->receive(got, 5000), NUVRA_E_CLOSED);
}

// A receive sleeps in the read itself, in slices of the socket's receive time-out: a wait
// longer than a slice still ends with the frame, a wait without limit after waits with one
// is not cut short, and a zero time-out only takes what is there.
TEST(Link, ReceiveWaitsAsLongAsItsTimeOutWhateverCameBefore) {
    Acceptor a;
    std::shared_ptr<Link> client;
    ASSERT_EQ(Link::connect(nettest::Loopback(), a.port(), 5000, &client), S_OK);
    const int fd = a.next();
    Bytes got;
    // Nothing there: a zero time-out returns at once, the connection stays.
    EXPECT_EQ(client->receive(got, 0), NUVRA_E_TIMEOUT);
    EXPECT_EQ(client->receive(got, 30), NUVRA_E_TIMEOUT);
    const struct {
        const char* what;
        i32 timeoutMs;
        int delayMs;  // before the peer sends the frame
    } cases[] = {
        {"limit of several slices", 30000, 1300},
        {"no limit, after a wait with one", -1, 1300},
        {"short limit after no limit", 30000, 0},
        {"no limit again", -1, 700},
    };
    u8 n = 0;
    for (const auto& c : cases) {
        const u8 frame[] = {1, 0, 0, 0, ++n};
        std::thread peer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.delayMs));
            ::send(fd, frame, sizeof frame, MSG_NOSIGNAL);
        });
        EXPECT_EQ(client->receive(got, c.timeoutMs), S_OK) << c.what;
        peer.join();
        EXPECT_EQ(got, (Bytes{n})) << c.what;
    }
    // A zero time-out takes a frame that is there.
    const u8 last[] = {1, 0, 0, 0, 'z'};
    ASSERT_EQ(::send(fd, last, sizeof last, MSG_NOSIGNAL), ssize_t(sizeof last));
    HRESULT hr = NUVRA_E_TIMEOUT;
    for (int i = 0; i < 20000 && hr == NUVRA_E_TIMEOUT; ++i) {
        hr = client->receive(got, 0);
        if (hr == NUVRA_E_TIMEOUT) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(got, (Bytes{'z'}));
    EXPECT_FALSE(client->isClosed());
    ::close(fd);
    EXPECT_EQ(client->receive(got, 5000), NUVRA_E_CLOSED);
}

TEST(Link, ReaderDeliversEveryFrameThenGoneOnce) {
    Pair p;
    Recorder rec;
    rec.attach(*p.server);
    for (int i = 0; i < 1000; ++i) {
        Bytes msg = pattern(size_t(i % 50), u8(i));
        ASSERT_EQ(p.client->send(msg.data(), msg.size(), -1), S_OK);
    }
    ASSERT_TRUE(rec.waitFrames(1000));
    p.client->close();
    ASSERT_TRUE(rec.waitGone());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> g(rec.lock);
    EXPECT_EQ(rec.goneCalls, 1);
    EXPECT_FALSE(rec.frameAfterGone);
    EXPECT_EQ(rec.why, S_OK);  // the peer closed in order
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(rec.frames[size_t(i)], pattern(size_t(i % 50), u8(i))) << i;
    // The connection is gone: sending fails and does not crash.
    u8 b = 1;
    EXPECT_EQ(p.server->send(&b, 1, -1), NUVRA_E_CLOSED);
}

TEST(Link, EightThreadsSendingNeverTearFrames) {
    Pair p;
    Recorder rec;
    rec.attach(*p.server);
    constexpr int THREADS = 8, EACH = 200;
    std::vector<std::thread> senders;
    for (int t = 0; t < THREADS; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) {
                // Each frame is its sender's number repeated, in sizes up to 64 KiB.
                Bytes msg(size_t(1 + (i * 977) % 65536), u8(t));
                EXPECT_EQ(p.client->send(msg.data(), msg.size(), -1), S_OK);
            }
        });
    for (auto& s : senders) s.join();
    ASSERT_TRUE(rec.waitFrames(THREADS * EACH));
    std::lock_guard<std::mutex> g(rec.lock);
    int perThread[THREADS] = {};
    for (const auto& f : rec.frames) {
        ASSERT_FALSE(f.empty());
        for (u8 b : f) ASSERT_EQ(b, f[0]);
        ++perThread[f[0]];
    }
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(perThread[t], EACH);
}

// A peer that writes by hand: a header claiming 4 GiB closes only that connection.
TEST(Link, OversizedOrTruncatedFrameClosesOnlyThatConnection) {
    struct Case {
        const char* what;
        Bytes bytes;
        HRESULT why;
    } cases[] = {
        {"4 GiB header", {0xFF, 0xFF, 0xFF, 0xFF}, NUVRA_E_TOOBIG},
        {"one above the limit", {0x01, 0x00, 0x00, 0x04}, NUVRA_E_TOOBIG},
        {"body cut short", {10, 0, 0, 0, 'a', 'b'}, NUVRA_E_TRUNCATED},
        {"header cut short", {10, 0}, NUVRA_E_TRUNCATED},
    };
    Acceptor a;
    std::shared_ptr<Link> bystander;
    ASSERT_EQ(Link::connect(nettest::Loopback(), a.port(), 5000, &bystander), S_OK);
    auto bystanderServer = Link::adopt(a.next());
    Recorder bystanderRec;
    bystanderRec.attach(*bystanderServer);
    for (const auto& c : cases) {
        int raw = nettest::ConnectRaw(a.port());
        ASSERT_GE(raw, 0);
        auto rawServer = Link::adopt(a.next());
        Recorder rawRec;
        rawRec.attach(*rawServer);
        ASSERT_EQ(::send(raw, c.bytes.data(), c.bytes.size(), 0), ssize_t(c.bytes.size()));
        if (c.why == NUVRA_E_TRUNCATED) ::shutdown(raw, SHUT_WR);
        ASSERT_TRUE(rawRec.waitGone()) << c.what;
        EXPECT_EQ(rawRec.why, c.why) << c.what;
        EXPECT_TRUE(rawRec.frames.empty()) << c.what;
        ::close(raw);
    }
    // The other connection carries on.
    const u8 msg[] = {42};
    ASSERT_EQ(bystander->send(msg, 1, -1), S_OK);
    ASSERT_TRUE(bystanderRec.waitFrames(1));
    {
        // Its reader thread is still running; the close below makes it write goneCalls.
        std::lock_guard<std::mutex> g(bystanderRec.lock);
        EXPECT_EQ(bystanderRec.goneCalls, 0);
    }
    bystander->close();
    bystanderRec.waitGone();
}

// Peak resident memory of this process, in KiB.
long peakKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// A header may claim any size up to the limit; storage follows the bytes that really arrive,
// so a peer cannot make the receiver reserve gigabytes with four bytes.
TEST(Link, ClaimedFrameSizeAllocatesOnlyWhatArrives) {
    SetFrameLimit(0xFFFFFFFFu);  // even 4 GiB is allowed through the limit
    Acceptor a;
    int raw = nettest::ConnectRaw(a.port());
    ASSERT_GE(raw, 0);
    auto server = Link::adopt(a.next());
    Recorder rec;
    const long before = peakKiB();
    rec.attach(*server);
    Bytes bytes(4 + 65536, 0x33);
    bytes[0] = bytes[1] = bytes[2] = bytes[3] = 0xFF;
    ASSERT_EQ(::send(raw, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    ::shutdown(raw, SHUT_WR);
    ASSERT_TRUE(rec.waitGone());
    EXPECT_EQ(rec.why, NUVRA_E_TRUNCATED);
    EXPECT_TRUE(rec.frames.empty());
    EXPECT_LT(peakKiB() - before, 64 * 1024) << "the claimed size was reserved";
    ::close(raw);
    SetFrameLimit(0);
}

TEST(Link, SendAboveTheLimitIsRefusedWithoutSending) {
    SetFrameLimit(1000);
    Pair p;
    Bytes big(1001, 1), fits(1000, 2);
    EXPECT_EQ(p.client->send(big.data(), big.size(), -1), NUVRA_E_TOOBIG);
    ASSERT_EQ(p.client->send(fits.data(), fits.size(), -1), S_OK);
    Bytes got;
    ASSERT_EQ(p.server->receive(got, 5000), S_OK);
    EXPECT_EQ(got, fits);
    SetFrameLimit(0);
}

TEST(Link, PeerThatStopsReadingIsCutOffAfterTheDeadPeerLimit) {
    SetDeadPeerLimitMs(300);
    Pair p;  // the server side never reads
    Bytes chunk(1u << 20, 7);
    HRESULT hr = S_OK;
    i64 start = NowMs();
    for (int i = 0; i < 512 && hr == S_OK; ++i) hr = p.client->send(chunk.data(), chunk.size(), -1);
    EXPECT_EQ(hr, NUVRA_E_DEADPEER);
    EXPECT_TRUE(p.client->isClosed());
    EXPECT_LT(NowMs() - start, 60000);
    EXPECT_EQ(p.client->send(chunk.data(), 1, -1), NUVRA_E_CLOSED);
    SetDeadPeerLimitMs(0);
}

// Posting never waits for the peer: far more than the socket buffers take is handed over
// while the peer reads nothing, and once it reads, every frame arrives whole and in order,
// a blocking send made meanwhile after all of them.
TEST(Link, PostedFramesNeverWaitForThePeerAndArriveWholeInOrder) {
    Pair p;  // the client does not read until everything is posted
    constexpr int FRAMES = 64;
    for (int i = 0; i < FRAMES; ++i) {
        Bytes msg = pattern(size_t(256u << 10) + size_t(i), u8(i));
        ASSERT_EQ(p.server->post(msg.data(), msg.size()), S_OK) << i;
    }
    EXPECT_GT(p.server->waitingBytes(), 0u);
    const Bytes last = pattern(100, 0xEE);
    auto sent = std::async(std::launch::async, [&] { return p.server->send(last.data(), last.size(), -1); });
    for (int i = 0; i < FRAMES; ++i) {
        Bytes got;
        ASSERT_EQ(p.client->receive(got, 20000), S_OK) << i;
        ASSERT_EQ(got, pattern(size_t(256u << 10) + size_t(i), u8(i))) << i;
    }
    Bytes got;
    ASSERT_EQ(p.client->receive(got, 20000), S_OK);
    EXPECT_EQ(got, last);
    EXPECT_EQ(sent.get(), S_OK);
    EXPECT_EQ(p.server->waitingBytes(), 0u);
}

// A peer that stops reading is cut off, by the outgoing limit at once or by the dead-peer
// limit on the frame at the head of the queue; its connection's reader sees the end.
TEST(Link, PeerThatStopsReadingPostedFramesIsCutOff) {
    const struct Case {
        const char* what;
        u64 outgoingLimit;
        i32 deadPeerMs;
        bool byPost;  // the post that passes the limit is refused; else the writer cuts off
    } cases[] = {
        {"outgoing limit", 1u << 20, 0, true},
        {"dead-peer limit", 0, 300, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetOutgoingLimit(c.outgoingLimit);
        SetDeadPeerLimitMs(c.deadPeerMs);
        Pair p;  // the client never reads
        Recorder rec;
        rec.attach(*p.server);
        Bytes chunk(64u << 10, 5);
        HRESULT hr = S_OK;
        for (int i = 0; i < 256 && hr == S_OK; ++i) hr = p.server->post(chunk.data(), chunk.size());
        if (c.byPost) EXPECT_EQ(hr, NUVRA_E_OVERLIMIT);
        // The writer may cut off while the posts still go on under load.
        else EXPECT_TRUE(hr == S_OK || hr == NUVRA_E_CLOSED) << std::hex << hr;
        ASSERT_TRUE(rec.waitGone());
        EXPECT_TRUE(p.server->isClosed());
        EXPECT_EQ(p.server->post(chunk.data(), chunk.size()), NUVRA_E_CLOSED);
        EXPECT_EQ(p.server->waitingBytes(), 0u);
        SetOutgoingLimit(0);
        SetDeadPeerLimitMs(0);
    }
}

TEST(Link, CallerTimeOutBeforeAnyByteKeepsTheConnection) {
    Pair p;
    Bytes chunk(1u << 20, 7);
    HRESULT hr = S_OK;
    // Fill the path to the peer until a short send cannot start.
    for (int i = 0; i < 512 && hr == S_OK; ++i) hr = p.client->send(chunk.data(), chunk.size(), 50);
    ASSERT_EQ(hr, NUVRA_E_TIMEOUT);
    // Whether the last frame had begun decides whether the link stays; in either case the
    // receiving side sees only whole frames.
    if (!p.client->isClosed()) {
        Bytes got;
        ASSERT_EQ(p.server->receive(got, 5000), S_OK);
        EXPECT_EQ(got.size(), chunk.size());
    }
}

TEST(Link, ConnectToAClosedPortFails) {
    std::shared_ptr<Link> l;
    EXPECT_EQ(Link::connect(nettest::Loopback(), nettest::FreePort(), 2000, &l), NUVRA_E_CONNECT);
    EXPECT_EQ(l, nullptr);
}

// The directory takes advertisements only from its own machine.
TEST(Link, SameMachineRule) {
    struct Case {
        const char* peer;
        const char* local;
        bool same;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", true},      {"127.0.0.9", "127.0.0.2", true},
        {"127.0.0.1", "192.168.1.5", true},    {"192.168.1.5", "192.168.1.5", true},
        {"192.168.1.7", "192.168.1.5", false}, {"10.0.0.1", "127.0.0.1", false},
        {"128.0.0.1", "10.1.1.1", false},
    };
    for (const auto& c : cases) {
        in_addr peer{}, local{};
        ASSERT_EQ(inet_pton(AF_INET, c.peer, &peer), 1);
        ASSERT_EQ(inet_pton(AF_INET, c.local, &local), 1);
        EXPECT_EQ(SameMachine(peer, local), c.same) << c.peer << " " << c.local;
    }
    Pair p;
    EXPECT_TRUE(p.server->peerIsThisMachine());
    EXPECT_TRUE(p.client->peerIsThisMachine());
}

}  // namespace
}  // namespace msglink
