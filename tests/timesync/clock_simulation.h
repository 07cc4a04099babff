// A deterministic closed loop around the time client engine: a perfect time server, a
// network with a base delay and random jitter each way, and a local 10 ms tick that runs
// fast or slow by a given rate error. Simulated time only; nothing waits.
//
// Units: true time and offsets in 100 ns units; drift in parts per million (+ = the local
// tick fires early, so the software clock gains); delays in microseconds.
#pragma once

#include <cmath>
#include <random>
#include <vector>

#include "tests/timesync/time_client_fakes.h"

namespace timesynctest {

struct SimulationSettings {
    double driftPpm = 100.0;
    i64 initialOffset = 0;    // software clock minus true time at the start, 100 ns
    double baseDelayUs = 500.0;  // each way
    double jitterUs = 100.0;     // uniform 0..jitter added to each way
    int pollSeconds = 60;
    int polls = 240;
    int settlePolls = 60;     // polls not counted in the figures
    unsigned seed = 1;
};

struct SimulationResult {
    double maxAbsOffsetUs = 0;  // after settling, sampled every simulated second
    double rmsOffsetUs = 0;
    int stepsAfterSettling = 0;
    u64 finalTickIncrement = 0;
    int finalFractionIncrement = 0;
};

class ClockSimulation {
public:
    explicit ClockSimulation(const SimulationSettings& s) : s_(s), rng_(s.seed) {
        tickPeriod_ = 100000.0 / (1.0 + s.driftPpm * 1e-6);
        trueNow_ = static_cast<double>(BASE);
        nextTick_ = trueNow_ + tickPeriod_;
        rig_.system.now = static_cast<u64>(static_cast<i64>(BASE) + s.initialOffset);
        rig_.transport.answer = [this](size_t) { return exchange(); };
    }

    SimulationResult Run() {
        SimulationResult r;
        rig_.client->BeginRun();
        double sumSq = 0;
        long samples = 0;
        size_t stepsAtSettle = 0;
        for (int p = 0; p < s_.polls; ++p) {
            const double pollStart = static_cast<double>(BASE) + static_cast<double>(p) * s_.pollSeconds * 1e7;
            advanceTo(pollStart);
            rig_.client->Poll();
            if (p == s_.settlePolls) stepsAtSettle = rig_.area.steps.size();
            for (int sec = 1; sec <= s_.pollSeconds; ++sec) {
                advanceTo(pollStart + sec * 1e7);
                if (p < s_.settlePolls) continue;
                const double off = (static_cast<double>(rig_.client->clock()) - trueNow_) / 10.0;  // us
                r.maxAbsOffsetUs = std::max(r.maxAbsOffsetUs, std::fabs(off));
                sumSq += off * off;
                ++samples;
            }
        }
        r.rmsOffsetUs = samples > 0 ? std::sqrt(sumSq / static_cast<double>(samples)) : 0;
        r.stepsAfterSettling = static_cast<int>(rig_.area.steps.size() - stepsAtSettle);
        r.finalTickIncrement = rig_.client->tickIncrement();
        r.finalFractionIncrement = rig_.client->fractionIncrement();
        return r;
    }

    Rig& rig() { return rig_; }

private:
    // Fires every local tick due by true time t.
    void advanceTo(double t) {
        u64 due = 0;
        while (nextTick_ <= t) {
            ++due;
            nextTick_ += tickPeriod_;
        }
        if (due > 0) rig_.ticks.Tick(due);
        trueNow_ = t;
        // The machine's own clock runs at the local rate too (the fallback when no server
        // answers, and what the client sets after an accepted sample is ignored here).
    }

    double oneWay() { return s_.baseDelayUs + std::uniform_real_distribution<double>(0.0, s_.jitterUs)(rng_); }

    Answer exchange() {
        const double d1 = oneWay(), d2 = oneWay();
        advanceTo(trueNow_ + d1 * 10.0);
        const u64 serverTime = static_cast<u64>(trueNow_);
        advanceTo(trueNow_ + d2 * 10.0);
        return {S_OK, serverTime, static_cast<i64>(std::llround(d1 + d2))};
    }

    SimulationSettings s_;
    std::mt19937 rng_;
    Rig rig_{{"SERVER"}};
    double tickPeriod_;
    double trueNow_;
    double nextTick_;
};

}  // namespace timesynctest
