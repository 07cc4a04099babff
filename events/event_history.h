// The walk of a history query over the store's chronological index: where it starts,
// which entries of the walk fall inside the query's time window, and when it is over.
//
// Times are FILETIME (100 ns units since 1601). The window is inclusive at both ends;
// end 0 means open. Index entries are sorted by coarse time (the time with its low 16
// bits cleared) and then by cookie, so inside one grain the full times need not be in
// order: the walk ends only once a whole grain lies beyond the window, and entries of
// the last grain that fall outside it are passed over.
#pragma once

#include <functional>

#include "events/quorlan_events.h"

struct HistoryWindow {
    u64 start = 0;
    u64 end = 0;  // 0: open
    bool newestFirst = false;

    // The read position before the first entry: one grain before start when reading
    // oldest first, one grain after end when reading newest first (all ones for an open
    // end). Both saturate instead of wrapping.
    AleCursor firstCursor() const;

    enum class Verdict { Take, Skip, Done };
    // What the walk does with an index entry of full time t.
    Verdict classify(u64 t) const;
};

// The read state of one history query. Each fetch reads at most n index entries (taken
// or not) and hands the ones inside the window to take; the entry handed over is the
// record as stored (texts and all), valid only during the call.
class HistoryReader {
public:
    using Take = std::function<void(const AleEntry& entry, u8 logCode, const AleCursor& at)>;

    HistoryReader(QuorlanEvents& store, HistoryWindow window);
    // The walk of a history whose live part began after transition number sequence.
    HistoryReader(QuorlanEvents& store, HistoryWindow window, u64 sequence);
    HistoryReader(QuorlanEvents& store, HistoryWindow window, bool watched, u64 sequence);
    ~HistoryReader();
    HistoryReader(const HistoryReader&) = delete;
    HistoryReader& operator=(const HistoryReader&) = delete;

    // 0 while the window may hold more, ALE_E_NOMORE once it is exhausted, or the
    // failing result of the store (kept: later calls return it again).
    HRESULT fetch(u32 n, const Take& take);
    HRESULT status() const { return status_; }
    const HistoryWindow& window() const { return window_; }

private:
    QuorlanEvents& store_;
    HistoryWindow window_;
    // With a watch (SUBSCRIBEHISTORY), the transitions logged after it opened belong to
    // the live part and are passed over here.
    bool watched_ = false;
    u64 watchSequence_ = 0;
    bool started_ = false;
    HRESULT status_ = S_OK;
    AleCursor cursor_;
};
