/*
 * Supplies the current time from the system clock or from a replacement installed for tests.
 * Readers copy a shared pointer to the replacement under the mutex and call it after unlocking, so
 * a call in progress keeps its function alive while another thread swaps the source.
 */
#include "platform/os/filetime.h"

#include <ctime>
#include <memory>
#include <mutex>

namespace wxos {
namespace {

// Never destroyed: threads that outlive main may still ask for the time.
std::mutex& sourceLock() {
    static auto* m = new std::mutex;
    return *m;
}
std::shared_ptr<std::function<FILETIME()>>& source() {
    static auto* s = new std::shared_ptr<std::function<FILETIME()>>;
    return *s;
}

}  // namespace

FILETIME currentFileTime() {
    std::shared_ptr<std::function<FILETIME()>> test;
    {
        std::lock_guard<std::mutex> guard(sourceLock());
        test = source();
    }
    if (test) return (*test)();
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return FileTimeFromUnix(ts.tv_sec, ts.tv_nsec);
}

void GetSystemTimeAsFileTime(FILETIME* time) {
    if (time) *time = currentFileTime();
}

void SetFileTimeSourceForTesting(std::function<FILETIME()> s) {
    std::shared_ptr<std::function<FILETIME()>> next;
    // An empty function leaves next null, which sends currentFileTime back to the system clock.
    if (s) next = std::make_shared<std::function<FILETIME()>>(std::move(s));
    std::lock_guard<std::mutex> guard(sourceLock());
    source() = std::move(next);
}

}  // namespace wxos
