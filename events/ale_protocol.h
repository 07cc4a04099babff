// The walk of ALE_MESSAGE_REQUEST (87): the sub-records of one batch, each handed to the
// handler registered for its sub-code.
//
// Request: u32 message id | u8 87 | u32 server handle | u32 ALE id | sub-record* to the end.
// Each sub-record opens with its u8 sub-code; its handler reads the fields that follow.
// The walk reads nothing beyond the message: a sub-record that runs past the end, holds an
// invalid text, or has a sub-code without a handler ends the walk, and the sub-records
// before it keep their effect. The request is always answered with the 6-byte reply
// [message id][88][0]; results come later as the store's replies and pushes.
#pragma once

#include <atomic>
#include <functional>

#include "events/ale_file.h"
#include "events/ale_wire.h"

class QuorlanEvents;
class QuorlanSocketReceiver;
class SerialBuffer;
class AleHost;

// What the handler of one sub-record works with.
struct AleRequest {
    QuorlanEvents* store = nullptr;
    QuorlanSocketReceiver* receiver = nullptr;
    // Where replies go when not through the store's own host (a walk without a store).
    AleHost* host = nullptr;
    u32 aleId = 0;
    u8 subCode = 0;
    // The server's log (level, module, line, text); may be empty.
    AleLog log;
    // Anything the caller wants its handlers to see (the server object).
    void* context = nullptr;

    void Log(int line, const char* text) const;
    // Sends one reply or push of the store on the request's connection.
    void Reply(SerialBuffer&& message) const;
};

// Reads the fields after the sub-code and acts on them; false when the sub-record is
// malformed (the walk then ends).
using AleSubHandler = bool (*)(AleRequest& request, WireReader& in);

// Handlers by sub-code. Registering replaces the handler of a code; a code may be
// registered at any time, also while requests are walked.
class AleDispatchTable {
public:
    AleDispatchTable() = default;
    // name: the text of the "called" and "executed" log lines.
    void Register(u8 subCode, AleSubHandler handler, const char* name);
    AleSubHandler Find(u8 subCode, const char** name = nullptr) const;

private:
    std::atomic<AleSubHandler> handlers_[256] = {};
    std::atomic<const char*> names_[256] = {};
};

// The process-wide table with every built-in handler installed.
AleDispatchTable& AleHandlers();
// Installs the built-in handlers into a table.
void InstallAleHandlers(AleDispatchTable& table);

// Walks the sub-records of one request 87 (the whole message) and returns the number of
// sub-records applied. base: the store, the connection and the log; the ALE id is read here.
u32 WalkAleMessage(const u8* message, u64 size, AleRequest base, const AleDispatchTable& table = AleHandlers());
