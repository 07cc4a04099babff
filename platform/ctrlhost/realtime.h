// The two interfaces between a database server and the control environment of the host
// application.
//
// ICERealTime is what a server offers: the host browses, subscribes, writes and changes
// the delivery state of the server's items through it. IHostReceiver is what the host
// hands back at registration: the server pushes new values and access records of the
// subscribed items into it, and withdraws its registration through it at its last close.
//
// INuvraBrowser is what NewBrowser hands the host: a walk through the folders (areas) of
// the server's items and the members of each.
//
// Slot order is fixed; slots are counted from 0 (QueryInterface).
//
// Threads and locks: the server pushes into the host receiver from whatever thread changed
// a value (the host's own calls, a client's request, the alarm logger thread), and it does
// so while it holds its server lock or its alarm store's lock. A host receiver must
// therefore neither call back into the server nor wait for anything from inside OnValue or
// OnAccess: it keeps what it receives and acts on it later on a thread of its own.
#pragma once

#include <cstdint>
#include <string>

#include "platform/os/unknown.h"
#include "platform/os/wintypes.h"

class VarData;

// {5E2B71C4-0A3D-4F86-9B1E-6C7D2A0F4E31}
inline constexpr GUID IID_ICERealTime = {
    0x5E2B71C4, 0x0A3D, 0x4F86, {0x9B, 0x1E, 0x6C, 0x7D, 0x2A, 0x0F, 0x4E, 0x31}};
// {5E2B71C5-0A3D-4F86-9B1E-6C7D2A0F4E31}
inline constexpr GUID IID_IHostReceiver = {
    0x5E2B71C5, 0x0A3D, 0x4F86, {0x9B, 0x1E, 0x6C, 0x7D, 0x2A, 0x0F, 0x4E, 0x31}};
// {5E2B71C6-0A3D-4F86-9B1E-6C7D2A0F4E31}
inline constexpr GUID IID_INuvraBrowser = {
    0x5E2B71C6, 0x0A3D, 0x4F86, {0x9B, 0x1E, 0x6C, 0x7D, 0x2A, 0x0F, 0x4E, 0x31}};

// A real-time point as the host names it: the address of the server's point object.
using RTPointHandle = std::uintptr_t;

// The delivery options of an item: `value` counts only when bit 0 of `mask` is set.
struct RTOptions {
    u32 mask = 0;
    u16 value = 0;
};

// The data type GetDataType reports for a number item.
constexpr u16 RT_TYPE_NUMBER = 3;

// Size of the access record pushed through OnAccess: all zero but u32 RT_ACCESS_KIND at
// byte 0 and the u32 access code at byte RT_ACCESS_CODE_AT.
constexpr size_t RT_ACCESS_SIZE = 48;
constexpr u32 RT_ACCESS_KIND = 4;
constexpr size_t RT_ACCESS_CODE_AT = 14;
constexpr u32 RT_ACCESS_READ = 1;
constexpr u32 RT_ACCESS_READ_WRITE = 2;

// What the host asks Next to fill, and the mask Next reports of what it filled.
constexpr u32 BROWSE_NAME = 0x1;
constexpr u32 BROWSE_SEPARATOR = 0x2;
constexpr u32 BROWSE_LEAF = 0x8;
constexpr u32 BROWSE_TYPE = 0x20;
constexpr u32 BROWSE_ACCESS = 0x40;
constexpr u32 BROWSE_CLASS = 0x80;
constexpr u32 BROWSE_CHILDREN = 0x100;

// Browse classes and the access code of a folder.
constexpr u16 BROWSE_CLASS_MEMBER = 7;
constexpr u16 BROWSE_CLASS_RANGE = 8;
constexpr u16 BROWSE_CLASS_FOLDER = 14;
constexpr u16 BROWSE_ACCESS_FOLDER = 3;

// One entry of a browse listing. Next clears it and fills only the fields asked for;
// `mask` says which.
struct BrowseItem {
    u32 mask = 0;
    std::u16string name;     // BROWSE_NAME
    u16 separator = 0;       // BROWSE_SEPARATOR: '.' before a member, '\' before a folder
    u16 separatorHigh = 0;   // BROWSE_SEPARATOR: always 0
    u16 leaf = 0;            // BROWSE_LEAF: 1 a member; a folder 2 with sub-folders, else 0
    u16 itemClass = 0;       // BROWSE_CLASS
    u16 type = 0;            // BROWSE_TYPE: the value's type code (3 number, 2 logical, 0x1006 text)
    u16 access = 0;          // BROWSE_ACCESS: 1 read, 2 read and write, 3 a folder
};

class INuvraBrowser : public IUnknown {
public:
    // Slot 3: the folder to list, a full item path ("$Alarm" or "$Alarm\A\B"); the
    // listing starts again at its first entry.
    virtual HRESULT SetCurrentFolder(const wchar16* item) = 0;
    // Slot 4: not implemented, E_NOTIMPL.
    virtual HRESULT Reserved4() = 0;
    // Slot 5: the next entry of the listing; an error once it is done.
    virtual HRESULT Next(u32 flags, BrowseItem* item) = 0;

protected:
    ~INuvraBrowser() = default;
};

class ICERealTime : public IUnknown {
public:
    // Slot 3: a browser over the items below `item`; `unused` is not looked at.
    virtual HRESULT NewBrowser(const wchar16* item, void* unused, INuvraBrowser** browser) = 0;
    // Slot 4: subscribes one item; values go to the host receiver under clientHandle.
    virtual HRESULT Subscribe(const wchar16* item, u32 clientHandle, const RTOptions* options,
                              RTPointHandle* point) = 0;
    // Slot 5.
    virtual HRESULT Unsubscribe(RTPointHandle point) = 0;
    // Slot 6: the host writes a value to the item of a point.
    virtual HRESULT RequestDataChange(RTPointHandle point, const VarData* value) = 0;
    // Slot 7.
    virtual HRESULT SetState(RTPointHandle point, const RTOptions* options) = 0;
    // Slot 8: the first three arguments are not looked at.
    virtual HRESULT GetDataType(const wchar16* item, u32 clientHandle, void* reserved,
                                u16* type) = 0;
    // Slot 9: no effect, answers 0.
    virtual HRESULT Reserved9() = 0;

protected:
    ~ICERealTime() = default;
};

class IHostReceiver : public IUnknown {
public:
    // Slot 3: one new value of an item. The server passes (clientHandle, 1, value, 0, 0, 0).
    virtual HRESULT OnValue(u32 clientHandle, u32 count, const VarData* value, u32 a, u32 b,
                            u32 c) = 0;
    // Slot 4: the access record of an item.
    virtual HRESULT OnAccess(u32 clientHandle, const u8 access[RT_ACCESS_SIZE]) = 0;
    // Slots 5 to 7: what the registration was made with; the texts live as long as the
    // receiver.
    virtual const wchar16* Folder() = 0;
    virtual const wchar16* Name() = 0;
    virtual const wchar16* Version() = 0;
    // Slot 8: the registered server (not AddRef'ed), null once unregistered.
    virtual ICERealTime* Server() = 0;
    // Slots 9 and 10: not used; they answer E_NOTIMPL.
    virtual HRESULT Reserved9() = 0;
    virtual HRESULT Reserved10() = 0;
    // Slot 11: withdraws the registration. Called once, at the server's last close, before
    // the server lets go of the receiver.
    virtual HRESULT Unregister() = 0;

protected:
    ~IHostReceiver() = default;
};
