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
// silence timer (now minus the last activity, stamped by every read that brings bytes and every
// write that takes some) is read from the monotonic clock on each call.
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
    uint64_t lastActivity;  // monotonic ms: the reference of the silence timer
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
};
static_assert(std::is_trivially_copyable_v<MSTPFraming>);

// Port pointer, counters and flags cleared, last activity = now, receive machine idle, nothing
// waiting to be sent.
void MSTPFraming_Initialize(MSTP* port, MSTPFraming* framing);
// Empties the frame record (type 255, no data).
void MSTPFraming_InitFrame(MSTPFraming* framing);
// One receive pass: takes what waits in the chunk and at most one read of the stream.
// An MSTPFraming_Receive_* result.
int MSTPFraming_Receive(MSTPFraming* framing, CarrierLine_ReadFunc read, void* context);
// Queues a frame and starts writing it (after the silence timer has moved off the millisecond of
// the last activity, the line's turnaround). 0 sent or being sent; 1 the length is above 501, a
// frame is still being sent, or the stream refused.
int MSTPFraming_Transmit(MSTPFraming* framing, CarrierLine_WriteFunc write, void* context, uint32_t type,
                         uint8_t destination, uint8_t source, uint16_t length, const uint8_t* data);
// Writes on at a queued frame. 0 nothing left to send; 1 still sending; -1 the frame was
// abandoned (a write error, or 20 ms without progress).
int MSTPFraming_TransmitWork(MSTPFraming* framing);
// Silence timer in ms at `now` (0 when the last activity was stamped after it).
uint64_t MSTPFraming_Silence(const MSTPFraming* framing, uint64_t now);
void MSTPFraming_Dispose(MSTPFraming* framing);
