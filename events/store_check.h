// The consistency rules between the record files, the three index chains and the
// counters of a store, checked from what the store holds.
#pragma once

#include <string>
#include <vector>

#include "events/quorlan_events.h"

namespace ale {

// One line per problem found; empty when the store is consistent:
// - every record in use is named by exactly one event or set entry of the chronological
//   chain, carrying its handle, and every entry names a record in use;
// - every reset and acknowledgement a record carries has its entry;
// - the active and unacknowledged chains hold exactly the alarms that are so;
// - the area and priority counters equal a count made from the records.
std::vector<std::string> CheckStoreInvariants(QuorlanEvents& store);

}  // namespace ale
