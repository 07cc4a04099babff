// The library layer's own allocator (strings of the exception family, text conversion,
// time formatting). Plain functions that return null when memory is refused; a failed
// realloc leaves the old block valid and unchanged.
#pragma once

#include <cstddef>

extern "C" {
void* kv_tqm_mem_malloc(std::size_t size);
void* kv_tqm_mem_realloc(void* block, std::size_t size);
void kv_tqm_mem_free(void* block);
}

// Test hook: the next k allocations or reallocations fail.
void PoolFailNextAllocations(int k);
