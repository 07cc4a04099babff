/*
 * Drives a connection's receiver without a network: requests go in as raw bytes, a fake socket
 * collects what is sent back, and the replies are compared byte for byte. A reply carries the
 * request's id, its code plus one and a status byte, followed by a result or a four-byte error.
 * The fixture ties together a publisher that owns the fake host, one receiver and one socket, and
 * its teardown checks that all references were given back. Since the host logs drops, closes and
 * processed requests in order, tests can also tell what reached a database and when. The
 * publisher, the error reply and the parser of open requests are tested outside the fixture as
 * well.
 */
#include "server/quorlan_receiver.h"

#include <gtest/gtest.h>

#include <map>
#include <new>
#include <stdexcept>

#include "server/open_request.h"
#include "server/protocol.h"
#include "tests/server/fake_socket.h"

namespace {

using Bytes = std::vector<u8>;

// Open databases by folder; a folder must be absolute and longer than 3 characters.
struct FakeHost final : DatabaseHost {
    // Stored by value in a std::map, whose nodes do not move when folders are added, so the
    // address handed out as QuorlanServer* stays valid.
    struct Db {
        u32 handle;
        int opens = 0;
        u8 readOnly = 0;
    };
    std::map<std::u16string, Db> dbs;
    // Drop, close and process calls in the order they came, each with the decimal handle, as in
    // "close 256". Opens are not logged; tests look at Db::opens for those.
    std::vector<std::string> calls;
    // AfterReply throws once the reply has been sent; the other kinds throw before any reply
    // exists.
    enum class Throw { None, BadAlloc, Runtime, Other, AfterReply };
    Throw throwInProcess = Throw::None;
    bool* destroyed = nullptr;
    // The first folder gets 0x100, which appears as 256 in the call log and as 00 01 00 00 in a
    // message.
    u32 nextHandle = 0x100;

    ~FakeHost() override {
        if (destroyed) *destroyed = true;
    }
    static QuorlanServer* asServer(Db& d) { return reinterpret_cast<QuorlanServer*>(&d); }
    static Db& asDb(QuorlanServer* s) { return *reinterpret_cast<Db*>(s); }

    QuorlanServer* OpenServer(const wchar16* folder, u8 readOnly) override {
        if (!folder || folder[0] != u'/' || std::u16string(folder).size() <= 3) return nullptr;
        // try_emplace leaves an existing entry alone, so opening a folder again returns its old
        // handle and only a new folder uses up a number.
        auto [it, added] = dbs.try_emplace(folder, Db{nextHandle});
        if (added) ++nextHandle;
        ++it->second.opens;
        it->second.readOnly = readOnly;
        return asServer(it->second);
    }
    // The entry stays in the map with its count lowered, so tests can still read opens after the
    // last close.
    void CloseServer(QuorlanServer* s) override {
        calls.push_back("close " + std::to_string(asDb(s).handle));
        --asDb(s).opens;
    }
    u32 ServerHandle(QuorlanServer* s) override { return asDb(s).handle; }
    void DropQSR(QuorlanServer* s, QuorlanSocketReceiver*) override {
        calls.push_back("drop " + std::to_string(asDb(s).handle));
    }
    void ProcessMessage(QuorlanServer* s, SerialBuffer& m, QuorlanSocketReceiver* r) override {
        // Logged before any throw, so the log shows that a request arrived even when its handler
        // fails.
        calls.push_back("process " + std::to_string(asDb(s).handle));
        switch (throwInProcess) {
            case Throw::BadAlloc: throw std::bad_alloc();
            case Throw::Runtime: throw std::runtime_error("malformed table");
            case Throw::Other: throw 7;
            default: break;
        }
        SerialBuffer reply;
        reply.Append(m.Data(), 4);
        u8 tail[] = {u8(m.Data()[4] + 1), 0};
        reply.Append(tail, 2);
        r->Send(&reply);
        if (throwInProcess == Throw::AfterReply) throw std::runtime_error("after the reply");
    }
};

// Each test gets a fresh host, publisher and receiver. A test that releases the receiver itself
// must set it to nullptr, or TearDown would use it again.
class Connection : public ::testing::Test {
protected:
    void SetUp() override {
        auto h = std::make_unique<FakeHost>();
        // Kept for inspection only; the publisher owns the host from the next lines on.
        host = h.get();
        h->destroyed = &hostDestroyed;
        publisher = new QuorlanPublisher(std::move(h));
        publisher->AddRef();  // the service body's reference
        INuvraSocketReceiver* r = nullptr;
        ASSERT_EQ(publisher->CreateReceiver(&socket, &r), S_OK);
        receiver = static_cast<QuorlanSocketReceiver*>(r);
    }
    void TearDown() override {
        // The receiver goes first and the publisher after it. The host must then be destroyed, and
        // any reference left over on either object would keep it alive and fail the check.
        if (receiver) {
            receiver->Status(NUVRA_STATUS_GONE, 0, 0);
            receiver->Release();
        }
        publisher->Release();
        EXPECT_TRUE(hostDestroyed);
        // Back to 1, the count the socket has without a receiver holding it.
        EXPECT_EQ(socket.refs.load(), 1u);
    }
    // Sends one message; returns the replies it produced.
    std::vector<Bytes> send(const Bytes& msg) {
        // Receive answers before it returns, so the replies can be collected at once. take() hands
        // over only what was sent since the previous take(), which keeps consecutive requests
        // apart.
        SerialBuffer b = MakeMessage(msg);
        receiver->Receive(&b);
        return socket.take();
    }
    // OPENDATABASE of a narrow folder; returns the server handle of the reply.
    u32 open(const std::string& folder, u32 id = 1, u8 readOnly = 0) {
        // The one-byte length form leaves five bits for the length, so the folder may have at most
        // 31 characters. Only the low byte of id is sent.
        Bytes m = {u8(id), 0, 0, 0, 1, u8(folder.size() << 3)};
        m.insert(m.end(), folder.begin(), folder.end());
        m.push_back(0);
        m.push_back(readOnly);
        auto r = send(m);
        EXPECT_EQ(r.size(), 1u);
        // Returns 0 for anything but a ten-byte success reply; FakeHost numbers from 0x100, so 0
        // cannot be mistaken for a handle. The size is tested before byte 5 is read.
        if (r.size() != 1 || r[0].size() != 10 || r[0][5] != 0) return 0;
        return quorlan::ReadU32(r[0].data() + 6);
    }

    FakeSocket socket;
    FakeHost* host = nullptr;
    bool hostDestroyed = false;
    QuorlanPublisher* publisher = nullptr;
    QuorlanSocketReceiver* receiver = nullptr;
};

constexpr u8 EI[] = {0x57, 0x00, 0x07, 0x80};  // E_INVALIDARG, little-endian

Bytes errorReply(u32 id, u8 replyCode) {
    return {u8(id), u8(id >> 8), u8(id >> 16), u8(id >> 24), replyCode,
            1,      EI[0],       EI[1],        EI[2],        EI[3]};
}

// Requests that need no open database: pings, messages too short to answer, and malformed or
// refused ones. A message needs five bytes, id and code, to get any reply. In the folder that runs
// past the end, 10 << 3 promises ten bytes where two follow.
TEST_F(Connection, FrameTable) {
    struct Case {
        const char* what;
        Bytes request;
        std::vector<Bytes> replies;
    } cases[] = {
        {"ping of exactly 5 bytes",
         {0x78, 0x56, 0x34, 0x12, 253},
         {{0x78, 0x56, 0x34, 0x12, 254, 0, 2}}},
        {"ping with bytes behind it", {9, 0, 0, 0, 253, 1, 2, 3}, {{9, 0, 0, 0, 254, 0, 2}}},
        {"message without a code", {1, 2, 3, 4}, {}},
        {"empty message", {}, {}},
        {"open of 5 bytes", {5, 0, 0, 0, 1}, {errorReply(5, 2)}},
        {"open, relative folder", {6, 0, 0, 0, 1, 2 << 3, 'd', 'b', 0, 0}, {errorReply(6, 2)}},
        {"open, folder of 3 characters",
         {7, 0, 0, 0, 1, 3 << 3, '/', 'd', 'b', 0, 0},
         {errorReply(7, 2)}},
        {"open, missing folder (null form)", {8, 0, 0, 0, 1, 0, 0, 0}, {errorReply(8, 2)}},
        {"open, folder runs past the end", {9, 0, 0, 0, 1, 10 << 3, '/', 't'}, {errorReply(9, 2)}},
        {"open, no read-only byte",
         {10, 0, 0, 0, 1, 5 << 3, '/', 't', 'm', 'p', 'x', 0},
         {errorReply(10, 2)}},
        {"open, invalid header class", {11, 0, 0, 0, 1, 0x1C, 0, 0, 0}, {errorReply(11, 2)}},
        {"close of 8 bytes", {12, 0, 0, 0, 57, 0, 1, 0}, {errorReply(12, 58)}},
        {"close of a handle never opened", {13, 0, 0, 0, 57, 0, 1, 0, 0}, {errorReply(13, 58)}},
        {"server code of 8 bytes", {14, 0, 0, 0, 7, 0, 1, 0}, {errorReply(14, 8)}},
        {"server code, foreign handle",
         {15, 0, 0, 0, 7, 0, 1, 0, 0, 0, 0, 0, 0},
         {errorReply(15, 8)}},
        {"code without a handler", {16, 0, 0, 0, 8, 0, 1, 0, 0}, {errorReply(16, 9)}},
        {"code 255 answers under 0", {17, 0, 0, 0, 255, 0, 1, 0, 0}, {errorReply(17, 0)}},
    };
    for (const auto& c : cases) EXPECT_EQ(send(c.request), c.replies) << c.what;
    // None of the requests may reach a drop, a close or a handler. OpenServer leaves no log entry,
    // so refused opens may still have asked the host.
    EXPECT_TRUE(host->calls.empty());
}

TEST_F(Connection, OpenRouteAndClose) {
    // Opened: [id][2][0][u32 handle]
    Bytes m = {0x21, 0, 0, 0, 1, 7 << 3, '/', 'd', 'a', 't', 'a', '/', 'a', 0, 1};
    auto r = send(m);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], (Bytes{0x21, 0, 0, 0, 2, 0, 0x00, 0x01, 0, 0}));
    // The last byte of the open request, 1, must arrive at the host as the read-only value.
    EXPECT_EQ(host->dbs[u"/data/a"].readOnly, 1);

    // A routed request reaches the server with this receiver.
    r = send({0x22, 0, 0, 0, 7, 0x00, 0x01, 0, 0, 'x'});
    // The trailing 'x' does not come back: the host copies only the id, so the reply is six bytes.
    EXPECT_EQ(r, (std::vector<Bytes>{{0x22, 0, 0, 0, 8, 0}}));

    r = send({0x23, 0, 0, 0, 57, 0x00, 0x01, 0, 0});
    EXPECT_EQ(r, (std::vector<Bytes>{{0x23, 0, 0, 0, 58, 0}}));
    // The drop comes before the close, while the open still counts on the database.
    EXPECT_EQ(host->calls, (std::vector<std::string>{"process 256", "drop 256", "close 256"}));

    // Closed: the handle is no longer this connection's.
    r = send({0x24, 0, 0, 0, 7, 0x00, 0x01, 0, 0});
    EXPECT_EQ(r, (std::vector<Bytes>{errorReply(0x24, 8)}));
}

// The length counts bytes, not characters: four UTF-16 units make 8, and 8 << 3 | 2 = 0x42, with
// bit 1 marking wide text. The terminator is two bytes wide as well, and the read-only byte
// follows it.
TEST_F(Connection, WideFolderIsDecoded) {
    // "/d/€" as UTF-16LE: L = 8 bytes, W = 1, short form.
    Bytes m = {1, 0, 0, 0, 1, u8(8 << 3 | 2), '/', 0, 'd', 0, '/', 0, 0xAC, 0x20, 0, 0, 0};
    auto r = send(m);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][5], 0);
    EXPECT_EQ(host->dbs.count(u"/d/\u20ac"), 1u);
}

// The receiver counts its opens of one handle. The first close lowers the host's count without a
// drop, because the connection still uses the database; the second logs the drop and then the
// close.
TEST_F(Connection, TwoOpensNeedTwoClosesAndOnlyTheLastDrops) {
    u32 h = open("/data/a");
    ASSERT_EQ(open("/data/a"), h);
    EXPECT_EQ(host->dbs[u"/data/a"].opens, 2);
    // Handles here stay below 0x10000, so two bytes are taken from h and the upper two are written
    // as zero.
    auto r = send({1, 0, 0, 0, 57, u8(h), u8(h >> 8), 0, 0});
    EXPECT_EQ(r, (std::vector<Bytes>{{1, 0, 0, 0, 58, 0}}));
    EXPECT_EQ(host->calls, (std::vector<std::string>{"close 256"}));
    send({2, 0, 0, 0, 57, u8(h), u8(h >> 8), 0, 0});
    EXPECT_EQ(host->calls, (std::vector<std::string>{"close 256", "drop 256", "close 256"}));
    EXPECT_EQ(host->dbs[u"/data/a"].opens, 0);
}

TEST_F(Connection, GoneClosesEveryOpenOnceAndDropsLaterSends) {
    u32 a = open("/data/a");
    open("/data/a");
    u32 b = open("/data/b");
    EXPECT_NE(a, b);
    EXPECT_EQ(receiver->Status(1, 0, 0), 1);  // other states change nothing
    EXPECT_EQ(receiver->Status(NUVRA_STATUS_GONE, 0, 0), S_OK);
    EXPECT_EQ(host->dbs[u"/data/a"].opens, 0);
    EXPECT_EQ(host->dbs[u"/data/b"].opens, 0);
    // When the connection goes, a drop is logged for every open, two for 256, whereas closing by
    // request logs one drop with the last close.
    EXPECT_EQ(std::count(host->calls.begin(), host->calls.end(), "drop 256"), 2);
    EXPECT_EQ(std::count(host->calls.begin(), host->calls.end(), "close 256"), 2);
    EXPECT_EQ(std::count(host->calls.begin(), host->calls.end(), "close 257"), 1);
    EXPECT_EQ(socket.refs.load(), 1u);  // the socket was given back
    SerialBuffer push = MakeMessage({1, 0, 0, 0, 81, 0});
    receiver->Send(&push);  // dropped, no crash
    EXPECT_TRUE(socket.take().empty());
    receiver->Release();
    // Keeps TearDown from reporting the end a second time on a released receiver.
    receiver = nullptr;
}

// A failed allocation is answered with 0x8007000E (0E 00 07 80 on the wire), any other exception
// with 0x80004005, even a thrown int. If the reply has already left, no second one may follow, and
// codes 59 and 60 get no answer even on failure.
TEST_F(Connection, AHandlerThatThrowsStillAnswersOnce) {
    const u32 h = open("/data/a");
    struct Case {
        const char* what;
        FakeHost::Throw kind;
        u8 code;
        std::vector<Bytes> replies;
    } cases[] = {
        {"allocation failure", FakeHost::Throw::BadAlloc, 7, {{3, 0, 0, 0, 8, 1, 0x0E, 0x00, 0x07, 0x80}}},
        {"other failure", FakeHost::Throw::Runtime, 7, {{3, 0, 0, 0, 8, 1, 0x05, 0x40, 0x00, 0x80}}},
        {"not a standard exception", FakeHost::Throw::Other, 21, {{3, 0, 0, 0, 22, 1, 0x05, 0x40, 0x00, 0x80}}},
        {"after the reply left", FakeHost::Throw::AfterReply, 7, {{3, 0, 0, 0, 8, 0}}},
        {"a request that is never answered", FakeHost::Throw::Runtime, 59, {}},
        {"FLUSHFILES neither", FakeHost::Throw::BadAlloc, 60, {}},
    };
    for (const auto& c : cases) {
        host->throwInProcess = c.kind;
        SerialBuffer b = MakeMessage({3, 0, 0, 0, c.code, u8(h), u8(h >> 8), 0, 0});
        // The exception must end inside Receive; the caller sees a normal return.
        EXPECT_NO_THROW(receiver->Receive(&b)) << c.what;
        EXPECT_EQ(socket.take(), c.replies) << c.what;
    }
    // The connection goes on.
    host->throwInProcess = FakeHost::Throw::None;
    // A ping still answered shows that the failures left the receiver usable.
    EXPECT_EQ(send({4, 0, 0, 0, 253}), (std::vector<Bytes>{{4, 0, 0, 0, 254, 0, 2}}));
}

TEST_F(Connection, AMessageOverTheFrameLimitBecomesItsErrorForm) {
    const u32 h = open("/data/a");
    socket.frameLimit = 9;  // the error form itself always fits
    // The routed reply is six bytes, within the limit of 9, and passes unchanged.
    EXPECT_EQ(send({5, 0, 0, 0, 21, u8(h), u8(h >> 8), 0, 0}), (std::vector<Bytes>{{5, 0, 0, 0, 22, 0}}));
    // A push too: its cookie and code stand in the error form.
    socket.frameLimit = 11;
    // Twelve bytes against a limit of 11. The ten-byte replacement keeps code 81 as it is, without
    // the plus one of a reply, and carries 0x8007000E.
    SerialBuffer push = MakeMessage({0xCD, 0xAB, 0, 0, 81, 0, 1, 2, 3, 4, 5, 6});
    receiver->Send(&push);
    EXPECT_EQ(socket.take(), (std::vector<Bytes>{{0xCD, 0xAB, 0, 0, 81, 1, 0x0E, 0x00, 0x07, 0x80}}));
}

// Reading host after the receiver's release is fine because the fixture still holds the publisher,
// which owns the host.
TEST_F(Connection, ReceiverDestroyedWithOpensClosesThem) {
    open("/data/a");
    receiver->Release();  // without a Status: the destructor closes what is left
    receiver = nullptr;
    EXPECT_EQ(host->dbs[u"/data/a"].opens, 0);
    EXPECT_EQ(socket.refs.load(), 1u);
}

// A second connection of the same publisher: a handle is good only where it was opened.
TEST_F(Connection, HandleOfAnotherConnectionIsRefused) {
    // A socket of its own keeps the second connection's replies apart from the fixture's.
    FakeSocket otherSocket;
    INuvraSocketReceiver* r = nullptr;
    ASSERT_EQ(publisher->CreateReceiver(&otherSocket, &r), S_OK);
    auto* other = static_cast<QuorlanSocketReceiver*>(r);
    const u32 h = open("/data/a");
    ASSERT_NE(h, 0u);
    // For handle 0x100 these are 0 and 1; the two upper bytes are written as zeros in the
    // requests.
    const u8 h0 = u8(h), h1 = u8(h >> 8);
    struct Case {
        const char* what;
        Bytes request;
        Bytes reply;
    } cases[] = {
        {"server-level code", {0x31, 0, 0, 0, 7, h0, h1, 0, 0, 1, 0, 0, 0}, errorReply(0x31, 8)},
        {"trace-level code",
         {0x32, 0, 0, 0, 13, h0, h1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
         errorReply(0x32, 14)},
        {"close", {0x33, 0, 0, 0, 57, h0, h1, 0, 0}, errorReply(0x33, 58)},
    };
    for (const auto& c : cases) {
        SerialBuffer b = MakeMessage(c.request);
        other->Receive(&b);
        EXPECT_EQ(otherSocket.take(), (std::vector<Bytes>{c.reply})) << c.what;
    }
    EXPECT_TRUE(host->calls.empty()) << "the server was touched";
    // The refused close must not have lowered the count held by the opening connection.
    EXPECT_EQ(host->dbs[u"/data/a"].opens, 1);
    // The opening connection still uses it.
    EXPECT_EQ(send({0x34, 0, 0, 0, 7, h0, h1, 0, 0}), (std::vector<Bytes>{{0x34, 0, 0, 0, 8, 0}}));
    // The second receiver is ended and released here because its socket is a local of this test
    // and must outlive it.
    other->Status(NUVRA_STATUS_GONE, 0, 0);
    other->Release();
    EXPECT_EQ(host->dbs[u"/data/a"].opens, 1)
        << "the other connection's end closed a database it never opened";
    EXPECT_EQ(otherSocket.refs.load(), 1u);
}

// The error reply is written into the request's own buffer and sent from there.
TEST(ErrorReply, TenBytesEchoingIdAndCodeForAnyResult) {
    // The requests run from 5 to 13 bytes, so the buffer has to grow in some cases and shrink in
    // others to reach ten. The result is copied without being judged: S_OK still yields status 1,
    // followed by four zero bytes.
    struct Case {
        Bytes request;
        HRESULT result;
        Bytes reply;
    } cases[] = {
        {{0x44, 0x33, 0x22, 0x11, 7, 1, 0, 0, 0, 9, 9},
         E_INVALIDARG,
         {0x44, 0x33, 0x22, 0x11, 8, 1, 0x57, 0, 7, 0x80}},
        {{1, 0, 0, 0, 9, 5, 0, 0, 0, 1, 0, 0, 0},
         WxCode(0x8ABC0018u),
         {1, 0, 0, 0, 10, 1, 0x18, 0, 0xBC, 0x8A}},
        {{2, 0, 0, 0, 27}, E_FAIL, {2, 0, 0, 0, 28, 1, 0x05, 0x40, 0, 0x80}},
        {{3, 0, 0, 0, 254}, S_OK, {3, 0, 0, 0, 255, 1, 0, 0, 0, 0}},
    };
    auto* p = new QuorlanPublisher(std::make_unique<NoDatabaseHost>());
    p->AddRef();
    FakeSocket s;
    INuvraSocketReceiver* r = nullptr;
    ASSERT_EQ(p->CreateReceiver(&s, &r), S_OK);
    auto* receiver = static_cast<QuorlanSocketReceiver*>(r);
    for (const auto& c : cases) {
        SerialBuffer b = MakeMessage(c.request);
        quorlan::SendErrorReply(b, receiver, c.result);
        EXPECT_EQ(s.take(), (std::vector<Bytes>{c.reply}));
        // After the call the buffer holds the reply, so a caller can no longer read the request
        // from it.
        EXPECT_EQ(Bytes(b.Data(), b.Data() + b.Size()), c.reply)
            << "the request buffer holds the reply";
    }
    // Without a header there is nothing to answer under: the buffer stays as it was.
    SerialBuffer shortOne = MakeMessage({1, 2, 3, 4});
    quorlan::SendErrorReply(shortOne, receiver, E_INVALIDARG);
    EXPECT_TRUE(s.take().empty());
    EXPECT_EQ(shortOne.Size(), 4u);
    r->Status(NUVRA_STATUS_GONE, 0, 0);
    r->Release();
    p->Release();
}

TEST(QuorlanPublisher, LivesAsLongAsAnyReceiverAndAnswersItsInterfaces) {
    bool released = false;
    auto* p = new QuorlanPublisher(std::make_unique<NoDatabaseHost>([&] { released = true; }));
    // The counts traced: AddRef makes 1, the successful QueryInterface 2, the Release after it 1,
    // CreateReceiver 2, and the service body's Release leaves the 1 expected below.
    p->AddRef();
    // Starts as a non-null value so that the check can see a failed QueryInterface overwrite it
    // with null.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(p->QueryInterface(IID_INuvraSocket, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(p->QueryInterface(IID_INuvraPublisher, &out), S_OK);
    EXPECT_EQ(out, static_cast<INuvraPublisher*>(p));
    p->Release();
    FakeSocket s;
    INuvraSocketReceiver* r = nullptr;
    ASSERT_EQ(p->CreateReceiver(&s, &r), S_OK);
    ASSERT_EQ(r->QueryInterface(IID_INuvraSocketReceiver, &out), S_OK);
    // Gives back the reference QueryInterface added; the one from CreateReceiver keeps r usable.
    r->Release();
    // A folder that cannot be opened: [id][2][1][E_INVALIDARG].
    SerialBuffer m = MakeMessage({4, 0, 0, 0, 1, 7 << 3, '/', 'd', 'a', 't', 'a', '/', 'a', 0, 0});
    r->Receive(&m);
    EXPECT_EQ(s.take(), (std::vector<Bytes>{errorReply(4, 2)}));
    EXPECT_EQ(p->Release(), 1u);  // the service body let go; the receiver still holds it
    EXPECT_FALSE(released);
    r->Status(NUVRA_STATUS_GONE, 0, 0);
    r->Release();
    // Releasing the receiver dropped the last reference to the publisher, which destroyed the host
    // and ran its callback.
    EXPECT_TRUE(released);
}

// Three length forms, told apart by low bits: one byte with length << 3, two bytes with length <<
// 4 | 4, four bytes with length << 5 | 12. For "/abc" they start with 0x20, 0x44 and 0x8C. The
// huge case decodes to 0x07FFFFFF bytes with a single one behind it, so it must be refused without
// reading on.
TEST(OpenRequest, HeaderForms) {
    struct Case {
        const char* what;
        // Begins at the folder's length header; the id and code that precede it in a message are
        // not part of it. In the odd-length wide case all three bytes are skipped though only 'a'
        // is kept, otherwise the read-only byte would not be 1.
        Bytes payload;
        bool ok;
        std::u16string folder;
        u8 readOnly;
    } cases[] = {
        {"short narrow", {4 << 3, '/', 'a', 'b', 'c', 0, 1}, true, u"/abc", 1},
        {"medium narrow", {u8(4 << 4 | 4), 0, '/', 'a', 'b', 'c', 0, 0}, true, u"/abc", 0},
        {"long narrow", {u8(4 << 5 | 12), 0, 0, 0, '/', 'a', 'b', 'c', 0, 7}, true, u"/abc", 7},
        {"medium with length 0", {4, 0, 0, 0}, false, u"", 0},
        {"wide with odd length is rounded down", {u8(3 << 3 | 2), 'a', 0, 'b', 0, 0, 1}, true, u"a", 1},
        {"long form, huge length", {0xEC, 0xFF, 0xFF, 0xFF, 'a'}, false, u"", 0},
        {"medium header cut", {4}, false, u"", 0},
        {"latin-1 byte", {1 << 3, 0xE9, 0, 0}, true, u"\u00e9", 0},
    };
    for (const auto& c : cases) {
        quorlan::OpenRequest r;
        bool ok =
            quorlan::ParseOpenRequest(c.payload.data(), c.payload.data() + c.payload.size(), r);
        EXPECT_EQ(ok, c.ok) << c.what;
        // The fields are compared only after a successful parse; what a failed one leaves in them
        // is not tested.
        if (ok) {
            EXPECT_EQ(r.folder, c.folder) << c.what;
            EXPECT_EQ(r.readOnly, c.readOnly) << c.what;
        }
    }
}

}  // namespace
