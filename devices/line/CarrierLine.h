#pragma once
// CARRIER_LINE: a byte stream that a carrier (a serial port, a TCP client) offers to the frame
// engines of the data links. Eight words, filled once by the carrier when it is created; a word
// the carrier has no operation for is NULL, and every user checks before it calls.
//
// A data link copies the words it needs into its engine when it starts; the engines keep their
// own slots of these types (the MS/TP port and the text-line link in the same order as here, the
// Modbus RTU engine in an order of its own).
#include <cstdint>
#include <type_traits>

// 0 when the stream is up (a TCP carrier may answer "pending" first; the engine tries again).
typedef int (*CarrierLine_OpenFunc)(void* context);
// Drop what waits in one direction.
typedef int (*CarrierLine_FlushFunc)(void* context);
// Bytes read (at most `max`); 0 nothing now; negative a broken or closed stream.
typedef int (*CarrierLine_ReadFunc)(void* context, uint8_t* buffer, uint32_t max);
// Bytes written (possibly fewer than `length`); 0 the stream takes nothing now; negative an error.
typedef int (*CarrierLine_WriteFunc)(void* context, const uint8_t* bytes, uint32_t length);
typedef int (*CarrierLine_CloseFunc)(void* context);
// The line's speed in baud (serial carriers only).
typedef uint32_t (*CarrierLine_GetBaudRateFunc)(void* context);

struct CARRIER_LINE {
    void* context;                            // word 0: handed to every operation
    CarrierLine_OpenFunc Open;                // word 1
    CarrierLine_FlushFunc FlushRX;            // word 2
    CarrierLine_FlushFunc FlushTX;            // word 3
    CarrierLine_ReadFunc Read;                // word 4
    CarrierLine_WriteFunc Write;              // word 5
    CarrierLine_CloseFunc Close;              // word 6
    CarrierLine_GetBaudRateFunc GetBaudRate;  // word 7
};
static_assert(std::is_trivially_copyable_v<CARRIER_LINE>);

// Every serial line runs 8N1: a character is ten bits on the wire (start, eight data, stop).
inline constexpr uint64_t CarrierLine_BitsPerCharacter = 10;

// How long `bytes` characters take on a line of `baud`, in nanoseconds (0 for an unknown speed).
// write() only hands the bytes to the driver; they have left the line this much later, and the
// frame engines count their silences from then, as every other station on the line does.
constexpr uint64_t CarrierLine_WireTimeNS(uint64_t bytes, uint32_t baud) {
    return baud == 0 ? 0 : bytes * CarrierLine_BitsPerCharacter * 1000000000ull / baud;
}
// The same, rounded up to whole milliseconds of the monotonic clock.
constexpr uint64_t CarrierLine_WireTimeMS(uint64_t bytes, uint32_t baud) {
    return (CarrierLine_WireTimeNS(bytes, baud) + 999999ull) / 1000000ull;
}
