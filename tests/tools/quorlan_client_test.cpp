// The request builders and text helpers of the protocol client, checked against hand-built
// bytes and against the server's own reader of the open request.
#include "tools/quorlan_client.h"

#include <gtest/gtest.h>

#include "server/open_request.h"

namespace {

using quorlan_client::Bytes;

TEST(ClientRequests, FixedRequestsAreByteExact) {
    EXPECT_EQ(quorlan_client::PingRequest(0x01020304), (Bytes{4, 3, 2, 1, 253}));
    EXPECT_EQ(quorlan_client::CloseDatabaseRequest(7, 0xA0B0C0D0),
              (Bytes{7, 0, 0, 0, 57, 0xD0, 0xC0, 0xB0, 0xA0}));
    EXPECT_EQ(quorlan_client::OpenDatabaseRequest(2, u"/db", true),
              (Bytes{2, 0, 0, 0, 1, 3 << 3, '/', 'd', 'b', 0, 1}));
    // A character above U+00FF makes the whole text UTF-16LE with two terminating zeros.
    EXPECT_EQ(quorlan_client::OpenDatabaseRequest(3, u"/\u20ac", false),
              (Bytes{3, 0, 0, 0, 1, u8(4 << 3 | 2), '/', 0, 0xAC, 0x20, 0, 0, 0}));
    // The empty folder is the null form.
    EXPECT_EQ(quorlan_client::OpenDatabaseRequest(4, u"", false), (Bytes{4, 0, 0, 0, 1, 0, 0, 0}));
}

// Every header form (1, 2 and 4 bytes, narrow and wide) around its size boundaries reads
// back through the server's parser with the folder and the read-only byte intact.
TEST(ClientRequests, OpenRequestReadsBackAcrossHeaderForms) {
    for (size_t n : {1, 15, 16, 31, 32, 33, 2047, 2048, 4095, 4096, 70000}) {
        for (bool wide : {false, true}) {
            std::u16string folder(n, u'a');
            folder[0] = u'/';
            if (wide) folder[n - 1] = u'\u0416';
            for (bool ro : {false, true}) {
                Bytes m = quorlan_client::OpenDatabaseRequest(9, folder, ro);
                ASSERT_GE(m.size(), 6u);
                quorlan::OpenRequest r;
                ASSERT_TRUE(quorlan::ParseOpenRequest(m.data() + 5, m.data() + m.size(), r))
                    << n << " " << wide;
                EXPECT_EQ(r.folder, folder) << n << " " << wide;
                EXPECT_EQ(r.readOnly, ro ? 1 : 0);
                // The read-only byte is the last one: nothing trails the request.
                quorlan::OpenRequest cut;
                EXPECT_FALSE(quorlan::ParseOpenRequest(m.data() + 5, m.data() + m.size() - 1, cut));
            }
        }
    }
}

// A GETINITIALPAGE reply by hand: [id][code + 1][0][u32 flags] and the fields its flags
// announce, in flag order.
// The WRITE opcode stream of a one-record append to a fresh page (one opcode of three
// ranges: records first, then count and times, then the used length), and the page change
// when a record no longer fits.
TEST(ClientRequests, PageWriterOpcodesAreByteExact) {
    quorlan_client::PageWriter writer;
    const Bytes one = writer.Append({{1000, 1.5}});
    const Bytes time1000{0xE8, 0x03, 0, 0, 0, 0, 0, 0};
    Bytes want{0x83, 64, 0, 23, 0, 0x58, 0x80, 0xC0, 1, 0, 23, 0};
    want.insert(want.end(), time1000.begin(), time1000.end());
    want.insert(want.end(), {0, 0, 0, 0, 0, 0, 0xF8, 0x3F});  // 1.5
    want.insert(want.end(), {34, 0, 20, 0, 1, 0});
    want.insert(want.end(), time1000.begin(), time1000.end());
    want.insert(want.end(), {0, 0});
    want.insert(want.end(), time1000.begin(), time1000.end());
    want.insert(want.end(), {8, 0, 4, 0, 87, 0, 0, 0});
    EXPECT_EQ(one, want);

    // 174 more fill the page to 64 + 175 * 23 = 4089; the next one starts a page of its own.
    std::vector<std::pair<i64, double>> more;
    for (int i = 0; i < 175; ++i) more.push_back({2000 + i, 0.0});
    const Bytes stream = writer.Append(more);
    const size_t firstRun = 5 + 174 * 23 + 24 + 8;
    ASSERT_EQ(stream.size(), firstRun + 1 + 5 + 23 + 24 + 8);
    EXPECT_EQ((Bytes{stream[0], stream[1], stream[2], stream[3], stream[4]}), (Bytes{0x83, 87, 0, 0xA2, 0x0F}));
    EXPECT_EQ((Bytes(stream.begin() + firstRun - 4, stream.begin() + firstRun)), (Bytes{0xF9, 0x0F, 0, 0}));
    EXPECT_EQ(stream[firstRun], 2);  // the next page
    EXPECT_EQ((Bytes(stream.begin() + firstRun + 1, stream.begin() + firstRun + 6)), (Bytes{0x83, 64, 0, 23, 0}));
    // Its header: count 1, first = last = the record's time (2174 = 0x087E).
    EXPECT_EQ((Bytes(stream.begin() + firstRun + 29, stream.begin() + firstRun + 35)), (Bytes{34, 0, 20, 0, 1, 0}));
    EXPECT_EQ(stream[firstRun + 35], 0x7E);
    EXPECT_EQ(stream[firstRun + 36], 0x08);
    EXPECT_EQ((Bytes(stream.end() - 4, stream.end())), (Bytes{87, 0, 0, 0}));
}

TEST(ClientReplies, InitialPageFields) {
    const quorlan_client::Bytes reply = {
        7,    0,    0,    0,    32,   0,                                        // id 7, reply to 31, success
        0x1F, 0x00, 0x00, 0x00,                                                   // flags 0x01 0x02 0x04 0x08 0x10
        0x00, 0x60, 0xBA, 0x17, 0xBF, 0x9B, 0xDA, 0x01,                           // lastTime
        0x03, 0x00, 0x00, 0x00,                                                   // metablock key 3
        0x9A, 0x01,                                                               // end of records 410
        0x0F, 0x00,                                                               // 15 records
        0x00, 0x50, 0xB5, 0x17, 0xBF, 0x9B, 0xDA, 0x01,                           // first
    };
    quorlan_client::InitialPage page;
    ASSERT_TRUE(quorlan_client::ParseInitialPage(reply, page));
    EXPECT_EQ(page.flags, 0x1Fu);
    EXPECT_EQ(page.lastTime, 133590384000000000LL);
    EXPECT_EQ(page.metablockKey, 3u);
    EXPECT_EQ(page.endOfRecords, 410);
    EXPECT_EQ(page.recordCount, 15);
    EXPECT_EQ(page.first, 0x01DA9BBF17B55000LL);
    // Without flag 0x01 there is no last time; a reply cut inside a field is refused.
    const quorlan_client::Bytes noLast = {7, 0, 0, 0, 32, 0, 0x02, 0, 0, 0, 3, 0, 0, 0};
    ASSERT_TRUE(quorlan_client::ParseInitialPage(noLast, page));
    EXPECT_EQ(page.lastTime, 0);
    EXPECT_EQ(page.metablockKey, 3u);
    EXPECT_FALSE(quorlan_client::ParseInitialPage({7, 0, 0, 0, 32, 0, 0x01, 0, 0, 0, 1, 2, 3}, page));
}

TEST(ClientReplies, HeaderAndWord) {
    quorlan_client::ReplyHeader h;
    EXPECT_FALSE(quorlan_client::ParseReplyHeader({1, 0, 0, 0, 2}, h));
    ASSERT_TRUE(quorlan_client::ParseReplyHeader({0x10, 0x20, 0, 0, 2, 1, 0x57, 0, 7, 0x80}, h));
    EXPECT_EQ(h.id, 0x2010u);
    EXPECT_EQ(h.code, 2);
    EXPECT_EQ(h.status, 1);
    u32 w = 0;
    EXPECT_TRUE(quorlan_client::ReplyWord({0x10, 0x20, 0, 0, 2, 1, 0x57, 0, 7, 0x80}, w));
    EXPECT_EQ(w, 0x80070057u);
    EXPECT_FALSE(quorlan_client::ReplyWord({1, 0, 0, 0, 254, 0, 2}, w));
}

TEST(ClientText, HexBothWays) {
    struct Case {
        const char* text;
        bool ok;
        Bytes bytes;
    } cases[] = {
        {"", true, {}},
        {"05000000fd", true, {5, 0, 0, 0, 0xFD}},
        {"05 00 00 00 FD", true, {5, 0, 0, 0, 0xFD}},
        {"0x05,0x00:0a", true, {5, 0, 0x0A}},
        {"0500 07", true, {5, 0, 7}},
        {"5", false, {}},
        {"05 0", false, {}},
        {"0 5", false, {}},
        {"zz", false, {}},
        {"05-00", false, {}},
    };
    for (const auto& c : cases) {
        Bytes out;
        EXPECT_EQ(quorlan_client::FromHex(c.text, out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(out, c.bytes) << c.text;
        }
    }
    EXPECT_EQ(quorlan_client::ToHex({0x01, 0x00, 0xFE, 0x0A}), "01 00 fe 0a");
    EXPECT_EQ(quorlan_client::ToHex({}), "");
}

TEST(ClientText, Utf8ToUtf16) {
    struct Case {
        std::string text;
        bool ok;
        std::u16string wide;
    } cases[] = {
        {"/data/db", true, u"/data/db"},
        {"\xC3\xA9\xE2\x82\xAC", true, u"\u00e9\u20ac"},
        {"\xF0\x9F\x98\x80", true, u"\U0001F600"},
        {"\xC3", false, u""},              // cut short
        {"\xC0\xAF", false, u""},          // overlong '/'
        {"\xED\xA0\x80", false, u""},      // a surrogate
        {"\xF4\x90\x80\x80", false, u""},  // above U+10FFFF
        {"\xFF", false, u""},
        {"a\x80", false, u""},
    };
    for (const auto& c : cases) {
        std::u16string out;
        EXPECT_EQ(quorlan_client::Utf8ToUtf16(c.text, out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(out, c.wide) << c.text;
        }
    }
}

}  // namespace
