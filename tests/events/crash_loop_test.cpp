// The events crash loop: a writer process (ale_crash_writer) logs a random mix of events
// and alarm transitions into one folder and is killed with SIGKILL at a random moment;
// the store is then opened again in this process and must hold every transition the
// writer had reported as accepted, with its record files, index chains and counters
// consistent. Every round continues the folder of the rounds before.
#include <gtest/gtest.h>
#include <signal.h>

#include <random>
#include <set>
#include <string>

#include "events/ale_folder.h"
#include "tests/e2e/child_process.h"
#include "tests/events/store_fixture.h"

namespace {

constexpr int ROUNDS = 8;

TEST(EventsCrashLoop, EveryAcceptedTransitionSurvivesAKill) {
    wxtest::TempDir dir;
    std::mt19937 rng(std::random_device{}());
    std::set<AleHandle> created, resets, acks;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        const unsigned lines = round == 0 ? 0 : rng() % 700;
        {
            e2e::ChildProcess writer("ale_crash_writer", {dir.path(), std::to_string(rng())});
            ASSERT_TRUE(writer.waitForLine("ready", 60000));
            std::vector<std::string> got;
            std::string line;
            while (got.size() < lines && writer.readLine(line, 60000)) got.push_back(line);
            writer.signal(SIGKILL);
            for (auto& l : writer.readAll(30000)) got.push_back(l);
            ASSERT_NE(writer.wait(30000), -1);
            for (const std::string& l : got) {
                if (l.size() < 3) continue;
                const AleHandle h = std::stoull(l.substr(2), nullptr, 16);
                if (l[0] == 'E' || l[0] == 'S') created.insert(h);
                if (l[0] == 'R') resets.insert(h);
                if (l[0] == 'A') acks.insert(h);
            }
        }
        EXPECT_TRUE(ale::FindStoreFiles(dir.path(), ale::FileKind::Corrupt).empty());
        QuorlanEvents store;
        ASSERT_TRUE(store.initialize(dir.path(), false));
        // Only a folder without a record file starts on a new index.
        if (!ale::FindStoreFiles(dir.path(), ale::FileKind::Record).empty()) {
            EXPECT_NE(store.startBranch(), 3);
        }
        for (const std::string& p : ale::CheckStoreInvariants(store)) ADD_FAILURE() << p;
        for (AleHandle h : created) {
            u16 file;
            u32 record;
            ASSERT_TRUE(store.findAleEntry(h, file, record)) << std::hex << h;
            AleEntry e;
            e.flags = 0xFFFFFFFF;
            ASSERT_TRUE(store.findAleFile(file)->getEventPrivate(e, record, true, nullptr));
            EXPECT_EQ(e.handle, h);
            if (resets.count(h)) {
                EXPECT_TRUE(e.flags & ALE_F_RESET_TIME) << std::hex << h;
            }
            if (acks.count(h)) {
                EXPECT_TRUE(e.flags & ALE_F_ACK_TIME) << std::hex << h;
            }
            if (e.flags & ALE_F_ALARM) {
                EXPECT_TRUE(e.flags & ALE_F_RESET_TIME);  // reset at this start at the latest
            }
            ReleaseAleEntry(e);
        }
        // The chronological chain reads the same both ways.
        size_t forward = 0, backward = 0;
        for (bool back : {false, true}) {
            AleCursor cursor;
            cursor.entryHandle = back ? ~u64(0) : 0;
            AleEntry e;
            u8 code;
            while (store.GetNextEvent(e, cursor, code, back) == S_OK) {
                ReleaseAleEntry(e);
                ++(back ? backward : forward);
            }
        }
        EXPECT_EQ(forward, backward);
        EXPECT_GE(forward, created.size());
        store.destroy(false);
    }
    EXPECT_FALSE(created.empty());  // the writers did log
}

}  // namespace
