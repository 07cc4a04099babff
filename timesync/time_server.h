// The time server: answers every time request with the machine's agreed time.
//
// NuvraTimeServer owns the advertisement (instance "TimeSync1", type "TimeSync", product
// "Wendrax", version "4.00.00") and embeds the TimeServer publisher, which the networking
// layer calls once per connection to make a TimeConnection.
//
// The time served is the shared clock area's while a time client runs there; otherwise
// (no client yet, a stopped or killed one whose area is frozen) the system clock's, so a
// stale or uninitialised area is never served as a time.
#pragma once

#include <functional>
#include <mutex>

#include "platform/msglink/nuvra.h"
#include "timesync/clockshare.h"

namespace timesync {

using TimeSource = std::function<u64()>;

// The time the server tells: the area's while a time client runs, else the system clock's.
u64 ServedTime();

class TimeConnection final : public INuvraSocketReceiver {
public:
    TimeConnection(INuvraSocket* socket, TimeSource now);
    HRESULT QueryInterface(const GUID& iid, void** out) override;
    u32 AddRef() override;
    u32 Release() override;
    HRESULT Receive(SerialBuffer* message) override;
    HRESULT Status(u32 status, HRESULT error, u64 when) override;
    void Reserved() override {}

private:
    ~TimeConnection() = default;
    i32 refs_ = 1;
    std::mutex lock_;  // the socket may go (status 5) while a late message is answered
    INuvraSocket* socket_;
    TimeSource now_;
};

class TimeServer final : public INuvraPublisher {
public:
    explicit TimeServer(TimeSource now) : now_(std::move(now)) {}
    HRESULT QueryInterface(const GUID& iid, void** out) override;
    // The enclosing object owns this one: the counts are kept, never acted upon.
    u32 AddRef() override;
    u32 Release() override;
    HRESULT CreateReceiver(INuvraSocket* socket, INuvraSocketReceiver** receiver) override;
    HRESULT Reserved() override { return 0; }

private:
    i32 refs_ = 1;
    TimeSource now_;
};

class NuvraTimeServer final : public INuvraTimeServer {
public:
    explicit NuvraTimeServer(TimeSource now) : server_(std::move(now)) {}
    HRESULT QueryInterface(const GUID& iid, void** out) override;
    u32 AddRef() override;
    u32 Release() override;
    // Advertises the server; the layer's result.
    HRESULT Advertise();
    TimeServer* publisher() { return &server_; }

private:
    ~NuvraTimeServer();
    IUnknown* advertisement_ = nullptr;
    TimeServer server_;
    i32 refs_ = 1;
};

// The factory with the time source given (tests); NewNuvraTimeServer uses ServedTime.
HRESULT MakeTimeServer(TimeSource now, INuvraTimeServer** out);

}  // namespace timesync
