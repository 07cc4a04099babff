// RegistryKey: one open key of the registry store, and its values as VarData.
//
//   stored type      getValue gives
//   REG_SZ           ANSI text
//   REG_EXPAND_SZ    ANSI text with %NAME% expanded from the environment
//   REG_BINARY       raw bytes of the stored size
//   REG_DWORD        a double of the unsigned 32-bit number
//   anything else    the null value (as do a missing value, a failed query and no key)
//
//   value kind       setValue stores
//   bool             REG_DWORD 0 or 1
//   double           REG_DWORD of its integer part (refused outside 0 .. 2^32 - 1 and NaN)
//   ANSI, Unicode    REG_SZ of the text in the ANSI code page, with its terminator
//   raw bytes        REG_BINARY
// A null value name (the key's default value) is accepted only for texts.
#pragma once

#include "core/vardata.h"
#include "platform/os/registry.h"

class RegistryKey {
public:
    // Creates the key's missing path when create is set, else opens an existing key. A null
    // parent gives no key.
    RegistryKey(wxos::HKEY parent, const char* subkey, bool create);
    ~RegistryKey();
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    bool isOpen() const { return key_ != nullptr; }
    void close();
    VarData getValue(const char* name) const;
    bool setValue(const char* name, const VarData& value);

private:
    wxos::HKEY key_ = nullptr;
};
