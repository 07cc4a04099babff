// The trace-name tree and the statistics through the real programs: qcli against dirhost
// and histbase in a fresh state root.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/child_process.h"
#include "tests/e2e/server_processes.h"

namespace {

class NameCommandsE2E : public wxtest::ServerProcesses {
protected:
    void SetUp() override {
        ServerProcesses::SetUp();
        setenv("QUORLAN_SHUTDOWN_WAIT_MS", "3000", 1);
        folder_ = root_.path() + "/db1";
        StartDirhost();
        if (HasFatalFailure()) return;
        StartHistbase();
    }
    // qcli's output lines; status its exit status.
    std::vector<std::string> qcli(std::vector<std::string> args, int& status) {
        args.insert(args.begin(), {"open", folder_});
        e2e::ChildProcess c("qcli", args);
        auto lines = c.readAll(60000);
        status = c.wait(10000);
        // The open's own two lines are not the subject here.
        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                   [](const std::string& l) {
                                       return l.rfind("reply: ", 0) == 0 ||
                                              l.rfind("handle: ", 0) == 0;
                                   }),
                    lines.end());
        return lines;
    }
    std::string folder_;
};

using Lines = std::vector<std::string>;

TEST_F(NameCommandsE2E, ListRenameDeleteAndFigures) {
    int status = -1;
    Lines out = qcli({"newtrace-w", "\\\\Plant\\Line1.Flow", "write", "300", "release",
                      "newtrace-w", "\\\\Plant\\Line2.Flow", "write", "10", "release", "names",
                      "ls", "\\\\Plant", "tree", "\\\\", "stats"},
                     status);
    EXPECT_EQ(status, 0);
    const Lines want = {
        "trace: 1 created: yes",
        "written: 300",
        "released: 1",
        "trace: 2 created: yes",
        "written: 10",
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
        // qcli's writer goes on in time from the last record it wrote.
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
    ASSERT_GE(out.size(), 2u) << ::testing::PrintToString(out);
    EXPECT_EQ(out[0], "\\\\Plant\\Line2.Rate");
    // Line1's two pages went back to the free slots.
    const Lines figures(out.begin() + 1, out.end());
    ASSERT_EQ(figures.size(), 5u);
    EXPECT_EQ(figures[0].substr(0, 11), "FreePages  ");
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
