/*
 * Keeps one process-wide set of handles under one mutex. Both calls answer S_OK when the set
 * really changed, so repeating either of them gives E_INVALIDARG.
 */
#include "platform/valuekit/thread_registry.h"

#include <mutex>
#include <set>

namespace {
std::mutex& lock() {
    static std::mutex* m = new std::mutex;  // usable during static teardown
    return *m;
}
std::set<void*>& handles() {
    // Not freed, like the mutex, so a late unregistration still finds it.
    static auto* s = new std::set<void*>;
    return *s;
}
}  // namespace

HRESULT RegisterThreadHandle(void* handle) {
    if (!handle) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(lock());
    return handles().insert(handle).second ? S_OK : E_INVALIDARG;
}

HRESULT UnregisterThreadHandle(void* handle, u32) {
    std::lock_guard<std::mutex> g(lock());
    return handles().erase(handle) ? S_OK : E_INVALIDARG;
}

u32 RegisteredThreadHandleCount() {
    std::lock_guard<std::mutex> g(lock());
    return static_cast<u32>(handles().size());
}
