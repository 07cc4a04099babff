#include "core/osdep/icu.h"

#include <unicode/uvernum.h>

#include <climits>
#include <cstring>
#include <exception>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/os/registry.h"

namespace kv::tqm::osdep {

namespace {

#define WX_ICU_STRING2(x) #x
#define WX_ICU_STRING(x) WX_ICU_STRING2(x)

// The ICU this was compiled against, for example "libicuuc.so.72" and "_72".
constexpr const char* ICU_DATA_LIBRARY = "libicudata.so." WX_ICU_STRING(U_ICU_VERSION_MAJOR_NUM);
constexpr const char* ICU_COMMON_LIBRARY = "libicuuc.so." WX_ICU_STRING(U_ICU_VERSION_MAJOR_NUM);
constexpr const char* ICU_SYMBOL_SUFFIX = WX_ICU_STRING(U_ICU_VERSION_SUFFIX);

#undef WX_ICU_STRING
#undef WX_ICU_STRING2

constexpr const char* ICU_KEY = "Software\\Velmora\\Common\\TQM Shared";
constexpr const char* ICU_DIR_VALUE = "icuDir";

constexpr const char* THROW_FILE = "icu";
constexpr i32 NOT_LOADED_LINE = 59;

// folder + '/' + name, or nothing when the path would not fit a path buffer (such a path
// counts as a failed load)
std::optional<std::string> joinPath(const std::string& folder, const std::string& name) {
    std::string path = folder;
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    if (path.size() >= PATH_MAX) return std::nullopt;
    return path;
}

// Loads both libraries; true and both handed over when both loaded. A data library loaded
// without its common library is unloaded again when the locals go.
bool loadPair(const std::string& dataPath, const std::string& commonPath, SharedLibrary& data,
              SharedLibrary& common) {
    SharedLibrary d{TqmString(dataPath.c_str())};
    if (!d.IsLoaded()) return false;
    SharedLibrary c{TqmString(commonPath.c_str())};
    if (!c.IsLoaded()) return false;
    data.Swap(d);
    common.Swap(c);
    return true;
}

}  // namespace

IcuLoadConfig IcuLoadConfig::Default() {
    IcuLoadConfig c;
    c.folder = &ReadIcuFolderFromRegistry;
    c.dataLibrary = ICU_DATA_LIBRARY;
    c.commonLibrary = ICU_COMMON_LIBRARY;
    c.symbolSuffix = ICU_SYMBOL_SUFFIX;
    return c;
}

std::optional<std::string> ReadIcuFolderFromRegistry() {
    wxos::HKEY key = nullptr;
    if (wxos::RegOpenKeyExA(HKEY_LOCAL_MACHINE, ICU_KEY, 0, wxos::KEY_READ, &key) != 0 || !key) {
        return std::nullopt;
    }
    std::optional<std::string> folder;
    u32 type = 0;
    u32 size = 0;
    if (wxos::RegQueryValueExA(key, ICU_DIR_VALUE, nullptr, &type, nullptr, &size) == 0 &&
        type == wxos::REG_SZ && size < PATH_MAX) {
        // one byte more than reported, so the text is terminated even if the stored one is not
        std::vector<char> buffer(size + 1, '\0');
        u32 got = size;
        if (wxos::RegQueryValueExA(key, ICU_DIR_VALUE, nullptr, &type,
                                   reinterpret_cast<u8*>(buffer.data()), &got) == 0 &&
            type == wxos::REG_SZ) {
            buffer[got < size ? got : size] = '\0';
            std::string text(buffer.data());
            if (!text.empty()) folder = std::move(text);
        }
    }
    wxos::RegCloseKey(key);
    return folder;
}

IcuFunctions::IcuFunctions() = default;
IcuFunctions::~IcuFunctions() {
    common_.Unload();
    data_.Unload();
}

void IcuFunctions::Load(const IcuLoadConfig& config) {
    if (!loadLibraries(config)) return;
    resolve(config);
}

bool IcuFunctions::loadLibraries(const IcuLoadConfig& config) {
    std::optional<std::string> folder;
    if (config.folder) folder = config.folder();
    if (folder && !folder->empty() && folder->front() == '/') {
        const auto dataPath = joinPath(*folder, config.dataLibrary);
        const auto commonPath = joinPath(*folder, config.commonLibrary);
        if (dataPath && commonPath && loadPair(*dataPath, *commonPath, data_, common_)) {
            return true;
        }
    }
    return loadPair(config.dataLibrary, config.commonLibrary, data_, common_);
}

void IcuFunctions::resolve(const IcuLoadConfig& config) {
    // Each entry is set as soon as it is found, in this order; a lookup that throws leaves
    // the rest null, u_strcasecmp among them.
    auto set = [&](auto& entry, const char* name) {
        const std::string versioned = std::string(name) + config.symbolSuffix;
        void* p = common_.GetSymbol(TqmString(versioned.c_str()), false);
        entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(p);
    };
    set(ucnv_setToUCallBack, "ucnv_setToUCallBack");
    set(ucnv_open, "ucnv_open");
    set(ucnv_close, "ucnv_close");
    set(ucnv_cbToUWriteUChars, "ucnv_cbToUWriteUChars");
    set(ucnv_toUChars, "ucnv_toUChars");
    set(ucnv_getMinCharSize, "ucnv_getMinCharSize");
    set(ucnv_cbFromUWriteBytes, "ucnv_cbFromUWriteBytes");
    set(ucnv_setFromUCallBack, "ucnv_setFromUCallBack");
    set(ucnv_fromUChars, "ucnv_fromUChars");
    set(u_strFromWCS, "u_strFromWCS");
    set(u_strToWCS, "u_strToWCS");
    set(u_strcasecmp, "u_strcasecmp");
}

IcuBinding::IcuBinding(IcuLoadConfig config) : config_(std::move(config)) {}
IcuBinding::~IcuBinding() = default;

IcuFunctions& IcuBinding::Get() {
    if (!ready_.load(std::memory_order_acquire)) {
        std::exception_ptr firstError;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!ready_.load(std::memory_order_relaxed)) {
                try {
                    functions_ = std::make_unique<IcuFunctions>();
                    functions_->Load(config_);
                } catch (...) {
                    firstError = std::current_exception();
                }
                // set in every case, so the outcome stands and nobody builds again
                ready_.store(true, std::memory_order_release);
            }
        }
        if (firstError) std::rethrow_exception(firstError);
    }
    if (!functions_ || !functions_->IsLoaded()) {
        kv::tqm::exception::ThrowException(kv::tqm::exception::LibraryNotLoaded(), THROW_FILE,
                                           NOT_LOADED_LINE);
    }
    return *functions_;
}

IcuBinding& ProcessIcuBinding() {
    // never destroyed: ICU stays loaded until the process is gone
    static IcuBinding* const binding = new IcuBinding(IcuLoadConfig::Default());
    return *binding;
}

IcuFunctions& GetIcuFunctions() { return ProcessIcuBinding().Get(); }

}  // namespace kv::tqm::osdep
