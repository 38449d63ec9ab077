#pragma once
// A central server for tests, built on the controller's own rOzo layers: a TCPServer on
// 127.0.0.1, and for the connection it accepted a link, a network layer and a transport, as the
// far end of the central-server client. It records every message it receives (heartbeats, the
// central data, keep-alives, answers to its own requests), answers heartbeats with the bytes it
// is given, and sends requests of its own to the controller's sessions.
//
// It runs in the test's thread: the test calls Work with the same clock as the controller, so
// both ends see the same time and nothing waits for real time.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/types/ComMessage.h"
#include "core/types/ComValue.h"
#include "tests/peers/link/PeerLink.h"

struct Socket;
struct TCPServer;
struct wComTransport;

namespace vz::test {

struct CentralPeerMessage {
    ComMessage header{};          // header fields as received (no body memory)
    std::vector<uint8_t> body;    // the body as it arrived
    uint64_t at = 0;              // the peer's time of arrival
    int connection = 0;           // which accepted connection carried it (1, 2, ...)
    std::string Method() const;
};

// One request the peer sent, and what became of it.
struct CentralPeerRequest {
    bool answered = false;
    bool ended = false;               // time-out, cancel or finish reported
    std::vector<int> events;
    CentralPeerMessage answer;        // valid when answered
    std::string AnswerText() const;   // the answer's body up to its NUL
};

// The record of a message: its header fields and the body bytes given.
CentralPeerMessage PeerRecord(const ComMessage* m, const uint8_t* body, size_t n, uint64_t now, int connection);

class CentralPeer {
public:
    // Listens on 127.0.0.1:port; Listening() tells whether that worked.
    explicit CentralPeer(int port);
    ~CentralPeer();
    CentralPeer(const CentralPeer&) = delete;
    CentralPeer& operator=(const CentralPeer&) = delete;

    bool Listening() const;
    int Port() const { return port_; }
    // Accepts a waiting connection (a new one replaces the old), works the link and the
    // transport of the current one.
    void Work(uint64_t now);
    int Accepted() const { return accepted_; }
    bool Connected() const;
    // Ends the current connection from this side.
    void Drop();
    // The transport of the current connection (null without one), where a test may put devices
    // of further remote servers that the central server would route to.
    wComTransport* Transport();

    // Everything received, in order; the ones with this method.
    std::vector<CentralPeerMessage> received;
    std::vector<CentralPeerMessage> With(const char* method) const;

    // The body of the answer to every heartbeat (type 9); no answer while unset.
    std::optional<std::vector<uint8_t>> heartbeatAnswer;

    // A type-8 request with this header (type, IDs, session, method, content type) and body,
    // sent with the time-out; NULL when the peer has no connection. An answer that comes as a
    // segmented transfer is assembled and reported whole. The record lives as long as
    // the peer.
    CentralPeerRequest* Send(const ComMessage& header, const std::vector<uint8_t>& body, uint64_t timeoutMS);

    // The central server's device ID, the destination of the controller's heartbeats.
    static ComValue DeviceID();

private:
    struct Connection;
    static int OnAccept(Socket* socket, void* self);
    static int OnReceived(void* self, ComMessage* message, uint64_t now);
    static int OnEvent(void* request, int event, ComMessage* message, ComMessage* answer, uint64_t now);

    int port_;
    TCPServer* server_ = nullptr;
    std::unique_ptr<Connection> conn_;
    int accepted_ = 0;
    uint64_t now_ = 0;
    std::vector<std::unique_ptr<CentralPeerRequest>> requests_;
};

}  // namespace vz::test
