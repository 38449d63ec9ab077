#pragma once
// CRC-32 of IEEE 802.3 (as zlib's crc32). Chainable: crc32(crc32(0, A), B) == crc32(0, A + B).
#include <array>
#include <cstddef>
#include <cstdint>

extern const std::array<uint32_t, 256> crc32_table;

uint32_t crc32(uint32_t previous, const void* data, size_t len);
