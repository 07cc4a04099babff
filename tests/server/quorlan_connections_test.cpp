// The client connections over the real networking layer: several clients at once on one
// database, every reply checked byte for byte, and every open given back when they go.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/serial_buffer.h"
#include "platform/msglink/nuvra.h"
#include "server/quorlan_receiver.h"
#include "tests/platform/msglink/test_net.h"

namespace {

using Bytes = std::vector<u8>;

// Databases shared by every connection; the per-database mutex stands in for the server lock.
struct SharedHost final : DatabaseHost {
    // Each Db lives behind a unique_ptr: it holds a mutex and so cannot be moved, and its address
    // serves as the QuorlanServer* that the connections keep. Entries stay in the map after the
    // last close, so that pointer remains good as long as the host does.
    struct Db {
        u32 handle;
        int opens = 0;
        std::mutex serverLock;
        explicit Db(u32 h) : handle(h) {}
    };
    // Guards dbs and every opens count. The handle is set once at construction, which is why
    // ServerHandle reads it without locking.
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::u16string, std::unique_ptr<Db>> dbs;
    std::atomic<int> processed{0};
    // Points to a flag owned by the test, since the flag has to be read after the host itself is
    // gone.
    std::atomic<bool>* destroyed = nullptr;

    ~SharedHost() override {
        if (destroyed) destroyed->store(true);
    }
    QuorlanServer* OpenServer(const wchar16* folder, u8) override {
        if (!folder || folder[0] != u'/') return nullptr;
        std::lock_guard<std::mutex> g(lock);
        auto& d = dbs[folder];
        // The lookup above has already inserted the empty entry, so size() counts it: the first
        // folder gets 0x1000 + 1 = 0x1001.
        if (!d) d = std::make_unique<Db>(0x1000 + u32(dbs.size()));
        ++d->opens;
        return reinterpret_cast<QuorlanServer*>(d.get());
    }
    void CloseServer(QuorlanServer* s) override {
        std::lock_guard<std::mutex> g(lock);
        --reinterpret_cast<Db*>(s)->opens;
        // Notified under the same lock the waiting test holds while it checks its predicate, so a
        // close cannot slip in between check and sleep.
        changed.notify_all();
    }
    u32 ServerHandle(QuorlanServer* s) override { return reinterpret_cast<Db*>(s)->handle; }
    void DropQSR(QuorlanServer*, QuorlanSocketReceiver*) override {}
    void ProcessMessage(QuorlanServer* s, SerialBuffer& m, QuorlanSocketReceiver* r) override {
        // Requests on one database run one at a time, while those on different databases could
        // overlap; that is why processed is atomic.
        std::lock_guard<std::mutex> g(reinterpret_cast<Db*>(s)->serverLock);
        ++processed;
        SerialBuffer reply;
        // The reply echoes the id, adds one to the code and ends in status 0: code 7 under id 5
        // becomes 05 00 00 00 08 00.
        reply.Append(m.Data(), 4);
        reply.AppendLE<u8>(u8(m.Data()[4] + 1));
        reply.AppendLE<u8>(0);
        r->Send(&reply);
    }
    int totalOpens() {
        std::lock_guard<std::mutex> g(lock);
        int n = 0;
        for (auto& [f, d] : dbs) n += d->opens;
        return n;
    }
};

// The id goes out low byte first: 0x00020005 becomes 05 00 02 00, followed by the code.
Bytes header(u32 id, u8 code) {
    return {u8(id), u8(id >> 8), u8(id >> 16), u8(id >> 24), code};
}
void put32(Bytes& b, u32 v) {
    for (int i = 0; i < 4; ++i) b.push_back(u8(v >> (8 * i)));
}
// Ten bytes: id, reply code, status 1, then the HRESULT 0x80070057 as 57 00 07 80.
Bytes errorReply(u32 id, u8 replyCode) {
    Bytes b = header(id, replyCode);
    b.push_back(1);
    put32(b, 0x80070057u);
    return b;
}

TEST(QuorlanConnections, EightClientsOnOneDatabase) {
    nettest::UsePrivateDirectoryPort();
    StartNuvraSockets();
    IUnknown* directory = nullptr;
    ASSERT_EQ(CreateNuvraPelvane(&directory), S_OK);
    auto hostOwner = std::make_unique<SharedHost>();
    // Ownership moves into the publisher below. The raw pointer may be used only until the
    // publisher is released near the end of the test.
    SharedHost* host = hostOwner.get();
    std::atomic<bool> hostDestroyed{false};
    host->destroyed = &hostDestroyed;
    auto* publisher = new QuorlanPublisher(std::move(hostOwner));
    publisher->AddRef();
    IUnknown* ad = nullptr;
    ASSERT_EQ(
        AdvertiseNuvraService(u"Quorlan", u"QUORLAN", u"Wendrax", u"2.00.00", 0, 0, publisher, &ad),
        S_OK);

    constexpr int CLIENTS = 8, REQUESTS = 1000;
    // Counts the requests that should reach ProcessMessage; compared with the host's own count
    // once all clients have finished.
    std::atomic<int> routed{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c)
        clients.emplace_back([&, c] {
            INuvraSocket* s = nullptr;
            ASSERT_EQ(NewNuvraClientSocket(0, u"", u"Quorlan", u"QUORLAN", nullptr, &s), S_OK);
            // One entry for each open still held. All opens name the same folder, so the same
            // handle may stand here several times.
            std::vector<u32> opened;
            // An ASSERT inside a lambda returns from that lambda only, so a failure here does not
            // end the request loop; the HasFatalFailure check at its foot does.
            auto exchange = [&](const Bytes& request, const Bytes& want) {
                SerialBuffer out, in;
                out.Append(request.data(), u32(request.size()));
                ASSERT_EQ(s->Send(&out, 10000), S_OK);
                ASSERT_EQ(s->Receive(&in, 10000), S_OK);
                Bytes got(in.Data(), in.Data() + in.Size());
                if (!want.empty()) {
                    ASSERT_EQ(got, want);
                } else {  // an open: [id][2][0][handle]
                    ASSERT_EQ(got.size(), 10u);
                    ASSERT_EQ(Bytes(got.begin(), got.begin() + 6),
                              (Bytes{request[0], request[1], request[2], request[3], 2, 0}));
                    opened.push_back(u32(got[6]) | u32(got[7]) << 8 | u32(got[8]) << 16 |
                                     u32(got[9]) << 24);
                }
            };
            for (int k = 0; k < REQUESTS; ++k) {
                // Client in the high half, request number in the low half: client 3, request 5 is
                // 0x00030005. No two requests share an id, so a reply delivered to the wrong
                // client fails the comparison.
                const u32 id = u32(c) << 16 | u32(k);
                Bytes req;
                // With 1000 requests each client opens 167 times (k = 1, 7, ... 997) and closes 83
                // times (k = 4, 16, ... 988), which leaves 84 opens for the end of the connection
                // to give back.
                switch (k % 6) {
                    case 0: {
                        Bytes want = header(id, 254);
                        want.push_back(0);
                        want.push_back(2);
                        exchange(header(id, 253), want);
                        break;
                    }
                    case 1: {
                        req = header(id, 1);
                        const char folder[] = "/db/shared";
                        // Length 10 in the one-byte narrow form: 10 << 3 = 0x50. The two zeros
                        // pushed after the text are its terminator and the read-only byte.
                        req.push_back(u8((sizeof folder - 1) << 3));
                        req.insert(req.end(), folder, folder + sizeof folder - 1);
                        req.push_back(0);
                        req.push_back(0);
                        exchange(req, {});
                        break;
                    }
                    case 2:
                    case 3: {
                        req = header(id, u8(k % 6 == 2 ? 7 : 13));
                        put32(req, opened.empty() ? 0xDEAD : opened.back());
                        put32(req, 1);
                        Bytes want = header(id, u8(req[4] + 1));
                        want.push_back(0);
                        if (opened.empty())
                            want = errorReply(id, u8(req[4] + 1));
                        else
                            ++routed;
                        exchange(req, want);
                        break;
                    }
                    case 4:
                        if (k % 12 == 4 && !opened.empty()) {  // give back every other open
                            req = header(id, 57);
                            put32(req, opened.back());
                            opened.pop_back();
                            Bytes want = header(id, 58);
                            want.push_back(0);
                            exchange(req, want);
                        } else {
                            // Only two bytes follow the code where a four-byte handle belongs, so
                            // the answer is an error under 8 and routed is not raised.
                            exchange({u8(id), u8(id >> 8), u8(id >> 16), u8(id >> 24), 7, 1, 2},
                                     errorReply(id, 8));
                        }
                        break;
                    case 5:
                        // A handle no connection ever received.
                        req = header(id, 57);
                        put32(req, 0xFFFFFFF0u);
                        exchange(req, errorReply(id, 58));
                        break;
                }
                // The fatal-failure state belongs to the whole test, so a failure in one client
                // stops the loops of the others too.
                if (::testing::Test::HasFatalFailure()) break;
            }
            // Gone with databases still open: the layer's Status gives them back.
            s->Close();
            s->Release();
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(host->processed.load(), routed.load());
    {
        // The closes may reach the host after the client threads have ended, hence a wait with a
        // time limit and not a single look at the counts.
        std::unique_lock<std::mutex> g(host->lock);
        EXPECT_TRUE(host->changed.wait_for(g, std::chrono::seconds(20), [&] {
            // The predicate runs with lock already held, so it sums the counts itself; calling
            // totalOpens here would lock the same std::mutex twice.
            int n = 0;
            for (auto& [f, d] : host->dbs) n += d->opens;
            return n == 0;
        })) << "opens left behind by connections that went";
    }
    ad->Release();
    publisher->Release();  // the connections' receivers have let go as well
    directory->Release();
    StopNuvraSockets();
    EXPECT_TRUE(hostDestroyed.load());
}

}  // namespace
