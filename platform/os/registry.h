// The registry store: keys and values persisted under the state root and shared by every
// process of the installation. Key paths and value names compare ignoring case.
//
// The calls follow the Windows registry contracts the rest of the system was written
// against: results are Windows error numbers (0 success, 2 not found, 234 more data, ...).
#pragma once

#include "platform/os/wintypes.h"

namespace wxos {

struct RegKeyObject;
using HKEY = RegKeyObject*;

// Predefined roots.
HKEY HkeyLocalMachine();
HKEY HkeyCurrentUser();
#define HKEY_LOCAL_MACHINE (::wxos::HkeyLocalMachine())
#define HKEY_CURRENT_USER (::wxos::HkeyCurrentUser())

constexpr u32 REG_NONE = 0;
constexpr u32 REG_SZ = 1;
constexpr u32 REG_EXPAND_SZ = 2;
constexpr u32 REG_BINARY = 3;
constexpr u32 REG_DWORD = 4;

constexpr u32 KEY_QUERY_VALUE = 0x0001;
constexpr u32 KEY_SET_VALUE = 0x0002;
constexpr u32 KEY_CREATE_SUB_KEY = 0x0004;
constexpr u32 KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr u32 KEY_READ = 0x20019;
constexpr u32 KEY_WRITE = 0x20006;
constexpr u32 KEY_ALL_ACCESS = 0xF003F;

constexpr u32 REG_CREATED_NEW_KEY = 1;
constexpr u32 REG_OPENED_EXISTING_KEY = 2;

// subKey uses '\' between its parts; null or "" opens the key itself.
i32 RegOpenKeyExA(HKEY key, const char* subKey, u32 options, u32 access, HKEY* result);
// Creates the missing keys of the path; disposition (may be null) tells which happened.
i32 RegCreateKeyExA(HKEY key, const char* subKey, u32 options, u32 access, HKEY* result,
                    u32* disposition);
i32 RegCloseKey(HKEY key);
// data null: only *type and *size are reported. *size too small: 234 (ERROR_MORE_DATA)
// with *size set to what is needed. Text values are reported with their terminator.
i32 RegQueryValueExA(HKEY key, const char* valueName, u32* reserved, u32* type, u8* data,
                     u32* size);
i32 RegSetValueExA(HKEY key, const char* valueName, u32 reserved, u32 type, const u8* data,
                   u32 size);
i32 RegDeleteValueA(HKEY key, const char* valueName);
// Deletes a key that has no sub-keys.
i32 RegDeleteKeyA(HKEY key, const char* subKey);
// Enumeration by index; 259 (ERROR_NO_MORE_ITEMS) past the end. *nameSize in characters,
// without the terminator on return.
i32 RegEnumKeyExA(HKEY key, u32 index, char* name, u32* nameSize);
i32 RegEnumValueA(HKEY key, u32 index, char* name, u32* nameSize, u32* type, u8* data,
                  u32* dataSize);

// %NAME% replaced by the environment variable NAME (left as it is when unset).
// Returns the length needed including the terminator; 0 on bad arguments.
u32 ExpandEnvironmentStringsA(const char* source, char* dest, u32 destSize);

}  // namespace wxos
