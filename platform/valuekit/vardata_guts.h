// The payload objects of VarData: reference-counted objects that hold the value of every
// kind that does not fit in the eight payload bytes of the value itself (texts, bytes,
// cells, arrays, dictionaries, measurement blocks and times).
//
// Every object begins with the same six operations (QueryInterface by interface
// identifier, AddRef, Release returning the remaining count, truth value, number, compare
// with another payload); each kind adds its own behind them. A creator copies its input and
// returns a new object holding one reference for the caller. QueryInterface adds a
// reference to what it hands out. Objects never change once they are shared: the value
// that owns a payload clones an array or dictionary before it writes into a shared one.
#pragma once

#include <cstddef>

#include "platform/os/wintypes.h"

struct VkIID {
    u32 data1;
    u16 data2;
    u16 data3;
    u8 data4[8];
    bool operator==(const VkIID&) const = default;
};

class IVarDataGuts;

// A value as the library sees it: the type word and the eight payload bytes. The value
// class of the core library is laid out the same way (it derives from this record).
// Bit 0x1000 of the type word marks a payload object in guts, which may be null.
struct VarDataRep {
    u32 type = 1;  // the null value
    u32 reserved = 0;
    union Payload {
        u8 bytes[8];
        u8 b;
        double d;
        u64 u;
        i64 i;
        i32 i32v;
        IVarDataGuts* guts;
    } payload{};
};

constexpr u32 VK_TYPE_NULL = 1;
constexpr u32 VK_GUTS_BIT = 0x1000;

// The payload object of rep, or null when its type has no payload object.
inline IVarDataGuts* VkGutsOf(const VarDataRep& rep) {
    return (rep.type & VK_GUTS_BIT) ? rep.payload.guts : nullptr;
}
// dst becomes a copy of src (one more reference on src's payload), its old payload released.
void VkRepAssign(VarDataRep& dst, const VarDataRep& src);
// Releases the payload and makes rep the null value.
void VkRepClear(VarDataRep& rep);
// The order the library uses between values inside its payloads (cells, arrays,
// dictionary keys): the order of the value class's Compare.
int VkRepCompare(const VarDataRep& a, const VarDataRep& b);

// The AbsTime of a time payload: fraction (2^-64 s) then signed seconds since 1904.
struct VkTime128 {
    u64 fraction;
    i64 seconds;
};

class IVarDataGuts {
public:
    virtual i32 QueryInterface(const VkIID& iid, void** out) = 0;  // 0: S_OK or E_NOINTERFACE
    virtual u32 AddRef() = 0;                                      // 1
    virtual u32 Release() = 0;                                     // 2: the remaining count
    virtual bool Truth() = 0;                                      // 3
    virtual double Number() = 0;                                   // 4
    virtual int Compare(IVarDataGuts* other) = 0;                  // 5: <0, 0, >0

protected:
    ~IVarDataGuts() = default;
};

class IAnsiTextGuts : public IVarDataGuts {
public:
    virtual const char* Text() = 0;  // 6: zero-terminated
    virtual u32 Length() = 0;        // 7: characters

protected:
    ~IAnsiTextGuts() = default;
};

class IUnicodeTextGuts : public IVarDataGuts {
public:
    virtual const wchar16* Text() = 0;  // 6
    virtual u32 Length() = 0;           // 7: UTF-16 units

protected:
    ~IUnicodeTextGuts() = default;
};

class IRawGuts : public IVarDataGuts {
public:
    virtual bool GetBytes(const u8** bytes, u32* size) = 0;  // 6

protected:
    ~IRawGuts() = default;
};

class ICellGuts : public IVarDataGuts {
public:
    virtual void GetCell(u16* row, u16* column, VarDataRep* value) = 0;  // 6: value assigned

protected:
    ~ICellGuts() = default;
};

class IVectorGuts : public IVarDataGuts {
public:
    // 6: out assigned a copy of the element; an index at or past the count gives null.
    virtual void Get(VarDataRep* out, u32 index) = 0;
    // 7: stores a copy; the array grows to index + 1, new elements in between null.
    virtual void Set(u32 index, const VarDataRep* value) = 0;
    virtual u32 Count() = 0;             // 8
    virtual IVectorGuts* Clone() = 0;    // 9: a new unshared array of the same elements

protected:
    ~IVectorGuts() = default;
};

class IVarDataDictIterGuts {
public:
    virtual void Destroy() = 0;                          // 0
    virtual void Value(VarDataRep* out) = 0;             // 2
    virtual void Key(VarDataRep* out) = 0;               // 3
    virtual void Advance() = 0;                          // 5
    virtual bool Equal(IVarDataDictIterGuts* other) = 0;  // 7

protected:
    ~IVarDataDictIterGuts() = default;
};

class IDictionaryGuts : public IVarDataGuts {
public:
    // 6: appends the pair; a key equal to one present replaces that entry's value.
    virtual void Insert(const VarDataRep* key, const VarDataRep* value) = 0;
    // 9, 10: iterators in insertion order; each holds a reference on the dictionary.
    virtual IVarDataDictIterGuts* First() = 0;
    virtual IVarDataDictIterGuts* End() = 0;
    virtual IDictionaryGuts* Clone(int flags) = 0;  // 14
    // 15: "{key: value, ...}" as zero-terminated UTF-16 from wxd_malloc (caller frees).
    virtual wchar16* Text() = 0;
    virtual u32 Count() = 0;  // 16

protected:
    ~IDictionaryGuts() = default;
};

class ITimeValueGuts : public IVarDataGuts {
public:
    virtual void CopyOut(VkTime128* out) = 0;    // 6
    virtual const VkTime128* Pointer() = 0;      // 8

protected:
    ~ITimeValueGuts() = default;
};

class IBlobGuts : public IVarDataGuts {
public:
    // 6: the three dimensions and the d1 x d2 x d3 bytes (null when there are none).
    virtual const u8* Dimensions(u32* d1, u32* d2, u32* d3) = 0;
    virtual wchar16* Text() = 0;  // 7: UTF-16 from wxd_malloc (caller frees)

protected:
    ~IBlobGuts() = default;
};

extern const VkIID IID_IVarDataGuts;
extern const VkIID IID_IAnsiTextGuts;
extern const VkIID IID_IUnicodeTextGuts;
extern const VkIID IID_IRawGuts;
extern const VkIID IID_ICellGuts;
extern const VkIID IID_IVectorGuts;
extern const VkIID IID_IDictionaryGuts;
extern const VkIID IID_ITimeValueGuts;
extern const VkIID IID_IBlobGuts;

// Creators. Texts: the first n characters (n = the length up to the terminator when the
// one-argument form is used). Allocation failures throw std::bad_alloc.
IAnsiTextGuts* NewAnsiGuts(const char* text);
IAnsiTextGuts* NewAnsiGuts(const char* text, u32 n);
IUnicodeTextGuts* NewUnicodeGuts(const wchar16* text);
IUnicodeTextGuts* NewUnicodeGuts(const wchar16* text, u32 n);
IRawGuts* NewRawGuts(const u8* bytes, u32 size);
ICellGuts* NewCellGuts(u16 row, u16 column, const VarDataRep* value);
IVectorGuts* NewVectorGuts();
IDictionaryGuts* NewVarDataDictionary();
ITimeValueGuts* NewVarDataSSTimeValue(const VkTime128* time);
// bytes null: a zero-filled block. A product of the dimensions beyond the address space
// throws std::bad_alloc.
IBlobGuts* NewVarDataDAQBLOB(const u8* bytes, u32 d1, u32 d2, u32 d3);

// Number of payload objects alive in the process (for leak tests).
long VkLiveGutsCount();
