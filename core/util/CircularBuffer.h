/*
 * Lays out a byte ring as a plain struct with inline storage, raw cursor pointers and a count,
 * worked on by free functions.
 */
#pragma once
// Byte ring of at most 512 bytes held inside the record.
#include <cstdint>

inline constexpr uint32_t CircularBuffer_MaxCapacity = 512;

struct CircularBuffer {
    uint8_t storage[CircularBuffer_MaxCapacity];
    // Copying the struct copies these pointer values too, so one that points into storage would
    // still refer to the source record's bytes, not the copy's.
    uint8_t* base;
    uint32_t capacity;
    uint8_t* start;
    uint8_t* read;
    uint8_t* write;
    uint8_t* end;
    uint32_t count;
};

int CircularBuffer_Initialize(CircularBuffer* ring, uint32_t capacity);
[[nodiscard]] int CircularBuffer_InitializePtr(uint32_t capacity, CircularBuffer** out);
void CircularBuffer_Clear(CircularBuffer* ring);
uint32_t CircularBuffer_Write(CircularBuffer* ring, const uint8_t* bytes, uint32_t n);
uint32_t CircularBuffer_Read(CircularBuffer* ring, uint8_t* destination, uint32_t n);
uint32_t CircularBuffer_Peek(const CircularBuffer* ring, uint8_t* destination, uint32_t n);
uint32_t CircularBuffer_Forward(CircularBuffer* ring, uint32_t n);
uint32_t CircularBuffer_GetSpaceLeft(const CircularBuffer* ring);
void CircularBuffer_Dispose(CircularBuffer* ring);
