// The history walk over the chronological index: its first read position, its window
// and its end, over a store whose index spans several files.
#include <gtest/gtest.h>

#include <algorithm>

#include "events/event_history.h"
#include "tests/events/store_fixture.h"

namespace {

using aletest::T0;
using V = HistoryWindow::Verdict;

TEST(HistoryQueryWindow, FirstReadPosition) {
    struct Case {
        u64 start, end;
        bool newest;
        u64 handle;
    } cases[] = {
        {0, 0, false, 0},
        {0xFFFF, 0, false, 0},  // less than a grain: from the very beginning
        {0x10000, 0, false, 0xFFFF},
        {0x123456789, 0, false, 0x123446789ull | 0xFFFF},
        {5, 0, true, ~u64(0)},  // open end, newest first: from the newest
        {0, 0x123456789, true, 0x123466789ull | 0xFFFF},
        {0, ~u64(0) - 5, true, ~u64(0)},  // near the top: saturates instead of wrapping
        {0, ~u64(0) - 0x10000, true, ~u64(0)},
    };
    for (const Case& c : cases) {
        HistoryWindow w{c.start, c.end, c.newest};
        const AleCursor cur = w.firstCursor();
        EXPECT_EQ(cur.entryHandle, c.handle) << std::hex << c.start << " " << c.end << " " << c.newest;
        EXPECT_EQ(cur.position, 0xFFFFFFFFu);
        EXPECT_EQ(cur.fileKey, ~u64(0));
    }
}

TEST(HistoryQueryWindow, Verdicts) {
    const u64 s = 0x50000 + 0x100, e = 0x90000 + 0x100;
    struct Case {
        bool newest;
        u64 t;
        V v;
    } cases[] = {
        {false, s, V::Take},          {false, e, V::Take},
        {false, s - 1, V::Skip},      {false, 0x10, V::Skip},
        {false, e + 1, V::Skip},  // same grain as the end: later cookies may still fit
        {false, 0xA0000, V::Done},    {true, e + 1, V::Skip},
        {true, 0xFFFFFFFF, V::Skip},  {true, s - 1, V::Skip},  // same grain as the start
        {true, 0x4FFFF, V::Done},     {true, (s + e) / 2, V::Take},
    };
    for (const Case& c : cases) {
        HistoryWindow w{s, e, c.newest};
        EXPECT_EQ(w.classify(c.t), c.v) << std::hex << c.t << " newest " << c.newest;
    }
    HistoryWindow open{s, 0, false};
    EXPECT_EQ(open.classify(~u64(0)), V::Take);
}

class HistoryQueryStore : public aletest::StoreTest {
public:
    // Events at T0 + k * step (k = 0 .. n-1), each in a grain of its own.
    void fill(u32 n, u64 step = 0x20000) {
        times_.clear();
        for (u32 k = 0; k < n; ++k) {
            const u64 t = T0 + k * step;
            ASSERT_EQ(event(t), S_OK);
            times_.push_back(t);
        }
    }
    // Every transition time the reader hands over, fetching n at a time.
    std::vector<u64> read(HistoryWindow w, u32 n, HRESULT* end = nullptr) {
        HistoryReader r(*store_, w);
        std::vector<u64> got;
        HRESULT hr = S_OK;
        for (int guard = 0; hr == S_OK && guard < 100000; ++guard)
            hr = r.fetch(n, [&](const AleEntry&, u8, const AleCursor& at) { got.push_back(at.time); });
        if (end) *end = hr;
        return got;
    }
    std::vector<u64> expected(u64 start, u64 end, bool newest) {
        std::vector<u64> out;
        for (u64 t : times_)
            if (t >= start && (end == 0 || t <= end)) out.push_back(t);
        if (newest) std::reverse(out.begin(), out.end());
        return out;
    }
    std::vector<u64> times_;
};

TEST_F(HistoryQueryStore, WindowsAcrossIndexFiles) {
    open();
    fill(4000);  // more than one Idx file
    ASSERT_GT(store_->indexChain().files.size(), 1u);
    const u64 last = times_.back();
    struct Case {
        const char* name;
        u64 start, end;
    } cases[] = {
        {"everything", 0, 0},
        {"open end", T0 + 3400 * 0x20000ull, 0},
        {"across the file boundary", T0 + 3000 * 0x20000ull, T0 + 3700 * 0x20000ull},
        {"one entry", T0 + 17 * 0x20000ull, T0 + 17 * 0x20000ull},
        {"between two entries", T0 + 17 * 0x20000ull + 1, T0 + 18 * 0x20000ull - 1},
        {"before everything", 1, T0 - 1},
        {"after everything", last + 1, 0},
        {"end before start", T0 + 50 * 0x20000ull, T0 + 10 * 0x20000ull},
    };
    for (const Case& c : cases)
        for (bool newest : {false, true})
            for (u32 n : {3u, 1000u}) {
                HRESULT end = S_OK;
                const auto got = read({c.start, c.end, newest}, n, &end);
                EXPECT_EQ(got, expected(c.start, c.end, newest)) << c.name << " newest " << newest << " n " << n;
                EXPECT_EQ(end, ALE_E_NOMORE) << c.name;
            }
}

TEST_F(HistoryQueryStore, FetchCountsEntriesReadNotTaken) {
    open();
    // The walk starts a grain before the start: the six entries of the start's grain that
    // lie before it are read and passed over, and count against each fetch.
    const u64 g = T0 + 0x100000;
    for (u64 t : {g + 1, g + 2, g + 3, g + 4, g + 5, g + 6, g + 0x900, g + 0x901}) ASSERT_EQ(event(t), S_OK);
    HistoryReader r(*store_, {g + 0x800, 0, false});
    u32 taken = 0;
    auto take = [&](const AleEntry&, u8, const AleCursor&) { ++taken; };
    EXPECT_EQ(r.fetch(3, take), S_OK);
    EXPECT_EQ(r.fetch(3, take), S_OK);
    EXPECT_EQ(taken, 0u);
    EXPECT_EQ(r.fetch(3, take), ALE_E_NOMORE);
    EXPECT_EQ(taken, 2u);
    EXPECT_EQ(r.fetch(3, take), ALE_E_NOMORE);  // the end is kept
    EXPECT_EQ(taken, 2u);
}

TEST_F(HistoryQueryStore, TransitionsOfAlarmsComeWithTheirCodes) {
    open();
    AleHandle h = 0;
    ASSERT_EQ(set(T0, 150, &h), S_OK);
    ASSERT_EQ(reset(h, T0 + 0x30000), S_OK);
    ASSERT_EQ(ack(h, T0 + 0x50000), S_OK);
    ASSERT_EQ(event(T0 + 0x40000), S_OK);
    struct Got {
        u8 code;
        AleHandle handle;
        u64 time;
        bool operator==(const Got&) const = default;
    };
    std::vector<Got> got;
    HistoryReader r(*store_, {0, 0, false});
    while (r.fetch(2, [&](const AleEntry& e, u8 code, const AleCursor& at) {
        got.push_back({code, e.handle, at.time});
    }) == S_OK) {
    }
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], (Got{ALE_AL_SET, h, T0}));
    EXPECT_EQ(got[1], (Got{ALE_AL_RESET, h, T0 + 0x30000}));
    EXPECT_EQ(got[2].code, ALE_EVT);
    EXPECT_EQ(got[3], (Got{ALE_AL_ACKED, h, T0 + 0x50000}));
}

// Inside one grain the index orders by cookie, not by full time: an entry of the end's
// grain that lies after the end is passed over, and one after it that fits is still taken.
TEST_F(HistoryQueryStore, EndInsideAGrainWithTimesOutOfOrder) {
    open();
    const u64 g = T0 + 0x100000;
    for (u64 t : {g + 0x10, g + 0x900, g + 0x20, g + 0x30}) {
        ASSERT_EQ(event(t), S_OK);
        times_.push_back(t);
    }
    ASSERT_EQ(event(g + 0x20000), S_OK);
    times_.push_back(g + 0x20000);
    const u64 end = g + 0x100;
    EXPECT_EQ(read({0, end, false}, 3), (std::vector<u64>{g + 0x10, g + 0x20, g + 0x30}));
    EXPECT_EQ(read({g + 0x800, 0, true}, 3), (std::vector<u64>{g + 0x20000, g + 0x900}));
}

TEST_F(HistoryQueryStore, EmptyStoreEndsAtOnce) {
    open();
    HRESULT end = S_OK;
    EXPECT_TRUE(read({0, 0, false}, 3, &end).empty());
    EXPECT_EQ(end, ALE_E_NOMORE);
    EXPECT_TRUE(read({0, 0, true}, 3, &end).empty());
    EXPECT_EQ(end, ALE_E_NOMORE);
}

// A walk under a watch leaves to the live part what was logged after the watch opened,
// also when it lies inside the window; closing the last watch forgets the numbers.
TEST_F(HistoryQueryStore, WatchLeavesLaterTransitionsToTheLivePart) {
    open();
    fill(5);
    AleHandle h = 0;
    ASSERT_EQ(set(T0 + 0x300000, 10, &h), S_OK);
    const u64 s0 = store_->openHistoryWatch();
    EXPECT_EQ(s0, 6u);
    ASSERT_EQ(event(T0 + 0x10000), S_OK);  // older than much of the history
    ASSERT_EQ(reset(h, T0 + 0x310000), S_OK);
    EXPECT_EQ(store_->watchedTransitions(), 2u);
    EXPECT_EQ(store_->sequenceOf(h, ALE_AL_RESET, T0 + 0x310000), 8u);
    EXPECT_EQ(store_->sequenceOf(h, ALE_AL_SET, T0 + 0x300000), 0u);

    HistoryReader r(*store_, {0, 0, false}, s0);
    std::vector<u64> got;
    while (r.fetch(4, [&](const AleEntry&, u8, const AleCursor& at) { got.push_back(at.time); }) == S_OK) {
    }
    std::vector<u64> want = times_;
    want.push_back(T0 + 0x300000);
    EXPECT_EQ(got, want);

    // A second, later watch keeps the numbers the first still needs.
    const u64 s1 = store_->openHistoryWatch();
    store_->closeHistoryWatch(s0);
    EXPECT_EQ(store_->watchedTransitions(), 0u);  // none came after s1
    ASSERT_EQ(event(T0 + 0x20000), S_OK);
    EXPECT_EQ(store_->watchedTransitions(), 1u);
    store_->closeHistoryWatch(s1);
    EXPECT_EQ(store_->watchedTransitions(), 0u);
    ASSERT_EQ(event(T0 + 0x30000), S_OK);
    EXPECT_EQ(store_->watchedTransitions(), 0u);
}

}  // namespace
