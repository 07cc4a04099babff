/*
 * Makes each allocator refuse a set number of requests and checks how the refusal shows, as an
 * exception or as a null pointer. A further allocation then proves that the countdown has run out
 * and normal service has resumed.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/os/com_alloc.h"
#include "platform/poolalloc/poolalloc.h"
#include "platform/valuekit/valuekit_alloc.h"

TEST(Allocators, ValuekitThrowsBadAllocationWhenRefused) {
    WxdFailNextAllocations(1);
    try {
        wxd_malloc(16);
        FAIL() << "expected bad_alloc";
    } catch (const std::bad_alloc& e) {
        EXPECT_STREQ(e.what(), "bad allocation");
    }
    void* p = wxd_malloc(16);  // the countdown is spent
    ASSERT_NE(p, nullptr);
    wxd_free(p);
}

TEST(Allocators, TaskAllocatorRefusesExactlyKAllocations) {
    wxos::IMalloc* m = nullptr;
    ASSERT_EQ(wxos::CoGetMalloc(1, &m), S_OK);
    EXPECT_EQ(wxos::CoGetMalloc(2, &m), E_INVALIDARG);
    ASSERT_EQ(wxos::CoGetMalloc(1, &m), S_OK);
    wxos::CoTaskFailNextAllocations(2);
    EXPECT_EQ(m->Alloc(8), nullptr);
    // Realloc of a null block counts as an allocation, so it uses up the second refusal.
    EXPECT_EQ(m->Realloc(nullptr, 8), nullptr);
    void* p = m->Alloc(8);
    ASSERT_NE(p, nullptr);
    m->Free(p);
}

TEST(Allocators, PoolReallocFailureKeepsOldBlock) {
    char* p = static_cast<char*>(kv_tqm_mem_malloc(4));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "abc", 4);
    PoolFailNextAllocations(1);
    // The result is not assigned to p: after a refusal the old block still belongs to the caller.
    EXPECT_EQ(kv_tqm_mem_realloc(p, 4096), nullptr);
    EXPECT_STREQ(p, "abc");
    p = static_cast<char*>(kv_tqm_mem_realloc(p, 4096));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "abc");
    kv_tqm_mem_free(p);
}
