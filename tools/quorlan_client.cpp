/*
 * Builds the request messages of a binary protocol, carries them over one client socket and
 * decodes the replies. A request is a byte vector that opens with a 4-byte id and a 1-byte code,
 * with the body after them; in a reply a status byte follows at offset 5 and the body starts at
 * offset 6. Callers build a request, pass it to an exchange on a connected client, then give the
 * reply to the matching parser, which refuses a non-zero status. Page writing works on state taken
 * from a decoded initial page, so that has to be loaded before records are appended.
 */
#include "tools/quorlan_client.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/serial_buffer.h"
#include "tools/client_bytes.h"
#include "platform/msglink/directory.h"

namespace quorlan_client {
namespace {

// A message buffer of the client keeps its storage for the next message up to this size;
// a larger one is given back after its message.
constexpr u32 KEPT_BUFFER_BYTES = 64u << 10;

// Appends rather than overwrites, so a builder has to call it before it adds body fields.
void header(Bytes& b, u32 id, u8 code) {
    b.reserve(64);  // most requests fit, without growing step by step
    put32(b, id);
    b.push_back(code);
}

// One packed string block: 1-, 2- or 4-byte header, the text bytes, the terminator.
void putPacked(Bytes& b, const std::u16string& s) {
    // One character above 0xFF makes the whole text two bytes per character; otherwise each
    // character is stored as its low byte, which is not UTF-8.
    bool wide = false;
    for (char16_t c : s)
        if (c > 0xFF) wide = true;
    // Counts text bytes without the terminator: 16 wide characters give 32 and so already need the
    // 2-byte header.
    const u32 length = static_cast<u32>(s.size() * (wide ? 2 : 1));
    const u32 w = wide ? 1 : 0;
    if (length < 32) {
        // Bit 1 marks wide text, and the bits above it tell the header sizes apart: bit 2 clear
        // means one byte, bit 2 alone two bytes, bits 2 and 3 four bytes. "abc" gives 0x18, then
        // 61 62 63 00.
        b.push_back(u8(length << 3 | w << 1));
    } else if (length <= 4095) {
        // The limit of 4095 is what fits: 12 bits of length above 4 bits of form. 16 wide
        // characters give 32 << 4 | 6 = 0x206, sent as 06 02.
        u32 h = length << 4 | (w | 2) << 1;
        b.push_back(u8(h));
        b.push_back(u8(h >> 8));
    } else {
        put32(b, length << 5 | (w | 6) << 1);
    }
    for (char16_t c : s) {
        b.push_back(u8(c));
        if (wide) b.push_back(u8(c >> 8));
    }
    b.push_back(0);
    if (wide) b.push_back(0);
}

// A bounded reader over a reply.
struct Reader {
    // A reference, not a copy: the reply has to outlive the reader.
    const Bytes& b;
    size_t at;
    bool ok = true;
    // Reads n bytes, lowest first. The first read past the end clears ok, and from then on each
    // read returns 0 without moving, so a parser can read a run of fields and test ok once at the
    // end.
    u64 get(int n) {
        if (!ok || at + n > b.size()) {
            ok = false;
            return 0;
        }
        u64 v = 0;
        for (int i = 0; i < n; ++i) v |= u64(b[at + i]) << (8 * i);
        at += n;
        return v;
    }
};

}  // namespace

Bytes NewTraceRequest(u32 id, u32 serverHandle, const std::u16string& name, bool writer, u64 lifespan) {
    Bytes b;
    header(b, id, 7);
    put32(b, serverHandle);
    // Bit 0x04 announces the lifespan field. A zero lifespan leaves out both the bit and the eight
    // bytes, so the name moves up.
    put32(b, 0x100 | (lifespan ? 0x04 : 0));
    if (lifespan) put64(b, lifespan);
    putPacked(b, name);
    b.push_back(writer ? 1 : 0);
    return b;
}

Bytes ReleaseTraceRequest(u32 id, u32 serverHandle, u32 traceHandle) {
    Bytes b;
    header(b, id, 55);
    put32(b, serverHandle);
    put32(b, traceHandle);
    return b;
}

Bytes ServerRequest(u32 id, u8 code, u32 serverHandle) {
    Bytes b;
    header(b, id, code);
    put32(b, serverHandle);
    return b;
}

Bytes CompactRequest(u32 id, u32 serverHandle, u32 maxMoves) {
    Bytes b = ServerRequest(id, 139, serverHandle);
    put32(b, maxMoves);
    return b;
}

// The payload goes in unchanged after 13 bytes of id, code and two handles; its layout is up to
// the caller and has to suit the code.
Bytes TraceRequest(u32 id, u8 code, u32 serverHandle, u32 traceHandle, const Bytes& payload) {
    Bytes b;
    header(b, id, code);
    put32(b, serverHandle);
    put32(b, traceHandle);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes GetPageByIndexRequest(u32 id, u32 serverHandle, u32 traceHandle, u32 metablockKey, u32 pageNumber) {
    Bytes p;
    put32(p, metablockKey);
    put32(p, pageNumber);
    return TraceRequest(id, 23, serverHandle, traceHandle, p);
}

bool ParseNewTraceReply(const Bytes& reply, u32& traceHandle, u8& created) {
    if (reply.size() < 12 || reply[5] != 0) return false;
    Reader r{reply, 6};
    traceHandle = u32(r.get(4));
    created = u8(r.get(1));
    return r.ok;
}

// Each block starts with flags that say which fields follow, in the order read here; an absent
// field takes no bytes, so the order of these tests is part of the format. On false, out may hold
// some blocks already, the last one incomplete.
bool ParseMetablocks(const Bytes& reply, std::vector<MetablockInfo>& out) {
    out.clear();
    if (reply.size() < 6 || reply[5] != 0) return false;
    Reader r{reply, 6};
    const u32 count = u32(r.get(2));
    for (u32 i = 0; i < count && r.ok; ++i) {
        MetablockInfo m;
        m.flags = u32(r.get(4));
        if (m.flags & 0x01) m.key = u32(r.get(4));
        if (m.flags & 0x02) m.lowest = u32(r.get(4));
        if (m.flags & 0x04) m.highest = u32(r.get(4));
        if (m.flags & 0x08) m.first = i64(r.get(8));
        if (m.flags & 0x10) m.last = i64(r.get(8));
        if (m.flags & 0x40) {
            const u32 n = u32(r.get(4));
            // An entry takes 24 bytes, so a count above the reply's size cannot be real; this
            // stops it before the loop.
            if (n > reply.size()) return false;
            for (u32 k = 0; k < n && r.ok; ++k) {
                r.get(4);  // entry flags, always 7
                MetablockInfo::PageEntry e;
                e.number = u32(r.get(4));
                e.first = i64(r.get(8));
                e.last = i64(r.get(8));
                m.pages.push_back(e);
            }
        }
        out.push_back(std::move(m));
    }
    return r.ok;
}

bool ParsePage(const Bytes& reply, Bytes& page) {
    page.clear();
    if (reply.size() < 8 || reply[5] != 0) return false;
    // The page length is two bytes, low byte first, and bytes beyond that length are ignored.
    const size_t n = size_t(reply[6]) | size_t(reply[7]) << 8;
    if (reply.size() < 8 + n) return false;
    page.assign(reply.begin() + 8, reply.begin() + 8 + long(n));
    return true;
}

// Resets out first, so a field whose flag is clear keeps its default; test the flag before relying
// on the value.
bool ParseInitialPage(const Bytes& reply, InitialPage& out) {
    out = InitialPage{};
    if (reply.size() < 10 || reply[5] != 0) return false;
    Reader r{reply, 6};
    out.flags = u32(r.get(4));
    if (out.flags & 0x01) out.lastTime = i64(r.get(8));
    if (out.flags & 0x02) out.metablockKey = u32(r.get(4));
    if (out.flags & 0x04) out.endOfRecords = u16(r.get(2));
    if (out.flags & 0x08) out.recordCount = u16(r.get(2));
    if (out.flags & 0x10) out.first = i64(r.get(8));
    return r.ok;
}

// Sets where the next Append continues. Without a usable page, meaning flag 0x100 is set or the
// end-of-records field is absent, writing starts at RECORDS_OFFSET with no records.
void PageWriter::Start(const InitialPage& page) {
    const bool hasPage = (page.flags & 0x100) == 0 && (page.flags & 0x04) != 0;
    end_ = hasPage && page.endOfRecords >= RECORDS_OFFSET ? page.endOfRecords : RECORDS_OFFSET;
    count_ = hasPage ? page.recordCount : 0;
    first_ = hasPage ? page.first : 0;
}

// Turns records into a payload of page writes and page changes, carrying on from the state the
// previous call left. That state advances while the payload is built, so if the payload is not
// applied, call Start again from a fresh initial page. No records give an empty payload.
Bytes PageWriter::Append(const std::vector<std::pair<i64, double>>& records) {
    Bytes out;
    size_t i = 0;
    while (i < records.size()) {
        // Checked before writing, so a page that is exactly full changes only when another record
        // arrives. An empty page has to hold at least one record, or the loop would not advance.
        if (end_ + RECORD_SIZE > PAGE_SIZE) {
            out.push_back(2);  // the next page
            end_ = RECORDS_OFFSET;
            count_ = 0;
            first_ = 0;
        }
        // The records that fit the page, as one write, then the header fields, built in
        // place: one opcode and offset, length and bytes each.
        const size_t fit = std::min<size_t>(records.size() - i, (PAGE_SIZE - end_) / RECORD_SIZE);
        out.reserve(out.size() + 5 + fit * RECORD_SIZE + 5 + 20 + 5 + 4);
        const u16 start = end_;
        i64 last = 0;
        // This one opcode byte covers all three ranges below, each made of offset, length and
        // bytes; the later two have no opcode of their own.
        out.push_back(0x80 | 3);
        put16(out, start);
        put16(out, u16(fit * RECORD_SIZE));
        for (size_t k = 0; k < fit; ++k) {
            const auto& [time, value] = records[i++];
            // The bytes pushed per record, 3 + 2 + 2 + 8 + 8 = 23, have to equal RECORD_SIZE,
            // because the range length above and end_ are both computed from it.
            out.push_back(0x58);
            out.push_back(0x80);
            out.push_back(0xC0);  // quality good
            put16(out, 1);
            put16(out, RECORD_SIZE);
            put64(out, u64(time));
            u64 bits;
            // Copies the bit pattern of the double, so the value is sent exactly and not converted
            // to an integer.
            std::memcpy(&bits, &value, 8);
            put64(out, bits);
            // Only the first record of a page sets this; appending to a page that has records
            // keeps the first time from Start.
            if (count_ == 0) first_ = time;
            last = time;
            ++count_;
            end_ = u16(end_ + RECORD_SIZE);
        }
        // The records, then the count and times, then the used length: a write cut short
        // leaves at most the count ahead of the length, never the length ahead of the count.
        put16(out, 34);  // recordCount at 34, first at 36, firstTie at 44, last at 46
        put16(out, 20);
        put16(out, count_);
        put64(out, u64(first_));
        put16(out, 0);
        put64(out, u64(last));
        put16(out, 8);
        put16(out, 4);
        put32(out, end_);
    }
    return out;
}

Client::~Client() { Disconnect(); }

// Drops any earlier connection first, so its socket is not lost when socket_ is overwritten. A
// machine name that is not valid UTF-8 therefore also leaves the client disconnected.
HRESULT Client::Connect(const std::string& machine, const std::u16string& instance, const std::u16string& type) {
    Disconnect();
    std::u16string m;
    if (!Utf8ToUtf16(machine, m)) return E_INVALIDARG;
    return NewNuvraClientSocket(0, m.c_str(), instance.c_str(), type.c_str(), nullptr, &socket_);
}

void Client::Disconnect() {
    if (!socket_) return;
    socket_->Close();
    socket_->Release();
    socket_ = nullptr;
}

// Returns whichever message arrives next without comparing its id to the request's;
// ParseReplyHeader gives the caller the id to check. Send and receive each get the full timeout,
// so the call may take about twice that.
HRESULT Client::Exchange(const Bytes& request, Bytes& reply, i32 timeoutMs) {
    if (!socket_) return NUVRA_E_CLOSED;
    out_.Reset();
    out_.Append(request.data(), static_cast<u32>(request.size()));
    HRESULT hr = socket_->Send(&out_, timeoutMs);
    // Done before the result is tested, so a failed send gives back a large buffer too.
    if (out_.Capacity() > KEPT_BUFFER_BYTES) out_ = SerialBuffer();
    if (FAILED(hr)) return hr;
    return Next(reply, timeoutMs);
}

HRESULT Client::Next(Bytes& message, i32 timeoutMs) {
    if (!socket_) return NUVRA_E_CLOSED;
    HRESULT hr = socket_->Receive(&in_, timeoutMs);
    if (FAILED(hr)) return hr;
    // Copied out because in_ is reused by the next receive.
    message.assign(in_.Data(), in_.Data() + in_.Size());
    if (in_.Capacity() > KEPT_BUFFER_BYTES) in_ = SerialBuffer();
    return S_OK;
}

Bytes PingRequest(u32 id) {
    Bytes b;
    header(b, id, 253);
    return b;
}

Bytes OpenDatabaseRequest(u32 id, const std::u16string& folder, bool readOnly) {
    Bytes b;
    header(b, id, 1);
    if (folder.empty()) {
        b.push_back(0);  // the null form of a packed string in a buffer
        b.push_back(0);
    } else {
        putPacked(b, folder);
    }
    b.push_back(readOnly ? 1 : 0);
    return b;
}

Bytes CloseDatabaseRequest(u32 id, u32 serverHandle) {
    Bytes b;
    header(b, id, 57);
    put32(b, serverHandle);
    return b;
}

bool ParseReplyHeader(const Bytes& reply, ReplyHeader& out) {
    if (reply.size() < 6) return false;
    out.id = u32(reply[0]) | u32(reply[1]) << 8 | u32(reply[2]) << 16 | u32(reply[3]) << 24;
    out.code = reply[4];
    out.status = reply[5];
    return true;
}

// Reads the first four body bytes and does not look at the status, so check that separately.
bool ReplyWord(const Bytes& reply, u32& out) {
    if (reply.size() < 10) return false;
    out = u32(reply[6]) | u32(reply[7]) << 8 | u32(reply[8]) << 16 | u32(reply[9]) << 24;
    return true;
}

std::string ToHex(const Bytes& bytes) {
    std::string s;
    // Two digits and the terminator fit.
    char two[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        if (i) s += ' ';
        s += two;
    }
    return s;
}

// Accepts digit pairs with or without separators and 0x prefixes: "0x1F,2b" gives 1F 2B. Both
// digits of a byte have to be adjacent, and an odd digit at the end fails. On false, out keeps the
// bytes decoded so far.
bool FromHex(const std::string& text, Bytes& out) {
    out.clear();
    int high = -1;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == ' ' || c == ':' || c == ',' || c == '\t') {
            if (high >= 0) return false;  // half a byte before a separator
            continue;
        }
        // Only where a new byte begins; in "10x" the 0 is a second digit, and the x then fails.
        if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') && high < 0) {
            ++i;
            continue;
        }
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            return false;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(u8(high << 4 | v));
            high = -1;
        }
    }
    return high < 0;
}

// Strict conversion: a malformed sequence returns false, with out holding what came before it.
bool Utf8ToUtf16(const std::string& text, std::u16string& out) {
    out.clear();
    for (size_t i = 0; i < text.size();) {
        u8 c = u8(text[i]);
        u32 cp;
        size_t n;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            n = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            n = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            n = 4;
        } else {
            return false;
        }
        if (i + n > text.size()) return false;
        for (size_t k = 1; k < n; ++k) {
            u8 t = u8(text[i + k]);
            if ((t & 0xC0) != 0x80) return false;
            cp = cp << 6 | (t & 0x3F);
        }
        // Indexed by sequence length, this rejects overlong forms: C0 80 decodes to 0, below the
        // 0x80 that two bytes need. Surrogate values and those above 0x10FFFF fail as well.
        static const u32 smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < smallest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        if (cp >= 0x10000) {
            // Splits into a surrogate pair: 0x1F600 leaves 0xF600, giving D83D and DE00.
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
        i += n;
    }
    return true;
}

// Needs no connected Client; the result is passed on unchanged.
HRESULT ListServices(const std::string& machine, std::vector<msglink::ServiceEntry>& entries) {
    return msglink::DirectoryList(machine, entries);
}

}  // namespace quorlan_client
