// ServiceEvent: an unnamed event inside one process, auto-reset or manual-reset, for code
// that waits within one process and needs no kernel-object handle.
// Set wakes one waiter of an auto-reset event (or leaves it signalled until one comes)
// and every waiter of a manual-reset event.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/os/wintypes.h"

constexpr u32 WAIT_INFINITE = 0xFFFFFFFFu;

class ServiceEvent {
public:
    explicit ServiceEvent(bool manualReset = false, bool initiallySet = false)
        : manual_(manualReset), set_(initiallySet) {}
    ServiceEvent(const ServiceEvent&) = delete;
    ServiceEvent& operator=(const ServiceEvent&) = delete;

    void Set();
    void Reset();
    // true when the event was signalled within the time (milliseconds, WAIT_INFINITE for
    // no limit); an auto-reset event is consumed by the waiter that sees it.
    bool Wait(u32 milliseconds);

private:
    std::mutex lock_;
    std::condition_variable cv_;
    bool manual_;
    bool set_;
};
