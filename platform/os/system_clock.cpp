/*
 * Reads and sets the time either on the real clock or on a simulated one that is the real clock
 * plus an offset stored in a file. The simulated clock reads its file again on each Now, so an
 * offset stored by another process takes effect at once. Setting it stores the distance between
 * the wanted time and the real one.
 */
#include "platform/os/system_clock.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/os/filetime.h"

namespace wxos {

namespace {

FILETIME RealNow() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return FileTimeFromUnix(ts.tv_sec, ts.tv_nsec);
}

// a - b without overflow, saturated to the i64 range.
i64 Difference(u64 a, u64 b) {
    // Subtracting the smaller from the larger keeps the unsigned result from wrapping: 5 - 8 gives
    // d = 3 and returns -3. The lower limit is -max, not the i64 minimum, so the result can be
    // negated.
    if (a >= b) {
        u64 d = a - b;
        return d > static_cast<u64>(std::numeric_limits<i64>::max()) ? std::numeric_limits<i64>::max()
                                                                    : static_cast<i64>(d);
    }
    u64 d = b - a;
    return d > static_cast<u64>(std::numeric_limits<i64>::max()) ? -std::numeric_limits<i64>::max()
                                                                : -static_cast<i64>(d);
}

}  // namespace

FILETIME RealSystemClock::Now() { return RealNow(); }

bool RealSystemClock::Set(FILETIME time) {
    if (time < UNIX_EPOCH_FILETIME) return false;
    const u64 since = time - UNIX_EPOCH_FILETIME;
    timespec ts{};
    // With 10,000,000 units to the second, 12,345,678 units become 1 second and 2,345,678 * 100 =
    // 234,567,800 ns.
    ts.tv_sec = static_cast<time_t>(since / FILETIME_PER_SECOND);
    ts.tv_nsec = static_cast<long>(since % FILETIME_PER_SECOND) * 100;
    return ::clock_settime(CLOCK_REALTIME, &ts) == 0;
}

i64 FakeClockFile::Offset() const {
    FILE* f = std::fopen(path_.c_str(), "r");
    if (f == nullptr) return 0;
    char line[64] = {};
    const bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!got) return 0;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(line, &end, 10);
    // Text without leading digits and numbers beyond the range both count as offset 0.
    if (errno != 0 || end == line) return 0;
    return static_cast<i64>(v);
}

bool FakeClockFile::SetOffset(i64 offset) {
    const std::string tmp = path_ + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    char line[32];
    const int n = std::snprintf(line, sizeof line, "%lld\n", static_cast<long long>(offset));
    const bool ok = ::write(fd, line, static_cast<size_t>(n)) == n;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path_.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

FILETIME FakeClockFile::Now() {
    const i64 offset = Offset();
    const FILETIME now = RealNow();
    // An offset reaching back before the FILETIME epoch gives 0. Otherwise the unsigned addition
    // wraps as intended: an offset of -10 yields now - 10.
    if (offset < 0 && static_cast<u64>(-offset) > now) return 0;
    return now + static_cast<u64>(offset);
}

bool FakeClockFile::Set(FILETIME time) {
    if (time == 0) return false;
    return SetOffset(Difference(time, RealNow()));
}

std::unique_ptr<SystemClock> MakeProcessSystemClock() {
    const char* path = std::getenv(FAKE_CLOCK_ENV);
    // A variable that is set but empty counts as not set.
    if (path != nullptr && *path != 0) return std::make_unique<FakeClockFile>(path);
    return std::make_unique<RealSystemClock>();
}

}  // namespace wxos
