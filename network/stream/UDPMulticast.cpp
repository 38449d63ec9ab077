/*
 * Prepares a link for sending to and receiving from one multicast group, then forwards all later
 * work to the shared UDPLink functions. Initialization fills in both socket addresses and creates
 * a task but opens no socket: both descriptors stay at -1 and the state at idle. The task holds
 * the link's address and runs UDPLink_Work on it, so the link must not move or be freed before it
 * is disposed.
 */
#include "network/stream/UDPMulticast.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "core/WAllocator.h"

int UDPMulticast_Initialize(UDPMulticast* link, const char* address, uint16_t port) {
    std::memset(link, 0, sizeof(*link));
    // Zero is a valid descriptor, so the cleared fields need -1 to mean no socket.
    link->inputFd = -1;
    link->outputFd = -1;
    link->kind = UDPLink_Kind::Multicast;
    std::printf("UDPMulticast_Initialize(%s:%u);\r\n", address ? address : "", static_cast<unsigned>(port));
    in_addr group{};
    if (!address || inet_aton(address, &group) == 0) return -1;
    if (wString_Initialize(&link->address, 16) != 0) return -2;
    if (wString_Set(&link->address, address) != 0) {
        wString_Dispose(&link->address);
        return -2;
    }
    link->port = port;
    // The addresses take network byte order, while link->port keeps the host order; inet_aton
    // already delivers network order, so group is copied unchanged.
    link->inputAddress.sin_family = AF_INET;
    link->inputAddress.sin_port = htons(port);
    link->inputAddress.sin_addr.s_addr = htonl(INADDR_ANY);
    link->outputAddress.sin_family = AF_INET;
    link->outputAddress.sin_port = htons(port);
    link->outputAddress.sin_addr = group;
    link->task = StateMachineWorker_CreateTask(link, UDPMulticast_WorkTask, "UDPMulticast", "");
    if (!link->task) {
        wString_Dispose(&link->address);
        return -3;
    }
    link->state = UDPLink_State_Idle;
    return 0;
}

int UDPMulticast_InitializePtr(const char* address, uint16_t port, UDPMulticast** out) {
    *out = nullptr;
    auto* link = static_cast<UDPMulticast*>(WAllocator_Calloc(1, sizeof(UDPMulticast)));
    if (!link) return -1;
    const int r = UDPMulticast_Initialize(link, address, port);
    // A failed initialization has already released its text, so only the block is freed and *out
    // stays null.
    if (r != 0) {
        std::printf("UDPMulticast_Initialize: %i\r\n", r);
        WAllocator_Free(link);
        return -2;
    }
    *out = link;
    return 0;
}

int UDPMulticast_GetMaxSize(void* link, ComMessage* message) {
    return UDPLink_GetMaxSize(static_cast<const UDPMulticast*>(link), message);
}

void UDPMulticast_HandlePacket(UDPMulticast* link, const uint8_t* payload, uint32_t length, uint64_t now) {
    UDPLink_HandlePacket(link, payload, length, now);
}

int UDPMulticast_ReceiveDatagram(UDPMulticast* link, const uint8_t* bytes, uint32_t n, uint64_t now) {
    return UDPLink_ReceiveDatagram(link, bytes, n, now);
}

void UDPMulticast_Work(UDPMulticast* link, uint64_t now) { UDPLink_Work(link, now); }

void UDPMulticast_WorkTask(StateMachineWorker* task, uint64_t now) {
    UDPLink_Work(static_cast<UDPMulticast*>(task->context), now);
}

void UDPMulticast_Dispose(UDPMulticast* link) { UDPLink_Dispose(link); }

void UDPMulticast_DisposePtr(UDPMulticast** link) {
    if (!link || !*link) return;
    UDPMulticast_Dispose(*link);
    WAllocator_Free(*link);
    *link = nullptr;
}
