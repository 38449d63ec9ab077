#include "tests/peers/link/PeerLink.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "network/rozo/wComStack.h"
#include "network/stream/Socket.h"

namespace vz::test {

ComValue PeerValue(const char* text) {
    ComValue v;
    ComValue_Clear(&v);
    (void)ComValue_Parse(text, &v);
    return v;
}

TCPServer* PeerListen(int port, void* user, TCPServer_AcceptCallback accept) {
    TCPServer* server = nullptr;
    if (TCPServer_InitializePtr(1, user, &server) != 0) return nullptr;
    if (TCPServer_SetBindAddress(server, "127.0.0.1") != 0 ||
        TCPServer_Listen(server, static_cast<uint16_t>(port), accept) != 0)
        TCPServer_DisposePtr(&server);
    return server;
}

PeerLink::PeerLink(Socket* s, bool ack, const char* network) : socket(s), quickAck(ack) {
    if (!quickAck) {
        const int one = 1;
        (void)setsockopt(socket->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    wComLink_Initialize(&link, this, nullptr, Read, Write, Disconnect);
    const ComValue id = PeerValue(network);
    wComNetwork_Initialize(&net, &id, nullptr);
    wComStack_JoinLink(&link, &net);
}

PeerLink::~PeerLink() {
    wComNetwork_Dispose(&net);
    wComLink_Dispose(&link);
    Socket_DisposePtr(&socket);
}

int PeerLink::Read(void* c, uint8_t* buffer, uint32_t max) {
    auto* self = static_cast<PeerLink*>(c);
    if (self->closed) return Socket_Error;
    if (self->quickAck) {
        // The test clock runs far ahead of real time: an acknowledgement the kernel delays by
        // its usual 40 ms would hold the controller's next small frame (Nagle) for seconds of
        // test time. A real server's delay is that of its network; this one acknowledges at once.
        const int one = 1;
        (void)setsockopt(self->socket->fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }
    return Socket_Read(self->socket, buffer, max);
}

int PeerLink::Write(void* c, const uint8_t* bytes, uint32_t n) {
    auto* self = static_cast<PeerLink*>(c);
    return self->closed ? Socket_Error : Socket_Write(self->socket, bytes, n);
}

int PeerLink::Disconnect(void* c) {
    auto* self = static_cast<PeerLink*>(c);
    self->closed = true;
    Socket_Disconnect(self->socket);
    return 1;
}

}  // namespace vz::test
