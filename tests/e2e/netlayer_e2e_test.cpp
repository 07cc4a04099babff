// The networking layer and the client connections across real processes on loopback: the
// directory program, the stand-alone test server and the command-line client, each test in
// a fresh state root with a directory port of its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/serial_buffer.h"
#include "platform/msglink/nuvra.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/process.h"
#include "tests/platform/msglink/test_net.h"
#include "tests/platform/msglink/test_objects.h"
#include "tests/support/temp_dir.h"
#include "tools/quorlan_client.h"

namespace {

using e2e::ChildProcess;
using quorlan_client::Bytes;

// Runs the directory program for each test and lets real servers, clients and in-process sockets
// meet through it. The order of SetUp matters: the private port is chosen first because children
// inherit it, the directory must report ready next, and only then are the sockets of this process
// started. Tests then start a server or advertise a service of their own, talk to it through qcli
// or the client library, and in several cases kill one side to see what the other notices.
// TearDown goes the opposite way, closing this process's sockets before the directory is told to
// stop.
class NetLayerE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // Children inherit the state root and the directory port.
        port_ = std::to_string(nettest::UsePrivateDirectoryPort());
        directory_ = std::make_unique<ChildProcess>("nuvradir", std::vector<std::string>{});
        ASSERT_TRUE(directory_->waitForLine("ready " + port_, 10000));
        StartNuvraSockets();
    }
    void TearDown() override {
        StopNuvraSockets();
        directory_->signal(SIGTERM);
        // The directory has to treat SIGTERM as a request to stop: ending by the signal itself or
        // with another status than 0 fails the test.
        EXPECT_EQ(directory_->wait(10000), 0);
    }
    // EXPECT is used because the ASSERT macros need a function returning void. A server that never
    // gets ready is therefore recorded as a failure, and the caller still receives its object.
    std::unique_ptr<ChildProcess> startServer(const std::map<std::string, std::string>& env = {}) {
        auto s =
            std::make_unique<ChildProcess>("quorlan_testserver", std::vector<std::string>{}, env);
        EXPECT_TRUE(s->waitForLine("ready", 10000));
        return s;
    }
    // status may be null when the caller cares only for the output. env holds settings meant for
    // this one child, such as the host table in the test with two machines.
    std::vector<std::string> qcli(const std::vector<std::string>& args, int* status = nullptr,
                                  const std::map<std::string, std::string>& env = {}) {
        ChildProcess c("qcli", args, env);
        auto lines = c.readAll(30000);
        int st = c.wait(10000);
        if (status) *status = st;
        return lines;
    }
    // Services listed by this machine's directory.
    std::vector<std::string> listed() {
        std::vector<msglink::ServiceEntry> entries;
        // A failed query is a test failure in itself, so an empty result in the polling loops
        // means that the directory answered with no services.
        EXPECT_EQ(quorlan_client::ListServices("", entries), S_OK);
        std::vector<std::string> names;
        for (const auto& e : entries) names.push_back(e.instance + "/" + e.type);
        return names;
    }

    // Declared first, so the state root exists before a child starts and, as members are destroyed
    // in reverse order, outlives directory_.
    wxtest::ScopedStateRoot root_;
    std::string port_;
    std::unique_ptr<ChildProcess> directory_;
};

TEST_F(NetLayerE2E, ClientFindsTheServerAndGetsPingAndErrorReplies) {
    auto server = startServer();
    int status = -1;
    // Each message begins with a four-byte id, low byte first. qcli numbers its own requests 1, 2,
    // 3, while raw sends the id written in its bytes, here 5; that is why the replies below come
    // with ids 1, 5, 2 and 3.
    auto lines =
        qcli({"list", "ping", "raw", "05000000 07 01000000", "open", "/no/such/db", "close", "7"},
             &status);
    EXPECT_EQ(status, 1) << "the refused open fails the run; the commands after it still run";
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].rfind("service: Quorlan QUORLAN Wendrax 2.00.00 ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "reply: 01 00 00 00 fe 00 02");
    // The last four bytes are an HRESULT, low byte first: 57 00 07 80 is 0x80070057, E_INVALIDARG.
    // The same four bytes end the refused open and close.
    EXPECT_EQ(lines[2], "reply: 05 00 00 00 08 01 57 00 07 80");
    EXPECT_EQ(lines[3], "reply: 02 00 00 00 02 01 57 00 07 80");
    EXPECT_EQ(lines[4], "reply: 03 00 00 00 3a 01 57 00 07 80");

    // The same through the client library, with the boundaries of each message kept.
    quorlan_client::Client client;
    ASSERT_EQ(client.Connect("localhost"), S_OK);
    Bytes reply;
    // The id 0xDEADBEEF is followed by 253, the ping request. The server returns the id unchanged,
    // then 254 and its two further bytes.
    ASSERT_EQ(client.Exchange({0xEF, 0xBE, 0xAD, 0xDE, 253}, reply), S_OK);
    EXPECT_EQ(reply, (Bytes{0xEF, 0xBE, 0xAD, 0xDE, 254, 0, 2}));
    // A message without a code is dropped: nothing comes back, and the connection stays.
    ASSERT_EQ(client.Exchange({1, 2}, reply, 300), NUVRA_E_TIMEOUT);
    ASSERT_EQ(client.Exchange(quorlan_client::PingRequest(9), reply), S_OK);
    EXPECT_EQ(reply, (Bytes{9, 0, 0, 0, 254, 0, 2}));
}

TEST_F(NetLayerE2E, KilledServerDropsItsAdvertisementAndDuplicatesAreRefused) {
    auto server = startServer();
    EXPECT_EQ(listed(), (std::vector<std::string>{"Quorlan/QUORLAN"}));
    {
        // The first server is still running and holds the name, so the second must give up by
        // itself with status 1 instead of staying alive.
        ChildProcess second("quorlan_testserver", {});
        EXPECT_EQ(second.wait(10000), 1) << "a second Quorlan is refused";
    }
    // SIGKILL leaves the server no chance to withdraw its entry, so the directory has to notice
    // the loss on its own. The loop allows 100 rounds of 50 ms, about 5 s plus the time of the
    // queries.
    server->signal(SIGKILL);
    server->wait(10000);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = listed().empty();
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone);
    int status = 0;
    qcli({"ping"}, &status);
    EXPECT_EQ(status, 1);
    auto again = startServer();  // the name is free again
    EXPECT_EQ(qcli({"ping"}), (std::vector<std::string>{"reply: 01 00 00 00 fe 00 02"}));
}

// The layer between two processes: an echo service in a child, the client here.
TEST_F(NetLayerE2E, EchoAcrossProcessesKeepsMessageBoundariesUntilTheServiceIsKilled) {
    ChildProcess echo("wx_fixture_echo", {});
    ASSERT_TRUE(echo.waitForLine("ready", 10000));
    EXPECT_EQ(listed(), (std::vector<std::string>{"Echo/ECHO"}));
    INuvraSocket* s = nullptr;
    // The service is listed as Echo/ECHO and asked for in lower case, so the lookup must ignore
    // case.
    ASSERT_EQ(NewNuvraClientSocket(0, u"", u"echo", u"echo", nullptr, &s), S_OK);
    const u32 sizes[] = {0, 1, 4096, 1u << 20};
    // The extra 256 bytes leave room for the largest offset: at most 255 + 1,048,576 bytes are
    // read from 1,048,832.
    Bytes pattern((1u << 20) + 256);
    // k * 7 alone would repeat every 256 bytes; k / 251 shifts it, so byte 0 is 0 and byte 256 is
    // 1. Data moved by a multiple of 256 is thus noticed as well.
    for (size_t k = 0; k < pattern.size(); ++k) pattern[k] = u8(k * 7 + k / 251);
    for (u32 i = 0; i < 1000; ++i) {
        // The four sizes take turns, so an empty message and one of a mebibyte follow each other
        // directly and a lost boundary shows up at once.
        const u32 n = sizes[i % 4];
        SerialBuffer out, in;
        out.Append(pattern.data() + i % 256, n);  // each message differs from its neighbours
        ASSERT_EQ(s->Send(&out, 10000), S_OK) << i;
        ASSERT_EQ(s->Receive(&in, 10000), S_OK) << i;
        ASSERT_EQ(in.Size(), n) << i;
        // An empty message is judged by its size alone, which keeps the data pointer of an empty
        // buffer out of memcmp.
        ASSERT_TRUE(n == 0 || memcmp(in.Data(), out.Data(), n) == 0) << i;
    }
    echo.signal(SIGKILL);
    echo.wait(10000);
    // The connection ends (not a time-out), and the advertisement went with the process.
    SerialBuffer in;
    HRESULT hr = s->Receive(&in, 10000);
    EXPECT_TRUE(hr == NUVRA_E_CLOSED || hr == NUVRA_E_TRUNCATED) << std::hex << hr;
    SerialBuffer late;
    late.AppendLE<u8>(1);
    // Failure HRESULTs have the top bit set and are negative, so any failure will do here.
    EXPECT_LT(s->Send(&late, 1000), 0);
    s->Release();
    EXPECT_TRUE(wxtest::WaitUntil([&] { return listed().empty(); }, 5000));
    INuvraSocket* again = nullptr;
    // NUVRA_E_NOTADVERTISED shows that the directory itself still answers and merely has no such
    // service.
    EXPECT_EQ(NewNuvraClientSocket(0, u"", u"Echo", u"ECHO", nullptr, &again),
              NUVRA_E_NOTADVERTISED);
}

TEST_F(NetLayerE2E, CommandLineClientCommands) {
    auto server = startServer();
    // A folder that cannot be opened, closing "the last open" when there is none, waiting.
    EXPECT_EQ(
        qcli({"--timeout", "5000", "open-ro", "/data/db", "close", "last", "wait", "200", "ping"}),
        (std::vector<std::string>{"reply: 01 00 00 00 02 01 57 00 07 80",
                                  "reply: 02 00 00 00 3a 01 57 00 07 80", "no reply",
                                  "reply: 03 00 00 00 fe 00 02"}));
    // A bad command line is refused before anything is sent.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"frobnicate"},
        {"ping", "open"},
        {"raw", "0g"},
        {"raw", "123"},
        {"close", "x"},
        {"wait", "-1"},
        {"--timeout"},
        {"--bogus", "1", "ping"},
        {"--timeout", "-5", "ping"},
    };
    for (const auto& args : bad) {
        int status = -1;
        auto lines = qcli(args, &status);
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        EXPECT_EQ(status, 2) << joined;
        // For {"ping", "open"} this also shows that the line is checked as a whole: the valid ping
        // in front prints no reply because the open after it lacks its folder.
        EXPECT_TRUE(lines.empty()) << joined;
    }
}

// A server in this process; the client is a process that is killed.
class CountingReceiver final : public nettest::HeapObject<CountingReceiver, INuvraSocketReceiver> {
public:
    // Kept outside the receiver, in the publisher, so the test can still read the figures after
    // the connection and its receiver have ended. lock guards the three numbers; cv is signalled
    // when gone rises.
    struct Counts {
        std::mutex lock;
        std::condition_variable cv;
        int receives = 0, gone = 0, receivesAfterGone = 0;
    };
    // Takes a reference of its own on the socket, which Status gives back when the connection is
    // gone.
    CountingReceiver(INuvraSocket* s, Counts& c) : socket_(s), counts_(c) { socket_->AddRef(); }
    // Answers like the real server's ping: the four id bytes of the request, then 254, 0, 2. A
    // message must therefore hold at least four bytes. The counters are updated in a block of
    // their own so that the lock is not held during Send.
    HRESULT Receive(SerialBuffer* m) override {
        {
            std::lock_guard<std::mutex> g(counts_.lock);
            ++counts_.receives;
            if (counts_.gone) ++counts_.receivesAfterGone;
        }
        SerialBuffer reply;
        reply.Append(m->Data(), 4);
        const u8 tail[] = {254, 0, 2};
        reply.Append(tail, 3);
        socket_->Send(&reply, -1);
        return S_OK;
    }
    // Statuses other than GONE are answered with 1 and change nothing. On GONE the socket is
    // released before the count rises, so a test that sees gone > 0 knows the reference has been
    // given back.
    HRESULT Status(u32 status, HRESULT, u64) override {
        if (status != NUVRA_STATUS_GONE) return 1;
        socket_->Release();
        socket_ = nullptr;
        std::lock_guard<std::mutex> g(counts_.lock);
        ++counts_.gone;
        counts_.cv.notify_all();
        return S_OK;
    }
    void Reserved() override {}

private:
    INuvraSocket* socket_;
    Counts& counts_;
};

// Makes one receiver for each connection, all sharing counts. It lives on the test's stack and
// must outlast the receivers, which hold a reference to counts.
class CountingPublisher final : public nettest::StackObject<INuvraPublisher> {
public:
    CountingReceiver::Counts counts;
    HRESULT CreateReceiver(INuvraSocket* s, INuvraSocketReceiver** out) override {
        *out = new CountingReceiver(s, counts);
        return S_OK;
    }
    HRESULT Reserved() override { return 0; }
};

TEST_F(NetLayerE2E, ClientKilledWithSigkillGivesExactlyOneGoneAfterItsLastMessage) {
    CountingPublisher publisher;
    IUnknown* ad = nullptr;
    ASSERT_EQ(AdvertiseNuvraService(u"Probe", u"PROBE", u"Wendrax", u"1", 0, 0, &publisher, &ad),
              S_OK);
    // The final wait keeps the client connected for up to 60 s, so it is the signal that ends the
    // connection and not the end of the command line.
    ChildProcess client(
        "qcli", {"--instance", "Probe", "--type", "PROBE", "ping", "ping", "wait", "60000"});
    std::string line;
    ASSERT_TRUE(client.readLine(line, 10000));
    // The second reply is read before the kill, so both pings have reached the receiver and the
    // count of 2 below is exact.
    ASSERT_TRUE(client.readLine(line, 10000));
    EXPECT_EQ(line, "reply: 02 00 00 00 fe 00 02");
    client.signal(SIGKILL);
    client.wait(10000);
    {
        std::unique_lock<std::mutex> g(publisher.counts.lock);
        ASSERT_TRUE(publisher.counts.cv.wait_for(g, std::chrono::seconds(20),
                                                 [&] { return publisher.counts.gone > 0; }));
    }
    // The lock is free during this pause, giving a second GONE or a late message the chance to be
    // counted before the figures are checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard<std::mutex> g(publisher.counts.lock);
    EXPECT_EQ(publisher.counts.gone, 1);
    EXPECT_EQ(publisher.counts.receives, 2);
    EXPECT_EQ(publisher.counts.receivesAfterGone, 0);
    ad->Release();
}

TEST_F(NetLayerE2E, SecondMachineOnAnotherLoopbackAddress) {
    // Machine BETA: its own directory and server on 127.0.0.2, found by name.
    std::map<std::string, std::string> beta = {{"NUVRA_LISTEN_ADDR", "127.0.0.2"}};
    // Both directories use the same port number; they can run side by side because this one
    // listens on 127.0.0.2.
    ChildProcess betaDirectory("nuvradir", {}, beta);
    ASSERT_TRUE(betaDirectory.waitForLine("ready " + port_, 10000));
    auto betaServer = startServer(beta);
    std::map<std::string, std::string> hosts = {{"NUVRA_HOSTS", "BETA=127.0.0.2"}};
    // The host table spells the name BETA and the option says beta, so machine names are matched
    // without regard to case.
    EXPECT_EQ(qcli({"--machine", "beta", "ping"}, nullptr, hosts),
              (std::vector<std::string>{"reply: 01 00 00 00 fe 00 02"}));
    int status = 0;
    qcli({"ping"}, &status, hosts);  // this machine has no Quorlan
    EXPECT_EQ(status, 1);
    qcli({"--machine", "gamma.invalid", "ping"}, &status, hosts);  // a name nobody knows
    EXPECT_EQ(status, 1);
}

}  // namespace
