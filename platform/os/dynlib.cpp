/*
 * Wraps dlopen, dlsym and dlclose in Windows-style calls. When dlopen or dlsym fails, the last
 * error gets a Windows code and a per-thread string keeps the loader's text.
 */
#include "platform/os/dynlib.h"

#include <dlfcn.h>

#include <string>

#include "platform/os/last_error.h"

namespace wxos {
namespace {
thread_local std::string t_loaderError;

void noteLoaderError(u32 code) {
    // dlerror clears its message once it has been read, so the text is copied here for later
    // callers.
    const char* e = dlerror();
    t_loaderError = e ? e : "";
    SetLastError(code);
}
}  // namespace

HMODULE LoadLibraryA(const char* path) {
    if (!path || !*path) {
        t_loaderError = "empty library path";
        SetLastError(winerr::MOD_NOT_FOUND);
        return nullptr;
    }
    void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) noteLoaderError(winerr::MOD_NOT_FOUND);
    return h;
}

bool FreeLibrary(HMODULE module) {
    if (!module) {
        SetLastError(winerr::INVALID_HANDLE);
        return false;
    }
    return dlclose(module) == 0;
}

void* GetProcAddress(HMODULE module, const char* name) {
    if (!module || !name) {
        SetLastError(winerr::INVALID_HANDLE);
        return nullptr;
    }
    // Discards an older loader error, so the text noted below belongs to this lookup.
    dlerror();
    void* p = dlsym(module, name);
    if (!p) noteLoaderError(winerr::PROC_NOT_FOUND);
    return p;
}

// The pointer is good only until this thread records another failure.
const char* LastLoaderError() { return t_loaderError.c_str(); }

}  // namespace wxos
