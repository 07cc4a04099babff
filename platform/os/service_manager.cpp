// The caller side of the service manager: records, start, controls, status.
#include "platform/os/service_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/os/last_error.h"
#include "platform/os/nocase.h"
#include "platform/os/registry.h"
#include "platform/os/service_runtime.h"
#include "platform/os/state_root.h"

extern char** environ;

namespace wxos {

// One type serves both kinds of handle, told apart by manager. The root is fixed when the manager
// is opened and copied into its service handles, so a later change of the state root does not
// redirect them. CloseServiceHandle frees it.
struct ScHandleObject {
    bool manager = false;
    std::string root;  // state root the handle belongs to
    std::string name;  // service name as installed
    u32 access = 0;
};

namespace {

constexpr u32 RPC_SERVER_UNAVAILABLE = 1722;
// How long launch waits for the new process to connect.
constexpr int START_HANDSHAKE_MS = 30000;
// Applies to each transfer; the reply only comes after the service's handler has returned, so it
// has to allow for slow handlers.
constexpr int CONTROL_TIMEOUT_MS = 30000;
// How long StartServiceA waits for a process that has reported STOPPED but still holds its run
// lock.
constexpr int STOPPING_GRACE_MS = 5000;

bool fail(u32 code) {
    SetLastError(code);
    return false;
}

template <typename T>
T* failNull(u32 code) {
    SetLastError(code);
    return nullptr;
}

// Null counts as neither kind, so these two checks are also the null checks of the public calls.
bool isService(SC_HANDLE h) { return h && !h->manager; }
bool isManager(SC_HANDLE h) { return h && h->manager; }

// Opens the key by creating it, so the first use in a new state root works, even for a read. On
// success the caller must close *key; the root handle is closed here in both cases.
i32 openServicesKey(const std::string& root, HKEY* key) {
    HKEY hklm = nullptr;
    if (i32 rc = RegOpenRootOfStateRoot(root.c_str(), HKEY_LOCAL_MACHINE, &hklm)) return rc;
    i32 rc = RegCreateKeyExA(hklm, SERVICES_KEY, 0, KEY_ALL_ACCESS, key, nullptr);
    RegCloseKey(hklm);
    return rc;
}

i32 setDword(HKEY key, const char* name, u32 v) {
    return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const u8*>(&v), sizeof v);
}
// The added byte stores the terminator. For a list such as "a\0b\0" (4 bytes) it is the second NUL
// that ends a REG_MULTI_SZ, 5 bytes in all.
i32 setText(HKEY key, const char* name, u32 type, const std::string& text) {
    return RegSetValueExA(key, name, 0, type, reinterpret_cast<const u8*>(text.c_str()),
                          static_cast<u32>(text.size() + 1));
}

bool readText(const std::string& root, const std::string& name, const char* value, std::string& text) {
    HKEY services = nullptr, key = nullptr;
    if (openServicesKey(root, &services) != 0) return false;
    bool ok = false;
    if (RegOpenKeyExA(services, name.c_str(), 0, KEY_READ, &key) == 0) {
        u32 size = 0, type = 0;
        // The first call only asks for the size, the second fetches the data into a buffer of that
        // size.
        if (RegQueryValueExA(key, value, nullptr, &type, nullptr, &size) == 0 && size > 0) {
            std::string data(size, '\0');
            if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<u8*>(data.data()), &size) == 0) {
                // Going through c_str drops the stored terminator and anything after the first
                // NUL.
                text.assign(data.c_str());
                ok = true;
            }
        }
        RegCloseKey(key);
    }
    RegCloseKey(services);
    return ok;
}

// For callers that do not hold the records lock. CreateServiceA already holds it and calls the svc
// function directly.
bool removeIfMarkedAndStopped(const std::string& root, const std::string& name) {
    svc::RecordsLock lock(root);
    return svc::RemoveIfMarkedAndStopped(root, name);
}

// The program of an ImagePath: a quoted path ends at its closing quote; otherwise the whole
// text is the path.
std::string programOf(const std::string& imagePath) {
    // The first call measures, the second writes. The extra byte keeps the buffer non-empty and
    // zeroed, so an expansion that fails with 0 yields an empty path.
    std::vector<char> expanded(ExpandEnvironmentStringsA(imagePath.c_str(), nullptr, 0) + 1);
    ExpandEnvironmentStringsA(imagePath.c_str(), expanded.data(), static_cast<u32>(expanded.size()));
    std::string path = expanded.data();
    if (!path.empty() && path[0] == '"') {
        // For "/opt/a b/svc" in quotes followed by -x, close is 13 and the 12 characters from
        // index 1 are the path. Without a closing quote the rest of the text is taken.
        std::size_t close = path.find('"', 1);
        return path.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    return path;
}

// Picks the variables a service inherits from its starter. Prefixes match the start of the entry,
// while a full name must be followed directly by '=', so "PATHEXT=..." does not pass as PATH.
bool passedOn(const char* entry) {
    static const char* const PREFIXES[] = {"WENDRAX_", "NUVRA_", "LC_"};
    static const char* const NAMES[] = {"PATH", "HOME", "LANG", "TZ", "LD_LIBRARY_PATH", "ASAN_OPTIONS",
                                        "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "MSAN_OPTIONS"};
    for (const char* p : PREFIXES)
        if (std::strncmp(entry, p, std::strlen(p)) == 0) return true;
    for (const char* n : NAMES) {
        std::size_t len = std::strlen(n);
        if (std::strncmp(entry, n, len) == 0 && entry[len] == '=') return true;
    }
    return false;
}

// The first descriptor after standard input, output and error; the number reaches the dispatcher
// through the environment.
constexpr int HANDSHAKE_FD = 3;

// "<name in lower case, escaped>.out", the same folder name the run-time state uses.
std::string outputFileName(const std::string& name) {
    // The root can be empty because only the part after the last '/' is kept.
    std::string folder = svc::RuntimeFolder("", name, false);
    return folder.substr(folder.rfind('/') + 1) + ".out";
}

// Launches program detached; the service's dispatcher writes one byte to the handshake pipe
// once it is connected. Returns 0 or a Windows error number.
u32 launch(const std::string& root, const std::string& name, const std::string& program) {
    // Everything the new process needs is built before the fork. Allocating in the child could
    // deadlock if another thread held the allocator's lock at that moment.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (!passedOn(*e)) continue;
        // These match the WENDRAX_ prefix but are set anew below; an inherited copy would leave
        // two entries of the same name, for instance when one service starts another.
        if (std::strncmp(*e, "WENDRAX_ROOT=", 13) == 0 || std::strncmp(*e, "WENDRAX_SERVICE_", 16) == 0) continue;
        env.push_back(*e);
    }
    env.push_back("WENDRAX_ROOT=" + root);
    env.push_back("WENDRAX_SERVICE_NAME=" + name);
    env.push_back("WENDRAX_SERVICE_HANDSHAKE_FD=" + std::to_string(HANDSHAKE_FD));
    std::vector<char*> envp;
    // Pointers are taken only after env is complete, since a push_back could move the strings.
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string programCopy = program;
    char* argv[] = {programCopy.data(), nullptr};
    std::string logFolder = root + "/log";
    ::mkdir(logFolder.c_str(), 0755);
    std::string logPath = logFolder + "/" + outputFileName(name);

    int hs[2];
    // Close-on-exec keeps programs started by other threads from inheriting the write end, which
    // would hold the pipe open after the service has died.
    if (::pipe2(hs, O_CLOEXEC) != 0) return ErrnoToWinError(errno);
    pid_t child = ::fork();
    if (child < 0) {
        u32 err = ErrnoToWinError(errno);
        ::close(hs[0]);
        ::close(hs[1]);
        return err;
    }
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        ::setsid();
        // The first child exits at once and is reaped by the parent, so the service itself never
        // becomes a zombie of its starter. Not being the session leader, it also does not pick up
        // a controlling terminal.
        pid_t grandchild = ::fork();
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
        // A service starts with the default signal handling, whatever its starter blocked
        // or ignored.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        // The calls for SIGKILL and SIGSTOP fail, which does no harm as those two always have
        // their default action.
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
        if (::chdir(root.c_str()) != 0) ::_exit(127);
        int in = ::open("/dev/null", O_RDONLY);
        // Appending keeps the output of earlier runs and lets standard output and error share the
        // file without overwriting each other.
        int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in < 0 || out < 0) ::_exit(127);
        // If the starter had closed its standard descriptors, hs[1] may itself be 0, 1 or 2 and
        // would be overwritten next. So it is parked at 103, moved to 3 afterwards, and the parked
        // copy is closed by close_range. The copies made by dup2 are not close-on-exec, so 0 to 3
        // survive the exec.
        if (::dup2(hs[1], HANDSHAKE_FD + 100) < 0) ::_exit(127);  // out of the way of 0-3
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::dup2(HANDSHAKE_FD + 100, HANDSHAKE_FD);
        ::close_range(HANDSHAKE_FD + 1, ~0u, 0);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    ::close(hs[1]);
    int status = 0;
    // Short, because the first child exits right after its own fork; a signal only repeats the
    // wait.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    char connected = 0;
    // With the parent's write end closed, the pipe reaches end of file if the new process ends
    // without writing. A failed exec, an early exit and a late handshake therefore all come back
    // as SERVICE_REQUEST_TIMEOUT.
    bool ok = svc::ReceiveAll(hs[0], &connected, 1, START_HANDSHAKE_MS) && connected == '1';
    ::close(hs[0]);
    return ok ? 0 : winerr::SERVICE_REQUEST_TIMEOUT;
}

SERVICE_STATUS stoppedStatus(u32 exitCode) {
    SERVICE_STATUS s;
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = SERVICE_STOPPED;
    s.dwWin32ExitCode = exitCode;
    return s;
}

// The status as callers see it (see QueryServiceStatus); false when the file is damaged.
bool currentStatus(const std::string& folder, SERVICE_STATUS& status, bool& running) {
    // The run lock, not the file, decides whether the service lives: the file outlasts a process
    // that crashed.
    running = svc::RunLockHeld(folder);
    i32 pid = 0;
    bool damaged = false;
    SERVICE_STATUS s;
    if (!svc::ReadStatus(folder, s, pid, damaged)) {
        // A damaged file only matters while the service runs. Otherwise it is treated like a
        // missing one and reported as STOPPED with exit code 0.
        if (damaged && running) return false;
        // No word yet from a process that runs: it is starting.
        status = stoppedStatus(0);
        if (running) status.dwCurrentState = SERVICE_START_PENDING;
        return true;
    }
    // A file that says RUNNING while the lock is free becomes STOPPED with PROCESS_ABORTED; the
    // file itself is left as it is.
    if (!running && s.dwCurrentState != SERVICE_STOPPED) {
        s = stoppedStatus(winerr::PROCESS_ABORTED);  // the process ended without saying so
    }
    status = s;
    return true;
}

// After a control found no one to answer: whether the service is still there (status gets
// what is known of it).
bool stillActive(const std::string& folder, SERVICE_STATUS& status) {
    bool running = false;
    // currentStatus fails only for a running service with a damaged file, so this returns true and
    // leaves status untouched.
    if (!currentStatus(folder, status, running)) return running;
    return running && status.dwCurrentState != SERVICE_STOPPED;
}

}  // namespace

SC_HANDLE OpenSCManagerA(const char* machine, const char*, u32 access) {
    // Only this machine can be managed: null, "", ".", "localhost" and its own host name pass, all
    // compared without case.
    if (machine && *machine && std::strcmp(machine, ".") != 0 && !nocase::equal(machine, "localhost")) {
        // The zeroed buffer and the size less one guarantee a terminator even if the host name is
        // cut short.
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        if (!nocase::equal(machine, host)) return failNull<ScHandleObject>(RPC_SERVER_UNAVAILABLE);
    }
    auto* h = new ScHandleObject;
    h->manager = true;
    h->root = StateRoot();
    h->access = access;
    SetLastError(0);
    return h;
}

// Holds the records lock from the look for an existing record until the last value is written, so
// other holders of that lock do not meet a half-written record. The returned handle uses the
// manager's root and must be closed by the caller.
SC_HANDLE CreateServiceA(SC_HANDLE manager, const char* name, const char* displayName, u32 access, u32 serviceType,
                         u32 startType, u32 errorControl, const char* binaryPath, const char*, u32* tagId,
                         const char* dependencies, const char* account, const char*) {
    if (!isManager(manager)) return failNull<ScHandleObject>(winerr::INVALID_HANDLE);
    if (!svc::ValidServiceName(name) || !binaryPath || !*binaryPath)
        return failNull<ScHandleObject>(winerr::INVALID_PARAMETER);
    const std::string& root = manager->root;
    svc::RecordsLock lock(root);
    std::string existing = svc::InstalledName(root, name);
    if (!existing.empty()) {
        // A record marked for deletion whose service has ended is cleared here, so the name can be
        // used again. If it stays, DeleteFlag chooses between the two errors.
        if (!svc::RemoveIfMarkedAndStopped(root, existing))
            return failNull<ScHandleObject>(svc::RecordDword(root, existing, "DeleteFlag", 0) ? winerr::SERVICE_MARKED_FOR_DELETE
                                                                                              : winerr::SERVICE_EXISTS);
    }
    HKEY services = nullptr, key = nullptr;
    i32 rc = openServicesKey(root, &services);
    u32 disposition = 0;
    if (rc == 0) rc = RegCreateKeyExA(services, name, 0, KEY_ALL_ACCESS, &key, &disposition);
    if (services) RegCloseKey(services);
    if (rc != 0) return failNull<ScHandleObject>(static_cast<u32>(rc));
    if (disposition != REG_CREATED_NEW_KEY) {  // another process installed it meanwhile
        RegCloseKey(key);
        return failNull<ScHandleObject>(winerr::SERVICE_EXISTS);
    }
    std::string deps;
    if (dependencies) {
        // Walks a list closed by an empty string: "a\0b\0\0" gives "a\0b\0", and setText adds the
        // last NUL back.
        for (const char* d = dependencies; *d; d += std::strlen(d) + 1) deps += std::string(d) + '\0';
    }
    // The first failure skips the remaining writes, and the incomplete record is then removed as a
    // whole.
    rc = setDword(key, "Type", serviceType);
    if (rc == 0) rc = setDword(key, "Start", startType);
    if (rc == 0) rc = setDword(key, "ErrorControl", errorControl);
    // Stored unexpanded; programOf replaces the variables at each start, using the starter's
    // environment.
    if (rc == 0) rc = setText(key, "ImagePath", REG_EXPAND_SZ, binaryPath);
    if (rc == 0) rc = setText(key, "DisplayName", REG_SZ, displayName ? displayName : name);
    if (rc == 0) rc = setText(key, "ObjectName", REG_SZ, account ? account : "LocalSystem");
    if (rc == 0 && !deps.empty()) rc = setText(key, "DependOnService", REG_MULTI_SZ, deps);
    RegCloseKey(key);
    if (rc != 0) {
        svc::RemoveRecord(root, name);
        return failNull<ScHandleObject>(static_cast<u32>(rc));
    }
    if (tagId) *tagId = 0;
    auto* h = new ScHandleObject;
    h->root = root;
    h->name = name;
    h->access = access;
    SetLastError(0);
    return h;
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* name, u32 access) {
    if (!isManager(manager)) return failNull<ScHandleObject>(winerr::INVALID_HANDLE);
    if (!svc::ValidServiceName(name)) return failNull<ScHandleObject>(winerr::SERVICE_DOES_NOT_EXIST);
    // The handle keeps the name as InstalledName returns it, not as the caller spelt it.
    std::string installed = svc::InstalledName(manager->root, name);
    if (installed.empty() || removeIfMarkedAndStopped(manager->root, installed))
        return failNull<ScHandleObject>(winerr::SERVICE_DOES_NOT_EXIST);
    auto* h = new ScHandleObject;
    h->root = manager->root;
    h->name = installed;
    h->access = access;
    SetLastError(0);
    return h;
}

// Removes the record at once when the service is not running. Otherwise it sets DeleteFlag, and
// the dispatcher removes the record when the service ends. Handles already open stay allocated and
// must still be closed.
bool DeleteService(SC_HANDLE service) {
    if (!isService(service)) return fail(winerr::INVALID_HANDLE);
    std::string installed = svc::InstalledName(service->root, service->name);
    if (installed.empty()) return fail(winerr::SERVICE_DOES_NOT_EXIST);
    // Already marked: if the service has ended meanwhile the record goes now and the caller hears
    // that it does not exist, otherwise that the deletion is pending.
    if (svc::RecordDword(service->root, installed, "DeleteFlag", 0)) {
        if (!removeIfMarkedAndStopped(service->root, installed)) return fail(winerr::SERVICE_MARKED_FOR_DELETE);
        return fail(winerr::SERVICE_DOES_NOT_EXIST);
    }
    std::string folder = svc::RuntimeFolder(service->root, installed, false);
    // Starters hold start.lock: a start that is under way finishes before we decide.
    int startLock = ::open((folder + "/start.lock").c_str(), O_RDWR | O_CLOEXEC);
    // Negative for a service that was never started, as only StartServiceA creates the file; the
    // lock is then skipped.
    if (startLock >= 0) ::flock(startLock, LOCK_EX);
    bool running = svc::RunLockHeld(folder);
    if (running) {
        HKEY services = nullptr, key = nullptr;
        i32 rc = openServicesKey(service->root, &services);
        if (rc == 0) rc = RegOpenKeyExA(services, installed.c_str(), 0, KEY_ALL_ACCESS, &key);
        if (rc == 0) rc = setDword(key, "DeleteFlag", 1);
        if (key) RegCloseKey(key);
        if (services) RegCloseKey(services);
        if (rc != 0) {
            if (startLock >= 0) ::close(startLock);
            return fail(static_cast<u32>(rc));
        }
        // The service may have ended between the look at its run lock and the mark, after
        // its own look at the mark: then the record goes here.
        removeIfMarkedAndStopped(service->root, installed);
        if (startLock >= 0) ::close(startLock);
        SetLastError(0);
        return true;
    }
    if (startLock >= 0) ::close(startLock);
    svc::RecordsLock lock(service->root);
    svc::RemoveRecord(service->root, installed);
    SetLastError(0);
    return true;
}

// Checks the record and the program, then starts under start.lock. Success means the dispatcher
// has connected, not that the service is RUNNING; callers have to query for that.
bool StartServiceA(SC_HANDLE service, u32 argc, const char** args) {
    if (!isService(service)) return fail(winerr::INVALID_HANDLE);
    if (argc && !args) return fail(winerr::INVALID_PARAMETER);
    const std::string& root = service->root;
    std::string name = svc::InstalledName(root, service->name);
    if (name.empty()) return fail(winerr::SERVICE_DOES_NOT_EXIST);
    if (svc::RecordDword(root, name, "DeleteFlag", 0)) return fail(winerr::SERVICE_MARKED_FOR_DELETE);
    if (svc::RecordDword(root, name, "Start", SERVICE_DEMAND_START) == SERVICE_DISABLED)
        return fail(winerr::SERVICE_DISABLED);
    std::string imagePath;
    if (!readText(root, name, "ImagePath", imagePath)) return fail(winerr::FILE_NOT_FOUND);
    std::string program = programOf(imagePath);
    if (program.empty()) return fail(winerr::FILE_NOT_FOUND);
    if (::access(program.c_str(), X_OK) != 0) return fail(errno == EACCES ? winerr::ACCESS_DENIED : winerr::FILE_NOT_FOUND);

    std::string folder = svc::RuntimeFolder(root, name, true);
    // Lets one starter in at a time. It is held until launch returns, so after a successful start
    // the next starter finds the run lock taken, and the argument file of one start is not
    // overwritten by another.
    int startLock = ::open((folder + "/start.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (startLock < 0) return fail(ErrnoToWinError(errno));
    while (::flock(startLock, LOCK_EX) != 0 && errno == EINTR) {
    }
    // A service that has reported STOPPED is only a moment away from ending: let it go.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(STOPPING_GRACE_MS);
    while (svc::RunLockHeld(folder)) {
        SERVICE_STATUS s;
        i32 pid = 0;
        bool damaged = false;
        bool stopping = svc::ReadStatus(folder, s, pid, damaged) && s.dwCurrentState == SERVICE_STOPPED;
        // Any state other than STOPPED fails at once; a stopping process is looked at every 10 ms
        // until the deadline.
        if (!stopping || std::chrono::steady_clock::now() >= deadline) {
            ::close(startLock);
            return fail(winerr::SERVICE_ALREADY_RUNNING);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<std::string> argList;
    // A null entry becomes "" so that the later arguments keep their positions.
    for (u32 i = 0; i < argc; ++i) argList.push_back(args[i] ? args[i] : "");
    // Written before the launch because the dispatcher takes the arguments before it answers the
    // handshake.
    u32 err = svc::WriteStartArgs(folder, argList);
    if (err == 0) err = launch(root, name, program);
    ::close(startLock);
    if (err != 0) return fail(err);
    SetLastError(0);
    return true;
}

// Sends one control over the service's socket and waits for its handler to return. *status is also
// filled in on several failures, such as a stopped service or a refused control, so a caller can
// see why.
bool ControlService(SC_HANDLE service, u32 control, SERVICE_STATUS* status) {
    if (!isService(service)) return fail(winerr::INVALID_HANDLE);
    if (!status) return fail(winerr::INVALID_PARAMETER);
    std::string folder = svc::RuntimeFolder(service->root, service->name, false);
    if (!svc::RunLockHeld(folder)) {
        *status = stoppedStatus(0);
        return fail(winerr::SERVICE_NOT_ACTIVE);
    }
    std::string path = svc::ControlSocketPath(folder);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The same limit as in listenOn, leaving room for the terminator.
    if (path.size() >= sizeof addr.sun_path) return fail(winerr::INVALID_PARAMETER);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(ErrnoToWinError(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int err = errno;
        ::close(fd);
        // Not listening: the service has just stopped, or is going.
        if (err != ENOENT && err != ECONNREFUSED) return fail(ErrnoToWinError(err));
        // ENOENT means the socket file is absent, ECONNREFUSED that nobody listens on it. A
        // service that is still active cannot take the control now; otherwise it has stopped since
        // the run lock was looked at.
        return fail(stillActive(folder, *status) ? winerr::SERVICE_CANNOT_ACCEPT_CTRL : winerr::SERVICE_NOT_ACTIVE);
    }
    // Must match what answer reads and writes: two words out, eight back.
    u32 request[2] = {CONTROL_MAGIC, control};
    u32 reply[8] = {};
    bool ok = svc::SendAll(fd, request, sizeof request, CONTROL_TIMEOUT_MS) &&
              svc::ReceiveAll(fd, reply, sizeof reply, CONTROL_TIMEOUT_MS);
    ::close(fd);
    // No complete reply: a service that is still there counts as timed out, one that ended during
    // the exchange as not active.
    if (!ok) return fail(stillActive(folder, *status) ? winerr::SERVICE_REQUEST_TIMEOUT : winerr::SERVICE_NOT_ACTIVE);
    // Copied before the result is checked, so a refused control still reports the current state.
    status->dwServiceType = reply[1];
    status->dwCurrentState = reply[2];
    status->dwControlsAccepted = reply[3];
    status->dwWin32ExitCode = reply[4];
    status->dwServiceSpecificExitCode = reply[5];
    status->dwCheckPoint = reply[6];
    status->dwWaitHint = reply[7];
    if (reply[0] != 0) return fail(reply[0]);
    SetLastError(0);
    return true;
}

// Works from the run lock and the status file without the socket, so it also answers while the
// service's handler is busy.
bool QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
    if (!isService(service)) return fail(winerr::INVALID_HANDLE);
    if (!status) return fail(winerr::INVALID_PARAMETER);
    bool running = false;
    if (!currentStatus(svc::RuntimeFolder(service->root, service->name, false), *status, running))
        return fail(winerr::BADDB);
    SetLastError(0);
    return true;
}

i32 ServiceProcessId(SC_HANDLE service) {
    if (!isService(service)) return 0;
    const std::string folder = svc::RuntimeFolder(service->root, service->name, false);
    // The file outlasts its process and the system may reuse the number, so the pid is only given
    // while the run lock is held.
    if (!svc::RunLockHeld(folder)) return 0;
    SERVICE_STATUS s;
    i32 pid = 0;
    bool damaged = false;
    return svc::ReadStatus(folder, s, pid, damaged) ? pid : 0;
}

// Frees only the handle; the service and its record are not touched. The handle must not be used
// afterwards.
bool CloseServiceHandle(SC_HANDLE handle) {
    if (!handle) return fail(winerr::INVALID_HANDLE);
    delete handle;
    return true;
}

// Only the running program itself can be asked for, so module must be null. Returns the length
// without the terminator, or 0 on failure.
u32 GetModuleFileNameA(void* module, char* fileName, u32 size) {
    if (module || !fileName || size == 0) {
        SetLastError(winerr::INVALID_PARAMETER);
        return 0;
    }
    char path[4096];
    // readlink adds no terminator, hence the spare byte.
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n < 0) {
        SetLastErrorFromErrno();
        return 0;
    }
    // A path of 10 characters needs size 11. With size 10 the first 9 are copied, a NUL follows
    // and 10 is returned, so a result equal to size means it was cut.
    if (static_cast<u32>(n) >= size) {
        std::memcpy(fileName, path, size - 1);
        fileName[size - 1] = '\0';
        SetLastError(winerr::INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(fileName, path, static_cast<std::size_t>(n));
    fileName[n] = '\0';
    SetLastError(0);
    return static_cast<u32>(n);
}

// Names the file launch appends to, provided the current state root is the one the service was
// started in.
std::string ServiceOutputPath(const char* serviceName) {
    return StateRoot() + "/log/" + outputFileName(serviceName ? serviceName : "");
}

}  // namespace wxos
