// Placeholder until the registry store lands: every key is missing.
#include "platform/os/registry.h"

namespace wxos {

struct RegKeyObject {};

HKEY HkeyLocalMachine() {
    static RegKeyObject root;
    return &root;
}
HKEY HkeyCurrentUser() {
    static RegKeyObject root;
    return &root;
}

i32 RegOpenKeyExA(HKEY, const char*, u32, u32, HKEY* result) {
    if (result) *result = nullptr;
    return winerr::FILE_NOT_FOUND;
}
i32 RegCreateKeyExA(HKEY, const char*, u32, u32, HKEY* result, u32*) {
    if (result) *result = nullptr;
    return winerr::ACCESS_DENIED;
}
i32 RegCloseKey(HKEY) { return 0; }
i32 RegQueryValueExA(HKEY, const char*, u32*, u32*, u8*, u32*) { return winerr::FILE_NOT_FOUND; }
i32 RegSetValueExA(HKEY, const char*, u32, u32, const u8*, u32) { return winerr::ACCESS_DENIED; }
i32 RegDeleteValueA(HKEY, const char*) { return winerr::FILE_NOT_FOUND; }
i32 RegDeleteKeyA(HKEY, const char*) { return winerr::FILE_NOT_FOUND; }
i32 RegEnumKeyExA(HKEY, u32, char*, u32*) { return winerr::NO_MORE_ITEMS; }
i32 RegEnumValueA(HKEY, u32, char*, u32*, u32*, u8*, u32*) { return winerr::NO_MORE_ITEMS; }
u32 ExpandEnvironmentStringsA(const char*, char*, u32) { return 0; }

}  // namespace wxos
