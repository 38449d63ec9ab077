#pragma once
// UDPBroadcast: rOzo link frames, one per datagram, between controllers on a local network by
// IPv4 broadcast to 255.255.255.255 on the port. The input socket is bound to 255.255.255.255 on
// the port (SO_BROADCAST); the link receives its own datagrams as well, which the transport above
// drops by their source. After a socket failure both sockets are reopened 1 s later. See UDPLink.h.
#include <cstdint>
#include <type_traits>

#include "network/stream/UDPLink.h"

struct UDPBroadcast : UDPLink {};
static_assert(std::is_trivially_copyable_v<UDPBroadcast>);

// text: shown in the log only (the link always uses 255.255.255.255). 0; -2 no memory for the
// text; -3 no task. Prints "UDPBroadcast_Initialize(%s:%u);".
[[nodiscard]] int UDPBroadcast_Initialize(UDPBroadcast* link, const char* address, uint16_t port);
// 0; -1 no memory; -2 UDPBroadcast_Initialize failed (printed).
[[nodiscard]] int UDPBroadcast_InitializePtr(const char* address, uint16_t port, UDPBroadcast** out);
// The largest payload the layer above may use: the lower block's answer, else 200. Takes the
// link as user data, so that it fits a network layer's lower block.
int UDPBroadcast_GetMaxSize(void* link, ComMessage* message);
// Hands one payload up as a received message (a negative answer of the layer above is printed).
void UDPBroadcast_HandlePacket(UDPBroadcast* link, const uint8_t* payload, uint32_t length, uint64_t now);
// The checks of one datagram of n bytes (bytes holds at least min(n, 507) of them) and, when it
// is a whole data frame, its payload handed up: a UDPLink_Datagram_* result.
int UDPBroadcast_ReceiveDatagram(UDPBroadcast* link, const uint8_t* bytes, uint32_t n, uint64_t now);
// One state step.
void UDPBroadcast_Work(UDPBroadcast* link, uint64_t now);
// The link's own task.
void UDPBroadcast_WorkTask(StateMachineWorker* task, uint64_t now);
// Closes both sockets, deletes the task, releases the text. Safe to call twice.
void UDPBroadcast_Dispose(UDPBroadcast* link);
void UDPBroadcast_DisposePtr(UDPBroadcast** link);
