// A host for the alarm-and-event protocol in process: connections are plain addresses,
// every send is recorded, and the subscribers' timer ticks when the test says so.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "events/ale_host.h"
#include "events/event_filter.h"

namespace aletest {

// A connection: only its address matters.
struct FakeConnection {
    // The member has no role beyond giving the object storage; code that receives the pointer must
    // treat it as an identity and never look behind it.
    char tag = 0;
    // No QuorlanSocketReceiver exists at this address, so the result serves as a map key and for
    // comparison only. Calling a member through it would be undefined behaviour.
    QuorlanSocketReceiver* r() { return reinterpret_cast<QuorlanSocketReceiver*>(this); }
};

// One mutex guards the sends, the reference counts and the timers, so a test thread may inspect
// them while other threads send.
class FakeAleHost : public AleHost {
public:
    struct Sent {
        QuorlanSocketReceiver* receiver;
        std::string bytes;
    };

    void Send(QuorlanSocketReceiver* receiver, SerialBuffer& message) override {
        std::lock_guard<std::mutex> g(lock_);
        // The bytes are copied out, so a record stays valid after the caller reuses or destroys
        // its buffer.
        sent_.push_back(Sent{receiver, std::string(reinterpret_cast<const char*>(message.Data()), message.Size())});
        changed_.notify_all();
    }
    void AddRef(QuorlanSocketReceiver* r) override {
        std::lock_guard<std::mutex> g(lock_);
        ++refs_[r];
    }
    void Release(QuorlanSocketReceiver* r) override {
        std::lock_guard<std::mutex> g(lock_);
        // Nothing stops the count at zero: a Release without an AddRef leaves -1, which refs()
        // then shows.
        --refs_[r];
    }
    void StartTimer(Subscriber* s, u32 periodMs) override {
        std::lock_guard<std::mutex> g(lock_);
        timers_[s] = periodMs;
    }
    void StopTimer(Subscriber* s) override {
        std::lock_guard<std::mutex> g(lock_);
        timers_.erase(s);
    }

    // One period of every registered subscriber.
    void tick() {
        // The subscribers are copied under the lock and updated after it is released. An update
        // that calls Send or StopTimer takes the same non-recursive mutex and would deadlock
        // otherwise. A subscriber stopped during the pass is still updated, so it must outlive the
        // tick.
        std::vector<Subscriber*> subs;
        {
            std::lock_guard<std::mutex> g(lock_);
            for (auto& [s, p] : timers_) subs.push_back(s);
        }
        for (Subscriber* s : subs) s->update();
    }

    std::vector<Sent> sent() {
        std::lock_guard<std::mutex> g(lock_);
        return sent_;
    }
    // What went to one connection.
    std::vector<std::string> sentTo(QuorlanSocketReceiver* r) {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<std::string> out;
        for (auto& s : sent_)
            if (s.receiver == r) out.push_back(s.bytes);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> g(lock_);
        sent_.clear();
    }
    // Waits (bounded) until pred holds over what was sent.
    bool waitFor(const std::function<bool(const std::vector<Sent>&)>& pred,
                 std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> g(lock_);
        // The predicate runs with the mutex held, so it must use its argument and not call sent()
        // or refs(). It is tested before the first wait, so earlier sends count unless clear()
        // removed them. The result is false if the limit passes first.
        return changed_.wait_for(g, limit, [&] { return pred(sent_); });
    }
    int refs(QuorlanSocketReceiver* r) {
        std::lock_guard<std::mutex> g(lock_);
        return refs_[r];
    }
    size_t timerCount() {
        std::lock_guard<std::mutex> g(lock_);
        return timers_.size();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Sent> sent_;
    std::map<QuorlanSocketReceiver*, int> refs_;
    std::map<Subscriber*, u32> timers_;
};

}  // namespace aletest
