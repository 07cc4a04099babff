/*
 * Turns what the server sends back, and what a user types, into checked values and printable text
 * for the command-line client. AskServer does one exchange and words its failures through
 * DescribeResult. Page bytes go through DecodePageRecords into Record entries and then through
 * FormatRecord, which leaves the time to IsoTime. ParseIsoTime and ParseValuePattern go the other
 * way, from text to numbers, and refuse text they cannot read to its end. FormatAreasFile walks
 * the bytes of an areas file with a cursor that recurses down the tree. The functions keep no
 * state between calls.
 */
#include "tools/client_bytes.h"
#include "tools/client_text.h"

#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "core/packed_string.h"
#include "events/event_area.h"
#include "platform/msglink/directory_wire.h"

namespace quorlan_client {

namespace {

// One row of the table below. The strings are literals, so a row owns nothing and can be read from
// anywhere without a lock.
struct Known {
    u32 code;
    const char* name;
    const char* meaning;
};

// The codes a client meets: the server's, the item-path parser's, the networking layer's,
// the exception codes and the common system ones.
const Known kKnown[] = {
    {0x8ABC0005u, "QUORLAN_E_NOTOPENED_NONWRITER", "the trace could not be opened and was not asked for as its writer"},
    {0x8ABC0016u, "QUORLAN_E_TRACE_EXISTS", "a trace of the new name exists already"},
    {0x8ABC0018u, "QUORLAN_E_WRITER_EXISTS", "the trace has another writer"},
    {0x8ABC001Bu, "QUORLAN_E_NOTFOUND", "not found: no such trace, or no such item of the trace"},
    {0x8ABC0020u, "QUORLAN_E_TRACENOTOPENED",
     "the trace could not be opened: it does not exist in a read-only database, or the name is not of the form "
     "\\\\Machine\\Process\\Folder\\Object.Value (see \"qcli help names\")"},
    {0x8ABC0022u, "ITEMPATH_E_EMPTY_COMPUTER", "the name has no machine after \"\\\\\""},
    {0x8ABC0023u, "ITEMPATH_E_BAD_COMPUTER_CHAR", "the machine name begins with a character it may not have"},
    {0x8ABC0024u, "ITEMPATH_E_COMPUTER_NOT_ENDED", "the machine name is not followed by \"\\\""},
    {0x8ABC0025u, "ITEMPATH_E_EMPTY_PROCESS", "the name has no process after the machine"},
    {0x8ABC0026u, "ITEMPATH_E_BAD_PROCESS", "the process name does not begin with a letter or is not followed by \"\\\""},
    {0x8ABC0027u, "ITEMPATH_E_EMPTY_TAIL", "nothing follows the process"},
    {0x8ABC0028u, "ITEMPATH_E_TRAILING", "characters are left over at the end of the name"},
    {0x8ABC0030u, "ITEMPATH_E_EMPTY_NAME", "one of the name's parts is empty"},
    {0x8ABC0100u, "ITEMPATH_E_NOT_DOUBLE_BACKSLASH", "the name does not begin with \"\\\\\""},
    {0x8ABC0101u, "ITEMPATH_E_THREE_BACKSLASHES", "the name begins with three backslashes"},
    {0x8ABC0102u, "ITEMPATH_E_DOUBLE_SEPARATOR", "two separators in a row"},
    {0x8ABC0103u, "ITEMPATH_E_BAD_FORM_START", "the name does not begin as a name of this machine or an absolute name"},
    {0x8ABC0104u, "ITEMPATH_E_UNCLOSED_QUOTE", "a quoted part lacks its closing apostrophe"},
    {0x8ABC0160u, "QUORLAN_E_ARCHIVE_NODEST", "the archive has no destination"},
    {0x8ABC0161u, "QUORLAN_E_ARCHIVE_SAME", "archive source and destination are the same database"},
    {0x8ABC0162u, "QUORLAN_E_INUSE",
     "in use: the database is open on another connection, or a trace below the name is open"},
    {0x8ABC0163u, "QUORLAN_E_ARCHIVE_COPY", "copying a page into the archive failed"},
    {0x8ABC7007u, "OutOfRange", "Out of range."},
    {0x8ABC700Fu, "InvalidArgument", "Invalid argument(s)."},
    {0x8ABC7014u, "DeserializationError", "Failed to deserialize."},
    {0x8ABC7017u, "BufferOverflow", "Buffer overflowed."},
    {0x8ABC7021u, "LibraryNotLoaded", "Failed to load library"},
    {0x8ABC7024u, "InvalidLocale", "Invalid locale."},
    {0x8ABD0001u, "NUVRA_E_NOTSTARTED", "the networking layer was not started"},
    {0x8ABD0002u, "NUVRA_E_NODIRECTORY", "no service directory answers on the machine (is dirhost running?)"},
    {0x8ABD0003u, "NUVRA_E_NOTADVERTISED",
     "the directory knows no such service (is histbase running and ready?)"},
    {0x8ABD0004u, "NUVRA_E_DUPLICATE", "the service is advertised already"},
    {0x8ABD0005u, "NUVRA_E_TIMEOUT", "no answer within the time-out"},
    {0x8ABD0006u, "NUVRA_E_CLOSED", "the connection is gone"},
    {0x8ABD0007u, "NUVRA_E_TOOBIG", "a message above the frame limit"},
    {0x8ABD0008u, "NUVRA_E_CONNECT", "the service's port refused the connection or did not answer"},
    {0x8ABD0009u, "NUVRA_E_TRUNCATED", "the peer closed in the middle of a message"},
    {0x8ABD000Au, "NUVRA_E_DEADPEER", "the peer stopped taking data and was cut off"},
    {0x8ABD000Bu, "NUVRA_E_UNKNOWNHOST", "the machine name is not known"},
    {0x8ABD000Cu, "NUVRA_E_PROTOCOL", "the directory sent a malformed answer"},
    {0x8ABD000Du, "NUVRA_E_LISTEN", "the listening port cannot be opened"},
    {0x8ABD000Eu, "NUVRA_E_REFUSED", "the directory refuses advertisements from another machine"},
    {0x80004001u, "E_NOTIMPL", "not implemented"},
    {0x80004002u, "E_NOINTERFACE", "no such interface"},
    {0x80004003u, "E_POINTER", "a null pointer"},
    {0x80004005u, "E_FAIL",
     "the operation failed (the catalogue or events store could not be opened, or a name to rename does not exist)"},
    {0x80070005u, "E_ACCESSDENIED", "access denied"},
    {0x8007000Eu, "E_OUTOFMEMORY", "out of memory"},
    {0x80070057u, "E_INVALIDARG",
     "invalid argument: a short or malformed message, an unknown handle, or a request the server refuses"},
};

// The 134774 days from 1601-01-01 to 1970-01-01, times 864000000000 units of 100 ns in a day.
constexpr i64 kUnixEpoch = 116444736000000000LL;  // 1970-01-01 as a FILETIME
constexpr i64 kUnitsPerSecond = 10000000;


}  // namespace

// Walks the table from the top and takes the first row with exactly this code, so the rows need no
// order, but a second row for a code would stay hidden.
std::string DescribeResult(u32 code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
    for (const Known& k : kKnown)
        if (k.code == code) return std::string(hex) + " " + k.name + ": " + k.meaning;
    return std::string(hex) + " (no known name)";
}

std::string IsoTime(i64 fileTime) {
    // 0 is the "no time" value throughout, so it must not come out as a date in 1601.
    if (fileTime == 0) return "-";
    const i64 units = fileTime - kUnixEpoch;
    i64 secs = units / kUnitsPerSecond;
    i64 rest = units % kUnitsPerSecond;
    // C++ division rounds toward zero, so a time before 1970 leaves a negative rest. One unit
    // before the epoch gives secs 0 and rest -1; the correction makes that secs -1 and rest
    // 9999999, printed as 23:59:59.999 of 1969-12-31.
    if (rest < 0) {
        rest += kUnitsPerSecond;
        --secs;
    }
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    // A year that does not fit struct tm makes gmtime_r fail; the bare count is printed then, so
    // the value is not lost.
    if (gmtime_r(&t, &tm) == nullptr) return std::to_string(fileTime);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(rest / 10000));
    return buf;
}

i64 FileTimeNow() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return kUnixEpoch + static_cast<i64>(ts.tv_sec) * kUnitsPerSecond + ts.tv_nsec / 100;
}

// Writes fileTime only when the whole text was accepted, so a caller's value survives a false
// return.
bool ParseIsoTime(const std::string& text, i64& fileTime) {
    if (text == "now") {
        fileTime = FileTimeNow();
        return true;
    }
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
    char sep = 0;
    // The seven conversions are the six numbers and the separator; %n is not counted. It is
    // reached only after the seconds matched, so used then holds the length of the part read, and
    // what follows it is looked at below.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi, &s, &used) != 7)
        return false;
    if ((sep != 'T' && sep != ' ') || y < 1601 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
        return false;
    std::string rest = text.substr(static_cast<size_t>(used));
    i64 fraction = 0;  // in 100 ns units
    if (!rest.empty() && rest[0] == '.') {
        size_t k = 1;
        // The first digit after the point is worth 1000000 units and each further one a tenth of
        // that: ".25" gives 2000000 + 500000 = 2500000. After seven digits scale is 0, so finer
        // digits are accepted and add nothing.
        i64 scale = kUnitsPerSecond / 10;
        while (k < rest.size() && rest[k] >= '0' && rest[k] <= '9') {
            fraction += (rest[k] - '0') * scale;
            scale /= 10;
            ++k;
        }
        // A point with no digit after it is refused.
        if (k == 1) return false;
        rest = rest.substr(k);
    }
    if (rest == "Z") rest.clear();
    if (!rest.empty()) return false;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // timegm takes the fields as UTC and normalises them in place, which the next test relies on:
    // 2023-02-30 comes back as March 2, and 2 differs from the 30 that was typed.
    const std::time_t t = ::timegm(&tm);
    if (tm.tm_mday != d) return false;  // a day the month does not have
    const i64 result = kUnixEpoch + static_cast<i64>(t) * kUnitsPerSecond + fraction;
    if (result <= 0) return false;  // 0 stands for "no time"
    fileTime = result;
    return true;
}

// Walks the records by their own lengths, as nothing in the page says where the next one starts.
// Records are appended to out without clearing it, so a caller that reuses the vector collects
// several pages.
bool DecodePageRecords(const std::vector<u8>& page, std::vector<Record>& out) {
    constexpr size_t kCountOffset = 34, kRecordsOffset = 64, kHeaderSize = 15;
    // No bytes at all count as a page without records; one to 63 bytes cannot hold the page header
    // and are an error.
    if (page.size() < kRecordsOffset) return page.empty();
    const u16 count = get16(page.data() + kCountOffset);
    size_t off = kRecordsOffset;
    for (u16 i = 0; i < count; ++i) {
        if (off + kHeaderSize > page.size()) return false;
        Record r;
        r.type = page[off];
        r.quality = page[off + 2];
        r.length = get16(page.data() + off + 5);
        // A length below the 15 header bytes would leave the walk on the same bytes, or move it
        // into the middle of a header; one past the end would have the value read outside the
        // page.
        if (r.length < kHeaderSize || off + r.length > page.size()) return false;
        r.time = static_cast<i64>(get64(page.data() + off + 7));
        // The number needs 8 bytes after the header, so 23 in all. A shorter numeric record is
        // still kept with number 0, and FormatRecord tells it from a real 0 by the same limit.
        if ((r.type == 0x58 || r.type == 0x68) && r.length >= kHeaderSize + 8) {
            const u64 bits = get64(page.data() + off + kHeaderSize);
            // The eight bytes are the bit pattern of a double; memcpy moves them over without
            // breaking the aliasing rules.
            std::memcpy(&r.number, &bits, sizeof r.number);
        }
        out.push_back(r);
        off += r.length;
    }
    return true;
}

std::string FormatRecord(const Record& r) {
    // The two high bits of the quality byte: good, uncertain, bad.
    const char* quality = (r.quality & 0xC0) == 0xC0 ? "good" : (r.quality & 0xC0) == 0x40 ? "uncertain" : "bad";
    char q[48];
    std::snprintf(q, sizeof q, "quality 0x%02X %s", r.quality, quality);
    std::string value;
    char buf[64];
    switch (r.type) {
        case 0x58:
        case 0x68:
            // Same limit as in DecodePageRecords: 15 header bytes and 8 of value. Below it
            // r.number was not filled in.
            if (r.length >= 23) {
                std::snprintf(buf, sizeof buf, "value %.15g", r.number);
                value = buf;
            } else {
                value = "value (numeric, cut short)";
            }
            break;
        case 0x20: value = "value true"; break;
        case 0x30: value = "value false"; break;
        case 0x80: value = "no value"; break;
        default:
            std::snprintf(buf, sizeof buf, "record type 0x%02X, %u bytes", r.type, r.length);
            value = buf;
    }
    return IsoTime(r.time) + "  " + q + "  " + value;
}

// Depends on the index alone, so records can be made in any order or from the middle on. Sine and
// Step divide by n, which must not be 0; ParseValuePattern refuses 0 and the default is 1.
double ValuePattern::at(u64 index) const {
    switch (kind) {
        case Count: return static_cast<double>(index);
        case Constant: return a;
        // The remainder is taken in integers before the conversion to double, so the phase stays
        // exact however large the index grows. With n = 4 the values are about 0, 1, 0, -1.
        case Sine: return std::sin(2 * M_PI * static_cast<double>(index % n) / static_cast<double>(n));
        // With n = 3, indexes 0 to 2 give quotient 0 and so a, 3 to 5 give 1 and so b, and 6
        // starts again with a.
        case Step: return (index / n) % 2 == 0 ? a : b;
    }
    return 0;
}

bool ParseValuePattern(const std::string& text, ValuePattern& out) {
    auto number = [](const std::string& s, double& v) {
        // strtod on an empty text stops at its end at once and gives 0, which would pass the test
        // below as a number.
        if (s.empty()) return false;
        char* end = nullptr;
        v = std::strtod(s.c_str(), &end);
        // The text must be used up, and "inf", "nan" and values too large for a double are
        // refused.
        return *end == 0 && std::isfinite(v);
    };
    auto count = [](const std::string& s, u32& v) {
        // strtoul would take leading blanks and a sign, and "-1" would wrap to a huge count, so
        // the first character has to be a digit.
        if (s.empty() || s[0] < '0' || s[0] > '9') return false;
        char* end = nullptr;
        unsigned long n = std::strtoul(s.c_str(), &end, 10);
        if (*end != 0 || n == 0 || n > 0xFFFFFFFFul) return false;
        v = static_cast<u32>(n);
        return true;
    };
    ValuePattern p;
    if (text == "count") {
        p.kind = ValuePattern::Count;
    } else if (text.rfind("const:", 0) == 0) {
        p.kind = ValuePattern::Constant;
        if (!number(text.substr(6), p.a)) return false;
    } else if (text.rfind("sine:", 0) == 0) {
        p.kind = ValuePattern::Sine;
        if (!count(text.substr(5), p.n)) return false;
    } else if (text.rfind("step:", 0) == 0) {
        p.kind = ValuePattern::Step;
        const std::string rest = text.substr(5);
        const size_t c1 = rest.find(':');
        // For "step:1:-1:10" rest is "1:-1:10", c1 is 1 and c2 is 4, which leaves "1", "-1" and
        // "10". A further colon ends up in the last part, where count refuses it.
        const size_t c2 = c1 == std::string::npos ? c1 : rest.find(':', c1 + 1);
        if (c2 == std::string::npos) return false;
        if (!number(rest.substr(0, c1), p.a) || !number(rest.substr(c1 + 1, c2 - c1 - 1), p.b) ||
            !count(rest.substr(c2 + 1), p.n))
            return false;
    } else {
        return false;
    }
    // The result is built in p and copied only here, so out is untouched when the text is refused.
    out = p;
    return true;
}

// A failure can come at three stages: the exchange itself, a reply too short for its header, and a
// reply whose status is not 0. On true the reply stays with the caller, who decodes what follows
// the header.
bool AskServer(Client& client, const Bytes& request, Bytes& reply, i32 timeoutMs, const char* what,
               ResultText text) {
    const HRESULT hr = client.Exchange(request, reply, timeoutMs);
    if (FAILED(hr)) {
        if (text == ResultText::Described)
            std::fprintf(stderr, "qcli: %s failed: %s\n", what, DescribeResult(static_cast<u32>(hr)).c_str());
        else
            std::fprintf(stderr, "qcli: %s failed (0x%08X)\n", what, static_cast<unsigned>(hr));
        return false;
    }
    ReplyHeader h;
    if (!ParseReplyHeader(reply, h)) {
        std::fprintf(stderr, "qcli: %s: short reply\n", what);
        return false;
    }
    if (h.status != 0) {
        u32 word = 0;
        ReplyWord(reply, word);
        if (text == ResultText::Described)
            std::printf("error: %s\n", DescribeResult(word).c_str());
        else
            std::printf("error: 0x%08X\n", static_cast<unsigned>(word));
        return false;
    }
    return true;
}

}  // namespace quorlan_client

namespace quorlan_client {
namespace {

// A cursor over the file's bytes. Reads move pos only after checking what is left, so pos stays at
// or below in.size() and the unsigned difference in.size() - pos cannot wrap. Both references must
// outlive the reader.
struct AreasReader {
    const std::string& in;
    size_t pos = 0;
    std::string& out;

    bool u32v(u32& v) {
        if (in.size() - pos < 4) return false;
        v = get32(reinterpret_cast<const u8*>(in.data()) + pos);
        pos += 4;
        return true;
    }
    // One area: its counts, then its children (a packed segment each, then the same).
    bool area(const std::string& name, u32 depth) {
        u32 reg, activeOwn, unackedOwn, activeBelow, unackedBelow, children;
        if (!u32v(reg) || !u32v(activeOwn) || !u32v(unackedOwn) || !u32v(activeBelow) || !u32v(unackedBelow))
            return false;
        if (in.size() - pos < 2) return false;
        pos += 2;  // the two flags
        if (!u32v(children)) return false;
        // Written before the children are read, so a parent's line precedes theirs and stays in
        // out when a child proves damaged. The sums are formed in 64 bits because two u32 counts
        // can exceed 32.
        out += name + ": active " + std::to_string(u64(activeOwn) + activeBelow) + ", unacknowledged " +
               std::to_string(u64(unackedOwn) + unackedBelow) + "\n";
        for (u32 i = 0; i < children; ++i) {
            // The child count comes from the file; the depth limit bounds the recursion, and
            // running out of bytes ends a count that is too large.
            if (depth >= AREA_MAX_DEPTH || pos >= in.size()) return false;
            const u8* block = reinterpret_cast<const u8*>(in.data()) + pos;
            const u32 header = PackedString::headerSize(block);
            if (header == 0 || in.size() - pos < header || !PackedString::isValid(block)) return false;
            const u32 size = PackedString::byteSizeOf(block);
            if (size == 0 || in.size() - pos < size) return false;
            // The segment takes ownership of its block through a unique_ptr, so it gets a copy
            // instead of a pointer into the file's bytes.
            auto copy = std::make_unique<u8[]>(size);
            std::memcpy(copy.get(), block, size);
            PackedString segment;
            segment.attach(std::move(copy));
            pos += size;
            std::string text;
            msglink::Utf16ToUtf8(segment.toWString().c_str(), text);
            // The root's shown name is left out of the path: below "(root)" comes "\Plant", and
            // below that "\Plant\X".
            if (!area((depth == 0 ? "" : name) + "\\" + text, depth + 1)) return false;
        }
        return true;
    }
};

}  // namespace

bool FormatAreasFile(const std::string& bytes, std::string& out) {
    AreasReader r{bytes, 0, out};
    u32 cookie = 0;
    if (!r.u32v(cookie)) return false;
    // The tree is optional. Without it the first word must already be the cookie of the priority
    // counters; with it the next word is read into cookie for the same test.
    if (cookie == MAGIC_AREA_COOKIE) {
        if (!r.area("(root)", 0) || !r.u32v(cookie)) return false;
    }
    if (cookie != MAGIC_PRIOR_COOKIE) return false;
    // Ten active counts, then ten unacknowledged ones: band 1 uses counters[0] and counters[10],
    // band 10 counters[9] and counters[19]. They are read in full before a band line is written.
    u32 counters[20];
    for (u32& c : counters)
        if (!r.u32v(c)) return false;
    for (u32 band = 1; band <= 10; ++band) {
        char line[80];
        std::snprintf(line, sizeof line, "priority%02u: active %u, unacknowledged %u\n", band, counters[band - 1],
                      counters[9 + band]);
        out += line;
    }
    return true;
}

}  // namespace quorlan_client
