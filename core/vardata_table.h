// VarDataTable: the named-column table of the dictionary requests and replies.
//
// The data is one VarData: null, or an array of rows, each row an array. Element (r, k) is
// element k of row r:
//   (0, 0)          the table name, ANSI text
//   (0, k), k >= 1  the name of column k - 1, ANSI text
//   (r, 0), r >= 1  the label of data row r - 1 (any value)
//   (r, k)          the value of data row r - 1 in column k - 1
// so data row i and column j live at element (i + 1, j + 1). On the wire a table is only
// its data value; the column map (name -> column index, from the non-empty ANSI names of
// row 0) is rebuilt on arrival.
#pragma once

#include "core/astring.h"
#include "core/vardata.h"
#include "platform/valuekit/simap.h"

class VarDataTable {
public:
    // Data null, no columns.
    VarDataTable();
    // A table whose row 0 holds only its name.
    explicit VarDataTable(AString name);
    // A table over a received value: an array keeps its rows and its row 0 names the
    // columns; any other value gives an empty table.
    explicit VarDataTable(const VarData& value);
    VarDataTable(const VarDataTable& other);
    VarDataTable& operator=(const VarDataTable& other);
    ~VarDataTable();

    // The column's index, adding the name to row 0 when it is new.
    int AddColumn(AString name);
    void SetValue(u32 row, u32 column, const VarData& value);
    void SetValueByName(u32 row, AString column, const VarData& value);
    VarData GetValue(u32 row, u32 column) const;
    // A null value for a name the table does not have.
    VarData GetValueByName(u32 row, AString column) const;
    void SetRowLabel(u32 row, const VarData& value);
    VarData GetRowLabel(u32 row) const;
    // Data rows (row 0 of names not counted).
    u32 RowCount() const;
    VarData GetData() const { return data_; }
    // The table name, or "" when element (0, 0) is not ANSI text.
    AString GetName() const;

private:
    VarData data_;
    SIMapHandle columns_;
};
