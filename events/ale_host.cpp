/*
 * Passes a message on to the host as an lvalue, because Send takes a non-const reference.
 */
#include "events/ale_host.h"

void AleDeliver(AleHost* host, QuorlanSocketReceiver* receiver, SerialBuffer&& message) {
    if (host && receiver) host->Send(receiver, message);
}
