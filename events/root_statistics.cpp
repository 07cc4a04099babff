// The store's root statistics as real-time members: the last alarm's text and the
// counters of the priority bands, each published to the points attached to its slot.
#include <algorithm>

#include "core/vardata.h"
#include "events/quorlan_events.h"
#include "platform/os/nocase.h"

namespace {

// The units [a, aEnd) against the whole of b.
bool sameText(const wchar16* a, const wchar16* aEnd, const char16_t* b) {
    // The lengths are compared as well because compareN looks at n units only: "act" would
    // otherwise pass for "active".
    const size_t n = size_t(aEnd - a);
    return nocase::length(b) == n && nocase::compareN(a, b, n) == 0;
}

}  // namespace

// Slot 0 carries the alarm text, the other slots their counter as a double. Takes no lock itself;
// PublishAll calls it with storeLock_ held.
void QuorlanEvents::publishSlot(u32 slot) {
    if (slot >= STATISTICS_SLOTS || slotPoints_[slot].empty()) return;
    const VarData value = slot == 0 ? VarData(lastAlarm_.c_str()) : VarData(double(counters_[slot]));
    for (RTPoint* p : slotPoints_[slot]) p->PushValue(value);
}

void QuorlanEvents::PublishAll() {
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    rootArea_.PublishAll();
    for (u32 s = 0; s < STATISTICS_SLOTS; ++s) publishSlot(s);
}

// Resolves the member name to one slot and appends the point there; a refused name leaves the
// slots untouched. "priority03.unacked" gives band 3 and offset 10, so slot 13.
bool QuorlanEvents::AddRTPoint(RTPoint* point, const wchar16* member) {
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    if (!member || !*member) {
        log(__LINE__, "AddRTPoint: error, szMember was null or first element of szMember was null");
        return false;
    }
    const wchar16* end = member + std::char_traits<wchar16>::length(member);
    if (sameText(member, end, u"message")) {
        slotPoints_[0].push_back(point);
        return true;
    }
    const wchar16* dot = std::find(member, end, u'.');
    if (dot == end) {
        log(__LINE__, "AddRTPoint: error, szDot was null");
        return false;
    }
    if (dot + 1 == end) {
        log(__LINE__, "AddRTPoint: error, szDot pointer was null");
        return false;
    }
    // Distance from the band number to its slot: the active counters fill slots 1 to 10, the
    // unacknowledged ones 11 to 20.
    u32 offset;
    if (sameText(dot + 1, end, u"active")) {
        offset = 0;
    } else if (sameText(dot + 1, end, u"unacked")) {
        offset = 10;
    } else {
        log(__LINE__, "AddRTPoint: error, _wcsicmp active and unacked were both invalid");
        return false;
    }
    // "priority" and a decimal band number, 1 to 10.
    u32 band = 0;
    bool valid = dot - member > 8 && sameText(member, member + 8, u"priority");
    for (const wchar16* p = member + 8; valid && p != dot; ++p) {
        // The band is tested before the next digit is added, so a long run of digits cannot
        // overflow: "priority123" reaches 12 and fails at the 3. "priority99" gets through with 99
        // and falls to the range test below.
        if (*p < u'0' || *p > u'9' || band > 10) valid = false;
        else band = band * 10 + u32(*p - u'0');
    }
    if (!valid || band < 1 || band > 10) {
        log(__LINE__, "AddRTPoint: error, scratch deleted");
        return false;
    }
    slotPoints_[band + offset].push_back(point);
    return true;
}

void QuorlanEvents::InitializeAccess(RTPoint* point) {
    u8 record[RT_ACCESS_SIZE];
    MakeAccessRecord(RT_ACCESS_READ, record);
    point->PushInfo(record);
}

// Finds the slot by searching for the point, so AddRTPoint must have come first; a point in no
// slot gets no value, only the log line.
void QuorlanEvents::InitializeValue(RTPoint* point) {
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    for (u32 s = 0; s < STATISTICS_SLOTS; ++s) {
        const auto& points = slotPoints_[s];
        if (std::find(points.begin(), points.end(), point) == points.end()) continue;
        point->PushValue(s == 0 ? VarData(lastAlarm_.c_str()) : VarData(double(counters_[s])));
        return;
    }
    log(__LINE__, "InitializeValue: error, bad index value");
}

bool QuorlanEvents::IsWritablePoint(RTPoint*) { return false; }

// The search ends at the first slot that holds the point, since one AddRTPoint fills one slot. A
// point found in none changes nothing.
void QuorlanEvents::RemoveRTPoint(RTPoint* point) {
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    for (auto& points : slotPoints_) {
        auto it = std::find(points.begin(), points.end(), point);
        if (it != points.end()) {
            points.erase(it);
            return;
        }
    }
}
