#pragma once
// An authentication server for tests, built on the controller's own rOzo layers: a TCPServer on
// 127.0.0.1 that the central-server client connects to, and for the accepted connection a link,
// a network layer and a transport with one device of the authentication server's id on the
// authentication network. The device holds the server's key pair from "certs" (made by the test
// with the project's key code), so it accepts the client's "Encrypt" request as a real server
// would: only when the request's signature verifies. Requests that reach its session (plain or
// on the encrypted channel) are recorded with their plain bodies; "GetKey" is answered, on the
// channel it came on, with what `getKeyAnswer` makes of the request body.
//
// It runs in the test's thread on the test's clock.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/types/ComMessage.h"
#include "core/types/ComValue.h"

struct Socket;
struct TCPServer;
struct wComDevice;
struct wComSession;

namespace vz::test {

struct AuthPeerRequest {
    std::string method;
    uint32_t type = 0;
    std::vector<uint8_t> body;  // plain
    bool encrypted = false;     // came AES-encrypted on the channel
    uint64_t at = 0;
};

class AuthPeer {
public:
    explicit AuthPeer(int port);
    ~AuthPeer();
    AuthPeer(const AuthPeer&) = delete;
    AuthPeer& operator=(const AuthPeer&) = delete;

    bool Listening() const { return server_ != nullptr; }
    void Work(uint64_t now);
    bool Connected() const;
    // Channels the server accepted so far.
    size_t Channels() const;

    std::vector<AuthPeerRequest> received;
    std::vector<AuthPeerRequest> With(const char* method) const;

    // The body of the answer to a "GetKey" (type 9); no answer when it gives nullopt.
    std::function<std::optional<std::vector<uint8_t>>(const std::vector<uint8_t>& request)> getKeyAnswer;
    // Answer in plain text on the channel, as a forger who does not hold the session key would.
    bool answerInPlain = false;

private:
    struct Connection;
    static int OnAccept(Socket* socket, void* self);
    static int OnRaw(void* self, ComMessage* message, uint64_t now);
    void Answer(ComMessage* request, const std::vector<uint8_t>& body);

    TCPServer* server_ = nullptr;
    std::unique_ptr<Connection> conn_;
    uint64_t now_ = 0;
};

}  // namespace vz::test
