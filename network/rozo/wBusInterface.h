#pragma once
// wBusInterface: one named door of an in-process message bus (wBus). A message that enters the
// bus through one interface is offered to every other interface of the bus. An interface either
// hands what it is offered straight to the layer behind it (its push callback; the bus's own
// interface "BUS" pushes into the bus transport) or keeps copies in its queue until the layer
// below takes them (wBusInterface_NextMessage; the central-server connection's "Cloud"). An
// interface with a pull callback is asked for one message per bus work pass, which then enters
// the bus stamped with the interface's sequence counter.
//
// The queue holds at most m_QueueLimit copies; when it is full the oldest copy is dropped (and
// said so) to make room, so that a stalled connection loses the least possible and the newest
// messages still go out. A copy that cannot be allocated is reported and answered as a failure.
//
// Lifetimes: interfaces are made and freed by their bus (wBus_CreateInterface,
// wBus_DestroyInterface); the queued copies and the routes belong to the interface.
#include <cstdint>
#include <type_traits>

#include "core/types/ComMessage.h"
#include "core/types/ComValue.h"
#include "core/util/LinkedList.h"
#include "core/util/wQueue.h"
#include "network/rozo/wComLayer.h"

struct wBus;

inline constexpr int wBusInterface_QueueLimit = 512;
inline constexpr int wBusInterface_DefaultMaxSize = 500;
// A message that has passed this many network layers is not let in again.
inline constexpr uint8_t wBusInterface_MaxHops = 4;
inline constexpr char wBusInterface_DefaultName[] = "interface";

// What an interface learned about reaching (network, source).
struct wBusRoute {
    ComValue network;
    ComValue source;
    uint8_t hops;
    uint64_t sequence;
    uint64_t timestamp;  // the message's
};
static_assert(std::is_trivially_copyable_v<wBusRoute>);

struct wBusInterface {
    wBus* m_Bus;
    uint8_t m_NoRoute;      // 1: never chosen by route look-up ("BUS")
    ComValue m_NetworkID;   // NONE at start; nothing in the bus reads it
    char* m_Name;           // own copy
    int m_QueueLimit;
    uint8_t m_Enabled;
    // next = pull(user, message, now) > 0 when it produced one; received = push(user, message, now).
    wComFuncOut m_FuncOut;
    wComFuncLower m_FuncLower;  // the layer below's get-max-size; 500 without one
    Queue m_Queue;              // ComMessage* copies, owned
    ComMessage m_Scratch;       // growable body: what a pull produces
    LinkedList m_Routes;        // wBusRoute*, owned
    ComValue m_Sequence;        // UI64, stamped on pulled messages
};
static_assert(std::is_trivially_copyable_v<wBusInterface>);

// Fields as above (name "interface" when none is given). Prints "wBusInterface \"%s\" created on
// bus". 0; -1 no memory for the name or the scratch message (nothing is kept).
int wBusInterface_Initialize(wBusInterface* interface, wBus* bus, const char* name, uint8_t noRoute);
// 0; -1 no memory; -2 initialisation failed (prints "wBusInterface_Initialize(%s): %i").
[[nodiscard]] int wBusInterface_InitializePtr(wBus* bus, const char* name, uint8_t noRoute, wBusInterface** out);
// 1.
int wBusInterface_Enable(wBusInterface* interface);
// A disabled interface takes nothing in and gives nothing out.
void wBusInterface_Disable(wBusInterface* interface);
void wBusInterface_SetNetworkID(wBusInterface* interface, const ComValue* networkID);
// The lower block's answer, else 500. Takes the interface as user data.
int wBusInterface_GetMaxSize(void* interface, ComMessage* message);
// The "received" callback of the layer below: the message enters the bus through this interface.
// What the bus answers; 0 when disabled or dropped for its hops.
int wBusInterface_MessageReceived(void* interface, ComMessage* message, uint64_t now);
// The "next" callback of the layer below: 1 with the oldest queued copy moved into `message`
// (header and body), else 0 (also when disabled).
int wBusInterface_NextMessage(void* interface, ComMessage* message, uint64_t now);
// One pull from the push/pull layer behind the interface, once per bus work pass.
void wBusInterface_Work(wBusInterface* interface, uint64_t now);
// Offers a message (its body from the read position on): the push callback's answer; or 1 a copy
// was queued; 0 disabled, out of memory or the queue refused it.
int wBusInterface_QueueMessage(wBusInterface* interface, ComMessage* message, uint64_t now);
// Frees every queued copy.
void wBusInterface_ClearQueue(wBusInterface* interface);
// 0 with the first route whose network and source equal the given ones, else 1.
int wBusInterface_GetRoute(wBusInterface* interface, const ComValue* network, const ComValue* destination,
                           wBusRoute** out);
// Learns the route to the message's (network, source): -1 without network or source; -2 no
// memory; 0 a new route; 2 the message is older than the route; 1 otherwise (a smaller hop count
// replaces hops, sequence and time stamp).
int wBusInterface_SetRoute(wBusInterface* interface, const ComMessage* message, wBusRoute** out);
void wBusInterface_RemoveRoute(wBusInterface* interface, wBusRoute* route);
// Releases the queue, the routes, the scratch message and the name; clears the callback blocks and
// the bus pointer. Safe to call twice.
void wBusInterface_Dispose(wBusInterface* interface);
void wBusInterface_DisposePtr(wBusInterface** interface);
