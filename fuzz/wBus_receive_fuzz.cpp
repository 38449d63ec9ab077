// The bus's receive path, as the central-server connection feeds it: link payloads through the
// network layer into the interface "Cloud" of MainBus, on to the bus transport, the cloud
// networks' devices and a service session that answers JSON requests, interleaved with the bus
// handler's passes and the layer below taking what waits in the "Cloud" queue. The queues stay
// bounded, every answer leaves through "Cloud", and nothing leaks when everything goes.
#include <jansson.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/StateMachineWorker.h"
#include "core/SystemClock.h"
#include "core/types/ComMessage.h"
#include "core/util/Buffer.h"
#include "fuzz/FuzzSupport.h"
#include "network/rozo/wBus.h"
#include "network/rozo/wBusHandler.h"
#include "network/rozo/wBusInterface.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComNetwork.h"
#include "network/rozo/wComTransport.h"
#include "network/servers/CloudClient.h"
#include "network/servers/CloudClientNetwork.h"
#include "network/servers/CloudClientSession.h"

namespace {

// The seeds address these: the controller's device and its configured network.
constexpr char kDevice[] = "UUID(a3d1e733-0000-0000-0000-021122334455)";
constexpr char kNetwork[] = "UUID(5e7c0a11-1111-4222-8333-444455556666)";

ComValue Parsed(const char* text) {
    ComValue v;
    ComValue_Clear(&v);
    (void)ComValue_Parse(text, &v);
    return v;
}

// A service: answers every JSON request with what it was given.
int Service(void*, ComMessage*, json_t* body, json_t** data, uint64_t) {
    if (body) *data = json_deep_copy(body);
    return 3;
}

// Takes a signed body's prefix (16-byte signer, u8 n, n bytes) and proves it when n is even.
int Verify(void*, wComDevice*, wComSession*, ComMessage* m) {
    uint8_t signer[16];
    uint8_t n = 0;
    if (Buffer_ReadBuffer(&m->buffer, signer, 16) != 16 || Buffer_ReadUInt8(&m->buffer, &n) != 0 ||
        Buffer_ForwardRead(&m->buffer, n) != 0)
        return -1;
    if (n % 2 == 0) {
        m->isVerified = 1;
        std::memcpy(m->signer, signer, 16);
    }
    return 0;
}

size_t Drain(wBusInterface* cloud, uint64_t now) {
    size_t taken = 0;
    for (int i = 0; i < 600; ++i) {
        uint8_t area[500];
        ComMessage out;
        ComMessage_Clear(&out);
        (void)Buffer_Set(&out.buffer, area, sizeof area);
        if (wBusInterface_NextMessage(cloud, &out, now) != 1) break;
        VZ_FUZZ_CHECK(out.buffer.m_DataSize <= sizeof area);
        ++taken;
    }
    return taken;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    (void)StateMachineWorker_Initialize();
    wComDevice_SetSignatureVerifier(Verify, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 14) return 0;
    // The client without a connection of its own: this network layer stands for it.
    VZ_FUZZ_CHECK(wBusHandler_Initialize() == 0);
    const ComValue device = Parsed(kDevice);
    const ComValue network = Parsed(kNetwork);
    VZ_FUZZ_CHECK(CloudClient_InitializeGlobal(nullptr, 0, &device) == 0);
    VZ_FUZZ_CHECK(CloudClientNetwork_InitializeGlobal(&network) == 0);
    const ComValue services = Parsed("STRING(Services)");
    const ComValue instance = Parsed("UI8(0)");
    CloudClientSession* session = nullptr;
    VZ_FUZZ_CHECK(CloudClientNetwork_OpenSession(g_CloudNetwork, &services, &instance, nullptr, &session) == 0);
    CloudClientSession_OnMessage(session, nullptr, Service);

    wBus* bus = g_BusHandler->m_MainBus;
    wBusInterface* cloud = nullptr;
    VZ_FUZZ_CHECK(wBus_CreateInterface(bus, "Cloud", 0, &cloud) == 0);
    wComNetwork net;
    wComNetwork_Initialize(&net, nullptr, nullptr);
    net.m_ServiceState = wComNetwork_Service_Idle;
    net.m_FuncOut = {0, cloud, wBusInterface_NextMessage, wBusInterface_MessageReceived, 0};
    cloud->m_FuncLower = {0, &net, wComNetwork_GetMaxSize};

    // The input: payloads, each a length byte and that many bytes, with 0..255 ms after each.
    uint64_t now = SystemMonotonicMS();
    size_t at = 0;
    while (at + 2 <= size) {
        const size_t n = data[at];
        const uint64_t pause = data[at + 1];
        at += 2;
        if (at + n > size) break;
        std::vector<uint8_t> payload(data + at, data + at + n);  // exactly this payload, on the heap
        at += n;
        ComMessage m;
        ComMessage_Clear(&m);
        m.transportState = wComTransport_State_Received;
        uint8_t none = 0;
        (void)Buffer_Set(&m.buffer, payload.empty() ? &none : payload.data(), static_cast<uint32_t>(payload.size()));
        (void)Buffer_ForwardWrite(&m.buffer, static_cast<uint32_t>(payload.size()));
        const int r = wComNetwork_MessageReceived(&net, &m, now);
        VZ_FUZZ_CHECK(r >= -24 && r <= 1);
        now += pause;
        for (int i = 0; i < 3; ++i) wBusHandler_Work(now);
        VZ_FUZZ_CHECK(cloud->m_Queue.count <= static_cast<uint32_t>(cloud->m_QueueLimit));
        VZ_FUZZ_CHECK(bus->m_Transport.m_Queue.count <= wComTransport_QueueLimit);
        if (data[at - 1] & 1) (void)Drain(cloud, now);  // the connection keeps up, or it does not
    }
    // Everything still made leaves through "Cloud" once the handler has had its passes.
    for (int i = 0; i < 300; ++i) wBusHandler_Work(now);
    (void)Drain(cloud, now);
    VZ_FUZZ_CHECK(cloud->m_Queue.count == 0);

    wComNetwork_Dispose(&net);
    CloudClient_DisposeGlobal();  // the configured network, the interfaces and the bus with it
    VZ_FUZZ_CHECK(g_BusHandler == nullptr && g_CloudNetwork == nullptr);
    // The worker frees the two deleted tasks when it reaches them.
    for (int i = 0; i < 3; ++i) (void)StateMachineWorker_Work(&now);
    VZ_FUZZ_CHECK(g_StateMachineWorker.tasks.count == 0 && g_StateMachineWorker.prioTasks.count == 0);
    return 0;
}
