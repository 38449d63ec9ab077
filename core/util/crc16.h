#pragma once
// The system's CRC-16 (reflected polynomial 0x1021) and an MSB-first CRC-16 without table.
//
// crc16's seed is both the initial register and the mask of the result: with 0xFFFF it is
// CRC-16/X-25. Each stored or framed format has its own fixed seed:
//   0xFFFF  rOzo link frames (header and payload), UDP link datagrams, time-series store header
//   0xAFAF  public key files
//   0xFAFA  private key files
//   1337    blocks of the board storage image
#include <array>
#include <cstddef>
#include <cstdint>

extern const std::array<uint16_t, 256> crc16_table;

inline constexpr uint16_t CRC16_SEED_FRAME = 0xFFFF;
inline constexpr uint16_t CRC16_SEED_PUBLIC_KEY = 0xAFAF;
inline constexpr uint16_t CRC16_SEED_PRIVATE_KEY = 0xFAFA;
inline constexpr uint16_t CRC16_SEED_BOARD_STORAGE = 1337;

// r = seed; per byte r = (r >> 8) ^ table[(b ^ r) & 0xFF]; result (~r) & seed. 0 for no data.
uint16_t crc16(uint16_t seed, const void* data, size_t len);
// MSB first, polynomial 0x1021, no final XOR (CRC-16/XMODEM with init 0, CCITT-FALSE with 0xFFFF).
uint16_t crc16_no_table(uint16_t init, const void* data, size_t len);
