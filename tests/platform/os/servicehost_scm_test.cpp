/*
 * Tests the name-based functions below the service manager calls, together with the window
 * endpoints. The record functions take a service name instead of a handle and return a Windows
 * error number directly, with 0 for success. Each test works in its own temporary state root, so
 * records and endpoints of one can't show up in another.
 */
#include <gtest/gtest.h>

#include "platform/os/registry.h"
#include "platform/os/servicehost_scm.h"
#include "platform/os/servicehost_window.h"
#include "tests/support/temp_dir.h"

namespace {

namespace sh = wxos::svchost;

TEST(ServiceRecords, CreateQueryControlDelete) {
    wxtest::ScopedStateRoot root;
    EXPECT_EQ(sh::RecordExists("WxNone"), 1060u);
    // The program does not exist, which creation accepts; only Start further down fails on it,
    // with 2 for file not found.
    EXPECT_EQ(sh::CreateRecord("WxOne", "Wendrax One", 0x110, 3, 1, "/no/such/program", ""), 0u);
    EXPECT_EQ(sh::CreateRecord("wxone", "Again", 0x110, 3, 1, "/bin/true", ""), 1073u);  // names ignore case
    EXPECT_EQ(sh::CreateRecord("a\\b", "Bad", 0x110, 3, 1, "/bin/true", ""), 87u);
    EXPECT_EQ(sh::RecordExists("WXONE"), 0u);

    // The record as the registry store keeps it.
    wxos::HKEY key = nullptr;
    ASSERT_EQ(wxos::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\WxOne", 0,
                                  wxos::KEY_READ, &key),
              0);
    char image[64] = {};
    u32 type = 0, size = sizeof image;
    EXPECT_EQ(wxos::RegQueryValueExA(key, "ImagePath", nullptr, &type, reinterpret_cast<u8*>(image), &size), 0);
    EXPECT_STREQ(image, "/no/such/program");
    u32 start = 0;
    // The size is both input and output, so it must be set again to the room of the next value.
    size = 4;
    EXPECT_EQ(wxos::RegQueryValueExA(key, "Start", nullptr, &type, reinterpret_cast<u8*>(&start), &size), 0);
    EXPECT_EQ(start, 3u);
    wxos::RegCloseKey(key);

    sh::Status s;
    EXPECT_EQ(sh::Query("WxOne", &s), 0u);
    EXPECT_EQ(s.currentState, 1u);
    // 1062 means not active: the record exists but has no running process.
    EXPECT_EQ(sh::Control("WxOne", 1, &s), 1062u);
    EXPECT_EQ(sh::Start("WxOne", {"x"}), 2u);  // the program is missing
    EXPECT_EQ(sh::Query("WxOne", &s), 0u);
    // The failed start must leave the service stopped (1), not pending.
    EXPECT_EQ(s.currentState, 1u);
    EXPECT_EQ(sh::Start("WxNone", {}), 1060u);
    EXPECT_EQ(sh::Control("WxNone", 1, &s), 1060u);
    EXPECT_EQ(sh::Query("WxNone", &s), 1060u);

    EXPECT_EQ(sh::DeleteRecord("WxOne"), 0u);
    EXPECT_EQ(sh::DeleteRecord("WxOne"), 1060u);
}

TEST(ServiceRecords, ProgramThatNeverConnectsFailsTheStart) {
    wxtest::ScopedStateRoot root;
    ASSERT_EQ(sh::CreateRecord("WxTrue", "Wendrax True", 0x110, 3, 1, "/bin/true", ""), 0u);
    // /bin/true exits at once without connecting to the dispatcher. The start then fails with
    // 1053, no response from the service, and the record stays behind as stopped.
    EXPECT_EQ(sh::Start("WxTrue", {}), 1053u);
    sh::Status s;
    EXPECT_EQ(sh::Query("WxTrue", &s), 0u);
    EXPECT_EQ(s.currentState, 1u);
}

TEST(ServiceRecords, DispatcherRefusesAProcessNotStartedAsTheService) {
    wxtest::ScopedStateRoot root;
    // Removes a value the test run itself may have inherited, which would make this process look
    // like a started service.
    unsetenv("WENDRAX_SERVICE_NAME");
    EXPECT_FALSE(sh::RunDispatcher("WxAny", [](int, char**) {}));
    EXPECT_FALSE(sh::ReportStatus(sh::Status{}));
}

TEST(WindowEndpoints, FindAndPostWithinTheProcess) {
    wxtest::ScopedStateRoot root;
    EXPECT_EQ(sh::FindWindow("WxWin", "WxWin"), 0u);
    EXPECT_FALSE(sh::PostMessage(12345, 2, 0, 0));
    // Static, so the window procedure can count without capturing anything.
    static int created = 0;
    ASSERT_TRUE(sh::RegisterWindowClass("WxWin", [](u64, u32 m, u64, i64) -> i64 {
        if (m == 1) ++created;
        return 0;
    }));
    EXPECT_FALSE(sh::RegisterWindowClass("wxwin", nullptr));  // once per name
    EXPECT_EQ(sh::CreateWindowEndpoint("Nope", "Nope"), 0u);
    const u64 w = sh::CreateWindowEndpoint("WxWin", "WxWin");
    ASSERT_NE(w, 0u);
    // No message loop has run yet, so message 1 was delivered during the creation itself.
    EXPECT_EQ(created, 1);
    const u64 found = sh::FindWindow("WXWIN", "wxwin");  // class and title ignore case
    ASSERT_NE(found, 0u);
    // The negative lParam checks that the sign survives the way through the queue.
    ASSERT_TRUE(sh::PostMessage(found, 0x400, 7, -3));
    sh::Message m;
    ASSERT_TRUE(sh::GetMessage(m));
    EXPECT_EQ(m.message, 0x400u);
    EXPECT_EQ(m.wParam, 7u);
    EXPECT_EQ(m.lParam, -3);
    sh::PostQuitMessage(0);
    // The quit message ends the loop with false but is still handed out: 0x12 is WM_QUIT.
    EXPECT_FALSE(sh::GetMessage(m));
    EXPECT_EQ(m.message, 0x12u);
    EXPECT_EQ(sh::FindWindow("WxWin", "WxWin"), 0u);  // the endpoint went with the loop
}

}  // namespace
