/*
 * Steers a software clock from two threads: the tick source advances it through OnTicks while the
 * thread in Run polls the servers and corrects it, both under lock_. Run sets the clock with
 * BeginRun, then alternates Poll with a wait. In a poll, JudgeSample picks the adjustment,
 * ApplyAdjustment steps the clock or leaves ticks to be skipped, and UpdateRate turns the same
 * adjustment into a longer or shorter tick. That order matters, since UpdateRate takes the
 * corrected clock as its sample.
 */
#include "timesync/time_client.h"

#include "timesync/filetime_math.h"
#include "timesync/time_arguments.h"

namespace timesync {

namespace {

// Machine names are narrow UTF-8 text; anything not valid UTF-8 becomes U+FFFD, which no
// machine is called, so the server simply never answers.
std::u16string Widen(const std::string& s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        const u8 c = static_cast<u8>(s[i]);
        u32 cp = 0xFFFD;
        size_t n = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
            cp = ((c & 0x1Fu) << 6) | (static_cast<u8>(s[i + 1]) & 0x3Fu);
            n = 2;
        } else if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) {
            cp = ((c & 0x0Fu) << 12) | ((static_cast<u8>(s[i + 1]) & 0x3Fu) << 6) | (static_cast<u8>(s[i + 2]) & 0x3Fu);
            n = 3;
        } else if ((c & 0xF8) == 0xF0 && i + 3 < s.size()) {
            cp = ((c & 0x07u) << 18) | ((static_cast<u8>(s[i + 1]) & 0x3Fu) << 12) |
                 ((static_cast<u8>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<u8>(s[i + 3]) & 0x3Fu);
            n = 4;
        }
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            // Needs a surrogate pair: U+1F600 leaves 0xF600 here, which splits into D83D and DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp > 0xFFFF ? 0xFFFD : cp));
        }
        i += n;
    }
    return out;
}

}  // namespace

TimeClient::TimeClient(int intervalSeconds, std::vector<std::string> servers, TimeClientParts parts)
    : parts_(std::move(parts)), interval_(intervalSeconds) {
    // Uses parts_.transport at once, and the next lines use system and area, so all three must be
    // set.
    setServers(servers);
    clock_ = parts_.system->Now();
    parts_.area->PublishTime(clock_);
}

// The tick handler captures this, so the ticks must end before the members go.
TimeClient::~TimeClient() { StopTicks(); }

void TimeClient::setServers(const std::vector<std::string>& names) {
    serverNames_ = names;
    servers_.clear();
    for (const std::string& n : names) servers_.push_back(Widen(n));
    // Slot i of the transport belongs to servers_[i] and serverNames_[i], so a new list has to
    // discard the old connections.
    parts_.transport->Reset(servers_.size());
}

bool TimeClient::StartTicks() {
    if (ticking_) return true;
    ticking_ = parts_.ticks->Start([this](u64 periods) { OnTicks(periods); });
    return ticking_;
}

void TimeClient::StopTicks() {
    if (ticking_) parts_.ticks->Stop();
    ticking_ = false;
}

void TimeClient::OnTicks(u64 periods) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (u64 i = 0; i < periods; ++i) {
        // A skipped period adds neither the tick nor its fraction, which holds back a clock that
        // is ahead without ever turning it backwards.
        if (skipTicks_ > 0) {
            --skipTicks_;
            continue;
        }
        clock_ += tickIncrement_;
        fractionAccumulator_ += fractionIncrement_;
        // With an increment of 25000 the accumulator reaches 100000 on the fourth tick, which then
        // adds one extra 100 ns unit.
        if (fractionAccumulator_ > 99999) {
            fractionAccumulator_ -= 100000;
            clock_ += 1;
        }
    }
    parts_.area->PublishTime(clock_);
}

void TimeClient::BeginRun() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    clock_ = parts_.system->Now();
    parts_.area->PublishTime(clock_);
    parts_.area->SetRunning(true);
}

bool TimeClient::JudgeSample(u64 serverTime, i64 elapsedMicros) {
    // A round trip of 4000 us gives d = 2000, so the offset must be over 40000 units (4 ms) to
    // count. A negative time is taken as 0.
    const i64 d = (elapsedMicros < 0 ? 0 : elapsedMicros) / 2;  // one-way delay, us
    std::lock_guard<std::recursive_mutex> g(lock_);
    serverTime_ = serverTime;
    const i64 offset = FileTimeDifference(serverTime, clock_);  // 100 ns units
    // |offset| in 100 ns against 20 x d in us: the offset must exceed twice the delay.
    if (d < bestDelay_ && Magnitude(offset) > 20 * d) {
        bestDelay_ = d;
        // The server's time is d old on arrival: an offset of 50000 with d = 2000 becomes an
        // adjustment of 70000.
        adjust_ = AddSaturated(offset, 10 * d);  // d converted to 100 ns units
        return true;
    }
    return false;
}

void TimeClient::ApplyAdjustment(bool answered) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (adjust_ > TICK || adjust_ < AHEAD_LIMIT) {
        clock_ = FileTimeAdd(clock_, adjust_);
        parts_.area->PublishTime(clock_);
        parts_.area->PublishStep(adjust_);
        parts_.area->BumpResynch();
    } else if (adjust_ == TICK) {
        return;  // exactly one tick behind: nothing at all this poll
    } else {
        const i64 ticks = adjust_ / TICK;
        // Assigned, not added, so a new poll replaces what is left of an earlier hold-back. An
        // adjustment of -250000 skips 2 ticks, and 0 to 99999 skips none.
        skipTicks_ = static_cast<int>(ticks < 0 ? -ticks : ticks);
    }
    if (answered) parts_.system->Set(clock_);  // a failure leaves the software clock as it is
}

void TimeClient::UpdateRate() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Returns before the samples move, so the next usable poll measures from the last sample kept.
    if (Magnitude(adjust_) >= RATE_LIMIT) return;
    previousSample_ = currentSample_;
    currentSample_ = clock_;
    if (firstSample_) {
        firstSample_ = false;
        return;
    }
    const i64 elapsed = FileTimeDifference(currentSample_, previousSample_);
    // Also keeps the divisor elapsed / TICK from being zero.
    if (elapsed < TICK) return;
    if (elapsed < 2 * Magnitude(adjust_)) return;
    // adjust x 100000 stays below 9.5e11: the guard above bounds adjust.
    driftTotal_ = AddSaturated(driftTotal_, (adjust_ * 100000) / (elapsed / TICK));
    // The total counts 1/100000 units per tick and is applied at a twentieth. An adjustment of
    // 6000 over 60 s (6000 ticks) adds 100000 to it, which lengthens the tick by 5000/100000 of a
    // unit.
    const i64 u = driftTotal_ / 20;
    i64 fraction = u % 100000;
    i64 tick = TICK + u / 100000;
    // Division truncates toward zero, so u = -30000 leaves a fraction of -30000. Borrowing one
    // unit makes the tick 99999 plus 70000/100000 and keeps the accumulator from going negative.
    if (fraction < 0) {
        tick -= 1;
        fraction += 100000;
    }
    fractionIncrement_ = static_cast<int>(fraction);
    tickIncrement_ = tick > 0 ? static_cast<u64>(tick) : 0;
}

void TimeClient::ResetEstimator() {
    // skipTicks_ and adjust_ are left alone, so a hold-back under way runs on.
    std::lock_guard<std::recursive_mutex> g(lock_);
    tickIncrement_ = TICK;
    fractionAccumulator_ = 0;
    fractionIncrement_ = 0;
    currentSample_ = previousSample_ = 0;
    driftTotal_ = 0;
    firstSample_ = true;
}

void TimeClient::Poll() {
    answered_ = false;
    size_t answering = 0;
    for (size_t i = 0; i < servers_.size() && !stopping_.load(); ++i) {
        u64 t = 0;
        i64 elapsed = 0;
        // The warm-up exchange opens the connection; its sample is not used.
        bool ok = parts_.transport->Exchange(i, servers_[i], &t, &elapsed) >= 0 &&
                  t >= EARLIEST_SERVER_TIME && t <= LATEST_SERVER_TIME;
        {
            std::lock_guard<std::recursive_mutex> g(lock_);
            // Samples accepted from a server that then failed must not count for the next one.
            bestDelay_ = NO_DELAY;
        }
        for (int k = 0; ok && k < 4 && !stopping_.load(); ++k) {
            ok = parts_.transport->Exchange(i, servers_[i], &t, &elapsed) >= 0;
            // A time no sane server tells is a broken or hostile server: it answers nothing.
            if (ok && (t < EARLIEST_SERVER_TIME || t > LATEST_SERVER_TIME)) ok = false;
            if (ok) JudgeSample(t, elapsed);
        }
        if (ok && !stopping_.load()) {
            answered_ = true;
            answering = i;
            break;
        }
        parts_.transport->Drop(i);
    }
    // A poll cut short by a stop neither applies nor publishes what it measured.
    if (stopping_.load()) return;
    if (answered_) {
        // Drift learned against one server's clock does not hold for another.
        if (static_cast<int>(answering) != lastServer_) {
            ResetEstimator();
            lastServer_ = static_cast<int>(answering);
        }
        // A server can answer without any sample passing JudgeSample; clock and rate then stay as
        // they are.
        if (bestDelay() != NO_DELAY) {
            ApplyAdjustment(true);
            UpdateRate();
        }
    } else {
        if (lastServer_ != -1) {
            ResetEstimator();
            lastServer_ = -1;
        }
        // Held across both calls below, which lock again, so that no tick moves the clock between
        // measuring the difference and applying it.
        std::lock_guard<std::recursive_mutex> g(lock_);
        serverTime_ = parts_.system->Now();
        adjust_ = FileTimeDifference(serverTime_, clock_);
        bestDelay_ = 0;
        ApplyAdjustment(false);
        UpdateRate();
    }
    publishPoll();
}

void TimeClient::publishPoll() {
    std::string server;
    const char* state = "local clock";
    if (answered_) {
        server = serverNames_[static_cast<size_t>(lastServer_)];
        state = bestDelay() != NO_DELAY ? "synchronised" : "no usable sample";
    }
    parts_.area->PublishPoll(server, state, adjust());
}

void TimeClient::ReloadArguments() {
    std::string text;
    if (!parts_.readArguments || !parts_.readArguments(&text)) {
        setServers({});  // the cleared list, the old interval
        return;
    }
    TimeServiceArguments args = ParseTimeServiceArguments(SplitArguments(text));
    interval_ = args.interval < 1 ? 1 : args.interval;
    setServers(args.servers);
}

void TimeClient::Run(wxos::HANDLE stop, wxos::HANDLE resync, wxos::HANDLE newArgs) {
    BeginRun();
    // With any event null, r stays WAIT_FAILED and the wait falls back to the stop event.
    const bool allEvents = stop != nullptr && resync != nullptr && newArgs != nullptr;
    while (!stopping_.load()) {
        Poll();
        // Below INFINITE, so a huge interval is a long wait and never an endless one.
        const u64 wantMs = static_cast<u64>(interval_ < 1 ? 1 : interval_) * 1000u;
        const u32 waitMs = wantMs >= wxos::INFINITE ? wxos::INFINITE - 1 : static_cast<u32>(wantMs);
        u32 r = wxos::WAIT_FAILED;
        if (allEvents) {
            const wxos::HANDLE events[3] = {stop, resync, newArgs};
            r = wxos::WaitForMultipleObjects(3, events, false, waitMs);
        }
        if (r == wxos::WAIT_FAILED) {
            // Without the wake-up events: wait on the stop event alone, never poll back to back.
            r = stop != nullptr ? wxos::WaitForSingleObject(stop, waitMs) : wxos::WAIT_TIMEOUT;
            if (r == wxos::WAIT_FAILED) r = wxos::WAIT_TIMEOUT;
        }
        // Stop comes first in either wait, so this value means stop in both.
        if (r == wxos::WAIT_OBJECT_0) break;
        // Index 2 is newArgs. A resync or a timeout needs no work here, as the next turn polls
        // anyway.
        if (r == wxos::WAIT_OBJECT_0 + 2) {
            ReloadArguments();
            // Slot numbers may now name other servers, so neither the drift nor lastServer_
            // carries over.
            ResetEstimator();
            lastServer_ = -1;
        }
    }
    stopping_.store(true);
}

u64 TimeClient::clock() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return clock_;
}
i64 TimeClient::adjust() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return adjust_;
}
i64 TimeClient::bestDelay() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return bestDelay_;
}
int TimeClient::skipTicks() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return skipTicks_;
}
u64 TimeClient::tickIncrement() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return tickIncrement_;
}
int TimeClient::fractionIncrement() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return fractionIncrement_;
}
i64 TimeClient::driftTotal() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return driftTotal_;
}

void TimeClient::SetStateForTest(u64 clock, i64 adjust, i64 bestDelay) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    clock_ = clock;
    adjust_ = adjust;
    bestDelay_ = bestDelay;
}

void TimeClient::SetRateForTest(i64 driftTotal, u64 previousSample, u64 currentSample, bool firstSample) {
    // The tick keeps its present length until an UpdateRate passes its guards and works from this
    // total.
    std::lock_guard<std::recursive_mutex> g(lock_);
    driftTotal_ = driftTotal;
    previousSample_ = previousSample;
    currentSample_ = currentSample;
    firstSample_ = firstSample;
}

}  // namespace timesync
