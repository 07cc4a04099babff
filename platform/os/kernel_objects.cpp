// Mutexes and events over object files, FIFOs and file locks (layout in kernel_objects.h).
#include "platform/os/kernel_objects.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/os/last_error.h"
#include "platform/os/state_root.h"

namespace wxos {

enum class ObjectKind : char { MUTEX = 'M', AUTO_EVENT = 'A', MANUAL_EVENT = 'N' };

struct KernelObject {
    ObjectKind kind = ObjectKind::MUTEX;
    bool named = false;
    std::string path;  // object file of a named object
    int objectFd = -1;
    int readFd = -1;   // events: readable while signalled
    int writeFd = -1;  // events: where a signal is written (the FIFO itself when named)

    std::mutex lock;  // unnamed events: signalling; mutexes: the fields below
    std::condition_variable released;
    bool busy = false;  // some thread of this process owns (or is acquiring) the mutex
    std::thread::id owner;
    u32 count = 0;
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr off_t SIGNAL_LOCK_BYTE = 0;
constexpr off_t OWNER_LOCK_BYTE = 1;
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
    if (isEvent(kind)) {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
            SetLastErrorFromErrno();
            delete o;
            return nullptr;
        }
        o->readFd = fds[0];
        o->writeFd = fds[1];
        if (initialState) {
            char one = 1;
            if (::write(o->writeFd, &one, 1) != 1) {
            }
        }
    }
    SetLastError(0);
    return o;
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

// Runs f with the event's signalling serialised against every other handle of it.
template <typename F>
void withSignalLock(KernelObject* e, F f) {
    if (e->named) {
        byteLock(e->objectFd, SIGNAL_LOCK_BYTE, true);
        f();
        byteUnlock(e->objectFd, SIGNAL_LOCK_BYTE);
    } else {
        std::lock_guard<std::mutex> lk(e->lock);
        f();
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
    withSignalLock(event, [&] { drain(event->readFd); });
    return true;
}

u32 WaitForSingleObject(HANDLE object, u32 milliseconds) {
    if (!object) {
        SetLastError(winerr::INVALID_HANDLE);
        return WAIT_FAILED;
    }
    if (object->kind == ObjectKind::MUTEX) return acquireMutex(object, milliseconds);
    return WaitForMultipleObjects(1, &object, false, milliseconds);
}

u32 WaitForMultipleObjects(u32 count, const HANDLE* objects, bool waitAll, u32 milliseconds) {
    if (!objects || count == 0 || count > 64 || waitAll) {
        SetLastError(winerr::INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    pollfd fds[64];
    for (u32 i = 0; i < count; ++i) {
        if (!objects[i] || !isEvent(objects[i]->kind)) {
            SetLastError(objects[i] ? winerr::INVALID_PARAMETER : winerr::INVALID_HANDLE);
            return WAIT_FAILED;
        }
        fds[i] = pollfd{objects[i]->readFd, POLLIN, 0};
    }
    bool infinite = milliseconds == INFINITE;
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : milliseconds);
    while (true) {
        int n = ::poll(fds, count, remainingMs(infinite, deadline));
        if (n < 0) {
            if (errno == EINTR) continue;
            SetLastErrorFromErrno();
            return WAIT_FAILED;
        }
        for (u32 i = 0; i < count && n > 0; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            if (objects[i]->kind == ObjectKind::MANUAL_EVENT) return WAIT_OBJECT_0 + i;
            char b;
            if (::read(fds[i].fd, &b, 1) == 1) return WAIT_OBJECT_0 + i;  // consumed: ours
            // Another waiter took the signal first: wait on.
        }
        if (!infinite && Clock::now() >= deadline) return WAIT_TIMEOUT;
    }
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
