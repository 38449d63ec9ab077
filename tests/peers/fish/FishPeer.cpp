/*
 * Answers file requests as the server side of fishClient, with a reply the test supplies.
 * FishServerDevice puts a device and a session on a transport, and OnRequest parses each "req"
 * message, records it and sends back what the answer function returns. FishPeer adds the listening
 * socket and keeps one Connection at a time, whose device writes into the peer's own request list.
 * That list therefore continues across reconnects.
 */
#include "tests/peers/fish/FishPeer.h"

#include <cstring>
#include <memory>

#include "core/types/ComMessage.h"
#include "core/types/ComValue.h"
#include "core/util/Buffer.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComLink.h"
#include "network/rozo/wComNetwork.h"
#include "network/rozo/wComSession.h"
#include "network/rozo/wComStack.h"
#include "network/rozo/wComTransport.h"
#include "network/servers/fishClient.h"
#include "network/stream/Socket.h"
#include "network/stream/TCPServer.h"
#include "tests/peers/link/PeerLink.h"

namespace vz::test {

namespace {

FishRequest Parse(ComMessage* m) {
    FishRequest r;
    r.encrypted = m->isAESDecrypted != 0;
    Buffer* b = &m->buffer;
    uint8_t digest[16];
    const char* path = nullptr;
    // The layout is version (1 byte), size (4), hash flag (1), digest (16) and a path, so the path
    // starts at offset 22. Reading stops at the first field that fails, leaving the later ones at
    // their defaults, and bytes left after the path also make the request malformed.
    r.wellFormed = Buffer_ReadUInt8(b, &r.version) == 0 && Buffer_ReadUInt32(b, &r.size) == 0 &&
                   Buffer_ReadUInt8(b, &r.hashFlag) == 0 && Buffer_ReadBuffer(b, digest, 16) == 16 &&
                   Buffer_ReadString(b, &path) == 0 && path && b->m_BytesLeft == 0;
    if (r.wellFormed) {
        r.md5.assign(digest, digest + 16);
        r.path = path;
    }
    return r;
}

}  // namespace

// Keeps the two pointers without copying what they point to, so the list and the answer function
// must outlive this device.
FishServerDevice::FishServerDevice(wComTransport* transport, std::vector<FishRequest>* requests, const FishAnswer* answer)
    : requests_(requests), answer_(answer) {
    const ComValue network = PeerValue(fishClient_NetworkID);
    const ComValue server = PeerValue(fishClient_ServerID);
    if (wComTransport_CreateDevice(transport, &server, &network, &device_) != 0) {
        device_ = nullptr;
        return;
    }
    const ComValue sid = PeerValue(fishClient_SessionID);
    ComValue instance;
    ComValue_Clear(&instance);
    if (wComDevice_CreateSession(device_, nullptr, &sid, &instance, nullptr, &session_) != 0) {
        session_ = nullptr;
        return;
    }
    // The spawned encrypted sessions inherit these.
    session_->m_Callbacks.user = this;
    session_->m_Callbacks.received = FishServerDevice::OnRequest;
}

// Undoes the constructor in reverse, the session before the device that holds it. The checks cover
// a constructor that stopped half way.
FishServerDevice::~FishServerDevice() {
    if (device_ && session_) wComDevice_DestroySession(device_, session_);
    if (device_ && device_->m_Transport) wComTransport_RemoveDevice(device_->m_Transport, &device_);
}

int FishServerDevice::OnRequest(void* user, ComMessage* m, uint64_t) {
    auto* self = static_cast<FishServerDevice*>(user);
    if (!self->device_) return 0;
    // The type is checked before strcmp because the text is meaningful only for a string value.
    // Anything other than a "req" request is left alone and not recorded.
    if (m->type != 8 || m->method.type != ComValue_Type_STRING || std::strcmp(m->method.value.text, "req") != 0)
        return 0;
    self->requests_->push_back(Parse(m));
    // The function is looked up through the pointer on each request, so a test can change it
    // between requests. No function, or an empty result, means the request is recorded but gets no
    // answer.
    const std::vector<uint8_t> body = *self->answer_ ? (*self->answer_)(self->requests_->back()) : std::vector<uint8_t>{};
    if (body.empty()) return 1;
    // The answer leaves on the session the request came in on: the encrypted channel's own.
    wComSession* on = nullptr;
    for (LinkedListNode* n = self->device_->m_Sessions.first; n; n = n->next) {
        auto* s = static_cast<wComSession*>(n->item);
        // Both values must match, since sessions with the same ID are told apart by their
        // instance.
        if (ComValue_Compare(&s->m_SessionID, &m->sessionID) == 0 &&
            ComValue_Compare(&s->m_SessionInstance, &m->sessionInstance) == 0)
            on = s;
    }
    if (!on) return 1;
    ComMessage* a = nullptr;
    if (wComSession_CreateResponseMessage(on, 0, m, &a) != 0) return 1;
    // If filling or sending fails, the message is still ours and is destroyed here; after a
    // successful send it must not be touched.
    if (Buffer_AddBuffer(&a->buffer, body.data(), static_cast<uint32_t>(body.size())) != 0 ||
        wComSession_SendMessage(on, a, 1000, 0, nullptr, nullptr) != 0)
        wComSession_DestroyMessage(on, a);
    return 1;
}

struct FishPeer::Connection : PeerLink {
    wComTransport transport{};
    // Held by pointer so that it can be built after the transport is initialized and joined, and
    // destroyed before it.
    std::unique_ptr<FishServerDevice> server;

    Connection(Socket* s, FishPeer* owner) : PeerLink(s, true, fishClient_NetworkID) {
        wComTransport_Initialize(&transport);
        wComStack_JoinTransport(&net, &transport);
        server = std::make_unique<FishServerDevice>(&transport, &owner->requests, &owner->answer);
    }
    ~Connection() {
        // The device's destructor still uses the transport, so it has to run before the transport
        // is disposed.
        server.reset();
        wComTransport_Dispose(&transport);
    }
};

FishPeer::FishPeer(int port) : port_(port) {
    server_ = PeerListen(port, this, OnAccept);
}

FishPeer::~FishPeer() {
    // The connection's device points into this peer's request list and answer, so it ends before
    // they do.
    conn_.reset();
    TCPServer_DisposePtr(&server_);
}

bool FishPeer::Listening() const { return server_ != nullptr; }

bool FishPeer::Connected() const { return conn_ && !conn_->closed && conn_->server->Ready(); }

int FishPeer::OnAccept(Socket* socket, void* user) {
    auto* self = static_cast<FishPeer*>(user);
    self->conn_.reset();
    self->conn_ = std::make_unique<Connection>(socket, self);
    return 0;
}

void FishPeer::Work(uint64_t now) {
    PeerWork(server_, conn_, now);
}

// Builds version, code, the URL with a closing zero, then both keys back to back. With code -1,
// URL "u" and two 16-byte keys this is 1+1+1+1+16+16 = 36 bytes, the second being 0xFF. No key
// lengths are written, so the reader has to know them.
std::vector<uint8_t> FishPeer::Answer(uint8_t version, int8_t code, const std::string& url,
                                      const std::vector<uint8_t>& readKey, const std::vector<uint8_t>& writeKey) {
    std::vector<uint8_t> b{version, static_cast<uint8_t>(code)};
    b.insert(b.end(), url.begin(), url.end());
    b.push_back(0);
    b.insert(b.end(), readKey.begin(), readKey.end());
    b.insert(b.end(), writeKey.begin(), writeKey.end());
    return b;
}

}  // namespace vz::test
