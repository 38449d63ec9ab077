#pragma once
// CRC-16/MODBUS (reflected polynomial 0xA001, register 0xFFFF, no final complement) with the
// two-table form of the Modbus serial line: ModbusRTUCRC_HIGH gives the byte that goes first on
// the wire, ModbusRTUCRC_LOW the other. The CRC of "123456789" is 0x4B37.
#include <array>
#include <cstddef>
#include <cstdint>

extern const std::array<uint8_t, 256> ModbusRTUCRC_HIGH;
extern const std::array<uint8_t, 256> ModbusRTUCRC_LOW;

// The register after all bytes; its low byte is sent first.
uint16_t ModbusRTUCRC_Calculate(const uint8_t* data, size_t length);
