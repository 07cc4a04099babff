// qcli alarm-query: the request it sends, byte for byte; its options; and the pushes it
// prints, from hand-built bytes.
#include <gtest/gtest.h>

#include "tools/alarm_query.h"
#include "tools/client_text.h"

namespace {

using namespace quorlan_client;

// Low byte first: 0x1234 becomes 34 12 00 00.
void Put32(Bytes& b, u32 v) {
    for (int i = 0; i < 4; ++i) b.push_back(u8(v >> (8 * i)));
}
void Put64(Bytes& b, u64 v) {
    Put32(b, u32(v));
    Put32(b, u32(v >> 32));
}

// The arguments carry different values, and the two 64-bit numbers eight different bytes each, so
// a swapped field or a wrong byte order shows. The order flag goes out as a whole 32-bit 1, and
// the closing 0 comes from no argument.
TEST(AlarmQueryCommand, RequestBytes) {
    Bytes want;
    Put32(want, 7);
    want.push_back(87);
    Put32(want, 3);       // server handle
    Put32(want, 0x1234);  // ALE id
    want.push_back(63);
    Put32(want, 0);  // reserved
    Put32(want, 5);
    Put32(want, 6);
    Put64(want, 0x0102030405060708ull);
    Put64(want, 0x1112131415161718ull);
    Put32(want, 1);  // newest first
    Put32(want, 100);
    Put32(want, 250);
    Put32(want, 0);  // every entry
    EXPECT_EQ(QueryEventsRequest(7, 3, 0x1234, 5, 6, 0x0102030405060708ull, 0x1112131415161718ull, true, 100, 250),
              want);
}

TEST(AlarmQueryCommand, Options) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        bool newest;
        const char* why;
    } cases[] = {
        {{}, true, false, ""},
        {{"--newest"}, true, true, ""},
        {{"--from", "2024-05-01T00:00:00Z", "--to", "2024-05-02T00:00:00Z"}, true, false, ""},
        {{"--from"}, false, false, "alarm-query --from needs a time"},
        {{"--to", "tomorrow"}, false, false, "bad time tomorrow"},
        {{"--from", "2024-05-02T00:00:00Z", "--to", "2024-05-01T00:00:00Z"}, false, false, "--to lies before --from"},
        {{"--all"}, false, false, "unknown alarm-query option --all"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"alarm-query"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // On entry i stands on the command word, and on success it is left on the last word taken,
        // not past it. With no options it stays 0, which is args.size() - 1.
        size_t i = 0;
        AlarmQueryArgs out;
        std::string why;
        EXPECT_EQ(TakeAlarmQueryArgs(args, i, out, why), c.ok) << why;
        if (c.ok) {
            EXPECT_EQ(i, args.size() - 1);
            EXPECT_EQ(out.newest, c.newest);
        } else {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
    }
    // The options end at the next command.
    std::vector<std::string> args = {"alarm-query", "--newest", "ping"};
    size_t i = 0;
    AlarmQueryArgs out;
    std::string why;
    ASSERT_TRUE(TakeAlarmQueryArgs(args, i, out, why));
    // "ping" is left for whoever reads the next command and is no error, unlike the unknown
    // "--all" above.
    EXPECT_EQ(i, 1u);
}

TEST(AlarmQueryCommand, PushesDecodedAndPrinted) {
    const i64 t = 133000000000000000;
    Bytes m;
    Put32(m, 9);
    m.push_back(91);
    m.push_back(0);
    Put32(m, 0);
    Put32(m, 0);
    // The number of blobs. It begins at byte 14, after 4 + 1 + 1 + 4 + 4 bytes, which the last
    // case below relies on.
    Put32(m, 2);
    // A set alarm: handle, set time, priority, tag "PT-1", one area "Plant\L1", message "high".
    m.push_back(2);
    // The mask says which fields follow, back to back. It has seven bits for six fields, so one
    // bit adds no bytes; the reset's three bits and two fields show the same.
    Put32(m, 0x1 | 0x2 | 0x4 | 0x40 | 0x80 | 0x1000 | 0x2000);
    Put64(m, 0x01D882CB9B200003ull);
    Put64(m, u64(t));
    Put32(m, 150);
    // Packed text: the length shifted left by 3 (4 becomes 32), the characters, then a zero byte.
    for (u8 c : {u8(4 << 3), u8('P'), u8('T'), u8('-'), u8('1'), u8(0)}) m.push_back(c);
    Put32(m, 1);
    for (u8 c : {u8(8 << 3), u8('P'), u8('l'), u8('a'), u8('n'), u8('t'), u8('\\'), u8('L'), u8('1'), u8(0)})
        m.push_back(c);
    for (u8 c : {u8(4 << 3), u8('h'), u8('i'), u8('g'), u8('h'), u8(0)}) m.push_back(c);
    // Its reset: handle and reset time only.
    m.push_back(3);
    Put32(m, 0x1 | 0x2 | 0x8);
    Put64(m, 0x01D882CB9B200003ull);
    // 10000000 units of 100 ns: one second after the set.
    Put64(m, u64(t + 10000000));
    std::vector<AlarmTransition> out;
    ASSERT_TRUE(DecodeEventBatch(m, out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(FormatAlarmTransition(out[0]), IsoTime(t) +
                                                 "  SET    priority 150  area Plant\\L1  handle 0x01D882CB9B200003  "
                                                 "tag PT-1  message high");
    // Fields the mask leaves out are left out of the line too, instead of being printed as zero or
    // empty.
    EXPECT_EQ(FormatAlarmTransition(out[1]), IsoTime(t + 10000000) + "  RESET  handle 0x01D882CB9B200003");

    // Short by one byte, or a count beyond the blobs: refused.
    Bytes cut(m.begin(), m.end() - 1);
    out.clear();
    EXPECT_FALSE(DecodeEventBatch(cut, out));
    Bytes more = m;
    // Raises the low byte of the count from 2 to 3 with only two blobs present.
    more[14] = 3;
    out.clear();
    EXPECT_FALSE(DecodeEventBatch(more, out));
}

}  // namespace
