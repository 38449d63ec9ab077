/*
 * Works out the CRC remainder of each byte value once, split into two byte tables, so that a
 * checksum takes two lookups per byte instead of eight shifts.
 */
#include "devices/modbus/ModbusRTUCRC.h"

namespace {

constexpr uint16_t Reflected(uint8_t byte) {
    uint16_t crc = byte;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    return crc;
}

// Reflected(1) is 0xC0C1, so entry 1 is 0xC1 here and 0xC0 in the other table.
constexpr std::array<uint8_t, 256> MakeHigh() {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(Reflected(static_cast<uint8_t>(i)) & 0xFF);
    return t;
}

constexpr std::array<uint8_t, 256> MakeLow() {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(Reflected(static_cast<uint8_t>(i)) >> 8);
    return t;
}

}  // namespace

const std::array<uint8_t, 256> ModbusRTUCRC_HIGH = MakeHigh();
const std::array<uint8_t, 256> ModbusRTUCRC_LOW = MakeLow();

// Null data or a zero length gives the start value, 0xFFFF.
uint16_t ModbusRTUCRC_Calculate(const uint8_t* data, size_t length) {
    uint8_t first = 0xFF;   // goes first on the wire (the register's low byte)
    uint8_t second = 0xFF;
    for (size_t i = 0; data && i < length; ++i) {
        const uint8_t index = static_cast<uint8_t>(first ^ data[i]);
        // The old second byte moves down, so it must be read before the next line replaces it.
        first = static_cast<uint8_t>(second ^ ModbusRTUCRC_HIGH[index]);
        second = ModbusRTUCRC_LOW[index];
    }
    return static_cast<uint16_t>((second << 8) | first);
}
