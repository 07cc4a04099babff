/*
 * Connects one host receiver to one member of an alarm target and carries values and access
 * records to it. Both subscribe calls take the store lock and end in attach, which registers the
 * point, fills in its fields and then has the target push the access record and the first value.
 * After that the target reaches the host through PushValue, until Destroy detaches the point and
 * deletes it.
 */
#include "events/rt_point.h"

#include <cstring>

#include "core/little_endian.h"
#include "core/vardata.h"
#include "events/event_area.h"
#include "events/quorlan_events.h"

void MakeAccessRecord(u32 access, u8 (&record)[RT_ACCESS_SIZE]) {
    std::memset(record, 0, RT_ACCESS_SIZE);
    StoreLE<u32>(record, RT_ACCESS_KIND);
    StoreLE<u32>(record + RT_ACCESS_CODE_AT, access);
}

RTPoint::~RTPoint() {
    if (callback_) callback_->Release();
}

bool RTPoint::attach(QuorlanEvents& store, ParentBase* target, const wchar16* member, u32 clientHandle, u16 options,
                     IHostReceiver* callback) {
    // Under the store lock: the logger thread walks the point sets while it publishes.
    if (!target || !callback || !target->AddRTPoint(this, member)) return false;
    target_ = target;
    storeLock_ = &store.storeLock();
    clientHandle_ = clientHandle;
    options_.store(options);
    callback_ = callback;
    // Taken only once the target has accepted the point, so a refused one leaves the destructor
    // nothing to release.
    callback_->AddRef();
    target_->InitializeAccess(this);
    target_->InitializeValue(this);
    return true;
}

bool RTPoint::SubscribeArea(QuorlanEvents& store, const wchar16* item, const wchar16* member, u32 clientHandle,
                            u16 options, IHostReceiver* callback) {
    if (target_ || !item || std::char_traits<wchar16>::length(item) < 6) return false;
    std::lock_guard<std::recursive_mutex> guard(store.storeLock());
    EventArea* area = &store.rootArea();
    // At least six characters are certain here, so item[6] is either the terminator or the
    // separator, which is skipped: "$Alarm\A" passes on "A".
    if (item[6] != 0) area = area->FindOrCreateArea(item + 7);
    return attach(store, area, member, clientHandle, options, callback);
}

bool RTPoint::SubscribeRoot(QuorlanEvents& store, const wchar16* member, u32 clientHandle, u16 options,
                            IHostReceiver* callback) {
    if (target_) return false;
    std::lock_guard<std::recursive_mutex> guard(store.storeLock());
    return attach(store, &store, member, clientHandle, options, callback);
}

// The options are read at each push, so setOptions takes effect with the next value. PushInfo does
// not depend on them.
void RTPoint::PushValue(const VarData& value) {
    if (callback_ && (options_.load() & RT_OPTION_PUSH)) callback_->OnValue(clientHandle_, 1, &value, 0, 0, 0);
}

void RTPoint::PushInfo(const u8* record) {
    if (callback_) callback_->OnAccess(clientHandle_, record);
}

bool RTPoint::Write(const VarData& value) {
    if (!target_) return false;
    std::lock_guard<std::recursive_mutex> guard(*storeLock_);
    if (!target_->IsWritablePoint(this)) return false;
    PushValue(value);
    return value.ToBool();
}

void RTPoint::Destroy() {
    if (target_) {
        // This guard ends with the block, before the deletion in which the destructor releases the
        // receiver.
        std::lock_guard<std::recursive_mutex> guard(*storeLock_);
        target_->RemoveRTPoint(this);
        target_ = nullptr;
    }
    delete this;
}

const std::u16string* RTPoint::GetAreaName() {
    if (!target_) return nullptr;
    std::lock_guard<std::recursive_mutex> guard(*storeLock_);
    return target_->GetAreaName();
}
