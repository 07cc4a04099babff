// Fakes around the time client engine: a manual machine clock, a scripted transport and a
// publisher that records what the engine publishes.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include "platform/os/system_clock.h"
#include "timesync/tick_source.h"
#include "timesync/time_client.h"

namespace timesynctest {

// 2025-01-01 00:00 UTC.
constexpr u64 BASE = 133801632000000000ull;

class ManualClock final : public wxos::SystemClock {
public:
    u64 now = BASE;
    std::vector<u64> sets;
    FILETIME Now() override { return now; }
    // Records the request and reports success but leaves `now` alone, so a later Now() still gives
    // what the test put there.
    bool Set(FILETIME t) override {
        sets.push_back(t);
        return true;
    }
};

struct Answer {
    HRESULT hr = S_OK;
    u64 serverTime = 0;
    i64 elapsedMicros = 0;
};

// Answers each exchange from a script per server machine (a missing entry fails), or from a
// function when one is given.
class ScriptedTransport final : public timesync::TimeTransport {
public:
    std::function<Answer(size_t slot)> answer;
    std::vector<std::deque<Answer>> script;  // per slot
    std::vector<size_t> calls;                 // slots in call order
    std::vector<size_t> drops;
    size_t resets = 0;

    HRESULT Exchange(size_t slot, const std::u16string&, u64* t, i64* e) override {
        calls.push_back(slot);
        // Starts as a failure: a slot beyond the script, or one whose answers are used up, returns
        // E_FAIL with time 0 and elapsed 0. Both outputs are written even then.
        Answer x{E_FAIL};
        if (answer) {
            x = answer(slot);
        } else if (slot < script.size() && !script[slot].empty()) {
            x = script[slot].front();
            script[slot].pop_front();
        }
        *t = x.serverTime;
        *e = x.elapsedMicros;
        return x.hr;
    }
    void Drop(size_t slot) override { drops.push_back(slot); }
    void Reset(size_t count) override {
        ++resets;
        // Only grows, so answers a test has queued survive a Reset to a smaller count, Reset(0)
        // included.
        if (script.size() < count) script.resize(count);
    }
};

class RecordingPublisher final : public timesync::ClockPublisher {
public:
    u64 time = 0;
    std::vector<i64> steps;
    u32 resynch = 0;
    bool running = false;
    std::string server, state;
    // Atomic because the Run tests read it from the test thread while the engine publishes on
    // another. The other fields are plain: read them only when the engine runs on the test's own
    // thread or after that thread is joined.
    std::atomic<int> polls{0};
    void PublishTime(u64 clock) override { time = clock; }
    void PublishStep(i64 step) override { steps.push_back(step); }
    void BumpResynch() override { ++resynch; }
    void SetRunning(bool r) override { running = r; }
    void PublishPoll(const std::string& s, const char* st, i64) override {
        server = s;
        state = st;
        ++polls;
    }
};

// One engine with its fakes.
struct Rig {
    // The engine gets raw pointers to these fakes and the argument reader captures `this`, so a
    // Rig must stay where it was built. `client` is declared last so that it is destroyed first,
    // while the fakes still exist.
    ManualClock system;
    timesync::ManualTickSource ticks;
    ScriptedTransport transport;
    RecordingPublisher area;
    std::string arguments;
    bool argumentsPresent = true;
    std::unique_ptr<timesync::TimeClient> client;

    explicit Rig(std::vector<std::string> servers = {"ALPHA"}, int interval = 60) {
        timesync::TimeClientParts parts;
        parts.system = &system;
        parts.ticks = &ticks;
        parts.transport = &transport;
        parts.area = &area;
        parts.readArguments = [this](std::string* text) {
            // Returning false stands for a missing value and leaves *text untouched; an empty
            // `arguments` is a present but empty one.
            if (!argumentsPresent) return false;
            *text = arguments;
            return true;
        };
        client = std::make_unique<timesync::TimeClient>(interval, std::move(servers), parts);
        client->StartTicks();
    }
};

}  // namespace timesynctest
