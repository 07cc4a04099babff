// A subscriber that stops reading holds up no other, through the real programs: one alarm
// subscription on a raw connection with a small receive buffer is never read while a qcli
// follower subscribes too and a qcli logger logs alarms with long messages, far more than
// the stalled connection's buffers take. The follower gets every transition, none of them
// later than a generous time (far below the dead-peer limit) after the one before. With the
// default outgoing limit the stalled connection keeps everything and, reading again, gets
// every transition in turn; with a small limit histbase cuts it off.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "events/ale_index_file.h"
#include "events/ale_wire.h"
#include "platform/msglink/directory.h"
#include "tests/e2e/server_processes.h"
#include "tools/quorlan_client.h"

namespace wxtest {
namespace {

using quorlan_client::Bytes;

constexpr u32 kStalledAleId = 0x53544C44;  // "DLTS"
constexpr int kAlarms = 10000;
// Far below the dead-peer limit (60 s), so a follower held up by the stalled peer misses it.
constexpr int kPromptMs = 15000;

void putLe32(Bytes& b, u32 v) {
    for (int i = 0; i < 4; ++i) b.push_back(u8(v >> (8 * i)));
}
u32 le32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }

// The alarms set in a push 79 of the ALE id; other transitions (the store's own system
// events) are passed over. -1 for another message or a malformed push.
int setsIn(const Bytes& push, u32 aleId) {
    WireReader r(push.data(), push.size());
    u32 id = 0, a = 0, b = 0, count = 0;
    u8 code = 0, zero = 0;
    if (!r.u32v(id) || !r.u8v(code) || !r.u8v(zero) || !r.u32v(a) || !r.u32v(b) || id != aleId ||
        code != SUBSCRIBEEVENTS_PUSH || !r.u32v(count))
        return -1;
    int sets = 0;
    for (u32 k = 0; k < count; ++k) {
        AleEntry e;
        u8 log = 0;
        const bool ok = DecodeEventBlob(r, log, e);
        ReleaseAleEntry(e);
        if (!ok) return -1;
        sets += log == ALE_AL_SET;
    }
    return sets;
}

// A connection to histbase that speaks the frames itself, so it can stop reading.
class RawConnection {
public:
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connect(int receiveBuffer) {
        in_addr addr{};
        u16 port = 0;
        if (!WaitUntil([&] { return SUCCEEDED(msglink::DirectoryLookup("", "Quorlan", "QUORLAN", &addr, &port)); },
                       20000))
            return false;
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr = addr;
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    bool send(const Bytes& body) {
        Bytes frame;
        putLe32(frame, u32(body.size()));
        frame.insert(frame.end(), body.begin(), body.end());
        return ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size());
    }
    // 1 a frame, 0 the connection ended, -1 nothing within timeoutMs or an error.
    int next(Bytes& body, int timeoutMs) {
        u8 header[4];
        int r = read(header, 4, timeoutMs);
        if (r <= 0) return r;
        body.resize(le32(header));
        return body.empty() ? 1 : read(body.data(), body.size(), timeoutMs);
    }

private:
    int read(u8* p, size_t n, int timeoutMs) {
        for (size_t have = 0; have < n;) {
            pollfd pf{fd_, POLLIN, 0};
            if (::poll(&pf, 1, timeoutMs) <= 0) return -1;
            ssize_t got = ::recv(fd_, p + have, n - have, 0);
            if (got == 0) return 0;
            if (got < 0) return -1;
            have += size_t(got);
        }
        return 1;
    }
    int fd_ = -1;
};

class StalledSubscriber : public DatabaseProcesses {
protected:
    void TearDown() override {
        unsetenv("NUVRA_OUTGOING_BYTES");
        DatabaseProcesses::TearDown();
    }
    // Opens the database and subscribes to every alarm and event on the raw connection.
    bool subscribe(RawConnection& c) {
        std::u16string folder(folder_.begin(), folder_.end());
        Bytes reply;
        quorlan_client::ReplyHeader h;
        u32 server = 0;
        if (!c.send(quorlan_client::OpenDatabaseRequest(1, folder, false)) || c.next(reply, 20000) != 1 ||
            !quorlan_client::ParseReplyHeader(reply, h) || h.status != 0 || !quorlan_client::ReplyWord(reply, server))
            return false;
        // [id 2][87][server][ALE id][65][0][0][0][batch 100][period 200 ms][filter: everything]
        Bytes request;
        putLe32(request, 2);
        request.push_back(87);
        putLe32(request, server);
        putLe32(request, kStalledAleId);
        request.push_back(SUBSCRIBEEVENTS_REQUEST);
        for (u32 v : {0u, 0u, 0u, 100u, 200u}) putLe32(request, v);
        std::string filter;
        AppendEventFilterSpec(filter, EventFilterSpec{});
        request.insert(request.end(), filter.begin(), filter.end());
        return c.send(request) && c.next(reply, 20000) == 1 && reply.size() == 6 && reply[4] == 88 && reply[5] == 0;
    }
    // Counts the "set" lines of a growing output file, reading only what was added.
    struct SetLines {
        std::string file;
        std::streamoff at = 0;
        size_t count = 0;
        size_t operator()() {
            std::ifstream in(file, std::ios::binary);
            in.seekg(at);
            for (std::string l; std::getline(in, l) && !in.eof();) {
                at += std::streamoff(l.size() + 1);
                count += l.find("  set  ") != std::string::npos;
            }
            return count;
        }
    };
};

TEST_F(StalledSubscriber, HoldsUpNoOtherSubscriberAndIsCutOffPastTheOutgoingLimit) {
    const struct Case {
        const char* what;
        const char* outgoingLimit;  // NUVRA_OUTGOING_BYTES of histbase, null for the default
        bool cutOff;
    } cases[] = {
        {"default outgoing limit", nullptr, false},
        {"outgoing limit of 64 KiB", "65536", true},
    };
    const std::string message(1000, 'm');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.outgoingLimit) {
            StopHistbase();
            setenv("NUVRA_OUTGOING_BYTES", c.outgoingLimit, 1);
            StartHistbase();
            unsetenv("NUVRA_OUTGOING_BYTES");
        }
        RawConnection stalled;
        ASSERT_TRUE(stalled.connect(4096));
        ASSERT_TRUE(subscribe(stalled));
        const std::string follow = root_.path() + "/follow" + std::to_string(clients_.size()) + ".out";
        const pid_t follower =
            SpawnClient({kQcli, "open", folder_, "alarm-follow", "--for", "120000"}, follow);
        ASSERT_TRUE(WaitUntil([&] { return readFile(follow).find("following") != std::string::npos; }, 30000))
            << readFile(follow);

        const std::string logOut = root_.path() + "/log" + std::to_string(clients_.size()) + ".out";
        ASSERT_EQ(RunProgram({kQcli, "open", folder_, "alarm-log", "Plant\\Stall", "100", message, "--count",
                              std::to_string(kAlarms)},
                             logOut),
                  0)
            << readFile(logOut);
        // The store logs at its own pace (slowly under the sanitizers); what must not happen
        // is the follower waiting on the stalled peer, so each transition must follow the
        // one before within the prompt time.
        SetLines seen{follow};
        for (size_t before = 0; seen() < size_t(kAlarms); before = seen.count)
            ASSERT_TRUE(WaitUntil([&] { return seen() > before; }, kPromptMs))
                << "the follower got nothing more after " << before << " of " << kAlarms << " transitions";

        // Reading again: everything that waited arrives in turn, or the connection has been
        // cut off.
        size_t setsSeen = 0, bytes = 0;
        int r = 1;
        while (setsSeen < size_t(kAlarms) && r == 1) {
            Bytes push;
            r = stalled.next(push, 30000);
            bytes += push.size();
            const int sets = r == 1 ? setsIn(push, kStalledAleId) : 0;
            ASSERT_GE(sets, 0) << "not a push of the subscription";
            setsSeen += size_t(sets);
        }
        if (c.cutOff) {
            EXPECT_EQ(r, 0) << "the stalled connection was not closed after " << bytes << " bytes";
            EXPECT_LT(setsSeen, size_t(kAlarms));
        } else {
            EXPECT_EQ(r, 1);
            EXPECT_EQ(setsSeen, size_t(kAlarms));
        }
        kill(follower, SIGTERM);
        EXPECT_EQ(WaitChild(follower, 30000), 0);
    }
}

}  // namespace
}  // namespace wxtest
