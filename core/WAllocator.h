#pragma once
// The program's one allocator. Every allocation, global operator new included, goes through here,
// so that tests can count allocations and make a chosen one fail.
#include <cstddef>
#include <cstdint>

void* WAllocator_Alloc(size_t size);
void WAllocator_Free(void* block);
void* WAllocator_Calloc(size_t count, size_t size);
// Grows *block to newSize keeping the first `used` bytes; does nothing when used >= newSize.
// 0, or -1 when the allocation fails (the old block is kept).
[[nodiscard]] int WAllocator_Realloc(void** block, size_t used, size_t newSize);

void* wAlloc(size_t size);
void wFree(void* block);
void* wCalloc(size_t count, size_t size);
[[nodiscard]] int wRealloc(void** block, size_t used, size_t newSize);

// Test hooks.
struct WAllocator_Stats {
    uint64_t allocations;   // successful allocations since start (or the last reset)
    uint64_t frees;         // frees of non-NULL blocks
    int64_t live;           // allocations - frees
};
WAllocator_Stats WAllocator_GetStats();
void WAllocator_ResetStats();
// The n-th allocation from now (1 = the next one) answers NULL; 0 switches failure injection off.
void WAllocator_FailAfter(uint64_t n);
