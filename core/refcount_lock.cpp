/*
 * Adjusts plain integer counts under one process-wide mutex and takes the result inside the lock,
 * so two threads that decrement a count of 2 get 1 and 0, never both 0.
 */
#include "core/refcount_lock.h"

std::mutex& RefCountLock::instance() {
    static std::mutex* const m = new std::mutex;
    return *m;
}

i32 lockedIncrement(i32& count) {
    std::lock_guard<std::mutex> g(RefCountLock::instance());
    return ++count;
}

i32 lockedDecrement(i32& count) {
    std::lock_guard<std::mutex> g(RefCountLock::instance());
    return --count;
}

long lockedIncrement(long& count) {
    std::lock_guard<std::mutex> g(RefCountLock::instance());
    return ++count;
}

long lockedDecrement(long& count) {
    std::lock_guard<std::mutex> g(RefCountLock::instance());
    return --count;
}
