// What a waiter sees of events, the same for the in-process (unnamed) form and the form
// shared between processes (named); and the existence probe of named mutexes beside
// OpenMutexA.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/kernel_objects.h"
#include "platform/os/last_error.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

using namespace wxos;

namespace {

constexpr int LONG_WAIT_MS = 20000;

enum class Op { SET, RESET, WAIT };
struct Step {
    Op op;
    u32 ms = 0;         // WAIT: the time-out
    u32 expected = 0;   // WAIT: its result
};
constexpr Step Set{Op::SET};
constexpr Step Reset{Op::RESET};
constexpr Step Signalled(u32 ms = 0) { return {Op::WAIT, ms, WAIT_OBJECT_0}; }
constexpr Step TimesOut(u32 ms = 0) { return {Op::WAIT, ms, WAIT_TIMEOUT}; }

struct SequenceCase {
    const char* what;
    bool manual;
    bool initial;
    std::vector<Step> steps;
};

const std::vector<SequenceCase>& SequenceCases() {
    static const std::vector<SequenceCase> cases = {
        {"auto, a wait consumes the signal", false, false, {TimesOut(), Set, Signalled(), TimesOut()}},
        {"auto, signalled at creation", false, true, {Signalled(), TimesOut()}},
        {"auto, set before the wait with no waiter keeps it", false, false, {Set, Signalled(LONG_WAIT_MS)}},
        {"auto, two sets are one signal", false, false, {Set, Set, Signalled(), TimesOut()}},
        {"auto, reset takes the signal back", false, true, {Reset, TimesOut(), Set, Reset, TimesOut(20)}},
        {"manual, stays signalled for every wait", true, true, {Signalled(), Signalled(10), Signalled()}},
        {"manual, until reset", true, false, {TimesOut(), Set, Signalled(), Signalled(), Reset, TimesOut(20)}},
        {"manual, reset of a reset event", true, false, {Reset, TimesOut(), Set, Signalled()}},
    };
    return cases;
}

class EventSemantics : public ::testing::Test {
protected:
    wxtest::ScopedStateRoot root_;
};

// An event of each form: unnamed, named.
HANDLE MakeEvent(bool named, bool manual, bool initial, const std::string& name) {
    return CreateEventA(nullptr, manual, initial, named ? name.c_str() : nullptr);
}

}  // namespace

TEST_F(EventSemantics, SequencesGiveTheSameResultsInBothForms) {
    int n = 0;
    for (const SequenceCase& c : SequenceCases()) {
        for (bool named : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (named ? " (named)" : " (unnamed)"));
            HANDLE e = MakeEvent(named, c.manual, c.initial, "Seq" + std::to_string(n++));
            ASSERT_NE(e, nullptr);
            int step = 0;
            for (const Step& s : c.steps) {
                SCOPED_TRACE("step " + std::to_string(step++));
                switch (s.op) {
                    case Op::SET: EXPECT_TRUE(SetEvent(e)); break;
                    case Op::RESET: EXPECT_TRUE(ResetEvent(e)); break;
                    case Op::WAIT: {
                        const auto start = std::chrono::steady_clock::now();
                        EXPECT_EQ(WaitForSingleObject(e, s.ms), s.expected);
                        const auto waited = std::chrono::steady_clock::now() - start;
                        // A time-out is not cut short.
                        if (s.expected == WAIT_TIMEOUT) {
                            EXPECT_GE(waited, std::chrono::milliseconds(s.ms));
                        }
                        // The same through the multiple wait.
                        if (s.expected == WAIT_OBJECT_0 && c.manual) {
                            EXPECT_EQ(WaitForMultipleObjects(1, &e, false, 0), WAIT_OBJECT_0);
                        }
                        break;
                    }
                }
            }
            EXPECT_TRUE(CloseHandle(e));
        }
    }
}

// Threads blocked on one event: an auto-reset signal releases exactly one of them (the
// signal is gone once it has), a manual-reset one all of them.
TEST_F(EventSemantics, ManyBlockedWaiters) {
    struct Case {
        bool manual;
        bool named;
        bool multipleWait;  // the waiters use WaitForMultipleObjects with a second event
    };
    constexpr int WAITERS = 4;
    int n = 0;
    for (Case c : {Case{false, false, false}, Case{false, false, true}, Case{true, false, false},
                   Case{true, false, true}, Case{false, true, false}, Case{true, true, false}}) {
        SCOPED_TRACE(std::string(c.manual ? "manual" : "auto") + (c.named ? " named" : " unnamed") +
                     (c.multipleWait ? " multiple" : " single"));
        HANDLE e = MakeEvent(c.named, c.manual, false, "Many" + std::to_string(n++));
        HANDLE other = CreateEventA(nullptr, true, false, nullptr);
        ASSERT_NE(e, nullptr);
        std::atomic<int> woken{0}, failed{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < WAITERS; ++i) {
            waiters.emplace_back([&] {
                HANDLE both[] = {other, e};
                u32 r = c.multipleWait ? WaitForMultipleObjects(2, both, false, LONG_WAIT_MS)
                                       : WaitForSingleObject(e, LONG_WAIT_MS);
                if (r == (c.multipleWait ? WAIT_OBJECT_0 + 1 : WAIT_OBJECT_0))
                    ++woken;
                else
                    ++failed;
            });
        }
        if (c.manual) {
            EXPECT_TRUE(SetEvent(e));
            EXPECT_TRUE(wxtest::WaitUntil([&] { return woken == WAITERS; }, LONG_WAIT_MS));
            EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);  // still signalled
        } else {
            for (int released = 1; released <= WAITERS; ++released) {
                EXPECT_TRUE(SetEvent(e));
                EXPECT_TRUE(wxtest::WaitUntil([&] { return woken >= released; }, LONG_WAIT_MS));
                EXPECT_EQ(woken.load(), released);
            }
            EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);  // every signal was taken once
        }
        for (auto& t : waiters) t.join();
        EXPECT_EQ(woken.load(), WAITERS);
        EXPECT_EQ(failed.load(), 0);
        CloseHandle(other);
        CloseHandle(e);
    }
}

// An auto-reset event used as a lock, the way the server guards its state: request threads
// wait for it alone, a background thread together with its stop event.
TEST_F(EventSemantics, AutoResetEventAsALockExcludesEveryOtherHolder) {
    HANDLE lock = CreateEventA(nullptr, false, true, nullptr);
    HANDLE stop = CreateEventA(nullptr, true, false, nullptr);
    constexpr int THREADS = 6, ROUNDS = 2000;
    long counter = 0;  // guarded by the event only
    std::atomic<int> inside{0}, overlaps{0};
    auto critical = [&] {
        if (++inside != 1) ++overlaps;
        ++counter;
        --inside;
        SetEvent(lock);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < ROUNDS; ++i)
                if (WaitForSingleObject(lock, LONG_WAIT_MS) == WAIT_OBJECT_0) critical();
        });
    }
    std::atomic<int> background{0};
    std::thread flusher([&] {
        HANDLE both[] = {lock, stop};
        for (int i = 0; i < ROUNDS; ++i) {
            if (WaitForMultipleObjects(2, both, false, LONG_WAIT_MS) != WAIT_OBJECT_0) break;
            ++background;
            critical();
        }
    });
    for (auto& t : threads) t.join();
    flusher.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(background.load(), ROUNDS);
    EXPECT_EQ(counter, long(THREADS + 1) * ROUNDS);
    // While the lock is held, the stop event ends the background thread's wait.
    ASSERT_EQ(WaitForSingleObject(lock, 0), WAIT_OBJECT_0);
    u32 stopped = WAIT_FAILED;
    std::thread waiter([&] {
        HANDLE both[] = {lock, stop};
        stopped = WaitForMultipleObjects(2, both, false, LONG_WAIT_MS);
    });
    SetEvent(stop);
    waiter.join();
    EXPECT_EQ(stopped, WAIT_OBJECT_0 + 1);
    SetEvent(lock);
    EXPECT_EQ(WaitForSingleObject(lock, 0), WAIT_OBJECT_0);  // left free
    CloseHandle(stop);
    CloseHandle(lock);
}

// A thread waiting for two auto-reset events may be the one a signal wakes and then take
// the other event: the signal it leaves must reach the next waiter.
TEST_F(EventSemantics, ASignalLeftByAWaiterThatTookAnotherEventReachesTheNext) {
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        HANDLE first = CreateEventA(nullptr, false, false, nullptr);
        HANDLE shared = CreateEventA(nullptr, false, false, nullptr);
        u32 a = WAIT_FAILED, b = WAIT_FAILED;
        std::thread both([&] {
            HANDLE objects[] = {first, shared};
            a = WaitForMultipleObjects(2, objects, false, LONG_WAIT_MS);
        });
        std::thread single([&] { b = WaitForSingleObject(shared, LONG_WAIT_MS); });
        SetEvent(first);
        SetEvent(shared);
        both.join();
        single.join();
        // Two signals, two waiters, each gets one, whatever the order of their wake-ups:
        // first is set before shared, so the double waiter always sees it (lowest index).
        EXPECT_EQ(a, WAIT_OBJECT_0);
        EXPECT_EQ(b, WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(shared, 0), WAIT_TIMEOUT);
        CloseHandle(first);
        CloseHandle(shared);
    }
}

// One wait over an unnamed event and a named one that another process sets.
TEST_F(EventSemantics, MixedWaitIsWokenByEitherForm) {
    HANDLE local = CreateEventA(nullptr, false, false, nullptr);
    HANDLE shared = CreateEventA(nullptr, false, false, "MixedShared");
    HANDLE both[] = {local, shared};
    EXPECT_EQ(WaitForMultipleObjects(2, both, false, 10), WAIT_TIMEOUT);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HANDLE h = OpenEventA(EVENT_MODIFY_STATE, false, "MixedShared");
        _exit(h != nullptr && SetEvent(h) ? 0 : 1);
    }
    EXPECT_EQ(WaitForMultipleObjects(2, both, false, LONG_WAIT_MS), WAIT_OBJECT_0 + 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::thread setter([&] { SetEvent(local); });
    EXPECT_EQ(WaitForMultipleObjects(2, both, false, LONG_WAIT_MS), WAIT_OBJECT_0);
    setter.join();
    EXPECT_EQ(WaitForMultipleObjects(2, both, false, 0), WAIT_TIMEOUT);
    CloseHandle(shared);
    CloseHandle(local);
}

// The probe answers as OpenMutexA followed by CloseHandle does, in every state of a name.
TEST_F(EventSemantics, MutexProbeAgreesWithOpening) {
    auto opened = [](const char* name, u32* error) {
        HANDLE h = OpenMutexA(MUTEX_ALL_ACCESS, false, name);
        *error = GetLastError();
        if (h) CloseHandle(h);
        return h != nullptr;
    };
    auto check = [&](const char* state, const char* name, bool exists, u32 error) {
        SCOPED_TRACE(state);
        SetLastError(0);
        EXPECT_EQ(MutexExistsA(name), exists);
        if (!exists) {
            EXPECT_EQ(GetLastError(), error);
        }
        u32 openError = 0;
        EXPECT_EQ(opened(name, &openError), exists);
        if (!exists) {
            EXPECT_EQ(openError, error);
        }
    };
    check("never made", "WxProbe", false, winerr::FILE_NOT_FOUND);
    check("no name", "", false, winerr::INVALID_PARAMETER);
    check("name too long", std::string(300, 'p').c_str(), false, winerr::INVALID_PARAMETER);
    EXPECT_FALSE(MutexExistsA(nullptr));
    EXPECT_EQ(GetLastError(), winerr::INVALID_PARAMETER);

    HANDLE own = CreateMutexA(nullptr, true, "WxProbe");
    check("held and owned by this process", "WxProbe", true, 0);
    check("held, through its global name", "Global\\WxProbe", true, 0);
    EXPECT_TRUE(ReleaseMutex(own));  // the probe took nothing: ownership is ours to give back
    CloseHandle(own);
    check("all handles closed", "WxProbe", false, winerr::FILE_NOT_FOUND);

    HANDLE event = CreateEventA(nullptr, false, false, "WxProbeEvent");
    check("an event under the name", "WxProbeEvent", false, winerr::INVALID_HANDLE);
    CloseHandle(event);

    int up[2];
    ASSERT_EQ(pipe(up), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        HANDLE m = CreateMutexA(nullptr, true, "Global\\WxProbeHeld");
        char c = m ? 1 : 0;
        if (::write(up[1], &c, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    char ready = 0;
    ASSERT_EQ(::read(up[0], &ready, 1), 1);
    ASSERT_EQ(ready, 1);
    check("held by another process, which owns it", "WxProbeHeld", true, 0);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    // The dead process left its object file behind; nobody holds it.
    check("holder killed", "WxProbeHeld", false, winerr::FILE_NOT_FOUND);
    ::close(up[0]);
    ::close(up[1]);
}
