#pragma once
// wComSegmentReceiver: the receiving side of a segmented transfer (see wComSegmentSender.h for
// the three kinds of segment message). It assembles the pieces in place, at their offsets, and
// when the confirmation arrives with every byte present hands the whole message to its transport
// as if it had arrived in one piece.
//
// What a peer states is checked before anything is allocated: a total above
// wComSegment_MaxTransferSize is denied as too large, a transfer beyond the device's limits on
// open receivers (wComSegment_MaxReceivers, wComSegment_MaxReservedBytes) as out of memory (the
// answer's allow byte 1 with the reason). A piece must lie inside the total and leave no gap
// behind the bytes already there. A repeated request or confirmation is answered again; the
// message is delivered once. A finished receiver stays for its idle time-out to answer a repeated
// confirmation, then goes.
//
// Answers (type 12): request: u8 status (0 accepted, 1 another transfer is being assembled under
// this segment ID, 2 version byte missing, 3 version not 1, 4 type above 13, 5 no memory, 6 an
// answer that matches no waiting request), then with 0 u8 allow (0 allowed; 1 denied, then u8
// reason); data: u8 status (0 written, 1 version byte missing, 2 version not 1, 3 not written),
// then with 0 u32 bytes written; confirmation: u8 status (0 delivered, 1 version byte missing,
// 2 version not 1, 3 not every byte arrived).
#include <cstdint>
#include <type_traits>

#include "core/types/ComValue.h"

struct ComMessage;
struct wComDevice;

enum wComSegmentReceiver_State : int {
    wComSegmentReceiver_State_Initiated = 0,
    wComSegmentReceiver_State_Requested = 1,
    wComSegmentReceiver_State_Receiving = 2,
    wComSegmentReceiver_State_Done = 3,
    wComSegmentReceiver_State_Timeout = 4,
    wComSegmentReceiver_State_Error = 5,
    wComSegmentReceiver_State_Remove = 6,
    wComSegmentReceiver_State_Dispose = 7,
};
extern const char* const wComSegmentReceiver_State_PRI[8];

// The largest body one transfer may carry, and what one device may hold in open transfers.
inline constexpr uint32_t wComSegment_MaxTransferSize = 1024 * 1024;
inline constexpr uint64_t wComSegment_MaxReservedBytes = 2 * 1024 * 1024;
inline constexpr uint32_t wComSegment_MaxReceivers = 8;
inline constexpr uint32_t wComSegmentReceiver_DefaultIdleMS = 2000;
inline constexpr uint64_t wComSegmentReceiver_AnswerTimeoutMS = 1000;

enum wComSegmentReceiver_Kind : int {
    wComSegment_Kind_None = 0,  // address 0 and size 0: no segment message at all
    wComSegment_Kind_Request = 1,
    wComSegment_Kind_Data = 2,
    wComSegment_Kind_Confirm = 3,
};
int wComSegment_KindOf(const ComMessage* message);

struct wComSegmentReceiver {
    wComDevice* m_Device;
    ComMessage* m_Message;  // being assembled (owned); its body is freed once delivered
    int m_State;
    int m_PreviousState;
    uint64_t m_Deadline;
    uint64_t m_WaitTime;
    uint32_t m_IdleTimeout;  // ms
    ComValue m_SegmentID;    // of the first message: with the source, names the transfer
    ComValue m_Source;
    uint32_t m_Total;        // bytes announced by the request
    uint32_t m_Received;     // bytes present from offset 0 on, without a gap
    uint64_t m_Reserved;     // bytes counted against the device's limit
    uint8_t m_RequestType;
    ComValue m_RequestMessageID;
    uint8_t m_Allocated;
};
static_assert(std::is_trivially_copyable_v<wComSegmentReceiver>);

// 0; -1 the first message is not a request.
int wComSegmentReceiver_Initialize(wComSegmentReceiver* receiver, wComDevice* device, const ComMessage* first);
// 0; -1 no memory; -2 initialisation failed.
[[nodiscard]] int wComSegmentReceiver_InitializePtr(wComDevice* device, const ComMessage* first,
                                                    wComSegmentReceiver** out);
// Whether the device can take this request now: 0 yes, else the denial reason
// (wComSegmentSender_DeniedReason) with a value of 1 or more.
int wComSegmentReceiver_Admit(const wComDevice* device, const ComMessage* request);
// Answers a request with a denial (status 0, allow 1, reason): 1; -2 / -3 as below.
int wComSegmentReceiver_Deny(wComDevice* device, const ComMessage* request, uint8_t reason);
// A segment message that belongs to no transfer of this device: a piece is answered "not
// written" so that its sender stops; anything else is dropped. 1.
int wComSegmentReceiver_Stray(wComDevice* device, const ComMessage* message);
// 1; -2 creating an answer failed; -3 queuing an answer failed.
int wComSegmentReceiver_MessageReceived(wComSegmentReceiver* receiver, ComMessage* message, uint64_t now);
void wComSegmentReceiver_Work(wComSegmentReceiver* receiver, uint64_t now);
// The receiver keeps no callbacks of its own: the local request of an assembled answer is looked
// up in the transport's queue each time it is needed.
void wComSegmentReceiver_RemoveCallbacks(wComSegmentReceiver* receiver, void* user);
// Frees the message being assembled.
void wComSegmentReceiver_Dispose(wComSegmentReceiver* receiver);
void wComSegmentReceiver_DisposePtr(wComSegmentReceiver** receiver);
