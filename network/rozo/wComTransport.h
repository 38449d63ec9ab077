#pragma once
// wComTransport: reliability and dispatch of a rOzo stack. It owns the queue of outgoing
// messages, numbers them, sends and resends them, matches answers and acknowledgements to the
// waiting requests, acknowledges what it receives when asked to, times messages out and tells each
// message's event callbacks about every step. Below it sits a network layer (or the bus).
//
// Message types (the header's type byte):
//    1 link-local, no reply      2 request -> 3        3 answer to 2 -> 4 when its ack flag is 1
//    4 ack of 3                  5 no reply            6 to be acknowledged -> 7
//    7 ack of 6                  8 request -> 9        9 answer to 8 -> 10 when its ack flag is 1
//   10 ack of 9                 11 segment -> 12      12 answer to 11 -> 13 when its ack flag is 1
//   13 ack of 12
//
// Events reported to a message's callbacks: 1 sent, 2 sent again, 6 answer received (the answer
// is the reply argument), 8 acknowledgement received, 9 repetitions done (types without reply),
// 10 time-out, 11 cancelled or not sendable, 12 finished (freed right after the callbacks).
// A callback's answer to event 6 steers a request: 1 finishes a request sent to all, 2 keeps it
// waiting, 3 keeps it waiting without further repetitions; anything else finishes a request with
// a destination. Events 10, 11 and 12 reach every callback of the message, so that every holder
// learns that its message is gone.
//
// Devices (wComDevice) are the endpoints hosted on a transport: they are asked in rotation for
// messages to send when the queue has nothing due, and each received message that is not a reply
// is offered to every device it concerns (its network, not from the device itself, to the device
// or to all). The transport creates its devices and frees them in the work pass after
// wComTransport_RemoveDevice, or at its own disposal.
#include <cstdint>
#include <type_traits>

#include "core/types/ComValue.h"
#include "core/util/LinkedList.h"
#include "network/rozo/wComLayer.h"

enum wComTransport_Event : int {
    wComTransport_Event_Sent = 1,
    wComTransport_Event_Resent = 2,
    wComTransport_Event_Answer = 6,
    wComTransport_Event_Ack = 8,
    wComTransport_Event_RepetitionsDone = 9,
    wComTransport_Event_Timeout = 10,
    wComTransport_Event_Cancelled = 11,
    wComTransport_Event_Finished = 12,
};

inline constexpr uint32_t wComTransport_QueueLimit = 256;
inline constexpr int wComTransport_DefaultMaxSize = 500;
inline constexpr uint64_t wComTransport_MinTimeoutMS = 100;
inline constexpr uint64_t wComTransport_AckTimeoutMS = 1000;
// A message created but never submitted is finished after this long, so that a forgotten one
// cannot hold a place in the queue for ever.
inline constexpr uint64_t wComTransport_UnsentLifetimeMS = 60000;

struct wComDevice;

struct wComTransport {
    wComFuncOut m_FuncOut;      // raw next / received for owners without devices
    wComFuncLower m_FuncLower;  // the network layer below (wComNetwork_GetMaxSize); 500 without one
    LinkedList m_Queue;         // the outgoing ComMessage records, owned here
    uint32_t m_QueueLimit;
    uint16_t m_MessageID;       // next message ID; starts at a random value
    ComValue m_SegmentID;       // UI16, counted up before each use
    LinkedList m_Devices;       // device endpoints hosted on this transport (not owned)
    LinkedListNode* m_DeviceCursor;
    double m_UTC;               // the last "UTC" time message received
};
static_assert(std::is_trivially_copyable_v<wComTransport>);

// 0. Prints "wComTransport_Initialize: %p".
int wComTransport_Initialize(wComTransport* transport);
// 0; -1 no memory; -2 initialisation failed.
[[nodiscard]] int wComTransport_InitializePtr(wComTransport** out);
int wComTransport_GetMaxSize(void* transport, ComMessage* message);
uint16_t wComTransport_GetNextMessageID(wComTransport* transport);
void wComTransport_GetNextSegmentID(wComTransport* transport, ComValue* out);
// A new message in the queue (state 0) with the next message ID. A body size of 0 or less gives a
// growable body. 0; 1 queue full; -1 allocation failed; -2 the queue refused it.
[[nodiscard]] int wComTransport_CreateMessage(wComTransport* transport, uint32_t type, int bodySize,
                                              ComMessage** out);
// A new queued message with the source's type, header and body. 0 or -1.
[[nodiscard]] int wComTransport_CopyMessage(wComTransport* transport, const ComMessage* source, ComMessage** out);
// The answer to a request of type 2, 8 or 11 (type 3, 9 or 12), with the request's identifying
// fields and source and destination swapped, ack flag 0, state 0.
// 0; -2 not a request; 1 queue full; -1 allocation failed; -3 the queue refused it.
[[nodiscard]] int wComTransport_CreateReponseMessage(wComTransport* transport, int bodySize, const ComMessage* request,
                                                     ComMessage** out);
// Submits a message in state 0: sent once, or `retries` times (2 or more) spread over the time-out.
// 0; 1 when it was submitted already.
int wComTransport_SendMessage(wComTransport* transport, ComMessage* message, uint64_t timeoutMS, int retries);
// The queued request a reply answers: 0 found; 1 none.
int wComTransport_GetRequestMessage(wComTransport* transport, const ComMessage* reply, ComMessage** request);
// The network layer's next callback: 1 when `out` holds the next message to send.
int wComTransport_NextMessage(void* transport, ComMessage* out, uint64_t now);
// The network layer's received callback: 1 handled; 0 no matching request, or it was finished;
// -3 nobody handled it.
int wComTransport_MessageReceived(void* transport, ComMessage* message, uint64_t now);
// Finishes a message (typically one created but not sent); the next work pass frees it.
void wComTransport_DestroyMessage(wComTransport* transport, ComMessage* message);
// Clears the callbacks registered with this user data in every queued message.
void wComTransport_RemoveCallbacks(wComTransport* transport, void* user);
// Devices first (one marked device is cleaned up, removed and freed per pass), after the queue.
void wComTransport_Work(wComTransport* transport, uint64_t now);
// A new device on this transport (wComDevice_Initialize), appended to the device list. Prints
// "wComTransport_CreateDevice: %p > %p". 0; -1 no memory or the device could not be initialised;
// -2 the list refused it.
[[nodiscard]] int wComTransport_CreateDevice(wComTransport* transport, const ComValue* deviceID,
                                             const ComValue* networkID, wComDevice** out);
// 0 when a device with both IDs equal (NULL counts as NONE) exists, else 1.
int wComTransport_GetDevice(wComTransport* transport, const ComValue* deviceID, const ComValue* networkID,
                            wComDevice** out);
// Prints "wComTransport_RemoveDevice: %p > %p", marks the device for disposal and clears the
// caller's pointer; the next work pass cleans it up and frees it.
void wComTransport_RemoveDevice(wComTransport* transport, wComDevice** device);
// Prints "wComTransport_Dispose: %p"; cleans up and frees every device, then every queued
// message gets event 12 and is freed.
void wComTransport_Dispose(wComTransport* transport);
void wComTransport_DisposePtr(wComTransport** transport);
