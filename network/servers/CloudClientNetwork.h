#pragma once
// CloudClientNetwork: one network of the central-server path, as a wComDevice on the bus
// transport of "MainBus" whose device ID is the controller's own and whose network ID is the
// network's. The central-server client keeps a list of them (the central network, the
// authentication and file-transfer clients' networks); the controller's configured network, on
// whose device the Apps and services open their sessions, is the global g_CloudNetwork.
#include <cstdint>
#include <type_traits>

#include "core/types/ComValue.h"
#include "core/util/LinkedList.h"
#include "network/servers/CloudClientSession.h"

struct CloudClient;
struct wComDevice;

struct CloudClientNetwork {
    uint8_t m_Valid;
    CloudClient* m_Client;
    ComValue m_NetworkID;
    wComDevice* m_Device;  // on the bus transport; removed there at disposal
    LinkedList m_Sessions;  // CloudClientSession*, owned
};
static_assert(std::is_trivially_copyable_v<CloudClientNetwork>);

// The controller's configured network (Apps and services), or NULL.
extern CloudClientNetwork* g_CloudNetwork;

// Creates the network's device on the bus transport with the client's device ID; prints
// "CloudClientNetwork_Initialize(%p): %s" (the network ID). 0; -1 the device could not be made
// (prints "wComTransport_CreateDevice: %i"; also without a bus).
int CloudClientNetwork_Initialize(CloudClientNetwork* network, CloudClient* client, const ComValue* networkID);
// 0; -1 no memory; -2 initialisation failed (prints "CloudClientNetwork_Initialize: %i").
[[nodiscard]] int CloudClientNetwork_InitializePtr(CloudClient* client, const ComValue* networkID,
                                                   CloudClientNetwork** out);
// Prints "CloudClientNetwork_InitializeGlobal: %s", then creates g_CloudNetwork for the
// central-server client (not listed in the client). 0; 1 it exists; -1 no client; -2 it could not
// be made (prints "CloudClientNetwork_InitializePtr: %i").
int CloudClientNetwork_InitializeGlobal(const ComValue* networkID);
// Stores the ID and sets it on the device.
void CloudClientNetwork_SetID(CloudClientNetwork* network, const ComValue* networkID);
// A session appended to the network's list. 0 (prints "CloudClientNetwork_OpenSession(%p): %p");
// -1 (prints "CloudClientSession_InitializePtr: %i").
[[nodiscard]] int CloudClientNetwork_OpenSession(CloudClientNetwork* network, const ComValue* sessionID,
                                                 const ComValue* sessionInstance, const ComValue* remoteID,
                                                 CloudClientSession** out);
// Prints "CloudClientNetwork_CloseSession(%p): %p", takes the session out and frees it. A session
// the network does not list is left alone.
void CloudClientNetwork_CloseSession(CloudClientNetwork* network, CloudClientSession* session);
// 0 with the first session of that sessionID (any with NULL); else 1.
int CloudClientNetwork_GetSession(CloudClientNetwork* network, const ComValue* sessionID, CloudClientSession** out);
// Takes the session out of the list without freeing it.
void CloudClientNetwork_RemoveSession(CloudClientNetwork* network, CloudClientSession* session);
// CloudClientSession_Work of every session.
void CloudClientNetwork_Work(CloudClientNetwork* network);
// Frees its sessions, prints "CloudClientNetwork_Dispose(%p)", removes its device from the bus
// transport. Safe to call twice.
void CloudClientNetwork_Dispose(CloudClientNetwork* network);
void CloudClientNetwork_DisposePtr(CloudClientNetwork** network);
// Disposes g_CloudNetwork.
void CloudClientNetwork_DisposeGlobal();
