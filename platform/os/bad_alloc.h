// The allocation failure of every allocator of the system: a std::bad_alloc whose what()
// is "bad allocation", the text callers and logs see.
#pragma once

#include <atomic>
#include <new>

namespace wxos {

class BadAllocation : public std::bad_alloc {
public:
    const char* what() const noexcept override { return "bad allocation"; }
};

[[noreturn]] inline void ThrowBadAlloc() { throw BadAllocation(); }

// Test hook shared by the allocators: a countdown of allocations to refuse.
// failNext(k) makes the next k allocations of that allocator fail; failNext(0) clears it.
class FailCountdown {
public:
    void failNext(int k) { remaining_.store(k, std::memory_order_relaxed); }
    // true when this allocation must fail
    bool take() {
        int r = remaining_.load(std::memory_order_relaxed);
        while (r > 0) {
            if (remaining_.compare_exchange_weak(r, r - 1, std::memory_order_relaxed)) return true;
        }
        return false;
    }

private:
    std::atomic<int> remaining_{0};
};

}  // namespace wxos
