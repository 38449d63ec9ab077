#pragma once
// Byte buffer: the serialisation primitive for messages, files and values. A byte area with a
// write position (appends), a read position (parsing) and a count of unread bytes, with typed
// big-endian appends and reads and positional writes for headers filled in afterwards. It either
// owns heap memory (Buffer_Allocate), which may grow on demand, or wraps caller memory of fixed
// size (Buffer_Set), which it never frees or grows.
//
// Invariant: m_Buffer <= m_ReadPtr <= m_WritePtr == m_Buffer + m_DataSize <= m_Buffer + m_BufferSize,
// and m_BytesLeft == m_WritePtr - m_ReadPtr. Every operation that cannot be done completely leaves
// the buffer as it was and says so in its result.
#include <cstdint>
#include <type_traits>

struct ComValue;
struct ComID;

struct Buffer {
    uint8_t* m_Buffer;       // start of the memory
    uint32_t m_BufferSize;   // capacity in bytes
    uint8_t* m_WritePtr;     // where the next append goes
    uint8_t* m_ReadPtr;      // next byte to read
    uint32_t m_DataSize;     // bytes written so far
    uint32_t m_BytesLeft;    // bytes not yet read
    uint8_t m_Allocated;     // 1 when the memory came from Buffer_Allocate (only then may it grow or be freed)
    uint8_t m_AutoExtend;    // 1 when appends may grow the memory
    uint32_t m_ExtendSize;   // least number of bytes one growth adds
};
static_assert(std::is_trivially_copyable_v<Buffer>);

// Set-up and positions.
[[nodiscard]] int Buffer_Allocate(Buffer* buffer, uint32_t capacity, uint8_t autoExtend);
int Buffer_Set(Buffer* buffer, uint8_t* memory, uint32_t capacity);
void Buffer_Reset(Buffer* buffer);
void Buffer_ResetRead(Buffer* buffer);
void Buffer_Free(Buffer* buffer);
void Buffer_SetExandSize(Buffer* buffer, uint32_t step);
// Capacity + max(extension step, n). 0; -1 allocation failed or too large; -2 memory not owned.
int Buffer_Expand(Buffer* buffer, uint32_t n);
int Buffer_ExpandTo(Buffer* buffer, uint32_t size);
// 0 when offset + n bytes fit in the capacity (growing an auto-extending buffer when needed), else -1.
int Buffer_ValidateSize(Buffer* buffer, uint32_t offset, uint32_t n);
uint8_t* Buffer_GetReadPtr(const Buffer* buffer);
uint32_t Buffer_GetReadAddress(const Buffer* buffer);
// 0; -1 (nothing changed) when the offset lies past the data.
int Buffer_SetReadAddress(Buffer* buffer, uint32_t offset);
int Buffer_SetReadPtr(Buffer* buffer, const uint8_t* pointer);
int Buffer_ForwardRead(Buffer* buffer, uint32_t n);
int Buffer_ReverseRead(Buffer* buffer, uint32_t n);
uint32_t Buffer_GetWriteAddress(const Buffer* buffer);
int Buffer_ForwardWrite(Buffer* buffer, uint32_t n);
int Buffer_PushDataForward(Buffer* buffer, uint32_t n);

// Reads from the read position: 0, or 1 when fewer bytes are left than the value needs (nothing
// is consumed then).
int Buffer_ReadUInt8(Buffer* buffer, uint8_t* out);
int Buffer_ReadInt8(Buffer* buffer, int8_t* out);
int Buffer_ReadUInt16(Buffer* buffer, uint16_t* out);
int Buffer_ReadInt16(Buffer* buffer, int16_t* out);
int Buffer_ReadUInt32(Buffer* buffer, uint32_t* out);
int Buffer_ReadInt32(Buffer* buffer, int32_t* out);
int Buffer_ReadUInt64(Buffer* buffer, uint64_t* out);
int Buffer_ReadInt64(Buffer* buffer, int64_t* out);
int Buffer_ReadFloat(Buffer* buffer, float* out);
int Buffer_ReadDouble(Buffer* buffer, double* out);
int Buffer_ReadBool(Buffer* buffer, bool* out);
// Copies min(n, bytes left) and answers that count.
uint32_t Buffer_ReadBuffer(Buffer* buffer, void* destination, uint32_t n);
// Points *out at the NUL-terminated text in place and consumes it: 0. Without a NUL everything
// left is consumed and *out is NULL: 1.
int Buffer_ReadString(Buffer* buffer, const char** out);
// Copies up to and including the NUL while at least two bytes of room remain: 0 when the NUL was
// copied; otherwise the copy is terminated (when size > 0) and the answer is 1.
int Buffer_ReadStringBuffer(Buffer* buffer, char* destination, uint32_t size);
// The address of the first occurrence of the text in the unread bytes (the read position moves
// there), or NULL with nothing changed.
uint8_t* Buffer_FindString(Buffer* buffer, const char* text);

// Appends at the write position: 0, or -1 when there is no room (or growing failed); nothing is
// written on failure.
int Buffer_AddUInt8(Buffer* buffer, uint8_t value);
int Buffer_AddInt8(Buffer* buffer, int8_t value);
int Buffer_AddUChar(Buffer* buffer, unsigned char value);
int Buffer_AddChar(Buffer* buffer, char value);
int Buffer_AddBool(Buffer* buffer, uint8_t value);  // 1 only when the value is exactly 1
int Buffer_AddUInt16(Buffer* buffer, uint16_t value);
int Buffer_AddInt16(Buffer* buffer, int16_t value);
int Buffer_AddUInt32(Buffer* buffer, uint32_t value);
int Buffer_AddInt32(Buffer* buffer, int32_t value);
int Buffer_AddUInt64(Buffer* buffer, uint64_t value);
int Buffer_AddInt64(Buffer* buffer, int64_t value);
int Buffer_AddFloat(Buffer* buffer, float value);
int Buffer_AddDouble(Buffer* buffer, double value);
// 0; -1 no room; -2 growing failed.
int Buffer_AddBuffer(Buffer* buffer, const void* bytes, uint32_t n);
int Buffer_AddBuffer_Debug(Buffer* buffer, const void* bytes, uint32_t n, const char* unused);
int Buffer_AddString(Buffer* buffer, const char* text);
int Buffer_AddString_Debug(Buffer* buffer, const char* text, const char* unused);
// Appends the formatted text without its NUL (the NUL stays behind the data); answers the text
// length; -1 format error; -2 no room; -3 growing failed; -4 format error on the second pass.
int Buffer_Addsprintf(Buffer* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Appends min(n, free room) bytes and answers that count.
uint32_t Buffer_AddBufferFill(Buffer* buffer, const void* bytes, uint32_t n);

// Positional writes at an offset from the start. They grow the memory as Buffer_ValidateSize
// allows and change neither the data size nor the positions. Each answers the bytes written, or -1.
int Buffer_WriteBuffer(Buffer* buffer, uint32_t offset, const void* bytes, uint32_t n);
int Buffer_WriteString(Buffer* buffer, uint32_t offset, const char* text);
int Buffer_WriteUInt8(Buffer* buffer, uint32_t offset, uint8_t value);
int Buffer_WriteInt8(Buffer* buffer, uint32_t offset, int8_t value);
int Buffer_WriteUChar(Buffer* buffer, uint32_t offset, unsigned char value);
int Buffer_WriteChar(Buffer* buffer, uint32_t offset, char value);
int Buffer_WriteBool(Buffer* buffer, uint32_t offset, uint8_t value);
int Buffer_WriteUInt16(Buffer* buffer, uint32_t offset, uint16_t value);
int Buffer_WriteInt16(Buffer* buffer, uint32_t offset, int16_t value);
int Buffer_WriteUInt32(Buffer* buffer, uint32_t offset, uint32_t value);
int Buffer_WriteInt32(Buffer* buffer, uint32_t offset, int32_t value);
int Buffer_WriteUInt64(Buffer* buffer, uint32_t offset, uint64_t value);
int Buffer_WriteInt64(Buffer* buffer, uint32_t offset, int64_t value);
int Buffer_WriteFloat(Buffer* buffer, uint32_t offset, float value);
int Buffer_WriteDouble(Buffer* buffer, uint32_t offset, double value);

// Whole buffer.
// Prints the sizes; 1 when the data ends with the n bytes (hex-dumping its last n bytes), else 0.
int Buffer_EndsWith(const Buffer* buffer, const void* bytes, uint32_t n);
void Buffer_GetHash(const Buffer* buffer, uint8_t* digest);  // MD5 of the data, 16 bytes
void Buffer_Print(const Buffer* buffer);                      // hex dump of the data
// Makes all data the whole content of the file (File_WriteWhole: replaced, never torn): 0;
// -1 cannot open; -2 write or close failed.
int Buffer_WriteToFile(const Buffer* buffer, const char* path);
// Appends the whole file: 0; -1 cannot open; -2 close failed; -3 a read or an append failed.
int Buffer_ReadFromFile(Buffer* buffer, const char* path);
