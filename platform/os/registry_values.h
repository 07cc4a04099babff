// The values file of one registry key: "<key folder>/.values".
//
// A text file, lines ending in a single line feed:
//   line 1:  "wendrax-registry-values 1"
//   then one line per value, in the order the values were first set:
//            <type> " :" <name> " :" <data>
// <type> is the value type as a decimal number (1 REG_SZ, 2 REG_EXPAND_SZ, 3 REG_BINARY,
// 4 REG_DWORD, any other number kept as it is). <name> is the value name, empty for the key's
// default value; <data> the value's bytes exactly as they were set (a text keeps the
// terminator it was given with). Both are escaped: the bytes 0x21 to 0x7E other than '%'
// stand for themselves, every other byte is "%" and two upper-case hexadecimal digits, so
// blanks, line feeds, NUL and bytes above 0x7F round-trip and a line is one value.
//
// Example: a key with "File" = "IELog.html" (REG_SZ, 11 bytes with its NUL) and "Lines" as
// the DWORD 1000:
//   wendrax-registry-values 1
//   1 :File :IELog.html%00
//   4 :Lines :%E8%03%00%00
//
// No file means a key without values. The file is only ever replaced whole (temporary file,
// fsync, rename), so a reader sees the old or the new file; anything that does not parse is
// reported as a damaged store, never guessed at. Two names that differ only in case are
// damage too: names compare ignoring case.
#pragma once

#include <string>
#include <vector>

#include "platform/os/wintypes.h"

namespace wxos::registry {

struct StoredValue {
    u32 type = 0;
    std::string name;  // as first spelt
    std::string data;  // raw bytes
};

constexpr const char* VALUES_FILE_HEADER = "wendrax-registry-values 1";

// The whole file for these values.
std::string FormatValues(const std::vector<StoredValue>& values);

// false with a one-line reason ("line 3: bad escape") when the text is not a values file.
bool ParseValues(const std::string& text, std::vector<StoredValue>& values, std::string& error);

// Escaping used for the names and data of the file and for key folder names.
std::string EscapeBytes(const std::string& bytes);
// false when an escape is malformed.
bool UnescapeBytes(const std::string& text, std::string& bytes);

}  // namespace wxos::registry
