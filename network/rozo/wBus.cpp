/*
 * Floods messages between the interfaces of one bus and ties the bus to its own transport. A
 * message comes in from wBusInterface_MessageReceived or from a pull in wBusInterface_Work, and
 * wBus_MessageReceived then offers it to the other interfaces in list order. wBus_Initialize joins
 * bus and transport by two callback blocks, one on the "BUS" interface pointing at the transport
 * and one on the transport pointing back for the size limit. wBus_Work has to be called regularly,
 * since pulls happen only there. The route look-up in wBus_GetBestInterface plays no part in the
 * flooding.
 */
#include "network/rozo/wBus.h"

#include <cstdio>
#include <cstring>

#include "core/WAllocator.h"
#include "core/types/ComMessage.h"
#include "core/util/Buffer.h"

namespace {

// A type number beyond the known range counts as no value too, so such a network or destination
// does not get a message routed.
bool IsNone(const ComValue& v) { return v.type == ComValue_Type_NONE || v.type >= ComValue_TypeCount; }

}  // namespace

int wBus_Initialize(wBus* bus, const char* name) {
    std::memset(bus, 0, sizeof *bus);
    ComValue_Clear(&bus->m_Name);
    (void)ComValue_SetString(&bus->m_Name, name ? name : wBus_DefaultName, 1);
    LinkedList_Initialize(&bus->m_Interfaces);
    if (wBus_CreateInterface(bus, wBus_OwnInterfaceName, 1, &bus->m_Interface) != 0) {
        (void)LinkedList_Dispose(&bus->m_Interfaces);
        return -1;
    }
    // The two callback blocks are joined only after this has succeeded, so "BUS" never points at a
    // transport that was not set up.
    if (wComTransport_Initialize(&bus->m_Transport) != 0) {
        wBus_DestroyInterface(bus, &bus->m_Interface);
        (void)LinkedList_Dispose(&bus->m_Interfaces);
        return -2;
    }
    // What enters the bus from outside is handed to the transport at once, inside the caller's
    // task; what the transport sends is pulled one message per work pass.
    bus->m_Interface->m_FuncOut = {0, &bus->m_Transport, wComTransport_NextMessage, wComTransport_MessageReceived, 0};
    // The transport asks the bus for its size limit, and the bus asks every interface, "BUS"
    // included. "BUS" is given no lower block here and answers with the default, so the question
    // does not come back to the transport.
    bus->m_Transport.m_FuncLower = {0, bus, wBus_GetMaxSize};
    return 0;
}

int wBus_InitializePtr(const char* name, wBus** out) {
    *out = nullptr;
    auto* bus = static_cast<wBus*>(wAlloc(sizeof(wBus)));
    if (!bus) return -1;
    const int r = wBus_Initialize(bus, name);
    if (r != 0) {
        std::printf("wBus_Initialize(): %i\r\n", r);
        // Freeing the block is enough, because a failing wBus_Initialize has already taken back
        // its interface and its list.
        wFree(bus);
        return -2;
    }
    *out = bus;
    return 0;
}

int wBus_CreateInterface(wBus* bus, const char* name, uint8_t noRoute, wBusInterface** out) {
    wBusInterface* i = nullptr;
    if (wBusInterface_InitializePtr(bus, name, noRoute, &i) != 0) return -1;
    if (LinkedList_AddLast(&bus->m_Interfaces, i) != 0) {
        wBusInterface_DisposePtr(&i);
        return -2;
    }
    if (out) *out = i;
    return 0;
}

void wBus_DestroyInterface(wBus* bus, wBusInterface** interface) {
    if (!interface || !*interface) return;
    wBusInterface* i = *interface;
    *interface = nullptr;
    if (bus) {
        (void)LinkedList_Remove(&bus->m_Interfaces, i);
        if (bus->m_Interface == i) bus->m_Interface = nullptr;
    }
    wBusInterface_DisposePtr(&i);
}

int wBus_GetMaxSize(void* user, ComMessage* message) {
    auto* bus = static_cast<wBus*>(user);
    // The default is the starting value and therefore also the ceiling: interfaces answering 1400
    // and 300 give 300, while 1400 alone gives 500.
    int size = wBus_DefaultMaxSize;
    LinkedList_Foreach(&bus->m_Interfaces, node) {
        const int s = wBusInterface_GetMaxSize(node->item, message);
        if (s < size) size = s;
    }
    return size;
}

int wBus_MessageReceived(wBus* bus, wBusInterface* from, ComMessage* message, uint64_t now) {
    if (IsNone(message->network) && IsNone(message->destination)) return 0;
    // A push callback may move the read position while it reads the body. Without going back to
    // this address after each offer, the next interface would see, or copy into its queue, only
    // the rest.
    const uint32_t at = Buffer_GetReadAddress(&message->buffer);
    LinkedList_Foreach(&bus->m_Interfaces, node) {
        auto* i = static_cast<wBusInterface*>(node->item);
        // Skipping the origin keeps a message from being echoed to the side it came from.
        if (i == from) continue;
        (void)wBusInterface_QueueMessage(i, message, now);
        (void)Buffer_SetReadAddress(&message->buffer, at);
    }
    // Means offered, not delivered: the answers of the single interfaces are dropped, so 1 comes
    // back even when all of them refused.
    return 1;
}

int wBus_NextMessage() { return 0; }

void wBus_Work(wBus* bus, uint64_t now) {
    wComTransport_Work(&bus->m_Transport, now);
    LinkedList_Foreach(&bus->m_Interfaces, node) wBusInterface_Work(static_cast<wBusInterface*>(node->item), now);
}

int wBus_GetBestInterface(wBus* bus, const ComMessage* message, wBusInterface** out) {
    wBusInterface* best = nullptr;
    const wBusRoute* bestRoute = nullptr;
    LinkedList_Foreach(&bus->m_Interfaces, node) {
        auto* i = static_cast<wBusInterface*>(node->item);
        if (i->m_NoRoute) continue;
        wBusRoute* r = nullptr;
        // Routes are learned from the senders of messages, so the destination is looked up among
        // the sources: whoever was heard through an interface can be reached through it.
        if (wBusInterface_GetRoute(i, &message->network, &message->destination, &r) != 0) continue;
        // With a best route of 2 hops at time 50, one of 2 hops at time 40 replaces it and one of
        // 3 hops does not. At equal hops and equal time the interface earlier in the list stays.
        if (bestRoute && (r->hops > bestRoute->hops ||
                          (r->hops == bestRoute->hops && r->timestamp >= bestRoute->timestamp)))
            continue;
        best = i;
        bestRoute = r;
    }
    if (!best) return 1;
    if (out) *out = best;
    return 0;
}

void wBus_Dispose(wBus* bus) {
    if (!bus) return;
    std::printf("wBus_Dispose: %p\r\n", static_cast<void*>(bus));
    // This interface holds a pointer to the transport in its callback block, so it goes before the
    // transport does.
    wBus_DestroyInterface(bus, &bus->m_Interface);
    // A nonzero queue limit is taken as the sign of a live transport. The memset that follows
    // clears it, which makes a second call skip this step.
    if (bus->m_Transport.m_QueueLimit != 0) wComTransport_Dispose(&bus->m_Transport);  // once
    std::memset(&bus->m_Transport, 0, sizeof bus->m_Transport);
    // Interfaces whose owners did not destroy them go with the bus, so that nothing leaks.
    while (auto* i = static_cast<wBusInterface*>(LinkedList_RemoveFirst(&bus->m_Interfaces)))
        wBusInterface_DisposePtr(&i);
    (void)LinkedList_Dispose(&bus->m_Interfaces);
}

void wBus_DisposePtr(wBus** bus) {
    if (!bus || !*bus) return;
    wBus_Dispose(*bus);
    wFree(*bus);
    *bus = nullptr;
}
