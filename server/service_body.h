// The service body of histbase, the Quorlan database server (service WxQuorlanServer).
//
// Start: wait for the service directory (WxPelvane), take the single-instance mutex,
// register the request-table formats, start the networking layer, advertise the publisher
// as instance "Quorlan" of type "QUORLAN" (product "Wendrax", version "2.00.00") and report
// RUNNING. Stop: withdraw the advertisement, let go of the publisher, wait until the last
// connection has let go of it too (ServerReleaseEvent; at most the shutdown wait), stop the
// networking layer, give the mutex back, withdraw the formats.
#pragma once

#include <functional>
#include <memory>

#include "platform/os/kernel_objects.h"
#include "server/database_host.h"

// Unnamed auto-reset event, set when the registry of open databases is destroyed, which
// happens when the publisher and every connection object are gone. Made on first use.
wxos::HANDLE ServerReleaseEvent();

// The registry of open databases the publisher owns; onRelease must run in its destructor.
// A program may replace the maker (before the body runs).
using DatabaseHostMaker = std::function<std::unique_ptr<DatabaseHost>(std::function<void()> onRelease)>;
void SetDatabaseHostMaker(DatabaseHostMaker maker);

// Default wait for the last connection at shutdown, in milliseconds; the environment
// variable QUORLAN_SHUTDOWN_WAIT_MS (a positive number) shortens or lengthens it.
constexpr u32 QUORLAN_SHUTDOWN_WAIT_MS = 240000;
u32 QuorlanShutdownWaitMs();

// Always 1.
int QuorlanServiceBody(int argc, char** argv, wxos::HANDLE* stopEvent, void* instance);
