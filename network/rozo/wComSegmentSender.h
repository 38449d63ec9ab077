#pragma once
// wComSegmentSender: the sending side of a segmented transfer. A message whose body does not fit
// one frame stays in its transport's queue (held, state 4) while the sender carries it as type-11
// segment messages, each answered with type 12, all with the transfer's segment ID:
//
//   kind          address          size     body
//   request       0                total    u8 1, u8 type, messageID (ComValue), u32 idle time-out
//   data          offset + 1       0        u8 1, the piece
//   confirmation  1                total    u8 1
//
// One piece is in flight at a time; the held body's read position moves only by the bytes the
// receiver reports written. When the transfer ends the held message goes back to its transport:
// a request or a message to be acknowledged then waits (a full time-out from then on) for its
// reply, without being sent again whole. The held message's callbacks hear 3 transfer started,
// 4 request sent, 5 segment sent, 8 done, 10 timed out, 11 error or denial.
#include <cstdint>
#include <type_traits>

#include "core/types/ComValue.h"

struct ComMessage;
struct wComDevice;

enum wComSegmentSender_State : int {
    wComSegmentSender_State_Initiated = 0,
    wComSegmentSender_State_Request = 1,
    wComSegmentSender_State_Requesting = 2,
    wComSegmentSender_State_Transfer = 3,
    wComSegmentSender_State_Transfering = 4,
    wComSegmentSender_State_Confirm = 5,
    wComSegmentSender_State_Confirming = 6,
    wComSegmentSender_State_Done = 7,
    wComSegmentSender_State_Timeout = 8,
    wComSegmentSender_State_Error = 9,
    wComSegmentSender_State_Remove = 10,
    wComSegmentSender_State_Dispose = 11,
};
extern const char* const wComSegmentSender_State_PRI[12];

// Reasons a receiver may give with a denial (allow byte 1).
enum wComSegmentSender_DeniedReason : uint8_t {
    wComSegmentSender_Denied_NoReason = 0,
    wComSegmentSender_Denied_OutOfMemory = 1,
    wComSegmentSender_Denied_TooLarge = 2,
    wComSegmentSender_Denied_UnSupported = 3,
};
extern const char* const wComSegmentSender_DeniedReason_PRI[4];

inline constexpr uint8_t wComSegment_Version = 1;
inline constexpr uint64_t wComSegmentSender_RetryWaitMS = 1000;
inline constexpr uint64_t wComSegmentSender_ShortWaitMS = 100;
inline constexpr uint32_t wComSegmentSender_RequestBodySize = 128;

struct wComSegmentSender {
    uint32_t m_Busy;        // segment messages of this transfer still in the transport
    wComDevice* m_Device;
    ComValue m_SegmentID;
    ComMessage* m_Message;  // the held message (in the transport's queue)
    int m_State;
    uint64_t m_WaitTime;
    uint64_t m_Deadline;    // the transfer ends here unless it makes progress
    uint8_t m_Allow;        // allow byte of the last request answer
    uint8_t m_Delivered;    // the receiver confirmed the whole message
    uint8_t m_ReplySeen;    // the held message's own reply arrived while it was held
    uint8_t m_Reporting;    // the sender itself is telling the held message's callbacks
    uint8_t m_Allocated;
};
static_assert(std::is_trivially_copyable_v<wComSegmentSender>);

// Holds the message (state 4). 0; -1 without segment ID or message.
int wComSegmentSender_Initialize(wComSegmentSender* sender, wComDevice* device, const ComValue* segmentID,
                                 ComMessage* message);
// 0; -1 no memory; -2 initialisation failed.
[[nodiscard]] int wComSegmentSender_InitializePtr(wComDevice* device, const ComValue* segmentID, ComMessage* message,
                                                  wComSegmentSender** out);
void wComSegmentSender_Work(wComSegmentSender* sender, uint64_t now);
int wComSegmentSender_RequestCallback(void* user, int event, ComMessage* message, ComMessage* answer, uint64_t now);
int wComSegmentSender_TransferCallback(void* user, int event, ComMessage* message, ComMessage* answer, uint64_t now);
int wComSegmentSender_ConfirmCallback(void* user, int event, ComMessage* message, ComMessage* answer, uint64_t now);
// The held message's callbacks stay in the transport's queue, where the transport removes them.
void wComSegmentSender_RemoveCallbacks(wComSegmentSender* sender, void* user);
// 11: state Dispose.
int wComSegmentSender_Dispose(wComSegmentSender* sender);
void wComSegmentSender_DisposePtr(wComSegmentSender** sender);
