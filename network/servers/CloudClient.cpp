/*
 * Carries a device's messages to a remote server over TCP and keeps that server's copy of a JSON
 * document current. Connect stacks a link and a network layer on the TCP client and joins them to
 * an interface of the main bus, so the bus handler must exist before the client does. From then on
 * CloudClient_Work drives everything: it reads the link, steps the listed networks and sends
 * heartbeats carrying the MD5 of the JSON. An answer that asks for the document only sets
 * m_DataRequested, and CloudClient_Work then sends the text. Disposal also ends the bus handler.
 */
#include "network/servers/CloudClient.h"

#include <jansson.h>

#include <cstring>

#include "core/StateMachineWorker.h"
#include "core/WAllocator.h"
#include "core/util/Buffer.h"
#include "core/util/MD5.h"
#include "core/util/jansson_extend.h"
#include "core/wrintf.h"
#include "network/apps/Apps.h"
#include "network/rozo/wBus.h"
#include "network/rozo/wBusHandler.h"
#include "network/rozo/wBusInterface.h"
#include "network/rozo/wComLink.h"
#include "network/rozo/wComNetwork.h"
#include "network/rozo/wComStack.h"
#include "network/rozo/wComTransport.h"
#include "network/stream/TCPClient.h"

// Stands in for a null client in CloudClient_NewNetwork, CloudClient_GetNetwork,
// CloudClient_RemoveNetwork and CloudClient_SetNetworkID.
CloudClient* g_CloudClient = nullptr;

namespace {

constexpr uint8_t kVersion = 1;
// Version byte, digest flag and 16 digest bytes: 1 + 1 + 16 = 18. Without a digest only the first
// two remain.
constexpr int kHeartbeatBodyWithDigest = 18;
constexpr int kHeartbeatBodyWithout = 2;

// The parse result is ignored, so the value is cleared first and never returned uninitialised.
ComValue Parsed(const char* text) {
    ComValue v;
    ComValue_Clear(&v);
    (void)ComValue_Parse(text, &v);
    return v;
}

bool Same(const ComValue& a, const ComValue& b) { return ComValue_Compare(&a, &b) == 0; }

// Null while there is no bus handler, so callers test the result.
wBus* MainBus() { return g_BusHandler ? g_BusHandler->m_MainBus : nullptr; }

// The TCP connection, its link and its network layer, joined to the interface "Cloud" of the
// main bus. A step that fails is printed and leaves the rest unwired.
void Connect(CloudClient* c, const char* host, int port) {
    int r = TCPClient_InitializePtr(host, port, &c->m_TCPClient);
    if (r != 0) wrintf("TCPClient_InitializePtr: %i", r);
    if (c->m_TCPClient) {
        r = wComLink_InitializePtr(c->m_TCPClient, TCPClient_Interface_Connect, TCPClient_Interface_Read,
                                   TCPClient_Interface_Write, TCPClient_Interface_Disconnect, &c->m_Link);
        if (r != 0) wrintf("wComLink_InitializePtr: %i", r);
    }
    r = wComNetwork_InitializePtr(nullptr, nullptr, &c->m_Network);
    if (r != 0) wrintf("wComNetwork_InitializePtr: %i", r);
    // All three layers are needed from here on. Those that were made stay in the client and are
    // freed by CloudClient_Dispose.
    if (!c->m_TCPClient || !c->m_Link || !c->m_Network) return;
    wComStack_JoinLink(c->m_Link, c->m_Network);
    wBus* bus = MainBus();
    // Without a main bus the code -3 is set here, so that this case is printed like a failed
    // creation.
    r = bus ? wBus_CreateInterface(bus, CloudClient_InterfaceName, 0, &c->m_Interface) : -3;
    if (r != 0) {
        wrintf("wBus_CreateInterface: %i", r);
        c->m_Interface = nullptr;
        return;
    }
    // The two layers are tied both ways: the network layer takes outgoing messages from the
    // interface and hands received ones to it, while the interface asks the network layer for the
    // size limit.
    c->m_Network->m_FuncOut = {0, c->m_Interface, wBusInterface_NextMessage, wBusInterface_MessageReceived, 0};
    c->m_Interface->m_FuncLower = {0, c->m_Network, wComNetwork_GetMaxSize};
}

void SendData(CloudClient* c) {
    ComMessage* m = nullptr;
    // When no message can be made the request flag stays set, so the next network pass tries
    // again.
    if (CloudClientSession_CreateMessage(c->m_CentralSession, 6, "Data", 0, &m) != 0) return;  // asked again later
    c->m_DataRequested = 0;
    (void)Buffer_AddUInt8(&m->buffer, kVersion);
    char* text = c->m_CentralData ? jansson_dumps(c->m_CentralData, 0) : nullptr;
    // A failed append leaves the body as it was: the message then goes with the version byte alone.
    if (!text || Buffer_AddString(&m->buffer, text) != 0) wrintf("Failed to dump Central JSON-data to string!");
    WAllocator_Free(text);
    // A message that was not accepted still belongs to this function and is destroyed here; after
    // a 0 it must not be touched. No callback is passed, so the outcome of the exchange is not
    // followed.
    if (CloudClientSession_SendMessage(c->m_CentralSession, m, CloudClient_DataTimeoutMS, 1, nullptr, nullptr) != 0)
        CloudClientSession_DestroyMessage(c->m_CentralSession, m);
}

// Reports the digest of the current JSON, or a flag of 0 when there is none, and leaves the answer
// to VoreCentralHeartbeat_Callback. The client is the callback's user pointer, which is why
// CloudClient_Dispose has to withdraw it.
void SendHeartbeat(CloudClient* c) {
    if (!c->m_CentralSession) return;
    ComMessage* m = nullptr;
    const int size = c->m_HasDigest ? kHeartbeatBodyWithDigest : kHeartbeatBodyWithout;
    if (CloudClientSession_CreateMessage(c->m_CentralSession, 8, "Heartbeat", size, &m) != 0) return;
    (void)Buffer_AddUInt8(&m->buffer, kVersion);
    (void)Buffer_AddUInt8(&m->buffer, c->m_HasDigest ? 1 : 0);
    if (c->m_HasDigest) (void)Buffer_AddBuffer(&m->buffer, c->m_CentralDigest, sizeof c->m_CentralDigest);
    if (CloudClientSession_SendMessage(c->m_CentralSession, m, CloudClient_HeartbeatTimeoutMS, 1,
                                       VoreCentralHeartbeat_Callback, c) != 0)
        CloudClientSession_DestroyMessage(c->m_CentralSession, m);
}

}  // namespace

// Returns 0 even when the connection, the task or the central session could not be made: each
// failure is printed and its member stays null. A null or empty host skips the connection, but the
// networks are still set up.
int CloudClient_Initialize(CloudClient* c, const char* host, int port, const ComValue* deviceID) {
    std::memset(c, 0, sizeof *c);
    if (deviceID) c->m_DeviceID = *deviceID;
    else ComValue_Clear(&c->m_DeviceID);
    if (host && host[0]) Connect(c, host, port);

    c->m_Task = StateMachineWorker_CreatePrio(c, CloudClient_Work);
    if (!c->m_Task) wrintf("StateMachineWorker_CreatePrio: %p", static_cast<void*>(c->m_Task));
    // The list must be ready before CloudClient_NewNetwork appends the central network to it
    // below.
    LinkedList_Initialize(&c->m_Networks);
    c->m_CentralData = nullptr;
    c->m_HasDigest = 0;
    c->m_CentralNetwork = nullptr;
    c->m_CentralSession = nullptr;
    c->m_NextHeartbeat = 0;
    c->m_DataRequested = 0;

    const ComValue central = Parsed(CloudClient_CentralNetworkID);
    int r = CloudClient_NewNetwork(c, &central, &c->m_CentralNetwork);
    if (r != 0) {
        wrintf("CloudClient_NewNetwork: %i", r);
        c->m_CentralNetwork = nullptr;
    } else {
        const ComValue sessionID = Parsed(CloudClient_CentralSessionID);
        const ComValue remote = Parsed(CloudClient_CentralRemoteID);
        r = CloudClientNetwork_OpenSession(c->m_CentralNetwork, &sessionID, nullptr, &remote, &c->m_CentralSession);
        if (r != 0) {
            wrintf("CloudClientNetwork_OpenSession: %i", r);
            c->m_CentralSession = nullptr;
        }
    }
    c->m_NextNetworkWork = 0;
    // Set last, because CloudClient_Work does nothing while this is 0 and so never steps a
    // half-built client.
    c->m_Valid = 1;
    return 0;
}

int CloudClient_InitializePtr(const char* host, int port, const ComValue* deviceID, CloudClient** out) {
    *out = nullptr;
    auto* c = static_cast<CloudClient*>(wAlloc(sizeof(CloudClient)));
    if (!c) return -1;
    const int r = CloudClient_Initialize(c, host, port, deviceID);
    if (r != 0) {
        wrintf("CloudClient_Initialize: %i\r\n", r);
        CloudClient_Dispose(c);
        wFree(c);
        return -2;
    }
    *out = c;
    return 0;
}

// Returns 1 when the client already exists; the arguments are then ignored and the existing
// connection is kept.
int CloudClient_InitializeGlobal(const char* host, int port, const ComValue* deviceID) {
    if (g_CloudClient) return 1;
    const int r = CloudClient_InitializePtr(host, port, deviceID, &g_CloudClient);
    if (r != 0) {
        wrintf("CloudClient_InitializePtr: %i", r);
        return -1;
    }
    return 0;
}

// The new network belongs to the client's list, and the pointer handed out is only borrowed. On
// failure the caller's pointer is left unchanged.
int CloudClient_NewNetwork(CloudClient* c, const ComValue* networkID, CloudClientNetwork** out) {
    if (!c) c = g_CloudClient;
    if (!c) return -1;
    CloudClientNetwork* n = nullptr;
    int r = CloudClientNetwork_InitializePtr(c, networkID, &n);
    // A network that cannot be listed would have no owner, so it is disposed at once and reported
    // like a failed creation.
    if (r == 0 && LinkedList_AddLast(&c->m_Networks, n) != 0) {
        CloudClientNetwork_DisposePtr(&n);
        r = -1;
    }
    if (r != 0) {
        wrintf("CloudClientNetwork_InitializePtr: %i", r);
        return -2;
    }
    if (out) *out = n;
    return 0;
}

// Returns 0 for the first network with an equal ID, 1 when none matches and -1 without a client or
// an ID. A null out makes it a plain test for existence.
int CloudClient_GetNetwork(CloudClient* c, const ComValue* networkID, CloudClientNetwork** out) {
    if (!c) c = g_CloudClient;
    if (!c || !networkID) return -1;
    LinkedList_Foreach(&c->m_Networks, node) {
        auto* n = static_cast<CloudClientNetwork*>(node->item);
        if (!Same(n->m_NetworkID, *networkID)) continue;
        if (out) *out = n;
        return 0;
    }
    return 1;
}

// Clears the caller's pointer and takes the network off the list before freeing it, so neither is
// left pointing at freed memory.
void CloudClient_RemoveNetwork(CloudClient* c, CloudClientNetwork** network) {
    if (!c) c = g_CloudClient;
    if (!c || !network || !*network) return;
    CloudClientNetwork* n = *network;
    *network = nullptr;
    (void)LinkedList_Remove(&c->m_Networks, n);
    if (c->m_CentralNetwork == n) {
        c->m_CentralNetwork = nullptr;
        c->m_CentralSession = nullptr;  // freed with its network
    }
    CloudClientNetwork_DisposePtr(&n);
}

void CloudClient_SetNetworkID(CloudClient* c, const ComValue* networkID) {
    if (!c) c = g_CloudClient;
    if (c && c->m_Interface) wBusInterface_SetNetworkID(c->m_Interface, networkID);
}

void CloudClient_WorkNetworks(CloudClient* c) {
    LinkedList_Foreach(&c->m_Networks, node) CloudClientNetwork_Work(static_cast<CloudClientNetwork*>(node->item));
}

void CloudClient_Work(StateMachineWorker* task, uint64_t now) {
    auto* c = static_cast<CloudClient*>(task ? task->context : nullptr);
    if (!c || !c->m_Valid) return;
    // Reading runs the whole receive path, down to the services' handlers, in this pass.
    if (c->m_Link) wComLink_Work(c->m_Link, now);
    // The link is read on every pass, but everything below runs at most once per
    // CloudClient_NetworkWorkMS.
    if (now < c->m_NextNetworkWork) return;
    c->m_NextNetworkWork = now + CloudClient_NetworkWorkMS;
    CloudClient_WorkNetworks(c);
    // A requested document goes before the heartbeat, which waits for a later pass even when it is
    // already due.
    if (c->m_DataRequested) {
        SendData(c);
        return;
    }
    if (now < c->m_NextHeartbeat) return;
    // Zero means that no heartbeat has been scheduled yet. The first pass to get here only sets
    // the time, so nothing is sent until CloudClient_FirstHeartbeatMS has gone by.
    if (c->m_NextHeartbeat == 0) {
        c->m_NextHeartbeat = now + CloudClient_FirstHeartbeatMS;
        return;
    }
    // The next time is set before sending and counted from now, so a failed send waits a full
    // interval and a late pass causes no burst.
    c->m_NextHeartbeat = now + CloudClient_HeartbeatMS;
    SendHeartbeat(c);
}

// Takes over the caller's reference and releases the one held before. Passing the document already
// held is allowed after changing it in place: nothing is released and only the digest is renewed.
// Null drops the document and returns -1.
int CloudClient_SetCentralData(CloudClient* c, json_t* data) {
    if (!c) return -1;
    if (c->m_CentralData != data) json_decref(c->m_CentralData);
    c->m_CentralData = data;
    return CloudClient_CentralData_Updated(c);
}

// Must run after every change to the JSON, since heartbeats send the stored digest and do not
// compute it. The old digest is invalidated first, so a failure leaves none rather than an
// outdated one.
int CloudClient_CentralData_Updated(CloudClient* c) {
    if (!c) return -1;
    c->m_HasDigest = 0;
    if (!c->m_CentralData) return -1;
    // The same flags as in SendData, so the digest covers the very text that would be sent,
    // without its terminating zero.
    char* text = jansson_dumps(c->m_CentralData, 0);
    if (!text) return -1;
    MD5Context md5;
    MD5_Init(&md5);
    MD5_Update(&md5, text, std::strlen(text));
    MD5_Final(c->m_CentralDigest, &md5);
    WAllocator_Free(text);
    c->m_HasDigest = 1;
    return 0;
}

// Reads three bytes: a version, one that is ignored, and the wish for the document. For example 1,
// 0, 1 sets the request, while 1, 0, 0 or a shorter answer changes nothing. Other events are
// ignored too, as the next heartbeat reports the digest again.
int VoreCentralHeartbeat_Callback(void* user, int event, ComMessage*, ComMessage* answer, uint64_t) {
    auto* c = static_cast<CloudClient*>(user);
    if (!c || event != wComTransport_Event_Answer || !answer) return 0;
    uint8_t version = 0, unused = 0, wanted = 0;
    if (Buffer_ReadUInt8(&answer->buffer, &version) != 0 || Buffer_ReadUInt8(&answer->buffer, &unused) != 0 ||
        Buffer_ReadUInt8(&answer->buffer, &wanted) != 0)
        return 0;
    if (version == 1 && wanted == 1) c->m_DataRequested = 1;
    return 0;
}

void CloudClient_Dispose(CloudClient* c) {
    // A second call ends here, as does one for a client whose setup never finished.
    if (!c || !c->m_Valid) return;
    c->m_Valid = 0;
    wBus* bus = MainBus();
    // Heartbeats still queued on the bus transport must not call back into a freed client.
    if (bus) wComTransport_RemoveCallbacks(&bus->m_Transport, c);
    if (c->m_CentralNetwork) {
        CloudClientNetwork_CloseSession(c->m_CentralNetwork, c->m_CentralSession);
        // Cleared by hand because the call below passes the address of m_CentralNetwork itself.
        // CloudClient_RemoveNetwork nulls that pointer before comparing it, so its own branch for
        // the central session is not taken.
        c->m_CentralSession = nullptr;
        CloudClient_RemoveNetwork(c, &c->m_CentralNetwork);
    }
    if (c->m_Task) StateMachineWorker_DeleteTask(c->m_Task);
    c->m_Task = nullptr;
    // Each network leaves the list before it is freed, so the list never holds a freed one.
    while (auto* n = static_cast<CloudClientNetwork*>(LinkedList_RemoveFirst(&c->m_Networks)))
        CloudClientNetwork_DisposePtr(&n);
    (void)LinkedList_Dispose(&c->m_Networks);
    // The configured network is not listed, but its device and sessions end with the client too;
    // the App registry, should it outlive the client, lets go of the device first.
    if (g_CloudNetwork && g_CloudNetwork->m_Client == c) {
        if (g_Apps && g_Apps->device && g_Apps->device == g_CloudNetwork->m_Device) (void)Apps_OpenSessions(nullptr);
        CloudClientNetwork_DisposeGlobal();
    }
    wComNetwork_DisposePtr(&c->m_Network);
    // An interface is freed with its bus: only one still on the bus is destroyed here.
    if (c->m_Interface && bus && LinkedList_IndexOf(&bus->m_Interfaces, c->m_Interface) >= 0)
        wBus_DestroyInterface(bus, &c->m_Interface);
    c->m_Interface = nullptr;
    wComLink_DisposePtr(&c->m_Link);
    TCPClient_DisposePtr(&c->m_TCPClient);
    (void)wBusHandler_Dispose();
    json_decref(c->m_CentralData);
    c->m_CentralData = nullptr;
    c->m_HasDigest = 0;
}

// Frees the memory even when CloudClient_Dispose returned early, and clears the caller's pointer.
void CloudClient_DisposePtr(CloudClient** c) {
    if (!c || !*c) return;
    CloudClient_Dispose(*c);
    wFree(*c);
    *c = nullptr;
}

void CloudClient_DisposeGlobal() {
    // The client goes first because its disposal still needs the main bus to withdraw callbacks
    // and destroy its interface.
    CloudClient_DisposePtr(&g_CloudClient);
    // Start-up made the bus handler before the client; it ends here even when the client never came.
    (void)wBusHandler_Dispose();
}
