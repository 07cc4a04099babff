#include "core/vardata_table.h"

#include <string>
#include <vector>

#include "platform/valuekit/vdt_format.h"

// The maps read their keys back through ValuekitKeyText, which lives beside AString in this
// library. The value library is linked after this one, so a table names it here to make
// sure it is part of every program that uses tables.
extern std::string_view (*wx_table_key_text)(const AString*);
std::string_view (*wx_table_key_text)(const AString*) = &ValuekitKeyText;

VarDataTable::VarDataTable() : columns_(SIMapCreate()) {}

VarDataTable::VarDataTable(AString name) : columns_(SIMapCreate()) {
    data_.SetElement2D(0, 0, VarData(name.c_str()));
}

VarDataTable::VarDataTable(const VarData& value) : columns_(SIMapCreate()) {
    if (value.TypeCode() != VD_VECTOR) return;
    data_ = value;
    const VarData names = data_.GetElement(0);
    const u32 count = names.Length();
    for (u32 k = 1; k < count; ++k) {
        const VarData name = names.GetElement(k);
        const char* text = nullptr;
        if (!name.GetAnsi(text) || !text[0]) continue;
        // Inserting replaces: of two columns with one name, the later one is the named one.
        const AString key(text);
        SIMapInsert(columns_, &key, static_cast<int>(k - 1));
    }
}

VarDataTable::VarDataTable(const VarDataTable& other) : data_(other.data_), columns_(SIMapCopy(other.columns_)) {}

VarDataTable& VarDataTable::operator=(const VarDataTable& other) {
    data_ = other.data_;
    if (columns_ != other.columns_) {
        SIMapHandle copy = SIMapCopy(other.columns_);
        SIMapDestroy(columns_);
        columns_ = copy;
    }
    return *this;
}

VarDataTable::~VarDataTable() { SIMapDestroy(columns_); }

int VarDataTable::AddColumn(AString name) {
    const int found = SIMapFind(columns_, &name);
    if (found != -1) return found;
    u32 n = data_.GetElement(0).Length();
    // A table without row 0 (only a default one) keeps element (0, 0) for its name.
    if (n == 0) n = 1;
    data_.SetElement2D(0, n, VarData(name.c_str()));
    SIMapInsert(columns_, &name, static_cast<int>(n - 1));
    return static_cast<int>(n - 1);
}

void VarDataTable::SetValue(u32 row, u32 column, const VarData& value) {
    data_.SetElement2D(row + 1, column + 1, value);
}

void VarDataTable::SetValueByName(u32 row, AString column, const VarData& value) {
    const int index = AddColumn(column);
    SetValue(row, static_cast<u32>(index), value);
}

VarData VarDataTable::GetValue(u32 row, u32 column) const { return data_.GetElement2D(row + 1, column + 1); }

VarData VarDataTable::GetValueByName(u32 row, AString column) const {
    const int index = SIMapFind(columns_, &column);
    if (index == -1) return VarData();
    return data_.GetElement2D(row + 1, static_cast<u32>(index) + 1);
}

void VarDataTable::SetRowLabel(u32 row, const VarData& value) { data_.SetElement2D(row + 1, 0, value); }

VarData VarDataTable::GetRowLabel(u32 row) const { return data_.GetElement2D(row + 1, 0); }

u32 VarDataTable::RowCount() const {
    const u32 n = data_.Length();
    return n == 0 ? 0 : n - 1;
}

AString VarDataTable::GetName() const {
    const char* text = nullptr;
    const VarData name = data_.GetElement2D(0, 0);
    return AString(name.GetAnsi(text) ? text : "");
}

// How the table formats of the dynamic-value library see a table.
bool ValuekitTableShape(const VarDataTable* table, std::string* name, std::vector<std::string>* columns) {
    const VarData data = table->GetData();
    if (data.TypeCode() != VD_VECTOR || data.Length() == 0) return false;
    const VarData names = data.GetElement(0);
    const u32 count = names.Length();
    const char* text = nullptr;
    if (name) *name = names.GetElement(0).GetAnsi(text) ? text : "";
    if (columns) {
        columns->clear();
        for (u32 k = 1; k < count; ++k) {
            const VarData n = names.GetElement(k);
            columns->push_back(n.GetAnsi(text) ? text : "");
        }
    }
    return true;
}
