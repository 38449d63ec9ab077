/*
 * Stores a bounded stream of bytes in a ring whose memory is part of the struct itself. Writing
 * and reading each advance their own pointer and wrap at the end, while a shared count says how
 * many bytes are held. The count is needed because both pointers coincide when the ring is empty
 * and also when it is full.
 */
#include "core/util/CircularBuffer.h"

#include "core/WAllocator.h"

// A capacity above the maximum is silently reduced, so callers should rely on
// CircularBuffer_GetSpaceLeft.
int CircularBuffer_Initialize(CircularBuffer* ring, uint32_t capacity) {
    ring->base = ring->storage;
    ring->capacity = capacity < CircularBuffer_MaxCapacity ? capacity : CircularBuffer_MaxCapacity;
    ring->start = ring->base;
    ring->end = ring->start + ring->capacity;
    CircularBuffer_Clear(ring);
    return 0;
}

int CircularBuffer_InitializePtr(uint32_t capacity, CircularBuffer** out) {
    auto* ring = static_cast<CircularBuffer*>(WAllocator_Alloc(sizeof(CircularBuffer)));
    if (!ring) return -1;
    CircularBuffer_Initialize(ring, capacity);
    *out = ring;
    return 0;
}

void CircularBuffer_Clear(CircularBuffer* ring) {
    ring->read = ring->start;
    ring->write = ring->start;
    ring->count = 0;
}

// Stops when the ring is full and does not overwrite unread bytes: with capacity 4 and 3 held,
// writing 3 stores 1 and answers 1.
uint32_t CircularBuffer_Write(CircularBuffer* ring, const uint8_t* bytes, uint32_t n) {
    uint32_t stored = 0;
    while (stored < n && ring->count < ring->capacity) {
        *ring->write++ = bytes[stored++];
        if (ring->write >= ring->end) ring->write = ring->start;
        ring->count++;
    }
    return stored;
}

uint32_t CircularBuffer_Read(CircularBuffer* ring, uint8_t* destination, uint32_t n) {
    uint32_t taken = 0;
    while (taken < n && ring->count > 0) {
        uint8_t b = *ring->read++;
        if (ring->read >= ring->end) ring->read = ring->start;
        // A null destination discards the bytes, which is how CircularBuffer_Forward skips.
        if (destination) destination[taken] = b;
        taken++;
        ring->count--;
    }
    return taken;
}

// Reads from a local copy, so the ring itself does not advance.
uint32_t CircularBuffer_Peek(const CircularBuffer* ring, uint8_t* destination, uint32_t n) {
    CircularBuffer copy = *ring;
    // The copy's pointers must refer to the copy's own storage.
    const auto shift = [&](uint8_t* p) { return copy.storage + (p - ring->storage); };
    copy.base = shift(ring->base);
    copy.start = shift(ring->start);
    copy.read = shift(ring->read);
    copy.write = shift(ring->write);
    copy.end = shift(ring->end);
    return CircularBuffer_Read(&copy, destination, n);
}

uint32_t CircularBuffer_Forward(CircularBuffer* ring, uint32_t n) { return CircularBuffer_Read(ring, nullptr, n); }

uint32_t CircularBuffer_GetSpaceLeft(const CircularBuffer* ring) { return ring->capacity - ring->count; }

void CircularBuffer_Dispose(CircularBuffer*) {}
