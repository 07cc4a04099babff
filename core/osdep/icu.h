// The ICU binding: the converter entry points of ICU, loaded at run time.
//
// ICU is not linked. Its two libraries (the data library, then the common library) are
// loaded from the folder named by the registry value "icuDir" (HKEY_LOCAL_MACHINE
// "Software\Velmora\Common\TQM Shared"), or by their bare names through the loader's search
// path, and the entry points are resolved by their versioned names. The library names and
// the version suffix are those of the ICU headers this was built against; the headers
// supply types only.
//
// The process binding is set up once, on first use, and then read without locks. It is
// never unloaded: a thread that is still converting while the process exits must not find
// the code gone.
#pragma once

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/exception.h"
#include "core/osdep/shared_library.h"

namespace kv::tqm::osdep {

// Where the binding looks for ICU.
struct WX_EXPORT IcuLoadConfig {
    // The configured folder, or nothing to use the search path only. Asked once per build.
    // Only an absolute folder is used: a relative one would depend on the process's current
    // directory.
    std::function<std::optional<std::string>()> folder;
    std::string dataLibrary;
    std::string commonLibrary;
    // appended to every entry point name
    std::string symbolSuffix;

    // The registry value and the names of the ICU this was built against.
    static IcuLoadConfig Default();
};

// The "icuDir" value when it is a non-empty REG_SZ; nothing otherwise.
WX_EXPORT std::optional<std::string> ReadIcuFolderFromRegistry();

class WX_EXPORT IcuFunctions {
public:
    IcuFunctions();
    // Unloads the common library, then the data library.
    ~IcuFunctions();
    IcuFunctions(const IcuFunctions&) = delete;
    IcuFunctions& operator=(const IcuFunctions&) = delete;

    // Loads the libraries and resolves the entry points. When the libraries are not found
    // the binding stays empty; a missing entry point throws WinError and leaves it and the
    // ones after it null. Either way the binding then counts as not loaded.
    void Load(const IcuLoadConfig& config);
    // u_strcasecmp is resolved last, so it marks a complete binding.
    bool IsLoaded() const { return u_strcasecmp != nullptr; }

    const SharedLibrary& DataLibrary() const { return data_; }
    const SharedLibrary& CommonLibrary() const { return common_; }

    decltype(&::ucnv_open) ucnv_open = nullptr;
    decltype(&::ucnv_close) ucnv_close = nullptr;
    decltype(&::ucnv_setToUCallBack) ucnv_setToUCallBack = nullptr;
    decltype(&::ucnv_cbToUWriteUChars) ucnv_cbToUWriteUChars = nullptr;
    decltype(&::ucnv_toUChars) ucnv_toUChars = nullptr;
    decltype(&::ucnv_getMinCharSize) ucnv_getMinCharSize = nullptr;
    decltype(&::ucnv_cbFromUWriteBytes) ucnv_cbFromUWriteBytes = nullptr;
    decltype(&::ucnv_setFromUCallBack) ucnv_setFromUCallBack = nullptr;
    decltype(&::ucnv_fromUChars) ucnv_fromUChars = nullptr;
    // resolved with the others but not used
    decltype(&::u_strFromWCS) u_strFromWCS = nullptr;
    decltype(&::u_strToWCS) u_strToWCS = nullptr;
    decltype(&::u_strcasecmp) u_strcasecmp = nullptr;

private:
    bool loadLibraries(const IcuLoadConfig& config);
    void resolve(const IcuLoadConfig& config);

    // declared in load order, so the destructor unloads the common library first
    SharedLibrary data_;
    SharedLibrary common_;
};

// An IcuFunctions built once, on first use, from one configuration.
class WX_EXPORT IcuBinding {
public:
    explicit IcuBinding(IcuLoadConfig config);
    ~IcuBinding();
    IcuBinding(const IcuBinding&) = delete;
    IcuBinding& operator=(const IcuBinding&) = delete;

    // The loaded binding. The first caller builds it while later ones wait on the lock; the
    // outcome is kept, so a failed build is never retried: a missing entry point is thrown
    // to the first caller as WinError, and every call of a binding that is not loaded
    // throws LibraryNotLoaded.
    IcuFunctions& Get();
    // whether the build has happened (for tests)
    bool IsBuilt() const { return ready_.load(std::memory_order_acquire); }

private:
    IcuLoadConfig config_;
    std::mutex mutex_;
    std::atomic<bool> ready_{false};
    std::unique_ptr<IcuFunctions> functions_;
};

// The process binding (IcuLoadConfig::Default()).
WX_EXPORT IcuBinding& ProcessIcuBinding();
// ProcessIcuBinding().Get()
WX_EXPORT IcuFunctions& GetIcuFunctions();

}  // namespace kv::tqm::osdep
