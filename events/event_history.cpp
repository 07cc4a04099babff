/*
 * Walks a time window of the store's index for a history query, and keeps the numbers that part
 * stored history from live delivery. A reader starts from the window's first cursor, lets the
 * store move it from entry to entry, and hands on the entries whose time and, with a watch, whose
 * number fit. The store notes numbers while a watch is open, so the watch has to be opened before
 * the walk and closed after it.
 */
#include "events/event_history.h"

namespace {
constexpr u64 GRAIN = 0x10000;
constexpr u64 GRAIN_BITS = 0xFFFF;
constexpr u64 ALL_ONES = ~u64(0);
}  // namespace

// With start 0x51234 the cursor is 0x4FFFF, so the first entry above it is the first of grain
// 0x50000, entries earlier than start included; classify passes those over. With end 0x51234,
// newest first, it is 0x6FFFF.
AleCursor HistoryWindow::firstCursor() const {
    AleCursor c;
    if (!newestFirst) {
        c.entryHandle = start >= GRAIN ? ((start - GRAIN) | GRAIN_BITS) : 0;
    } else if (end == 0 || end > ALL_ONES - GRAIN) {
        c.entryHandle = ALL_ONES;
    } else {
        c.entryHandle = (end + GRAIN) | GRAIN_BITS;
    }
    return c;
}

// With end 0x51234, oldest first, a time of 0x51300 is skipped because its grain 0x50000 may still
// hold earlier times, while 0x60001 ends the walk.
HistoryWindow::Verdict HistoryWindow::classify(u64 t) const {
    const u64 grain = CoarseTime(t);
    if (end != 0 && t > end) {
        // Oldest first, a grain wholly after the end closes the walk.
        return (!newestFirst && grain > end) ? Verdict::Done : Verdict::Skip;
    }
    if (t < start) {
        // Newest first, a grain wholly before the start closes it.
        return (newestFirst && (grain | GRAIN_BITS) < start) ? Verdict::Done : Verdict::Skip;
    }
    return Verdict::Take;
}

HistoryReader::HistoryReader(QuorlanEvents& store, HistoryWindow window) : store_(store), window_(window) {}

HistoryReader::HistoryReader(QuorlanEvents& store, HistoryWindow window, u64 sequence)
    : store_(store), window_(window), watched_(true), watchSequence_(sequence) {}

HistoryReader::HistoryReader(QuorlanEvents& store, HistoryWindow window, bool watched, u64 sequence)
    : store_(store), window_(window), watched_(watched), watchSequence_(sequence) {}

HistoryReader::~HistoryReader() = default;

HRESULT HistoryReader::fetch(u32 n, const Take& take) {
    if (status_ != S_OK) return status_;
    if (!started_) {
        started_ = true;
        cursor_ = window_.firstCursor();
        // A window that ends before it starts holds nothing.
        if (window_.end != 0 && window_.end < window_.start) return status_ = ALE_E_NOMORE;
    }
    for (u32 i = 0; i < n; ++i) {
        AleEntry entry;
        u8 code = 0;
        const HRESULT hr = store_.GetNextEvent(entry, cursor_, code, window_.newestFirst);
        if (hr != S_OK) return status_ = hr;
        const HistoryWindow::Verdict v = window_.classify(cursor_.time);
        if (v == HistoryWindow::Verdict::Done) {
            ReleaseAleEntry(entry);
            return status_ = ALE_E_NOMORE;
        }
        // A transition the watch has no number for yields 0 and is taken. With a watch opened at
        // 41, one logged afterwards gets 42 or more and is left to the live part.
        if (v == HistoryWindow::Verdict::Take &&
            (!watched_ || store_.sequenceOf(entry.handle, code, cursor_.time) <= watchSequence_)) {
            take(entry, code, cursor_);
        }
        ReleaseAleEntry(entry);
    }
    return S_OK;
}

// --- sequence numbers of the store -------------------------------------------------------

u64 QuorlanEvents::openHistoryWatch() {
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    watches_.insert(logSequence_);
    return logSequence_;
}

void QuorlanEvents::closeHistoryWatch(u64 sequence) {
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    auto it = watches_.find(sequence);
    if (it == watches_.end()) return;
    watches_.erase(it);
    // Only what came after the oldest open watch is still asked for.
    const u64 keepAfter = watches_.empty() ? ~u64(0) : *watches_.begin();
    // The list is in ascending order, so trimming stops at the first number still needed. If
    // watches 5 and 9 are open and 5 closes, numbers up to 9 go; with no watch left, all of them
    // go.
    while (!watchedOrder_.empty() && watchedOrder_.front().first <= keepAfter) {
        watched_.erase(watchedOrder_.front().second);
        watchedOrder_.pop_front();
    }
}

u64 QuorlanEvents::sequenceOf(AleHandle handle, u8 logCode, u64 time) {
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    auto it = watched_.find(TransitionKey{handle, logCode, time});
    return it == watched_.end() ? 0 : it->second;
}

size_t QuorlanEvents::watchedTransitions() {
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    return watched_.size();
}

void QuorlanEvents::noteTransition(AleHandle handle, u8 logCode, u64 time) {
    // The number advances even with no watch open, so a watch opened later still marks a place in
    // the order of all transitions.
    ++logSequence_;
    if (watches_.empty()) return;
    const TransitionKey key{handle, logCode, time};
    watched_[key] = logSequence_;
    watchedOrder_.emplace_back(logSequence_, key);
}
