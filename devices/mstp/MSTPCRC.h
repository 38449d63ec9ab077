#pragma once
// The two checksums of an MS/TP frame, table-driven.
//
// Header CRC-8: polynomial x^8 + x^7 + 1, register 0xFF, the ones' complement is sent; a header
//   whose five bytes and CRC byte accumulate to 0x55 is good.
// Data CRC-16: x^16 + x^12 + x^5 + 1 (reflected, CRC-16/X-25), register 0xFFFF, the ones'
//   complement is sent low byte first; data and both CRC bytes accumulate to 0xF0B8 when good.
#include <array>
#include <cstddef>
#include <cstdint>

extern const std::array<uint8_t, 256> g_MSTPCRCTable8;
extern const std::array<uint16_t, 256> g_MSTPCRCTable16;

inline constexpr uint8_t MSTPCRC_HeaderGood = 0x55;
inline constexpr uint16_t MSTPCRC_DataGood = 0xF0B8;

// One byte into the running register; answers the new register.
uint8_t MSTPCRC_Accumulate8(uint8_t byte, uint8_t crc);
uint16_t MSTPCRC_Accumulate16(uint8_t byte, uint16_t crc);
// The value to send: the complement of the register after all bytes (0xFF / 0xFFFF at the start).
uint8_t MSTPCRC_Calculate8(const uint8_t* data, size_t length);
uint16_t MSTPCRC_Calculate16(const uint8_t* data, size_t length);
