/*
 * Checks the 64-byte block layer of HardwareMemory against an in-memory medium, so that failures
 * can be provoked at will. Blocks are either forged with PutBlock, to test how reading and the
 * free-block search judge them, or written through the API and then inspected byte by byte. A
 * block is two magic bytes, a flags byte, 59 payload bytes and a big-endian CRC over the first 62
 * bytes. The medium's fail and flip switches stay set until a test clears them, so the order of
 * steps within a test matters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/util/crc16.h"
#include "devices/hardware/HardwareMemory.h"
#include "tests/support/MemoryMedium.h"
#include "tests/support/TestSupport.h"

using vz::test::CaptureStdout;
using vz::test::MemoryMedium;

namespace {
// Puts a block with the given header onto the medium, with a correct CRC unless told otherwise.
void PutBlock(MemoryMedium& m, uint32_t n, uint16_t magic, uint8_t flags, uint8_t fill, bool goodCrc = true) {
    uint8_t* b = m.Block(n);
    b[0] = static_cast<uint8_t>(magic >> 8);
    b[1] = static_cast<uint8_t>(magic);
    b[2] = flags;
    std::memset(b + 3, fill, 59);
    // Computed last because it covers magic, flags and payload, bytes 0 to 61.
    uint16_t crc = crc16(1337, b, 62);
    if (!goodCrc) crc ^= 0x0001;
    b[62] = static_cast<uint8_t>(crc >> 8);
    b[63] = static_cast<uint8_t>(crc);
}
}  // namespace

TEST(HardwareMemory, ReadBlockChecksEveryPartOfTheBlock) {
    MemoryMedium m(64 * 16);
    HardwareMemory mem;
    m.Attach(&mem);
    EXPECT_EQ(16u, mem.m_BlockCount);
    struct Case {
        const char* what;
        uint16_t magic;
        uint8_t flags;
        bool goodCrc;
        int result;
    };
    // The magic and flags cases carry a valid CRC, so their codes come from the check they name.
    // In the flags 0x40 must be set and 0x80 clear, 0x10 marks a bad block and 0x20 one in use:
    // 0x70 gives -8, while 0x40 alone gives -7.
    const Case cases[] = {
        {"data block", 0x5643, 0x60, true, 0},
        {"CRC mismatch", 0x5643, 0x60, false, -3},
        {"wrong magic", 0x4356, 0x60, true, -5},
        {"not formatted", 0x5643, 0x20, true, -4},
        {"bit 7 set", 0x5643, 0xE0, true, -4},
        {"marked bad", 0x5643, 0x70, true, -8},
        {"cleared", 0x5643, 0x40, true, -7},
    };
    uint32_t n = 1;
    for (const Case& c : cases) {
        PutBlock(m, n, c.magic, c.flags, static_cast<uint8_t>(n), c.goodCrc);
        uint8_t* payload = nullptr;
        EXPECT_EQ(c.result, HardwareMemory_ReadBlock(&mem, n, &payload)) << c.what;
        if (c.result == 0) {
            ASSERT_NE(nullptr, payload);
            EXPECT_EQ(std::string(59, static_cast<char>(n)), std::string(reinterpret_cast<char*>(payload), 59));
        }
        n++;
    }
    // Zeros are a wrong magic as well, which would give -5; getting -3 shows that the CRC is
    // checked first.
    EXPECT_EQ(-3, HardwareMemory_ReadBlock(&mem, 0, nullptr)) << "a never-written block of zeros fails its CRC";
    // 1024 / 64 makes 16 blocks, so 15 is the last valid index.
    EXPECT_EQ(-6, HardwareMemory_ReadBlock(&mem, 16, nullptr));
    m.failReads = true;
    EXPECT_EQ(-1, HardwareMemory_ReadBlock(&mem, 1, nullptr));
    EXPECT_EQ(nullptr, HardwareMemory_ReadBlockHeader(&mem, 1));
}

TEST(HardwareMemory, WritesAreFramedAndVerified) {
    MemoryMedium m(64 * 8);
    HardwareMemory mem;
    m.Attach(&mem);
    uint8_t* w = HardwareMemory_GetWriteBuffer(&mem);
    for (int i = 0; i < 59; i++) w[i] = static_cast<uint8_t>(0xA0 + i);
    ASSERT_EQ(0, HardwareMemory_WriteBlock(&mem, 3));
    const uint8_t* b = m.Block(3);
    EXPECT_EQ(0x56, b[0]);
    EXPECT_EQ(0x43, b[1]);
    EXPECT_EQ(0x60, b[2]);
    EXPECT_EQ(0xA0, b[3]);
    EXPECT_EQ(0xA0 + 58, b[61]);
    const uint16_t crc = crc16(1337, b, 62);
    EXPECT_EQ(crc, (b[62] << 8) | b[63]);
    EXPECT_EQ(0, crc & ~1337) << "the seed masks the result";

    // The write buffer comes back zeroed; a cleared block has a zero payload and flags 0x40.
    w = HardwareMemory_GetWriteBuffer(&mem);
    EXPECT_EQ(std::string(59, '\0'), std::string(reinterpret_cast<char*>(w), 59));
    std::memset(m.Block(4), 0xEE, 64);
    ASSERT_EQ(0, HardwareMemory_ClearBlock(&mem, 4));
    EXPECT_EQ(0x40, m.Block(4)[2]);
    EXPECT_EQ(std::string(59, '\0'), std::string(reinterpret_cast<char*>(m.Block(4) + 3), 59));
    EXPECT_EQ(-7, HardwareMemory_ReadBlock(&mem, 4, nullptr));

    CaptureStdout out;
    m.flipOnWrite = true;
    // A write reads its block back: the damaged copy fails its CRC, which is logged as -3, while
    // the caller gets -10.
    EXPECT_EQ(-10, HardwareMemory_WriteBlock(&mem, 5));
    m.flipOnWrite = false;
    m.failWrites = true;
    EXPECT_EQ(-2, HardwareMemory_WriteBlock(&mem, 5));
    EXPECT_EQ(-2, HardwareMemory_ClearBlock(&mem, 5));
    EXPECT_EQ(-2, HardwareMemory_Format(&mem));
    m.failWrites = false;
    EXPECT_EQ(-6, HardwareMemory_WriteBlock(&mem, 8));
    const std::string text = out.Stop();
    EXPECT_NE(std::string::npos, text.find("HardwareMemory_ReadBlock(VERIFY): -3\r\n")) << text;
    EXPECT_NE(std::string::npos, text.find("_HardwareMemory->m_Write: -1\r\n")) << text;

    // Block 3 still held data; after the format it reads as cleared like the rest.
    ASSERT_EQ(0, HardwareMemory_Format(&mem));
    for (uint32_t n = 0; n < 8; n++) EXPECT_EQ(-7, HardwareMemory_ReadBlock(&mem, n, nullptr)) << n;
}

TEST(HardwareMemory, FreeBlockSearchFromTheHintNeverBlockZero) {
    MemoryMedium m(64 * 8);
    HardwareMemory mem;
    m.Attach(&mem);
    // Blocks 0, 2, 3 and 6 in use, 5 marked bad; 1, 4 and 7 free (7 never written).
    for (uint32_t n = 0; n < 7; n++) PutBlock(m, n, 0x5643, 0x40, 0);
    for (uint32_t n : {0u, 2u, 3u, 6u}) PutBlock(m, n, 0x5643, 0x60, 0);
    PutBlock(m, 5, 0x5643, 0x50, 0);
    struct Case {
        uint32_t hint;
        uint32_t block;
    };
    // From hint 2 the search passes 2 and 3 (in use) and takes 4; from 5 it passes the bad block
    // and 6 and takes 7. Hints 8 and 1000 lie past the end and give 1, as hint 0 does.
    const Case cases[] = {{0, 1}, {1, 1}, {2, 4}, {5, 7}, {7, 7}, {8, 1}, {1000, 1}};
    for (const Case& c : cases) EXPECT_EQ(c.block, HardwareMemory_GetFreeBlock(&mem, c.hint)) << c.hint;
    EXPECT_EQ(3u, HardwareMemory_CountFreeBlocks(&mem));
    PutBlock(m, 1, 0x5643, 0x60, 0);
    PutBlock(m, 4, 0x5643, 0x60, 0);
    PutBlock(m, 7, 0x5643, 0x60, 0);
    PutBlock(m, 0, 0x5643, 0x40, 0);  // block 0 is never handed out, even when free
    // 0 can stand for "no free block" because block 0 is never a result.
    EXPECT_EQ(0u, HardwareMemory_GetFreeBlock(&mem, 3));
    EXPECT_EQ(0u, HardwareMemory_CountFreeBlocks(&mem));
    m.failReads = true;
    CaptureStdout out;
    // An unreadable header does not count as free, unlike the zeros of block 7 earlier, which
    // could be read.
    EXPECT_EQ(0u, HardwareMemory_GetFreeBlock(&mem, 1));
    EXPECT_NE(std::string::npos, out.Stop().find("HardwareMemory_ReadBlockHeader: -1\r\n"));

    HardwareMemory* heap = nullptr;
    // Reads still fail here, so making the instance does not need a successful one. 640 / 64 gives
    // the 10 blocks.
    ASSERT_EQ(0, HardwareMemory_InitializePtr(&m, 640, &MemoryMedium::Read, &MemoryMedium::Write, &heap));
    EXPECT_EQ(10u, heap->m_BlockCount);
    HardwareMemory_DisposePtr(&heap);
    EXPECT_EQ(nullptr, heap);
}
