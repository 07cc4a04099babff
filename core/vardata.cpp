/*
 * Builds, copies, converts and edits dynamic values, keeping the reference count of their payload
 * objects balanced. Setters drop the old payload through releasePayload, directly or by way of
 * setGuts, before storing the new kind. Readers of payload kinds ask the object for a typed
 * interface with query and let Held give that reference back on return. Writers of arrays and
 * dictionaries call MakeUnique first, so other values sharing the object keep their contents.
 * Dictionary iterators wrap a single iterator object that they destroy themselves.
 */
#include "core/vardata.h"

#include <cmath>
#include <cstring>
#include <utility>

namespace {

std::size_t Length8(const char* s) { return s ? std::strlen(s) : 0; }
std::size_t Length16(const wchar16* s) {
    std::size_t n = 0;
    if (s) {
        while (s[n]) ++n;
    }
    return n;
}

// Releases a reference taken by QueryInterface when the holder goes.
template <class I>
struct Held {
    // The reference is taken over without AddRef and released once, which is why copying is
    // deleted: two holders would release it twice.
    I* p;
    explicit Held(I* q) : p(q) {}
    ~Held() {
        if (p) p->Release();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    I* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// Days in a count of nanoseconds.
constexpr double NS_PER_DAY = 8.64e13;

}  // namespace

template <class I>
I* VarData::query(const VkIID& iid) const {
    IVarDataGuts* g = Guts();
    if (!g) return nullptr;
    void* out = nullptr;
    if (g->QueryInterface(iid, &out) != S_OK) return nullptr;
    return static_cast<I*>(out);
}

VarData::VarData() = default;

VarData::VarData(double x) {
    type = VD_DOUBLE;
    payload.d = x;
}

VarData::VarData(const char* text) { SetAnsi(text); }

VarData::VarData(const wchar16* text) { SetUnicode(text); }

VarData::VarData(u16 row, u16 column, const VarData* value) {
    // Only this combination has a null payload: row 0, column 3 without a value still gets an
    // object. GetCell turns the null payload back into the same cell.
    if (row == 0 && column == 0 && (!value || value->type == VD_NULL)) {
        setGuts(VD_CELL, nullptr);
        return;
    }
    setGuts(VD_CELL, NewCellGuts(row, column, value ? static_cast<const VarDataRep*>(value) : nullptr));
}

VarData::VarData(VarDataType timeCode, const AbsTime& time) {
    // VkTime128 takes the fraction first, whereas AbsTime is built with the seconds first in
    // GetTime; swapping either order would corrupt the time.
    const VkTime128 t{time.fraction(), time.seconds()};
    setGuts(timeCode == VD_RELTIME ? VD_RELTIME : VD_ABSTIME, NewVarDataSSTimeValue(&t));
}

VarData::VarData(const u8* bytes, u32 d1, u32 d2, u32 d3) {
    setGuts(VD_DAQBLOB, NewVarDataDAQBLOB(bytes, d1, d2, d3));
}

VarData VarData::NewDictionary() {
    VarData v;
    v.setGuts(VD_DICTIONARY, NewVarDataDictionary());
    return v;
}

VarData::VarData(const VarData& other) : VarDataRep() {
    type = other.type;
    reserved = other.reserved;
    payload = other.payload;
    if (IVarDataGuts* g = Guts()) g->AddRef();
}

VarData::VarData(VarData&& other) noexcept : VarDataRep() {
    type = other.type;
    reserved = other.reserved;
    payload = other.payload;
    // The reference has moved to this value, so the source must forget it or its destructor would
    // release it a second time.
    other.type = VD_NULL;
    other.payload.u = 0;
}

VarData::~VarData() {
    IVarDataGuts* g = Guts();
    payload.u = 0;
    if (g) g->Release();
}

VarData& VarData::operator=(const VarData& other) {
    VkRepAssign(*this, other);  // adds the new reference before the old one goes
    return *this;
}

VarData& VarData::operator=(VarData&& other) noexcept {
    if (this != &other) {
        // The old payload ends up in moved and is released when that goes out of scope.
        VarData moved(std::move(other));
        Swap(moved);
    }
    return *this;
}

void VarData::Swap(VarData& other) noexcept {
    std::swap(type, other.type);
    std::swap(reserved, other.reserved);
    std::swap(payload, other.payload);
}

// The value is already a valid VD_NULL when Release runs, so whatever the release sets off cannot
// find a pointer to a dying object here.
void VarData::releasePayload() {
    IVarDataGuts* g = Guts();
    type = VD_NULL;
    payload.u = 0;
    if (g) g->Release();
}

// The caller creates guts before this call, so the new object is built while the old payload is
// still alive. Constructors use it too and rely on the state that VarDataRep's own construction
// leaves for releasePayload to read.
void VarData::setGuts(u32 code, IVarDataGuts* guts) {
    releasePayload();
    type = code;
    payload.u = 0;
    payload.guts = guts;
}

void VarData::SetDisplayClass(u32 displayClass) {
    if (type & VD_GUTS) return;  // payload kinds keep exact codes
    // A VD_INT32 word of 13 with class 8 becomes 0x8000D, and TypeCode still yields 13. Payload
    // kinds are excluded above because getters such as GetAnsi compare the whole type word.
    type = (type & ~VD_DISPLAY_MASK) | ((displayClass & 0xF) << 16);
}

void VarData::SetBool(bool b) {
    releasePayload();
    type = VD_BOOL;
    payload.b = b ? 1 : 0;
}

void VarData::SetDouble(double x) {
    releasePayload();
    type = VD_DOUBLE;
    payload.d = x;
}

void VarData::SetAnsi(const char* text) { SetAnsi(text, static_cast<u32>(Length8(text))); }

void VarData::SetAnsi(const char* text, u32 n) {
    // Null or empty text keeps the VD_ANSI code with a null payload, which GetAnsi reads back as
    // "".
    setGuts(VD_ANSI, (text && n) ? NewAnsiGuts(text, n) : nullptr);
}

void VarData::SetUnicode(const wchar16* text) { SetUnicode(text, static_cast<u32>(Length16(text))); }

void VarData::SetUnicode(const wchar16* text, u32 n) {
    setGuts(VD_UNICODE, (text && n) ? NewUnicodeGuts(text, n) : nullptr);
}

void VarData::SetRaw(const u8* bytes, u32 size) {
    setGuts(VD_RAW, (bytes && size) ? NewRawGuts(bytes, size) : nullptr);
}

void VarData::SetTime64(u64 count) {
    releasePayload();
    type = VD_TIME64;
    payload.u = count;
}

void VarData::SetInt32(i32 v) {
    releasePayload();
    type = VD_INT32;
    payload.u = 0;
    payload.i32v = v;
}

void VarData::SetInt64(i64 v) {
    releasePayload();
    type = VD_INT64;
    payload.i = v;
}

void VarData::Clear() { releasePayload(); }

void VarData::SetTypeWordAndBits(u32 typeWord, u64 bits) {
    releasePayload();
    type = typeWord;
    // Stored bits must never be taken for a pointer: Guts would hand them out and the destructor
    // would call Release on them.
    payload.u = (typeWord & VD_GUTS) ? 0 : bits;
}

bool VarData::ToBool() const {
    switch (TypeCode()) {
    case VD_BOOL: return payload.b != 0;
    // NaN compares unequal to 0.0, so without the second test it would count as true.
    case VD_DOUBLE: return payload.d != 0.0 && !std::isnan(payload.d);
    case VD_TIME64:
    case VD_INT64: return payload.u != 0;
    case VD_INT32: return payload.i32v != 0;
    default: break;
    }
    IVarDataGuts* g = Guts();
    return g ? g->Truth() : false;
}

double VarData::ToDouble() const {
    switch (TypeCode()) {
    case VD_BOOL: return payload.b ? 1.0 : 0.0;
    case VD_DOUBLE: return payload.d;
    // Gives days: a count of 129,600,000,000,000 becomes 1.5.
    case VD_TIME64: return static_cast<double>(payload.u) / NS_PER_DAY;
    // Magnitudes above 2^53 may be rounded; GetInt64 returns the exact number.
    case VD_INT64: return static_cast<double>(payload.i);
    // A 32-bit integer is its number (it is true exactly when not zero, so 0 for every
    // integer would make a peer's count read as nothing).
    case VD_INT32: return static_cast<double>(payload.i32v);
    default: break;
    }
    IVarDataGuts* g = Guts();
    return g ? g->Number() : 0.0;
}

bool VarData::GetTime64(u64& count) const {
    if (TypeCode() != VD_TIME64) return false;
    count = payload.u;
    return true;
}

bool VarData::GetInt32(i32& v) const {
    if (TypeCode() != VD_INT32) return false;
    v = payload.i32v;
    return true;
}

bool VarData::GetInt64(i64& v) const {
    if (TypeCode() != VD_INT64) return false;
    v = payload.i;
    return true;
}

bool VarData::GetAnsi(const char*& text) const {
    if (type != VD_ANSI) return false;
    if (!payload.guts) {
        text = "";
        return true;
    }
    Held<IAnsiTextGuts> a(query<IAnsiTextGuts>(IID_IAnsiTextGuts));
    if (!a) return false;
    text = a->Text();  // stays valid: this value keeps its own reference
    return true;
}

bool VarData::GetUnicode(const wchar16*& text) const {
    if (type != VD_UNICODE) return false;
    if (!payload.guts) {
        text = u"";
        return true;
    }
    Held<IUnicodeTextGuts> w(query<IUnicodeTextGuts>(IID_IUnicodeTextGuts));
    if (!w) return false;
    text = w->Text();
    return true;
}

// An empty text with a null payload yields u"" rather than null, so callers can tell it from a
// value of another kind.
const wchar16* VarData::GetUnicodeText() const {
    const wchar16* text = nullptr;
    return GetUnicode(text) ? text : nullptr;
}

bool VarData::GetRaw(const u8*& bytes, u32& size) const {
    if (type != VD_RAW) return false;
    if (!payload.guts) {
        bytes = nullptr;
        size = 0;
        // Success with null bytes and size 0 means empty raw data; false means another kind or no
        // raw interface.
        return true;
    }
    Held<IRawGuts> r(query<IRawGuts>(IID_IRawGuts));
    if (!r) return false;
    return r->GetBytes(&bytes, &size);
}

bool VarData::GetCell(u16& row, u16& column, VarData& value) const {
    if (type != VD_CELL) return false;
    if (!payload.guts) {
        row = 0;
        column = 0;
        value.Clear();
        return true;
    }
    Held<ICellGuts> c(query<ICellGuts>(IID_ICellGuts));
    if (!c) return false;
    c->GetCell(&row, &column, &value);
    return true;
}

bool VarData::GetTime(AbsTime& time) const {
    if (type != VD_ABSTIME && type != VD_RELTIME) return false;
    if (!payload.guts) {
        time = AbsTime();
        return true;
    }
    Held<ITimeValueGuts> t(query<ITimeValueGuts>(IID_ITimeValueGuts));
    if (!t) return false;
    const VkTime128* p = t->Pointer();
    time = AbsTime(p->seconds, p->fraction);
    return true;
}

u32 VarData::Length() const {
    if (!(type & VD_GUTS) || !payload.guts) return 0;
    switch (type) {
    case VD_ANSI: {
        Held<IAnsiTextGuts> a(query<IAnsiTextGuts>(IID_IAnsiTextGuts));
        return a ? a->Length() : 0;
    }
    case VD_UNICODE: {
        Held<IUnicodeTextGuts> w(query<IUnicodeTextGuts>(IID_IUnicodeTextGuts));
        return w ? w->Length() : 0;
    }
    case VD_DICTIONARY: {
        Held<IDictionaryGuts> d(query<IDictionaryGuts>(IID_IDictionaryGuts));
        return d ? d->Count() : 0;
    }
    case VD_VECTOR: {
        Held<IVectorGuts> v(query<IVectorGuts>(IID_IVectorGuts));
        return v ? v->Count() : 0;
    }
    default: return 0;
    }
}

const u8* VarData::GetBlobDimensions(u32& d1, u32& d2, u32& d3) const {
    CheckType(VD_DAQBLOB);
    d1 = d2 = d3 = 0;
    Held<IBlobGuts> b(query<IBlobGuts>(IID_IBlobGuts));
    if (!b) return nullptr;
    return b->Dimensions(&d1, &d2, &d3);
}

void VarData::CheckType(u32 code) const {
    // Both sides are masked, so a display class does not matter: a type word of 0x8000D passes a
    // check for 13.
    if (TypeCode() != (code & VD_TYPE_MASK)) throw TypeErrorException();
}

VarData VarData::GetElement(u32 index) const {
    VarData out;
    if (!(type & VD_ARRAY) || !Guts()) return out;
    Held<IVectorGuts> v(query<IVectorGuts>(IID_IVectorGuts));
    if (v) v->Get(&out, index);
    return out;
}

// Needs no check of the row: a row that is missing or not an array reads as a value whose elements
// are null.
VarData VarData::GetElement2D(u32 row, u32 column) const { return GetElement(row).GetElement(column); }

void VarData::SetElement(u32 index, const VarData& value) {
    if (!(type & VD_ARRAY) || !Guts()) {
        // The copy must come before setGuts, which drops the present value. A double 5.0 thus
        // becomes element 0 of the new array.
        VarData kept(*this);
        setGuts(VD_VECTOR, NewVectorGuts());
        static_cast<IVectorGuts*>(payload.guts)->Set(0, &kept);
    }
    // Must come before the query. The extra reference would make a sole owner look shared, and
    // after a clone v would still point at the old array.
    MakeUnique();
    Held<IVectorGuts> v(query<IVectorGuts>(IID_IVectorGuts));
    if (v) v->Set(index, &value);
}

void VarData::SetElement2D(u32 row, u32 column, const VarData& value) {
    VarData rowValue = GetElement(row);
    // An equal element ends the call before anything is detached or cloned.
    if (rowValue.GetElement(column).Compare(value) == 0) return;
    // Detach the row from this array so that changing it does not clone it.
    SetElement(row, VarData());
    // With its place in the array set to null, rowValue can be the row's only owner and is then
    // edited in place. If another array still shares the row, MakeUnique clones it.
    rowValue.SetElement(column, value);
    SetElement(row, rowValue);
}

void VarData::DictionaryInsert(const VarData& key, const VarData& value) {
    CheckType(VD_DICTIONARY);
    // A dictionary with a null payload gets its object at the first insert.
    if (!payload.guts) setGuts(VD_DICTIONARY, NewVarDataDictionary());
    MakeUnique();
    Held<IDictionaryGuts> d(query<IDictionaryGuts>(IID_IDictionaryGuts));
    if (d) d->Insert(&key, &value);
}

VarDataDictIterator VarData::DictionaryBegin() const {
    CheckType(VD_DICTIONARY);
    Held<IDictionaryGuts> d(query<IDictionaryGuts>(IID_IDictionaryGuts));
    // A null payload gives a null iterator here and in DictionaryEnd; the two compare equal, so a
    // loop over it does not run.
    return VarDataDictIterator(d ? d->First() : nullptr);
}

VarDataDictIterator VarData::DictionaryEnd() const {
    CheckType(VD_DICTIONARY);
    Held<IDictionaryGuts> d(query<IDictionaryGuts>(IID_IDictionaryGuts));
    return VarDataDictIterator(d ? d->End() : nullptr);
}

int VarData::Compare(const VarData& other) const { return VkRepCompare(*this, other); }

void VarData::MakeUnique() {
    IVarDataGuts* g = Guts();
    if (!g) return;
    // Shared when another reference exists besides ours.
    g->AddRef();
    // Release returns the references left. A sole owner goes 1, 2, 1 and stops here; a value
    // sharing with one copy goes 2, 3, 2 and clones. Text, raw bytes and the other kinds are not
    // cloned, since their setters replace the whole object.
    if (g->Release() <= 1) return;
    if (type & VD_ARRAY) {
        Held<IVectorGuts> v(query<IVectorGuts>(IID_IVectorGuts));
        if (!v) return;
        IVectorGuts* clone = v->Clone();
        const u32 code = type;
        // setGuts takes over the clone's reference and drops ours on the old array, which v keeps
        // alive until the block ends.
        setGuts(code, clone);
    } else if (TypeCode() == VD_DICTIONARY) {
        Held<IDictionaryGuts> d(query<IDictionaryGuts>(IID_IDictionaryGuts));
        if (!d) return;
        IDictionaryGuts* clone = d->Clone(0);
        setGuts(VD_DICTIONARY, clone);
    }
}

VarDataDictIterator& VarDataDictIterator::operator=(VarDataDictIterator&& o) noexcept {
    if (this != &o) {
        // Copying is deleted, so this iterator is the sole owner of it_ and has to destroy it
        // before taking another.
        if (it_) it_->Destroy();
        it_ = o.it_;
        o.it_ = nullptr;
    }
    return *this;
}

VarDataDictIterator::~VarDataDictIterator() {
    if (it_) it_->Destroy();
}

VarData VarDataDictIterator::Key() const {
    VarData out;
    if (it_) it_->Key(&out);
    return out;
}

VarData VarDataDictIterator::Value() const {
    VarData out;
    if (it_) it_->Value(&out);
    return out;
}

// Does not test for the end, so callers compare with DictionaryEnd before each step.
VarDataDictIterator& VarDataDictIterator::operator++() {
    if (it_) it_->Advance();
    return *this;
}

bool VarDataDictIterator::operator==(const VarDataDictIterator& o) const {
    // A null iterator equals only another null one; Equal is called only when both exist.
    if (!it_ || !o.it_) return it_ == o.it_;
    return it_->Equal(o.it_);
}
