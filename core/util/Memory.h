#pragma once
// Byte-order primitives. Each writes or reads one value at a pointer and answers the number of
// bytes it handled, so that a caller can walk a byte array by adding up the results. Every
// multi-byte number is big-endian (most significant byte first) unless the name ends in LE;
// floating-point values are IEEE 754 with the sign byte first. The caller guarantees the room.
#include <cstddef>
#include <cstdint>

int Memory_UInt8ToBuffer(uint8_t* p, uint8_t value);
int Memory_Int8ToBuffer(uint8_t* p, int8_t value);
int Memory_UInt16ToBuffer(uint8_t* p, uint16_t value);
int Memory_Int16ToBuffer(uint8_t* p, int16_t value);
int Memory_UInt24ToBuffer(uint8_t* p, uint32_t value);  // the low 24 bits
int Memory_UInt32ToBuffer(uint8_t* p, uint32_t value);
int Memory_Int32ToBuffer(uint8_t* p, int32_t value);
int Memory_UInt64ToBuffer(uint8_t* p, uint64_t value);
int Memory_Int64ToBuffer(uint8_t* p, int64_t value);
int Memory_Float32ToBuffer(uint8_t* p, float value);
int Memory_Double64ToBuffer(uint8_t* p, double value);

int Memory_ParseUInt8(const uint8_t* p, uint8_t* out);
int Memory_ParseInt8(const uint8_t* p, int8_t* out);
int Memory_ParseUInt16(const uint8_t* p, uint16_t* out);
int Memory_ParseInt16(const uint8_t* p, int16_t* out);
int Memory_ParseUInt32(const uint8_t* p, uint32_t* out);
int Memory_ParseInt32(const uint8_t* p, int32_t* out);
int Memory_ParseUInt64(const uint8_t* p, uint64_t* out);
int Memory_ParseInt64(const uint8_t* p, int64_t* out);

int Memory_ParseUInt16LE(const uint8_t* p, uint16_t* out);
int Memory_ParseInt16LE(const uint8_t* p, int16_t* out);
int Memory_ParseUInt32LE(const uint8_t* p, uint32_t* out);
int Memory_ParseInt32LE(const uint8_t* p, int32_t* out);
int Memory_ParseUInt64LE(const uint8_t* p, uint64_t* out);
int Memory_ParseInt64LE(const uint8_t* p, int64_t* out);

int Memory_ParseFloat32(const uint8_t* p, float* out);
int Memory_ParseDouble64(const uint8_t* p, double* out);
// Despite its name this reads the same big-endian single as Memory_ParseFloat32: the devices
// that send it put the sign byte first.
int Memory_ParseRealFloat32LE(const uint8_t* p, float* out);

int Memory_SetZero(void* p, int n);
int Memory_Set(void* p, uint8_t byte, int n);
int Memory_Copy(void* destination, const void* source, int n);
// Copies n bytes from source + sourceOffset to destination + destinationOffset; answers
// sourceOffset + n + 1.
int Memory_CopyS(void* destination, int destinationOffset, const void* source, int sourceOffset, int n);
// Index of the first of the n bytes equal to value, or -1.
int Memory_Find(const uint8_t* bytes, uint8_t value, int n);
