#pragma once
// Serial: the byte stream of every serial line (the I/O board's line, the RuzazOdu line and the
// serial carriers of logic programs). A tty in raw mode, 8 data bits, no parity, 1 stop bit,
// non-blocking: reads and writes never wait, the owners poll them from their tasks.
//
// Results: 0 success, negative failures in the order of the steps that can fail.
#include <sys/types.h>

#include <cstdint>
#include <type_traits>

#include "core/util/wString.h"

struct Serial {
    wString m_Device;       // the device path, such as "/dev/ttyUSB4"
    uint32_t m_Baudrate;    // the rate as given; the line runs at Serial_LineSpeed of it
    uint8_t m_Parity;       // 'n' or 'y', as given (the line never uses parity)
    uint8_t m_DataBits;     // as given (the line always uses 8)
    uint8_t m_StopBits;     // as given (the line always uses 1)
    uint8_t m_ProgramPort;  // 1: opened for a logic program (checked, exclusive)
    int32_t m_FD;           // -1 while closed
    uint32_t m_Open;        // 1 while open
    uint32_t m_LineBaud;    // the speed the open line was read back at; 0 while closed
};
static_assert(std::is_trivially_copyable_v<Serial>);

// Results of Serial_SetupComPort and Serial_Open.
inline constexpr int Serial_Error_Open = -1;         // the device could not be opened
inline constexpr int Serial_Error_GetAttr = -2;      // not a terminal, or its attributes unreadable
inline constexpr int Serial_Error_Speed = -3;        // the speed could not be set
inline constexpr int Serial_Error_SetAttr = -4;      // the attributes were refused or did not stick
inline constexpr int Serial_Error_NotAllowed = -5;   // a program port that is no terminal, or a system line
inline constexpr int Serial_Error_Exclusive = -6;    // a program port that could not be taken exclusively

// The line speed the system uses for a stored rate: 2400, 9600, 19200, 38400, 115200, 230400,
// 460800 and 921600 stand; every other rate (4800 and 57600 among them) runs at 38400.
uint32_t Serial_LineSpeed(uint32_t baud);

// Stores the settings; nothing is opened. 0; -1 the path text cannot be allocated.
[[nodiscard]] int Serial_Initialize(Serial* serial, const char* path, uint32_t baud, uint8_t parity, uint8_t dataBits,
                                    uint8_t stopBits);
// -1 the allocation fails; else the result of Serial_Initialize (*out set on 0).
[[nodiscard]] int Serial_InitializePtr(const char* path, uint32_t baud, uint8_t parity, uint8_t dataBits,
                                       uint8_t stopBits, Serial** out);

// Marks a port as opened for a logic program: Serial_Open then refuses a path that is not a
// serial line or pseudo-terminal, or that is one of the system's own lines (the settings
// "board_serial" and "ruzazodu_serial"), and takes the line exclusively.
void Serial_SetProgramPort(Serial* serial, int on);
// The check Serial_Open makes for a program port, before anything is opened: 0 allowed;
// -1 no such device; -2 not a terminal device; -3 one of the system's own lines. Prints why.
int Serial_CheckProgramPort(const char* path);

// Opens the device (closing a descriptor still open first), then drops what is waiting.
// 0, or the set-up's negative result (the port is then closed).
int Serial_Open(Serial* serial);
// Bytes read; 0 nothing waiting; -1 closed, the peer vanished (end of file, EIO) or a read error.
int Serial_Read(Serial* serial, uint8_t* buffer, int size);
// Bytes written (possibly fewer than asked); 0 the line takes nothing now (or an open port
// without a descriptor); -1 closed or a write error (a vanished peer among them).
int Serial_Write(Serial* serial, const uint8_t* bytes, int length);
int Serial_WriteByte(Serial* serial, uint8_t byte);
// Both drop the unsent output and the unread input. -1 closed or the line refused; 0.
int Serial_FlushTX(Serial* serial);
// Also reads and drops what arrives meanwhile, a bounded amount, stopping at the first read
// that brings nothing: a peer that never stops sending cannot keep it spinning.
int Serial_FlushRX(Serial* serial);
// Always 1; an open port is closed.
int Serial_Close(Serial* serial);
// The speed the line runs at: read back from the open line, else the speed an open would set.
uint32_t Serial_GetBaudRate(const Serial* serial);
// Closes and releases the path; safe twice.
void Serial_Dispose(Serial* serial);
// Disposes, frees and clears the pointer; a null argument or pointer is ignored.
void Serial_DisposePtr(Serial** serial);

// Opens `path` as a raw 8N1 non-blocking line at Serial_LineSpeed(baud) and stores the descriptor.
// `lineBaud` (when given) receives the speed read back from the line. With `exclusive` the
// descriptor must be a terminal whose device is `expected` (when given), and is taken exclusively.
// 0 or a Serial_Error_* result; on failure nothing stays open.
int Serial_SetupComPort(int* descriptor, const char* path, uint32_t baud, uint32_t* lineBaud = nullptr,
                        int exclusive = 0, const dev_t* expected = nullptr);
// write() with SIGPIPE held back for the calling thread: a broken line answers -1 (EPIPE) and
// never ends the process; a SIGPIPE that was pending before stays pending. The write's result.
ssize_t Serial_safe_write(int descriptor, const void* bytes, size_t length);
