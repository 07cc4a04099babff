/*
 * Checks where OutputDebugStringA text ends up: in an installed sink, on standard error, in a log
 * file or nowhere. The fixture clears the sink and the environment variable, so each test starts
 * from the default and adds only the setting it examines. Registry changes are followed by
 * ReloadDebugOutputSetting, while changes to the variable are expected to count at the next output
 * call without one.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/os/debug_output.h"
#include "platform/os/registry.h"
#include "tests/support/temp_dir.h"

using namespace wxos;

namespace {

// Runs with no sink and no $WENDRAX_DEBUG_OUTPUT, restoring both afterwards.
class DebugOutput : public ::testing::Test {
protected:
    void SetUp() override {
        // The value is copied because unsetenv may invalidate the pointer; hadEnv_ tells a
        // variable set to nothing from an unset one.
        if (const char* v = std::getenv("WENDRAX_DEBUG_OUTPUT")) {
            hadEnv_ = true;
            oldEnv_ = v;
        }
        unsetenv("WENDRAX_DEBUG_OUTPUT");
        SetDebugOutputSink(nullptr);
        ReloadDebugOutputSetting();
    }
    void TearDown() override {
        if (hadEnv_)
            setenv("WENDRAX_DEBUG_OUTPUT", oldEnv_.c_str(), 1);
        else
            unsetenv("WENDRAX_DEBUG_OUTPUT");
        // A test's sink may capture its locals by reference, and those are gone once the body
        // returns.
        SetDebugOutputSink(nullptr);
        ReloadDebugOutputSetting();
    }
    void setRegistry(const char* text) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmora\\Wendrax\\Debug", 0, KEY_ALL_ACCESS, &key,
                                  nullptr),
                  0);
        // The size includes the terminating null: "file" is stored as 5 bytes.
        ASSERT_EQ(RegSetValueExA(key, "Output", 0, REG_SZ, reinterpret_cast<const u8*>(text),
                                 static_cast<u32>(std::char_traits<char>::length(text) + 1)),
                  0);
        RegCloseKey(key);
        ReloadDebugOutputSetting();
    }
    wxtest::ScopedStateRoot root_;
    bool hadEnv_ = false;
    std::string oldEnv_;
};

}  // namespace

TEST_F(DebugOutput, SinkCapturesTextAsGiven) {
    std::string seen;
    SetDebugOutputSink([&](const std::string& t) { seen += t; });
    OutputDebugStringA("one ");
    OutputDebugStringA(nullptr);
    OutputDebugStringA("two\n");
    EXPECT_EQ(seen, "one two\n");
}

TEST_F(DebugOutput, StandardErrorByDefault) {
    testing::internal::CaptureStderr();
    OutputDebugStringA("to stderr\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr\n");
    EXPECT_EQ(wxtest::readFile(DebugOutputFilePath()), "");
}

TEST_F(DebugOutput, EnvironmentChoosesFileOrNothing) {
    // Upper case selects the file just as the registry test's lower case does, and the second
    // write appends to the first.
    setenv("WENDRAX_DEBUG_OUTPUT", "FILE", 1);
    OutputDebugStringA("a\n");
    OutputDebugStringA("b\n");
    EXPECT_EQ(DebugOutputFilePath(), root_.path() + "/log/debug_output.log");
    EXPECT_EQ(wxtest::readFile(DebugOutputFilePath()), "a\nb\n");
    setenv("WENDRAX_DEBUG_OUTPUT", "none", 1);
    testing::internal::CaptureStderr();
    OutputDebugStringA("dropped\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(wxtest::readFile(DebugOutputFilePath()), "a\nb\n");
}

TEST_F(DebugOutput, RegistrySettingAppliesWhenTheEnvironmentIsSilent) {
    setRegistry("file");
    OutputDebugStringA("logged\n");
    EXPECT_EQ(wxtest::readFile(DebugOutputFilePath()), "logged\n");
    setenv("WENDRAX_DEBUG_OUTPUT", "stderr", 1);  // the environment wins
    testing::internal::CaptureStderr();
    OutputDebugStringA("err\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "err\n");
}

TEST_F(DebugOutput, DamagedSettingKeyFallsBackToStandardError) {
    setRegistry("file");
    wxtest::writeFile(root_.path() + "/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Velmora/Wendrax/Debug/.values", "junk");
    ReloadDebugOutputSetting();
    // Capture starts after the reload, so the complaint about the damaged file has to come during
    // the output call itself, along with the text.
    testing::internal::CaptureStderr();
    OutputDebugStringA("still shown\n");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("damaged values file"), std::string::npos) << err;
    EXPECT_NE(err.find("still shown\n"), std::string::npos) << err;
}
