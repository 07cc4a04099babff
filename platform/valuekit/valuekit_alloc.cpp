/*
 * Wraps malloc and free so that a refusal, real or injected by the countdown, surfaces as an
 * exception.
 */
#include "platform/valuekit/valuekit_alloc.h"

#include <cstdlib>

#include "platform/os/bad_alloc.h"

namespace {
wxos::FailCountdown g_wxdFail;
}

void* wxd_malloc(std::size_t size) {
    if (g_wxdFail.take()) wxos::ThrowBadAlloc();
    // malloc(0) may return null, which would pass for a refusal.
    void* p = std::malloc(size ? size : 1);
    if (!p) wxos::ThrowBadAlloc();
    return p;
}

void wxd_free(void* block) { std::free(block); }

void WxdFailNextAllocations(int k) { g_wxdFail.failNext(k); }
