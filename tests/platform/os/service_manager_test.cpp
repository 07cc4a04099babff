/*
 * Runs the service manager layer end to end: each test writes records into a temporary state root,
 * starts real fixture processes from them and watches the outcome through status queries, the
 * fixture's log and the status file. StartServiceA can return before the service is RUNNING, and a
 * stop finishes after its control has been answered, so the tests poll with WaitUntil between
 * steps instead of reading the state once. Names go through install(), which notes them so that
 * TearDown can stop whatever a test leaves running before its folder disappears.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/last_error.h"
#include "platform/os/registry.h"
#include "platform/os/service_manager.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

using namespace wxos;

namespace {

const std::string FIXTURE = std::string(WX_BIN_DIR) + "/wx_service_fixture";

class Services : public ::testing::Test {
protected:
    void SetUp() override {
        // root_ is constructed before SetUp runs, so the manager is opened against the temporary
        // state root and not the one of the surrounding environment.
        manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager_, nullptr);
    }
    // Runs after a failed ASSERT as well, so a test that breaks off half way still has its
    // processes stopped.
    void TearDown() override {
        // Leave no service process behind in the folder about to be removed.
        for (const std::string& name : started_) {
            // Opened afresh by name, because the tests close their own handles before they end.
            SC_HANDLE s = OpenServiceA(manager_, name.c_str(), SERVICE_ALL_ACCESS);
            // A name can be noted without a record behind it: the test deleted the service, or its
            // creation failed.
            if (!s) continue;
            SERVICE_STATUS st;
            if (QueryServiceStatus(s, &st) && st.dwCurrentState != SERVICE_STOPPED) {
                ControlService(s, SERVICE_CONTROL_STOP, &st);
                // A service still in START_PENDING with no accepted controls refuses the STOP, so
                // the polite way gets ten seconds and then the process is killed.
                if (!wxtest::WaitUntil([&] { return state(s) == SERVICE_STOPPED; }, 10000)) {
                    pid_t pid = pidOf(name);
                    // The check matters: pidOf gives -1 when it can't read the status, and
                    // kill(-1) would signal every process the user may signal.
                    if (pid > 0) kill(pid, SIGKILL);
                    wxtest::WaitUntil([&] { return state(s) == SERVICE_STOPPED; }, 10000);
                }
            }
            CloseServiceHandle(s);
        }
        CloseServiceHandle(manager_);
    }

    // Creates an interactive own-process service (type 0x110) that starts on demand. The caller
    // owns the returned handle and closes it; it is null when the creation failed, and the name is
    // noted in either case.
    SC_HANDLE install(const std::string& name, const std::string& path = FIXTURE) {
        SC_HANDLE s = CreateServiceA(manager_, name.c_str(), ("Display " + name).c_str(), SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS, SERVICE_DEMAND_START,
                                     SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        started_.push_back(name);
        return s;
    }
    // A failed query gives 0, which is none of the service states, so a wait for a given state
    // simply goes on polling.
    static u32 state(SC_HANDLE s) {
        SERVICE_STATUS st;
        return QueryServiceStatus(s, &st) ? st.dwCurrentState : 0;
    }
    // The fixture names its log after argv[0], so the name must be spelled as in install(). It
    // appends, so the lines of earlier starts are still there after a restart.
    std::string fixtureLog(const std::string& name) { return wxtest::readFile(root_.path() + "/fixture-" + name + ".log"); }
    // Reads the process id from the run-time status file, whose folder is the service name in
    // lower case. Gives -1 when the file is missing or has another shape.
    pid_t pidOf(std::string name) {
        // tolower is undefined for negative values, hence the cast through unsigned char.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string text = wxtest::readFile(root_.path() + "/services/" + name + "/status");
        unsigned f[7];
        int pid = 0;
        // Skips the first line, then reads seven numbers and the pid: "1 2 3 4 5 6 7 4321" gives
        // 4321. The skipped line does not count towards the 8 conversions, but it must not be
        // empty, or the scan stops there.
        if (std::sscanf(text.c_str(), "%*[^\n]\n%u %u %u %u %u %u %u %d", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5],
                        &f[6], &pid) != 8)
            return -1;
        return pid;
    }

    // Outlives TearDown, so the folder still exists while leftover services are being stopped.
    wxtest::ScopedStateRoot root_;
    SC_HANDLE manager_ = nullptr;
    // Names, not handles; one may occur several times when a test installs it again.
    std::vector<std::string> started_;
};

}  // namespace

TEST_F(Services, RecordIsWrittenToTheRegistryStore) {
    // Created directly and not through install(): the program is never started, so there is
    // nothing for TearDown to stop.
    SC_HANDLE s = CreateServiceA(manager_, "WxQuorlanServer", "Wendrax Quorlan Server", SERVICE_ALL_ACCESS, 0x110,
                                 SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, "/opt/wendrax/histbase", nullptr, nullptr,
                                 "WxPelvane\0Other\0", nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    HKEY key = nullptr;
    // The lower-case path has to find the key created as WxQuorlanServer.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "system\\currentcontrolset\\services\\wxquorlanserver", 0, KEY_READ,
                            &key),
              0);
    auto dword = [&](const char* name) {
        u32 v = 0, size = 4, type = 0;
        EXPECT_EQ(RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<u8*>(&v), &size), 0) << name;
        EXPECT_EQ(type, REG_DWORD);
        return v;
    };
    auto text = [&](const char* name, u32 expectedType) {
        char buf[256] = {};
        u32 size = sizeof buf, type = 0;
        EXPECT_EQ(RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<u8*>(buf), &size), 0) << name;
        EXPECT_EQ(type, expectedType) << name;
        // Built with the returned size, so the terminating zeros are part of the comparison.
        return std::string(buf, size);
    };
    EXPECT_EQ(dword("Type"), 0x110u);
    EXPECT_EQ(dword("Start"), 2u);
    EXPECT_EQ(dword("ErrorControl"), 1u);
    // 21 characters and the terminating zero make 22.
    EXPECT_EQ(text("ImagePath", REG_EXPAND_SZ), std::string("/opt/wendrax/histbase\0", 22));
    EXPECT_EQ(text("DisplayName", REG_SZ), std::string("Wendrax Quorlan Server\0", 23));
    // No account was given to CreateServiceA; the record then names LocalSystem.
    EXPECT_EQ(text("ObjectName", REG_SZ), std::string("LocalSystem\0", 12));
    // 9 + 1 for the first name, 5 + 1 for the second and one more zero that ends the list: 17
    // bytes.
    EXPECT_EQ(text("DependOnService", REG_MULTI_SZ), std::string("WxPelvane\0Other\0\0", 17));
    RegCloseKey(key);

    // Differs from the existing name in case only, which is enough to be refused as a duplicate.
    EXPECT_EQ(CreateServiceA(manager_, "wxquorlanserver", nullptr, 0, 0x10, 3, 1, "/x", nullptr, nullptr, nullptr,
                             nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), winerr::SERVICE_EXISTS);
    SC_HANDLE again = OpenServiceA(manager_, "WXQUORLANSERVER", SERVICE_QUERY_STATUS);
    ASSERT_NE(again, nullptr);
    SERVICE_STATUS st;
    ASSERT_TRUE(QueryServiceStatus(again, &st));
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
    // The service was never started, so there is no process to take the control.
    EXPECT_FALSE(ControlService(again, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(GetLastError(), winerr::SERVICE_NOT_ACTIVE);
    // With no process running the record goes at once, even though two handles to it are still
    // open.
    EXPECT_TRUE(DeleteService(again));
    EXPECT_EQ(OpenServiceA(manager_, "WxQuorlanServer", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), winerr::SERVICE_DOES_NOT_EXIST);
    // The older handle has outlived its record; using it reports a missing service, not a bad
    // handle.
    EXPECT_FALSE(DeleteService(s));
    EXPECT_EQ(GetLastError(), winerr::SERVICE_DOES_NOT_EXIST);
    CloseServiceHandle(again);
    CloseServiceHandle(s);
}

TEST_F(Services, BadNamesAndHandles) {
    // The name turns into a registry key and a folder name, where a slash or backslash would act
    // as a separator.
    for (const char* bad : {"", "a/b", "a\\b", "tab\there"}) {
        EXPECT_EQ(CreateServiceA(manager_, bad, nullptr, 0, 0x10, 3, 1, "/x", nullptr, nullptr, nullptr, nullptr, nullptr),
                  nullptr)
            << bad;
        EXPECT_EQ(GetLastError(), winerr::INVALID_PARAMETER) << bad;
    }
    // ".." is a name like any other: its run-time folder stays inside the services folder.
    SC_HANDLE dots = install("..");
    ASSERT_NE(dots, nullptr);
    EXPECT_TRUE(DeleteService(dots));
    struct stat st {};
    // Were the run-time folder "services/..", it would be the state root itself, and deleting the
    // service could take the root along.
    EXPECT_EQ(stat(root_.path().c_str(), &st), 0);
    CloseServiceHandle(dots);
    EXPECT_EQ(OpenSCManagerA("otherhost", nullptr, SC_MANAGER_CONNECT), nullptr);
    // 1722 is the Windows code for an RPC server that is unavailable.
    EXPECT_EQ(GetLastError(), 1722u);
    EXPECT_FALSE(StartServiceA(nullptr, 0, nullptr));
    EXPECT_EQ(GetLastError(), winerr::INVALID_HANDLE);
    EXPECT_FALSE(StartServiceA(manager_, 0, nullptr));  // a manager is not a service
    EXPECT_EQ(OpenServiceA(nullptr, "x", 0), nullptr);
}

TEST_F(Services, StartControlAndStopAFullLifecycle) {
    SC_HANDLE s = install("WxFixture");
    ASSERT_NE(s, nullptr);
    // Both variables are set just for the start. The fixture logs what reached it: the first must
    // arrive, the second must show up as "-".
    setenv("NUVRA_FIXTURE", "passed", 1);
    setenv("WX_FIXTURE_NOT_PASSED", "leaked", 1);
    const char* args[] = {"alpha", "two words"};
    ASSERT_TRUE(StartServiceA(s, 2, args)) << GetLastError();
    unsetenv("NUVRA_FIXTURE");
    unsetenv("WX_FIXTURE_NOT_PASSED");
    // The start may return before the fixture has reported RUNNING, so both states are right here.
    u32 first = state(s);
    EXPECT_TRUE(first == SERVICE_START_PENDING || first == SERVICE_RUNNING) << first;
    ASSERT_TRUE(wxtest::WaitUntil([&] { return state(s) == SERVICE_RUNNING; }, 20000));

    EXPECT_FALSE(StartServiceA(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), winerr::SERVICE_ALREADY_RUNNING);

    std::string log = fixtureLog("WxFixture");
    // The service name comes first, which makes argc 3 for two arguments, and "two words" stays
    // one argument.
    EXPECT_NE(log.find("main argc=3 argv=WxFixture|alpha|two words\n"), std::string::npos) << log;
    // Also shows that WENDRAX_SERVICE_NAME is no longer set when the service main runs, and that
    // the working folder is the state root.
    EXPECT_NE(log.find("env root=" + root_.path() + " nuvra=passed other=- service=- cwd=" + root_.path() + "\n"),
              std::string::npos)
        << log;

    SERVICE_STATUS st;
    EXPECT_TRUE(ControlService(s, SERVICE_CONTROL_INTERROGATE, &st));
    EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(st.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    // PAUSE is not among the accepted controls, so it is refused without asking the handler.
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_PAUSE, &st));
    EXPECT_EQ(GetLastError(), winerr::INVALID_SERVICE_CONTROL);

    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
    // The reply carries the status as it stands once the handler has returned: the
    // handler's STOP_PENDING, or already STOPPED when the service thread, which the handler
    // woke, got there first. Never the RUNNING from before the control.
    EXPECT_TRUE(st.dwCurrentState == SERVICE_STOP_PENDING || st.dwCurrentState == SERVICE_STOPPED)
        << st.dwCurrentState;
    // Holds for both states allowed above, as the fixture reports STOP_PENDING and STOPPED with no
    // accepted controls.
    EXPECT_EQ(st.dwControlsAccepted, 0u);
    ASSERT_TRUE(wxtest::WaitUntil([&] { return state(s) == SERVICE_STOPPED; }, 20000));
    ASSERT_TRUE(QueryServiceStatus(s, &st));
    EXPECT_EQ(st.dwWin32ExitCode, 0u);
    log = fixtureLog("WxFixture");
    // INTERROGATE is 4 and STOP is 1. As the lines must follow each other directly, this also
    // proves that the refused PAUSE never reached the handler.
    EXPECT_NE(log.find("control 4\ncontrol 1\nstopping\n"), std::string::npos) << log;
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(GetLastError(), winerr::SERVICE_NOT_ACTIVE);

    // Started again at once, it runs again; SIGTERM reaches the handler as SHUTDOWN.
    ASSERT_TRUE(StartServiceA(s, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(wxtest::WaitUntil([&] { return state(s) == SERVICE_RUNNING; }, 20000));
    // The restart made a new process, so the pid is read after RUNNING has been seen.
    pid_t pid = pidOf("WxFixture");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_TRUE(wxtest::WaitUntil([&] { return state(s) == SERVICE_STOPPED; }, 20000));
    log = fixtureLog("WxFixture");
    // The first run logged argc=3, so this line can only come from the second.
    EXPECT_NE(log.find("main argc=1 argv=WxFixture\n"), std::string::npos) << log;
    // "control 5" and "stopping" with their line ends are 10 + 9 = 19 characters. The fixture logs
    // "stopping" before it reports STOPPED, so the log is complete by now.
    EXPECT_EQ(log.substr(log.size() - 19), "control 5\nstopping\n") << log;
    CloseServiceHandle(s);
}

TEST_F(Services, KilledServiceIsReportedStoppedAndStartsAgain) {
    SC_HANDLE s = install("WxKilled");
    ASSERT_TRUE(StartServiceA(s, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(wxtest::WaitUntil([&] { return state(s) == SERVICE_RUNNING; }, 20000));
    pid_t pid = pidOf("WxKilled");
    ASSERT_GT(pid, 0);
    // SIGKILL can't be caught, so the fixture reports nothing more and its last own status stays
    // RUNNING; the layer has to notice the death itself.
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(wxtest::WaitUntil([&] { return state(s) == SERVICE_STOPPED; }, 20000));
    SERVICE_STATUS st;
    ASSERT_TRUE(QueryServiceStatus(s, &st));
    // The service left no exit code of its own, so this one stands in for it.
    EXPECT_EQ(st.dwWin32ExitCode, winerr::PROCESS_ABORTED);
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(GetLastError(), winerr::SERVICE_NOT_ACTIVE);
    ASSERT_TRUE(StartServiceA(s, 0, nullptr)) << GetLastError();  // the stale socket and status are no obstacle
    ASSERT_TRUE(wxtest::WaitUntil([&] { return state(s) == SERVICE_RUNNING; }, 20000));
    CloseServiceHandle(s);
}

TEST_F(Services, DeleteWhileRunningWaitsForTheStop) {
    SC_HANDLE s = install("WxDoomed");
    ASSERT_TRUE(StartServiceA(s, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(wxtest::WaitUntil([&] { return state(s) == SERVICE_RUNNING; }, 20000));
    // The first delete only marks the record while the process runs; the calls below check what a
    // marked record still allows.
    EXPECT_TRUE(DeleteService(s));
    EXPECT_FALSE(DeleteService(s));
    EXPECT_EQ(GetLastError(), winerr::SERVICE_MARKED_FOR_DELETE);
    EXPECT_EQ(CreateServiceA(manager_, "WxDoomed", nullptr, 0, 0x10, 3, 1, FIXTURE.c_str(), nullptr, nullptr, nullptr,
                             nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), winerr::SERVICE_MARKED_FOR_DELETE);
    SC_HANDLE other = OpenServiceA(manager_, "WxDoomed", SERVICE_ALL_ACCESS);  // still there while it runs
    ASSERT_NE(other, nullptr);
    // The mark is reported here, although the service is also still running.
    EXPECT_FALSE(StartServiceA(other, 0, nullptr));
    EXPECT_EQ(GetLastError(), winerr::SERVICE_MARKED_FOR_DELETE);
    SERVICE_STATUS st;
    // A marked service must still take controls, or it could not be brought to its end.
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
    ASSERT_TRUE(wxtest::WaitUntil([&] { return state(s) == SERVICE_STOPPED; }, 20000));
    // STOPPED may be visible before the record is gone, so the removal gets a wait of its own.
    ASSERT_TRUE(wxtest::WaitUntil([&] {
        SC_HANDLE h = OpenServiceA(manager_, "WxDoomed", 0);
        if (h == nullptr) return true;
        CloseServiceHandle(h);
        return false;
    }, 20000));
    // Left behind by the last OpenServiceA in the wait, the one that returned null.
    EXPECT_EQ(GetLastError(), winerr::SERVICE_DOES_NOT_EXIST);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\WxDoomed", 0, KEY_READ, &key),
              static_cast<i32>(winerr::FILE_NOT_FOUND));
    CloseServiceHandle(other);
    CloseServiceHandle(s);
}

// A delete that lands while the service winds down, the road of "-remove" (stop, then
// delete at once): whichever of the two looks last, the record goes.
TEST_F(Services, DeleteRacingTheStopNeverLeavesTheRecord) {
    // The outcome depends on timing, so the race is run repeatedly. Reusing the name adds a check:
    // a record left over from one round makes install() fail in the next.
    for (int round = 0; round < 12; ++round) {
        SC_HANDLE s = install("WxRacer");
        ASSERT_NE(s, nullptr) << round << " " << GetLastError();
        ASSERT_TRUE(StartServiceA(s, 0, nullptr)) << GetLastError();
        ASSERT_TRUE(wxtest::WaitUntil([&] { return state(s) == SERVICE_RUNNING; }, 20000));
        SERVICE_STATUS st;
        ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
        DeleteService(s);  // running or stopped by now: either way the record must go
        ASSERT_TRUE(wxtest::WaitUntil([&] {
            SC_HANDLE h = OpenServiceA(manager_, "WxRacer", 0);
            if (h == nullptr) return true;
            CloseServiceHandle(h);
            return false;
        }, 20000)) << "round " << round;
        CloseServiceHandle(s);
    }
}

TEST_F(Services, ControlsWhileStartingAndAServiceMainThatGivesUp) {
    SC_HANDLE s = install("WxSlow");
    const char* never[] = {"never-running"};
    ASSERT_TRUE(StartServiceA(s, 1, never)) << GetLastError();
    // Waits for the log, as the state will never become RUNNING. The "env" line is written after
    // the handler is registered and START_PENDING reported, so the refusal below concerns a
    // connected service.
    ASSERT_TRUE(wxtest::WaitUntil(
        [&] { return fixtureLog("WxSlow").find("env ") != std::string::npos; }, 20000));
    SERVICE_STATUS st;
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(GetLastError(), winerr::SERVICE_CANNOT_ACCEPT_CTRL);
    // The status is filled in even though the control was refused.
    EXPECT_EQ(st.dwCurrentState, SERVICE_START_PENDING);
    pid_t pid = pidOf("WxSlow");
    ASSERT_GT(pid, 0);
    // The fixture now waits for an event that only an accepted control would set, so killing it is
    // the one way on.
    kill(pid, SIGKILL);
    ASSERT_TRUE(wxtest::WaitUntil([&] { return state(s) == SERVICE_STOPPED; }, 20000));

    const char* giveUp[] = {"give-up"};
    ASSERT_TRUE(StartServiceA(s, 1, giveUp)) << GetLastError();
    ASSERT_TRUE(wxtest::WaitUntil([&] { return state(s) == SERVICE_STOPPED; }, 20000));
    ASSERT_TRUE(QueryServiceStatus(s, &st));
    // The service main returned without reporting STOPPED, which counts as an abort just like a
    // killed process.
    EXPECT_EQ(st.dwWin32ExitCode, winerr::PROCESS_ABORTED);
    CloseServiceHandle(s);
}

TEST_F(Services, ProgramPathsAreTakenWholeOrQuoted) {
    // A folder with a blank: the path is never split there.
    std::string folder = root_.path() + "/Program Files";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // A link is enough to give the fixture a path with a blank in it.
    ASSERT_EQ(symlink(FIXTURE.c_str(), (folder + "/fixture").c_str()), 0);
    SC_HANDLE plain = install("WxPlain", folder + "/fixture");
    ASSERT_TRUE(StartServiceA(plain, 0, nullptr)) << GetLastError();
    // The program ends at the closing quote; the text after it must not become part of the path.
    SC_HANDLE quoted = install("WxQuoted", "\"" + folder + "/fixture\" -ignored");
    ASSERT_TRUE(StartServiceA(quoted, 0, nullptr)) << GetLastError();
    EXPECT_TRUE(wxtest::WaitUntil(
        [&] { return state(plain) == SERVICE_RUNNING && state(quoted) == SERVICE_RUNNING; },
        20000));

    // Creating the record does not look for the program; its absence shows at the start.
    SC_HANDLE missing = install("WxMissing", root_.path() + "/no such program");
    EXPECT_FALSE(StartServiceA(missing, 0, nullptr));
    EXPECT_EQ(GetLastError(), winerr::FILE_NOT_FOUND);
    SC_HANDLE halfQuoted = install("WxHalf", folder);  // "/.../Program" must not be tried either
    EXPECT_FALSE(StartServiceA(halfQuoted, 0, nullptr));
    for (SC_HANDLE h : {plain, quoted, missing, halfQuoted}) CloseServiceHandle(h);
}

TEST_F(Services, ServicesLiveInTheStateRootTheyWereOpenedIn) {
    SC_HANDLE s = install("WxRooted");
    {
        wxtest::ScopedStateRoot elsewhere;  // the starter's environment now names another root
        ASSERT_TRUE(StartServiceA(s, 0, nullptr)) << GetLastError();
        SC_HANDLE otherManager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
        // The other root has no such record: the two managers work on separate stores.
        EXPECT_EQ(OpenServiceA(otherManager, "WxRooted", 0), nullptr);
        CloseServiceHandle(otherManager);
    }
    ASSERT_TRUE(wxtest::WaitUntil([&] { return state(s) == SERVICE_RUNNING; }, 20000));
    // The root comes from the handle, not from the starter's environment. The blank after the path
    // keeps a longer path from matching.
    EXPECT_NE(fixtureLog("WxRooted").find("env root=" + root_.path() + " "), std::string::npos);
    CloseServiceHandle(s);
}

TEST_F(Services, ServiceOutlivesItsStarterAndWritesToItsOutputFile) {
    SC_HANDLE s = install("WxDetached");
    ASSERT_NE(s, nullptr);
    pid_t starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        // An ignored signal stays ignored across fork and exec, so the start has to restore the
        // default for the service.
        signal(SIGTERM, SIG_IGN);  // not inherited by the service
        SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE own = OpenServiceA(m, "WxDetached", SERVICE_START);
        // _exit keeps the child from going on into TearDown and from running the exit handlers of
        // the test program.
        _exit(own && StartServiceA(own, 0, nullptr) ? 0 : 1);
    }
    int status = 0;
    // The starter is gone before the service is examined, so what is seen below has outlived it.
    ASSERT_EQ(waitpid(starter, &status, 0), starter);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(wxtest::WaitUntil([&] { return state(s) == SERVICE_RUNNING; }, 20000));
    pid_t pid = pidOf("WxDetached");
    ASSERT_GT(pid, 0);
    std::string stat = wxtest::readFile("/proc/" + std::to_string(pid) + "/stat");
    int ppid = 0, session = 0;
    // The program name stands in parentheses and may hold blanks, so reading begins after the last
    // ")". From "42 (a b) S 1 42 42" this takes parent 1 and session 42.
    ASSERT_EQ(std::sscanf(stat.substr(stat.rfind(')') + 2).c_str(), "%*c %d %*d %d", &ppid, &session), 2);
    EXPECT_NE(ppid, getpid());
    EXPECT_NE(session, getsid(0));  // a session of its own
    ASSERT_EQ(kill(pid, SIGTERM), 0);  // default handling restored: SIGTERM reaches the dispatcher
    ASSERT_TRUE(wxtest::WaitUntil([&] { return state(s) == SERVICE_STOPPED; }, 20000));
    EXPECT_EQ(ServiceOutputPath("WxDetached"), root_.path() + "/log/wxdetached.out");
    // An exact match: the output of the single start and nothing else.
    EXPECT_EQ(wxtest::readFile(ServiceOutputPath("WxDetached")), "output of WxDetached\n");
    CloseServiceHandle(s);
}

TEST_F(Services, ProgramRunByHandIsToldItIsNoService) {
    std::string out = root_.path() + "/by-hand.out";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        unsetenv("WENDRAX_SERVICE_NAME");
        // 99 and 98 mark failures of the child itself, so they can't be taken for the fixture's
        // own 3.
        if (!freopen(out.c_str(), "w", stdout)) _exit(99);
        execl(FIXTURE.c_str(), FIXTURE.c_str(), static_cast<char*>(nullptr));
        _exit(98);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(wxtest::readFile(out), "dispatcher failed 1063\n");
}
