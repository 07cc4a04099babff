/*
 * Turns the bytes after a request's fixed header into a checked table, then converts single cells
 * to text or counts. Bad input is reported as false or clamped to the range.
 */
#include "server/request_table.h"

#include <cmath>
#include <cstring>

#include "core/serial_buffer.h"
#include "core/vardata_wire.h"
#include "platform/valuekit/vdt_format.h"
#include "server/protocol.h"

namespace quorlan {

bool ReadRequestTable(const SerialBuffer& message, const char* format, VarDataTable& table) {
    if (message.Size() <= SERVER_REQUEST_SIZE) return false;
    const u8* start = message.Data() + SERVER_REQUEST_SIZE;
    const u32 length = message.Size() - SERVER_REQUEST_SIZE;
    VarData value;
    try {
        u32 consumed = 0;
        value = DeserializeVarData(start, length, consumed, false);
    } catch (const std::exception&) {
        return false;
    }
    // Checked in a local table first, so the caller's table stays unchanged on a false return.
    VarDataTable read(value);
    if (!VDTCheckFormat(format, &read)) return false;
    table = read;
    return true;
}

bool CellText(const VarData& cell, std::u16string& text) {
    const wchar16* wide = nullptr;
    if (cell.GetUnicode(wide)) {
        text = wide ? std::u16string(wide) : std::u16string();
        return true;
    }
    const char* narrow = nullptr;
    if (cell.GetAnsi(narrow)) {
        text.clear();
        for (const char* p = narrow; p && *p; ++p) {
            const auto c = static_cast<unsigned char>(*p);
            // Units before the offending byte are already in text, so use it only after true.
            if (c >= 0x80) return false;
            text.push_back(static_cast<char16_t>(c));
        }
        return true;
    }
    return false;
}

u32 CellToU32(const VarData& cell) {
    const double x = cell.ToDouble();
    // NaN needs its own test because it fails both comparisons and would reach the cast. 3.7 gives
    // 3.
    if (std::isnan(x) || x <= 0.0) return 0;
    if (x >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<u32>(x);
}

}  // namespace quorlan
