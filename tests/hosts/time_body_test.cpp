// The time service's arguments: from the start command into the registry, and back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "core/servicehost.h"
#include "hosts/time_body.h"
#include "tests/support/temp_dir.h"
#include "timesync/time_arguments.h"

namespace {

// Returns nullopt when the key does not open or the read does not return 1, so a missing value
// stays distinct from a stored empty string. The text is copied before its buffer is freed;
// freeing a null pointer does nothing.
std::optional<std::string> Stored() {
    wxos::HKEY key = nullptr;
    if (OpenSoftwareSubkey("Velmora", "Wendrax", "4.0", &key, 0x2001F) != 0) return std::nullopt;
    char* text = nullptr;
    std::optional<std::string> out;
    if (ReadRegistryString(key, "TimeService Arguments", &text) == 1) out = text;
    std::free(text);
    wxos::RegCloseKey(key);
    return out;
}

// A failed ASSERT_EQ leaves only this helper, not the test that called it.
void Store(const char* text) {
    wxos::HKEY key = nullptr;
    ASSERT_EQ(OpenSoftwareSubkey("Velmora", "Wendrax", "4.0", &key, 0x2001F), 0);
    SetRegistryString(key, "TimeService Arguments", text);
    wxos::RegCloseKey(key);
}

TEST(TimeServiceArguments, StartArgumentsAreStoredAndReused) {
    struct Case {
        const char* what;
        std::vector<std::string> argv;  // after the console command
        const char* before;             // null: no value
        const char* after;
        // 60 is expected whenever the first token is not taken as an interval: "0 ALPHA" gives 60
        // and the servers "0" and "ALPHA".
        int interval;
        std::vector<std::string> servers;
    } cases[] = {
        {"interval and servers", {"30", "ALPHA", "BETA"}, nullptr, "30 ALPHA BETA", 30, {"ALPHA", "BETA"}},
        {"a start without arguments reuses them", {}, "30 ALPHA BETA", "30 ALPHA BETA", 30, {"ALPHA", "BETA"}},
        {"servers only", {"ALPHA", "BETA"}, "9 OLD", "ALPHA BETA", 60, {"ALPHA", "BETA"}},
        {"0 is a server", {}, "0 ALPHA", "0 ALPHA", 60, {"0", "ALPHA"}},
        {"a negative interval", {}, "-5 ALPHA", "-5 ALPHA", -5, {"ALPHA"}},
        {"no value: an empty one is made", {}, nullptr, "", 60, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case and before Store, since the last case needs to find no value
        // from earlier ones.
        wxtest::ScopedStateRoot root;
        if (c.before) Store(c.before);
        std::vector<std::string> args = {"-console"};
        args.insert(args.end(), c.argv.begin(), c.argv.end());
        std::vector<char*> argv;
        // These pointers refer into args, so args must not grow or change after this loop.
        for (std::string& a : args) argv.push_back(a.data());
        // This call also updates the registry, so Stored is read after it. With "9 OLD" stored,
        // ALPHA BETA replaces the whole value and the old 9 is not kept.
        const auto parsed =
            timesync::ParseTimeServiceArguments(TimeServiceTokens(static_cast<int>(argv.size()), argv.data()));
        EXPECT_EQ(Stored(), std::optional<std::string>(c.after));
        EXPECT_EQ(parsed.interval, c.interval);
        EXPECT_EQ(parsed.servers, c.servers);
    }
}

// Element 0, the command, is left out, so counts of 1 and 0 both give an empty string.
TEST(TimeServiceArguments, JoinedBySingleBlanks) {
    std::string a = "cmd", b = "30", c = "ALPHA";
    char* argv[] = {a.data(), b.data(), c.data()};
    EXPECT_EQ(JoinArguments(3, argv), "30 ALPHA");
    EXPECT_EQ(JoinArguments(1, argv), "");
    EXPECT_EQ(JoinArguments(0, argv), "");
}

}  // namespace
