/*
 * Plays the far side of the board link in tests and gives tests a real hardware layer to work on.
 * BoardSimulator stacks link, network, transport and one session over the caller's read and write
 * functions, and nothing moves until Work is called. What arrives is recorded by Received, which
 * settles "Device" and "Peripheral" requests by comparing save times and sends back the result;
 * answers to its own requests come in through AnswerEvent. TestBoard needs no link: it sets up the
 * global g_Hardware and hands messages straight to it.
 */
#include "tests/support/BoardSimulator.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/types/ComMessage.h"
#include "core/util/Buffer.h"
#include "devices/hardware/Hardware.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComSession.h"
#include "network/rozo/wComStack.h"

namespace vz::test {

namespace {

// High byte first, as in the other two writers and in Get: 0x1234 becomes 0x12, 0x34.
void Put16(std::vector<uint8_t>& o, uint16_t v) {
    o.push_back(static_cast<uint8_t>(v >> 8));
    o.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& o, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) o.push_back(static_cast<uint8_t>(v >> s));
}
void Put64(std::vector<uint8_t>& o, uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) o.push_back(static_cast<uint8_t>(v >> s));
}
// Reads n bytes, high byte first, so 0x01, 0x02 gives 258. The caller checks that n bytes are
// there; more than 8 would not fit the result.
uint64_t Get(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// Copies the bytes not yet read and leaves the read position of the message where it was.
std::vector<uint8_t> Unread(const ComMessage* m) {
    return std::vector<uint8_t>(m->buffer.m_ReadPtr, m->buffer.m_ReadPtr + m->buffer.m_BytesLeft);
}

// Standard output is the test's: the layers' own lines are not wanted there.
class Quiet {
public:
    Quiet() {
        // Text the test has already printed is still in the buffer and must go out before
        // descriptor 1 is turned to /dev/null.
        std::fflush(stdout);
        saved_ = dup(1);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            ::close(null);
        }
    }
    ~Quiet() {
        // Flushed while descriptor 1 still leads to /dev/null, otherwise the buffered lines of the
        // layers would appear in the test's output after all.
        std::fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, 1);
            ::close(saved_);
        }
    }

private:
    int saved_ = -1;
};

}  // namespace

// The layout has a fixed 32 bytes: the leading 4, save time (8), count (2), target (4) and release
// (17).
std::vector<uint8_t> BoardEncodeSettings(const BoardSettings& s) {
    std::vector<uint8_t> o{4};
    Put64(o, s.saveTime);
    Put16(o, s.count);
    Put32(o, s.target);
    std::string release = s.release;
    // Pads a short release with zeros and cuts a longer one. At exactly 17 characters no closing
    // zero is left, which is why the decoder limits its length search to 17.
    release.resize(17, '\0');
    o.insert(o.end(), release.begin(), release.end());
    return o;
}

// Reads the layout of BoardEncodeSettings at offsets 1, 9, 11 and 15. Bytes after the 32nd are
// ignored, and on false the output is untouched.
bool BoardDecodeSettings(const uint8_t* b, size_t n, BoardSettings* out) {
    if (n < 32 || b[0] != 4) return false;
    out->saveTime = Get(b + 1, 8);
    out->count = static_cast<uint16_t>(Get(b + 9, 2));
    out->target = static_cast<uint32_t>(Get(b + 11, 4));
    out->release.assign(reinterpret_cast<const char*>(b + 15), strnlen(reinterpret_cast<const char*>(b + 15), 17));
    return true;
}

// Writes 13 fixed bytes, then the name with a closing zero, then the data up to the end. The data
// has no length field, so a record must be the last thing in its message.
std::vector<uint8_t> BoardEncodeRecord(const BoardRecord& r) {
    std::vector<uint8_t> o{2};
    Put64(o, r.saveTime);
    o.push_back(r.type);
    o.push_back(r.channel);
    o.push_back(r.direction);
    o.push_back(r.fourth);
    o.insert(o.end(), r.name.begin(), r.name.end());
    o.push_back(0);
    o.insert(o.end(), r.data.begin(), r.data.end());
    return o;
}

bool BoardDecodeRecord(const uint8_t* b, size_t n, BoardRecord* out) {
    // 14 is the shortest record: 13 fixed bytes and the zero of an empty name.
    if (n < 14 || b[0] != 2) return false;
    // The search stays within the bytes received. A name without its closing zero makes the record
    // invalid before anything is written to the output.
    const auto* nul = static_cast<const uint8_t*>(std::memchr(b + 13, 0, n - 13));
    if (!nul) return false;
    out->saveTime = Get(b + 1, 8);
    out->type = b[9];
    out->channel = b[10];
    out->direction = b[11];
    out->fourth = b[12];
    out->name.assign(reinterpret_cast<const char*>(b + 13), static_cast<size_t>(nul - (b + 13)));
    out->data.assign(nul + 1, b + n);
    return true;
}

// The stack keeps the addresses of these members and the session callbacks keep this object, so it
// must stay where it was built. The parts are initialized before they are joined, and the device
// needs the finished transport. The sending methods test for a missing session.
BoardSimulator::BoardSimulator(void* context, wComLink_ReadFunc read, wComLink_WriteFunc write) {
    Quiet quiet;
    wComLink_Initialize(&link, context, nullptr, read, write, nullptr);
    wComNetwork_Initialize(&network, nullptr, nullptr);
    wComTransport_Initialize(&transport);
    wComStack_Join(&link, &network, &transport);
    ComValue id;
    ComValue_Clear(&id);
    id.type = ComValue_Type_UI32;
    id.length = 4;
    id.value.ui32 = 0xB0A2D;
    if (wComTransport_CreateDevice(&transport, &id, nullptr, &device) == 0 &&
        wComDevice_CreateSession(device, nullptr, nullptr, nullptr, nullptr, &session) == 0)
        session->m_Callbacks = {0, this, nullptr, &BoardSimulator::Received, nullptr};
}

// Undone from the top: the session while its device still exists, then the transport, then the
// network.
BoardSimulator::~BoardSimulator() {
    Quiet quiet;
    if (session && device) wComDevice_DestroySession(device, session);
    wComTransport_Dispose(&transport);
    wComNetwork_Dispose(&network);
}

// The next index is the number of records so far, so they run 0, 1, 2. The count in the settings
// follows along, because a "Device" request with another count is turned down.
void BoardSimulator::Add(const BoardRecord& record) {
    const auto index = static_cast<uint16_t>(records.size());
    records[index] = record;
    settings.count = static_cast<uint16_t>(records.size());
}

void BoardSimulator::Work(uint64_t now) {
    // Stored first, so that whatever Received records during this turn carries its time.
    now_ = now;
    Quiet quiet;
    wComLink_Work(&link, now);
    wComTransport_Work(&transport, now);
}

// True means that the session took the message, not that it arrived. The body is the index
// followed by the value, the same form that Received reads.
bool BoardSimulator::SendValue(uint16_t index, const ComValue& value) {
    if (!session) return false;
    Quiet quiet;
    ComMessage* m = nullptr;
    if (wComSession_CreateMessage(session, nullptr, Hardware_ValueMessageType, nullptr, -1, &m) != 0) return false;
    if (Buffer_AddUInt16(&m->buffer, index) != 0 || Buffer_AddComValue(&m->buffer, &value) != 0 ||
        wComSession_SendMessage(session, m, 1000, 1, nullptr, nullptr) != 0) {
        // The message is destroyed here only if filling or sending failed; after a successful send
        // it is left to the session.
        wComSession_DestroyMessage(session, m);
        return false;
    }
    return true;
}

BoardAnswer* BoardSimulator::SendRequest(const char* method, const std::vector<uint8_t>& body) {
    if (!session) return nullptr;
    Quiet quiet;
    ComMessage* m = nullptr;
    if (wComSession_CreateMessage(session, nullptr, 8, method, -1, &m) != 0) return nullptr;
    // Each answer is allocated by itself, so its address stays valid for AnswerEvent and for the
    // caller while the vector grows. The simulator owns it and the caller must not delete it.
    sent.push_back(std::make_unique<BoardAnswer>());
    BoardAnswer* a = sent.back().get();
    a->method = method;
    if (Buffer_AddBuffer(&m->buffer, body.data(), static_cast<uint32_t>(body.size())) != 0 ||
        wComSession_SendMessage(session, m, 2000, 1, &BoardSimulator::AnswerEvent, a) != 0) {
        wComSession_DestroyMessage(session, m);
        // The entry added above is still the last one, so this removes exactly the answer that
        // will never come.
        sent.pop_back();
        return nullptr;
    }
    return a;
}

// The end of the request and the arrival of its answer are separate events, so a request can
// finish with no code received.
int BoardSimulator::AnswerEvent(void* user, int event, ComMessage*, ComMessage* answer, uint64_t) {
    auto* a = static_cast<BoardAnswer*>(user);
    if (event == wComTransport_Event_Finished) a->finished = true;
    if (event != wComTransport_Event_Answer || !answer) return 0;
    std::vector<uint8_t> body = Unread(answer);
    if (!body.empty()) {
        // The code is a signed byte: 0xFE is read as -2. What follows it is the record or settings
        // sent along, if there are any.
        a->code = static_cast<int8_t>(body[0]);
        a->rest.assign(body.begin() + 1, body.end());
    }
    return 1;
}

// Returns copies in order of arrival, which stay valid when later turns add more requests.
std::vector<BoardRequest> BoardSimulator::Requests(const std::string& method) const {
    std::vector<BoardRequest> out;
    for (const auto& r : requests)
        if (r.method == method) out.push_back(r);
    return out;
}

std::vector<BoardValue> BoardSimulator::Values(uint16_t index) const {
    std::vector<BoardValue> out;
    for (const auto& v : values)
        if (v.index == index) out.push_back(v);
    return out;
}

// The body is the code followed by the encoded record, which is empty when there is nothing to
// send back. If a step fails the answer is dropped and the asking side simply gets none.
void BoardSimulator::Answer(const ComMessage* request, int8_t code, const std::vector<uint8_t>& record) {
    ComMessage* answer = nullptr;
    if (wComSession_CreateResponseMessage(session, -1, request, &answer) != 0) return;
    if (Buffer_AddInt8(&answer->buffer, code) != 0 ||
        Buffer_AddBuffer(&answer->buffer, record.data(), static_cast<uint32_t>(record.size())) != 0 ||
        wComSession_SendMessage(session, answer, 1000, 1, nullptr, nullptr) != 0)
        wComSession_DestroyMessage(session, answer);
}

// A method that is not a string marks a value report; a string names a request. The return value
// is 1 for a message dealt with here and 0 for a malformed value or an unknown method, neither of
// which is recorded.
int BoardSimulator::Received(void* user, ComMessage* m, uint64_t) {
    auto* self = static_cast<BoardSimulator*>(user);
    const std::vector<uint8_t> body = Unread(m);
    if (m->method.type != ComValue_Type_STRING) {
        // Two bytes of index and at least one of value.
        if (body.size() < 3) return 0;
        // Reading from a copy moves the read position of the copy only, so the message stays as it
        // came.
        Buffer b = m->buffer;
        BoardValue v;
        v.at = self->now_;
        if (Buffer_ReadUInt16(&b, &v.index) != 0 || Buffer_ReadComValue(&b, &v.value) != 0) return 0;
        self->values.push_back(v);
        return 1;
    }
    BoardRequest req;
    req.at = self->now_;
    req.method = m->method.value.text;
    req.type = m->type;
    req.body = body;
    std::vector<uint8_t> reply;
    if (req.method == "Device") {
        BoardSettings in;
        if (!BoardDecodeSettings(body.data(), body.size(), &in)) {
            req.code = -2;
        } else if (in.count != self->settings.count) {
            req.code = 3;
            reply = BoardEncodeSettings(self->settings);
        } else if (in.saveTime > self->settings.saveTime) {
            self->settings = in;
            req.code = 0;
        } else if (in.saveTime == self->settings.saveTime) {
            req.code = 1;
        } else {
            req.code = 2;
            reply = BoardEncodeSettings(self->settings);
        }
    } else if (req.method == "Peripheral") {
        BoardRecord in;
        // The record starts after the two bytes of the index. Unlike bad settings, a bad record is
        // recorded but gets no answer, and so does an index that was never added.
        if (body.size() < 2 || !BoardDecodeRecord(body.data() + 2, body.size() - 2, &in)) {
            self->requests.push_back(req);
            return 1;
        }
        const auto index = static_cast<uint16_t>(Get(body.data(), 2));
        auto it = self->records.find(index);
        if (it == self->records.end()) {
            self->requests.push_back(req);
            return 1;
        }
        if (in.saveTime > it->second.saveTime) {
            it->second = in;
            req.code = 0;
        } else if (in.saveTime == it->second.saveTime) {
            req.code = 1;
        } else {
            req.code = 2;
            reply = BoardEncodeRecord(it->second);
        }
    } else {
        return 0;
    }
    // 127 marks a request that was deliberately left unanswered. Newer settings or records have
    // already been taken over by then, as if only the answer had been lost.
    if (!self->answering) req.code = 127;
    self->requests.push_back(req);
    // Only messages of type 8, the type SendRequest uses, get an answer; others are just recorded.
    if (self->answering && m->type == 8) self->Answer(m, req.code, reply);
    return 1;
}

// Works on the global g_Hardware, so only one board can exist at a time. The count is set before
// the peripherals are configured from it.
TestBoard::TestBoard(uint16_t count) {
    Quiet quiet;
    if (Hardware_InitializeGlobal(Hardware_Role_Master, nullptr, &store.hwfs) != 0) return;
    g_Hardware->m_Settings.m_PeripheralCount = count;
    (void)Hardware_ConfigurePeripherals(g_Hardware);
}

TestBoard::~TestBoard() { Stop(); }

// Can be called by a test before the end; the destructor then calls it once more.
void TestBoard::Stop() {
    Quiet quiet;
    Hardware_DisposeGlobal();
}

Peripheral* TestBoard::Setup(uint16_t index, uint8_t type, uint8_t channel, uint8_t direction, const char* name) {
    Peripheral* p = Get(index);
    if (!p) return nullptr;
    Quiet quiet;
    // Peripheral_Setup takes the channel before the type, the other way round from this method.
    // Both are bytes, so the compiler would not notice a swap.
    return Peripheral_Setup(p, channel, type, direction, name) == 0 ? p : nullptr;
}

Peripheral* TestBoard::Get(uint16_t index) const {
    return g_Hardware ? Hardware_GetPeripheral(g_Hardware, index) : nullptr;
}

// Builds the same body as SendValue, index then value, and delivers it without link or session.
// The message uses a buffer on the stack, valid only during this call.
void TestBoard::Report(uint16_t index, const ComValue& value) {
    if (!g_Hardware) return;
    ComMessage m;
    ComMessage_Clear(&m);
    uint8_t area[200];
    (void)Buffer_Set(&m.buffer, area, sizeof area);
    m.type = Hardware_ValueMessageType;
    (void)Buffer_AddUInt16(&m.buffer, index);
    (void)Buffer_AddComValue(&m.buffer, &value);
    (void)Hardware_MessageReceived(g_Hardware, &m, 0);
}

// Here and in the functions below, the type says which member of the value is set, and the length
// must be the size of that member: 1 for a boolean, 4 for a float, 8 for a double or a 64-bit
// number.
ComValue BoolValue(bool on) {
    ComValue v;
    ComValue_Clear(&v);
    v.type = ComValue_Type_BOOL;
    v.length = 1;
    v.value.boolean = on ? 1 : 0;
    return v;
}

ComValue FloatValue(float f) {
    ComValue v;
    ComValue_Clear(&v);
    v.type = ComValue_Type_FLOAT;
    v.length = 4;
    v.value.f = f;
    return v;
}

ComValue DoubleValue(double d) {
    ComValue v;
    ComValue_Clear(&v);
    v.type = ComValue_Type_DOUBLE;
    v.length = 8;
    v.value.d = d;
    return v;
}

ComValue UI64Value(uint64_t n) {
    ComValue v;
    ComValue_Clear(&v);
    v.type = ComValue_Type_UI64;
    v.length = 8;
    v.value.ui64 = n;
    return v;
}

ComValue BufferValue(const std::vector<uint8_t>& bytes) {
    ComValue v;
    ComValue_Clear(&v);
    v.type = ComValue_Type_BUFFER;
    v.length = static_cast<uint8_t>(bytes.size());
    std::memcpy(v.value.bytes, bytes.data(), bytes.size());
    return v;
}

}  // namespace vz::test
