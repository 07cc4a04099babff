// The alarms-and-events store of a database: opened with it, flushed with it, closed
// with it.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/serial_buffer.h"
#include "events/quorlan_events.h"
#include "server/quorlan_server.h"
#include "server/server_registry.h"
#include "tests/support/temp_dir.h"

namespace {

// Runs one database through its life in a temporary folder: open, log an event, flush, close, open
// again. The files in the folder show the state of the event store: mdx.mdx is there after
// opening, gone once an event is logged, and back after a flush message. The second open then
// reads what the close left behind.
bool Exists(const std::string& p) { return std::filesystem::exists(p); }

// The area list and its text are separate heap arrays, handed to ReleaseAleEntry only after
// logEvent has returned, whatever its result.
HRESULT LogOneEvent(QuorlanEvents& store, u64 time) {
    AleEntry e;
    e.flags = ALE_F_EVENT_TIME | ALE_F_AREAS;
    e.time = time;
    e.areaCount = 1;
    e.areas = new wchar16*[1]{new wchar16[2]{u'A', 0}};
    const HRESULT hr = store.logEvent(ALE_EVT, e, nullptr, false);
    ReleaseAleEntry(e);
    return hr;
}

TEST(ServerEventsStore, OpensFlushesAndClosesWithItsDatabase) {
    wxtest::ScopedStateRoot root;
    wxtest::TempDir dir;
    const std::string folder = dir.path() + "/db";
    const std::u16string wide(folder.begin(), folder.end());
    ServerRegistry registry({}, ServerPeriods{600000, 600000});
    QuorlanServer* server = registry.OpenServer(wide.c_str(), 0);
    ASSERT_NE(server, nullptr);
    ASSERT_NE(server->Events(), nullptr);
    EXPECT_TRUE(server->Events()->threadsRunning());
    EXPECT_TRUE(Exists(folder + "/AleIdx00000.adx"));
    EXPECT_TRUE(Exists(folder + "/mdx.mdx"));

    // Held from the logging through the last file check, so work that needs this lock cannot run
    // in between.
    server->Lock();
    ASSERT_EQ(LogOneEvent(*server->Events(), 0x01DA000012340000ull), S_OK);
    EXPECT_FALSE(Exists(folder + "/mdx.mdx"));  // changed since the last flush
    SerialBuffer flush = QuorlanServer::FlushMessage(server->Handle());
    server->ProcessMessage(flush, nullptr);
    EXPECT_TRUE(Exists(folder + "/mdx.mdx"));
    server->Unlock();
    registry.CloseServer(server);
    // With no server left in the registry, the next open has to load the folder afresh.
    EXPECT_EQ(registry.Count(), 0u);

    QuorlanServer* again = registry.OpenServer(wide.c_str(), 0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->Events()->startBranch(), 1);  // closed cleanly: the master index holds
    registry.CloseServer(again);
}

}  // namespace
