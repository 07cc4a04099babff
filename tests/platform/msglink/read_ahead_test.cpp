// A connection reads ahead of the frame it is on: several frames in one read, a frame cut
// anywhere (also inside its header), frames larger than what one read takes, and a bad
// header behind good frames. Whatever the cut, both ways of reading (the reader thread and
// receive()) deliver the same frames in order and end the same way.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "platform/msglink/link.h"
#include "platform/msglink/nuvra.h"
#include "tests/platform/msglink/link_fixtures.h"
#include "tests/platform/msglink/test_net.h"

namespace msglink {
namespace {

Bytes Framed(const Bytes& body) {
    const u32 n = static_cast<u32>(body.size());
    Bytes f = {u8(n), u8(n >> 8), u8(n >> 16), u8(n >> 24)};
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

struct StreamCase {
    const char* what;
    std::vector<Bytes> frames;  // the whole frames, in order
    Bytes tail;                 // bytes after them, before the sender's end
    std::vector<size_t> cuts;   // offsets at which the stream is split into writes
    HRESULT readerEnd;          // why the reader thread's connection ended
    HRESULT receiveEnd;         // what receive() says after the last frame
};

std::vector<StreamCase> Cases() {
    std::vector<Bytes> many;
    for (size_t i = 0; i < 300; ++i) many.push_back(pattern(i % 97, u8(i)));
    return {
        {"three frames in one write, one empty", {pattern(3, 1), {}, pattern(5, 2)}, {}, {}, S_OK, NUVRA_E_CLOSED},
        {"header cut after two bytes", {pattern(10, 3), pattern(2, 4)}, {}, {2, 5, 15}, S_OK, NUVRA_E_CLOSED},
        {"cut inside each frame", {pattern(40, 5), pattern(40, 6), pattern(40, 7)}, {}, {20, 64, 100},
         S_OK, NUVRA_E_CLOSED},
        {"frame larger than a read, then a small one", {pattern(100000, 8), pattern(7, 9)}, {}, {}, S_OK,
         NUVRA_E_CLOSED},
        {"large frame whose header comes with the frame before it", {pattern(6, 10), pattern(300000, 11)}, {},
         {14}, S_OK, NUVRA_E_CLOSED},
        {"three hundred frames in one write", many, {}, {}, S_OK, NUVRA_E_CLOSED},
        {"a header above the limit behind a whole frame", {pattern(9, 12)}, {0xFF, 0xFF, 0xFF, 0xFF}, {},
         NUVRA_E_TOOBIG, NUVRA_E_TOOBIG},
        {"a frame cut short behind a whole frame", {pattern(9, 13)}, {10, 0, 0, 0, 'x'}, {}, NUVRA_E_TRUNCATED,
         NUVRA_E_TRUNCATED},
        {"a header cut short behind a whole frame", {pattern(9, 14)}, {10, 0}, {}, NUVRA_E_TRUNCATED,
         NUVRA_E_TRUNCATED},
    };
}

Bytes Stream(const StreamCase& c) {
    Bytes all;
    for (const Bytes& f : c.frames) {
        Bytes framed = Framed(f);
        all.insert(all.end(), framed.begin(), framed.end());
    }
    all.insert(all.end(), c.tail.begin(), c.tail.end());
    return all;
}

// Writes the stream in the pieces the cuts give, then ends the sending side.
void SendCut(int fd, const Bytes& stream, const std::vector<size_t>& cuts) {
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(stream.size());
    for (size_t to : ends) {
        if (to <= from) continue;
        ASSERT_EQ(::send(fd, stream.data() + from, to - from, MSG_NOSIGNAL), ssize_t(to - from));
        from = to;
    }
    ::shutdown(fd, SHUT_WR);
}

TEST(ReadAhead, ReaderThreadDeliversEveryFrameWhateverTheCuts) {
    Acceptor a;
    for (const StreamCase& c : Cases()) {
        SCOPED_TRACE(c.what);
        int raw = nettest::ConnectRaw(a.port());
        ASSERT_GE(raw, 0);
        auto server = Link::adopt(a.next());
        Recorder rec;
        rec.attach(*server);
        SendCut(raw, Stream(c), c.cuts);
        ASSERT_TRUE(rec.waitGone());
        std::lock_guard<std::mutex> g(rec.lock);
        EXPECT_EQ(rec.why, c.readerEnd);
        EXPECT_EQ(rec.goneCalls, 1);
        EXPECT_FALSE(rec.frameAfterGone);
        ASSERT_EQ(rec.frames.size(), c.frames.size());
        for (size_t i = 0; i < c.frames.size(); ++i) EXPECT_EQ(rec.frames[i], c.frames[i]) << "frame " << i;
        ::close(raw);
    }
}

TEST(ReadAhead, ReceiveKeepsWhatFollowsAFrameForTheNextCall) {
    Acceptor a;
    for (const StreamCase& c : Cases()) {
        SCOPED_TRACE(c.what);
        std::shared_ptr<Link> client;
        ASSERT_EQ(Link::connect(nettest::Loopback(), a.port(), 5000, &client), S_OK);
        int raw = a.next();
        ASSERT_GE(raw, 0);
        SendCut(raw, Stream(c), c.cuts);
        for (size_t i = 0; i < c.frames.size(); ++i) {
            Bytes got;
            ASSERT_EQ(client->receive(got, 10000), S_OK) << "frame " << i;
            EXPECT_EQ(got, c.frames[i]) << "frame " << i;
        }
        Bytes none;
        EXPECT_EQ(client->receive(none, 10000), c.receiveEnd);
        EXPECT_TRUE(client->isClosed());
        ::close(raw);
    }
}

// The sink form hands the frame over without a copy of the link's own; a sink that fails
// loses that frame only.
TEST(ReadAhead, FailingSinkDropsItsFrameAndKeepsTheConnection) {
    Acceptor a;
    std::shared_ptr<Link> client;
    ASSERT_EQ(Link::connect(nettest::Loopback(), a.port(), 5000, &client), S_OK);
    int raw = a.next();
    SendCut(raw, Stream({"", {pattern(4, 1), pattern(5, 2)}, {}, {}, S_OK, S_OK}), {});
    size_t seen = 0;
    EXPECT_EQ(client->receive([&](std::span<const u8> f) { seen = f.size(); return E_OUTOFMEMORY; }, 10000),
              E_OUTOFMEMORY);
    EXPECT_EQ(seen, 4u);
    EXPECT_FALSE(client->isClosed());
    Bytes got;
    ASSERT_EQ(client->receive(got, 10000), S_OK);
    EXPECT_EQ(got, pattern(5, 2));
    ::close(raw);
}

}  // namespace
}  // namespace msglink
