#pragma once
// One non-blocking IPv4 socket. Nothing here waits: a connect is started and left to finish in
// the background, reads and writes answer at once.
//
// Read and write results: bytes moved; 0 nothing now (would block); Socket_Error when the socket
// is closed or failed; Socket_PeerClosed (reads only) when the peer ended the connection, which
// an owner must tell apart from "no data yet".
#include <netinet/in.h>

#include <cstdint>
#include <type_traits>

inline constexpr int Socket_Error = -1;
inline constexpr int Socket_PeerClosed = -2;

// Socket states.
inline constexpr int Socket_State_Closed = 0;      // closed or new
inline constexpr int Socket_State_Connecting = 1;  // connect started
inline constexpr int Socket_State_Connected = 2;   // connected or in use
inline constexpr int Socket_State_Failed = -1;

struct Socket {
    int fd;  // -1 when closed
    int state;
    sockaddr_in address;  // family, port and address in network order
};
static_assert(std::is_trivially_copyable_v<Socket>);
static_assert(sizeof(sockaddr_in) == 16);

// With `existing` (a descriptor the caller hands over): wraps it, state connected. Otherwise opens
// an AF_INET socket of the type and protocol, non-blocking, and starts connecting it to
// address:port (address in host order) without waiting; state connecting. 0; -1 no socket.
[[nodiscard]] int Socket_Initialize(Socket* socket, int type, int protocol, uint32_t address, uint16_t port,
                                    const int* existing);
// 0; -1 no memory; -2 Socket_Initialize failed (printed).
[[nodiscard]] int Socket_InitializePtr(int type, int protocol, uint32_t address, uint16_t port, const int* existing,
                                       Socket** out);
int Socket_Read(Socket* socket, void* buffer, uint32_t size);
int Socket_Write(Socket* socket, const void* data, uint32_t length);
// The error a started connect ended with (SO_ERROR): 0 none (yet), else the errno value; -1 when
// the socket is closed or the query fails.
int Socket_GetPendingError(const Socket* socket);
// Closes the descriptor; state closed. Answers 1.
int Socket_Disconnect(Socket* socket);
void Socket_Dispose(Socket* socket);
void Socket_DisposePtr(Socket** socket);
// Adds O_NONBLOCK. 0, or -1 when fcntl refuses.
int Socket_SetNonBlocking(int fd);
