/*
 * Wraps a TCP/IP descriptor so that its owner can poll it without waiting. Socket_Initialize
 * starts a connect or takes over a descriptor, and Socket_Read and Socket_Write then map the
 * system's answers to a byte count, 0 for "try again" or a negative code. The state turns to
 * connected when the first bytes arrive and to failed on a hard error, but the descriptor stays
 * open until Socket_Disconnect.
 */
#include "network/stream/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/WAllocator.h"

int Socket_SetNonBlocking(int fd) {
    // The present flags are read first because F_SETFL replaces the whole set.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return -1;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}

int Socket_Initialize(Socket* socket, int type, int protocol, uint32_t address, uint16_t port, const int* existing) {
    std::memset(socket, 0, sizeof(*socket));
    // Zero is a valid descriptor, so the cleared struct needs -1 to count as closed if a later
    // step fails.
    socket->fd = -1;
    socket->address.sin_family = AF_INET;
    socket->address.sin_port = htons(port);
    // Host order in, network order stored: 0x7F000001 becomes 127.0.0.1.
    socket->address.sin_addr.s_addr = htonl(address);
    if (existing) {
        // The descriptor is used as it comes, and Socket_Disconnect will close it.
        socket->fd = *existing;
        socket->state = Socket_State_Connected;
        return 0;
    }
    int fd = ::socket(AF_INET, type, protocol);
    if (fd < 0) return -1;
    if (Socket_SetNonBlocking(fd) != 0) {
        ::close(fd);
        return -1;
    }
    // The outcome of the connect shows in later reads and writes (or Socket_GetPendingError):
    // a non-blocking connect answers EINPROGRESS here.
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&socket->address), sizeof(socket->address));
    socket->fd = fd;
    socket->state = Socket_State_Connecting;
    return 0;
}

int Socket_InitializePtr(int type, int protocol, uint32_t address, uint16_t port, const int* existing, Socket** out) {
    *out = nullptr;
    auto* s = static_cast<Socket*>(WAllocator_Calloc(1, sizeof(Socket)));
    if (!s) return -1;
    int r = Socket_Initialize(s, type, protocol, address, port, existing);
    if (r != 0) {
        std::printf("Socket_Initialize: %i\r\n", r);
        WAllocator_Free(s);
        return -2;
    }
    *out = s;
    return 0;
}

int Socket_Read(Socket* socket, void* buffer, uint32_t size) {
    if (!socket || socket->fd < 0) return Socket_Error;
    if (size == 0) return 0;  // recv would answer 0, which means "closed"
    // The count is returned as an int, so larger requests are cut to what it can hold.
    if (size > INT32_MAX) size = INT32_MAX;
    ssize_t n = ::recv(socket->fd, buffer, size, 0);
    if (n > 0) {
        socket->state = Socket_State_Connected;
        return static_cast<int>(n);
    }
    if (n == 0) return Socket_PeerClosed;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    socket->state = Socket_State_Failed;
    return Socket_Error;
}

int Socket_Write(Socket* socket, const void* data, uint32_t length) {
    if (!socket || socket->fd < 0) return Socket_Error;
    if (length == 0) return 0;
    if (length > INT32_MAX) length = INT32_MAX;
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the process by default. Fewer bytes than asked may go out, and the caller must send the
    // rest.
    ssize_t n = ::send(socket->fd, data, length, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    socket->state = Socket_State_Failed;
    return Socket_Error;
}

int Socket_GetPendingError(const Socket* socket) {
    if (!socket || socket->fd < 0) return -1;
    int err = 0;
    socklen_t len = sizeof(err);
    // Reading SO_ERROR also clears it, so an error is reported once.
    if (::getsockopt(socket->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
    return err;
}

int Socket_Disconnect(Socket* socket) {
    if (!socket) return 1;
    if (socket->fd >= 0) ::close(socket->fd);
    // Makes a second call harmless: the old number may by then belong to another open file.
    socket->fd = -1;
    socket->state = Socket_State_Closed;
    return 1;
}

void Socket_Dispose(Socket* socket) { Socket_Disconnect(socket); }

void Socket_DisposePtr(Socket** socket) {
    if (!socket || !*socket) return;
    Socket_Disconnect(*socket);
    WAllocator_Free(*socket);
    *socket = nullptr;
}
