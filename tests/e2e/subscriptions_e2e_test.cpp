// Live followers through the real programs: dirhost and histbase as processes, a writer in
// this process and three `qcli follow` processes at different periods; one follower is
// killed with SIGKILL while the others keep receiving every record, each once and in order.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/process.h"
#include "tests/e2e/server_processes.h"
#include "tools/quorlan_client.h"
#include "tools/trace_follow.h"

namespace {

using namespace quorlan_client;

using wxtest::kQcli;
constexpr i64 kStart = 133000000000000000;
const std::string kTraceName = "\\\\Plant\\Line1.Level";

std::vector<std::string> RecordLines(const std::string& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("record: ", 0) == 0) out.push_back(line.substr(8));
    return out;
}
bool Following(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("following: ", 0) == 0) return true;
    return false;
}
std::string Expected(u32 i) {
    PageRecordValue r;
    r.type = 0x58;
    r.quality = 0xC0;
    r.time = kStart + i64(i) * 10000000;
    r.numeric = double(i);
    return FormatRecord(r);
}

class SubscriptionRoad : public wxtest::DatabaseProcesses {
protected:
    void TearDown() override {
        for (pid_t pid : followers_)
            if (pid > 0 && wxtest::WaitChild(pid, 0) < 0) {
                kill(pid, SIGKILL);
                wxtest::WaitChild(pid, 5000);
            }
        client_.Disconnect();
        DatabaseProcesses::TearDown();
    }
    // A request of the writer; logger-state pushes that arrive before the reply are skipped.
    bool ask(const Bytes& request, Bytes& reply) {
        if (FAILED(client_.Exchange(request, reply))) return false;
        while (reply.size() == 6 && reply[4] == 121)
            if (FAILED(client_.Next(reply, 10000))) return false;
        return reply.size() >= 6 && reply[5] == 0;
    }
    bool write(u32 from, u32 count) {
        std::vector<std::pair<i64, double>> records;
        for (u32 i = from; i < from + count; ++i) records.emplace_back(kStart + i64(i) * 10000000, double(i));
        Bytes r;
        return ask(TraceRequest(client_.NextId(), 27, server_, trace_, writer_.Append(records)), r);
    }

    Client client_;
    u32 server_ = 0, trace_ = 0;
    PageWriter writer_;
    std::vector<pid_t> followers_;
};

TEST_F(SubscriptionRoad, FollowersAtTheirPeriodsGetEveryRecordAndAKilledOneHarmsNoOther) {
    ASSERT_TRUE(wxtest::WaitUntil([&] { return SUCCEEDED(client_.Connect("")); }, 20000));
    Bytes r;
    ASSERT_TRUE(ask(OpenDatabaseRequest(client_.NextId(), std::u16string(folder_.begin(), folder_.end()), false), r));
    ASSERT_TRUE(ReplyWord(r, server_));
    std::u16string name(kTraceName.begin(), kTraceName.end());
    ASSERT_TRUE(ask(NewTraceRequest(client_.NextId(), server_, name, true), r));
    u8 created = 0;
    ASSERT_TRUE(ParseNewTraceReply(r, trace_, created));
    ASSERT_TRUE(ask(TraceRequest(client_.NextId(), 31, server_, trace_), r));
    InitialPage page;
    ASSERT_TRUE(ParseInitialPage(r, page));
    writer_.Start(page);
    u32 written = 0;
    ASSERT_TRUE(write(0, 10));
    written = 10;

    const std::vector<std::string> periods = {"100", "300", "1000"};
    std::vector<std::string> outputs;
    for (const std::string& p : periods) {
        outputs.push_back(root_.path() + "/follow-" + p + ".log");
        followers_.push_back(wxtest::Spawn({kQcli, "open", folder_, "follow", kTraceName, p}, outputs.back()));
        ASSERT_GT(followers_.back(), 0);
    }
    for (const std::string& out : outputs) ASSERT_TRUE(wxtest::WaitUntil([&] { return Following(out); }, 30000)) << out;

    auto received = [&](size_t k) { return RecordLines(outputs[k]).size(); };
    // Small writes, each waited for by the fastest follower, so that updates come at many
    // periods; one large write that fills more than two pages at once; then the slow
    // follower is killed and writing goes on.
    for (int batch = 0; batch < 15; ++batch) {
        ASSERT_TRUE(write(written, 7));
        written += 7;
        ASSERT_TRUE(wxtest::WaitUntil([&] { return received(0) >= written; }, 30000)) << "batch " << batch;
    }
    ASSERT_TRUE(write(written, 400));
    written += 400;
    ASSERT_TRUE(wxtest::WaitUntil([&] { return received(2) >= written; }, 30000));
    kill(followers_[2], SIGKILL);
    EXPECT_EQ(wxtest::WaitChild(followers_[2], 10000), 128 + SIGKILL);
    for (int batch = 0; batch < 10; ++batch) {
        ASSERT_TRUE(write(written, 11));
        written += 11;
        ASSERT_TRUE(wxtest::WaitUntil([&] { return received(0) >= written; }, 30000)) << "batch " << batch;
    }
    ASSERT_TRUE(wxtest::WaitUntil([&] { return received(1) >= written; }, 30000));

    for (size_t k = 0; k < 2; ++k) {
        const std::vector<std::string> lines = RecordLines(outputs[k]);
        ASSERT_EQ(lines.size(), written) << outputs[k];
        for (u32 i = 0; i < written; ++i) ASSERT_EQ(lines[i], Expected(i)) << outputs[k] << " record " << i;
        kill(followers_[k], SIGINT);
        EXPECT_EQ(wxtest::WaitChild(followers_[k], 20000), 0) << "an interrupted follower ends cleanly";
    }
    // The killed follower saw a prefix of the same sequence.
    const std::vector<std::string> killed = RecordLines(outputs[2]);
    for (u32 i = 0; i < killed.size(); ++i) ASSERT_EQ(killed[i], Expected(i));

    // The server still serves a new follower from the start.
    const std::string late = root_.path() + "/follow-late.log";
    followers_.push_back(wxtest::Spawn({kQcli, "open", folder_, "follow", kTraceName, "100"}, late));
    ASSERT_TRUE(wxtest::WaitUntil([&] { return RecordLines(late).size() >= written; }, 30000));
    EXPECT_EQ(RecordLines(late).size(), written);
}

}  // namespace
