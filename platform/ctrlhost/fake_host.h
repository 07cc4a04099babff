// FakeHost: plays the host application towards one registered database server, so tests
// can subscribe, write and browse the server's items and look at what arrived.
//
// It drives the server through its ICERealTime and reads what the server pushed from the
// registration's recording receiver, which keeps every push under its own mutex. Nothing
// of it is called from inside a push, so it never re-enters the server.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctrlhost/ctrlhost.h"

namespace ctrlhost {

class FakeHost {
public:
    using Push = RecordingHostReceiver::Push;
    using Decoder = std::function<void(const VarData*, Push&)>;

    // The host of the registration of `folder` (as the server registered it); `decoder`
    // reads the pushed values (the value library lies above this layer). attached() is
    // false when the folder is not registered.
    FakeHost(const std::u16string& folder, Decoder decoder);
    ~FakeHost();
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    bool attached() const { return receiver_ != nullptr; }
    // The registered server, AddRef'ed while this host lives; null when not attached.
    ICERealTime* server() const { return server_; }

    // Subscribe with push options (mask bit 0 set, value `options`); the point handle, or 0
    // with the refusal in *result.
    RTPointHandle Subscribe(const std::u16string& item, u32 clientHandle, u16 options = 1,
                            HRESULT* result = nullptr);

    // Everything pushed so far, and what was pushed for one client handle.
    std::vector<Push> Pushes() const;
    std::vector<Push> ValuesOf(u32 clientHandle) const;
    std::optional<Push> LastValue(u32 clientHandle) const;
    std::optional<Push> AccessOf(u32 clientHandle) const;
    // Waits until the last value of clientHandle is the number (or the text).
    bool WaitForNumber(u32 clientHandle, double number, std::chrono::milliseconds timeout) const;
    bool WaitForText(u32 clientHandle, const std::u16string& text, std::chrono::milliseconds timeout) const;

private:
    RecordingHostReceiver* receiver_ = nullptr;
    ICERealTime* server_ = nullptr;
};

}  // namespace ctrlhost
