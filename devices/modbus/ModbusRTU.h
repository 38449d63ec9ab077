#pragma once
// ModbusRTU: Modbus RTU framing on a serial carrier. Each message the layer above hands down
// becomes a frame (address, function code, data, CRC-16/MODBUS low byte first) and each frame
// received becomes a message: an answer when a request of ours is waiting for one, otherwise a
// request. The engine runs in a fixed rhythm, one read phase then one write phase, stepped by a
// priority task; a phase that has to wait for the line (the rest of a frame, the quiet time after
// one) stays in its state and carries on at the next step, so no step ever waits.
//
// Frames are delimited as on every Modbus RTU line: a frame ends after t3.5, 3.5 character times
// of silence (a character is 10 bits: 3.65 ms at 9600 baud), fixed at 1.75 ms above 19200 baud.
// write() only hands a frame to the driver: it is on the wire for its length times the character
// time after that, so the silence after it, and the answer time-out of a request, count from the
// end of its last byte on the wire. An answer is taken only from the address the request went
// to, with the request's function code (or the same with 0x80, an exception), and shaped as the
// answer to that request (a read's byte count, a write's echo); any other frame while a request
// waits is dropped with a line on the console. Time is read from the monotonic clock, whose resolution (1 ms) is added to the silence
// after a frame we send, so that it is never shorter than t3.5.
#include <cstdint>
#include <type_traits>

#include "core/types/ComValue.h"
#include "devices/line/CarrierLine.h"
#include "network/rozo/wComLayer.h"

struct ComMessage;

inline constexpr uint32_t ModbusRTU_FrameSize = 256;  // most bytes of a frame
inline constexpr uint32_t ModbusRTU_MaxData = 252;    // most data bytes of a frame we send
inline constexpr uint32_t ModbusRTU_AckWord = 3;      // ComMessage::ackRequested of every message
inline constexpr uint64_t ModbusRTU_ReopenMS = 1000;
inline constexpr uint64_t ModbusRTU_IdleReportMS = 1000;
inline constexpr uint64_t ModbusRTU_DefaultAnswerMS = 1000;
inline constexpr uint64_t ModbusRTU_MaxAnswerMS = 5000;
inline constexpr uint32_t ModbusRTU_QuietChars = 50;  // a write that makes no progress this long fails
inline constexpr uint64_t ModbusRTU_FastSilenceNS = 1750000;  // t3.5 above 19200 baud
inline constexpr uint32_t ModbusRTU_ExceptionBit = 0x80;

enum ModbusRTU_RunState : uint32_t {
    ModbusRTU_Run_Start = 0,
    ModbusRTU_Run_Open = 1,
    ModbusRTU_Run_Opened = 2,
    ModbusRTU_Run_Read = 3,
    ModbusRTU_Run_Write = 4,
    ModbusRTU_Run_CloseSoon = 5,
    ModbusRTU_Run_Close = 6,
};

enum ModbusRTU_ReadState : uint32_t {
    ModbusRTU_Read_Waiting = 0,
    ModbusRTU_Read_Receiving = 1,
    ModbusRTU_Read_Check = 2,
    ModbusRTU_Read_BadFrame = 3,
    ModbusRTU_Read_Error = 4,
    ModbusRTU_Read_Done = 5,
};

enum ModbusRTU_WriteState : uint32_t {
    ModbusRTU_Write_Idle = 0,
    ModbusRTU_Write_Sending = 1,
    ModbusRTU_Write_AfterSend = 2,
    ModbusRTU_Write_Error = 3,
    ModbusRTU_Write_Done = 4,
};

struct ModbusRTU {
    ComValue m_Channel;  // the bus's channel ID, copied into every message's session instance
    uint32_t m_RunState;
    uint32_t m_ReadState;
    uint32_t m_WriteState;
    // Carrier slots, in the engine's own order (the flushes are kept only).
    void* m_Context;
    CarrierLine_OpenFunc m_Open;
    CarrierLine_ReadFunc m_Read;
    CarrierLine_WriteFunc m_Write;
    CarrierLine_CloseFunc m_Close;
    CarrierLine_FlushFunc m_FlushRX;
    CarrierLine_FlushFunc m_FlushTX;
    CarrierLine_GetBaudRateFunc m_GetBaudRate;
    wComFuncOut m_FuncOut;      // the layer above: next request, message received
    wComFuncLower m_FuncLower;  // the layer below (nobody sets it)
    uint8_t m_Buffer[ModbusRTU_FrameSize];
    uint32_t m_Cursor;  // bytes of the frame written so far (write phase)
    uint32_t m_Length;  // bytes of the frame
    uint64_t m_NextOpenTime;    // ms
    uint64_t m_FrameDeadline;   // ns: end of the frame being received, or of the quiet time after one sent
    uint64_t m_IdleReportTime;  // ms
    uint64_t m_QuietTime;       // ns: 50 character times at the line's speed
    uint16_t m_RequestCounter;  // message ID of the next request received
    uint16_t m_PendingID;       // message ID of our request waiting for its answer; 0 none
    uint64_t m_AnswerDeadline;  // ms
    uint64_t m_Silence;         // ns: t3.5 at the line's speed
    uint64_t m_WireEnd;         // ns: when the last byte we wrote has left the line
    uint64_t m_QuietFrom;       // ns: from when the line has been silent for t3.5 (we may send)
    uint8_t m_PendingAddress;   // where our waiting request went
    uint8_t m_PendingFunction;  // and its function code
    uint32_t m_AnswerTimeout;   // ms the waiting request's answer may take once it is out
    uint8_t m_PendingHead[4];   // the waiting request's first data bytes (address, quantity)
    uint8_t m_PendingHeadLength;  // 4, or 0 when it had fewer
};
static_assert(std::is_trivially_copyable_v<ModbusRTU>);

// Prints "ModbusRTU_Initialize: %p"; the channel is copied (none, or NONE, gives UI8 1); states,
// slots, deadlines and counters cleared. 0.
int ModbusRTU_Initialize(ModbusRTU* engine, const ComValue* channel);
// 0; -1 no memory; -2 initialisation failed.
[[nodiscard]] int ModbusRTU_InitializePtr(const ComValue* channel, ModbusRTU** out);
// The lower block's answer when it is set, else 255.
int ModbusRTU_GetMaxSize(void* engine, ComMessage* message);
// One step. Answers 1.
int ModbusRTU_Work(ModbusRTU* engine, uint64_t now);
// One step of the read phase: 1 when the phase is over.
int ModbusRTU_Read(ModbusRTU* engine, uint64_t now);
// One step of the write phase: 1 when the phase is over.
int ModbusRTU_Write(ModbusRTU* engine, uint64_t now);
// Hands up the frame in the buffer (its CRC matched) as a message.
void ModbusRTU_MessageReady(ModbusRTU* engine, uint64_t now);
// The monotonic clock in nanoseconds (millisecond resolution, from the system clock readers).
uint64_t ModbusRTU_GetMonotonicNanoSeconds();
// Prints "ModbusRTU_Dispose: %p"; nothing is owned.
void ModbusRTU_Dispose(ModbusRTU* engine);
void ModbusRTU_DisposePtr(ModbusRTU** engine);
