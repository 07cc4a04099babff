/*
 * Serves time over the networking layer. Making the server starts that layer and advertises an
 * embedded publisher; the publisher makes a receiver for a connection, which answers its messages
 * from the time source handed down to it. Objects start with one reference, belonging to whoever
 * asked for them, except the publisher, which lives and dies with the server object.
 */
#include "timesync/time_server.h"

#include <new>

#include "core/refcount_lock.h"
#include "core/serial_buffer.h"
#include "platform/os/system_clock.h"
#include "timesync/clock_area.h"
#include "timesync/time_protocol.h"

namespace timesync {

u64 ServedTime() {
    if (IsTimeServiceRunning()) {
        const u64 t = GetSynchedTime();
        // A zero from the area counts as no time, so the system clock answers instead.
        if (t != 0) return t;
    }
    static const std::unique_ptr<wxos::SystemClock> clock = wxos::MakeProcessSystemClock();
    return clock->Now();
}

TimeConnection::TimeConnection(INuvraSocket* socket, TimeSource now) : socket_(socket), now_(std::move(now)) {
    if (socket_ != nullptr) socket_->AddRef();
}

HRESULT TimeConnection::QueryInterface(const GUID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid != IID_INuvraSocketReceiver && iid != IID_IUnknown) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<INuvraSocketReceiver*>(this);
    return S_OK;
}

u32 TimeConnection::AddRef() { return static_cast<u32>(lockedIncrement(refs_)); }

u32 TimeConnection::Release() {
    const i32 left = lockedDecrement(refs_);
    if (left == 0) {
        // Null when Status has already given the reference back, so it is released just once.
        if (socket_ != nullptr) socket_->Release();
        delete this;
    }
    return static_cast<u32>(left);
}

HRESULT TimeConnection::Receive(SerialBuffer* message) {
    // A null message is treated as an empty one, so the client gets TIME_E_EMPTY.
    const u8* data = message != nullptr ? message->Data() : nullptr;
    const u32 size = message != nullptr ? message->Size() : 0;
    // The time is taken before the lock, so a slow time source does not hold up Status.
    std::vector<u8> reply = AnswerTimeRequest(data, size, now_);
    SerialBuffer out;
    out.Append(reply.data(), static_cast<u32>(reply.size()));
    // Held across Send, so that Status cannot release the socket while it is in use.
    std::lock_guard<std::mutex> g(lock_);
    if (socket_ == nullptr) return S_FALSE;  // the connection is gone: nobody to answer
    socket_->Send(&out, -1);  // a failed send is not reported; the layer bounds it
    return S_OK;
}

HRESULT TimeConnection::Status(u32 status, HRESULT, u64) {
    if (status != NUVRA_STATUS_GONE) return 1;
    INuvraSocket* socket = nullptr;
    {
        // Only the pointer is taken under the lock; the Release below runs outside it, so whatever
        // it sets off does not meet a held lock_.
        std::lock_guard<std::mutex> g(lock_);
        socket = socket_;
        socket_ = nullptr;
    }
    return socket != nullptr ? static_cast<HRESULT>(socket->Release()) : 0;
}

HRESULT TimeServer::QueryInterface(const GUID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid != IID_INuvraPublisher && iid != IID_IUnknown) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<INuvraPublisher*>(this);
    return S_OK;
}

u32 TimeServer::AddRef() { return static_cast<u32>(lockedIncrement(refs_)); }
u32 TimeServer::Release() { return static_cast<u32>(lockedDecrement(refs_)); }

HRESULT TimeServer::CreateReceiver(INuvraSocket* socket, INuvraSocketReceiver** receiver) {
    if (receiver == nullptr) return E_POINTER;
    *receiver = new (std::nothrow) TimeConnection(socket, now_);
    return *receiver != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT NuvraTimeServer::QueryInterface(const GUID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid != IID_INuvraTimeServer && iid != IID_IUnknown) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<INuvraTimeServer*>(this);
    return S_OK;
}

u32 NuvraTimeServer::AddRef() { return static_cast<u32>(lockedIncrement(refs_)); }

u32 NuvraTimeServer::Release() {
    const i32 left = lockedDecrement(refs_);
    if (left == 0) delete this;
    return static_cast<u32>(left);
}

HRESULT NuvraTimeServer::Advertise() {
    return AdvertiseNuvraService(u"TimeSync1", u"TimeSync", u"Wendrax", u"4.00.00", 0, 0, &server_,
                                 &advertisement_);
}

// The order matters: the advertisement goes while the layer still runs and server_ still exists,
// since members are destroyed after this body.
NuvraTimeServer::~NuvraTimeServer() {
    if (advertisement_ != nullptr) advertisement_->Release();  // withdraws the service
    // This library's own reference on the networking layer, taken by MakeTimeServer.
    StopNuvraSockets();
}

HRESULT MakeTimeServer(TimeSource now, INuvraTimeServer** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    StartNuvraSockets();
    auto* server = new (std::nothrow) NuvraTimeServer(std::move(now));
    if (server == nullptr) {
        // No destructor will run to undo StartNuvraSockets, so it is undone here.
        StopNuvraSockets();
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = server->Advertise();
    if (hr < 0) {
        // The destructor this sets off also stops the networking layer, so a StopNuvraSockets here
        // would be one too many.
        server->Release();
        return hr;
    }
    *out = server;
    return hr;
}

}  // namespace timesync

extern "C" HRESULT NewNuvraTimeServer(INuvraTimeServer** out) {
    // No exception may cross the C interface, so one becomes E_FAIL.
    try {
        return timesync::MakeTimeServer(timesync::ServedTime, out);
    } catch (...) {
        return E_FAIL;
    }
}
