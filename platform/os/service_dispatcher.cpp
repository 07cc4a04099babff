// The service side of the service manager: the dispatcher that a service program's main
// thread runs, its control socket, and the status it publishes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/last_error.h"
#include "platform/os/service_manager.h"
#include "platform/os/service_runtime.h"
#include "platform/os/state_root.h"

namespace wxos {

// Carries no data: the address of g_statusHandle is the whole handle, and SetServiceStatus
// compares against it.
struct ServiceStatusHandleObject {};

namespace {

// The peer is served on the polling thread, so this limits how long a silent caller can hold up
// each transfer.
constexpr int PEER_TIMEOUT_MS = 2000;

// Lives on the stack of StartServiceCtrlDispatcherA and is reached by the other entry points
// through g_dispatcher. Once the service thread runs, lock guards status, handler, stopped and
// shutdownPending; root, name, folder and the wake pipe are no longer changed by then.
struct Dispatcher {
    std::mutex lock;
    std::string root;
    std::string name;
    std::string folder;
    SERVICE_STATUS status;
    LPHANDLER_FUNCTION handler = nullptr;
    // Goes from false to true once. After that SetServiceStatus and deliver refuse, and the
    // polling loop ends.
    bool stopped = false;
    // Set by SIGTERM and kept until the service accepts a shutdown; several signals before that
    // merge into one request.
    bool shutdownPending = false;
    int wake[2] = {-1, -1};
};

std::atomic<Dispatcher*> g_dispatcher{nullptr};
ServiceStatusHandleObject g_statusHandle;
// The signal handler has no other way to find its pipe; -1 means there is none.
std::atomic<int> g_signalWrite{-1};

// Runs in signal context, so it only writes a byte for the polling loop to act on. errno is put
// back because the interrupted code may be about to read it. If the pipe is full the byte is lost
// without harm: the unread ones already wake the loop.
void onTerminate(int) {
    int saved = errno;
    int fd = g_signalWrite.load();
    if (fd >= 0) {
        char c = 'T';
        if (::write(fd, &c, 1) < 0) {
        }
    }
    errno = saved;
}

// A failed write on a full pipe needs no handling, since the bytes waiting there already make poll
// return.
void wake(Dispatcher& d) {
    char c = 'w';
    if (::write(d.wake[1], &c, 1) < 0) {
    }
}

// Needs a non-blocking descriptor: the loop ends when read fails on the empty pipe, where a
// blocking one would hang the dispatcher.
void drain(int fd) {
    char buf[64];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
}

bool fail(u32 code) {
    SetLastError(code);
    return false;
}

// An unknown control maps to 0, which matches no accepted bit, so deliver refuses it unless it is
// in the user range.
u32 acceptBitOf(u32 control) {
    switch (control) {
        case SERVICE_CONTROL_STOP: return SERVICE_ACCEPT_STOP;
        case SERVICE_CONTROL_SHUTDOWN: return SERVICE_ACCEPT_SHUTDOWN;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE: return SERVICE_ACCEPT_PAUSE_CONTINUE;
        default: return 0;
    }
}

// Decides whether the control may go to the handler now, and calls it (on this thread, as
// the controls of a service are always delivered). 0 or the error for the caller.
u32 deliver(Dispatcher& d, u32 control) {
    LPHANDLER_FUNCTION handler = nullptr;
    {
        // The guard ends before the handler is called. Handlers normally call SetServiceStatus,
        // which takes the same non-recursive mutex and would deadlock.
        std::lock_guard<std::mutex> guard(d.lock);
        if (d.stopped) return winerr::SERVICE_NOT_ACTIVE;
        handler = d.handler;
        u32 state = d.status.dwCurrentState;
        // Interrogation skips the state and acceptance checks, so it also works while the service
        // is starting or stopping.
        if (control != SERVICE_CONTROL_INTERROGATE) {
            if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) return winerr::SERVICE_CANNOT_ACCEPT_CTRL;
            // Controls 128 to 255 need no accept bit: 200 reaches the handler of a running service
            // even when dwControlsAccepted is 0, but is still refused in a pending state.
            bool user = control >= 128 && control <= 255;
            if (!user && !(d.status.dwControlsAccepted & acceptBitOf(control))) return winerr::INVALID_SERVICE_CONTROL;
        }
        // Interrogation succeeds without a handler because answer sends the stored status in any
        // case.
        if (!handler) return control == SERVICE_CONTROL_INTERROGATE ? 0 : winerr::INVALID_SERVICE_CONTROL;
    }
    handler(control);
    return 0;
}

void answer(Dispatcher& d, int listenFd) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ucred peer{};
    socklen_t len = sizeof peer;
    // As the service manager's access rights would: only root or the service's own user.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || (peer.uid != 0 && peer.uid != ::geteuid())) {
        ::close(fd);
        return;
    }
    // Two raw u32, the magic number and the control, as ControlService sends them; both ends are
    // on one machine, so byte order is no concern.
    u32 request[2] = {};
    if (!svc::ReceiveAll(fd, request, sizeof request, PEER_TIMEOUT_MS) || request[0] != CONTROL_MAGIC) {
        ::close(fd);
        return;
    }
    // Must come before the status is copied, so that the reply shows what the handler has just
    // set.
    u32 result = deliver(d, request[1]);
    u32 reply[8];
    {
        std::lock_guard<std::mutex> guard(d.lock);
        const SERVICE_STATUS& s = d.status;
        // The order is shared with ControlService, which reads the result from index 0 and the
        // status from 1 to 7; change both together.
        u32 fields[8] = {result, s.dwServiceType, s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode,
                         s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint};
        std::memcpy(reply, fields, sizeof reply);
    }
    svc::SendAll(fd, reply, sizeof reply, PEER_TIMEOUT_MS);
    ::close(fd);
}

// Turns a SIGTERM into a shutdown control. It is tried on each pass of the polling loop, and
// SetServiceStatus wakes that loop, so a request that came during start is looked at again as soon
// as the service reports a new state.
void deliverPendingShutdown(Dispatcher& d) {
    {
        std::lock_guard<std::mutex> guard(d.lock);
        if (!d.shutdownPending || d.stopped) return;
        if (d.status.dwCurrentState == SERVICE_START_PENDING || !(d.status.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN))
            return;  // kept until the service can take it
        d.shutdownPending = false;
    }
    // Called outside the guarded block because deliver takes the lock itself.
    deliver(d, SERVICE_CONTROL_SHUTDOWN);
}

int listenOn(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The comparison keeps room for the terminating NUL: with the 108 bytes of sun_path on Linux,
    // 107 characters is the longest path.
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());  // left by a process that died; we hold the run lock
    // Non-blocking so that accept4 returns at once if the caller has gone between poll and accept;
    // otherwise the loop would hang there.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // The mode is narrowed before listen, so no connection can be made while the socket file has
    // wider rights.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
        ::listen(fd, 16) != 0) {
        // close may change errno, which the caller turns into its Windows error.
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

}  // namespace

// Blocks until the service has stopped. It claims the run lock, opens the control socket,
// publishes START_PENDING and tells the starter, then runs ServiceMain on a second thread while
// this one polls for controls, wake-ups and SIGTERM. Only the first table entry is used. The two
// environment variables are set by launch; a program started in another way gets
// FAILED_SERVICE_CONTROLLER_CONNECT.
bool StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table) {
    const char* nameVar = std::getenv("WENDRAX_SERVICE_NAME");
    const char* handshakeVar = std::getenv("WENDRAX_SERVICE_HANDSHAKE_FD");
    if (!nameVar || !handshakeVar) return fail(winerr::FAILED_SERVICE_CONTROLLER_CONNECT);
    if (!table || !table[0].lpServiceProc) return fail(winerr::INVALID_PARAMETER);
    if (g_dispatcher.load()) return fail(winerr::SERVICE_ALREADY_RUNNING);
    Dispatcher d;
    d.name = nameVar;
    int handshake = std::atoi(handshakeVar);
    // Programs the service starts must not take themselves for services.
    ::unsetenv("WENDRAX_SERVICE_NAME");
    ::unsetenv("WENDRAX_SERVICE_HANDSHAKE_FD");
    if (!svc::ValidServiceName(d.name.c_str())) return fail(winerr::FAILED_SERVICE_CONTROLLER_CONNECT);
    d.root = StateRoot();
    d.folder = svc::RuntimeFolder(d.root, d.name, true);

    // Held until the service has ended; RunLockHeld on the caller side is how others tell that it
    // runs. It must be taken before listenOn, which unlinks the socket path and would otherwise
    // cut off a live service.
    int runLock = svc::TakeRunLock(d.folder);
    if (runLock < 0) {
        ::close(handshake);
        return fail(errno == EAGAIN ? winerr::SERVICE_ALREADY_RUNNING : ErrnoToWinError(errno));
    }
    std::vector<std::string> args = svc::TakeStartArgs(d.folder);
    std::string socketPath = svc::ControlSocketPath(d.folder);
    int listenFd = listenOn(socketPath);
    if (listenFd < 0 || ::pipe2(d.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        u32 err = ErrnoToWinError(errno);
        if (listenFd >= 0) ::close(listenFd);
        ::close(runLock);
        ::close(handshake);
        return fail(err);
    }
    d.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    d.status.dwCurrentState = SERVICE_START_PENDING;
    // Written before the handshake, so a caller that queries right after StartServiceA finds a
    // status from this run instead of an earlier one.
    svc::WriteStatus(d.folder, d.status, static_cast<i32>(::getpid()));
    g_dispatcher.store(&d);

    int signalPipe[2];
    bool haveSignals = ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) == 0;
    struct sigaction oldTerm {};
    if (haveSignals) {
        // Stored before the handler is installed, so the first SIGTERM already finds the pipe.
        g_signalWrite.store(signalPipe[1]);
        struct sigaction sa {};
        sa.sa_handler = onTerminate;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &sa, &oldTerm);
    }

    // Ends the wait in launch. The socket is listening by now, so a control sent straight after
    // StartServiceA can connect.
    char connected = '1';
    if (::write(handshake, &connected, 1) != 1) {
    }
    ::close(handshake);

    // The list must be complete before pointers into it are taken, since growth would move the
    // strings. Entry 0 is the service name, and the count passed on leaves out the closing null.
    std::vector<std::string> argStore;
    argStore.push_back(d.name);
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    LPSERVICE_MAIN_FUNCTIONA serviceMain = table[0].lpServiceProc;
    // Captures the locals by reference, so the join below has to come before any of them goes
    // away.
    std::thread serviceThread([&] {
        serviceMain(static_cast<u32>(argStore.size()), argv.data());
        std::lock_guard<std::mutex> guard(d.lock);
        if (!d.stopped) {
            // ServiceMain gave up without saying so: the service is gone all the same.
            d.status.dwCurrentState = SERVICE_STOPPED;
            d.status.dwControlsAccepted = 0;
            d.status.dwWin32ExitCode = winerr::PROCESS_ABORTED;
            svc::WriteStatus(d.folder, d.status, static_cast<i32>(::getpid()));
            d.stopped = true;
        }
        wake(d);
    });

    while (true) {
        // poll ignores an entry with descriptor -1 and leaves its revents 0, so the loop also
        // works without the signal pipe.
        pollfd fds[3] = {{listenFd, POLLIN, 0}, {d.wake[0], POLLIN, 0}, {haveSignals ? signalPipe[0] : -1, POLLIN, 0}};
        int n = ::poll(fds, 3, -1);
        if (n < 0) {
            // SA_RESTART does not restart poll, so a SIGTERM arrives here first; its byte is in
            // the pipe and the next poll returns at once.
            if (errno == EINTR) continue;
            break;  // cannot wait any more: wind down as if stopped
        }
        if (fds[2].revents & POLLIN) {
            drain(signalPipe[0]);
            std::lock_guard<std::mutex> guard(d.lock);
            d.shutdownPending = true;
        }
        // Drained before stopped is read: a change made after this point leaves a new byte, so the
        // next poll cannot sleep through it.
        if (fds[1].revents & POLLIN) drain(d.wake[0]);
        {
            std::lock_guard<std::mutex> guard(d.lock);
            if (d.stopped) break;
        }
        deliverPendingShutdown(d);
        if (fds[0].revents & POLLIN) answer(d, listenFd);
    }
    // ServiceMain may still be running after it reported STOPPED. The run lock stays held until it
    // returns, which is why StartServiceA allows a grace period.
    serviceThread.join();

    ::close(listenFd);
    ::unlink(socketPath.c_str());
    // The old action comes back before the pipe is closed, so that later signals do not go to a
    // closed descriptor.
    if (haveSignals) {
        ::sigaction(SIGTERM, &oldTerm, nullptr);
        g_signalWrite.store(-1);
        ::close(signalPipe[0]);
        ::close(signalPipe[1]);
    }
    g_dispatcher.store(nullptr);
    ::close(d.wake[0]);
    ::close(d.wake[1]);
    // A delete asked for while the service ran happens now that it has stopped. The run
    // lock goes first: a delete that marks the record after this look finds the lock free
    // and removes the record itself, so one of the two always does.
    ::close(runLock);
    {
        svc::RecordsLock lock(d.root);
        svc::RemoveIfMarkedAndStopped(d.root, d.name);
    }
    SetLastError(0);
    return true;
}

// The name is ignored, as there is one service per process. A second call replaces the handler,
// and the handle returned is the same each time.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char*, LPHANDLER_FUNCTION handler) {
    Dispatcher* d = g_dispatcher.load();
    if (!d) {
        SetLastError(winerr::FAILED_SERVICE_CONTROLLER_CONNECT);
        return nullptr;
    }
    if (!handler) {
        SetLastError(winerr::INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(d->lock);
    d->handler = handler;
    SetLastError(0);
    return &g_statusHandle;
}

bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) {
    Dispatcher* d = g_dispatcher.load();
    if (handle != &g_statusHandle || !d) return fail(winerr::INVALID_HANDLE);
    if (!status || status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED)
        return fail(winerr::INVALID_PARAMETER);
    std::lock_guard<std::mutex> guard(d->lock);
    if (d->stopped) return fail(winerr::SERVICE_NOT_ACTIVE);
    d->status = *status;
    // Written under the lock, so the file receives the states in the same order as d->status.
    u32 err = svc::WriteStatus(d->folder, d->status, static_cast<i32>(::getpid()));
    // Set even when the write failed: the dispatcher must still wind down, and the caller gets the
    // error afterwards.
    if (status->dwCurrentState == SERVICE_STOPPED) d->stopped = true;
    wake(*d);
    if (err != 0) return fail(err);
    SetLastError(0);
    return true;
}

}  // namespace wxos
