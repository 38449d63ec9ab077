/*
 * Keeps a byte area with an append position and a read position, and offers typed appends, reads
 * and positional writes on it. Appends make room through Reserve, place their bytes at the write
 * pointer and then let CountWritten advance the data size, write pointer and unread count
 * together. Reads take bytes from the read pointer and lower the unread count by the same amount.
 * Growing moves the memory to a new address, so raw pointers obtained earlier are stale after an
 * append or positional write that grew it. A Buffer must go through Buffer_Allocate or Buffer_Set
 * before other calls use it.
 */
#include "core/util/Buffer.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/WAllocator.h"
#include "core/util/File.h"
#include "core/util/MD5.h"
#include "core/util/Memory.h"
#include "core/util/hex.h"

namespace {
// With this step a 16-byte buffer that needs 17 bytes grows to 80; needing 81 after that, it
// doubles to 160, because its capacity has overtaken the step.
constexpr uint32_t kDefaultExtendSize = 64;
constexpr uint32_t kFilePiece = 255;

// Cannot wrap below zero as long as the data size stays within the capacity.
uint32_t FreeRoom(const Buffer* b) { return b->m_BufferSize - b->m_DataSize; }

// Moves the memory to a new area of newCapacity bytes; both positions keep their offsets.
int Reallocate(Buffer* b, uint64_t newCapacity) {
    // Sizes are stored in 32 bits, so a larger capacity could not be recorded. The new capacity
    // must not be smaller than the old one, since the whole old area is copied and the difference
    // is used as a length below.
    if (newCapacity > UINT32_MAX) return -1;
    // The new area is obtained before the old one is touched, so a failed allocation leaves the
    // buffer usable with its data intact.
    auto* memory = static_cast<uint8_t*>(WAllocator_Alloc(static_cast<size_t>(newCapacity)));
    if (!memory) return -1;
    // Positional writes may have put bytes past the data, so the whole old area moves.
    if (b->m_Buffer && b->m_BufferSize) std::memcpy(memory, b->m_Buffer, b->m_BufferSize);
    // Zeroing the added part means that a gap left by a positional write beyond the data holds
    // zeros and not leftover heap content.
    std::memset(memory + b->m_BufferSize, 0, static_cast<size_t>(newCapacity - b->m_BufferSize));
    // The offset has to be taken while m_Buffer still points to the old area, before it is freed
    // and replaced.
    const uint32_t readOffset = b->m_Buffer ? static_cast<uint32_t>(b->m_ReadPtr - b->m_Buffer) : 0;
    WAllocator_Free(b->m_Buffer);
    b->m_Buffer = memory;
    b->m_BufferSize = static_cast<uint32_t>(newCapacity);
    b->m_ReadPtr = memory + readOffset;
    b->m_WritePtr = memory + b->m_DataSize;
    return 0;
}

// Wrapped memory belongs to the caller and cannot be freed or swapped for another block here, so
// each path that leads to Reallocate passes this check first.
int CheckOwned(const Buffer* b) {
    if (b->m_Allocated) return 0;
    std::printf("WARNING! Trying to expand a non-expandable buffer!!!\r\n");
    return -2;
}

// Makes room for `required` bytes from the start. A growing buffer at least doubles, so that a
// long run of appends copies each byte only a few times. 0; -1 no room and no growing (or too
// large, or the allocation failed); -2 memory not owned.
int Reserve(Buffer* b, uint64_t required) {
    // The sum in required is formed in 64 bits by the callers, so a size near the 32-bit limit
    // compares as too large and does not wrap to a small number that seems to fit.
    if (required <= b->m_BufferSize) return 0;
    if (!b->m_AutoExtend) return -1;
    if (int r = CheckOwned(b); r != 0) return r;
    if (required > UINT32_MAX) return -1;
    const uint64_t shortfall = required - b->m_BufferSize;
    // Taking the shortfall into account guarantees that one growth is enough. Capacity 100, step
    // 64 and 150 required give max(64, 50, 100) = 100, so the new capacity is 200; with 500
    // required the shortfall of 400 wins and the capacity becomes exactly 500.
    const uint64_t growth = std::max<uint64_t>({b->m_ExtendSize, shortfall, b->m_BufferSize});
    // Doubling may pass the 32-bit limit even when the required size does not. The cap still
    // covers the request, because required was checked against the same limit.
    const uint64_t capacity = std::min<uint64_t>(uint64_t{b->m_BufferSize} + growth, UINT32_MAX);
    return Reallocate(b, capacity);
}

// Records n bytes as data. The caller must have made sure that they fit, because nothing is
// checked here. New data is also unread data, hence the change to m_BytesLeft.
void CountWritten(Buffer* b, uint32_t n) {
    b->m_DataSize += n;
    b->m_WritePtr = b->m_Buffer + b->m_DataSize;
    b->m_BytesLeft += n;
}

// Appends one encoded value: encode(pointer) writes it and answers its width.
template <size_t N, typename Encode>
int AddFixed(Buffer* b, Encode encode) {
    // Either failure code of Reserve becomes -1 here, so typed appends do not tell a full buffer
    // from a failed growth.
    if (Reserve(b, uint64_t{b->m_DataSize} + N) != 0) return -1;
    // The write pointer is read only after Reserve, which may have moved the memory.
    encode(b->m_WritePtr);
    CountWritten(b, N);
    return 0;
}

// Stores one encoded value of N bytes at a fixed offset and answers N. The target address is
// computed after the size check, since that check can replace m_Buffer. The data size stays put,
// so a value written beyond the data is not readable yet and later appends will overwrite it.
template <size_t N, typename Encode>
int WriteFixed(Buffer* b, uint32_t offset, Encode encode) {
    if (Buffer_ValidateSize(b, offset, N) != 0) return -1;
    encode(b->m_Buffer + offset);
    return static_cast<int>(N);
}

// Decodes one value of N bytes and moves past it. The length check comes first, so on a short
// buffer the decoder does not run and the caller's output variable keeps its old value.
template <size_t N, typename Decode>
int ReadFixed(Buffer* b, Decode decode) {
    if (b->m_BytesLeft < N) return 1;
    decode(b->m_ReadPtr);
    b->m_ReadPtr += N;
    b->m_BytesLeft -= static_cast<uint32_t>(N);
    return 0;
}

int AddBytes(Buffer* b, const void* bytes, uint32_t n) {
    // An empty append succeeds even with a null source, because this test precedes the null test.
    if (n == 0) return 0;
    if (!bytes) return -1;
    const uint64_t required = uint64_t{b->m_DataSize} + n;
    if (required > b->m_BufferSize) {
        if (!b->m_AutoExtend) {
            std::printf("Buffer_AddBuffer ERROR!(%p): _Buffer->m_DataSize = %u, _Size = %u, _Buffer->m_BufferSize = %u\r\n",
                        static_cast<void*>(b), b->m_DataSize, n, b->m_BufferSize);
            return -1;
        }
        // -2 is reported only for a buffer that was allowed to grow but could not; a buffer with
        // growing switched off has already answered -1.
        if (Reserve(b, required) != 0) return -2;
    }
    std::memcpy(b->m_WritePtr, bytes, n);
    CountWritten(b, n);
    return 0;
}
}  // namespace

// Sets up a buffer on zeroed heap memory. The struct is overwritten without looking at its former
// content, so memory it already owned must be released with Buffer_Free beforehand. On failure the
// struct is left untouched.
int Buffer_Allocate(Buffer* buffer, uint32_t capacity, uint8_t autoExtend) {
    auto* memory = static_cast<uint8_t*>(WAllocator_Alloc(capacity));
    if (!memory) return -1;
    std::memset(memory, 0, capacity);
    *buffer = Buffer{};
    buffer->m_Buffer = memory;
    buffer->m_BufferSize = capacity;
    buffer->m_Allocated = 1;
    buffer->m_AutoExtend = autoExtend ? 1 : 0;
    buffer->m_ExtendSize = kDefaultExtendSize;
    Buffer_Reset(buffer);
    return 0;
}

// Wraps caller memory, which has to outlive the use of the buffer. The ownership and growth flags
// stay 0 from the cleared struct. The buffer starts with no data whatever the memory holds; to
// parse bytes already in it, call Buffer_ForwardWrite with their count.
int Buffer_Set(Buffer* buffer, uint8_t* memory, uint32_t capacity) {
    if (!memory) return -2;
    *buffer = Buffer{};
    buffer->m_Buffer = memory;
    buffer->m_BufferSize = capacity;
    Buffer_Reset(buffer);
    return 0;
}

// Forgets the data but keeps the memory, its capacity and the growth settings. The old bytes are
// not erased.
void Buffer_Reset(Buffer* buffer) {
    buffer->m_DataSize = 0;
    buffer->m_BytesLeft = 0;
    buffer->m_WritePtr = buffer->m_Buffer;
    buffer->m_ReadPtr = buffer->m_Buffer;
}

// Rewinds to the first byte so that all the data can be read again.
void Buffer_ResetRead(Buffer* buffer) {
    buffer->m_ReadPtr = buffer->m_Buffer;
    buffer->m_BytesLeft = buffer->m_DataSize;
}

void Buffer_Free(Buffer* buffer) {
    if (buffer->m_Allocated) WAllocator_Free(buffer->m_Buffer);
    // The pointer is cleared before Buffer_Reset, which copies it into the read and write
    // positions; in the other order both would still point to the released memory. A second call
    // then finds m_Allocated at 0 and frees nothing.
    buffer->m_Buffer = nullptr;
    buffer->m_BufferSize = 0;
    buffer->m_Allocated = 0;
    Buffer_Reset(buffer);
}

// A step of 0 is allowed: automatic growth then adds the larger of the shortfall and the present
// capacity.
void Buffer_SetExandSize(Buffer* buffer, uint32_t step) { buffer->m_ExtendSize = step; }

// Grows on request even when m_AutoExtend is 0; only ownership matters. Unlike Reserve it does not
// double: capacity 1000, step 64 and n = 10 give 1064.
int Buffer_Expand(Buffer* buffer, uint32_t n) {
    if (int r = CheckOwned(buffer); r != 0) return r;
    return Reallocate(buffer, uint64_t{buffer->m_BufferSize} + std::max(buffer->m_ExtendSize, n));
}

// The result can exceed the size asked for, since the step is a minimum. From 100 to 120 with a
// step of 64 the capacity becomes 164.
int Buffer_ExpandTo(Buffer* buffer, uint32_t size) {
    if (buffer->m_BufferSize >= size) return 0;
    return Buffer_Expand(buffer, size - buffer->m_BufferSize);
}

int Buffer_ValidateSize(Buffer* buffer, uint32_t offset, uint32_t n) {
    return Reserve(buffer, uint64_t{offset} + n) == 0 ? 0 : -1;
}

uint8_t* Buffer_GetReadPtr(const Buffer* buffer) { return buffer->m_ReadPtr; }

uint32_t Buffer_GetReadAddress(const Buffer* buffer) {
    return static_cast<uint32_t>(buffer->m_ReadPtr - buffer->m_Buffer);
}

// An offset equal to the data size is accepted and leaves nothing to read.
int Buffer_SetReadAddress(Buffer* buffer, uint32_t offset) {
    if (offset > buffer->m_DataSize) return -1;
    buffer->m_ReadPtr = buffer->m_Buffer + offset;
    buffer->m_BytesLeft = buffer->m_DataSize - offset;
    return 0;
}

// Moves the read position to an address inside the data or directly behind it. Answers -1 for an
// address before the memory, -2 for one past the data and -3 when the buffer is empty and the
// address is not its start; the position is unchanged in these cases.
int Buffer_SetReadPtr(Buffer* buffer, const uint8_t* pointer) {
    // Compared as addresses: the pointer may come from anywhere.
    const auto p = reinterpret_cast<uintptr_t>(pointer);
    const auto start = reinterpret_cast<uintptr_t>(buffer->m_Buffer);
    if (p < start) {
        std::printf("_Ptr < _Buffer->m_Buffer!\r\n");
        std::printf("_Ptr: %p, m_Buffer: %p\r\n", static_cast<const void*>(pointer), static_cast<void*>(buffer->m_Buffer));
        return -1;
    }
    if (buffer->m_DataSize == 0) {
        if (p != start) return -3;
    } else if (p - start > buffer->m_DataSize) {
        std::printf("_Ptr > _Buffer->m_Buffer + _Buffer->m_DataSize!\r\n");
        std::printf("_Ptr: %p, m_Buffer: %p, m_DataSize: %u, added: %p, m_BytesLeft: %u\r\n",
                    static_cast<const void*>(pointer), static_cast<void*>(buffer->m_Buffer), buffer->m_DataSize,
                    static_cast<void*>(buffer->m_Buffer + buffer->m_DataSize), buffer->m_BytesLeft);
        return -2;
    }
    // The distance fits in 32 bits because it was found to be no larger than the data size.
    const auto offset = static_cast<uint32_t>(p - start);
    buffer->m_ReadPtr = buffer->m_Buffer + offset;
    buffer->m_BytesLeft = buffer->m_DataSize - offset;
    return 0;
}

int Buffer_ForwardRead(Buffer* buffer, uint32_t n) {
    if (buffer->m_BytesLeft < n) return 1;
    buffer->m_ReadPtr += n;
    buffer->m_BytesLeft -= n;
    return 0;
}

// Goes back at most to the start, and still answers 0 when it had to stop there. At offset 3 a
// request for 10 moves back 3 bytes.
int Buffer_ReverseRead(Buffer* buffer, uint32_t n) {
    const uint32_t back = std::min(n, Buffer_GetReadAddress(buffer));
    buffer->m_ReadPtr -= back;
    buffer->m_BytesLeft += back;
    return 0;
}

uint32_t Buffer_GetWriteAddress(const Buffer* buffer) { return buffer->m_DataSize; }

// Accepts n bytes already placed at the write position as data, for instance by a caller that
// filled the memory directly. It does not grow the memory, since those bytes must already lie
// within it.
int Buffer_ForwardWrite(Buffer* buffer, uint32_t n) {
    if (uint64_t{buffer->m_DataSize} + n > buffer->m_BufferSize) return -1;
    CountWritten(buffer, n);
    return 0;
}

// Opens a zeroed gap of n bytes in front of the data, for a header to be filled in with the
// positional writes. The read position keeps its offset: a reader at offset 0 of the data 'AB'
// with n = 2 next sees two zeros and then 'AB'.
int Buffer_PushDataForward(Buffer* buffer, uint32_t n) {
    if (n == 0) return 0;
    const uint64_t required = uint64_t{buffer->m_DataSize} + n;
    if (required > buffer->m_BufferSize) {
        if (!buffer->m_AutoExtend) return -1;
        if (Reserve(buffer, required) != 0) return -2;
    }
    // Source and target overlap whenever the data is longer than n, which rules out memcpy.
    std::memmove(buffer->m_Buffer + n, buffer->m_Buffer, buffer->m_DataSize);
    std::memset(buffer->m_Buffer, 0, n);
    CountWritten(buffer, n);
    return 0;
}

// The typed reads differ only in width and decoder; bounds and position are handled in ReadFixed.
int Buffer_ReadUInt8(Buffer* buffer, uint8_t* out) {
    return ReadFixed<1>(buffer, [&](const uint8_t* p) { Memory_ParseUInt8(p, out); });
}
int Buffer_ReadInt8(Buffer* buffer, int8_t* out) {
    return ReadFixed<1>(buffer, [&](const uint8_t* p) { Memory_ParseInt8(p, out); });
}
int Buffer_ReadUInt16(Buffer* buffer, uint16_t* out) {
    return ReadFixed<2>(buffer, [&](const uint8_t* p) { Memory_ParseUInt16(p, out); });
}
int Buffer_ReadInt16(Buffer* buffer, int16_t* out) {
    return ReadFixed<2>(buffer, [&](const uint8_t* p) { Memory_ParseInt16(p, out); });
}
int Buffer_ReadUInt32(Buffer* buffer, uint32_t* out) {
    return ReadFixed<4>(buffer, [&](const uint8_t* p) { Memory_ParseUInt32(p, out); });
}
int Buffer_ReadInt32(Buffer* buffer, int32_t* out) {
    return ReadFixed<4>(buffer, [&](const uint8_t* p) { Memory_ParseInt32(p, out); });
}
int Buffer_ReadUInt64(Buffer* buffer, uint64_t* out) {
    return ReadFixed<8>(buffer, [&](const uint8_t* p) { Memory_ParseUInt64(p, out); });
}
int Buffer_ReadInt64(Buffer* buffer, int64_t* out) {
    return ReadFixed<8>(buffer, [&](const uint8_t* p) { Memory_ParseInt64(p, out); });
}
int Buffer_ReadFloat(Buffer* buffer, float* out) {
    return ReadFixed<4>(buffer, [&](const uint8_t* p) { Memory_ParseFloat32(p, out); });
}
int Buffer_ReadDouble(Buffer* buffer, double* out) {
    return ReadFixed<8>(buffer, [&](const uint8_t* p) { Memory_ParseDouble64(p, out); });
}
int Buffer_ReadBool(Buffer* buffer, bool* out) {
    // Any byte other than 1 reads as false, but it is consumed all the same.
    return ReadFixed<1>(buffer, [&](const uint8_t* p) { *out = (*p == 1); });
}

uint32_t Buffer_ReadBuffer(Buffer* buffer, void* destination, uint32_t n) {
    const uint32_t count = std::min(n, buffer->m_BytesLeft);
    // With nothing to copy the destination is not touched, so it may be null in that case.
    if (count == 0) return 0;
    std::memcpy(destination, buffer->m_ReadPtr, count);
    buffer->m_ReadPtr += count;
    buffer->m_BytesLeft -= count;
    return count;
}

// The text is handed out without copying, so the pointer is good only while this memory stays in
// place and its bytes are not overwritten.
int Buffer_ReadString(Buffer* buffer, const char** out) {
    const void* nul = buffer->m_BytesLeft ? std::memchr(buffer->m_ReadPtr, 0, buffer->m_BytesLeft) : nullptr;
    if (!nul) {
        *out = nullptr;
        buffer->m_ReadPtr += buffer->m_BytesLeft;
        buffer->m_BytesLeft = 0;
        return 1;
    }
    *out = reinterpret_cast<const char*>(buffer->m_ReadPtr);
    // The added 1 takes the terminator too: 'ab' with its NUL consumes 3 bytes.
    const auto taken = static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - buffer->m_ReadPtr) + 1;
    buffer->m_ReadPtr += taken;
    buffer->m_BytesLeft -= taken;
    return 0;
}

int Buffer_ReadStringBuffer(Buffer* buffer, char* destination, uint32_t size) {
    if (size == 0) return 1;
    uint32_t copied = 0;
    // The last byte of the destination is held back for the terminator. With size 4 and 'abcd'
    // unread, a, b and c are copied, index 3 receives the NUL and d remains unread.
    while (size - copied >= 2 && buffer->m_BytesLeft > 0) {
        const char c = static_cast<char>(*buffer->m_ReadPtr++);
        --buffer->m_BytesLeft;
        destination[copied++] = c;
        if (c == '\0') return 0;
    }
    destination[copied] = '\0';
    return 1;
}

// Compares the text at each unread position in turn. The terminator is not part of the comparison,
// and an empty text matches at once at the current position.
uint8_t* Buffer_FindString(Buffer* buffer, const char* text) {
    if (!text) return nullptr;
    const size_t len = std::strlen(text);
    // Answers early when the text is longer than the unread data, in which case no position could
    // match.
    if (len > buffer->m_BytesLeft) return nullptr;
    for (uint32_t i = 0; i + len <= buffer->m_BytesLeft; ++i) {
        if (std::memcmp(buffer->m_ReadPtr + i, text, len) == 0) {
            buffer->m_ReadPtr += i;
            buffer->m_BytesLeft -= i;
            return buffer->m_ReadPtr;
        }
    }
    return nullptr;
}

// The encoders capture the value by reference, which works because AddFixed runs them before it
// returns.
int Buffer_AddUInt8(Buffer* buffer, uint8_t value) {
    return AddFixed<1>(buffer, [&](uint8_t* p) { Memory_UInt8ToBuffer(p, value); });
}
int Buffer_AddInt8(Buffer* buffer, int8_t value) {
    return AddFixed<1>(buffer, [&](uint8_t* p) { Memory_Int8ToBuffer(p, value); });
}
int Buffer_AddUChar(Buffer* buffer, unsigned char value) { return Buffer_AddUInt8(buffer, value); }
int Buffer_AddChar(Buffer* buffer, char value) { return Buffer_AddUInt8(buffer, static_cast<uint8_t>(value)); }
int Buffer_AddBool(Buffer* buffer, uint8_t value) { return Buffer_AddUInt8(buffer, value == 1 ? 1 : 0); }
int Buffer_AddUInt16(Buffer* buffer, uint16_t value) {
    return AddFixed<2>(buffer, [&](uint8_t* p) { Memory_UInt16ToBuffer(p, value); });
}
int Buffer_AddInt16(Buffer* buffer, int16_t value) {
    return AddFixed<2>(buffer, [&](uint8_t* p) { Memory_Int16ToBuffer(p, value); });
}
int Buffer_AddUInt32(Buffer* buffer, uint32_t value) {
    return AddFixed<4>(buffer, [&](uint8_t* p) { Memory_UInt32ToBuffer(p, value); });
}
int Buffer_AddInt32(Buffer* buffer, int32_t value) {
    return AddFixed<4>(buffer, [&](uint8_t* p) { Memory_Int32ToBuffer(p, value); });
}
int Buffer_AddUInt64(Buffer* buffer, uint64_t value) {
    return AddFixed<8>(buffer, [&](uint8_t* p) { Memory_UInt64ToBuffer(p, value); });
}
int Buffer_AddInt64(Buffer* buffer, int64_t value) {
    return AddFixed<8>(buffer, [&](uint8_t* p) { Memory_Int64ToBuffer(p, value); });
}
int Buffer_AddFloat(Buffer* buffer, float value) {
    return AddFixed<4>(buffer, [&](uint8_t* p) { Memory_Float32ToBuffer(p, value); });
}
int Buffer_AddDouble(Buffer* buffer, double value) {
    return AddFixed<8>(buffer, [&](uint8_t* p) { Memory_Double64ToBuffer(p, value); });
}

int Buffer_AddBuffer(Buffer* buffer, const void* bytes, uint32_t n) { return AddBytes(buffer, bytes, n); }
int Buffer_AddBuffer_Debug(Buffer* buffer, const void* bytes, uint32_t n, const char*) {
    return AddBytes(buffer, bytes, n);
}

// Stores the text with its NUL, which is what Buffer_ReadString looks for. The length limit keeps
// len + 1 within 32 bits.
int Buffer_AddString(Buffer* buffer, const char* text) {
    if (!text) return -1;
    const size_t len = std::strlen(text);
    if (len >= UINT32_MAX) return -1;
    return AddBytes(buffer, text, static_cast<uint32_t>(len + 1));
}
int Buffer_AddString_Debug(Buffer* buffer, const char* text, const char*) { return Buffer_AddString(buffer, text); }

// Formats straight into the free room and repeats the pass after growing if the text did not fit.
int Buffer_Addsprintf(Buffer* buffer, const char* format, ...) {
    if (!format) return -1;
    va_list ap;
    va_start(ap, format);
    va_list again;
    va_copy(again, ap);  // a va_list is spent by one formatting pass
    int result = 0;
    // vsnprintf answers the full length even when it had to cut the text. A cut text only touches
    // bytes behind the data, which are not counted until the end of this method.
    const int n = std::vsnprintf(reinterpret_cast<char*>(buffer->m_WritePtr), FreeRoom(buffer), format, ap);
    if (n < 0) {
        result = -1;
    } else if (uint64_t{static_cast<uint32_t>(n)} + 1 > FreeRoom(buffer)) {
        // Room for the NUL is required as well: a text of 10 characters does not fit in 10 free
        // bytes, it needs 11.
        if (!buffer->m_AutoExtend) {
            result = -2;
        } else if (Reserve(buffer, uint64_t{buffer->m_DataSize} + static_cast<uint32_t>(n) + 1) != 0) {
            result = -3;
        } else {
            // Both the write pointer and the free room are taken afresh, as Reserve has moved the
            // memory.
            const int m = std::vsnprintf(reinterpret_cast<char*>(buffer->m_WritePtr), FreeRoom(buffer), format, again);
            result = (m < 0 || m != n) ? -4 : 0;
        }
    }
    va_end(again);
    va_end(ap);
    if (result != 0) return result;
    // Leaving the NUL out of the count lets the next append overwrite it, so consecutive calls
    // build one continuous text.
    CountWritten(buffer, static_cast<uint32_t>(n));
    return n;
}

// Takes as much as fits and does not grow the memory, even when the buffer may extend itself. A
// short count tells the caller how much remains to be stored elsewhere.
uint32_t Buffer_AddBufferFill(Buffer* buffer, const void* bytes, uint32_t n) {
    const uint32_t count = std::min(n, FreeRoom(buffer));
    if (count == 0 || !bytes) return 0;
    std::memcpy(buffer->m_WritePtr, bytes, count);
    CountWritten(buffer, count);
    return count;
}

int Buffer_WriteBuffer(Buffer* buffer, uint32_t offset, const void* bytes, uint32_t n) {
    // The count is returned as an int, so larger values could not be told from an error.
    if (n > INT32_MAX || (n && !bytes)) return -1;
    if (Buffer_ValidateSize(buffer, offset, n) != 0) return -1;
    if (n) std::memcpy(buffer->m_Buffer + offset, bytes, n);
    return static_cast<int>(n);
}
int Buffer_WriteString(Buffer* buffer, uint32_t offset, const char* text) {
    if (!text) return -1;
    const size_t len = std::strlen(text);
    // Keeps the length including the NUL within the limit of Buffer_WriteBuffer.
    if (len >= INT32_MAX) return -1;
    return Buffer_WriteBuffer(buffer, offset, text, static_cast<uint32_t>(len + 1));
}
int Buffer_WriteUInt8(Buffer* buffer, uint32_t offset, uint8_t value) {
    return WriteFixed<1>(buffer, offset, [&](uint8_t* p) { Memory_UInt8ToBuffer(p, value); });
}
int Buffer_WriteInt8(Buffer* buffer, uint32_t offset, int8_t value) {
    return WriteFixed<1>(buffer, offset, [&](uint8_t* p) { Memory_Int8ToBuffer(p, value); });
}
int Buffer_WriteUChar(Buffer* buffer, uint32_t offset, unsigned char value) {
    return Buffer_WriteUInt8(buffer, offset, value);
}
int Buffer_WriteChar(Buffer* buffer, uint32_t offset, char value) {
    return Buffer_WriteUInt8(buffer, offset, static_cast<uint8_t>(value));
}
// Only 1 is stored as 1; a value such as 2 is stored as 0, matching what Buffer_ReadBool accepts
// as true.
int Buffer_WriteBool(Buffer* buffer, uint32_t offset, uint8_t value) {
    return Buffer_WriteUInt8(buffer, offset, value == 1 ? 1 : 0);
}
int Buffer_WriteUInt16(Buffer* buffer, uint32_t offset, uint16_t value) {
    return WriteFixed<2>(buffer, offset, [&](uint8_t* p) { Memory_UInt16ToBuffer(p, value); });
}
int Buffer_WriteInt16(Buffer* buffer, uint32_t offset, int16_t value) {
    return WriteFixed<2>(buffer, offset, [&](uint8_t* p) { Memory_Int16ToBuffer(p, value); });
}
int Buffer_WriteUInt32(Buffer* buffer, uint32_t offset, uint32_t value) {
    return WriteFixed<4>(buffer, offset, [&](uint8_t* p) { Memory_UInt32ToBuffer(p, value); });
}
int Buffer_WriteInt32(Buffer* buffer, uint32_t offset, int32_t value) {
    return WriteFixed<4>(buffer, offset, [&](uint8_t* p) { Memory_Int32ToBuffer(p, value); });
}
int Buffer_WriteUInt64(Buffer* buffer, uint32_t offset, uint64_t value) {
    return WriteFixed<8>(buffer, offset, [&](uint8_t* p) { Memory_UInt64ToBuffer(p, value); });
}
int Buffer_WriteInt64(Buffer* buffer, uint32_t offset, int64_t value) {
    return WriteFixed<8>(buffer, offset, [&](uint8_t* p) { Memory_Int64ToBuffer(p, value); });
}
int Buffer_WriteFloat(Buffer* buffer, uint32_t offset, float value) {
    return WriteFixed<4>(buffer, offset, [&](uint8_t* p) { Memory_Float32ToBuffer(p, value); });
}
int Buffer_WriteDouble(Buffer* buffer, uint32_t offset, double value) {
    return WriteFixed<8>(buffer, offset, [&](uint8_t* p) { Memory_Double64ToBuffer(p, value); });
}

int Buffer_EndsWith(const Buffer* buffer, const void* bytes, uint32_t n) {
    std::printf("Buffer_EndsWith: _Buffer->m_DataSize: %u, _Size: %u\r\n", buffer->m_DataSize, n);
    if (buffer->m_DataSize < n) {
        std::printf("Buffer_EndsWith: _Buffer->m_DataSize < _Size\r\n");
        return 0;
    }
    // The length test above keeps this subtraction from wrapping.
    const uint8_t* tail = buffer->m_Buffer + (buffer->m_DataSize - n);
    hex_printf2("Buffer_EndsWith", tail, n);
    // Every buffer ends with zero bytes, so a null pointer is accepted for an empty suffix.
    if (n == 0) return 1;
    return bytes && std::memcmp(tail, bytes, n) == 0 ? 1 : 0;
}

// Covers all the data from the start, whatever the read position is.
void Buffer_GetHash(const Buffer* buffer, uint8_t* digest) {
    MD5Context ctx;
    MD5_Init(&ctx);
    if (buffer->m_DataSize) MD5_Update(&ctx, buffer->m_Buffer, buffer->m_DataSize);
    MD5_Final(digest, &ctx);
}

void Buffer_Print(const Buffer* buffer) {
    hex_printf(buffer->m_Buffer, buffer->m_DataSize);
    std::printf("\r\n");
}

int Buffer_WriteToFile(const Buffer* buffer, const char* path) {
    if (!path) return -1;
    // Replaced whole, never written over in place: a failure leaves the old file as it was.
    return File_WriteWhole(path, buffer->m_Buffer, buffer->m_DataSize);
}

int Buffer_ReadFromFile(Buffer* buffer, const char* path) {
    std::printf("Buffer_ReadFromFile(%s): %u\r\n", path ? path : "(null)", buffer->m_DataSize);
    if (!path) return -1;
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return -1;
    long size = -1;
    // The length is found by seeking to the end. It stays -1 when seeking fails, which is turned
    // into -3 below.
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    std::rewind(f);
    std::printf("bytesToRead: %i", static_cast<int>(size));
    int result = size < 0 ? -3 : 0;
    // Kept as a size and not as a pointer, since appending may move the memory.
    const uint32_t dataBefore = buffer->m_DataSize;
    long left = size;
    uint8_t piece[kFilePiece];
    while (result == 0 && left > 0) {
        // A file of 600 bytes is read in pieces of 255, 255 and 90.
        const size_t want = static_cast<size_t>(std::min<long>(left, kFilePiece));
        const size_t got = std::fread(piece, 1, want, f);
        // A short read means that the file could not deliver the length measured before, so it
        // counts as a failure.
        if (got != want) {
            result = -3;
            break;
        }
        const int r = Buffer_AddBuffer(buffer, piece, static_cast<uint32_t>(got));
        if (r != 0) {
            std::printf("Buffer_AddBuffer: %i\r\n", r);
            result = -3;
            break;
        }
        left -= static_cast<long>(got);
    }
    if (result != 0) {
        // A half-read file is worth nothing to the caller: take back what was appended.
        buffer->m_DataSize = dataBefore;
        // Only the positions go back; capacity gained while appending is kept.
        buffer->m_WritePtr = buffer->m_Buffer + dataBefore;
        if (Buffer_GetReadAddress(buffer) > dataBefore) buffer->m_ReadPtr = buffer->m_WritePtr;
        buffer->m_BytesLeft = static_cast<uint32_t>(buffer->m_WritePtr - buffer->m_ReadPtr);
    }
    // The file is closed on success and failure alike, and an earlier error takes precedence over
    // a close error.
    if (std::fclose(f) != 0 && result == 0) result = -2;
    return result;
}
