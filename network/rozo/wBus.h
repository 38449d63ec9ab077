#pragma once
// wBus: the in-process router of rOzo messages. A bus has named interfaces (wBusInterface); a
// message that enters through one of them is offered to every other one (flooding). Every bus
// owns a wComTransport behind its own interface "BUS": the devices hosted there (the cloud
// networks' devices, a logic program's window block) receive what enters the bus from outside
// and send through it. The central-server client adds the interface "Cloud", whose other side
// is the network layer of the TCP connection to the central server.
//
//   central server -> link -> network layer -> "Cloud" -> bus -> "BUS" -> transport -> devices
//   devices -> transport -> "BUS" (one message per bus work pass) -> bus -> "Cloud" queue -> TCP
//
// A message with neither network nor destination is not routed anywhere. A message that has
// passed four network layers is not let in (wBusInterface_MessageReceived).
//
// Lifetimes: the bus makes and frees its interfaces; the owner of an interface other than "BUS"
// destroys it with wBus_DestroyInterface before the bus goes (any left are freed with the bus).
#include <cstdint>
#include <type_traits>

#include "core/types/ComValue.h"
#include "core/util/LinkedList.h"
#include "network/rozo/wBusInterface.h"
#include "network/rozo/wComTransport.h"

inline constexpr char wBus_DefaultName[] = "MainBus";
inline constexpr char wBus_OwnInterfaceName[] = "BUS";
inline constexpr int wBus_DefaultMaxSize = 500;

struct wBus {
    ComValue m_Name;           // STRING
    LinkedList m_Interfaces;   // wBusInterface*, made and freed by the bus
    uint32_t m_Reserved[5];    // cleared
    wBusInterface* m_Interface;  // its own interface "BUS" (also listed)
    wComTransport m_Transport;
};
static_assert(std::is_trivially_copyable_v<wBus>);

// Name "MainBus" when none is given. 0; -1 the "BUS" interface failed; -2 the transport failed.
int wBus_Initialize(wBus* bus, const char* name);
// 0; -1 no memory; -2 initialisation failed (prints "wBus_Initialize(): %i").
[[nodiscard]] int wBus_InitializePtr(const char* name, wBus** out);
// A new interface appended to the list. 0; -1 it could not be made; -2 the list refused it.
[[nodiscard]] int wBus_CreateInterface(wBus* bus, const char* name, uint8_t noRoute, wBusInterface** out);
// Takes it out of the list, disposes and frees it, clears the pointer.
void wBus_DestroyInterface(wBus* bus, wBusInterface** interface);
// The smallest of 500 and every interface's wBusInterface_GetMaxSize. The bus transport's lower
// block (the bus as user data).
int wBus_GetMaxSize(void* bus, ComMessage* message);
// 0 when the message has neither network nor destination (dropped); else 1 after offering it to
// every interface but `from`, each from the same body position.
int wBus_MessageReceived(wBus* bus, wBusInterface* from, ComMessage* message, uint64_t now);
// 0: the bus itself produces nothing.
int wBus_NextMessage();
// The transport's pass, then every interface's in list order.
void wBus_Work(wBus* bus, uint64_t now);
// 0 with the interface (no-route flag clear) whose route to the message's (network, destination)
// has the fewest hops, ties to the earliest route time stamp; 1 when none has a route.
int wBus_GetBestInterface(wBus* bus, const ComMessage* message, wBusInterface** out);
// Prints "wBus_Dispose: %p"; destroys "BUS" and every interface still listed, disposes the
// transport. Safe to call twice.
void wBus_Dispose(wBus* bus);
void wBus_DisposePtr(wBus** bus);
