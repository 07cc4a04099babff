#include "platform/os/state_root.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

// Every process that inherits the root (a service starts in the root itself) must find the
// same folder, so a relative root is made absolute.
TEST(StateRoot, RelativeRootsAreMadeAbsolute) {
    wxtest::ScopedStateRoot scoped;
    char here[4096];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(::chdir(scoped.path().c_str()), 0);
    struct Case {
        const char* env;
        std::string root;
    };
    const Case cases[] = {
        {"run", scoped.path() + "/run"},
        {"./run/", scoped.path() + "/run"},
        {"a/../b", scoped.path() + "/b"},
        {"/var/tmp/x", "/var/tmp/x"},
        {"", "/var/lib/wendrax"},
    };
    for (const Case& c : cases) {
        setenv("WENDRAX_ROOT", c.env, 1);
        EXPECT_EQ(wxos::StateRoot(), c.root) << c.env;
    }
    setenv("WENDRAX_ROOT", "run", 1);
    EXPECT_EQ(wxos::StatePath("log"), scoped.path() + "/run/log");
    ASSERT_EQ(::chdir(here), 0);
    setenv("WENDRAX_ROOT", scoped.path().c_str(), 1);
}

}  // namespace
