/*
 * Runs the server end of one client connection and turns what arrives into records a test can
 * read. OnAccept builds a Connection over each accepted socket; its transport hands incoming
 * messages to OnReceived, which records them and may answer a heartbeat. In the other direction,
 * Send gives the transport a request whose events come back through OnEvent into a
 * CentralPeerRequest. A connection can be replaced at any time, while the records and requests
 * belong to the peer and outlast it.
 */
#include "tests/peers/central/CentralPeer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>

#include "core/util/Buffer.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComLink.h"
#include "network/rozo/wComNetwork.h"
#include "network/rozo/wComStack.h"
#include "network/rozo/wComTransport.h"
#include "network/stream/Socket.h"
#include "network/stream/TCPServer.h"

namespace vz::test {

namespace {

constexpr char kDeviceID[] = "UUID(c513baf4-063a-4786-b5d7-63859641fc44)";

CentralPeerMessage Record(const ComMessage* m, uint64_t now, int connection) {
    return PeerRecord(m, m->buffer.m_ReadPtr, m->buffer.m_BytesLeft, now, connection);
}

}  // namespace

CentralPeerMessage PeerRecord(const ComMessage* m, const uint8_t* body, size_t n, uint64_t now, int connection) {
    CentralPeerMessage r;
    r.header = *m;
    // The struct copy above also takes the buffer's pointers. Clearing them keeps the record from
    // pointing at memory that belongs to the message; the bytes live in body instead.
    r.header.buffer = Buffer{};
    r.body.assign(body, body + n);
    r.at = now;
    r.connection = connection;
    return r;
}

std::string CentralPeerMessage::Method() const {
    return header.method.type == ComValue_Type_STRING ? std::string(header.method.value.text) : std::string();
}

// Stops at the first zero byte or at the end: the bytes 'o', 'k', 0, 'x' give "ok", and a body
// without a zero comes back whole.
std::string CentralPeerRequest::AnswerText() const {
    const auto& b = answer.body;
    size_t n = 0;
    while (n < b.size() && b[n] != 0) ++n;
    return std::string(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

// The far end of one accepted connection: link, network layer and transport over the socket.
struct CentralPeer::Connection : PeerLink {
    int index = 0;
    wComTransport transport{};

    Connection(Socket* s, int n, CentralPeer* owner) : PeerLink(s, true), index(n) {
        wComTransport_Initialize(&transport);
        wComStack_JoinTransport(&net, &transport);
        transport.m_FuncOut.user = owner;
        transport.m_FuncOut.received = CentralPeer::OnReceived;
    }
    // Runs before the PeerLink base is destroyed, so the transport goes while the network layer it
    // joined still exists.
    ~Connection() { wComTransport_Dispose(&transport); }
};

CentralPeer::CentralPeer(int port) : port_(port) {
    server_ = PeerListen(port, this, OnAccept);
}

CentralPeer::~CentralPeer() {
    // requests_ is declared after conn_ and would be destroyed before it. Ending the connection
    // here means an event reported during disposal still finds its request record.
    conn_.reset();
    TCPServer_DisposePtr(&server_);
}

bool CentralPeer::Listening() const { return server_ != nullptr; }

bool CentralPeer::Connected() const { return conn_ && !conn_->closed; }

void CentralPeer::Drop() { conn_.reset(); }

// The pointer is good only until Drop, the next accepted connection or the peer's end, as each of
// them destroys the transport.
wComTransport* CentralPeer::Transport() { return conn_ ? &conn_->transport : nullptr; }

ComValue CentralPeer::DeviceID() { return PeerValue(kDeviceID); }

int CentralPeer::OnAccept(Socket* socket, void* user) {
    auto* self = static_cast<CentralPeer*>(user);
    // A client that connects again leaves its old connection behind.
    self->conn_.reset();
    // Counting up before use makes the first connection 1, which leaves 0 free to mean no
    // connection.
    self->conn_ = std::make_unique<Connection>(socket, ++self->accepted_, self);
    return 0;
}

int CentralPeer::OnReceived(void* user, ComMessage* m, uint64_t now) {
    auto* self = static_cast<CentralPeer*>(user);
    self->received.push_back(Record(m, now, self->conn_ ? self->conn_->index : 0));
    // An unset heartbeatAnswer gives no answer at all, while a set but empty one gives an answer
    // without a body.
    if (m->type == 8 && self->received.back().Method() == "Heartbeat" && self->heartbeatAnswer && self->conn_) {
        ComMessage* a = nullptr;
        if (wComTransport_CreateReponseMessage(&self->conn_->transport, 0, m, &a) == 0) {
            // Answered as the central server: the heartbeat's destination.
            a->source = DeviceID();
            const auto& body = *self->heartbeatAnswer;
            if (!body.empty()) (void)Buffer_AddBuffer(&a->buffer, body.data(), static_cast<uint32_t>(body.size()));
            (void)wComTransport_SendMessage(&self->conn_->transport, a, 1000, 0);
        }
    }
    return 1;
}

// The user pointer is the request record Send registered, not the peer, which is why the answer is
// recorded with connection 0.
int CentralPeer::OnEvent(void* user, int event, ComMessage*, ComMessage* answer, uint64_t now) {
    auto* r = static_cast<CentralPeerRequest*>(user);
    r->events.push_back(event);
    if (event == wComTransport_Event_Answer && answer) {
        r->answered = true;
        r->answer = Record(answer, now, 0);
    }
    // Relies on the order of the event values: the time-out and every value above it count as the
    // end of the request.
    if (event >= wComTransport_Event_Timeout) r->ended = true;
    return 0;
}

std::vector<CentralPeerMessage> CentralPeer::With(const char* method) const {
    std::vector<CentralPeerMessage> out;
    for (const auto& m : received)
        if (m.Method() == method) out.push_back(m);
    return out;
}

CentralPeerRequest* CentralPeer::Send(const ComMessage& header, const std::vector<uint8_t>& body, uint64_t timeoutMS) {
    if (!Connected()) return nullptr;
    ComMessage* m = nullptr;
    if (wComTransport_CreateMessage(&conn_->transport, header.type, 0, &m) != 0) return nullptr;
    const ComValue id = m->messageID;
    // ComMessage_Set writes the caller's header over the new message, so the buffer and the ID the
    // transport gave it are saved and put back. A messageID in the caller's header therefore has
    // no effect.
    Buffer keep = m->buffer;
    ComMessage_Set(m, &header);
    m->buffer = keep;
    m->messageID = id;
    if (!body.empty() && Buffer_AddBuffer(&m->buffer, body.data(), static_cast<uint32_t>(body.size())) != 0) {
        wComTransport_DestroyMessage(&conn_->transport, m);
        return nullptr;
    }
    // An answer too large for one frame comes as a segmented transfer addressed to the requester:
    // a device of the requester's ID on the transport assembles it and hands it back whole.
    wComDevice* requester = nullptr;
    if (header.source.type != ComValue_Type_NONE &&
        wComTransport_GetDevice(&conn_->transport, &header.source, &header.network, &requester) != 0)
        (void)wComTransport_CreateDevice(&conn_->transport, &header.source, &header.network, &requester);
    // Each record is allocated on its own because the callback keeps its raw address; growing the
    // vector moves the owning pointers, not the records.
    requests_.push_back(std::make_unique<CentralPeerRequest>());
    // The callback is attached before the send, so an event raised during the send already reaches
    // this record.
    CentralPeerRequest* r = requests_.back().get();
    (void)ComMessage_SetCallback(m, OnEvent, r);
    (void)wComTransport_SendMessage(&conn_->transport, m, timeoutMS, 0);
    return r;
}

void CentralPeer::Work(uint64_t now) {
    now_ = now;
    PeerWork(server_, conn_, now);
}

}  // namespace vz::test
