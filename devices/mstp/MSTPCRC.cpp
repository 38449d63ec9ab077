#include "devices/mstp/MSTPCRC.h"

namespace {

// The register steps as the standard writes them (one byte, shifts and exclusive ors); the
// tables hold their results for a register of zero, which is all the byte-wise form needs since
// both are linear in register ^ byte.
constexpr uint8_t Step8(uint8_t byte, uint8_t crcValue) {
    const uint16_t x = static_cast<uint16_t>(crcValue ^ byte);
    const uint16_t crc = static_cast<uint16_t>(x ^ (x << 1) ^ (x << 2) ^ (x << 3) ^ (x << 4) ^ (x << 5) ^ (x << 6) ^
                                               (x << 7));
    return static_cast<uint8_t>((crc & 0xFE) ^ ((crc >> 8) & 1));
}

constexpr uint16_t Step16(uint8_t byte, uint16_t crcValue) {
    const uint16_t low = static_cast<uint16_t>((crcValue & 0xFF) ^ byte);
    return static_cast<uint16_t>((crcValue >> 8) ^ (low << 8) ^ (low << 3) ^ (low << 12) ^ (low >> 4) ^ (low & 0x0F) ^
                                 ((low & 0x0F) << 7));
}

constexpr std::array<uint8_t, 256> MakeTable8() {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) t[i] = Step8(static_cast<uint8_t>(i), 0);
    return t;
}

constexpr std::array<uint16_t, 256> MakeTable16() {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) t[i] = Step16(static_cast<uint8_t>(i), 0);
    return t;
}

}  // namespace

constexpr std::array<uint8_t, 256> kTable8 = MakeTable8();
constexpr std::array<uint16_t, 256> kTable16 = MakeTable16();
const std::array<uint8_t, 256> g_MSTPCRCTable8 = kTable8;
const std::array<uint16_t, 256> g_MSTPCRCTable16 = kTable16;

// A token from station 5 to station 0x10 carries the header CRC 0x8C.
static_assert([] {
    uint8_t crc = 0xFF;
    for (uint8_t b : {uint8_t{0x00}, uint8_t{0x10}, uint8_t{0x05}, uint8_t{0x00}, uint8_t{0x00}})
        crc = kTable8[crc ^ b];
    return static_cast<uint8_t>(~crc) == 0x8C;
}());

uint8_t MSTPCRC_Accumulate8(uint8_t byte, uint8_t crc) { return g_MSTPCRCTable8[static_cast<uint8_t>(crc ^ byte)]; }

uint16_t MSTPCRC_Accumulate16(uint8_t byte, uint16_t crc) {
    return static_cast<uint16_t>((crc >> 8) ^ g_MSTPCRCTable16[static_cast<uint8_t>(crc ^ byte)]);
}

uint8_t MSTPCRC_Calculate8(const uint8_t* data, size_t length) {
    uint8_t crc = 0xFF;
    for (size_t i = 0; data && i < length; ++i) crc = MSTPCRC_Accumulate8(data[i], crc);
    return static_cast<uint8_t>(~crc);
}

uint16_t MSTPCRC_Calculate16(const uint8_t* data, size_t length) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; data && i < length; ++i) crc = MSTPCRC_Accumulate16(data[i], crc);
    return static_cast<uint16_t>(~crc);
}
