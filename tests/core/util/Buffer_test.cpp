/*
 * Checks the byte-order helpers of Memory and the Buffer struct, one block of bytes with a write
 * and a read position. Appends advance m_WritePtr and raise m_DataSize and m_BytesLeft together,
 * reads advance m_ReadPtr and lower m_BytesLeft, and positional writes change bytes without
 * counting them as data. Memory wrapped by Buffer_Set stays at its size, while a block from
 * Buffer_Allocate can grow if auto-extend is on. The tests look straight into the fields, and
 * ExpectConsistent ties pointers and counters together after a series of calls. A refused append
 * or growth must return its code and leave that state as it was.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/WAllocator.h"
#include "core/util/Buffer.h"
#include "core/util/Memory.h"
#include "tests/support/TestSupport.h"

using Bytes = std::vector<uint8_t>;

namespace {
Bytes Data(const Buffer& b) { return Bytes(b.m_Buffer, b.m_Buffer + b.m_DataSize); }
// Starts at the read position, unlike Data, which returns everything written whether it was read
// or not.
Bytes Unread(const Buffer& b) { return Bytes(b.m_ReadPtr, b.m_ReadPtr + b.m_BytesLeft); }

// Compares the pointers as well as the counters, so a block that was moved fails here even if its
// bytes are the same. The bytes themselves need a separate check.
void ExpectSameState(const Buffer& a, const Buffer& b, const char* name) {
    EXPECT_EQ(a.m_Buffer, b.m_Buffer) << name;
    EXPECT_EQ(a.m_BufferSize, b.m_BufferSize) << name;
    EXPECT_EQ(a.m_WritePtr, b.m_WritePtr) << name;
    EXPECT_EQ(a.m_ReadPtr, b.m_ReadPtr) << name;
    EXPECT_EQ(a.m_DataSize, b.m_DataSize) << name;
    EXPECT_EQ(a.m_BytesLeft, b.m_BytesLeft) << name;
}

// The invariant behind the tests: the write position is the end of the data, the data fits the
// capacity, and the unread bytes reach exactly from the read position to the write position.
void ExpectConsistent(const Buffer& b) {
    EXPECT_EQ(b.m_WritePtr, b.m_Buffer + b.m_DataSize);
    EXPECT_LE(b.m_DataSize, b.m_BufferSize);
    EXPECT_GE(b.m_ReadPtr, b.m_Buffer);
    EXPECT_EQ(b.m_ReadPtr + b.m_BytesLeft, b.m_WritePtr);
}

// Ties an allocated block to a scope, so it is released even when an ASSERT leaves the test early.
// Do not copy it: both copies would hold the same block and each destructor would free it.
struct OwnedBuffer {
    Buffer b{};
    // EXPECT is used because a fatal ASSERT returns from the function and cannot be used in a
    // constructor.
    OwnedBuffer(uint32_t capacity, uint8_t autoExtend) { EXPECT_EQ(0, Buffer_Allocate(&b, capacity, autoExtend)); }
    ~OwnedBuffer() { Buffer_Free(&b); }
};
}  // namespace

TEST(Memory, WritesBigEndianAndReadsBack) {
    uint8_t p[8];
    // The result is the number of bytes written, which lets a caller advance an offset by it.
    EXPECT_EQ(2, Memory_UInt16ToBuffer(p, 0x1234));
    EXPECT_EQ((Bytes{0x12, 0x34}), Bytes(p, p + 2));
    EXPECT_EQ(2, Memory_Int16ToBuffer(p, -2));
    EXPECT_EQ((Bytes{0xff, 0xfe}), Bytes(p, p + 2));
    // Only the low 24 bits are stored: the leading 0xaa of 0xaabbccdd is dropped.
    EXPECT_EQ(3, Memory_UInt24ToBuffer(p, 0xaabbccdd));
    EXPECT_EQ((Bytes{0xbb, 0xcc, 0xdd}), Bytes(p, p + 3));
    EXPECT_EQ(4, Memory_Int32ToBuffer(p, -1000000));
    EXPECT_EQ((Bytes{0xff, 0xf0, 0xbd, 0xc0}), Bytes(p, p + 4));
    EXPECT_EQ(8, Memory_UInt64ToBuffer(p, 0x0102030405060708ull));
    EXPECT_EQ((Bytes{1, 2, 3, 4, 5, 6, 7, 8}), Bytes(p, p + 8));
    // 21.5 is 1.34375 * 2^4, so the biased exponent is 127 + 4 = 131; with the sign bit in front,
    // the first two bytes become 0x41 0xac.
    EXPECT_EQ(4, Memory_Float32ToBuffer(p, 21.5f));
    EXPECT_EQ((Bytes{0x41, 0xac, 0x00, 0x00}), Bytes(p, p + 4));
    EXPECT_EQ(8, Memory_Double64ToBuffer(p, -2.5));
    EXPECT_EQ((Bytes{0xc0, 0x04, 0, 0, 0, 0, 0, 0}), Bytes(p, p + 8));

    // The first byte has its top bit set, so the signed big-endian reads must come out negative,
    // while the unsigned ones keep the large value.
    const uint8_t in[8] = {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
    uint16_t u16;
    int16_t i16;
    uint32_t u32;
    int32_t i32;
    uint64_t u64;
    int64_t i64;
    int8_t i8;
    EXPECT_EQ(1, Memory_ParseInt8(in, &i8));
    EXPECT_EQ(-2, i8);
    EXPECT_EQ(2, Memory_ParseUInt16(in, &u16));
    EXPECT_EQ(0xfedc, u16);
    EXPECT_EQ(2, Memory_ParseInt16(in, &i16));
    EXPECT_EQ(static_cast<int16_t>(0xfedc), i16);
    EXPECT_EQ(4, Memory_ParseUInt32(in, &u32));
    EXPECT_EQ(0xfedcba98u, u32);
    EXPECT_EQ(4, Memory_ParseInt32(in, &i32));
    EXPECT_EQ(static_cast<int32_t>(0xfedcba98u), i32);
    EXPECT_EQ(8, Memory_ParseUInt64(in, &u64));
    EXPECT_EQ(0xfedcba9876543210ull, u64);
    EXPECT_EQ(8, Memory_ParseInt64(in, &i64));
    EXPECT_EQ(static_cast<int64_t>(0xfedcba9876543210ull), i64);
    // From here the first byte is the lowest: 0xfe + (0xdc << 8) gives 0xdcfe. Over eight bytes
    // the top one is 0x10, so that signed result is positive.
    EXPECT_EQ(2, Memory_ParseUInt16LE(in, &u16));
    EXPECT_EQ(0xdcfe, u16);
    EXPECT_EQ(2, Memory_ParseInt16LE(in, &i16));
    EXPECT_EQ(static_cast<int16_t>(0xdcfe), i16);
    EXPECT_EQ(4, Memory_ParseUInt32LE(in, &u32));
    EXPECT_EQ(0x98badcfeu, u32);
    EXPECT_EQ(4, Memory_ParseInt32LE(in, &i32));
    EXPECT_EQ(static_cast<int32_t>(0x98badcfeu), i32);
    EXPECT_EQ(8, Memory_ParseUInt64LE(in, &u64));
    EXPECT_EQ(0x1032547698badcfeull, u64);
    EXPECT_EQ(8, Memory_ParseInt64LE(in, &i64));
    EXPECT_EQ(0x1032547698badcfell, i64);

    const uint8_t f[4] = {0x41, 0xac, 0x00, 0x00};
    float fv = 0;
    EXPECT_EQ(4, Memory_ParseFloat32(f, &fv));
    EXPECT_EQ(21.5f, fv);
    // Cleared so that the value left by the previous parse cannot satisfy the next check.
    fv = 0;
    // Takes the same bytes as Memory_ParseFloat32 above, most significant first, and must give the
    // same 21.5.
    EXPECT_EQ(4, Memory_ParseRealFloat32LE(f, &fv));
    EXPECT_EQ(21.5f, fv);
    const uint8_t d[8] = {0xc0, 0x04, 0, 0, 0, 0, 0, 0};
    double dv = 0;
    EXPECT_EQ(8, Memory_ParseDouble64(d, &dv));
    EXPECT_EQ(-2.5, dv);
}

TEST(Memory, FillCopyFind) {
    uint8_t a[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(2, Memory_Find(a, 3, 6));
    EXPECT_EQ(-1, Memory_Find(a, 3, 2));  // only the first n bytes count
    EXPECT_EQ(-1, Memory_Find(a, 9, 6));
    uint8_t b[6] = {};
    // The offsets belong to the pointer before them: two bytes from a[2], 3 and 4, land at b[1]
    // and b[2], and the bytes around them stay zero.
    EXPECT_EQ(5, Memory_CopyS(b, 1, a, 2, 2));  // one past the byte after the copied ones
    EXPECT_EQ((Bytes{0, 3, 4, 0, 0, 0}), Bytes(b, b + 6));
    EXPECT_EQ(3, Memory_Copy(b, a, 3));
    EXPECT_EQ((Bytes{1, 2, 3, 0, 0, 0}), Bytes(b, b + 6));
    EXPECT_EQ(2, Memory_Set(b + 4, 0xaa, 2));
    EXPECT_EQ(3, Memory_SetZero(b, 3));
    EXPECT_EQ((Bytes{0, 0, 0, 0, 0xaa, 0xaa}), Bytes(b, b + 6));
}

TEST(Buffer, WrappedMemoryIsFixed) {
    uint8_t mem[4];
    Buffer b;
    EXPECT_EQ(-2, Buffer_Set(&b, nullptr, 4));
    ASSERT_EQ(0, Buffer_Set(&b, mem, 4));
    // Four bytes fill the wrapped memory exactly, so the single byte after them is the first that
    // does not fit.
    EXPECT_EQ(0, Buffer_AddUInt32(&b, 0xdeadbeef));
    EXPECT_EQ(-1, Buffer_AddUInt8(&b, 1));
    EXPECT_EQ((Bytes{0xde, 0xad, 0xbe, 0xef}), Data(b));
    EXPECT_EQ(4u, b.m_BytesLeft);
    ExpectConsistent(b);

    vz::test::CaptureStdout out;
    EXPECT_EQ(-2, Buffer_Expand(&b, 10));
    EXPECT_EQ(-1, Buffer_AddBuffer(&b, "x", 1));
    const std::string text = out.Stop();
    // Position 0 shows that the warning of Buffer_Expand comes first and the append error follows
    // it directly. What stands between the parentheses is not checked, hence the second search for
    // the rest.
    EXPECT_EQ(0u, text.find("WARNING! Trying to expand a non-expandable buffer!!!\r\nBuffer_AddBuffer ERROR!("));
    EXPECT_NE(std::string::npos,
              text.find("): _Buffer->m_DataSize = 4, _Size = 1, _Buffer->m_BufferSize = 4\r\n"));
    EXPECT_EQ(mem, b.m_Buffer);
    EXPECT_EQ(4u, b.m_BufferSize);
    Buffer_Free(&b);  // never frees caller memory (ASan would object)
    EXPECT_EQ(nullptr, b.m_Buffer);
    // A second free must cope with the m_Buffer that the first one set to null.
    Buffer_Free(&b);
}

TEST(Buffer, GrowsOnDemandAndKeepsPositions) {
    OwnedBuffer o(2, 1);
    Buffer& b = o.b;
    EXPECT_EQ(0, Buffer_AddUInt8(&b, 1));
    EXPECT_EQ(0, Buffer_AddUInt8(&b, 2));
    uint8_t first;
    // Reading one byte before the growth puts the read position at offset 1. If the block moves,
    // that offset must carry over, or the unread bytes would not be {2, 3}.
    ASSERT_EQ(0, Buffer_ReadUInt8(&b, &first));
    EXPECT_EQ(0, Buffer_AddUInt8(&b, 3));
    EXPECT_EQ(66u, b.m_BufferSize);  // 2 + the extension step of 64
    EXPECT_EQ((Bytes{1, 2, 3}), Data(b));
    EXPECT_EQ((Bytes{2, 3}), Unread(b));
    ExpectConsistent(b);

    // Buffer_Expand takes an amount to add, raised to at least 64: 66 + 64 = 130, then 130 + 100 =
    // 230. Buffer_ExpandTo takes a total capacity, so 100 changes nothing and 400 is met exactly.
    EXPECT_EQ(0, Buffer_Expand(&b, 10));
    EXPECT_EQ(130u, b.m_BufferSize);  // max(step, n)
    EXPECT_EQ(0, Buffer_Expand(&b, 100));
    EXPECT_EQ(230u, b.m_BufferSize);
    EXPECT_EQ(0, Buffer_ExpandTo(&b, 100));
    EXPECT_EQ(230u, b.m_BufferSize);
    EXPECT_EQ(0, Buffer_ExpandTo(&b, 400));
    EXPECT_EQ(400u, b.m_BufferSize);
    EXPECT_EQ((Bytes{2, 3}), Unread(b));
    ExpectConsistent(b);

    // Without auto-extend an allocated block behaves like wrapped memory: once its two bytes are
    // used, the next append is refused.
    OwnedBuffer fixed(2, 0);
    EXPECT_EQ(0, Buffer_AddUInt16(&fixed.b, 7));
    EXPECT_EQ(-1, Buffer_AddUInt8(&fixed.b, 1));
    EXPECT_EQ(2u, fixed.b.m_BufferSize);
}

TEST(Buffer, GrowthIsGeometric) {
    OwnedBuffer o(16, 1);
    // Reset after the buffer exists, so its first allocation is not counted. Doubling from 16
    // bytes to 2^20 takes 16 steps, which leaves a little slack below the limit of 20.
    WAllocator_ResetStats();
    for (int i = 0; i < 1 << 20; ++i) ASSERT_EQ(0, Buffer_AddUInt8(&o.b, static_cast<uint8_t>(i)));
    // A fixed step of 64 bytes would reallocate 16 000 times for one megabyte.
    EXPECT_LE(WAllocator_GetStats().allocations, 20u);
    EXPECT_EQ(1u << 20, o.b.m_DataSize);
    EXPECT_EQ(0xffu, o.b.m_Buffer[(1 << 20) - 1]);
}

TEST(Buffer, FailedGrowthChangesNothing) {
    OwnedBuffer o(4, 1);
    Buffer& b = o.b;
    ASSERT_EQ(0, Buffer_AddUInt32(&b, 0x01020304));
    // This copies pointers and counters but not the bytes they refer to, which is why the loop
    // compares the data separately.
    const Buffer before = b;
    struct Case {
        const char* name;
        int (*op)(Buffer*);
        int expect;
    };
    // The block is full at 4 of 4 bytes, so each append needs growth; the positional write needs
    // it too, as 2 + 4 = 6 exceeds 4. The codes differ between functions, and callers may tell
    // failures apart by them.
    const Case cases[] = {
        {"AddUInt8", [](Buffer* x) { return Buffer_AddUInt8(x, 9); }, -1},
        {"AddDouble", [](Buffer* x) { return Buffer_AddDouble(x, 1.0); }, -1},
        {"AddBuffer", [](Buffer* x) { return Buffer_AddBuffer(x, "abc", 3); }, -2},
        {"AddString", [](Buffer* x) { return Buffer_AddString(x, "abc"); }, -2},
        {"Addsprintf", [](Buffer* x) { return Buffer_Addsprintf(x, "%s", "abcdef"); }, -3},
        {"PushDataForward", [](Buffer* x) { return Buffer_PushDataForward(x, 2); }, -2},
        {"Expand", [](Buffer* x) { return Buffer_Expand(x, 2); }, -1},
        {"WriteUInt32", [](Buffer* x) { return Buffer_WriteUInt32(x, 2, 5); }, -1},
    };
    for (const Case& c : cases) {
        // Armed just before the operation and put back to 0 right after it, so that the next
        // allocation to fail is the one made by the growth under test.
        WAllocator_FailAfter(1);
        EXPECT_EQ(c.expect, c.op(&b)) << c.name;
        WAllocator_FailAfter(0);
        ExpectSameState(before, b, c.name);
        EXPECT_EQ((Bytes{1, 2, 3, 4}), Data(b)) << c.name;
    }
}

TEST(Buffer, TypedAppendsAndReadsRoundTrip) {
    // Starting with one byte of capacity makes the appends grow the block along the way, so the
    // round trip also covers data carried over by growth.
    OwnedBuffer o(1, 1);
    Buffer& b = o.b;
    ASSERT_EQ(0, Buffer_AddUInt8(&b, 0xfe));
    ASSERT_EQ(0, Buffer_AddInt8(&b, -3));
    ASSERT_EQ(0, Buffer_AddUChar(&b, 'u'));
    ASSERT_EQ(0, Buffer_AddChar(&b, 'c'));
    ASSERT_EQ(0, Buffer_AddBool(&b, 1));
    ASSERT_EQ(0, Buffer_AddBool(&b, 2));  // only exactly 1 is written as true
    ASSERT_EQ(0, Buffer_AddUInt16(&b, 0xbeef));
    ASSERT_EQ(0, Buffer_AddInt16(&b, -2));
    ASSERT_EQ(0, Buffer_AddUInt32(&b, 0x89abcdef));
    ASSERT_EQ(0, Buffer_AddInt32(&b, INT32_MIN));
    ASSERT_EQ(0, Buffer_AddUInt64(&b, UINT64_MAX - 1));
    ASSERT_EQ(0, Buffer_AddInt64(&b, INT64_MIN + 1));
    ASSERT_EQ(0, Buffer_AddFloat(&b, 21.5f));
    ASSERT_EQ(0, Buffer_AddDouble(&b, -1e300));
    ASSERT_EQ(0, Buffer_AddString(&b, "hi"));
    // Six single bytes, two 16-bit and two 32-bit values make 18 bytes, stored without padding and
    // with the most significant byte first. Two 64-bit values follow, so the float begins at 18 +
    // 16 = 34.
    EXPECT_EQ((Bytes{0xfe, 0xfd, 'u', 'c', 1, 0, 0xbe, 0xef, 0xff, 0xfe, 0x89, 0xab, 0xcd, 0xef, 0x80, 0, 0, 0}),
              Bytes(b.m_Buffer, b.m_Buffer + 18));
    EXPECT_EQ(0x41, b.m_Buffer[34]);  // the float starts with its sign and exponent byte

    uint8_t u8;
    int8_t i8;
    bool flag;
    uint16_t u16;
    int16_t i16;
    uint32_t u32;
    int32_t i32;
    uint64_t u64;
    int64_t i64;
    float f;
    double d;
    EXPECT_EQ(0, Buffer_ReadUInt8(&b, &u8));
    EXPECT_EQ(0xfe, u8);
    EXPECT_EQ(0, Buffer_ReadInt8(&b, &i8));
    EXPECT_EQ(-3, i8);
    // The two characters are read through the 8-bit integer calls just to step past them; their
    // bytes were checked above.
    EXPECT_EQ(0, Buffer_ReadUInt8(&b, &u8));
    EXPECT_EQ(0, Buffer_ReadInt8(&b, &i8));
    EXPECT_EQ(0, Buffer_ReadBool(&b, &flag));
    EXPECT_TRUE(flag);
    EXPECT_EQ(0, Buffer_ReadBool(&b, &flag));
    EXPECT_FALSE(flag);
    EXPECT_EQ(0, Buffer_ReadUInt16(&b, &u16));
    EXPECT_EQ(0xbeef, u16);
    EXPECT_EQ(0, Buffer_ReadInt16(&b, &i16));
    EXPECT_EQ(-2, i16);
    EXPECT_EQ(0, Buffer_ReadUInt32(&b, &u32));
    EXPECT_EQ(0x89abcdefu, u32);
    EXPECT_EQ(0, Buffer_ReadInt32(&b, &i32));
    EXPECT_EQ(INT32_MIN, i32);
    EXPECT_EQ(0, Buffer_ReadUInt64(&b, &u64));
    EXPECT_EQ(UINT64_MAX - 1, u64);
    EXPECT_EQ(0, Buffer_ReadInt64(&b, &i64));
    EXPECT_EQ(INT64_MIN + 1, i64);
    EXPECT_EQ(0, Buffer_ReadFloat(&b, &f));
    EXPECT_EQ(21.5f, f);
    EXPECT_EQ(0, Buffer_ReadDouble(&b, &d));
    EXPECT_EQ(-1e300, d);
    const char* text = nullptr;
    // The string was stored with its terminating NUL, which this read needs to find the end and
    // which it consumes too, leaving nothing unread.
    EXPECT_EQ(0, Buffer_ReadString(&b, &text));
    EXPECT_STREQ("hi", text);
    EXPECT_EQ(0u, b.m_BytesLeft);
    ExpectConsistent(b);
}

TEST(Buffer, ShortReadsConsumeNothing) {
    // Every read facing one byte too few answers 1 and leaves the position alone.
    struct Case {
        const char* name;
        // The number of bytes the read needs; the loop offers one fewer first and then exactly
        // this many.
        uint32_t width;
        int (*read)(Buffer*);
    };
    const Case cases[] = {
        {"UInt8", 1, [](Buffer* b) { uint8_t v; return Buffer_ReadUInt8(b, &v); }},
        {"Int8", 1, [](Buffer* b) { int8_t v; return Buffer_ReadInt8(b, &v); }},
        {"Bool", 1, [](Buffer* b) { bool v; return Buffer_ReadBool(b, &v); }},
        {"UInt16", 2, [](Buffer* b) { uint16_t v; return Buffer_ReadUInt16(b, &v); }},
        {"Int16", 2, [](Buffer* b) { int16_t v; return Buffer_ReadInt16(b, &v); }},
        {"UInt32", 4, [](Buffer* b) { uint32_t v; return Buffer_ReadUInt32(b, &v); }},
        {"Int32", 4, [](Buffer* b) { int32_t v; return Buffer_ReadInt32(b, &v); }},
        {"Float", 4, [](Buffer* b) { float v; return Buffer_ReadFloat(b, &v); }},
        {"UInt64", 8, [](Buffer* b) { uint64_t v; return Buffer_ReadUInt64(b, &v); }},
        {"Int64", 8, [](Buffer* b) { int64_t v; return Buffer_ReadInt64(b, &v); }},
        {"Double", 8, [](Buffer* b) { double v; return Buffer_ReadDouble(b, &v); }},
    };
    for (const Case& c : cases) {
        uint8_t mem[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        Buffer b;
        ASSERT_EQ(0, Buffer_Set(&b, mem, 8));
        // Buffer_ForwardWrite counts bytes already in mem as data, so no append is needed to set
        // up the shortage. For a width of 1 it adds 0 bytes and the buffer is empty.
        ASSERT_EQ(0, Buffer_ForwardWrite(&b, c.width - 1));
        EXPECT_EQ(1, c.read(&b)) << c.name;
        EXPECT_EQ(c.width - 1, b.m_BytesLeft) << c.name;
        EXPECT_EQ(mem, b.m_ReadPtr) << c.name;
        // Adding the one missing byte lets the same read succeed, which shows that the failed
        // attempt had used up nothing.
        ASSERT_EQ(0, Buffer_ForwardWrite(&b, 1));
        EXPECT_EQ(0, c.read(&b)) << c.name;
        EXPECT_EQ(0u, b.m_BytesLeft) << c.name;
    }
}

TEST(Buffer, ReadBytesAndStrings) {
    uint8_t mem[32];
    Buffer b;
    ASSERT_EQ(0, Buffer_Set(&b, mem, sizeof mem));
    // The count of 10 covers the nine characters written in the literal, its inner NUL among them,
    // and the NUL the compiler adds at the end.
    ASSERT_EQ(0, Buffer_AddBuffer(&b, "abcdef\0gh", 10));
    char out[8];
    std::memset(out, 'X', sizeof out);
    // Room for 4 means three characters and a NUL. The answer 1 says the string goes on, and the
    // next call continues at 'd'; 0 says its end was reached and its NUL consumed.
    EXPECT_EQ(1, Buffer_ReadStringBuffer(&b, out, 4));
    EXPECT_STREQ("abc", out);
    EXPECT_EQ((Bytes{'d', 'e', 'f', 0, 'g', 'h', 0}), Unread(b));
    EXPECT_EQ(0, Buffer_ReadStringBuffer(&b, out, 8));
    EXPECT_STREQ("def", out);
    // Room for nothing: not a byte is written, not a byte is consumed.
    out[0] = 'X';
    EXPECT_EQ(1, Buffer_ReadStringBuffer(&b, out, 0));
    EXPECT_EQ('X', out[0]);
    EXPECT_EQ(1, Buffer_ReadStringBuffer(&b, out, 1));
    EXPECT_EQ('\0', out[0]);
    EXPECT_EQ(3u, b.m_BytesLeft);

    const char* text = nullptr;
    EXPECT_EQ(0, Buffer_ReadString(&b, &text));
    // The result points into the buffer's own memory and is not a copy, so it lasts only as long
    // as those bytes stay in place.
    EXPECT_EQ(reinterpret_cast<char*>(mem + 7), text);
    EXPECT_STREQ("gh", text);
    ASSERT_EQ(0, Buffer_AddBuffer(&b, "xyz", 3));
    EXPECT_EQ(1, Buffer_ReadString(&b, &text));  // no NUL: everything consumed
    EXPECT_EQ(nullptr, text);
    EXPECT_EQ(0u, b.m_BytesLeft);
    EXPECT_EQ(1, Buffer_ReadStringBuffer(&b, out, 8));
    EXPECT_STREQ("", out);

    ASSERT_EQ(0, Buffer_AddBuffer(&b, "12345", 5));
    uint8_t bytes[8] = {};
    // Unlike the typed reads, this one returns a byte count and delivers what is there: of 8 bytes
    // asked for, the 2 remaining ones are handed out.
    EXPECT_EQ(3u, Buffer_ReadBuffer(&b, bytes, 3));
    EXPECT_EQ(2u, Buffer_ReadBuffer(&b, bytes + 3, 8));
    EXPECT_EQ(0u, Buffer_ReadBuffer(&b, bytes, 8));
    EXPECT_EQ(0, std::memcmp(bytes, "12345", 5));
    ExpectConsistent(b);
}

TEST(Buffer, FindString) {
    uint8_t mem[16];
    Buffer b;
    ASSERT_EQ(0, Buffer_Set(&b, mem, sizeof mem));
    ASSERT_EQ(0, Buffer_AddBuffer(&b, "xxabcab", 7));
    ASSERT_EQ(0, Buffer_ForwardRead(&b, 2));
    // A hit moves the read position to the start of the match without consuming the match itself.
    EXPECT_EQ(mem + 2, Buffer_FindString(&b, "abcab"));  // exactly fills the unread bytes
    EXPECT_EQ(5u, b.m_BytesLeft);
    EXPECT_EQ(nullptr, Buffer_FindString(&b, "abcabx"));  // one byte longer than what is left
    EXPECT_EQ(mem + 2, b.m_ReadPtr);
    EXPECT_EQ(mem + 2, Buffer_FindString(&b, "ab"));       // a hit at the read position stays there
    ASSERT_EQ(0, Buffer_ForwardRead(&b, 1));
    EXPECT_EQ(mem + 5, Buffer_FindString(&b, "ab"));
    EXPECT_EQ(2u, b.m_BytesLeft);
    // The only 'c' is at mem + 4, behind the read position, and the search does not go back. A
    // miss leaves the position where it was.
    EXPECT_EQ(nullptr, Buffer_FindString(&b, "c"));
    EXPECT_EQ(mem + 5, b.m_ReadPtr);
    ExpectConsistent(b);
}

TEST(Buffer, Addsprintf) {
    {
        uint8_t mem[14];
        Buffer b;
        ASSERT_EQ(0, Buffer_Set(&b, mem, sizeof mem));
        ASSERT_EQ(0, Buffer_AddUInt32(&b, 0));  // 10 bytes free
        // Ten characters need 11 bytes with their NUL, so 10 free bytes are one too few, although
        // the NUL would not count as data.
        EXPECT_EQ(-2, Buffer_Addsprintf(&b, "%s", "0123456789"));
        EXPECT_EQ(4u, b.m_DataSize);
        EXPECT_EQ(4u, b.m_BytesLeft);
    }
    {
        uint8_t mem[15];
        Buffer b;
        ASSERT_EQ(0, Buffer_Set(&b, mem, sizeof mem));
        ASSERT_EQ(0, Buffer_AddUInt32(&b, 0));  // 11 bytes free
        EXPECT_EQ(10, Buffer_Addsprintf(&b, "%s%d", "012345678", 9));
        EXPECT_EQ(14u, b.m_DataSize);
        EXPECT_EQ('\0', mem[14]);  // the NUL stays behind the data
        ASSERT_EQ(0, Buffer_AddUInt8(&b, '!'));  // and the next append overwrites it
        EXPECT_EQ(0, std::memcmp(mem + 4, "0123456789!", 11));
    }
    {
        // The second formatting pass after growing must see the same arguments.
        OwnedBuffer o(4, 1);
        const std::string longText(300, 'q');
        // 300 + 5 + 3 characters from the arguments and 4 from the format make 312. The block
        // starts at 4 bytes, so the text cannot fit without growth.
        EXPECT_EQ(312, Buffer_Addsprintf(&o.b, "<%s|%d|%s>", longText.c_str(), 12345, "end"));
        EXPECT_EQ("<" + longText + "|12345|end>", std::string(reinterpret_cast<char*>(o.b.m_Buffer), o.b.m_DataSize));
        EXPECT_EQ(312u, o.b.m_BytesLeft);
        // The next text starts at offset 312, exactly where the NUL of the previous one stood.
        EXPECT_EQ(2, Buffer_Addsprintf(&o.b, "%02x", 0xab));
        EXPECT_EQ("ab", std::string(reinterpret_cast<char*>(o.b.m_Buffer) + 312, 2));
        ExpectConsistent(o.b);
    }
}

TEST(Buffer, HeaderRoomAndPositionalWrites) {
    OwnedBuffer o(4, 0);
    Buffer& b = o.b;
    ASSERT_EQ(0, Buffer_AddUInt8(&b, 1));
    ASSERT_EQ(0, Buffer_AddUInt8(&b, 2));
    ASSERT_EQ(0, Buffer_ForwardRead(&b, 1));
    // Opens two zero bytes in front of the data, moving 1 and 2 back, so that a header can be
    // filled in afterwards. The read position stays at offset 1, which now lies inside the new
    // room, and the unread count rises from 1 to 3.
    ASSERT_EQ(0, Buffer_PushDataForward(&b, 2));
    EXPECT_EQ((Bytes{0, 0, 1, 2}), Data(b));
    EXPECT_EQ(4u, b.m_DataSize);
    EXPECT_EQ(1u, Buffer_GetReadAddress(&b));  // the read position stays where it was
    EXPECT_EQ(3u, b.m_BytesLeft);
    EXPECT_EQ(2, Buffer_WriteUInt16(&b, 0, 0xa1b2));
    EXPECT_EQ((Bytes{0xa1, 0xb2, 1, 2}), Data(b));
    EXPECT_EQ(-1, Buffer_PushDataForward(&b, 1));
    EXPECT_EQ(-1, Buffer_WriteUInt32(&b, 1, 0));  // one byte past the capacity
    EXPECT_EQ((Bytes{0xa1, 0xb2, 1, 2}), Data(b));
    ExpectConsistent(b);

    OwnedBuffer g(2, 1);
    // The write ends at 10 + 8 = 18, beyond the capacity of 2, so positional writes also grow an
    // extendable block.
    EXPECT_EQ(8, Buffer_WriteDouble(&g.b, 10, 1.5));
    EXPECT_EQ(3, Buffer_WriteString(&g.b, 0, "ok"));
    // Any value but 1 is stored as 0, as with Buffer_AddBool, hence the zero at offset 3 below.
    EXPECT_EQ(1, Buffer_WriteBool(&g.b, 3, 7));
    EXPECT_EQ(1, Buffer_WriteInt8(&g.b, 4, -1));
    EXPECT_EQ(4, Buffer_WriteFloat(&g.b, 5, 21.5f));
    EXPECT_EQ(0u, g.b.m_DataSize);  // positional writes count nothing
    EXPECT_EQ(0u, Buffer_GetWriteAddress(&g.b));
    // Makes the 18 bytes written by position count as data. Nothing was written at offset 9, so
    // the comparison below also expects memory gained by growth to read as zero.
    ASSERT_EQ(0, Buffer_ForwardWrite(&g.b, 18));
    EXPECT_EQ((Bytes{'o', 'k', 0, 0, 0xff, 0x41, 0xac, 0, 0, 0, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0}), Data(g.b));
    EXPECT_EQ(18u, g.b.m_BytesLeft);
    // With 18 bytes in use this asks for one more than is free, and it is refused even with
    // auto-extend on: moving the write position does not grow the block.
    EXPECT_EQ(-1, Buffer_ForwardWrite(&g.b, g.b.m_BufferSize - 17));
}

TEST(Buffer, OffsetsNearTheTopOfTheRangeDoNotWrap) {
    // offset + n computed in 32 bits would wrap to a small number and write out of bounds.
    uint8_t mem[16];
    Buffer b;
    ASSERT_EQ(0, Buffer_Set(&b, mem, sizeof mem));
    // In 32 bits 0xfffffffe + 4 would come out as 2, which looks as if it fitted into 16 bytes.
    EXPECT_EQ(-1, Buffer_ValidateSize(&b, 0xfffffffe, 4));
    EXPECT_EQ(-1, Buffer_WriteUInt32(&b, 0xfffffffe, 1));
    EXPECT_EQ(-1, Buffer_WriteBuffer(&b, 0xfffffff0, "0123456789abcdefghij", 20));
    // The end may equal the capacity: 12 + 4 = 16 fits, while 12 + 5 = 17 does not.
    EXPECT_EQ(0, Buffer_ValidateSize(&b, 12, 4));
    EXPECT_EQ(-1, Buffer_ValidateSize(&b, 12, 5));
    ASSERT_EQ(0, Buffer_AddUInt8(&b, 1));
    EXPECT_EQ(-1, Buffer_ForwardWrite(&b, 0xffffffff));
    EXPECT_EQ(1, Buffer_ForwardRead(&b, 0xffffffff));

    // An extendable block must refuse such an offset as well, instead of growing to a wrapped
    // size; its capacity stays at 16.
    OwnedBuffer g(16, 1);
    EXPECT_EQ(-1, Buffer_ValidateSize(&g.b, 0xfffffffe, 4));
    EXPECT_EQ(-1, Buffer_WriteUInt32(&g.b, 0xfffffffe, 1));
    EXPECT_EQ(16u, g.b.m_BufferSize);
}

TEST(Buffer, ReadPositions) {
    uint8_t mem[8];
    Buffer b;
    ASSERT_EQ(0, Buffer_Set(&b, mem, sizeof mem));
    // Three refusals have their own codes: -3 while there is no data, -1 before the block and -2
    // beyond the data. The start itself is accepted even in an empty buffer.
    EXPECT_EQ(-3, Buffer_SetReadPtr(&b, mem + 1));  // nothing written yet
    EXPECT_EQ(0, Buffer_SetReadPtr(&b, mem));
    ASSERT_EQ(0, Buffer_AddUInt32(&b, 0x01020304));

    vz::test::CaptureStdout out;
    EXPECT_EQ(-1, Buffer_SetReadPtr(&b, mem - 1));
    EXPECT_EQ(-2, Buffer_SetReadPtr(&b, mem + 5));
    const std::string text = out.Stop();
    // The printed addresses change from run to run, so only the fixed text around them is searched
    // for.
    EXPECT_NE(std::string::npos, text.find("_Ptr < _Buffer->m_Buffer!\r\n_Ptr: "));
    EXPECT_NE(std::string::npos, text.find("_Ptr > _Buffer->m_Buffer + _Buffer->m_DataSize!\r\n_Ptr: "));
    EXPECT_NE(std::string::npos, text.find(", m_DataSize: 4, added: "));
    EXPECT_EQ(mem, b.m_ReadPtr);
    EXPECT_EQ(4u, b.m_BytesLeft);

    // The position just behind the last data byte is valid and simply leaves nothing to read.
    EXPECT_EQ(0, Buffer_SetReadPtr(&b, mem + 4));
    EXPECT_EQ(0u, b.m_BytesLeft);
    EXPECT_EQ(0, Buffer_SetReadAddress(&b, 1));
    EXPECT_EQ(mem + 1, Buffer_GetReadPtr(&b));
    EXPECT_EQ(3u, b.m_BytesLeft);
    EXPECT_EQ(-1, Buffer_SetReadAddress(&b, 5));  // past the data: refused
    EXPECT_EQ(1u, Buffer_GetReadAddress(&b));
    // Going back too far is not an error: from offset 1, a step of 5 stops at 0. Going forward too
    // far, as below, is refused and moves nothing.
    EXPECT_EQ(0, Buffer_ReverseRead(&b, 5));      // not before the start
    EXPECT_EQ(0u, Buffer_GetReadAddress(&b));
    EXPECT_EQ(4u, b.m_BytesLeft);
    EXPECT_EQ(0, Buffer_ForwardRead(&b, 3));
    EXPECT_EQ(1, Buffer_ForwardRead(&b, 2));
    EXPECT_EQ(1u, b.m_BytesLeft);
    Buffer_ResetRead(&b);
    EXPECT_EQ(4u, b.m_BytesLeft);
    EXPECT_EQ(mem, b.m_ReadPtr);
    // Buffer_ResetRead above only rewinds and makes all four bytes unread again, whereas this
    // drops the data as well.
    Buffer_Reset(&b);
    EXPECT_EQ(0u, b.m_DataSize);
    ExpectConsistent(b);
}

TEST(Buffer, AddBufferFillTakesWhatFits) {
    uint8_t mem[5];
    Buffer b;
    ASSERT_EQ(0, Buffer_Set(&b, mem, sizeof mem));
    EXPECT_EQ(3u, Buffer_AddBufferFill(&b, "abc", 3));
    // Two bytes are free, so "de" is taken and the count tells the caller that "fg" is left over.
    // Buffer_AddBuffer would refuse all four.
    EXPECT_EQ(2u, Buffer_AddBufferFill(&b, "defg", 4));
    EXPECT_EQ(0u, Buffer_AddBufferFill(&b, "h", 1));
    EXPECT_EQ((Bytes{'a', 'b', 'c', 'd', 'e'}), Data(b));
    EXPECT_EQ(5u, b.m_BytesLeft);
}

TEST(Buffer, FileRoundTrip) {
    vz::test::TempWorkDir dir;
    OwnedBuffer o(8, 1);
    std::string content;
    // Steps of 7 pass through all 256 byte values, zero and line ends included, so stopping at a
    // NUL or converting line ends would be noticed.
    for (int i = 0; i < 700; ++i) content.push_back(static_cast<char>(i * 7));
    ASSERT_EQ(0, Buffer_AddBuffer(&o.b, content.data(), static_cast<uint32_t>(content.size())));
    EXPECT_EQ(0, Buffer_WriteToFile(&o.b, "data.bin"));
    EXPECT_EQ(content, vz::test::ReadFile("data.bin"));

    OwnedBuffer in(4, 1);
    // The byte already present shows that reading a file appends to the data. It also explains the
    // sizes printed below: 1 before the first read and 701 before the second.
    ASSERT_EQ(0, Buffer_AddUInt8(&in.b, 'X'));
    vz::test::CaptureStdout out;
    EXPECT_EQ(0, Buffer_ReadFromFile(&in.b, "data.bin"));
    EXPECT_EQ(-1, Buffer_ReadFromFile(&in.b, "missing.bin"));
    EXPECT_EQ(
        "Buffer_ReadFromFile(data.bin): 1\r\nbytesToRead: 700"
        "Buffer_ReadFromFile(missing.bin): 701\r\n",
        out.Stop());
    EXPECT_EQ("X" + content, std::string(reinterpret_cast<char*>(in.b.m_Buffer), in.b.m_DataSize));
    EXPECT_EQ(-1, Buffer_WriteToFile(&o.b, "no/such/folder/x.bin"));

    // A file that does not fit is not half-appended.
    uint8_t mem[300];
    Buffer small;
    ASSERT_EQ(0, Buffer_Set(&small, mem, sizeof mem));
    ASSERT_EQ(0, Buffer_AddUInt8(&small, 'Y'));
    vz::test::CaptureStdout out2;
    // The 700 bytes do not fit into the remaining 299. The code is the one of Buffer_ReadFromFile,
    // while the -1 of the inner append appears only in the printed text.
    EXPECT_EQ(-3, Buffer_ReadFromFile(&small, "data.bin"));
    const std::string text = out2.Stop();
    EXPECT_NE(std::string::npos, text.find("Buffer_AddBuffer: -1\r\n"));
    EXPECT_EQ((Bytes{'Y'}), Data(small));
    EXPECT_EQ(1u, small.m_BytesLeft);
    ExpectConsistent(small);
}

TEST(Buffer, WriteToFileReplacesTheFileWholeOrNotAtAll) {
    vz::test::TempWorkDir dir;
    const std::string old(3000, 'o');
    ASSERT_TRUE(vz::test::WriteFile("store.bin", old));
    // Owner-only access differs from the permissions a new file usually gets, so losing it in the
    // replacement would show.
    ASSERT_EQ(0, chmod("store.bin", 0600));
    OwnedBuffer o(8, 1);
    const std::string big(100000, 'n');
    ASSERT_EQ(0, Buffer_AddBuffer(&o.b, big.data(), static_cast<uint32_t>(big.size())));
    // The medium fills up in the middle: the old content stays whole, nothing is left beside it.
    EXPECT_EQ(-2, vz::test::InChildWithFileSizeLimit(5000, [&] { return Buffer_WriteToFile(&o.b, "store.bin"); }));
    const std::string kept = vz::test::ReadFile("store.bin");
    EXPECT_EQ(old.size(), kept.size());
    EXPECT_TRUE(kept == old) << "the old content was written over";
    // The -A option lists names with a leading dot too, so a leftover working file would show up.
    EXPECT_EQ("store.bin\n", vz::test::RunCommand("ls -A"));
    EXPECT_EQ(0, Buffer_WriteToFile(&o.b, "store.bin"));
    // EXPECT_TRUE on the comparison keeps a failure from printing both long strings.
    EXPECT_TRUE(vz::test::ReadFile("store.bin") == big);
    struct stat st {};
    ASSERT_EQ(0, stat("store.bin", &st));
    EXPECT_EQ(0600u, st.st_mode & 07777) << "a replaced file keeps its permissions";
    EXPECT_EQ("store.bin\n", vz::test::RunCommand("ls -A"));
}

TEST(Buffer, DigestAndDumps) {
    uint8_t mem[8];
    Buffer b;
    ASSERT_EQ(0, Buffer_Set(&b, mem, sizeof mem));
    uint8_t digest[16];
    Buffer_GetHash(&b, digest);
    const uint8_t empty[16] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                               0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
    EXPECT_EQ(0, std::memcmp(empty, digest, 16));
    ASSERT_EQ(0, Buffer_AddBuffer(&b, "abc", 3));
    ASSERT_EQ(0, Buffer_ForwardRead(&b, 2));  // the digest covers all data, read or not
    Buffer_GetHash(&b, digest);
    // The well-known MD5 value of "abc"; it matches only if the two bytes already read are
    // included.
    const uint8_t abc[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                             0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    EXPECT_EQ(0, std::memcmp(abc, digest, 16));

    vz::test::CaptureStdout out;
    Buffer_Print(&b);
    EXPECT_EQ(1, Buffer_EndsWith(&b, "bc", 2));
    EXPECT_EQ(0, Buffer_EndsWith(&b, "ab", 2));
    EXPECT_EQ(0, Buffer_EndsWith(&b, "zabc", 4));
    // Buffer_Print shows all data regardless of the read position. Buffer_EndsWith prints the
    // buffer's own last bytes, so 62:63 appears for "ab" too; a pattern longer than the data is
    // turned down before that dump.
    EXPECT_EQ(
        "61:62:63\r\n"
        "Buffer_EndsWith: _Buffer->m_DataSize: 3, _Size: 2\r\n"
        "Buffer_EndsWith(2): 62:63\r\n"
        "Buffer_EndsWith: _Buffer->m_DataSize: 3, _Size: 2\r\n"
        "Buffer_EndsWith(2): 62:63\r\n"
        "Buffer_EndsWith: _Buffer->m_DataSize: 3, _Size: 4\r\n"
        "Buffer_EndsWith: _Buffer->m_DataSize < _Size\r\n",
        out.Stop());
}
