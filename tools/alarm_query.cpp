/*
 * Fetches past alarms and events of one database over a time window and prints them as text.
 * TakeAlarmQueryArgs fills the window and direction, QueryEventsRequest lays them out as bytes,
 * and RunAlarmQuery sends those and loops over the messages that arrive, handing pushes to
 * DecodeEventBatch and their transitions to FormatAlarmTransition. The ALE id in the request ties
 * the pushes to this query, as they come as messages of their own.
 */
#include "tools/alarm_query.h"

#include <cinttypes>
#include <cstring>

#include "events/ale_index_file.h"
#include "events/ale_wire.h"
#include "events/quorlan_events.h"
#include "server/protocol.h"
#include "tools/name_commands.h"
#include "tools/client_bytes.h"
#include "tools/client_text.h"

namespace quorlan_client {
namespace {

using quorlan::ALE_MESSAGE_REQUEST;

constexpr u32 QUERY_ALE_ID = 0x51455259;  // "YREQ": ours alone on this connection
constexpr u32 QUERY_BATCH = 100;
constexpr u32 QUERY_PERIOD_MS = 100;


}  // namespace

// Transitions are appended as they are decoded, so on false out may already hold those before the
// bad blob; RunAlarmQuery then prints none of that batch.
bool DecodeEventBatch(const Bytes& push, std::vector<AlarmTransition>& out) {
    WireReader in(push.data(), push.size());
    u32 aleId = 0, a = 0, b = 0, count = 0;
    u8 code = 0, zero = 0;
    // The fixed head takes 4+1+1+4+4+4 = 18 bytes, the same minimum RunAlarmQuery tests for. Apart
    // from count, its fields are read only to move past them.
    if (!in.u32v(aleId) || !in.u8v(code) || !in.u8v(zero) || !in.u32v(a) || !in.u32v(b) || !in.u32v(count))
        return false;
    for (u32 i = 0; i < count; ++i) {
        AleEntry e;
        u8 logCode = 0;
        const bool ok = DecodeEventBlob(in, logCode, e);
        if (ok) {
            AlarmTransition t;
            t.code = logCode;
            t.flags = e.flags;
            t.handle = e.handle;
            t.time = i64(logCode == ALE_AL_RESET ? e.resetTime : logCode == ALE_AL_ACKED ? e.ackTime : e.time);
            t.priority = e.priority;
            // Only the first area is kept, so an entry in several areas prints one. The texts are
            // copied into strings here because the entry is released below.
            if (e.areaCount > 0 && e.areas && e.areas[0]) t.area = e.areas[0];
            if (e.text80) t.tag = e.text80;
            if (e.message) t.message = e.message;
            out.push_back(std::move(t));
        }
        // Releasing comes before the failure return, so an entry that was only partly decoded is
        // released too.
        ReleaseAleEntry(e);
        if (!ok) return false;
    }
    // Bytes left over after the last blob make the whole push malformed. A count of 0 with nothing
    // behind it is a valid, empty batch.
    return in.remaining() == 0;
}

std::string FormatAlarmTransition(const AlarmTransition& t) {
    static const char* const kStates[] = {"?", "EVENT", "SET", "RESET", "ACKED"};
    char state[8];
    // Padding to five characters, the length of EVENT, RESET and ACKED, keeps the columns aligned.
    // Codes above 4 share slot 0 and print "?".
    std::snprintf(state, sizeof state, "%-5s", kStates[t.code <= 4 ? t.code : 0]);
    std::string line = IsoTime(t.time) + "  " + state;
    char buf[64];
    // The flag decides, not the value: a priority of 0 is printed when the flag is set. Area, tag
    // and message go by whether their text is empty.
    if (t.flags & ALE_F_PRIORITY) {
        std::snprintf(buf, sizeof buf, "  priority %u", t.priority);
        line += buf;
    }
    if (!t.area.empty()) line += "  area " + Utf16ToUtf8(t.area);
    std::snprintf(buf, sizeof buf, "  handle 0x%016" PRIX64, t.handle);
    line += buf;
    if (!t.tag.empty()) line += "  tag " + Utf16ToUtf8(t.tag);
    if (!t.message.empty()) line += "  message " + Utf16ToUtf8(t.message);
    return line;
}

Bytes QueryEventsRequest(u32 id, u32 serverHandle, u32 aleId, u32 a, u32 b, u64 start, u64 end, bool newest,
                         u32 batch, u32 periodMs) {
    Bytes m;
    put32(m, id);
    m.push_back(ALE_MESSAGE_REQUEST);
    put32(m, serverHandle);
    put32(m, aleId);
    m.push_back(QUERYEVENTS_REQUEST);
    put32(m, 0);
    put32(m, a);
    put32(m, b);
    put64(m, start);
    put64(m, end);
    put32(m, newest ? 1 : 0);
    put32(m, batch);
    put32(m, periodMs);
    put32(m, 0);  // the filter: every entry
    return m;
}

bool IsAlarmQueryCommand(const std::string& name) { return name == "alarm-query"; }

// Stops at the first argument that does not begin with "--", leaving i on the last one taken. When
// an option is repeated, the later value wins.
bool TakeAlarmQueryArgs(const std::vector<std::string>& args, size_t& i, AlarmQueryArgs& out, std::string& why) {
    while (i + 1 < args.size() && args[i + 1].rfind("--", 0) == 0) {
        const std::string opt = args[++i];
        if (opt == "--newest") {
            out.newest = true;
            continue;
        }
        if (opt != "--from" && opt != "--to") {
            why = "unknown alarm-query option " + opt;
            return false;
        }
        if (i + 1 >= args.size()) {
            why = "alarm-query " + opt + " needs a time";
            return false;
        }
        const std::string value = args[++i];
        i64 t = 0;
        // A time of 0 is refused because 0 in AlarmQueryArgs means an open end.
        if (!ParseIsoTime(value, t) || t <= 0) {
            why = "bad time " + value + " (ISO 8601 UTC such as 2024-05-01T12:00:00Z, or now)";
            return false;
        }
        (opt == "--from" ? out.from : out.to) = t;
    }
    // An open end is not compared, so --from alone passes; equal times are allowed too.
    if (out.to != 0 && out.to < out.from) {
        why = "alarm-query: --to lies before --from";
        return false;
    }
    return true;
}

int RunAlarmQuery(Client& client, u32 serverHandle, const AlarmQueryArgs& args, i32 timeoutMs, std::FILE* out) {
    const Bytes request = QueryEventsRequest(client.NextId(), serverHandle, QUERY_ALE_ID, 0, 0, u64(args.from),
                                             u64(args.to), args.newest, QUERY_BATCH, QUERY_PERIOD_MS);
    // The pushes of the query may come before or after the request's own 6-byte reply: every
    // message is taken as it comes.
    Bytes m;
    HRESULT hr = client.Exchange(request, m, timeoutMs);
    u64 count = 0;
    // The first round judges the result of Exchange, later rounds that of Next. A continue also
    // runs Next, so skipping a message fetches the following one. The timeout covers one wait, not
    // the whole query.
    for (;; hr = client.Next(m, timeoutMs)) {
        if (FAILED(hr)) {
            std::fprintf(stderr, "qcli: alarm-query: no end of the query within %d ms after %" PRIu64
                                 " transitions: %s\n",
                         timeoutMs, count, DescribeResult(u32(hr)).c_str());
            return 1;
        }
        // A refusal is 10 bytes with the result code from byte 6. It is tested before the ALE id
        // because a reply begins with the request's id instead.
        if (m.size() == 10 && m[4] == ALE_MESSAGE_REPLY && m[5] != 0) {
            std::fprintf(stderr, "qcli: alarm-query refused: %s\n", DescribeResult(get32(m.data() + 6)).c_str());
            return 1;
        }
        // [ALE id][code][0][a][b] and then the batch or the status.
        if (m.size() < 18 || get32(m.data()) != QUERY_ALE_ID) continue;  // the reply 88, or not ours
        if (m[4] == QUERYEVENTS_REPLY) {
            const u32 status = get32(m.data() + 14);
            // The closing message has its status at byte 14, where a push has its count.
            // ALE_E_NOMORE is the normal end here, and every other status, 0 included, counts as
            // failure.
            if (status != static_cast<u32>(ALE_E_NOMORE)) {
                std::fprintf(stderr, "qcli: alarm-query failed after %" PRIu64 " transitions: %s\n", count,
                             DescribeResult(status).c_str());
                return 1;
            }
            std::fprintf(out, "end: %" PRIu64 " transitions\n", count);
            std::fflush(out);
            return 0;
        }
        if (m[4] != QUERYEVENTS_PUSH) continue;
        std::vector<AlarmTransition> batch;
        // The batch is decoded whole before its first line is printed, so the output never holds
        // part of a push.
        if (!DecodeEventBatch(m, batch)) {
            std::fprintf(stderr, "qcli: alarm-query: a malformed QUERYEVENTS_PUSH of %zu bytes\n", m.size());
            return 1;
        }
        for (const AlarmTransition& t : batch) std::fprintf(out, "%s\n", FormatAlarmTransition(t).c_str());
        count += batch.size();
    }
}

}  // namespace quorlan_client
