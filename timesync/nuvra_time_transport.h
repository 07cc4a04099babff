// The time client's exchanges over the networking layer: one client socket per server
// slot, connected by machine name to instance "TimeSync1" of type "TimeSync" and kept from
// poll to poll while it answers. A request is sent with a 5000 ms limit and its reply
// awaited for 10000 ms; the delay is measured on CLOCK_MONOTONIC from right after the send.
#pragma once

#include <memory>

#include "timesync/time_client.h"

namespace timesync {

std::unique_ptr<TimeTransport> MakeNuvraTimeTransport();

}  // namespace timesync
