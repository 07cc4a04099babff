// The README's command blocks, run as one script in a fresh state root, so they cannot rot.
//
// The blocks marked "<!-- readme-block: NAME -->" are taken from README.md as they stand and
// run in this order, in a scratch checkout whose build/normal/bin is this build's programs:
//   run        beside ./scripts/run.sh, started in the background as a second terminal
//              would have it, and stopped afterwards as Ctrl-C would;
//   services   then, once the removed services have ended,
//   tdbadmin   which finds the database the run block made,
//   by-hand    in its own state root (its /tmp/wx-try becomes a folder of the scratch
//              checkout), waiting at the end for the programs it started,
//   settings.
// Not run: the first block (./scripts/run.sh and ./scripts/test.sh build everything and run
// until Ctrl-C), and any block without a mark.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "tests/e2e/process.h"
#include "tests/platform/msglink/test_net.h"
#include "tests/support/temp_dir.h"

namespace {

// The marked blocks of the README by name; the text between the fences.
std::map<std::string, std::string> MarkedBlocks(const std::string& readme) {
    std::map<std::string, std::string> blocks;
    std::istringstream in(readme);
    std::string line, name, body;
    enum { Text, Marked, Inside } state = Text;
    const std::string mark = "<!-- readme-block: ";
    while (std::getline(in, line)) {
        if (state == Text && line.rfind(mark, 0) == 0) {
            name = line.substr(mark.size(), line.find(" -->") - mark.size());
            state = Marked;
        } else if (state == Marked && line.rfind("```", 0) == 0) {
            body.clear();
            state = Inside;
        } else if (state == Inside && line.rfind("```", 0) == 0) {
            blocks[name] = body;
            state = Text;
        } else if (state == Inside) {
            body += line + "\n";
        }
    }
    return blocks;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

TEST(Readme, CommandBlocksRunAsWritten) {
    wxtest::ScopedStateRoot scratch;
    const std::string top = scratch.path() + "/checkout";
    const std::string source = WX_SOURCE_DIR;
    ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((top + "/build").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((top + "/build/normal").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(WX_BIN_DIR, (top + "/build/normal/bin").c_str()), 0);
    ASSERT_EQ(::mkdir((top + "/scripts").c_str(), 0755), 0);
    for (const char* script : {"run.sh", "build.sh", "deps.sh"})
        ASSERT_EQ(::symlink((source + "/scripts/" + script).c_str(), (top + "/scripts/" + script).c_str()), 0);

    auto blocks = MarkedBlocks(wxtest::readFile(source + "/README.md"));
    for (const char* name : {"run", "services", "tdbadmin", "by-hand", "settings"})
        ASSERT_EQ(blocks.count(name), 1u) << "the README lost its block " << name;

    const std::string tryRoot = scratch.path() + "/try";
    std::string script =
        "set -euo pipefail\n"
        "cd '" + top + "'\n"
        "export WENDRAX_ROOT=\"$PWD/run\" WX_RUN_BIN=\"$PWD/build/normal/bin\"\n"
        "./scripts/run.sh > run.out 2>&1 &\n"
        "run_pid=$!\n"
        "build/normal/bin/qcli wait-ready 60\n"
        "echo '--- run'\n" +
        blocks["run"] +
        // What Ctrl-C does in run.sh's terminal (an interrupt is ignored by a background job).
        "kill -TERM $run_pid\n"
        "wait $run_pid\n"
        "echo '--- services'\n" +
        blocks["services"] +
        "for i in $(seq 300); do [ \"$(build/normal/bin/wxsvc | wc -l)\" = 1 ] && break; sleep 0.1; done\n"
        "echo '--- tdbadmin'\n" +
        blocks["tdbadmin"] + "echo '--- by-hand'\n(\n" + ReplaceAll(blocks["by-hand"], "/tmp/wx-try", tryRoot) +
        "wait\n)\n"
        "echo '--- settings'\n" +
        blocks["settings"] + "echo '--- done'\n";
    const std::string scriptPath = scratch.path() + "/readme.sh";
    wxtest::writeFile(scriptPath, script);

    const std::string port = std::to_string(nettest::FreePort());
    setenv("NUVRA_DIRECTORY_PORT", port.c_str(), 1);
    const std::string outPath = scratch.path() + "/readme.out";
    const int status = wxtest::RunProgram({"/bin/bash", scriptPath}, outPath);
    unsetenv("NUVRA_DIRECTORY_PORT");
    const std::string out = wxtest::readFile(outPath);
    EXPECT_EQ(status, 0) << out << "\n--- run.sh said:\n" << wxtest::readFile(top + "/run.out");
    EXPECT_NE(out.find("--- done\n"), std::string::npos) << out;
    // What each block is there to show.
    for (const char* seen : {"service: Quorlan QUORLAN Wendrax 2.00.00 ", "trace: 1 created: yes\n",
                             "installed service WxPelvane (Wendrax Pelvane), start automatic",
                             "installed service WxQuorlanServer (Wendrax Quorlan Server), start automatic",
                             "\nWxPelvane            running ", "\nWxQuorlanServer      ",
                             "Successfully removed Wendrax Quorlan Server",
                             "\nrecords: 1000\n"})
        EXPECT_NE(out.find(seen), std::string::npos) << seen << "\n" << out;
    // histbase answers before it reports RUNNING: starting or running, never stopped.
    EXPECT_EQ(out.find("\nWxQuorlanServer      stopped"), std::string::npos) << out;
    struct stat st {};
    EXPECT_EQ(::stat((top + "/run/data/plant1").c_str(), &st), 0) << "the run block's database";
}

}  // namespace
