#pragma once
// A TCP stream to a host name and port. The name goes through the DNS client; connecting never
// waits: TCPClient_Connect answers "pending" while the name is being resolved and "ready" once
// the connect has been started. A refused or broken connection shows as a negative read or
// write result; a peer that closed shows as Socket_PeerClosed on read.
#include <cstdint>
#include <type_traits>

#include "core/util/wString.h"
#include "network/stream/Socket.h"
#include "network/stream/StreamClientInterface.h"

inline constexpr int TCPClient_State_New = 0;
inline constexpr int TCPClient_State_Connected = 2;
inline constexpr int TCPClient_State_Disconnected = 3;

struct TCPClient {
    wString host;
    int port;
    int state;
    Socket* socket;
};
static_assert(std::is_trivially_copyable_v<TCPClient>);

// 0; -1 when the host text cannot be made.
[[nodiscard]] int TCPClient_Initialize(TCPClient* client, const char* host, int port);
// 0; -1 no memory; -2 TCPClient_Initialize failed (printed).
[[nodiscard]] int TCPClient_InitializePtr(const char* host, int port, TCPClient** out);
// StreamClient_Ready (connect started, or connected already), StreamClient_Pending (name still
// being resolved) or StreamClient_Failed.
int TCPClient_Connect(TCPClient* client, uint64_t now);
int TCPClient_Read(TCPClient* client, uint8_t* buffer, uint32_t length);
int TCPClient_Write(TCPClient* client, const uint8_t* bytes, uint32_t length);
// Closes the socket; state disconnected; the next connect opens a new one. Answers 1.
int TCPClient_Disconnect(TCPClient* client);
void TCPClient_Dispose(TCPClient* client);
void TCPClient_DisposePtr(TCPClient** client);

// The stream operations over a TCPClient context.
int TCPClient_Interface_Connect(void* context, uint64_t now);
int TCPClient_Interface_Read(void* context, uint8_t* buffer, uint32_t length);
int TCPClient_Interface_Write(void* context, const uint8_t* bytes, uint32_t length);
int TCPClient_Interface_Disconnect(void* context);
void TCPClient_Interface_DisposePtr(void** context);
// The interface record for the client.
StreamClientInterface TCPClient_GetInterface(TCPClient* client);
