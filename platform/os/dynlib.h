// Run-time library loading. Failures set the last error: 126 when the library cannot be
// loaded, 127 when a symbol is missing.
#pragma once

#include "platform/os/wintypes.h"

namespace wxos {

using HMODULE = void*;

// dlopen with immediate binding; null on failure (last error 126).
HMODULE LoadLibraryA(const char* path);
bool FreeLibrary(HMODULE module);
// null when missing (last error 127).
void* GetProcAddress(HMODULE module, const char* name);
// The loader's text for the last failure of this thread, "" when none.
const char* LastLoaderError();

}  // namespace wxos
