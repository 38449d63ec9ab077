#pragma once
// MSTPMaster: the master node of an MS/TP token ring. It receives and passes the token, sends at
// most one frame of its own per token, polls for masters between itself and its successor (and
// all addresses up to the highest master address every 500 token passes), answers polls for its
// own address, and generates the token after 500 ms of silence in its own time slot. One call of
// MSTPMaster_Work is one step; every wait is a look at the silence timer.
#include <cstdint>
#include <type_traits>

struct MSTP;
struct MSTPFraming;

enum MSTPMaster_State : uint32_t {
    MSTPMaster_State_Idle = 0,
    MSTPMaster_State_UseToken = 1,
    MSTPMaster_State_NoToken = 2,
    MSTPMaster_State_AnswerDataRequest = 3,
    MSTPMaster_State_DoneWithToken = 4,
    MSTPMaster_State_WaitForReply = 5,
    MSTPMaster_State_PollForMaster = 6,
    MSTPMaster_State_PassToken = 7,
    MSTPMaster_State_Initialize = 8,
    MSTPMaster_State_None = 9,  // no master node (a port with a slave address): a step does nothing
};

inline constexpr uint64_t MSTPMaster_NoTokenMS = 500;
inline constexpr uint64_t MSTPMaster_SlotMS = 10;
inline constexpr uint64_t MSTPMaster_ReplyTimeoutMS = 255;
inline constexpr uint64_t MSTPMaster_UsageTimeoutMS = 100;
inline constexpr int32_t MSTPMaster_PollInterval = 500;  // token passes between maintenance polls
inline constexpr int32_t MSTPMaster_RetryToken = 1;
inline constexpr uint32_t MSTPMaster_MinOctets = 4;
inline constexpr int32_t MSTPMaster_MaxInfoFrames = 1;
inline constexpr uint8_t MSTPMaster_DefaultMaxMaster = 127;

struct MSTPMaster {
    MSTP* port;
    MSTPFraming* framing;
    uint32_t state;          // an MSTPMaster_State
    uint32_t previousState;  // the state at the start of the last step
    uint8_t TS;              // this station
    uint8_t NS;              // next station (the successor that gets the token)
    uint8_t PS;              // poll station
    uint8_t soleMaster;
    int32_t tokenCount;
    int32_t retryCount;
    int32_t frameCount;
    uint8_t maxMaster;  // Nmax_master; the port's user may set it before the first step (0: 127)
};
static_assert(std::is_trivially_copyable_v<MSTPMaster>);

// Token count 500 (the first turn with the token polls for masters), previous state 8,
// TS = NS = PS = `ts`, not sole master, IDLE. The highest master address the user put into the
// record stays; none (0) or one above 127 gives 127.
void MSTPMaster_Initialize(MSTPMaster* master, MSTP* port, uint8_t ts);
void MSTPMaster_Work(MSTPMaster* master, uint64_t now);
void MSTPMaster_Work_Idle(MSTPMaster* master, uint64_t now);
void MSTPMaster_Work_UseToken(MSTPMaster* master, uint64_t now);
void MSTPMaster_Work_NoToken(MSTPMaster* master, uint64_t now);
void MSTPMaster_Work_DoneWithToken(MSTPMaster* master, uint64_t now);
void MSTPMaster_Work_WaitForReply(MSTPMaster* master, uint64_t now);
void MSTPMaster_Work_PollForMaster(MSTPMaster* master, uint64_t now);
void MSTPMaster_Work_PassToken(MSTPMaster* master, uint64_t now);
// Back to IDLE (no step leads to answering a data request later).
void MSTPMaster_Work_AnswerDataRequest(MSTPMaster* master, uint64_t now);
void MSTPMaster_Dispose(MSTPMaster* master);
