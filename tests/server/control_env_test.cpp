// A database server's registration with the control environment: made at the first open,
// withdrawn at the last close, and a refused registration opens nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/ctrlhost/ctrlhost.h"
#include "server/quorlan_receiver.h"
#include "server/quorlan_server.h"
#include "server/server_registry.h"
#include "tests/server/fake_socket.h"
#include "tests/support/temp_dir.h"

namespace {

std::u16string Wide(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// The open file descriptors of this process that lie in the folder.
std::vector<std::string> OpenFilesIn(const std::string& folder) {
    std::vector<std::string> found;
    const std::string prefix = std::filesystem::weakly_canonical(folder).string() + "/";
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.rfind(prefix, 0) == 0) found.push_back(target);
    }
    return found;
}

class ControlEnvRegistration : public ::testing::Test {
protected:
    void SetUp() override {
        folder = dir.path() + "/db";
        wfolder = Wide(folder);
    }
    void TearDown() override {
        ctrlhost::test::setRegisterResult(S_OK);
        EXPECT_EQ(ctrlhost::test::count(), 0u) << "a registration outlived its server";
    }

    wxtest::ScopedStateRoot root;
    wxtest::TempDir dir;
    std::string folder;
    std::u16string wfolder;
    ServerRegistry registry{{}, ServerPeriods{60000, 60000}};
};

TEST_F(ControlEnvRegistration, TheFirstOpenRegistersAndTheLastCloseUnregisters) {
    QuorlanServer* server = registry.OpenServer(wfolder.c_str(), 0);
    ASSERT_NE(server, nullptr);
    auto found = ctrlhost::test::find(wfolder);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->name, u"Quorlan");
    EXPECT_EQ(found->version, u"2.0");
    EXPECT_EQ(found->server, static_cast<ICERealTime*>(server));
    EXPECT_EQ(server->Receiver(), static_cast<IHostReceiver*>(found->receiver));

    // Another open of the folder, in another spelling, is the same server: no new registration.
    EXPECT_EQ(registry.OpenServer((wfolder + u"/").c_str(), 0), server);
    EXPECT_EQ(server->OpenCount(), 2u);
    EXPECT_EQ(ctrlhost::test::count(), 1u);
    EXPECT_EQ(ctrlhost::test::find(wfolder)->receiver, found->receiver);

    registry.CloseServer(server);
    EXPECT_TRUE(ctrlhost::test::find(wfolder).has_value()) << "still open once";
    EXPECT_EQ(found->receiver->UnregisterCalls(), 0u);
    found->receiver->AddRef();  // keep it past the close to look at it
    registry.CloseServer(server);
    EXPECT_FALSE(ctrlhost::test::find(wfolder).has_value());
    EXPECT_EQ(found->receiver->UnregisterCalls(), 1u);
    EXPECT_EQ(found->receiver->Server(), nullptr);
    EXPECT_EQ(found->receiver->Release(), 0u) << "the server let go of the receiver";
    EXPECT_EQ(registry.Count(), 0u);
}

TEST_F(ControlEnvRegistration, ARefusedRegistrationOpensNothingAndFreesTheFolder) {
    ctrlhost::test::setRegisterResult(E_FAIL);
    EXPECT_EQ(registry.OpenServer(wfolder.c_str(), 0), nullptr);
    EXPECT_EQ(registry.Count(), 0u);
    EXPECT_EQ(registry.FindServer(wfolder.c_str()), nullptr);
    EXPECT_FALSE(ctrlhost::test::find(wfolder).has_value());
    EXPECT_EQ(OpenFilesIn(folder), std::vector<std::string>{});
    // The server was torn down: its catalogue was written and closed.
    EXPECT_TRUE(std::filesystem::exists(folder + "/tdx.tdx"));

    // The folder lock is free again: the next open succeeds once the environment accepts.
    ctrlhost::test::setRegisterResult(S_OK);
    QuorlanServer* server = registry.OpenServer(wfolder.c_str(), 0);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->OpenCount(), 1u);
    EXPECT_TRUE(ctrlhost::test::find(wfolder).has_value());
    registry.CloseServer(server);
    EXPECT_EQ(OpenFilesIn(folder), std::vector<std::string>{});
}

TEST_F(ControlEnvRegistration, TheServerAnswersAsARealTimeObject) {
    QuorlanServer* server = registry.OpenServer(wfolder.c_str(), 0);
    ASSERT_NE(server, nullptr);
    ICERealTime* rt = server;

    void* asked = nullptr;
    EXPECT_EQ(rt->QueryInterface(IID_ICERealTime, &asked), S_OK);
    EXPECT_EQ(asked, rt);
    EXPECT_EQ(rt->QueryInterface(IID_IUnknown, &asked), S_OK);
    EXPECT_EQ(asked, rt);
    EXPECT_EQ(rt->Release(), 2u);
    EXPECT_EQ(rt->Release(), 1u);
    EXPECT_EQ(rt->QueryInterface(IID_IHostReceiver, &asked), E_NOINTERFACE);
    EXPECT_EQ(asked, nullptr);

    u16 type = 0;
    EXPECT_EQ(rt->GetDataType(u"$Alarm.active", 0, nullptr, &type), S_OK);
    EXPECT_EQ(type, RT_TYPE_NUMBER);
    EXPECT_EQ(rt->Reserved9(), S_OK);
    // Handles that name no point are ignored.
    RTOptions options{1, 1};
    EXPECT_EQ(rt->Unsubscribe(42), S_OK);
    EXPECT_EQ(rt->SetState(42, &options), S_OK);
    EXPECT_EQ(rt->RequestDataChange(42, nullptr), S_OK);
    RTPointHandle point = 0;
    EXPECT_EQ(rt->Subscribe(u"$Alarm.active", 1, &options, &point), S_OK);
    EXPECT_NE(point, 0u);
    EXPECT_EQ(rt->Unsubscribe(point), S_OK);
    INuvraBrowser* browser = nullptr;
    EXPECT_EQ(rt->NewBrowser(u"$Alarm", nullptr, &browser), S_OK);
    ASSERT_NE(browser, nullptr);
    EXPECT_EQ(browser->Release(), 0u);

    // A reference the host still holds keeps the object past the last close.
    rt->AddRef();
    registry.CloseServer(server);
    EXPECT_EQ(rt->Subscribe(u"$Alarm.active", 1, &options, &point), E_FAIL)
        << "no receiver after the close";
    EXPECT_EQ(rt->Release(), 0u);
}

// Through a real connection: the peer sees a refused registration as a bad folder.
TEST_F(ControlEnvRegistration, AConnectionAnswersARefusalWithInvalidArgument) {
    auto* publisher = new QuorlanPublisher(
        std::make_unique<ServerRegistry>(std::function<void()>{}, ServerPeriods{60000, 60000}));
    publisher->AddRef();
    FakeSocket socket;
    INuvraSocketReceiver* receiver = nullptr;
    ASSERT_EQ(publisher->CreateReceiver(&socket, &receiver), S_OK);

    std::vector<u8> request = {
        0x21, 0, 0, 0, 1, u8(folder.size() << 4 | 4), u8(folder.size() >> 4)};
    request.insert(request.end(), folder.begin(), folder.end());
    request.push_back(0);
    request.push_back(0);
    ctrlhost::test::setRegisterResult(E_FAIL);
    const std::vector<u8> expected = {0x21, 0, 0, 0, 2, 1, 0x57, 0x00, 0x07, 0x80};
    SerialBuffer message = MakeMessage(request);
    static_cast<QuorlanSocketReceiver*>(receiver)->Receive(&message);
    EXPECT_EQ(socket.take(), std::vector<std::vector<u8>>{expected});

    receiver->Status(NUVRA_STATUS_GONE, 0, 0);
    receiver->Release();
    publisher->Release();
}

}  // namespace
