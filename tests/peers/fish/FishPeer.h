#pragma once
// A file-transfer server for tests, built on the controller's own rOzo layers: a TCPServer on
// 127.0.0.1 standing in for the central server, and on the transport of the connection it
// accepted a device of the file-transfer server's ID and network with its own stored key pair.
// Its "STRING(Global)" session takes the controller's "Encrypt" offer like any rOzo device and
// answers every "req" that arrives on the encrypted channel with the bytes the test chose.
//
// It runs in the test's thread: the test calls Work with the controller's clock.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct Socket;
struct TCPServer;
struct ComMessage;
struct wComDevice;
struct wComSession;
struct wComTransport;

namespace vz::test {

struct FishRequest {
    uint8_t version = 0;
    uint32_t size = 0;
    uint8_t hashFlag = 0;
    std::vector<uint8_t> md5;
    std::string path;
    bool encrypted = false;  // arrived as an AES body
    bool wellFormed = false;
};

using FishAnswer = std::function<std::vector<uint8_t>(const FishRequest&)>;

// The file-transfer server's device (its ID on the file-transfer network) with its
// "STRING(Global)" session on a transport of the caller's: it records every "req" into
// `requests` and answers with `answer`'s bytes (nothing for an empty answer). Both live with the
// caller; the device leaves the transport with this object.
class FishServerDevice {
public:
    FishServerDevice(wComTransport* transport, std::vector<FishRequest>* requests, const FishAnswer* answer);
    ~FishServerDevice();
    FishServerDevice(const FishServerDevice&) = delete;
    FishServerDevice& operator=(const FishServerDevice&) = delete;
    bool Ready() const { return session_ != nullptr; }

private:
    static int OnRequest(void* self, ComMessage* message, uint64_t now);
    wComDevice* device_ = nullptr;
    wComSession* session_ = nullptr;
    std::vector<FishRequest>* requests_;
    const FishAnswer* answer_;
};

class FishPeer {
public:
    explicit FishPeer(int port);
    ~FishPeer();
    FishPeer(const FishPeer&) = delete;
    FishPeer& operator=(const FishPeer&) = delete;

    bool Listening() const;
    bool Connected() const;
    void Work(uint64_t now);

    // Every "req" received, in order.
    std::vector<FishRequest> requests;
    // The answer body for a request; an empty answer sends nothing (the request times out).
    FishAnswer answer;

    // An answer body: version, code, then the URL with its NUL and the keys given.
    static std::vector<uint8_t> Answer(uint8_t version, int8_t code, const std::string& url,
                                       const std::vector<uint8_t>& readKey, const std::vector<uint8_t>& writeKey);

private:
    struct Connection;
    static int OnAccept(Socket* socket, void* self);

    int port_;
    TCPServer* server_ = nullptr;
    std::unique_ptr<Connection> conn_;
};

}  // namespace vz::test
