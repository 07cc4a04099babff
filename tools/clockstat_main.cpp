// clockstat: prints the shared clock area of the state root, the machine's agreed time,
// and can wake the time client.
#include <time.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/os/filetime.h"
#include "platform/os/system_clock.h"
#include "timesync/clock_status.h"
#include "timesync/clockshare.h"

namespace {

void Usage(FILE* to) {
    std::fputs("usage: clockstat [resync | reload]\n"
               "  without a command: prints the synchronised time of this machine's shared clock\n"
               "  area, its offset from the system clock, the last step, the time server in use\n"
               "  and the state of the time client ($WENDRAX_ROOT names the state root)\n"
               "  resync   asks the time client to poll its servers now\n"
               "  reload   asks it to re-read \"TimeService Arguments\"\n",
               to);
}

std::string UtcText(u64 filetime) {
    // The subtraction below is unsigned, so a time before 1970, 0 included, would wrap to a huge
    // one.
    if (filetime < wxos::UNIX_EPOCH_FILETIME) return "-";
    const u64 since = filetime - wxos::UNIX_EPOCH_FILETIME;
    const time_t secs = static_cast<time_t>(since / wxos::FILETIME_PER_SECOND);
    tm parts{};
    gmtime_r(&secs, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%07llu UTC", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<unsigned long long>(since % wxos::FILETIME_PER_SECOND));
    return text;
}

// Prints a signed count of 100 ns units with its sign in front: -15000000 gives "-1.5000000 s" and
// 0 gives "+0.0000000 s". The magnitude is formed in unsigned arithmetic because the lowest i64
// has no positive counterpart.
std::string Seconds(i64 units) {
    const unsigned long long m = units < 0 ? 0ull - static_cast<unsigned long long>(units)
                                           : static_cast<unsigned long long>(units);
    char text[48];
    std::snprintf(text, sizeof text, "%c%llu.%07llu s", units < 0 ? '-' : '+', m / 10000000ull, m % 10000000ull);
    return text;
}

}  // namespace

// Returns 0 when a command or the report was carried out, a report without a synchronised time
// included, and 2 for wrong arguments.
int main(int argc, char** argv) {
    if (argc > 2) {
        Usage(stderr);
        return 2;
    }
    if (argc == 2) {
        if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
            Usage(stdout);
            return 0;
        }
        if (std::strcmp(argv[1], "resync") == 0) {
            // Nothing comes back from this call or from the one for "reload", so exit code 0 says
            // that the request was made, not that a time client acted on it.
            TellTimeServiceToResynch();
            return 0;
        }
        if (std::strcmp(argv[1], "reload") == 0) {
            SetNewArguments();
            return 0;
        }
        std::fprintf(stderr, "clockstat: unknown command \"%s\"\n", argv[1]);
        Usage(stderr);
        return 2;
    }
    const bool running = IsTimeServiceRunning() != 0;
    const u64 synched = GetSynchedTime();
    // Read directly after the synchronised time, because the time that passes between the two
    // readings goes into the printed offset.
    const u64 system = wxos::MakeProcessSystemClock()->Now();
    std::printf("synchronised time: %s (%llu)\n", synched != 0 ? UtcText(synched).c_str() : "none",
                static_cast<unsigned long long>(synched));
    if (synched != 0) {
        // Both times are unsigned, so the larger one is the minuend and the sign is put on
        // afterwards. A synchronised time 5000000 units behind gives -5000000, printed as
        // "-0.5000000 s".
        const i64 offset = synched >= system ? static_cast<i64>(synched - system) : -static_cast<i64>(system - synched);
        std::printf("offset: %s (synchronised minus system clock)\n", Seconds(offset).c_str());
    } else {
        std::printf("offset: none\n");
    }
    std::printf("last step: %s\n", Seconds(GetResynchChange()).c_str());
    std::printf("resynch counter: %u\n", static_cast<unsigned>(GetResynchFromTimeService()));
    timesync::ClockStatus status;
    // When the status cannot be read, the server shows as "none", the state line carries just the
    // running flag, and the poll count is left out.
    const bool polled = timesync::ReadClockStatus(&status);
    std::printf("server: %s\n", polled && !status.server.empty() ? status.server.c_str() : "none");
    std::printf("state: %s%s%s\n", running ? "running" : "not running", polled ? ", " : "",
                polled ? status.state.c_str() : "");
    if (polled) std::printf("polls: %llu\n", static_cast<unsigned long long>(status.polls));
    return 0;
}
