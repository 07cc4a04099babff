// The COM-style base of every reference-counted object that crosses a library boundary:
// a 128-bit interface identifier and the three first slots QueryInterface, AddRef, Release.
//
// The identifiers are this system's own. Slot order matters only inside the process, so
// plain abstract classes with the slots in their fixed order are enough.
#pragma once

#include <cstring>

#include "platform/os/wintypes.h"

struct GUID {
    u32 Data1;
    u16 Data2;
    u16 Data3;
    u8 Data4[8];
};

inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

// {00000000-0000-0000-C000-000000000046}
inline constexpr GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

class IUnknown {
public:
    // Sets *out to null first; 0 and one more reference when the object has the interface,
    // E_NOINTERFACE otherwise.
    virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;
    virtual u32 AddRef() = 0;
    // Returns the remaining count; the last Release deletes the object.
    virtual u32 Release() = 0;

protected:
    ~IUnknown() = default;
};
