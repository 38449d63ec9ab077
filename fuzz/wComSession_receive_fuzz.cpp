// A session fed arbitrary messages directly: any type, content type, cryptography flags, method
// and body, on a session that may be bound, encrypted or alive only while kept so. Whatever
// arrives: nothing crashes or leaks, a JSON handler sees only objects, and what the session sends
// back is a type-9 JSON answer ending in its NUL, the answer to an "Encrypt" offer, or nothing
// else but acknowledgements.
//
// Input: records of u8 type, u8 flags, u8 method, u16 length, body. Flags: bit 0 JSON content,
// bit 1 signed, bit 2 RSA, bit 3 AES, bit 4 the session is encrypted, bit 5 it has a life
// deadline, bit 6 the message comes from the session's remote (else from another), bit 7 the
// verifier proves signatures.
#include <jansson.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/types/ComMessage.h"
#include "core/util/Buffer.h"
#include "fuzz/FuzzClock.h"
#include "fuzz/FuzzSupport.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComSession.h"
#include "network/rozo/wComTransport.h"

namespace {

bool g_Prove = false;

int Verify(void*, wComDevice*, wComSession*, ComMessage* m) {
    uint8_t signer[16];
    uint8_t n = 0;
    if (Buffer_ReadBuffer(&m->buffer, signer, 16) != 16 || Buffer_ReadUInt8(&m->buffer, &n) != 0 ||
        Buffer_ForwardRead(&m->buffer, n) != 0)
        return -1;
    if (g_Prove) {
        m->isVerified = 1;
        std::memcpy(m->signer, signer, 16);
    }
    return 0;
}

int Json(void*, ComMessage* m, json_t* body, json_t** data, uint64_t) {
    VZ_FUZZ_CHECK(json_is_object(body));
    if (m->method.type == ComValue_Type_STRING && std::strcmp(m->method.value.text, "echo") == 0)
        *data = json_deep_copy(body);
    return static_cast<int>(json_object_size(body)) - 1;
}

int Raw(void*, ComMessage*, uint64_t) { return 1; }

const char* const kMethods[] = {"echo", "CF", "Encrypt", "list", "", "x"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return 0;
    FuzzClock clock;
    wComTransport transport;
    (void)wComTransport_Initialize(&transport);
    wComDevice_SetSignatureVerifier(Verify, nullptr);
    ComValue self, remote, other, sid, inst;
    VZ_FUZZ_CHECK(ComValue_Parse("UUID(11111111-2222-4333-8444-555555555555)", &self) > 0);
    VZ_FUZZ_CHECK(ComValue_Parse("UUID(aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee)", &remote) > 0);
    VZ_FUZZ_CHECK(ComValue_Parse("UUID(99999999-8888-4777-8666-555555555555)", &other) > 0);
    VZ_FUZZ_CHECK(ComValue_Parse("STRING(Services)", &sid) > 0);
    VZ_FUZZ_CHECK(ComValue_Parse("UI8(0)", &inst) > 0);
    wComDevice* device = nullptr;
    VZ_FUZZ_CHECK(wComTransport_CreateDevice(&transport, &self, nullptr, &device) == 0);
    wComSession* s = nullptr;
    VZ_FUZZ_CHECK(wComDevice_CreateSession(device, nullptr, &sid, &inst, &remote, &s) == 0);
    s->m_Callbacks.json = Json;
    s->m_Callbacks.received = Raw;

    size_t at = 0;
    while (at + 5 <= size) {
        const uint8_t type = data[at] % 14;
        const uint8_t flags = data[at + 1];
        const char* method = kMethods[data[at + 2] % (sizeof kMethods / sizeof kMethods[0])];
        const size_t n = std::min<size_t>(size - at - 5, (size_t{data[at + 3]} << 8) | data[at + 4]);
        const uint8_t* body = data + at + 5;
        at += 5 + n;
        clock.now += 150;
        g_Prove = flags & 0x80;
        s->m_EncryptionState = flags & 0x10 ? wComSession_Encryption_Encrypted : wComSession_Encryption_None;
        s->m_LifeDeadline = flags & 0x20 ? clock.now + 1 : 0;

        ComMessage m;
        VZ_FUZZ_CHECK(ComMessage_Initialize(&m, type, -1) == 0);
        m.transportState = wComTransport_State_Received;
        m.contentType = flags & 1 ? ComMessage_ContentType_JSON : 0;
        m.isSigned = (flags >> 1) & 1;
        m.isRSA = (flags >> 2) & 1;
        m.isAES = (flags >> 3) & 1;
        m.source = flags & 0x40 ? remote : other;
        m.destination = self;
        m.sessionID = sid;
        m.sessionInstance = inst;
        VZ_FUZZ_CHECK(ComValue_Parse("UI16(3)", &m.messageID) > 0);
        VZ_FUZZ_CHECK(ComMessage_SetMethodString(&m, method) == 0);
        if (n) VZ_FUZZ_CHECK(Buffer_AddBuffer(&m.buffer, body, static_cast<uint32_t>(n)) == 0);
        (void)wComSession_MessageReceived(s, &m, clock.now);
        ComMessage_Dispose(&m);

        wComTransport_Work(&transport, clock.now);
        for (int i = 0; i < 64; ++i) {
            ComMessage out;
            VZ_FUZZ_CHECK(ComMessage_Initialize(&out, 0, -1) == 0);
            const int r = wComTransport_NextMessage(&transport, &out, clock.now);
            if (r == 1 && out.type == 9) {
                VZ_FUZZ_CHECK(out.contentType == ComMessage_ContentType_JSON);
                VZ_FUZZ_CHECK(out.buffer.m_DataSize > 0 && out.buffer.m_Buffer[out.buffer.m_DataSize - 1] == 0);
            } else if (r == 1 && out.type == 3) {
                // The one request a session answers itself: an "Encrypt" offer, refused or taken.
                VZ_FUZZ_CHECK(out.method.type == ComValue_Type_STRING && std::strcmp(out.method.value.text, "Encrypt") == 0);
            } else if (r == 1) {
                VZ_FUZZ_CHECK(out.type == 1 || out.type == 11);  // its keep-alive, a segmented answer
            }
            ComMessage_Dispose(&out);
            if (r != 1) break;
        }
    }
    wComDevice_DestroySession(device, s);
    wComTransport_Dispose(&transport);
    wComDevice_SetSignatureVerifier(nullptr, nullptr);
    return 0;
}
