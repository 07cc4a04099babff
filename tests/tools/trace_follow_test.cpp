// Following a trace: the snapshot body read from hand-built bytes, the records of a page and
// the printed form of a record.
#include "tools/trace_follow.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace quorlan_client;

namespace {

struct B {
    Bytes v;
    B& u8_(u8 x) {
        v.push_back(x);
        return *this;
    }
    B& u16_(u16 x) { return u8_(u8(x)).u8_(u8(x >> 8)); }
    B& u32_(u32 x) { return u16_(u16(x)).u16_(u16(x >> 16)); }
    B& u64_(u64 x) { return u32_(u32(x)).u32_(u32(x >> 32)); }
    B& raw(const Bytes& b) {
        v.insert(v.end(), b.begin(), b.end());
        return *this;
    }
};

u64 Bits(double d) {
    u64 b;
    std::memcpy(&b, &d, 8);
    return b;
}

// A page: 64-byte head with the used length at offset 8, then the records.
Bytes Page(const std::vector<Bytes>& records) {
    Bytes page(64, 0);
    u32 used = 64;
    for (const Bytes& r : records) used += static_cast<u32>(r.size());
    std::memcpy(page.data() + 8, &used, 4);
    for (const Bytes& r : records) page.insert(page.end(), r.begin(), r.end());
    return page;
}
Bytes Numeric(i64 time, double value, u8 quality = 0xC0) {
    return B().u8_(0x58).u8_(0x80).u8_(quality).u16_(1).u16_(23).u64_(u64(time)).u64_(Bits(value)).v;
}
Bytes Plain(u8 type, i64 time) { return B().u8_(type).u8_(0x80).u8_(0x40).u16_(1).u16_(15).u64_(u64(time)).v; }

constexpr i64 T0 = 133000000000000000;  // 2022-06-18T04:26:40Z

}  // namespace

TEST(TraceFollow, SnapshotIsReadFieldByField) {
    const Bytes live = Page({Numeric(T0, 1.5)});
    B push;
    push.u32_(0x464F4C57).u8_(81).u8_(0).u16_(87).u16_(1);
    push.u32_(0x7F).u32_(2).u32_(3).u32_(4).u64_(u64(T0)).u64_(u64(T0 + 10)).u32_(2);
    push.u32_(7).u32_(3).u64_(u64(T0)).u64_(u64(T0 + 5));
    push.u32_(7).u32_(4).u64_(u64(T0 + 6)).u64_(u64(T0 + 10));
    push.u16_(static_cast<u16>(live.size())).raw(live);
    push.u8_(3).u8_(0xC0).u64_(u64(T0 + 11)).u64_(Bits(2.25));

    Snapshot s;
    ASSERT_TRUE(ParseSnapshot(push.v, s));
    EXPECT_EQ(s.id, 0x464F4C57u);
    EXPECT_EQ(s.code, 81);
    EXPECT_EQ(s.serverPageLength, 87);
    ASSERT_EQ(s.metablocks.size(), 1u);
    const MetablockInfo& m = s.metablocks[0];
    EXPECT_EQ(m.flags, 0x7Fu);
    EXPECT_EQ(m.key, 2u);
    EXPECT_EQ(m.lowest, 3u);
    EXPECT_EQ(m.highest, 4u);
    EXPECT_EQ(m.first, T0);
    EXPECT_EQ(m.last, T0 + 10);
    ASSERT_EQ(m.pages.size(), 2u);
    EXPECT_EQ(m.pages[1].number, 4u);
    EXPECT_EQ(m.pages[1].first, T0 + 6);
    EXPECT_EQ(s.livePage, live);
    EXPECT_EQ(s.lastKind, 3);
    EXPECT_EQ(s.lastQuality, 0xC0);
    EXPECT_EQ(s.lastTime, T0 + 11);
    EXPECT_EQ(s.lastNumeric, 2.25);

    // Every cut short, and a byte too many, is refused.
    for (size_t n = 0; n < push.v.size(); ++n)
        EXPECT_FALSE(ParseSnapshot(Bytes(push.v.begin(), push.v.begin() + static_cast<long>(n)), s)) << n;
    Bytes longer = push.v;
    longer.push_back(0);
    EXPECT_FALSE(ParseSnapshot(longer, s));
}

TEST(TraceFollow, SnapshotKindsAndRefusals) {
    struct Case {
        const char* what;
        Bytes bytes;
        bool ok;
        u8 kind;
    };
    const std::vector<Case> cases = {
        {"reply without metablocks or value", B().u32_(9).u8_(18).u8_(0).u16_(0).u16_(0).u16_(0).u8_(5).v, true, 5},
        {"logical value", B().u32_(9).u8_(18).u8_(0).u16_(0).u16_(0).u16_(0).u8_(4).u8_(0).u64_(1).u8_(1).v, true, 4},
        {"no value", B().u32_(9).u8_(18).u8_(0).u16_(0).u16_(0).u16_(0).u8_(6).u8_(0).u64_(1).v, true, 6},
        {"error reply", B().u32_(9).u8_(18).u8_(1).u32_(0x8ABC001B).v, false, 0},
        {"resync", B().u32_(9).u8_(115).u8_(0).v, false, 0},
        {"other reply", B().u32_(9).u8_(22).u8_(0).u16_(0).u16_(0).u16_(0).u8_(5).v, false, 0},
    };
    for (const Case& c : cases) {
        Snapshot s;
        EXPECT_EQ(ParseSnapshot(c.bytes, s), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(s.lastKind, c.kind) << c.what;
        }
    }
}

TEST(TraceFollow, PageRecordsFromAnOffset) {
    const Bytes page = Page({Numeric(T0, 1), Plain(0x20, T0 + 1), Plain(0x80, T0 + 2)});
    auto all = PageRecords(page, 64);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].offset, 64);
    EXPECT_EQ(all[0].end, 87);
    EXPECT_EQ(all[1].type, 0x20);
    EXPECT_EQ(all[2].time, T0 + 2);
    auto later = PageRecords(page, 87);
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0].time, T0 + 1);
    EXPECT_TRUE(PageRecords(page, all[2].end).empty());

    // A used length that cuts the last record keeps the whole ones only.
    Bytes cut = page;
    const u32 used = 64 + 23 + 15 + 10;
    std::memcpy(cut.data() + 8, &used, 4);
    EXPECT_EQ(PageRecords(cut, 64).size(), 2u);
    // A record claiming a length below its header ends the walk.
    Bytes bad = page;
    bad[64 + 5] = 3;
    bad[64 + 6] = 0;
    EXPECT_TRUE(PageRecords(bad, 64).empty());
    EXPECT_TRUE(PageRecords(Bytes(10, 0), 64).empty());
}

TEST(TraceFollow, RecordsPrintInIsoTimeWithQualityAndValue) {
    struct Case {
        Bytes record;
        const char* line;
    };
    const std::vector<Case> cases = {
        {Numeric(T0, 42.5), "2022-06-18T04:26:40.0000000Z quality 0xC0 value 42.5"},
        {Numeric(T0 + 1234567, -1, 0x1C), "2022-06-18T04:26:40.1234567Z quality 0x1C value -1"},
        {Plain(0x20, 116444736000000000), "1970-01-01T00:00:00.0000000Z quality 0x40 value true"},
        {Plain(0x30, 116444736000000000 - 1), "1969-12-31T23:59:59.9999999Z quality 0x40 value false"},
        {Plain(0x80, T0), "2022-06-18T04:26:40.0000000Z quality 0x40 value -"},
    };
    for (const Case& c : cases) {
        auto r = PageRecords(Page({c.record}), 64);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(FormatRecord(r[0]), c.line);
    }
}
