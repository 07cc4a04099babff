// The control environment's registration table and its recording host receiver.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/ctrlhost/ctrlhost.h"

namespace {

using ctrlhost::RecordingHostReceiver;

// A server that fails the test when anything calls into it: the registration must not.
class UntouchableServer final : public ICERealTime {
public:
    HRESULT QueryInterface(const GUID&, void**) override { return touched(); }
    u32 AddRef() override { return touched(), 1; }
    u32 Release() override { return touched(), 1; }
    HRESULT NewBrowser(const wchar16*, void*, INuvraBrowser**) override { return touched(); }
    HRESULT Subscribe(const wchar16*, u32, const RTOptions*, RTPointHandle*) override {
        return touched();
    }
    HRESULT Unsubscribe(RTPointHandle) override { return touched(); }
    HRESULT RequestDataChange(RTPointHandle, const VarData*) override { return touched(); }
    HRESULT SetState(RTPointHandle, const RTOptions*) override { return touched(); }
    HRESULT GetDataType(const wchar16*, u32, void*, u16*) override { return touched(); }
    HRESULT Reserved9() override { return touched(); }

private:
    // Records a non-fatal failure, so the calling test still runs to its end. The HRESULT methods
    // hand E_FAIL back; AddRef and Release drop it through the comma operator and answer 1.
    HRESULT touched() {
        ADD_FAILURE() << "the control environment called into the server";
        return E_FAIL;
    }
};

// The forced result and the environment variable outlive a single test, so TearDown resets both
// even when an ASSERT has ended the test early. The count check then catches a test that did not
// unregister what it registered.
class ControlEnv : public ::testing::Test {
protected:
    void TearDown() override {
        ctrlhost::test::setRegisterResult(S_OK);
        unsetenv("CTRLHOST_FAIL_REGISTER");
        EXPECT_EQ(ctrlhost::test::count(), 0u) << "a test left a registration behind";
    }
    // Lives as long as the fixture, so the address held in a registration stays valid until
    // TearDown has run.
    UntouchableServer server;
};

TEST_F(ControlEnv, RegisterRecordsAndUnregisterRemoves) {
    IHostReceiver* receiver = nullptr;
    ASSERT_EQ(RegisterControlEnv(u"/data/db1", u"Quorlan", u"2.0", &server, &receiver), S_OK);
    ASSERT_NE(receiver, nullptr);
    auto found = ctrlhost::test::find(u"/data/db1");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->name, u"Quorlan");
    EXPECT_EQ(found->version, u"2.0");
    EXPECT_EQ(found->server, &server);
    // The entry holds the concrete type, so it is converted to the interface before the two
    // addresses are compared.
    EXPECT_EQ(static_cast<IHostReceiver*>(found->receiver), receiver);
    EXPECT_EQ(std::u16string(receiver->Folder()), u"/data/db1");
    EXPECT_EQ(std::u16string(receiver->Name()), u"Quorlan");
    EXPECT_EQ(std::u16string(receiver->Version()), u"2.0");
    EXPECT_EQ(receiver->Server(), &server);
    EXPECT_FALSE(ctrlhost::test::find(u"/data/DB1").has_value()) << "folders compare exactly";

    // The folder is registered once; a second server of it is refused.
    IHostReceiver* second = reinterpret_cast<IHostReceiver*>(1);
    // second starts as a non-null dummy, so the null check below proves that the refused call
    // wrote to it.
    EXPECT_EQ(RegisterControlEnv(u"/data/db1", u"Quorlan", u"2.0", &server, &second),
              CTRLHOST_E_REGISTERED);
    EXPECT_EQ(second, nullptr);

    EXPECT_EQ(receiver->Unregister(), S_OK);
    EXPECT_FALSE(ctrlhost::test::find(u"/data/db1").has_value());
    EXPECT_EQ(receiver->Server(), nullptr);
    // A second Unregister finds nothing and leaves the caller's reference alone.
    EXPECT_EQ(receiver->Unregister(), S_OK);
    // Unregister gave up the table's reference and only the caller's is left: AddRef goes from 1
    // to 2, and the two Releases answer 1 and 0. The receiver must not be used after that.
    EXPECT_EQ(receiver->AddRef(), 2u);
    EXPECT_EQ(receiver->Release(), 1u);
    EXPECT_EQ(receiver->Release(), 0u);

    // The folder can be registered again.
    ASSERT_EQ(RegisterControlEnv(u"/data/db1", u"Quorlan", u"2.0", &server, &receiver), S_OK);
    receiver->Unregister();
    receiver->Release();
}

TEST_F(ControlEnv, AReleasedReceiverStaysRegisteredUntilUnregistered) {
    IHostReceiver* receiver = nullptr;
    ASSERT_EQ(RegisterControlEnv(u"/data/db2", u"Quorlan", u"2.0", &server, &receiver), S_OK);
    receiver->Release();  // the table's reference keeps it alive
    auto found = ctrlhost::test::find(u"/data/db2");
    ASSERT_TRUE(found.has_value());
    // found->receiver dangles after this call, so the next check asks the table and not the
    // receiver.
    EXPECT_EQ(found->receiver->Unregister(), S_OK);  // drops the last reference
    EXPECT_EQ(ctrlhost::test::count(), 0u);
}

TEST_F(ControlEnv, RefusalsLeaveNothingRegistered) {
    struct Case {
        const char* why;
        const wchar16* folder;
        // Chooses between the fixture's server and null at the call.
        bool hasServer;
        // Passed to setRegisterResult before the call; S_OK in the rows that are refused for
        // another reason.
        HRESULT forced;
        // Null leaves the variable unset for the row.
        const char* env;
        HRESULT expected;
    } cases[] = {
        {"null folder", nullptr, true, S_OK, nullptr, E_INVALIDARG},
        {"empty folder", u"", true, S_OK, nullptr, E_INVALIDARG},
        {"no server", u"/d", false, S_OK, nullptr, E_INVALIDARG},
        {"forced failure", u"/d", true, E_FAIL, nullptr, E_FAIL},
        {"forced other code", u"/d", true, WxCode(0x80040155u), nullptr, WxCode(0x80040155u)},
        {"environment", u"/d", true, S_OK, "1", E_FAIL},
    };
    for (const auto& k : cases) {
        ctrlhost::test::setRegisterResult(k.forced);
        if (k.env) setenv("CTRLHOST_FAIL_REGISTER", k.env, 1);
        // A non-null dummy again, so each refusal has to clear the out parameter to pass.
        IHostReceiver* receiver = reinterpret_cast<IHostReceiver*>(1);
        EXPECT_EQ(RegisterControlEnv(k.folder, u"Quorlan", u"2.0", k.hasServer ? &server : nullptr,
                                     &receiver),
                  k.expected)
            << k.why;
        EXPECT_EQ(receiver, nullptr) << k.why;
        EXPECT_EQ(ctrlhost::test::count(), 0u) << k.why;
        ctrlhost::test::setRegisterResult(S_OK);
        // Only rows with an env value set the variable, so without this it would stay on for the
        // calls after the loop.
        unsetenv("CTRLHOST_FAIL_REGISTER");
    }
    // The other arguments are valid here, so the refusal comes from the null out parameter alone.
    EXPECT_EQ(RegisterControlEnv(u"/d", u"Quorlan", u"2.0", &server, nullptr), E_INVALIDARG);

    // A forced success code is answered as it is, and the registration is made.
    ctrlhost::test::setRegisterResult(S_FALSE);
    IHostReceiver* receiver = nullptr;
    EXPECT_EQ(RegisterControlEnv(u"/d", u"Quorlan", u"2.0", &server, &receiver), S_FALSE);
    ASSERT_NE(receiver, nullptr);
    // S_FALSE is a success code, so there is a real registration to remove and a reference to give
    // back.
    receiver->Unregister();
    receiver->Release();
    // Any other value of the variable changes nothing.
    ctrlhost::test::setRegisterResult(S_OK);
    // The variable stays set to the end of the test; TearDown removes it.
    setenv("CTRLHOST_FAIL_REGISTER", "0", 1);
    EXPECT_EQ(RegisterControlEnv(u"/d", u"Quorlan", u"2.0", &server, &receiver), S_OK);
    receiver->Unregister();
    receiver->Release();
}

TEST_F(ControlEnv, TheReceiverRecordsPushesFromManyThreads) {
    IHostReceiver* receiver = nullptr;
    ASSERT_EQ(RegisterControlEnv(u"/data/db3", u"Quorlan", u"2.0", &server, &receiver), S_OK);
    // Points to the same object as receiver, in its concrete type, which has the recording
    // methods. The caller's reference keeps it alive.
    auto* recording = ctrlhost::test::find(u"/data/db3")->receiver;

    void* asked = nullptr;
    EXPECT_EQ(receiver->QueryInterface(IID_IHostReceiver, &asked), S_OK);
    EXPECT_EQ(asked, receiver);
    // Gives back the reference that the successful QueryInterface added. The failing one below
    // adds none, and has to clear asked, which still holds the earlier pointer.
    receiver->Release();
    EXPECT_EQ(receiver->QueryInterface(IID_ICERealTime, &asked), E_NOINTERFACE);
    EXPECT_EQ(asked, nullptr);

    // The number is read through the reader the layer above installs.
    recording->SetValueReader(
        [](const VarData* v) { return double(reinterpret_cast<std::uintptr_t>(v)); });
    // 4 threads of 50 pushes make 200. kEach is even, so each thread sends 25 values (even i) and
    // 25 accesses (odd i), 100 of each kind in all.
    constexpr int kThreads = 4, kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                if (i % 2) {
                    u8 access[RT_ACCESS_SIZE] = {};
                    // Byte 0 repeats the client handle and byte 47 holds the odd index, so the
                    // checks below can tell whether a record was mixed up with one from another
                    // thread.
                    access[0] = u8(t);
                    access[47] = u8(i);
                    receiver->OnAccess(u32(t), access);
                } else {
                    // The pointer is only a number in disguise and must never be dereferenced. The
                    // reader above turns the address itself into a double: i = 4 passes 104 and is
                    // recorded as 104.0.
                    receiver->OnValue(u32(t), 1,
                                      reinterpret_cast<const VarData*>(std::uintptr_t(100 + i)), 0,
                                      0, 0);
                }
            }
        });
    // An EXPECT and not an ASSERT: returning before the joins would destroy running threads, which
    // ends the process.
    EXPECT_TRUE(recording->WaitForPushes(kThreads * kEach, std::chrono::seconds(10)));
    for (auto& t : threads) t.join();
    const auto pushes = recording->Pushes();
    ASSERT_EQ(pushes.size(), size_t(kThreads * kEach));
    int values = 0, accesses = 0;
    for (const auto& p : pushes) {
        if (p.kind == RecordingHostReceiver::Push::VALUE) {
            ++values;
            EXPECT_EQ(p.count, 1u);
            EXPECT_EQ(p.number, double(reinterpret_cast<std::uintptr_t>(p.value)));
        } else {
            ++accesses;
            EXPECT_EQ(p.access[0], p.clientHandle);
            EXPECT_EQ(p.access[47] % 2, 1);
        }
    }
    EXPECT_EQ(values, kThreads * kEach / 2);
    EXPECT_EQ(accesses, kThreads * kEach / 2);
    // One push more than was sent, 201, never comes, so the wait has to end by its time-out.
    EXPECT_FALSE(recording->WaitForPushes(pushes.size() + 1, std::chrono::milliseconds(1)));

    receiver->Unregister();
    // recording is still valid after Unregister because the caller's reference is dropped last.
    EXPECT_EQ(recording->UnregisterCalls(), 1u);
    receiver->Release();
}

}  // namespace
