// TimeClient: the engine of the time client. It keeps a software clock, advanced by a
// 10 ms tick, and steers it to the first of its time servers that answers; every tick
// publishes the clock in the shared clock area, and after a poll with an accepted sample
// it sets the system clock to the software clock.
//
// Units: the clock, offsets, adjust and steps are 100 ns units (FILETIME); delays are
// microseconds; the tick increment is 100 ns units per tick (nominal 100000 = 10 ms) and
// the fraction increment and accumulator are 1/100000 of a 100 ns unit per tick. A
// positive adjust means the software clock is behind the server.
//
// Each poll: a warm-up exchange, then up to four measured exchanges with the first server
// that answers them all; the sample of least delay whose offset exceeds twice its delay
// decides the adjustment: a step when the clock is more than one tick behind or more than
// 150 ms ahead, else the clock is held back by whole ticks. The rate estimator then learns
// the tick's rate error from the adjustments and corrects the tick. No server answering
// steers the clock to the local system clock (which is then not set).
//
// Everything the engine touches outside itself comes through TimeClientParts, so tests
// drive it with a manual tick, a fake system clock and a scripted transport.
#pragma once

#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os/kernel_objects.h"
#include "platform/os/system_clock.h"
#include "platform/os/wintypes.h"
#include "timesync/tick_source.h"

namespace timesync {

// One exchange with a server: request sent, reply read. Implementations keep a connection
// per server slot from poll to poll.
class TimeTransport {
public:
    virtual ~TimeTransport() = default;
    // Connects the slot when it has no connection, sends one request and reads its reply.
    // S_OK with the server's time and the microseconds from send to reply; a failure (the
    // slot's connection may be left as it is; the engine drops it).
    virtual HRESULT Exchange(size_t slot, const std::u16string& machine, u64* serverTime, i64* elapsedMicros) = 0;
    // Closes and releases the slot's connection.
    virtual void Drop(size_t slot) = 0;
    // Drops every connection; slots 0..count-1 from now on.
    virtual void Reset(size_t count) = 0;
};

// What the engine publishes; the real one writes the shared clock area.
class ClockPublisher {
public:
    virtual ~ClockPublisher() = default;
    virtual void PublishTime(u64 clock) = 0;
    virtual void PublishStep(i64 step) = 0;
    virtual void BumpResynch() = 0;
    virtual void SetRunning(bool running) = 0;
    // After each poll: the machine answering (empty when none) and what the poll did.
    virtual void PublishPoll(const std::string& /*server*/, const char* /*state*/, i64 /*adjust*/) {}
};

struct TimeClientParts {
    wxos::SystemClock* system = nullptr;
    TickSource* ticks = nullptr;
    TimeTransport* transport = nullptr;
    ClockPublisher* area = nullptr;
    // The text of "TimeService Arguments"; false when the key or the value is missing.
    std::function<bool(std::string*)> readArguments;
};

class TimeClient {
public:
    static constexpr i64 TICK = 100000;             // 10 ms in 100 ns units
    static constexpr i64 AHEAD_LIMIT = -1500000;    // 150 ms ahead: step back beyond this
    static constexpr i64 RATE_LIMIT = 9500000;      // 0.95 s: larger adjustments teach no rate
    static constexpr i64 NO_DELAY = std::numeric_limits<i64>::max();  // no accepted sample yet

    TimeClient(int intervalSeconds, std::vector<std::string> servers, TimeClientParts parts);
    ~TimeClient();

    // Starts the tick. The clock starts at the system time, so no tick ever publishes a
    // time near 1601 before the first poll.
    bool StartTicks();
    void StopTicks();

    // The whole life of the client thread: the first set of the clock, then polls until the
    // stop event (events: stop, resync, new arguments; the last two may be null).
    void Run(wxos::HANDLE stop, wxos::HANDLE resync, wxos::HANDLE newArgs);
    // Makes a poll in progress end after its current exchange.
    void RequestStop() { stopping_.store(true); }

    // The pieces of Run, for tests.
    void BeginRun();
    void Poll();
    void ReloadArguments();
    void OnTicks(u64 periods);
    // The sample rule for one reply; whether it was accepted.
    bool JudgeSample(u64 serverTime, i64 elapsedMicros);
    void ApplyAdjustment(bool answered);
    void UpdateRate();
    void ResetEstimator();

    // State, read under the lock.
    u64 clock() const;
    i64 adjust() const;
    i64 bestDelay() const;
    int skipTicks() const;
    u64 tickIncrement() const;
    int fractionIncrement() const;
    int interval() const { return interval_; }
    const std::vector<std::u16string>& servers() const { return servers_; }
    int lastServer() const { return lastServer_; }
    bool answered() const { return answered_; }

    // Direct settings for tests.
    void SetStateForTest(u64 clock, i64 adjust, i64 bestDelay);
    void SetRateForTest(i64 driftTotal, u64 previousSample, u64 currentSample, bool firstSample);
    i64 driftTotal() const;

private:
    void setServers(const std::vector<std::string>& names);
    void publishPoll();

    TimeClientParts parts_;
    std::atomic<bool> stopping_{false};
    int interval_;
    std::vector<std::u16string> servers_;
    std::vector<std::string> serverNames_;  // as configured, for the status record
    int lastServer_ = -1;
    bool answered_ = false;

    mutable std::recursive_mutex lock_;  // the apply step runs inside a locked poll
    bool firstSample_ = true;
    u64 serverTime_ = 0;
    i64 bestDelay_ = NO_DELAY;
    i64 adjust_ = 0;
    u64 clock_ = 0;
    u64 tickIncrement_ = TICK;
    int skipTicks_ = 0;
    int fractionAccumulator_ = 0;
    int fractionIncrement_ = 0;
    u64 currentSample_ = 0;
    u64 previousSample_ = 0;
    i64 driftTotal_ = 0;
    bool ticking_ = false;
};

}  // namespace timesync
