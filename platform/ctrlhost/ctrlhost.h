// Our control environment: the process-wide table of the database servers that registered
// their real-time interface, and the host receiver each of them gets back.
//
// RegisterControlEnv never calls into the server it registers, nor does a push into the
// receiver: the server holds its own lock, which is not recursive, around both.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctrlhost/realtime.h"

// Registers `server` for `folder` under `name` and `version`. On success (result >= 0)
// *out holds the host receiver of the registration with one reference for the caller.
// On failure *out is null and nothing is registered; a folder that is registered already
// is refused with CTRLHOST_E_REGISTERED. With CTRLHOST_FAIL_REGISTER=1 in the environment
// every registration fails with E_FAIL.
HRESULT RegisterControlEnv(const wchar16* folder, const wchar16* name, const wchar16* version,
                           ICERealTime* server, IHostReceiver** out);

constexpr HRESULT CTRLHOST_E_REGISTERED = WxCode(0x80040201u);

namespace ctrlhost {

// The host receiver of one registration. It records every push, so tests can look at
// what a server delivered; pushes may come from any thread.
class RecordingHostReceiver final : public IHostReceiver {
public:
    struct Push {
        enum Kind { VALUE, ACCESS } kind = VALUE;
        u32 clientHandle = 0;
        // OnValue: the count and the three trailing arguments, the value's address and,
        // when a reader is set, what it read from the value.
        u32 count = 0;
        u32 a = 0, b = 0, c = 0;
        const VarData* value = nullptr;
        double number = 0;
        // Filled by a decoder, when one is set: the value's type code and its text.
        u32 type = 0;
        std::u16string text;
        // OnAccess: the record.
        std::array<u8, RT_ACCESS_SIZE> access{};
    };

    RecordingHostReceiver(std::u16string folder, std::u16string name, std::u16string version,
                          ICERealTime* server);
    RecordingHostReceiver(const RecordingHostReceiver&) = delete;
    RecordingHostReceiver& operator=(const RecordingHostReceiver&) = delete;

    HRESULT QueryInterface(const GUID& iid, void** out) override;
    u32 AddRef() override;
    u32 Release() override;
    HRESULT OnValue(u32 clientHandle, u32 count, const VarData* value, u32 a, u32 b,
                    u32 c) override;
    HRESULT OnAccess(u32 clientHandle, const u8 access[RT_ACCESS_SIZE]) override;
    const wchar16* Folder() override { return folder_.c_str(); }
    const wchar16* Name() override { return name_.c_str(); }
    const wchar16* Version() override { return version_.c_str(); }
    ICERealTime* Server() override;
    HRESULT Reserved9() override { return E_NOTIMPL; }
    HRESULT Reserved10() override { return E_NOTIMPL; }
    HRESULT Unregister() override;

    // Reads the number out of a pushed value (the value library lies above this layer).
    void SetValueReader(std::function<double(const VarData*)> reader);
    // Reads type, number and text out of a pushed value into the push (called inside
    // OnValue, while the value lives).
    void SetValueDecoder(std::function<void(const VarData*, Push&)> decoder);
    std::vector<Push> Pushes();
    // Waits up to `timeout` until at least `count` pushes are recorded.
    bool WaitForPushes(size_t count, std::chrono::milliseconds timeout);
    // Waits up to `timeout` until `done` holds for the pushes recorded (checked under the
    // receiver's lock, at each push).
    bool WaitUntil(const std::function<bool(const std::vector<Push>&)>& done, std::chrono::milliseconds timeout);
    u32 UnregisterCalls() const { return unregisterCalls_; }

private:
    ~RecordingHostReceiver() = default;
    void record(Push push);

    std::atomic<u32> refs_{1};
    const std::u16string folder_, name_, version_;
    std::mutex lock_;
    std::condition_variable pushed_;
    ICERealTime* server_;
    std::function<double(const VarData*)> reader_;
    std::function<void(const VarData*, Push&)> decoder_;
    std::vector<Push> pushes_;
    std::atomic<u32> unregisterCalls_{0};
};

namespace test {

// One entry of the registration table.
struct Registration {
    std::u16string name, version;
    ICERealTime* server = nullptr;
    // Valid while the entry is registered (the table holds a reference).
    RecordingHostReceiver* receiver = nullptr;
};

// The registration of a folder (compared exactly), if any.
std::optional<Registration> find(const std::u16string& folder);
size_t count();
// The result every following registration answers: negative fails it, S_OK restores the
// normal behaviour.
void setRegisterResult(HRESULT hr);

}  // namespace test
}  // namespace ctrlhost
