#pragma once
// I2C: a bit-banged I2C master on two open-drain lines, data (SDA) and clock (SCL). Bytes go
// most significant bit first; every bit is set up while the clock is low and sampled while it is
// high, around one clock pulse (I2C_Clock). The master releases a line to let it rise (pull-up)
// and drives it to pull it low, and it reads back what it released:
//   - a released clock that stays low is a slave stretching the clock: the master waits up to
//     I2C_ClockStretchPolls half bits for it, then gives the transfer up;
//   - a released data line that reads low where the master sends a 1, and lines that are not
//     both high before a start, mean the bus is held (a stuck line): the transfer is given up.
// A transfer given up for a line answers I2C_LineFault and leaves both lines released.
//
// The lines are the caller's: I2C_SetLines binds them. Until then every line operation goes
// through the system's placeholder hooks (g_VC_PlaceHolder_Function_VOID to drive, the level
// in g_VC_PlaceHolder_Value_INT), which read back what was last driven, so an unbound bus
// answers as if no device were there.
//
// Timing: each half bit busy-waits (I2C_Delay) about 2 us when g_I2C_SpeedFast is set and about
// 8 us when it is clear, so a transfer of a few bytes takes a fraction of a millisecond to a
// few milliseconds. Nothing in the system runs these transfers from a main-loop task.
#include <cstddef>
#include <cstdint>
#include <type_traits>

// The bus record: 1 while a transmission begun with I2C_BeginTransmission is open.
struct I2C {
    uint8_t busy;
};
static_assert(std::is_trivially_copyable_v<I2C>);

// The caller's line operations. Levels: 1 releases the line (it rises unless someone holds it
// low), 0 drives it low; the samplers answer the level on the line. lock runs before and
// unlock after every transfer (I2C_Write, I2C_WriteBuffer, I2C_Read, I2C_ReadFromReg,
// I2C_ReadBuffer; an opened transmission holds it until I2C_EndTransmission).
struct I2C_Lines {
    void* user;
    void (*setSDA)(void* user, int level);
    void (*setSCL)(void* user, int level);
    int (*getSDA)(void* user);
    int (*getSCL)(void* user);
    void (*lock)(void* user);
    void (*unlock)(void* user);
};

// The result for a bus that cannot be driven, beside the acknowledge codes.
inline constexpr int I2C_LineFault = -1;  // a line was held low: a stuck bus, or a clock stretched too long
// How many half bits the master waits for a stretched clock before it gives up.
inline constexpr unsigned I2C_ClockStretchPolls = 250;

// Selects the short half-bit delay (set at start) or one about four times as long (0).
extern uint8_t g_I2C_SpeedFast;

// Binds the lines (the record must outlive its binding); NULL, or a NULL member, falls back to
// the placeholder hooks.
void I2C_SetLines(const I2C_Lines* lines);

void I2C_Initialize(I2C* bus);  // clears the busy byte
void I2C_Dispose(I2C* bus);     // nothing to release

// Bus conditions. A start releases both lines and checks that they are high (0, or
// I2C_LineFault with both released); a repeated start runs with the clock low inside a
// transmission; a stop ends with both lines released (a data line that stays low then is a
// line fault).
int I2C_StartCondition();
int I2C_RestartCondition();
void I2C_StopCondition();
// One half bit of busy-waiting at the selected speed.
void I2C_Delay();
// One clock pulse: releases the clock (waiting for a stretching slave), samples the data line
// while the clock is high, pulls the clock low again. Answers the sampled level.
int I2C_Clock();

// Sends 8 bits, most significant first. 0.
int I2C_WriteByte(I2C* bus, uint8_t byte);
// Reads 8 bits, each sampled at its own clock pulse, with the data line released.
uint8_t I2C_ReadByte();
// Reads the acknowledge bit with the data line released: 0 acknowledged, 1 not acknowledged
// (also while a line fault stands).
int I2C_GetACK();

// Opens a transmission: 2 one is open already; else a start and the address byte with bit 0 =
// readFlag: 1 and a stop when it is not acknowledged, I2C_LineFault when the lines are held,
// else 0 with the bus busy. The caller then sends or reads bytes and ends it.
int I2C_BeginTransmission(I2C* bus, uint8_t address, uint8_t readFlag);
// A stop; the bus is no longer busy.
void I2C_EndTransmission(I2C* bus);

// Address bytes are as on the wire: the 7-bit address in bits 7..1; bit 0 is set by the
// transfer (0 write, 1 read).

// The address, then the data. 0; 1 the address, 2 a data byte not acknowledged (nothing
// further is sent); I2C_LineFault. Always ends with a stop.
int I2C_Write(I2C* bus, uint8_t address, const uint8_t* data, size_t length);
// The address, the register as registerLength bytes (most significant first; bytes above the
// fourth are 0), then the data. 0; 1 the address, 2 a register byte, 3 a data byte not
// acknowledged; I2C_LineFault. Always ends with a stop.
int I2C_WriteBuffer(I2C* bus, uint8_t address, uint32_t reg, uint8_t registerLength, const uint8_t* data,
                    size_t length);
// The address with bit 0 clear, a repeated start, the address with bit 0 set, then length bytes
// (each acknowledged but the last). 0; 1 the address, 3 the repeated address not acknowledged;
// I2C_LineFault. With length 0 only the first address is sent. Always ends with a stop; a read
// that fails part-way may have filled the start of the buffer.
int I2C_Read(I2C* bus, uint8_t address, uint8_t* buffer, size_t length);
// The register byte in a transmission of its own (I2C_Write), then I2C_Read: the first failing
// step's result.
int I2C_ReadFromReg(I2C* bus, uint8_t address, uint8_t reg, uint8_t* buffer, size_t length);
// As I2C_WriteBuffer for the register (1 address, 2 a register byte), then a repeated start,
// the address with bit 0 set (3 not acknowledged) and the read. Always ends with a stop.
int I2C_ReadBuffer(I2C* bus, uint8_t address, uint32_t reg, uint8_t registerLength, uint8_t* buffer,
                   size_t length);
