#pragma once
// Single-bit helpers. Bit numbers outside the value's width read as 0 and change nothing.
#include <cstddef>
#include <cstdint>

// Bit n (0..31) of the value.
uint8_t BitHelper_GetBit(uint32_t value, int n);
// Sets bit n (0..7) of the byte when v is 1, clears it otherwise.
void BitHelper_SetBit(uint8_t* byte, int n, int v);
// Bit n (0..15) of the value.
uint8_t BitHelper_GetBit16(uint16_t value, int n);
// Sets bit n (0..15) when v is 1, clears it otherwise.
void BitHelper_SetBit16(uint16_t* value, int n, int v);
// 1 when the machine stores integers least significant byte first.
int isLittleEndian();
// Prints every bit, least significant bit of each byte first, as "1" or "0", one console line each.
void BitHelper_printfBits(const void* bytes, size_t n);
