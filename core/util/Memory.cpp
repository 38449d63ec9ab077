/*
 * Moves fixed-width numbers between memory and byte arrays by shifting, so the result does not
 * depend on the machine's byte order and the pointers need no alignment. The writers and parsers
 * funnel into three small templates that work on unsigned types only; signed values are cast and
 * floating-point ones bit-cast on the way in or out. Null pointers and lengths are not checked,
 * and the byte count returned lets calls be chained. The block helpers at the end take signed
 * lengths and touch no memory when the length is zero or negative.
 */
#include "core/util/Memory.h"

#include <bit>
#include <cstring>

namespace {
template <typename U>
int PutBE(uint8_t* p, U v) {
    // The shift falls by 8 per byte: for the 16-bit 0x1234, i = 0 shifts by 8 and stores 0x12, i =
    // 1 shifts by 0 and stores 0x34.
    for (size_t i = 0; i < sizeof(U); ++i) p[i] = static_cast<uint8_t>(v >> (8 * (sizeof(U) - 1 - i)));
    return static_cast<int>(sizeof(U));
}
template <typename U>
U GetBE(const uint8_t* p) {
    U v = 0;
    // Bytes shorter than int are promoted for the shift, so the cast brings the value back to U
    // after each step.
    for (size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>((v << 8) | p[i]);
    return v;
}
template <typename U>
U GetLE(const uint8_t* p) {
    U v = 0;
    // The index is unsigned, so it is tested before it is decremented; i >= 0 would never end the
    // loop. Bytes 34 12 give 0x1234.
    for (size_t i = sizeof(U); i-- > 0;) v = static_cast<U>((v << 8) | p[i]);
    return v;
}
}  // namespace

int Memory_UInt8ToBuffer(uint8_t* p, uint8_t value) { return PutBE(p, value); }
// The cast to unsigned keeps the two's complement bits; in the 16-bit form below -2 becomes 0xFFFE
// and is stored as FF FE.
int Memory_Int8ToBuffer(uint8_t* p, int8_t value) { return PutBE(p, static_cast<uint8_t>(value)); }
int Memory_UInt16ToBuffer(uint8_t* p, uint16_t value) { return PutBE(p, value); }
int Memory_Int16ToBuffer(uint8_t* p, int16_t value) { return PutBE(p, static_cast<uint16_t>(value)); }
int Memory_UInt24ToBuffer(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 16);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value);
    return 3;
}
int Memory_UInt32ToBuffer(uint8_t* p, uint32_t value) { return PutBE(p, value); }
int Memory_Int32ToBuffer(uint8_t* p, int32_t value) { return PutBE(p, static_cast<uint32_t>(value)); }
int Memory_UInt64ToBuffer(uint8_t* p, uint64_t value) { return PutBE(p, value); }
int Memory_Int64ToBuffer(uint8_t* p, int64_t value) { return PutBE(p, static_cast<uint64_t>(value)); }
// bit_cast carries the bit pattern, not the number: 1.0f becomes 0x3F800000 and is stored as 3F 80
// 00 00.
int Memory_Float32ToBuffer(uint8_t* p, float value) { return PutBE(p, std::bit_cast<uint32_t>(value)); }
int Memory_Double64ToBuffer(uint8_t* p, double value) { return PutBE(p, std::bit_cast<uint64_t>(value)); }

int Memory_ParseUInt8(const uint8_t* p, uint8_t* out) { *out = p[0]; return 1; }
int Memory_ParseInt8(const uint8_t* p, int8_t* out) { *out = static_cast<int8_t>(p[0]); return 1; }
int Memory_ParseUInt16(const uint8_t* p, uint16_t* out) { *out = GetBE<uint16_t>(p); return 2; }
int Memory_ParseInt16(const uint8_t* p, int16_t* out) { *out = static_cast<int16_t>(GetBE<uint16_t>(p)); return 2; }
int Memory_ParseUInt32(const uint8_t* p, uint32_t* out) { *out = GetBE<uint32_t>(p); return 4; }
int Memory_ParseInt32(const uint8_t* p, int32_t* out) { *out = static_cast<int32_t>(GetBE<uint32_t>(p)); return 4; }
int Memory_ParseUInt64(const uint8_t* p, uint64_t* out) { *out = GetBE<uint64_t>(p); return 8; }
int Memory_ParseInt64(const uint8_t* p, int64_t* out) { *out = static_cast<int64_t>(GetBE<uint64_t>(p)); return 8; }

int Memory_ParseUInt16LE(const uint8_t* p, uint16_t* out) { *out = GetLE<uint16_t>(p); return 2; }
int Memory_ParseInt16LE(const uint8_t* p, int16_t* out) { *out = static_cast<int16_t>(GetLE<uint16_t>(p)); return 2; }
int Memory_ParseUInt32LE(const uint8_t* p, uint32_t* out) { *out = GetLE<uint32_t>(p); return 4; }
int Memory_ParseInt32LE(const uint8_t* p, int32_t* out) { *out = static_cast<int32_t>(GetLE<uint32_t>(p)); return 4; }
int Memory_ParseUInt64LE(const uint8_t* p, uint64_t* out) { *out = GetLE<uint64_t>(p); return 8; }
int Memory_ParseInt64LE(const uint8_t* p, int64_t* out) { *out = static_cast<int64_t>(GetLE<uint64_t>(p)); return 8; }

int Memory_ParseFloat32(const uint8_t* p, float* out) { *out = std::bit_cast<float>(GetBE<uint32_t>(p)); return 4; }
int Memory_ParseDouble64(const uint8_t* p, double* out) { *out = std::bit_cast<double>(GetBE<uint64_t>(p)); return 8; }
int Memory_ParseRealFloat32LE(const uint8_t* p, float* out) { return Memory_ParseFloat32(p, out); }

// The length comes back as given, even a negative one for which nothing was written.
int Memory_SetZero(void* p, int n) {
    if (n > 0) std::memset(p, 0, static_cast<size_t>(n));
    return n;
}
int Memory_Set(void* p, uint8_t byte, int n) {
    if (n > 0) std::memset(p, byte, static_cast<size_t>(n));
    return n;
}
int Memory_Copy(void* destination, const void* source, int n) {
    // memmove, not memcpy, so source and destination may overlap.
    if (n > 0) std::memmove(destination, source, static_cast<size_t>(n));
    return n;
}
int Memory_CopyS(void* destination, int destinationOffset, const void* source, int sourceOffset, int n) {
    if (n > 0)
        std::memmove(static_cast<uint8_t*>(destination) + destinationOffset,
                     static_cast<const uint8_t*>(source) + sourceOffset, static_cast<size_t>(n));
    // With sourceOffset 4 and n 3 the bytes 4 to 6 are copied and the answer is 8.
    return sourceOffset + n + 1;
}
int Memory_Find(const uint8_t* bytes, uint8_t value, int n) {
    for (int i = 0; i < n; ++i)
        if (bytes[i] == value) return i;
    return -1;
}
