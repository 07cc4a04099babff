// The netsetup program's command line and its refusals without a display.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/process.h"
#include "tests/support/temp_dir.h"

namespace {

// Runs the built program once for each table row with that row's arguments and environment, then
// compares its exit code and looks for a phrase in the captured output.
const std::string kNetsetup = std::string(WX_BIN_DIR) + "/netsetup";

TEST(NetsetupProgramTest, CommandLinesAndRefusals) {
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        std::vector<std::pair<const char*, const char*>> env;  // null value: unset
        int exit;
        const char* says;
    };
    const Case cases[] = {
        {"help", {kNetsetup, "--help"}, {}, 0, "usage: netsetup"},
        {"unknown argument", {kNetsetup, "-x"}, {}, 2, "netsetup: unknown argument '-x'"},
        {"no display", {kNetsetup}, {{"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", nullptr}, {"QT_QPA_PLATFORM", nullptr}},
         1, "netsetup: no display"},
        {"unreachable display", {kNetsetup}, {{"DISPLAY", ":8917"}, {"WAYLAND_DISPLAY", nullptr}, {"QT_QPA_PLATFORM", nullptr}},
         1, "netsetup: the display cannot be reached"},
    };
    wxtest::TempDir dir;
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, std::string>> saved;
        for (const auto& [name, value] : c.env) {
            // Only variables that were set are saved, so the restore can tell an absent one from
            // an empty one.
            if (const char* old = std::getenv(name)) saved.emplace_back(name, old);
            if (value != nullptr)
                setenv(name, value, 1);
            else
                unsetenv(name);
        }
        const std::string out = dir.file("out");
        EXPECT_EQ(wxtest::RunProgram(c.argv, out), c.exit) << c.what;
        EXPECT_NE(wxtest::readFile(out).find(c.says), std::string::npos) << c.what << ": " << wxtest::readFile(out);
        // Unsets each variable of the case before putting back the saved ones. One that did not
        // exist before therefore ends up absent again, and the next case starts from the original
        // environment.
        for (const auto& [name, value] : c.env) unsetenv(name);
        for (const auto& [name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
    }
}

}  // namespace
