#pragma once
// Z2EZ_Connections: the bindings of one Z2EZ point to points elsewhere, named by their ids.
//
// An output point's connection carries its value to the target: directly when the target is a
// point of this controller (attached through the device table), else as "Events" requests on
// the device's point session to the controller that answered a "Search" for it. An input point's
// connections record the sources that feed it; one made by an incoming event is dynamic and
// goes when its source falls silent. Every list also announces its point's value in a periodic
// "Events" broadcast, paced by the device.
//
// Mode 0 binds the point to the target: while the connection has not timed out the point takes
// no remote writes, and it takes events from no other source. Mode 1 shares the point.
//
// Messages (first u8 version 1; ComValue fields in their Buffer form), on the point session with
// time-out 1000 ms and one try:
//   "Search"            type 8, no destination: ComValue target id
//   "Events" request    type 8 to the remote address: ComValue target id, ComValue own id,
//                       u8 events, u8 mode, ComValue own value
//   "Events" broadcast  type 5, no destination: ComValue own id, u8 events (4 when none),
//                       ComValue own value
//
// Lifetimes: a list or a connection whose request is still outstanding is released when that
// request ends (its end event), never while the transport may still call back.
#include <cstdint>
#include <type_traits>

#include "core/types/ComValue.h"
#include "core/util/LinkedList.h"

struct json_t;
struct ComMessage;
struct Z2EZ;
struct Z2EZDevice_Item;

inline constexpr uint64_t Z2EZ_Connection_TimeoutLocalMS = 180000;
inline constexpr uint64_t Z2EZ_Connection_TimeoutRemoteMS = 3600000;
inline constexpr uint64_t Z2EZ_Connection_MinGapMS = 500;
inline constexpr uint64_t Z2EZ_Connection_IdleMS = 60000;
inline constexpr uint64_t Z2EZ_Connection_SearchMS = 1000;
inline constexpr int Z2EZ_Connection_FastDeliveries = 10;
inline constexpr uint64_t Z2EZ_Connection_MessageTimeoutMS = 1000;
inline constexpr uint64_t Z2EZ_Connections_EventsGapMS = 240000;
inline constexpr uint64_t Z2EZ_Connections_EventsGapFastMS = 500;
inline constexpr uint64_t Z2EZ_Connections_IdleGapMS = 1200000;
inline constexpr uint64_t Z2EZ_Connections_IdleGapFastMS = 60000;

struct Z2EZ_Connections;

struct Z2EZ_Connection {
    uint8_t m_TimedOut;
    uint8_t m_Dynamic;         // made by an incoming event, not from the stored list
    uint8_t m_Sending;         // a "Search" or "Events" request is outstanding
    uint8_t m_Marked;          // while a new list is applied
    uint8_t m_Cleared;         // dropped (dynamic) or reset (static) at its next work
    uint8_t m_ReleasePending;  // released when the outstanding request ends
    int m_Count;               // deliveries since the last attach, time-out or reset
    Z2EZ_Connections* m_List;
    ComValue m_TargetID;
    int m_Mode;
    uint8_t m_PendingEvents;
    Z2EZDevice_Item* m_LocalTarget;  // the target's device table entry when it is local
    ComValue m_RemoteAddress;        // NONE while unknown
    uint64_t m_LastSend;             // while searching: the time of the next search
    uint64_t m_Deadline;             // 0 = not set
};
static_assert(std::is_trivially_copyable_v<Z2EZ_Connection>);

struct Z2EZ_Connections {
    uint8_t m_Sending;          // the list's "Events" broadcast is outstanding
    uint8_t m_Finished;         // that broadcast ended, until the next transmit step reports it
    uint8_t m_ReleasePending;   // released while sending
    uint8_t m_Allocated;        // made by Z2EZ_Connections_InitializePtr
    Z2EZ* m_Point;
    LinkedList m_Connections;   // Z2EZ_Connection*, owned, in creation order
    uint8_t m_PendingEvents;
    uint64_t m_LastBroadcast;   // 0 = never
};
static_assert(std::is_trivially_copyable_v<Z2EZ_Connections>);

// 0; -1 no memory; -2 initialisation failed ("Z2EZ_Connections_Initialize: %i\r\n").
[[nodiscard]] int Z2EZ_Connections_InitializePtr(Z2EZ* point, Z2EZ_Connections** out);
int Z2EZ_Connections_Initialize(Z2EZ_Connections* list, Z2EZ* point);
// Releases every connection and the list; while the broadcast is outstanding the release waits
// for its end.
void Z2EZ_Connections_Dispose(Z2EZ_Connections* list);
void Z2EZ_Connections_DisposePtr(Z2EZ_Connections** list);
// 0 with the first connection to that target; 1 none.
int Z2EZ_Connections_Get(Z2EZ_Connections* list, const ComValue* targetID, Z2EZ_Connection** out);
// 1 with the existing connection to that target; 0 with a new one appended; -1 creation failed.
int Z2EZ_Connections_Add(Z2EZ_Connections* list, const ComValue* targetID, int mode, int dynamic,
                         Z2EZ_Connection** out);
// Unlists the connection (the caller releases it).
void Z2EZ_Connections_Remove(Z2EZ_Connections* list, Z2EZ_Connection* connection);
// Applies a list of {"id", "mode"} objects. 0.
int Z2EZ_Connections_SetList(Z2EZ_Connections* list, json_t* array, int fromFile);
// [{"id", "mode", "dynamic"}] as a new reference, or null for an empty list.
json_t* Z2EZ_Connections_GetList(Z2EZ_Connections* list);
// 0 delivered; 1 refused (collision, "foundOtherWithStatic = True\r\n"); -1 no connection could be
// made; -2 the connection refused.
int Z2EZ_Connections_RemoteEvents(Z2EZ_Connections* list, const ComValue* sourceID, uint8_t events, int mode,
                                  const ComValue* sourceValue, uint64_t now);
void Z2EZ_Connections_SetEvent(Z2EZ_Connections* list, uint8_t bits);
// 0 when some connection is neither timed out nor mode 1, else 1.
int Z2EZ_Connections_GetWritable(Z2EZ_Connections* list);
void Z2EZ_Connections_ClearDynamicConnections(Z2EZ_Connections* list);
// Works every connection; 2 when one sent a request in this pass, else 0.
int Z2EZ_Connections_Work(Z2EZ_Connections* list, uint64_t now);
// 2 still sending; 3 a broadcast ended since the last step; 0 nothing sent; 1 a broadcast sent.
int Z2EZ_Connections_Transmit(Z2EZ_Connections* list, int allowed, uint64_t t);
int Z2EZ_Connections_BroadcastCallback(void* list, int event, ComMessage* request, ComMessage* answer, uint64_t now);

// 0; -1 no memory; -2 ("Z2EZ_Connection_Initialize: %i\r\n").
[[nodiscard]] int Z2EZ_Connection_InitializePtr(Z2EZ_Connections* list, const ComValue* targetID, int mode,
                                                int dynamic, Z2EZ_Connection** out);
int Z2EZ_Connection_Initialize(Z2EZ_Connection* connection, Z2EZ_Connections* list, const ComValue* targetID,
                               int mode, int dynamic);
// Releases the connection; with its request outstanding the release waits for the request's end.
void Z2EZ_Connection_Dispose(Z2EZ_Connection* connection);
void Z2EZ_Connection_DisposePtr(Z2EZ_Connection** connection);
void Z2EZ_Connection_Clear(Z2EZ_Connection* connection);
void Z2EZ_Connection_SetEvent(Z2EZ_Connection* connection, uint8_t bits);
// 1 when timed out or mode 1.
int Z2EZ_Connection_GetWritable(const Z2EZ_Connection* connection);
// 0: the deadline moves forward, the mode is taken, and with bit 2 or 4 the source value becomes
// the point's value.
int Z2EZ_Connection_RemoteEvents(Z2EZ_Connection* connection, const ComValue* sourceID, uint8_t events, int mode,
                                 const ComValue* sourceValue, uint64_t now);
// 0; 2 a request was sent; 4 remove and release me.
int Z2EZ_Connection_Work(Z2EZ_Connection* connection, uint64_t now);
int Z2EZ_Connection_EventsCallback(void* connection, int event, ComMessage* request, ComMessage* answer,
                                   uint64_t now);
int Z2EZ_Connection_BroadcastCallback(void* connection, int event, ComMessage* request, ComMessage* answer,
                                      uint64_t now);
