// Trace creation across kill -9 of histbase: a creator makes traces one NEWTRACE at a time
// and, when the server dies under it, reconnects to the restarted server and goes on with the
// name it was making; a reader lists the traces beside it. Between a kill and the restart the
// folder is opened read-only in this process (the engine replays the catalogue journal in
// memory) and by tdbadmin: every acknowledged trace is there once, under the key it had.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage/db.h"
#include "storage/thread.h"
#include "tests/e2e/process.h"
#include "tests/e2e/server_processes.h"
#include "tests/support/temp_dir.h"
#include "tools/name_commands.h"
#include "tools/quorlan_client.h"

namespace {

using namespace quorlan_client;

std::u16string NameOf(int i) {
    const std::string s = "\\\\Plant\\Line" + std::to_string(i % 3) + ".Tag" + std::to_string(i);
    return std::u16string(s.begin(), s.end());
}

// One client connection with the database open; reconnects when the server went away.
class Session {
public:
    explicit Session(std::string folder) : folder_(std::move(folder)) {}
    bool reconnect(const std::atomic<bool>& stop) {
        client_.Disconnect();
        return wxtest::WaitUntil(
            [&] {
                if (stop) return true;
                client_.Disconnect();
                if (FAILED(client_.Connect(""))) return false;
                Bytes r;
                std::u16string f(folder_.begin(), folder_.end());
                if (FAILED(client_.Exchange(OpenDatabaseRequest(client_.NextId(), f, false), r))) return false;
                return r.size() >= 10 && r[5] == 0 && ReplyWord(r, server_);
            },
            60000);
    }
    // 1 acknowledged, 0 refused, -1 no answer (the connection is gone).
    int newTrace(const std::u16string& name) {
        Bytes r;
        if (FAILED(client_.Exchange(NewTraceRequest(client_.NextId(), server_, name, false), r, 20000))) return -1;
        u32 handle = 0;
        u8 created = 0;
        return ParseNewTraceReply(r, handle, created) ? 1 : 0;
    }
    // false when the connection is gone; names empty when there is no trace yet.
    bool list(std::vector<std::u16string>& names) {
        names.clear();
        Bytes r;
        if (FAILED(client_.Exchange(TraceNamesRequest(client_.NextId(), server_), r, 20000))) return false;
        if (r.size() >= 6 && r[5] != 0) return true;  // no trace yet
        return ParseTraceNames(r, names);
    }

    Bytes ask(const Bytes& request) {
        Bytes r;
        if (FAILED(client_.Exchange(request, r, 20000))) r.clear();
        return r;
    }
    u32 id() { return client_.NextId(); }
    u32 server() const { return server_; }

private:
    std::string folder_;
    Client client_;
    u32 server_ = 0;
};

class JournalRoad : public wxtest::DatabaseProcesses {
protected:
    // The traces of the folder as the engine opens it read-only: name -> key.
    std::map<std::u16string, u32> engineTraces() {
        std::map<std::u16string, u32> out;
        quorlan::TDB db(folder_, true);
        EXPECT_EQ(db.open(), 1) << db.lastError();
        for (const auto& [key, trace] : db.threadsByKey()) {
            EXPECT_TRUE(out.emplace(trace->dbPoint().name, key).second) << "a name twice";
        }
        db.close(false);
        return out;
    }
};

TEST_F(JournalRoad, KilledDuringTraceCreationKeepsEveryAcknowledgedTrace) {
    constexpr int CYCLES = 3;
    constexpr int PER_CYCLE = 40;
    std::mutex mutex;
    std::vector<std::u16string> acked;  // in the order the replies came
    std::atomic<bool> stop{false};
    std::atomic<int> duplicateListings{0}, missingInListings{0}, listings{0};

    std::thread creator([&] {
        Session s(folder_);
        if (!s.reconnect(stop)) return;
        for (int i = 0; !stop;) {
            const int r = s.newTrace(NameOf(i));
            if (r < 0) {
                // The same name again on the restarted server: made now or found made.
                if (!s.reconnect(stop)) return;
                continue;
            }
            if (r == 1) {
                std::lock_guard<std::mutex> lock(mutex);
                acked.push_back(NameOf(i));
            }
            ++i;
        }
    });
    std::thread reader([&] {
        Session s(folder_);
        if (!s.reconnect(stop)) return;
        std::vector<std::u16string> names;
        while (!stop) {
            size_t before = 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                before = acked.size();
            }
            std::vector<std::u16string> known;
            {
                std::lock_guard<std::mutex> lock(mutex);
                known.assign(acked.begin(), acked.begin() + static_cast<long>(before));
            }
            if (!s.list(names)) {
                if (!s.reconnect(stop)) return;
                continue;
            }
            ++listings;
            std::set<std::u16string> seen(names.begin(), names.end());
            if (seen.size() != names.size()) ++duplicateListings;
            for (const auto& n : known)
                if (!seen.count(n)) ++missingInListings;
        }
    });

    std::map<std::u16string, u32> keys;  // every acknowledged trace's key, once seen
    auto ackedCount = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return acked.size();
    };
    for (int cycle = 0; cycle < CYCLES; ++cycle) {
        const size_t target = (cycle + 1) * PER_CYCLE;
        ASSERT_TRUE(wxtest::WaitUntil([&] { return ackedCount() >= target; }, 120000)) << "cycle " << cycle;
        ASSERT_EQ(kill(histbase_, SIGKILL), 0);
        ASSERT_GE(wxtest::WaitChild(histbase_, 20000), 0);
        histbase_ = -1;
        std::vector<std::u16string> ackedNow;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ackedNow = acked;
        }
        EXPECT_TRUE(std::filesystem::exists(folder_ + "/tdb.jnl")) << "the creations since the open are in it";
        const std::map<std::u16string, u32> found = engineTraces();
        for (const auto& name : ackedNow) {
            auto it = found.find(name);
            ASSERT_NE(it, found.end()) << "an acknowledged trace is missing after kill " << cycle;
            auto [known, fresh] = keys.emplace(name, it->second);
            EXPECT_EQ(known->second, it->second) << "a trace came back under another key";
        }
        // The admin tool reads the folder with its journal and changes nothing.
        const std::string journal = wxtest::readFile(folder_ + "/tdb.jnl");
        const std::string outFile = root_.path() + "/tdbadmin.out";
        EXPECT_EQ(wxtest::RunProgram({std::string(WX_BIN_DIR) + "/tdbadmin", "traces", folder_}, outFile), 0);
        const std::string out = wxtest::readFile(outFile);
        EXPECT_NE(out.find("Tag" + std::to_string(ackedNow.size() - 1)), std::string::npos) << out;
        EXPECT_EQ(wxtest::readFile(folder_ + "/tdb.jnl"), journal);
        StartHistbase();
        if (HasFatalFailure()) break;
    }
    // The creator goes on with the restarted server, which replays the journal at its open.
    EXPECT_TRUE(wxtest::WaitUntil([&] { return ackedCount() >= CYCLES * PER_CYCLE + 20; }, 120000));
    stop = true;
    creator.join();
    reader.join();
    EXPECT_GT(listings.load(), 0);
    EXPECT_EQ(duplicateListings.load(), 0) << "a listing named a trace twice";
    EXPECT_EQ(missingInListings.load(), 0) << "a listing lacked an acknowledged trace";

    StopHistbase();
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/tdb.jnl")) << "a clean close leaves no journal";
    const std::map<std::u16string, u32> final = engineTraces();
    for (const auto& [name, key] : keys) {
        auto it = final.find(name);
        ASSERT_NE(it, final.end());
        EXPECT_EQ(it->second, key);
    }
}

TEST_F(JournalRoad, ABatchOfNewTracesARenameAndADeleteSurviveAKill) {
    std::atomic<bool> stop{false};
    {
        Session s(folder_);
        ASSERT_TRUE(s.reconnect(stop));
        // One MULTIPLE_NEWTRACE of four names: u32 n, then per name the entry of a NEWTRACE.
        Bytes request = ServerRequest(s.id(), 117, s.server());
        const std::vector<std::u16string> names = {u"\\\\M\\F\\O.A", u"\\\\M\\F\\O.B", u"\\\\M\\G.C",
                                                   u"\\\\M\\G.D"};
        for (int i = 0; i < 4; ++i) request.push_back(i == 0 ? 4 : 0);
        for (const auto& n : names) {
            const Bytes one = NewTraceRequest(0, s.server(), n, false);
            request.insert(request.end(), one.begin() + 9, one.end());
        }
        const Bytes r = s.ask(request);
        ASSERT_EQ(r.size(), 6u + 4 + 4 * 6 + 1);
        for (size_t e = 0; e < 4; ++e) {
            const size_t at = 10 + e * 6;
            ASSERT_EQ(r[at], 0) << "entry " << e;
            EXPECT_EQ(r[at + 5], 0xFF);
            u32 handle = 0;
            for (int b = 3; b >= 0; --b) handle = handle << 8 | r[at + 1 + b];
            ASSERT_EQ(s.ask(ReleaseTraceRequest(s.id(), s.server(), handle)).size(), 6u);
        }
        Bytes reply = s.ask(RenameTracesRequest(s.id(), s.server(), {{u"\\\\M\\F\\", u"\\\\M\\H\\"}}));
        ASSERT_EQ(reply.size(), 6u);
        EXPECT_EQ(reply[5], 0);
        reply = s.ask(DeleteTracesRequest(s.id(), s.server(), {u"\\\\M\\G.C"}));
        ASSERT_EQ(reply.size(), 6u);
        EXPECT_EQ(reply[5], 0);
        ASSERT_EQ(kill(histbase_, SIGKILL), 0);
        ASSERT_GE(wxtest::WaitChild(histbase_, 20000), 0);
        histbase_ = -1;
    }
    StartHistbase();
    Session s(folder_);
    ASSERT_TRUE(s.reconnect(stop));
    std::vector<std::u16string> listed;
    ASSERT_TRUE(s.list(listed));
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::u16string>{u"\\\\M\\G.D", u"\\\\M\\H\\O.A", u"\\\\M\\H\\O.B"}));
}

}  // namespace
