// Alarms through the real programs: two qcli connections log alarms into one database, a
// third follows every transition, one logger is killed and its alarms are reset, and an
// acknowledgement from a fourth reaches the follower.
#include <gtest/gtest.h>

#include <signal.h>

#include <set>
#include <sstream>

#include "tests/e2e/server_processes.h"
#include "tests/support/temp_dir.h"

namespace wxtest {
namespace {

// Runs qcli as separate processes on the fixture's database and judges them by their output files.
// The follower's file is the record of what happened: tests poll it until the expected lines
// appear, because transitions reach it some time after the command that caused them.
class AlarmRoad : public DatabaseProcesses {
protected:
    // Returns without waiting for the process, so the caller has to end it and collect it with
    // WaitChild. Each call opens the database anew and thus has its own connection.
    pid_t qcli(const std::vector<std::string>& args, const std::string& out) {
        std::vector<std::string> argv{kQcli, "open", folder_};
        argv.insert(argv.end(), args.begin(), args.end());
        return SpawnClient(argv, out);
    }
    // The follower's lines of one state (and area, when given).
    std::vector<std::string> lines(const std::string& file, const std::string& state, const std::string& area = "") {
        std::vector<std::string> out;
        std::istringstream in(readFile(file));
        // The double spaces on both sides match a whole column; without them "set" would also be
        // found inside "reset". An empty area accepts every line of the state.
        for (std::string l; std::getline(in, l);)
            if (l.find("  " + state + "  ") != std::string::npos && (area.empty() || l.find("  " + area + "  ") != std::string::npos))
                out.push_back(l);
        return out;
    }
    // The "handle 0x................" of a line, or "".
    static std::string handleOf(const std::string& l) {
        const size_t at = l.find("handle 0x");
        // "handle " is 7 characters and the value 18, "0x" plus 16 digits, so a line with fewer
        // than 25 characters from the match onward is cut short and gives "".
        return at == std::string::npos || l.size() < at + 25 ? std::string() : l.substr(at + 7, 18);
    }
};

TEST_F(AlarmRoad, FollowerSeesEveryTransitionAndAKilledLoggerHasItsAlarmsReset) {
    const std::string follow = root_.path() + "/follow.out";
    const pid_t follower = qcli({"alarm-follow", "--for", "120000"}, follow);
    // The loggers start only once the follower has announced itself, so that it sees their alarms
    // from the first one on.
    ASSERT_TRUE(WaitUntil([&] { return readFile(follow).find("following") != std::string::npos; }, 30000))
        << readFile(follow);
    const std::string outA = root_.path() + "/a.out", outB = root_.path() + "/b.out";
    const pid_t a = qcli({"alarm-log", "Plant\\A", "100", "from A", "--count", "150", "wait", "120000"}, outA);
    const pid_t b = qcli({"alarm-log", "Plant\\B", "200", "from B", "--count", "70", "wait", "120000"}, outB);
    // 220 is 150 from A plus 70 from B. Waiting for at least that many lets surplus lines through
    // to the exact counts below, which then fail at once instead of timing out.
    ASSERT_TRUE(WaitUntil([&] { return lines(follow, "set").size() >= 220; }, 60000)) << readFile(follow);
    EXPECT_EQ(lines(follow, "set", "Plant\\A").size(), 150u);
    EXPECT_EQ(lines(follow, "set", "Plant\\B").size(), 70u);
    EXPECT_TRUE(lines(follow, "reset").empty());
    // "2026-12-19T11:00:00.000Z  Plant\B  priority 200  set  handle 0x01DD...  message="from B""
    const std::string first = lines(follow, "set", "Plant\\B").at(0);
    // Guards the fixed positions read next: the timestamp fills indexes 0 to 23, and the area
    // column follows from 24.
    ASSERT_GE(first.size(), 24u);
    EXPECT_EQ(first[4], '-');
    EXPECT_EQ(first[10], 'T');
    EXPECT_EQ(first[19], '.');
    EXPECT_EQ(first[23], 'Z');
    EXPECT_EQ(first.substr(24, 36), "  Plant\\B  priority 200  set  handle") << first;
    EXPECT_EQ(handleOf(first).size(), 18u);
    EXPECT_EQ(first.substr(first.size() - 18), "  message=\"from B\"") << first;

    // The first logger's connection goes: each of its alarms is reset, the other's stay.
    kill(a, SIGKILL);
    // SIGKILL gives the logger no chance to reset its alarms or disconnect in an orderly way, so
    // the resets that follow must come from the server side.
    EXPECT_EQ(WaitChild(a, 30000), 128 + SIGKILL);
    ASSERT_TRUE(WaitUntil([&] { return lines(follow, "reset").size() >= 150; }, 60000)) << readFile(follow);
    EXPECT_EQ(lines(follow, "reset", "Plant\\A").size(), 150u);
    // 150 reset lines whose handles form the same set as the 150 distinct set handles mean that
    // every alarm was reset exactly once, under the handle it was set with.
    std::set<std::string> setHandles, resetHandles;
    for (const std::string& l : lines(follow, "set", "Plant\\A")) setHandles.insert(handleOf(l));
    for (const std::string& l : lines(follow, "reset", "Plant\\A")) resetHandles.insert(handleOf(l));
    EXPECT_EQ(setHandles.size(), 150u);
    EXPECT_EQ(setHandles, resetHandles);

    // An acknowledgement from another connection.
    const std::string bHandle = handleOf(first);
    const std::string ackOut = root_.path() + "/ack.out";
    EXPECT_EQ(RunProgram({kQcli, "open", folder_, "alarm-ack", bHandle}, ackOut), 0) << readFile(ackOut);
    // The acknowledging program may have exited before the follower prints the transition, hence
    // another wait.
    ASSERT_TRUE(WaitUntil([&] { return !lines(follow, "acked").empty(); }, 60000)) << readFile(follow);
    EXPECT_NE(lines(follow, "acked").at(0).find(bHandle), std::string::npos);
    // B's logger is still connected, so neither A's end nor the acknowledgement may have reset its
    // alarms.
    EXPECT_TRUE(lines(follow, "reset", "Plant\\B").empty());

    kill(b, SIGTERM);
    WaitChild(b, 30000);
    kill(follower, SIGTERM);
    // The follower must treat SIGTERM as a normal end and exit with 0; the logger's exit status
    // above is not checked.
    EXPECT_EQ(WaitChild(follower, 30000), 0);
}

TEST_F(AlarmRoad, BadArgumentsAreRefusedBeforeAnythingIsSent) {
    // In order: a priority that is not a number, a missing priority and message, a malformed
    // handle, and a negative duration. Each must end with exit code 2.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"alarm-log", "A", "x", "m"}, {"alarm-log", "A"}, {"alarm-ack", "zz"}, {"alarm-follow", "--for", "-1"}}) {
        std::vector<std::string> argv{kQcli, "open", folder_};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string out = root_.path() + "/bad.out";
        EXPECT_EQ(RunProgram(argv, out), 2) << args[0];
        EXPECT_NE(readFile(out).find("qcli"), std::string::npos) << readFile(out);
    }
}

}  // namespace
}  // namespace wxtest
