// VarData: the dynamic value of the system, one value of any of eighteen kinds.
//
// A type word and eight payload bytes. The type word holds the type code in bits 0-15
// (bit 0x1000 marks a payload object of the dynamic-value library, bit 0x2000 an array)
// and a display class in bits 16-19 (8: show as hexadecimal). Simple kinds keep their
// value in the payload bytes; the others keep a pointer to a reference-counted payload
// object, which may be null (the empty text, no bytes, no elements, cell (0, 0) of null).
//
// Ownership: a value owns one reference to its payload object. Copies share the object;
// a shared array or dictionary is cloned before it is written (copy-on-write), and no
// payload object changes while it is shared.
//
// In memory the value is 16 bytes (the pointer takes all eight payload bytes on this
// platform); only the wire record (core/vardata_wire.h) has a fixed layout.
#pragma once

#include <exception>

#include "core/abstime.h"
#include "platform/os/wintypes.h"
#include "platform/valuekit/vardata_guts.h"

enum VarDataType : u32 {
    VD_EMPTY = 0,
    VD_NULL = 1,
    VD_BOOL = 2,
    VD_DOUBLE = 3,
    VD_TIME64 = 4,
    VD_CODE8 = 8,
    VD_CODE11 = 11,
    VD_INT32 = 13,
    VD_INT64 = 17,
    VD_ANSI = 0x1005,
    VD_UNICODE = 0x1006,
    VD_RAW = 0x1009,
    VD_CELL = 0x100A,
    VD_DICTIONARY = 0x100C,
    VD_DAQBLOB = 0x100E,
    VD_ABSTIME = 0x100F,
    VD_RELTIME = 0x1010,
    VD_VECTOR = 0x3007,
};

constexpr u32 VD_GUTS = 0x1000;
constexpr u32 VD_ARRAY = 0x2000;
constexpr u32 VD_TYPE_MASK = 0xFFFF;
constexpr u32 VD_DISPLAY_MASK = 0xF0000;
constexpr u32 VD_DISPLAY_HEX = 0x80000;

// A CheckType mismatch.
class TypeErrorException : public std::exception {
public:
    const char* what() const noexcept override { return "VarData type error"; }
};

class VarDataDictIterator;
class SerialBuffer;

class VarData : protected VarDataRep {
public:
    // VD_NULL
    VarData();
    VarData(double x);  // NOLINT(google-explicit-constructor): numbers convert freely
    // VD_ANSI; null or "" gives a null payload.
    explicit VarData(const char* text);
    // VD_UNICODE; null or u"" gives a null payload.
    explicit VarData(const wchar16* text);
    // VD_CELL; a null payload for row 0, column 0 and a null (or absent) value.
    VarData(u16 row, u16 column, const VarData* value);
    // VD_ABSTIME or VD_RELTIME holding the time.
    VarData(VarDataType timeCode, const AbsTime& time);
    // VD_DAQBLOB of d1 x d2 x d3 bytes (zero-filled when bytes is null).
    VarData(const u8* bytes, u32 d1, u32 d2, u32 d3);
    // A new empty VD_DICTIONARY.
    static VarData NewDictionary();

    VarData(const VarData& other);
    VarData(VarData&& other) noexcept;
    ~VarData();
    VarData& operator=(const VarData& other);
    VarData& operator=(VarData&& other) noexcept;
    VarData& Assign(const VarData& other) { return *this = other; }
    void Swap(VarData& other) noexcept;

    u32 TypeWord() const { return type; }
    u32 TypeCode() const { return type & VD_TYPE_MASK; }
    u32 DisplayClass() const { return (type & VD_DISPLAY_MASK) >> 16; }
    // Sets bits 16-19 of the type word (meaningful for numbers: 8 asks for hexadecimal).
    void SetDisplayClass(u32 displayClass);

    // Setters write an exact code (display class dropped) and release the old payload.
    void SetBool(bool b);
    void SetDouble(double x);
    void SetAnsi(const char* text);
    void SetAnsi(const char* text, u32 n);  // the first n characters
    void SetUnicode(const wchar16* text);
    void SetUnicode(const wchar16* text, u32 n);
    void SetRaw(const u8* bytes, u32 size);  // null or 0 bytes: a null payload
    void SetTime64(u64 count);
    void SetInt32(i32 v);
    void SetInt64(i64 v);
    void Clear();  // VD_NULL
    // Stores a type word as it stands (high bits included) with the eight payload bytes of
    // bits; a type word with VD_GUTS gets no payload object (bits ignored). For readers of
    // stored values.
    void SetTypeWordAndBits(u32 typeWord, u64 bits);
    u64 PayloadBits() const { return (type & VD_GUTS) ? 0 : payload.u; }

    bool ToBool() const;
    double ToDouble() const;
    double GetDouble() const { return ToDouble(); }
    bool GetBool() const { return payload.b != 0; }
    bool GetTime64(u64& count) const;
    bool GetInt32(i32& v) const;
    bool GetInt64(i64& v) const;
    // Texts stay owned by the value (valid while it lives and is not changed).
    bool GetAnsi(const char*& text) const;
    bool GetUnicode(const wchar16*& text) const;
    const wchar16* GetUnicodeText() const;
    bool GetRaw(const u8*& bytes, u32& size) const;
    bool GetCell(u16& row, u16& column, VarData& value) const;
    // The time of VD_ABSTIME and VD_RELTIME.
    bool GetTime(AbsTime& time) const;
    // Characters of a text, entries of a dictionary, elements of an array; else 0.
    u32 Length() const;
    // CheckType(VD_DAQBLOB), then the dimensions and the bytes (null when there are none).
    const u8* GetBlobDimensions(u32& d1, u32& d2, u32& d3) const;
    // Throws TypeErrorException when the type code differs from code.
    void CheckType(u32 code) const;

    // Arrays. Elements read outside an array, or at or past its end, are null values.
    VarData GetElement(u32 index) const;
    VarData GetElement2D(u32 row, u32 column) const;
    void SetElement(u32 index, const VarData& value);
    void SetElement2D(u32 row, u32 column, const VarData& value);
    // Calls f(const VarData& element) for every element of an array, first to last, with one
    // query of the array and no copy of it. Nothing for other values.
    template <class F>
    void ForEachElement(F&& f) const;

    // Dictionaries (CheckType(VD_DICTIONARY) first).
    void DictionaryInsert(const VarData& key, const VarData& value);
    VarDataDictIterator DictionaryBegin() const;
    VarDataDictIterator DictionaryEnd() const;

    // Converts the value in place to the kind of code (16 bits).
    void ChangeType(u32 code);
    // Codes first (this code minus the other's), then the values of the kind.
    int Compare(const VarData& other) const;
    // Clones a shared array or dictionary payload so this value holds the only reference.
    void MakeUnique();

    // The wire record (core/vardata_wire.h describes it). compact drops the payload bytes
    // of the kinds without a value and halves the 32-bit integer; the system's own
    // messages always use the full form.
    u64 SerializedSize(bool compact) const;
    // Writes the record at cursor and advances it; BufferOverflow when it does not fit
    // before end (nothing is written then).
    void Serialize(u8*& cursor, const u8* end, bool compact) const;
    // Appends the record to the buffer; false (buffer unchanged) when it cannot be written.
    bool SerializeToBuffer(SerialBuffer& buffer, bool compact) const;
    // Reads one record; DeserializationError on a damaged record, and then this value and
    // the cursor are unchanged.
    void Deserialize(const u8*& cursor, const u8* end, bool compact);

    // The payload object (null for kinds without one); for tests and the wire writer.
    IVarDataGuts* Guts() const { return VkGutsOf(*this); }

private:
    friend class VarDataDictIterator;
    void releasePayload();
    void setGuts(u32 code, IVarDataGuts* guts);  // takes over the caller's reference
    template <class I>
    I* query(const VkIID& iid) const;  // a new reference, or null
};

template <class F>
void VarData::ForEachElement(F&& f) const {
    if (!(type & VD_ARRAY) || !Guts()) return;
    void* out = nullptr;
    if (Guts()->QueryInterface(IID_IVectorGuts, &out) != S_OK) return;
    auto* vector = static_cast<IVectorGuts*>(out);
    try {
        VarData element;
        const u32 count = vector->Count();
        for (u32 i = 0; i < count; ++i) {
            vector->Get(static_cast<VarDataRep*>(&element), i);
            f(static_cast<const VarData&>(element));
        }
    } catch (...) {
        vector->Release();
        throw;
    }
    vector->Release();
}

// A position in a dictionary value; holds a reference on the dictionary.
class VarDataDictIterator {
public:
    VarDataDictIterator() = default;
    explicit VarDataDictIterator(IVarDataDictIterGuts* it) : it_(it) {}
    VarDataDictIterator(VarDataDictIterator&& o) noexcept : it_(o.it_) { o.it_ = nullptr; }
    VarDataDictIterator& operator=(VarDataDictIterator&& o) noexcept;
    VarDataDictIterator(const VarDataDictIterator&) = delete;
    VarDataDictIterator& operator=(const VarDataDictIterator&) = delete;
    ~VarDataDictIterator();

    VarData Key() const;
    VarData Value() const;
    VarDataDictIterator& operator++();
    bool operator==(const VarDataDictIterator& o) const;
    bool operator!=(const VarDataDictIterator& o) const { return !(*this == o); }

private:
    IVarDataDictIterGuts* it_ = nullptr;
};
