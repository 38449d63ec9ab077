/*
 * Computes the reflected CRC-32 one byte at a time from a table built at compile time.
 */
#include "core/util/crc32.h"

namespace {
constexpr std::array<uint32_t, 256> MakeTable() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
        t[i] = r;
    }
    return t;
}
}  // namespace

constexpr std::array<uint32_t, 256> kCrc32Table = MakeTable();
static_assert(kCrc32Table[1] == 0x77073096u && kCrc32Table[2] == 0xEE0E612Cu);
const std::array<uint32_t, 256> crc32_table = kCrc32Table;

uint32_t crc32(uint32_t previous, const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    // Undoes the final inversion of the previous result, which is what lets calls be chained; a
    // previous of 0 starts the register at 0xFFFFFFFF.
    uint32_t r = ~previous;
    for (size_t i = 0; i < len; ++i) r = (r >> 8) ^ kCrc32Table[(r ^ p[i]) & 0xFF];
    return ~r;
}
