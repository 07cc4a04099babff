// The registry store: keys and values persisted under the state root and shared by every
// process of the installation. Key paths and value names compare ignoring case.
//
// The calls follow the Windows registry contracts the rest of the system was written
// against: results are Windows error numbers (0 success, 2 not found, 5 access denied,
// 6 bad handle, 87 bad argument, 234 more data, 259 no more items, 1009 damaged store,
// 1018 the key was deleted while open). They never set the thread's last error.
//
// Layout on disk (see registry_values.h for the values file):
//   <state root>/registry/.lock                  flock: shared to read, exclusive to change
//   <state root>/registry/HKEY_LOCAL_MACHINE/    one folder per key, named as first spelt
//   <state root>/registry/HKEY_LOCAL_MACHINE/SOFTWARE/.values
// A key folder name escapes '%', '/', control bytes and a leading '.' as "%XX", so every
// entry beginning with '.' belongs to the store itself.
//
// A handle remembers the store (state root) it was opened in; the predefined roots follow
// $WENDRAX_ROOT at every call. Access rights given at open are checked as Windows does:
// reading values needs KEY_QUERY_VALUE, changing them KEY_SET_VALUE, listing sub-keys
// KEY_ENUMERATE_SUB_KEYS, creating a sub-key KEY_CREATE_SUB_KEY on the parent.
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
constexpr u32 REG_MULTI_SZ = 7;

constexpr u32 KEY_QUERY_VALUE = 0x0001;
constexpr u32 KEY_SET_VALUE = 0x0002;
constexpr u32 KEY_CREATE_SUB_KEY = 0x0004;
constexpr u32 KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr u32 KEY_NOTIFY = 0x0010;
constexpr u32 KEY_READ = 0x20019;
constexpr u32 KEY_WRITE = 0x20006;
constexpr u32 KEY_ALL_ACCESS = 0xF003F;

constexpr u32 REG_CREATED_NEW_KEY = 1;
constexpr u32 REG_OPENED_EXISTING_KEY = 2;

// subKey uses '\' between its parts; null or "" opens the key itself. An empty part
// ("a\\\\b", a leading '\') is 87. A missing key is 2.
i32 RegOpenKeyExA(HKEY key, const char* subKey, u32 options, u32 access, HKEY* result);
// Creates the missing keys of the path (first spelling kept); disposition (may be null)
// tells which happened. Options are accepted and ignored (no volatile keys).
i32 RegCreateKeyExA(HKEY key, const char* subKey, u32 options, u32 access, HKEY* result,
                    u32* disposition);
// The short forms open with every right.
i32 RegOpenKeyA(HKEY key, const char* subKey, HKEY* result);
i32 RegCreateKeyA(HKEY key, const char* subKey, HKEY* result);
// A handle to the root key (HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER) of the store of the
// given state root, whatever $WENDRAX_ROOT says; close it with RegCloseKey. For the layer's
// own records that belong to one state root (services).
i32 RegOpenRootOfStateRoot(const char* stateRoot, HKEY predefined, HKEY* result);
// Frees the handle; the predefined roots stay valid. Null is 6.
i32 RegCloseKey(HKEY key);
// data null: only *type and *size are reported. *size too small: 234 (ERROR_MORE_DATA)
// with *size set to what is needed and nothing copied. data given without size: 87.
// Text values (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) stored without a terminating NUL are
// reported with one added, so a reader can always rely on it. Null or "" names the key's
// default value.
i32 RegQueryValueExA(HKEY key, const char* valueName, u32* reserved, u32* type, u8* data,
                     u32* size);
// Stores exactly the size bytes of data (a text's terminator counts when given). Any type
// number is kept. A new name keeps its spelling; setting an existing name (in any case)
// keeps the first spelling and its place in the key.
i32 RegSetValueExA(HKEY key, const char* valueName, u32 reserved, u32 type, const u8* data,
                   u32 size);
i32 RegDeleteValueA(HKEY key, const char* valueName);
// Deletes a key that has no sub-keys (5 when it has some, or when it is a root).
i32 RegDeleteKeyA(HKEY key, const char* subKey);
// Deletes a key with all its sub-keys and values; subKey null or "" empties the key itself
// (its values and sub-keys go, the key stays).
i32 RegDeleteTreeA(HKEY key, const char* subKey);
// Enumeration by index, sub-keys in name order ignoring case, values in the order they were
// first set; 259 (ERROR_NO_MORE_ITEMS) past the end. *nameSize in characters including the
// terminator on entry, without it on return; too small: 234 and *nameSize the length needed.
i32 RegEnumKeyExA(HKEY key, u32 index, char* name, u32* nameSize);
// type, data and dataSize may be null; data as for RegQueryValueExA.
i32 RegEnumValueA(HKEY key, u32 index, char* name, u32* nameSize, u32* type, u8* data,
                  u32* dataSize);

// %NAME% replaced by the environment variable NAME (left as it is, with its percent signs,
// when unset; a lone '%' stays). Returns the length needed including the terminator and
// writes the result only when it fits in destSize (dest may be null when destSize is 0);
// 0 on bad arguments.
u32 ExpandEnvironmentStringsA(const char* source, char* dest, u32 destSize);

}  // namespace wxos
