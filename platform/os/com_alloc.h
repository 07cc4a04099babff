// The COM task allocator: the storage of every message buffer comes from here.
#pragma once

#include <cstddef>

#include "platform/os/wintypes.h"

namespace wxos {

// Task memory allocator. Alloc and Realloc return null when memory is refused; a failed
// Realloc leaves the old block valid and unchanged.
class IMalloc {
public:
    virtual void* Alloc(std::size_t n) = 0;
    virtual void* Realloc(void* p, std::size_t n) = 0;
    virtual void Free(void* p) = 0;
    virtual u32 AddRef() = 0;
    virtual u32 Release() = 0;

protected:
    ~IMalloc() = default;
};

// Context 1 (task memory) is the only one; another context gives E_INVALIDARG.
HRESULT CoGetMalloc(u32 context, IMalloc** out);

// Test hook: the next k allocations or reallocations of the task allocator fail.
void CoTaskFailNextAllocations(int k);

}  // namespace wxos
