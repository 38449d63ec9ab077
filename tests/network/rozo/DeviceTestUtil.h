#pragma once
// Shared by the device, session and segmented-transfer tests: a transport with a chosen size
// below it and no network layer, whose outgoing messages a test takes as they would go on the
// wire, and a pump that carries them to another transport as a network layer would deliver them.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/RoreRava.h"
#include "core/types/ComMessage.h"
#include "core/types/uuid.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComSession.h"
#include "network/rozo/wComTransport.h"
#include "tests/network/rozo/TransportTestUtil.h"
#include "tests/support/StreamPair.h"
#include "tests/support/TestSupport.h"

namespace vz::test {

inline ComValue UUIDValue(const char* text) {
    ComValue v;
    ComValue_Clear(&v);
    uuid id;
    if (uuid_Parse(&id, text) != 0) ADD_FAILURE() << "bad uuid " << text;
    v.type = ComValue_Type_UUID;
    v.length = 16;
    std::memcpy(v.value.uuid, id.data, 16);
    return v;
}

inline std::string BodyText(const Bytes& b) { return std::string(b.begin(), b.end()); }

// One transport whose layer below takes `maxSize` bytes per message.
struct Node {
    wComTransport t{};
    int maxSize = 500;

    Node() {
        CaptureStdout quiet;
        wComTransport_Initialize(&t);
        t.m_FuncLower = {0, this, [](void* u, ComMessage*) { return static_cast<Node*>(u)->maxSize; }};
    }
    ~Node() {
        CaptureStdout quiet;
        wComTransport_Dispose(&t);
    }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    wComDevice* Device(const ComValue& id, const ComValue* network = nullptr) {
        wComDevice* d = nullptr;
        EXPECT_EQ(0, wComTransport_CreateDevice(&t, &id, network, &d));
        return d;
    }

    // What the transport hands down now (each handed-down message with its own body copy).
    std::vector<Sent> Drain(uint64_t now, int most = 64) {
        std::vector<Sent> out;
        for (int i = 0; i < most; ++i) {
            ComMessage m;
            EXPECT_EQ(0, ComMessage_Initialize(&m, 0, -1));
            const int r = wComTransport_NextMessage(&t, &m, now);
            if (r == 1) out.push_back({m, Bytes(m.buffer.m_Buffer, m.buffer.m_Buffer + m.buffer.m_DataSize), now});
            ComMessage_Dispose(&m);
            if (r != 1) break;
        }
        for (Sent& s : out) s.header.buffer = Buffer{};
        return out;
    }

    // A message as a network layer hands it up: what the wire carries, nothing that only a
    // local check can set (verification, decryption, the signer).
    int Receive(const ComMessage& header, const Bytes& body, uint64_t now) {
        ComMessage m;
        EXPECT_EQ(0, ComMessage_Initialize(&m, header.type, body.empty() ? -1 : static_cast<int>(body.size())));
        Buffer keep = m.buffer;
        ComMessage_Set(&m, &header);
        m.buffer = keep;
        m.isVerified = 0;
        m.isRSADecrypted = 0;
        m.isAESDecrypted = 0;
        std::memset(m.signer, 0, sizeof m.signer);
        m.hop = static_cast<uint8_t>(header.hop + 1);
        m.transportState = wComTransport_State_Received;
        m.sendTime = now;
        if (!body.empty()) {
            EXPECT_EQ(0, Buffer_AddBuffer(&m.buffer, body.data(), static_cast<uint32_t>(body.size())));
        }
        const int r = wComTransport_MessageReceived(&t, &m, now);
        ComMessage_Dispose(&m);
        return r;
    }

    void Work(uint64_t now) { wComTransport_Work(&t, now); }
};

// A message from outside, built field by field.
struct Incoming {
    ComMessage header{};
    Bytes body;
    Incoming(uint32_t type, const char* method) {
        ComMessage_Clear(&header);
        header.type = type;
        header.messageID = V("UI16(7)");
        header.sequence = V("UI64(1)");
        if (method) {
            EXPECT_EQ(0, ComMessage_SetMethodString(&header, method));
        }
    }
    Incoming& From(const ComValue& v) {
        header.source = v;
        return *this;
    }
    Incoming& To(const ComValue& v) {
        header.destination = v;
        return *this;
    }
    Incoming& Session(const ComValue& id, const ComValue& instance) {
        header.sessionID = id;
        header.sessionInstance = instance;
        return *this;
    }
    Incoming& Json(const std::string& text) {
        header.contentType = ComMessage_ContentType_JSON;
        body.assign(text.begin(), text.end());
        body.push_back(0);
        return *this;
    }
    Incoming& Body(const Bytes& b) {
        body = b;
        return *this;
    }
};

// Carries everything `from` hands down to `to`; answers how many messages went.
inline size_t Pump(Node& from, Node& to, uint64_t now, std::vector<Sent>* seen = nullptr) {
    const std::vector<Sent> wire = from.Drain(now);
    for (const Sent& s : wire) {
        (void)to.Receive(s.header, s.body, now);
        if (seen) seen->push_back(s);
    }
    return wire.size();
}

// Holds a configuration object in the core record for the test's life.
struct ScopedConfig {
    json_t* previous;
    explicit ScopedConfig(const char* text) : previous(g_RoreRava.config) {
        json_error_t e;
        g_RoreRava.config = json_loads(text, 0, &e);
        EXPECT_NE(nullptr, g_RoreRava.config) << e.text;
    }
    ~ScopedConfig() {
        json_decref(g_RoreRava.config);
        g_RoreRava.config = previous;
    }
    ScopedConfig(const ScopedConfig&) = delete;
    ScopedConfig& operator=(const ScopedConfig&) = delete;
};

// A signature verifier for tests: it takes the prefix of a signed body (16-byte signer, u8
// length, that many bytes) and counts the signer as proven when the test says so.
struct FakeVerifier {
    bool prove = true;
    int calls = 0;
    static int Verify(void* user, wComDevice*, wComSession*, ComMessage* m) {
        auto* v = static_cast<FakeVerifier*>(user);
        ++v->calls;
        uint8_t signer[16];
        uint8_t n = 0;
        if (Buffer_ReadBuffer(&m->buffer, signer, 16) != 16 || Buffer_ReadUInt8(&m->buffer, &n) != 0 ||
            Buffer_ForwardRead(&m->buffer, n) != 0)
            return -1;
        if (v->prove) {
            m->isVerified = 1;
            std::memcpy(m->signer, signer, 16);
        }
        return 0;
    }
    FakeVerifier() { wComDevice_SetSignatureVerifier(Verify, this); }
    ~FakeVerifier() { wComDevice_SetSignatureVerifier(nullptr, nullptr); }
    FakeVerifier(const FakeVerifier&) = delete;
    FakeVerifier& operator=(const FakeVerifier&) = delete;

    // The prefix a signed body starts with, for the given signer.
    static Bytes Prefix(const ComValue& signer) {
        Bytes b(signer.value.uuid, signer.value.uuid + 16);
        b.push_back(4);
        b.insert(b.end(), {0xDE, 0xAD, 0xBE, 0xEF});
        return b;
    }
};

}  // namespace vz::test
