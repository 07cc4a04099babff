// NuvraTimeClient: the time client handed out by NewNuvraTimeClient, with the real parts of
// its engine: the machine clock seam, the timerfd tick, the networking-layer exchange and
// the shared clock area of the process.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "core/platform_helpers.h"
#include "core/refcount_lock.h"
#include "core/serial_buffer.h"
#include "core/servicehost.h"
#include "platform/msglink/nuvra.h"
#include "platform/valuekit/thread_registry.h"
#include "timesync/clock_area.h"
#include "timesync/clock_status.h"
#include "timesync/clockshare.h"
#include "timesync/time_arguments.h"
#include "timesync/time_client.h"
#include "timesync/nuvra_time_transport.h"
#include "timesync/time_protocol.h"

namespace timesync {

namespace {

// Monotonic, so stepping the machine clock during an exchange does not distort the measured time.
// 2 s and 1500000 ns give 2001500.
i64 MonotonicMicros() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<i64>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// One networking-layer client socket per server, kept from poll to poll while it answers.
class NuvraTimeTransport final : public TimeTransport {
public:
    ~NuvraTimeTransport() override { Reset(0); }

    // Asks one server for its time over the socket in its slot, opening that on first use. A
    // failure after the connection is made leaves the socket in place; Drop is what closes it.
    // elapsedMicros is set once a reply has arrived, even if decoding it then fails.
    HRESULT Exchange(size_t slot, const std::u16string& machine, u64* serverTime, i64* elapsedMicros) override {
        // Slots exist only after Reset(count), so before that each slot number is refused.
        if (slot >= sockets_.size()) return E_INVALIDARG;
        INuvraSocket*& s = sockets_[slot];
        if (s == nullptr) {
            HRESULT hr = NewNuvraClientSocket(0, machine.c_str(), u"TimeSync1", u"TimeSync", nullptr, &s);
            if (hr < 0) {
                // An empty slot makes the next exchange connect again and keeps Drop from touching
                // a failed socket.
                s = nullptr;
                return hr;
            }
        }
        // With no request outstanding nothing may arrive: a message now is a late or
        // forged reply, and the connection can no longer tell which reply answers what.
        SerialBuffer early;
        // A zero timeout just looks for a waiting message. A timeout is the one result that lets
        // the request go out.
        HRESULT hr = s->Receive(&early, 0);
        if (hr >= 0) return E_INVALIDARG;
        if (hr != NUVRA_E_TIMEOUT) return hr;

        SerialBuffer request;
        request.AppendLE<u8>(TIME_REQUEST);
        hr = s->Send(&request, 5000);
        // Timing starts here so that a send that blocks, for up to 5000 ms, is not counted as the
        // reply's travel time.
        const i64 sent = MonotonicMicros();  // right after the send, whatever its result
        if (hr < 0) return hr;
        SerialBuffer reply;
        hr = s->Receive(&reply, 10000);
        if (hr < 0) return hr;
        *elapsedMicros = MonotonicMicros() - sent;
        return DecodeTimeReply(reply.Data(), reply.Size(), serverTime);
    }

    void Drop(size_t slot) override {
        if (slot >= sockets_.size() || sockets_[slot] == nullptr) return;
        sockets_[slot]->Close();
        sockets_[slot]->Release();
        sockets_[slot] = nullptr;
    }

    // Sockets are closed before assign, which would otherwise overwrite the pointers and lose
    // their references. Reset(3) leaves three empty slots, Reset(0) none.
    void Reset(size_t count) override {
        for (size_t i = 0; i < sockets_.size(); ++i) Drop(i);
        sockets_.assign(count, nullptr);
    }

private:
    std::vector<INuvraSocket*> sockets_;
};

// Writes the shared clock area (this process holds its writer role) and the status record.
class AreaPublisher final : public ClockPublisher {
public:
    explicit AreaPublisher(ClockArea* area) : area_(area) {}
    void PublishTime(u64 clock) override { area_->SetTime(clock); }
    void PublishStep(i64 step) override { area_->SetStep(step); }
    void BumpResynch() override { area_->BumpResynch(); }
    void SetRunning(bool running) override { area_->SetRunning(running); }
    void PublishPoll(const std::string& server, const char* state, i64 adjust) override {
        ClockStatus status;
        status.server = server;
        status.state = state;
        status.adjust = adjust;
        // Counted before writing, so the first record says polls=1; a new client starts again from
        // there.
        status.polls = ++polls_;
        // The result is ignored: a record that cannot be written does not disturb the clock.
        WriteClockStatus(status);
    }

private:
    ClockArea* area_;
    u64 polls_ = 0;
};

}  // namespace

std::unique_ptr<TimeTransport> MakeNuvraTimeTransport() { return std::make_unique<NuvraTimeTransport>(); }

namespace {

class NuvraTimeClient final : public INuvraTimeClient {
public:
    NuvraTimeClient(int interval, std::vector<std::string> servers, ClockArea* area)
        : system_(wxos::MakeProcessSystemClock()),
          publisher_(area),
          engine_(interval, std::move(servers), MakeParts()),
          area_(area) {}

    // Creates the events, starts the ticks, then the engine thread. On failure it undoes nothing
    // itself: the caller releases the object, and the destructor copes with whatever was not yet
    // made.
    HRESULT Start() {
        wxos::SECURITY_ATTRIBUTES open;
        // The two named events are opened by other processes through Signal, so they carry the
        // open descriptor; stop_ is unnamed and private to this object.
        open.lpSecurityDescriptor = GetOpenSecurityDescriptor();
        stop_ = wxos::CreateEventA(nullptr, false, false, nullptr);
        resync_ = wxos::CreateEventA(&open, false, false, MakeKernelObjectName(RESYNC_EVENT_NAME).c_str());
        newArgs_ = wxos::CreateEventA(&open, false, false, MakeKernelObjectName(NEWARGS_EVENT_NAME).c_str());
        if (!engine_.StartTicks()) return E_FAIL;
        try {
            thread_ = std::thread([this] { engine_.Run(stop_, resync_, newArgs_); });
        } catch (const std::system_error&) {
            return E_OUTOFMEMORY;
        }
        // The dynamic-value library keeps a list of the threads of its users; its answer
        // changes nothing here.
        threadHandle_ = reinterpret_cast<void*>(thread_.native_handle());
        RegisterThreadHandle(threadHandle_);
        return S_OK;
    }

    HRESULT QueryInterface(const GUID& iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (iid != IID_INuvraTimeClient && iid != IID_IUnknown) return E_NOINTERFACE;
        AddRef();
        *out = static_cast<INuvraTimeClient*>(this);
        return S_OK;
    }
    u32 AddRef() override { return static_cast<u32>(lockedIncrement(refs_)); }
    // The last release runs the destructor on the calling thread and waits for the engine thread
    // to end. The engine thread itself must therefore not drop the last reference, since it cannot
    // join itself.
    u32 Release() override {
        const i32 left = lockedDecrement(refs_);
        if (left == 0) delete this;
        return static_cast<u32>(left);
    }

private:
    // The order matters. The engine thread is stopped and joined first, because it uses the
    // handles, the sockets and the area that are given up below.
    ~NuvraTimeClient() {
        engine_.RequestStop();
        if (stop_ != nullptr) wxos::SetEvent(stop_);
        if (thread_.joinable()) thread_.join();
        // Uses the saved handle, as the joined thread object no longer has one.
        if (threadHandle_ != nullptr) UnregisterThreadHandle(threadHandle_, 0);
        engine_.StopTicks();
        // Must come before DropWriterRole: without the role the store does nothing and the running
        // byte would stay as it was.
        area_->SetRunning(false);
        // Done here rather than left to the member's destructor, which runs after StopNuvraSockets
        // below.
        transport_.Reset(0);
        for (wxos::HANDLE h : {stop_, resync_, newArgs_})
            if (h != nullptr) wxos::CloseHandle(h);
        area_->DropWriterRole();
        StopNuvraSockets();
    }

    // Runs while engine_ is being constructed and hands it pointers to members. system_, ticks_,
    // transport_ and publisher_ must stay declared before engine_, so that they are built before
    // it and destroyed after it. area_ is not yet set at this point.
    TimeClientParts MakeParts() {
        TimeClientParts parts;
        parts.system = system_.get();
        parts.ticks = &ticks_;
        parts.transport = &transport_;
        parts.area = &publisher_;
        parts.readArguments = ReadTimeServiceArguments;
        return parts;
    }

    // Starts at 1, the reference NewNuvraTimeClient passes to its caller.
    i32 refs_ = 1;
    std::unique_ptr<wxos::SystemClock> system_;
    TimerfdTickSource ticks_{10};
    NuvraTimeTransport transport_;
    AreaPublisher publisher_;
    TimeClient engine_;
    ClockArea* area_;
    wxos::HANDLE stop_ = nullptr, resync_ = nullptr, newArgs_ = nullptr;
    std::thread thread_;
    void* threadHandle_ = nullptr;
};

}  // namespace

}  // namespace timesync

extern "C" HRESULT NewNuvraTimeClient(int intervalSeconds, char** serverNames, int serverCount,
                                      unsigned char /*reservedFlag: not used*/, INuvraTimeClient** out) {
    using namespace timesync;
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // An empty server list is accepted, even with a null array; the interval must be at least 1.
    if (serverCount < 0 || (serverCount > 0 && serverNames == nullptr) || intervalSeconds < 1) return E_INVALIDARG;
    try {
        std::vector<std::string> servers;
        for (int i = 0; i < serverCount; ++i) {
            // Checked before the writer role is taken, so this return has nothing to undo.
            if (serverNames[i] == nullptr) return E_INVALIDARG;
            servers.emplace_back(serverNames[i]);
        }
        ClockArea* area = ProcessClockArea();
        if (area == nullptr) return E_FAIL;
        // One time client per area, in this process or any other.
        static std::mutex makeLock;
        std::lock_guard<std::mutex> g(makeLock);
        // The area object is shared by the whole process, so IsWriter reveals a client already
        // made here, while TakeWriterRole fails for one elsewhere. The lock makes test and take
        // one step among threads.
        if (area->IsWriter() || !area->TakeWriterRole()) return E_ACCESSDENIED;
        StartNuvraSockets();  // this library's own reference, dropped with the client
        auto* client = new (std::nothrow) NuvraTimeClient(intervalSeconds, std::move(servers), area);
        // No object exists to clean up, so the socket reference and the role are given back by
        // hand.
        if (client == nullptr) {
            StopNuvraSockets();
            area->DropWriterRole();
            return E_OUTOFMEMORY;
        }
        const HRESULT hr = client->Start();
        if (hr < 0) {
            // Takes the count from 1 to 0; the destructor then gives back the sockets and the
            // role, so neither is undone again here.
            client->Release();
            return hr;
        }
        *out = client;
        return S_OK;
    } catch (const std::bad_alloc&) {
        // Exceptions are turned into results here, so that none crosses the C interface.
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}
