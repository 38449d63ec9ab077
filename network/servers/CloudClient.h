#pragma once
// CloudClient: the controller's connection to its central server. One TCP connection carries
// rOzo link frames with the network header; above the header the connection is the interface
// "Cloud" of the message bus "MainBus", so a request from the central server runs, inside this
// client's task, through the bus to the device of its network and on to the service's session,
// whose answer leaves through the bus transport, the "Cloud" queue and the connection.
//
// On the bus transport the client keeps one device per cloud network (CloudClientNetwork): the
// central network with the session "Central", the controller's configured network
// (g_CloudNetwork) and the networks of the authentication and file-transfer clients. Through
// "Central" it sends a heartbeat every 60 s (the first 10 s after its first pass):
//
//   "Heartbeat" type 8   u8 1, then u8 1 and the 16-byte MD5 of the central data's dump, or u8 0
//                        without central data; 5 s time-out, answered by
//   answer      type 9   u8 version 1, u8 (not used), u8 1 when the server wants the central data
//   "Data"      type 6   u8 1, the central data as JSON text (jansson dump, flags 0) with its NUL;
//                        10 s time-out, sent in the pass after an answer that asked for it
//
// The link renews a silent or failed connection every 6 s; the heartbeat schedule does not wait
// for the connection (what is made while it is down waits in the "Cloud" queue).
#include <cstdint>
#include <type_traits>

#include "core/types/ComMessage.h"
#include "core/types/ComValue.h"
#include "core/util/LinkedList.h"
#include "network/servers/CloudClientNetwork.h"
#include "network/servers/CloudClientSession.h"

struct json_t;
struct StateMachineWorker;
struct TCPClient;
struct wComLink;
struct wComNetwork;
struct wBusInterface;

inline constexpr int CloudClient_DefaultPort = 8080;
inline constexpr char CloudClient_CentralNetworkID[] = "UUID(e783dbb2-759a-4c5d-8226-250fbb24cd88)";
inline constexpr char CloudClient_CentralSessionID[] = "STRING(Central)";
inline constexpr char CloudClient_CentralRemoteID[] = "UUID(c513baf4-063a-4786-b5d7-63859641fc44)";
inline constexpr char CloudClient_InterfaceName[] = "Cloud";
inline constexpr uint64_t CloudClient_NetworkWorkMS = 100;
inline constexpr uint64_t CloudClient_FirstHeartbeatMS = 10000;
inline constexpr uint64_t CloudClient_HeartbeatMS = 60000;
inline constexpr uint64_t CloudClient_HeartbeatTimeoutMS = 5000;
inline constexpr uint64_t CloudClient_DataTimeoutMS = 10000;

struct CloudClient {
    uint8_t m_Valid;
    TCPClient* m_TCPClient;
    wComLink* m_Link;
    wComNetwork* m_Network;
    wBusInterface* m_Interface;  // "Cloud"
    ComValue m_DeviceID;         // the controller's ComID as UUID: the device ID of every network
    LinkedList m_Networks;       // CloudClientNetwork*, owned
    StateMachineWorker* m_Task;  // a priority task
    uint64_t m_NextNetworkWork;
    json_t* m_CentralData;       // owned
    uint8_t m_CentralDigest[16];
    uint8_t m_HasDigest;         // the digest is that of the central data's current dump
    CloudClientNetwork* m_CentralNetwork;
    CloudClientSession* m_CentralSession;
    uint64_t m_NextHeartbeat;    // 0: not yet scheduled
    uint8_t m_DataRequested;     // set by a heartbeat answer
};
static_assert(std::is_trivially_copyable_v<CloudClient>);

extern CloudClient* g_CloudClient;

// 0; 1 the client exists; -1 it could not be made (prints "CloudClient_InitializePtr: %i").
// An empty or NULL host leaves the client without a connection (said once).
int CloudClient_InitializeGlobal(const char* host, int port, const ComValue* deviceID);
// 0; -1 no memory; -2 initialisation failed (prints "CloudClient_Initialize: %i").
[[nodiscard]] int CloudClient_InitializePtr(const char* host, int port, const ComValue* deviceID, CloudClient** out);
// 0. Steps that fail are printed and the client goes on without them.
int CloudClient_Initialize(CloudClient* client, const char* host, int port, const ComValue* deviceID);
// A network appended to the client's list (NULL: the global client). 0; -1 no client; -2 it could
// not be made (prints "CloudClientNetwork_InitializePtr: %i").
int CloudClient_NewNetwork(CloudClient* client, const ComValue* networkID, CloudClientNetwork** out);
// 0 found; 1 none; -1 no client.
int CloudClient_GetNetwork(CloudClient* client, const ComValue* networkID, CloudClientNetwork** out);
// Takes the network out of the list, disposes and frees it, clears the pointer.
void CloudClient_RemoveNetwork(CloudClient* client, CloudClientNetwork** network);
// The "Cloud" interface's network ID.
void CloudClient_SetNetworkID(CloudClient* client, const ComValue* networkID);
void CloudClient_WorkNetworks(CloudClient* client);
// The priority task: the link on every pass; networks, the data upload and the heartbeat every
// 100 ms.
void CloudClient_Work(StateMachineWorker* task, uint64_t now);
// Takes `data` (a JSON object, or NULL) as the client's central data, releasing the old one,
// and recomputes the digest: what start-up hands over. CloudClient_CentralData_Updated's answer.
int CloudClient_SetCentralData(CloudClient* client, json_t* data);
// Recomputes the digest from the dump (flags 0) of the central data. 0; -1 the dump failed (the
// heartbeat then carries no digest).
int CloudClient_CentralData_Updated(CloudClient* client);
// The heartbeat's answer handler (the client as user data): event 6 with an answer 01 xx 01 asks
// for the central data. 0.
int VoreCentralHeartbeat_Callback(void* client, int event, ComMessage* heartbeat, ComMessage* answer, uint64_t now);
// Ends the sessions, the networks (g_CloudNetwork too), the connection, the "Cloud" interface and
// then the bus handler. Safe to call twice.
void CloudClient_Dispose(CloudClient* client);
void CloudClient_DisposePtr(CloudClient** client);
// Disposes g_CloudClient; the bus handler ends with it (also when there is no client).
void CloudClient_DisposeGlobal();
