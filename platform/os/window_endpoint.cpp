// Hidden windows, their per-thread message queues and their endpoints (layout in
// window_endpoint.h).
#include "platform/os/window_endpoint.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os/last_error.h"
#include "platform/os/nocase.h"
#include "platform/os/registry_values.h"
#include "platform/os/state_root.h"

namespace wxos {
namespace {

constexpr const char* INFO_HEADER = "wendrax-window 1";
constexpr int PEER_TIMEOUT_MS = 1000;

// One thread's messages. The thread and its windows share ownership, so another thread holding a
// window can still push after the owner has ended. The lock guards the messages and the quit
// fields; wake does not change after construction.
struct Queue {
    std::mutex lock;
    std::deque<MSG> messages;
    bool quit = false;
    i32 quitCode = 0;
    int wake = -1;  // eventfd, readable while something was queued
    Queue() { wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
    ~Queue() {
        if (wake >= 0) ::close(wake);
    }
    void push(const MSG& m) {
        {
            std::lock_guard<std::mutex> guard(lock);
            messages.push_back(m);
        }
        // The eventfd adds up: three pushes before the loop wakes are read back as 3 in one go,
        // and the loop then takes the messages one by one. A failed write on a full counter loses
        // nothing, as the descriptor is readable already.
        u64 one = 1;
        if (::write(wake, &one, sizeof one) < 0) {
        }
    }
};

struct Window {
    HWND handle = 0;
    std::string className;
    std::string title;
    WNDPROC proc = nullptr;
    std::shared_ptr<Queue> queue;
    // -1 while there is no endpoint; the message loop leaves such a window out of its poll.
    int listenFd = -1;
    int infoFd = -1;  // holds the liveness lock
    std::string infoPath;
    std::string socketPath;
};

// The lock covers both maps and nextId. Window procedures are called with it released, because
// they may call back into functions that take it.
struct Windows {
    std::mutex lock;
    std::map<std::string, WNDPROC> classes;  // by lower-case name
    std::map<HWND, std::shared_ptr<Window>> windows;
    u32 nextId = 1;
};

// Never destroyed: windows may be used by threads that outlive main.
Windows& state() {
    static auto* w = new Windows;
    return *w;
}

// Created on first use, whether by a window, by GetMessageA or by PostQuitMessage, so a quit asked
// for before the loop starts is not lost.
thread_local std::shared_ptr<Queue> t_queue;

std::shared_ptr<Queue> myQueue() {
    if (!t_queue) t_queue = std::make_shared<Queue>();
    return t_queue;
}

// SIGTERM / SIGINT -> WM_DESTROY of one window. The thread that maps them blocks both, and so
// does every thread it starts afterwards: they stay pending and are read from g_signalFd by
// the window's message loop, so no work happens in a handler and no thread can sit on one
// undelivered. A thread that existed before and still takes them runs onTerminate, whose
// byte on the pipe the loop treats the same way.
int g_signalPipe[2] = {-1, -1};
int g_signalFd = -1;
std::atomic<HWND> g_signalTarget{0};

void onTerminate(int) {
    int saved = errno;
    char c = 'T';
    // The pipe does not block. If it is full, the byte is dropped, but those already in it wake
    // the loop just the same.
    if (g_signalPipe[1] >= 0 && ::write(g_signalPipe[1], &c, 1) < 0) {
    }
    errno = saved;
}

std::string lowered(const char* s) {
    std::string out;
    for (; s && *s; ++s) out += nocase::lower(*s);
    return out;
}

std::string windowsFolder(bool create) { return StatePath("windows", create); }

// A handle holds the pid in the upper half and the window's number in the lower, so it names an
// endpoint without a search. Pid 412 and number 3 give 1769526525955, and endpointBase turns that
// back into "412.3".
u32 pidOf(HWND w) { return static_cast<u32>(w >> 32); }

std::string endpointBase(const std::string& folder, HWND w) {
    return folder + "/" + std::to_string(pidOf(w)) + "." + std::to_string(static_cast<u32>(w));
}

// Asks whether a write lock could be placed on byte 0; the kernel sets l_type to F_UNLCK when
// nothing stands in the way. These locks belong to the open file, not the process. That lets a
// process see its own windows as alive through a fresh descriptor, and closing that descriptor
// does not drop the window's lock.
bool lockHeld(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    return ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

// Succeeds only with all n bytes: a stream may deliver them in pieces, and an end of stream before
// the last one is a failure. The time limit applies to each wait for data, not to the whole
// record.
bool readAllBounded(int fd, void* data, std::size_t n) {
    char* p = static_cast<char*>(data);
    while (n > 0) {
        pollfd pfd{fd, POLLIN, 0};
        int r = ::poll(&pfd, 1, PEER_TIMEOUT_MS);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t got = ::read(fd, p, n);
        if (got <= 0) {
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            return false;
        }
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// Takes the posts waiting on a window's socket into its queue.
void acceptPosts(const Window& w) {
    while (true) {
        // The listening socket does not block, so the loop ends once no connection is waiting.
        int fd = ::accept4(w.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        ucred peer{};
        socklen_t len = sizeof peer;
        u8 record[24];
        // The kernel supplies the peer's identity. Posts are taken from root and from the user
        // this process runs as; others are closed unread.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 &&
            (peer.uid == 0 || peer.uid == ::geteuid()) && readAllBounded(fd, record, sizeof record)) {
            u32 magic;
            MSG m;
            // Bytes 0-3 hold the magic, 4-7 the message, 8-15 wParam and 16-23 lParam, as
            // postRemote packs them. Host byte order will do, since both ends are on one machine.
            std::memcpy(&magic, record, 4);
            std::memcpy(&m.message, record + 4, 4);
            std::memcpy(&m.wParam, record + 8, 8);
            std::memcpy(&m.lParam, record + 16, 8);
            // The target follows from the socket the post came in on; the record carries no
            // handle.
            m.hwnd = w.handle;
            if (magic == WINDOW_POST_MAGIC) w.queue->push(m);
        }
        ::close(fd);
    }
}

// Also cleans up after a publish that stopped halfway: descriptors still at -1 are skipped, and
// removing a file that is not there does no harm.
void removeEndpoint(Window& w) {
    if (w.listenFd >= 0) ::close(w.listenFd);
    ::unlink(w.socketPath.c_str());
    ::unlink(w.infoPath.c_str());
    if (w.infoFd >= 0) ::close(w.infoFd);
    w.listenFd = w.infoFd = -1;
}

// Publishes the window: socket first, then the info file that makes it findable.
bool publish(Window& w) {
    std::string folder = windowsFolder(true);
    std::string base = endpointBase(folder, w.handle);
    w.socketPath = base + ".sock";
    w.infoPath = base + ".info";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (w.socketPath.size() >= sizeof addr.sun_path) {
        SetLastError(winerr::INVALID_PARAMETER);
        return false;
    }
    std::memcpy(addr.sun_path, w.socketPath.c_str(), w.socketPath.size() + 1);
    ::unlink(w.socketPath.c_str());  // a process with our pid that died
    w.listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The mode is set before listen, so no connection is accepted while the socket file still has
    // its default permissions.
    if (w.listenFd < 0 || ::bind(w.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(w.socketPath.c_str(), 0600) != 0 || ::listen(w.listenFd, 16) != 0) {
        SetLastErrorFromErrno();
        removeEndpoint(w);
        return false;
    }
    std::string text = std::string(INFO_HEADER) + "\n" + registry::EscapeBytes(w.className) + "\n" +
                       registry::EscapeBytes(w.title) + "\n";
    // The file is written and locked under a name FindWindowA does not look at, then renamed.
    // Under its final name from the start, a search could find it unlocked, take its process for
    // dead and delete it. The lock belongs to the open file and so survives the rename.
    std::string temp = w.infoPath + ".tmp";
    w.infoFd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    if (w.infoFd < 0 || ::write(w.infoFd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::fcntl(w.infoFd, F_OFD_SETLK, &fl) != 0 || ::rename(temp.c_str(), w.infoPath.c_str()) != 0) {
        SetLastErrorFromErrno();
        ::unlink(temp.c_str());
        removeEndpoint(w);
        return false;
    }
    return true;
}

// The returned pointer keeps the Window alive after the lock is released, even if its own
// procedure destroys it during the call.
std::shared_ptr<Window> localWindow(HWND w) {
    Windows& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.windows.find(w);
    return it == s.windows.end() ? nullptr : it->second;
}

bool postRemote(HWND w, u32 message, u64 wParam, i64 lParam) {
    // The folder is not created here: without it there is no window to post to, and the connect
    // fails.
    std::string path = endpointBase(windowsFolder(false), w) + ".sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        SetLastError(winerr::INVALID_WINDOW_HANDLE);
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    u8 record[24];
    u32 magic = WINDOW_POST_MAGIC;
    std::memcpy(record, &magic, 4);
    std::memcpy(record + 4, &message, 4);
    std::memcpy(record + 8, &wParam, 8);
    std::memcpy(record + 16, &lParam, 8);
    // True means the record was handed to the socket, not that the window has handled it.
    // MSG_NOSIGNAL turns a peer that has gone away into an error instead of a SIGPIPE that would
    // end this process.
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::send(fd, record, sizeof record, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof record);
    ::close(fd);
    if (!ok) SetLastError(winerr::INVALID_WINDOW_HANDLE);
    return ok;
}

}  // namespace

bool RegisterClassA(const WNDCLASSA* windowClass) {
    if (!windowClass || !windowClass->lpfnWndProc || !windowClass->lpszClassName || !*windowClass->lpszClassName) {
        SetLastError(winerr::INVALID_PARAMETER);
        return false;
    }
    Windows& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.classes.emplace(lowered(windowClass->lpszClassName), windowClass->lpfnWndProc).second) {
        SetLastError(winerr::CLASS_ALREADY_EXISTS);
        return false;
    }
    return true;
}

HWND CreateWindowA(const char* className, const char* title) {
    if (!className) {
        SetLastError(winerr::INVALID_PARAMETER);
        return 0;
    }
    auto w = std::make_shared<Window>();
    {
        Windows& s = state();
        std::lock_guard<std::mutex> guard(s.lock);
        auto cls = s.classes.find(lowered(className));
        if (cls == s.classes.end()) {
            SetLastError(winerr::CLASS_DOES_NOT_EXIST);
            return 0;
        }
        w->proc = cls->second;
        w->handle = (static_cast<u64>(static_cast<u32>(::getpid())) << 32) | s.nextId++;
        w->className = className;
        w->title = title ? title : "";
        // Ties the window to the calling thread: only a GetMessageA loop on this thread will
        // deliver its messages.
        w->queue = myQueue();
        // Entered before WM_CREATE runs, so the procedure can already post to the handle it is
        // given.
        s.windows[w->handle] = w;
    }
    // The endpoint comes first: a window that cannot be reached must not have run its
    // WM_CREATE (which starts a program's work). Posts that arrive before the owner's loop
    // runs wait in the socket.
    if (!publish(*w)) {
        Windows& s = state();
        std::lock_guard<std::mutex> guard(s.lock);
        s.windows.erase(w->handle);
        return 0;
    }
    // A result of -1 refuses the window. It is taken back without a WM_DESTROY, and the caller
    // gets 0.
    if (w->proc(w->handle, WM_CREATE, 0, 0) == -1) {
        {
            Windows& s = state();
            std::lock_guard<std::mutex> guard(s.lock);
            s.windows.erase(w->handle);
        }
        removeEndpoint(*w);
        SetLastError(winerr::INVALID_WINDOW_HANDLE);
        return 0;
    }
    return w->handle;
}

bool DestroyWindow(HWND window) {
    std::shared_ptr<Window> w = localWindow(window);
    if (!w) {
        SetLastError(winerr::INVALID_WINDOW_HANDLE);
        return false;
    }
    // The window is still in the map during this call, so the procedure can go on using its
    // handle. It runs on the thread that called DestroyWindow.
    w->proc(window, WM_DESTROY, 0, 0);
    {
        Windows& s = state();
        std::lock_guard<std::mutex> guard(s.lock);
        s.windows.erase(window);
    }
    if (g_signalTarget.load() == window) g_signalTarget.store(0);
    removeEndpoint(*w);
    return true;
}

// A null class or title matches any. With several matches the first in directory order wins, which
// is no particular order.
HWND FindWindowA(const char* className, const char* title) {
    std::string folder = windowsFolder(false);
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        SetLastError(winerr::INVALID_WINDOW_HANDLE);
        return 0;
    }
    HWND found = 0;
    while (dirent* e = ::readdir(dir)) {
        std::string file = e->d_name;
        constexpr std::size_t SUFFIX = 5;  // ".info"
        if (file.size() <= SUFFIX || file.compare(file.size() - SUFFIX, SUFFIX, ".info") != 0) continue;
        unsigned pid = 0, id = 0;
        char tail = 0;
        // The last character is read separately to prove that the whole name matched: "412.3.info"
        // gives 412, 3 and 'o', while a name that departs from the pattern yields fewer than three
        // values.
        if (std::sscanf(file.c_str(), "%u.%u.inf%c", &pid, &id, &tail) != 3 || tail != 'o') continue;
        std::string path = folder + "/" + file;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buf[2048];
        ssize_t n = ::read(fd, buf, sizeof buf - 1);
        // Asked through the descriptor just read, so text and lock state belong to the same file
        // even if the name is replaced meanwhile.
        bool alive = lockHeld(fd);
        ::close(fd);
        if (!alive) {  // its process is gone
            ::unlink(path.c_str());
            ::unlink((path.substr(0, path.size() - SUFFIX) + ".sock").c_str());
            continue;
        }
        if (n <= 0) continue;
        buf[n] = '\0';
        std::string text(buf, static_cast<std::size_t>(n));
        // All three line ends must be there, and a missing one carries npos through to l3. For
        // "wendrax-window 1", "svc" and "main" they lie at 16, 20 and 25, so the class is 3 bytes
        // from 17 and the title 4 bytes from 21.
        std::size_t l1 = text.find('\n'), l2 = l1 == std::string::npos ? l1 : text.find('\n', l1 + 1);
        std::size_t l3 = l2 == std::string::npos ? l2 : text.find('\n', l2 + 1);
        if (l3 == std::string::npos || text.substr(0, l1) != INFO_HEADER) continue;
        std::string cls, ttl;
        if (!registry::UnescapeBytes(text.substr(l1 + 1, l2 - l1 - 1), cls) ||
            !registry::UnescapeBytes(text.substr(l2 + 1, l3 - l2 - 1), ttl))
            continue;
        if (className && !nocase::equal(cls.c_str(), className)) continue;
        if (title && !nocase::equal(ttl.c_str(), title)) continue;
        found = (static_cast<u64>(pid) << 32) | id;
        break;
    }
    ::closedir(dir);
    if (!found) SetLastError(winerr::INVALID_WINDOW_HANDLE);
    return found;
}

bool PostMessageA(HWND window, u32 message, u64 wParam, i64 lParam) {
    if (!window) {
        SetLastError(winerr::INVALID_WINDOW_HANDLE);
        return false;
    }
    // A window of this process is reached through its queue directly, which works from any of its
    // threads and needs no socket.
    if (pidOf(window) == static_cast<u32>(::getpid())) {
        std::shared_ptr<Window> w = localWindow(window);
        if (!w) {
            SetLastError(winerr::INVALID_WINDOW_HANDLE);
            return false;
        }
        w->queue->push(MSG{window, message, wParam, lParam});
        return true;
    }
    return postRemote(window, message, wParam, lParam);
}

i32 GetMessageA(MSG* msg, HWND filter, u32 filterMin, u32 filterMax) {
    // Filters are not supported and are refused. Callers must tell -1 from 1, as a loop that only
    // tests for nonzero would go on after an error.
    if (!msg || filter || filterMin || filterMax) {
        SetLastError(winerr::INVALID_PARAMETER);
        return -1;
    }
    std::shared_ptr<Queue> q = myQueue();
    while (true) {
        {
            std::lock_guard<std::mutex> guard(q->lock);
            // Messages go before the quit flag, so everything queued is delivered before WM_QUIT.
            if (!q->messages.empty()) {
                *msg = q->messages.front();
                q->messages.pop_front();
                return 1;
            }
            if (q->quit) {
                // Cleared on delivery: WM_QUIT is reported once per request, and a later call
                // waits for messages again.
                q->quit = false;
                *msg = MSG{0, WM_QUIT, static_cast<u64>(static_cast<i64>(q->quitCode)), 0};
                return 0;
            }
        }
        // Collected anew in each round, since windows come and go. The copies keep the windows
        // alive during the poll, which must not hold the lock while it sleeps.
        std::vector<std::shared_ptr<Window>> mine;
        {
            Windows& s = state();
            std::lock_guard<std::mutex> guard(s.lock);
            for (auto& [h, w] : s.windows)
                if (w->queue == q && w->listenFd >= 0) mine.push_back(w);
        }
        HWND target = g_signalTarget.load();
        bool signals = target && localWindow(target) && localWindow(target)->queue == q;
        std::vector<pollfd> fds;
        fds.push_back({q->wake, POLLIN, 0});
        // poll ignores negative descriptors and reports no events for them. The slots therefore
        // stay fixed: 0 wake, 1 pipe, 2 signalfd, and windows from 3 on.
        fds.push_back({signals ? g_signalPipe[0] : -1, POLLIN, 0});
        fds.push_back({signals ? g_signalFd : -1, POLLIN, 0});
        for (auto& w : mine) fds.push_back({w->listenFd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            SetLastErrorFromErrno();
            return -1;
        }
        // Reading resets the counter before the queue is checked again at the top. A push after
        // this read makes the descriptor readable once more, so no wake-up is lost.
        if (fds[0].revents & POLLIN) {
            u64 n;
            if (::read(q->wake, &n, sizeof n) < 0) {
            }
        }
        if ((fds[1].revents & POLLIN) || (fds[2].revents & POLLIN)) {
            char buf[16];
            // Both sources are emptied, so several signals arriving together become one
            // WM_DESTROY. Neither descriptor blocks, which is what ends these loops.
            while (::read(g_signalPipe[0], buf, sizeof buf) > 0) {
            }
            signalfd_siginfo info[4];
            while (::read(g_signalFd, info, sizeof info) > 0) {
            }
            q->push(MSG{target, WM_DESTROY, 0, 0});
        }
        for (std::size_t i = 0; i < mine.size(); ++i)
            if (fds[i + 3].revents & POLLIN) acceptPosts(*mine[i]);
    }
}

bool TranslateMessage(const MSG*) { return false; }

LRESULT DispatchMessageA(const MSG* msg) {
    if (!msg) return 0;
    std::shared_ptr<Window> w = localWindow(msg->hwnd);
    // The window may have been destroyed after the message was queued; such a message is dropped
    // with result 0.
    if (!w) return 0;
    return w->proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

void PostQuitMessage(i32 exitCode) {
    std::shared_ptr<Queue> q = myQueue();
    {
        std::lock_guard<std::mutex> guard(q->lock);
        // Kept as a flag rather than a message, so it cannot overtake queued messages. A second
        // call before delivery replaces the exit code. It concerns the calling thread's loop only.
        q->quit = true;
        q->quitCode = exitCode;
    }
    u64 one = 1;
    if (::write(q->wake, &one, sizeof one) < 0) {
    }
}

LRESULT DefWindowProcA(HWND, u32, u64, i64) { return 0; }

bool MapTerminationSignalsToWindow(HWND window) {
    if (!localWindow(window)) {
        SetLastError(winerr::INVALID_WINDOW_HANDLE);
        return false;
    }
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    static std::once_flag once;
    bool ok = true;
    // Pipe, signalfd and handlers exist once per process; later calls only block the signals in
    // their own thread and change the target.
    std::call_once(once, [&] {
        if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            ok = false;
            return;
        }
        g_signalFd = ::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
        if (g_signalFd < 0) {
            ok = false;
            return;
        }
        struct sigaction sa {};
        sa.sa_handler = onTerminate;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &sa, nullptr);
        ::sigaction(SIGINT, &sa, nullptr);
    });
    // The descriptors are tested as well as ok, because a later call skips the setup and learns of
    // an earlier failure only from a -1 left there.
    if (!ok || g_signalPipe[0] < 0 || g_signalFd < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    // A program the service manager starts from here gets the mask cleared again.
    ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    // There is one target at a time: mapping another window takes the signals away from the
    // previous one.
    g_signalTarget.store(window);
    // Wake the owner's loop, so it starts watching the signal pipe.
    std::shared_ptr<Window> w = localWindow(window);
    if (w) {
        u64 one = 1;
        if (::write(w->queue->wake, &one, sizeof one) < 0) {
        }
    }
    return true;
}

}  // namespace wxos
