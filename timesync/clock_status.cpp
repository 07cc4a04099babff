/*
 * Keeps a small status record as key=value text and reads it back. The writer fills a sibling .tmp
 * file and renames it over the real path, so whoever opens that path finds a finished record. The
 * reader goes by key: line order is free, unknown keys are skipped, and a field without a line
 * keeps the caller's value.
 */
#include "timesync/clock_status.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/os/state_root.h"

namespace timesync {

std::string ClockStatusPath() { return wxos::StatePath("clock", true) + "/WxTimeSyncStatus"; }

bool WriteClockStatus(const ClockStatus& status) {
    const std::string path = ClockStatusPath();
    const std::string tmp = path + ".tmp";
    const std::string text = "server=" + status.server + "\nstate=" + status.state +
                             "\nadjust=" + std::to_string(status.adjust) + "\npolls=" +
                             std::to_string(status.polls) + "\n";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // A short write counts as failure, so cut-off text does not replace the previous record.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool ReadClockStatus(ClockStatus* status) {
    std::ifstream in(ClockStatusPath());
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first '=', so "server=a=b" gives the value "a=b".
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "server") status->server = value;
        else if (key == "state") status->state = value;
        else if (key == "adjust") status->adjust = std::strtoll(value.c_str(), nullptr, 10);
        else if (key == "polls") status->polls = std::strtoull(value.c_str(), nullptr, 10);
    }
    return true;
}

}  // namespace timesync
