#pragma once
// HardwareMemory: a medium of 64-byte blocks, each with the magic "VC", a flags byte, 59 payload
// bytes and a CRC-16 (seed 1337, big-endian) over the first 62 bytes. Block n lies at byte
// n * 64 of the medium. On the controller the medium is "hardware.dat" (through FileEEPROM); a
// board keeps the same layout in its own non-volatile memory.
#include <cstdint>
#include <type_traits>

inline constexpr uint32_t HardwareMemory_BlockSize = 64;
inline constexpr uint32_t HardwareMemory_PayloadSize = 59;
inline constexpr uint32_t HardwareMemory_PayloadOffset = 3;
inline constexpr uint16_t HardwareMemory_Magic = 0x5643;  // "VC"

inline constexpr uint8_t HardwareMemory_Flag_Formatted = 0x40;
inline constexpr uint8_t HardwareMemory_Flag_InUse = 0x20;
inline constexpr uint8_t HardwareMemory_Flag_Bad = 0x10;  // neither readable nor free
inline constexpr uint8_t HardwareMemory_Flag_Reserved = 0x80;

// Both answer 0 when the whole length was moved.
typedef int (*HardwareMemory_ReadFunc)(void* user, uint32_t offset, uint8_t* buffer, uint32_t length);
typedef int (*HardwareMemory_WriteFunc)(void* user, uint32_t offset, const uint8_t* data, uint32_t length);

struct HardwareMemory_BlockHeader {
    uint16_t m_Magic;
    uint8_t m_Flags;
};

struct HardwareMemory {
    void* m_User;
    uint32_t m_Size;  // bytes of the medium
    HardwareMemory_ReadFunc m_Read;
    HardwareMemory_WriteFunc m_Write;
    uint32_t m_BlockCount;  // m_Size / 64
    uint8_t m_Block[HardwareMemory_BlockSize];
    HardwareMemory_BlockHeader m_Header;  // the last header read
};
static_assert(std::is_trivially_copyable_v<HardwareMemory>);

int HardwareMemory_Initialize(HardwareMemory* memory, void* user, uint32_t size, HardwareMemory_ReadFunc read,
                              HardwareMemory_WriteFunc write);
// -1 the allocation fails; 0 and *out.
[[nodiscard]] int HardwareMemory_InitializePtr(void* user, uint32_t size, HardwareMemory_ReadFunc read,
                                               HardwareMemory_WriteFunc write, HardwareMemory** out);

// Reads block n and points *payload at its 59 payload bytes (inside the block buffer, valid until
// the next block operation). 0; -6 n is past the medium; -1 the medium read failed; -3 CRC
// mismatch; -5 wrong magic; -4 not formatted (bit 6 clear) or bit 7 set; -8 marked bad; -7 not in use.
int HardwareMemory_ReadBlock(HardwareMemory* memory, uint32_t n, uint8_t** payload);
// The payload area of the block buffer, zeroed: fill it, then HardwareMemory_WriteBlock.
uint8_t* HardwareMemory_GetWriteBuffer(HardwareMemory* memory);
// Writes the block buffer's payload as an in-use block n (magic, flags 0x60, CRC) and reads it
// back. 0; -6 n is past the medium; -2 the medium write failed; -10 what was read back differs.
int HardwareMemory_WriteBlock(HardwareMemory* memory, uint32_t n);
// Writes block n as a cleared block (zero payload, flags 0x40); no read-back. 0, -6, -2.
int HardwareMemory_ClearBlock(HardwareMemory* memory, uint32_t n);
// Both writers: clear 1 writes a cleared block, else the block buffer's payload in use.
int _HardwareMemory_WriteBlock(HardwareMemory* memory, uint32_t n, int clear);
// Clears every block. 0, or the first failing clear's result.
int HardwareMemory_Format(HardwareMemory* memory);
// The magic and flags of block n (no CRC test), or NULL when it cannot be read.
const HardwareMemory_BlockHeader* HardwareMemory_ReadBlockHeader(HardwareMemory* memory, uint32_t n);
// 1 when the header marks a block that holds nothing (neither in use nor marked bad).
int HardwareMemory_IsFree(const HardwareMemory_BlockHeader* header);
// The first free block from the hint upwards (a hint of 0 or past the end means 1), then from 1;
// never block 0. 0 when none is free.
uint32_t HardwareMemory_GetFreeBlock(HardwareMemory* memory, uint32_t hint);
uint32_t HardwareMemory_CountFreeBlocks(HardwareMemory* memory);
void HardwareMemory_Dispose(HardwareMemory* memory);
void HardwareMemory_DisposePtr(HardwareMemory** memory);
