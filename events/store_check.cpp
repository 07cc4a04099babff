/*
 * Cross-checks a store against itself and returns a line of text for each mismatch. The record
 * files are read first into one table, which is the reference for all that follows: the
 * chronological index is matched against it, then the active and unacknowledged chains, and
 * finally the priority and area counters are compared with a recount made from it. The store lock
 * is held from start to end, so that records, chains and counters are compared as of the same
 * moment.
 */
#include "events/store_check.h"

#include <cstdio>
#include <map>
#include <set>
#include <tuple>

namespace ale {

namespace {

// Ordered by file, then by record; the maps and sets below rely on this order to find a record.
struct Key {
    u16 file;
    u32 record;
    bool operator<(const Key& o) const { return std::tie(file, record) < std::tie(o.file, o.record); }
};

std::string at(const Key& k) {
    char b[64];
    std::snprintf(b, sizeof b, "record %u of file %u", unsigned(k.record), unsigned(k.file));
    return b;
}

}  // namespace

std::vector<std::string> CheckStoreInvariants(QuorlanEvents& store) {
    std::lock_guard<std::recursive_mutex> g(store.storeLock());
    std::vector<std::string> problems;
    struct Rec {
        u32 flags;
        AleHandle handle;
        u64 reset, ack;
        u32 priority;
        std::vector<std::u16string> areas;
        bool indexable;
    };
    std::map<Key, Rec> records;
    for (const auto& [n, file] : store.aleFiles()) {
        const u16 number = n;
        file->scanRecords(0xFFFFFFFF, [&](u32 i, AleEntry& e, bool textsRead) {
            // Copied out, area names included, so that the table stands on its own once the scan
            // has moved on.
            Rec r{e.flags, e.handle, e.resetTime, e.ackTime, e.priority, {}, AleRecordIsIndexable(e, textsRead)};
            for (u32 a = 0; a < e.areaCount && e.areas; ++a)
                if (e.areas[a]) r.areas.emplace_back(e.areas[a]);
            records[{number, i}] = std::move(r);
        });
    }
    std::map<Key, int> identity;
    std::set<Key> resets, acks;
    for (auto& [key, f] : store.indexChain().files) {
        for (u32 p = 0; p < f->count(); ++p) {
            AleIndexEntry ie;
            if (!f->getEvent(p, ie)) continue;
            const Key k{ie.fileNumber, ie.record};
            // Records that fail the indexable test are in the table too, so an entry that names
            // one of them is not reported as unknown.
            auto it = records.find(k);
            if (it == records.end()) {
                problems.push_back("an index entry names " + at(k) + ", which is not in use");
                continue;
            }
            if (ie.code == ALE_EVT || ie.code == ALE_AL_SET) {
                // Counted rather than just noted, so that a second event or set entry for the same
                // record is reported later as indexed more than once.
                ++identity[k];
                if (it->second.handle != ie.handle()) problems.push_back("the entry of " + at(k) + " has another handle");
            } else if (ie.code == ALE_AL_RESET) {
                resets.insert(k);
            } else {
                // Every code other than event, set and reset lands here.
                acks.insert(k);
            }
        }
    }
    // Tells how often each record occurs in a chain. The count matters, because an open alarm must
    // have exactly one entry, and two are as wrong as none.
    auto chainSet = [&](AleChain& c) {
        std::map<Key, int> out;
        for (auto& [key, f] : c.files)
            for (u32 p = 0; p < f->count(); ++p) {
                AleIndexEntry ie;
                if (f->getEvent(p, ie)) ++out[{ie.fileNumber, ie.record}];
            }
        return out;
    };
    const auto active = chainSet(store.setChain());
    const auto unacked = chainSet(store.ackChain());
    std::array<u32, STATISTICS_SLOTS> counts{};
    std::map<std::u16string, std::pair<u32, u32>> areaOwn;  // lower-case full path: active, unacked
    for (const auto& [k, r] : records) {
        if (!r.indexable) continue;  // damage that stays unindexed
        const auto id = identity.find(k);
        if (id == identity.end()) problems.push_back(at(k) + " is in use but not indexed");
        else if (id->second != 1) problems.push_back(at(k) + " is indexed more than once");
        const bool alarm = r.flags & ALE_F_ALARM;
        // Plain events are done at this point: the chain and counter rules below are applied to
        // alarms only.
        if (!alarm) continue;
        const bool isReset = r.flags & ALE_F_RESET_TIME, isAcked = r.flags & ALE_F_ACK_TIME;
        if (isReset && !resets.count(k)) problems.push_back("the reset of " + at(k) + " has no index entry");
        if (isAcked && !acks.count(k)) problems.push_back("the acknowledgement of " + at(k) + " has no index entry");
        const auto a = active.find(k);
        if (!isReset && (a == active.end() || a->second != 1))
            problems.push_back(at(k) + " is active without one entry in the active chain");
        if (isReset && a != active.end()) problems.push_back(at(k) + " is reset but in the active chain");
        const auto u = unacked.find(k);
        if (!isAcked && (u == unacked.end() || u->second != 1))
            problems.push_back(at(k) + " is unacknowledged without one entry in the unacknowledged chain");
        if (isAcked && u != unacked.end()) problems.push_back(at(k) + " is acknowledged but in the unacknowledged chain");
        // Whole division: priority 730 falls in band 7 and counts in slot 7 while active and in
        // slot 17 while unacknowledged. Priority 99, or a record without a priority, gives 0 and
        // counts nowhere.
        const u32 band = (r.flags & ALE_F_PRIORITY) ? r.priority / 100 : 0;
        if (band >= 1 && band <= 10) {
            if (!isReset) ++counts[band];
            if (!isAcked) ++counts[10 + band];
        }
        for (const auto& path : r.areas) {
            EventArea* area = store.rootArea().FindArea(path.c_str());
            if (!area) continue;
            // Keyed by the name of the area found, not by the path as the record spells it, so
            // that the lookup by fullName() further down meets the same key.
            auto& own = areaOwn[area->fullName()];
            if (!isReset) ++own.first;
            if (!isAcked) ++own.second;
        }
    }
    // Slot 0 is left out because it stands for the alarm text, not for a counter.
    for (u32 s = 1; s <= 20; ++s)
        if (counts[s] != store.statistic(s)) {
            char b[96];
            std::snprintf(b, sizeof b, "priority counter %u is %u; the records count %u", s, store.statistic(s),
                          counts[s]);
            problems.push_back(b);
        }
    // Each area's own counters against the records that name it.
    std::vector<const EventArea*> stack{&store.rootArea()};
    // Visits the whole area tree with a stack of its own instead of recursion; the pointers are
    // borrowed from the tree.
    while (!stack.empty()) {
        const EventArea* a = stack.back();
        stack.pop_back();
        const auto it = areaOwn.find(a->fullName());
        // An area that no record names must stand at zero.
        const u32 wantActive = it == areaOwn.end() ? 0 : it->second.first;
        const u32 wantUnacked = it == areaOwn.end() ? 0 : it->second.second;
        if (a->activeOwn() != wantActive || a->unackedOwn() != wantUnacked) {
            std::string name(a->fullName().begin(), a->fullName().end());
            problems.push_back("the counters of area " + name + " differ from the records");
        }
        for (const auto& [k, c] : a->children()) stack.push_back(c.get());
    }
    return problems;
}

}  // namespace ale
