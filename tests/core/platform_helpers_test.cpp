/*
 * These tests cover releasing the memory an alarm entry owns, and two process-wide helpers. The
 * release test gives an entry heap-allocated texts and areas, releases it, and checks that owned
 * fields are cleared while plain values stay. The helper tests check the platform number and that
 * all threads get one shared descriptor.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/ale_entry.h"
#include "core/platform_helpers.h"

namespace {

// Copies the text with its terminator into a new[] array. The entry owns the result, and
// ReleaseAleEntry frees it.
wchar16* NewText(const char16_t* s) {
    size_t n = 0;
    while (s[n]) ++n;
    auto* t = new wchar16[n + 1];
    for (size_t i = 0; i <= n; ++i) t[i] = s[i];
    return t;
}

TEST(ReleaseAleEntry, FreesEveryOwnedFieldAndKeepsIdentity) {
    AleEntry e;
    e.flags = 0x7FFF | ALE_F_ALARM;
    e.handle = 0x01D2000000001234ull;
    e.time = 111;
    e.resetTime = 222;
    e.ackTime = 333;
    e.priority = 500;
    e.text80 = NewText(u"a");
    e.text100 = NewText(u"b");
    e.text200 = NewText(u"c");
    e.text400 = NewText(u"d");
    e.text800 = NewText(u"e");
    e.message = NewText(u"m");
    e.text4000 = NewText(u"x");
    e.areaCount = 2;
    // Two levels are owned here: the array itself and each text in it.
    e.areas = new wchar16*[2]{NewText(u"Plant\\A"), NewText(u"Plant\\B")};
    ReleaseAleEntry(e);  // the leak checker of the sanitizer build sees anything missed
    EXPECT_EQ(e.flags, 0u);
    EXPECT_EQ(e.areaCount, 0u);
    EXPECT_EQ(e.areas, nullptr);
    EXPECT_EQ(e.text80, nullptr);
    EXPECT_EQ(e.message, nullptr);
    EXPECT_EQ(e.text4000, nullptr);
    EXPECT_EQ(e.handle, 0x01D2000000001234ull);
    EXPECT_EQ(e.time, 111u);
    EXPECT_EQ(e.resetTime, 222u);
    EXPECT_EQ(e.ackTime, 333u);
    EXPECT_EQ(e.priority, 500u);
    ReleaseAleEntry(e);  // a second release is harmless
}

// The count says 3 but no array was set, so the release must test the pointer before it walks the
// areas.
TEST(ReleaseAleEntry, AreaFlagWithoutArray) {
    AleEntry e;
    e.flags = ALE_F_AREAS | ALE_F_MESSAGE | ALE_F_TEXT80;
    e.areaCount = 3;
    e.message = NewText(u"hello");
    e.text80 = NewText(u"src");
    ReleaseAleEntry(e);
    EXPECT_EQ(e.flags, 0u);
    EXPECT_EQ(e.areaCount, 0u);
    EXPECT_EQ(e.message, nullptr);
}

TEST(PlatformHelpers, PlatformIsTheFamilyWithServices) { EXPECT_EQ(GetPlatformId(), 2u); }

TEST(PlatformHelpers, OpenDescriptorIsBuiltOnceForEveryThread) {
    std::vector<void*> seen(8, nullptr);
    std::vector<std::thread> threads;
    // Each thread writes its own slot of a vector sized beforehand, so the test needs no lock.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = GetOpenSecurityDescriptor(); });
    for (auto& t : threads) t.join();
    ASSERT_NE(seen[0], nullptr);
    for (void* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(GetOpenSecurityDescriptor(), seen[0]);
}

}  // namespace
