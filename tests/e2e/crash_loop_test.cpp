// The crash loop: a writer process (wx_crash_writer) creates traces and appends records
// through the storage engine and is killed with SIGKILL at a random moment; the folder is
// then checked with tdbadmin and reopened, and every record the writer had reported as
// written must be there, in its trace. Each round's writer also adds to the traces of the
// rounds before, so later rounds open folders that crashed several times.
//
// "Reported as written" means: the writer appended the record (record, count and times,
// used length), then synced the page files (fdatasync) and rewrote the dirty catalogue
// copies, both with success, and only then wrote the record's line to the pipe. A trace
// counts as reported with its first reported record: a trace that was created but never
// got a durable record is removed by the next open, and the writer never reports it.
//
// A SIGKILL ends the process, not the machine: what the kernel has accepted survives it
// whether or not it was synced, so this loop finds lost or misread data after a process
// crash (recovery from the page headers, a stale page index, a catalogue rewritten halfway),
// not a missing sync.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "storage/chunk.h"
#include "storage/db.h"
#include "storage/metablock.h"
#include "storage/page.h"
#include "storage/page_file.h"
#include "storage/thread.h"
#include "tests/e2e/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace quorlan;

constexpr int ROUNDS = 6;
constexpr u32 RECORD_LENGTH = 23;

long long nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Every sequence number stored in the trace's pages, walking each page to its used length.
std::set<u32> storedSequences(Thread& t) {
    std::set<u32> out;
    std::vector<u8> slot(PAGE_SIZE);
    for (Metablock* m : t.metablocks()) {
        for (const auto& [n, page] : m->pages()) {
            if (!page->read(slot.data(), 0, PAGE_SIZE)) continue;
            const u32 used = std::min<u32>(le::get32(slot.data() + 8), PAGE_SIZE);
            for (u32 off = PAGE_RECORDS_OFFSET; off + RECORD_LENGTH <= used; off += RECORD_LENGTH)
                out.insert(le::get32(slot.data() + off + 7));
        }
    }
    return out;
}

void takeReport(const std::string& line, std::map<std::string, std::set<u32>>& reported,
                u32& count) {
    std::istringstream in(line);
    std::string tag, url;
    u32 seq = 0;
    if (!(in >> tag >> url >> seq) || tag != "R") {
        ADD_FAILURE() << "unexpected line from the writer: " << line;
        return;
    }
    reported[url].insert(seq);
    ++count;
}

// Runs tdbadmin and gives its output; status receives its exit status.
std::string runTool(const std::vector<std::string>& args, int& status) {
    e2e::ChildProcess tool("tdbadmin", args);
    std::string all;
    for (const std::string& l : tool.readAll(20000)) all += l + "\n";
    status = tool.wait(10000);
    return all;
}

TEST(CrashLoop, EveryRecordReportedAsWrittenSurvivesAKill) {
    wxtest::TempDir dir;
    const std::string folder = dir.file("db");
    const u32 seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::map<std::string, std::set<u32>> reported;
    u32 total = 0;

    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        u32 count = 0;
        {
            e2e::ChildProcess writer("wx_crash_writer",
                                     {folder, std::to_string(round), std::to_string(rng())});
            ASSERT_TRUE(writer.waitForLine("ready", 20000)) << "the writer did not open the folder";
            // Kill somewhere between "just opened" and a few hundred batches in.
            const long long killAt = nowMs() + 5 + static_cast<long long>(rng() % 400);
            std::string line;
            for (long long left; (left = killAt - nowMs()) > 0;) {
                if (writer.readLine(line, static_cast<int>(left)))
                    takeReport(line, reported, count);
            }
            writer.signal(SIGKILL);
            // Lines already in the pipe were written after their batch was durable.
            for (const std::string& rest : writer.readAll(10000)) takeReport(rest, reported, count);
            ASSERT_EQ(writer.wait(10000), 128 + SIGKILL) << "the writer ended by itself";
        }
        total += count;

        // The administrator's check of the crashed folder finds leftovers, never damage.
        int checkStatus = -1;
        const std::string checked = runTool({"check", folder}, checkStatus);
        EXPECT_EQ(checkStatus, 0) << checked;
        // The state as the writer left it, shown when a record is missing.
        int status = -1;
        const std::string left =
            runTool({"metablocks", folder}, status) + runTool({"pages", folder}, status);

        TDB db(folder, false);
        ASSERT_EQ(db.open(), 1) << db.lastError();
        for (const auto& [url, seqs] : reported) {
            const std::u16string wide(url.begin(), url.end());
            Thread* t = db.findThread(wide.c_str());
            ASSERT_NE(t, nullptr) << url << " was reported as written and is gone";
            const std::set<u32> stored = storedSequences(*t);
            for (u32 seq : seqs)
                ASSERT_TRUE(stored.count(seq)) << url << " lost its record " << seq;
        }
        db.close(false);
    }
    EXPECT_GT(total, 0u) << "no writer reported anything before it was killed";
    std::cout << "crash loop: " << total << " records in " << reported.size() << " traces over "
              << ROUNDS << " rounds\n";
}

}  // namespace
