#pragma once
// A central server that routes between several controllers, for tests that run real controller
// processes against each other. It accepts any number of connections on 127.0.0.1 and runs the
// controller's own link and network layers on each. From every message a connection carries it
// learns the sender's device ID (the source) and the networks it speaks on. Then:
// - a message to the central server (the destination of heartbeats and the central data) is
//   answered as CentralPeer answers it: a heartbeat with a body that asks for the central data,
//   the data with its acknowledgement;
// - a message with another destination goes to the connection that owns that device ID (it is
//   dropped while nobody owns it);
// - a message without destination ("Search", "Events" broadcasts) goes to every other connection
//   that spoke on the message's network.
// The network-ID service is answered by each connection's network layer.
//
// Everything routed is recorded. The test can also put messages onto the network as if a
// connection had sent them, or as a tester of its own whose answers are kept aside.
//
// It runs in the test's thread on whatever clock the test passes to Work.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/types/ComMessage.h"
#include "core/types/ComValue.h"
#include "tests/peers/central/CentralPeer.h"

struct Socket;
struct TCPServer;

namespace vz::test {

struct RoutedMessage {
    CentralPeerMessage message;  // as received; connection 0 = put on the network by the test
    std::vector<int> to;         // the connections it was handed to
};

class RoutingCentralPeer {
public:
    explicit RoutingCentralPeer(int port);
    ~RoutingCentralPeer();
    RoutingCentralPeer(const RoutingCentralPeer&) = delete;
    RoutingCentralPeer& operator=(const RoutingCentralPeer&) = delete;

    bool Listening() const { return server_ != nullptr; }
    int Port() const { return port_; }
    // Accepts waiting connections, works every link, forgets closed connections.
    void Work(uint64_t now);
    // How many connections are open; the open connection that owns a device ID (0 none).
    int Open() const;
    int OwnerOf(const ComValue& device) const;
    // The device IDs a connection's messages came from (the central network's included).
    std::vector<ComValue> DevicesOf(int connection) const;

    // Everything that arrived, in order, with where it went (messages answered here included).
    std::vector<RoutedMessage> routed;
    // Messages addressed to TesterID().
    std::vector<CentralPeerMessage> toTester;

    // Routes a message as if connection `from` (0: nobody) had sent it: the header as given,
    // then the body. Answers how many connections it was handed to.
    int Inject(const ComMessage& header, const std::vector<uint8_t>& body, int from, uint64_t now);
    // A JSON request (type 8) from `source` to `device` on `network`; answers its messageID.
    uint16_t Request(const ComValue& source, const ComValue& device, const ComValue& network, const char* sessionID,
                     const char* instance, const char* method, const std::string& json, int from, uint64_t now);
    // The JSON text of the tester's answer to the request with this messageID, "" while none.
    std::string AnswerTo(uint16_t messageID) const;

    // The device ID of the test's own requester on the network.
    static ComValue TesterID();

private:
    struct Connection;
    static int OnAccept(Socket* socket, void* self);
    static int OnReceived(void* connection, ComMessage* message, uint64_t now);
    static int OnNext(void* connection, ComMessage* message, uint64_t now);
    void Route(const ComMessage* m, const uint8_t* body, size_t n, int from, uint64_t now);
    void AnswerCentral(const ComMessage* m, Connection* c);
    Connection* Find(int index) const;

    int port_;
    TCPServer* server_ = nullptr;
    std::vector<std::unique_ptr<Connection>> conns_;
    int accepted_ = 0;
    uint16_t nextID_ = 0x7000;
};

}  // namespace vz::test
