// Logging a transition into the record and index files, and the lookups by handle and
// time that the rest of the store uses.
#include <cinttypes>
#include <cstdio>

#include "events/quorlan_events.h"

namespace {

constexpr const char* MODULE = "events";
constexpr u64 GRAIN_MASK = 0xFFFF;

// The time a transition is filed under in the index: a reset and an acknowledgement go by their
// own times, not by the time of the alarm they belong to.
u64 transitionTime(u8 code, const AleEntry& e) {
    switch (code) {
        case ALE_AL_RESET: return e.resetTime;
        case ALE_AL_ACKED: return e.ackTime;
        default: return e.time;
    }
}

}  // namespace

// The main chain takes all transitions. The other two take an alarm when it is set; its reset
// removes it from the set chain and its acknowledgement from the ack chain. An unknown type gives
// null.
AleChain* QuorlanEvents::chainOf(u16 type) {
    switch (type) {
        case IFT_IDX: return &aifs_;
        case IFT_SET: return &set_aifs_;
        case IFT_ACK: return &ack_aifs_;
        default: return nullptr;
    }
}

AleIndexFile* QuorlanEvents::findIndexFileForTime(AleChain& chain, u64 time) {
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    if (chain.files.empty()) return nullptr;
    // Filling the low 16 bits makes a file whose key lies in the same grain count as a candidate.
    // For time 0x50010 and a key of 0x50020, the bare time would pick the file before it.
    auto it = chain.files.upper_bound(time | GRAIN_MASK);
    // A time before every key (the chain's first file gone, an old time) goes to the first.
    if (it == chain.files.begin()) return it->second.get();
    return std::prev(it)->second.get();
}

// Finds the file that holds the handle by probing up to three neighbours, and writes position only
// on a hit. It takes no lock itself; the callers here hold storeLock_, which also keeps the
// returned pointer and position valid.
AleIndexFile* QuorlanEvents::fileHolding(AleChain& chain, AleHandle handle, i64* position) {
    if (chain.files.empty()) return nullptr;
    auto it = chain.files.upper_bound(handle | GRAIN_MASK);
    if (it != chain.files.begin()) --it;
    // The file by time first; a same-grain entry below a chain key sits one file lower.
    for (int step = 0; step < 3; ++step) {
        auto at = it;
        if (step == 1) {
            if (it == chain.files.begin()) continue;
            at = std::prev(it);
        } else if (step == 2) {
            // The last probe looks one file higher, for an entry that sits above the file chosen
            // by time.
            at = std::next(it);
            if (at == chain.files.end()) continue;
        }
        const i64 p = at->second->find(handle);
        if (p >= 0) {
            if (position) *position = p;
            return at->second.get();
        }
    }
    return nullptr;
}

// Picks the file a transition of time t goes into, and starts a new one when the current file is
// full enough. On failure it returns null with hr set to E_FAIL.
AleIndexFile* QuorlanEvents::chainFileForLogging(AleChain& chain, u64 t, HRESULT& hr) {
    hr = S_OK;
    AleIndexFile* f = findIndexFileForTime(chain, t);
    if (!f) {
        hr = E_FAIL;
        return nullptr;
    }
    // A roll-over needs all three conditions. A time earlier than the file's last one stays with
    // the file that covers it, since a new file at the end of the chain would break the time
    // order.
    if (f == chain.current && f->count() >= ALEINDEX_ROOM && t >= f->lastTime()) {
        const u16 cookie = f->lastCookie();
        // File numbers are 16 bits wide while the counter is wider. Without this check the cast
        // below would turn 0x10000 into 0 and reuse a number.
        if (chain.counter > 0xFFFF) {
            log(__LINE__, "logEvent: error, no file number is left for the chain");
            hr = E_FAIL;
            return nullptr;
        }
        auto next = std::make_unique<AleIndexFile>(log_);
        if (!next->initialize(dir_, chain.type, u16(chain.counter), f->lastTime(), cookie)) {
            log(__LINE__, "logEvent: error, res was invalid");
            hr = E_FAIL;
            return nullptr;
        }
        // The counter and the chain change only after the file was initialized, so a failed
        // creation leaves the chain as it was. The raw pointer stays valid through the move,
        // because only ownership passes to the map.
        chain.counter += 1;
        f = next.get();
        chain.current = f;
        chain.files[f->chainKey()] = std::move(next);
    }
    return f;
}

HRESULT QuorlanEvents::logEvent(u8 logCode, AleEntry& entry, AleEntry* out, bool keepOut) {
    // The lock is held from the checks to the area counters, so a history watch opens either
    // before or after the whole transition. It has to be recursive, as helpers called below take
    // it again.
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    if (logCode == ALE_EVT || logCode == ALE_AL_SET) {
        if ((entry.flags & ALE_F_AREAS) == 0 || entry.areaCount == 0 || !entry.areas) {
            log(__LINE__, "logEvent: error, event areaCount was less than one");
            return E_INVALIDARG;
        }
        // An event is no alarm and has its event time; an alarm has its set time. Anything
        // else would be stored but dropped as damaged by the next rebuild.
        const bool isEvent = logCode == ALE_EVT;
        const u32 f = entry.flags;
        if (isEvent ? ((f & ALE_F_ALARM) || !(f & ALE_F_EVENT_TIME))
                    : (!(f & ALE_F_ALARM) || !(f & ALE_F_SET_TIME) || (f & ALE_F_EVENT_TIME))) {
            log(__LINE__, "logEvent: error, the flags do not fit the log code");
            return E_INVALIDARG;
        }
        for (u32 i = 0; i < entry.areaCount; ++i)
            if (!RegisterArea(entry.areas[i], true)) {
                log(__LINE__, "logEvent: error, RegisterArea was invalid with an event area element");
                return E_INVALIDARG;
            }
    }
    if (logCode < ALE_EVT || logCode > ALE_AL_ACKED) {
        log(__LINE__, "logEvent: error, log_code case failed");
        return E_FAIL;
    }
    if (readOnly_) {
        log(__LINE__, "logEvent: error, the store is read only");
        return E_FAIL;
    }
    const u64 t = transitionTime(logCode, entry);
    beginChange();  // before any file changes, a roll-over included
    HRESULT hr;
    AleIndexFile* idx = chainFileForLogging(aifs_, t, hr);
    if (!idx) return E_FAIL;
    AleEntry stored;
    AleIndexEntry ie;
    hr = idx->logEvent(*this, logCode, entry, &stored, true, &ie, false);
    // A full buffer gets one second attempt with the last argument set; whatever that attempt
    // returns is final.
    if (hr == ALE_E_BUFFER_FULL) {
        hr = idx->logEvent(*this, logCode, entry, &stored, true, &ie, true);
        if (hr < 0) log(__LINE__, "logEvent: result of logEvent from aleIndexFile was not okay");
    } else if (hr < 0) {
        log(__LINE__, "logEvent: result of logEvent from aleIndexFile was not a full buffer");
    }
    if (hr < 0) {
        // The record may hold the transition while no index entry names it.
        indexSuspect_ = true;
        ReleaseAleEntry(stored);
        return hr;
    }
    if (logCode == ALE_AL_SET) {
        // Both chains get the very index entry the main chain holds, so one handle finds the alarm
        // in all three. A failure here does not fail the call, since the transition is already
        // logged; it marks the index as suspect instead.
        for (AleChain* c : {&set_aifs_, &ack_aifs_}) {
            HRESULT chr;
            AleIndexFile* f = chainFileForLogging(*c, t, chr);
            if (!f || !f->insertSorted(ie)) indexSuspect_ = true;
        }
    } else if (logCode == ALE_AL_RESET) {
        removeFromIndexSet(set_aifs_, entry.handle, false);
    } else if (logCode == ALE_AL_ACKED) {
        removeFromIndexSet(ack_aifs_, entry.handle, false);
    }
    // The key must be the handle, code and time that GetNextEvent later reports for this entry,
    // because the history walk looks the number up by them.
    noteTransition(stored.handle, logCode, t);
    UpdateAreas(logCode, stored);
    // With keepOut the stored entry passes to the caller, who then has to release it. The failure
    // returns above leave out untouched.
    if (keepOut && out) *out = stored;
    else ReleaseAleEntry(stored);
    return S_OK;
}

// Returns a record file with room: the current one while it is usable, else the one with the most
// free space, else a new one. Null comes with number 0, and the next call then searches again.
AleFile* QuorlanEvents::getWritableAleFile(u16& number) {
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    number = 0;
    if (currentAleFile_ && !currentAleFile_->isFull() && !currentAleFile_->invalid()) {
        number = currentAleFile_->fileNumber();
        return currentAleFile_;
    }
    AleFile* best = nullptr;
    for (auto& [n, f] : aleFiles_)
        if (!f->isFull() && !f->invalid() && (!best || f->capacity() - f->inUse() > best->capacity() - best->inUse()))
            best = f.get();
    if (!best && !readOnly_) {
        // Numbers on disk were counted at start; one that turns up since is passed over too.
        while (aleFileCounter_ <= 0xFFFF) {
            auto made = std::make_unique<AleFile>(log_);
            // The counter moves on before the attempt, so a number that turns out to be taken is
            // not tried again.
            const u16 n = u16(aleFileCounter_++);
            if (made->initialize(dir_, n)) {
                best = made.get();
                aleFiles_[n] = std::move(made);
                break;
            }
            // Only a file that already exists justifies trying the next number; any other error
            // ends the search.
            if (made->createError() != EEXIST) break;
        }
        if (!best) log(__LINE__, "getWritableAleFile: error, no record file could be made");
    }
    currentAleFile_ = best;
    if (best) number = best->fileNumber();
    return best;
}

AleFile* QuorlanEvents::findAleFile(u16 number) {
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    auto it = aleFiles_.find(number);
    return it == aleFiles_.end() ? nullptr : it->second.get();
}

// Resolves a handle to its record file number and record through the main chain. Both outputs are
// cleared first, so a false result leaves them at 0.
bool QuorlanEvents::findAleEntry(AleHandle handle, u16& number, u32& record) {
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    number = 0;
    record = 0;
    if (aifs_.files.empty()) {
        log(__LINE__, "findAleEntry: error, aifs_ size was zero");
        return false;
    }
    i64 pos = -1;
    AleIndexFile* f = fileHolding(aifs_, handle, &pos);
    AleIndexEntry ie;
    // Only the entry that carries the identity: an event or a set.
    if (!f || !f->getEvent(u32(pos), ie) || (ie.code != ALE_EVT && ie.code != ALE_AL_SET)) {
        log(__LINE__, "findAleEntry: error, aleIndexFile was invalid");
        return false;
    }
    number = ie.fileNumber;
    record = ie.record;
    return true;
}

// Removes an entry whose cookie is not known. Without it no handle can be formed, so the entry is
// matched by time, file number, record and code.
void QuorlanEvents::RemoveEventNoCookie(u64 time, u16 number, u32 record, u8 logCode) {
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    if (aifs_.files.empty()) return;
    auto it = aifs_.files.upper_bound(time | GRAIN_MASK);
    if (it != aifs_.files.begin()) --it;
    // Runs at most twice: the file chosen by time, then the one below it. The test for the first
    // file comes before the step down, so the iterator cannot leave the map. The file above is
    // tried afterwards.
    for (auto at = it;; --at) {
        if (at->second->removeEventNoCookie(time, number, record, logCode)) return;
        if (at == aifs_.files.begin() || at != it) break;
    }
    if (auto next = std::next(it); next != aifs_.files.end() &&
                                   next->second->removeEventNoCookie(time, number, record, logCode))
        return;
    log(__LINE__, "RemoveEventNoCookie: failed to remove event with no cookie");
}

bool QuorlanEvents::removeFromIndexSet(AleChain& chain, AleHandle handle, bool withRecord) {
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    AleIndexFile* f = fileHolding(chain, handle, nullptr);
    return f && f->removeEvent(*this, handle, withRecord);
}

// Creates the area path when it does not exist yet; count decides whether that also adds a
// registration. A null or empty path is refused.
bool QuorlanEvents::RegisterArea(const wchar16* path, bool count) {
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    if (!path || !*path) {
        log(__LINE__, "RegisterArea: error, areaname was null or areaname pointer was null");
        return false;
    }
    EventArea* a = rootArea_.FindOrCreateArea(path);
    if (!a) {
        log(__LINE__, "RegisterArea: error, area was invalid");
        return false;
    }
    if (count) a->AddRegistration();
    return true;
}

void QuorlanEvents::UnregisterArea(const wchar16* path, bool count) {
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    EventArea* a = rootArea_.FindArea(path);
    if (a && count) a->RemoveRegistration();
}

void QuorlanEvents::UpdateAreas(u8 logCode, const AleEntry& alarm) {
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    if (logCode < ALE_EVT || logCode > ALE_AL_ACKED) {
        log(__LINE__, "UpdateAreas: error, bad log code");
        return;
    }
    if (logCode == ALE_EVT) return;
    // Priority 250 gives band 2. A priority below 100, or of 1100 and more, falls outside bands 1
    // to 10 and touches no band counter, though the areas are still updated.
    const u32 band = (alarm.flags & ALE_F_PRIORITY) ? alarm.priority / 100 : 0;
    const bool inBand = band >= 1 && band <= 10;
    const u32 n = (alarm.flags & ALE_F_AREAS) && alarm.areas ? alarm.areaCount : 0;
    for (u32 i = 0; i < n; ++i) {
        EventArea* a = rootArea_.FindArea(alarm.areas[i]);
        if (!a) {
            if (logCode == ALE_AL_SET) log(__LINE__, "UpdateAreas: error, tmpArea was invalid while ALE_AL_SET");
            if (logCode == ALE_AL_ACKED) log(__LINE__, "UpdateAreas: error, tmpArea was invalid while ALE_AL_ACKED");
            return;
        }
        if (logCode == ALE_AL_SET) {
            a->IncrementActive();
            a->IncrementUnacked();
        } else if (logCode == ALE_AL_RESET) {
            a->DecrementActive();
        } else {
            a->DecrementUnacked();
        }
    }
    if (logCode == ALE_AL_SET) {
        if (inBand) {
            // Slots 1 to 10 count active alarms by band and slots 11 to 20 unacknowledged ones.
            // Setting an alarm of priority 250 raises slots 2 and 12; its reset lowers 2 and its
            // acknowledgement lowers 12.
            ++counters_[band];
            publishSlot(band);
            ++counters_[10 + band];
            publishSlot(10 + band);
        }
        // Slot 0 goes with the text of the latest alarm and is published for alarms outside the
        // bands too. The text has to be in place before the slot is published.
        lastAlarm_ = formatLastAlarm(alarm);
        publishSlot(0);
    } else if (inBand) {
        const u32 slot = logCode == ALE_AL_RESET ? band : 10 + band;
        // A counter stops at 0, so a reset or acknowledgement without a counted set cannot make it
        // wrap or go negative.
        if (counters_[slot] > 0) --counters_[slot];
        publishSlot(slot);
    }
}

std::u16string QuorlanEvents::formatLastAlarm(const AleEntry& a) {
    // Two numbers, two newlines and the terminator need at most 34 characters, so the buffer
    // cannot cut them off.
    char head[48];
    std::snprintf(head, sizeof head, "%" PRId64 "\n%d\n", static_cast<i64>(a.time), static_cast<int>(a.priority));
    std::u16string out;
    for (const char* p = head; *p; ++p) out.push_back(char16_t(u8(*p)));
    // A missing text still adds its newline, which keeps the fields after it at the same place in
    // the sequence.
    auto add = [&](u32 bit, const wchar16* s) {
        if ((a.flags & bit) && s) out += s;
        out.push_back(u'\n');
    };
    add(ALE_F_TEXT80, a.text80);
    add(ALE_F_TEXT400, a.text400);
    add(ALE_F_TEXT800, a.text800);
    add(ALE_F_AREAS, a.areaCount > 0 && a.areas ? a.areas[0] : nullptr);
    add(ALE_F_MESSAGE, a.message);
    return out;
}

// Moves the cursor to the next readable transition in the given direction and returns its record.
// On S_OK the caller owns the entry's texts and has to release them.
HRESULT QuorlanEvents::GetNextEvent(AleEntry& entry, AleCursor& cursor, u8& logCode, bool backwards) {
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    if (aifs_.files.empty()) return ALE_E_NOMORE;
    // Where the cursor's entry is, or would be.
    auto it = aifs_.files.end();
    i64 pos = -1;
    auto hinted = aifs_.files.find(cursor.fileKey);
    AleIndexEntry ie;
    // File key and position are only a hint, because insertions and removals shift positions. They
    // count only if the entry there still has the cursor's handle; otherwise the handle is
    // searched for again.
    if (hinted != aifs_.files.end() && hinted->second->getEvent(cursor.position, ie) &&
        ie.handle() == cursor.entryHandle) {
        it = hinted;
        pos = cursor.position;
    } else {
        it = aifs_.files.upper_bound(cursor.entryHandle);
        if (it != aifs_.files.begin()) --it;
        // The position found here is one step short of the result, as the loop below moves first.
        // With handles 10, 20 and 30, a forward cursor of 15 gives position 0 and then 20; a
        // backward cursor of 25 gives position 2 and then 20.
        const u32 lb = it->second->lowerBound(cursor.entryHandle);
        // Forward: the first entry above the handle; backward: the last one below it.
        if (backwards) {
            pos = i64(lb);
        } else {
            pos = (lb < it->second->count() && it->second->getEvent(lb, ie) && ie.handle() == cursor.entryHandle)
                      ? i64(lb)
                      : i64(lb) - 1;
        }
    }
    for (;;) {
        pos += backwards ? -1 : 1;
        // Across files, over empty ones, until the chain ends.
        while (pos < 0 || pos >= i64(it->second->count())) {
            if (backwards) {
                if (it == aifs_.files.begin()) return ALE_E_NOMORE;
                --it;
                // An empty file gives -1 here, which keeps the loop going to the file before it.
                pos = i64(it->second->count()) - 1;
            } else {
                if (++it == aifs_.files.end()) return ALE_E_NOMORE;
                pos = 0;
            }
        }
        if (!it->second->getEvent(u32(pos), ie)) return ALE_E_NOMORE;
        // The cursor moves before the record is read, so an entry skipped below is behind the
        // cursor and a later call does not meet it again.
        cursor.entryHandle = ie.handle();
        cursor.position = u32(pos);
        cursor.fileKey = it->first;
        cursor.time = ie.time;
        AleFile* f = findAleFile(ie.fileNumber);
        entry = AleEntry{};
        entry.flags = 0xFFFFFFFF;
        if (!f || !f->getEventPrivate(entry, ie.record, true, nullptr)) {
            log(__LINE__, "GetNextEvent: error, could not get event from aleFile");
            continue;  // a dangling entry does not end the walk
        }
        // A record reused since must still be the one the entry names.
        const bool identity = ie.code == ALE_EVT || ie.code == ALE_AL_SET;
        // An event or set is recognised by its handle. A reset or acknowledgement is indexed under
        // its own time, so it is checked against that time in the record, and the flag must say
        // that the record has one.
        const bool matches = identity ? (entry.handle == ie.handle())
                                      : (ie.code == ALE_AL_RESET ? (entry.flags & ALE_F_RESET_TIME) &&
                                                                       entry.resetTime == ie.time
                                                                 : (entry.flags & ALE_F_ACK_TIME) &&
                                                                       entry.ackTime == ie.time);
        if (!matches) {
            ReleaseAleEntry(entry);
            log(__LINE__, "GetNextEvent: error, the record no longer belongs to the index entry");
            continue;
        }
        logCode = ie.code;
        return S_OK;
    }
}
