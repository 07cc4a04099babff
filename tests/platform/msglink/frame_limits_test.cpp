// Bounds on what unfinished frames may hold: bytes per connection, bytes over all
// connections, time, and the memory a closed connection gives back. Peers write by hand
// over real loopback sockets; the limits are set small for each test.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/msglink/frame_assembler.h"
#include "platform/msglink/link.h"
#include "platform/msglink/nuvra.h"
#include "platform/msglink/settings.h"
#include "tests/platform/msglink/link_fixtures.h"
#include "tests/platform/msglink/test_net.h"
#include "tests/support/wait_until.h"

namespace msglink {
namespace {

using wxtest::WaitUntil;

// Restores every limit a test changed.
struct Limits {
    ~Limits() {
        SetConnectionBufferLimit(0);
        SetTotalBufferLimit(0);
        SetDeadPeerLimitMs(0);
        SetFrameLimit(0);
    }
};

// A peer that writes raw bytes to a connection served by a reader thread of the layer.
struct RawPeer {
    int fd = -1;
    std::shared_ptr<Link> server;
    std::unique_ptr<Recorder> rec = std::make_unique<Recorder>();

    explicit RawPeer(Acceptor& a) {
        fd = nettest::ConnectRaw(a.port());
        EXPECT_GE(fd, 0);
        server = Link::adopt(a.next());
        rec->attach(*server);
    }
    ~RawPeer() {
        rec.reset();
        if (fd >= 0) ::close(fd);
    }
    // Writes every byte (false when the connection refused them).
    bool write(const u8* p, size_t n) const {
        while (n) {
            ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
            if (r <= 0) return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }
    bool write(const Bytes& b) const { return write(b.data(), b.size()); }
    bool header(u32 length) const {
        const u8 h[4] = {u8(length), u8(length >> 8), u8(length >> 16), u8(length >> 24)};
        return write(h, 4);
    }
    bool alive() {
        std::lock_guard<std::mutex> g(rec->lock);
        return rec->goneCalls == 0;
    }
};

Bytes framed(const Bytes& body) {
    const u32 n = static_cast<u32>(body.size());
    Bytes out(4 + body.size());
    for (int i = 0; i < 4; ++i) out[size_t(i)] = u8(n >> (8 * i));
    std::copy(body.begin(), body.end(), out.begin() + 4);
    return out;
}

TEST(FrameLimits, FrameAboveTheConnectionLimitClosesAtItsHeader) {
    Limits restore;
    SetConnectionBufferLimit(64u << 10);
    Acceptor a;
    struct Case {
        const char* what;
        u32 length;
        bool delivered;
    } cases[] = {
        {"exactly the limit", 64u << 10, true},
        {"one byte above", (64u << 10) + 1, false},
        {"far above, below the frame limit", 32u << 20, false},
    };
    for (const auto& c : cases) {
        RawPeer peer(a);
        ASSERT_TRUE(peer.header(c.length)) << c.what;
        if (c.delivered) {
            ASSERT_TRUE(peer.write(pattern(c.length, 3))) << c.what;
            ASSERT_TRUE(peer.rec->waitFrames(1)) << c.what;
            EXPECT_EQ(peer.rec->frames[0], pattern(c.length, 3)) << c.what;
            EXPECT_TRUE(peer.alive()) << c.what;
        } else {
            // Refused before any of the body is taken.
            ASSERT_TRUE(peer.rec->waitGone()) << c.what;
            EXPECT_EQ(peer.rec->why, NUVRA_E_OVERLIMIT) << c.what;
            EXPECT_TRUE(peer.rec->frames.empty()) << c.what;
        }
    }
    EXPECT_TRUE(WaitUntil([] { return BufferedBytes() == 0; }, 20000));
}

// Two stalled frames of 512 KiB take 768 KiB of a 1 MiB total; the third connection's bytes
// pass it and only that connection is closed. The others complete their frames (a whole frame
// leaves the count), and the budget of the closed one is free again.
TEST(FrameLimits, ConnectionThatPassesTheTotalIsClosedAndOthersCarryOn) {
    Limits restore;
    SetTotalBufferLimit(1u << 20);
    const u32 length = 512u << 10;
    const Bytes body = pattern(length, 9);
    const size_t half = 384u << 10;
    Acceptor a;
    RawPeer first(a), second(a);
    for (RawPeer* p : {&first, &second}) {
        ASSERT_TRUE(p->header(length));
        ASSERT_TRUE(p->write(body.data(), half));
    }
    ASSERT_TRUE(WaitUntil([] { return BufferedBytes() == 768u << 10; }, 20000)) << BufferedBytes();
    {
        RawPeer third(a);
        ASSERT_TRUE(third.header(length));
        third.write(body.data(), half);  // may fail part-way once the layer has closed it
        ASSERT_TRUE(third.rec->waitGone());
        EXPECT_EQ(third.rec->why, NUVRA_E_OVERLIMIT);
        EXPECT_TRUE(third.rec->frames.empty());
    }
    EXPECT_TRUE(WaitUntil([] { return BufferedBytes() == 768u << 10; }, 20000)) << BufferedBytes();
    EXPECT_TRUE(first.alive());
    EXPECT_TRUE(second.alive());
    for (RawPeer* p : {&first, &second}) {
        ASSERT_TRUE(p->write(body.data() + half, length - half));
        ASSERT_TRUE(p->rec->waitFrames(1));
        EXPECT_EQ(p->rec->frames[0], body);
    }
    EXPECT_EQ(BufferedBytes(), 0u);
    // With the budget back, a new connection may buffer as much again.
    RawPeer fourth(a);
    ASSERT_TRUE(fourth.write(framed(body)));
    ASSERT_TRUE(fourth.rec->waitFrames(1));
    EXPECT_TRUE(fourth.alive());
}

// A frame whose first byte came more than the dead-peer limit ago closes its connection; a
// connection that is idle between frames is never closed for it.
TEST(FrameLimits, FrameNotCompleteWithinTheDeadPeerLimitClosesItsConnection) {
    Limits restore;
    const i32 limitMs = 300;
    SetDeadPeerLimitMs(limitMs);
    Acceptor a;
    RawPeer idle(a);
    const i64 start = NowMs();
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"stalled in the header", {10, 0}},
        {"stalled in the body", {10, 0, 0, 0, 'a', 'b', 'c'}},
        {"stalled in a large body", {}},
    };
    cases[2].bytes = framed(pattern(3u << 20, 1));
    cases[2].bytes.resize(cases[2].bytes.size() - 1);
    for (const auto& c : cases) {
        RawPeer peer(a);
        const i64 sent = NowMs();
        peer.write(c.bytes);  // a slow machine may see the connection closed before the end
        ASSERT_TRUE(peer.rec->waitGone()) << c.what;
        EXPECT_EQ(peer.rec->why, NUVRA_E_DEADPEER) << c.what;
        EXPECT_GE(NowMs() - sent, limitMs) << c.what;
        EXPECT_TRUE(peer.rec->frames.empty()) << c.what;
    }
    ASSERT_GE(NowMs() - start, 3 * limitMs);
    EXPECT_TRUE(idle.alive());
    // Frames that arrive whole, however long after the last one, are delivered.
    ASSERT_TRUE(idle.write(framed({'o', 'k'})));
    ASSERT_TRUE(idle.rec->waitFrames(1));
    EXPECT_EQ(idle.rec->frames[0], (Bytes{'o', 'k'}));
    EXPECT_TRUE(idle.alive());
    EXPECT_TRUE(WaitUntil([] { return BufferedBytes() == 0; }, 20000));
}

// The synchronous receive of a client keeps a partial frame across time-outs, but not past the
// dead-peer limit.
TEST(FrameLimits, ClientReceiveGivesUpOnAFrameOlderThanTheDeadPeerLimit) {
    Limits restore;
    SetDeadPeerLimitMs(300);
    Acceptor a;
    std::shared_ptr<Link> client;
    ASSERT_EQ(Link::connect(nettest::Loopback(), a.port(), 5000, &client), S_OK);
    const int fd = a.next();
    const u8 part[] = {5, 0, 0, 0, 'a'};
    ASSERT_EQ(::send(fd, part, sizeof part, 0), ssize_t(sizeof part));
    Bytes got;
    HRESULT hr = NUVRA_E_TIMEOUT;
    const i64 start = NowMs();
    while (hr == NUVRA_E_TIMEOUT && NowMs() - start < 20000) hr = client->receive(got, 50);
    EXPECT_EQ(hr, NUVRA_E_DEADPEER);
    EXPECT_TRUE(client->isClosed());
    EXPECT_EQ(client->receive(got, 50), NUVRA_E_CLOSED);
    ::close(fd);
    // A client connection is held to the connection limit as well.
    SetConnectionBufferLimit(16);
    ASSERT_EQ(Link::connect(nettest::Loopback(), a.port(), 5000, &client), S_OK);
    const int fd2 = a.next();
    const u8 big[] = {17, 0, 0, 0};
    ASSERT_EQ(::send(fd2, big, sizeof big, 0), ssize_t(sizeof big));
    EXPECT_EQ(client->receive(got, 5000), NUVRA_E_OVERLIMIT);
    ::close(fd2);
}

TEST(FrameLimits, LimitsComeFromTheEnvironment) {
    Limits restore;
    struct Case {
        const char* value;  // null: unset
        u64 connection;
        u64 total;
    } cases[] = {
        {nullptr, DEFAULT_FRAME_LIMIT, DEFAULT_TOTAL_BUFFER},
        {"1000", 1000, 1000},
        {"4294967295", 0xFFFFFFFFu, 0xFFFFFFFFu},
        {"0", DEFAULT_FRAME_LIMIT, DEFAULT_TOTAL_BUFFER},
        {"-5", DEFAULT_FRAME_LIMIT, DEFAULT_TOTAL_BUFFER},
        {"12k", DEFAULT_FRAME_LIMIT, DEFAULT_TOTAL_BUFFER},
        {"", DEFAULT_FRAME_LIMIT, DEFAULT_TOTAL_BUFFER},
    };
    for (const auto& c : cases) {
        for (const char* name : {"NUVRA_CONNECTION_BUFFER_BYTES", "NUVRA_TOTAL_BUFFER_BYTES"}) {
            if (c.value)
                setenv(name, c.value, 1);
            else
                unsetenv(name);
        }
        ReloadBufferSettings();
        EXPECT_EQ(ConnectionBufferLimit(), c.connection) << (c.value ? c.value : "unset");
        EXPECT_EQ(TotalBufferLimit(), c.total) << (c.value ? c.value : "unset");
    }
    // What a test sets holds over the environment.
    SetConnectionBufferLimit(77);
    SetTotalBufferLimit(88);
    EXPECT_EQ(ConnectionBufferLimit(), 77u);
    EXPECT_EQ(TotalBufferLimit(), 88u);
    // Without a setting of its own, a connection may buffer one frame of the frame limit.
    unsetenv("NUVRA_CONNECTION_BUFFER_BYTES");
    unsetenv("NUVRA_TOTAL_BUFFER_BYTES");
    ReloadBufferSettings();
    SetConnectionBufferLimit(0);
    SetFrameLimit(5000);
    EXPECT_EQ(ConnectionBufferLimit(), 5000u);
}

// Resident memory of this process, in bytes.
long residentBytes() {
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return -1;
    const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
    std::fclose(f);
    return n == 2 ? resident * ::sysconf(_SC_PAGESIZE) : -1;
}

// Eight connections stall with 8 MiB each of a 16 MiB frame: each byte in flight costs about
// its size, and once the connections are closed the memory is the system's again.
TEST(FrameLimits, StalledFramesCostTheirSizeAndGiveItBackWhenClosed) {
    constexpr int CONNECTIONS = 8;
    constexpr size_t SENT = 8u << 20;
    const Bytes chunk = pattern(SENT, 5);
    Acceptor a;
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < CONNECTIONS; ++i) peers.push_back(std::make_unique<RawPeer>(a));
    const long before = residentBytes();
    ASSERT_GT(before, 0);
    for (auto& p : peers) {
        ASSERT_TRUE(p->header(16u << 20));
        ASSERT_TRUE(p->write(chunk));
    }
    const u64 inFlight = u64(CONNECTIONS) * SENT;
    ASSERT_TRUE(WaitUntil([&] { return BufferedBytes() == inFlight; }, 30000)) << BufferedBytes();
    const long during = residentBytes() - before;
    for (auto& p : peers) ::shutdown(p->fd, SHUT_WR);
    for (auto& p : peers) {
        ASSERT_TRUE(p->rec->waitGone());
        EXPECT_EQ(p->rec->why, NUVRA_E_TRUNCATED);
    }
    EXPECT_EQ(BufferedBytes(), 0u);
    const long after = residentBytes() - before;
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer shadows every byte received, so the resident size no longer follows
    // the frames' storage.
    (void)during;
    (void)after;
#else
    EXPECT_LT(during, long(inFlight + inFlight / 2)) << "bytes in flight cost more than their size";
    EXPECT_LT(after, long(inFlight / 8)) << "closed connections kept their memory";
#endif
}

}  // namespace
}  // namespace msglink
