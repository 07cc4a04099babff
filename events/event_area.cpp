/*
 * Keeps a tree of areas whose counters roll up: a change in one area alters its own count and the
 * below counts of its ancestors, and pushes the new sums to the points attached on the way. Paths
 * are split into segments and walked or created level by level through child. WriteRecord and
 * ReadRecord turn the tree into bytes and back by recursion, each child nested inside its parent's
 * record. Parents own their children, but points are only borrowed, so a point must be taken out
 * with RemoveRTPoint before it is destroyed.
 */
#include "events/event_area.h"

#include <cstring>
#include <vector>

#include "core/little_endian.h"
#include "core/packed_string.h"
#include "core/vardata.h"
#include "platform/os/nocase.h"

namespace {

// Only A to Z are folded, so segments that differ in the case of any other letter stay separate
// areas.
std::u16string fold(const std::u16string& s) {
    std::u16string out = s;
    for (char16_t& c : out)
        if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
    return out;
}

void put32(std::string& out, u32 v) {
    char b[4];
    StoreLE<u32>(b, v);
    out.append(b, 4);
}

bool sameText(const wchar16* a, const char16_t* b) { return a && nocase::equal(a, b); }

bool get32(const std::string& in, size_t& pos, u32& v) {
    if (in.size() < pos + 4) return false;
    v = LoadLE<u32>(in.data() + pos);
    pos += 4;
    return true;
}

}  // namespace

bool SplitAreaPath(const wchar16* path, std::vector<std::u16string>& segments) {
    segments.clear();
    if (!path) return false;
    std::u16string cur;
    for (const wchar16* p = path;; ++p) {
        // The terminating zero counts as a separator too, so the last segment is stored by the
        // same branch as the others. "\A\\B" gives A and B; "\\" gives nothing, and the result is
        // then false.
        if (*p == u'\\' || *p == 0) {
            if (!cur.empty()) {
                // On this failure segments keeps what was collected so far, so callers must look
                // at the result first.
                if (cur.size() > AREA_MAX_SEGMENT || segments.size() >= AREA_MAX_DEPTH) return false;
                segments.push_back(std::move(cur));
                cur.clear();
            }
            if (*p == 0) break;
        } else {
            cur.push_back(*p);
        }
    }
    return !segments.empty();
}

// The inherited flag is worked out once, from the parent's flags at creation; a later change of
// the parent does not reach areas that already exist.
EventArea::EventArea(EventArea* parent, std::u16string fullName)
    : inherited_(parent && (parent->own_ || parent->inherited_) ? 1 : 0),
      fullName_(std::move(fullName)),
      parent_(parent) {}

EventArea::~EventArea() = default;

void PushValueToPoints(const std::set<RTPoint*>& points, const VarData& value) {
    for (RTPoint* p : points) p->PushValue(value);
}

void EventArea::publishActive() {
    if (!activePoints_.empty()) PushValueToPoints(activePoints_, VarData(double(active())));
}

void EventArea::publishUnacked() {
    if (!unackedPoints_.empty()) PushValueToPoints(unackedPoints_, VarData(double(unacked())));
}

void EventArea::PublishAll() {
    publishActive();
    publishUnacked();
    for (auto& [key, c] : children_) c->PublishAll();
}

// Looks through the whole subtree: an area without points must still stay when a descendant has
// some, because destroying it would destroy that descendant.
bool EventArea::servesPoints() const {
    if (pointCount()) return true;
    for (const auto& [key, c] : children_)
        if (c->servesPoints()) return true;
    return false;
}

// Returns false for a null or unknown member, and the point is then not recorded. Adding a point
// twice to one member has no further effect, since the members are sets.
bool EventArea::AddRTPoint(RTPoint* point, const wchar16* member) {
    if (sameText(member, u"active")) activePoints_.insert(point);
    else if (sameText(member, u"unacked")) unackedPoints_.insert(point);
    else if (sameText(member, u"ack")) ackPoints_.insert(point);
    else return false;
    return true;
}

void EventArea::InitializeAccess(RTPoint* point) {
    u8 record[RT_ACCESS_SIZE];
    MakeAccessRecord(ackPoints_.count(point) ? RT_ACCESS_READ_WRITE : RT_ACCESS_READ, record);
    point->PushInfo(record);
}

void EventArea::InitializeValue(RTPoint* point) {
    if (activePoints_.count(point)) {
        point->PushValue(VarData(double(active())));
    } else if (unackedPoints_.count(point)) {
        point->PushValue(VarData(double(unacked())));
    } else if (ackPoints_.count(point)) {
        VarData no;
        no.SetBool(false);
        point->PushValue(no);
    }
}

bool EventArea::IsWritablePoint(RTPoint* point) { return ackPoints_.count(point) != 0; }

// The member is not passed in, so all three sets are tried; erasing a point that is absent does
// nothing.
void EventArea::RemoveRTPoint(RTPoint* point) {
    activePoints_.erase(point);
    unackedPoints_.erase(point);
    ackPoints_.erase(point);
}

u32 EventArea::depth() const {
    u32 d = 0;
    for (const EventArea* a = parent_; a; a = a->parent_) ++d;
    return d;
}

// The key is folded but fullName_ keeps the spelling of whoever created the area first. The root's
// name is empty, so its child A is named "\A", and B below that "\A\B".
EventArea* EventArea::child(const std::u16string& segment, bool create) {
    const std::u16string key = fold(segment);
    auto it = children_.find(key);
    if (it != children_.end()) return it->second.get();
    if (!create) return nullptr;
    auto made = std::make_unique<EventArea>(this, fullName_ + u"\\" + segment);
    EventArea* p = made.get();
    children_.emplace(key, std::move(made));
    return p;
}

EventArea* EventArea::FindArea(const wchar16* path) {
    std::vector<std::u16string> segs;
    if (!SplitAreaPath(path, segs)) return nullptr;
    EventArea* a = this;
    for (const auto& s : segs)
        if (!(a = a->child(s, false))) return nullptr;
    return a;
}

EventArea* EventArea::FindOrCreateArea(const wchar16* path) {
    std::vector<std::u16string> segs;
    // The cap is checked against the whole path before anything is made, so a refused path leaves
    // no half-built branch. From an area at depth 60, five more segments would give 65, above 64,
    // and yield null.
    if (!SplitAreaPath(path, segs) || depth() + segs.size() > AREA_MAX_DEPTH) return nullptr;
    EventArea* a = this;
    for (const auto& s : segs) a = a->child(s, true);
    return a;
}

// Erasing a child destroys its whole subtree, so pointers obtained earlier from FindArea may no
// longer be valid. Nothing is published here; points of the areas that stay see the zeros only
// after PublishAll or the next counter change.
void EventArea::Reset() {
    for (auto it = children_.begin(); it != children_.end();) {
        if (it->second->servesPoints()) {
            it->second->Reset();
            ++it;
        } else {
            it = children_.erase(it);
        }
    }
    reg_ = activeOwn_ = unackedOwn_ = activeBelow_ = unackedBelow_ = 0;
    own_ = inherited_ = 0;
}

// The registration is counted in the area and in each ancestor up to the root, so a count of 0
// marks a subtree that writeFields can leave out.
void EventArea::AddRegistration() {
    for (EventArea* a = this; a; a = a->parent_) ++a->reg_;
}

void EventArea::RemoveRegistration() {
    for (EventArea* a = this; a; a = a->parent_)
        if (a->reg_) --a->reg_;
}

// An alarm in "\A\B" adds 1 to activeOwn_ of B and to activeBelow_ of A and of the root. Each
// level publishes right after its own change, so its points get the new sum.
void EventArea::IncrementActive() {
    ++activeOwn_;
    publishActive();
    for (EventArea* a = parent_; a; a = a->parent_) {
        ++a->activeBelow_;
        a->publishActive();
    }
}

void EventArea::IncrementUnacked() {
    ++unackedOwn_;
    publishUnacked();
    for (EventArea* a = parent_; a; a = a->parent_) {
        ++a->unackedBelow_;
        a->publishUnacked();
    }
}

// Does nothing when the area has no active alarm of its own. The climb ends at the first ancestor
// whose below count is already 0, so that no unsigned counter wraps round.
void EventArea::DecrementActive() {
    if (activeOwn_ == 0) return;
    --activeOwn_;
    publishActive();
    for (EventArea* a = parent_; a && a->activeBelow_ > 0; a = a->parent_) {
        --a->activeBelow_;
        a->publishActive();
    }
}

void EventArea::DecrementUnacked() {
    if (unackedOwn_ == 0) return;
    --unackedOwn_;
    publishUnacked();
    for (EventArea* a = parent_; a && a->unackedBelow_ > 0; a = a->parent_) {
        --a->unackedBelow_;
        a->publishUnacked();
    }
}

void EventArea::writeFields(std::string& out) const {
    put32(out, reg_);
    put32(out, activeOwn_);
    put32(out, unackedOwn_);
    put32(out, activeBelow_);
    put32(out, unackedBelow_);
    out.push_back(char(own_));
    out.push_back(char(inherited_));
    // The number of children written is known only after the loop, as those without registrations
    // are skipped. A zero holds the place and is overwritten at the end; an offset is kept, not a
    // pointer, because out may reallocate while it grows.
    const size_t countAt = out.size();
    put32(out, 0);
    u32 n = 0;
    for (const auto& [key, c] : children_) {
        if (c->reg_ == 0) continue;
        // Takes the text after the last backslash, which is the segment in its original spelling;
        // the map key would give only the folded form.
        const std::u16string seg = c->fullName_.substr(c->fullName_.rfind(u'\\') + 1);
        PackedString block(seg.c_str());
        out.append(reinterpret_cast<const char*>(block.block()), block.byteSize());
        c->writeFields(out);
        ++n;
    }
    StoreLE<u32>(out.data() + countAt, n);
}

void EventArea::WriteRecord(std::string& out) const {
    if (reg_ == 0) return;
    put32(out, MAGIC_AREA_COOKIE);
    writeFields(out);
}

bool EventArea::readFields(const std::string& in, size_t& pos) {
    // Five u32 counters and two flag bytes make 22. They are checked together, so a short record
    // changes neither the fields nor pos.
    if (in.size() < pos + 22) return false;
    const char* p = in.data() + pos;
    reg_ = LoadLE<u32>(p);
    activeOwn_ = LoadLE<u32>(p + 4);
    unackedOwn_ = LoadLE<u32>(p + 8);
    activeBelow_ = LoadLE<u32>(p + 12);
    unackedBelow_ = LoadLE<u32>(p + 16);
    own_ = u8(p[20]);
    inherited_ = u8(p[21]);
    pos += 22;
    return true;
}

bool EventArea::readChildren(const std::string& in, size_t& pos, u32 depth) {
    u32 n;
    if (!get32(in, pos, n)) return false;
    // Areas may exist before the file is read (kept by their points): a segment that
    // appears twice in one record is what marks it damaged.
    std::set<std::u16string> seen;
    // Nothing is allocated from n itself: a count that is too large fails once the bytes run out.
    for (u32 i = 0; i < n; ++i) {
        if (depth >= AREA_MAX_DEPTH || pos >= in.size()) return false;
        const u8* b = reinterpret_cast<const u8*>(in.data()) + pos;
        const u32 hs = PackedString::headerSize(b);
        // The header must be complete before the block's size is read from it, and the size must
        // fit in the remaining bytes before the copy.
        if (hs == 0 || in.size() - pos < hs) return false;
        const u32 size = PackedString::byteSizeOf(b);
        if (size == 0 || in.size() - pos < size) return false;
        std::unique_ptr<u8[]> copy(new u8[size]);
        std::memcpy(copy.get(), b, size);
        PackedString seg;
        seg.attach(std::move(copy));
        pos += size;
        const std::u16string name = seg.toWString().c_str();
        // A backslash inside a segment would make an area that no path can reach, because
        // SplitAreaPath would cut it in two.
        if (name.empty() || name.size() > AREA_MAX_SEGMENT || name.find(u'\\') != std::u16string::npos) return false;
        if (!seen.insert(fold(name)).second) return false;  // a segment twice: the record is damaged
        // An area kept by its points is reused here, and its counters are overwritten with those
        // of the record.
        EventArea* c = child(name, true);
        if (!c->readFields(in, pos) || !c->readChildren(in, pos, depth + 1)) return false;
    }
    return true;
}

bool EventArea::ReadRecord(const std::string& in, size_t& pos) {
    u32 magic;
    const size_t start = pos;
    if (!get32(in, pos, magic)) return false;
    if (magic != MAGIC_AREA_COOKIE) {
        pos = start;  // a file of the priority block alone
        return true;
    }
    // The 1 is the level of the root's children; readChildren raises it with each nesting.
    return readFields(in, pos) && readChildren(in, pos, 1);
}
