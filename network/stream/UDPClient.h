#pragma once
// A UDP "connection" to a host name and port, with the operations of the TCP client: the name
// goes through the DNS client and connecting never waits (pending while the name is resolved).
// One read or write moves one datagram. A datagram is taken only from the address and port the
// client is connected to; anything else that reaches the socket is dropped unread.
#include <cstdint>
#include <type_traits>

#include "core/util/wString.h"
#include "network/stream/Socket.h"
#include "network/stream/StreamClientInterface.h"

inline constexpr int UDPClient_State_New = 0;
inline constexpr int UDPClient_State_Connected = 2;
inline constexpr int UDPClient_State_Disconnected = 3;

struct UDPClient {
    wString host;
    int port;
    int state;
    Socket* socket;
};
static_assert(std::is_trivially_copyable_v<UDPClient>);

// 0; -1 when the host text cannot be made.
[[nodiscard]] int UDPClient_Initialize(UDPClient* client, const char* host, int port);
// 0; -1 no memory; -2 UDPClient_Initialize failed (printed).
[[nodiscard]] int UDPClient_InitializePtr(const char* host, int port, UDPClient** out);
// StreamClient_Ready (socket open, or connected already), StreamClient_Pending (name still being
// resolved) or StreamClient_Failed (name not resolved, bad port, no socket).
int UDPClient_Connect(UDPClient* client, uint64_t now);
// One datagram into buffer (cut to `length`): its size; 0 nothing now (also for an empty
// datagram and for one from another sender); Socket_Error without socket or on a socket error
// (such as the peer's port being closed).
int UDPClient_Read(UDPClient* client, uint8_t* buffer, uint32_t length);
// One datagram: bytes sent; 0 would block; Socket_Error without socket or on an error.
int UDPClient_Write(UDPClient* client, const uint8_t* bytes, uint32_t length);
// Closes the socket; state disconnected. Answers 1.
int UDPClient_Disconnect(UDPClient* client);
void UDPClient_Dispose(UDPClient* client);
void UDPClient_DisposePtr(UDPClient** client);
