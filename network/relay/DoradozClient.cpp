/*
 * Brings up the relay stack, keeps its link going from a task and takes it down again. What
 * arrives climbs from the link through the packet layer to the network layer by the callbacks
 * wired in DoradozClient_Initialize, and DoradozClient_Work drives the link and network layers on
 * its passes. m_State and m_Deadline carry the retry timing from one pass to the next. The layers
 * hold pointers to each other inside the one struct, so an initialised client must stay at its
 * address.
 */
#include "network/relay/DoradozClient.h"

#include <cstdio>
#include <cstring>

#include "core/RoreRava.h"
#include "core/Settings.h"
#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "network/stream/TCPClient.h"

int DoradozClient_InitializeGlobal(uint16_t vendorID) {
    if (g_RoreRava.relayClient) {
        std::printf("DoradozClient already initialized!\r\n");
        return 1;
    }
    // A TCPClient can be left here by an earlier call that failed with -2 or -3, since those paths
    // keep it; it goes before a new one takes its place.
    TCPClient_DisposePtr(&g_RoreRava.relayTCPClient);
    const char* host = Settings_Get("relay_host");
    const int port = static_cast<int>(Settings_GetInt("relay_port", DoradozClient_DefaultPort, 1, 65535));
    int r = TCPClient_InitializePtr(host, port, &g_RoreRava.relayTCPClient);
    if (r != 0) {
        std::printf("Failed to initialize TCPClient! Errorcode: %i\r\n", r);
        return -1;
    }
    auto* client = static_cast<DoradozClient*>(WAllocator_Calloc(1, sizeof(DoradozClient)));
    if (!client) {
        std::printf("Failed to allocate memory for DoradozClient!\r\n");
        return -2;
    }
    r = DoradozClient_Initialize(client, vendorID);
    if (r != 0) {
        std::printf("Failed to initialize DoradozClient! Errorcode: %i\r\n", r);
        // Freeing the block is enough: DoradozClient_Initialize has already undone its own task
        // and layers when it fails.
        WAllocator_Free(client);
        return -3;
    }
    // The transport is bound after DoradozClient_Initialize, which zeroes the whole struct and
    // would wipe it.
    wPhysicalLayer_Setup(&client->m_Physical, g_RoreRava.relayTCPClient, TCPClient_Interface_Connect,
                         TCPClient_Interface_Read, TCPClient_Interface_Write, TCPClient_Interface_Disconnect);
    // Published last, so the core record holds either no client or one that is fully wired.
    g_RoreRava.relayClient = client;
    return 0;
}

int DoradozClient_Initialize(DoradozClient* client, uint16_t vendorID) {
    std::memset(client, 0, sizeof(*client));
    client->m_Task = StateMachineWorker_CreatePrio(client, DoradozClient_Work);
    if (!client->m_Task) {
        std::printf("Failed to create StatemachinWorkerTask for DoradozClient!\r\n");
        return -1;
    }
    wPhysicalLayer_Initialize(&client->m_Physical);
    // Each layer gets the next one up as its callback's user pointer: the link calls the packet
    // layer, which calls the network layer.
    const int r = wLinkLayer_Initialize(&client->m_Link, &client->m_Physical, wLinkLayer_Role_Client,
                                        DoradozLayer_MessageReceived, &client->m_PacketLayer);
    if (r != 0) {
        std::printf("Failed to initialize wLinkLayer! Errorcode: %i\r\n", r);
        StateMachineWorker_DeleteTask(client->m_Task);
        client->m_Task = nullptr;
        wLinkLayer_Dispose(&client->m_Link);
        wPhysicalLayer_Dispose(&client->m_Physical);
        return -2;
    }
    DoradozLayer_Initialize(&client->m_PacketLayer, &client->m_Link, wNetworkLayer_PacketReceived,
                            &client->m_NetworkLayer);
    wNetworkLayer_Initialize(&client->m_NetworkLayer, &client->m_PacketLayer, vendorID, client);
    client->m_NetworkLayer.m_OnRegistered = DoradozClient_Registered;
    client->m_NetworkLayer.m_OnDisconnected = DoradozClient_Disconnected;
    client->m_Deadline = SystemMonotonic();
    // Needed although the struct was zeroed: 0 is the Reset state, from which DoradozClient_Work
    // starts no connect.
    client->m_State = DoradozClient_State_New;
    client->m_FirstConnect = 1;
    return 0;
}

void DoradozClient_Setup(DoradozClient* client, void* context, wPhysicalLayer_ConnectFunc connect,
                         wPhysicalLayer_ReadFunc read, wPhysicalLayer_WriteFunc write,
                         wPhysicalLayer_DisconnectFunc disconnect) {
    wPhysicalLayer_Setup(&client->m_Physical, context, connect, read, write, disconnect);
}

// Starts one attempt and returns 0 even if it fails; the outcome is in m_State. A refused start
// goes to Grace, so at second 100 it waits until 105, turns Lost, and is tried again on a
// following pass if the link still reports an error.
int DoradozClient_Connect(DoradozClient* client) {
    if (wPhysicalLayer_Connect(&client->m_Physical) != 1) {
        std::printf("DoradozClient_Connect_FailingConnect\r\n");
        client->m_State = DoradozClient_State_Grace;
    } else {
        client->m_State = DoradozClient_State_Connecting;
    }
    client->m_Deadline = SystemMonotonic() + DoradozClient_RetryS;
    return 0;
}

// Leaves the client in Reset, which has no way to a new connect by itself; the callers here follow
// it with DoradozClient_Connect, which also replaces the deadline.
int DoradozClient_Reset(DoradozClient* client) {
    std::printf("DoradozClient_Reset\r\n");
    (void)wLinkLayer_Reset(&client->m_Link);
    wPhysicalLayer_Disconnect(&client->m_Physical);
    client->m_Deadline = SystemMonotonic() + DoradozClient_RetryS;
    client->m_State = DoradozClient_State_Reset;
    return 0;
}

// One pass: the link works first, its result moves the state, then the network layer works, also
// while the link is down. The very first pass only starts the connect and returns.
void DoradozClient_Work(StateMachineWorker* task, uint64_t now) {
    auto* client = static_cast<DoradozClient*>(task->context);
    if (client->m_State == DoradozClient_State_New) {
        DoradozClient_Connect(client);
        return;
    }
    const int error = wLinkLayer_Work(&client->m_Link);
    const uint32_t seconds = SystemMonotonic();
    if (error == 0) {
        if (client->m_State == DoradozClient_State_Connecting) {
            // No error is not yet a connection: the link can still be on its way, so its own state
            // decides. The network layer hears of the first success and of later ones through
            // different calls.
            if (client->m_Link.m_State == wLinkLayer_State_Connected) {
                client->m_State = DoradozClient_State_Up;
                if (client->m_FirstConnect) {
                    client->m_FirstConnect = 0;
                    std::printf("DoradozClient connected\r\n");
                    wNetworkLayer_Connected(&client->m_NetworkLayer);
                } else {
                    std::printf("DoradozClient reconnected\r\n");
                    wNetworkLayer_ReConnected(&client->m_NetworkLayer);
                }
            }
        } else {
            // A link that recovers in Grace, or even in Lost before the reset, goes on without the
            // network layer being told.
            client->m_State = DoradozClient_State_Up;
        }
    } else {
        switch (client->m_State) {
        case DoradozClient_State_Connecting:
            // Errors are expected while the connection is being made and count only once the
            // deadline has passed.
            if (seconds >= client->m_Deadline) {
                std::printf("DoradozClient connect timeout\r\n");
                client->m_Deadline = seconds;
                client->m_State = DoradozClient_State_Reset;
                DoradozClient_Reset(client);
                DoradozClient_Connect(client);
            }
            break;
        case DoradozClient_State_Up:
            // An error first seen at second 100 gives the link until 105; the following errors in
            // Grace do not extend this.
            client->m_Deadline = seconds + DoradozClient_RetryS;
            client->m_State = DoradozClient_State_Grace;
            break;
        case DoradozClient_State_Grace:
            if (seconds >= client->m_Deadline) {
                client->m_Deadline = seconds;
                client->m_State = DoradozClient_State_Lost;
            }
            break;
        case DoradozClient_State_Lost:
            std::printf("DoradozClient disconnected!\r\n");
            client->m_State = DoradozClient_State_Reset;
            // Link and network layer learn of the loss before the reset and the new attempt, so
            // the old session is closed before another begins.
            wLinkLayer_Disconnected(&client->m_Link);
            wNetworkLayer_Disconnected(&client->m_NetworkLayer);
            DoradozClient_Reset(client);
            DoradozClient_Connect(client);
            break;
        default:
            break;
        }
    }
    (void)wNetworkLayer_Work(&client->m_NetworkLayer, now);
}

wNetworkSubLayer* DoradozClient_CreateNetwork(DoradozClient* client, const char* networkID, uint8_t idLength,
                                              uint16_t deviceID, const char* uuidText) {
    return wNetworkLayer_CreateNetwork(&client->m_NetworkLayer, networkID, idLength, deviceID, uuidText);
}

int DoradozClient_MoveNetwork(DoradozClient* client, wNetworkSubLayer* network, const char* id, uint8_t length,
                              uint16_t deviceID) {
    (void)client;
    return wNetworkSubLayer_MoveTo(network, id, length, deviceID);
}

int DoradozClient_DisposeNetwork(wNetworkSubLayer* network) { return wNetworkSubLayer_DisposeNetwork(network); }

// Releases the link before the physical layer it was set up on. The task and the network layer
// must already be gone, as DoradozClient_Dispose sees to.
void DoradozClient_Destroy(DoradozClient* client) {
    std::printf("DoradozClient_Destroy\r\n");
    wLinkLayer_Dispose(&client->m_Link);
    wPhysicalLayer_Dispose(&client->m_Physical);
}

void DoradozClient_Dispose(DoradozClient* client) {
    if (!client) return;
    // The task goes first so that no later pass works on disposed layers; then the layers go from
    // the top down. The struct itself is left to the caller to free.
    if (client->m_Task) StateMachineWorker_DeleteTask(client->m_Task);
    client->m_Task = nullptr;
    wNetworkLayer_Dispose(&client->m_NetworkLayer);
    DoradozClient_Destroy(client);
}

void DoradozClient_DisposeGlobal() {
    if (g_RoreRava.relayClient) {
        DoradozClient_Dispose(g_RoreRava.relayClient);
        WAllocator_Free(g_RoreRava.relayClient);
        g_RoreRava.relayClient = nullptr;
    }
    g_RoreRava.relayNetwork = nullptr;
    g_RoreRava.coreChannel = nullptr;
    // Comes after the client, whose physical layer has this TCPClient as its context, and outside
    // the test, so one left by a failed initialisation is released too.
    TCPClient_DisposePtr(&g_RoreRava.relayTCPClient);
}

// Nothing to do: the client's state follows the link, not the registration.
void DoradozClient_Registered(wNetworkLayer* layer) { (void)layer; }

// Reports only; reconnecting is the work of DoradozClient_Work.
void DoradozClient_Disconnected(wNetworkLayer* layer) {
    (void)layer;
    std::printf("Client disconnected!\r\n");
}
