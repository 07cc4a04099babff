// Real-time alarm points: the items of the host application's control environment whose
// names begin with "$Alarm".
//
// A point is attached to one member of a ParentBase target: an area (its members
// "active", "unacked" and "ack") or the store itself (the root statistics "message",
// "priorityNN.active" and "priorityNN.unacked"). The target publishes every change of the
// member's value to its points, and each point forwards it to the host receiver under the
// host's handle of the item.
//
// Points are attached, published to and detached under the store lock; the host receiver
// is called with it held (realtime.h says what a receiver may do then).
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "platform/ctrlhost/realtime.h"
#include "platform/os/wintypes.h"

class EventArea;
class QuorlanEvents;
class RTPoint;
class VarData;

// What serves points: an area, or the store's root statistics. A target outlives the
// points attached to it.
class ParentBase {
public:
    // Attaches the point to the member; false for a member this target does not serve.
    virtual bool AddRTPoint(RTPoint* point, const wchar16* member) = 0;
    // Pushes the point's access record.
    virtual void InitializeAccess(RTPoint* point) = 0;
    // Pushes the member's current value to the point.
    virtual void InitializeValue(RTPoint* point) = 0;
    virtual bool IsWritablePoint(RTPoint* point) = 0;
    // Detaches the point from whichever member holds it.
    virtual void RemoveRTPoint(RTPoint* point) = 0;
    // The area's full name ("" for the root area); null for the store's root statistics.
    virtual const std::u16string* GetAreaName() = 0;

protected:
    ~ParentBase() = default;
};

// Bit 0 of a point's options: values are pushed to the host.
constexpr u16 RT_OPTION_PUSH = 0x1;

class RTPoint {
public:
    RTPoint() = default;
    ~RTPoint();
    RTPoint(const RTPoint&) = delete;
    RTPoint& operator=(const RTPoint&) = delete;

    // Attaches the point to `member` of the area the item names: "$Alarm" alone is the
    // root area, "$Alarm\A\B" (or "$Alarm.A") the area A\B, made when missing. Then pushes
    // the access record and the current value. False, with nothing kept, when the area or
    // the member is refused.
    bool SubscribeArea(QuorlanEvents& store, const wchar16* item, const wchar16* member, u32 clientHandle,
                       u16 options, IHostReceiver* callback);
    // The same for a root statistics member of the store.
    bool SubscribeRoot(QuorlanEvents& store, const wchar16* member, u32 clientHandle, u16 options,
                       IHostReceiver* callback);

    // A new value of the point's member: to the host when the options ask for pushes.
    void PushValue(const VarData& value);
    // The access record of the point (RT_ACCESS_SIZE bytes).
    void PushInfo(const u8* record);
    // The host wrote `value`: for a writable point the value goes back to the host and the
    // answer is the value as a logical; false for any other point.
    bool Write(const VarData& value);
    // Detaches the point from its target, lets go of the host receiver and deletes it.
    void Destroy();
    // The target's area name, or null (no target, or the root statistics). Valid while the
    // point is attached.
    const std::u16string* GetAreaName();

    u32 clientHandle() const { return clientHandle_; }
    u16 options() const { return options_.load(); }
    // Written under the server lock while the logger thread reads it under the store lock.
    void setOptions(u16 options) { options_.store(options); }

private:
    bool attach(QuorlanEvents& store, ParentBase* target, const wchar16* member, u32 clientHandle, u16 options,
                IHostReceiver* callback);

    u32 clientHandle_ = 0;
    IHostReceiver* callback_ = nullptr;  // one reference
    ParentBase* target_ = nullptr;
    std::recursive_mutex* storeLock_ = nullptr;
    std::atomic<u16> options_{0};
};

// The access record of a point: RT_ACCESS_KIND at byte 0, the access code at byte 14.
void MakeAccessRecord(u32 access, u8 (&record)[RT_ACCESS_SIZE]);
