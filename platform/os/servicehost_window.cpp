/*
 * Gives a process one window whose mailbox is a Unix datagram socket, lets other processes find it
 * and post to it, and logs message boxes. Creation takes the procedure from a registered class,
 * binds the socket, publishes the window's globals and then hooks the stop signals. After that
 * GetMessage turns each received packet into a Message and DispatchMessage passes it to the
 * procedure, until PostQuitMessage makes the next GetMessage remove the endpoint. A searching
 * process scans the windows folder and keeps its own number for each path it finds, so such a
 * handle means nothing in another process.
 */
#include "platform/os/servicehost_window.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/os/last_error.h"
#include "platform/os/servicehost_files.h"
#include "platform/os/state_root.h"

namespace wxos::svchost {

namespace {

constexpr u32 kWmCreate = 1, kWmDestroy = 2;
constexpr u32 ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr u32 ERROR_CANNOT_FIND_WND_CLASS = 1407;
constexpr u32 ERROR_CLASS_ALREADY_EXISTS = 1410;
constexpr u64 kOwnWindow = 1;

struct Packet {
    u32 message;
    u32 zero;
    u64 wParam;
    i64 lParam;
};
// The struct travels as raw bytes, so 4 + 4 + 8 + 8 must come to 24 without padding; GetMessage
// drops packets of another size.
static_assert(sizeof(Packet) == 24);

std::mutex gLock;
std::map<std::string, WindowProcedure> gClasses;
std::map<u64, std::string> gFound;  // window handles of FindWindow -> endpoint path
// Starts well above kOwnWindow, so a found handle can never be mistaken for the process's own
// window.
u64 gNextFound = 1000;

// The window of this process.
WindowProcedure gProc = nullptr;
std::string gPath;
int gFd = -1;
bool gQuit = false;
// Filled in advance so that the handler needs nothing but sendto, with no string work or
// allocation.
sockaddr_un gAddr;  // read by the signal handler

// Changes ASCII letters only, whatever the locale; bytes of multi-byte characters pass through
// untouched.
std::string Lower(const std::string& s) {
    std::string r = s;
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return r;
}

// Windows of several processes may share class and title; each endpoint carries its pid.
std::string EndpointPrefix(const std::string& cls, const std::string& title) {
    // The closing '#' ends the title, so a search for title "a" does not also match an endpoint
    // with title "ab".
    return FileNameOf(cls) + "#" + FileNameOf(title) + "#";
}

std::string EndpointPath(const std::string& cls, const std::string& title, bool create) {
    return StatePath("windows", create) + "/" + EndpointPrefix(cls, title) + std::to_string(::getpid());
}

bool FillAddr(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // One byte stays free for the terminating zero that memset left: with Linux's 108-byte
    // sun_path, 107 characters fit and 108 do not.
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    return true;
}

bool SendTo(const std::string& path, const Packet& p) {
    sockaddr_un addr;
    if (!FillAddr(path, addr)) return false;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A full receive queue makes the call fail at once instead of holding up the poster.
    bool ok = ::sendto(fd, &p, sizeof p, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr), sizeof addr) ==
              static_cast<ssize_t>(sizeof p);
    ::close(fd);
    return ok;
}

bool Alive(const std::string& path) {
    sockaddr_un addr;
    if (!FillAddr(path, addr)) return false;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Connecting a datagram socket sends nothing to the owner. It fails for a socket file whose
    // process has died, because no socket is bound there any more.
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

extern "C" void PostDestroyOnSignal(int) {
    // The signal may land between a failed call and the check of its errno, so the value must
    // survive the handler.
    int saved = errno;
    if (gFd >= 0) {
        // The window posts to itself, so the procedure sees the stop in the message loop and never
        // runs in signal context.
        Packet p{kWmDestroy, 0, 0, 0};
        ::sendto(gFd, &p, sizeof p, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&gAddr), sizeof gAddr);
    }
    errno = saved;
}

std::string Escape(const std::string& s) {
    std::string r;
    for (char c : s) {
        switch (c) {
            case '\n': r += "\\n"; break;
            case '\r': r += "\\r"; break;
            case '\t': r += "\\t"; break;
            // Doubling the backslash keeps a real line break (\n in the log) distinct from a
            // backslash and an n in the text (\\n).
            case '\\': r += "\\\\"; break;
            default: r += c;
        }
    }
    return r;
}

}  // namespace

bool RegisterWindowClass(const std::string& className, WindowProcedure procedure) {
    std::lock_guard<std::mutex> g(gLock);
    // An existing entry stays as it was: the first procedure registered for a name wins, whatever
    // the case of the second.
    if (!gClasses.emplace(Lower(className), procedure).second) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return false;
    }
    return true;
}

u64 CreateWindowEndpoint(const std::string& className, const std::string& title) {
    WindowProcedure proc = nullptr;
    {
        std::lock_guard<std::mutex> g(gLock);
        auto it = gClasses.find(Lower(className));
        if (it == gClasses.end()) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return 0;
        }
        proc = it->second;
        if (gFd >= 0) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
    }
    const std::string path = EndpointPath(className, title, true);
    sockaddr_un addr;
    if (!FillAddr(path, addr)) {
        SetLastError(winerr::INVALID_PARAMETER);
        return 0;
    }
    ::unlink(path.c_str());  // a stale endpoint of a process that died with this pid
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        SetLastErrorFromErrno();
        if (fd >= 0) ::close(fd);
        return 0;
    }
    ::chmod(path.c_str(), 0600);
    {
        std::lock_guard<std::mutex> g(gLock);
        gProc = proc;
        gPath = path;
        gAddr = addr;
        gQuit = false;
        // Set last, since a descriptor of 0 or more means that the window exists and its path and
        // address can be used.
        gFd = fd;
    }
    struct sigaction sa {};
    sa.sa_handler = PostDestroyOnSignal;
    sigemptyset(&sa.sa_mask);
    // A recv interrupted by the signal is resumed and then returns the packet the handler has just
    // posted.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    // Runs with gLock released, because the procedure may call PostMessage or FindWindow, which
    // take it. Its result is not looked at.
    proc(kOwnWindow, kWmCreate, 0, 0);
    return kOwnWindow;
}

bool GetMessage(Message& message) {
    for (;;) {
        // The flag is checked before recv, so quitting takes effect on the call after the
        // procedure returns, and packets still in the socket are dropped.
        if (gQuit || gFd < 0) {
            message = Message{0, 0x12, 0, 0};
            // The endpoint goes with the loop: nothing can be posted to it any more.
            if (gFd >= 0) {
                ::signal(SIGTERM, SIG_DFL);
                ::signal(SIGINT, SIG_DFL);
                // The default signal actions are back before the descriptor is closed, so the
                // handler cannot send on a closed or reused one.
                std::lock_guard<std::mutex> g(gLock);
                ::unlink(gPath.c_str());
                ::close(gFd);
                gFd = -1;
            }
            return false;
        }
        Packet p{};
        ssize_t n = ::recv(gFd, &p, sizeof p, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof p)) continue;  // not one of ours
        message = Message{kOwnWindow, p.message, p.wParam, p.lParam};
        return true;
    }
}

void DispatchMessage(const Message& message) {
    if (gProc != nullptr) gProc(message.window, message.message, message.wParam, message.lParam);
}

void PostQuitMessage(int) { gQuit = true; }

u64 FindWindow(const std::string& className, const std::string& title) {
    const std::string dir = StatePath("windows");
    const std::string prefix = EndpointPrefix(className, title);
    std::string path;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
            const std::string candidate = dir + "/" + e->d_name;
            // Endpoints left by dead processes are passed over but stay in the folder.
            if (Alive(candidate)) {
                path = candidate;
                break;
            }
        }
        ::closedir(d);
    }
    if (path.empty()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    std::lock_guard<std::mutex> g(gLock);
    // The path ends in the pid, so equality means this process's own window, and the caller gets
    // the same handle that creation returned.
    if (path == gPath && gFd >= 0) return kOwnWindow;
    u64 h = gNextFound++;
    gFound[h] = path;
    return h;
}

bool PostMessage(u64 window, u32 message, u64 wParam, i64 lParam) {
    std::string path;
    {
        std::lock_guard<std::mutex> g(gLock);
        if (window == kOwnWindow) {
            // An empty path stands for "no such window", both here and for an unknown handle, and
            // leads to the common error below.
            path = gFd >= 0 ? gPath : "";
        } else {
            auto it = gFound.find(window);
            if (it != gFound.end()) path = it->second;
        }
    }
    if (path.empty() || !SendTo(path, Packet{message, 0, wParam, lParam})) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    return true;
}

void LogMessageBox(const std::string& text, const std::string& title, u32 flags) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    std::fflush(stderr);
    const std::string path = StatePath("log", true) + "/msgbox.log";
    char head[64];
    std::snprintf(head, sizeof head, "%ld\t", static_cast<long>(::getpid()));
    char flagText[16];
    std::snprintf(flagText, sizeof flagText, "%X", flags);
    // The line is built whole and written by one call under an exclusive lock, so lines of several
    // processes do not mix. Closing the file releases the lock.
    const std::string line = head + Escape(title) + "\t" + flagText + "\t" + Escape(text) + "\n";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ::flock(fd, LOCK_EX);
    ssize_t ignored = ::write(fd, line.data(), line.size());
    (void)ignored;
    ::close(fd);
}

}  // namespace wxos::svchost
