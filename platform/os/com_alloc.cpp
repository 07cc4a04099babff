/*
 * Hands out one process-wide task allocator built on malloc, realloc and free. CoGetMalloc gives
 * each caller the same object, whose allocations first consult a shared countdown that
 * CoTaskFailNextAllocations arms.
 */
#include "platform/os/com_alloc.h"

#include <cstdlib>

#include "platform/os/bad_alloc.h"

namespace wxos {
namespace {

FailCountdown g_taskFail;

class TaskMalloc final : public IMalloc {
public:
    void* Alloc(std::size_t n) override {
        if (g_taskFail.take()) return nullptr;
        return std::malloc(n ? n : 1);
    }
    void* Realloc(void* p, std::size_t n) override {
        // Checked before realloc runs, so a simulated failure leaves p allocated and unchanged.
        if (g_taskFail.take()) return nullptr;
        // A size of 0 becomes 1, because realloc(p, 0) may free p and return null, which a caller
        // would take for a failure with p still valid.
        return std::realloc(p, n ? n : 1);
    }
    void Free(void* p) override { std::free(p); }
    // The allocator lives for the whole process; the count is kept only for the interface.
    u32 AddRef() override { return 2; }
    u32 Release() override { return 1; }
};

TaskMalloc g_taskMalloc;

}  // namespace

HRESULT CoGetMalloc(u32 context, IMalloc** out) {
    if (!out) return E_POINTER;
    if (context != 1) {
        *out = nullptr;
        return E_INVALIDARG;
    }
    *out = &g_taskMalloc;
    return S_OK;
}

void CoTaskFailNextAllocations(int k) { g_taskFail.failNext(k); }

}  // namespace wxos
