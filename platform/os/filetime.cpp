#include "platform/os/filetime.h"

#include <ctime>
#include <mutex>

namespace wxos {
namespace {
std::mutex g_sourceLock;
std::function<FILETIME()> g_source;
}  // namespace

FILETIME currentFileTime() {
    {
        std::lock_guard<std::mutex> guard(g_sourceLock);
        if (g_source) return g_source();
    }
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<FILETIME>(ts.tv_sec) * 10000000ull + static_cast<FILETIME>(ts.tv_nsec) / 100 +
           UNIX_EPOCH_FILETIME;
}

void SetFileTimeSourceForTesting(std::function<FILETIME()> source) {
    std::lock_guard<std::mutex> guard(g_sourceLock);
    g_source = std::move(source);
}

}  // namespace wxos
