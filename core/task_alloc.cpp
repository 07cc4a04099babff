#include "core/task_alloc.h"

#include "platform/os/bad_alloc.h"
#include "platform/os/com_alloc.h"

namespace {

// Never released: buffers may still be freed while static objects are destroyed at exit.
wxos::IMalloc* allocator() {
    static wxos::IMalloc* const a = [] {
        wxos::IMalloc* p = nullptr;
        if (wxos::CoGetMalloc(1, &p) < 0 || !p) wxos::ThrowBadAlloc();
        return p;
    }();
    return a;
}

}  // namespace

void InitTaskAllocator() { (void)allocator(); }

void* TaskAlloc(u32 n) {
    void* p = allocator()->Alloc(n);
    if (!p) wxos::ThrowBadAlloc();
    return p;
}

void* TaskRealloc(void* p, u32 n) {
    void* q = allocator()->Realloc(p, n);
    if (!q) wxos::ThrowBadAlloc();
    return q;
}

void TaskFree(void* p) {
    if (p) allocator()->Free(p);
}
