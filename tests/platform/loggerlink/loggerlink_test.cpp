// The logger transport over a pseudo-terminal that stands in for the logger's tty: which
// device it opens, raw bytes both ways, deadlines, partial reads, stale input, hang-ups
// and bad handles.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/loggerlink/loggerlink.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// The logger's side of a pseudo-terminal; the transport opens the other side by its path.
class Pty {
public:
    Pty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0 && ptsname_r(master_, name, sizeof name) == 0)
            path_ = name;
        setenv("NETSETUP_DEVICE", path_.c_str(), 1);
    }
    ~Pty() {
        CloseMaster();
        unsetenv("NETSETUP_DEVICE");
    }
    void CloseMaster() {
        if (master_ >= 0) close(master_);
        master_ = -1;
    }
    void Send(const std::string& bytes) { ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
    // What arrives within ms (stops early once want bytes are there).
    std::string Receive(std::size_t want, int ms) {
        std::string got;
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (got.size() < want) {
            const long left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
            char buf[256];
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
    const std::string& path() const { return path_; }

private:
    int master_ = -1;
    std::string path_;
};

TEST(LoggerLinkTest, DevicePathFromTheSettingOrTheFirstAcmDevice) {
    setenv("NETSETUP_DEVICE", "/dev/null-logger", 1);
    EXPECT_EQ(LoggerDevicePath(), "/dev/null-logger");
    unsetenv("NETSETUP_DEVICE");
    EXPECT_EQ(LoggerDevicePath().rfind("/dev/ttyACM", 0), 0u);
}

TEST(LoggerLinkTest, OpenFailuresSayWhatAndWhere) {
    wxtest::TempDir dir;
    wxtest::writeFile(dir.file("plain"), "x");
    const struct {
        std::string path;
        const char* says;
    } cases[] = {
        {dir.file("missing"), "cannot open: No such file or directory"},
        {dir.file("plain"), "not a serial device"},
    };
    for (const auto& c : cases) {
        setenv("NETSETUP_DEVICE", c.path.c_str(), 1);
        EXPECT_EQ(SvtUSBr_OpenDevice(), 0) << c.path;
        EXPECT_EQ(LoggerLinkLastError().rfind(c.path + ": ", 0), 0u) << LoggerLinkLastError();
        EXPECT_NE(LoggerLinkLastError().find(c.says), std::string::npos) << LoggerLinkLastError();
    }
    unsetenv("NETSETUP_DEVICE");
}

TEST(LoggerLinkTest, BytesPassRawBothWays) {
    Pty pty;
    ASSERT_FALSE(pty.path().empty());
    const int h = SvtUSBr_OpenDevice();
    ASSERT_NE(h, 0) << LoggerLinkLastError();
    // Out: CR LF stays CR LF (no LF to CR LF turn).
    const std::string query = ":OPT:IP?\r\n";
    int written = -1;
    ASSERT_NE(SvtUSBr_WriteDevice(h, query.data(), static_cast<int>(query.size()), &written, 2000), 0);
    EXPECT_EQ(written, static_cast<int>(query.size()));
    EXPECT_EQ(pty.Receive(query.size() + 1, 300), query);
    // In: CR is no LF, ^C is no signal, nothing is echoed back.
    const std::string reply = ":OPT:IP 1\r\x03\x7f\n";
    pty.Send(reply);
    std::string in;
    char buf[64];
    while (in.size() < reply.size()) {
        int got = 0;
        ASSERT_NE(SvtUSBr_ReadDevice(h, buf, sizeof buf, &got, 2000), 0);
        in.append(buf, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(in, reply);
    EXPECT_EQ(pty.Receive(1, 200), "");
    EXPECT_NE(SvtUSBr_CloseDevice(h), 0);
}

TEST(LoggerLinkTest, ReadsArePartialAndBoundedByTheirDeadline) {
    Pty pty;
    const int h = SvtUSBr_OpenDevice();
    ASSERT_NE(h, 0) << LoggerLinkLastError();
    pty.Send("abc");
    char buf[16];
    int got = 0;
    ASSERT_NE(SvtUSBr_ReadDevice(h, buf, sizeof buf, &got, 2000), 0);
    // What is there comes at once, even though more was asked for. (The three bytes may
    // come in more than one piece.)
    std::string in(buf, static_cast<std::size_t>(got));
    while (in.size() < 3 && SvtUSBr_ReadDevice(h, buf, sizeof buf, &got, 2000) != 0) in.append(buf, got);
    EXPECT_EQ(in, "abc");
    // Silence: a failure with nothing read once the time is up, not before.
    const auto t = Clock::now();
    got = -1;
    EXPECT_EQ(SvtUSBr_ReadDevice(h, buf, sizeof buf, &got, 150), 0);
    EXPECT_EQ(got, 0);
    EXPECT_GE(MsSince(t), 140);
    EXPECT_LT(MsSince(t), 5000);
    SvtUSBr_CloseDevice(h);
}

TEST(LoggerLinkTest, OpenIsExclusiveAndDiscardsInputLeftFromEarlier) {
    Pty pty;
    const int first = SvtUSBr_OpenDevice();
    ASSERT_NE(first, 0);
    pty.Send("stale\n");  // nobody reads it
    const int second = SvtUSBr_OpenDevice();
    if (geteuid() != 0) {
        // Exclusive: a second open of the device fails while the first is open.
        EXPECT_EQ(second, 0);
        EXPECT_NE(LoggerLinkLastError().find("Device or resource busy"), std::string::npos) << LoggerLinkLastError();
    } else {
        // The system lets a privileged process through; the open still drops the input.
        ASSERT_NE(second, 0);
        char buf[16];
        int got = 0;
        EXPECT_EQ(SvtUSBr_ReadDevice(second, buf, sizeof buf, &got, 150), 0);
        SvtUSBr_CloseDevice(second);
    }
    SvtUSBr_CloseDevice(first);
}

TEST(LoggerLinkTest, HangUpEndsAReadAtOnce) {
    Pty pty;
    const int h = SvtUSBr_OpenDevice();
    ASSERT_NE(h, 0);
    pty.CloseMaster();
    const auto t = Clock::now();
    char buf[8];
    int got = -1;
    EXPECT_EQ(SvtUSBr_ReadDevice(h, buf, sizeof buf, &got, 5000), 0);
    EXPECT_EQ(got, 0);
    EXPECT_LT(MsSince(t), 2500);
    SvtUSBr_CloseDevice(h);
}

TEST(LoggerLinkTest, BadHandlesAndArgumentsFail) {
    Pty pty;
    char buf[4];
    int n = -1;
    for (int handle : {0, -1, 12345}) {
        EXPECT_EQ(SvtUSBr_ReadDevice(handle, buf, 4, &n, 10), 0);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(SvtUSBr_WriteDevice(handle, "x", 1, &n, 10), 0);
        EXPECT_EQ(SvtUSBr_CloseDevice(handle), 0);
    }
    const int h = SvtUSBr_OpenDevice();
    ASSERT_NE(h, 0);
    EXPECT_EQ(SvtUSBr_ReadDevice(h, nullptr, 4, &n, 10), 0);
    EXPECT_EQ(SvtUSBr_ReadDevice(h, buf, 0, &n, 10), 0);
    EXPECT_EQ(SvtUSBr_WriteDevice(h, nullptr, 3, &n, 10), 0);
    EXPECT_NE(SvtUSBr_CloseDevice(h), 0);
    EXPECT_EQ(SvtUSBr_CloseDevice(h), 0);  // closed already
}

}  // namespace
