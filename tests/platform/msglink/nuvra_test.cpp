/*
 * Runs the socket layer end to end over loopback: a service is advertised in the directory, looked
 * up by name, connected to, made to exchange messages and then taken down in different orders. The
 * fixture starts the layer and one directory on a private port, and stack-held publishers play the
 * server, handing out a receiver for an accepted connection. Receivers report into counters owned
 * by their publisher, which the tests wait on. So a test that opened connections has to end them
 * and wait for the gone reports before its publisher goes out of scope.
 */
#include "platform/msglink/nuvra.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <thread>

#include "platform/msglink/directory.h"
#include "platform/msglink/directory_wire.h"
#include "platform/msglink/link.h"
#include "platform/msglink/settings.h"
#include "tests/platform/msglink/fake_serial_buffer.h"
#include "tests/platform/msglink/test_net.h"
#include "tests/platform/msglink/test_objects.h"
#include "tests/support/wait_until.h"

namespace {

// Echoes every message back; records what the layer told it.
class EchoReceiver final : public nettest::HeapObject<EchoReceiver, INuvraSocketReceiver> {
public:
    // Belongs to the publisher, not to a receiver, so the counts outlive the receivers they
    // describe. All fields are guarded by lock; cv is signalled when gone rises or alive falls.
    struct Log {
        std::mutex lock;
        std::condition_variable cv;
        int receives = 0;
        int gone = 0;
        int receiveAfterGone = 0;
        int alive = 0;  // receivers not yet destroyed
    };
    // Takes a reference of its own on the socket, which Status gives back when the connection is
    // gone.
    EchoReceiver(INuvraSocket* s, Log& log) : socket_(s), log_(log) {
        socket_->AddRef();
        std::lock_guard<std::mutex> g(log_.lock);
        ++log_.alive;
    }
    HRESULT Receive(SerialBuffer* m) override {
        {
            // The log lock is dropped before the echo, so a send that blocks holds up neither
            // other receivers nor a test in waitGone. Counting comes first, so a message that
            // makes the handler throw is counted too.
            std::lock_guard<std::mutex> g(log_.lock);
            ++log_.receives;
            if (log_.gone) ++log_.receiveAfterGone;
        }
        // Throws on purpose for ExceptionInReceiveDoesNotEndTheConnection. The empty check comes
        // first because zero-length messages are sent as well.
        if (!m->bytes.empty() && m->bytes[0] == 'X') throw std::runtime_error("handler failure");
        std::lock_guard<std::mutex> g(lock_);
        // lock_ stays held through the send, so Status cannot release the socket while it is in
        // use. After the gone report the pointer is null and nothing is echoed.
        if (socket_) socket_->Send(m, -1);
        return S_OK;
    }
    HRESULT Status(u32 status, HRESULT, u64) override {
        if (status != NUVRA_STATUS_GONE) return 1;
        {
            // Returns the constructor's reference and clears the pointer in one locked step. This
            // is done before gone is counted, so whoever sees the new count knows the socket has
            // been let go.
            std::lock_guard<std::mutex> g(lock_);
            if (socket_) socket_->Release();
            socket_ = nullptr;
        }
        std::lock_guard<std::mutex> g(log_.lock);
        ++log_.gone;
        log_.cv.notify_all();
        return S_OK;
    }
    void Reserved() override {}

    // The gone report comes while the receiver still exists, so waitGone needs this second signal
    // to see alive reach 0. Notifying under the lock keeps the waiter from returning, and the log
    // from being destroyed, before the notify is done.
    ~EchoReceiver() {
        std::lock_guard<std::mutex> g(log_.lock);
        --log_.alive;
        log_.cv.notify_all();
    }

private:
    std::mutex lock_;
    INuvraSocket* socket_;
    Log& log_;
};

class EchoPublisher final : public INuvraPublisher {
public:
    EchoReceiver::Log log;
    // Starts at 1 for the test's own hold. A count back at 1 after the advertisement is released
    // proves that the layer has returned every reference it took.
    std::atomic<u32> refs{1};
    HRESULT QueryInterface(const GUID& iid, void** out) override {
        *out = nullptr;
        if (iid != IID_IUnknown && iid != IID_INuvraPublisher) return E_NOINTERFACE;
        AddRef();
        *out = this;
        return S_OK;
    }
    u32 AddRef() override { return ++refs; }
    u32 Release() override { return --refs; }  // lives on the test's stack
    HRESULT CreateReceiver(INuvraSocket* s, INuvraSocketReceiver** out) override {
        *out = new EchoReceiver(s, log);
        return S_OK;
    }
    HRESULT Reserved() override { return 0; }

    // Waits for n gone reports and also for every receiver to be destroyed, so it cannot succeed
    // while another connection still has its receiver. Returns false after 20 seconds.
    bool waitGone(int n) {
        std::unique_lock<std::mutex> g(log.lock);
        return log.cv.wait_for(g, std::chrono::seconds(20), [&] { return log.gone >= n && log.alive == 0; });
    }
};

class NuvraLayer : public ::testing::Test {
protected:
    // The private port is set before the directory is created, so that it listens there. The layer
    // must be started first too: creating a directory without that gives NUVRA_E_NOTSTARTED.
    void SetUp() override {
        nettest::UsePrivateDirectoryPort();
        StartNuvraSockets();
        ASSERT_EQ(CreateNuvraPelvane(&directory_), S_OK);
    }
    void TearDown() override {
        if (directory_) directory_->Release();
        StopNuvraSockets();
    }
    // Owned by the fixture. A test that releases it early must set it to null, or TearDown would
    // release it a second time.
    IUnknown* directory_ = nullptr;
};

// Each byte depends on the seed and its position, so shifted or swapped data does not compare
// equal. Msg(3, 9) gives 9, 9^13 = 4 and 9^26 = 19.
SerialBuffer Msg(size_t n, u8 seed) {
    SerialBuffer b;
    b.bytes.resize(n);
    for (size_t i = 0; i < n; ++i) b.bytes[i] = u8(seed ^ (i * 13));
    return b;
}

TEST_F(NuvraLayer, AdvertiseLookUpConnectAndRoundTrip) {
    EchoPublisher pub;
    IUnknown* ad = nullptr;
    ASSERT_EQ(AdvertiseNuvraService(u"Echo", u"ECHO", u"Wendrax", u"1.0", 0, 0, &pub, &ad), S_OK);
    ASSERT_NE(ad, nullptr);

    std::vector<msglink::ServiceEntry> list;
    ASSERT_EQ(msglink::DirectoryList("", list), S_OK);
    // Exactly one entry can be expected because the directory is new for this test and sits on its
    // own port.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].instance, "Echo");
    EXPECT_EQ(list[0].product, "Wendrax");
    EXPECT_NE(list[0].port, 0);

    INuvraSocket* s = nullptr;
    // The look-up ignores case; "." and "localhost" are this machine.
    ASSERT_EQ(NewNuvraClientSocket(0, u".", u"echo", u"Echo", nullptr, &s), S_OK);
    const size_t sizes[] = {0, 1, 4096, 1u << 20};
    for (int i = 0; i < 1000; ++i) {
        // Each size is used 250 times. The first byte equals the seed, and seed 88 is 'X', which
        // would make the receiver throw; but that seed comes only at i = 88, 344, 600 and 856, all
        // multiples of 4, where the message is empty.
        SerialBuffer out = Msg(sizes[i % 4], u8(i)), in;
        ASSERT_EQ(s->Send(&out, 5000), S_OK);
        ASSERT_EQ(s->Receive(&in, 10000), S_OK);
        ASSERT_EQ(in.bytes, out.bytes) << i;
    }
    s->Close();
    s->Release();
    ASSERT_TRUE(pub.waitGone(1));
    // waitGone has seen alive at 0, so no receiver is left to write the log and it can be read
    // without its lock.
    EXPECT_EQ(pub.log.gone, 1);
    EXPECT_EQ(pub.log.receiveAfterGone, 0);
    EXPECT_EQ(pub.log.receives, 1000);
    ad->Release();
    EXPECT_EQ(pub.refs.load(), 1u);  // the layer let go of the publisher
}

// Keeps the socket of its one connection for the test, as a server keeps it for pushes
// from its own threads; counts the gone reports.
class PushPublisher final : public nettest::StackObject<INuvraPublisher> {
public:
    // Swallows incoming messages and never touches the socket; the test alone sends on it, through
    // the publisher's pointer.
    class Receiver final : public nettest::HeapObject<Receiver, INuvraSocketReceiver> {
    public:
        explicit Receiver(PushPublisher& p) : pub_(p) {}
        HRESULT Receive(SerialBuffer*) override { return S_OK; }
        HRESULT Status(u32 status, HRESULT, u64) override {
            if (status == NUVRA_STATUS_GONE) ++pub_.gone;
            return S_OK;
        }
        void Reserved() override {}

    private:
        PushPublisher& pub_;
    };

    // Written when the connection is accepted and polled by the test, hence atomic. It carries a
    // reference that the test must release.
    std::atomic<INuvraSocket*> socket{nullptr};
    std::atomic<int> gone{0};
    HRESULT CreateReceiver(INuvraSocket* s, INuvraSocketReceiver** out) override {
        // The reference is taken before the pointer is published, since the test may use the
        // socket as soon as it sees it. It keeps the object valid for sends made after the
        // connection is gone.
        s->AddRef();
        socket.store(s);
        *out = new Receiver(*this);
        return S_OK;
    }
    HRESULT Reserved() override { return 0; }
};

// Pushes from eight threads on one accepted connection arrive as whole frames; once the
// peer is gone every push fails and nothing crashes.
TEST_F(NuvraLayer, PushesFromManyThreadsNeverTearAndFailAfterTheConnectionIsGone) {
    PushPublisher pub;
    IUnknown* ad = nullptr;
    ASSERT_EQ(AdvertiseNuvraService(u"Push", u"PUSH", u"", u"", 0, 0, &pub, &ad), S_OK);
    INuvraSocket* client = nullptr;
    ASSERT_EQ(NewNuvraClientSocket(0, u"", u"Push", u"PUSH", nullptr, &client), S_OK);
    // The client's connect can return before the service has made its receiver, so the socket is
    // polled for up to 1000 x 10 ms = 10 seconds.
    for (int i = 0; i < 1000 && !pub.socket.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    INuvraSocket* server = pub.socket.load();
    ASSERT_NE(server, nullptr);

    constexpr int THREADS = 8, EACH = 200;
    std::vector<std::thread> pushers;
    for (int t = 0; t < THREADS; ++t)
        pushers.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) {
                SerialBuffer m;
                // Lengths run from 1 to 65536, so the first byte always exists. For t = 0, i = 42
                // gives 65227, and i = 43 wraps to 66779 - 65536 + 1 = 1244. The fill is the
                // sender's number, so bytes mixed in from another thread's frame show up.
                m.bytes.assign(size_t(1 + (i * 1553 + t * 97) % 65536), u8(t));
                EXPECT_EQ(server->Send(&m, -1), S_OK);
            }
        });
    int perThread[THREADS] = {};
    // All 1600 frames are read before the joins: the pushers send without a time limit and could
    // wait forever on a connection that nobody reads.
    for (int n = 0; n < THREADS * EACH; ++n) {
        SerialBuffer in;
        ASSERT_EQ(client->Receive(&in, 10000), S_OK) << n;
        ASSERT_FALSE(in.bytes.empty());
        const u8 t = in.bytes[0];
        // Checked before t is used as an index into perThread.
        ASSERT_LT(t, THREADS);
        for (u8 b : in.bytes) ASSERT_EQ(b, t) << "a torn frame";
        ++perThread[t];
    }
    for (auto& p : pushers) p.join();
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(perThread[t], EACH);

    // The peer goes while the pushers keep sending.
    std::atomic<bool> stop{false};
    std::atomic<int> failedAfterGone{0}, sentAfterGone{0};
    pushers.clear();
    for (int t = 0; t < THREADS; ++t)
        pushers.emplace_back([&] {
            while (!stop.load()) {
                SerialBuffer m;
                m.bytes.assign(512, 1);
                // Read before the send. A send that began before the gone report may still
                // succeed, so only those that started after it are judged.
                const bool wasGone = pub.gone.load() > 0;
                HRESULT hr = server->Send(&m, -1);
                if (wasGone) (FAILED(hr) ? failedAfterGone : sentAfterGone)++;
            }
        });
    client->Close();
    client->Release();
    for (int i = 0; i < 2000 && pub.gone.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(pub.gone.load(), 1);
    // Gives the pushers time to send again after the gone report; without such sends
    // failedAfterGone could stay 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.store(true);
    for (auto& p : pushers) p.join();
    EXPECT_GT(failedAfterGone.load(), 0);
    EXPECT_EQ(sentAfterGone.load(), 0);
    SerialBuffer late;
    late.bytes = {1};
    // The server pointer is still valid here through the reference taken in CreateReceiver, so the
    // call reports a closed connection.
    EXPECT_EQ(server->Send(&late, -1), NUVRA_E_CLOSED);
    EXPECT_EQ(pub.gone.load(), 1);
    server->Release();
    ad->Release();
}

TEST_F(NuvraLayer, DuplicateAdvertisementIsRefused) {
    EchoPublisher a, b;
    IUnknown* adA = nullptr;
    IUnknown* adB = nullptr;
    ASSERT_EQ(AdvertiseNuvraService(u"Quorlan", u"QUORLAN", u"Wendrax", u"2.00.00", 0, 0, &a, &adA), S_OK);
    // Instance and type match the first advertisement apart from case, and that is enough for a
    // refusal; the different product and version do not help. The refused call leaves no
    // advertisement and no reference on b.
    EXPECT_EQ(AdvertiseNuvraService(u"QUORLAN", u"quorlan", u"X", u"1", 0, 0, &b, &adB), NUVRA_E_DUPLICATE);
    EXPECT_EQ(adB, nullptr);
    EXPECT_EQ(b.refs.load(), 1u);
    // A withdrawn name is free again.
    adA->Release();
    ASSERT_EQ(AdvertiseNuvraService(u"QUORLAN", u"quorlan", u"X", u"1", 0, 0, &b, &adB), S_OK);
    adB->Release();
}

using msglink::Bytes;

// Writes one layer frame (u32 length, then the bytes) on a raw socket.
bool WriteFrame(int fd, const Bytes& body) {
    Bytes frame(4 + body.size());
    const u32 n = u32(body.size());
    // Lowest byte first: a body of 60000 bytes, 0xEA60, gets the header 60 EA 00 00.
    for (int i = 0; i < 4; ++i) frame[size_t(i)] = u8(n >> (8 * i));
    std::copy(body.begin(), body.end(), frame.begin() + 4);
    return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size());
}

// The result of an ADVERTISE reply (length 5, 0x81, i32 result) read from a raw socket.
HRESULT ReadAdvertiseResult(int fd) {
    u8 reply[9] = {};
    size_t got = 0;
    while (got < sizeof reply) {
        ssize_t r = ::recv(fd, reply + got, sizeof reply - got, 0);
        if (r <= 0) return E_FAIL;
        got += size_t(r);
    }
    if (reply[0] != 5 || reply[1] || reply[2] || reply[3] || reply[4] != 0x81) return E_FAIL;
    // Put together as unsigned, so that shifting the top byte cannot overflow a signed value: 05
    // 40 00 80 becomes 0x80004005.
    return HRESULT(u32(reply[5]) | u32(reply[6]) << 8 | u32(reply[7]) << 16 | u32(reply[8]) << 24);
}

// A holder that has gone, while the directory's reader of its connection is still held up
// sending it replies (so it has not come to the connection's end), does not keep its name
// from the next advertiser: a server killed and restarted at once is taken.
TEST_F(NuvraLayer, AdvertisementOfAHolderThatHasGoneDoesNotBlockItsName) {
    const u16 directory = msglink::DirectoryPort();
    int gone = nettest::ConnectRaw(directory);
    ASSERT_GE(gone, 0);
    msglink::ServiceEntry entry;
    entry.instance = "Quorlan";
    entry.type = "QUORLAN";
    entry.product = std::string(60000, 'p');  // makes every LIST reply large
    entry.version = "1";
    entry.port = 1;
    Bytes advertise;
    ASSERT_TRUE(msglink::EncodeAdvertise(entry, advertise));
    ASSERT_TRUE(WriteFrame(gone, advertise));
    // Waiting for this reply makes sure the first holder has the name before the second one asks
    // for it.
    ASSERT_EQ(ReadAdvertiseResult(gone), S_OK);
    // About 12 MB of replies that are never read: more than the two socket buffers hold,
    // so the reader blocks in a send well before it reaches the end written after them.
    Bytes list;
    msglink::EncodeList(list);
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(WriteFrame(gone, list)) << i;
    // Only the sending half is shut. The socket itself stays open until the end of the test,
    // because closing it could make the directory's blocked send fail and let its reader reach the
    // end early.
    ASSERT_EQ(::shutdown(gone, SHUT_WR), 0);

    int next = nettest::ConnectRaw(directory);
    ASSERT_GE(next, 0);
    entry.product = "Wendrax";
    entry.port = 2;
    ASSERT_TRUE(msglink::EncodeAdvertise(entry, advertise));
    ASSERT_TRUE(WriteFrame(next, advertise));
    EXPECT_EQ(ReadAdvertiseResult(next), S_OK);
    in_addr addr{};
    u16 port = 0;
    EXPECT_EQ(msglink::DirectoryLookup("", "quorlan", "quorlan", &addr, &port), S_OK);
    // Port 2 proves that the new entry replaced the old one, which had port 1.
    EXPECT_EQ(port, 2);

    // A holder that is still there keeps its name.
    int third = nettest::ConnectRaw(directory);
    // The connection in next is still open in both directions, which is what makes this attempt a
    // duplicate where the previous one was not.
    ASSERT_GE(third, 0);
    entry.port = 3;
    ASSERT_TRUE(msglink::EncodeAdvertise(entry, advertise));
    ASSERT_TRUE(WriteFrame(third, advertise));
    EXPECT_EQ(ReadAdvertiseResult(third), NUVRA_E_DUPLICATE);
    ::close(third);
    ::close(next);
    ::close(gone);
}

TEST_F(NuvraLayer, WithdrawnServiceCannotBeFoundButOpenConnectionsStay) {
    EchoPublisher pub;
    IUnknown* ad = nullptr;
    ASSERT_EQ(AdvertiseNuvraService(u"Echo", u"ECHO", u"", u"", 0, 0, &pub, &ad), S_OK);
    INuvraSocket* s = nullptr;
    ASSERT_EQ(NewNuvraClientSocket(0, u"", u"Echo", u"ECHO", nullptr, &s), S_OK);
    SerialBuffer first = Msg(1, 0), echo;
    ASSERT_EQ(s->Send(&first, 5000), S_OK);  // the service has taken the connection
    ASSERT_EQ(s->Receive(&echo, 5000), S_OK);
    std::vector<msglink::ServiceEntry> list;
    ASSERT_EQ(msglink::DirectoryList("", list), S_OK);
    ASSERT_EQ(list.size(), 1u);
    // Noted while the service is still listed; after the withdrawal the directory can no longer
    // supply it.
    const u16 servicePort = list[0].port;
    ad->Release();
    EXPECT_EQ(pub.refs.load(), 1u) << "the layer still holds the publisher";
    INuvraSocket* s2 = nullptr;
    EXPECT_EQ(NewNuvraClientSocket(0, u"", u"Echo", u"ECHO", nullptr, &s2), NUVRA_E_NOTADVERTISED);
    // Nor does the service's own port take connections any more.
    std::shared_ptr<msglink::Link> direct;
    EXPECT_EQ(msglink::Link::connect(nettest::Loopback(), servicePort, 2000, &direct),
              NUVRA_E_CONNECT);
    // Another round trip on the old connection shows that withdrawing ended the listing and the
    // accepting, not the connections already made.
    SerialBuffer out = Msg(10, 1), in;
    ASSERT_EQ(s->Send(&out, 5000), S_OK);
    ASSERT_EQ(s->Receive(&in, 5000), S_OK);
    EXPECT_EQ(in.bytes, out.bytes);
    s->Release();
    ASSERT_TRUE(pub.waitGone(1));
}

// A service whose directory restarts (a new directory on the same port, with no entries)
// is found there again without doing anything itself, each time; an advertisement withdrawn
// while the directory is away does not come back.
TEST_F(NuvraLayer, AdvertisementReturnsAfterTheDirectoryRestarts) {
    EchoPublisher pub;
    IUnknown* ad = nullptr;
    ASSERT_EQ(AdvertiseNuvraService(u"Echo", u"ECHO", u"Wendrax", u"1.0", 0, 0, &pub, &ad), S_OK);
    in_addr addr{};
    u16 port = 0;
    ASSERT_EQ(msglink::DirectoryLookup("", "Echo", "ECHO", &addr, &port), S_OK);
    const u16 servicePort = port;
    // The second pass shows that the service goes on watching for a lost directory after it has
    // recovered once.
    for (int restart = 0; restart < 2; ++restart) {
        directory_->Release();
        directory_ = nullptr;
        // NUVRA_E_NODIRECTORY, not NUVRA_E_NOTADVERTISED: nothing answers on the port, so the next
        // directory can take it.
        EXPECT_EQ(msglink::DirectoryLookup("", "Echo", "ECHO", &addr, &port), NUVRA_E_NODIRECTORY);
        ASSERT_EQ(CreateNuvraPelvane(&directory_), S_OK);
        // Polled, because the service finds the new directory in its own time and nothing signals
        // the test when it has.
        ASSERT_TRUE(wxtest::WaitUntil(
            [&] { return msglink::DirectoryLookup("", "Echo", "ECHO", &addr, &port) == S_OK; }, 20000))
            << "restart " << restart;
        // The same port as before: the service kept its listener and only its directory entry was
        // made anew.
        EXPECT_EQ(port, servicePort);
        std::vector<msglink::ServiceEntry> list;
        ASSERT_EQ(msglink::DirectoryList("", list), S_OK);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].product, "Wendrax");
        EXPECT_EQ(list[0].version, "1.0");
        INuvraSocket* s = nullptr;
        ASSERT_EQ(NewNuvraClientSocket(0, u"", u"Echo", u"ECHO", nullptr, &s), S_OK);
        SerialBuffer out = Msg(100, u8(restart)), in;
        ASSERT_EQ(s->Send(&out, 5000), S_OK);
        ASSERT_EQ(s->Receive(&in, 10000), S_OK);
        EXPECT_EQ(in.bytes, out.bytes);
        s->Release();
    }
    // Withdrawn while no directory runs: the release does not wait for one, and the next
    // directory never hears of the service.
    directory_->Release();
    directory_ = nullptr;
    const i64 start = msglink::NowMs();
    ad->Release();
    EXPECT_LT(msglink::NowMs() - start, 10000);
    EXPECT_EQ(pub.refs.load(), 1u);
    ASSERT_EQ(CreateNuvraPelvane(&directory_), S_OK);
    std::vector<msglink::ServiceEntry> list;
    ASSERT_EQ(msglink::DirectoryList("", list), S_OK);
    EXPECT_TRUE(list.empty());
    // Two connections, one for each pass of the restart loop.
    ASSERT_TRUE(pub.waitGone(2));
}

TEST_F(NuvraLayer, ExceptionInReceiveDoesNotEndTheConnection) {
    EchoPublisher pub;
    IUnknown* ad = nullptr;
    ASSERT_EQ(AdvertiseNuvraService(u"Echo", u"ECHO", u"", u"", 0, 0, &pub, &ad), S_OK);
    INuvraSocket* s = nullptr;
    ASSERT_EQ(NewNuvraClientSocket(0, u"localhost", u"Echo", u"ECHO", nullptr, &s), S_OK);
    SerialBuffer bad;
    bad.bytes = {'X'};
    ASSERT_EQ(s->Send(&bad, 5000), S_OK);
    // The message that threw gets no echo, so the first reply to arrive must belong to this one.
    // Had the exception ended the connection, the receive would fail instead.
    SerialBuffer out = Msg(3, 9), in;
    ASSERT_EQ(s->Send(&out, 5000), S_OK);
    ASSERT_EQ(s->Receive(&in, 5000), S_OK);
    EXPECT_EQ(in.bytes, out.bytes);
    s->Release();
    ad->Release();
    ASSERT_TRUE(pub.waitGone(1));
}

TEST_F(NuvraLayer, StopClosesLiveConnectionsWithOneStatusEach) {
    EchoPublisher pub;
    IUnknown* ad = nullptr;
    ASSERT_EQ(AdvertiseNuvraService(u"Echo", u"ECHO", u"", u"", 0, 0, &pub, &ad), S_OK);
    std::vector<INuvraSocket*> clients;
    for (int i = 0; i < 20; ++i) {
        INuvraSocket* s = nullptr;
        ASSERT_EQ(NewNuvraClientSocket(0, u"", u"Echo", u"ECHO", nullptr, &s), S_OK);
        // A full round trip proves that this connection has its receiver, so exactly 20 gone
        // reports can be expected from the stop.
        SerialBuffer out = Msg(4, u8(i)), in;
        ASSERT_EQ(s->Send(&out, 5000), S_OK);
        ASSERT_EQ(s->Receive(&in, 5000), S_OK);
        clients.push_back(s);
    }
    ad->Release();
    directory_->Release();
    directory_ = nullptr;
    StopNuvraSockets();
    EXPECT_TRUE(pub.waitGone(20));
    EXPECT_EQ(pub.log.gone, 20);
    EXPECT_EQ(pub.log.alive, 0);
    // The test still holds its references, so the sockets can be called after the stop. Any
    // failure result is accepted here.
    for (auto* s : clients) {
        SerialBuffer in;
        EXPECT_LT(s->Receive(&in, 5000), 0);
        s->Release();
    }
    StartNuvraSockets();  // for TearDown
}

TEST_F(NuvraLayer, FailuresAreResultsNotCrashes) {
    INuvraSocket* s = nullptr;
    EXPECT_EQ(NewNuvraClientSocket(0, u"", u"Nobody", u"NONE", nullptr, &s), NUVRA_E_NOTADVERTISED);
    // The .invalid top-level name is reserved and never resolves, so the result does not depend on
    // the network.
    EXPECT_EQ(NewNuvraClientSocket(0, u"no-such-machine.invalid", u"A", u"B", nullptr, &s), NUVRA_E_UNKNOWNHOST);
    IUnknown* second = nullptr;
    // The fixture's directory already listens on the port.
    EXPECT_EQ(CreateNuvraPelvane(&second), NUVRA_E_LISTEN);  // one directory per port
    EchoPublisher pub;
    IUnknown* ad = nullptr;
    EXPECT_EQ(AdvertiseNuvraService(u"", u"T", u"", u"", 0, 0, &pub, &ad), E_INVALIDARG);
    directory_->Release();
    directory_ = nullptr;
    EXPECT_EQ(AdvertiseNuvraService(u"A", u"T", u"", u"", 0, 0, &pub, &ad), NUVRA_E_NODIRECTORY);
    EXPECT_EQ(NewNuvraClientSocket(0, u"", u"A", u"T", nullptr, &s), NUVRA_E_NODIRECTORY);
    // Neither failed advertisement kept a reference to the publisher.
    EXPECT_EQ(pub.refs.load(), 1u);
}

// A service started at the same moment as its directory host may look for the directory a
// moment before it listens: the first advertisement waits a little for it.
TEST_F(NuvraLayer, AFirstAdvertisementWaitsForADirectoryAboutToListen) {
    directory_->Release();
    directory_ = nullptr;
    EchoPublisher pub;
    IUnknown* ad = nullptr;
    HRESULT advertised = E_FAIL;
    // Runs on its own thread because the call has to be waiting while this thread brings the
    // directory up. Its results are read only after the join, which orders the accesses.
    std::thread service([&] { advertised = AdvertiseNuvraService(u"Late", u"T", u"", u"", 0, 0, &pub, &ad); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the directory comes up late
    ASSERT_EQ(CreateNuvraPelvane(&directory_), S_OK);
    service.join();
    ASSERT_EQ(advertised, S_OK);
    in_addr addr{};
    u16 port = 0;
    EXPECT_EQ(msglink::DirectoryLookup("", "Late", "T", &addr, &port), S_OK);
    ad->Release();
}

TEST_F(NuvraLayer, HostsSettingMapsMachineNames) {
    EchoPublisher pub;
    IUnknown* ad = nullptr;
    ASSERT_EQ(AdvertiseNuvraService(u"Echo", u"ECHO", u"", u"", 0, 0, &pub, &ad), S_OK);
    // Set after the layer has started, so the mapping must be read when a connection is made. The
    // second entry has blanks around its name and a different case from the BETA asked for, and
    // still has to match.
    setenv("NUVRA_HOSTS", "alpha=127.0.0.1, Beta = 127.0.0.1", 1);
    INuvraSocket* s = nullptr;
    ASSERT_EQ(NewNuvraClientSocket(0, u"BETA", u"Echo", u"ECHO", nullptr, &s), S_OK);
    SerialBuffer out = Msg(2, 5), in;
    ASSERT_EQ(s->Send(&out, 5000), S_OK);
    ASSERT_EQ(s->Receive(&in, 5000), S_OK);
    s->Release();
    // The environment belongs to the whole process, so the setting is removed before other tests
    // run.
    unsetenv("NUVRA_HOSTS");
    ad->Release();
    ASSERT_TRUE(pub.waitGone(1));
}

// Uses no fixture, so the layer is not running: either nothing has started it yet, or the TearDown
// of an earlier test has stopped it.
TEST(NuvraLayerNotStarted, CallsBeforeStartAreRefused) {
    INuvraSocket* s = nullptr;
    IUnknown* d = nullptr;
    EXPECT_EQ(NewNuvraClientSocket(0, u"", u"A", u"B", nullptr, &s), NUVRA_E_NOTSTARTED);
    EXPECT_EQ(CreateNuvraPelvane(&d), NUVRA_E_NOTSTARTED);
}

}  // namespace
