/*
 * Turns directory requests and replies into frame bytes and back. The builders append fields to a
 * buffer they have cleared; the decoders walk the frame once, in the same field order, with a
 * Reader that checks the remaining length before it takes bytes. A change to a builder therefore
 * needs the same change in its decoder. After a false result the output may be partly filled and
 * is not to be used.
 */
#include "platform/msglink/directory_wire.h"

#include "platform/msglink/nuvra.h"
#include "platform/os/utf8.h"

namespace msglink {
namespace {

void put16(Bytes& b, u16 v) {
    b.push_back(u8(v));
    b.push_back(u8(v >> 8));
}
void put32(Bytes& b, u32 v) {
    for (int i = 0; i < 4; ++i) b.push_back(u8(v >> (8 * i)));
}
// The string "abc" becomes 03 00 61 62 63.
bool putString(Bytes& b, const std::string& s) {
    if (s.size() > 0xFFFF) return false;
    put16(b, static_cast<u16>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return true;
}
bool putEntry(Bytes& b, const ServiceEntry& e) {
    if (!putString(b, e.instance) || !putString(b, e.type) || !putString(b, e.product) || !putString(b, e.version))
        return false;
    put16(b, e.port);
    return true;
}

// Bounded reader over one frame.
class Reader {
public:
    explicit Reader(const Bytes& b) : p_(b.data()), end_(b.data() + b.size()) {}
    bool u8v(u8& v) {
        if (end_ - p_ < 1) return false;
        v = *p_++;
        return true;
    }
    bool u16v(u16& v) {
        if (end_ - p_ < 2) return false;
        v = u16(p_[0] | p_[1] << 8);
        p_ += 2;
        return true;
    }
    bool u32v(u32& v) {
        if (end_ - p_ < 4) return false;
        // Each byte is widened first: one of 0x80 or more, shifted by 24, would not fit the int it
        // is promoted to.
        v = u32(p_[0]) | u32(p_[1]) << 8 | u32(p_[2]) << 16 | u32(p_[3]) << 24;
        p_ += 4;
        return true;
    }
    bool str(std::string& s) {
        u16 n;
        // When the text is cut short its length has been consumed already, so a Reader is finished
        // after a false.
        if (!u16v(n) || end_ - p_ < n) return false;
        s.assign(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return true;
    }
    bool entry(ServiceEntry& e) {
        return str(e.instance) && str(e.type) && str(e.product) && str(e.version) && u16v(e.port);
    }
    bool atEnd() const { return p_ == end_; }
    size_t left() const { return size_t(end_ - p_); }

private:
    const u8* p_;
    const u8* end_;
};

}  // namespace

bool EncodeAdvertise(const ServiceEntry& e, Bytes& out) {
    out.clear();
    out.push_back(DIR_ADVERTISE);
    return putEntry(out, e);
}

bool EncodeLookup(const std::string& instance, const std::string& type, Bytes& out) {
    out.clear();
    out.push_back(DIR_LOOKUP);
    return putString(out, instance) && putString(out, type);
}

void EncodeList(Bytes& out) { out.assign(1, DIR_LIST); }

bool EncodeReply(const DirectoryReply& r, Bytes& out) {
    out.clear();
    out.push_back(u8(r.op | DIR_REPLY));
    // A failure keeps its bit pattern through the casts here and in DecodeReply: E_INVALIDARG,
    // 0x80070057, goes out as 57 00 07 80.
    put32(out, static_cast<u32>(r.result));
    // Sent on failure too, as DecodeReply expects the same fields whatever the result is.
    if (r.op == DIR_LOOKUP) put16(out, r.port);
    if (r.op == DIR_LIST) {
        put32(out, static_cast<u32>(r.entries.size()));
        for (const auto& e : r.entries)
            if (!putEntry(out, e)) return false;
    }
    return true;
}

bool DecodeRequest(const Bytes& frame, DirectoryRequest& out) {
    Reader r(frame);
    out = DirectoryRequest{};
    if (!r.u8v(out.op)) return false;
    switch (out.op) {
        case DIR_ADVERTISE:
            if (!r.entry(out.entry)) return false;
            break;
        case DIR_LOOKUP:
            if (!r.str(out.entry.instance) || !r.str(out.entry.type)) return false;
            break;
        case DIR_LIST:
            break;
        default:
            return false;
    }
    return r.atEnd();
}

bool DecodeReply(const Bytes& frame, DirectoryReply& out) {
    Reader r(frame);
    out = DirectoryReply{};
    u8 op;
    u32 result;
    if (!r.u8v(op) || !(op & DIR_REPLY) || !r.u32v(result)) return false;
    out.op = u8(op & ~DIR_REPLY);
    out.result = static_cast<HRESULT>(result);
    switch (out.op) {
        case DIR_ADVERTISE:
            break;
        case DIR_LOOKUP:
            if (!r.u16v(out.port)) return false;
            break;
        case DIR_LIST: {
            u32 count;
            if (!r.u32v(count)) return false;
            // Each entry takes at least 10 bytes: a claimed count cannot outgrow the frame.
            if (count > r.left() / 10) return false;
            // Ten is four empty strings of two length bytes each plus the port: with 25 bytes left
            // a count of 2 passes, and 3 is refused before this line allocates.
            out.entries.resize(count);
            for (auto& e : out.entries)
                if (!r.entry(e)) return false;
            break;
        }
        default:
            return false;
    }
    return r.atEnd();
}

bool Utf16ToUtf8(const wchar16* text, std::string& out) {
    out.clear();
    // The null test comes first because a string view must not be built from a null pointer; out
    // is empty in that case.
    return text && wxos::Utf16ToUtf8(std::u16string_view(text), out);
}

}  // namespace msglink
