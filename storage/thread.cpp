/*
 * Keeps the metablocks of one trace and decides which of them its writer fills. Metablocks live in
 * owned_, with byKey_ and byGuid_ as lookups into it, while a newly started one waits in
 * heldApart_, outside all three, until addMetablock enters it. current_ only points at one of
 * these, so it must be redirected or cleared whenever its target goes away. The newest key is
 * nextMetablockKey - 1, and loading, page insertion and setCurrentMetablock all tie the current
 * metablock to it. The remaining methods pass trace settings and the last value in and out, and
 * encode or read the index form.
 */
#include "storage/thread.h"

#include <algorithm>
#include <cstring>

#include "core/stdio_file.h"
#include "platform/os/nocase.h"
#include "storage/chunk.h"
#include "storage/index_check.h"
#include "storage/page_manager.h"
#include "storage/trace_catalogue.h"

namespace quorlan {

namespace {
// Keys are never 0: 0 marks a free slot in a page header.
u32 nextKeyAfter(u32 key) { return key + 1 == 0 ? 1 : key + 1; }
}  // namespace

// 5 gives 6, and 0xFFFFFFFF wraps to 0 and so gives 1.
Thread::Thread(TraceCatalogue* tdb, PageManager* pageManager, std::unique_ptr<DBPoint> point)
    : tdb_(tdb), pageManager_(pageManager), point_(std::move(point)) {}

Thread::~Thread() = default;

// A counter still at 1 means no key was handed out yet, so creating starts metablock 1 held apart
// and moves the counter to 2. Otherwise the metablock under the newest key is taken up; current_
// may then be null, and the result is still true.
bool Thread::open(bool create) {
    if (create && point_->nextMetablockKey == 1) {
        MetablockIdentity identity;
        identity.assign(newGuid(), 0, 0);
        heldApart_ = std::make_unique<Metablock>(pageManager_, 1, identity);
        point_->nextMetablockKey = 2;
        current_ = heldApart_.get();
        isNew_ = true;
        // current_ and isNew_ are set first, because newPage is given this thread and may look at
        // them.
        current_->newPage(*this);
        return true;
    }
    current_ = findMetablock(point_->nextMetablockKey - 1);
    return true;
}

// Changes the record only; a rename that the catalogue must agree to goes through setInfo.
void Thread::setName(const std::u16string& name) { point_->name = name; }

// On entry info.flags says what is asked for, on return what was filled in. A bit not handled
// here, such as DISKUSAGE, comes back cleared.
void Thread::getInfo(TraceInfo& info) const {
    const u32 asked = info.flags;
    info.flags = 0;
    if (asked & TraceInfo::FIRSTTIME) {
        info.firstTime = firstTime();
        info.flags |= TraceInfo::FIRSTTIME;
    }
    if (asked & TraceInfo::LASTTIME) {
        info.lastTime = lastTime();
        info.flags |= TraceInfo::LASTTIME;
    }
    if (asked & TraceInfo::ATTRIBUTE) {
        info.attribute = point_->attribute;
        info.flags |= TraceInfo::ATTRIBUTE;
    }
    if (asked & TraceInfo::LIFESPAN) {
        info.lifespan = point_->lifespan;
        info.flags |= TraceInfo::LIFESPAN;
    }
    if (asked & TraceInfo::TRACEKEY) {
        info.traceKey = point_->key;
        info.flags |= TraceInfo::TRACEKEY;
    }
    if (asked & TraceInfo::NAME) {
        info.name = point_->name;
        info.flags |= TraceInfo::NAME;
    }
}

HRESULT Thread::setInfo(const TraceInfo& info) {
    // A name that nocase::compare finds equal is left as stored. The rename comes first, so a
    // refusal returns before the attribute or lifespan is touched; without a catalogue a new name
    // is refused.
    if ((info.flags & TraceInfo::NAME) && nocase::compare(info.name.c_str(), point_->name.c_str()) != 0) {
        if (!tdb_ || !tdb_->renameThread(*this, info.name.c_str())) return QUORLAN_E_RENAME_REFUSED;
        point_->name = info.name;
    }
    if (info.flags & TraceInfo::ATTRIBUTE) {
        point_->attribute = info.attribute;
        point_->flags |= DBPOINT_FLAG_ATTRIBUTE;
    }
    if (info.flags & TraceInfo::LIFESPAN) {
        point_->lifespan = info.lifespan;
        point_->flags |= DBPOINT_FLAG_LIFESPAN;
        if (tdb_) tdb_->lifespanSet(*this);
    }
    return S_OK;
}

// Sorts a fresh list of pointers on each call. A metablock held apart is not in it, so the times,
// the page clean-up and the index form built from this list leave it out too.
std::vector<Metablock*> Thread::metablocks() const {
    std::vector<Metablock*> out;
    out.reserve(owned_.size());
    for (const auto& m : owned_) out.push_back(m.get());
    std::sort(out.begin(), out.end(), MetablockLess);
    return out;
}

i64 Thread::firstTime() const {
    auto ordered = metablocks();
    return ordered.empty() ? 0 : ordered.front()->firstTime();
}

// Looks at every metablock, since the one that starts last need not end last: with 10 to 90 and 20
// to 50 the answer is 90. Without metablocks it is 0.
i64 Thread::lastTime() const {
    i64 t = 0;
    for (const auto& m : owned_) t = std::max(t, m->lastTime());
    return t;
}

Metablock* Thread::findMetablock(u32 key) const {
    auto it = byKey_.find(key);
    return it == byKey_.end() ? nullptr : it->second;
}

Metablock* Thread::findMetablockByGuid(const Guid& guid) const {
    auto it = byGuid_.find(guid);
    return it == byGuid_.end() ? nullptr : it->second;
}

// Files a page under the metablock its header names, creating that metablock when it is the first
// page seen of it. With the counter at 5, a page of metablock 7 raises the counter to 8, and 7
// then becomes current because it equals 8 - 1.
void Thread::insertPage(const PageHeader& header, std::unique_ptr<Page> page) {
    const u32 key = header.metablockKey;
    if (key >= point_->nextMetablockKey) {
        // A run known only from its pages: its key is never handed out again, also after
        // the next open, so the catalogue must be rewritten with the raised counter.
        point_->nextMetablockKey = nextKeyAfter(key);
        if (tdb_) tdb_->markCatalogueDirty();
    }
    Metablock* m = findMetablock(key);
    if (!m) {
        m = addMetablock(std::make_unique<Metablock>(pageManager_, header, point_->metablockIndex.get()));
        if (static_cast<u32>(m->key()) == point_->nextMetablockKey - 1) current_ = m;
    }
    m->updateTimes(std::move(page));
}

std::unique_ptr<Page> Thread::removePage(Page* page, Metablock* metablock) {
    return metablock ? metablock->removePage(page) : nullptr;
}

// Goes through the metablocks in order. With force it returns 1 at the first non-zero result;
// without force it repeats each metablock until that gives 0, and returns 0 at the end.
int Thread::deallocateOldPages(i64 now, bool force) {
    const i64 lifespan = static_cast<i64>(point_->lifespan);
    for (Metablock* m : metablocks()) {
        while (m->deallocateOldPages(now, lifespan, force) != 0) {
            if (force) return 1;
        }
    }
    return 0;
}

// Enters the metablock held apart by moving its ownership into owned_; its address stays the same,
// so current_ remains valid. Any other pointer enters nothing and gives the metablock already
// known under that key, or null.
Metablock* Thread::addMetablock(Metablock* heldApart) {
    if (!heldApart || heldApart != heldApart_.get()) return heldApart ? findMetablock(heldApart->key()) : nullptr;
    isNew_ = false;
    return addMetablock(std::move(heldApart_));
}

Metablock* Thread::addMetablock(std::unique_ptr<Metablock> metablock) {
    isNew_ = false;
    const u32 key = static_cast<u32>(metablock->key());
    if (Metablock* existing = findMetablock(key)) {
        // The refused metablock is destroyed on return, so a current_ pointing at it must move to
        // the existing one first.
        if (current_ == metablock.get()) current_ = existing;
        return existing;
    }
    Metablock* m = metablock.get();
    owned_.push_back(std::move(metablock));
    byKey_.emplace(key, m);
    // emplace keeps an earlier entry: a second metablock with the same GUID is owned and found by
    // key, but the GUID lookup still gives the first.
    byGuid_.emplace(m->identity().guid, m);
    return m;
}

// Hands ownership to the caller, or gives null for a metablock this trace does not hold. current_
// is cleared when it pointed there, so it cannot outlive the target.
std::unique_ptr<Metablock> Thread::removeMetablock(Metablock* metablock) {
    if (!metablock) return nullptr;
    if (metablock == heldApart_.get()) {
        if (current_ == metablock) current_ = nullptr;
        isNew_ = false;
        return std::move(heldApart_);
    }
    auto it = std::find_if(owned_.begin(), owned_.end(), [&](const auto& m) { return m.get() == metablock; });
    if (it == owned_.end()) return nullptr;
    std::unique_ptr<Metablock> out = std::move(*it);
    owned_.erase(it);
    // Both maps are searched by pointer rather than by key, so each entry for this metablock goes,
    // whatever key it stands under.
    for (auto k = byKey_.begin(); k != byKey_.end();) k = k->second == metablock ? byKey_.erase(k) : std::next(k);
    for (auto g = byGuid_.begin(); g != byGuid_.end();) g = g->second == metablock ? byGuid_.erase(g) : std::next(g);
    if (current_ == metablock) current_ = nullptr;
    return out;
}

// A metablock held apart that a new run replaces: its pages join the containers; an
// unwritten first page goes back to the free slots.
void Thread::retireHeldApart() {
    if (!heldApart_) return;
    if (!heldApart_->pages().empty()) {
        addMetablock(std::move(heldApart_));
        return;
    }
    // The page must be given back while the metablock still exists. After the reset current_ may
    // point at the deleted object until newMetablock sets it again.
    if (heldApart_->newPagePending() && heldApart_->currentPage()) heldApart_->freePage(heldApart_->currentPage());
    heldApart_.reset();
}

// Starts a metablock held apart and makes it current. With the counter at 4 and metablocks 4 and 5
// present, the key is 6 and the counter becomes 7.
u32 Thread::newMetablock(const MetablockIdentity& identity) {
    // Must precede the key search: retiring may enter the old metablock into byKey_, where the
    // loop below sees its key.
    retireHeldApart();
    u32 key = point_->nextMetablockKey == 0 ? 1 : point_->nextMetablockKey;
    // Never the key of a run the trace already has, whatever the counter says.
    while (findMetablock(key)) key = nextKeyAfter(key);
    point_->nextMetablockKey = nextKeyAfter(key);
    heldApart_ = std::make_unique<Metablock>(pageManager_, static_cast<i32>(key), identity);
    current_ = heldApart_.get();
    isNew_ = true;
    return key;
}

// The metablock held apart is not in owned_ and needs its own call.
void Thread::freePendingPages() {
    if (heldApart_) heldApart_->freePendingPage();
    for (const auto& m : owned_) m->freePendingPage();
}

CurrentMetablock Thread::currentMetablock() const {
    return CurrentMetablock{current_, point_->nextMetablockKey - 1, static_cast<u8>(isNew_ ? 1 : 0)};
}

// Gives target the newest key k and hands its old key to the metablock that held k. With the
// counter at 6, a target under key 3 and another under 5, the target becomes 5 and the other 3.
// Ownership and byGuid_ are unchanged.
void Thread::setCurrentMetablock(const CurrentMetablock& target) {
    Metablock* m = target.current;
    if (!m) return;
    const u32 k = point_->nextMetablockKey - 1;
    Metablock* other = findMetablock(k);
    if (other == m) other = nullptr;
    if (!target.isNew) {
        auto it = byKey_.find(target.key);
        // Erases the old entry only if it belongs to the target, so another metablock under that
        // key keeps its place.
        if (it != byKey_.end() && it->second == m) byKey_.erase(it);
    }
    if (other) {
        byKey_.erase(k);
        other->setKey(static_cast<i32>(target.key));
        byKey_[target.key] = other;
    }
    // A new target is not entered in byKey_ here; that happens when addMetablock takes it in.
    if (!target.isNew) byKey_[k] = m;
    m->setKey(static_cast<i32>(k));
    current_ = m;
    isNew_ = target.isNew != 0;
    if (tdb_) tdb_->markCatalogueDirty();
}

// numeric is read only for kind 1. Value bytes of an earlier kind stay in the entry, which does no
// harm because getLogEntry goes by type.
void Thread::setLogEntry(int kind, u8 quality, i64 time, u32 auxWord, u8 logical, const u8 numeric[8]) {
    if (!point_->lastValue) point_->lastValue = std::make_unique<LogEntry>();
    LogEntry& e = *point_->lastValue;
    e.time = time;
    e.quality = quality;
    e.auxWord = auxWord;
    if (kind == 0) {
        e.type = logical ? LOG_TYPE_TRUE : LOG_TYPE_FALSE;
        e.logical = logical;
    } else if (kind == 1) {
        e.type = LOG_TYPE_NUMERIC;
        std::memcpy(e.numeric, numeric, 8);
    } else {
        e.type = LOG_TYPE_NO_VALUE;
    }
}

// Bit 0x200 reports that a last value was delivered, with 0x400 for numeric, 0x800 for logical and
// 0x1000 for no value. Without an entry only 0x200 is cleared and the other fields stay as they
// were.
void Thread::getLogEntry(InitialPageInfo& info) {
    info.flags &= ~0x200u;
    if (!point_->lastValue) return;
    info.flags &= ~(0x400u | 0x800u | 0x1000u);
    const LogEntry& e = *point_->lastValue;
    info.quality = e.quality;
    info.time = e.time;
    info.auxWord = e.auxWord;
    switch (e.type) {
    case LOG_TYPE_TRUE:
    case LOG_TYPE_FALSE:
        info.logical = e.type == LOG_TYPE_TRUE ? 1 : 0;
        info.flags |= 0x800;
        break;
    case LOG_TYPE_NUMERIC:
    case LOG_TYPE_NUMERIC_OLD:
        std::memcpy(info.numeric, e.numeric, 8);
        info.flags |= 0x400;
        break;
    case LOG_TYPE_NO_VALUE:
        info.flags |= 0x1000;
        break;
    default:
        // An unknown type drops the entry. Quality, time and auxWord are already overwritten by
        // then, so callers must go by 0x200, which stays clear.
        point_->lastValue.reset();
        return;
    }
    info.flags |= 0x200;
}

// Appends to out. The metablock count leaves out the one held apart, matching the list written
// after it.
void Thread::encodeIndexForm(std::vector<u8>& out) const {
    size_t at = out.size();
    out.resize(at + 8);
    le::put32(&out[at], point_->key);
    le::put32(&out[at + 4], static_cast<u32>(owned_.size()));
    for (Metablock* m : metablocks()) m->encodeIndexForm(out);
}

bool Thread::serialize(StdioFile& file) const {
    std::vector<u8> bytes;
    encodeIndexForm(bytes);
    return file.writeBytes(bytes.data(), static_cast<u32>(bytes.size()));
}

// Expects the trace key and count to have been read already. On false, metablocks entered before
// the failure remain in the thread.
bool Thread::deserialize(u32 count, StdioFile& file) {
    for (u32 i = 0; i < count; ++i) {
        u8 b[METABLOCK_HEADER_SIZE];
        if (!file.readBytes(b, sizeof b)) return false;
        MetablockHeader h = MetablockHeader::decode(b);
        auto m = std::make_unique<Metablock>(pageManager_, h, point_->metablockIndex.get());
        if (!m->deserialize(h, file)) return false;
        // A metablock without pages is destroyed at the end of this round and is not entered.
        if (!m->isEmpty()) addMetablock(std::move(m));
    }
    // The writer's run is the one under nextMetablockKey - 1, as after a rebuild from the
    // page files. A newest run without pages is not in the index; the writer then starts a
    // new run rather than continuing an older one.
    current_ = findMetablock(point_->nextMetablockKey - 1);
    return true;
}

bool Thread::decodeIndexForm(u32 count, const u8*& p, const u8* end) {
    for (u32 i = 0; i < count; ++i) {
        if (end - p < static_cast<ptrdiff_t>(METABLOCK_HEADER_SIZE)) return false;
        MetablockHeader h = MetablockHeader::decode(p);
        p += METABLOCK_HEADER_SIZE;
        // The negative test comes before the cast, and the product is taken in 64 bits so it
        // cannot wrap. Only then may the records at p be compared with their slots.
        if (h.pageCount < 0 || static_cast<u64>(h.pageCount) * PAGE_RECORD_SIZE > static_cast<u64>(end - p))
            return false;
        if (!indexRecordsMatchSlots(*pageManager_, point_->key, h.metablockKey, p, static_cast<size_t>(h.pageCount)))
            return false;
        auto m = std::make_unique<Metablock>(pageManager_, h, point_->metablockIndex.get());
        if (!m->decodeIndexForm(h, p, static_cast<size_t>(end - p))) return false;
        // Moves past the records of this metablock, so p stands at the next header, or after the
        // trace once the loop ends.
        p += static_cast<size_t>(h.pageCount) * PAGE_RECORD_SIZE;
        if (!m->isEmpty()) addMetablock(std::move(m));
    }
    // The writer's run is the one under nextMetablockKey - 1, as after a rebuild from the
    // page files. A newest run without pages is not in the index; the writer then starts a
    // new run rather than continuing an older one.
    current_ = findMetablock(point_->nextMetablockKey - 1);
    return true;
}

}  // namespace quorlan
