/*
 * Logs, acknowledges and follows alarms by exchanging binary messages with the server through a
 * Client. TakeAlarmCommandArgs checks the words of a command and keeps them as text;
 * RunAlarmCommand takes such a list, and the handlers parse it again without further checks.
 * Logging and acknowledging both encode entries, wrap them with AleLogRequest and wait for a short
 * reply in Send87. Following subscribes through Send87 too, then prints pushed transitions until a
 * signal, the time limit or a lost connection ends it.
 */
#include "tools/alarm_commands.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "events/ale_index_file.h"
#include "events/ale_wire.h"
#include "server/protocol.h"
#include "platform/os/utf8.h"
#include "tools/client_text.h"

namespace quorlan_client {

namespace {

constexpr u32 FOLLOW_ALE_ID = 0x464C4C57;  // "WLLF": the pushes of alarm-follow

bool Number(const std::string& s, u64& out) {
    // strtoull would take a minus sign and wrap the number, so it is refused here. Base 0 also
    // accepts 0x and leading-zero octal forms. Past this line out is written even when the result
    // is false.
    if (s.empty() || s[0] == '-') return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoull(s.c_str(), &end, 0);
    return *end == 0 && errno == 0;
}

// An owned wide copy for an AleEntry field.
wchar16* Wide(const std::string& utf8) {
    std::u16string w;
    Utf8ToUtf16(utf8, w);
    auto* out = new wchar16[w.size() + 1];
    std::memcpy(out, w.data(), w.size() * 2);
    out[w.size()] = 0;
    return out;
}

std::string Narrow(const wchar16* s) { return s ? wxos::Utf16ToUtf8Shown(s) : std::string(); }

const char* StateOf(u8 code) {
    switch (code) {
        case ALE_EVT: return "event";
        case ALE_AL_SET: return "set";
        case ALE_AL_RESET: return "reset";
        case ALE_AL_ACKED: return "acked";
        default: return "?";
    }
}

std::atomic<bool> g_interrupted{false};

}  // namespace

bool IsAlarmCommand(const std::string& n) { return n == "alarm-log" || n == "alarm-ack" || n == "alarm-follow"; }

// On entry i stands at the command's name and out is empty, since the checks below index it from
// 0. On success i stands at the last word taken: alarm-log Area 500 Text --count 3 moves it by
// five. On failure why holds the reason.
bool TakeAlarmCommandArgs(const std::string& name, const std::vector<std::string>& args, size_t& i,
                          std::vector<std::string>& out, std::string& why) {
    u64 n = 0;
    auto next = [&](const char* what) {
        if (i + 1 >= args.size()) {
            why = name + " needs " + what;
            return false;
        }
        out.push_back(args[++i]);
        return true;
    };
    if (name == "alarm-log") {
        if (!next("an area") || !next("a priority") || !next("a message")) return false;
        if (out[0].empty()) return why = "alarm-log needs a non-empty area", false;
        if (!Number(out[1], n) || n > 0xFFFFFFFFull) return why = "alarm-log: bad priority " + out[1], false;
        while (i + 1 < args.size() && (args[i + 1] == "--count" || args[i + 1] == "--event" || args[i + 1] == "--ack-notice")) {
            out.push_back(args[++i]);
            if (out.back() == "--count") {
                if (!next("a count after --count")) return false;
                if (!Number(out.back(), n) || n == 0 || n > 1000000) return why = "alarm-log: bad count", false;
            }
        }
        return true;
    }
    if (name == "alarm-ack") {
        if (!next("a handle")) return false;
        if (!Number(out[0], n)) return why = "alarm-ack: bad handle " + out[0], false;
        return true;
    }
    // alarm-follow [--area PATTERN] [--for MS]
    while (i + 1 < args.size() && (args[i + 1] == "--area" || args[i + 1] == "--for")) {
        // Options go in as name and value pairs, which AlarmFollow relies on when it steps by two.
        // A time of 0 is allowed and means no limit.
        const std::string opt = args[++i];
        out.push_back(opt);
        if (!next(opt == "--area" ? "a pattern after --area" : "milliseconds after --for")) return false;
        if (opt == "--for" && (!Number(out.back(), n) || n > 0x7FFFFFFF)) return why = "alarm-follow: bad --for", false;
    }
    return true;
}

// The entries come ready encoded. The payload is their count and their bytes; before it stand 18
// bytes: id 4, code 1, server handle 4, ale id 4, inner code 1, payload length 4. The length is
// known only once the payload is built, hence the separate string.
Bytes AleLogRequest(u32 id, u32 serverHandle, u32 aleId, const std::vector<std::string>& entries) {
    std::string payload;
    AppendLE32(payload, static_cast<u32>(entries.size()));
    for (const std::string& e : entries) payload += e;
    std::string m;
    AppendLE32(m, id);
    m.push_back(char(quorlan::ALE_MESSAGE_REQUEST));
    AppendLE32(m, serverHandle);
    AppendLE32(m, aleId);
    m.push_back(char(LOGEVENTS_REQUEST));
    AppendLE32(m, static_cast<u32>(payload.size()));
    m += payload;
    return Bytes(m.begin(), m.end());
}

// Returns -1 when the message is not a push for aleId, otherwise the number of transitions
// printed, which may be 0. known may be null.
int PrintTransitions(const Bytes& message, u32 aleId, FILE* out, KnownAlarms* known) {
    WireReader r(message.data(), message.size());
    u32 id = 0, a = 0, b = 0, count = 0;
    u8 code = 0, zero = 0;
    if (!r.u32v(id) || !r.u8v(code) || !r.u8v(zero) || !r.u32v(a) || !r.u32v(b) || id != aleId ||
        code != SUBSCRIBEEVENTS_PUSH || !r.u32v(count))
        return -1;
    int printed = 0;
    for (u32 k = 0; k < count; ++k) {
        AleEntry e;
        u8 log = 0;
        if (!DecodeEventBlob(r, log, e)) {
            // Released here as well, since the break skips the release at the end of the loop.
            // After a failed decode the start of the next transition is unknown, so the rest is
            // dropped; lines already printed still count.
            ReleaseAleEntry(e);
            std::fprintf(stderr, "qcli: alarm-follow: a malformed transition in a push\n");
            break;
        }
        const i64 when = static_cast<i64>(log == ALE_AL_RESET   ? e.resetTime
                                          : log == ALE_AL_ACKED ? e.ackTime
                                                                : e.time);
        std::string area = (e.flags & ALE_F_AREAS) && e.areaCount ? Narrow(e.areas[0]) : std::string("-");
        std::string priority = (e.flags & ALE_F_PRIORITY) ? std::to_string(e.priority) : std::string("-");
        // A transition can arrive without area or priority. A set with area Plant and priority 500
        // is remembered by its handle, so a later ack lacking both still prints them rather than
        // dashes. Entries are not removed on a reset, so an ack that follows one still finds them.
        if (known && (log == ALE_AL_SET || log == ALE_EVT)) {
            (*known)[e.handle] = {area, priority};
        } else if (known) {
            auto it = known->find(e.handle);
            if (it != known->end()) {
                if (area == "-") area = it->second.first;
                if (priority == "-") priority = it->second.second;
            }
        }
        std::string line = IsoTime(when);
        line += "  " + area;
        line += "  priority " + priority;
        line += "  ";
        line += StateOf(log);
        char handle[32];
        // Sixteen hex digits after 0x, a form that alarm-ack takes back as its handle because
        // Number reads with base 0.
        std::snprintf(handle, sizeof handle, "  handle 0x%016llX", static_cast<unsigned long long>(e.handle));
        line += handle;
        const struct {
            u32 bit;
            const char* name;
            const wchar16* text;
        } texts[] = {{ALE_F_TEXT80, "tag", e.text80},       {ALE_F_TEXT100, "text100", e.text100},
                     {ALE_F_TEXT200, "text200", e.text200}, {ALE_F_TEXT400, "text400", e.text400},
                     {ALE_F_TEXT800, "text800", e.text800}, {ALE_F_MESSAGE, "message", e.message},
                     {ALE_F_TEXT4000, "text4000", e.text4000}};
        for (const auto& t : texts)
            if (e.flags & t.bit) line += std::string("  ") + t.name + "=\"" + Narrow(t.text) + "\"";
        std::fprintf(out, "%s\n", line.c_str());
        ReleaseAleEntry(e);
        ++printed;
    }
    std::fflush(out);
    return printed;
}

namespace {

bool Send87(Client& client, const Bytes& request, i32 timeoutMs, const char* what) {
    Bytes reply;
    const HRESULT hr = client.Exchange(request, reply, timeoutMs);
    if (FAILED(hr)) {
        std::fprintf(stderr, "qcli: %s: no reply from the server: %s\n", what, DescribeResult(u32(hr)).c_str());
        return false;
    }
    // Success is exactly six bytes, with the reply code at offset 4 and a zero at offset 5.
    if (reply.size() != 6 || reply[4] != ALE_MESSAGE_REPLY || reply[5] != 0) {
        std::fprintf(stderr, "qcli: %s: the server refused the request\n", what);
        return false;
    }
    return true;
}

int AlarmLog(Client& client, const std::vector<std::string>& args, u32 server, i32 timeoutMs) {
    u64 priority = 0, count = 1;
    Number(args[1], priority);
    bool event = false, notice = false;
    for (size_t k = 3; k < args.size(); ++k) {
        if (args[k] == "--event") event = true;
        if (args[k] == "--ack-notice") notice = true;
        if (args[k] == "--count") Number(args[++k], count);
    }
    // Client alarm ids: this run's number and a counter, so two runs never share a key. The
    // number is the clock in milliseconds, but always above the last run's of this process:
    // two runs on one connection within a millisecond would otherwise share every key.
    static u32 lastRun = 0;
    // If two runs fall in millisecond 5000, the first takes 5000 and the second 5001.
    const u32 run = std::max(static_cast<u32>(FileTimeNow() / 10000), lastRun + 1);
    lastRun = run;
    i64 t = FileTimeNow();
    std::vector<std::string> entries;
    u64 sent = 0;
    // Sends what has gathered and empties the list. With a count of 250 the requests carry 100,
    // 100 and 50 entries; with 200 the last call finds nothing to send and succeeds.
    auto flush = [&] {
        if (entries.empty()) return true;
        const bool ok = Send87(client, AleLogRequest(client.NextId(), server, 1, entries), timeoutMs, "alarm-log");
        entries.clear();
        return ok;
    };
    for (u64 n = 0; n < count; ++n) {
        AleEntry e;
        e.flags = (event ? ALE_F_EVENT_TIME : ALE_F_ALARM | ALE_F_SET_TIME | ALE_F_PRIORITY) | ALE_F_AREAS | ALE_F_MESSAGE;
        if (notice && !event) e.flags |= 0x8000;
        // Each entry is 100 ns later than the one before, so the entries of a run keep their order
        // by time.
        e.time = static_cast<u64>(t++);
        e.priority = static_cast<u32>(priority);
        e.areaCount = 1;
        e.areas = new wchar16*[1];
        e.areas[0] = Wide(args[0]);
        e.message = Wide(args[2]);
        std::string wire;
        AppendAleWireEntry(wire, e, true, run, static_cast<u32>(n));
        ReleaseAleEntry(e);
        entries.push_back(std::move(wire));
        if (entries.size() == 100 && !flush()) return 1;
        ++sent;
    }
    if (!flush()) return 1;
    std::printf("alarm-log: %llu %s logged\n", static_cast<unsigned long long>(sent), event ? "events" : "alarms");
    return 0;
}

int AlarmAck(Client& client, const std::vector<std::string>& args, u32 server, i32 timeoutMs) {
    u64 handle = 0;
    Number(args[0], handle);
    AleEntry e;
    e.flags = ALE_F_HANDLE | ALE_F_ALARM | ALE_F_ACK_TIME;
    e.handle = handle;
    e.ackTime = static_cast<u64>(FileTimeNow());
    std::string wire;
    AppendAleWireEntry(wire, e, true);
    if (!Send87(client, AleLogRequest(client.NextId(), server, 1, {wire}), timeoutMs, "alarm-ack")) return 1;
    std::printf("alarm-ack: 0x%016llX acknowledged\n", static_cast<unsigned long long>(handle));
    return 0;
}

int AlarmFollow(Client& client, const std::vector<std::string>& args, u32 server, i32 timeoutMs) {
    std::string area;
    u64 forMs = 0;
    for (size_t k = 0; k + 1 < args.size(); k += 2) {
        if (args[k] == "--area") area = args[k + 1];
        if (args[k] == "--for") Number(args[k + 1], forMs);
    }
    EventFilterSpec spec;
    // An empty pattern counts as none; the flag and the pattern are set together.
    if (!area.empty()) {
        spec.flags = 0x800;
        Utf8ToUtf16(area, spec.patterns[5]);
    }
    std::string m;
    AppendLE32(m, client.NextId());
    m.push_back(char(quorlan::ALE_MESSAGE_REQUEST));
    AppendLE32(m, server);
    AppendLE32(m, FOLLOW_ALE_ID);
    m.push_back(char(SUBSCRIBEEVENTS_REQUEST));
    for (u32 v : {0u, 0u, 0u, 100u, 200u}) AppendLE32(m, v);
    AppendEventFilterSpec(m, spec);
    if (!Send87(client, Bytes(m.begin(), m.end()), timeoutMs, "alarm-follow")) return 1;
    // Printed after the server has accepted the subscription and flushed at once, so a program
    // reading the output knows when pushes can arrive.
    std::printf("following\n");
    std::fflush(stdout);
    struct sigaction sa {};
    sa.sa_handler = [](int) { g_interrupted = true; };
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(forMs);
    KnownAlarms known;
    while (!g_interrupted && (forMs == 0 || std::chrono::steady_clock::now() < end)) {
        Bytes message;
        // The short wait lets the loop look at the signal flag and the deadline about five times a
        // second; a timeout just means a quiet interval.
        const HRESULT hr = client.Next(message, 200);
        if (hr == NUVRA_E_TIMEOUT) continue;
        if (FAILED(hr)) {
            std::fprintf(stderr, "qcli: alarm-follow: the connection ended (0x%08X)\n", static_cast<unsigned>(hr));
            return 1;
        }
        PrintTransitions(message, FOLLOW_ALE_ID, stdout, &known);
    }
    return 0;
}

}  // namespace

// args must be a list that TakeAlarmCommandArgs filled, since the handlers index it unchecked, and
// name one that IsAlarmCommand accepts: whatever is not alarm-log or alarm-ack runs as
// alarm-follow.
int RunAlarmCommand(Client& client, const std::string& name, const std::vector<std::string>& args, u32 serverHandle,
                    i32 timeoutMs) {
    if (serverHandle == 0) {
        std::fprintf(stderr, "qcli: %s needs an open database (open FOLDER first)\n", name.c_str());
        return 1;
    }
    if (name == "alarm-log") return AlarmLog(client, args, serverHandle, timeoutMs);
    if (name == "alarm-ack") return AlarmAck(client, args, serverHandle, timeoutMs);
    return AlarmFollow(client, args, serverHandle, timeoutMs);
}

}  // namespace quorlan_client
