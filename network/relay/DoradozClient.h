#pragma once
// DoradozClient: the controller's one connection to the relay server. It owns the relay stack
// (physical layer over the core record's relay TCPClient, WebSocket link, relay packets, relay
// network layer with the virtual network memberships), runs it from a priority task, connects,
// notices a lost link and connects again.
//
// States: -1 not yet connected, 0 between a reset and the next connect, 1 connecting, 2 up,
// 3 a link error was seen (a grace period of 5 s in which a link that works again goes on),
// 4 lost (reset and connect again). A connection that fails or breaks is tried again about 5 s
// after its first error. Deadlines are whole monotonic seconds.
#include <cstdint>

#include "core/StateMachineWorker.h"
#include "network/relay/DoradozLayer.h"
#include "network/relay/wLinkLayer.h"
#include "network/relay/wNetworkLayer.h"
#include "network/relay/wNetworkSubLayer.h"
#include "network/relay/wPhysicalLayer.h"

inline constexpr uint32_t DoradozClient_RetryS = 5;
inline constexpr int DoradozClient_DefaultPort = 80;
inline constexpr uint16_t DoradozClient_VendorID = 1;
inline constexpr uint8_t DoradozClient_CoreChannel = 115;

inline constexpr int DoradozClient_State_New = -1;
inline constexpr int DoradozClient_State_Reset = 0;
inline constexpr int DoradozClient_State_Connecting = 1;
inline constexpr int DoradozClient_State_Up = 2;
inline constexpr int DoradozClient_State_Grace = 3;
inline constexpr int DoradozClient_State_Lost = 4;

struct DoradozClient {
    StateMachineWorker* m_Task;  // priority task, DoradozClient_Work
    int m_State;
    uint8_t m_FirstConnect;  // 1 until the first successful connection
    wPhysicalLayer m_Physical;
    wLinkLayer m_Link;
    DoradozLayer m_PacketLayer;
    wNetworkLayer m_NetworkLayer;
    uint32_t m_Deadline;  // monotonic seconds
};

// The global client, kept in the core record (g_RoreRava.relayClient) with its TCPClient for the
// settings relay_host and relay_port. 0; 1 it exists already; -1 the TCPClient cannot be made;
// -2 no memory; -3 the client cannot be initialised (each printed).
int DoradozClient_InitializeGlobal(uint16_t vendorID);
// 0; -1 no task; -2 the link cannot be initialised (printed).
int DoradozClient_Initialize(DoradozClient* client, uint16_t vendorID);
void DoradozClient_Setup(DoradozClient* client, void* context, wPhysicalLayer_ConnectFunc connect,
                         wPhysicalLayer_ReadFunc read, wPhysicalLayer_WriteFunc write,
                         wPhysicalLayer_DisconnectFunc disconnect);
int DoradozClient_Connect(DoradozClient* client);
int DoradozClient_Reset(DoradozClient* client);
void DoradozClient_Work(StateMachineWorker* task, uint64_t now);
wNetworkSubLayer* DoradozClient_CreateNetwork(DoradozClient* client, const char* networkID, uint8_t idLength,
                                              uint16_t deviceID, const char* uuidText);
int DoradozClient_MoveNetwork(DoradozClient* client, wNetworkSubLayer* network, const char* id, uint8_t length,
                              uint16_t deviceID);
int DoradozClient_DisposeNetwork(wNetworkSubLayer* network);
void DoradozClient_Destroy(DoradozClient* client);
void DoradozClient_Dispose(DoradozClient* client);
// Disposes and frees the global client and its TCPClient and clears the core record's relay
// pointers (the network and the core channel went with the client).
void DoradozClient_DisposeGlobal();
void DoradozClient_Registered(wNetworkLayer* layer);
void DoradozClient_Disconnected(wNetworkLayer* layer);
