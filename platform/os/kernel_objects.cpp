// Mutexes and events over object files, FIFOs and file locks (layout in kernel_objects.h);
// unnamed ones, which no other process can see, are plain in-process state under a mutex.
#include "platform/os/kernel_objects.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/last_error.h"
#include "platform/os/state_root.h"

namespace wxos {

enum class ObjectKind : char { MUTEX = 'M', AUTO_EVENT = 'A', MANUAL_EVENT = 'N' };

namespace {

// One thread blocked in a wait on unnamed events. It is listed with every event it waits
// for; a SetEvent wakes it and it looks again. A wait that also covers named events sleeps
// in poll() on their FIFOs, so it is woken through an eventfd instead.
struct Waiter {
    std::mutex lock;
    std::condition_variable cv;
    bool woken = false;
    int wakeFd = -1;

    void wake() {
        if (wakeFd >= 0) {
            u64 one = 1;
            if (::write(wakeFd, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
            }
            return;
        }
        std::lock_guard<std::mutex> g(lock);
        woken = true;
        cv.notify_one();
    }
};

}  // namespace

struct KernelObject {
    ObjectKind kind = ObjectKind::MUTEX;
    bool named = false;
    std::string path;  // object file of a named object
    int objectFd = -1;
    int readFd = -1;   // named events: the FIFO, readable while signalled
    int writeFd = -1;  // named events: where a signal is written (the FIFO itself)

    std::mutex lock;  // unnamed events: the state and waiters below; mutexes: the fields below
    std::condition_variable released;
    bool busy = false;  // some thread of this process owns (or is acquiring) the mutex
    std::thread::id owner;
    u32 count = 0;

    bool signalled = false;         // unnamed events
    std::vector<Waiter*> waiters;   // unnamed events: threads blocked on it, oldest first
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr off_t SIGNAL_LOCK_BYTE = 0;
constexpr off_t OWNER_LOCK_BYTE = 1;
// Every handle holds an OFD read lock on this byte besides its flock, so that a probe can
// see that the object exists with F_OFD_GETLK, taking nothing and racing with nobody.
constexpr off_t EXISTS_LOCK_BYTE = 2;
constexpr off_t OWNER_PID_OFFSET = 4;
constexpr std::size_t HEADER_SIZE = 8;

bool fail(u32 code) {
    SetLastError(code);
    return false;
}

std::string objectsFolder() {
    std::string folder = StateRoot() + "/objects";
    if (::mkdir(folder.c_str(), 0755) == 0) {
        ::chmod(folder.c_str(), 01777);  // every user may add objects; only owners delete
    } else if (errno == ENOENT) {
        StatePath("", true);
        if (::mkdir(folder.c_str(), 0755) == 0) ::chmod(folder.c_str(), 01777);
    }
    return folder;
}

// The object's file name, or "" for a name that cannot be one.
std::string fileNameOf(const char* name) {
    std::string n = name;
    for (const char* prefix : {"Global\\", "Local\\"}) {
        if (n.rfind(prefix, 0) == 0) {
            n.erase(0, std::strlen(prefix));
            break;
        }
    }
    if (n.empty() || n.size() > 260) return "";
    return EscapeFileName(n);
}

// Exclusive hold on the namespace while a handle is made, opened or the last one closed.
class NamespaceGuard {
public:
    explicit NamespaceGuard(const std::string& folder) {
        fd_ = ::open((folder + "/.guard").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            ::fchmod(fd_, 0666);
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~NamespaceGuard() {
        if (fd_ >= 0) ::close(fd_);
    }
    NamespaceGuard(const NamespaceGuard&) = delete;
    NamespaceGuard& operator=(const NamespaceGuard&) = delete;
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

bool byteLock(int fd, off_t byte, bool wait) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    while (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

void byteUnlock(int fd, off_t byte) {
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    ::fcntl(fd, F_OFD_SETLK, &fl);
}

bool isEvent(ObjectKind k) { return k == ObjectKind::AUTO_EVENT || k == ObjectKind::MANUAL_EVENT; }

void closeFds(KernelObject* o) {
    if (o->readFd >= 0) ::close(o->readFd);
    if (o->writeFd >= 0 && o->writeFd != o->readFd) ::close(o->writeFd);
    if (o->objectFd >= 0) ::close(o->objectFd);
    o->readFd = o->writeFd = o->objectFd = -1;
}

bool signalled(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

void drain(int fd) {
    char buf[16];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
}

// Opens (create: or makes) the named object. wanted is the kind asked for; for an existing
// object of another kind the call fails with 6.
HANDLE openNamed(const char* name, ObjectKind wanted, bool create, bool openToAll, bool initialState) {
    std::string file = fileNameOf(name);
    if (file.empty()) {
        SetLastError(winerr::INVALID_PARAMETER);
        return nullptr;
    }
    std::string folder = objectsFolder();
    NamespaceGuard guard(folder);
    if (!guard.ok()) {
        SetLastErrorFromErrno();
        return nullptr;
    }
    std::string path = folder + "/" + file;
    std::string fifo = path + ".fifo";
    mode_t mode = openToAll ? 0666 : 0600;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), mode);
    if (fd < 0) {
        SetLastError(errno == ENOENT ? winerr::FILE_NOT_FOUND : ErrnoToWinError(errno));
        return nullptr;
    }
    bool made = false;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // Nobody holds the object: what is on disk is left from a process that died.
        if (!create) {
            ::unlink(path.c_str());
            ::unlink(fifo.c_str());
            ::close(fd);
            SetLastError(winerr::FILE_NOT_FOUND);
            return nullptr;
        }
        char header[HEADER_SIZE] = {static_cast<char>(wanted)};
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
            SetLastErrorFromErrno();
            ::close(fd);
            return nullptr;
        }
        ::fchmod(fd, mode);
        if (isEvent(wanted)) {
            ::unlink(fifo.c_str());
            if (::mkfifo(fifo.c_str(), mode) != 0) {
                SetLastErrorFromErrno();
                ::close(fd);
                ::unlink(path.c_str());
                return nullptr;
            }
            ::chmod(fifo.c_str(), mode);
        }
        made = true;
    }
    ::flock(fd, LOCK_SH);  // held for the life of the handle: the object exists
    struct flock exists {};
    exists.l_type = F_RDLCK;
    exists.l_whence = SEEK_SET;
    exists.l_start = EXISTS_LOCK_BYTE;
    exists.l_len = 1;
    while (::fcntl(fd, F_OFD_SETLKW, &exists) != 0 && errno == EINTR) {
    }
    char kind = 0;
    if (::pread(fd, &kind, 1, 0) != 1 || kind != static_cast<char>(wanted)) {
        ::close(fd);
        SetLastError(winerr::INVALID_HANDLE);
        return nullptr;
    }
    auto* o = new KernelObject;
    o->kind = wanted;
    o->named = true;
    o->path = path;
    o->objectFd = fd;
    if (isEvent(wanted)) {
        o->readFd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (o->readFd < 0) {
            SetLastError(errno == ENOENT ? winerr::FILE_NOT_FOUND : ErrnoToWinError(errno));
            closeFds(o);
            delete o;
            return nullptr;
        }
        o->writeFd = o->readFd;
        if (made && initialState) {
            char one = 1;
            if (::write(o->writeFd, &one, 1) != 1) {
            }
        }
    }
    SetLastError(made ? 0 : winerr::ALREADY_EXISTS);
    return o;
}

HANDLE makeUnnamed(ObjectKind kind, bool initialState) {
    auto* o = new KernelObject;
    o->kind = kind;
    o->signalled = isEvent(kind) && initialState;
    SetLastError(0);
    return o;
}

// Takes the signal of an unnamed event if it is set (an auto-reset event's is consumed).
// Caller holds e->lock.
bool takeUnnamed(KernelObject* e) {
    if (!e->signalled) return false;
    if (e->kind == ObjectKind::AUTO_EVENT) e->signalled = false;
    return true;
}

// Takes the signal of a named event without blocking.
bool takeNamed(KernelObject* e) {
    if (e->kind == ObjectKind::MANUAL_EVENT) return signalled(e->readFd);
    char b;
    return ::read(e->readFd, &b, 1) == 1;  // consumed: ours; else another waiter was first
}

// Takes w off the unnamed event's list. An auto-reset event still signalled then goes on to
// the next waiter, which the SetEvent may have left asleep because w was woken first.
void unlist(KernelObject* e, Waiter* w) {
    std::lock_guard<std::mutex> g(e->lock);
    for (auto it = e->waiters.begin(); it != e->waiters.end(); ++it) {
        if (*it == w) {
            e->waiters.erase(it);
            break;
        }
    }
    if (e->signalled && e->kind == ObjectKind::AUTO_EVENT && !e->waiters.empty()) e->waiters.front()->wake();
}

int remainingMs(bool infinite, Clock::time_point deadline) {
    if (infinite) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 1000000000 ? 1000000000 : static_cast<int>(left);
}

u32 acquireMutex(KernelObject* m, u32 milliseconds) {
    bool infinite = milliseconds == INFINITE;
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : milliseconds);
    std::unique_lock<std::mutex> lk(m->lock);
    if (m->busy && m->owner == std::this_thread::get_id()) {
        if (m->count == 0xFFFFFFFFu) {
            SetLastError(winerr::INVALID_PARAMETER);
            return WAIT_FAILED;
        }
        ++m->count;
        return WAIT_OBJECT_0;
    }
    if (infinite) {
        m->released.wait(lk, [m] { return !m->busy; });
    } else if (!m->released.wait_until(lk, deadline, [m] { return !m->busy; })) {
        return WAIT_TIMEOUT;
    }
    m->busy = true;
    m->owner = std::this_thread::get_id();
    m->count = 0;
    lk.unlock();
    u32 result = WAIT_OBJECT_0;
    if (m->named) {
        // Other processes: the OFD lock on the owner byte; polled when the wait is bounded.
        bool got = false;
        if (infinite) {
            got = byteLock(m->objectFd, OWNER_LOCK_BYTE, true);
        } else {
            auto pause = std::chrono::milliseconds(1);
            while (!(got = byteLock(m->objectFd, OWNER_LOCK_BYTE, false))) {
                if (errno != EAGAIN && errno != EACCES) break;
                if (Clock::now() >= deadline) break;
                std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
                if (pause < std::chrono::milliseconds(20)) pause *= 2;
            }
        }
        if (!got) {
            bool timedOut = errno == EAGAIN || errno == EACCES || errno == 0;
            u32 err = ErrnoToWinError(errno);
            lk.lock();
            m->busy = false;
            m->owner = std::thread::id();
            m->released.notify_one();
            if (timedOut) return WAIT_TIMEOUT;
            SetLastError(err);
            return WAIT_FAILED;
        }
        i32 previous = 0;
        if (::pread(m->objectFd, &previous, sizeof previous, OWNER_PID_OFFSET) == sizeof previous && previous != 0)
            result = WAIT_ABANDONED;  // the owner's process ended without releasing it
        i32 self = static_cast<i32>(::getpid());
        if (::pwrite(m->objectFd, &self, sizeof self, OWNER_PID_OFFSET) != sizeof self) {
        }
    }
    lk.lock();
    m->count = 1;
    return result;
}

bool releaseMutex(KernelObject* m) {
    std::lock_guard<std::mutex> lk(m->lock);
    if (!m->busy || m->owner != std::this_thread::get_id() || m->count == 0) return fail(winerr::NOT_OWNER);
    if (--m->count > 0) return true;
    if (m->named) {
        i32 none = 0;
        if (::pwrite(m->objectFd, &none, sizeof none, OWNER_PID_OFFSET) != sizeof none) {
        }
        byteUnlock(m->objectFd, OWNER_LOCK_BYTE);
    }
    m->busy = false;
    m->owner = std::thread::id();
    m->released.notify_one();
    return true;
}

// Runs f with a named event's signalling serialised against every other handle of it.
template <typename F>
void withSignalLock(KernelObject* e, F f) {
    byteLock(e->objectFd, SIGNAL_LOCK_BYTE, true);
    f();
    byteUnlock(e->objectFd, SIGNAL_LOCK_BYTE);
}

// Waits for the first of count events (checked, all kinds and checks done). Unnamed events
// list the waiter and wake it; named ones are FIFOs that poll() watches.
u32 waitEvents(u32 count, const HANDLE* objects, u32 milliseconds) {
    bool anyNamed = false, anyUnnamed = false;
    for (u32 i = 0; i < count; ++i) (objects[i]->named ? anyNamed : anyUnnamed) = true;
    bool infinite = milliseconds == INFINITE;
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : milliseconds);
    Waiter w;
    if (anyNamed && anyUnnamed) {
        w.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (w.wakeFd < 0) {
            SetLastErrorFromErrno();
            return WAIT_FAILED;
        }
    }
    pollfd fds[65];
    u32 nfds = 0;
    for (u32 i = 0; i < count; ++i)
        if (objects[i]->named) fds[nfds++] = pollfd{objects[i]->readFd, POLLIN, 0};
    if (w.wakeFd >= 0) fds[nfds++] = pollfd{w.wakeFd, POLLIN, 0};

    u32 listed = 0;  // objects[0..listed) have been looked at once, so the unnamed ones list w
    auto finish = [&](u32 result) {
        for (u32 i = 0; i < listed; ++i)
            if (!objects[i]->named) unlist(objects[i], &w);
        if (w.wakeFd >= 0) ::close(w.wakeFd);
        return result;
    };
    // The unnamed events' locks, each once, in address order: a look holds them all, so no
    // SetEvent falls between the look at one event and the look at the next, and a waiter
    // never takes a later event while an earlier one it has passed is set behind it.
    std::vector<std::mutex*> locks;
    for (u32 i = 0; i < count; ++i)
        if (!objects[i]->named) locks.push_back(&objects[i]->lock);
    std::sort(locks.begin(), locks.end(), std::less<std::mutex*>());
    locks.erase(std::unique(locks.begin(), locks.end()), locks.end());
    for (;;) {
        // Lowest index first; an unnamed event is listed before its state is read, under its
        // lock, so a SetEvent after the look wakes this thread.
        u32 taken = count;
        for (std::mutex* l : locks) l->lock();
        for (u32 i = 0; i < count && taken == count; ++i) {
            KernelObject* e = objects[i];
            if (!e->named && i >= listed) e->waiters.push_back(&w);
            if (i >= listed) listed = i + 1;
            if (e->named ? takeNamed(e) : takeUnnamed(e)) taken = i;
        }
        for (auto l = locks.rbegin(); l != locks.rend(); ++l) (*l)->unlock();
        if (taken < count) return finish(WAIT_OBJECT_0 + taken);
        if (!infinite && Clock::now() >= deadline) return finish(WAIT_TIMEOUT);
        if (nfds == 0) {
            std::unique_lock<std::mutex> lk(w.lock);
            if (infinite) {
                w.cv.wait(lk, [&] { return w.woken; });
            } else {
                w.cv.wait_until(lk, deadline, [&] { return w.woken; });
            }
            w.woken = false;
            continue;
        }
        int n = ::poll(fds, nfds, remainingMs(infinite, deadline));
        if (n < 0 && errno != EINTR) {
            SetLastErrorFromErrno();
            return finish(WAIT_FAILED);
        }
        if (w.wakeFd >= 0) {
            u64 drained;
            if (::read(w.wakeFd, &drained, sizeof drained) < 0) {
            }
        }
    }
}

}  // namespace

HANDLE CreateMutexA(const SECURITY_ATTRIBUTES* attributes, bool initialOwner, const char* name) {
    bool openToAll = attributes && attributes->lpSecurityDescriptor;
    HANDLE m = (name && *name) ? openNamed(name, ObjectKind::MUTEX, true, openToAll, false)
                               : makeUnnamed(ObjectKind::MUTEX, false);
    if (m && initialOwner && GetLastError() == 0) {
        acquireMutex(m, INFINITE);
        SetLastError(0);
    }
    return m;
}

HANDLE OpenMutexA(u32, bool, const char* name) {
    if (!name || !*name) {
        SetLastError(winerr::INVALID_PARAMETER);
        return nullptr;
    }
    return openNamed(name, ObjectKind::MUTEX, false, false, false);
}

bool MutexExistsA(const char* name) {
    if (!name || !*name) return fail(winerr::INVALID_PARAMETER);
    std::string file = fileNameOf(name);
    if (file.empty()) return fail(winerr::INVALID_PARAMETER);
    std::string path = StateRoot() + "/objects/" + file;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno == ENOENT ? winerr::FILE_NOT_FOUND : ErrnoToWinError(errno));
    // Lock first, kind second: a handle's lock is taken only after the kind was written.
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = EXISTS_LOCK_BYTE;
    probe.l_len = 1;
    char kind = 0;
    u32 result = 0;
    if (::fcntl(fd, F_OFD_GETLK, &probe) != 0)
        result = ErrnoToWinError(errno);
    else if (probe.l_type == F_UNLCK || ::pread(fd, &kind, 1, 0) != 1)
        result = winerr::FILE_NOT_FOUND;  // left by a process that died, or just going
    else if (kind != static_cast<char>(ObjectKind::MUTEX))
        result = winerr::INVALID_HANDLE;
    ::close(fd);
    return result == 0 || fail(result);
}

bool ReleaseMutex(HANDLE mutex) {
    if (!mutex || mutex->kind != ObjectKind::MUTEX) return fail(winerr::INVALID_HANDLE);
    return releaseMutex(mutex);
}

HANDLE CreateEventA(const SECURITY_ATTRIBUTES* attributes, bool manualReset, bool initialState, const char* name) {
    ObjectKind kind = manualReset ? ObjectKind::MANUAL_EVENT : ObjectKind::AUTO_EVENT;
    bool openToAll = attributes && attributes->lpSecurityDescriptor;
    return (name && *name) ? openNamed(name, kind, true, openToAll, initialState) : makeUnnamed(kind, initialState);
}

HANDLE OpenEventA(u32, bool, const char* name) {
    if (!name || !*name) {
        SetLastError(winerr::INVALID_PARAMETER);
        return nullptr;
    }
    // The kind is whatever the creator chose.
    for (ObjectKind kind : {ObjectKind::AUTO_EVENT, ObjectKind::MANUAL_EVENT}) {
        HANDLE e = openNamed(name, kind, false, false, false);
        if (e || GetLastError() != winerr::INVALID_HANDLE) return e;
    }
    return nullptr;
}

bool SetEvent(HANDLE event) {
    if (!event || !isEvent(event->kind)) return fail(winerr::INVALID_HANDLE);
    if (!event->named) {
        std::lock_guard<std::mutex> g(event->lock);
        if (event->signalled) return true;
        event->signalled = true;
        // Nobody waiting costs nothing; an auto-reset signal is for one waiter.
        if (event->kind == ObjectKind::AUTO_EVENT) {
            if (!event->waiters.empty()) event->waiters.front()->wake();
        } else {
            for (Waiter* w : event->waiters) w->wake();
        }
        return true;
    }
    bool ok = true;
    withSignalLock(event, [&] {
        if (signalled(event->readFd)) return;  // at most one byte: set is idempotent
        char one = 1;
        ok = ::write(event->writeFd, &one, 1) == 1;
    });
    return ok || fail(ErrnoToWinError(errno));
}

bool ResetEvent(HANDLE event) {
    if (!event || !isEvent(event->kind)) return fail(winerr::INVALID_HANDLE);
    if (!event->named) {
        std::lock_guard<std::mutex> g(event->lock);
        event->signalled = false;
        return true;
    }
    withSignalLock(event, [&] { drain(event->readFd); });
    return true;
}

u32 WaitForSingleObject(HANDLE object, u32 milliseconds) {
    if (!object) {
        SetLastError(winerr::INVALID_HANDLE);
        return WAIT_FAILED;
    }
    if (object->kind == ObjectKind::MUTEX) return acquireMutex(object, milliseconds);
    if (!object->named) {
        // The common case, a free lock or a set event, takes no system call.
        std::unique_lock<std::mutex> g(object->lock);
        if (takeUnnamed(object)) return WAIT_OBJECT_0;
        if (milliseconds == 0) return WAIT_TIMEOUT;
    }
    return WaitForMultipleObjects(1, &object, false, milliseconds);
}

u32 WaitForMultipleObjects(u32 count, const HANDLE* objects, bool waitAll, u32 milliseconds) {
    if (!objects || count == 0 || count > 64 || waitAll) {
        SetLastError(winerr::INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    for (u32 i = 0; i < count; ++i) {
        if (!objects[i] || !isEvent(objects[i]->kind)) {
            SetLastError(objects[i] ? winerr::INVALID_PARAMETER : winerr::INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    return waitEvents(count, objects, milliseconds);
}

bool CloseHandle(HANDLE object) {
    if (!object) return fail(winerr::INVALID_HANDLE);
    if (object->kind == ObjectKind::MUTEX) {
        std::unique_lock<std::mutex> lk(object->lock);
        if (object->busy && object->owner == std::this_thread::get_id() && object->count > 0) {
            object->count = 1;
            lk.unlock();
            releaseMutex(object);
        }
    }
    if (object->named) {
        // The last handle anywhere removes the files, so the folder holds live objects only.
        std::string folder = object->path.substr(0, object->path.rfind('/'));
        NamespaceGuard guard(folder);
        if (::flock(object->objectFd, LOCK_EX | LOCK_NB) == 0) {
            ::unlink(object->path.c_str());
            ::unlink((object->path + ".fifo").c_str());
        }
        closeFds(object);
    } else {
        closeFds(object);
    }
    delete object;
    return true;
}

}  // namespace wxos
