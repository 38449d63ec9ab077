#pragma once
// MSTPFrame: one MS/TP frame as the port hands it to its user and takes it back: type, source,
// destination and up to 501 data bytes.
#include <cstdint>
#include <type_traits>

inline constexpr uint16_t MSTP_MaxDataLength = 501;
inline constexpr uint8_t MSTP_Broadcast = 255;

// Frame types the master node uses. A received type above the proprietary 202 is kept as 255.
inline constexpr uint32_t MSTPFrame_Type_Token = 0;
inline constexpr uint32_t MSTPFrame_Type_PollForMaster = 1;
inline constexpr uint32_t MSTPFrame_Type_ReplyToPollForMaster = 2;
inline constexpr uint32_t MSTPFrame_Type_DataExpectingReply = 5;
inline constexpr uint32_t MSTPFrame_Type_DataNotExpectingReply = 6;
inline constexpr uint32_t MSTPFrame_Type_ReplyPostponed = 7;
inline constexpr uint32_t MSTPFrame_Type_Message = 202;  // 0xCA: one message of a data link
inline constexpr uint32_t MSTPFrame_Type_Unknown = 255;

struct MSTPFrame {
    uint32_t type;
    uint8_t source;
    uint8_t destination;
    uint16_t length;
    uint8_t data[MSTP_MaxDataLength];
};
static_assert(std::is_trivially_copyable_v<MSTPFrame>);

// Type, source and destination; no data.
void MSTPFrame_Init(MSTPFrame* frame, uint32_t type, uint8_t source, uint8_t destination);
void MSTPFrame_SetType(MSTPFrame* frame, uint32_t type);
void MSTPFrame_SetSource(MSTPFrame* frame, uint8_t source);
void MSTPFrame_SetDestination(MSTPFrame* frame, uint8_t destination);
// Copies the data, cut to 501 bytes; no data or a length of 0 leaves the frame without data.
void MSTPFrame_SetData(MSTPFrame* frame, const uint8_t* data, uint32_t length);
