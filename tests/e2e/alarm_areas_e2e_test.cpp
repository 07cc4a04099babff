// "qcli alarm-areas" against real dirhost and histbase: the counters of a database's alarm
// areas as its files hold them after a flush.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/server_processes.h"

namespace {

class AlarmAreasE2E : public wxtest::DatabaseProcesses {};

TEST_F(AlarmAreasE2E, AFreshDatabaseHasOnlyItsPriorityBands) {
    const std::string out = root_.path() + "/qcli.out";
    const std::vector<std::string> argv = {wxtest::kQcli, "open", folder_, "alarm-areas", "close", "last"};
    ASSERT_EQ(wxtest::RunProgram(argv, out), 0) << wxtest::readFile(out);
    const std::string text = wxtest::readFile(out);
    EXPECT_EQ(text.find("(root)"), std::string::npos) << text;
    for (int band = 1; band <= 10; ++band) {
        const std::string line = std::string("priority") + (band < 10 ? "0" : "") + std::to_string(band) +
                                 ": active 0, unacknowledged 0\n";
        EXPECT_NE(text.find(line), std::string::npos) << text;
    }

    // Without a database first, it says what is missing and fails.
    const std::string bare = root_.path() + "/bare.out";
    EXPECT_EQ(wxtest::RunProgram({wxtest::kQcli, "alarm-areas"}, bare), 1);
    EXPECT_NE(wxtest::readFile(bare).find("alarm-areas needs a database"), std::string::npos)
        << wxtest::readFile(bare);
}

}  // namespace
