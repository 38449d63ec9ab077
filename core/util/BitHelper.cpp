/*
 * Reads and changes single bits by position, reports the byte order of the machine and prints
 * memory bit by bit.
 */
#include "core/util/BitHelper.h"

#include <bit>

#include "core/wrintf.h"

uint8_t BitHelper_GetBit(uint32_t value, int n) {
    // Shifting by a negative count, or by 32 or more, is undefined in C++, so the range is checked
    // first.
    if (n < 0 || n > 31) return 0;
    return static_cast<uint8_t>((value >> n) & 1u);
}

void BitHelper_SetBit(uint8_t* byte, int n, int v) {
    if (!byte || n < 0 || n > 7) return;
    if (v == 1) *byte = static_cast<uint8_t>(*byte | (1u << n));
    else *byte = static_cast<uint8_t>(*byte & ~(1u << n));
}

uint8_t BitHelper_GetBit16(uint16_t value, int n) {
    if (n < 0 || n > 15) return 0;
    return static_cast<uint8_t>((value >> n) & 1u);
}

void BitHelper_SetBit16(uint16_t* value, int n, int v) {
    if (!value || n < 0 || n > 15) return;
    if (v == 1) *value = static_cast<uint16_t>(*value | (1u << n));
    else *value = static_cast<uint16_t>(*value & ~(1u << n));
}

int isLittleEndian() { return std::endian::native == std::endian::little ? 1 : 0; }

void BitHelper_printfBits(const void* bytes, size_t n) {
    if (!bytes) return;
    const auto* p = static_cast<const uint8_t*>(bytes);
    // Byte 0x06 comes out as 0, 1, 1, 0, 0, 0, 0, 0.
    for (size_t i = 0; i < n; ++i)
        for (int b = 0; b < 8; ++b) wrintf("%u", static_cast<unsigned>((p[i] >> b) & 1u));
}
