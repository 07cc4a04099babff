// A page freed because no slot is left and no page file can be added reaches the database's
// operation log under the default threshold, so the loss of acknowledged data is visible.
#include <gtest/gtest.h>

#include "core/registry_key.h"
#include "core/vardata.h"
#include "server/quorlan_receiver.h"
#include "server/quorlan_server.h"
#include "server/server_registry.h"
#include "storage/db.h"
#include "tests/server/fake_socket.h"
#include "tests/storage/db_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(ForcedFreeLog, APageFreedForRoomIsInTheOperationLogAtTheDefaultThreshold) {
    wxtest::ScopedStateRoot root;
    wxtest::TempDir dir;
    const std::string folder = dir.path() + "/db";
    {
        // The configuration as a fresh installation has it.
        RegistryKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmora\\Quorlan\\IELogger", true);
        key.setValue("Priority", VarData("5"));
    }
    bool released = false;
    auto owned = std::make_unique<ServerRegistry>([&] { released = true; }, ServerPeriods{60000, 60000});
    ServerRegistry* registry = owned.get();
    auto* publisher = new QuorlanPublisher(std::move(owned));
    publisher->AddRef();
    FakeSocket socket;
    INuvraSocketReceiver* r = nullptr;
    ASSERT_EQ(publisher->CreateReceiver(&socket, &r), S_OK);
    std::vector<u8> open = {0x21, 0, 0, 0, 1, u8(folder.size() << 4 | 4), u8(folder.size() >> 4)};
    open.insert(open.end(), folder.begin(), folder.end());
    open.push_back(0);
    open.push_back(0);
    SerialBuffer m = MakeMessage(open);
    r->Receive(&m);
    auto replies = socket.take();
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0].size(), 10u);
    ASSERT_EQ(replies[0][5], 0) << "open refused";

    {
        // The storage engine as the server drives it for WRITEs, on a disk with room for
        // one page file only.
        QuorlanServer* server = registry->FindServer(std::u16string(folder.begin(), folder.end()).c_str());
        ASSERT_TRUE(server);
        quorlan::TDB* db = server->Catalogue();
        ASSERT_TRUE(db);
        u8 created = 0;
        quorlan::Thread* t = db->openThread(u"\\\\Plant\\Line1.Flow", true, created);
        ASSERT_TRUE(t);
        storagetest::FaultyDiskIo io;
        io.failNext(storagetest::FaultyDiskIo::FALLOCATE, ENOSPC, 0, 1000);
        quorlan::ScopedDiskIo scoped(io);
        storagetest::RecordWriter onePerPage(1);
        for (int i = 0; i < 260; ++i) onePerPage.append(*t, 133000000000000000LL + i * 10000000LL);
    }
    r->Status(NUVRA_STATUS_GONE, 0, 0);  // the last connection goes: the database closes
    r->Release();
    publisher->Release();
    EXPECT_TRUE(released);
    const std::string log = wxtest::readFile(folder + "/IELog.html");
    EXPECT_NE(log.find("deallocateOldestPage: no page slot is free and no page file can be added: page "),
              std::string::npos);
    EXPECT_NE(log.find("of metablock 1 of the trace \\\\Plant\\Line1.Flow (records from 2022-06-18 04:26:"),
              std::string::npos);
    EXPECT_EQ(log.find("ProcessMessage: called"), std::string::npos) << "entries below the threshold stay out";
}

}  // namespace
