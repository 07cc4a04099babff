// Polling for a condition that another process or thread brings about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace wxtest {

// Polls the condition every 20 ms for up to timeoutMs; whether it came true.
inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace wxtest
