#pragma once
// A listening TCP socket that hands each accepted connection, as a non-blocking Socket, to its
// owner. TCPServer_Work accepts at most one connection per call.
#include <netinet/in.h>

#include <cstdint>
#include <type_traits>

#include "network/stream/Socket.h"

// Answer non-zero to have the socket closed and freed; 0 hands it over to the owner.
typedef int (*TCPServer_AcceptCallback)(Socket* socket, void* context);

struct TCPServer {
    uint16_t port;
    int fd;                   // listening descriptor; -1 closed
    sockaddr_in bound;        // the address and port listened on (any address unless set)
    TCPServer_AcceptCallback callback;
    void* context;
};
static_assert(std::is_trivially_copyable_v<TCPServer>);

// An AF_INET stream socket, non-blocking, with SO_REUSEADDR when reuse is 1. 0; -1 no socket.
[[nodiscard]] int TCPServer_Initialize(TCPServer* server, int reuse, void* context);
// 0; -1 no memory; -2 TCPServer_Initialize failed (printed).
[[nodiscard]] int TCPServer_InitializePtr(int reuse, void* context, TCPServer** out);
// The IPv4 address (dotted text) the next TCPServer_Listen binds to; an installation that
// should not listen on every interface sets it. 0; -1 not an IPv4 address (nothing changed).
int TCPServer_SetBindAddress(TCPServer* server, const char* address);
// 0; -1 bind failed; -2 listen failed (the descriptor is closed on failure).
int TCPServer_Listen(TCPServer* server, uint16_t port, TCPServer_AcceptCallback callback);
// Accepts at most one waiting connection: 1 one was accepted (and handed on or refused), 0 none.
int TCPServer_Work(TCPServer* server);
// Closes the listening descriptor. Answers -1.
int TCPServer_Disconnect(TCPServer* server);
void TCPServer_Dispose(TCPServer* server);
void TCPServer_DisposePtr(TCPServer** server);
