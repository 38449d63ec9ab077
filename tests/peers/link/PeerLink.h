#pragma once
// The far end of one connection a test peer accepted, up to the network layer: the controller's
// own link and network layer over the socket. The central, authentication and file-transfer
// peers build their transport on it.
#include <cstdint>
#include <memory>

#include "core/types/ComValue.h"
#include "network/rozo/wComLink.h"
#include "network/rozo/wComNetwork.h"
#include "network/rozo/wComTransport.h"
#include "network/stream/TCPServer.h"

struct Socket;

namespace vz::test {

// The network the central server's connection belongs to.
inline constexpr char kPeerCentralNetworkID[] = "UUID(e783dbb2-759a-4c5d-8226-250fbb24cd88)";

// A value from its text form ("UUID(...)"); NONE when the text does not parse.
ComValue PeerValue(const char* text);

// The network layer answers the network-ID service as the network given (a "UUID(...)" text).
// The owner wires the network layer's upper callbacks.
struct PeerLink {
    Socket* socket = nullptr;
    bool closed = false;
    bool quickAck = false;
    wComLink link{};
    wComNetwork net{};

    // quickAck: acknowledge every read at once (for a peer on a test clock far ahead of real
    // time); otherwise small frames are sent at once (TCP_NODELAY). Takes the socket.
    PeerLink(Socket* s, bool quickAck, const char* network = kPeerCentralNetworkID);
    ~PeerLink();
    PeerLink(const PeerLink&) = delete;
    PeerLink& operator=(const PeerLink&) = delete;

private:
    static int Read(void* c, uint8_t* buffer, uint32_t max);
    static int Write(void* c, const uint8_t* bytes, uint32_t n);
    static int Disconnect(void* c);
};

// Listens on 127.0.0.1:port, the accepted sockets going to accept(socket, user): the server, or
// NULL when it could not listen.
TCPServer* PeerListen(int port, void* user, TCPServer_AcceptCallback accept);

// One work step of a peer that serves one connection at a time (a PeerLink with a transport):
// accepts, forgets a connection that closed, and runs the link and then the transport.
template <typename Connection>
void PeerWork(TCPServer* server, std::unique_ptr<Connection>& conn, uint64_t now) {
    if (server) (void)TCPServer_Work(server);
    if (conn && conn->closed) conn.reset();
    if (!conn) return;
    wComLink_Work(&conn->link, now);
    if (conn && !conn->closed) wComTransport_Work(&conn->transport, now);
}

}  // namespace vz::test
