/*
 * Checks the text helpers of the command-line client against fixed tables: result codes turned
 * into explanations, times parsed and printed, pages decoded into records, and value patterns
 * parsed and evaluated. Page bytes are built by hand through PageWith, whose count need not agree
 * with the records it is given, so damaged pages are made the same way as good ones. The tests
 * share no state.
 */
#include "tools/client_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace quorlan_client;

namespace {

TEST(ClientText, ResultCodesWithNameAndMeaning) {
    struct Case {
        u32 code;
        std::string text;
    };
    // A code without a known name, 0 included, still gives its eight hex digits.
    const Case cases[] = {
        {0x8ABC0020u, "0x8ABC0020 QUORLAN_E_TRACENOTOPENED: the trace could not be opened: it does not exist in a "
                      "read-only database, or the name is not of the form \\\\Machine\\Process\\Folder\\Object.Value "
                      "(see \"qcli help names\")"},
        {0x8ABC0018u, "0x8ABC0018 QUORLAN_E_WRITER_EXISTS: the trace has another writer"},
        {0x8ABC0162u, "0x8ABC0162 QUORLAN_E_INUSE: in use: the database is open on another connection, or a trace "
                      "below the name is open"},
        {0x8ABD0002u, "0x8ABD0002 NUVRA_E_NODIRECTORY: no service directory answers on the machine (is dirhost "
                      "running?)"},
        {0x80070057u, "0x80070057 E_INVALIDARG: invalid argument: a short or malformed message, an unknown handle, "
                      "or a request the server refuses"},
        {0x8ABC0104u, "0x8ABC0104 ITEMPATH_E_UNCLOSED_QUOTE: a quoted part lacks its closing apostrophe"},
        {0x8ABC7014u, "0x8ABC7014 DeserializationError: Failed to deserialize."},
        {0x12345678u, "0x12345678 (no known name)"},
        {0u, "0x00000000 (no known name)"},
    };
    for (const Case& c : cases) EXPECT_EQ(DescribeResult(c.code), c.text);
}

TEST(ClientText, IsoTimesBothWays) {
    struct Case {
        const char* text;
        bool ok;
        i64 fileTime;
        const char* printed;  // what IsoTime gives back
    };
    // A FILETIME counts 100 ns units, so half a second adds 5000000 and .123 adds 1230000. A space
    // for the T and a missing Z are accepted and read as UTC; printing brings each time into the
    // one form with T, milliseconds and Z. An offset such as +02:00 is refused rather than
    // dropped.
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", true, 116444736000000000LL, "1970-01-01T00:00:00.000Z"},
        {"2024-05-01T12:00:00Z", true, 133590384000000000LL, "2024-05-01T12:00:00.000Z"},
        {"2024-05-01T12:00:00.5Z", true, 133590384005000000LL, "2024-05-01T12:00:00.500Z"},
        {"2024-05-01 12:00:00.123", true, 133590384001230000LL, "2024-05-01T12:00:00.123Z"},
        {"2024-02-29T23:59:59Z", true, 133537247990000000LL, "2024-02-29T23:59:59.000Z"},
        {"1601-01-01T00:00:00Z", false, 0, nullptr},  // FILETIME 0 means "none": refused
        {"2023-02-29T00:00:00Z", false, 0, nullptr},
        {"2024-13-01T00:00:00Z", false, 0, nullptr},
        {"2024-05-01T24:00:00Z", false, 0, nullptr},
        {"2024-05-01T12:00:00+02:00", false, 0, nullptr},
        {"2024-05-01", false, 0, nullptr},
        {"2024-05-01T12:00:00.Z", false, 0, nullptr},
        {"yesterday", false, 0, nullptr},
        {"", false, 0, nullptr},
    };
    for (const Case& c : cases) {
        i64 t = -1;
        EXPECT_EQ(ParseIsoTime(c.text, t), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(t, c.fileTime) << c.text;
        EXPECT_EQ(IsoTime(t), c.printed) << c.text;
    }
    // The counterpart of the refused 1601 date: 0 stands for no time and is printed as a dash.
    EXPECT_EQ(IsoTime(0), "-");
    i64 now = 0;
    ASSERT_TRUE(ParseIsoTime("now", now));
    // The bound is noon on 2024-05-01, so a clock counted in seconds or milliseconds from 1970
    // would fall far below it.
    EXPECT_GT(now, 133590384000000000LL);  // later than 2024
}

// A page as GETPAGEBYINDEX hands it: 64 bytes of chunk and page header (the record count at
// 34), then the records back to back.
std::vector<u8> PageWith(u16 count, const std::vector<std::vector<u8>>& records) {
    std::vector<u8> page(64, 0);
    // Low byte first. The count is taken as told, without a look at records, so a test can claim
    // more or fewer than the page holds.
    page[34] = static_cast<u8>(count);
    page[35] = static_cast<u8>(count >> 8);
    for (const auto& r : records) page.insert(page.end(), r.begin(), r.end());
    return page;
}

TEST(ClientText, PageRecordsDecodedFromTheirBytes) {
    // 2024-05-01T12:00:00Z = 0x01DA9BBF_17BA6000 as a FILETIME; 2.5 = 0x4004000000000000.
    const std::vector<u8> numeric = {0x58, 0x80, 0xC0, 0x01, 0x00, 0x17, 0x00, 0x00, 0x60, 0xBA, 0x17,
                                     0xBF, 0x9B, 0xDA, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x40};
    // This record and the next consist of the 15 header bytes alone: quality in byte 2, length in
    // byte 5 (0x0F is 15), time from byte 7, low byte first. Their "true" and "no value" must
    // therefore come from the header, while numeric has length 0x17, 23, and its double in the
    // last 8 bytes.
    const std::vector<u8> logical = {0x20, 0x80, 0x40, 0x01, 0x00, 0x0F, 0x00, 0x00,
                                     0x60, 0xBA, 0x17, 0xBF, 0x9B, 0xDA, 0x01};
    const std::vector<u8> none = {0x80, 0x80, 0x00, 0x01, 0x00, 0x0F, 0x00, 0x00,
                                  0x60, 0xBA, 0x17, 0xBF, 0x9B, 0xDA, 0x01};
    std::vector<Record> records;
    ASSERT_TRUE(DecodePageRecords(PageWith(3, {numeric, logical, none}), records));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].time, 133590384000000000LL);
    EXPECT_EQ(records[0].number, 2.5);
    EXPECT_EQ(FormatRecord(records[0]), "2024-05-01T12:00:00.000Z  quality 0xC0 good  value 2.5");
    EXPECT_EQ(FormatRecord(records[1]), "2024-05-01T12:00:00.000Z  quality 0x40 uncertain  value true");
    EXPECT_EQ(FormatRecord(records[2]), "2024-05-01T12:00:00.000Z  quality 0x00 bad  no value");

    // Only the records the count gives; bytes past them are not records.
    records.clear();
    ASSERT_TRUE(DecodePageRecords(PageWith(1, {numeric, logical}), records));
    EXPECT_EQ(records.size(), 1u);

    // A count beyond the bytes, and a record length that runs past them: the whole records
    // before are kept and the page says it is damaged.
    records.clear();
    EXPECT_FALSE(DecodePageRecords(PageWith(2, {numeric}), records));
    EXPECT_EQ(records.size(), 1u);
    std::vector<u8> tooLong = logical;
    // Claims 64 bytes where only 15 remain.
    tooLong[5] = 0x40;
    records.clear();
    EXPECT_FALSE(DecodePageRecords(PageWith(1, {tooLong}), records));
    EXPECT_TRUE(records.empty());
    std::vector<u8> tooShort = logical;
    tooShort[5] = 0x02;  // shorter than the header: would never advance
    records.clear();
    EXPECT_FALSE(DecodePageRecords(PageWith(5, {tooShort}), records));
    EXPECT_TRUE(records.empty());

    records.clear();
    // An empty page is a valid one without records, but ten bytes cannot hold the 64 of the
    // headers and are refused.
    EXPECT_TRUE(DecodePageRecords({}, records));
    EXPECT_FALSE(DecodePageRecords(std::vector<u8>(10, 0), records));
}

TEST(ClientText, ValuePatterns) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<double> first;  // the values of records 0, 1, 2, ...
    };
    // step:0:1:2 holds 0 for two records, then 1 for two; sine:4 runs through a full wave in four.
    // A period of 0 or less and a value that is no number are refused.
    const Case cases[] = {
        {"count", true, {0, 1, 2, 3}},
        {"const:2.5", true, {2.5, 2.5, 2.5}},
        {"const:-1e3", true, {-1000, -1000}},
        {"step:0:1:2", true, {0, 0, 1, 1, 0, 0}},
        {"sine:4", true, {0, 1, 0, -1, 0}},
        {"const:", false, {}},
        {"const:x", false, {}},
        {"const:nan", false, {}},
        {"sine:0", false, {}},
        {"sine:-3", false, {}},
        {"step:1:2", false, {}},
        {"step:1:2:0", false, {}},
        {"ramp", false, {}},
        {"", false, {}},
    };
    for (const Case& c : cases) {
        ValuePattern p;
        EXPECT_EQ(ParseValuePattern(c.text, p), c.ok) << c.text;
        // Refused texts list no values, so the loop skips their pattern. The tolerance is for the
        // sine, whose zero at half a wave is not exact in a double.
        for (size_t i = 0; i < c.first.size(); ++i) EXPECT_NEAR(p.at(i), c.first[i], 1e-12) << c.text << " " << i;
    }
}

}  // namespace
