#pragma once
// wComLink: rOzo messages over a byte stream (a TCP connection, a serial line, a logic program's
// carrier). The stream is cut into frames:
//
//   start byte | length N (u16 BE) | header CRC (u16 BE) | N payload bytes | payload CRC (u16 BE)
//
// start byte 0xFF data, 0xAA keep-alive, 0xAB request to send, 0xAC clear to send; both CRCs are
// CRC-16/X-25 (crc16 with the seed 0xFFFF), the header CRC over the first three bytes, the payload
// CRC over the payload and present only when N > 0. One data frame carries one network-layer
// message, handed up through m_FuncOut.
//
// An idle line sends a keep-alive a second; a line on which no valid frame arrives for 6 s is
// disconnected and connected again; a stream that breaks after it carried bytes for at least 6 s
// is renewed on the next pass, any other (a refused connection, one that a server breaks soon
// after accepting it) 6 s after it was made; a peer that sends a request to send switches the link into
// request-to-send / clear-to-send flow control for good. One wComLink_Work call per pass of the
// owner's task; nothing blocks and nothing is allocated per frame.
#include <cstdint>
#include <type_traits>

#include "core/util/LogLimit.h"
#include "network/rozo/wComLayer.h"

inline constexpr uint8_t wComLink_StartData = 0xFF;
inline constexpr uint8_t wComLink_StartKeepAlive = 0xAA;
inline constexpr uint8_t wComLink_StartRequestToSend = 0xAB;
inline constexpr uint8_t wComLink_StartClearToSend = 0xAC;

inline constexpr uint32_t wComLink_HeaderSize = 5;       // start byte, length, header CRC
inline constexpr uint32_t wComLink_MaxPayload = 500;     // the payload area of a frame buffer
inline constexpr uint32_t wComLink_FrameRoom = 509;      // start byte ... payload CRC, with spare
inline constexpr uint32_t wComLink_ReadChunk = 512;      // most bytes read in one pass
inline constexpr uint64_t wComLink_LineTimeoutMS = 6000; // silence after which the line is renewed
inline constexpr uint64_t wComLink_KeepAliveMS = 1000;
inline constexpr uint64_t wComLink_ClearToSendMS = 1000;

// The stream operations, in the form of the stream clients' interface (StreamClientInterface), so
// that a TCP client's operations plug in as they are. connect: 0 connected, 2 pending, anything
// else failed. read: bytes read, 0 nothing now, negative a broken or closed stream. write: bytes
// written, 0 nothing now, negative a broken stream. disconnect: a negative answer is logged.
typedef int (*wComLink_ConnectFunc)(void* context, uint64_t now);
typedef int (*wComLink_ReadFunc)(void* context, uint8_t* buffer, uint32_t max);
typedef int (*wComLink_WriteFunc)(void* context, const uint8_t* bytes, uint32_t length);
typedef int (*wComLink_DisconnectFunc)(void* context);

// Receive parser states.
enum wComLink_RxState : uint32_t {
    wComLink_Rx_Reset = 0,      // empty the RX buffer, takes no byte
    wComLink_Rx_Hunt = 1,       // skip bytes up to a start byte
    wComLink_Rx_Header = 2,     // collect the five header bytes
    wComLink_Rx_Payload = 3,    // collect N payload bytes
    wComLink_Rx_PayloadCRC = 4, // collect the two payload CRC bytes
    wComLink_Rx_Error = 5,      // a CRC did not match
    wComLink_Rx_Complete = 6,   // a whole valid frame stands in the buffer
};

// One direction's frame. RX: cursor is the next byte to fill and length the payload length.
// TX: cursor is the next byte to write and length the bytes still to write.
struct wComLink_FrameBuffer {
    uint8_t enabled;    // 1 at start; a data-link block clears it for a direction it does not use
    uint8_t full;       // TX: a frame waits to be written
    uint8_t startByte;
    uint8_t frame[wComLink_FrameRoom];
    uint16_t cursor;
    uint16_t length;
};
static_assert(std::is_trivially_copyable_v<wComLink_FrameBuffer>);

struct wComLink_RxCounters {
    uint32_t reads;   // read calls
    uint32_t bytes;   // bytes read
    uint32_t frames;  // data frames received
    uint32_t errors;  // frame errors (CRC mismatches)
};

struct wComLink_TxCounters {
    uint32_t writes;  // write calls
    uint32_t bytes;   // bytes written
    uint32_t frames;  // frames written whole
};

struct wComLink {
    uint32_t m_RxState;  // a wComLink_RxState
    void* m_Context;     // the stream object handed to the four operations
    wComLink_ConnectFunc m_Connect;
    wComLink_ReadFunc m_Read;
    wComLink_WriteFunc m_Write;
    wComLink_DisconnectFunc m_Disconnect;
    wComFuncOut m_FuncOut;      // toward the network layer above
    wComFuncLower m_FuncLower;  // stays empty in every stack of this program
    int m_MaxSize;              // largest accepted payload (500; never more than the buffer holds)
    uint8_t m_Connected;
    uint8_t m_Debug;  // 1 prints the per-second statistics
    wComLink_FrameBuffer m_RX;
    wComLink_FrameBuffer m_TX;
    wComLink_RxCounters m_RxCount;       // this second
    wComLink_RxCounters m_RxLastSecond;  // the previous second
    wComLink_TxCounters m_TxCount;
    wComLink_TxCounters m_TxLastSecond;
    uint64_t m_LinkDeadline;   // monotonic ms at which a silent line is declared dead
    uint64_t m_NextKeepAlive;  // monotonic ms at which an idle line sends a keep-alive
    uint8_t m_FlowControl;     // the peer asked for request-to-send / clear-to-send
    uint8_t m_RequestPending;  // this side sent 0xAB and waits for 0xAC
    uint8_t m_ClearToSendOwed; // the peer sent 0xAB and waits for our 0xAC
    uint8_t m_ClearToSendReceived;
    uint64_t m_ClearToSendDeadline;  // end of the current request or permission
    uint64_t m_StatisticsTime;       // next statistics tick; 1 at start so the first pass ticks
    uint8_t m_StreamUsed;            // the current stream has carried bytes since it was connected
    uint64_t m_StreamMadeAt;         // monotonic ms at which the current stream was connected
    LogLimit m_RxExceededLog;        // the lines a peer can cause once per frame
    LogLimit m_ReceivedLog;
};
static_assert(std::is_trivially_copyable_v<wComLink>);

// Stores the stream operations, clears both callback blocks; connected at once when there is no
// connect operation. 0.
int wComLink_Initialize(wComLink* link, void* context, wComLink_ConnectFunc connect, wComLink_ReadFunc read,
                        wComLink_WriteFunc write, wComLink_DisconnectFunc disconnect);
// 0; -1 when the allocation fails.
[[nodiscard]] int wComLink_InitializePtr(void* context, wComLink_ConnectFunc connect, wComLink_ReadFunc read,
                                         wComLink_WriteFunc write, wComLink_DisconnectFunc disconnect,
                                         wComLink** out);
// The lower block's answer when one is set, else m_MaxSize. The network layer's lower block.
int wComLink_GetMaxSize(void* link, ComMessage* message);
void wComLink_ResetBuffer(wComLink_FrameBuffer* buffer);
// Finishes a frame whose `length` payload bytes already stand after the five header bytes: start
// byte, length, header CRC and (length > 0) payload CRC; then length = frame size, cursor 0, full.
// A length above the payload area is refused: the buffer is emptied and -1 answered.
int wComLink_PrepareBuffer(wComLink_FrameBuffer* buffer, uint8_t startByte);
void wComLink_ProcessRead(wComLink* link, uint64_t now);
void wComLink_ProcessWrite(wComLink* link, uint64_t now);
// Feeds received bytes through the frame parser as if they had been read: frames are acted on and
// frame errors counted (the byte and read counters belong to wComLink_ProcessRead).
void wComLink_Feed(wComLink* link, const uint8_t* bytes, uint32_t n, uint64_t now);
void wComLink_Work(wComLink* link, uint64_t now);
void wComLink_Dispose(wComLink* link);
void wComLink_DisposePtr(wComLink** link);
