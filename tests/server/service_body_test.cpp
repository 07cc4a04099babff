#include <gtest/gtest.h>

#include <cstdlib>

#include "server/service_body.h"

namespace {

// The shutdown wait for the last connection: 240000 ms unless the setting holds a usable
// positive number; anything else keeps the default rather than waiting for ever or not at all.
TEST(QuorlanShutdownWait, DefaultAndSetting) {
    struct Case {
        const char* setting;  // null: not set
        u32 ms;
    };
    const Case cases[] = {
        {nullptr, 240000},
        {"", 240000},
        {"1500", 1500},
        {"1", 1},
        {"0", 240000},
        {"-5", 240000},
        {"12x", 240000},
        {"abc", 240000},
        {" 7", 7},
        {"4294967294", 4294967294u},
        {"4294967295", 240000},
        {"99999999999999999999", 240000},
    };
    for (const Case& c : cases) {
        if (c.setting == nullptr)
            unsetenv("QUORLAN_SHUTDOWN_WAIT_MS");
        else
            setenv("QUORLAN_SHUTDOWN_WAIT_MS", c.setting, 1);
        EXPECT_EQ(QuorlanShutdownWaitMs(), c.ms) << (c.setting != nullptr ? c.setting : "(unset)");
    }
    unsetenv("QUORLAN_SHUTDOWN_WAIT_MS");
    EXPECT_EQ(QUORLAN_SHUTDOWN_WAIT_MS, 240000u);
}

}  // namespace
