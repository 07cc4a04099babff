/*
 * Keeps the rows in one map by their full client key and, beside it, a map from handle to that
 * key, so a row can be found from either side. Insert, Remove and RemoveReceiver change both maps
 * in step, and a lookup by handle goes through the second map to reach the row in the first.
 */
#include "events/alarm_links.h"

bool AlarmLinkTable::Insert(const AlarmLink& row) {
    const Key k = keyOf(row);
    if (byKey_.count(k) || byHandle_.count(row.handle)) return false;
    byKey_.emplace(k, row);
    byHandle_.emplace(row.handle, k);
    return true;
}

bool AlarmLinkTable::Remove(const AlarmLink& row) {
    const Key k = keyOf(row);
    auto it = byKey_.find(k);
    auto h = byHandle_.find(row.handle);
    // The handle must lead back to this very key: a key and a handle taken from two different rows
    // remove nothing.
    if (it == byKey_.end() || h == byHandle_.end() || h->second != k) return false;
    byKey_.erase(it);
    byHandle_.erase(h);
    return true;
}

AlarmLink* AlarmLinkTable::FindByKeys(u32 id1, u32 id2, u32 aleId, QuorlanSocketReceiver* receiver) {
    auto it = byKey_.find(Key{id1, id2, aleId, receiver});
    return it == byKey_.end() ? nullptr : &it->second;
}

AlarmLink* AlarmLinkTable::FindByHandle(AleHandle handle) {
    auto h = byHandle_.find(handle);
    if (h == byHandle_.end()) return nullptr;
    auto it = byKey_.find(h->second);
    return it == byKey_.end() ? nullptr : &it->second;
}

std::vector<AlarmLink> AlarmLinkTable::RowsOf(QuorlanSocketReceiver* receiver) const {
    std::vector<AlarmLink> out;
    // Walking byHandle_ gives the handle order; byKey_ would give the rows in key order.
    for (const auto& [handle, key] : byHandle_)
        if (std::get<3>(key) == receiver) out.push_back(byKey_.at(key));
    return out;
}

void AlarmLinkTable::RemoveReceiver(QuorlanSocketReceiver* receiver) {
    for (auto it = byKey_.begin(); it != byKey_.end();) {
        if (std::get<3>(it->first) == receiver) {
            byHandle_.erase(it->second.handle);
            it = byKey_.erase(it);
        } else {
            ++it;
        }
    }
}

std::vector<AlarmLink> AlarmLinkTable::TakeAll() {
    std::vector<AlarmLink> out;
    for (auto& [key, row] : byKey_) out.push_back(row);
    byKey_.clear();
    byHandle_.clear();
    return out;
}
