// A loaded shared library owned by the object: loaded by the constructor, unloaded by the
// destructor. Not copyable; ownership moves only by Swap.
#pragma once

#include "core/exception.h"
#include "core/tqm_string.h"
#include "platform/os/dynlib.h"

namespace kv::tqm::osdep {

class WX_EXPORT SharedLibrary {
public:
    SharedLibrary();
    // Loads the library unless the path is empty. A failed load leaves the object not loaded
    // and throws nothing; the thread's last error tells why.
    explicit SharedLibrary(const TqmString& path);
    virtual ~SharedLibrary();
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    void Swap(SharedLibrary& other) noexcept;
    bool IsLoaded() const { return module_ != nullptr; }
    void Unload();
    const TqmString& Path() const { return path_; }

    // The address of the symbol. When it is missing: null with noThrow, else WinError with
    // the code of the failed lookup. When nothing is loaded: null with noThrow, else
    // WinError("library not loaded", 9999).
    void* GetSymbol(const TqmString& name, bool noThrow) const;

private:
    TqmString path_;
    wxos::HMODULE module_ = nullptr;
};

}  // namespace kv::tqm::osdep
