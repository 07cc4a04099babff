/*
 * Implements the reference-counted payload objects that VarDataRep values point to: texts, bytes,
 * cells, arrays, dictionaries, times and measurement blocks. The New functions hand out an object
 * with one reference; VkRepAssign and VkRepClear then keep the count right as values are copied
 * and emptied, and Slot does so automatically inside containers. Comparison starts in
 * VkRepCompare, enters a payload through Compare and returns to VkRepCompare for nested values.
 * Texts of dictionaries and blobs are gathered as UTF-16 by AppendText and its helpers, then
 * copied into a block from the library's allocator.
 */
#include "platform/valuekit/vardata_guts.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "platform/os/bad_alloc.h"
#include "platform/valuekit/valuekit_alloc.h"

// Interface identifiers of the payload kinds (our own numbers).
const VkIID IID_IVarDataGuts = {0x5C1D0000, 0x7A31, 0x4E02, {0x9B, 0x10, 0x56, 0x4B, 0x49, 0x54, 0x00, 0x00}};
const VkIID IID_IAnsiTextGuts = {0x5C1D0005, 0x7A31, 0x4E02, {0x9B, 0x10, 0x56, 0x4B, 0x49, 0x54, 0x00, 0x05}};
const VkIID IID_IUnicodeTextGuts = {0x5C1D0006, 0x7A31, 0x4E02, {0x9B, 0x10, 0x56, 0x4B, 0x49, 0x54, 0x00, 0x06}};
const VkIID IID_IRawGuts = {0x5C1D0009, 0x7A31, 0x4E02, {0x9B, 0x10, 0x56, 0x4B, 0x49, 0x54, 0x00, 0x09}};
const VkIID IID_ICellGuts = {0x5C1D000A, 0x7A31, 0x4E02, {0x9B, 0x10, 0x56, 0x4B, 0x49, 0x54, 0x00, 0x0A}};
const VkIID IID_IVectorGuts = {0x5C1D3007, 0x7A31, 0x4E02, {0x9B, 0x10, 0x56, 0x4B, 0x49, 0x54, 0x30, 0x07}};
const VkIID IID_IDictionaryGuts = {0x5C1D000C, 0x7A31, 0x4E02, {0x9B, 0x10, 0x56, 0x4B, 0x49, 0x54, 0x00, 0x0C}};
const VkIID IID_ITimeValueGuts = {0x5C1D000F, 0x7A31, 0x4E02, {0x9B, 0x10, 0x56, 0x4B, 0x49, 0x54, 0x00, 0x0F}};
const VkIID IID_IBlobGuts = {0x5C1D000E, 0x7A31, 0x4E02, {0x9B, 0x10, 0x56, 0x4B, 0x49, 0x54, 0x00, 0x0E}};

namespace {

// Payload objects alive now, raised and lowered by the constructor and destructor of Guts. A count
// that stays up after its values are cleared points to a reference somebody still holds.
std::atomic<long> g_live{0};

// Guts::Compare orders payloads of different kinds by their position here, so moving an enumerator
// changes that order.
enum class Kind { Ansi, Unicode, Raw, Cell, Vector, Dictionary, Time, Blob };

// What every payload object of this library shares beyond the public interfaces.
class GutsCommon {
public:
    virtual ~GutsCommon() = default;
    virtual Kind kind() const = 0;
};

// Crosses from the public interface to the common base by dynamic_cast, so the answer is null both
// for a null pointer and for a payload implemented elsewhere.
GutsCommon* Common(IVarDataGuts* g) { return dynamic_cast<GutsCommon*>(g); }

// Supplies identity, counting and the first half of comparison for a payload class. Iface is the
// public interface it answers for and K its kind; the derived class adds compareSame and the
// interface's own methods.
template <class Iface, Kind K>
class Guts : public Iface, public GutsCommon {
public:
    Guts() { ++g_live; }
    ~Guts() override { --g_live; }
    Guts(const Guts&) = delete;
    Guts& operator=(const Guts&) = delete;

    Kind kind() const override { return K; }
    i32 QueryInterface(const VkIID& iid, void** out) override {
        // Answers to the common interface and to the one that belongs to K. Success gives the
        // caller a reference of its own to release; failure sets the result to null.
        if (iid == IID_IVarDataGuts || iid == ownIid()) {
            this->AddRef();
            *out = static_cast<Iface*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Relaxed order is enough, because whoever adds a reference already holds one that keeps the
    // object alive.
    u32 AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    u32 Release() override {
        // The release half publishes this thread's writes and the acquire half lets the last owner
        // see the others' before deleting. The count is kept in a local because the object may be
        // gone by the return.
        const u32 left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }
    int Compare(IVarDataGuts* other) override {
        // A null or foreign payload sorts before this one. The cast to Guts is valid because an
        // equal kind means the same instantiation of this template.
        GutsCommon* c = Common(other);
        if (!c) return 1;
        if (c->kind() != K) return static_cast<int>(K) < static_cast<int>(c->kind()) ? -1 : 1;
        return compareSame(static_cast<Guts*>(c));
    }

protected:
    virtual int compareSame(Guts* other) = 0;

private:
    // A new Kind needs its own case here, or it would answer to the blob's identifier.
    static const VkIID& ownIid() {
        switch (K) {
        case Kind::Ansi: return IID_IAnsiTextGuts;
        case Kind::Unicode: return IID_IUnicodeTextGuts;
        case Kind::Raw: return IID_IRawGuts;
        case Kind::Cell: return IID_ICellGuts;
        case Kind::Vector: return IID_IVectorGuts;
        case Kind::Dictionary: return IID_IDictionaryGuts;
        case Kind::Time: return IID_ITimeValueGuts;
        default: return IID_IBlobGuts;
        }
    }
    // Starts at one: the creator owns the first reference and need not call AddRef.
    std::atomic<u32> refs_{1};
};

// Three-way order from operator< alone. Byte vectors therefore compare lexicographically, with a
// prefix before the longer vector.
template <class T>
int Order(const T& a, const T& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// A VarDataRep that owns its reference.
struct Slot {
    VarDataRep rep;
    Slot() = default;
    // VkRepAssign also releases what its destination held, so this relies on a fresh VarDataRep
    // holding no payload.
    explicit Slot(const VarDataRep& r) { VkRepAssign(rep, r); }
    Slot(const Slot& o) { VkRepAssign(rep, o.rep); }
    Slot& operator=(const Slot& o) {
        VkRepAssign(rep, o.rep);
        return *this;
    }
    ~Slot() { VkRepClear(rep); }
};

// Key order of the dictionary's index. std::map needs a strict weak order, so a change to
// VkRepCompare must keep it consistent, NaN included.
struct SlotLess {
    bool operator()(const Slot& a, const Slot& b) const { return VkRepCompare(a.rep, b.rep) < 0; }
};

// ---- text rendering for the dictionary and blob texts ----

void AppendUtf8(std::u16string& out, const char* s, std::size_t n) {
    // The lead byte picks the sequence length, and the bounds tests keep the reads within n, since
    // the length and not a terminator ends the text.
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        u32 cp = c;
        std::size_t len = 1;
        if (c >= 0xF0 && i + 3 < n) {
            cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
            len = 4;
        } else if (c >= 0xE0 && i + 2 < n) {
            // For E2 82 AC this gives 0x2000 | 0x80 | 0x2C, which is U+20AC, and i moves on by
            // three.
            cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
            len = 3;
        } else if (c >= 0xC0 && i + 1 < n) {
            cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
            len = 2;
        } else if (c >= 0x80) {
            // A continuation byte without a lead, or a lead byte at the very end of the text.
            cp = u'?';
        }
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            // Beyond 16 bits a surrogate pair is needed: U+1F600 leaves 0xF600, whose upper part
            // 0x3D gives D83D and whose lower ten bits 0x200 give DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            // Values above 0x10FFFF, which the four-byte form can spell, have no UTF-16 encoding
            // and become a question mark.
            out.push_back(static_cast<char16_t>(cp > 0xFFFF ? u'?' : cp));
        }
        i += len;
    }
}

// Goes through unsigned char so that a byte above 0x7F is not sign-extended into a wrong code
// unit.
void AppendAscii(std::u16string& out, const char* s) {
    while (*s) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*s++)));
}

// Declared ahead because it and the dictionary's appendText call each other, and its body needs
// the payload classes complete.
void AppendText(std::u16string& out, const VarDataRep& v, int depth);

// Copies the text with a terminating zero into a wxd_malloc block. The caller owns the block, and
// it goes back through wxd_free.
wchar16* ToLibraryString(const std::u16string& s) {
    auto* block = static_cast<wchar16*>(wxd_malloc((s.size() + 1) * sizeof(wchar16)));
    std::memcpy(block, s.data(), s.size() * sizeof(wchar16));
    block[s.size()] = 0;
    return block;
}

// ---- texts ----

class AnsiGuts final : public Guts<IAnsiTextGuts, Kind::Ansi> {
public:
    // Built from pointer and length, so zero bytes inside the text are kept and counted by Length.
    AnsiGuts(const char* t, u32 n) : text_(t, n) {}
    // Goes by the number at the start of the text: "0.5" is true, while "0", "yes" and the empty
    // text are false.
    bool Truth() override { return Number() != 0.0; }
    double Number() override { return std::strtod(text_.c_str(), nullptr); }
    const char* Text() override { return text_.c_str(); }
    u32 Length() override { return static_cast<u32>(text_.size()); }

protected:
    int compareSame(Guts* o) override {
        const int c = text_.compare(static_cast<AnsiGuts*>(o)->text_);
        // std::string::compare promises just a sign, so the result is brought to -1, 0 or 1.
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }

private:
    std::string text_;
};

class UnicodeGuts final : public Guts<IUnicodeTextGuts, Kind::Unicode> {
public:
    UnicodeGuts(const wchar16* t, u32 n) : text_(t, n) {}
    bool Truth() override { return Number() != 0.0; }
    double Number() override {
        // strtod reads char text, so the leading ASCII run is copied out for it. The first other
        // character ends the number: 12 followed by an accented letter gives 12.
        std::string narrow;
        for (char16_t c : text_) {
            if (c >= 0x80) break;
            narrow.push_back(static_cast<char>(c));
        }
        return std::strtod(narrow.c_str(), nullptr);
    }
    const wchar16* Text() override { return text_.c_str(); }
    u32 Length() override { return static_cast<u32>(text_.size()); }

protected:
    int compareSame(Guts* o) override {
        const int c = text_.compare(static_cast<UnicodeGuts*>(o)->text_);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }

private:
    std::u16string text_;
};

// ---- bytes ----

class RawGuts final : public Guts<IRawGuts, Kind::Raw> {
public:
    // b may be null when n is 0, which is how NewRawGuts passes missing bytes.
    RawGuts(const u8* b, u32 n) : bytes_(b, b + n) {}
    bool Truth() override { return !bytes_.empty(); }
    double Number() override { return 0.0; }
    // Lends a pointer into the payload, good for as long as the caller keeps a reference; the
    // bytes do not change after construction.
    bool GetBytes(const u8** bytes, u32* size) override {
        *bytes = bytes_.data();
        *size = static_cast<u32>(bytes_.size());
        return true;
    }

protected:
    int compareSame(Guts* o) override { return Order(bytes_, static_cast<RawGuts*>(o)->bytes_); }

private:
    std::vector<u8> bytes_;
};

// ---- cell ----

class CellGuts final : public Guts<ICellGuts, Kind::Cell> {
public:
    // A null v leaves the cell's value empty; otherwise the slot takes its own reference to any
    // payload of v.
    CellGuts(u16 row, u16 column, const VarDataRep* v) : row_(row), column_(column) {
        if (v) value_ = Slot(*v);
    }
    bool Truth() override {
        IVarDataGuts* g = VkGutsOf(value_.rep);
        return g ? g->Truth() : false;
    }
    double Number() override {
        IVarDataGuts* g = VkGutsOf(value_.rep);
        if (g) return g->Number();
        return (value_.rep.type & 0xFFFF) == 3 ? value_.rep.payload.d : 0.0;
    }
    // Null pointers skip the parts the caller does not want. value must already be a valid
    // VarDataRep, because its old payload is released, and it then owns a reference that the
    // caller has to clear.
    void GetCell(u16* row, u16* column, VarDataRep* value) override {
        if (row) *row = row_;
        if (column) *column = column_;
        if (value) VkRepAssign(*value, value_.rep);
    }

protected:
    int compareSame(Guts* o) override {
        // Row decides first, then column, then the value, so cells sort in reading order of a
        // table.
        auto* c = static_cast<CellGuts*>(o);
        if (row_ != c->row_) return Order(row_, c->row_);
        if (column_ != c->column_) return Order(column_, c->column_);
        return VkRepCompare(value_.rep, c->value_.rep);
    }

private:
    u16 row_;
    u16 column_;
    Slot value_;
};

// ---- array ----

class VectorGuts final : public Guts<IVectorGuts, Kind::Vector> {
public:
    VectorGuts() = default;
    explicit VectorGuts(const std::vector<Slot>& items) : items_(items) {}
    bool Truth() override { return !items_.empty(); }
    double Number() override { return static_cast<double>(items_.size()); }
    void Get(VarDataRep* out, u32 index) override {
        // An index past the end is no error: it empties out.
        if (index < items_.size()) {
            VkRepAssign(*out, items_[index].rep);
        } else {
            VkRepClear(*out);
        }
    }
    void Set(u32 index, const VarDataRep* value) override {
        // Grows the array to reach index, filling the gap with empty values: setting index 5 of a
        // two-item array leaves six items, with 2 to 4 empty. The cast comes before the addition
        // so that the largest u32 index does not wrap to 0.
        if (index >= items_.size()) items_.resize(static_cast<std::size_t>(index) + 1);
        if (value) {
            VkRepAssign(items_[index].rep, *value);
        } else {
            VkRepClear(items_[index].rep);
        }
    }
    u32 Count() override { return static_cast<u32>(items_.size()); }
    // Copies the slots and not what they refer to: nested payloads are shared with the original
    // through added references, while setting an item of one array leaves the other alone.
    IVectorGuts* Clone() override { return new VectorGuts(items_); }
    const std::vector<Slot>& items() const { return items_; }

protected:
    int compareSame(Guts* o) override {
        // Lexicographic: the first unequal pair decides, and otherwise the shorter array comes
        // first. [1, 5] sorts after [1, 2, 3], and [1, 2] before it.
        const auto& b = static_cast<VectorGuts*>(o)->items_;
        const std::size_t n = std::min(items_.size(), b.size());
        for (std::size_t i = 0; i < n; ++i) {
            const int c = VkRepCompare(items_[i].rep, b[i].rep);
            if (c) return c;
        }
        return Order(items_.size(), b.size());
    }

private:
    std::vector<Slot> items_;
};

// ---- dictionary ----

class DictionaryGuts;

// A position in a dictionary's entry list together with a reference that keeps the dictionary
// alive. Being an index and no pointer, the position survives the reallocation an Insert may
// cause. The private destructor leaves Destroy as the way for callers to end it.
class DictIter final : public IVarDataDictIterGuts {
public:
    DictIter(DictionaryGuts* d, std::size_t pos);
    void Destroy() override;
    void Value(VarDataRep* out) override;
    void Key(VarDataRep* out) override;
    void Advance() override;
    bool Equal(IVarDataDictIterGuts* other) override {
        // Iterators are equal when they stand at the same position of the same dictionary object;
        // a clone's iterators differ from the original's.
        auto* o = dynamic_cast<DictIter*>(other);
        return o && o->dict_ == dict_ && o->pos_ == pos_;
    }

private:
    ~DictIter() = default;
    DictionaryGuts* dict_;
    std::size_t pos_;
};

// Keeps the entries in order of first insertion and an ordered index from key to position. The two
// must agree: index_ holds one position for each entry, and since entries are not removed or
// reordered, stored positions stay right.
class DictionaryGuts final : public Guts<IDictionaryGuts, Kind::Dictionary> {
public:
    struct Entry {
        Slot key;
        Slot value;
    };
    DictionaryGuts() = default;
    // The base is built afresh because it cannot be copied and the clone needs its own count of
    // one. The copied index fits the copied entries, as positions are the same in both.
    explicit DictionaryGuts(const DictionaryGuts& o) : Guts(), entries_(o.entries_), index_(o.index_) {}

    bool Truth() override { return !entries_.empty(); }
    double Number() override { return static_cast<double>(entries_.size()); }
    void Insert(const VarDataRep* key, const VarDataRep* value) override {
        // key and value must not be null. A known key keeps its place and takes the new value:
        // a=1, b=2, a=3 reads {a: 3, b: 2}. Keys of different type codes are different keys, so an
        // integer 1 and a double 1 can stand side by side.
        Slot k(*key);
        auto it = index_.find(k);
        if (it != index_.end()) {
            entries_[it->second].value = Slot(*value);
            return;
        }
        entries_.push_back(Entry{k, Slot(*value)});
        index_.emplace(k, entries_.size() - 1);
    }
    IVarDataDictIterGuts* First() override { return new DictIter(this, 0); }
    // Fixes the end at the present count; after a later Insert this iterator stands on the first
    // entry added since.
    IVarDataDictIterGuts* End() override { return new DictIter(this, entries_.size()); }
    IDictionaryGuts* Clone(int) override { return new DictionaryGuts(*this); }
    wchar16* Text() override {
        std::u16string s;
        appendText(s, 0);
        return ToLibraryString(s);
    }
    u32 Count() override { return static_cast<u32>(entries_.size()); }

    void appendText(std::u16string& s, int depth) const {
        s += u"{";
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (i) s += u", ";
            // The raised depth is what lets AppendText stop when dictionaries nest too deeply or
            // contain themselves.
            AppendText(s, entries_[i].key.rep, depth + 1);
            s += u": ";
            AppendText(s, entries_[i].value.rep, depth + 1);
        }
        s += u"}";
    }
    const std::vector<Entry>& entries() const { return entries_; }

protected:
    int compareSame(Guts* o) override {
        // Compares pair by pair in insertion order, key before value, so two dictionaries with the
        // same pairs inserted in a different order are not equal.
        const auto& b = static_cast<DictionaryGuts*>(o)->entries_;
        const std::size_t n = std::min(entries_.size(), b.size());
        for (std::size_t i = 0; i < n; ++i) {
            int c = VkRepCompare(entries_[i].key.rep, b[i].key.rep);
            if (!c) c = VkRepCompare(entries_[i].value.rep, b[i].value.rep);
            if (c) return c;
        }
        return Order(entries_.size(), b.size());
    }

private:
    std::vector<Entry> entries_;
    std::map<Slot, std::size_t, SlotLess> index_;
};

// The reference taken here is given back in Destroy, so each iterator must be destroyed for the
// dictionary to go away.
DictIter::DictIter(DictionaryGuts* d, std::size_t pos) : dict_(d), pos_(pos) { dict_->AddRef(); }
void DictIter::Destroy() {
    // May delete the dictionary if the iterator was its last owner, so dict_ is not used after
    // this.
    dict_->Release();
    delete this;
}
void DictIter::Value(VarDataRep* out) {
    if (pos_ < dict_->entries().size()) {
        // Gives out its own reference to the value, which stays valid after the iterator and the
        // dictionary are gone.
        VkRepAssign(*out, dict_->entries()[pos_].value.rep);
    } else {
        VkRepClear(*out);
    }
}
void DictIter::Key(VarDataRep* out) {
    if (pos_ < dict_->entries().size()) {
        VkRepAssign(*out, dict_->entries()[pos_].key.rep);
    } else {
        VkRepClear(*out);
    }
}
void DictIter::Advance() {
    // Stops at the end, so further calls are harmless and the iterator stays equal to End while
    // nothing is inserted.
    if (pos_ < dict_->entries().size()) ++pos_;
}

// ---- time ----

double TimeToDouble(const VkTime128& t) {
    // The fraction counts units of 2^-64 second: 3 seconds with a fraction of 2^63 give 3.5. A
    // double cannot hold all these bits, so nearby times may give the same number.
    return static_cast<double>(t.seconds) + std::ldexp(static_cast<double>(t.fraction), -64);
}

class TimeGuts final : public Guts<ITimeValueGuts, Kind::Time> {
public:
    explicit TimeGuts(const VkTime128& t) : time_(t) {}
    bool Truth() override { return time_.seconds != 0 || time_.fraction != 0; }
    double Number() override { return TimeToDouble(time_); }
    void CopyOut(VkTime128* out) override { *out = time_; }
    // Points into the payload, so it is valid just while a reference is held.
    const VkTime128* Pointer() override { return &time_; }

protected:
    int compareSame(Guts* o) override {
        const VkTime128& b = static_cast<TimeGuts*>(o)->time_;
        // Compares the integer parts and not Number(), which would make times equal that differ in
        // the low bits of the fraction.
        if (time_.seconds != b.seconds) return Order(time_.seconds, b.seconds);
        return Order(time_.fraction, b.fraction);
    }

private:
    VkTime128 time_;
};

// ---- measurement block ----

class BlobGuts final : public Guts<IBlobGuts, Kind::Blob> {
public:
    // n has to be the product of the three dimensions, as NewVarDataDAQBLOB computes it. Null
    // bytes ask for a zero-filled block of that size.
    BlobGuts(const u8* bytes, u32 d1, u32 d2, u32 d3, std::size_t n) : d1_(d1), d2_(d2), d3_(d3) {
        if (bytes) {
            bytes_.assign(bytes, bytes + n);
        } else {
            bytes_.assign(n, 0);
        }
    }
    bool Truth() override { return !bytes_.empty(); }
    double Number() override { return 0.0; }
    const u8* Dimensions(u32* d1, u32* d2, u32* d3) override {
        if (d1) *d1 = d1_;
        if (d2) *d2 = d2_;
        if (d3) *d3 = d3_;
        // Null for a block without bytes, which happens when a dimension is 0; the dimensions are
        // still reported.
        return bytes_.empty() ? nullptr : bytes_.data();
    }
    wchar16* Text() override {
        std::u16string s;
        appendText(s);
        return ToLibraryString(s);
    }
    void appendText(std::u16string& s) const {
        // Ample: with three ten-digit numbers the text takes 45 bytes, terminator included.
        char t[80];
        std::snprintf(t, sizeof t, "DAQBLOB %u x %u x %u", d1_, d2_, d3_);
        AppendAscii(s, t);
    }

protected:
    int compareSame(Guts* o) override {
        auto* b = static_cast<BlobGuts*>(o);
        // The shape is compared before the contents, so a 2 x 3 block and a 3 x 2 block with the
        // same bytes are different.
        if (d1_ != b->d1_) return Order(d1_, b->d1_);
        if (d2_ != b->d2_) return Order(d2_, b->d2_);
        if (d3_ != b->d3_) return Order(d3_, b->d3_);
        return Order(bytes_, b->bytes_);
    }

private:
    u32 d1_, d2_, d3_;
    std::vector<u8> bytes_;
};

void AppendText(std::u16string& out, const VarDataRep& v, int depth) {
    char t[64];
    const u32 code = v.type & 0xFFFF;
    IVarDataGuts* g = VkGutsOf(v);
    // Bounds the recursion through cells, arrays and dictionaries. A container that holds itself
    // would otherwise recurse without end; here it finishes with dots at the seventeenth level of
    // nesting.
    if (depth > 16) {
        out += u"...";
        return;
    }
    switch (code) {
    case 2: out += v.payload.b ? u"on" : u"off"; return;
    // %G keeps six significant digits: 1234567 is written as 1.23457E+06.
    case 3: std::snprintf(t, sizeof t, "%G", v.payload.d); AppendAscii(out, t); return;
    case 4: std::snprintf(t, sizeof t, "%llu", static_cast<unsigned long long>(v.payload.u)); AppendAscii(out, t); return;
    case 13: std::snprintf(t, sizeof t, "%d", v.payload.i32v); AppendAscii(out, t); return;
    case 17: std::snprintf(t, sizeof t, "%lld", static_cast<long long>(v.payload.i)); AppendAscii(out, t); return;
    default: break;
    }
    if (!g) return;  // null, empty and payload kinds without a payload: no text
    GutsCommon* c = Common(g);
    if (!c) return;
    switch (c->kind()) {
    case Kind::Ansi: {
        auto* a = static_cast<AnsiGuts*>(c);
        // Takes the length along, so the text is decoded past any zero byte inside it.
        AppendUtf8(out, a->Text(), a->Length());
        return;
    }
    case Kind::Unicode: out += static_cast<UnicodeGuts*>(c)->Text(); return;
    case Kind::Raw: {
        const u8* b;
        u32 n;
        static_cast<RawGuts*>(c)->GetBytes(&b, &n);
        std::snprintf(t, sizeof t, "<%u bytes>", n);
        AppendAscii(out, t);
        return;
    }
    case Kind::Cell: {
        auto* cell = static_cast<CellGuts*>(c);
        u16 r, col;
        VarDataRep inner;
        cell->GetCell(&r, &col, &inner);
        std::snprintf(t, sizeof t, "(%u, %u) ", r, col);
        AppendAscii(out, t);
        AppendText(out, inner, depth + 1);
        // GetCell gave inner a reference, and a bare VarDataRep does not release it by itself as a
        // Slot would.
        VkRepClear(inner);
        return;
    }
    case Kind::Vector: {
        out += u"[";
        const auto& items = static_cast<VectorGuts*>(c)->items();
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) out += u", ";
            AppendText(out, items[i].rep, depth + 1);
        }
        out += u"]";
        return;
    }
    // Passes depth unchanged, because appendText adds the one level itself.
    case Kind::Dictionary: static_cast<DictionaryGuts*>(c)->appendText(out, depth); return;
    case Kind::Time: std::snprintf(t, sizeof t, "%G", g->Number()); AppendAscii(out, t); return;
    case Kind::Blob: static_cast<BlobGuts*>(c)->appendText(out); return;
    }
}

// Null counts as length 0, which lets the New functions accept a null text.
std::size_t TextLength(const char* s) { return s ? std::strlen(s) : 0; }
std::size_t TextLength(const wchar16* s) {
    std::size_t n = 0;
    if (s) {
        while (s[n]) ++n;
    }
    return n;
}

}  // namespace

void VkRepAssign(VarDataRep& dst, const VarDataRep& src) {
    if (&dst == &src) return;
    IVarDataGuts* incoming = VkGutsOf(src);
    if (incoming) incoming->AddRef();  // before the old reference goes: src may live inside it
    IVarDataGuts* old = VkGutsOf(dst);
    dst.type = src.type;
    dst.reserved = src.reserved;
    dst.payload = src.payload;
    // Released last, when dst already holds its new value: the release may run destructors, and
    // src may have been inside the old payload.
    if (old) old->Release();
}

void VkRepClear(VarDataRep& rep) {
    // Empties rep before releasing, so that a destructor run by the release finds no stale pointer
    // in it. Clearing an empty value changes nothing.
    IVarDataGuts* old = VkGutsOf(rep);
    rep.type = VK_TYPE_NULL;
    rep.reserved = 0;
    rep.payload.u = 0;
    if (old) old->Release();
}

int VkRepCompare(const VarDataRep& a, const VarDataRep& b) {
    const int ca = static_cast<int>(a.type & 0xFFFF);
    const int cb = static_cast<int>(b.type & 0xFFFF);
    // Values of different type codes are ordered by code alone, without converting numbers.
    // Callers should go by the sign, since this difference can be other than -1 or 1.
    if (ca != cb) return ca - cb;
    switch (ca) {
    case 2: return static_cast<int>(a.payload.b) - static_cast<int>(b.payload.b);
    case 3: {
        const double x = a.payload.d, y = b.payload.d;
        // NaN equals NaN and orders after every number, so a NaN is never taken as
        // equal to a number.
        if (std::isnan(x) || std::isnan(y)) return std::isnan(x) - std::isnan(y);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    case 4:
    case 17: return Order(a.payload.u, b.payload.u);
    case 13: return Order(a.payload.i32v, b.payload.i32v);
    default: break;
    }
    // Equal codes without a payload, such as two nulls, have nothing further to compare.
    if (!(a.type & VK_GUTS_BIT)) return 0;
    IVarDataGuts* ga = a.payload.guts;
    IVarDataGuts* gb = b.payload.guts;
    // The same object equals itself without walking its contents; a missing payload sorts before a
    // present one.
    if (ga == gb) return 0;
    if (!ga) return -1;
    if (!gb) return 1;
    return ga->Compare(gb);
}

IAnsiTextGuts* NewAnsiGuts(const char* text) { return NewAnsiGuts(text, static_cast<u32>(TextLength(text))); }
// A null text becomes the empty one with its length forced to 0, so a length given along with null
// does not read past the literal.
IAnsiTextGuts* NewAnsiGuts(const char* text, u32 n) { return new AnsiGuts(text ? text : "", text ? n : 0); }
IUnicodeTextGuts* NewUnicodeGuts(const wchar16* text) {
    return NewUnicodeGuts(text, static_cast<u32>(TextLength(text)));
}
IUnicodeTextGuts* NewUnicodeGuts(const wchar16* text, u32 n) { return new UnicodeGuts(text ? text : u"", text ? n : 0); }
// Null bytes give an empty payload whatever size says.
IRawGuts* NewRawGuts(const u8* bytes, u32 size) { return new RawGuts(bytes, bytes ? size : 0); }
ICellGuts* NewCellGuts(u16 row, u16 column, const VarDataRep* value) { return new CellGuts(row, column, value); }
IVectorGuts* NewVectorGuts() { return new VectorGuts(); }
IDictionaryGuts* NewVarDataDictionary() { return new DictionaryGuts(); }
ITimeValueGuts* NewVarDataSSTimeValue(const VkTime128* time) { return new TimeGuts(time ? *time : VkTime128{0, 0}); }

IBlobGuts* NewVarDataDAQBLOB(const u8* bytes, u32 d1, u32 d2, u32 d3) {
    // Three 32-bit factors can need 96 bits. With 4194304 in each dimension the product is 2^66,
    // which 64-bit arithmetic would turn into 0 and so into an empty block with huge dimensions.
    const unsigned __int128 n = static_cast<unsigned __int128>(d1) * d2 * d3;
    // A size beyond half the address range is refused as an allocation failure before any memory
    // is asked for.
    if (n > std::numeric_limits<std::size_t>::max() / 2) wxos::ThrowBadAlloc();
    return new BlobGuts(bytes, d1, d2, d3, static_cast<std::size_t>(n));
}

long VkLiveGutsCount() { return g_live.load(); }
