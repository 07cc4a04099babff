/*
 * Starts, queries and controls services from a calling process, and runs the service's own side
 * inside the started program. Start writes the arguments and a pending status, launches the
 * program through a double fork and waits until the status file carries the new process id. That
 * process gets there through RunDispatcher, which takes run.lock, opens the control socket and
 * publishes its status before it starts the service's main function. Control then talks to the
 * dispatcher's poll loop, while Query needs just the status file and the state of run.lock. Within
 * the service process, the dispatcher, the handler and the main function share one ServiceSide
 * under its mutex.
 */
#include "platform/os/servicehost_scm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/os/last_error.h"
#include "platform/os/nocase.h"
#include "platform/os/registry.h"
#include "platform/os/servicehost_files.h"
#include "platform/os/state_root.h"

namespace wxos::svchost {

namespace {

constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";
constexpr const char* kServiceEnv = "WENDRAX_SERVICE_NAME";
constexpr u32 kStopped = 1, kStartPending = 2;
constexpr u32 ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr u32 ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr u32 ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr u32 ERROR_PROCESS_ABORTED = 1067;
constexpr int kStartWaitMs = 30000;

// The file name is in lower case, so spellings of a name that differ in ASCII case share one
// folder and one set of locks.
std::string RunDir(const std::string& name, bool create) {
    return StatePath("services/" + FileNameOf(name), create);
}

std::string RecordKey(const std::string& name) { return std::string(kServicesKey) + "\\" + name; }

u32 OpenRecord(const std::string& name, u32 access, HKEY* key) {
    // A backslash would make the name a path to a nested key, so it is answered like an absent
    // service.
    if (name.empty() || name.find('\\') != std::string::npos) return winerr::SERVICE_DOES_NOT_EXIST;
    i32 rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, RecordKey(name).c_str(), 0, access, key);
    // 2 is the registry's file-not-found error; callers get the service-specific number instead,
    // and other errors pass through.
    if (rc == 2) return winerr::SERVICE_DOES_NOT_EXIST;
    return static_cast<u32>(rc);
}

// Asks for the size first and then for the data. A value of another type counts as absent, and out
// changes only on success.
bool ReadString(HKEY key, const char* value, std::string& out) {
    u32 type = 0, size = 0;
    if (RegQueryValueExA(key, value, nullptr, &type, nullptr, &size) != 0 || type != REG_SZ) return false;
    std::string buf(size, '\0');
    if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<u8*>(buf.data()), &size) != 0) return false;
    // The stored size normally counts the terminating NUL; cutting at the first NUL also copes
    // with a value stored without one.
    buf.resize(strnlen(buf.data(), size));
    out = buf;
    return true;
}

void SetString(HKEY key, const char* value, const std::string& text) {
    RegSetValueExA(key, value, 0, REG_SZ, reinterpret_cast<const u8*>(text.c_str()),
                   static_cast<u32>(text.size() + 1));
}

void SetDword(HKEY key, const char* value, u32 v) {
    RegSetValueExA(key, value, 0, REG_DWORD, reinterpret_cast<const u8*>(&v), 4);
}

// The field order must match ReadStatus. A pending start with no process yet gives "2 0 0 0 0 0
// 0". serviceType is not written, so a status read back has its default of 0x10.
std::string StatusLine(const Status& s, long pid) {
    std::ostringstream o;
    o << s.currentState << ' ' << s.win32ExitCode << ' ' << s.serviceSpecificExitCode << ' ' << s.checkPoint << ' '
      << s.waitHint << ' ' << s.controlsAccepted << ' ' << pid << '\n';
    return o.str();
}

bool ReadStatus(const std::string& dir, Status& s, long& pid) {
    std::string text;
    if (!ReadWholeFile(dir + "/status", text)) return false;
    std::istringstream in(text);
    // Parsed into locals first, so a short or malformed line leaves the caller's status and pid
    // untouched.
    Status r;
    long p = 0;
    if (!(in >> r.currentState >> r.win32ExitCode >> r.serviceSpecificExitCode >> r.checkPoint >> r.waitHint >>
          r.controlsAccepted >> p))
        return false;
    s = r;
    pid = p;
    return true;
}

void FillSockAddr(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
}

bool WriteAll(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The stream ending before n bytes is a failure, as is a receive timeout, which read reports as an
// error other than EINTR.
bool ReadAll(int fd, void* data, size_t n) {
    char* p = static_cast<char*>(data);
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The limit applies to a single read or write that makes no progress, not to the whole exchange.
void SetTimeouts(int fd, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Gone or a zombie: a reaper that does not reap (a bare container init) keeps zombies.
bool ProcessGone(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::string stat;
    if (!ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", stat)) return false;
    // The command name stands in parentheses and may itself contain ')', so the last one is
    // sought. In "12 (a) b) Z 1" the state letter is two places after it.
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// --- state of the service side (one service per process)
struct ServiceSide {
    // Guards the other fields, which the dispatcher thread and the service's threads both use.
    std::mutex lock;
    std::string dir;
    Status status;
    ControlHandlerFunction handler = nullptr;
    bool connected = false;
};

ServiceSide& Side() {
    // Allocated once and not deleted, so a thread still running during process exit does not meet
    // a destroyed mutex.
    static ServiceSide* s = new ServiceSide;
    return *s;
}

// Call with side.lock held. It keeps reports in order on disk, and keeps two threads off the
// temporary file, whose name differs only by process.
void WriteOwnStatus(ServiceSide& side) {
    ReplaceFile(side.dir + "/status", StatusLine(side.status, static_cast<long>(::getpid())));
}

bool Accepts(const Status& s, u32 control) {
    if (control == 4) return true;  // interrogate
    // Control 1 is stop and needs bit 1 of the accepted mask; control 5 is shutdown and needs bit
    // 4. A mask of 5 accepts both, and a mask of 0 leaves just interrogate.
    if (control == 1) return (s.controlsAccepted & 1) != 0;
    if (control == 5) return (s.controlsAccepted & 4) != 0;
    return false;
}

// Runs one control for the dispatcher; the result and the status that follows.
u32 RunControl(u32 control, Status& after) {
    ServiceSide& side = Side();
    ControlHandlerFunction h = nullptr;
    u32 result = 0;
    {
        std::lock_guard<std::mutex> g(side.lock);
        if (!Accepts(side.status, control) || side.handler == nullptr) result = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
        // The handler is copied out and called without the lock, because a handler that calls
        // ReportStatus takes the same non-recursive mutex and would deadlock.
        h = side.handler;
    }
    if (result == 0) h(control);
    // Locked again to pick up what the handler reported; for a refused control this is simply the
    // current status.
    std::lock_guard<std::mutex> g(side.lock);
    after = side.status;
    return result;
}

// Runs on the dispatcher thread and serves one connection to its end, so controls run one after
// another.
void ServeControlConnection(int listenFd) {
    int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    // Without a limit, a peer that connects and sends nothing would hold up the dispatcher loop
    // and later controls.
    SetTimeouts(c, 5);
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || (cred.uid != 0 && cred.uid != ::getuid())) {
        ::close(c);
        return;
    }
    u32 control = 0;
    if (ReadAll(c, &control, 4)) {
        Status after;
        // Control unpacks these words by index, so both sides must keep the same order. They
        // travel in host byte order, as both ends are on one machine.
        u32 reply[8];
        reply[0] = RunControl(control, after);
        reply[1] = after.serviceType;
        reply[2] = after.currentState;
        reply[3] = after.controlsAccepted;
        reply[4] = after.win32ExitCode;
        reply[5] = after.serviceSpecificExitCode;
        reply[6] = after.checkPoint;
        reply[7] = after.waitHint;
        WriteAll(c, reply, sizeof reply);
    }
    ::close(c);
}

}  // namespace

u32 CreateRecord(const std::string& name, const std::string& displayName, u32 type, u32 startType,
                 u32 errorControl, const std::string& imagePath, const std::string& dependencies) {
    if (name.empty() || name.find('\\') != std::string::npos || name.find('/') != std::string::npos)
        return winerr::INVALID_PARAMETER;
    HKEY key = nullptr;
    // Any failure to open leads on to the create call, which then reports its own error if the
    // store cannot be used.
    if (OpenRecord(name, KEY_READ, &key) == 0) {
        RegCloseKey(key);
        return winerr::SERVICE_EXISTS;
    }
    u32 disposition = 0;
    i32 rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, RecordKey(name).c_str(), 0, KEY_ALL_ACCESS, &key, &disposition);
    if (rc != 0) return static_cast<u32>(rc);
    SetString(key, "ImagePath", imagePath);
    SetString(key, "DisplayName", displayName);
    SetDword(key, "Type", type);
    SetDword(key, "Start", startType);
    SetDword(key, "ErrorControl", errorControl);
    SetString(key, "ObjectName", "LocalSystem");
    if (!dependencies.empty()) SetString(key, "DependOnService", dependencies);
    RegCloseKey(key);
    return 0;
}

u32 RecordExists(const std::string& name) {
    HKEY key = nullptr;
    u32 rc = OpenRecord(name, KEY_READ, &key);
    if (rc == 0) RegCloseKey(key);
    return rc;
}

u32 DeleteRecord(const std::string& name) {
    u32 rc = RecordExists(name);
    if (rc != 0) return rc;
    HKEY services = nullptr;
    // The tree is deleted by name relative to its parent, so the parent key is opened here and not
    // the record itself. The run-time folder is left in place.
    i32 r = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_ALL_ACCESS, &services);
    if (r != 0) return static_cast<u32>(r);
    r = RegDeleteTreeA(services, name.c_str());
    RegCloseKey(services);
    return static_cast<u32>(r);
}

u32 Query(const std::string& name, Status* status) {
    u32 rc = RecordExists(name);
    if (rc != 0) return rc;
    const std::string dir = RunDir(name, false);
    Status s;
    long pid = 0;
    // A missing or unreadable status file, as for a service that has not been started yet, reads
    // as the default status, which is stopped with exit code 0.
    if (!ReadStatus(dir, s, pid)) s = Status{};
    if (s.currentState != kStopped && !FileLockHeld(dir + "/run.lock")) {
        // The process is gone without reporting its stop.
        s = Status{};
        s.win32ExitCode = ERROR_PROCESS_ABORTED;
    }
    *status = s;
    return 0;
}

u32 Start(const std::string& name, const std::vector<std::string>& arguments) {
    HKEY key = nullptr;
    u32 rc = OpenRecord(name, KEY_READ, &key);
    if (rc != 0) return rc;
    std::string image;
    bool haveImage = ReadString(key, "ImagePath", image);
    RegCloseKey(key);
    if (!haveImage || image.empty()) return winerr::FILE_NOT_FOUND;

    const std::string dir = RunDir(name, true);
    int startFd = ::open((dir + "/start.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (startFd < 0) return ErrnoToWinError(errno);
    ::flock(startFd, LOCK_EX);
    // Closing the descriptor drops the flock on every return path below. It is held through the
    // wait for the program, so a second caller blocks until this start has an outcome.
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); }
    } unlock{startFd};

    // Tested under start.lock; tested before it, two callers could both find the service stopped
    // and both launch it.
    if (FileLockHeld(dir + "/run.lock")) return winerr::SERVICE_ALREADY_RUNNING;
    std::string args;
    // The arguments "a" and "bc" become the five bytes a NUL b c NUL. An empty argument is kept as
    // a lone NUL.
    for (const std::string& a : arguments) args += a + '\0';
    Status pending;
    pending.currentState = kStartPending;
    // Pid 0 replaces the pid of an earlier run, so the wait below cannot match an old status
    // should the system hand out the same process id again.
    if (!ReplaceFile(dir + "/args", args) || !ReplaceFile(dir + "/status", StatusLine(pending, 0)))
        return ErrnoToWinError(errno);

    char rootBuf[PATH_MAX];
    // Resolved to an absolute path where possible, so that a relative root still holds for a
    // service that changes its working directory.
    const std::string root = ::realpath(StateRoot().c_str(), rootBuf) != nullptr ? rootBuf : StateRoot();
    const std::string logPath = dir + "/output.log";

    int pipefd[2];
    // Close-on-exec is what signals success: a working exec closes the last write end and the
    // parent reads end of file, while a failed one sends an 'E' record first.
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return ErrnoToWinError(errno);
    // Small enough for a pipe to write in one piece, so records from the two child processes
    // cannot mix.
    struct Record {
        char tag;
        int value;
    };
    pid_t child = ::fork();
    if (child < 0) {
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        return ErrnoToWinError(errno);
    }
    if (child == 0) {
        // Detached: a session of its own, reparented once the intermediate child exits.
        ::close(pipefd[0]);
        ::setsid();
        pid_t grand = ::fork();
        if (grand != 0) {
            // The parent cannot learn the grandchild's id from its own fork, so the intermediate
            // child passes it on. A failed fork sends -1, which the parent rejects.
            Record r{'P', static_cast<int>(grand)};
            WriteAll(pipefd[1], &r, sizeof r);
            ::_exit(grand > 0 ? 0 : 1);
        }
        // Blocked and ignored signals survive exec, so the program would otherwise inherit the
        // caller's settings.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) ::signal(sig, SIG_DFL);
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (in >= 0) ::dup2(in, 0);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
        ::setenv("WENDRAX_ROOT", root.c_str(), 1);
        ::setenv(kServiceEnv, name.c_str(), 1);
        ::execl(image.c_str(), image.c_str(), static_cast<char*>(nullptr));
        Record r{'E', errno};
        WriteAll(pipefd[1], &r, sizeof r);
        ::_exit(127);
    }
    ::close(pipefd[1]);
    pid_t grand = -1;
    int execError = 0;
    Record r{};
    // Ends once both child processes have closed their write ends. The 'P' and 'E' records may
    // come in either order.
    while (ReadAll(pipefd[0], &r, sizeof r)) {
        if (r.tag == 'P') grand = r.value;
        if (r.tag == 'E') execError = r.value;
    }
    ::close(pipefd[0]);
    int ws = 0;
    // Reaps the intermediate child, which exits right after its report and would otherwise stay a
    // zombie of the caller.
    while (::waitpid(child, &ws, 0) < 0 && errno == EINTR) {
    }
    if (grand <= 0 || execError != 0) {
        Status stopped;
        stopped.win32ExitCode = execError != 0 ? ErrnoToWinError(execError) : winerr::NOT_ENOUGH_MEMORY;
        // Overwrites the pending status written above, so a failed launch leaves a stopped service
        // with the reason as its exit code.
        ReplaceFile(dir + "/status", StatusLine(stopped, 0));
        return stopped.win32ExitCode;
    }
    // Wait until the program has connected as the service.
    for (int waited = 0; waited < kStartWaitMs; waited += 10) {
        Status s;
        long pid = 0;
        // The match shows that the dispatcher of this very process wrote the status. The state
        // itself is not examined, so a service that has already finished again counts as started.
        if (ReadStatus(dir, s, pid) && pid == grand) return 0;
        if (ProcessGone(grand)) break;
        ::usleep(10000);
    }
    // One more look, because the process may have connected and exited between the last read and
    // the check that it was gone.
    Status s;
    long pid = 0;
    if (ReadStatus(dir, s, pid) && pid == grand) return 0;
    return ERROR_SERVICE_REQUEST_TIMEOUT;
}

u32 Control(const std::string& name, u32 control, Status* status) {
    u32 rc = RecordExists(name);
    if (rc != 0) return rc;
    const std::string dir = RunDir(name, false);
    if (!FileLockHeld(dir + "/run.lock")) return winerr::SERVICE_NOT_ACTIVE;
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0) return ErrnoToWinError(errno);
    sockaddr_un addr;
    FillSockAddr(dir + "/control.sock", addr);
    // The dispatcher takes run.lock before its socket listens, so a failed connect despite a held
    // lock is also reported as not active.
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(c);
        return winerr::SERVICE_NOT_ACTIVE;
    }
    // The reply comes after the service's handler has returned, so this wait has to cover the
    // handler's running time.
    SetTimeouts(c, 30);
    u32 reply[8] = {};
    bool ok = WriteAll(c, &control, 4) && ReadAll(c, reply, sizeof reply);
    ::close(c);
    if (!ok) return ERROR_SERVICE_REQUEST_TIMEOUT;
    // Filled in for a refused control too, so the caller sees the state that led to the refusal.
    if (status != nullptr) {
        status->serviceType = reply[1];
        status->currentState = reply[2];
        status->controlsAccepted = reply[3];
        status->win32ExitCode = reply[4];
        status->serviceSpecificExitCode = reply[5];
        status->checkPoint = reply[6];
        status->waitHint = reply[7];
    }
    return reply[0];
}

bool RegisterHandler(const std::string& name, ControlHandlerFunction handler) {
    ServiceSide& side = Side();
    std::lock_guard<std::mutex> g(side.lock);
    (void)name;
    // The flag is set before the service's main function starts and cleared after it returns, so
    // registering works only in between.
    if (!side.connected) {
        SetLastError(winerr::SERVICE_DOES_NOT_EXIST);
        return false;
    }
    side.handler = handler;
    return true;
}

bool ReportStatus(const Status& status) {
    ServiceSide& side = Side();
    std::lock_guard<std::mutex> g(side.lock);
    if (!side.connected) {
        SetLastError(winerr::INVALID_HANDLE);
        return false;
    }
    side.status = status;
    WriteOwnStatus(side);
    return true;
}

bool RunDispatcher(const std::string& name, ServiceMainFunction main) {
    const char* env = std::getenv(kServiceEnv);
    // A program started by hand lacks the variable and gets 1063 before any file of the service is
    // touched.
    if (env == nullptr || !nocase::equal(env, name.c_str())) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return false;
    }
    ::unsetenv(kServiceEnv);  // programs this service starts are not this service
    ServiceSide& side = Side();
    const std::string dir = RunDir(name, true);
    // Must come before the arguments and the socket are touched: it stops a second process from
    // unlinking the socket of the running service.
    int runFd = TakeFileLock(dir + "/run.lock");
    if (runFd < 0) {
        SetLastError(winerr::SERVICE_ALREADY_RUNNING);
        return false;
    }
    std::string argText;
    ReadWholeFile(dir + "/args", argText);
    // Element 0 is the service name, as in a Windows service main. Stored text of a NUL b c NUL
    // gives the name, "a" and "bc", so argc is 3.
    std::vector<std::string> args{name};
    for (size_t pos = 0; pos < argText.size();) {
        size_t end = argText.find('\0', pos);
        if (end == std::string::npos) end = argText.size();
        args.push_back(argText.substr(pos, end - pos));
        pos = end + 1;
    }

    const std::string sockPath = dir + "/control.sock";
    int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr;
    // A killed service leaves its socket file behind and bind would fail on it, hence the unlink
    // next. Holding run.lock means no live service uses that path.
    FillSockAddr(sockPath, addr);
    ::unlink(sockPath.c_str());
    if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(sockPath.c_str(), 0600) != 0 || ::listen(listenFd, 8) != 0) {
        // Taken before the closes, which may change errno.
        u32 err = ErrnoToWinError(errno);
        if (listenFd >= 0) ::close(listenFd);
        ::close(runFd);
        SetLastError(err);
        return false;
    }

    // SIGTERM and SIGINT become SHUTDOWN, taken on this thread through a signalfd; the
    // mask is set before the service thread exists so every thread inherits it.
    sigset_t stopSignals, oldMask;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, &oldMask);
    int sigFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        wake[0] = wake[1] = -1;
    }

    {
        // Done before the service thread exists, so its main function can register and report at
        // once. The status written here carries this process's id, which is what Start waits for.
        std::lock_guard<std::mutex> g(side.lock);
        side.dir = dir;
        side.connected = true;
        side.status = Status{};
        side.status.currentState = kStartPending;
        WriteOwnStatus(side);
    }

    std::vector<char*> argv;
    // The pointers refer to the strings in args, which must stay unchanged until the thread is
    // joined.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::thread serviceThread([&] {
        main(static_cast<int>(args.size()), argv.data());
        char b = 1;
        // Wakes the poll below, which has no timeout, once the main function has returned.
        if (wake[1] >= 0) WriteAll(wake[1], &b, 1);
    });

    for (;;) {
        pollfd fds[3] = {{listenFd, POLLIN, 0}, {sigFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        int n = ::poll(fds, 3, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Looked at first, so a control or signal that arrives together with the end of the main
        // function is not passed to the handler.
        if (fds[2].revents != 0) break;
        if (fds[1].revents != 0) {
            signalfd_siginfo info;
            if (::read(sigFd, &info, sizeof info) > 0) {
                // A signal has nobody waiting for an answer, so the status is dropped. If the
                // service does not accept shutdown, the signal is used up without effect.
                Status after;
                RunControl(5, after);  // shutdown
            }
        }
        if (fds[0].revents != 0) ServeControlConnection(listenFd);
    }
    // The thread uses args, argv and the wake pipe, so it must have ended before they go away.
    serviceThread.join();

    {
        std::lock_guard<std::mutex> g(side.lock);
        // A main function that returns without reporting STOPPED is recorded as stopped with 1067.
        // This is written while run.lock is still held, so the final status is on disk before
        // another start can begin.
        if (side.status.currentState != kStopped) {
            side.status = Status{};
            side.status.win32ExitCode = ERROR_PROCESS_ABORTED;
            WriteOwnStatus(side);
        }
        side.connected = false;
        side.handler = nullptr;
    }
    ::close(listenFd);
    ::unlink(sockPath.c_str());
    if (sigFd >= 0) ::close(sigFd);
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::close(runFd);
    return true;
}

}  // namespace wxos::svchost
