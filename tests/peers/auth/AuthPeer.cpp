/*
 * Accepts a client's connection, stacks a link, network layer and transport on it, and records
 * what reaches the "Auth" session or the channels spawned from it. A message comes up through the
 * session's callback, is stored, and if it is a "GetKey" request the test's function supplies the
 * answer's body, which goes back on the channel it came from. Only one connection is kept at a
 * time, while the recorded requests outlast it. Nothing moves unless the test calls Work.
 */
#include "tests/peers/auth/AuthPeer.h"

#include <cstring>

#include "core/util/Buffer.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComLink.h"
#include "network/rozo/wComNetwork.h"
#include "network/rozo/wComSession.h"
#include "network/rozo/wComStack.h"
#include "network/rozo/wComTransport.h"
#include "network/servers/Auth_Client.h"
#include "network/stream/Socket.h"
#include "network/stream/TCPServer.h"
#include "tests/peers/link/PeerLink.h"

namespace vz::test {

namespace {

bool SameText(const ComValue& a, const ComValue& b) { return ComValue_Compare(&a, &b) == 0; }

}  // namespace

// The base holds the link and network layer and is destroyed after this part, so the transport
// goes before the layers under it.
struct AuthPeer::Connection : PeerLink {
    wComTransport transport{};
    wComDevice* device = nullptr;   // the authentication server
    wComSession* session = nullptr;  // "Auth"

    Connection(Socket* s, AuthPeer* owner) : PeerLink(s, true) {
        wComTransport_Initialize(&transport);
        wComStack_JoinTransport(&net, &transport);
        const ComValue id = PeerValue(Auth_Client_ServerID);
        const ComValue authNet = PeerValue(Auth_Client_NetworkID);
        const ComValue sid = PeerValue(Auth_Client_SessionID);
        // A failure here or in the next step leaves `device` or `session` NULL; the object stays
        // usable, and the methods that need them check first.
        if (wComTransport_CreateDevice(&transport, &id, &authNet, &device) != 0) return;
        if (wComDevice_CreateSession(device, nullptr, &sid, nullptr, nullptr, &session) != 0) return;
        // The spawned channels take these handlers (no hook refuses them).
        session->m_Callbacks.user = owner;
        session->m_Callbacks.received = AuthPeer::OnRaw;
    }
    ~Connection() {
        // The session ends its spawned channels with it.
        if (device && session) wComDevice_DestroySession(device, session);
        wComTransport_Dispose(&transport);
    }

    // The channel a message came on: the spawned session of its sessionID, or the session itself.
    wComSession* ChannelOf(const ComMessage* m) const {
        // Falls back to the main session when no spawned one has the message's sessionID, as for a
        // request sent before any channel exists.
        if (!session) return nullptr;
        LinkedList_Foreach(&session->m_Spawned, node) {
            auto* s = static_cast<wComSession*>(node->item);
            if (SameText(s->m_SessionID, m->sessionID)) return s;
        }
        return session;
    }
};

AuthPeer::AuthPeer(int port) {
    server_ = PeerListen(port, this, OnAccept);
}

AuthPeer::~AuthPeer() {
    // The connection is closed before the server that accepted it.
    conn_.reset();
    TCPServer_DisposePtr(&server_);
}

bool AuthPeer::Connected() const { return conn_ && !conn_->closed; }

// Counts the channels of the current connection only, so it starts again at 0 when the client
// reconnects.
size_t AuthPeer::Channels() const { return conn_ && conn_->session ? conn_->session->m_Spawned.count : 0; }

int AuthPeer::OnAccept(Socket* socket, void* user) {
    auto* self = static_cast<AuthPeer*>(user);
    // Cleared first, so that the old connection is gone before the new one is built; assignment
    // alone would have both alive for a moment.
    self->conn_.reset();
    self->conn_ = std::make_unique<Connection>(socket, self);
    return 0;
}

int AuthPeer::OnRaw(void* user, ComMessage* m, uint64_t now) {
    auto* self = static_cast<AuthPeer*>(user);
    AuthPeerRequest r;
    // `text` is read only for a string method; a message with another kind of method is recorded
    // with an empty name.
    r.method = m->method.type == ComValue_Type_STRING ? m->method.value.text : "";
    r.type = m->type;
    r.body.assign(m->buffer.m_ReadPtr, m->buffer.m_ReadPtr + m->buffer.m_BytesLeft);
    r.encrypted = m->isAESDecrypted != 0;
    r.at = now;
    self->received.push_back(r);
    // The request is already recorded at this point, so the test sees it even if no answer is
    // given.
    if (r.method == "GetKey" && m->type == 8 && self->getKeyAnswer) {
        if (auto body = self->getKeyAnswer(r.body)) self->Answer(m, *body);
    }
    return 1;
}

void AuthPeer::Answer(ComMessage* request, const std::vector<uint8_t>& body) {
    if (!conn_ || !conn_->device) return;
    wComSession* channel = conn_->ChannelOf(request);
    ComMessage* a = nullptr;
    if (wComDevice_CreateResponseMessage(conn_->device, -1, request, &a) != 0) return;
    if (!body.empty()) (void)Buffer_AddBuffer(&a->buffer, body.data(), static_cast<uint32_t>(body.size()));
    // Sending through the device goes past the channel's session and its key, which is how the
    // plain answer is made.
    const int sent = answerInPlain || !channel ? wComDevice_SendMessage(conn_->device, a, 1000, 0)
                                               : wComSession_SendMessage(channel, a, 1000, 0, nullptr, nullptr);
    // The message is still ours when the send fails; after a successful send it must not be
    // touched.
    if (sent != 0) wComDevice_DestroyMessage(conn_->device, a);
}

std::vector<AuthPeerRequest> AuthPeer::With(const char* method) const {
    std::vector<AuthPeerRequest> out;
    for (const auto& r : received)
        if (r.method == method) out.push_back(r);
    return out;
}

void AuthPeer::Work(uint64_t now) {
    now_ = now;
    PeerWork(server_, conn_, now);
}

}  // namespace vz::test
