/*
 * Passes messages between several connections and keeps a record of each one's path. OnReceived
 * notes the sender's device ID and network on its Connection, then Route decides where the message
 * goes. Forwarding only puts a copy in the target's out queue; the network layer of that
 * connection fetches it later through OnNext. Inject enters at Route as well, so a test's own
 * messages follow the same rules as received ones. Connections are referred to by index, which is
 * not reused after a connection closes.
 */
#include "tests/peers/central/RoutingCentralPeer.h"

#include <algorithm>
#include <cstring>

#include "core/util/Buffer.h"
#include "network/rozo/wComLink.h"
#include "network/stream/TCPServer.h"

namespace vz::test {

namespace {

constexpr char kTester[] = "UUID(7e57e57e-0000-4000-8000-00000000c0de)";

bool Same(const ComValue& a, const ComValue& b) { return ComValue_Compare(&a, &b) == 0; }
bool None(const ComValue& v) { return v.type == ComValue_Type_NONE; }

// Values of type NONE are ignored, so a message without a source or network adds nothing. The list
// stays in the order of first sight.
void AddOnce(std::vector<ComValue>& list, const ComValue& v) {
    if (None(v)) return;
    for (const auto& x : list)
        if (Same(x, v)) return;
    list.push_back(v);
}

// A reply to `request` made here: its IDs and session, source and destination swapped.
ComMessage ReplyTo(const ComMessage* request, uint32_t type) {
    ComMessage a;
    ComMessage_Clear(&a);
    a.type = type;
    // The requester pairs a reply with its request by these IDs, as AnswerTo does for the tester,
    // so they are taken over unchanged.
    a.messageID = request->messageID;
    a.sequence = request->sequence;
    a.network = request->network;
    a.sessionID = request->sessionID;
    a.sessionInstance = request->sessionInstance;
    a.method = request->method;
    a.source = request->destination;
    a.destination = request->source;
    return a;
}

}  // namespace

// Works directly on the network layer without a transport, so forwarded messages keep the IDs
// their sender gave them.
struct RoutingCentralPeer::Connection : PeerLink {
    // Holds its own copy of the body, because the message it came from may be gone by the time
    // OnNext sends it.
    struct Queued {
        ComMessage header{};
        std::vector<uint8_t> body;
    };
    RoutingCentralPeer* owner = nullptr;
    int index = 0;
    std::deque<Queued> out;
    std::vector<ComValue> devices;   // sources seen on this connection
    std::vector<ComValue> networks;  // networks seen on this connection

    Connection(Socket* s, int n, RoutingCentralPeer* o) : PeerLink(s, false), owner(o), index(n) {
        // The callbacks get the connection rather than the peer, since they must know which one is
        // speaking; the peer is reached through owner.
        net.m_FuncOut = {0, this, RoutingCentralPeer::OnNext, RoutingCentralPeer::OnReceived, 0};
    }
    void Queue(const ComMessage* header, const uint8_t* body, size_t n) {
        Queued q;
        q.header = *header;
        q.header.buffer = Buffer{};
        q.body.assign(body, body + n);
        out.push_back(std::move(q));
    }
    bool Speaks(const ComValue& network) const {
        return std::any_of(networks.begin(), networks.end(), [&](const ComValue& v) { return Same(v, network); });
    }
    bool Owns(const ComValue& device) const {
        return std::any_of(devices.begin(), devices.end(), [&](const ComValue& v) { return Same(v, device); });
    }
};

RoutingCentralPeer::RoutingCentralPeer(int port) : port_(port) {
    server_ = PeerListen(port, this, OnAccept);
}

RoutingCentralPeer::~RoutingCentralPeer() {
    conns_.clear();
    TCPServer_DisposePtr(&server_);
}

ComValue RoutingCentralPeer::TesterID() { return PeerValue(kTester); }

int RoutingCentralPeer::OnAccept(Socket* socket, void* user) {
    auto* self = static_cast<RoutingCentralPeer*>(user);
    // New connections go to the back, so conns_ stays sorted by age, which OwnerOf relies on.
    self->conns_.push_back(std::make_unique<Connection>(socket, ++self->accepted_, self));
    return 0;
}

// Gives null for a closed connection and for index 0, as numbering starts at 1. Callers use this
// to treat "nobody" and "gone" alike.
RoutingCentralPeer::Connection* RoutingCentralPeer::Find(int index) const {
    for (const auto& c : conns_)
        if (c->index == index && !c->closed) return c.get();
    return nullptr;
}

int RoutingCentralPeer::Open() const {
    return static_cast<int>(std::count_if(conns_.begin(), conns_.end(), [](const auto& c) { return !c->closed; }));
}

// If a device spoke on connection 1 and later on connection 3, the answer is 3 even while 1 is
// still open. A new connection owns nothing until its first message arrives.
int RoutingCentralPeer::OwnerOf(const ComValue& device) const {
    // The newest connection wins: a controller that connected again owns its ID there.
    for (auto it = conns_.rbegin(); it != conns_.rend(); ++it)
        if (!(*it)->closed && (*it)->Owns(device)) return (*it)->index;
    return 0;
}

std::vector<ComValue> RoutingCentralPeer::DevicesOf(int connection) const {
    const Connection* c = Find(connection);
    return c ? c->devices : std::vector<ComValue>{};
}

// Hands over at most one message per call: 1 means m was filled, 0 that there is nothing to send.
int RoutingCentralPeer::OnNext(void* user, ComMessage* m, uint64_t) {
    auto* c = static_cast<Connection*>(user);
    if (c->out.empty()) return 0;
    const Connection::Queued& q = c->out.front();
    ComMessage_Set(m, &q.header);
    const int r = q.body.empty() ? 0 : Buffer_AddBuffer(&m->buffer, q.body.data(), static_cast<uint32_t>(q.body.size()));
    // q refers to the front entry, so the entry may go only after its header and body have been
    // copied into m.
    c->out.pop_front();
    return r == 0 ? 1 : 0;
}

int RoutingCentralPeer::OnReceived(void* user, ComMessage* m, uint64_t now) {
    auto* c = static_cast<Connection*>(user);
    // The central network is the one every controller speaks; the others tell who is where.
    AddOnce(c->devices, m->source);
    // Both lists are updated before routing, so a device can be reached from its very first
    // message on.
    AddOnce(c->networks, m->network);
    c->owner->Route(m, m->buffer.m_ReadPtr, m->buffer.m_BytesLeft, c->index, now);
    return 1;
}

// c is null when the message was injected with connection 0 or its connection has closed; there is
// then nowhere to send a reply.
void RoutingCentralPeer::AnswerCentral(const ComMessage* m, Connection* c) {
    if (!c) return;
    const std::string method = m->method.type == ComValue_Type_STRING ? m->method.value.text : "";
    if (m->type == 8 && method == "Heartbeat") {
        // Version 1, and a wish for the central data, as the real server asks for it on a change.
        const ComMessage a = ReplyTo(m, 9);
        const uint8_t body[] = {1, 0, 1};
        c->Queue(&a, body, sizeof body);
    } else if (m->type == 6) {
        const ComMessage a = ReplyTo(m, 7);
        c->Queue(&a, nullptr, 0);
    }
}

void RoutingCentralPeer::Route(const ComMessage* m, const uint8_t* body, size_t n, int from, uint64_t now) {
    // Recorded before any decision, so a message that is dropped or answered here still appears,
    // with an empty list of receivers.
    routed.push_back({PeerRecord(m, body, n, now, from), {}});
    // This reference holds because nothing below adds to routed; queueing only touches the
    // connections.
    RoutedMessage& r = routed.back();
    if (None(m->destination)) {
        if (None(m->network)) return;
        for (const auto& c : conns_) {
            // With connections 1, 2 and 3 on the network, a broadcast from 1 goes to 2 and 3, and
            // one injected from 0 goes to all three.
            if (c->closed || c->index == from || !c->Speaks(m->network)) continue;
            c->Queue(m, body, n);
            r.to.push_back(c->index);
        }
        return;
    }
    if (Same(m->destination, CentralPeer::DeviceID())) {
        AnswerCentral(m, Find(from));
        return;
    }
    if (Same(m->destination, TesterID())) {
        toTester.push_back(r.message);
        return;
    }
    // Without an owner, OwnerOf gives 0 and Find turns that into null, so the message goes no
    // further.
    if (Connection* c = Find(OwnerOf(m->destination))) {
        c->Queue(m, body, n);
        r.to.push_back(c->index);
    }
}

// Unlike an arrival, this does not add the source to a connection's devices. The result counts
// forwards only: a message to the central server or the tester gives 0.
int RoutingCentralPeer::Inject(const ComMessage& header, const std::vector<uint8_t>& body, int from, uint64_t now) {
    ComMessage m = header;
    m.buffer = Buffer{};
    Route(&m, body.data(), body.size(), from, now);
    return static_cast<int>(routed.back().to.size());
}

uint16_t RoutingCentralPeer::Request(const ComValue& source, const ComValue& device, const ComValue& network,
                                     const char* sessionID, const char* instance, const char* method,
                                     const std::string& json, int from, uint64_t now) {
    ComMessage h;
    ComMessage_Clear(&h);
    h.type = 8;
    // The first request gets 0x7000, the next 0x7001. The caller passes this value to AnswerTo to
    // find the answer.
    const uint16_t id = nextID_++;
    h.messageID.type = ComValue_Type_UI16;
    h.messageID.length = 2;
    h.messageID.value.ui16 = id;
    h.network = network;
    h.source = source;
    h.destination = device;
    h.sessionID = PeerValue(sessionID);
    h.sessionInstance = PeerValue(instance);
    h.contentType = ComMessage_ContentType_JSON;
    (void)ComMessage_SetMethodString(&h, method);
    std::vector<uint8_t> body(json.begin(), json.end());
    body.push_back(0);
    (void)Inject(h, body, from, now);
    return id;
}

// Takes the first type-9 message with this ID, and its body up to the first zero byte. An answer
// with empty text looks the same as no answer yet.
std::string RoutingCentralPeer::AnswerTo(uint16_t messageID) const {
    for (const auto& m : toTester) {
        if (m.header.type != 9 || m.header.messageID.type != ComValue_Type_UI16 ||
            m.header.messageID.value.ui16 != messageID)
            continue;
        const auto end = std::find(m.body.begin(), m.body.end(), uint8_t{0});
        return std::string(m.body.begin(), end);
    }
    return "";
}

void RoutingCentralPeer::Work(uint64_t now) {
    if (server_) (void)TCPServer_Work(server_);
    for (const auto& c : conns_) {
        if (c->closed) continue;
        wComLink_Work(&c->link, now);
    }
    // Closed connections are removed only after the loop, because working a link can lead into
    // Route, which walks conns_ itself.
    conns_.erase(std::remove_if(conns_.begin(), conns_.end(), [](const auto& c) { return c->closed; }), conns_.end());
}

}  // namespace vz::test
