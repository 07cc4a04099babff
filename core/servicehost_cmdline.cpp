// Splitting of command lines and the registry helpers of the service programs.
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/servicehost.h"

// Layout of a split line: one block of pointers, p[0] the copied text (so FreeCommandLine
// frees the right block whatever the first token is), p[1..count] the tokens, p[count+1]
// null. The caller gets p + 1.
void SplitCommandLine(const char* text, int* count, char*** tokens) {
    *count = 0;
    *tokens = nullptr;
    if (text == nullptr) return;
    const size_t len = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(len + 1));
    if (copy == nullptr) return;
    std::memcpy(copy, text, len + 1);

    auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    size_t n = 0;
    for (size_t i = 0; i < len; ++i)
        if (!isBlank(copy[i]) && (i == 0 || isBlank(copy[i - 1]))) ++n;
    if (n == 0) {
        std::free(copy);
        return;
    }
    char** block = static_cast<char**>(std::malloc((n + 2) * sizeof(char*)));
    if (block == nullptr) {
        std::free(copy);
        return;
    }
    block[0] = copy;
    size_t k = 0;
    for (size_t i = 0; i < len; ++i) {
        if (isBlank(copy[i])) {
            copy[i] = 0;
        } else if (i == 0 || copy[i - 1] == 0) {
            block[1 + k++] = copy + i;
        }
    }
    block[1 + n] = nullptr;
    *count = static_cast<int>(n);
    *tokens = block + 1;
}

void FreeCommandLine(char** tokens) {
    if (tokens == nullptr) return;
    char** block = tokens - 1;
    std::free(block[0]);
    std::free(block);
}

i32 OpenSoftwareSubkey(const char* company, const char* product, const char* version, wxos::HKEY* out,
                       u32 access) {
    *out = nullptr;
    wxos::HKEY key = nullptr;
    // "Software" is always there on the original platform; a fresh store may lack it.
    i32 rc = wxos::RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, access, &key, nullptr);
    if (rc != 0) return rc;
    for (const char* part : {company, product, version}) {
        wxos::HKEY next = nullptr;
        rc = wxos::RegCreateKeyExA(key, part, 0, access, &next, nullptr);
        wxos::RegCloseKey(key);
        if (rc != 0) return rc;
        key = next;
    }
    *out = key;
    return 0;
}

i32 SetRegistryString(wxos::HKEY key, const char* valueName, const char* text) {
    return wxos::RegSetValueExA(key, valueName, 0, wxos::REG_SZ, reinterpret_cast<const u8*>(text),
                                static_cast<u32>(std::strlen(text) + 1));
}

int ReadRegistryString(wxos::HKEY key, const char* valueName, char** out) {
    *out = nullptr;
    u32 type = 0, size = 0;
    if (wxos::RegQueryValueExA(key, valueName, nullptr, &type, nullptr, &size) != 0) return 0;
    if (type != wxos::REG_SZ) return 0;
    // One byte more than the store reports: the copy is always terminated here.
    char* text = static_cast<char*>(std::malloc(size + 1));
    if (text == nullptr) return 0;
    u32 got = size;
    if (wxos::RegQueryValueExA(key, valueName, nullptr, &type, reinterpret_cast<u8*>(text), &got) != 0 ||
        type != wxos::REG_SZ) {
        std::free(text);
        return 0;
    }
    text[got < size ? got : size] = 0;
    *out = text;
    return 1;
}
