// The dynamic-value library's allocator: every AString and WString buffer comes from it.
#pragma once

#include <cstddef>

// Never returns null: a refused allocation throws std::bad_alloc ("bad allocation").
void* wxd_malloc(std::size_t size);
void wxd_free(void* block);

// Test hook: the next k calls of wxd_malloc fail.
void WxdFailNextAllocations(int k);
