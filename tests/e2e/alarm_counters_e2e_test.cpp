// The alarm counters through the real programs: two qcli connections log 1000 alarms over
// 10 areas into one database, and "qcli alarm-areas" from a third must show the counts
// made here from what was logged; one logger's connection goes (its alarms are reset),
// and the counters come back the same after histbase restarts.
#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <sstream>

#include "tests/e2e/server_processes.h"

namespace wxtest {
namespace {

// Area i gets 100 alarms of priority 100 * (i + 1) + 5 (band i + 1); the first connection
// logs areas 0 to 4, the second 5 to 9.
const std::vector<std::string> kAreas = {"Plant",  "Plant\\X",   "PlantX", "Plant\\X\\Pump", "Boiler",
                                         "Yard",   "Yard\\Gate", "Office", "Boiler\\B1",     "Lab"};
constexpr int kEach = 100;

class AlarmCounters : public DatabaseProcesses {
protected:
    // The area lines of "qcli alarm-areas": full name -> (active, unacknowledged), and the
    // band lines: band -> (active, unacknowledged).
    struct Counts {
        std::map<std::string, std::pair<int, int>> areas, bands;
        bool operator==(const Counts&) const = default;
    };
    bool read(Counts& c, std::string& text) {
        const std::string out = root_.path() + "/areas" + std::to_string(runs_++) + ".out";
        if (RunProgram({kQcli, "open", folder_, "alarm-areas", "close", "last"}, out) != 0) return false;
        text = readFile(out);
        c = Counts{};
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);) {
            const size_t colon = l.find(": active ");
            if (colon == std::string::npos) continue;
            int active = 0, unacked = 0;
            if (std::sscanf(l.c_str() + colon, ": active %d, unacknowledged %d", &active, &unacked) != 2) continue;
            const std::string name = l.substr(0, colon);
            if (name.rfind("priority", 0) == 0) c.bands[name] = {active, unacked};
            else c.areas[name] = {active, unacked};
        }
        return true;
    }
    // What the logged alarms add up to: an area counts its own alarms and those below it.
    static Counts expected(bool firstReset, bool secondReset) {
        Counts c;
        int rootActive = 0, rootUnacked = 0;
        for (size_t i = 0; i < kAreas.size(); ++i) {
            const bool reset = i < 5 ? firstReset : secondReset;
            char band[32];
            std::snprintf(band, sizeof band, "priority%02zu", i + 1);
            c.bands[band] = {reset ? 0 : kEach, kEach};
            rootActive += reset ? 0 : kEach;
            rootUnacked += kEach;
            // Every level of the area's path, as alarm-areas names it.
            std::string path;
            std::istringstream segs(kAreas[i]);
            for (std::string s; std::getline(segs, s, '\\');) {
                path += "\\" + s;
                auto& [active, unacked] = c.areas[path];
                active += reset ? 0 : kEach;
                unacked += kEach;
            }
        }
        c.areas["(root)"] = {rootActive, rootUnacked};
        return c;
    }
    // Polls alarm-areas until it shows the counts (the logger thread applies what
    // arrives in its own time).
    void expect(const Counts& want, const char* when) {
        Counts got;
        std::string text;
        const bool same = WaitUntil([&] { return read(got, text) && got == want; }, 60000);
        EXPECT_TRUE(same) << when << ":\n" << text;
    }
    pid_t logger(size_t first, const std::string& out) {
        std::vector<std::string> argv{kQcli, "open", folder_};
        // Five runs of alarm-log back to back on one connection: each takes client alarm ids
        // of its own, so the links of every run are kept and reset when the logger goes.
        for (size_t i = first; i < first + 5; ++i) {
            const std::string priority = std::to_string(100 * (i + 1) + 5);
            for (const std::string& a : {std::string("alarm-log"), kAreas[i], priority, "alarm " + std::to_string(i),
                                         std::string("--count"), std::to_string(kEach)})
                argv.push_back(a);
        }
        argv.push_back("wait");
        argv.push_back("120000");
        return SpawnClient(argv, out);
    }
    int runs_ = 0;
};

TEST_F(AlarmCounters, TwoLoggersADroppedConnectionAndARestart) {
    const std::string outA = root_.path() + "/a.out", outB = root_.path() + "/b.out";
    const pid_t a = logger(0, outA);
    const pid_t b = logger(5, outB);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    for (const std::string& out : {outA, outB})
        ASSERT_TRUE(WaitUntil(
            [&] {
                std::istringstream in(readFile(out));
                int logged = 0;
                for (std::string l; std::getline(in, l);) logged += l.find("alarm-log: 100 alarms logged") == 0;
                return logged == 5;
            },
            60000))
            << readFile(out);
    expect(expected(false, false), "both loggers connected");

    // The first logger's connection goes: its alarms are reset, still unacknowledged.
    kill(a, SIGKILL);
    EXPECT_EQ(WaitChild(a, 30000), 128 + SIGKILL);
    expect(expected(true, false), "the first logger dropped");

    // A restart resets whatever is still active; the unacknowledged counts stay.
    kill(b, SIGKILL);
    EXPECT_EQ(WaitChild(b, 30000), 128 + SIGKILL);
    StopHistbase();
    StartHistbase();
    expect(expected(true, true), "after the restart");
}

}  // namespace
}  // namespace wxtest
