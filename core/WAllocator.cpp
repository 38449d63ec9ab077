/*
 * Wraps malloc and free with two counters and a countdown that can make one request fail. The
 * calloc, realloc, wAlloc and operator new forms all end in WAllocator_Alloc, and the releasing
 * forms in WAllocator_Free, so counting and failure injection each sit in one place.
 */
#include "core/WAllocator.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {
// Plain counters: the program is single-threaded; gtest and libraries may allocate from other
// threads only in tests, where the figures are read after the work is done.
uint64_t s_allocations = 0;
uint64_t s_frees = 0;
uint64_t s_failAfter = 0;

// With s_failAfter at 3, two requests pass (3 to 2 to 1) and the third reaches 0 and fails. As 0
// also means off, later requests succeed again.
bool ShouldFail() {
    if (s_failAfter == 0) return false;
    if (--s_failAfter == 0) return true;
    return false;
}
}  // namespace

void* WAllocator_Alloc(size_t size) {
    if (ShouldFail()) return nullptr;
    // malloc(0) may answer NULL, which callers would take for a failure, so an empty request gets
    // one byte.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p) ++s_allocations;
    return p;
}

void WAllocator_Free(void* block) {
    if (!block) return;
    ++s_frees;
    std::free(block);
}

void* WAllocator_Calloc(size_t count, size_t size) {
    // Without this test the product could wrap and yield a block far smaller than asked for. This
    // exit does not advance the failure countdown.
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    void* p = WAllocator_Alloc(count * size);
    if (p) std::memset(p, 0, count * size == 0 ? 1 : count * size);
    return p;
}

int WAllocator_Realloc(void** block, size_t used, size_t newSize) {
    if (!block) return -1;
    if (used >= newSize) return 0;
    void* p = WAllocator_Alloc(newSize);
    if (!p) return -1;
    // The copy must precede the free. A NULL *block with used = 0 works as a first allocation.
    if (*block && used) std::memcpy(p, *block, used);
    WAllocator_Free(*block);
    *block = p;
    return 0;
}

void* wAlloc(size_t size) { return WAllocator_Alloc(size); }
void wFree(void* block) { WAllocator_Free(block); }
void* wCalloc(size_t count, size_t size) { return WAllocator_Calloc(count, size); }
int wRealloc(void** block, size_t used, size_t newSize) { return WAllocator_Realloc(block, used, newSize); }

WAllocator_Stats WAllocator_GetStats() {
    // Signed, because freeing blocks made before a reset takes the difference below zero: 2
    // allocations and 5 frees give -3.
    return WAllocator_Stats{s_allocations, s_frees, static_cast<int64_t>(s_allocations) - static_cast<int64_t>(s_frees)};
}

void WAllocator_ResetStats() {
    s_allocations = 0;
    s_frees = 0;
}

void WAllocator_FailAfter(uint64_t n) { s_failAfter = n; }

// Global operator new and delete route through the allocator.
void* operator new(size_t size) {
    void* p = WAllocator_Alloc(size);
    if (!p) throw std::bad_alloc();
    return p;
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return WAllocator_Alloc(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return WAllocator_Alloc(size); }
void operator delete(void* p) noexcept { WAllocator_Free(p); }
void operator delete[](void* p) noexcept { WAllocator_Free(p); }
void operator delete(void* p, size_t) noexcept { WAllocator_Free(p); }
void operator delete[](void* p, size_t) noexcept { WAllocator_Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { WAllocator_Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { WAllocator_Free(p); }
