// AlarmLinkTable: the alarms a client set, by the client's own key of each alarm.
//
// A row ties (client alarm id 1, client alarm id 2, ALE id, connection) to the stored
// alarm's handle. A client resets its alarm through the row; a connection that goes away
// has the alarms of its rows reset; an acknowledgement of an alarm whose row asks for it
// sends the connection an acknowledgement notice. A key occurs at most once, and so does a
// handle. Guarded by the store's alarm-link lock (the caller's).
#pragma once

#include <cstddef>
#include <map>
#include <tuple>
#include <vector>

#include "core/ale_entry.h"

class QuorlanSocketReceiver;

struct AlarmLink {
    AleHandle handle = 0;
    u32 flags = 0;  // the entry flags of the transitions seen, OR-ed together
    u32 id1 = 0;
    u32 aleId = 0;
    u32 id2 = 0;
    QuorlanSocketReceiver* receiver = nullptr;
};

class AlarmLinkTable {
public:
    // False when the key or the handle is already there.
    bool Insert(const AlarmLink& row);
    // False unless both the key and the handle are found.
    bool Remove(const AlarmLink& row);
    AlarmLink* FindByKeys(u32 id1, u32 id2, u32 aleId, QuorlanSocketReceiver* receiver);
    AlarmLink* FindByHandle(AleHandle handle);
    // The rows of one connection, in handle order (copies).
    std::vector<AlarmLink> RowsOf(QuorlanSocketReceiver* receiver) const;
    void RemoveReceiver(QuorlanSocketReceiver* receiver);
    // Empties the table and hands back its rows.
    std::vector<AlarmLink> TakeAll();
    size_t size() const { return byKey_.size(); }

private:
    using Key = std::tuple<u32, u32, u32, QuorlanSocketReceiver*>;
    static Key keyOf(const AlarmLink& r) { return Key{r.id1, r.id2, r.aleId, r.receiver}; }
    std::map<Key, AlarmLink> byKey_;
    std::map<AleHandle, Key> byHandle_;
};
