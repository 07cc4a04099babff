// The history query through the real programs: dirhost and histbase as processes, alarms
// and events logged by a client of this process through request 87, and `qcli alarm-query`
// reading them back over time windows, oldest and newest first.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "events/ale_wire.h"
#include "tests/e2e/process.h"
#include "tests/e2e/server_processes.h"
#include "tests/events/ale_test_util.h"
#include "tools/alarm_commands.h"
#include "tools/alarm_query.h"
#include "tools/client_text.h"
#include "tools/quorlan_client.h"

namespace {

using namespace quorlan_client;
using wxtest::kQcli;

constexpr i64 kStart = 133000000000000000;  // 2022-06-18, FILETIME
constexpr i64 kSecond = 10000000;
constexpr int kEvents = 250;

std::vector<std::string> Lines(const std::string& file, const std::string& prefix) {
    std::vector<std::string> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

class AlarmQueryRoad : public wxtest::DatabaseProcesses {
protected:
    void TearDown() override {
        client_.Disconnect();
        DatabaseProcesses::TearDown();
    }
    // One LOGEVENTS batch of the events k in [from, to), each at kStart + k seconds in
    // area Plant\Line<k % 3>, the even ones alarms (set) and the others events.
    Bytes logBatch(int from, int to) {
        std::vector<std::string> entries;
        for (int k = from; k < to; ++k) {
            aletest::Entry x;
            const std::u16string area = u"Plant\\Line" + std::u16string(1, char16_t(u'0' + k % 3));
            if (k % 2 == 0) {
                aletest::Entry::alarm(x, u64(kStart + k * kSecond), 100 + u32(k), {area});
            } else {
                aletest::Entry::event(x, u64(kStart + k * kSecond), {area});
            }
            x.text(ALE_F_TEXT80, u"TAG-" + std::u16string(1, char16_t(u'A' + k % 26)));
            AppendAleWireEntry(entries.emplace_back(), x.e, true, u32(k + 1), 0);
        }
        return AleLogRequest(client_.NextId(), server_, 0x77, entries);
    }
    std::string query(const std::vector<std::string>& options, const std::string& name) {
        std::vector<std::string> argv = {kQcli, "open", folder_, "alarm-query"};
        argv.insert(argv.end(), options.begin(), options.end());
        const std::string out = root_.path() + "/" + name + ".log";
        std::remove(out.c_str());  // the runs append
        EXPECT_EQ(wxtest::RunProgram(argv, out), 0) << name;
        return out;
    }

    void connectAndOpen() {
        ASSERT_TRUE(wxtest::WaitUntil([&] { return SUCCEEDED(client_.Connect("")); }, 20000));
        Bytes r;
        ASSERT_EQ(client_.Exchange(OpenDatabaseRequest(client_.NextId(),
                                                       std::u16string(folder_.begin(), folder_.end()), false),
                                   r),
                  S_OK);
        ASSERT_TRUE(ReplyWord(r, server_));
    }

    Client client_;
    u32 server_ = 0;
};

std::string Iso(int k) { return IsoTime(kStart + k * kSecond); }

TEST_F(AlarmQueryRoad, WindowsOldestAndNewestFirst) {
    connectAndOpen();
    Bytes r;
    for (int from = 0; from < kEvents; from += 100) {
        ASSERT_EQ(client_.Exchange(logBatch(from, std::min(kEvents, from + 100)), r), S_OK);
        ASSERT_EQ(r.size(), 6u);
        EXPECT_EQ(r[4], 88);
    }
    // The logger thread applies the batches after the reply: wait until all are stored.
    std::string all;
    ASSERT_TRUE(wxtest::WaitUntil(
        [&] {
            all = query({}, "all");
            return Lines(all, "end: ") == std::vector<std::string>{"end: " + std::to_string(kEvents) + " transitions"};
        },
        30000))
        << wxtest::readFile(all);
    const auto every = Lines(all, "20");
    ASSERT_EQ(every.size(), size_t(kEvents));
    EXPECT_EQ(every[0].rfind(Iso(0) + "  SET    priority 100  area Plant\\Line0  handle 0x", 0), 0u) << every[0];
    EXPECT_NE(every[0].find("  tag TAG-A"), std::string::npos) << every[0];
    EXPECT_EQ(every[1].rfind(Iso(1) + "  EVENT  area Plant\\Line1  handle 0x", 0), 0u) << every[1];

    struct Case {
        const char* name;
        std::vector<std::string> options;
        int first, last;  // the events expected, in the order printed
    } cases[] = {
        {"window", {"--from", Iso(100), "--to", Iso(199)}, 100, 199},
        {"window newest first", {"--from", Iso(100), "--to", Iso(199), "--newest"}, 199, 100},
        {"from only", {"--from", Iso(240)}, 240, kEvents - 1},
        {"to only, newest first", {"--to", Iso(9), "--newest"}, 9, 0},
        {"before everything", {"--to", IsoTime(kStart - kSecond)}, -1, -1},
    };
    for (const Case& c : cases) {
        const std::string out = query(c.options, c.name);
        const auto lines = Lines(out, "20");
        const int n = c.first < 0 ? 0 : std::abs(c.last - c.first) + 1;
        ASSERT_EQ(lines.size(), size_t(n)) << c.name << "\n" << wxtest::readFile(out);
        const int step = c.last >= c.first ? 1 : -1;
        for (int i = 0; i < n; ++i) EXPECT_EQ(lines[i].rfind(Iso(c.first + i * step), 0), 0u) << c.name << " " << i;
        EXPECT_EQ(Lines(out, "end: "), std::vector<std::string>{"end: " + std::to_string(n) + " transitions"})
            << c.name;
    }
}

// Connections that go away in the middle of their history queries: the server gives the
// queries up, serves the next client in full and ends cleanly.
TEST_F(AlarmQueryRoad, ConnectionsDroppedDuringQueries) {
    connectAndOpen();
    Bytes r;
    constexpr int kMany = 3000;
    for (int from = 0; from < kMany; from += 500) ASSERT_EQ(client_.Exchange(logBatch(from, from + 500), r), S_OK);
    const std::string expected = "end: " + std::to_string(kMany) + " transitions";
    ASSERT_TRUE(wxtest::WaitUntil([&] { return Lines(query({}, "before"), "end: ") == std::vector<std::string>{expected}; },
                                  30000));
    for (int round = 0; round < 5; ++round) {
        Client quitter;
        ASSERT_EQ(quitter.Connect(""), S_OK);
        ASSERT_EQ(quitter.Exchange(OpenDatabaseRequest(quitter.NextId(),
                                                       std::u16string(folder_.begin(), folder_.end()), false),
                                   r),
                  S_OK);
        u32 handle = 0;
        ASSERT_TRUE(ReplyWord(r, handle));
        // Three queries at once, newest and oldest first, then the connection goes.
        for (bool newest : {false, true, false}) {
            // The whole window, in batches of 10 at a 100 ms period.
            const Bytes request =
                QueryEventsRequest(quitter.NextId(), handle, 0x55, 1, 2, 0, 0, newest, 10, 100);
            ASSERT_EQ(quitter.Exchange(request, r), S_OK);
        }
        quitter.Disconnect();
    }
    EXPECT_EQ(Lines(query({}, "after"), "end: "), std::vector<std::string>{expected});
    EXPECT_EQ(Lines(query({"--newest"}, "after-newest"), "end: "), std::vector<std::string>{expected});
    client_.Disconnect();
    StopHistbase();
}

}  // namespace
