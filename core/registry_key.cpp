/*
 * Owns one open registry key and converts between its stored values and VarData. The constructor
 * reports failure only by leaving the handle null; the getter and setter test it first and give
 * the null value or false. Reading asks for the size, fetches the bytes and converts by stored
 * type, while writing picks the stored type from the value's kind. A bool therefore reads back as
 * the double 0 or 1.
 */
#include "core/registry_key.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/osdep/text_conversion.h"

RegistryKey::RegistryKey(wxos::HKEY parent, const char* subkey, bool create) {
    if (!parent) return;
    wxos::HKEY key = nullptr;
    const i32 rc = create ? wxos::RegCreateKeyExA(parent, subkey, 0, wxos::KEY_ALL_ACCESS, &key, nullptr)
                          : wxos::RegOpenKeyExA(parent, subkey, 0, wxos::KEY_ALL_ACCESS, &key);
    if (rc == 0) key_ = key;
}

RegistryKey::~RegistryKey() { close(); }

void RegistryKey::close() {
    if (key_) wxos::RegCloseKey(key_);
    // Clearing the handle makes a second close, or the destructor after an explicit close, do
    // nothing.
    key_ = nullptr;
}

VarData RegistryKey::getValue(const char* name) const {
    VarData result;
    if (!key_) return result;
    u32 type = 0;
    u32 size = 0;
    if (wxos::RegQueryValueExA(key_, name, nullptr, &type, nullptr, &size) != 0) return result;
    std::vector<u8> data(size + 1, 0);  // one more byte: stored texts need not end in a zero
    if (wxos::RegQueryValueExA(key_, name, nullptr, &type, data.data(), &size) != 0) return result;
    data[std::min<std::size_t>(size, data.size() - 1)] = 0;
    switch (type) {
    case wxos::REG_SZ: result.SetAnsi(reinterpret_cast<const char*>(data.data())); break;
    case wxos::REG_EXPAND_SZ: {
        const char* source = reinterpret_cast<const char*>(data.data());
        // The first call only measures. If the second reports another length, the result stays
        // null. Passing c_str() then leaves out the terminator that the length counts.
        const u32 needed = wxos::ExpandEnvironmentStringsA(source, nullptr, 0);
        if (needed == 0) break;
        std::string expanded(needed, '\0');
        if (wxos::ExpandEnvironmentStringsA(source, expanded.data(), needed) != needed) break;
        result.SetAnsi(expanded.c_str());
        break;
    }
    case wxos::REG_BINARY: result.SetRaw(data.data(), size); break;
    case wxos::REG_DWORD:
        // Fewer than four bytes leave the null value; of a longer value only the first four count.
        if (size >= 4) {
            u32 v;
            std::memcpy(&v, data.data(), 4);
            result.SetDouble(static_cast<double>(v));
        }
        break;
    default: break;
    }
    return result;
}

bool RegistryKey::setValue(const char* name, const VarData& value) {
    if (!key_) return false;
    const u32 code = value.TypeCode();
    const bool text = code == VD_ANSI || code == VD_UNICODE;
    if (!name && !text) return false;
    auto set = [&](u32 type, const void* p, u32 n) {
        return wxos::RegSetValueExA(key_, name, 0, type, static_cast<const u8*>(p), n) == 0;
    };
    switch (code) {
    case VD_BOOL: {
        const u32 v = value.GetBool() ? 1 : 0;
        return set(wxos::REG_DWORD, &v, 4);
    }
    case VD_DOUBLE: {
        // Truncation comes before the range test, so -0.5 is stored as 0 and 4294967295.7 as
        // 4294967295, while 4294967296 is refused.
        const double x = std::trunc(value.ToDouble());
        // A DWORD holds 0 .. 2^32 - 1; anything else (and NaN) is not stored at all.
        if (!(x >= 0.0 && x <= 4294967295.0)) return false;
        const u32 v = static_cast<u32>(x);
        return set(wxos::REG_DWORD, &v, 4);
    }
    case VD_ANSI: {
        const char* t = "";
        if (!value.GetAnsi(t)) return false;
        return set(wxos::REG_SZ, t, static_cast<u32>(std::strlen(t) + 1));
    }
    case VD_UNICODE: {
        const wchar16* w = value.GetUnicodeText();
        if (!w) return false;
        // narrow owns the converted text and has to outlive the call to set.
        auto narrow = kv::tqm::osdep::WideToAnsi(w, "");
        return set(wxos::REG_SZ, narrow.get(), static_cast<u32>(std::strlen(narrow.get()) + 1));
    }
    case VD_RAW: {
        const u8* bytes = nullptr;
        u32 size = 0;
        if (!value.GetRaw(bytes, size)) return false;
        return set(wxos::REG_BINARY, bytes ? bytes : reinterpret_cast<const u8*>(""), size);
    }
    default: return false;
    }
}
