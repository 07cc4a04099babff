// The trace-name tree and the statistics through the real programs: qcli against dirhost
// and histbase in a fresh state root.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/child_process.h"
#include "tests/e2e/server_processes.h"

namespace {

// Drives the command-line client qcli through whole sessions and checks the lines it prints for
// trace names, statistics and archives. Each helper call is one qcli process that opens a database
// folder, runs the commands given and ends, so whatever a later call sees has come through the
// servers and not from client memory. The expected lines are compared in order, and an earlier
// call often prepares the traces that a later one renames, deletes, lists or archives.
class NameCommandsE2E : public wxtest::DatabaseProcesses {
protected:
    // qcli's output lines; status its exit status.
    std::vector<std::string> qcli(std::vector<std::string> args, int& status) {
        return qcliOn(folder_, args, status);
    }
    // args is taken by value because the open command is put in front of it: {"stats"} runs as
    // open FOLDER stats. Naming the folder here lets the archive test ask the same question of the
    // source and of the copy.
    std::vector<std::string> qcliOn(const std::string& folder, std::vector<std::string> args,
                                    int& status) {
        args.insert(args.begin(), {"open", folder});
        e2e::ChildProcess c("qcli", args);
        // The output is collected first, for up to 60 s, so the 10 s given to the exit begin only
        // once reading has ended.
        auto lines = c.readAll(60000);
        status = c.wait(10000);
        // The open's own two lines are not the subject here.
        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                   [](const std::string& l) {
                                       // rfind with position 0 can match only at the start of the
                                       // line, so a line that merely contains "reply: " further on
                                       // is kept.
                                       return l.rfind("reply: ", 0) == 0 ||
                                              l.rfind("handle: ", 0) == 0;
                                   }),
                    lines.end());
        return lines;
    }
};

using Lines = std::vector<std::string>;

TEST_F(NameCommandsE2E, ListRenameDeleteAndFigures) {
    int status = -1;
    // Records lie one second apart when no step is given: 300 records from 04:26:40 end 299 s
    // later at 04:31:39, and the second trace starts on the next second. The releases matter for
    // the numbering of the output, as each names the trace opened just before it.
    Lines out = qcli({"newtrace-w", "\\\\Plant\\Line1.Flow", "write", "300", "--start", "2022-06-18T04:26:40Z",
                      "release", "newtrace-w", "\\\\Plant\\Line2.Flow", "write", "10", "--start",
                      "2022-06-18T04:31:40Z", "release", "names",
                      "ls", "\\\\Plant", "tree", "\\\\", "stats"},
                     status);
    EXPECT_EQ(status, 0);
    // The two names appear twice: once from names, and again from tree after the KIND table that
    // ls prints for the children of Plant.
    const Lines want = {
        "trace: 1 created: yes",
        "written: 300 from 2022-06-18T04:26:40.000Z to 2022-06-18T04:31:39.000Z",
        "released: 1",
        "trace: 2 created: yes",
        "written: 10 from 2022-06-18T04:31:40.000Z to 2022-06-18T04:31:49.000Z",
        "released: 2",
        "\\\\Plant\\Line1.Flow",
        "\\\\Plant\\Line2.Flow",
        "KIND    ROLE    NAME",
        "branch  object  Line1",
        "branch  object  Line2",
        "\\\\Plant\\Line1.Flow",
        "\\\\Plant\\Line2.Flow",
        "Trace               Logging  # of Metablocks  # of Pages  First Time           Last Time  "
        "          Lifespan (days)",
        "\\\\Plant\\Line1.Flow  no       1                2           2022-06-18 04:26:40  "
        "2022-06-18 04:31:39  Perpetual",
        "\\\\Plant\\Line2.Flow  no       1                1           2022-06-18 04:31:40  "
        "2022-06-18 04:31:49  Perpetual",
    };
    EXPECT_EQ(out, want);

    // delete takes the rest of the command line.
    out = qcli(
        {"rename", "\\\\Plant\\Line2.Flow", "\\\\Plant\\Line2.Rate", "delete", "\\\\Plant\\Line1."},
        status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, (Lines{"renamed", "deleted"}));
    out = qcli({"names", "dbstats"}, status);
    EXPECT_EQ(status, 0);
    // The checks below take out[0] and the range after it, so a short output has to end the test
    // here.
    ASSERT_GE(out.size(), 2u) << ::testing::PrintToString(out);
    EXPECT_EQ(out[0], "\\\\Plant\\Line2.Rate");
    // Line1's two pages went back to the free slots.
    const Lines figures(out.begin() + 1, out.end());
    ASSERT_EQ(figures.size(), 5u);
    EXPECT_EQ(figures[0].substr(0, 11), "FreePages  ");
    // Values start at column 16, the width of "QuorlanVersion" (14) plus two spaces. The free
    // count is a lower bound, since only the two pages of the deleted trace are certain to be in
    // it.
    EXPECT_GE(std::stoi(figures[0].substr(16)), 2);
    EXPECT_EQ(figures[1], "PageSize        4096");
    EXPECT_EQ(figures[2], "QuorlanVersion  Quorlan 4.5");
    EXPECT_EQ(figures[3], "NumTraces       1");
    EXPECT_EQ(figures[4].substr(0, 16), "Size            ");

    // Refusals fail the command line.
    out = qcli({"newtrace", "\\\\Plant\\Line2.Rate", "delete", "\\\\Plant\\"}, status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out.back(), "error: 0x8ABC0162");
}

}  // namespace

namespace {

// 10,000 records from two writer sessions, archived in steps of 10 pages and read back.
TEST_F(NameCommandsE2E, ArchiveCopiesEveryPageAndTheDestinationReadsBackTheSame) {
    int status = -1;
    qcli({"newtrace-w", "\\\\Plant\\Line1.Flow", "write", "5000"}, status);
    ASSERT_EQ(status, 0);
    // No start time is given, so this second session carries on with the trace that the first one
    // left, and the archive has to copy records of both.
    qcli({"newtrace-w", "\\\\Plant\\Line1.Flow", "write", "5000", "metablocks"}, status);
    ASSERT_EQ(status, 0);
    const std::string dest = root_.path() + "/db2";
    Lines out = qcli({"archive", dest, "--budget", "10"}, status);
    ASSERT_EQ(status, 0) << ::testing::PrintToString(out);
    ASSERT_GE(out.size(), 2u);
    const std::string last = out.back();
    ASSERT_EQ(last.rfind("archived: ", 0), 0u) << last;
    // The prefix "archived: " is 10 characters long; what follows has the form done/total, and the
    // two halves must be equal.
    const std::string figures = last.substr(10);
    EXPECT_EQ(figures.substr(0, figures.find('/')), figures.substr(figures.find('/') + 1))
        << "every page";
    // Seven lines mean at least six progress lines before the final one, which shows that the
    // budget really split the copy into steps.
    EXPECT_GE(out.size(), 2u + 5) << "at most 10 pages a step";
    for (size_t k = 0; k + 1 < out.size(); ++k)
        EXPECT_EQ(out[k].rfind("progress: ", 0), 0u) << out[k];

    // Both sides list the same runs: page numbers and times (the keys are each side's own).
    auto pagesOf = [&](const std::string& folder) {
        int st = -1;
        Lines l = qcliOn(folder, {"newtrace", "\\\\Plant\\Line1.Flow", "metablocks"}, st);
        EXPECT_EQ(st, 0);
        Lines runs;
        for (const auto& line : l)
            if (line.rfind("metablock ", 0) == 0) {
                // Cutting at " pages" drops the metablock's key: "metablock 1 pages 1-1 first ..."
                // becomes " pages 1-1 first ...".
                std::string run = line.substr(line.find(" pages"));
                // The marker " current" is 8 characters and is removed so that it plays no part in
                // the comparison. The size test comes first because size() - 8 would wrap around
                // on a shorter string.
                if (run.size() > 8 && run.compare(run.size() - 8, 8, " current") == 0)
                    run.resize(run.size() - 8);
                runs.push_back(run);
            }
        return runs;
    };
    const Lines source = pagesOf(folder_);
    const Lines copy = pagesOf(dest);
    // Without this check two empty lists would compare equal and the test would pass with nothing
    // compared.
    EXPECT_FALSE(source.empty());
    EXPECT_EQ(copy, source);
    int stStats = -1;
    Lines s1 = qcli({"stats"}, stStats);
    EXPECT_EQ(stStats, 0);
    // One heading and one row for the only trace; the rows at index 1 are compared below, so both
    // sizes are asserted first.
    ASSERT_EQ(s1.size(), 2u);
    Lines s2 = qcliOn(dest, {"stats"}, stStats);
    ASSERT_EQ(s2.size(), 2u);
    EXPECT_EQ(s1[1], s2[1]) << "the same metablocks, pages and times";
}

}  // namespace
