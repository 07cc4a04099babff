// What "qcli alarm-areas" prints of an events store's areas.dat: hand-built files, and the
// file the store itself writes.
#include <gtest/gtest.h>

#include "events/quorlan_events.h"
#include "tests/events/ale_test_util.h"
#include "tools/client_text.h"

namespace {

using aletest::Bytes;

// A narrow packed block of a short text, as the file holds segments.
Bytes& Segment(Bytes& b, const std::string& s) { return b.u8v(unsigned(s.size()) << 3).raw(s).u8v(0); }
// Writes one area's counts: five 32-bit numbers, two zero bytes and the number of children that
// follow. The formatter prints own plus below, so aOwn 1 with aBelow 2 gives "active 3".
Bytes& Counts(Bytes& b, u32 reg, u32 aOwn, u32 uOwn, u32 aBelow, u32 uBelow, u32 children) {
    return b.u32v(reg).u32v(aOwn).u32v(uOwn).u32v(aBelow).u32v(uBelow).u8v(0).u8v(0).u32v(children);
}
// The block that closes the file: a cookie, ten active counts, then ten unacknowledged ones.
// Number 2 is the active count of priority02 and number 12, two into the second ten, its
// unacknowledged count, which is why kBands shows 5 and 7 there.
Bytes& Priorities(Bytes& b) {
    b.u32v(0xBEE0FEE0);
    for (u32 i = 1; i <= 20; ++i) b.u32v(i == 2 ? 5 : i == 12 ? 7 : 0);
    return b;
}

const std::string kBands =
    "priority01: active 0, unacknowledged 0\n"
    "priority02: active 5, unacknowledged 7\n"
    "priority03: active 0, unacknowledged 0\n"
    "priority04: active 0, unacknowledged 0\n"
    "priority05: active 0, unacknowledged 0\n"
    "priority06: active 0, unacknowledged 0\n"
    "priority07: active 0, unacknowledged 0\n"
    "priority08: active 0, unacknowledged 0\n"
    "priority09: active 0, unacknowledged 0\n"
    "priority10: active 0, unacknowledged 0\n";

TEST(AlarmAreasFile, TheTreeThenThePriorityBands) {
    Bytes b;
    b.u32v(0xACE0BEEF);
    // The root has no name segment; its counts follow the cookie directly. Its 2 children come
    // depth first, Plant with its own child X before Yard, and its below counts are their totals:
    // 3 + 1 active, 5 + 1 unacknowledged.
    Counts(b, 3, 0, 0, 4, 6, 2);
    Counts(Segment(b, "Plant"), 2, 1, 2, 2, 3, 1);
    Counts(Segment(b, "X"), 1, 2, 3, 0, 0, 0);
    Counts(Segment(b, "Yard"), 1, 1, 1, 0, 0, 0);
    Priorities(b);
    std::string out;
    EXPECT_TRUE(quorlan_client::FormatAreasFile(b.b, out));
    EXPECT_EQ(out,
              "(root): active 4, unacknowledged 6\n"
              "\\Plant: active 3, unacknowledged 5\n"
              "\\Plant\\X: active 2, unacknowledged 3\n"
              "\\Yard: active 1, unacknowledged 1\n" +
                  kBands);
}

TEST(AlarmAreasFile, APriorityBlockAloneAndDamagedFiles) {
    Bytes tail;
    Priorities(tail);
    ASSERT_EQ(tail.b.size(), 84u);
    std::string out;
    EXPECT_TRUE(quorlan_client::FormatAreasFile(tail.b, out));
    EXPECT_EQ(out, kBands);

    Bytes tree;
    tree.u32v(0xACE0BEEF);
    Counts(tree, 1, 0, 0, 1, 1, 1);
    Counts(Segment(tree, "A"), 1, 1, 1, 0, 0, 0);
    Priorities(tree);
    // Every cut short of the whole file is refused, never read past; a wrong tail cookie too.
    for (size_t n = 0; n < tree.b.size(); ++n) {
        // A fresh string per length, since a refused file can still leave the lines decoded before
        // the fault.
        std::string part;
        EXPECT_FALSE(quorlan_client::FormatAreasFile(tree.b.substr(0, n), part)) << n;
    }
    std::string bad = tree.b;
    // The last 84 bytes are the priority block, so this hits the first byte of its cookie.
    bad[bad.size() - 84] = 0;
    EXPECT_FALSE(quorlan_client::FormatAreasFile(bad, out));
    // A child count far beyond the bytes ends at the bytes.
    Bytes many;
    many.u32v(0xACE0BEEF);
    // Only the root is present, yet it claims 0xFFFFFFFF children. Its own line is printed before
    // the first child fails to read, so the text below survives the refusal.
    Counts(many, 1, 0, 0, 0, 0, 0xFFFFFFFF);
    out.clear();
    EXPECT_FALSE(quorlan_client::FormatAreasFile(many.b, out));
    EXPECT_EQ(out, "(root): active 0, unacknowledged 0\n");
}

TEST(AlarmAreasFile, ReadsWhatTheStoreWrites) {
    wxtest::TempDir dir;
    QuorlanEvents store;
    ASSERT_TRUE(store.initialize(dir.path(), false));
    aletest::Entry a, b;
    aletest::Entry::alarm(a, 134100000000000000ull, 250, {u"Plant\\X"});
    aletest::Entry::alarm(b, 134100000000010000ull, 120, {u"Yard"});
    ASSERT_EQ(store.logEvent(ALE_AL_SET, a.e, nullptr, false), S_OK);
    ASSERT_EQ(store.logEvent(ALE_AL_SET, b.e, nullptr, false), S_OK);
    std::string out;
    EXPECT_TRUE(quorlan_client::FormatAreasFile(store.areasBytes(), out));
    // Neither alarm names Plant itself; it is there as the parent of X, with one alarm below it.
    EXPECT_EQ(out.substr(0, out.find("priority01")),
              "(root): active 2, unacknowledged 2\n"
              "\\Plant: active 1, unacknowledged 1\n"
              "\\Plant\\X: active 1, unacknowledged 1\n"
              "\\Yard: active 1, unacknowledged 1\n");
    EXPECT_NE(out.find("priority01: active 1, unacknowledged 1\npriority02: active 1, unacknowledged 1\n"),
              std::string::npos);
    store.destroy(false);
}

}  // namespace
