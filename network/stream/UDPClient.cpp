/*
 * Gives a datagram socket the connect, read, write and disconnect calls of a stream client.
 * Connect is polled: each call asks the DNS client for the address, and once that is known the
 * socket is made and the state becomes connected. Reads and writes then work on that socket, and a
 * failed one stays in place until the client is disconnected.
 */
#include "network/stream/UDPClient.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/WAllocator.h"
#include "network/names/Vore_DNSClient.h"

int UDPClient_Initialize(UDPClient* client, const char* host, int port) {
    std::memset(client, 0, sizeof(*client));
    client->port = port;
    client->state = UDPClient_State_New;
    // A null host fails before the text is made, so this path has nothing to release.
    if (!host || wString_Initialize(&client->host, 64) != 0) return -1;
    if (wString_Set(&client->host, host) != 0) {
        wString_Dispose(&client->host);
        return -1;
    }
    return 0;
}

int UDPClient_InitializePtr(const char* host, int port, UDPClient** out) {
    *out = nullptr;
    auto* c = static_cast<UDPClient*>(WAllocator_Calloc(1, sizeof(UDPClient)));
    if (!c) return -1;
    const int r = UDPClient_Initialize(c, host, port);
    if (r != 0) {
        std::printf("UDPClient_Initialize: %i\r\n", r);
        WAllocator_Free(c);
        return -2;
    }
    *out = c;
    return 0;
}

int UDPClient_Connect(UDPClient* client, uint64_t now) {
    (void)now;
    if (client->state == UDPClient_State_Connected) return StreamClient_Ready;
    uint32_t address = 0;
    int r = Vore_DNSClient_Resolve(client->host.text, &address);
    if (r == Vore_DNSClient_Pending) return StreamClient_Pending;
    if (r != Vore_DNSClient_Resolved && r != Vore_DNSClient_ResolvedStale) return StreamClient_Failed;
    // Checked before the cast to 16 bits, which would turn port 65536 into 0.
    if (client->port < 1 || client->port > 65535) return StreamClient_Failed;
    std::printf("UDPClient_Connect(%s:%u);\r\n", client->host.text, static_cast<unsigned>(client->port));
    // A socket still held is released before its pointer is overwritten, so none leaks.
    Socket_DisposePtr(&client->socket);
    r = Socket_InitializePtr(SOCK_DGRAM, IPPROTO_UDP, address, static_cast<uint16_t>(client->port), nullptr,
                             &client->socket);
    if (r != 0) {
        std::printf("Socket_InitializePtr: %i\r\n", r);
        return StreamClient_Failed;
    }
    client->socket->state = Socket_State_Connected;  // a datagram socket is connected at once
    client->state = UDPClient_State_Connected;
    return StreamClient_Ready;
}

int UDPClient_Read(UDPClient* client, uint8_t* buffer, uint32_t length) {
    Socket* s = client->socket;
    if (!s || s->fd < 0) return Socket_Error;
    // Even with a length of zero, recvfrom would take a datagram off the queue and lose it.
    if (length == 0) return 0;
    sockaddr_in from{};
    socklen_t fromLength = sizeof(from);
    const ssize_t n = ::recvfrom(s->fd, buffer, length, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        // Only the socket is marked as failed. The client's own state stays connected, so
        // UDPClient_Connect keeps answering ready until UDPClient_Disconnect has been called.
        s->state = Socket_State_Failed;
        return Socket_Error;
    }
    // The kernel filters a connected datagram socket already; this keeps the promise without it.
    if (fromLength < sizeof(from) || from.sin_family != AF_INET || from.sin_port != s->address.sin_port ||
        from.sin_addr.s_addr != s->address.sin_addr.s_addr)
        return 0;
    return static_cast<int>(n);
}

int UDPClient_Write(UDPClient* client, const uint8_t* bytes, uint32_t length) {
    if (!client->socket) return Socket_Error;
    return Socket_Write(client->socket, bytes, length);
}

int UDPClient_Disconnect(UDPClient* client) {
    std::printf("UDPClient_Disconnect(%s:%u);\r\n", client->host.text ? client->host.text : "",
                static_cast<unsigned>(client->port));
    // The host text and the port are kept, so a later UDPClient_Connect can resolve the name again
    // and open a new socket.
    Socket_DisposePtr(&client->socket);
    client->state = UDPClient_State_Disconnected;
    return 1;
}

void UDPClient_Dispose(UDPClient* client) {
    if (!client) return;
    std::printf("UDPClient_Dispose(%p)", static_cast<void*>(client));
    // Comes before the host text is released, because disconnecting prints it.
    UDPClient_Disconnect(client);
    wString_Dispose(&client->host);
}

void UDPClient_DisposePtr(UDPClient** client) {
    if (!client || !*client) return;
    UDPClient_Dispose(*client);
    WAllocator_Free(*client);
    *client = nullptr;
}
