/*
 * Wraps a module handle so that it is freed once: the constructor loads the library, Unload()
 * frees it and clears the handle, and GetSymbol() looks up addresses while the handle is set.
 */
#include "core/osdep/shared_library.h"

#include <utility>

#include "core/osdep/winerror.h"

namespace kv::tqm::osdep {

namespace {
constexpr const char* THROW_FILE = "SharedLibrary";
constexpr i32 THROW_LINE = 161;
constexpr i32 NOT_LOADED_CODE = 9999;
}  // namespace

SharedLibrary::SharedLibrary() = default;

SharedLibrary::SharedLibrary(const TqmString& path) : path_(path) {
    if (!path_.empty()) module_ = wxos::LoadLibraryA(path_.c_str());
}

SharedLibrary::~SharedLibrary() { Unload(); }

void SharedLibrary::Swap(SharedLibrary& other) noexcept {
    // Path and handle change owner together, so Path() keeps naming the module held.
    path_.swap(other.path_);
    std::swap(module_, other.module_);
}

void SharedLibrary::Unload() {
    if (module_) {
        wxos::FreeLibrary(module_);
        // Clearing the handle makes a second Unload(), such as the destructor's after an explicit
        // one, do nothing.
        module_ = nullptr;
    }
}

void* SharedLibrary::GetSymbol(const TqmString& name, bool noThrow) const {
    if (!module_) {
        if (noThrow) return nullptr;
        kv::tqm::exception::ThrowException(WinError("library not loaded", NOT_LOADED_CODE),
                                           THROW_FILE, THROW_LINE);
    }
    void* p = wxos::GetProcAddress(module_, name.c_str());
    if (!p && !noThrow) kv::tqm::exception::ThrowException(WinError(), THROW_FILE, THROW_LINE);
    return p;
}

}  // namespace kv::tqm::osdep
