/*
 * Opens an outgoing TCP connection without waiting for the name lookup, and offers it as a
 * StreamClientInterface. The owner repeats the connect call while it answers pending; the socket
 * is made once the DNS client has an address. Reads and writes then go straight to that socket.
 * Disconnecting drops the socket but keeps host and port, so the same client can connect again.
 */
#include "network/stream/TCPClient.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "core/WAllocator.h"
#include "network/names/Vore_DNSClient.h"

int TCPClient_Initialize(TCPClient* client, const char* host, int port) {
    // Zeroing leaves socket null, which is how read and write tell that there is no connection
    // yet.
    std::memset(client, 0, sizeof(*client));
    client->port = port;
    client->state = TCPClient_State_New;
    if (!host || wString_Initialize(&client->host, 64) != 0) return -1;
    if (wString_Set(&client->host, host) != 0) {
        // The text already exists at this point, so it is released here: TCPClient_InitializePtr
        // frees just the struct after a failure.
        wString_Dispose(&client->host);
        return -1;
    }
    return 0;
}

int TCPClient_InitializePtr(const char* host, int port, TCPClient** out) {
    *out = nullptr;
    auto* c = static_cast<TCPClient*>(WAllocator_Calloc(1, sizeof(TCPClient)));
    if (!c) return -1;
    int r = TCPClient_Initialize(c, host, port);
    if (r != 0) {
        std::printf("TCPClient_Initialize: %i\r\n", r);
        WAllocator_Free(c);
        return -2;
    }
    *out = c;
    return 0;
}

int TCPClient_Connect(TCPClient* client, uint64_t now) {
    (void)now;
    // A connection that broke later still has this state, so the owner must disconnect before a
    // connect opens a new socket.
    if (client->state == TCPClient_State_Connected) return StreamClient_Ready;
    uint32_t address = 0;
    int r = Vore_DNSClient_Resolve(client->host.text, &address);
    if (r == Vore_DNSClient_Pending) return StreamClient_Pending;
    // A stale address is good enough to try. Any other answer fails this attempt but leaves the
    // state alone, so a later call starts again with the lookup.
    if (r != Vore_DNSClient_Resolved && r != Vore_DNSClient_ResolvedStale) return StreamClient_Failed;
    // Checked before the cast to 16 bits, which would turn 65536 into port 0.
    if (client->port < 0 || client->port > 65535) return StreamClient_Failed;
    // The call below stores into the same field, so an earlier socket is let go first.
    Socket_DisposePtr(&client->socket);
    r = Socket_InitializePtr(SOCK_STREAM, IPPROTO_TCP, address, static_cast<uint16_t>(client->port), nullptr,
                             &client->socket);
    if (r != 0) {
        std::printf("Socket_InitializePtr: %i\r\n", r);
        return StreamClient_Failed;
    }
    client->state = TCPClient_State_Connected;
    return StreamClient_Ready;
}

int TCPClient_Read(TCPClient* client, uint8_t* buffer, uint32_t length) {
    // True before the first successful connect and again after a disconnect.
    if (!client->socket) return Socket_Error;
    return Socket_Read(client->socket, buffer, length);
}

int TCPClient_Write(TCPClient* client, const uint8_t* bytes, uint32_t length) {
    if (!client->socket) return Socket_Error;
    return Socket_Write(client->socket, bytes, length);
}

int TCPClient_Disconnect(TCPClient* client) {
    Socket_DisposePtr(&client->socket);
    client->state = TCPClient_State_Disconnected;
    return 1;
}

// Releases what the client holds but not the struct, so it also suits a client embedded in another
// object. One made by TCPClient_InitializePtr goes to TCPClient_DisposePtr instead.
void TCPClient_Dispose(TCPClient* client) {
    if (!client) return;
    TCPClient_Disconnect(client);
    wString_Dispose(&client->host);
}

void TCPClient_DisposePtr(TCPClient** client) {
    if (!client || !*client) return;
    TCPClient_Dispose(*client);
    WAllocator_Free(*client);
    *client = nullptr;
}

int TCPClient_Interface_Connect(void* context, uint64_t now) {
    return TCPClient_Connect(static_cast<TCPClient*>(context), now);
}
int TCPClient_Interface_Read(void* context, uint8_t* buffer, uint32_t length) {
    return TCPClient_Read(static_cast<TCPClient*>(context), buffer, length);
}
int TCPClient_Interface_Write(void* context, const uint8_t* bytes, uint32_t length) {
    return TCPClient_Write(static_cast<TCPClient*>(context), bytes, length);
}
int TCPClient_Interface_Disconnect(void* context) { return TCPClient_Disconnect(static_cast<TCPClient*>(context)); }
void TCPClient_Interface_DisposePtr(void** context) {
    if (!context) return;
    // A typed copy is needed for TCPClient_DisposePtr, which clears just that copy; the caller's
    // pointer is cleared separately below.
    auto* c = static_cast<TCPClient*>(*context);
    TCPClient_DisposePtr(&c);
    *context = nullptr;
}

// The record holds the bare client pointer, so copies of it must not be used once the client is
// disposed.
StreamClientInterface TCPClient_GetInterface(TCPClient* client) {
    return StreamClientInterface{client,
                                 TCPClient_Interface_Connect,
                                 TCPClient_Interface_Read,
                                 TCPClient_Interface_Write,
                                 TCPClient_Interface_Disconnect,
                                 TCPClient_Interface_DisposePtr};
}
