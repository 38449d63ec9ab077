/*
 * Stores fixed 64-byte blocks on a medium reached only through the two callbacks given at
 * initialization. Full reads, writes and clears share the one block buffer in the record, so a
 * payload pointer holds its data only until the next of them. A writer therefore fetches the
 * zeroed payload area, fills it and writes the block with no other block operation in between. The
 * search for free blocks reads just block headers and leaves that buffer alone, so it may run
 * while a payload is being prepared.
 */
#include "devices/hardware/HardwareMemory.h"

#include <cstring>

#include "core/WAllocator.h"
#include "core/util/crc16.h"
#include "core/wrintf.h"

namespace {
constexpr uint32_t kCrcOffset = HardwareMemory_BlockSize - 2;

uint16_t BlockCrc(const uint8_t* block) { return crc16(CRC16_SEED_BOARD_STORAGE, block, kCrcOffset); }

// Folds a missing callback and every non-zero callback result into -1. The offset is in bytes:
// block 3 starts at 3 * 64 = 192.
int ReadRaw(HardwareMemory* memory, uint32_t n, uint8_t* into, uint32_t length) {
    if (!memory->m_Read) return -1;
    return memory->m_Read(memory->m_User, n * HardwareMemory_BlockSize, into, length) == 0 ? 0 : -1;
}
}  // namespace

int HardwareMemory_Initialize(HardwareMemory* memory, void* user, uint32_t size, HardwareMemory_ReadFunc read,
                              HardwareMemory_WriteFunc write) {
    if (!memory) return -1;
    std::memset(memory, 0, sizeof(*memory));
    memory->m_User = user;
    memory->m_Size = size;
    memory->m_Read = read;
    memory->m_Write = write;
    // The division drops an incomplete last block: a medium of 100 bytes has one block, and its
    // last 36 bytes stay unused.
    memory->m_BlockCount = size / HardwareMemory_BlockSize;
    return 0;
}

int HardwareMemory_InitializePtr(void* user, uint32_t size, HardwareMemory_ReadFunc read,
                                 HardwareMemory_WriteFunc write, HardwareMemory** out) {
    auto* memory = static_cast<HardwareMemory*>(WAllocator_Alloc(sizeof(HardwareMemory)));
    if (!memory) return -1;
    HardwareMemory_Initialize(memory, user, size, read, write);
    if (out) *out = memory;
    else WAllocator_Free(memory);
    return 0;
}

int HardwareMemory_ReadBlock(HardwareMemory* memory, uint32_t n, uint8_t** payload) {
    if (!memory || n >= memory->m_BlockCount) return -6;
    uint8_t* b = memory->m_Block;
    if (ReadRaw(memory, n, b, HardwareMemory_BlockSize) != 0) return -1;
    const uint16_t stored = static_cast<uint16_t>((b[kCrcOffset] << 8) | b[kCrcOffset + 1]);
    // The CRC is tested before the header is taken over, so after -3 m_Header still describes an
    // earlier block. The failures below leave this block's magic and flags there.
    if (stored != BlockCrc(b)) return -3;
    memory->m_Header.m_Magic = static_cast<uint16_t>((b[0] << 8) | b[1]);
    memory->m_Header.m_Flags = b[2];
    if (memory->m_Header.m_Magic != HardwareMemory_Magic) return -5;
    const uint8_t flags = b[2];
    // Flags 0x60 pass all three tests; the 0x40 of a cleared block reaches the last one and gives
    // -7.
    if (!(flags & HardwareMemory_Flag_Formatted) || (flags & HardwareMemory_Flag_Reserved)) return -4;
    if (flags & HardwareMemory_Flag_Bad) return -8;
    if (!(flags & HardwareMemory_Flag_InUse)) return -7;
    if (payload) *payload = b + HardwareMemory_PayloadOffset;
    return 0;
}

uint8_t* HardwareMemory_GetWriteBuffer(HardwareMemory* memory) {
    if (!memory) return nullptr;
    std::memset(memory->m_Block, 0, sizeof(memory->m_Block));
    return memory->m_Block + HardwareMemory_PayloadOffset;
}

int _HardwareMemory_WriteBlock(HardwareMemory* memory, uint32_t n, int clear) {
    if (!memory || n >= memory->m_BlockCount) return -6;
    uint8_t* b = memory->m_Block;
    // Clearing wipes the shared buffer, so a payload prepared in it but not yet written is lost.
    if (clear) std::memset(b, 0, HardwareMemory_BlockSize);
    b[0] = static_cast<uint8_t>(HardwareMemory_Magic >> 8);
    b[1] = static_cast<uint8_t>(HardwareMemory_Magic & 0xFF);
    b[2] = clear ? HardwareMemory_Flag_Formatted : static_cast<uint8_t>(HardwareMemory_Flag_Formatted | HardwareMemory_Flag_InUse);
    const uint16_t crc = BlockCrc(b);
    b[kCrcOffset] = static_cast<uint8_t>(crc >> 8);
    b[kCrcOffset + 1] = static_cast<uint8_t>(crc & 0xFF);
    uint8_t written[HardwareMemory_BlockSize];
    // The read-back below overwrites the block buffer. Without this copy the comparison would test
    // the buffer against itself.
    std::memcpy(written, b, sizeof written);
    const int w = memory->m_Write ? memory->m_Write(memory->m_User, n * HardwareMemory_BlockSize, b, HardwareMemory_BlockSize) : -1;
    if (w != 0) {
        wrintf("_HardwareMemory->m_Write: %i", w);
        return -2;
    }
    // A cleared block is not in use, so the read-back would answer -7 for it even when the write
    // succeeded.
    if (clear) return 0;
    const int r = HardwareMemory_ReadBlock(memory, n, nullptr);
    if (r != 0 || std::memcmp(written, b, sizeof written) != 0) {
        wrintf("HardwareMemory_ReadBlock(VERIFY): %i", r);
        return -10;
    }
    return 0;
}

int HardwareMemory_WriteBlock(HardwareMemory* memory, uint32_t n) { return _HardwareMemory_WriteBlock(memory, n, 0); }

int HardwareMemory_ClearBlock(HardwareMemory* memory, uint32_t n) { return _HardwareMemory_WriteBlock(memory, n, 1); }

int HardwareMemory_Format(HardwareMemory* memory) {
    if (!memory) return -6;
    // Block 0 is cleared too. A failure stops the loop, with the earlier blocks already cleared
    // and the later ones untouched.
    for (uint32_t n = 0; n < memory->m_BlockCount; n++) {
        const int r = HardwareMemory_ClearBlock(memory, n);
        if (r != 0) return r;
    }
    return 0;
}

const HardwareMemory_BlockHeader* HardwareMemory_ReadBlockHeader(HardwareMemory* memory, uint32_t n) {
    if (!memory || n >= memory->m_BlockCount) return nullptr;
    uint8_t h[3];
    if (ReadRaw(memory, n, h, sizeof h) != 0) return nullptr;
    memory->m_Header.m_Magic = static_cast<uint16_t>((h[0] << 8) | h[1]);
    memory->m_Header.m_Flags = h[2];
    return &memory->m_Header;
}

int HardwareMemory_IsFree(const HardwareMemory_BlockHeader* header) {
    if (!header) return 0;
    // Neither magic nor the formatted bit is tested, so a zero-filled block that was never
    // formatted counts as free.
    return (header->m_Flags & (HardwareMemory_Flag_InUse | HardwareMemory_Flag_Bad)) == 0 ? 1 : 0;
}

uint32_t HardwareMemory_GetFreeBlock(HardwareMemory* memory, uint32_t hint) {
    // Block 0 is never handed out, which lets 0 mean "none"; a medium with fewer than two blocks
    // has nothing to offer.
    if (!memory || memory->m_BlockCount < 2) return 0;
    if (hint == 0 || hint >= memory->m_BlockCount) hint = 1;
    for (uint32_t i = 0; i < memory->m_BlockCount - 1; i++) {
        // hint .. count-1, then 1 .. hint-1
        uint32_t n = hint + i;
        // Wraps to block 1, not 0. With 512 blocks and hint 510 the order is 510, 511, then 512 -
        // 512 + 1 = 1, and so on up to 509.
        if (n >= memory->m_BlockCount) n = n - memory->m_BlockCount + 1;
        const HardwareMemory_BlockHeader* h = HardwareMemory_ReadBlockHeader(memory, n);
        if (!h) {
            wrintf("HardwareMemory_ReadBlockHeader: %i", -1);
            continue;
        }
        if (HardwareMemory_IsFree(h)) return n;
    }
    return 0;
}

uint32_t HardwareMemory_CountFreeBlocks(HardwareMemory* memory) {
    if (!memory) return 0;
    uint32_t free = 0;
    // An unreadable block gives a null header, which does not count as free.
    for (uint32_t n = 1; n < memory->m_BlockCount; n++)
        if (HardwareMemory_IsFree(HardwareMemory_ReadBlockHeader(memory, n))) free++;
    return free;
}

void HardwareMemory_Dispose(HardwareMemory* memory) {
    // With a count of 0 every later block number is past the end. The medium behind m_User is not
    // closed here.
    if (memory) memory->m_BlockCount = 0;
}

void HardwareMemory_DisposePtr(HardwareMemory** memory) {
    if (!memory || !*memory) return;
    HardwareMemory_Dispose(*memory);
    WAllocator_Free(*memory);
    *memory = nullptr;
}
