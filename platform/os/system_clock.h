// The machine's clock as the time service sees it: one seam for reading and setting it.
//
// A process whose environment names a fake clock file (WENDRAX_FAKE_CLOCK=<path>) never
// touches the real clock: its "system clock" is the real clock plus an offset kept in that
// file, and setting it rewrites the offset. Several simulated machines on one host each get
// a file of their own, and tests read the file to see what a time client did.
//
// Fake clock file: one line, the offset in 100 ns units as a signed decimal number (a
// missing, empty or unreadable file is offset 0). Written as name.tmp and renamed over the
// file, so a reader sees the old or the new offset, never a mixture.
#pragma once

#include <memory>
#include <string>

#include "platform/os/wintypes.h"

namespace wxos {

class SystemClock {
public:
    virtual ~SystemClock() = default;
    // Now, FILETIME (100 ns since 1601-01-01 UTC).
    virtual FILETIME Now() = 0;
    // Sets the clock; false when it could not (no right to, a bad time, a write error).
    virtual bool Set(FILETIME time) = 0;
};

// CLOCK_REALTIME. Setting needs CAP_SYS_TIME; without it Set fails with EPERM.
class RealSystemClock final : public SystemClock {
public:
    FILETIME Now() override;
    bool Set(FILETIME time) override;
};

// The real clock plus the offset kept in a file.
class FakeClockFile final : public SystemClock {
public:
    explicit FakeClockFile(std::string path) : path_(std::move(path)) {}
    FILETIME Now() override;
    bool Set(FILETIME time) override;
    // The stored offset, 100 ns units.
    i64 Offset() const;
    bool SetOffset(i64 offset);
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The environment variable naming the fake clock file.
constexpr const char* FAKE_CLOCK_ENV = "WENDRAX_FAKE_CLOCK";

// A new clock for this process: the fake clock when the environment names one, else the
// real clock.
std::unique_ptr<SystemClock> MakeProcessSystemClock();

}  // namespace wxos
