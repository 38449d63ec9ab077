/*
 * Checks the allocator's global counters, the countdown that makes one chosen allocation fail, and
 * what callers keep when an allocation fails.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/WAllocator.h"

TEST(WAllocator, GlobalNewIsCountedAndFailureInjectionWorks) {
    WAllocator_Stats before = WAllocator_GetStats();
    auto* p = new int(5);
    EXPECT_EQ(before.allocations + 1, WAllocator_GetStats().allocations);
    delete p;
    EXPECT_EQ(before.live, WAllocator_GetStats().live);

    // The countdown includes the failing call and then ends by itself: with 2, a succeeds, b gets
    // null and c succeeds again.
    WAllocator_FailAfter(2);
    void* a = WAllocator_Alloc(8);
    void* b = WAllocator_Alloc(8);
    void* c = WAllocator_Alloc(8);
    EXPECT_NE(nullptr, a);
    EXPECT_EQ(nullptr, b);
    EXPECT_NE(nullptr, c);
    WAllocator_Free(a);
    WAllocator_Free(c);
    WAllocator_Free(nullptr);
}

TEST(WAllocator, ReallocKeepsUsedBytesAndOldBlockOnFailure) {
    void* block = WAllocator_Alloc(4);
    std::memcpy(block, "abcd", 4);
    void* same = block;
    EXPECT_EQ(0, WAllocator_Realloc(&block, 4, 4));  // not below: nothing done
    EXPECT_EQ(same, block);
    WAllocator_FailAfter(1);
    EXPECT_EQ(-1, WAllocator_Realloc(&block, 4, 64));
    EXPECT_EQ(same, block);
    EXPECT_EQ(0, WAllocator_Realloc(&block, 4, 64));
    EXPECT_EQ(0, std::memcmp(block, "abcd", 4));
    WAllocator_Free(block);

    auto* z = static_cast<unsigned char*>(WAllocator_Calloc(10, 3));
    for (int i = 0; i < 30; i++) EXPECT_EQ(0, z[i]);
    WAllocator_Free(z);
    // Four times SIZE_MAX / 2 does not fit in size_t, so null is expected rather than a block of
    // the wrapped size.
    EXPECT_EQ(nullptr, WAllocator_Calloc(SIZE_MAX / 2, 4));
}
