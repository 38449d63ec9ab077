#pragma once
// UDPMulticast: rOzo link frames, one per datagram, between controllers on a local network through
// one IPv4 multicast group. The input socket is bound to any address on the port (SO_REUSEADDR,
// so several programs may listen) and joins the group on any interface; the output socket sends
// to the group and port. After a socket failure both are reopened 4 s later. See UDPLink.h.
#include <cstdint>
#include <type_traits>

#include "network/stream/UDPLink.h"

struct UDPMulticast : UDPLink {};
static_assert(std::is_trivially_copyable_v<UDPMulticast>);

// group: the multicast group as IPv4 text (inet_aton). 0; -1 the text is no IPv4 address (nothing
// kept); -2 no memory for the text; -3 no task. Prints "UDPMulticast_Initialize(%s:%u);".
[[nodiscard]] int UDPMulticast_Initialize(UDPMulticast* link, const char* address, uint16_t port);
// 0; -1 no memory; -2 UDPMulticast_Initialize failed (printed).
[[nodiscard]] int UDPMulticast_InitializePtr(const char* address, uint16_t port, UDPMulticast** out);
// The largest payload the layer above may use: the lower block's answer, else 200. Takes the
// link as user data, so that it fits a network layer's lower block.
int UDPMulticast_GetMaxSize(void* link, ComMessage* message);
// Hands one payload up as a received message (a negative answer of the layer above is printed).
void UDPMulticast_HandlePacket(UDPMulticast* link, const uint8_t* payload, uint32_t length, uint64_t now);
// The checks of one datagram of n bytes (bytes holds at least min(n, 507) of them) and, when it
// is a whole data frame, its payload handed up: a UDPLink_Datagram_* result.
int UDPMulticast_ReceiveDatagram(UDPMulticast* link, const uint8_t* bytes, uint32_t n, uint64_t now);
// One state step.
void UDPMulticast_Work(UDPMulticast* link, uint64_t now);
// The link's own task.
void UDPMulticast_WorkTask(StateMachineWorker* task, uint64_t now);
// Closes both sockets, deletes the task, releases the text. Safe to call twice.
void UDPMulticast_Dispose(UDPMulticast* link);
void UDPMulticast_DisposePtr(UDPMulticast** link);
