// The command lines of the two service programs, dirhost and histbase, through real
// processes in a fresh state root: help, install, start, a refused second start, stop,
// remove, remove again, console mode and "-endtask", each with "-quiet" where it applies.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <filesystem>
#include <string>
#include <vector>

#include "core/servicehost.h"
#include "platform/msglink/nuvra.h"
#include "platform/os/registry.h"
#include "platform/os/service_manager.h"
#include "tests/e2e/process.h"
#include "tests/e2e/server_processes.h"
#include "tests/platform/msglink/test_net.h"
#include "tests/support/temp_dir.h"

namespace {

// Runs each service program as a child process and judges it from outside: by exit status,
// captured output, recorded message boxes, its record in the registry and the state the service
// manager reports. Every test body runs once per row of kPrograms, with a state root and directory
// port of its own. Tests that need a running histbase first bring up a directory, then start the
// program and poll until its running mutex shows. Pids live in the fixture and go back to -1 once
// the child has been waited for, so TearDown only deals with what a failed test left running.
const char* const kHelp =
    "-install (-auto | -manual) [-quiet]\t\tInstall the NT service as AUTO-start or MANUAL-start\n"
    "-remove [-quiet]\t\t\tRemove the service\n"
    "-win95 [-quiet] <params>\t\tRun as a normal process (not an NT service).\n"
    "-start [-quiet] <params>\t\tStart the NT service\n"
    "-stop [-quiet]\t\t\tStop the NT service\n"
    "-endtask\t\t\t\tStop the Win95 service.\n\n"
    "Note: -quiet is an optional argument that suppresses dialog boxes\n";

// One row of the test parameter. The file is looked up under WX_BIN_DIR and also ends the test's
// name; service is the key of the registry record and the base of the mutex name; display appears
// in the message texts compared below.
struct Program {
    const char* file;
    const char* service;
    const char* display;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Program. Without it a failing test would print the parameter as raw bytes.
void PrintTo(const Program& p, std::ostream* os) {
    *os << p.file;
}

const Program kPrograms[] = {
    {"dirhost", "WxPelvane", "Wendrax Pelvane"},
    {"histbase", "WxQuorlanServer", "Wendrax Quorlan Server"},
};


// Asks the service manager for the status of a service. Any failure on the way gives an all-zero
// status, so State() reads 0 for a service that is not installed, which the console mode test
// relies on.
wxos::SERVICE_STATUS Query(const char* name) {
    wxos::SERVICE_STATUS s;
    wxos::SC_HANDLE m = wxos::OpenSCManagerA(nullptr, nullptr, wxos::SC_MANAGER_CONNECT);
    wxos::SC_HANDLE h =
        m != nullptr ? wxos::OpenServiceA(m, name, wxos::SERVICE_QUERY_STATUS) : nullptr;
    // The status has no value until this line: either the query fills it or it is zeroed here. The
    // null check comes first so that no query is made without a handle.
    if (h == nullptr || !wxos::QueryServiceStatus(h, &s)) s = wxos::SERVICE_STATUS{};
    if (h != nullptr) wxos::CloseServiceHandle(h);
    if (m != nullptr) wxos::CloseServiceHandle(m);
    return s;
}

// A value of the service's record; "" (and type 0) when the record or value is missing.
std::string RecordValue(const char* service, const char* value, u32* type = nullptr) {
    wxos::HKEY key = nullptr;
    const std::string path = std::string(wxos::SERVICES_KEY) + "\\" + service;
    if (wxos::RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, wxos::KEY_READ, &key) != 0)
        return "";
    char buf[1024] = {};
    u32 size = sizeof buf, t = 0;
    const bool ok =
        wxos::RegQueryValueExA(key, value, nullptr, &t, reinterpret_cast<u8*>(buf), &size) == 0;
    wxos::RegCloseKey(key);
    if (type != nullptr) *type = ok ? t : 0;
    // The result is built from the byte count, not up to the first zero, so binary values keep
    // their zero bytes and strings keep their stored terminator. Callers therefore add a '\0' to
    // the text they expect.
    return ok ? std::string(buf, size) : "";
}

class ServicePrograms : public ::testing::TestWithParam<Program> {
protected:
    void SetUp() override {
        port_ = std::to_string(nettest::FreePort());
        // Has to be set before any program starts; DirectoryListens also reads it in this process
        // to know where to connect.
        setenv("NUVRA_DIRECTORY_PORT", port_.c_str(), 1);
        path_ = std::string(WX_BIN_DIR) + "/" + GetParam().file;
        StartNuvraSockets();
    }
    void TearDown() override {
        for (pid_t pid : {console_, directory_}) {
            // A wait of 0 ms is a poll, negative while the child still runs; only then is it
            // killed and waited for again. The pid > 0 test matters because kill with -1 would
            // signal every process this user may signal.
            if (pid > 0 && wxtest::WaitChild(pid, 0) < 0) {
                kill(pid, SIGKILL);
                wxtest::WaitChild(pid, 5000);
            }
        }
        StopNuvraSockets();
        unsetenv("NUVRA_DIRECTORY_PORT");
    }
    // Takes the arguments by value so that the program's path can be put in front, and returns the
    // exit status of the finished command.
    int Run(std::vector<std::string> args) {
        args.insert(args.begin(), path_);
        return wxtest::RunProgram(args, root_.path() + "/commands.log");
    }
    // Goes by the running mutex, so it also sees a console instance, for which State() stays 0.
    bool Runs() const {
        return IsServiceRunning(GetParam().service,
                                MakeKernelObjectName(GetParam().service).c_str());
    }
    u32 State() const { return Query(GetParam().service).dwCurrentState; }
    std::string Display(const char* words) const {
        return std::string(words) + " " + GetParam().display;
    }
    // histbase serves only while a directory runs.
    void DirectoryForTheServer() {
        // The dirhost row returns here, so no second directory runs beside the one under test.
        if (std::string(GetParam().file) != "histbase") return;
        directory_ = wxtest::Spawn({std::string(WX_BIN_DIR) + "/dirhost", "-console"},
                                   root_.path() + "/dirhost.log");
        ASSERT_GT(directory_, 0);
        ASSERT_TRUE(wxtest::WaitUntil(
            [] {
                return IsServiceRunning(kPelvaneServiceName,
                                        MakeKernelObjectName(kPelvaneServiceName).c_str()) &&
                       wxtest::DirectoryListens();
            },
            20000));
    }

    // Built before SetUp and destroyed after TearDown, so the state root still exists while
    // leftover processes are being killed.
    wxtest::ScopedStateRoot root_;
    std::string port_, path_;
    pid_t console_ = -1, directory_ = -1;
};

TEST_P(ServicePrograms, MalformedCommandLinesShowTheArgumentHelp) {
    // In order: no arguments, a missing start type, "-quiet" where the start type belongs, an
    // unknown start type, a missing dash, an unknown option. Two of the lines carry "-quiet", yet
    // one box per line is expected: it does not silence the argument help.
    const std::vector<std::vector<std::string>> lines = {
        {},          {"-install"},       {"-install", "-quiet", "-auto"}, {"-install", "-x"},
        {"install"}, {"-what", "-quiet"}};
    for (const auto& line : lines) ASSERT_EQ(Run(line), kServiceExitUsage);
    const auto boxes = wxtest::MessageBoxes();
    ASSERT_EQ(boxes.size(), lines.size());
    for (const auto& box : boxes) {
        EXPECT_EQ(box.title, "Argument Help");
        EXPECT_EQ(box.text, kHelp);
    }
    EXPECT_EQ(RecordValue(GetParam().service, "Start"), "");  // nothing was installed
}

TEST_P(ServicePrograms, ServiceCommands) {
    const Program& p = GetParam();
    DirectoryForTheServer();

    ASSERT_EQ(Run({"-install", "-manual", "-quiet"}), 0);
    u32 type = 0;
    EXPECT_EQ(RecordValue(p.service, "ImagePath", &type), path_ + std::string(1, '\0'));
    EXPECT_EQ(type, wxos::REG_EXPAND_SZ);
    EXPECT_EQ(RecordValue(p.service, "DisplayName"), p.display + std::string(1, '\0'));
    // Four little-endian bytes, here 3 for the manual start and 0x110 on the next line. The
    // explicit length is needed, since a plain literal would end at its first zero byte.
    EXPECT_EQ(RecordValue(p.service, "Start"), std::string("\x03\0\0\0", 4));
    EXPECT_EQ(RecordValue(p.service, "Type"), std::string("\x10\x01\0\0", 4));
    EXPECT_EQ(State(), wxsvc::SERVICE_STOPPED);

    ASSERT_EQ(Run({"-start", "-quiet", "a", "b"}), 0);
    // A successful "-start" does not yet mean the service is up, so the state is polled; the stop
    // below is treated the same way.
    ASSERT_TRUE(wxtest::WaitUntil([&] { return State() == wxsvc::SERVICE_RUNNING; }, 20000));
    EXPECT_TRUE(Runs());
    ASSERT_EQ(Run({"-start"}), kServiceExitFailed);  // it runs already
    ASSERT_EQ(Run({"-stop", "-quiet"}), 0);
    ASSERT_TRUE(wxtest::WaitUntil([&] { return State() == wxsvc::SERVICE_STOPPED; }, 20000));
    EXPECT_EQ(Query(p.service).dwWin32ExitCode, 0u);
    // The mutex may outlast the reported stop by a moment, hence a wait and not a single check.
    EXPECT_TRUE(wxtest::WaitUntil([&] { return !Runs(); }, 5000));
    ASSERT_EQ(Run({"-stop"}), 0);  // already stopped: nothing to say
    ASSERT_EQ(Run({"-remove"}), 0);
    EXPECT_EQ(RecordValue(p.service, "Start"), "");
    ASSERT_EQ(Run({"-remove"}), kServiceExitFailed);  // nothing left to remove
    ASSERT_EQ(Run({"-remove", "-quiet"}), kServiceExitFailed);

    const auto boxes = wxtest::MessageBoxes();
    const std::string missing =
        "\n\nThe specified service does not exist as an installed service.\r\n";
    // The boxes in the order of the commands above. The refused start and the first removal give
    // one each; the second removal gives two, as it tries to stop the service before removing it.
    // The "-quiet" commands and the "-stop" of a stopped service add none.
    const std::vector<std::string> expected = {
        Display("Could not start") + "\n\nAn instance of the service is already running.\r\n",
        Display("Successfully removed"),
        Display("Could not stop") + missing,
        Display("Could not remove") + missing,
    };
    // Fatal on a mismatch, because the loop indexes both lists by the same number.
    ASSERT_EQ(boxes.size(), expected.size());
    for (size_t i = 0; i < boxes.size(); ++i) {
        EXPECT_EQ(boxes[i].title, "Wendrax Services");
        EXPECT_EQ(boxes[i].text, expected[i]);
    }
}

TEST_P(ServicePrograms, ConsoleModeEndsOnEndTaskAndOnSignals) {
    DirectoryForTheServer();
    console_ = wxtest::Spawn({path_, "-win95", "-quiet", "x"}, root_.path() + "/console.log");
    ASSERT_GT(console_, 0);
    ASSERT_TRUE(wxtest::WaitUntil([&] { return Runs(); }, 20000));
    EXPECT_EQ(State(), 0u) << "console mode reports nothing to the service manager";
    ASSERT_EQ(Run({"-endtask"}), 0);
    EXPECT_EQ(wxtest::WaitChild(console_, 20000), 0);
    console_ = -1;
    EXPECT_FALSE(Runs());
    ASSERT_EQ(Run({"-endtask"}), kServiceExitFailed);  // nothing left to end

    // Both signals must lead to exit status 0, an orderly end; a child killed by a signal is
    // reported as 128 plus its number, as the SIGKILL test shows.
    for (int sig : {SIGTERM, SIGINT}) {
        console_ = wxtest::Spawn({path_, "-console"}, root_.path() + "/console.log");
        ASSERT_GT(console_, 0);
        ASSERT_TRUE(wxtest::WaitUntil([&] { return Runs(); }, 20000));
        ASSERT_EQ(kill(console_, sig), 0);
        EXPECT_EQ(wxtest::WaitChild(console_, 20000), 0) << "a clean stop on signal " << sig;
        console_ = -1;
        EXPECT_FALSE(Runs());
    }
    // This covers the failed "-endtask" too, which shows no box although it ran without "-quiet".
    EXPECT_TRUE(wxtest::MessageBoxes().empty());
}

// What a user typing each command sees: its exit status and the first line it writes
// (standard output and error together).
TEST_P(ServicePrograms, CommandLinesExitStatusesAndFirstLines) {
    const Program& p = GetParam();
    const std::string file = p.file;
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string firstLine;
    };
    // The rows share one state root and run in order, each building on the last: "-stop" and
    // "-start" fail while nothing is installed, the second "-install" fails because the first
    // succeeded, and "-remove -quiet" fails once the record is gone. A row moved or inserted can
    // change the results of those after it.
    const std::vector<Row> rows = {
        {{"-strat"}, kServiceExitUsage, "unknown option: -strat"},
        {{"--start"}, kServiceExitUsage, "unknown option: --start"},
        {{"start"}, kServiceExitUsage, "unknown option: start"},
        {{"--help"}, kServiceExitDone, "Argument Help: -install (-auto | -manual) [-quiet]\t\tInstall the NT service as AUTO-start or MANUAL-start"},
        {{"-install"}, kServiceExitUsage, "Argument Help: -install (-auto | -manual) [-quiet]\t\tInstall the NT service as AUTO-start or MANUAL-start"},
        {{"-install", "-often"}, kServiceExitUsage, "unknown start type: -often"},
        {{"-stop"}, kServiceExitFailed, "Wendrax Services: " + Display("Could not stop")},
        {{"-start"}, kServiceExitFailed, "Wendrax Services: " + Display("Could not start")},
        {{"-install", "-manual"}, kServiceExitDone,
         "installed service " + std::string(p.service) + " (" + p.display + "), start on demand, program " + path_},
        {{"-install", "-auto"}, kServiceExitFailed, "Wendrax Services: " + Display("Could not install")},
        {{"-remove"}, kServiceExitDone, "Wendrax Services: " + Display("Successfully removed")},
        {{"-remove", "-quiet"}, kServiceExitFailed, ""},
        {{"-install", "-auto", "-quiet"}, kServiceExitDone, ""},
        {{"-remove", "-quiet"}, kServiceExitDone, ""},
        {{"-endtask"}, kServiceExitFailed,
         file + ": no instance of " + p.display + " runs in the foreground in the state root " + root_.path()},
    };
    int n = 0;
    for (const Row& row : rows) {
        std::vector<std::string> argv = row.args;
        argv.insert(argv.begin(), path_);
        // A file for each row, so that the first line read back belongs to this command alone.
        const std::string out = root_.path() + "/row" + std::to_string(n++) + ".out";
        std::string line;
        for (const auto& a : row.args) line += a + " ";
        EXPECT_EQ(wxtest::RunProgram(argv, out), row.status) << line;
        const std::string text = wxtest::readFile(out);
        // Without a newline find gives npos and the whole text is taken, so a silent command
        // yields "". Box texts with a reason are cut at their first newline, which is why the rows
        // above leave the reason out.
        EXPECT_EQ(text.substr(0, text.find('\n')), row.firstLine) << line;
    }
}

// A clean stop leaves no endpoint of the stopped program below the state root.
TEST_P(ServicePrograms, CleanStopLeavesNoSocketFiles) {
    DirectoryForTheServer();
    console_ = wxtest::Spawn({path_, "-console"}, root_.path() + "/console.log");
    ASSERT_GT(console_, 0);
    // The dot keeps a longer pid from matching: "412." is no prefix of "4120.x". The text is fixed
    // here, so the search still works after console_ is reset.
    const std::string prefix = std::to_string(console_) + ".";
    ASSERT_TRUE(wxtest::WaitUntil([&] { return Runs(); }, 20000));
    auto mine = [&] {
        std::vector<std::string> found;
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root_.path(), ec))
            if (e.path().filename().string().rfind(prefix, 0) == 0) found.push_back(e.path().string());
        return found;
    };
    // Shows that the search does find this instance's files; otherwise the empty result after the
    // stop would prove nothing.
    EXPECT_FALSE(mine().empty()) << "the running instance has its window endpoint";
    ASSERT_EQ(Run({"-endtask"}), 0);
    EXPECT_EQ(wxtest::WaitChild(console_, 20000), 0);
    console_ = -1;
    EXPECT_EQ(mine(), std::vector<std::string>{});
}

// A killed instance leaves nothing behind: its running mutex is gone the moment the process
// is, and the next instance starts.
TEST_P(ServicePrograms, KilledConsoleInstanceFreesItsMutexAtOnce) {
    DirectoryForTheServer();
    console_ = wxtest::Spawn({path_, "-console"}, root_.path() + "/console.log");
    ASSERT_GT(console_, 0);
    ASSERT_TRUE(wxtest::WaitUntil([&] { return Runs(); }, 20000));
    ASSERT_EQ(kill(console_, SIGKILL), 0);
    // 128 + 9 = 137: the child died of the signal and ran no cleanup of its own.
    EXPECT_EQ(wxtest::WaitChild(console_, 20000), 128 + SIGKILL);
    console_ = -1;
    // Checked once, without polling, since the mutex must be free as soon as the process is gone.
    EXPECT_FALSE(Runs());
    if (std::string(GetParam().file) == "histbase") {
        // The directory drops the dead server's entry once it sees that connection end,
        // which is a moment after the process is gone; until then a new server's
        // advertisement would be refused as a duplicate.
        ASSERT_TRUE(wxtest::WaitUntil(
            [&] {
                // Each try connects as a client would. While the entry remains the result is
                // something other than NUVRA_E_NOTADVERTISED; a socket that was handed out is
                // closed and released before the next try.
                INuvraSocket* s = nullptr;
                const HRESULT hr = NewNuvraClientSocket(0, u"", u"Quorlan", u"QUORLAN", nullptr, &s);
                if (s != nullptr) {
                    s->Close();
                    s->Release();
                }
                return hr == NUVRA_E_NOTADVERTISED;
            },
            20000));
    }
    console_ = wxtest::Spawn({path_, "-console"}, root_.path() + "/console.log");
    ASSERT_GT(console_, 0);
    EXPECT_TRUE(wxtest::WaitUntil([&] { return Runs(); }, 20000));
    ASSERT_EQ(Run({"-endtask"}), 0);
    EXPECT_EQ(wxtest::WaitChild(console_, 20000), 0);
    console_ = -1;
}

INSTANTIATE_TEST_SUITE_P(Both, ServicePrograms, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<Program>& info) {
                             // Names the tests by program instead of by index, so a file name in
                             // kPrograms must be unique and made of characters googletest accepts
                             // in test names.
                             return std::string(info.param.file);
                         });

}  // namespace
