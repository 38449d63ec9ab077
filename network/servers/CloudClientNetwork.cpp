/*
 * Ties each cloud network to one device on the bus transport and to the list of sessions that run
 * on that device. The bus and the client must exist first, because the device is created on the
 * bus with the client's device ID. Sessions are then opened on the device and listed here, which
 * makes the network their owner. Disposal runs the other way: first the sessions, then the list,
 * then the device.
 */
#include "network/servers/CloudClientNetwork.h"

#include <cstring>

#include "core/WAllocator.h"
#include "core/wrintf.h"
#include "network/rozo/wBusHandler.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComTransport.h"
#include "network/servers/CloudClient.h"

CloudClientNetwork* g_CloudNetwork = nullptr;

namespace {

bool Same(const ComValue& a, const ComValue& b) { return ComValue_Compare(&a, &b) == 0; }

// The transport of "MainBus", where every cloud network's device lives; NULL without a bus.
wComTransport* BusTransport() {
    // Looked up on every use and not stored, because the transport is a part of the bus and its
    // address is good only while the bus exists.
    return g_BusHandler && g_BusHandler->m_MainBus ? &g_BusHandler->m_MainBus->m_Transport : nullptr;
}

}  // namespace

int CloudClientNetwork_Initialize(CloudClientNetwork* n, CloudClient* client, const ComValue* networkID) {
    // Zeroing also leaves m_Valid at 0 until the device exists, so disposing a network whose
    // initialisation failed does nothing.
    std::memset(n, 0, sizeof *n);
    n->m_Client = client;
    if (networkID) n->m_NetworkID = *networkID;
    else ComValue_Clear(&n->m_NetworkID);
    LinkedList_Initialize(&n->m_Sessions);
    wComTransport* transport = BusTransport();
    const int r = transport && client ? wComTransport_CreateDevice(transport, &client->m_DeviceID, &n->m_NetworkID,
                                                                   &n->m_Device)
                                      : -1;
    if (r != 0) {
        wrintf("wComTransport_CreateDevice: %i", r);
        n->m_Device = nullptr;
        return -1;
    }
    wrintf("CloudClientNetwork_Initialize(%p): %s", static_cast<void*>(n), ComValue_ToString(&n->m_NetworkID));
    n->m_Valid = 1;
    return 0;
}

int CloudClientNetwork_InitializePtr(CloudClient* client, const ComValue* networkID, CloudClientNetwork** out) {
    *out = nullptr;
    auto* n = static_cast<CloudClientNetwork*>(wAlloc(sizeof(CloudClientNetwork)));
    if (!n) return -1;
    const int r = CloudClientNetwork_Initialize(n, client, networkID);
    if (r != 0) {
        wrintf("CloudClientNetwork_Initialize: %i\r\n", r);
        // A plain free is enough: a failed initialisation has no device and no sessions to
        // release.
        wFree(n);
        return -2;
    }
    *out = n;
    return 0;
}

// The ID is copied and printed before any check, so repeated or failing calls show up in the log
// too. An existing network is reported as 1 even when there is no client.
int CloudClientNetwork_InitializeGlobal(const ComValue* networkID) {
    ComValue id;
    if (networkID) id = *networkID;
    else ComValue_Clear(&id);
    wrintf("CloudClientNetwork_InitializeGlobal: %s", ComValue_ToString(&id));
    if (g_CloudNetwork) return 1;
    if (!g_CloudClient) return -1;
    // A failure leaves the global NULL, so a later call can try again.
    const int r = CloudClientNetwork_InitializePtr(g_CloudClient, &id, &g_CloudNetwork);
    if (r != 0) {
        wrintf("CloudClientNetwork_InitializePtr: %i", r);
        return -2;
    }
    return 0;
}

void CloudClientNetwork_SetID(CloudClientNetwork* n, const ComValue* networkID) {
    if (networkID) n->m_NetworkID = *networkID;
    else ComValue_Clear(&n->m_NetworkID);
    // Without a device, as after disposal, only the stored ID changes.
    if (n->m_Device) wComDevice_SetNetworkID(n->m_Device, &n->m_NetworkID);
}

int CloudClientNetwork_OpenSession(CloudClientNetwork* n, const ComValue* sessionID, const ComValue* sessionInstance,
                                   const ComValue* remoteID, CloudClientSession** out) {
    CloudClientSession* s = nullptr;
    int r = n ? CloudClientSession_InitializePtr(n, sessionID, sessionInstance, remoteID, &s) : -1;
    // A session that cannot be listed would have no owner, so it is disposed here and the call
    // fails.
    if (r == 0 && LinkedList_AddLast(&n->m_Sessions, s) != 0) {
        CloudClientSession_DisposePtr(&s);
        r = -1;
    }
    // Every cause ends as -1 for the caller, the log keeps the finer code, and the out pointer is
    // not written.
    if (r != 0) {
        wrintf("CloudClientSession_InitializePtr: %i", r);
        return -1;
    }
    wrintf("CloudClientNetwork_OpenSession(%p): %p", static_cast<void*>(n), static_cast<void*>(s));
    if (out) *out = s;
    return 0;
}

void CloudClientNetwork_CloseSession(CloudClientNetwork* n, CloudClientSession* s) {
    if (!n || !s) return;
    wrintf("CloudClientNetwork_CloseSession(%p): %p", static_cast<void*>(n), static_cast<void*>(s));
    // Only what this network holds is freed here: a stale pointer from elsewhere is left alone.
    if (LinkedList_IndexOf(&n->m_Sessions, s) < 0) return;
    (void)LinkedList_Remove(&n->m_Sessions, s);
    // This clears only the local pointer; copies held by the caller are dangling from here on.
    CloudClientSession_DisposePtr(&s);
}

int CloudClientNetwork_GetSession(CloudClientNetwork* n, const ComValue* sessionID, CloudClientSession** out) {
    if (!n) return 1;
    LinkedList_Foreach(&n->m_Sessions, node) {
        auto* s = static_cast<CloudClientSession*>(node->item);
        // A given ID skips entries that have lost their wComSession, while a NULL ID takes the
        // first entry as it is. With duplicate IDs the session opened earliest wins, since new
        // ones are appended.
        if (sessionID && (!s->m_Session || !Same(s->m_Session->m_SessionID, *sessionID))) continue;
        if (out) *out = s;
        return 0;
    }
    return 1;
}

void CloudClientNetwork_RemoveSession(CloudClientNetwork* n, CloudClientSession* s) {
    // From here on the network's disposal no longer reaches the session, so the caller has to free
    // it.
    if (n && s) (void)LinkedList_Remove(&n->m_Sessions, s);
}

void CloudClientNetwork_Work(CloudClientNetwork* n) {
    LinkedList_Foreach(&n->m_Sessions, node) (void)CloudClientSession_Work(static_cast<CloudClientSession*>(node->item));
}

void CloudClientNetwork_Dispose(CloudClientNetwork* n) {
    if (!n || !n->m_Valid) return;
    // Sessions go before the device because their disposal works through it. Each leaves the list
    // before it is freed, so the list holds no freed entry.
    while (auto* s = static_cast<CloudClientSession*>(LinkedList_RemoveFirst(&n->m_Sessions)))
        CloudClientSession_DisposePtr(&s);
    (void)LinkedList_Dispose(&n->m_Sessions);
    wrintf("CloudClientNetwork_Dispose(%p)", static_cast<void*>(n));
    // The device belongs to the bus transport; a transport that is gone took it along.
    wComTransport* transport = BusTransport();
    // The device pointer is only compared with the transport's list until it is found there, so
    // one that the transport has already dropped is not followed.
    if (n->m_Device && transport && LinkedList_IndexOf(&transport->m_Devices, n->m_Device) >= 0)
        wComTransport_RemoveDevice(transport, &n->m_Device);
    n->m_Device = nullptr;
    n->m_Valid = 0;
}

void CloudClientNetwork_DisposePtr(CloudClientNetwork** n) {
    if (!n || !*n) return;
    CloudClientNetwork_Dispose(*n);
    wFree(*n);
    *n = nullptr;
}

void CloudClientNetwork_DisposeGlobal() { CloudClientNetwork_DisposePtr(&g_CloudNetwork); }
