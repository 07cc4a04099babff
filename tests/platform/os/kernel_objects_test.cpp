/*
 * Exercises mutexes and events, named and unnamed, between threads and between forked processes.
 * Named objects appear as files under the fixture's state root, which some tests inspect directly.
 * Child supplies a handshake over two pipes, so the parent checks an object at a moment when the
 * child is known to hold or have opened it. A child cannot report through gtest, so its body
 * returns a number that says which step failed, and the parent reads it with exitCode.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "platform/os/kernel_objects.h"
#include "platform/os/last_error.h"
#include "tests/support/temp_dir.h"

using namespace wxos;

namespace {

// A forked child that runs body, tells the parent when it is ready and then waits for the
// parent's word (or its death) before exiting with body's code.
class Child {
public:
    // The body receives two callables: the first sends a byte to the parent, the second blocks
    // until the parent writes or closes its end. The pipes are made before the fork so that both
    // processes inherit them.
    template <typename F>
    explicit Child(F body) {
        int up[2], down[2];
        if (pipe(up) != 0 || pipe(down) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        // Each side closes the ends it does not use. If the parent kept up[1] open, a child that
        // died early would leave ready() blocked instead of giving it end of file.
        if (pid_ == 0) {
            ::close(up[0]);
            ::close(down[1]);
            int code = body([&] {
                char c = 1;
                if (::write(up[1], &c, 1) != 1) _exit(90);
            }, [&] {
                char c;
                // A result of 0 is end of file, meaning that the parent has gone, and counts as
                // permission to continue.
                if (::read(down[0], &c, 1) < 0) _exit(91);
            });
            // _exit keeps the child from returning into the parent's test run or running its exit
            // handlers.
            _exit(code);
        }
        ::close(up[1]);
        ::close(down[0]);
        up_ = up[0];
        down_ = down[1];
    }
    // Kills and reaps a child that is still running, for example after a failed ASSERT has left
    // the test early. A pid_ of -1 means it was reaped already, and the number must not be
    // signalled again because the system may have reused it.
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        ::close(up_);
        ::close(down_);
    }
    // Waits until the child said it is ready; false when it ended first.
    bool ready() {
        char c;
        return ::read(up_, &c, 1) == 1;
    }
    void proceed() {
        char c = 1;
        if (::write(down_, &c, 1) != 1) {
        }
    }
    // Blocks until the child ends. Death by a signal is reported as 100 plus its number, so
    // SIGKILL (9) gives 109 and stays apart from the small codes the bodies return.
    int exitCode() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    }
    // SIGKILL cannot be caught, so the child has no chance to close its handles itself. Waiting
    // for it here means the kernel has closed its descriptors before the caller looks at the
    // object.
    void killHard() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    // The parent's ends: up_ is read for the ready byte, down_ is written to let the child go on.
    int up_ = -1, down_ = -1;
};

class KernelObjects : public ::testing::Test {
protected:
    // gtest builds a new fixture object for each test, and this root with it.
    wxtest::ScopedStateRoot root_;
};

}  // namespace

TEST_F(KernelObjects, NamedMutexExistsWhileAProcessHoldsAHandle) {
    Child holder([](auto ready, auto wait) {
        HANDLE m = CreateMutexA(nullptr, false, "Global\\WxTimeSync");
        // CreateMutexA also succeeds on an existing object; a last error of 0 is what shows that
        // this call made it.
        if (!m || GetLastError() != 0) return 1;
        ready();
        wait();
        return 0;
    });
    ASSERT_TRUE(holder.ready());
    // Testing does not take it: the holder is not disturbed and still owns nothing.
    HANDLE probe = OpenMutexA(MUTEX_ALL_ACCESS, false, "WxTimeSync");  // "Global\" names the same object
    ASSERT_NE(probe, nullptr);
    EXPECT_TRUE(CloseHandle(probe));
    HANDLE second = CreateMutexA(nullptr, false, "Global\\WxTimeSync");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), winerr::ALREADY_EXISTS);
    CloseHandle(second);

    holder.killHard();  // however the process ends, its handles go
    // The parent has closed probe and second, so the killed child held the last handle.
    EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, false, "Global\\WxTimeSync"), nullptr);
    EXPECT_EQ(GetLastError(), winerr::FILE_NOT_FOUND);
    HANDLE fresh = CreateMutexA(nullptr, false, "Global\\WxTimeSync");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    CloseHandle(fresh);
    // The last handle removes the object's file.
    struct stat st {};
    // The file name is the object name without its "Global\" prefix.
    EXPECT_NE(stat((root_.path() + "/objects/WxTimeSync").c_str(), &st), 0);
}

TEST_F(KernelObjects, MutexOwnershipAcrossProcessesAndAbandonment) {
    HANDLE m = CreateMutexA(nullptr, true, "WxClockMutex");
    ASSERT_NE(m, nullptr);
    {
        Child waiter([](auto ready, auto) {
            // Asking for initial ownership has an effect only for the creator, and the parent made
            // this mutex and owns it. The timed-out wait below confirms that.
            HANDLE h = CreateMutexA(nullptr, true, "WxClockMutex");  // exists: not owned
            if (!h || GetLastError() != winerr::ALREADY_EXISTS) return 1;
            if (WaitForSingleObject(h, 50) != WAIT_TIMEOUT) return 2;
            ready();
            if (WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0) return 3;
            if (!ReleaseMutex(h)) return 4;
            return 0;
        });
        ASSERT_TRUE(waiter.ready());
        // The child may or may not be blocked yet; a released mutex stays free, so its wait
        // succeeds either way.
        EXPECT_TRUE(ReleaseMutex(m));
        EXPECT_EQ(waiter.exitCode(), 0);
    }
    {
        Child dies([](auto ready, auto) {
            HANDLE h = CreateMutexA(nullptr, false, "WxClockMutex");
            if (WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0) return 1;
            ready();
            _exit(0);  // ends while owning it
        });
        ASSERT_TRUE(dies.ready());
        EXPECT_EQ(dies.exitCode(), 0);
    }
    // WAIT_ABANDONED still hands over ownership, which is why a release has to follow. The next
    // wait returns the plain WAIT_OBJECT_0, so the abandonment is reported once.
    EXPECT_EQ(WaitForSingleObject(m, 5000), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // released properly this time
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(m);
}

TEST_F(KernelObjects, MutexIsRecursiveAndOwnedByOneThread) {
    // Unnamed and named mutexes have to behave alike. The cast gives both list elements the same
    // type.
    for (const char* name : {static_cast<const char*>(nullptr), "RecursiveMutex"}) {
        HANDLE m = CreateMutexA(nullptr, false, name);
        ASSERT_NE(m, nullptr);
        EXPECT_FALSE(ReleaseMutex(m));
        EXPECT_EQ(GetLastError(), winerr::NOT_OWNER);
        // Ownership is counted: two waits by this thread need the two releases below, and a third
        // release is refused.
        EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
        // Both start at values the first thread must change, so a result that was not written
        // fails the checks.
        u32 otherWait = 1;
        bool otherRelease = true;
        std::thread([&] {
            otherWait = WaitForSingleObject(m, 20);
            otherRelease = ReleaseMutex(m);
        }).join();
        EXPECT_EQ(otherWait, WAIT_TIMEOUT);
        EXPECT_FALSE(otherRelease);
        EXPECT_TRUE(ReleaseMutex(m));
        EXPECT_TRUE(ReleaseMutex(m));
        EXPECT_FALSE(ReleaseMutex(m));
        std::thread([&] {
            otherWait = WaitForSingleObject(m, 1000);
            otherRelease = ReleaseMutex(m);
        }).join();
        EXPECT_EQ(otherWait, WAIT_OBJECT_0);
        EXPECT_TRUE(otherRelease);
        CloseHandle(m);
    }
}

TEST_F(KernelObjects, NamedAutoResetEventWakesOneWaitPerSignalAcrossProcesses) {
    HANDLE e = CreateEventA(nullptr, false, false, "Global\\WxTimeSyncResync");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    Child setter([](auto, auto) {
        HANDLE h = OpenEventA(EVENT_MODIFY_STATE, false, "Global\\WxTimeSyncResync");
        if (!h) return 1;
        if (!SetEvent(h) || !SetEvent(h)) return 2;  // a second set of a set event changes nothing
        CloseHandle(h);
        return 0;
    });
    // Waiting for the exit first puts both SetEvent calls before the first wait. Otherwise a wait
    // could consume the first signal and leave the second one pending.
    EXPECT_EQ(setter.exitCode(), 0);
    EXPECT_EQ(WaitForSingleObject(e, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);  // consumed by the wait
    CloseHandle(e);
    // Nobody holds it now: opening fails, as the time library's "tell the client" expects.
    EXPECT_EQ(OpenEventA(EVENT_MODIFY_STATE, false, "Global\\WxTimeSyncResync"), nullptr);
    EXPECT_EQ(GetLastError(), winerr::FILE_NOT_FOUND);
}

TEST_F(KernelObjects, BlockedWaiterInAnotherProcessIsWoken) {
    HANDLE e = CreateEventA(nullptr, false, false, "WakeMe");
    ASSERT_NE(e, nullptr);
    Child waiter([](auto ready, auto) {
        HANDLE h = OpenEventA(SYNCHRONIZE, false, "WakeMe");
        if (!h) return 1;
        // Sent before the wait starts, so the parent's SetEvent may come first. An auto-reset
        // event stays set until a wait takes it, so both orders end with 0; a lost wake-up ends as
        // code 2 after 30 seconds.
        ready();
        return WaitForSingleObject(h, 30000) == WAIT_OBJECT_0 ? 0 : 2;
    });
    ASSERT_TRUE(waiter.ready());
    EXPECT_TRUE(SetEvent(e));
    EXPECT_EQ(waiter.exitCode(), 0);
    CloseHandle(e);
}

TEST_F(KernelObjects, ManualResetEventStaysSignalledUntilReset) {
    for (const char* name : {static_cast<const char*>(nullptr), "Manual"}) {
        // Manual reset and set from the start, so two waits in a row succeed without consuming the
        // signal.
        HANDLE e = CreateEventA(nullptr, true, true, name);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(ResetEvent(e));
        EXPECT_EQ(WaitForSingleObject(e, 10), WAIT_TIMEOUT);
        EXPECT_TRUE(SetEvent(e));
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
        CloseHandle(e);
    }
}

TEST_F(KernelObjects, WaitForMultipleReportsTheLowestSignalledIndex) {
    HANDLE stop = CreateEventA(nullptr, false, false, nullptr);
    HANDLE resync = CreateEventA(nullptr, false, false, "Resync");
    HANDLE args = CreateEventA(nullptr, false, false, "NewArgs");
    HANDLE all[] = {stop, resync, args};
    EXPECT_EQ(WaitForMultipleObjects(3, all, false, 10), WAIT_TIMEOUT);
    // The higher index is set first, yet the next call must report 1 and the one after it 2. That
    // also shows that a wait consumes just the event it reports and leaves the other one set.
    SetEvent(args);
    SetEvent(resync);
    EXPECT_EQ(WaitForMultipleObjects(3, all, false, 1000), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, all, false, 1000), WAIT_OBJECT_0 + 2);
    std::thread setter([&] { SetEvent(stop); });
    EXPECT_EQ(WaitForMultipleObjects(3, all, false, INFINITE), WAIT_OBJECT_0);
    setter.join();
    // Waiting for all handles together, the third argument, is refused even with valid handles.
    EXPECT_EQ(WaitForMultipleObjects(3, all, true, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), winerr::INVALID_PARAMETER);
    for (HANDLE h : all) CloseHandle(h);
}

TEST_F(KernelObjects, WrongKindsAndBadArguments) {
    HANDLE m = CreateMutexA(nullptr, false, "Shared");
    ASSERT_NE(m, nullptr);
    // Mutexes and events share one set of names, so a name taken by the other kind gives
    // INVALID_HANDLE rather than a second object.
    EXPECT_EQ(CreateEventA(nullptr, false, false, "Shared"), nullptr);
    EXPECT_EQ(GetLastError(), winerr::INVALID_HANDLE);
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, false, "Shared"), nullptr);
    EXPECT_EQ(GetLastError(), winerr::INVALID_HANDLE);
    HANDLE e = CreateEventA(nullptr, true, false, "Ev");
    EXPECT_EQ(CreateEventA(nullptr, false, false, "Ev"), nullptr);  // manual vs auto
    EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, false, "Ev"), nullptr);
    EXPECT_FALSE(SetEvent(m));
    EXPECT_FALSE(ReleaseMutex(e));
    // A mutex is refused here, although WaitForSingleObject accepts one.
    EXPECT_EQ(WaitForMultipleObjects(1, &m, false, 0), WAIT_FAILED);
    // A null name can create an unnamed object, but there is nothing to open by it.
    EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, false, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), winerr::INVALID_PARAMETER);
    EXPECT_EQ(CreateMutexA(nullptr, false, std::string(300, 'x').c_str()), nullptr);
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
    // Names that are not plain file names are objects like any other.
    HANDLE odd = CreateMutexA(nullptr, false, "../a/b%c");
    ASSERT_NE(odd, nullptr);
    // Finding it again shows that creating and opening map the name in the same way.
    HANDLE oddAgain = OpenMutexA(MUTEX_ALL_ACCESS, false, "../a/b%c");
    EXPECT_NE(oddAgain, nullptr);
    CloseHandle(oddAgain);
    CloseHandle(odd);
    CloseHandle(e);
    CloseHandle(m);
}

TEST_F(KernelObjects, OpenDescriptorMakesObjectsUsableByEveryUser) {
    static char descriptor[16];
    SECURITY_ATTRIBUTES open;
    // Supplying a descriptor is what separates the two objects below: its files get mode 0666,
    // while the mutex made without attributes gets 0600.
    open.lpSecurityDescriptor = descriptor;
    HANDLE shared = CreateEventA(&open, false, false, "ForAll");
    HANDLE mine = CreateMutexA(nullptr, false, "ForMe");
    struct stat st {};
    ASSERT_EQ(stat((root_.path() + "/objects/ForAll").c_str(), &st), 0);
    // A usual umask of 022 would cut a new file to 0644, so the full 0666 must hold in spite of
    // it.
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    ASSERT_EQ(stat((root_.path() + "/objects/ForAll.fifo").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    ASSERT_EQ(stat((root_.path() + "/objects/ForMe").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((root_.path() + "/objects").c_str(), &st), 0);
    // The wider mask takes in the sticky bit: users may add objects to the directory but not
    // remove each other's files.
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    CloseHandle(shared);
    CloseHandle(mine);
}

// Many processes race to create the same single-instance mutex: exactly one makes it.
TEST_F(KernelObjects, ExactlyOneOfManyRacingCreatorsMakesTheMutex) {
    constexpr int RACERS = 8;
    // go starts the racers; hold keeps them alive until its write end is closed.
    int go[2], hold[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(hold), 0);
    std::vector<pid_t> racers;
    int results[2];
    ASSERT_EQ(pipe(results), 0);
    for (int i = 0; i < RACERS; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(go[1]);
            ::close(hold[1]);
            char c;
            if (::read(go[0], &c, 1) < 0) _exit(90);  // all start together
            HANDLE m = CreateMutexA(nullptr, false, "Global\\WxQuorlanServer");
            // E is a failure, M means this process made the mutex, X means it already existed.
            char made = !m ? 'E' : (GetLastError() == 0 ? 'M' : 'X');
            if (::write(results[1], &made, 1) != 1) _exit(91);
            // If the maker left early, its mutex would vanish and a later racer could make it
            // again, giving a second M.
            if (::read(hold[0], &c, 1) < 0) _exit(92);  // hold it until the parent has counted
            _exit(0);
        }
        racers.push_back(pid);
    }
    ::close(go[0]);
    ::close(results[1]);
    // One byte for each racer, as each reads exactly one.
    ASSERT_EQ(::write(go[1], "gggggggg", RACERS), RACERS);
    // The parent has closed its write end, so a racer that dies without answering ends the loop by
    // end of file instead of hanging it.
    std::string seen;
    char c;
    while (seen.size() < RACERS && ::read(results[0], &c, 1) == 1) seen += c;
    ::close(go[1]);
    ::close(hold[1]);  // releases them all
    ::close(hold[0]);
    // This must come after hold is closed, or the racers would still be blocked and the wait would
    // not return.
    for (pid_t pid : racers) waitpid(pid, nullptr, 0);
    ::close(results[0]);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 'M'), 1) << seen;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 'X'), RACERS - 1) << seen;
}
