/*
 * Runs the registry tool and the service lister in-process, with string streams in place of the
 * console, and checks exit status, output and messages to the character. Every test first makes
 * its own state root, so it starts without keys or services. Steps within a test build on each
 * other and must keep their order. Stored values are also read back through the registry calls,
 * and one service is really started and stopped to check its row. Status 0 is success, 1 means the
 * key, value or service is not there, and 2 means a command line that cannot be carried out.
 */
#include "tools/admin_tools.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/os/registry.h"
#include "platform/os/service_manager.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace {

using namespace wxos;

struct Result {
    int status;
    std::string out, err;
};

// The arguments start with the command: the program name is not among them.
Result Reg(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int status = admintools::RunRegistryTool(args, out, err);
    return {status, out.str(), err.str()};
}

Result Svc(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int status = admintools::RunServiceList(args, out, err);
    return {status, out.str(), err.str()};
}

// The value as the programs read it through the registry calls.
std::string Stored(const char* key, const char* name, u32& type) {
    HKEY k = nullptr;
    // Cleared first, so a failed lookup does not leave the type of an earlier call.
    type = 0;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != 0) return "<no key>";
    // A value longer than 256 bytes makes the query fail and would read as "<no value>".
    u8 buf[256];
    u32 size = sizeof buf;
    const i32 rc = RegQueryValueExA(k, name, nullptr, &type, buf, &size);
    RegCloseKey(k);
    // Built with the size, not as a C string, so that embedded and closing zero bytes can be
    // compared.
    return rc == 0 ? std::string(reinterpret_cast<char*>(buf), size) : "<no value>";
}

const char kLogger[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Quorlan\\IELogger";

TEST(Wxreg, SetGetListDelete) {
    wxtest::ScopedStateRoot root;
    struct Step {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    // The order matters. "0x10" without a type becomes a DWORD because Priority already is one,
    // and "five" fails at the end for the same reason. Keys and names match in any case, and hklm
    // is short for the root. `--multi` splits at "|". A listing gives subkeys first, marked by a
    // backslash, then the values. Deleting the same value twice gives 1 the second time, and
    // delete without a NAME removes the key.
    const std::vector<Step> steps = {
        {{"get", kLogger, "Priority"}, 1, ""},
        {{"set", kLogger, "Priority", "1", "--dword"}, 0, ""},
        {{"get", kLogger, "Priority"}, 0, "1 (0x1)\n"},
        {{"set", kLogger, "Priority", "0x10"}, 0, ""},  // stays a DWORD
        {{"get", "hklm\\software\\velmora\\quorlan\\ielogger", "priority"}, 0, "16 (0x10)\n"},
        {{"set", kLogger, "File", "/tmp/ie.html"}, 0, ""},
        {{"set", kLogger, "Dirs", "a|b c", "--multi"}, 0, ""},
        {{"set", kLogger, "Path", "%HOME%/x", "--expand"}, 0, ""},
        {{"set", kLogger + std::string("\\Sub"), "", "default text"}, 0, ""},
        {{"list", kLogger}, 0,
         "Sub\\\n"
         "Priority = REG_DWORD 16 (0x10)\n"
         "File = REG_SZ /tmp/ie.html\n"
         "Dirs = REG_MULTI_SZ a|b c\n"
         "Path = REG_EXPAND_SZ %HOME%/x\n"},
        {{"list", kLogger + std::string("\\Sub")}, 0, "(default) = REG_SZ default text\n"},
        {{"delete", kLogger, "File"}, 0, ""},
        {{"delete", kLogger, "File"}, 1, ""},
        {{"delete", kLogger + std::string("\\Sub")}, 0, ""},
        {{"list", kLogger + std::string("\\Sub")}, 1, ""},
        {{"set", kLogger, "Priority", "five"}, 2, ""},
    };
    for (const Step& s : steps) {
        const Result r = Reg(s.args);
        std::string line;
        for (const auto& a : s.args) line += a + " ";
        EXPECT_EQ(r.status, s.status) << line << r.err;
        EXPECT_EQ(r.out, s.out) << line;
        // Something is written to the error stream exactly when the status is not 0.
        EXPECT_EQ(r.err.empty(), s.status == 0) << line << r.err;
    }

    // What the programs read: the exact bytes and types.
    u32 type = 0;
    // 16 as four bytes, low byte first. The length is given because the literal contains zero
    // bytes.
    EXPECT_EQ(Stored("SOFTWARE\\Velmora\\Quorlan\\IELogger", "Priority", type), std::string("\x10\0\0\0", 4));
    EXPECT_EQ(type, REG_DWORD);
    // Each string ends in a zero byte and one more closes the list: a, 0, "b c", 0, 0 make 7
    // bytes.
    EXPECT_EQ(Stored("SOFTWARE\\Velmora\\Quorlan\\IELogger", "Dirs", type), std::string("a\0b c\0\0", 7));
    EXPECT_EQ(type, REG_MULTI_SZ);
    // Stored unexpanded, with %HOME% still in it: 8 characters and the closing zero.
    EXPECT_EQ(Stored("SOFTWARE\\Velmora\\Quorlan\\IELogger", "Path", type), std::string("%HOME%/x\0", 9));
    EXPECT_EQ(type, REG_EXPAND_SZ);
    EXPECT_EQ(Stored("SOFTWARE\\Velmora\\Quorlan\\IELogger", "File", type), "<no value>");
}

TEST(Wxreg, BadCommandLines) {
    wxtest::ScopedStateRoot root;
    struct Case {
        std::vector<std::string> args;
        std::string firstLine;
    };
    const Case cases[] = {
        {{}, "wxreg: no command"},
        {{"frob", kLogger}, "wxreg: unknown command: frob"},
        {{"get", kLogger}, "wxreg: get takes KEY NAME"},
        {{"set", kLogger, "A"}, "wxreg: set takes KEY NAME VALUE"},
        {{"list"}, "wxreg: list takes KEY"},
        {{"delete"}, "wxreg: delete takes KEY and an optional NAME"},
        {{"get", "SOFTWARE\\X", "A"}, "wxreg: KEY must begin with HKEY_LOCAL_MACHINE\\ or HKEY_CURRENT_USER\\: SOFTWARE\\X"},
        {{"get", kLogger, "A", "--dword"}, "wxreg: a value type goes with set only"},
        {{"set", kLogger, "A", "1", "--dword", "--sz"}, "wxreg: more than one value type"},
        {{"--bogus"}, "wxreg: unknown option: --bogus"},
        {{"delete", "HKLM"}, "wxreg: a root key cannot be deleted"},
    };
    for (const Case& c : cases) {
        const Result r = Reg(c.args);
        // All these rows are refused with status 2, including the deletion of a root key, which is
        // well formed but not allowed.
        EXPECT_EQ(r.status, 2) << c.firstLine;
        // Compares the first line only, so text that follows it may change freely. Without a line
        // break, find gives npos and the whole message is compared.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.firstLine);
    }
    const Result help = Reg({"--help"});
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 can match only at the start, so this tests for a prefix. Requested
    // help goes to the normal output with status 0.
    EXPECT_EQ(help.out.rfind("usage: wxreg get KEY NAME\n", 0), 0u);
}

const std::string kFixture = std::string(WX_BIN_DIR) + "/wx_service_fixture";

TEST(Wxsvc, ListsInstalledServicesWithTheirState) {
    wxtest::ScopedStateRoot root;
    const char header[] = "SERVICE              STATE     PID     START      LAST EXIT  DISPLAY NAME\n";
    Result r = Svc({});
    EXPECT_EQ(r.status, 0);
    // With no services installed the header is still printed, and that is a success.
    EXPECT_EQ(r.out, header);

    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    // The start type 2 is listed as "automatic", and 3 in the next call as "on demand".
    SC_HANDLE a = CreateServiceA(manager, "WxAlpha", "Alpha Service", SERVICE_ALL_ACCESS, 0x110, 2, 1,
                                 kFixture.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    SC_HANDLE b = CreateServiceA(manager, "WxBeta", "Beta Service", SERVICE_ALL_ACCESS, 0x110, 3, 1,
                                 kFixture.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    r = Svc({});
    EXPECT_EQ(r.out, std::string(header) +
                         "WxAlpha              stopped   -       automatic  0          Alpha Service\n"
                         "WxBeta               stopped   -       on demand  0          Beta Service\n");

    ASSERT_TRUE(StartServiceA(b, 0, nullptr));
    auto state = [&] {
        SERVICE_STATUS s;
        // A failed query gives 0, which matches neither state awaited below, so the wait goes on.
        return QueryServiceStatus(b, &s) ? s.dwCurrentState : 0u;
    };
    ASSERT_TRUE(wxtest::WaitUntil([&] { return state() == SERVICE_RUNNING; }, 20000));
    // A name limits the list to that service and is matched regardless of case.
    r = Svc({"wxbeta"});
    EXPECT_EQ(r.status, 0);
    // sizeof counts the closing zero of the array, so one less is the header's length; what
    // remains is the single row.
    const std::string row = r.out.substr(sizeof header - 1);
    EXPECT_EQ(row.substr(0, 31), "WxBeta               running   ") << row;
    const i32 pid = ServiceProcessId(b);
    EXPECT_GT(pid, 0);
    // The process id is left-aligned in a column of 8: an id of 1234 is followed by four blanks.
    // It differs from run to run, so the expected text is built from the id the service manager
    // reports.
    EXPECT_EQ(row.substr(31), (std::to_string(pid) + std::string(8 - std::to_string(pid).size(), ' ')) +
                                  "on demand  0          Beta Service\n");

    SERVICE_STATUS st;
    ASSERT_TRUE(ControlService(b, SERVICE_CONTROL_STOP, &st));
    ASSERT_TRUE(wxtest::WaitUntil([&] { return state() == SERVICE_STOPPED; }, 20000));
    // STOPPED is reported a moment before the process has ended.
    EXPECT_TRUE(wxtest::WaitUntil([&] { return ServiceProcessId(b) == 0; }, 20000));

    r = Svc({"WxGamma"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "wxsvc: no service WxGamma is installed in the state root " + root.path() + "\n");
    EXPECT_EQ(Svc({"-x"}).status, 2);
    EXPECT_EQ(Svc({"a", "b"}).status, 2);
    CloseServiceHandle(a);
    CloseServiceHandle(b);
    CloseServiceHandle(manager);
}

}  // namespace
