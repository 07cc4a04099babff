// QuorlanServer as the control environment's ICERealTime object: the "$Alarm" points, the
// area browser and the acknowledgement of an area through its "ack" item.
#include "server/realtime.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "core/item_path.h"
#include "core/packed_string.h"
#include "core/vardata.h"
#include "events/quorlan_events.h"
#include "events/rt_point.h"
#include "platform/os/nocase.h"
#include "server/alarm_member_name.h"
#include "server/area_browser.h"
#include "server/quorlan_server.h"

namespace {

constexpr const char* MODULE = "quorlanserver";

// The length test comes first so that b[i] stays in range while i runs over a; after it, units are
// compared one by one in lower case.
bool sameText(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (nocase::lower(a[i]) != nocase::lower(b[i])) return false;
    return true;
}

}  // namespace

// A null name is rejected, and a name shorter than the prefix fails on its terminator, so callers
// need no length check. Only the prefix is tested: "$AlarmX" passes as well as "$Alarm.active".
bool HasAlarmPrefix(const wchar16* name, bool needMore) {
    if (!name) return false;
    static const char16_t kPrefix[] = u"$alarm";
    for (size_t i = 0; i < ALARM_PREFIX_LENGTH; ++i)
        if (nocase::lower(name[i]) != kPrefix[i]) return false;  // also stops at the terminator
    // All six units matched, so index 6 is at worst the terminator and may be read. "$Alarm" alone
    // passes without needMore and fails with it.
    return !needMore || name[ALARM_PREFIX_LENGTH] != 0;
}

std::vector<u8> AcknowledgementMessage(const std::u16string* area) {
    // Null and empty differ: no area gives the single byte 0, while the root's empty name goes on
    // below and gives 1 followed by its block.
    if (!area) return {0};
    SerialBuffer block;
    PackedString(area->c_str()).writeToBuffer(block);
    std::vector<u8> out{1};
    out.insert(out.end(), block.Data(), block.Data() + block.Size());
    return out;
}

void HandOverAcknowledgement(QuorlanEvents& events, const std::vector<u8>& message) {
    // An internal item (code 0) without receiver: applied in arrival order with the
    // clients' logging batches.
    events.queueLoggerMessage(0, message.data(), u32(message.size()), 0, nullptr);
}

HRESULT QuorlanServer::NewBrowser(const wchar16* item, void*, INuvraBrowser** browser) {
    // Past this check the out pointer is cleared first, so each later error leaves the caller with
    // null.
    if (!browser) return E_INVALIDARG;
    *browser = nullptr;
    Lock();
    auto part = GetItemPart(item);
    if (!part) {
        Log(1, MODULE, __LINE__, "NewBrowser: error, item was null");
        Unlock();
        return QUORLAN_E_NOTOPENED_NONWRITER;
    }
    // The bare "$Alarm" is enough to browse, whereas subscribe demands something after it.
    if (!HasAlarmPrefix(part.get(), false)) {
        Log(1, MODULE, __LINE__, "NewBrowser: error, _wcsnicmp alarm failed");
        Unlock();
        return QUORLAN_E_NOTOPENED_NONWRITER;
    }
    if (!events_) {
        Log(1, MODULE, __LINE__, "NewBrowser: error, the database is closed");
        Unlock();
        return QUORLAN_E_NOTOPENED_NONWRITER;
    }
    auto* made = new AreaBrowser(this);
    Unlock();
    made->AddRef();
    *browser = made;
    Log(1, MODULE, __LINE__, "NewBrowser: executed");
    return S_OK;
}

// Handles come from the caller and may be stale or 0; comparing addresses in points_ makes these a
// plain miss that gives null.
RTPoint* QuorlanServer::findPoint(RTPointHandle handle) {
    // A handle is the point's address; it is looked up, never followed, until found.
    auto it = points_.find(reinterpret_cast<RTPoint*>(handle));
    return it == points_.end() ? nullptr : *it;
}

HRESULT QuorlanServer::Subscribe(const wchar16* item, u32 clientHandle, const RTOptions* options,
                                 RTPointHandle* point) {
    // Cleared before anything can fail, so a caller that gets an error holds handle 0, which
    // findPoint doesn't find.
    if (point) *point = 0;
    Lock();
    // The work sits in a separate method so that its many early returns share the one Unlock
    // below.
    const HRESULT hr = subscribe(item, clientHandle, options, point);
    Unlock();
    return hr;
}

// Runs under the lock taken by Subscribe. The checks go from receiver to item to database, and a
// point is created only when all have passed, so just the two failing branches at the end have
// something to destroy.
HRESULT QuorlanServer::subscribe(const wchar16* item, u32 clientHandle, const RTOptions* options,
                                 RTPointHandle* point) {
    if (!pIReceiver_) {
        Log(1, MODULE, __LINE__, "Subscribe: error, pIReceiver_ was null");
        return E_FAIL;
    }
    auto part = GetItemPart(item);
    if (!part) {
        Log(1, MODULE, __LINE__, "Subscribe: error, item was null");
        return E_FAIL;
    }
    auto unquoted = UnquoteItemName(part.get(), int(std::char_traits<wchar16>::length(part.get())));
    std::u16string name = unquoted.get();
    // "$Alarm" and at least one unit after it, or there is nothing to subscribe.
    if (!HasAlarmPrefix(name.c_str(), true)) {
        Log(1, MODULE, __LINE__, "Subscribe: error, item was null");
        return E_FAIL;
    }
    if (!events_) {
        Log(1, MODULE, __LINE__, "Subscribe: error, the database is closed");
        return E_FAIL;
    }
    CheckAlarmMemberName(name);
    // The first dot splits the name. "$Alarm\A\B.active" splits at index 10 into "$Alarm\A\B" and
    // "active"; "$Alarm.priority1.active" splits at 6 and leaves "priority1.active" as the member.
    const size_t dot = name.find(u'.');
    if (dot == std::u16string::npos) {
        Log(1, MODULE, __LINE__, "Subscribe: error, membername was null");
        return E_FAIL;
    }
    // "$Alarm." has its dot at 6 and size 7, so the member would be empty.
    if (dot + 1 == name.size()) {
        Log(1, MODULE, __LINE__, "Subscribe: error, membername pointer was null");
        return E_FAIL;
    }
    const std::u16string itemPart = name.substr(0, dot);
    const std::u16string member = name.substr(dot + 1);
    // The value counts only when bit 0 of the mask is set; otherwise the point starts with 0.
    const u16 initial = options && (options->mask & 1) ? options->value : 0;
    auto* made = new RTPoint;
    // A second dot, as in "priority1.active", or the member "message" marks a root statistic,
    // which needs no item part. Other members, such as "active" or "ack", belong to the area in
    // itemPart.
    if (member.find(u'.') != std::u16string::npos || sameText(member, u"message")) {
        if (!made->SubscribeRoot(*events_, member.c_str(), clientHandle, initial, pIReceiver_)) {
            Log(1, MODULE, __LINE__,
                "Subscribe: error, d_alarm initialization was invalid but wcschr membername was not null");
            made->Destroy();
            return E_FAIL;
        }
    } else if (!made->SubscribeArea(*events_, itemPart.c_str(), member.c_str(), clientHandle, initial,
                                    pIReceiver_)) {
        Log(1, MODULE, __LINE__, "Subscribe: error, d_alarm initialization was invalid and wcschr membername was null");
        made->Destroy();
        return E_FAIL;
    }
    // Listed only after its subscription succeeded, so a handle can't lead to a half-made point.
    points_.insert(made);
    if (point) *point = reinterpret_cast<RTPointHandle>(made);
    Log(1, MODULE, __LINE__, "Subscribe: executed");
    return S_OK;
}

HRESULT QuorlanServer::Unsubscribe(RTPointHandle handle) {
    Lock();
    unsubscribe(handle);
    Unlock();
    return S_OK;
}

// Expects the lock to be held. The point leaves points_ before it is destroyed, so a repeated
// handle finds nothing and is ignored.
void QuorlanServer::unsubscribe(RTPointHandle handle) {
    if (RTPoint* p = findPoint(handle)) {
        points_.erase(p);
        p->Destroy();
    }
    Log(1, MODULE, __LINE__, "Unsubscribe: executed");
}

HRESULT QuorlanServer::RequestDataChange(RTPointHandle handle, const VarData* value) {
    Lock();
    RTPoint* p = findPoint(handle);
    // The order matters: Write runs only for a listed point, a given value and an open database,
    // and only its success queues an acknowledgement. The caller gets S_OK either way.
    if (p && value && events_ && p->Write(*value)) {
        const std::vector<u8> message = AcknowledgementMessage(p->GetAreaName());
        HandOverAcknowledgement(*events_, message);
    }
    Log(1, MODULE, __LINE__, "RequestDataChange: executed");
    Unlock();
    return S_OK;
}

HRESULT QuorlanServer::SetState(RTPointHandle handle, const RTOptions* options) {
    Lock();
    // Null options or a clear bit 0 reset the point's options to 0 rather than keeping the old
    // ones.
    if (RTPoint* p = findPoint(handle)) p->setOptions(options && (options->mask & 1) ? options->value : 0);
    Log(1, MODULE, __LINE__, "SetState: executed");
    Unlock();
    return S_OK;
}

// The answer is the same for every item, so the name isn't checked and no lock is taken.
HRESULT QuorlanServer::GetDataType(const wchar16*, u32, void*, u16* type) {
    if (!type) return E_INVALIDARG;
    *type = RT_TYPE_NUMBER;
    return S_OK;
}

// Takes no lock itself. Each round starts again from begin(), because unsubscribe erases the
// element and would invalidate a kept iterator.
void QuorlanServer::unsubscribeAllPoints() {
    while (!points_.empty()) unsubscribe(reinterpret_cast<RTPointHandle>(*points_.begin()));
}
