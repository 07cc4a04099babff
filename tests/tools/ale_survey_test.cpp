/*
 * Runs the alarm store's admin tool in process and checks its exit code and its text. MakeStore
 * has the real store write a folder and close it again, RunAdmin calls the tool on it, and a
 * Snapshot before and after shows whether a command altered a file. The damage cases change one
 * file first, then tell a finding that counts as damage (exit 1) from a mere note (exit 0); exit 2
 * stands for a command that could not run.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <dirent.h>
#include <fcntl.h>

#include <map>
#include <sstream>

#include "events/quorlan_events.h"
#include "tests/support/temp_dir.h"
#include "tools/ale_survey.h"

namespace {

constexpr u64 T0 = 0x01DA000012340000ull;

// Copies the terminator too (n + 1 characters). The copy belongs to the entry it is put in, and
// ReleaseAleEntry is called on that entry once it is logged.
wchar16* Dup(const char16_t* s) {
    const size_t n = std::char_traits<char16_t>::length(s);
    wchar16* out = new wchar16[n + 1];
    std::copy(s, s + n + 1, out);
    return out;
}

// A folder with one event, one active alarm and one reset and acknowledged alarm.
void MakeStore(const std::string& dir) {
    QuorlanEvents s;
    ASSERT_TRUE(s.initialize(dir, false));
    // Logs one entry and returns its handle. A set goes in with handle 0 and comes back with the
    // one the store gave it, which the reset and the acknowledgement of the same alarm must then
    // carry.
    auto log = [&](u8 code, u32 flags, u64 t, AleHandle h, const char16_t* area) {
        AleEntry e;
        e.flags = flags;
        // All three times are filled alike; the flags say which one counts.
        e.time = e.resetTime = e.ackTime = t;
        e.handle = h;
        e.priority = 300;
        if (area) {
            e.flags |= ALE_F_AREAS | ALE_F_MESSAGE;
            e.areaCount = 1;
            e.areas = new wchar16*[1]{Dup(area)};
            e.message = Dup(u"pressure high");
        }
        EXPECT_EQ(s.logEvent(code, e, nullptr, false), S_OK);
        const AleHandle out = e.handle;
        ReleaseAleEntry(e);
        return out;
    };
    log(ALE_EVT, ALE_F_EVENT_TIME, T0, 0, u"Plant");
    log(ALE_AL_SET, ALE_F_ALARM | ALE_F_SET_TIME | ALE_F_PRIORITY, T0 + 0x10000, 0, u"Plant\\Boiler");
    const AleHandle b = log(ALE_AL_SET, ALE_F_ALARM | ALE_F_SET_TIME | ALE_F_PRIORITY, T0 + 0x20000, 0, u"Plant\\Pump");
    // Reset and acknowledgement name the alarm by its handle alone. They take no record of their
    // own: five calls leave the "3 in use" that the records command must show.
    log(ALE_AL_RESET, ALE_F_HANDLE | ALE_F_ALARM | ALE_F_RESET_TIME, T0 + 0x30000, b, nullptr);
    log(ALE_AL_ACKED, ALE_F_HANDLE | ALE_F_ALARM | ALE_F_ACK_TIME, T0 + 0x40000, b, nullptr);
    s.destroy(false);
}

int RunAdmin(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::ostringstream o, e;
    const int rc = aleadmin::runAleAdmin(args, o, e);
    if (out) *out = o.str() + e.str();
    return rc;
}

std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> out;
    DIR* d = ::opendir(dir.c_str());
    // A folder that cannot be opened ends the loop at once and gives an empty map. Dot files are
    // passed over.
    while (dirent* ent = d ? ::readdir(d) : nullptr)
        if (ent->d_name[0] != '.') out[ent->d_name] = wxtest::readFile(dir + "/" + ent->d_name);
    if (d) ::closedir(d);
    return out;
}

TEST(AleAdmin, ListsAndChecksWithoutChangingTheFolder) {
    wxtest::TempDir dir;
    MakeStore(dir.path());
    const auto before = Snapshot(dir.path());
    struct Case {
        const char* command;
        int rc;
        std::vector<std::string> shown;
    };
    // Plant has three registrations: its own event and the two alarms below it. Only Boiler is
    // still active and unacknowledged, so priority03, where priority 300 falls, shows a single
    // alarm.
    const Case cases[] = {
        {"records", 0, {"Ale00000.ale: version 3, 7000 records, 3 in use", "message \"pressure high\""}},
        {"alarms", 0, {"active:\n  handle", "area \"Plant\\Boiler\"", "unacknowledged:"}},
        {"areas", 0, {"\\Plant: registrations 3, active 0 own 1 below", "priority03: active 1, unacknowledged 1"}},
        {"check", 0, {"clean"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        std::string out;
        EXPECT_EQ(RunAdmin({dir.path(), c.command}, &out), c.rc);
        for (const auto& s : c.shown) EXPECT_NE(out.find(s), std::string::npos) << out;
        EXPECT_EQ(Snapshot(dir.path()), before);
    }
}

TEST(AleAdmin, ArgumentsAndUnreadableFolders) {
    wxtest::TempDir dir;
    EXPECT_EQ(RunAdmin({"--help"}), 0);
    EXPECT_EQ(RunAdmin({}), 2);
    EXPECT_EQ(RunAdmin({dir.path(), "dump"}), 2);
    EXPECT_EQ(RunAdmin({dir.file("missing"), "check"}), 2);
}

TEST(AleAdmin, CheckReportsDamage) {
    struct Case {
        const char* name;
        void (*damage)(const std::string& dir);
        int rc;
        const char* shown;
    };
    const Case cases[] = {
        {"a record file that is not one",
         [](const std::string& d) { wxtest::writeFile(d + "/Ale00000.ale", std::string(2000, 'x')); }, 1,
         "damage: Ale00000.ale"},
        {"the master index gone", [](const std::string& d) { ::unlink((d + "/mdx.mdx").c_str()); }, 0,
         "note: the master index"},
        {"an index entry naming a free record under a trusted master index",
         [](const std::string& d) {
             // Point the first entry at record 5, keeping size and write time, so the master
             // index still matches the folder.
             const std::string path = d + "/AleIdx00000.adx";
             // Taken before the rewrite, which would otherwise leave a new write time and with it
             // a master index that no longer matches.
             struct stat st {};
             ::stat(path.c_str(), &st);
             std::string b = wxtest::readFile(path);
             // MakeStore leaves three records in use, so record 5 is a free one.
             b[55 + 13] = 5;
             wxtest::writeFile(path, b);
             const timespec times[2] = {st.st_atim, st.st_mtim};
             ::utimensat(AT_FDCWD, path.c_str(), times, 0);
         },
         1, "is not in use"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wxtest::TempDir dir;
        MakeStore(dir.path());
        c.damage(dir.path());
        // Taken after the damage, so a difference can only come from the check itself.
        const auto before = Snapshot(dir.path());
        std::string out;
        EXPECT_EQ(RunAdmin({dir.path(), "check"}, &out), c.rc);
        EXPECT_NE(out.find(c.shown), std::string::npos) << out;
        EXPECT_EQ(Snapshot(dir.path()), before);
    }
}

}  // namespace
