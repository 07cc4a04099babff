/*
 * Walks the sub-records of one batched request and hands each to the function registered for its
 * code in a 256-slot table. The walk and the handlers share one reader: the walk takes the code
 * byte, the handler takes the fields, and the next code is read from where the handler stopped.
 * Handlers log and reply through the request they are given.
 */
#include "events/ale_protocol.h"

#include <string>

#include "core/serial_buffer.h"
#include "events/quorlan_events.h"

namespace {
constexpr const char* MODULE = "quorlanserver";
}

void AleRequest::Log(int line, const char* text) const {
    if (log) log(1, MODULE, line, text);
}

void AleRequest::Reply(SerialBuffer&& message) const {
    if (!receiver) return;
    AleDeliver(host ? host : store ? store->host() : nullptr, receiver, std::move(message));
}

void AleDispatchTable::Register(u8 subCode, AleSubHandler handler, const char* name) {
    names_[subCode].store(name);
    handlers_[subCode].store(handler);
}

AleSubHandler AleDispatchTable::Find(u8 subCode, const char** name) const {
    if (name) *name = names_[subCode].load();
    return handlers_[subCode].load();
}

AleDispatchTable& AleHandlers() {
    // The table is filled inside the once-only initialiser, so no caller sees it half built, and
    // it is never deleted, so it stays usable during static destruction.
    static AleDispatchTable* table = [] {
        auto* t = new AleDispatchTable();
        InstallAleHandlers(*t);
        return t;
    }();
    return *table;
}

u32 WalkAleMessage(const u8* message, u64 size, AleRequest base, const AleDispatchTable& table) {
    if (!message || size < ALE_ID_OFFSET) return 0;
    WireReader in(message + ALE_ID_OFFSET, size - ALE_ID_OFFSET);
    // A message too short for its ALE id has no sub-records to walk.
    if (!in.u32v(base.aleId)) return 0;
    u32 applied = 0;
    while (in.remaining() > 0) {
        u8 code = 0;
        in.u8v(code);
        const char* name = nullptr;
        const AleSubHandler handler = table.Find(code, &name);
        // A sub-record carries no length, so an unknown code leaves no place to resume from.
        if (!handler) {
            std::string text = "ProcessAleMessage: error, unknown sub-code " + std::to_string(code) + ", walk ended";
            base.Log(__LINE__, text.c_str());
            break;
        }
        // A fresh copy, so what one handler changes in its request does not reach the next.
        AleRequest r = base;
        r.subCode = code;
        // The name may be null beside a valid handler, and std::string cannot be built from null.
        const std::string label = name ? name : "";
        r.Log(__LINE__, ("ProcessAleMessage: called " + label).c_str());
        if (!handler(r, in)) {
            r.Log(__LINE__, ("ProcessAleMessage: error, " + label + " ran past the end of the message, walk ended").c_str());
            break;
        }
        r.Log(__LINE__, ("ProcessAleMessage: executed " + label).c_str());
        ++applied;
    }
    return applied;
}
