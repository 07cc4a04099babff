// Reading the table of a dictionary request and the cells in it.
//
// A dictionary request carries one VarData wire record (full form) from offset 9 to the end
// of the message; its value is a VarDataTable whose row 0 names the columns. The table is
// accepted only when VDTCheckFormat says it fits the request's registered format, so every
// column the server reads by name is present before any cell is read.
#pragma once

#include <string>

#include "core/vardata.h"
#include "core/vardata_table.h"
#include "platform/os/wintypes.h"

class SerialBuffer;

namespace quorlan {

// The request's table, checked against format. False for a record that cannot be read (it
// runs past the end of the message or is damaged) and for a table that does not fit.
bool ReadRequestTable(const SerialBuffer& message, const char* format, VarDataTable& table);

// The text of a cell: Unicode text, or ANSI text of ASCII characters only. False for any
// other value (a number, null, an array).
bool CellText(const VarData& cell, std::u16string& text);

// A numeric cell as an unsigned 32-bit count: NaN and values below 0 give 0, values above
// the range give 0xFFFFFFFF, fractions are cut. Clamped before the conversion, so no cell a
// client sends can make the conversion undefined.
u32 CellToU32(const VarData& cell);

}  // namespace quorlan
