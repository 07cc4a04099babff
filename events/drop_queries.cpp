#include "events/quorlan_events.h"

// History queries hold nothing of a connection yet: there is nothing to give up.
void QuorlanEvents::DropQueries(QuorlanSocketReceiver*) {}
