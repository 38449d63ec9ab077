#pragma once
// MSTP: one node of a BACnet MS/TP token ring on a byte-stream carrier: the frame receiver and
// transmitter (MSTPFraming), the master node (MSTPMaster) and, for the own address 255, an
// automatic choice of a free station address. The port's user (a data link) gives it a frame
// callback and a next-frame callback, copies the carrier's operations into its slots and steps it
// with MSTP_Work from a priority task: one step either reads the stream or runs the master node.
// Nothing waits inside a step: a frame that cannot be written at once is written on the next
// steps, and the ring logic meanwhile stands still.
#include <cstdint>
#include <type_traits>

#include "devices/line/CarrierLine.h"
#include "devices/mstp/MSTPFrame.h"
#include "devices/mstp/MSTPFraming.h"
#include "devices/mstp/MSTPMaster.h"

struct ComMessage;

enum MSTP_PortState : uint32_t {
    MSTP_State_Initialize = 0,
    MSTP_State_Open = 1,
    MSTP_State_Receive = 2,
    MSTP_State_MasterNode = 3,
    MSTP_State_Reset = 4,
    MSTP_State_Close = 5,
    MSTP_State_Closed = 6,
};

inline constexpr uint8_t MSTP_AutomaticAddress = 255;
inline constexpr uint8_t MSTP_Flag_Trace = 1;  // print every received frame; master node at any address
inline constexpr int MSTP_Reply = 2;            // frame callback: send the prepared reply

// Frame callback: a frame for this station (or for all). `reply` is given only for a data frame
// that expects a reply and is addressed to this station (never for a broadcast), prepared as
// data not expecting a reply from this station to the sender; answering 2 sends it, any other
// answer makes a master node send Reply Postponed instead, so the requester need not wait out
// its reply time-out. For every other frame `reply` is NULL.
typedef int (*MSTP_FrameReceivedFunc)(struct MSTP* port, MSTPFrame* frame, MSTPFrame* reply, void* user);
// Next-frame callback: the station holds the token. `frame` is prepared as data not expecting a
// reply from this station to all; 0 nothing to send, 1 a frame is filled, 2 a frame is filled that
// expects a reply (the callback gives it the type and the one station that is to answer).
typedef int (*MSTP_NextFrameFunc)(struct MSTP* port, MSTPFrame* frame, void* user);

struct MSTP_DynamicAddress {
    uint8_t active;
    uint8_t phase;  // 0 to 4
    uint8_t done;
    uint8_t soleSnapshot;
    uint64_t waitDeadline;  // monotonic ms; 0 none
};
static_assert(std::is_trivially_copyable_v<MSTP_DynamicAddress>);

struct MSTP {
    uint32_t m_State;   // an MSTP_PortState
    uint8_t m_Address;  // configured MAC address; 255 chooses one automatically
    uint8_t m_Flags;
    MSTP_FrameReceivedFunc m_FrameReceived;
    MSTP_NextFrameFunc m_NextFrame;
    void* m_User;
    // Carrier slots, in the order of the carrier line's words 0 to 7 (the flushes are kept only).
    // The baud rate times the frames on the wire; without it a frame counts as gone once written.
    void* m_Context;
    CarrierLine_OpenFunc m_Open;
    CarrierLine_FlushFunc m_FlushRX;
    CarrierLine_FlushFunc m_FlushTX;
    CarrierLine_ReadFunc m_Read;
    CarrierLine_WriteFunc m_Write;
    CarrierLine_CloseFunc m_Close;
    CarrierLine_GetBaudRateFunc m_GetBaudRate;
    MSTPFraming m_Framing;
    MSTPMaster m_Master;
    MSTP_DynamicAddress m_Dynamic;
    MSTPFrame m_Frame;  // the received frame handed to the master node
};
static_assert(std::is_trivially_copyable_v<MSTP>);

// Stores the address, flags, callbacks and user; carrier slots cleared; state 0. 0.
int MSTP_Initialize(MSTP* port, uint8_t address, uint8_t flags, MSTP_FrameReceivedFunc frameReceived,
                    MSTP_NextFrameFunc nextFrame, void* user);
// One step of the port.
void MSTP_Work(MSTP* port, uint64_t now);
// The callbacks' answers; 1 without a frame callback, 0 without a next-frame callback.
int MSTP_FrameReceived(MSTP* port, MSTPFrame* frame, MSTPFrame* reply);
int MSTP_NextFrame(MSTP* port, MSTPFrame* frame);
// Runs the automatic address step for the outgoing frame, then sends it. 0 sent (or being sent);
// 1 no write operation, or the transmit refused it.
int MSTP_SendFrame(MSTP* port, const MSTPFrame* frame);
// Whether `station` is to answer `frame`: data expecting a reply, addressed to it (a broadcast
// is never answered, or every station would answer at once).
bool MSTP_ExpectsReplyFrom(const MSTPFrame* frame, uint8_t station);
// The waiting received frame (copied into the port's frame), or NULL.
MSTPFrame* MSTP_GetRXFrame(MSTP* port);
// Lets the waiting frame go: the receiver takes the next one.
void MSTP_ResetRXFrame(MSTP* port);
// The automatic address step, for a frame sent (received 0) or a waiting received frame (1).
void MSTP_DynamicWork(MSTP* port, const MSTPFrame* frame, int received, uint64_t now);
// The largest message body a data link carries in one frame: 200, whatever it is asked.
int MSTP_GetMaxSize(void* port, ComMessage* message);
void MSTP_Dispose(MSTP* port);
