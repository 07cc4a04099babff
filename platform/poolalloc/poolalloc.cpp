/*
 * Passes requests to the C library's allocator unless a shared test countdown refuses them first.
 */
#include "platform/poolalloc/poolalloc.h"

#include <cstdlib>

#include "platform/os/bad_alloc.h"

namespace {
wxos::FailCountdown g_poolFail;
}

extern "C" {

void* kv_tqm_mem_malloc(std::size_t size) {
    if (g_poolFail.take()) return nullptr;
    return std::malloc(size ? size : 1);
}

void* kv_tqm_mem_realloc(void* block, std::size_t size) {
    if (g_poolFail.take()) return nullptr;
    // realloc with size zero may free the block, so one byte is asked for.
    return std::realloc(block, size ? size : 1);
}

void kv_tqm_mem_free(void* block) { std::free(block); }

}  // extern "C"

void PoolFailNextAllocations(int k) { g_poolFail.failNext(k); }
