// Tests never set the machine's real clock: a test process that touches the time service
// first gives up the right to set it, for itself and for every program it starts.
//
// DropClockSetting removes CAP_SYS_TIME from the bounding set (so no program started later
// regains it, not even a root one) and from the effective, permitted, inheritable and
// ambient sets of this process, and sets no-new-privs. Without privileges to begin with it
// changes nothing and the clock is out of reach anyway.
#pragma once

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace wxtest {

inline void DropClockSetting() {
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    ::prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0);
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, CAP_SYS_TIME, 0, 0);
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return;
    const unsigned bit = 1u << (CAP_SYS_TIME % 32);
    const int word = CAP_SYS_TIME / 32;
    data[word].effective &= ~bit;
    data[word].permitted &= ~bit;
    data[word].inheritable &= ~bit;
    ::syscall(SYS_capset, &header, data);
}

// Whether the capability bit is set in one of the sets of /proc/<pid>/status ("CapEff",
// "CapBnd", ...); status is the text of that file.
inline bool HasClockCapability(const std::string& status, const std::string& set) {
    const std::string key = set + ":";
    const size_t at = status.find(key);
    if (at == std::string::npos) return false;
    const unsigned long long mask = std::stoull(status.substr(at + key.size()), nullptr, 16);
    return (mask >> CAP_SYS_TIME) & 1u;
}

}  // namespace wxtest
