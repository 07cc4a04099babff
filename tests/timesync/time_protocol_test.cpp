// The time protocol, byte for byte, on the server's connection objects and over loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/serial_buffer.h"
#include "platform/msglink/nuvra.h"
#include "tests/platform/msglink/test_net.h"
#include "tests/server/fake_socket.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"
#include "platform/os/system_clock.h"
#include "timesync/clock_area.h"
#include "timesync/nuvra_time_transport.h"
#include "timesync/time_protocol.h"
#include "timesync/time_server.h"

namespace {

// Eight different bytes, so a swapped or missing byte in a message shows.
constexpr u64 T = 0x01DB2C3D4E5F6071ull;

// A request is the code 01, and a good reply is 02 followed by the time, low byte first. An error
// reply has no code byte: it is the bare HRESULT, low byte first, so 80004001 goes out as 01 40 00
// 80. It starts with 01 only because of its value.
TEST(TimeConnection, AnswersEachRequestWithTheExactBytes) {
    struct Case {
        const char* what;
        std::vector<u8> request;
        std::vector<u8> reply;
    } cases[] = {
        {"time request", {0x01}, {0x02, 0x71, 0x60, 0x5F, 0x4E, 0x3D, 0x2C, 0xDB, 0x01}},
        {"extra bytes are ignored", {0x01, 0xFF, 0xFF}, {0x02, 0x71, 0x60, 0x5F, 0x4E, 0x3D, 0x2C, 0xDB, 0x01}},
        {"empty message", {}, {0x01, 0x00, 0xBC, 0x8A}},
        {"unknown code", {0x05}, {0x01, 0x40, 0x00, 0x80}},
        {"a reply sent to the server", {0x02, 0, 0, 0, 0, 0, 0, 0, 0}, {0x01, 0x40, 0x00, 0x80}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSocket socket;
        timesync::TimeServer server([] { return T; });
        INuvraSocketReceiver* receiver = nullptr;
        ASSERT_EQ(server.CreateReceiver(&socket, &receiver), S_OK);
        EXPECT_EQ(socket.refs.load(), 2u);  // the connection holds the socket
        SerialBuffer m = MakeMessage(c.request);
        receiver->Receive(&m);
        auto sent = socket.take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], c.reply);
        // Reporting the connection as gone makes it give back its socket reference, leaving the
        // test's own. This comes before Release, which ends the receiver's life.
        EXPECT_EQ(receiver->Status(NUVRA_STATUS_GONE, 0, 0), 1);  // the socket's count after release
        receiver->Release();
    }
}

TEST(TimeConnection, AfterTheConnectionIsGoneALateMessageIsDropped) {
    FakeSocket socket;
    timesync::TimeServer server([] { return T; });
    INuvraSocketReceiver* receiver = nullptr;
    ASSERT_EQ(server.CreateReceiver(&socket, &receiver), S_OK);
    EXPECT_EQ(receiver->Status(1, 0, 0), 1);  // other states change nothing
    receiver->Status(NUVRA_STATUS_GONE, 0, 0);
    // Status returned 1 for the other state as well, so the count is what proves that the socket
    // was let go.
    EXPECT_EQ(socket.refs.load(), 1u);
    SerialBuffer m = MakeMessage({0x01});
    // The socket is no longer held, so the message must be dropped without touching it.
    receiver->Receive(&m);
    EXPECT_TRUE(socket.take().empty());
    receiver->Release();
}

TEST(ServedTime, IsTheAreasTimeOnlyWhileATimeClientWritesIt) {
    wxtest::ScopedStateRoot root;
    timesync::ReattachProcessClockAreaForTest();
    wxos::FakeClockFile fake(root.path() + "/fakeclock");
    // One day in 100 ns units (86400 * 10000000), far enough from real time for the 5 s tolerance
    // below to tell the fake clock from the real one.
    const i64 dayBack = -864000000000ll;
    ASSERT_TRUE(fake.SetOffset(dayBack));
    setenv(wxos::FAKE_CLOCK_ENV, fake.path().c_str(), 1);
    auto nearFake = [&](u64 t) {
        // Subtracting as double avoids the wrap of unsigned values when t is the earlier one. At
        // this size a double is exact to about 16 units, nothing against 50000000.
        const double d = static_cast<double>(t) - static_cast<double>(fake.Now());
        return d > -50000000.0 && d < 50000000.0;  // 5 s
    };
    // No client has written the area: the machine clock, not zero.
    EXPECT_TRUE(nearFake(timesync::ServedTime()));
    timesync::ClockArea* area = timesync::ProcessClockArea();
    ASSERT_NE(area, nullptr);
    ASSERT_TRUE(area->TakeWriterRole());
    // The time is written before the running flag, so that a reader who sees the flag finds a
    // valid time behind it.
    area->SetTime(T);
    area->SetRunning(true);
    EXPECT_EQ(timesync::ServedTime(), T);
    // A client that died without clearing the running byte leaves a frozen time: not served.
    area->DropWriterRole();
    // The byte still says running, so ServedTime must also look at whether someone holds the
    // writer role, and falls back to the machine clock when nobody does.
    EXPECT_EQ(area->RunningByte(), 1);
    EXPECT_TRUE(nearFake(timesync::ServedTime()));
    // The variable belongs to the whole process and would otherwise reach later tests.
    unsetenv(wxos::FAKE_CLOCK_ENV);
}

// A time needs both the code 02 and a length of exactly nine. Everything else gives E_INVALIDARG,
// error replies included: the HRESULT they carry is not passed on.
TEST(TimeReply, OnlyANineByteReplyCarriesATime) {
    struct Case {
        const char* what;
        std::vector<u8> bytes;
        HRESULT result;
    } cases[] = {
        {"reply", {0x02, 0x71, 0x60, 0x5F, 0x4E, 0x3D, 0x2C, 0xDB, 0x01}, S_OK},
        {"error 8ABC0001", {0x01, 0x00, 0xBC, 0x8A}, E_INVALIDARG},
        {"error E_NOTIMPL", {0x01, 0x40, 0x00, 0x80}, E_INVALIDARG},
        {"wrong code", {0x03, 0x71, 0x60, 0x5F, 0x4E, 0x3D, 0x2C, 0xDB, 0x01}, E_INVALIDARG},
        {"eight bytes", {0x02, 0x71, 0x60, 0x5F, 0x4E, 0x3D, 0x2C, 0xDB}, E_INVALIDARG},
        {"ten bytes", {0x02, 0x71, 0x60, 0x5F, 0x4E, 0x3D, 0x2C, 0xDB, 0x01, 0x00}, E_INVALIDARG},
        {"empty", {}, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        u64 t = 0;
        // For the empty row data() may be null, so the length has to be judged before a byte is
        // read.
        EXPECT_EQ(timesync::DecodeTimeReply(c.bytes.data(), static_cast<u32>(c.bytes.size()), &t), c.result)
            << c.what;
        if (c.result == S_OK) {
            EXPECT_EQ(t, T);
        }
    }
}

// A publisher whose connections answer each request with scripted messages.
class ScriptedPublisher final : public INuvraPublisher {
public:
    // Keeps its own list of replies, and each connection copies it again, so a connection does not
    // depend on this object's lifetime.
    explicit ScriptedPublisher(std::vector<std::vector<u8>> replies) : replies_(std::move(replies)) {}
    // Messages the connections have sent so far. Shared with them: a connection's reader may
    // still be finishing its last Receive when the test has released the advertisement and
    // this publisher has gone.
    std::shared_ptr<std::atomic<int>> sent = std::make_shared<std::atomic<int>>(0);
    HRESULT QueryInterface(const GUID&, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    u32 AddRef() override { return ++refs_; }
    // Only counts and never deletes: the tests keep the publisher on the stack.
    u32 Release() override { return --refs_; }
    HRESULT CreateReceiver(INuvraSocket* socket, INuvraSocketReceiver** receiver) override {
        *receiver = new Connection(socket, replies_, sent);
        return S_OK;
    }
    HRESULT Reserved() override { return 0; }

private:
    // Starts with one reference, which belongs to the caller of CreateReceiver, and holds one on
    // the socket until its own last Release.
    class Connection final : public INuvraSocketReceiver {
    public:
        Connection(INuvraSocket* s, const std::vector<std::vector<u8>>& r, std::shared_ptr<std::atomic<int>> sent)
            : socket_(s), replies_(r), sent_(std::move(sent)) {
            s->AddRef();
        }
        HRESULT QueryInterface(const GUID&, void** out) override {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        u32 AddRef() override { return ++refs_; }
        u32 Release() override {
            // Kept in a local because the member is gone after the delete.
            u32 left = --refs_;
            if (left == 0) {
                socket_->Release();
                delete this;
            }
            return left;
        }
        // Sends the whole script for each request, whatever the request says. The counter goes up
        // after Send returns, so a test that sees the full count knows that the replies have been
        // handed to the socket.
        HRESULT Receive(SerialBuffer*) override {
            for (const auto& r : replies_) {
                SerialBuffer b = MakeMessage(r);
                socket_->Send(&b, -1);
                ++*sent_;
            }
            return S_OK;
        }
        // Keeps the socket reference even when the connection is gone; it is given back in
        // Release.
        HRESULT Status(u32, HRESULT, u64) override { return 1; }
        void Reserved() override {}

    private:
        std::atomic<u32> refs_{1};
        INuvraSocket* socket_;
        std::vector<std::vector<u8>> replies_;
        std::shared_ptr<std::atomic<int>> sent_;
    };
    std::atomic<u32> refs_{1};
    std::vector<std::vector<u8>> replies_;
};

class TimeExchangeLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        // The port is chosen before the sockets and the directory start, so that they come up on
        // it.
        nettest::UsePrivateDirectoryPort();
        StartNuvraSockets();
        ASSERT_EQ(CreateNuvraPelvane(&directory_), S_OK);
    }
    void TearDown() override {
        // TearDown runs even after a fatal failure in SetUp, when the directory may not exist. It
        // is released before the sockets it was created on are stopped.
        if (directory_ != nullptr) directory_->Release();
        StopNuvraSockets();
        unsetenv("NUVRA_DIRECTORY_PORT");
    }
    wxtest::ScopedStateRoot root_;
    IUnknown* directory_ = nullptr;
};

TEST_F(TimeExchangeLoopback, TheServerAnswersTheClientsExchanges) {
    INuvraTimeServer* server = nullptr;
    ASSERT_EQ(timesync::MakeTimeServer([] { return T; }, &server), S_OK);
    auto transport = timesync::MakeNuvraTimeTransport();
    transport->Reset(1);
    for (int i = 0; i < 3; ++i) {  // one connection, kept from exchange to exchange
        u64 t = 0;
        // Starts at -1 so that the check for 0 or more also proves the transport wrote it.
        i64 elapsed = -1;
        ASSERT_EQ(transport->Exchange(0, u"localhost", &t, &elapsed), S_OK);
        EXPECT_EQ(t, T);
        EXPECT_GE(elapsed, 0);
    }
    // The same instance and type cannot be advertised twice on a machine.
    INuvraTimeServer* second = nullptr;
    EXPECT_LT(timesync::MakeTimeServer([] { return T; }, &second), 0);
    EXPECT_EQ(second, nullptr);
    // Gives up the client's connection before the server goes, so the later exchange cannot be
    // answered over the old one.
    transport->Reset(0);
    server->Release();
    // Released: withdrawn from the directory.
    transport->Reset(1);
    u64 t = 0;
    i64 elapsed = 0;
    // With no connection kept, the transport has to find the server anew, and it is no longer
    // advertised.
    EXPECT_LT(transport->Exchange(0, u"localhost", &t, &elapsed), 0);
}

TEST_F(TimeExchangeLoopback, ErrorRepliesAndUnaskedRepliesFailTheExchange) {
    const std::vector<u8> reply = {0x02, 0x71, 0x60, 0x5F, 0x4E, 0x3D, 0x2C, 0xDB, 0x01};
    struct Case {
        const char* what;
        std::vector<std::vector<u8>> replies;
        HRESULT first, second;
    } cases[] = {
        {"error reply", {{0x01, 0x40, 0x00, 0x80}}, E_INVALIDARG, E_INVALIDARG},
        // Two replies to one request: the second is not the answer to the next request.
        {"an extra reply", {reply, reply}, S_OK, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPublisher publisher(c.replies);
        IUnknown* ad = nullptr;
        ASSERT_EQ(AdvertiseNuvraService(u"TimeSync1", u"TimeSync", u"Wendrax", u"4.00.00", 0, 0, &publisher, &ad), S_OK);
        auto transport = timesync::MakeNuvraTimeTransport();
        transport->Reset(1);
        u64 t = 0;
        i64 elapsed = 0;
        EXPECT_EQ(transport->Exchange(0, u"localhost", &t, &elapsed), c.first);
        // The unasked reply is on its way before the next request goes out.
        ASSERT_TRUE(wxtest::WaitUntil([&] { return publisher.sent->load() == static_cast<int>(c.replies.size()); }, 10000));
        EXPECT_EQ(transport->Exchange(0, u"localhost", &t, &elapsed), c.second);
        transport->Reset(0);
        // Withdrawn within the loop body, because the publisher it refers to is a local of this
        // iteration.
        ad->Release();
    }
}

TEST_F(TimeExchangeLoopback, ConnectionsAnsweredSideBySideSeeTheTimeMoveOn) {
    // Atomic because the server's callback reads it while the writer thread advances it.
    std::atomic<u64> now{T};
    INuvraTimeServer* server = nullptr;
    ASSERT_EQ(timesync::MakeTimeServer([&] { return now.load(); }, &server), S_OK);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        while (!done.load()) {
            now.fetch_add(100000);
            std::this_thread::yield();
        }
    });
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&] {
            // Each client has its own transport and so its own connection; the exchanges overlap
            // across eight of them, 400 in total.
            auto transport = timesync::MakeNuvraTimeTransport();
            transport->Reset(1);
            u64 last = 0;
            for (int i = 0; i < 50; ++i) {
                u64 t = 0;
                i64 elapsed = 0;
                // Equal times are allowed, as two exchanges may fall between two steps of the
                // writer. Only a time that goes back, or a failed exchange, counts.
                if (transport->Exchange(0, u"localhost", &t, &elapsed) != S_OK || t < last) ++failures;
                last = t;
            }
            transport->Reset(0);
        });
    }
    // The clients finish before the writer is told to stop, so the time is still being advanced
    // while they run.
    for (std::thread& t : clients) t.join();
    done = true;
    writer.join();
    EXPECT_EQ(failures.load(), 0);
    // Released while `now` still exists, since the server's callback refers to it.
    server->Release();
}

}  // namespace
