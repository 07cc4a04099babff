// The shared clock area: its bytes, who may write it, what readers see, the exports and
// the wake-up events.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/servicehost.h"
#include "platform/os/kernel_objects.h"
#include "tests/support/temp_dir.h"
#include "timesync/clock_area.h"
#include "timesync/clockshare.h"

using timesync::ClockArea;

namespace {

// Reads through the file system and not through the area's own accessors, so the tests see the
// stored layout itself.
std::vector<u8> FileBytes(const std::string& path) {
    const std::string s = wxtest::readFile(path);
    return std::vector<u8>(s.begin(), s.end());
}

TEST(ClockArea, NewAreaIsTwentyOneZeroBytesSharedByEveryAttach) {
    wxtest::ScopedStateRoot root;
    ClockArea a;
    // 21 bytes are 8 for the time, 8 for the step, 4 for the counter and 1 for the running flag.
    EXPECT_EQ(FileBytes(a.memory().path()), std::vector<u8>(21, 0));
    EXPECT_EQ(a.Time(), 0u);
    EXPECT_EQ(a.Step(), 0);
    EXPECT_EQ(a.Resynch(), 0u);
    EXPECT_FALSE(a.ClientRuns());
    // The role has to come first: SetTime without it changes nothing.
    ASSERT_TRUE(a.TakeWriterRole());
    a.SetTime(0x0102030405060708ull);
    ClockArea b;  // a second attach: the same bytes, not cleared again
    EXPECT_EQ(b.Time(), 0x0102030405060708ull);
}

TEST(ClockArea, FieldsLieLittleEndianAtTheirOffsets) {
    wxtest::ScopedStateRoot root;
    ClockArea a;
    ASSERT_TRUE(a.TakeWriterRole());
    a.SetTime(0x01D2A3B4C5D6E7F8ull);
    a.SetStep(-2);
    a.BumpResynch();
    a.BumpResynch();
    a.SetRunning(true);
    const std::vector<u8> expected = {0xF8, 0xE7, 0xD6, 0xC5, 0xB4, 0xA3, 0xD2, 0x01,  // time
                                      0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // step -2
                                      0x02, 0x00, 0x00, 0x00,                          // counter
                                      0x01};                                           // running
    EXPECT_EQ(FileBytes(a.memory().path()), expected);
}

TEST(ClockArea, OnlyTheHolderOfTheWriterRoleWrites) {
    wxtest::ScopedStateRoot root;
    // The role belongs to a ClockArea object and not to the process, so two objects in one test
    // compete as two programs would.
    ClockArea writer, other;
    other.SetTime(42);  // no role: nothing happens
    EXPECT_EQ(writer.Time(), 0u);
    ASSERT_TRUE(writer.TakeWriterRole());
    EXPECT_TRUE(writer.TakeWriterRole());   // taking it again is harmless
    EXPECT_FALSE(other.TakeWriterRole());   // one writer in all processes
    writer.SetRunning(true);
    EXPECT_TRUE(other.ClientRuns());
    // A writer that went away (killed: the running byte stays 1) is not a running client.
    writer.DropWriterRole();
    EXPECT_EQ(other.RunningByte(), 1);
    // ClientRuns needs both the running byte and a held writer role. Here the byte is still 1 but
    // nobody holds the role.
    EXPECT_FALSE(other.ClientRuns());
    EXPECT_TRUE(other.TakeWriterRole());
}

TEST(ClockArea, OtherThreadsReadAndWriteWhileTheRoleComesAndGoes) {
    wxtest::ScopedStateRoot root;
    ClockArea a;
    std::atomic<bool> done{false};
    std::thread user([&] {
        for (u64 i = 1; !done.load(); ++i) {
            a.SetTime(i);  // lands, or does nothing without the role; never a fault
            (void)a.ClientRuns();
            (void)a.Time();
        }
    });
    // Each round leaves the running byte at 1, so the other thread's ClientRuns depends on the
    // role alone while it changes hands.
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(a.TakeWriterRole());
        a.SetRunning(true);
        a.DropWriterRole();
    }
    done = true;
    // The thread uses the area and the flag by reference, so it must end before they go out of
    // scope.
    user.join();
    EXPECT_FALSE(a.memory().WriterActive());
}

TEST(ClockArea, ResynchCounterWrapsInItsLowSixteenBits) {
    wxtest::ScopedStateRoot root;
    ClockArea a;
    ASSERT_TRUE(a.TakeWriterRole());
    for (int i = 0; i < 0xFFFF; ++i) a.BumpResynch();
    // The loop has brought the counter to 0xFFFF. One more makes 0x10000, whose low sixteen bits
    // are 0: the return value wraps while the stored counter keeps the carry.
    EXPECT_EQ(a.BumpResynch(), 0);
    EXPECT_EQ(a.Resynch(), 0x10000u);
}

TEST(ClockArea, ProcessesAttachingAtOnceSeeZerosAndThenTheWritersTime) {
    wxtest::ScopedStateRoot root;
    std::vector<pid_t> children;
    // The parent has not attached yet, so the eight children race to create and attach the area
    // themselves.
    for (int i = 0; i < 8; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            try {
                ClockArea a;
                // A child reports by exit code, since a failed expectation in its copy of the test
                // would not reach the parent. _exit also skips the exit handlers and buffered
                // output inherited from the parent.
                _exit(a.Time() == 0 || a.Time() == 777 ? 0 : 1);
            } catch (...) {
                // An exception leaving this block would let the child carry on with the parent's
                // test run.
                _exit(2);
            }
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ClockArea a;
    ASSERT_TRUE(a.TakeWriterRole());
    a.SetTime(777);
    pid_t pid = fork();
    if (pid == 0) _exit(ClockArea().Time() == 777 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ClockArea, AnotherUserReadsTheAreaButCannotWriteIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    wxtest::ScopedStateRoot root;
    // mkdtemp creates the folder with mode 0700, which would keep the other user from reaching the
    // file at all.
    ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
    ClockArea owner;
    ASSERT_TRUE(owner.TakeWriterRole());
    owner.SetTime(4242);
    owner.SetRunning(true);
    pid_t pid = fork();
    if (pid == 0) {
        // The group goes first, because after setuid the process no longer has the right to change
        // it. Each exit code in this child names the step that failed.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        try {
            ClockArea other;  // the file is 0644 and not this user's: read-only
            if (other.Time() != 4242 || !other.ClientRuns()) _exit(4);
            other.SetTime(1);  // no writer role: nothing, and no fault on the read-only map
            if (other.TakeWriterRole()) _exit(5);
            _exit(other.Time() == 4242 ? 0 : 6);
        } catch (...) {
            _exit(2);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Separates a child killed by a signal, such as a fault on the read-only map, from one that
    // ended with a code.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(owner.Time(), 4242u);
}

// The read filter, with the area, the client's liveness and the sleep scripted.
struct FilterScript {
    std::vector<u64> reads;
    size_t next = 0;
    bool runs = true;
    int sleeps = 0;
    // Repeats the last value once the list is used up, so a single entry stands for a writer that
    // has stopped moving the time.
    u64 read() { return reads[next < reads.size() ? next++ : reads.size() - 1]; }
};

TEST(SynchedTimeFilter, AcceptsWithinTheWindowAndWaitsBoundedlyBeyondIt) {
    constexpr u64 L = 0x01D0000000000000ull;
    // The half-width of the window, about 403 seconds in 100 ns units. The bounds belong to it: L
    // + W and L - W pass without a sleep.
    constexpr u64 W = 0xF0000000ull;
    struct Case {
        const char* what;
        // In the "beyond above" row the first read is one unit too far, so the filter sleeps. The
        // second read is unchanged and it sleeps again. The third differs, and is returned after
        // two sleeps although it lies outside the window too.
        std::vector<u64> reads;  // after the first call has returned L
        bool runs;
        u64 expected;
        int sleeps;
    } cases[] = {
        {"just inside above", {L + W}, true, L + W, 0},
        {"just inside below", {L - W}, true, L - W, 0},
        {"beyond above: the next stored value, untested", {L + W + 1, L + W + 1, L + 5 * W}, true, L + 5 * W, 2},
        {"beyond below", {L - W - 1, L}, true, L, 1},
        {"beyond, no client runs: at once", {L + 10 * W}, false, L + 10 * W, 0},
        {"beyond, a writer that stopped: bounded", {L + 10 * W}, true, L + 10 * W,
         timesync::SynchedTimeFilter::MAX_WAITS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        timesync::SynchedTimeFilter filter;
        FilterScript s{{L}};
        // The first call on a new filter takes L as it is and makes it the centre of the window
        // for the next call.
        EXPECT_EQ(filter.Get([&] { return s.read(); }, [&] { return s.runs; }, [&] { ++s.sleeps; }), L);
        s.reads = c.reads;
        // Rewinds the script only. The sleep count carries on, so the total below also proves that
        // the first call did not sleep.
        s.next = 0;
        s.runs = c.runs;
        EXPECT_EQ(filter.Get([&] { return s.read(); }, [&] { return s.runs; }, [&] { ++s.sleeps; }), c.expected);
        EXPECT_EQ(s.sleeps, c.sleeps);
    }
}

// The exports work on the area of the process: one case, as the process attaches once.
TEST(ClockExports, ReadAndWriteTheProcessAreaOnlyAsItsWriter) {
    wxtest::ScopedStateRoot root;
    // Has to follow the new state root, or the process would stay attached to an area under the
    // earlier one.
    timesync::ReattachProcessClockAreaForTest();
    ClockArea* area = timesync::ProcessClockArea();
    ASSERT_NE(area, nullptr);
    SetSynchedTime(1234);  // not the writer: nothing
    SetTimeServiceRunning(1);
    EXPECT_EQ(GetSynchedTime(), 0u);
    EXPECT_EQ(IsTimeServiceRunning(), 0);

    ASSERT_TRUE(area->TakeWriterRole());
    const u64 T = 0x01DA000000000000ull;
    SetSynchedTime(T);
    // A step back of 30 seconds, to show that the sign survives storing and reading.
    SetResynchChange(-300000000);
    SetTimeServiceRunning(5);
    EXPECT_EQ(area->RunningByte(), 1);  // any nonzero argument stores 1
    EXPECT_EQ(IsTimeServiceRunning(), 1);
    EXPECT_EQ(GetResynchChange(), -300000000);
    EXPECT_EQ(SetResynch(), 1);
    EXPECT_EQ(GetResynchFromTimeService(), 1);

    // A fresh process sees the time that was set.
    pid_t pid = fork();
    // The child attaches anew with its own ClockArea and so reads the shared file, not the object
    // inherited from the parent.
    if (pid == 0) _exit(ClockArea().Time() == T ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(GetSynchedTime(), T);

    SetTimeServiceRunning(0);
    EXPECT_EQ(IsTimeServiceRunning(), 0);
    // The area belongs to the process, so the end of this test would not give the role back by
    // itself.
    area->DropWriterRole();
}

TEST(ClockEvents, TellingWakesTheClientOnceAndNothingWithoutOne) {
    wxtest::ScopedStateRoot root;
    TellTimeServiceToResynch();  // no client: returns without effect
    SetNewArguments();
    // The two false arguments make the event auto-reset and initially unsignalled, which the waits
    // below rely on.
    wxos::HANDLE resync = wxos::CreateEventA(nullptr, false, false, MakeKernelObjectName("WxTimeSyncResync").c_str());
    wxos::HANDLE args = wxos::CreateEventA(nullptr, false, false, MakeKernelObjectName("WxTimeSyncNewArgs").c_str());
    ASSERT_NE(resync, nullptr);
    ASSERT_NE(args, nullptr);
    EXPECT_EQ(wxos::WaitForSingleObject(resync, 0), wxos::WAIT_TIMEOUT);  // not signalled by the earlier calls
    // An event holds a state and not a count, so three signals before a wait merge into one wake.
    for (int i = 0; i < 3; ++i) TellTimeServiceToResynch();
    EXPECT_EQ(wxos::WaitForSingleObject(resync, 0), wxos::WAIT_OBJECT_0);
    EXPECT_EQ(wxos::WaitForSingleObject(resync, 0), wxos::WAIT_TIMEOUT);  // auto-reset: one wake
    // The two events are separate: asking for a resync leaves the arguments event alone.
    EXPECT_EQ(wxos::WaitForSingleObject(args, 0), wxos::WAIT_TIMEOUT);
    SetNewArguments();
    EXPECT_EQ(wxos::WaitForSingleObject(args, 0), wxos::WAIT_OBJECT_0);
    wxos::CloseHandle(resync);
    wxos::CloseHandle(args);
}

}  // namespace
