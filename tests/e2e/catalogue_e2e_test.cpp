// Catalogues through the real programs: a trace on a dotted machine name, and a catalogue
// record damaged in both copies, each across a restart of histbase.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/process.h"
#include "tests/e2e/server_processes.h"
#include "tests/support/temp_dir.h"
#include "tools/quorlan_client.h"

namespace {

using namespace quorlan_client;

constexpr i64 kStart = 133000000000000000;  // FILETIME of the first record

class Db {
public:
    bool connect() {
        return wxtest::WaitUntil([&] { return SUCCEEDED(client_.Connect("")); }, 20000);
    }
    bool open(const std::string& folder) {
        std::u16string f(folder.begin(), folder.end());
        Bytes r;
        if (FAILED(client_.Exchange(OpenDatabaseRequest(client_.NextId(), f, false), r))) return false;
        ReplyHeader h;
        return ParseReplyHeader(r, h) && h.status == 0 && ReplyWord(r, server_);
    }
    // 0 on success, else the result code of the error reply (1 without a reply).
    u32 newTrace(const std::u16string& name, bool writer) {
        Bytes r;
        if (FAILED(client_.Exchange(NewTraceRequest(client_.NextId(), server_, name, writer), r))) return 1;
        u8 created = 0;
        if (ParseNewTraceReply(r, trace_, created)) return 0;
        u32 word = 1;
        ReplyWord(r, word);
        return word;
    }
    bool writeRecords(u32 count) {
        Bytes r;
        if (FAILED(client_.Exchange(TraceRequest(client_.NextId(), 31, server_, trace_), r))) return false;
        InitialPage page;
        if (!ParseInitialPage(r, page)) return false;
        writer_.Start(page);
        std::vector<std::pair<i64, double>> records;
        for (u32 i = 0; i < count; ++i) records.emplace_back(kStart + i64(i) * 10000000, double(i));
        if (FAILED(client_.Exchange(TraceRequest(client_.NextId(), 27, server_, trace_, writer_.Append(records)), r)))
            return false;
        return r.size() == 6 && r[5] == 0;
    }
    // The bytes of every page of the current trace in use (records from offset 64).
    size_t recordBytes() {
        Bytes r;
        if (FAILED(client_.Exchange(TraceRequest(client_.NextId(), 21, server_, trace_), r))) return 0;
        std::vector<MetablockInfo> list;
        if (!ParseMetablocks(r, list)) return 0;
        size_t total = 0;
        for (const auto& m : list)
            for (const auto& p : m.pages) {
                if (FAILED(client_.Exchange(GetPageByIndexRequest(client_.NextId(), server_, trace_, m.key, p.number), r)))
                    return 0;
                Bytes page;
                if (!ParsePage(r, page) || page.size() < 64) return 0;
                total += page.size() - 64;
            }
        return total;
    }

private:
    Client client_;
    u32 server_ = 0;
    u32 trace_ = 0;
    PageWriter writer_;
};

class CatalogueRoad : public wxtest::DatabaseProcesses {
protected:
    // Writes count records to a new trace of each name, one connection per trace.
    void Fill(const std::vector<std::u16string>& names, u32 count) {
        for (const auto& name : names) {
            Db writer;
            ASSERT_TRUE(writer.connect());
            ASSERT_TRUE(writer.open(folder_));
            ASSERT_EQ(writer.newTrace(name, true), 0u);
            ASSERT_TRUE(writer.writeRecords(count));
        }
    }
};

TEST_F(CatalogueRoad, ATraceOnADottedMachineNameIsKeptAcrossARestart) {
    const std::u16string name = u"\\\\10.0.0.1\\P.A";
    ASSERT_NO_FATAL_FAILURE(Fill({name}, 50));
    StopHistbase();
    StartHistbase();
    Db reader;
    ASSERT_TRUE(reader.connect());
    ASSERT_TRUE(reader.open(folder_));
    ASSERT_EQ(reader.newTrace(name, false), 0u);
    EXPECT_EQ(reader.recordBytes(), 50u * 23);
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
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.open(folder_));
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
