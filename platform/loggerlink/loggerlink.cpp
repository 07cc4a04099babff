/*
 * Opens a serial device in raw mode and moves bytes with a time limit for each call. Callers hold
 * small positive handles, which index gFds under gLock; the lock covers the table only, not the
 * transfers. The descriptors are non-blocking, so reading and writing try first and then wait in
 * poll for what is left until the deadline. A result of 0 means failure throughout, and only a
 * failed open leaves a text for LoggerLinkLastError.
 */
#include "platform/loggerlink/loggerlink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Open devices by handle (index + 1); -1 marks a free slot.
std::mutex gLock;
std::vector<int> gFds;

// One text per thread, so it must be asked for on the thread whose open failed. A later success
// does not clear it.
thread_local std::string tLastError;

int FdOf(int handle) {
    std::lock_guard<std::mutex> lock(gLock);
    if (handle <= 0 || handle > static_cast<int>(gFds.size())) return -1;
    return gFds[static_cast<std::size_t>(handle - 1)];
}

// Takes the first free slot before growing the table: with {5, -1, 7} the new descriptor gets
// handle 2. A closed handle's number can therefore come back for another device.
int NewHandle(int fd) {
    std::lock_guard<std::mutex> lock(gLock);
    for (std::size_t i = 0; i < gFds.size(); ++i) {
        if (gFds[i] < 0) {
            gFds[i] = fd;
            return static_cast<int>(i + 1);
        }
    }
    gFds.push_back(fd);
    return static_cast<int>(gFds.size());
}

// Rounds down to whole milliseconds, so less than one millisecond left already counts as timed
// out.
int RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Returns 0, which is never a valid handle, so open can return the result directly.
int Fail(const std::string& path, const char* what, int err) {
    tLastError = path + ": " + what + ": " + std::strerror(err);
    return 0;
}

}  // namespace

// A set, non-empty variable wins without a check that the path exists. Otherwise the first
// existing device from 0 to 9 is taken; if there is none, the first name is returned so that the
// open fails with a path to report.
std::string LoggerDevicePath() {
    const char* set = std::getenv("NETSETUP_DEVICE");
    if (set != nullptr && *set != '\0') return set;
    for (int i = 0; i < 10; ++i) {
        const std::string path = "/dev/ttyACM" + std::to_string(i);
        if (::access(path.c_str(), F_OK) == 0) return path;
    }
    return "/dev/ttyACM0";
}

std::string LoggerLinkLastError() { return tLastError; }

int SvtUSBr_OpenDevice() {
    const std::string path = LoggerDevicePath();
    // O_NOCTTY keeps the device from becoming the controlling terminal. O_NONBLOCK keeps open from
    // waiting for a carrier and leaves all waiting to poll.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Fail(path, "cannot open", errno);
    auto failClose = [&](const char* what) {
        // Saved first, because close may change errno.
        const int err = errno;
        ::close(fd);
        return Fail(path, what, err);
    };
    if (!::isatty(fd)) {
        errno = ENOTTY;
        return failClose("not a serial device");
    }
    // Makes further ordinary opens of the device fail, so two programs do not mix their exchanges.
    if (::ioctl(fd, TIOCEXCL) != 0) return failClose("cannot open exclusively");
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return failClose("cannot read the line settings");
    // Raw bytes both ways: no CR/LF translation, no echo, no signal or flow-control
    // characters; reads return what is there (the deadlines come from poll).
    ::cfmakeraw(&tio);
    // CLOCAL ignores the modem control lines, and CREAD turns the receiver on.
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, B115200);
    ::cfsetospeed(&tio, B115200);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) return failClose("cannot set raw mode");
    ::tcflush(fd, TCIFLUSH);  // an earlier exchange's leftovers
    return NewHandle(fd);
}

// A timeout also returns 1, so the caller must compare *written with count: if 6 of 10 bytes went
// out in time, the result is 1 with *written 6. A device error returns 0, with the part already
// sent in *written.
int SvtUSBr_WriteDevice(int handle, const void* bytes, int count, int* written, int timeoutMs) {
    if (written != nullptr) *written = 0;
    const int fd = FdOf(handle);
    if (fd < 0 || count < 0 || (count > 0 && bytes == nullptr)) return 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    const char* p = static_cast<const char*>(bytes);
    int done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd, p + done, static_cast<std::size_t>(count - done));
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            if (written != nullptr) *written = done;
            return 0;
        }
        // Reached when the device takes no more bytes for now; the deadline covers the whole call,
        // not each wait.
        const int left = RemainingMs(deadline);
        if (left == 0) break;
        pollfd pfd{fd, POLLOUT, 0};
        const int r = ::poll(&pfd, 1, left);
        if (r < 0 && errno != EINTR) break;
        if (r > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) {
            if (written != nullptr) *written = done;
            return 0;
        }
    }
    if (written != nullptr) *written = done;
    return 1;
}

// Returns with the first bytes that arrive, which may be fewer than count, so a longer answer
// takes several calls. A timeout and a lost device both give 0 with *got 0.
int SvtUSBr_ReadDevice(int handle, void* buffer, int count, int* got, int timeoutMs) {
    if (got != nullptr) *got = 0;
    const int fd = FdOf(handle);
    if (fd < 0 || count <= 0 || buffer == nullptr) return 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    bool ready = false;  // poll said there was something to read
    for (;;) {
        const ssize_t n = ::read(fd, buffer, static_cast<std::size_t>(count));
        if (n > 0) {
            if (got != nullptr) *got = static_cast<int>(n);
            return 1;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return 0;  // EIO: the device went away
        // With VMIN and VTIME at 0 an empty read may give 0 just because nothing has come yet, so
        // it counts as the end only after poll reported data.
        if (n == 0 && ready) return 0;           // readable but empty: the end of the line
        ready = false;
        const int left = RemainingMs(deadline);
        if (left == 0) return 0;
        pollfd pfd{fd, POLLIN, 0};
        const int r = ::poll(&pfd, 1, left);
        if (r < 0 && errno != EINTR) return 0;
        // A hang-up reported together with POLLIN still goes round again, so the last bytes are
        // read.
        if (r > 0 && !(pfd.revents & POLLIN)) return 0;  // hang-up or error, nothing to read
        ready = r > 0;
    }
}

int SvtUSBr_CloseDevice(int handle) {
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(gLock);
        if (handle <= 0 || handle > static_cast<int>(gFds.size())) return 0;
        fd = gFds[static_cast<std::size_t>(handle - 1)];
        // The slot is freed before the descriptor is closed, so a second close of this handle
        // cannot hit a descriptor number the system has given out again.
        gFds[static_cast<std::size_t>(handle - 1)] = -1;
    }
    if (fd < 0) return 0;
    ::close(fd);
    return 1;
}
