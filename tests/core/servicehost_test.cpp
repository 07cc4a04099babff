/*
 * Drives a service host through its command line entry, ServiceHostMain, with a fake platform
 * standing in for the operating system, and checks what comes out: exit status, message boxes,
 * terminal lines, the log of platform calls and the statuses reported to the service manager. The
 * platform is shared through SetPlatform, so a case sets up a fake, installs it, resets the host,
 * runs one command line and then reads the fake's records. Bodies handed to the host leave what
 * they saw in file-level globals. Table tests use a new fake for each row and reinstall the
 * fixture's fake afterwards, since a row's fake dies with its scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/servicehost.h"
#include "platform/os/debug_output.h"
#include "tests/core/fake_service_platform.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace wxsvc;

// Compared whole with the text of the help box, so a change to the host's help, down to a tab or
// line end, has to be made here too.
const char* const kHelp =
    "-install (-auto | -manual) [-quiet]\t\tInstall the NT service as AUTO-start or MANUAL-start\n"
    "-remove [-quiet]\t\t\tRemove the service\n"
    "-win95 [-quiet] <params>\t\tRun as a normal process (not an NT service).\n"
    "-start [-quiet] <params>\t\tStart the NT service\n"
    "-stop [-quiet]\t\t\tStop the NT service\n"
    "-endtask\t\t\t\tStop the Win95 service.\n\n"
    "Note: -quiet is an optional argument that suppresses dialog boxes\n";

// What the boxes of the administrative commands carry, successes included. The help box is
// expected with the first two flags but without the warning icon.
constexpr u32 kAdminFlags = MB_SETFOREGROUND | MB_SYSTEMMODAL | MB_ICONWARNING;

// What the bodies saw, for the console and service-mode cases. The body may run on another
// thread than the test: gBodyStarted, set once gBodyArgs is written, is what a second thread
// waits on before it looks.
std::vector<std::string> gBodyArgs;
std::atomic<bool> gBodyStarted{false};
// What RecordingBody returns. One stands for a normal end; a body that returns 0 is treated as
// having failed, as row 4 of ConsoleModeExitStatusSaysWhyItEnded shows.
std::atomic<int> gBodyResult{1};
// Makes the body block until its stop event is signalled. It has to be set before the host runs,
// and the case must then bring about a stop, because the wait has no timeout.
std::atomic<bool> gBodyWaits{false};
// Becomes true when the wait ended because the event was signalled. It stays false for a body that
// was not told to wait, so it is of use together with gBodyWaits.
std::atomic<bool> gBodySawStop{false};

// The fake of the running case, for the body to look at; and what the body saw there.
FakeServicePlatform* gFake = nullptr;
// Keeps its old value when gFake is null, so a case that reads it clears it first and points gFake
// at its own fake.
std::atomic<bool> gSignalsMappedBeforeBody{false};
// Whether argv[argc] was the null pointer every C argv ends with.
std::atomic<bool> gBodyArgvTerminated{false};

// The body most cases hand to the host. It looks at the platform log before doing anything else,
// so that what it finds there was logged before the body began; then it records its arguments,
// reports RUNNING and, if asked, waits for the stop.
int RecordingBody(int argc, char** argv, wxos::HANDLE* stopEvent, void*) {
    if (gFake != nullptr) {
        bool mapped = false;
        // A search from the back that starts at position 0 can match nowhere but at the front, so
        // this asks whether the line begins with the text. The rest of the line is left open.
        for (const std::string& l : gFake->Log()) mapped |= l.rfind("MapTerminationSignals ", 0) == 0;
        gSignalsMappedBeforeBody = mapped;
    }
    // Copies the text rather than the pointers, so later comparisons do not depend on how long the
    // host keeps argv alive.
    gBodyArgs.assign(argv, argv + argc);
    gBodyArgvTerminated = argv[argc] == nullptr;
    // The atomic store comes after the plain vector is filled. A thread that loads true here may
    // therefore read gBodyArgs without a data race.
    gBodyStarted = true;
    ReportServiceStatus(SERVICE_RUNNING, 0, 0, 0, 0);
    // Both the pointer and the handle behind it are tested, so a body run without a stop event
    // skips the wait instead of passing a null handle on.
    if (gBodyWaits && stopEvent != nullptr && *stopEvent != nullptr) gBodySawStop = wxos::WaitForSingleObject(*stopEvent, wxos::INFINITE) == wxos::WAIT_OBJECT_0;
    return gBodyResult;
}

// Gives each test a fake platform of its own and a host without leftovers. Since the platform
// pointer and the gBody globals outlive the fixture object, both are put back around each test.
class ServiceHost : public ::testing::Test {
protected:
    // Installs the fake before the reset, so that anything the reset does through the platform
    // reaches this fake. One test also calls it by hand for each row, to clear the globals in the
    // middle of a test.
    void SetUp() override {
        SetPlatform(&fake_);
        ResetServiceHostForTest();
        gBodyArgs.clear();
        gBodyStarted = false;
        gBodyResult = 1;
        gBodyWaits = false;
        gBodySawStop = false;
    }
    // The reset comes first, while a platform is still installed. After that the pointer is
    // dropped, because fake_ is destroyed along with the fixture.
    void TearDown() override {
        ResetServiceHostForTest();
        SetPlatform(nullptr);
    }
    // Fixes the service name, the mutex name and the display name that the expected strings in
    // this file are built from. Cases that need another body or another name call ServiceHostMain
    // themselves.
    int Run(const char* line) {
        return ServiceHostMain(nullptr, nullptr, line, 0, "WxPelvane", "Global\\WxPelvane", "Wendrax Pelvane",
                               nullptr, RecordingBody);
    }
    // Compares whole lines, and looks in fake_ alone. A table row that installs its own fake has
    // to search that fake's log instead.
    bool Logged(const std::string& line) const {
        for (auto& l : fake_.log)
            if (l == line) return true;
        return false;
    }
    // For lines whose tail does not matter, mostly to show that a kind of call was not made at
    // all, whatever its arguments.
    bool LoggedPrefix(const std::string& prefix) const {
        for (auto& l : fake_.log)
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }

    FakeServicePlatform fake_;
};

// Command lines that are malformed all answer with the help box, also when quiet, and exit
// with the usage status; an unknown first token is named on standard error before the help.
TEST_F(ServiceHost, MalformedCommandLinesShowTheHelpBox) {
    struct Case {
        const char* line;
        std::vector<std::string> lines;
    };
    // The command must be the first token, complete and with one hyphen: "install", "-win95x" and
    // "--start" all miss. The start type must be the second token, so in "-install -quiet -auto"
    // the word "-quiet" is taken for a start type and refused. The empty line and a bare
    // "-install" name no wrong token, so they give the help without a terminal line.
    const Case cases[] = {
        {"", {}},  // not started by the service manager
        {"-install", {}},
        {"-install -quiet -auto", {"err: unknown start type: -quiet"}},
        {"-install -x", {"err: unknown start type: -x"}},
        {"hello", {"err: unknown option: hello"}},
        {"/install", {"err: unknown option: /install"}},
        {"-bogus -quiet", {"err: unknown option: -bogus"}},
        {"install -auto", {"err: unknown option: install"}},
        {"-", {"err: unknown option: -"}},
        {"-win95x", {"err: unknown option: -win95x"}},
        {"--start", {"err: unknown option: --start"}},
    };
    for (const Case& c : cases) {
        // Clears the globals for the row. It also installs fake_, which the row's own fake then
        // replaces.
        SetUp();
        FakeServicePlatform fresh;
        SetPlatform(&fresh);
        EXPECT_EQ(ServiceHostMain(nullptr, nullptr, c.line, 0, "WxPelvane", "Global\\WxPelvane", "Wendrax Pelvane",
                                  nullptr, RecordingBody),
                  kServiceExitUsage)
            << c.line;
        EXPECT_EQ(fresh.lines, c.lines) << c.line;
        // Fatal on a mismatch, because the next checks index the first box.
        ASSERT_EQ(fresh.boxes.size(), 1u) << c.line;
        EXPECT_EQ(fresh.boxes[0].title, "Argument Help") << c.line;
        EXPECT_EQ(fresh.boxes[0].text, kHelp) << c.line;
        EXPECT_EQ(fresh.boxes[0].flags, MB_SETFOREGROUND | MB_SYSTEMMODAL) << c.line;
        // A malformed install must not get as far as creating a service. The search gives 0 for a
        // line that begins with the text and npos for any other.
        for (auto& l : fresh.log) EXPECT_EQ(l.rfind("CreateService", 0), std::string::npos) << c.line;
        ResetServiceHostForTest();
        // The row's fake is destroyed at the end of this turn, so the platform is pointed back at
        // the one that lives on.
        SetPlatform(&fake_);
    }
}

// The exit status of each command tells whether it did what it says; the terminal lines
// beside the boxes say what was done or why not.
TEST_F(ServiceHost, ExitStatusOfEachCommand) {
    // Failures maps the name of a platform call to the error it shall fail with; an empty map lets
    // everything succeed. Lines holds the complete terminal output expected, with "out: " or "err:
    // " telling the stream.
    struct Case {
        const char* line;
        std::map<std::string, u32> failures;
        bool windowExists;
        int status;
        std::vector<std::string> lines;
    };
    // The status follows the state reached, not whether each call worked. "-stop" with error 1062,
    // a service that is not running, counts as done, while 1060, a service that does not exist,
    // fails. Failures of the service commands leave the terminal empty here, since their text goes
    // into a box, and "-quiet" also silences the line of a successful install.
    const Case cases[] = {
        {"-install -auto", {}, false, kServiceExitDone,
         {"out: installed service WxPelvane (Wendrax Pelvane), start automatic, program /opt/wx/bin/dirhost"}},
        {"-install -manual", {}, false, kServiceExitDone,
         {"out: installed service WxPelvane (Wendrax Pelvane), start on demand, program /opt/wx/bin/dirhost"}},
        {"-install -manual -quiet", {}, false, kServiceExitDone, {}},
        {"-install -auto", {{"CreateService", 1073}}, false, kServiceExitFailed, {}},
        {"-install -auto", {{"OpenSCManager", 5}}, false, kServiceExitFailed, {}},
        {"-install -auto", {{"ModuleFileName", 2}}, false, kServiceExitFailed, {}},
        {"-remove", {}, false, kServiceExitDone, {}},
        {"-remove", {{"DeleteService", 1072}}, false, kServiceExitFailed, {}},
        {"-remove -quiet", {{"OpenService", 1060}}, false, kServiceExitFailed, {}},
        {"-start a", {}, false, kServiceExitDone, {}},
        {"-start", {{"StartService", 1056}}, false, kServiceExitFailed, {}},
        {"-stop", {}, false, kServiceExitDone, {}},
        {"-stop", {{"ControlService", 1062}}, false, kServiceExitDone, {}},
        {"-stop", {{"OpenService", 1060}}, false, kServiceExitFailed, {}},
        {"-endtask", {}, true, kServiceExitDone, {}},
        {"-endtask -quiet", {}, false, kServiceExitFailed, {}},
        {"--help", {}, false, kServiceExitDone, {}},  // the help box, asked for
        {"-h", {}, false, kServiceExitDone, {}},
    };
    for (const Case& c : cases) {
        FakeServicePlatform fresh;
        fresh.failures = c.failures;
        fresh.windowExists = c.windowExists;
        SetPlatform(&fresh);
        ResetServiceHostForTest();
        EXPECT_EQ(Run(c.line), c.status) << c.line;
        EXPECT_EQ(fresh.lines, c.lines) << c.line;
        // Picks the two help rows by their second character: '-' in "--help" and 'h' in "-h". No
        // other command in the table has either character there, so a new row beginning with "-h"
        // would be drawn into this check.
        if (c.line[1] == '-' || c.line[1] == 'h') {
            ASSERT_EQ(fresh.boxes.size(), 1u) << c.line;
            EXPECT_EQ(fresh.boxes[0].text, kHelp);
        }
    }
    // The loud form of the failing "-endtask" stands apart from the table because its line is
    // compared by its beginning, while the table compares complete lines.
    FakeServicePlatform fresh;
    SetPlatform(&fresh);
    ResetServiceHostForTest();
    EXPECT_EQ(Run("-endtask"), kServiceExitFailed);
    ASSERT_EQ(fresh.lines.size(), 1u);
    EXPECT_EQ(fresh.lines[0].rfind("err: dirhost: no instance of Wendrax Pelvane runs in the foreground", 0), 0u)
        << fresh.lines[0];
    SetPlatform(&fake_);
}

TEST_F(ServiceHost, InstallChoosesTheStartType) {
    struct Case {
        const char* line;
        u32 startType;
        size_t boxes;
    };
    // The middle number is the start type handed to CreateService: 2 for "-auto", 3 for "-manual".
    // The second row shows that letter case is ignored in both words, and the last that a loud
    // install that succeeds opens no box either.
    const Case cases[] = {
        {"-install -auto -quiet", 2, 0},
        {"-INSTALL -Manual", 3, 0},
        {"-install -auto", 2, 0},
    };
    for (const Case& c : cases) {
        FakeServicePlatform fresh;
        SetPlatform(&fresh);
        ResetServiceHostForTest();
        Run(c.line);
        // The complete log line is compared, so the names, the service type, the error setting and
        // the program path are pinned along with the start type.
        const std::string expected = "CreateService WxPelvane 'Wendrax Pelvane' type 272 start " +
                                     std::to_string(c.startType) + " error 1 /opt/wx/bin/dirhost";
        bool found = false;
        for (auto& l : fresh.log) found |= l == expected;
        EXPECT_TRUE(found) << c.line;
        EXPECT_EQ(fresh.boxes.size(), c.boxes) << c.line;
        // Installing opens the service manager with 2, where stopping and removing open it with 1,
        // as the list in StopAndRemoveUseTheServiceManager shows.
        EXPECT_TRUE(std::find(fresh.log.begin(), fresh.log.end(), "OpenSCManager 2") != fresh.log.end());
    }
    SetPlatform(&fake_);
}

// Each failure names what failed, the display name and the system's text for the error.
TEST_F(ServiceHost, FailureMessages) {
    // One text for each box, in the order the boxes appear. An empty list means that no box may
    // appear.
    struct Case {
        const char* line;
        std::map<std::string, u32> failures;
        std::vector<std::string> texts;
    };
    // Removing first stops the service and then deletes it, and goes on to the deletion even if
    // the stop fails. With OpenService failing, both steps fail on their own and give two boxes;
    // with error 1062 the stop step is silent and the one box reports success. An error without a
    // system text, such as 999999, is shown by its number.
    const Case cases[] = {
        {"-install -auto", {{"ModuleFileName", 2}},
         {"Unable to install Wendrax Pelvane\n\nThe system cannot find the file specified.\r\n"}},
        {"-install -auto", {{"OpenSCManager", 5}}, {"Could not open the Service Control Manager\n\nAccess is denied.\r\n"}},
        {"-install -manual", {{"CreateService", 1073}},
         {"Could not install Wendrax Pelvane\n\nThe specified service already exists.\r\n"}},
        {"-start", {{"StartService", 1056}},
         {"Could not start Wendrax Pelvane\n\nAn instance of the service is already running.\r\n"}},
        {"-start a b", {{"OpenService", 1060}},
         {"Could not start Wendrax Pelvane\n\nThe specified service does not exist as an installed service.\r\n"}},
        {"-stop", {{"ControlService", 1062}}, {}},  // stopping a stopped service is no failure
        {"-stop", {{"OpenService", 1060}},
         {"Could not stop Wendrax Pelvane\n\nThe specified service does not exist as an installed service.\r\n"}},
        {"-remove", {}, {"Successfully removed Wendrax Pelvane"}},
        {"-remove", {{"ControlService", 1062}}, {"Successfully removed Wendrax Pelvane"}},
        {"-remove", {{"OpenService", 1060}},
         {"Could not stop Wendrax Pelvane\n\nThe specified service does not exist as an installed service.\r\n",
          "Could not remove Wendrax Pelvane\n\nThe specified service does not exist as an installed service.\r\n"}},
        {"-remove", {{"DeleteService", 1072}},
         {"Could not remove Wendrax Pelvane\n\nThe specified service has been marked for deletion.\r\n"}},
        {"-remove -quiet", {{"OpenService", 1060}}, {}},
        {"-start -quiet", {{"StartService", 1056}}, {}},
        {"-start", {{"StartService", 999999}}, {"Could not start Wendrax Pelvane\n\nUnknown error 999999."}},
    };
    for (const Case& c : cases) {
        FakeServicePlatform fresh;
        fresh.failures = c.failures;
        SetPlatform(&fresh);
        ResetServiceHostForTest();
        Run(c.line);
        // Stops the test when the counts differ, so that the loop below cannot index past the
        // boxes that were shown.
        ASSERT_EQ(fresh.boxes.size(), c.texts.size()) << c.line;
        for (size_t i = 0; i < c.texts.size(); ++i) {
            EXPECT_EQ(fresh.boxes[i].text, c.texts[i]) << c.line;
            EXPECT_EQ(fresh.boxes[i].title, "Wendrax Services");
            EXPECT_EQ(fresh.boxes[i].flags, kAdminFlags);
        }
    }
    SetPlatform(&fake_);
}

TEST_F(ServiceHost, StartHandsTheParametersOn) {
    struct Case {
        const char* line;
        std::vector<std::string> args;
    };
    // Quiet takes away one token from the front of the parameters, wherever it was found. From
    // "-start -quiet x -quiet" the parameters are "-quiet", "x", "-quiet", and dropping the first
    // leaves "x", "-quiet". Runs of spaces count as one separator.
    const Case cases[] = {
        {"-start", {}},
        {"-start x", {"x"}},
        {"-start -quiet x", {"x"}},
        {"-Start  30   ALPHA BETA", {"30", "ALPHA", "BETA"}},
        // Quiet drops the first token only; a later "-quiet" is a parameter.
        {"-start x -quiet y", {"-quiet", "y"}},
        {"-start -quiet x -quiet", {"x", "-quiet"}},
    };
    for (const Case& c : cases) {
        FakeServicePlatform fresh;
        SetPlatform(&fresh);
        ResetServiceHostForTest();
        Run(c.line);
        // These are the parameters alone; the service name is not among them.
        EXPECT_EQ(fresh.startArgs, c.args) << c.line;
        EXPECT_TRUE(std::find(fresh.log.begin(), fresh.log.end(), "OpenService WxPelvane 16") != fresh.log.end());
    }
    SetPlatform(&fake_);
}

TEST_F(ServiceHost, StopAndRemoveUseTheServiceManager) {
    Run("-stop");
    EXPECT_TRUE(Logged("OpenService WxPelvane 36"));
    EXPECT_TRUE(Logged("ControlService 1"));
    // Where there is a service manager, "-stop" goes through it and does not look for a foreground
    // window.
    EXPECT_FALSE(LoggedPrefix("FindWindow"));
    // The list below is compared with the complete log, so the calls of "-stop" have to go first.
    fake_.log.clear();
    ResetServiceHostForTest();
    Run("-remove");
    // Three calls to stop, three to delete, then the success box. Each half opens the manager and
    // the service for itself, and the number after the service name differs: 36 for the stop,
    // 65540 for the deletion.
    const std::vector<std::string> expected = {"OpenSCManager 1", "OpenService WxPelvane 36", "ControlService 1",
                                               "OpenSCManager 1", "OpenService WxPelvane 65540", "DeleteService",
                                               "box Wendrax Services"};
    EXPECT_EQ(fake_.log, expected);
}

TEST_F(ServiceHost, EndTaskPostsDestroyOnlyToAnExistingWindow) {
    // No window exists yet, so the search is logged and nothing may be posted.
    Run("-endtask");
    EXPECT_TRUE(Logged("FindWindow WxPelvane WxPelvane"));
    EXPECT_FALSE(LoggedPrefix("PostMessage"));
    fake_.windowExists = true;
    fake_.log.clear();
    // Called directly this time, to see its return value. The fake's existing window has the
    // handle 99, and 2 is WM_DESTROY.
    EXPECT_TRUE(EndTask("WxPelvane"));
    EXPECT_TRUE(Logged("PostMessage 99 2"));
}

TEST_F(ServiceHost, FamilyWithoutServices) {
    wxtest::ScopedStateRoot root;
    // Selects the platform family in which the host does without the service manager: stopping
    // goes to the window, and an automatic start becomes a registry entry.
    fake_.platformId = 1;
    fake_.windowExists = true;

    Run("-install -manual");  // only automatic starts have a boot entry
    Run("-stop");
    EXPECT_TRUE(Logged("PostMessage 99 2"));
    // Covers both commands above, since the log has not been cleared between them: neither the
    // install nor the stop may turn to the service manager.
    EXPECT_FALSE(LoggedPrefix("OpenSCManager"));

    ResetServiceHostForTest();
    Run("-install -auto");
    wxos::HKEY key = nullptr;
    ASSERT_EQ(OpenSoftwareSubkey("Microsoft", "Windows", "CurrentVersion\\RunServices", &key, wxos::KEY_READ), 0);
    char* text = nullptr;
    ASSERT_EQ(ReadRegistryString(key, "dirhost", &text), 1);
    // The path is quoted so that one with spaces would stay a single token. The option makes the
    // program start as a normal process when the entry is run; its capital W does no harm, as
    // options match in any letter case.
    EXPECT_STREQ(text, "\"/opt/wx/bin/dirhost\" -Win95");
    // The string handed out belongs to the caller and is released with free.
    std::free(text);

    ResetServiceHostForTest();
    // Without this the PostMessage logged by the earlier "-stop" would satisfy the next check,
    // whatever "-remove" did.
    fake_.log.clear();
    Run("-remove");
    EXPECT_TRUE(Logged("PostMessage 99 2"));
    EXPECT_FALSE(LoggedPrefix("OpenSCManager"));
    // The key opened before the removal is still good for looking. Until this call text holds the
    // freed address, so finding null afterwards shows that the helper clears it when the value is
    // missing.
    EXPECT_EQ(ReadRegistryString(key, "dirhost", &text), 0);
    EXPECT_EQ(text, nullptr);
    wxos::RegCloseKey(key);
    EXPECT_TRUE(fake_.boxes.empty());
}

TEST_F(ServiceHost, ConsoleModeHandsTheTokensToTheBody) {
    struct Case {
        const char* line;
        std::vector<std::string> argv;
    };
    // Without quiet all tokens are passed on, the option itself serving as argv[0]. With quiet
    // anywhere on the line the first token is dropped: "-win95 -quiet a b" becomes "-quiet", "a",
    // "b", and "-console a -quiet b" becomes "a", "-quiet", "b".
    const Case cases[] = {
        {"-win95 a b", {"-win95", "a", "b"}},
        {"-win95 -quiet a b", {"-quiet", "a", "b"}},
        {"-CONSOLE", {"-CONSOLE"}},
        {"-console a -quiet b", {"a", "-quiet", "b"}},
        {"-win95 -quiet -quiet a", {"-quiet", "-quiet", "a"}},
    };
    for (const Case& c : cases) {
        FakeServicePlatform fresh;
        SetPlatform(&fresh);
        ResetServiceHostForTest();
        // SetUp ran once for the whole table, so what the previous row's body left behind is
        // cleared here.
        gBodyArgs.clear();
        gBodyStarted = false;
        gFake = &fresh;
        gSignalsMappedBeforeBody = false;
        // The body returns at once; its worker ends the message loop by itself.
        EXPECT_EQ(Run(c.line), 0);
        // The pointer must not outlast the row's fake, which is destroyed at the end of this turn.
        gFake = nullptr;
        EXPECT_EQ(gBodyArgs, c.argv) << c.line;
        EXPECT_TRUE(gBodyArgvTerminated) << c.line;
        // The body does report RUNNING, so an empty list means the host kept that report to
        // itself.
        EXPECT_TRUE(fresh.statuses.empty()) << "console mode reports nothing to the service manager";
        bool created = false;
        for (auto& l : fresh.log) created |= l == "CreateWindow WxPelvane WxPelvane";
        EXPECT_TRUE(created);
        EXPECT_TRUE(gSignalsMappedBeforeBody) << "signals reach the window before the body runs";
    }
    SetPlatform(&fake_);
}

// "-start" waits until the service runs; one that stops again instead fails the command and
// says so, one still starting after the wait counts as started.
TEST_F(ServiceHost, StartWaitsUntilTheServiceRuns) {
    wxtest::ScopedStateRoot root;
    struct Case {
        u32 state;
        int status;
        std::vector<std::string> lines;
    };
    // The fake answers each query with the one state of the row, so a pending service stays
    // pending for the whole wait and uses up the time limit.
    const Case cases[] = {
        {SERVICE_RUNNING, kServiceExitDone, {}},
        {SERVICE_START_PENDING, kServiceExitDone, {}},
        {SERVICE_STOPPED, kServiceExitFailed, {"err: dirhost: Wendrax Pelvane stopped while it started (exit code 0)"}},
    };
    for (const Case& c : cases) {
        FakeServicePlatform fresh;
        fresh.queriedState = c.state;
        SetPlatform(&fresh);
        ResetServiceHostForTest();
        EXPECT_EQ(Run("-start x"), c.status) << c.state;
        EXPECT_EQ(fresh.lines, c.lines) << c.state;
        // The parameters reach the service even in the row where the start is then found to have
        // failed.
        EXPECT_EQ(fresh.startArgs, std::vector<std::string>{"x"});
        // Bounded: a service that never gets going is waited for about 20 s, no longer.
        EXPECT_LE(fresh.slept, 20000u) << c.state;
        if (c.state == SERVICE_START_PENDING) {
            // The lower bound shows that the host really kept waiting: a pending service is not
            // taken for started at the first look.
            EXPECT_GE(fresh.slept, 19000u);
        }
    }
    SetPlatform(&fake_);
}

// Console mode ends with the status of what the body met, and one line on standard error
// saying it; a clean run says nothing and takes its window's endpoint with it.
int gConsoleCase = 0;

// Plays one ending for each number. Most endings return 1 like a clean run, so the host has to
// learn the reason from the calls made on the way.
int ConsoleCaseBody(int, char**, wxos::HANDLE*, void*) {
    switch (gConsoleCase) {
        case 1:
            // The failed wait itself must be remembered as the reason, because the STOP_PENDING
            // that follows carries only zeros. The expected status is kServiceExitNoDirectory.
            if (!WaitForServiceDirectory()) {
                ReportServiceStatus(SERVICE_STOP_PENDING, 0, 0, 0, 0);
                return 1;
            }
            return 1;
        case 2:
            // Works like the directory case: being refused the mutex is the reason, and the report
            // adds nothing to it.
            if (!AcquireSingleInstanceMutex()) {
                ReportServiceStatus(SERVICE_STOP_PENDING, 0, 0, 0, 0);
                return 1;
            }
            ReleaseSingleInstanceMutex();
            return 1;
        case 3:
            // The third argument, a service-specific code of 1, is the only sign of failure here,
            // and it is enough for "did not start".
            ReportServiceStatus(SERVICE_STOP_PENDING, 0, 1, 0, 0);
            return 1;
        case 4:
            return 0;
        case 5:
            // A body can give its own reason. Its text then appears on the terminal line after the
            // program name, in place of a general one.
            SetServiceExitReason(kServiceExitFailed, "the directory port 27100 is taken");
            ReportServiceStatus(SERVICE_STOP_PENDING, 0, 0, 0, 0);
            return 1;
        default:
            ReportServiceStatus(SERVICE_RUNNING, 0, 0, 0, 0);
            return 1;
    }
}

TEST_F(ServiceHost, ConsoleModeExitStatusSaysWhyItEnded) {
    wxtest::ScopedStateRoot root;
    struct Case {
        int body;
        int status;
        std::string line;  // the start of the one line on standard error; empty for none
    };
    const Case cases[] = {
        {0, kServiceExitDone, ""},
        {1, kServiceExitNoDirectory, "err: dirhost: no service directory runs in the state root " + root.path() +
                                         " (start dirhost first)"},
        {2, kServiceExitAlreadyRunning,
         "err: dirhost: another instance of Wendrax Pelvane already runs in the state root " + root.path()},
        {3, kServiceExitFailed, "err: dirhost: Wendrax Pelvane did not start"},
        {4, kServiceExitFailed, "err: dirhost: Wendrax Pelvane stopped with a failure"},
        {5, kServiceExitFailed, "err: dirhost: the directory port 27100 is taken"},
    };
    for (const Case& c : cases) {
        FakeServicePlatform fresh;
        // The fake treats a name in this set as a mutex someone else holds, so the body's attempt
        // to acquire it fails.
        if (c.body == 2) fresh.heldMutexes.insert("Global\\WxPelvane");  // another instance
        SetPlatform(&fresh);
        ResetServiceHostForTest();
        gConsoleCase = c.body;
        EXPECT_EQ(ServiceHostMain(nullptr, nullptr, "-console", 0, "WxPelvane", "Global\\WxPelvane",
                                  "Wendrax Pelvane", nullptr, ConsoleCaseBody),
                  c.status)
            << c.body;
        if (c.line.empty()) {
            EXPECT_TRUE(fresh.lines.empty()) << c.body;
        } else {
            ASSERT_EQ(fresh.lines.size(), 1u) << c.body;
            EXPECT_EQ(fresh.lines[0], c.line);
        }
        // The window's endpoint has to be taken away after failures too, not just after the clean
        // run. In these tests 77 is the host's own window, while 99 is one found by searching.
        EXPECT_TRUE(std::find(fresh.log.begin(), fresh.log.end(), "RemoveWindow 77") != fresh.log.end()) << c.body;
    }
    SetPlatform(&fake_);
}

TEST_F(ServiceHost, ConsoleModeStopsOnDestroyFromOutside) {
    gBodyWaits = true;
    // Started before Run, since Run blocks until the message loop ends and nothing on this thread
    // could post the message.
    std::thread outside([this] {
        // What another process's "-endtask" does, once the body runs.
        while (!gBodyStarted) std::this_thread::yield();
        fake_.PostMessage(77, WM_DESTROY, 0, 0);
    });
    EXPECT_EQ(Run("-win95 x"), 0);
    outside.join();
    // Shows the way of the stop: the destroy message led to the event being signalled, and the
    // body left its wait because of that.
    EXPECT_TRUE(gBodySawStop);
}

// Without its window console mode cannot run; it ends, and the debug output says why. A
// window undone after its WM_CREATE had started the body gets the body stopped and joined
// before the program goes on to exit.
TEST_F(ServiceHost, ConsoleModeWithoutItsWindowEndsAndSaysWhy) {
    struct Case {
        const char* failing;
        u32 error;
        bool bodyRan;
        const char* said;
    };
    // The first two failures come before the body is started. In the third the window has already
    // had its WM_CREATE, so the body is running when the failure is reported and has to be stopped
    // again.
    const Case cases[] = {
        {"RegisterClass", 1410, false,
         "WxPelvane: console mode cannot run, the window class was not registered: Class already exists.\n"},
        {"CreateWindow", 87, false,
         "WxPelvane: console mode cannot run, the hidden window was not made: The parameter is incorrect.\n"},
        {"CreateWindowAfterCreate", 1400, true,
         "WxPelvane: console mode cannot run, the hidden window was not made: Invalid window handle.\n"},
    };
    for (const Case& c : cases) {
        FakeServicePlatform fresh;
        fresh.failures[c.failing] = c.error;
        SetPlatform(&fresh);
        ResetServiceHostForTest();
        gBodyArgs.clear();
        gBodyStarted = false;
        // Keeps the body of the third row alive until the host signals it. A body that returned at
        // once could not show whether the host had stopped it.
        gBodyWaits = true;
        gBodySawStop = false;
        std::string said;
        wxos::SetDebugOutputSink([&](const std::string& text) { said += text; });
        EXPECT_EQ(Run("-win95"), kServiceExitFailed);
        // The sink refers to the local string above, so it is taken out before that string goes
        // away.
        wxos::SetDebugOutputSink({});
        ASSERT_EQ(fresh.lines.size(), 1u) << c.failing;
        EXPECT_EQ(fresh.lines[0].rfind("err: dirhost: cannot run in the foreground: ", 0), 0u) << fresh.lines[0];
        // A body that ran received at least "-win95" as an argument, so an empty list means that
        // it did not run.
        EXPECT_EQ(!gBodyArgs.empty(), c.bodyRan) << c.failing;
        EXPECT_EQ(gBodySawStop.load(), c.bodyRan) << c.failing;
        EXPECT_EQ(said, c.said);
        EXPECT_TRUE(fresh.boxes.empty());
    }
    SetPlatform(&fake_);
}

TEST_F(ServiceHost, ServiceModeReportsTheLifeCycle) {
    // With a working dispatcher the empty command line runs the service. Without one, the same
    // line gives the help box, as in the first malformed row.
    fake_.dispatcherWorks = true;
    fake_.dispatcherArgs = {"WxPelvane", "p1"};
    EXPECT_EQ(Run(""), 0);
    EXPECT_TRUE(fake_.boxes.empty());
    EXPECT_EQ(gBodyArgs, (std::vector<std::string>{"WxPelvane", "p1"}));
    // START_PENDING comes from the host before the body is called, RUNNING from the body, and
    // STOPPED from the host once the body has returned. No controls are accepted until the service
    // is running.
    ASSERT_EQ(fake_.statuses.size(), 3u);
    EXPECT_EQ(fake_.statuses[0].currentState, SERVICE_START_PENDING);
    EXPECT_EQ(fake_.statuses[0].controlsAccepted, 0u);
    EXPECT_EQ(fake_.statuses[0].serviceType, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(fake_.statuses[1].currentState, SERVICE_RUNNING);
    EXPECT_EQ(fake_.statuses[1].controlsAccepted, 5u);
    EXPECT_EQ(fake_.statuses[2].currentState, SERVICE_STOPPED);
    EXPECT_EQ(fake_.statuses[2].win32ExitCode, 0u);
}

TEST_F(ServiceHost, ControlHandler) {
    fake_.dispatcherWorks = true;
    gBodyWaits = true;
    // Run stays in the dispatcher until the body returns, so the control requests have to come
    // from a second thread. The stop is what releases the body from its endless wait.
    std::thread control([this] {
        while (fake_.handler == nullptr || !gBodyStarted) std::this_thread::yield();
        fake_.handler(SERVICE_CONTROL_INTERROGATE);
        fake_.handler(SERVICE_CONTROL_STOP);
    });
    Run("");
    control.join();
    EXPECT_TRUE(gBodySawStop);
    // Two more than an undisturbed run: one for the interrogation and one for the stop request.
    ASSERT_EQ(fake_.statuses.size(), 5u);
    EXPECT_EQ(fake_.statuses[2].currentState, SERVICE_RUNNING);  // interrogate repeats the state
    EXPECT_EQ(fake_.statuses[3].currentState, SERVICE_STOP_PENDING);
    EXPECT_EQ(fake_.statuses[4].currentState, SERVICE_STOPPED);
}

// A body that returns zero hands its last error to the final STOPPED; none left is a clean
// stop, not a service-specific failure.
std::atomic<u32> gBodyLastError{0};

TEST_F(ServiceHost, BodyReturningZeroStopsWithItsLastError) {
    for (u32 error : {0u, 1060u, 5u}) {
        FakeServicePlatform fresh;
        fresh.dispatcherWorks = true;
        SetPlatform(&fresh);
        ResetServiceHostForTest();
        // Passed through a global because the body is a plain function pointer, and a lambda that
        // captured the value would not convert to one.
        gBodyLastError = error;
        ServiceHostMain(nullptr, nullptr, "", 0, "WxPelvane", "Global\\WxPelvane", "Wendrax Pelvane", nullptr,
                        [](int, char**, wxos::HANDLE*, void*) {
                            // Set right before the return, so that no other call in the body can
                            // change the last error the host is to pick up.
                            wxos::SetLastError(gBodyLastError);
                            return 0;
                        });
        ASSERT_FALSE(fresh.statuses.empty()) << error;
        EXPECT_EQ(fresh.statuses.back().currentState, SERVICE_STOPPED) << error;
        EXPECT_EQ(fresh.statuses.back().win32ExitCode, error);
        // The error goes into the general exit code alone. With 1060 the final status holds 1060
        // and 0.
        EXPECT_EQ(fresh.statuses.back().serviceSpecificExitCode, 0u) << error;
    }
    SetPlatform(&fake_);
}

// A body that reports STOP_PENDING with a service-specific code and returns keeps the code
// in the final STOPPED; a body that stopped cleanly leaves none.
TEST_F(ServiceHost, ServiceSpecificCodeOfAFailedStartSurvivesTheStop) {
    fake_.dispatcherWorks = true;
    // The clean run for comparison. RecordingBody returns 1, and that value must not turn up as an
    // exit code.
    Run("");
    ASSERT_FALSE(fake_.statuses.empty());
    EXPECT_EQ(fake_.statuses.back().serviceSpecificExitCode, 0u);
    EXPECT_EQ(fake_.statuses.back().win32ExitCode, 0u);

    FakeServicePlatform fresh;
    fresh.dispatcherWorks = true;
    SetPlatform(&fresh);
    ResetServiceHostForTest();
    ServiceHostMain(nullptr, nullptr, "", 0, "WxQuorlanServer", "Global\\WxQuorlanServer", "Wendrax Quorlan Server",
                    nullptr, [](int, char**, wxos::HANDLE*, void*) {
                        ReportServiceStatus(SERVICE_STOP_PENDING, 0, 1, 0, 0);
                        return 1;
                    });
    ASSERT_EQ(fresh.statuses.size(), 3u);
    EXPECT_EQ(fresh.statuses[1].currentState, SERVICE_STOP_PENDING);
    EXPECT_EQ(fresh.statuses[2].currentState, SERVICE_STOPPED);
    // This general code tells the service manager that the real one is in the service-specific
    // field, so the two belong together: here the pair is this constant and 1.
    EXPECT_EQ(fresh.statuses[2].win32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR);
    EXPECT_EQ(fresh.statuses[2].serviceSpecificExitCode, 1u);
    SetPlatform(&fake_);
}

// Without a handler the service could not be controlled, so the body is not called. STOPPED is the
// one report, with no START_PENDING before it, and it carries the registration's error.
TEST_F(ServiceHost, HandlerRegistrationFailure) {
    fake_.dispatcherWorks = true;
    fake_.failures["RegisterHandler"] = 1060;
    Run("");
    EXPECT_TRUE(gBodyArgs.empty());
    ASSERT_EQ(fake_.statuses.size(), 1u);
    EXPECT_EQ(fake_.statuses[0].currentState, SERVICE_STOPPED);
    EXPECT_EQ(fake_.statuses[0].win32ExitCode, 1060u);
}

TEST_F(ServiceHost, SingleInstanceMutex) {
    // The kernel-object name comes from ServiceHostMain.
    Run("-endtask");
    EXPECT_TRUE(AcquireSingleInstanceMutex());
    EXPECT_TRUE(Logged("CreateMutex Global\\WxPelvane open"));
    EXPECT_FALSE(AcquireSingleInstanceMutex());  // held already
    ReleaseSingleInstanceMutex();
    ReleaseSingleInstanceMutex();  // a second release does nothing
    // Another process holds it now.
    EXPECT_FALSE(AcquireSingleInstanceMutex());
    fake_.heldMutexes.clear();
    // The name is free by now, so the refusal below comes from the failed creation: the host does
    // not go on without its mutex.
    fake_.failures["CreateMutex"] = 8;
    EXPECT_FALSE(AcquireSingleInstanceMutex());  // no mutex, no instance
}

TEST_F(ServiceHost, RunningTest) {
    // No mutex of that name exists, and this alone answers the question; the service manager is
    // not asked.
    EXPECT_FALSE(IsServiceRunningEx("WxTimeSync", "Global\\WxTimeSync", true));
    EXPECT_FALSE(LoggedPrefix("OpenSCManager"));
    fake_.heldMutexes.insert("Global\\WxTimeSync");
    EXPECT_TRUE(IsServiceRunning("WxTimeSync", "Global\\WxTimeSync"));

    // A mutex that may not be opened: the service manager decides.
    fake_.deniedMutexes.insert("Global\\WxQuorlanServer");
    struct Case {
        u32 state;
        bool require;
        bool running;
    };
    // The flag demands a service that is fully running. START_PENDING is therefore a no with it
    // and a yes without it, while STOPPED is a no either way.
    const Case cases[] = {
        {SERVICE_RUNNING, true, true},       {SERVICE_START_PENDING, true, false},
        {SERVICE_START_PENDING, false, true}, {SERVICE_STOPPED, false, false},
        {SERVICE_STOPPED, true, false},
    };
    for (const Case& c : cases) {
        fake_.queriedState = c.state;
        EXPECT_EQ(IsServiceRunningEx("WxQuorlanServer", "Global\\WxQuorlanServer", c.require), c.running);
    }
    fake_.failures["OpenService"] = 1060;  // unknown to the service manager
    EXPECT_FALSE(IsServiceRunningEx("WxQuorlanServer", "Global\\WxQuorlanServer", false));
}

TEST_F(ServiceHost, KernelObjectNames) {
    struct Case {
        u32 platform, major, minor;
        bool suite, verify;
        const char* name;
    };
    // On platform 2 the prefix is given from version 5.1 up. For 5.0 the verify flag decides, and
    // for 4.0 the suite flag: the row 4.0 with verify alone gets no prefix. Platform 1 gets none
    // even with both flags set.
    const Case cases[] = {
        {2, 5, 1, false, false, "Global\\WxTimeSync"}, {2, 6, 2, false, false, "Global\\WxTimeSync"},
        {2, 5, 0, false, true, "Global\\WxTimeSync"},  {2, 5, 0, false, false, "WxTimeSync"},
        {2, 4, 0, true, false, "Global\\WxTimeSync"},  {2, 4, 0, false, true, "WxTimeSync"},
        {1, 4, 10, true, true, "WxTimeSync"},
    };
    for (const Case& c : cases) {
        fake_.platformId = c.platform;
        fake_.major = c.major;
        fake_.minor = c.minor;
        fake_.productSuite = c.suite;
        fake_.terminalSuite = c.verify;
        // Follows the change of version, so that nothing the host may have remembered from the row
        // before can decide this one.
        ResetServiceHostForTest();
        EXPECT_STREQ(MakeKernelObjectName("WxTimeSync").c_str(), c.name);
    }
}

TEST_F(ServiceHost, WaitForServiceDirectory) {
    EXPECT_FALSE(WaitForServiceDirectory());
    // The host gives up after asking for 5000 milliseconds of sleep in all.
    EXPECT_EQ(fake_.slept, 5000u);
    fake_.slept = 0;
    // A held mutex with this name is what counts as a running directory. It is found at the first
    // look, so no sleep is added.
    fake_.heldMutexes.insert(ServiceKernelObjectName(kPelvane).c_str());
    EXPECT_TRUE(WaitForServiceDirectory());
    EXPECT_EQ(fake_.slept, 0u);
}

TEST(SplitCommandLine, Tokens) {
    struct Case {
        const char* text;
        std::vector<std::string> tokens;
    };
    // Spaces and tabs both separate, and runs of them, at either end too, make no empty tokens.
    const Case cases[] = {
        {"", {}},
        {"   ", {}},
        {"a", {"a"}},
        {"  -win95  a\tb  ", {"-win95", "a", "b"}},
        {"30 ALPHA BETA", {"30", "ALPHA", "BETA"}},
    };
    for (const Case& c : cases) {
        int n = -1;
        // An address no allocation would give. If the splitter left the pointer alone for an empty
        // line, the check for null would fail; the count starts at -1 for the same reason.
        char** t = reinterpret_cast<char**>(1);
        SplitCommandLine(c.text, &n, &t);
        ASSERT_EQ(n, static_cast<int>(c.tokens.size())) << c.text;
        if (n == 0) {
            EXPECT_EQ(t, nullptr);
        }
        for (int i = 0; i < n; ++i) EXPECT_EQ(t[i], c.tokens[i]);
        FreeCommandLine(t);  // the sanitizer build checks the right block is freed
    }
    // Releasing null must be harmless, since null is what an empty line yields.
    FreeCommandLine(nullptr);
}

TEST(RegistryHelpers, SoftwareSubkeyAndStrings) {
    wxtest::ScopedStateRoot root;
    wxos::HKEY key = nullptr;
    ASSERT_EQ(OpenSoftwareSubkey("Velmora", "Wendrax", "4.0", &key, 0x2001F), 0);
    char* text = nullptr;
    // This helper returns 1 for a string found and 0 for none, unlike its neighbours here, which
    // return 0 for success.
    EXPECT_EQ(ReadRegistryString(key, "TimeService Arguments", &text), 0);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(SetRegistryString(key, "TimeService Arguments", "30 ALPHA BETA"), 0);
    // The value is found under a name written in other letter case.
    ASSERT_EQ(ReadRegistryString(key, "timeservice arguments", &text), 1);
    EXPECT_STREQ(text, "30 ALPHA BETA");
    std::free(text);
    u32 dw = 7;
    wxos::RegSetValueExA(key, "Number", 0, wxos::REG_DWORD, reinterpret_cast<const u8*>(&dw), 4);
    // A value that exists but holds a number is answered like a missing one; it is not converted
    // to text.
    EXPECT_EQ(ReadRegistryString(key, "Number", &text), 0);
    wxos::RegCloseKey(key);
}

}  // namespace
