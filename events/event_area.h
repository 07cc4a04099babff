// EventArea: one node of the area tree of the alarms-and-events store, with its counters.
//
// "areas.dat" (little-endian, no chunk frame) holds the tree and the priority counters:
//
//   root record, only when the root's registration count is not 0:
//     u32 0xACE0BEEF | u32 registrations | u32 activeOwn | u32 unackedOwn
//     | u32 activeBelow | u32 unackedBelow | u8 own | u8 inherited | u32 childCount | children
//   child record: PackedString block of the last path segment in place of the magic,
//     then the same fields; only children with registrations are written
//   priority block: u32 0xBEE0FEE0 | 20 x u32 (active alarms of priority bands 1..10,
//     then unacknowledged alarms of bands 1..10)
//
// A store without registered areas writes the 84-byte priority block alone. Area paths are
// backslash-separated; empty segments are dropped, so "\A\B", "A\B" and "A\\B" name one
// area, and segments compare ignoring case. The depth and the segment length are capped,
// so neither a client's path nor a damaged file can nest the tree without bound.
//
// Each area serves the real-time members "active" (active own + below), "unacked"
// (unacknowledged own + below), both numbers, and "ack" (logical false; writing true
// acknowledges the area). Every counter change publishes the new value to the points of
// that member, on the way up to the root. All of it runs under the store lock.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "events/rt_point.h"
#include "platform/os/wintypes.h"

constexpr u32 MAGIC_AREA_COOKIE = 0xACE0BEEF;
constexpr u32 MAGIC_PRIOR_COOKIE = 0xBEE0FEE0;
constexpr u32 AREA_MAX_DEPTH = 64;
constexpr u32 AREA_MAX_SEGMENT = 256;  // UTF-16 units

class EventArea : public ParentBase {
public:
    EventArea() = default;  // the root
    EventArea(EventArea* parent, std::u16string fullName);
    virtual ~EventArea();
    EventArea(const EventArea&) = delete;
    EventArea& operator=(const EventArea&) = delete;

    // The area of the path below this one, or null.
    EventArea* FindArea(const wchar16* path);
    // The area of the path, every missing level made; null for an empty path or one past
    // the caps.
    EventArea* FindOrCreateArea(const wchar16* path);
    // Counters, flags and registrations to 0 and every descendant gone, but for the areas
    // that serve points: they stay (counted 0), since their points outlive no area.
    void Reset();

    void AddRegistration();
    void RemoveRegistration();
    void IncrementActive();
    void IncrementUnacked();
    void DecrementActive();
    void DecrementUnacked();

    // Appends the record of this area (nothing when it has no registrations).
    void WriteRecord(std::string& out) const;
    // Reads the root record at pos (pos is left past it); false when the bytes end early
    // or are damaged, keeping what was read.
    bool ReadRecord(const std::string& in, size_t& pos);

    u32 registrations() const { return reg_; }
    u32 activeOwn() const { return activeOwn_; }
    u32 unackedOwn() const { return unackedOwn_; }
    u32 activeBelow() const { return activeBelow_; }
    u32 unackedBelow() const { return unackedBelow_; }
    u32 active() const { return activeOwn_ + activeBelow_; }
    u32 unacked() const { return unackedOwn_ + unackedBelow_; }
    u8 ownFlag() const { return own_; }
    u8 inheritedFlag() const { return inherited_; }
    const std::u16string& fullName() const { return fullName_; }
    const std::map<std::u16string, std::unique_ptr<EventArea>>& children() const { return children_; }

    // ParentBase: the members "active", "unacked" and "ack".
    bool AddRTPoint(RTPoint* point, const wchar16* member) override;
    void InitializeAccess(RTPoint* point) override;
    void InitializeValue(RTPoint* point) override;
    bool IsWritablePoint(RTPoint* point) override;
    void RemoveRTPoint(RTPoint* point) override;
    const std::u16string* GetAreaName() override { return &fullName_; }
    // Pushes the current values of this area and its descendants to their points.
    void PublishAll();
    size_t pointCount() const { return activePoints_.size() + unackedPoints_.size() + ackPoints_.size(); }

private:
    EventArea* child(const std::u16string& segment, bool create);
    void writeFields(std::string& out) const;
    bool readFields(const std::string& in, size_t& pos);
    bool readChildren(const std::string& in, size_t& pos, u32 depth);
    u32 depth() const;
    bool servesPoints() const;
    void publishActive();
    void publishUnacked();

    u32 reg_ = 0;
    u8 own_ = 0;
    u8 inherited_ = 0;
    u32 activeOwn_ = 0;
    u32 unackedOwn_ = 0;
    u32 activeBelow_ = 0;
    u32 unackedBelow_ = 0;
    std::u16string fullName_;
    EventArea* parent_ = nullptr;
    // Keyed by the segment folded to lower case.
    std::map<std::u16string, std::unique_ptr<EventArea>> children_;
    std::set<RTPoint*> activePoints_, unackedPoints_, ackPoints_;  // not owned
};

// RTPoint::PushValue on every point of the set.
void PushValueToPoints(const std::set<RTPoint*>& points, const VarData& value);

// The segments of an area path; false when a segment or the depth is past the caps.
bool SplitAreaPath(const wchar16* path, std::vector<std::u16string>& segments);
