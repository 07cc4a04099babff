// The command-line client as a user meets it: its help, its exit statuses and what it prints
// about a small database, with dirhost and histbase as real processes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/e2e/process.h"
#include "tests/e2e/server_processes.h"
#include "tests/support/temp_dir.h"

namespace {

// Runs the built qcli program and compares its exit status and printed text, errors included, with
// what a user should see. The tests build up the surroundings step by step: no server at all, then
// the directory alone, then the directory with a database server. Each run is a new process
// writing to its own file under the state root, so data passes from one run to the next only
// through the server and its database folders. The last test depends on that order, since later
// runs read or extend what earlier ones wrote.
const std::string kQcli = std::string(WX_BIN_DIR) + "/qcli";

// No test finds a server already running: each starts what it needs, which is what lets the
// failures without a directory be tested.
class Qcli : public wxtest::ServerProcesses {
protected:
    // Runs qcli to its end; its standard output and error, in order.
    std::string Run(const std::vector<std::string>& args, int& status) {
        std::vector<std::string> argv = args;
        argv.insert(argv.begin(), kQcli);
        // Spawn appends to its output file, so each run needs a new name; with a shared one, the
        // text of earlier runs would come first.
        const std::string out = root_.path() + "/qcli" + std::to_string(runs_++) + ".out";
        status = wxtest::RunProgram(argv, out);
        return wxtest::readFile(out);
    }
    // Text without a line end is returned whole, because find then gives npos.
    static std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }
    int runs_ = 0;
};

// No server is started here, so the rows with open /x also show that bad options are found before
// connecting: they end with 2, a bad command line, and not with 1, a command that failed.
TEST_F(Qcli, HelpAndBadCommandLines) {
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string firstLine;
    };
    const std::vector<Row> rows = {
        {{"--help"}, 0, "usage: qcli [--machine NAME] [--instance NAME] [--type NAME] [--timeout MS] COMMAND..."},
        {{"-h"}, 0, "usage: qcli [--machine NAME] [--instance NAME] [--type NAME] [--timeout MS] COMMAND..."},
        {{"help"}, 0, "usage: qcli [--machine NAME] [--instance NAME] [--type NAME] [--timeout MS] COMMAND..."},
        {{"help", "write"}, 0, "qcli write COUNT [--start TIME] [--step MS] [--values PATTERN]"},
        {{"help", "wait-ready"}, 0, "qcli wait-ready [SECONDS]"},
        {{"help", "names"}, 0,
         "Trace names have the form \\\\Machine\\Process\\Folder\\Object.Value: two backslashes and a machine name,"},
        {{"help", "frobnicate"}, 2, "qcli: no command frobnicate; \"qcli help\" lists them"},
        {{}, 2, "qcli: no command"},
        {{"frobnicate"}, 2, "qcli: unknown command frobnicate"},
        {{"--timeout"}, 2, "qcli: --timeout needs a value"},
        {{"--bogus", "1"}, 2, "qcli: unknown option --bogus"},
        {{"open", "/x", "write", "5", "--start", "May 1st"}, 2,
         "qcli: bad time May 1st (ISO 8601 UTC such as 2024-05-01T12:00:00Z, or now)"},
        {{"open", "/x", "write", "5", "--values", "ramp"}, 2,
         "qcli: bad value pattern ramp (count, const:V, sine:PERIOD, step:A:B:N)"},
        {{"open", "/x", "write", "5", "--step", "0"}, 2, "qcli: bad step 0"},
        {{"open", "/x", "write", "5", "--every", "1"}, 2, "qcli: unknown write option --every"},
        {{"values"}, 2, "qcli: values needs an argument"},
    };
    for (const Row& row : rows) {
        int status = -1;
        // Standard error is captured too, which is why the complaints of the refused command lines
        // can be compared at all.
        const std::string out = Run(row.args, status);
        std::string line;
        for (const auto& a : row.args) line += a + " ";
        EXPECT_EQ(status, row.status) << line;
        EXPECT_EQ(FirstLine(out), row.firstLine) << line;
    }
    // The full help names every command, the exit statuses and the environment.
    int status = -1;
    const std::string help = Run({"--help"}, status);
    // The line break and two spaces tie a word to the start of its entry in the command list, so a
    // mention elsewhere in the help does not count.
    for (const char* word : {"\n  values NAME ", "\n  metablocks ", "\n  wait-ready [SECONDS] ", "Exit status: 0",
                             "NUVRA_DIRECTORY_PORT", "\\\\Plant\\Line1.Flow"})
        EXPECT_NE(help.find(word), std::string::npos) << word;
}

TEST_F(Qcli, FailuresNameTheDirectoryAndTheResultCode) {
    int status = -1;
    std::string out = Run({"ping"}, status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(FirstLine(out), "qcli: connecting to Quorlan/QUORLAN through the directory at 127.0.0.1:" + port_ +
                                  " failed: 0x8ABD0002 NUVRA_E_NODIRECTORY: no service directory answers on the "
                                  "machine (is dirhost running?)");
    // The argument is in seconds: qcli goes on trying for 1 s and then reports the code.
    out = Run({"wait-ready", "1"}, status);
    EXPECT_EQ(status, 1);
    // Only the start of the line is compared, as the explanation after the code is already covered
    // by the ping above.
    EXPECT_EQ(FirstLine(out).rfind("qcli: Quorlan/QUORLAN did not answer within 1 s through the directory at "
                                   "127.0.0.1:" + port_ + ": 0x8ABD0002 NUVRA_E_NODIRECTORY",
                                   0),
              0u)
        << out;

    // From here the directory answers but lists nothing, so the same ping must now fail with a
    // different code.
    StartDirhost();
    out = Run({"ping"}, status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("0x8ABD0003 NUVRA_E_NOTADVERTISED"), std::string::npos) << out;
    out = Run({"list"}, status);
    // An empty directory is a valid answer to list and no failure.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "no services in the directory at 127.0.0.1:" + port_ + "\n");
}

TEST_F(Qcli, SmallDatabaseDecoded) {
    StartDirhost();
    histbase_ = wxtest::Spawn({wxtest::kHistbase, "-console"}, root_.path() + "/histbase.log");
    ASSERT_GT(histbase_, 0);
    int status = -1;
    // Spawn returns before histbase can take connections; without this wait the first open could
    // come too early.
    EXPECT_EQ(Run({"wait-ready", "30"}, status), "ready\n");
    ASSERT_EQ(status, 0);

    // A relative folder is taken from the current folder of qcli.
    const std::string work = root_.path() + "/work";
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
    const std::string rel = root_.path() + "/rel.out";
    // RunProgram cannot set a working folder, so a shell does it. exec puts qcli in the shell's
    // place and its exit status comes back directly; the single quotes keep the shell from
    // changing the backslashes of the trace name.
    ASSERT_EQ(wxtest::RunProgram({"/bin/sh", "-c",
                                  "cd '" + work + "' && exec '" + kQcli +
                                      "' open db1 newtrace-w '\\\\Plant\\Line1.Flow' write 4 --start "
                                      "2024-05-01T12:00:00Z --step 250 --values step:1.5:-2:2 metablocks close last"},
                                 rel),
              0)
        << wxtest::readFile(rel);
    const std::string written = wxtest::readFile(rel);
    // Four records 250 ms apart end 750 ms after the first. The raw times count units of 100 ns,
    // so they differ by 0.75 s = 7,500,000.
    const std::string expected =
        "handle: 1\n"
        "trace: 1 created: yes\n"
        "written: 4 from 2024-05-01T12:00:00.000Z to 2024-05-01T12:00:00.750Z\n"
        "metablock 1 pages 1-1 first 133590384000000000 (2024-05-01T12:00:00.000Z) last 133590384007500000 "
        "(2024-05-01T12:00:00.750Z) current\n";
    // Searched for as one block, which fixes the order of these lines but leaves room for others
    // before and after.
    EXPECT_NE(written.find(expected), std::string::npos) << written;
    struct stat st {};
    EXPECT_EQ(::stat((work + "/db1").c_str(), &st), 0) << "the database lies below the current folder";

    // Another client reads the records back, decoded; a second write goes on after the first.
    std::string out = Run({"open", work + "/db1", "values", "\\\\plant\\line1.flow"}, status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("trace: 1 created: no\n"
                       "2024-05-01T12:00:00.000Z  quality 0xC0 good  value 1.5\n"
                       "2024-05-01T12:00:00.250Z  quality 0xC0 good  value 1.5\n"
                       "2024-05-01T12:00:00.500Z  quality 0xC0 good  value -2\n"
                       "2024-05-01T12:00:00.750Z  quality 0xC0 good  value -2\n"
                       "records: 4\n"),
              std::string::npos)
        << out;

    // Without --start a write begins now, or after the trace's last record when that lies
    // later; a --start before the last record is written, with a warning.
    out = Run({"open", work + "/db2", "newtrace-w", "\\\\Plant\\Later.Flow", "write", "2", "--start",
               "2100-01-01T00:00:00Z"},
              status);
    ASSERT_EQ(status, 0) << out;
    out = Run({"open", work + "/db2", "newtrace-w", "\\\\Plant\\Later.Flow", "write", "1"}, status);
    EXPECT_EQ(status, 0) << out;
    // The two records before this one lie at 00:00:00 and 00:00:01, one default step apart, so the
    // next free time is 00:00:02 in the year 2100, far later than now.
    EXPECT_NE(out.find("written: 1 from 2100-01-01T00:00:02.000Z to 2100-01-01T00:00:02.000Z\n"), std::string::npos)
        << out;
    out = Run({"open", work + "/db2", "newtrace-w", "\\\\Plant\\Later.Flow", "write", "1", "--start",
               "2099-12-31T00:00:00Z"},
              status);
    EXPECT_EQ(status, 0) << out;
    // The warning names the time of the record added by the run before, and the status stays 0
    // because the write is still carried out.
    EXPECT_NE(out.find("qcli: warning: the trace's last record is at 2100-01-01T00:00:02.000Z; these go before it\n"),
              std::string::npos)
        << out;

    // A name the server refuses: the code with its name, and the pointer to the name form.
    out = Run({"open", work + "/db1", "newtrace", "Plant.Flow"}, status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("error: 0x8ABC0020 QUORLAN_E_TRACENOTOPENED: the trace could not be opened"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("qcli: the trace Plant.Flow was not opened; \"qcli help names\" gives the name form\n"),
              std::string::npos)
        << out;

    // A refused open fails the run also as its last command.
    out = Run({"open", "/proc/no/such/db"}, status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("qcli: open /proc/no/such/db refused: 0x80070057 E_INVALIDARG"), std::string::npos) << out;

    // Trace commands without a trace say what is missing.
    out = Run({"open", work + "/db1", "read"}, status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("qcli: read needs a trace: newtrace or newtrace-w first\n"), std::string::npos) << out;
}

}  // namespace
