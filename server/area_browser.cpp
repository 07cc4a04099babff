/*
 * Lists the alarm areas of a database one entry at a time: SetCurrentFolder picks an area by its
 * path, then Next hands out the fixed members and, after them, the sub-areas. Both hold the
 * server's and the store's locks for the whole call and look the area up afresh, so between calls
 * only a path, an index and the key of the last sub-area remain. Next needs a successful
 * SetCurrentFolder before it.
 */
#include "server/area_browser.h"

#include <mutex>

#include "core/item_path.h"
#include "core/vardata.h"
#include "events/quorlan_events.h"
#include "server/quorlan_server.h"
#include "server/realtime.h"

namespace {

constexpr const char* MODULE = "events";

struct Member {
    const char16_t* name;
    u16 type;
    u16 access;
    u16 itemClass;
};

// The members of a folder, by listing index; only the root lists past the first three.
constexpr Member kMembers[] = {
    {u"active", VD_DOUBLE, RT_ACCESS_READ, BROWSE_CLASS_MEMBER},
    {u"unacked", VD_DOUBLE, RT_ACCESS_READ, BROWSE_CLASS_MEMBER},
    {u"ack", VD_BOOL, RT_ACCESS_READ_WRITE, BROWSE_CLASS_MEMBER},
    {u"priority01.active-priority10.active", VD_DOUBLE, RT_ACCESS_READ, BROWSE_CLASS_RANGE},
    {u"priority01.unacked-priority10.unacked", VD_DOUBLE, RT_ACCESS_READ, BROWSE_CLASS_RANGE},
    {u"update", VD_BOOL, RT_ACCESS_READ, BROWSE_CLASS_MEMBER},
    {u"message", VD_UNICODE, RT_ACCESS_READ, BROWSE_CLASS_MEMBER},
    {u"tagname", VD_UNICODE, RT_ACCESS_READ, BROWSE_CLASS_MEMBER},
    {u"areaname", VD_UNICODE, RT_ACCESS_READ, BROWSE_CLASS_MEMBER},
    {u"priority", VD_DOUBLE, RT_ACCESS_READ, BROWSE_CLASS_MEMBER},
    {u"process", VD_UNICODE, RT_ACCESS_READ, BROWSE_CLASS_MEMBER},
};
constexpr u32 kRootMembers = sizeof kMembers / sizeof kMembers[0];
// Counts the leading entries of the table, so active, unacked and ack must stay in front; a
// further member for every area goes before the fourth entry and raises this number.
constexpr u32 kAreaMembers = 3;

// The server lock, then the store's: the declared order, and a store that is gone (the
// database closed) is seen as such rather than used.
class StoreAccess {
public:
    // The store is asked for only once the server lock is held. When it is null, only the server
    // lock is taken, and the destructor tests the same pointer to match.
    explicit StoreAccess(QuorlanServer* server) : server_(server) {
        server_->Lock();
        events_ = server_->Events();
        if (events_) events_->storeLock().lock();
    }
    ~StoreAccess() {
        if (events_) events_->storeLock().unlock();
        server_->Unlock();
    }
    QuorlanEvents* events() const { return events_; }

private:
    QuorlanServer* server_;
    QuorlanEvents* events_ = nullptr;
};

// The empty path stands for the root itself. Null means the path finds no area, for instance one
// gone since the folder was set; Next answers that as an error.
EventArea* areaOf(QuorlanEvents& events, const std::u16string& path) {
    EventArea& root = events.rootArea();
    return path.empty() ? &root : root.FindArea(path.c_str());
}

}  // namespace

AreaBrowser::AreaBrowser(QuorlanServer* server) : server_(server) {}

HRESULT AreaBrowser::QueryInterface(const GUID& iid, void** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_INuvraBrowser) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<INuvraBrowser*>(this);
    return S_OK;
}

u32 AreaBrowser::AddRef() {
    const u32 now = ++refs_;
    // Only the step from 0 to 1 takes a server reference: three AddRef calls on the browser still
    // hold the server once.
    if (now == 1) server_->AddRef();
    return now;
}

u32 AreaBrowser::Release() {
    const u32 left = --refs_;
    if (left == 0) {
        // Copied out first because the member is gone after the delete; the server is let go last,
        // so it outlives the browser.
        QuorlanServer* server = server_;
        delete this;
        server->Release();
    }
    return left;
}

HRESULT AreaBrowser::SetCurrentFolder(const wchar16* item) {
    StoreAccess access(server_);
    // Cleared before any check, so a failed call leaves no folder set and Next fails until a later
    // call succeeds.
    current_.reset();
    auto part = GetItemPart(item);
    if (!part) {
        server_->Log(1, MODULE, __LINE__, "SetCurrentFolder: error, item was null");
        return QUORLAN_E_NOTOPENED_NONWRITER;
    }
    if (!access.events()) {
        server_->Log(1, MODULE, __LINE__, "SetCurrentFolder: error, the database is closed");
        return QUORLAN_E_NOTOPENED_NONWRITER;
    }
    if (!HasAlarmPrefix(part.get(), false)) {
        server_->Log(1, MODULE, __LINE__, "SetCurrentFolder: error, item was not an alarm item");
        return QUORLAN_E_NOTOPENED_NONWRITER;
    }
    // Points into the buffer that part owns, so the path is copied out while part lives. An item
    // that ends at the prefix gives the empty path, the root; otherwise the path starts one
    // character further on.
    const wchar16* rest = part.get() + ALARM_PREFIX_LENGTH;
    const std::u16string path = *rest ? std::u16string(rest + 1) : std::u16string();
    if (*rest && !access.events()->rootArea().FindArea(path.c_str())) return QUORLAN_E_NOTOPENED_NONWRITER;
    current_ = path;
    index_ = 0;
    lastChild_.reset();
    return S_OK;
}

HRESULT AreaBrowser::Next(u32 flags, BrowseItem* item) {
    if (!item) return E_INVALIDARG;
    *item = BrowseItem{};
    StoreAccess access(server_);
    EventArea* area = access.events() && current_ ? areaOf(*access.events(), *current_) : nullptr;
    if (!area) {
        server_->Log(1, MODULE, __LINE__, "Next: error, currentArea was invalid");
        return QUORLAN_E_NOTOPENED_NONWRITER;
    }
    const u32 members = current_->empty() ? kRootMembers : kAreaMembers;
    if (index_ < members) {
        const Member& m = kMembers[index_++];
        if (flags & BROWSE_NAME) item->name = m.name;
        if (flags & BROWSE_SEPARATOR) item->separator = u'.';
        if (flags & BROWSE_LEAF) item->leaf = 1;
        if (flags & BROWSE_CLASS) item->itemClass = m.itemClass;
        if (flags & BROWSE_TYPE) item->type = m.type;
        if (flags & BROWSE_ACCESS) item->access = m.access;
        item->mask = flags & (BROWSE_NAME | BROWSE_SEPARATOR | BROWSE_CLASS | BROWSE_TYPE | BROWSE_ACCESS);
        if (flags & BROWSE_LEAF) item->mask |= BROWSE_LEAF | BROWSE_CHILDREN;
        return S_OK;
    }
    const auto& children = area->children();
    // Continues by key, not by position, so changes between calls do no harm: after "b", a removed
    // "b" or a new "c" still leads to the next greater key. An area added before "b" is not listed
    // in this walk.
    auto it = lastChild_ ? children.upper_bound(*lastChild_) : children.begin();
    if (it == children.end()) {
        server_->Log(1, MODULE, __LINE__, "Next: error, next currentArea was not found");
        return QUORLAN_E_NOTOPENED_NONWRITER;
    }
    lastChild_ = it->first;
    ++index_;
    const EventArea& child = *it->second;
    // The last segment only: "plant\line1" gives "line1". Without a backslash rfind gives npos,
    // which plus 1 wraps to 0 and keeps the whole name.
    if (flags & BROWSE_NAME) item->name = child.fullName().substr(child.fullName().rfind(u'\\') + 1);
    if (flags & BROWSE_SEPARATOR) item->separator = u'\\';
    if (flags & (BROWSE_LEAF | BROWSE_CHILDREN)) item->leaf = child.children().empty() ? 0 : 2;
    if (flags & BROWSE_CLASS) item->itemClass = BROWSE_CLASS_FOLDER;
    if (flags & BROWSE_TYPE) item->type = VD_DOUBLE;
    if (flags & BROWSE_ACCESS) item->access = BROWSE_ACCESS_FOLDER;
    item->mask = flags & (BROWSE_NAME | BROWSE_SEPARATOR | BROWSE_CLASS | BROWSE_TYPE | BROWSE_ACCESS);
    if (flags & (BROWSE_LEAF | BROWSE_CHILDREN)) item->mask |= BROWSE_LEAF | BROWSE_CHILDREN;
    return S_OK;
}
