#pragma once
// MSTPFraming: the MS/TP frame receiver and transmitter of one port on a byte stream.
//
//   0x55 0xFF | type | destination | source | length (u16, high byte first) | header CRC-8
//   [ data (length bytes) | data CRC-16 (low byte first) ]      only when length > 0
//
// The receiver cuts frames out of the stream 512 bytes at a time and keeps its place between
// calls: a frame that arrives over several passes is completed on a later pass, and one that
// stops for 20 ms (frame abort) is dropped. The transmitter writes a frame over as many passes as
// the stream needs; a stream that takes nothing for 20 ms loses the frame. Neither ever waits: the
// silence timer (now minus the last activity) is read from the monotonic clock on each call.
//
// The line's silence counts from the end of the last octet on the wire. A read that brings bytes
// stamps the time it took them; a write only hands bytes to the driver, which sends them at the
// line's speed, so it stamps the time its last byte will have left the line (with the baud rate
// known; without it, the time of the write). Before a frame the transmitter leaves the turnaround
// of 40 bit times, so that every transceiver on the line has let go of it.
#include <cstdint>
#include <type_traits>

#include "devices/line/CarrierLine.h"
#include "devices/mstp/MSTPFrame.h"

struct MSTP;

inline constexpr uint32_t MSTPFraming_ChunkSize = 512;
inline constexpr uint64_t MSTPFraming_FrameAbortMS = 20;
inline constexpr uint32_t MSTPFraming_HeaderSize = 8;  // preamble, five header bytes, CRC
inline constexpr uint32_t MSTPFraming_MaxFrameSize = MSTPFraming_HeaderSize + MSTP_MaxDataLength + 2;

// MSTPFraming_Receive results.
inline constexpr int MSTPFraming_Receive_None = 0;      // nothing complete (yet)
inline constexpr int MSTPFraming_Receive_Frame = 1;     // a frame was completed
inline constexpr int MSTPFraming_Receive_Waiting = 2;   // a completed frame still waits to be taken
inline constexpr int MSTPFraming_Receive_Error = 3;     // the read failed

// States of the receive machine.
enum MSTPFraming_RxState : uint32_t {
    MSTPFraming_Rx_Idle = 0,
    MSTPFraming_Rx_Preamble = 1,
    MSTPFraming_Rx_Header = 2,
    MSTPFraming_Rx_Data = 3,
};

struct MSTPFraming {
    MSTP* port;
    uint8_t chunk[MSTPFraming_ChunkSize];  // what the last read brought
    uint16_t chunkCursor;                  // next byte to take
    uint16_t chunkLeft;                    // bytes not yet taken
    uint8_t receivedValid;                 // a whole, good frame waits to be taken
    // The last frame (complete while receivedValid is set, else the one being received).
    uint32_t type;
    uint8_t destination;
    uint8_t source;
    uint16_t length;
    uint8_t headerCRC;  // running register of the header
    uint8_t data[MSTP_MaxDataLength];
    uint16_t dataCRC;   // running register of the data
    uint32_t receiveError;  // the last read failed
    uint32_t eventCount;    // bytes (and read errors) seen since the master node last cleared it
    uint64_t lastActivity;  // monotonic ms: the reference of the silence timer (may lie ahead
                            // while our own frame is still on the wire)
    // Receive machine, kept between calls.
    uint32_t rxState;  // an MSTPFraming_RxState
    uint16_t rxIndex;
    // Transmit in progress.
    uint8_t tx[MSTPFraming_MaxFrameSize];
    uint16_t txLength;
    uint16_t txCursor;
    uint8_t txPending;
    uint64_t txProgress;  // monotonic ms of the frame's queueing or its last written byte
    CarrierLine_WriteFunc txWrite;
    void* txContext;
    uint32_t baud;        // the line's speed (0 unknown), set by the port before each frame
    uint64_t wireEndUS;   // monotonic us at which the last byte written leaves the line
};
static_assert(std::is_trivially_copyable_v<MSTPFraming>);

// Port pointer, counters and flags cleared, last activity = now, receive machine idle, nothing
// waiting to be sent.
void MSTPFraming_Initialize(MSTP* port, MSTPFraming* framing);
// Empties the frame record (type 255, no data).
void MSTPFraming_InitFrame(MSTPFraming* framing);
// Builds a frame in the frame record instead of on the wire: type (above 202 kept as 255, as the
// receiver keeps it), destination, source, length and data, with the header CRC and the data CRC
// as they would be sent (0 without data). The received-valid flag is not touched. 0 built; 1 the
// length is above 501 or data is missing (the record is then left as it was).
int MSTPFraming_SetFrame(MSTPFraming* framing, uint32_t type, uint8_t destination, uint8_t source, uint16_t length,
                         const uint8_t* data);
// The turnaround before a frame at `baud`: 40 bit times in whole milliseconds of the clock, one
// more for the clock's own resolution (1 ms when the speed is unknown).
uint64_t MSTPFraming_TurnaroundMS(uint32_t baud);
// One receive pass: takes what waits in the chunk and at most one read of the stream.
// An MSTPFraming_Receive_* result.
int MSTPFraming_Receive(MSTPFraming* framing, CarrierLine_ReadFunc read, void* context);
// Queues a frame and starts writing it (after the turnaround since the last activity). 0 sent or being sent; 1 the length is above 501, a
// frame is still being sent, or the stream refused.
int MSTPFraming_Transmit(MSTPFraming* framing, CarrierLine_WriteFunc write, void* context, uint32_t type,
                         uint8_t destination, uint8_t source, uint16_t length, const uint8_t* data);
// Writes on at a queued frame. 0 nothing left to send; 1 still sending; -1 the frame was
// abandoned (a write error, or 20 ms without progress).
int MSTPFraming_TransmitWork(MSTPFraming* framing);
// Silence timer in ms at `now` (0 when the last activity was stamped after it).
uint64_t MSTPFraming_Silence(const MSTPFraming* framing, uint64_t now);
void MSTPFraming_Dispose(MSTPFraming* framing);
