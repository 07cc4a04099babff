// The built-in handlers of the sub-records of request 87.
#include <string>

#include "core/serial_buffer.h"
#include "events/ale_protocol.h"
#include "events/event_query.h"
#include "events/quorlan_events.h"

namespace {

// 61, 119, 155, 157: u32 n and n payload bytes, queued for the logger thread as they are.
bool queued(AleRequest& r, WireReader& in) {
    // False means a malformed sub-record. Without a store the bytes are still read and the result
    // is true.
    u32 n = 0;
    if (!in.u32v(n)) return false;
    // Taken before skip moves the reader past the payload; when skip fails, nothing is queued.
    const u8* payload = in.position();
    if (!in.skip(n)) return false;
    if (r.store) r.store->queueLoggerMessage(r.subCode, payload, n, r.aleId, r.receiver);
    return true;
}

// 65: reserved, a, b, batch size, period ms, spec.
bool subscribeEvents(AleRequest& r, WireReader& in) {
    u32 reserved = 0, a = 0, b = 0, batch = 0, period = 0;
    EventFilterSpec spec;
    // The reads run in wire order and stop at the first failure, so the spec is read after the
    // five numbers and a short message subscribes nothing.
    if (!in.u32v(reserved) || !in.u32v(a) || !in.u32v(b) || !in.u32v(batch) || !in.u32v(period) ||
        !ReadEventFilterSpec(in, spec))
        return false;
    if (r.store) r.store->SubscribeEvents(spec, r.aleId, a, b, batch, period, SUBSCRIBEEVENTS_PUSH, r.receiver);
    return true;
}

// 71, 113, 73, 75: reserved, area path.
bool area(AleRequest& r, WireReader& in) {
    // Read to step over it; the value is not used.
    u32 reserved = 0;
    std::u16string path;
    if (!in.u32v(reserved) || !in.text(path)) return false;
    // Stays null for ENABLEAREA_REQUEST, which takes the default branch: no store call and no
    // second log line. DISABLEAREA_REQUEST logs but does not call the store either.
    const char* extra = nullptr;
    switch (r.subCode) {
        case REGISTERAREA_REQUEST:
            // The pointer is good until this handler returns, as path is local.
            if (r.store) r.store->RegisterArea(path.c_str(), false);
            extra = "ProcessAleMessage: executed ENABLEAREA_REQUEST, REGISTERAREA_REQUEST";
            break;
        case UNREGISTERAREA_REQUEST:
            if (r.store) r.store->UnregisterArea(path.c_str(), false);
            extra = "ProcessAleMessage: executed ENABLEAREA_REQUEST, UNREGISTERAREA_REQUEST";
            break;
        case DISABLEAREA_REQUEST:
            extra = "ProcessAleMessage: executed ENABLEAREA_REQUEST, DISABLEAREA_REQUEST";
            break;
        default:
            break;
    }
    if (extra) r.Log(__LINE__, extra);
    return true;
}

// 105, 107: reserved, text; logged only.
bool logOnlyText(AleRequest&, WireReader& in) {
    u32 reserved = 0;
    std::u16string text;
    // Both fields are read though unused, so a malformed sub-record is refused and the reader ends
    // up behind a good one.
    return in.u32v(reserved) && in.text(text);
}

// 109: nothing follows.
bool logOnly(AleRequest&, WireReader&) { return true; }

// The body is empty: the logger is identified by the request's own id and connection.
bool registerLogger(AleRequest& r, WireReader&) {
    if (r.store) r.store->RegisterLogger(r.aleId, r.receiver);
    return true;
}

bool unregisterLogger(AleRequest& r, WireReader&) {
    if (r.store) r.store->UnregisterLogger(r.aleId, r.receiver);
    return true;
}

}  // namespace

// Binds each sub-code to its handler and the name used for its log text. A handler serving several
// codes tells them apart by r.subCode.
void InstallAleHandlers(AleDispatchTable& t) {
    // The four queued kinds share one log text.
    t.Register(LOGEVENTS_REQUEST, queued, "ARCHIVEALARMS_REQUEST");
    t.Register(SNAPSHOT_REQUEST, queued, "ARCHIVEALARMS_REQUEST");
    t.Register(DELETEALARMS_REQUEST, queued, "ARCHIVEALARMS_REQUEST");
    t.Register(ARCHIVEALARMS_REQUEST, queued, "ARCHIVEALARMS_REQUEST");
    t.Register(SUBSCRIBEEVENTS_REQUEST, subscribeEvents, "SUBSCRIBEEVENTS_REQUEST");
    // All four share one log name, so area adds a line of its own that names the request.
    for (u8 c : {REGISTERAREA_REQUEST, UNREGISTERAREA_REQUEST, DISABLEAREA_REQUEST, ENABLEAREA_REQUEST})
        t.Register(c, area, "ENABLEAREA_REQUEST");
    t.Register(REGISTERLOGGER_REQUEST, registerLogger, "REGISTERLOGGER_REQUEST");
    t.Register(UNREGISTERLOGGER_REQUEST, unregisterLogger, "UNREGISTERLOGGER_REQUEST");
    t.Register(ACKAREA_REQUEST, logOnlyText, "ACKAREA_REQUEST");
    t.Register(ACKPROCESS_REQUEST, logOnlyText, "ACKPROCESS_REQUEST");
    t.Register(ACKALL_REQUEST, logOnly, "ACKALL_REQUEST");
    InstallHistoryHandlers(t);  // 63, 93 and 85 (events/event_query.cpp)
}
