/*
 * Follows one trace by turning subscription snapshots into printed records. FollowCommand checks
 * the arguments and installs the signal handlers, then FollowTrace opens the trace, subscribes and
 * feeds each parsed snapshot to TraceFollower::Take. Take picks the pages at or after the printed
 * position, reads the ones that are not live from the server, and hands their bytes to print,
 * which moves that position forward. Since pushes share the connection with replies, requests made
 * while subscribed go through Ask, which queues early pushes for Next.
 */
#include "tools/trace_follow.h"

#include <signal.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace quorlan_client {

namespace {

constexpr u8 SUBSCRIBE = 17;
constexpr u8 SUBSCRIBE_REPLY = 18;
constexpr u8 SUBSCRIPTION_UPDATE = 81;
constexpr u8 UNSUBSCRIBE = 83;
constexpr u8 GETPAGEBYINDEX_REPLY = 24;
constexpr u16 RECORDS_OFFSET = 64;
// Type at 0, quality at 2, u16 length at 5 and i64 time at 7 make 15 bytes; a numeric value
// follows at 15.
constexpr u16 RECORD_HEADER = 15;
// Set on a metablock whose highest page is the live one, the page whose bytes a snapshot itself
// carries.
constexpr u32 CURRENT_FLAG = 0x20;

// Reads fields one after another in host byte order from bytes it only refers to, so they must
// outlive it. A read that does not fit returns false and leaves the position where it was.
class Reader {
public:
    explicit Reader(const Bytes& b, size_t at = 0) : b_(b), at_(at) {}
    template <class T>
    bool get(T& v) {
        if (b_.size() - at_ < sizeof(T) || at_ > b_.size()) return false;
        std::memcpy(&v, b_.data() + at_, sizeof(T));
        at_ += sizeof(T);
        return true;
    }
    bool take(size_t n, Bytes& out) {
        if (b_.size() - at_ < n) return false;
        out.assign(b_.begin() + static_cast<long>(at_), b_.begin() + static_cast<long>(at_ + n));
        at_ += n;
        return true;
    }
    bool atEnd() const { return at_ == b_.size(); }

private:
    const Bytes& b_;
    size_t at_;
};

void Put16(Bytes& b, u16 v) {
    b.push_back(u8(v));
    b.push_back(u8(v >> 8));
}
void Put32(Bytes& b, u32 v) {
    for (int i = 0; i < 4; ++i) b.push_back(u8(v >> (8 * i)));
}

// The used length of page bytes: the chunk length at offset 8, within the bytes there are.
u16 UsedLength(const Bytes& page) {
    if (page.size() < RECORDS_OFFSET) return 0;
    u32 used;
    std::memcpy(&used, page.data() + 8, 4);
    // The stored length comes from the message, so it is capped at the bytes present: 5000 in a
    // 4096-byte page gives 4096.
    return static_cast<u16>(std::min<size_t>(used, page.size()));
}

}  // namespace

// Reads the fields strictly in wire order, so no read can be moved or dropped. On false, out may
// hold the part read so far and must not be used.
bool ParseSnapshot(const Bytes& message, Snapshot& out) {
    out = Snapshot{};
    Reader r(message);
    u8 status = 0;
    if (!r.get(out.id) || !r.get(out.code) || !r.get(status) || status != 0) return false;
    if (out.code != SUBSCRIBE_REPLY && out.code != SUBSCRIPTION_UPDATE) return false;
    u16 m = 0;
    if (!r.get(out.serverPageLength) || !r.get(m)) return false;
    for (u16 i = 0; i < m; ++i) {
        MetablockInfo info;
        u32 n = 0;
        if (!r.get(info.flags) || !r.get(info.key) || !r.get(info.lowest) || !r.get(info.highest) ||
            !r.get(info.first) || !r.get(info.last) || !r.get(n))
            return false;
        // Each entry takes 24 bytes, so a metablock with two pages takes 36 + 48 = 84. Nothing is
        // reserved from n, so a count larger than the message fails at the first missing field.
        // The version is read only to step over it.
        for (u32 k = 0; k < n; ++k) {
            u32 version = 0;
            MetablockInfo::PageEntry e;
            if (!r.get(version) || !r.get(e.number) || !r.get(e.first) || !r.get(e.last)) return false;
            info.pages.push_back(e);
        }
        out.metablocks.push_back(std::move(info));
    }
    u16 liveLength = 0;
    if (!r.get(liveLength) || !r.take(liveLength, out.livePage) || !r.get(out.lastKind)) return false;
    // Kind 5 ends the message here; the others add quality and time, and only kinds 3 and 4 a
    // value after them.
    if (out.lastKind != 5) {
        if (!r.get(out.lastQuality) || !r.get(out.lastTime)) return false;
        if (out.lastKind == 3 && !r.get(out.lastNumeric)) return false;
        u8 logical = 0;
        if (out.lastKind == 4) {
            if (!r.get(logical)) return false;
            out.lastLogical = logical != 0;
        }
    }
    // Leftover bytes mean the layout was not the expected one, so the message is rejected.
    return r.atEnd();
}

Bytes SubscribeRequest(u32 id, u32 serverHandle, u32 traceHandle, u32 cookie, u32 metablockKey, u32 pageNumber,
                       u16 pageLength, u32 periodMs, u32 checkKey) {
    Bytes p;
    Put32(p, cookie);
    Put32(p, metablockKey);
    Put32(p, pageNumber);
    Put16(p, pageLength);
    Put32(p, periodMs);
    Put32(p, checkKey);
    return TraceRequest(id, SUBSCRIBE, serverHandle, traceHandle, p);
}

std::vector<PageRecordValue> PageRecords(const Bytes& page, u16 from) {
    std::vector<PageRecordValue> out;
    const u16 used = UsedLength(page);
    // A start below 64 is raised to it, so the page header is never read as a record.
    u32 at = std::max<u16>(from, RECORDS_OFFSET);
    while (at + RECORD_HEADER <= used) {
        const u8* p = page.data() + at;
        u16 length;
        std::memcpy(&length, p + 5, 2);
        // A length under 15, zero included, would stall the walk or step into the middle of a
        // record. With 23-byte records and a used length of 110, the walk yields 64 to 87 and 87
        // to 110, then stops.
        if (length < RECORD_HEADER || at + length > used) break;
        PageRecordValue r;
        r.offset = static_cast<u16>(at);
        r.end = static_cast<u16>(at + length);
        r.type = p[0];
        r.quality = p[2];
        std::memcpy(&r.time, p + 7, 8);
        if ((r.type == 0x58 || r.type == 0x68) && length >= RECORD_HEADER + 8) std::memcpy(&r.numeric, p + 15, 8);
        out.push_back(r);
        at += length;
    }
    return out;
}

namespace {
// FILETIME (100 ns since 1601, UTC) as ISO 8601 with seven decimals and a Z: a follower shows
// each record's time to the unit it is stored in, where the other commands print milliseconds.
std::string FullIsoTime(i64 filetime) {
    constexpr i64 UNIX_EPOCH = 116444736000000000;  // 1970-01-01 in FILETIME units
    const i64 since = filetime - UNIX_EPOCH;
    i64 seconds = since / 10000000;
    i64 fraction = since % 10000000;
    // Division truncates toward zero, so times before 1970 need a borrow: one unit before the
    // epoch gives second -1 and fraction 9999999, printed as 23:59:59.9999999.
    if (fraction < 0) {
        fraction += 10000000;
        --seconds;
    }
    const time_t t = static_cast<time_t>(seconds);
    std::tm tm{};
    char text[64];
    if (!gmtime_r(&t, &tm) || !std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm)) return "?";
    char out[96];
    std::snprintf(out, sizeof out, "%s.%07" PRId64 "Z", text, fraction);
    return out;
}
}  // namespace

std::string FormatRecord(const PageRecordValue& r) {
    char value[64];
    switch (r.type) {
        case 0x58:
        case 0x68:
            // 17 significant digits are enough to read the same double back; 0.1 prints as
            // 0.10000000000000001.
            std::snprintf(value, sizeof value, "%.17g", r.numeric);
            break;
        case 0x20:
            std::snprintf(value, sizeof value, "true");
            break;
        case 0x30:
            std::snprintf(value, sizeof value, "false");
            break;
        default:
            std::snprintf(value, sizeof value, "-");
            break;
    }
    char line[160];
    std::snprintf(line, sizeof line, "%s quality 0x%02X value %s", FullIsoTime(r.time).c_str(), r.quality, value);
    return line;
}

// The timeout applies to each wait, so every push set aside starts it again and the whole call can
// last longer than timeoutMs.
HRESULT TraceFollower::Ask(const Bytes& request, Bytes& reply, i32 timeoutMs) {
    HRESULT hr = client_.Exchange(request, reply, timeoutMs);
    while (SUCCEEDED(hr) && reply.size() >= 5 && reply[4] == SUBSCRIPTION_UPDATE) {
        u32 id;
        std::memcpy(&id, reply.data(), 4);
        // An update under another id is not this subscription's, so it is returned to the caller
        // as the reply.
        if (id != cookie_) break;
        held_.push_back(reply);
        hr = client_.Next(reply, timeoutMs);
    }
    return hr;
}

HRESULT TraceFollower::Next(Bytes& message, i32 timeoutMs) {
    // Held pushes arrived before anything still on the connection, so they go first to keep
    // snapshots in order.
    if (!held_.empty()) {
        message = std::move(held_.front());
        held_.erase(held_.begin());
        return S_OK;
    }
    return client_.Next(message, timeoutMs);
}

void TraceFollower::print(const Bytes& page, u32 key, u32 number) {
    // On the page printed last, the walk resumes at the end of its last record; on another page it
    // starts at the first record.
    const bool same = key == key_ && number == page_;
    const u16 from = same ? end_ : RECORDS_OFFSET;
    if (!same) {
        key_ = key;
        page_ = number;
        end_ = RECORDS_OFFSET;
    }
    for (const PageRecordValue& r : PageRecords(page, from)) {
        std::fprintf(out_, "record: %s\n", FormatRecord(r).c_str());
        ++printed_;
        // Moves only past whole records, so one that was cut off is tried again when the page
        // comes next.
        end_ = r.end;
    }
    std::fflush(out_);
}

bool TraceFollower::Take(const Snapshot& s, i32 timeoutMs) {
    for (const MetablockInfo& m : s.metablocks) {
        for (const MetablockInfo::PageEntry& p : m.pages) {
            // Pages before the printed position are done. The page at the position is not skipped:
            // if it stopped being live, its last records may still be unprinted.
            if (m.key < key_ || (m.key == key_ && p.number < page_)) continue;
            const bool live = (m.flags & CURRENT_FLAG) && p.number == m.highest;
            if (live && s.livePage.empty()) continue;  // nothing new on it
            Bytes page;
            if (live) {
                page = s.livePage;
            } else {
                // Ask may queue newer pushes during this read; they wait until this snapshot is
                // finished, which keeps the output in page order.
                Bytes reply;
                if (FAILED(Ask(GetPageByIndexRequest(client_.NextId(), server_, trace_, m.key, p.number), reply,
                               timeoutMs)))
                    return false;
                if (reply.size() < 6 || reply[4] != GETPAGEBYINDEX_REPLY) return false;
                if (reply[5] != 0) continue;  // a number without a page (a gap)
                if (!ParsePage(reply, page)) return false;
            }
            print(page, m.key, p.number);
        }
    }
    return true;
}

int FollowTrace(Client& client, u32 serverHandle, const std::u16string& name, u32 periodMs, i32 timeoutMs,
                const std::atomic<bool>& stop, FILE* out) {
    Bytes reply;
    // No subscription exists yet, so no push can come before the reply and a plain Exchange will
    // do.
    if (FAILED(client.Exchange(NewTraceRequest(client.NextId(), serverHandle, name, false), reply, timeoutMs)))
        return 1;
    u32 trace = 0;
    u8 created = 0;
    if (!ParseNewTraceReply(reply, trace, created)) {
        std::fprintf(stderr, "qcli: follow: the trace could not be opened\n");
        return 1;
    }
    // The cookie lies far from the message ids of this connection's requests.
    constexpr u32 COOKIE = 0x464F4C57;
    TraceFollower follower(client, serverHandle, trace, COOKIE, out);
    // Key, page and length 0 tell the server that nothing has been received yet. Ask is needed
    // from here on, as a push may overtake a reply.
    if (FAILED(follower.Ask(SubscribeRequest(client.NextId(), serverHandle, trace, COOKIE, 0, 0, 0, periodMs), reply,
                            timeoutMs))) {
        std::fprintf(stderr, "qcli: follow: no answer to SUBSCRIBE\n");
        return 1;
    }
    Snapshot s;
    if (ParseSnapshot(reply, s)) {
        std::fprintf(out, "following: trace %u every %u ms\n", trace, periodMs);
        std::fflush(out);
        if (!follower.Take(s, timeoutMs)) return 1;
    } else if (reply.size() >= 10 && reply[5] == 1) {
        // Nothing written yet (0x8ABC001B): the subscription was not made; try again later.
        std::fprintf(stderr, "qcli: follow: the trace holds no data yet (0x%02X%02X%02X%02X)\n", reply[9], reply[8],
                     reply[7], reply[6]);
        return 1;
    } else {
        std::fprintf(stderr, "qcli: follow: SUBSCRIBE was refused\n");
        return 1;
    }
    int status = 0;
    while (!stop) {
        Bytes message;
        // The short wait bounds how long a set stop flag goes unnoticed; a timeout just means no
        // push came.
        const HRESULT hr = follower.Next(message, 200);
        if (hr == NUVRA_E_TIMEOUT) continue;
        if (FAILED(hr)) {
            std::fprintf(stderr, "qcli: follow: the connection ended (0x%08X)\n", static_cast<unsigned>(hr));
            return 1;
        }
        // Pushes carry the cookie as their id, unlike the SUBSCRIBE reply, which is why only this
        // check compares it. Other messages are ignored.
        if (ParseSnapshot(message, s) && s.id == COOKIE && !follower.Take(s, timeoutMs)) {
            status = 1;
            break;
        }
    }
    // The subscription ends before the trace handle it uses is released. Failures here do not
    // change the exit status.
    follower.Ask(TraceRequest(client.NextId(), UNSUBSCRIBE, serverHandle, trace), reply, timeoutMs);
    client.Exchange(ReleaseTraceRequest(client.NextId(), serverHandle, trace), reply, timeoutMs);
    return status;
}

namespace {
// File-level because a signal handler without captures can reach only static state; the handler
// does nothing but set it.
std::atomic<bool> interrupted{false};
}  // namespace

int FollowCommand(Client& client, u32 serverHandle, const std::string& name, const std::string& period,
                  i32 timeoutMs) {
    std::u16string wide;
    if (!Utf8ToUtf16(name, wide)) {
        std::fprintf(stderr, "qcli: follow: the trace name is not UTF-8\n");
        return 2;
    }
    u32 ms = 1000;
    if (!period.empty()) {
        char* end = nullptr;
        const unsigned long long v = std::strtoull(period.c_str(), &end, 0);
        // strtoull accepts a minus sign and wraps the value, so the sign is refused separately.
        // Base 0 also takes hex: 0x3E8 is 1000.
        if (*end || v > 0xFFFFFFFFull || period[0] == '-') {
            std::fprintf(stderr, "qcli: follow: bad period\n");
            return 2;
        }
        ms = static_cast<u32>(v);
    }
    struct sigaction sa {};
    sa.sa_handler = [](int) { interrupted = true; };
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    return FollowTrace(client, serverHandle, wide, ms, timeoutMs, interrupted, stdout);
}

}  // namespace quorlan_client
