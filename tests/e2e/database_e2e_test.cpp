// The database road through the real programs: dirhost and histbase as processes in a fresh
// state root, clients through the networking layer on loopback.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core/servicehost.h"
#include "platform/msglink/nuvra.h"
#include "tests/e2e/db_client.h"
#include "tests/e2e/process.h"
#include "tests/e2e/server_processes.h"
#include "tests/platform/msglink/test_net.h"
#include "tests/support/temp_dir.h"
#include "tools/quorlan_client.h"

namespace {

using namespace quorlan_client;

using wxtest::kDirhost;
using wxtest::kHistbase;
using wxtest::kQcli;


// Writes records whose time and value both follow from their index, reads the pages back through a
// separate client and checks the decoded records against that rule, so a lost, reordered or
// altered record shows. Records decodes the pages and IsPrefixOfSequence judges the result.
// ReadBack needs a running server and a trace that a writer has already made. The refused
// registration is tested with raw requests instead, because its reply is compared byte for byte.
constexpr i64 kStart = wxtest::kFirstRecordTime;
const std::u16string kTrace = u"\\\\Plant\\Line1.Flow";

using wxtest::DbClient;

// The records of the pages, back to back, as (time, value) pairs; false for a page whose
// records do not parse.
bool Records(const std::vector<Bytes>& pages, std::vector<std::pair<i64, double>>& out) {
    // A page is a 64-byte header followed by 23-byte records: 0x58 at offset 0, the length low
    // byte first at 5, the time at 7 and the value at 15. A page of exactly 64 bytes is valid and
    // adds nothing.
    out.clear();
    for (const Bytes& p : pages) {
        if (p.size() < 64) return false;
        for (size_t at = 64; at < p.size();) {
            // The bounds test comes first, so the reads stay inside the page; a tail shorter than
            // 23 bytes fails the call.
            if (at + 23 > p.size() || p[at] != 0x58 || (p[at + 5] | p[at + 6] << 8) != 23) return false;
            i64 t = 0;
            double v = 0;
            std::memcpy(&t, &p[at + 7], 8);
            std::memcpy(&v, &p[at + 15], 8);
            out.emplace_back(t, v);
            at += 23;
        }
    }
    return true;
}

// Extra records beyond atLeast are accepted but must follow the rule too: record 3 has to be
// (kStart + 30000000, 3.0). A test that needs an exact count checks the size itself.
bool IsPrefixOfSequence(const std::vector<std::pair<i64, double>>& got, u32 atLeast) {
    if (got.size() < atLeast) return false;
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i].first != kStart + i64(i) * 10000000 || got[i].second != double(i)) return false;
    return true;
}

class DatabaseRoad : public wxtest::DatabaseProcesses {
protected:
    void KillHistbase() {
        kill(histbase_, SIGKILL);
        wxtest::WaitChild(histbase_, 10000);
        histbase_ = -1;
        // A histbase started while the name still counts as running would end as a second
        // instance, so a restart has to wait for this.
        ASSERT_TRUE(wxtest::WaitUntil([&] { return !Runs(kQuorlanServiceName); }, 10000));
    }
    void ReadBack(std::vector<Bytes>& pages) {
        DbClient reader;
        ASSERT_TRUE(reader.connect());
        ASSERT_TRUE(reader.open(folder_));
        // Opened as a reader, since another client may still hold the writer role.
        ASSERT_EQ(reader.newTrace(kTrace, false), 0u);
        ASSERT_TRUE(reader.readAll(pages));
    }
};

TEST_F(DatabaseRoad, WrittenPagesReadBackAlikeFromAnotherClientAndAfterARestart) {
    constexpr u32 kRecords = 10000;
    DbClient writer;
    ASSERT_TRUE(writer.connect());
    ASSERT_TRUE(writer.open(folder_));
    ASSERT_EQ(writer.newTrace(kTrace, true), 0u);
    ASSERT_TRUE(writer.startWriting());
    for (u32 i = 0; i < kRecords; i += 100) ASSERT_TRUE(writer.write(i, 100));

    // A second client, while the writer is still connected.
    std::vector<Bytes> pages;
    ReadBack(pages);
    std::vector<std::pair<i64, double>> records;
    ASSERT_TRUE(Records(pages, records));
    EXPECT_EQ(records.size(), kRecords);
    EXPECT_TRUE(IsPrefixOfSequence(records, kRecords));
    // 10174 / 175 rounds down to 58: 57 full pages hold 9975 records and the last page holds 25.
    EXPECT_EQ(pages.size(), (kRecords + 174) / 175);  // 175 records of 23 bytes fill a page

    StopHistbase();
    StartHistbase();
    std::vector<Bytes> again;
    ReadBack(again);
    EXPECT_EQ(again, pages);  // byte for byte
}

TEST_F(DatabaseRoad, EveryAcknowledgedWriteSurvivesAKilledServer) {
    DbClient writer;
    ASSERT_TRUE(writer.connect());
    ASSERT_TRUE(writer.open(folder_));
    ASSERT_EQ(writer.newTrace(kTrace, true), 0u);
    ASSERT_TRUE(writer.startWriting());
    std::atomic<u32> acknowledged{0};
    std::thread loop([&] {
        for (u32 i = 0; i < 20000; i += 10) {
            // A failed write is how this thread notices the kill and ends.
            if (!writer.write(i, 10)) return;
            // Stored only after the reply has come, so the number never exceeds what the server
            // confirmed.
            acknowledged = i + 10;
        }
    });
    ASSERT_TRUE(wxtest::WaitUntil([&] { return acknowledged >= 2000; }, 30000));
    KillHistbase();
    loop.join();
    // Read after the join, since more writes may be acknowledged between the wait and the kill.
    const u32 acked = acknowledged;
    StartHistbase();
    std::vector<Bytes> pages;
    ReadBack(pages);
    std::vector<std::pair<i64, double>> records;
    ASSERT_TRUE(Records(pages, records));
    // The last batch may be stored without its reply arriving, so more records than acked are
    // fine; fewer are not.
    EXPECT_TRUE(IsPrefixOfSequence(records, acked)) << records.size() << " records, " << acked << " acknowledged";
}

TEST_F(DatabaseRoad, AKilledWriterClientFreesTheWriterRole) {
    const std::string out = root_.path() + "/qcli.out";
    pid_t qcli = wxtest::Spawn({kQcli, "open", folder_, "newtrace-w", "\\\\Plant\\Line1.Flow", "wait", "60000"}, out);
    ASSERT_GT(qcli, 0);
    ASSERT_TRUE(wxtest::WaitUntil([&] { return wxtest::readFile(out).find("trace: ") != std::string::npos; }, 20000));
    DbClient other;
    ASSERT_TRUE(other.connect());
    ASSERT_TRUE(other.open(folder_));
    EXPECT_EQ(other.newTrace(kTrace, true), 0x8ABC0018u);
    kill(qcli, SIGKILL);
    wxtest::WaitChild(qcli, 10000);
    // Polled, because the server frees the role only once it notices the lost connection; the call
    // that returns 0 also makes this client the writer.
    EXPECT_TRUE(wxtest::WaitUntil([&] { return other.newTrace(kTrace, true) == 0; }, 10000));
    ASSERT_TRUE(other.startWriting());
    EXPECT_TRUE(other.write(0, 5));
}

TEST_F(DatabaseRoad, EightClientsOnOneDatabase) {
    constexpr int kClients = 8;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
        // Failures are counted and checked after the join, because a fatal assertion in here would
        // only leave the thread's function, not the test.
        threads.emplace_back([&, c] {
            DbClient db;
            if (!db.connect() || !db.open(folder_)) {
                ++failures;
                return;
            }
            // Gives Client0 to Client7, so each thread writes a trace of its own.
            const std::u16string name = u"\\\\Plant\\Client" + std::u16string(1, char16_t(u'0' + c)) + u".V";
            if (db.newTrace(name, true) != 0 || !db.startWriting()) {
                ++failures;
                return;
            }
            for (u32 i = 0; i < 1000; i += 20) {
                if (!db.write(i, 20) || !db.ping()) {
                    ++failures;
                    return;
                }
                // Reads between writes, at i = 0, 200, 400, 600 and 800; the content is judged
                // once at the end.
                if (i % 200 == 0) {
                    std::vector<Bytes> pages;
                    if (!db.readAll(pages)) ++failures;
                }
            }
            std::vector<Bytes> pages;
            std::vector<std::pair<i64, double>> records;
            if (!db.readAll(pages) || !Records(pages, records) || !IsPrefixOfSequence(records, 1000) ||
                records.size() != 1000)
                ++failures;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

// A histbase whose control environment refuses every registration opens no database.
class DatabaseRoadWithoutControlEnv : public DatabaseRoad {
protected:
    void SetUp() override {
        // Set before the base SetUp, because a server process gets its copy of the environment
        // when it is spawned.
        setenv("CTRLHOST_FAIL_REGISTER", "1", 1);
        DatabaseRoad::SetUp();
    }
    void TearDown() override {
        DatabaseRoad::TearDown();
        unsetenv("CTRLHOST_FAIL_REGISTER");
    }
};

TEST_F(DatabaseRoadWithoutControlEnv, ARefusedRegistrationAnswersInvalidArgument) {
    Client client;
    ASSERT_TRUE(wxtest::WaitUntil([&] { return SUCCEEDED(client.Connect("")); }, 20000));
    const std::u16string folder(folder_.begin(), folder_.end());
    for (int attempt = 0; attempt < 2; ++attempt) {
        const u32 id = client.NextId();
        Bytes r;
        ASSERT_TRUE(SUCCEEDED(client.Exchange(OpenDatabaseRequest(id, folder, false), r)));
        // The request id low byte first, the bytes 2 and 1, then 0x80070057 (E_INVALIDARG) low
        // byte first.
        const Bytes expected = {u8(id), u8(id >> 8), u8(id >> 16), u8(id >> 24), 2, 1, 0x57, 0x00, 0x07, 0x80};
        EXPECT_EQ(r, expected) << "attempt " << attempt;
    }
    // The server gave the folder up again and still serves the connection.
    Bytes r;
    EXPECT_TRUE(SUCCEEDED(client.Exchange(PingRequest(client.NextId()), r)));
    EXPECT_EQ(r.size(), 7u);
}

}  // namespace
