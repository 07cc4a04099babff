// Catalogues through the real programs: a trace on a dotted machine name, a trace created but
// never written, and a catalogue record damaged in both copies, each across a restart of
// histbase.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/db_client.h"
#include "tests/e2e/process.h"
#include "tests/e2e/server_processes.h"
#include "tests/support/temp_dir.h"

namespace {

using Db = wxtest::DbClient;

class CatalogueRoad : public wxtest::DatabaseProcesses {
protected:
    // Connects a client through the directory and opens the test's database on it.
    void Connect(Db& db) {
        ASSERT_TRUE(db.connect());
        ASSERT_TRUE(db.open(folder_));
    }
    // Writes count records to a new trace of each name, one connection per trace.
    void Fill(const std::vector<std::u16string>& names, u32 count) {
        for (const auto& name : names) {
            Db writer;
            ASSERT_NO_FATAL_FAILURE(Connect(writer));
            ASSERT_EQ(writer.newTrace(name, true), 0u);
            ASSERT_TRUE(writer.startWriting());
            ASSERT_TRUE(writer.write(0, count));
        }
    }
};

TEST_F(CatalogueRoad, ATraceOnADottedMachineNameIsKeptAcrossARestart) {
    const std::u16string name = u"\\\\10.0.0.1\\P.A";
    ASSERT_NO_FATAL_FAILURE(Fill({name}, 50));
    StopHistbase();
    StartHistbase();
    Db reader;
    ASSERT_NO_FATAL_FAILURE(Connect(reader));
    ASSERT_EQ(reader.newTrace(name, false), 0u);
    EXPECT_EQ(reader.recordBytes(), 50u * 23);
}

TEST_F(CatalogueRoad, ATraceCreatedButNeverWrittenIsKeptAcrossRestarts) {
    const std::u16string name = u"\\\\M\\P.Unwritten";
    {
        Db writer;
        ASSERT_NO_FATAL_FAILURE(Connect(writer));
        ASSERT_EQ(writer.newTrace(name, true), 0u);
        ASSERT_EQ(writer.created(), 0xFF);
    }
    for (int restart = 0; restart < 2; ++restart) {
        SCOPED_TRACE("restart " + std::to_string(restart + 1));
        StopHistbase();
        StartHistbase();
        Db client;
        ASSERT_NO_FATAL_FAILURE(Connect(client));
        ASSERT_EQ(client.newTrace(name, false), 0u);
        EXPECT_EQ(client.created(), 0) << "the acknowledged creation outlived the restart";
        EXPECT_EQ(client.recordBytes(), 0u);
    }
    {
        // Its writer comes back later and writes to it.
        Db writer;
        ASSERT_NO_FATAL_FAILURE(Connect(writer));
        ASSERT_EQ(writer.newTrace(name, true), 0u);
        EXPECT_EQ(writer.created(), 0);
        ASSERT_TRUE(writer.startWriting());
        ASSERT_TRUE(writer.write(0, 20));
    }
    StopHistbase();
    StartHistbase();
    Db reader;
    ASSERT_NO_FATAL_FAILURE(Connect(reader));
    ASSERT_EQ(reader.newTrace(name, false), 0u);
    EXPECT_EQ(reader.created(), 0);
    EXPECT_EQ(reader.recordBytes(), 20u * 23);
}

TEST_F(CatalogueRoad, ARecordDamagedInBothCopiesLosesOnlyItsTrace) {
    ASSERT_NO_FATAL_FAILURE(Fill({u"\\\\M\\P.A", u"\\\\M\\P.B", u"\\\\M\\P.C"}, 10));
    StopHistbase();
    // Byte 60 is the magic of the first record (the trace with the lowest key, \\M\P.A).
    for (const char* copy : {"/tdb.tdb", "/tdb.bak"}) {
        std::string bytes = wxtest::readFile(folder_ + copy);
        ASSERT_GT(bytes.size(), 61u);
        bytes[60] = 0;
        wxtest::writeFile(folder_ + copy, bytes);
    }
    StartHistbase();
    Db client;
    ASSERT_NO_FATAL_FAILURE(Connect(client));
    // The damaged record's trace is lost: it is refused, or made anew without its records.
    const u32 lost = client.newTrace(u"\\\\M\\P.A", false);
    EXPECT_TRUE(lost != 0 || client.recordBytes() == 0);
    for (const char16_t* name : {u"\\\\M\\P.B", u"\\\\M\\P.C"}) {
        ASSERT_EQ(client.newTrace(name, false), 0u);
        EXPECT_EQ(client.recordBytes(), 10u * 23);
    }
    bool keptAside = false;
    for (const auto& entry : std::filesystem::directory_iterator(folder_))
        keptAside = keptAside || entry.path().filename().string().rfind("tdb.tdb.bad-", 0) == 0;
    EXPECT_TRUE(keptAside) << "the damaged copy is kept before it is rewritten";
}

}  // namespace
