/*
 * Sets up a datagram link of the broadcast kind and leaves its running to the shared UDPLink
 * functions. Initialising only fills the record and creates a task; the sockets are opened later,
 * when that task steps the state machine, so success here says nothing about the network yet.
 */
#include "network/stream/UDPBroadcast.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "core/WAllocator.h"

int UDPBroadcast_Initialize(UDPBroadcast* link, const char* address, uint16_t port) {
    std::memset(link, 0, sizeof(*link));
    // The cleared record would hold descriptor 0, which counts as open: OpenInput would then go to
    // the close state, and that state would close a descriptor this link never opened.
    link->inputFd = -1;
    link->outputFd = -1;
    link->kind = UDPLink_Kind::Broadcast;
    std::printf("UDPBroadcast_Initialize(%s:%u);\r\n", address ? address : "", static_cast<unsigned>(port));
    if (wString_Initialize(&link->address, 16) != 0) return -2;
    if (wString_Set(&link->address, address ? address : "") != 0) {
        wString_Dispose(&link->address);
        return -2;
    }
    link->port = port;
    link->inputAddress.sin_family = AF_INET;
    link->inputAddress.sin_port = htons(port);
    link->inputAddress.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    link->outputAddress = link->inputAddress;
    link->task = StateMachineWorker_CreateTask(link, UDPBroadcast_WorkTask, "UDPBroadcast", "");
    if (!link->task) {
        wString_Dispose(&link->address);
        return -3;
    }
    // Set last. While the state is 0, UDPLink_Work does nothing and UDPLink_Dispose returns at
    // once, so each failure path above has to release the text itself.
    link->state = UDPLink_State_Idle;
    return 0;
}

int UDPBroadcast_InitializePtr(const char* address, uint16_t port, UDPBroadcast** out) {
    *out = nullptr;
    auto* link = static_cast<UDPBroadcast*>(WAllocator_Calloc(1, sizeof(UDPBroadcast)));
    if (!link) return -1;
    const int r = UDPBroadcast_Initialize(link, address, port);
    if (r != 0) {
        std::printf("UDPBroadcast_Initialize: %i\r\n", r);
        // Only the record is left to free, since a failed initialise releases the text it made.
        WAllocator_Free(link);
        return -2;
    }
    *out = link;
    return 0;
}

int UDPBroadcast_GetMaxSize(void* link, ComMessage* message) {
    return UDPLink_GetMaxSize(static_cast<const UDPBroadcast*>(link), message);
}

void UDPBroadcast_HandlePacket(UDPBroadcast* link, const uint8_t* payload, uint32_t length, uint64_t now) {
    UDPLink_HandlePacket(link, payload, length, now);
}

int UDPBroadcast_ReceiveDatagram(UDPBroadcast* link, const uint8_t* bytes, uint32_t n, uint64_t now) {
    return UDPLink_ReceiveDatagram(link, bytes, n, now);
}

void UDPBroadcast_Work(UDPBroadcast* link, uint64_t now) { UDPLink_Work(link, now); }

void UDPBroadcast_WorkTask(StateMachineWorker* task, uint64_t now) {
    UDPLink_Work(static_cast<UDPBroadcast*>(task->context), now);
}

void UDPBroadcast_Dispose(UDPBroadcast* link) { UDPLink_Dispose(link); }

void UDPBroadcast_DisposePtr(UDPBroadcast** link) {
    if (!link || !*link) return;
    UDPBroadcast_Dispose(*link);
    WAllocator_Free(*link);
    *link = nullptr;
}
