/*
 * Plays the device's side of the protocol on top of the project's link, network, transport and
 * session layers. The constructor stacks them over the caller's read and write functions and opens
 * a service session and a device session on one device. Work drives link and transport with the
 * caller's clock; what arrives comes back through static callbacks that find the object by their
 * user pointer, so it must not move. An accepted Bind answer sets the network and the remote side
 * of the device session, which Heartbeat and the Peripheral messages then use. Messages and
 * answers are kept in vectors for the test to look at.
 */
#include "tests/support/RuzazOduSimulator.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/types/ComMessage.h"
#include "core/types/uuid.h"
#include "core/util/Buffer.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComSession.h"
#include "network/rozo/wComStack.h"

namespace vz::test {

namespace {

// The session types of the RuzazOdu line, as a device knows them.
constexpr char kServiceType[] = "4dadc5de-c799-4c85-bbbc-f03003ed7241";
constexpr char kDeviceType[] = "be998d87-ef5d-47d9-a71a-c85b1ea96bd8";

// Standard output is the test's: the layers' own lines are not wanted there.
class Quiet {
public:
    // Flushed before the switch, so that text the test has already printed does not end up in
    // /dev/null. Descriptor 1 belongs to the whole process, so other threads are silenced as well;
    // nested objects work, as each restores what it found.
    Quiet() {
        std::fflush(stdout);
        saved_ = dup(1);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            ::close(null);
        }
    }
    ~Quiet() {
        // What the layers printed may still sit in the stdio buffer; it has to go to /dev/null
        // before the real output is back.
        std::fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, 1);
            ::close(saved_);
        }
    }

private:
    int saved_ = -1;
};

// Copies the bytes from the read position on without moving it, so the message can still be parsed
// afterwards.
std::vector<uint8_t> Unread(const ComMessage* m) {
    return std::vector<uint8_t>(m->buffer.m_ReadPtr, m->buffer.m_ReadPtr + m->buffer.m_BytesLeft);
}

bool Same(const ComValue& a, const ComValue& b) { return ComValue_Compare(&a, &b) == 0; }

std::string IdText(const uint8_t id[16]) {
    char text[uuid_TextLength + 1];
    uuid_ToString(id, text);
    return text;
}

// Encodes into a scratch area first and appends only on success, so out never ends in half a
// value.
void AddValue(std::vector<uint8_t>& out, const ComValue& v) {
    uint8_t area[200];
    Buffer b;
    (void)Buffer_Set(&b, area, sizeof area);
    if (Buffer_AddComValue(&b, &v) == 0) out.insert(out.end(), area, area + b.m_DataSize);
}

}  // namespace

// Nineteen bytes (1 + 16 + 1 + 1) precede the two values; DeviceReceived reads the same order
// back.
std::vector<uint8_t> SimPeripheralBody(const uint8_t id[16], const ComValue& local, const ComValue& remote) {
    std::vector<uint8_t> o{1};
    o.insert(o.end(), id, id + 16);
    o.push_back(1);
    o.push_back(1);
    AddValue(o, local);
    AddValue(o, remote);
    return o;
}

// The version is a parameter so that a test can also send one other than the 1 that Bind uses.
std::vector<uint8_t> SimBindBody(uint8_t version, const ComValue& function, const ComValue& channel) {
    std::vector<uint8_t> o{version};
    AddValue(o, function);
    AddValue(o, channel);
    return o;
}

ComValue MacValue(const uint8_t mac[6]) {
    ComValue v;
    ComValue_Clear(&v);
    v.type = ComValue_Type_MAC;
    v.length = 6;
    std::memcpy(v.value.mac, mac, 6);
    return v;
}

ComValue StringValue(const char* text) {
    ComValue v;
    ComValue_Clear(&v);
    (void)ComValue_SetString(&v, text, 1);
    return v;
}

// Text that does not parse as a uuid gives the cleared value, not an error.
ComValue UUIDValue(const char* text) {
    ComValue v;
    ComValue_Clear(&v);
    uuid id;
    if (uuid_Parse(&id, text) != 0) return v;
    v.type = ComValue_Type_UUID;
    v.length = 16;
    std::memcpy(v.value.uuid, id.data, 16);
    return v;
}

RuzazOduSimulator::RuzazOduSimulator(void* context, wComLink_ReadFunc read, wComLink_WriteFunc write,
                                     const uint8_t mac[6], const ComValue& fn, const ComValue& ch)
    : address(MacValue(mac)), function(fn), channel(ch) {
    Quiet quiet;
    ComValue_Clear(&network);
    ComValue_Clear(&controller);
    ComValue_Clear(&bindNetwork);
    wComLink_Initialize(&link, context, nullptr, read, write, nullptr);
    wComNetwork_Initialize(&net, nullptr, nullptr);
    wComTransport_Initialize(&transport);
    wComStack_Join(&link, &net, &transport);
    // On failure both sessions stay null, and Request and SendRaw then answer nullptr and false
    // instead of sending.
    if (wComTransport_CreateDevice(&transport, &address, nullptr, &device) != 0) return;
    if (wComDevice_CreateSession(device, kServiceType, nullptr, nullptr, nullptr, &service) == 0)
        service->m_Callbacks = {0, this, nullptr, &RuzazOduSimulator::ServiceReceived, nullptr};
    if (wComDevice_CreateSession(device, kDeviceType, &function, &channel, nullptr, &session) == 0)
        session->m_Callbacks = {0, this, nullptr, &RuzazOduSimulator::DeviceReceived, nullptr};
}

// Takes things down in the reverse order of the constructor: the sessions go while their device
// and the transport still exist. The answers are members and outlive this body, so a request still
// open in the transport keeps a valid user pointer.
RuzazOduSimulator::~RuzazOduSimulator() {
    Quiet quiet;
    if (device) {
        if (session) wComDevice_DestroySession(device, session);
        if (service) wComDevice_DestroySession(device, service);
    }
    wComTransport_Dispose(&transport);
    wComNetwork_Dispose(&net);
}

void RuzazOduSimulator::Work(uint64_t now) {
    // Set before the layers run, because the receive callbacks stamp messages with now_ and ignore
    // their own time argument.
    now_ = now;
    Quiet quiet;
    wComLink_Work(&link, now);
    wComTransport_Work(&transport, now);
}

SimAnswer* RuzazOduSimulator::Request(wComSession* on, const char* method, uint32_t type,
                                      const std::vector<uint8_t>& body, bool bind) {
    if (!on) return nullptr;
    Quiet quiet;
    ComMessage* m = nullptr;
    if (wComSession_CreateMessage(on, nullptr, type, method, -1, &m) != 0) return nullptr;
    // Made before sending, since its address is the user pointer AnswerEvent gets. It is allocated
    // on its own so that the pointer, also handed to the test, stays valid when the vector grows.
    answers.push_back(std::make_unique<SimAnswer>());
    SimAnswer* a = answers.back().get();
    a->owner = this;
    a->bind = bind;
    // Only types 2 and 8 get the callback. For another type, such as 5, the returned entry just
    // says that the message was sent: answered and finished stay false.
    const bool request = type == 2 || type == 8;
    if (Buffer_AddBuffer(&m->buffer, body.data(), static_cast<uint32_t>(body.size())) != 0 ||
        wComSession_SendMessage(on, m, 2000, 1, request ? &AnswerEvent : nullptr, request ? a : nullptr) != 0) {
        // The message is destroyed here only when filling or sending it failed; after a successful
        // send it is not touched again.
        wComSession_DestroyMessage(on, m);
        answers.pop_back();
        return nullptr;
    }
    return a;
}

SimAnswer* RuzazOduSimulator::Bind(const std::vector<uint8_t>* body) {
    return Request(service, "Bind", 8, body ? *body : SimBindBody(1, function, channel), true);
}

SimAnswer* RuzazOduSimulator::Heartbeat(uint32_t type) { return Request(session, "Heartbeat", type, {}, false); }

// Sends on the device session without a callback, so nothing is added to answers and true means
// only that the session took the message.
bool RuzazOduSimulator::SendRaw(const char* method, uint32_t type, const std::vector<uint8_t>& body) {
    if (!session) return false;
    Quiet quiet;
    ComMessage* m = nullptr;
    if (wComSession_CreateMessage(session, nullptr, type, method, -1, &m) != 0) return false;
    if (Buffer_AddBuffer(&m->buffer, body.data(), static_cast<uint32_t>(body.size())) != 0 ||
        wComSession_SendMessage(session, m, 1000, 1, nullptr, nullptr) != 0) {
        wComSession_DestroyMessage(session, m);
        return false;
    }
    return true;
}

bool RuzazOduSimulator::SendPeripheral(const std::string& id) {
    // The map key is the text as given, while DeviceReceived looks peripherals up by the text
    // uuid_ToString makes. An id spelled differently parses and is sent, but the controller's
    // messages would not find it.
    auto it = peripherals.find(id);
    if (it == peripherals.end()) {
        SimPeripheral p;
        uuid parsed;
        // Text that is no uuid is refused before anything is stored.
        if (uuid_Parse(&parsed, id.c_str()) != 0) return false;
        std::memcpy(p.id, parsed.data, 16);
        ComValue_Clear(&p.local);
        ComValue_Clear(&p.remote);
        it = peripherals.emplace(id, p).first;
    }
    return SendRaw("Peripheral", 5, SimPeripheralBody(it->second.id, it->second.local, it->second.remote));
}

bool RuzazOduSimulator::SetLocal(const std::string& id, const ComValue& value) {
    // A new peripheral is therefore sent twice: first with its empty pair, then with the value. If
    // the first sending fails, the value is not set.
    if (peripherals.find(id) == peripherals.end() && !SendPeripheral(id)) return false;
    peripherals[id].local = value;
    return SendPeripheral(id);
}

std::vector<SimReceived> RuzazOduSimulator::Received(const std::string& method) const {
    std::vector<SimReceived> out;
    for (const auto& r : received)
        if (r.method == method) out.push_back(r);
    return out;
}

std::vector<SimReceived> RuzazOduSimulator::ReceivedFor(const std::string& id) const {
    std::vector<SimReceived> out;
    for (const auto& r : received)
        if (r.method == "Peripheral" && r.id == id) out.push_back(r);
    return out;
}

// Runs for Bind and for the other requests. A finished event only sets its flag; an answer is
// stored whatever it holds, and only a Bind answer is read further.
int RuzazOduSimulator::AnswerEvent(void* user, int event, ComMessage*, ComMessage* answer, uint64_t) {
    auto* a = static_cast<SimAnswer*>(user);
    if (event == wComTransport_Event_Finished) a->finished = true;
    if (event != wComTransport_Event_Answer || !answer) return 0;
    a->answered = true;
    a->body = Unread(answer);
    a->source = answer->source;
    if (!a->bind || !a->owner) return 1;
    RuzazOduSimulator* self = a->owner;
    // A copy of the buffer has a read position of its own, so parsing leaves the answer itself
    // unread.
    Buffer b = answer->buffer;
    uint8_t version = 0;
    int8_t code = 0;
    ComValue net;
    // A code of -1 or a version other than 1 leaves network and controller as they were, although
    // answered is already true.
    if (Buffer_ReadUInt8(&b, &version) == 0 && version == 1 && Buffer_ReadInt8(&b, &code) == 0 && code >= 0 &&
        Buffer_ReadComValue(&b, &net) == 0) {
        self->network = net;
        self->controller = answer->source;
        wComDevice_SetNetworkID(self->device, &net);
        (void)wComSession_SetRemoteID(self->session, &answer->source);
    }
    return 1;
}

// Records what arrives on the service session, then answers a Bind of type 8 if the test allows
// it. A method that is not a string is turned down with 0 and leaves no record.
int RuzazOduSimulator::ServiceReceived(void* user, ComMessage* m, uint64_t) {
    auto* self = static_cast<RuzazOduSimulator*>(user);
    if (m->method.type != ComValue_Type_STRING) return 0;
    SimReceived r;
    r.at = self->now_;
    r.method = m->method.value.text;
    r.type = m->type;
    r.body = Unread(m);
    self->received.push_back(r);
    if (r.method != "Bind" || m->type != 8 || !self->answerBind) return 1;
    ComMessage* answer = nullptr;
    if (wComSession_CreateResponseMessage(self->service, -1, m, &answer) != 0) return 1;
    // Same layout as AnswerEvent reads: version 1, signed code, network. A negative bindCode lets
    // a test play a refusal.
    if (Buffer_AddUInt8(&answer->buffer, 1) != 0 || Buffer_AddInt8(&answer->buffer, self->bindCode) != 0 ||
        Buffer_AddComValue(&answer->buffer, &self->bindNetwork) != 0 ||
        wComSession_SendMessage(self->service, answer, 1000, 1, nullptr, nullptr) != 0)
        wComSession_DestroyMessage(self->service, answer);
    return 1;
}

// Records each message with a string method, and for a Peripheral that reads whole updates the
// device's pair and answers if the controller is behind.
int RuzazOduSimulator::DeviceReceived(void* user, ComMessage* m, uint64_t) {
    auto* self = static_cast<RuzazOduSimulator*>(user);
    if (m->method.type != ComValue_Type_STRING) return 0;
    SimReceived r;
    r.at = self->now_;
    r.method = m->method.value.text;
    r.type = m->type;
    r.body = Unread(m);
    if (r.method == "Peripheral") {
        Buffer b = m->buffer;
        uint8_t version = 0;
        uint8_t id[16];
        uint8_t one = 0;
        uint8_t two = 0;
        // The steps stop at the first mismatch, so parsed is set only when version, both flag
        // bytes and both values were read as expected.
        if (Buffer_ReadUInt8(&b, &version) == 0 && version == 1 && Buffer_ReadBuffer(&b, id, 16) == 16 &&
            Buffer_ReadUInt8(&b, &one) == 0 && Buffer_ReadUInt8(&b, &two) == 0 && one == 1 && two == 1 &&
            Buffer_ReadComValue(&b, &r.local) == 0 && Buffer_ReadComValue(&b, &r.remote) == 0) {
            r.parsed = true;
            r.id = IdText(id);
        }
    }
    // Stored before the checks below, so unreadable messages and unknown peripherals show up in
    // received too.
    self->received.push_back(r);
    if (!r.parsed) return 1;
    auto it = self->peripherals.find(r.id);
    if (it == self->peripherals.end()) return 1;
    SimPeripheral& p = it->second;
    // The sides swap: the controller's local is the device's remote.
    p.remote = r.local;
    if (p.follows) p.local = r.local;
    // Compared after the follow step. A following device at 5 that receives local 7, remote 5
    // takes 7 and answers 7/7; when the controller then sends 7/7 the values agree and the
    // exchange ends.
    if (!Same(r.remote, p.local)) (void)self->SendRaw("Peripheral", 5, SimPeripheralBody(p.id, p.local, p.remote));
    return 1;
}

}  // namespace vz::test
