/*
 * Listens on an IPv4 port and passes incoming connections to a callback. The order is initialize,
 * optionally set the bind address, listen, then call TCPServer_Work regularly from the owner's
 * loop. The descriptor doubles as the open/closed mark: once it is -1, listening fails and work
 * finds nothing until the server is initialized again.
 */
#include "network/stream/TCPServer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/WAllocator.h"

int TCPServer_Initialize(TCPServer* server, int reuse, void* context) {
    std::memset(server, 0, sizeof(*server));
    // The memset left 0 here, which is a valid descriptor number and would later be closed by
    // mistake.
    server->fd = -1;
    server->context = context;
    server->bound.sin_family = AF_INET;
    server->bound.sin_addr.s_addr = htonl(INADDR_ANY);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (reuse == 1) {
        int one = 1;
        (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    }
    // A waiting connection can vanish between the poll and the accept in TCPServer_Work; a
    // blocking accept would then stall the owner's loop.
    if (Socket_SetNonBlocking(fd) != 0) {
        ::close(fd);
        return -1;
    }
    server->fd = fd;
    return 0;
}

int TCPServer_InitializePtr(int reuse, void* context, TCPServer** out) {
    *out = nullptr;
    auto* s = static_cast<TCPServer*>(WAllocator_Calloc(1, sizeof(TCPServer)));
    if (!s) return -1;
    int r = TCPServer_Initialize(s, reuse, context);
    if (r != 0) {
        std::printf("TCPServer_Initialize: %i\r\n", r);
        WAllocator_Free(s);
        return -2;
    }
    *out = s;
    return 0;
}

int TCPServer_SetBindAddress(TCPServer* server, const char* address) {
    in_addr a{};
    // Parsed into a local first, so bad text leaves the earlier address in place.
    if (!address || inet_pton(AF_INET, address, &a) != 1) return -1;
    server->bound.sin_addr = a;
    return 0;
}

int TCPServer_Listen(TCPServer* server, uint16_t port, TCPServer_AcceptCallback callback) {
    std::printf("TCPServer_Listen(%u);\r\n", port);
    server->port = port;
    // Network byte order: port 8080 (0x1F90) is stored as the bytes 1F 90.
    server->bound.sin_port = htons(port);
    // A closed server takes the same path as a failed bind and also answers -1.
    if (server->fd < 0 ||
        ::bind(server->fd, reinterpret_cast<const sockaddr*>(&server->bound), sizeof(server->bound)) != 0) {
        TCPServer_Disconnect(server);
        return -1;
    }
    if (::listen(server->fd, 128) != 0) {
        TCPServer_Disconnect(server);
        return -2;
    }
    server->callback = callback;
    return 0;
}

int TCPServer_Work(TCPServer* server) {
    if (server->fd < 0) return 0;
    // Asked on every turn of its owner, and almost always nobody is waiting: accept() would have
    // the kernel make and free a socket each time only to answer "try again", a look does not.
    pollfd waiting{server->fd, POLLIN, 0};
    // The zero time-out makes poll return at once.
    if (::poll(&waiting, 1, 0) <= 0 || !(waiting.revents & POLLIN)) return 0;
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    int fd = ::accept(server->fd, reinterpret_cast<sockaddr*>(&peer), &len);
    if (fd < 0) return 0;
    std::printf("newFd: %i\r\n", fd);
    Socket* socket = nullptr;
    // Address and port are 0 because the connected descriptor is passed in; the peer's address is
    // filled in below.
    int r = Socket_InitializePtr(SOCK_STREAM, IPPROTO_TCP, 0, 0, &fd, &socket);
    if (r != 0) {
        std::printf("Socket_InitializePtr: %i\r\n", r);
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        // Still 1, since a connection was taken off the queue even though it was dropped.
        return 1;
    }
    (void)Socket_SetNonBlocking(fd);
    socket->address = peer;
    socket->state = Socket_State_Connected;
    // Without a callback nobody could own the socket, so it is disposed as if refused. After an
    // answer of 0 it belongs to the owner and is not touched here again.
    if (!server->callback || server->callback(socket, server->context) != 0) Socket_DisposePtr(&socket);
    return 1;
}

int TCPServer_Disconnect(TCPServer* server) {
    if (server->fd >= 0) ::close(server->fd);
    // Marks the server closed, so a second disconnect does not close a descriptor number that may
    // since have been reused.
    server->fd = -1;
    return -1;
}

void TCPServer_Dispose(TCPServer* server) {
    if (server) TCPServer_Disconnect(server);
}

void TCPServer_DisposePtr(TCPServer** server) {
    if (!server || !*server) return;
    TCPServer_Disconnect(*server);
    WAllocator_Free(*server);
    *server = nullptr;
}
