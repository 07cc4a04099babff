/*
 * Reads and writes the on-disk state through which starters, callers and the service process meet.
 * RuntimeFolder turns a service name into a folder, which the status, argument and run-lock
 * functions take; the record functions take the state root and name instead and reach the registry
 * through openServicesKey. Status and arguments are written by replaceFile, so a reader gets a
 * whole old file or a whole new one. Whether a service runs is judged by the lock on run.lock, not
 * by the status file, and RemoveIfMarkedAndStopped joins that test with DeleteFlag before
 * RemoveRecord deletes record and folder.
 */
#include "platform/os/service_runtime.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "platform/os/last_error.h"
#include "platform/os/nocase.h"
#include "platform/os/registry.h"
#include "platform/os/registry_values.h"

namespace wxos::svc {
namespace {

// The readers compare these header lines exactly, so changing one makes files already on disk
// unreadable.
constexpr const char* STATUS_HEADER = "wendrax-service-status 1";
constexpr const char* ARGS_HEADER = "wendrax-service-args 1";

bool readWhole(const std::string& path, std::string& text) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    text.clear();
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

// Writes a temporary file beside the target and renames it over the old one; both must be in the
// same folder because rename cannot cross file systems. Returns 0 or a Windows error number.
u32 replaceFile(const std::string& path, const std::string& text) {
    std::string temp = path + ".tmp" + std::to_string(::getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return ErrnoToWinError(errno);
    bool ok = SendAll(fd, text.data(), text.size(), -1) && ::fsync(fd) == 0;
    // Saved now because close and unlink may overwrite errno.
    int err = errno;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        if (ok) err = errno;
        ::unlink(temp.c_str());
        return ErrnoToWinError(err);
    }
    return 0;
}

// Byte 0 only. The zero initialisation matters: OFD lock calls require l_pid to be 0.
struct flock runLockRegion(short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    return fl;
}

// Null when the state root's registry cannot be opened; otherwise the caller must close the key.
HKEY openServicesKey(const std::string& root, bool create) {
    HKEY hklm = nullptr, key = nullptr;
    if (RegOpenRootOfStateRoot(root.c_str(), HKEY_LOCAL_MACHINE, &hklm) != 0) return nullptr;
    if (create)
        RegCreateKeyExA(hklm, SERVICES_KEY, 0, KEY_ALL_ACCESS, &key, nullptr);
    else
        RegOpenKeyExA(hklm, SERVICES_KEY, 0, KEY_ALL_ACCESS, &key);
    RegCloseKey(hklm);
    return key;
}

}  // namespace

std::string RuntimeFolder(const std::string& root, const std::string& name, bool create) {
    std::string lower;
    for (char c : name) lower += nocase::lower(c);
    std::string escaped = registry::EscapeBytes(lower);
    // For example, ".Web" is lowered to ".web" and becomes "%2Eweb".
    if (!escaped.empty() && escaped[0] == '.') escaped = "%2E" + escaped.substr(1);  // never "." or ".."
    std::string folder = root + "/services/" + escaped;
    if (create) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
    }
    return folder;
}

// A false result with damaged unset means the file could not be read; with damaged set, it was
// read but is malformed. Neither case touches status or pid.
bool ReadStatus(const std::string& folder, SERVICE_STATUS& status, i32& pid, bool& damaged) {
    damaged = false;
    std::string text;
    if (!readWhole(folder + "/status", text)) return false;
    unsigned long long f[8];
    char header[32] = {};
    char tail = 0;
    int n = std::sscanf(text.c_str(), "%31[^\n]\n%llu %llu %llu %llu %llu %llu %llu %llu%c", header, &f[0], &f[1],
                        &f[2], &f[3], &f[4], &f[5], &f[6], &f[7], &tail);
    // Ten conversions: the header, eight numbers and the character after them. Requiring that
    // character to be a newline rejects a line that was cut short or has more fields.
    if (n != 10 || tail != '\n' || std::string(header) != STATUS_HEADER) {
        damaged = true;
        return false;
    }
    // The fields are parsed wider than u32 so that 4294967296 is refused here instead of being cut
    // to 0.
    for (unsigned long long v : f) {
        if (v > 0xFFFFFFFFull) {
            damaged = true;
            return false;
        }
    }
    status.dwServiceType = static_cast<u32>(f[0]);
    status.dwCurrentState = static_cast<u32>(f[1]);
    status.dwControlsAccepted = static_cast<u32>(f[2]);
    status.dwWin32ExitCode = static_cast<u32>(f[3]);
    status.dwServiceSpecificExitCode = static_cast<u32>(f[4]);
    status.dwCheckPoint = static_cast<u32>(f[5]);
    status.dwWaitHint = static_cast<u32>(f[6]);
    pid = static_cast<i32>(f[7]);
    return true;
}

u32 WriteStatus(const std::string& folder, const SERVICE_STATUS& s, i32 pid) {
    // The longest text is 114 characters: 25 for the header line, 70 for seven ten-digit numbers,
    // 11 for the pid, 7 blanks and a newline.
    char line[160];
    std::snprintf(line, sizeof line, "%s\n%u %u %u %u %u %u %u %d\n", STATUS_HEADER, s.dwServiceType, s.dwCurrentState,
                  s.dwControlsAccepted, s.dwWin32ExitCode, s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint,
                  pid);
    return replaceFile(folder + "/status", line);
}

bool RunLockHeld(const std::string& folder) {
    int fd = ::open((folder + "/run.lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // F_OFD_GETLK only asks whether this write lock could be placed, and sets l_type to F_UNLCK if
    // so. OFD locks belong to the open file, so the answer is right even inside the process that
    // holds the lock.
    struct flock fl = runLockRegion(F_WRLCK);
    bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

// The returned descriptor is the lock: closing it gives the lock up, so the service must keep it
// open for its whole life.
int TakeRunLock(const std::string& folder) {
    int fd = ::open((folder + "/run.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    struct flock fl = runLockRegion(F_WRLCK);
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        int err = errno;
        ::close(fd);
        // Both values can mean that another holder has the lock, so callers need to test only
        // EAGAIN; EACCES is left to mean that the file could not be opened.
        errno = err == EACCES ? EAGAIN : err;
        return -1;
    }
    return fd;
}

u32 WriteStartArgs(const std::string& folder, const std::vector<std::string>& args) {
    std::string text = std::string(ARGS_HEADER) + "\n";
    for (const std::string& a : args) text += registry::EscapeBytes(a) + "\n";
    return replaceFile(folder + "/start.args", text);
}

// The file is deleted before it is parsed, so one start's arguments, even malformed ones, cannot
// reach a later start. Malformed content gives an empty list, never a partial one.
std::vector<std::string> TakeStartArgs(const std::string& folder) {
    std::vector<std::string> args;
    std::string text;
    std::string path = folder + "/start.args";
    if (!readWhole(path, text)) return args;
    ::unlink(path.c_str());
    std::size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) return {};
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (first) {
            if (line != ARGS_HEADER) return {};
            first = false;
            continue;
        }
        std::string arg;
        // An embedded NUL would cut the argument short once it is passed as a C string in argv.
        if (!registry::UnescapeBytes(line, arg) || arg.find('\0') != std::string::npos) return {};
        args.push_back(arg);
    }
    return args;
}

bool ValidServiceName(const char* name) {
    if (!name || !*name) return false;
    std::size_t n = 0;
    for (const char* p = name; *p; ++p, ++n) {
        // Without the unsigned cast, bytes from 0x80 up could be negative and fail the
        // control-character test. A name of 256 bytes passes; the 257th byte is met with n at 256
        // and fails.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F || n >= 256) return false;
    }
    return true;
}

std::string ControlSocketPath(const std::string& folder) { return folder + "/control.sock"; }

std::string InstalledName(const std::string& root, const std::string& name) {
    HKEY services = openServicesKey(root, false);
    if (!services) return "";
    std::string found;
    HKEY key = nullptr;
    // A backslash would make the open reach a nested key instead of a service.
    if (!name.empty() && name.find('\\') == std::string::npos &&
        RegOpenKeyExA(services, name.c_str(), 0, KEY_READ, &key) == 0) {
        RegCloseKey(key);
        // The stored spelling, from the listing.
        for (u32 i = 0;; ++i) {
            char entry[260];
            u32 size = sizeof entry;
            if (RegEnumKeyExA(services, i, entry, &size) != 0) break;
            if (nocase::equal(entry, name.c_str())) {
                found = entry;
                break;
            }
        }
    }
    RegCloseKey(services);
    return found;
}

// The fallback also covers a value of the wrong type or size; type 4 is REG_DWORD.
u32 RecordDword(const std::string& root, const std::string& name, const char* value, u32 fallback) {
    HKEY services = openServicesKey(root, false);
    if (!services) return fallback;
    HKEY key = nullptr;
    u32 result = fallback;
    if (RegOpenKeyExA(services, name.c_str(), 0, KEY_READ, &key) == 0) {
        u32 v = 0, size = sizeof v, type = 0;
        if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<u8*>(&v), &size) == 0 && type == 4 &&
            size == sizeof v)
            result = v;
        RegCloseKey(key);
    }
    RegCloseKey(services);
    return result;
}

// Call only for a stopped service: the folder holds run.lock, and once that file is gone
// RunLockHeld reports false even while a process still holds the old lock.
void RemoveRecord(const std::string& root, const std::string& name) {
    if (HKEY services = openServicesKey(root, false)) {
        RegDeleteTreeA(services, name.c_str());
        RegCloseKey(services);
    }
    std::error_code ec;
    std::filesystem::remove_all(RuntimeFolder(root, name, false), ec);
}

// Waits until the lock is free. A second RecordsLock on the same root in the same thread would
// wait for itself, since each one opens the file anew.
RecordsLock::RecordsLock(const std::string& root) {
    // Service folders never start with a dot, so ".records.lock" is never one of them.
    std::error_code ec;
    std::filesystem::create_directories(root + "/services", ec);
    fd_ = ::open((root + "/services/.records.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;  // a state root we cannot write to: nothing to install or remove there either
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

RecordsLock::~RecordsLock() {
    if (fd_ >= 0) ::close(fd_);
}

// A missing record reads as DeleteFlag 0, so it returns false just like an unmarked one.
bool RemoveIfMarkedAndStopped(const std::string& root, const std::string& name) {
    if (RecordDword(root, name, "DeleteFlag", 0) == 0) return false;
    if (RunLockHeld(RuntimeFolder(root, name, false))) return false;
    RemoveRecord(root, name);
    return true;
}

// A negative timeout skips the poll, as replaceFile needs for plain files. Otherwise the limit
// applies to each wait, not to the whole transfer.
bool SendAll(int fd, const void* data, std::size_t n, int timeoutMs) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        if (timeoutMs >= 0) {
            pollfd pfd{fd, POLLOUT, 0};
            int r = ::poll(&pfd, 1, timeoutMs);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
        }
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        // A write may take only part: if 4 of 10 bytes go out, the next round sends the remaining
        // 6.
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Unlike in SendAll, a negative timeout here waits without limit. On failure data may already be
// partly filled.
bool ReceiveAll(int fd, void* data, std::size_t n, int timeoutMs) {
    char* p = static_cast<char*>(data);
    while (n > 0) {
        pollfd pfd{fd, POLLIN, 0};
        int r = ::poll(&pfd, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t got = ::read(fd, p, n);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        // The peer closed before all n bytes came, so a short message counts as a failure.
        if (got == 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace wxos::svc
