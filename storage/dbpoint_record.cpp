// The catalogue record of a trace (ctDBPoint with its nested ctLogEntry); the layout is
// given in thread.h. Records are parsed from a buffer of exactly their chunk length, so a
// damaged length or string never reads into the next record or allocates beyond the file.
#include <cstring>

#include "core/packed_string.h"
#include "core/stdio_file.h"
#include "storage/chunk.h"
#include "storage/thread.h"
#include "storage/trace_catalogue.h"

namespace quorlan {

namespace {

// Each bit says whether one field is present. The fields carry no tags of their own, so the
// decoder must test the bits in exactly the order in which the encoder writes the fields.
constexpr u16 P_NAME = 0x001, P_CRC = 0x002, P_KEY = 0x004, P_NEXT_MB = 0x008, P_FLAGS = 0x010, P_LIFESPAN = 0x020,
              P_ATTRIBUTE = 0x040, P_LOG_ENTRY = 0x100, P_MB_INDEX = 0x400;
constexpr u16 L_TIME = 0x01, L_TRUE = 0x02, L_FALSE = 0x04, L_NUMERIC = 0x08, L_NO_VALUE = 0x10;
constexpr u32 DBPOINT_MIN_LENGTH = CHUNK_HEADER_SIZE + 2;
// Presence word, quality byte and auxiliary word. Time and value are not counted because the
// decoder takes them only when their bits are set.
constexpr u32 LOG_ENTRY_MIN_LENGTH = CHUNK_HEADER_SIZE + 2 + 1 + 4;

void put(std::vector<u8>& out, const void* p, size_t n) {
    const u8* b = static_cast<const u8*>(p);
    out.insert(out.end(), b, b + n);
}
void put16(std::vector<u8>& out, u16 v) {
    u8 b[2];
    le::put16(b, v);
    put(out, b, 2);
}
void put32(std::vector<u8>& out, u32 v) {
    u8 b[4];
    le::put32(b, v);
    put(out, b, 4);
}
void put64(std::vector<u8>& out, u64 v) {
    u8 b[8];
    le::put64(b, v);
    put(out, b, 8);
}

// A bounded reader over one record.
struct Cursor {
    const u8* p;
    const u8* end;
    bool take(void* out, size_t n) {
        // Comparing the bytes left, rather than p + n with end, never forms a pointer outside the
        // buffer. A failed take leaves the cursor and the output unchanged.
        if (static_cast<size_t>(end - p) < n) return false;
        std::memcpy(out, p, n);
        p += n;
        return true;
    }
    bool u16_(u16& v) {
        u8 b[2];
        if (!take(b, 2)) return false;
        v = le::get16(b);
        return true;
    }
    bool u32_(u32& v) {
        u8 b[4];
        if (!take(b, 4)) return false;
        v = le::get32(b);
        return true;
    }
    bool u64_(u64& v) {
        u8 b[8];
        if (!take(b, 8)) return false;
        v = le::get64(b);
        return true;
    }
    size_t left() const { return static_cast<size_t>(end - p); }
};

void encodeLogEntry(const LogEntry& e, std::vector<u8>& out) {
    // Kept as an offset, not a pointer, because each append to the vector may move its storage.
    const size_t start = out.size();
    out.resize(start + CHUNK_HEADER_SIZE);
    // The length goes in as 0 and is patched at the end, once the optional fields are written.
    ChunkHeader{CHUNK_MAGIC_NUMBER, ctLogEntry, 0, 0}.encode(&out[start]);
    u16 presence = L_TIME;
    // At most one value bit is set. A type not listed here sets none, and the decoder then leaves
    // the type of its LogEntry as constructed.
    switch (e.type) {
    case LOG_TYPE_TRUE: presence |= L_TRUE; break;
    case LOG_TYPE_FALSE: presence |= L_FALSE; break;
    case LOG_TYPE_NUMERIC:
    // Both numeric types share one bit, so LOG_TYPE_NUMERIC_OLD reads back as LOG_TYPE_NUMERIC.
    case LOG_TYPE_NUMERIC_OLD: presence |= L_NUMERIC; break;
    case LOG_TYPE_NO_VALUE: presence |= L_NO_VALUE; break;
    default: break;
    }
    put16(out, presence);
    out.push_back(e.quality);
    put32(out, e.auxWord);
    put64(out, static_cast<u64>(e.time));
    if (presence & L_NUMERIC) put(out, e.numeric, 8);
    // The length counts from the entry's own header. A numeric entry has 2 + 1 + 4 + 8 + 8 = 23
    // bytes after the header, a true or false entry 15. Only the low 16 bits are stored, and the
    // decoder masks the same way.
    le::put32(&out[start + 8], static_cast<u32>(out.size() - start) & 0xFFFF);
}

// Advances the outer cursor only on success. After a failure e may be partly filled, so the caller
// has to discard it.
bool decodeLogEntry(Cursor& c, LogEntry& e) {
    if (c.left() < LOG_ENTRY_MIN_LENGTH) return false;
    ChunkHeader h = ChunkHeader::decode(c.p);
    if (h.magic != CHUNK_MAGIC_NUMBER || h.tag != ctLogEntry) return false;
    const u32 length = h.length & 0xFFFF;
    if (length < LOG_ENTRY_MIN_LENGTH || length > c.left()) return false;
    // A second cursor ends at the entry's own length, so a field running past the entry fails even
    // when the surrounding record has more bytes.
    Cursor in{c.p + CHUNK_HEADER_SIZE, c.p + length};
    u16 presence;
    if (!in.u16_(presence) || !in.take(&e.quality, 1) || !in.u32_(e.auxWord)) return false;
    if (presence & L_TIME) {
        u64 t;
        if (!in.u64_(t)) return false;
        e.time = static_cast<i64>(t);
        e.hasTime = 1;
    }
    // If several value bits are set, the first match wins: true, false, numeric, then no value.
    if (presence & L_TRUE) {
        e.type = LOG_TYPE_TRUE;
        e.logical = 1;
    } else if (presence & L_FALSE) {
        e.type = LOG_TYPE_FALSE;
        e.logical = 0;
    } else if (presence & L_NUMERIC) {
        e.type = LOG_TYPE_NUMERIC;
        if (!in.take(e.numeric, 8)) return false;
    } else if (presence & L_NO_VALUE) {
        e.type = LOG_TYPE_NO_VALUE;
    }
    // Steps by the declared length, not by the bytes parsed, so extra bytes at the end of an entry
    // are skipped and the next field is still found.
    c.p += length;
    return true;
}

}  // namespace

// Writes the body behind a zeroed header and presence word, collecting the bits on the way. Both
// are filled in last, when the total size and the set of fields are known.
std::vector<u8> Thread::encodeDBPoint() const {
    const DBPoint& d = *point_;
    std::vector<u8> out(CHUNK_HEADER_SIZE + 2, 0);
    u16 presence = 0;
    if (!d.name.empty()) {
        PackedString name(d.name.c_str());
        // A name that packs to null is left out with its bit clear, so it reads back as an empty
        // name.
        if (!name.isNull()) {
            put(out, name.block(), name.byteSize());
            presence |= P_NAME;
        }
    }
    if (d.nameCrc != 0) {
        put32(out, d.nameCrc);
        presence |= P_CRC;
    }
    put32(out, d.key);
    put32(out, d.nextMetablockKey);
    put16(out, d.flags);
    presence |= P_KEY | P_NEXT_MB | P_FLAGS;
    // The flag decides, not the value: a lifespan held while its flag is clear is not saved. The
    // attribute below follows the same rule.
    if (d.flags & DBPOINT_FLAG_LIFESPAN) {
        put64(out, d.lifespan);
        presence |= P_LIFESPAN;
    }
    if (d.flags & DBPOINT_FLAG_ATTRIBUTE) {
        put64(out, d.attribute);
        presence |= P_ATTRIBUTE;
    }
    if (d.lastValue) {
        encodeLogEntry(*d.lastValue, out);
        presence |= P_LOG_ENTRY;
    }
    // The index comes from the thread's live byKey_ map, not from the point's metablockIndex. It
    // is written even when empty, as a count of 0.
    put32(out, static_cast<u32>(byKey_.size()));
    for (const auto& [key, m] : byKey_) {
        put32(out, key);
        u8 id[METABLOCK_IDENTITY_SIZE];
        m->identity().encode(id);
        put(out, id, sizeof id);
    }
    presence |= P_MB_INDEX;
    ChunkHeader{CHUNK_MAGIC_NUMBER, ctDBPoint, static_cast<u32>(out.size()), 0}.encode(out.data());
    le::put16(&out[CHUNK_HEADER_SIZE], presence);
    return out;
}

bool Thread::serializeDBPoint(StdioFile& file) const {
    std::vector<u8> bytes = encodeDBPoint();
    return file.writeBytes(bytes.data(), static_cast<u32>(bytes.size()));
}

// Needs length readable bytes at p, header included, but does not check magic or tag;
// deserializeDBPoint has done that. A field that does not fit makes the whole result null. tdb may
// be null.
std::unique_ptr<DBPoint> Thread::decodeDBPoint(const u8* p, u32 length, TraceCatalogue* tdb) {
    if (length < DBPOINT_MIN_LENGTH) return nullptr;
    Cursor c{p + CHUNK_HEADER_SIZE, p + length};
    auto d = std::make_unique<DBPoint>();
    u16 presence;
    if (!c.u16_(presence)) return nullptr;
    if (presence & P_NAME) {
        if (c.left() == 0) return nullptr;
        const u32 header = PackedString::headerSize(c.p);
        // The string's size header must be known to fit before byteSizeOf is asked for the total
        // size.
        if (header == 0 || header > c.left()) return nullptr;
        const u32 size = PackedString::byteSizeOf(c.p);
        if (size <= header || size > c.left()) return nullptr;
        auto block = std::make_unique<u8[]>(size);
        std::memcpy(block.get(), c.p, size);
        c.p += size;
        PackedString name;
        name.attach(std::move(block));
        // A name that cannot be converted stays empty, and the rest of the record is still loaded.
        if (auto wide = name.toWide()) d->name = wide.get();
    }
    if ((presence & P_CRC) && !c.u32_(d->nameCrc)) return nullptr;
    if ((presence & P_KEY) && !c.u32_(d->key)) return nullptr;
    if ((presence & P_NEXT_MB) && !c.u32_(d->nextMetablockKey)) return nullptr;
    if ((presence & P_FLAGS) && !c.u16_(d->flags)) return nullptr;
    if ((presence & P_LIFESPAN) && !c.u64_(d->lifespan)) return nullptr;
    if ((presence & P_ATTRIBUTE) && !c.u64_(d->attribute)) return nullptr;
    if (presence & P_LOG_ENTRY) {
        auto e = std::make_unique<LogEntry>();
        if (!decodeLogEntry(c, *e)) return nullptr;
        d->lastValue = std::move(e);
    }
    if (presence & P_MB_INDEX) {
        u32 n;
        if (!c.u32_(n)) return nullptr;
        // Bounds the count before the loop, using the shorter identity form so that records with
        // either form pass. With no bytes left only n = 0 is accepted. Dividing avoids the
        // overflow that multiplying n could cause.
        if (n > c.left() / (4 + METABLOCK_IDENTITY_SIZE_NO_COUNTER)) return nullptr;
        auto index = std::make_unique<MetablockIndex>();
        bool markDirty = false;
        for (u32 i = 0; i < n; ++i) {
            u32 key;
            if (!c.u32_(key)) return nullptr;
            MetablockIdentity id;
            bool withoutCounter = false;
            // Identities come with or without a counter, so the decoder reports how many bytes it
            // used; 0 means it failed.
            const u32 used = id.decode(c.p, static_cast<u32>(c.left()), withoutCounter);
            if (used == 0) return nullptr;
            c.p += used;
            markDirty = markDirty || withoutCounter;
            (*index)[key] = id;  // a later entry under the same key replaces an earlier one
        }
        // Reached only after every entry has parsed, so a record rejected inside the index does
        // not mark the catalogue.
        if (markDirty && tdb) tdb->markCatalogueDirty();
        d->metablockIndex = std::move(index);
    }
    return d;
}

// On a null result the file position tells the caller what happened: back at start means the
// record could not be passed, while start + length means only this record was lost.
std::unique_ptr<DBPoint> Thread::deserializeDBPoint(StdioFile& file, TraceCatalogue* tdb) {
    const i32 start = file.tell();
    if (start < 0) return nullptr;
    u8 frame[CHUNK_HEADER_SIZE];
    if (!file.readBytes(frame, sizeof frame)) {
        file.seek(start);
        return nullptr;
    }
    ChunkHeader h = ChunkHeader::decode(frame);
    i32 end = -1;
    // If seeking fails, end stays -1 and the test below refuses the record. With start 100 and end
    // 160, a length of 61 is refused because it would pass the end.
    if (file.seekEnd()) end = file.tell();
    // A length that lies inside the file is enough to pass the record: a damaged magic or
    // tag then loses this record only, and the next one is read from start + length.
    const bool passable = end >= start && h.length >= CHUNK_HEADER_SIZE && h.length <= static_cast<u32>(end - start);
    if (!passable) {
        file.seek(start);
        return nullptr;
    }
    if (h.magic != CHUNK_MAGIC_NUMBER || h.tag != ctDBPoint || h.length < DBPOINT_MIN_LENGTH) {
        file.seek(start + static_cast<i32>(h.length));
        return nullptr;
    }
    // The length is already known to lie within the file, which limits this allocation.
    std::vector<u8> bytes(h.length);
    std::memcpy(bytes.data(), frame, sizeof frame);
    // The search for the end moved the file position, so it must return to just behind the header.
    if (!file.seek(start + static_cast<i32>(sizeof frame)) ||
        !file.readBytes(bytes.data() + sizeof frame, h.length - static_cast<u32>(sizeof frame))) {
        file.seek(start);
        return nullptr;
    }
    // Moves to the next record before decoding, so a body that fails to decode does not stop the
    // caller from going on.
    file.seek(start + static_cast<i32>(h.length));
    return decodeDBPoint(bytes.data(), h.length, tdb);
}

}  // namespace quorlan
