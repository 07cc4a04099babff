// The process's COM task allocator: the storage of every message buffer comes from here, so
// that a buffer handed to the networking layer can be released by it.
//
// Failures throw std::bad_alloc whose what() is "bad allocation"; a failed TaskRealloc
// leaves the old block valid and unchanged.
#pragma once

#include "platform/os/wintypes.h"

// Obtains the task allocator (context 1). Runs once; TaskAlloc and friends call it on first
// use, so a buffer made before start-up finished still finds its allocator.
void InitTaskAllocator();

void* TaskAlloc(u32 n);
// p null allocates.
void* TaskRealloc(void* p, u32 n);
void TaskFree(void* p);
