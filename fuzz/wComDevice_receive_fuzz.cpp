// A device on a transport, with sessions and a signature verifier, fed arbitrary link payloads
// through the network layer: headers of every kind, device requests, signed and encrypted
// messages, JSON and raw bodies, segment messages. Whatever arrives: nothing crashes or leaks,
// what goes back out fits one link payload, and the device's transfers stay inside its limits.
//
// Input: records of u8 control, u16 length, that many payload bytes. Control bits 0-2 advance the
// clock by that many 300 ms steps before the payload; bit 3 makes the verifier prove signatures;
// bit 4 puts the first session into the encrypted state.
#include <jansson.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/types/ComMessage.h"
#include "core/util/Buffer.h"
#include "fuzz/FuzzClock.h"
#include "fuzz/FuzzSupport.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComNetwork.h"
#include "network/rozo/wComSegmentReceiver.h"
#include "network/rozo/wComSession.h"
#include "network/rozo/wComTransport.h"

namespace {

constexpr uint8_t kDevice[16] = {0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x43, 0x33,
                                 0x84, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};

bool g_Prove = false;

// Takes the signature prefix (16-byte signer, u8 length, bytes) as the real verifier would.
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

int Json(void* user, ComMessage* m, json_t* body, json_t** data, uint64_t) {
    const char* method = m->method.type == ComValue_Type_STRING ? m->method.value.text : "";
    if (std::strcmp(method, "echo") == 0) {
        *data = json_deep_copy(body);
        return 0;
    }
    if (std::strcmp(method, "bye") == 0) {
        // A handler that ends its own session while the device is handing the message around.
        auto** slot = static_cast<wComSession**>(user);
        if (*slot && (*slot)->m_Device) wComDevice_DestroySession((*slot)->m_Device, *slot);
        *slot = nullptr;
        return 0;
    }
    return std::strcmp(method, "fail") == 0 ? -2 : 0;
}

int Raw(void*, ComMessage* m, uint64_t) { return m->buffer.m_BytesLeft > 3 ? 1 : 0; }

void Drain(wComNetwork* net, uint64_t now) {
    for (int i = 0; i < 64; ++i) {
        ComMessage out;
        if (ComMessage_Initialize(&out, 0, 500) != 0) return;
        const int r = wComNetwork_NextMessage(net, &out, now);
        if (r == 1) VZ_FUZZ_CHECK(out.buffer.m_DataSize <= 500);
        ComMessage_Dispose(&out);
        if (r != 1) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return 0;
    FuzzClock clock;
    wComNetwork net;
    wComTransport transport;
    (void)wComNetwork_Initialize(&net, nullptr, nullptr);
    net.m_ServiceState = wComNetwork_Service_Idle;
    (void)wComTransport_Initialize(&transport);
    net.m_FuncOut = {0, &transport, wComTransport_NextMessage, wComTransport_MessageReceived, 0};
    transport.m_FuncLower = {0, &net, wComNetwork_GetMaxSize};
    wComDevice_SetSignatureVerifier(Verify, nullptr);

    ComValue id;
    ComValue_Clear(&id);
    id.type = ComValue_Type_UUID;
    id.length = 16;
    std::memcpy(id.value.uuid, kDevice, 16);
    wComDevice* device = nullptr;
    VZ_FUZZ_CHECK(wComTransport_CreateDevice(&transport, &id, nullptr, &device) == 0);

    // Sessions on identifiers the seeds use: STRING(Services)/UI8(0) twice (one of them bound to
    // a remote), and UI8(1)/UI8(1).
    ComValue services, zero, one, remote;
    VZ_FUZZ_CHECK(ComValue_Parse("STRING(Services)", &services) > 0);
    VZ_FUZZ_CHECK(ComValue_Parse("UI8(0)", &zero) > 0);
    VZ_FUZZ_CHECK(ComValue_Parse("UI8(1)", &one) > 0);
    VZ_FUZZ_CHECK(ComValue_Parse("UUID(aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee)", &remote) > 0);
    wComSession* sessions[3] = {};
    VZ_FUZZ_CHECK(wComDevice_CreateSession(device, nullptr, &services, &zero, nullptr, &sessions[0]) == 0);
    VZ_FUZZ_CHECK(wComDevice_CreateSession(device, nullptr, &services, &zero, &remote, &sessions[1]) == 0);
    VZ_FUZZ_CHECK(wComDevice_CreateSession(device, nullptr, &one, &one, nullptr, &sessions[2]) == 0);
    for (wComSession*& s : sessions) {
        s->m_Callbacks.user = &s;
        s->m_Callbacks.json = Json;
        s->m_Callbacks.received = Raw;
    }

    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t control = data[at];
        const size_t n = std::min<size_t>(size - at - 3, (size_t{data[at + 1]} << 8) | data[at + 2]);
        at += 3;
        clock.now += 300 * (control & 7);
        g_Prove = control & 8;
        if (sessions[0])
            sessions[0]->m_EncryptionState =
                control & 16 ? wComSession_Encryption_Encrypted : wComSession_Encryption_None;

        ComMessage m;
        VZ_FUZZ_CHECK(ComMessage_Initialize(&m, 0, n ? static_cast<int>(n) : -1) == 0);
        if (n) VZ_FUZZ_CHECK(Buffer_AddBuffer(&m.buffer, data + at, static_cast<uint32_t>(n)) == 0);
        m.transportState = wComTransport_State_Received;
        (void)wComNetwork_MessageReceived(&net, &m, clock.now);
        ComMessage_Dispose(&m);
        at += n;

        wComTransport_Work(&transport, clock.now);
        Drain(&net, clock.now);
        VZ_FUZZ_CHECK(device->m_SegmentBytes <= wComSegment_MaxReservedBytes);
        uint32_t open = 0;
        LinkedList_Foreach(&device->m_SegmentReceivers, node) open += static_cast<wComSegmentReceiver*>(node->item)->m_Reserved != 0;
        VZ_FUZZ_CHECK(open <= wComSegment_MaxReceivers);
        VZ_FUZZ_CHECK(transport.m_Queue.count <= wComTransport_QueueLimit);
    }

    for (wComSession* s : sessions)
        if (s) wComDevice_DestroySession(device, s);
    wComTransport_Dispose(&transport);
    wComNetwork_Dispose(&net);
    wComDevice_SetSignatureVerifier(nullptr, nullptr);
    return 0;
}
