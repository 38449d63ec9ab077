/*
 * Carries messages between a bus and the layer on the other side of one interface. Inbound,
 * wBusInterface_MessageReceived or the pull in wBusInterface_Work hands a message to
 * wBus_MessageReceived. Outbound, the bus calls wBusInterface_QueueMessage, which either pushes
 * the message on at once or queues a copy for wBusInterface_NextMessage to hand over later. The
 * route functions keep a separate list of who was heard at what distance, which
 * wBus_GetBestInterface reads. Clearing m_Enabled stops message traffic both ways but leaves queue
 * and routes as they are.
 */
#include "network/rozo/wBusInterface.h"

#include <cstdio>
#include <cstring>

#include "core/WAllocator.h"
#include "core/util/Buffer.h"
#include "network/rozo/wBus.h"

namespace {

bool IsNone(const ComValue& v) { return v.type == ComValue_Type_NONE || v.type >= ComValue_TypeCount; }
bool Same(const ComValue& a, const ComValue& b) { return ComValue_Compare(&a, &b) == 0; }

void SetUI64(ComValue* v, uint64_t n) {
    ComValue_Clear(v);
    v->type = ComValue_Type_UI64;
    v->length = 8;
    v->value.ui64 = n;
}

const char* NameOf(const wBusInterface* i) { return i->m_Name ? i->m_Name : wBusInterface_DefaultName; }

// A sequence that is not a number counts as 0, so wBusInterface_SetRoute sees such a message as
// older than any route with a higher sequence.
uint64_t SequenceOf(const ComMessage* m) {
    return ComValue_IsNumber(&m->sequence) ? ComValue_ToUInt64(&m->sequence) : 0;
}

// A copy of the message's header and of its body from the read position on, or NULL.
ComMessage* CopyOf(const ComMessage* m) {
    // Only the unread part is copied: of a 100-byte body with 20 bytes already read, the copy
    // holds the last 80.
    const uint32_t unread = m->buffer.m_BytesLeft;
    ComMessage* copy = nullptr;
    if (ComMessage_InitializePtr(m->type, unread > 0 ? static_cast<int>(unread) : 0, &copy) != 0) return nullptr;
    ComMessage_Set(copy, m);
    copy->timeout = m->timeout;
    if (unread > 0 && Buffer_AddBuffer(&copy->buffer, m->buffer.m_ReadPtr, unread) != 0) {
        ComMessage_DisposePtr(&copy);
        return nullptr;
    }
    return copy;
}

}  // namespace

int wBusInterface_Initialize(wBusInterface* i, wBus* bus, const char* name, uint8_t noRoute) {
    std::memset(i, 0, sizeof *i);
    const char* text = name ? name : wBusInterface_DefaultName;
    const size_t length = std::strlen(text);
    // One byte more than the length for the closing NUL, which the memcpy takes along.
    i->m_Name = static_cast<char*>(wAlloc(length + 1));
    if (!i->m_Name) return -1;
    std::memcpy(i->m_Name, text, length + 1);
    if (ComMessage_Initialize(&i->m_Scratch, 0, -1) != 0) {
        // The name is released here because wBusInterface_InitializePtr frees only the interface
        // block after a failure.
        wFree(i->m_Name);
        i->m_Name = nullptr;
        return -1;
    }
    i->m_Bus = bus;
    i->m_NoRoute = noRoute;
    ComValue_Clear(&i->m_NetworkID);
    i->m_QueueLimit = wBusInterface_QueueLimit;
    i->m_Enabled = 1;
    Queue_Init(&i->m_Queue);
    LinkedList_Initialize(&i->m_Routes);
    SetUI64(&i->m_Sequence, 0);
    std::printf("wBusInterface \"%s\" created on bus\r\n", i->m_Name);
    return 0;
}

int wBusInterface_InitializePtr(wBus* bus, const char* name, uint8_t noRoute, wBusInterface** out) {
    *out = nullptr;
    auto* i = static_cast<wBusInterface*>(wAlloc(sizeof(wBusInterface)));
    if (!i) return -1;
    const int r = wBusInterface_Initialize(i, bus, name, noRoute);
    if (r != 0) {
        std::printf("wBusInterface_Initialize(%s): %i\r\n", name ? name : wBusInterface_DefaultName, r);
        wFree(i);
        return -2;
    }
    *out = i;
    return 0;
}

int wBusInterface_Enable(wBusInterface* i) {
    i->m_Enabled = 1;
    return 1;
}

void wBusInterface_Disable(wBusInterface* i) { i->m_Enabled = 0; }

void wBusInterface_SetNetworkID(wBusInterface* i, const ComValue* networkID) {
    if (networkID) i->m_NetworkID = *networkID;
    else ComValue_Clear(&i->m_NetworkID);
}

int wBusInterface_GetMaxSize(void* user, ComMessage* message) {
    auto* i = static_cast<wBusInterface*>(user);
    if (i->m_FuncLower.getMaxSize) return i->m_FuncLower.getMaxSize(i->m_FuncLower.user, message);
    return wBusInterface_DefaultMaxSize;
}

int wBusInterface_MessageReceived(void* user, ComMessage* message, uint64_t now) {
    auto* i = static_cast<wBusInterface*>(user);
    if (!i->m_Enabled || !i->m_Bus) return 0;
    // A message with hop 3 still enters, one with hop 4 does not. The flooding keeps no record of
    // what it has seen, so this limit is what ends the circling of a message among linked buses.
    if (message->hop >= wBusInterface_MaxHops) {
        std::printf("wBusInterface \"%s\" message ignored! Hops: %i\r\n", NameOf(i), message->hop);
        return 0;
    }
    return wBus_MessageReceived(i->m_Bus, i, message, now);
}

int wBusInterface_NextMessage(void* user, ComMessage* message, uint64_t) {
    auto* i = static_cast<wBusInterface*>(user);
    if (!i->m_Enabled) return 0;
    // The copy leaves the queue before it is known to fit and is freed below in either case. An
    // answer of 0 can thus mean an empty queue or a lost message, and the next call goes on with
    // the copy behind it.
    auto* copy = static_cast<ComMessage*>(Queue_Pop(&i->m_Queue));
    if (!copy) return 0;
    const int r = ComMessage_Copy(message, copy);
    if (r != 0) {
        // The layer below has no room for it; keeping it would block everything behind it.
        std::printf("wBusInterface \"%s\" message lost! No room below for %u bytes\r\n", NameOf(i),
                    copy->buffer.m_DataSize);
    } else {
        message->timeout = copy->timeout;
    }
    ComMessage_DisposePtr(&copy);
    return r == 0 ? 1 : 0;
}

void wBusInterface_Work(wBusInterface* i, uint64_t now) {
    if (!i->m_Enabled || !i->m_FuncOut.next || !i->m_Bus) return;
    // The same scratch message serves every pass, so the previous one is wiped first. Whoever
    // wants to keep a pulled message has to copy it, as the queueing path does.
    ComMessage_Reset(&i->m_Scratch);
    if (i->m_FuncOut.next(i->m_FuncOut.user, &i->m_Scratch, now) <= 0) return;
    // Replaces whatever sequence the pull left in the message. The counter moves on afterwards, so
    // the first pulled message carries 0 and the second 1; a pull that yields nothing uses up no
    // number.
    i->m_Scratch.sequence = i->m_Sequence;
    SetUI64(&i->m_Sequence, i->m_Sequence.value.ui64 + 1);
    (void)wBus_MessageReceived(i->m_Bus, i, &i->m_Scratch, now);
}

int wBusInterface_QueueMessage(wBusInterface* i, ComMessage* message, uint64_t now) {
    if (!i->m_Enabled) return 0;
    // The push path gets the caller's message itself, without a copy, and runs inside the caller's
    // task. An interface with a push callback therefore puts nothing in its queue here.
    if (i->m_FuncOut.received) return i->m_FuncOut.received(i->m_FuncOut.user, message, now);

    ComMessage* copy = CopyOf(message);
    if (!copy) {
        std::printf("wBusInterface message lost! Out of memory!\r\n");
        return 0;
    }
    // Queued first, then the oldest dropped: a failure to queue must not cost a second message.
    if (!Queue_Enqueue(&i->m_Queue, copy)) {
        std::printf("wBusInput message lost! Failed to queue!\r\n");
        ComMessage_DisposePtr(&copy);
        return 0;
    }
    // A limit of 0 or less works as 1, so the copy just queued always survives. At a limit of 512,
    // the 513th copy makes the count 513, the oldest is dropped, and 512 stay.
    const uint32_t limit = i->m_QueueLimit > 0 ? static_cast<uint32_t>(i->m_QueueLimit) : 1;
    // A loop rather than a single drop, so that a queue limit lowered at run time takes effect
    // with the next message.
    while (i->m_Queue.count > limit) {
        std::printf("wBusInterface \"%s\" message lost! Queue buffer full! (%i >= %i). Dropping oldest message...\r\n",
                    NameOf(i), static_cast<int>(i->m_Queue.count - 1), i->m_QueueLimit);
        auto* oldest = static_cast<ComMessage*>(Queue_Pop(&i->m_Queue));
        ComMessage_DisposePtr(&oldest);
    }
    return 1;
}

void wBusInterface_ClearQueue(wBusInterface* i) {
    while (auto* m = static_cast<ComMessage*>(Queue_Pop(&i->m_Queue))) ComMessage_DisposePtr(&m);
}

// A null network or destination is compared as a NONE value, not as a wildcard. The route handed
// out still belongs to the interface and is valid until it is removed or the interface is
// disposed.
int wBusInterface_GetRoute(wBusInterface* i, const ComValue* network, const ComValue* destination, wBusRoute** out) {
    ComValue none;
    ComValue_Clear(&none);
    const ComValue& net = network ? *network : none;
    const ComValue& dst = destination ? *destination : none;
    LinkedList_Foreach(&i->m_Routes, node) {
        auto* r = static_cast<wBusRoute*>(node->item);
        if (!Same(r->network, net) || !Same(r->source, dst)) continue;
        if (out) *out = r;
        return 0;
    }
    return 1;
}

int wBusInterface_SetRoute(wBusInterface* i, const ComMessage* m, wBusRoute** out) {
    if (IsNone(m->network) || IsNone(m->source)) return -1;
    const uint64_t sequence = SequenceOf(m);
    wBusRoute* route = nullptr;
    if (wBusInterface_GetRoute(i, &m->network, &m->source, &route) == 0) {
        if (out) *out = route;
        // Take a route with 3 hops and sequence 10. A message with sequence 9 gives 2 and changes
        // nothing, whatever its hops; sequence 10 with 2 hops replaces the entry; sequence 11 with
        // 3 hops gives 1 and leaves the stored sequence at 10. The existing route is handed out in
        // all three cases.
        if (sequence < route->sequence) return 2;
        if (m->hop < route->hops) {
            route->hops = m->hop;
            route->sequence = sequence;
            route->timestamp = m->sendTime;
            ComMessage_Print("Updated route", m);
        }
        return 1;
    }
    route = static_cast<wBusRoute*>(wAlloc(sizeof(wBusRoute)));
    if (!route || LinkedList_AddLast(&i->m_Routes, route) != 0) {
        wFree(route);
        std::printf("wBusInterface_SetRoute: Out of memory!\r\n");
        return -2;
    }
    // The list holds the pointer, so filling the entry after adding it still reaches the listed
    // route.
    route->network = m->network;
    route->source = m->source;
    route->hops = m->hop;
    route->sequence = sequence;
    route->timestamp = m->sendTime;
    ComMessage_Print("Adding route", m);
    if (out) *out = route;
    return 0;
}

void wBusInterface_RemoveRoute(wBusInterface* i, wBusRoute* route) {
    if (!route) return;
    (void)LinkedList_Remove(&i->m_Routes, route);
    wFree(route);
}

void wBusInterface_Dispose(wBusInterface* i) {
    if (!i) return;
    // The queued copies are owned here, so they are freed before the queue that holds them is
    // released.
    wBusInterface_ClearQueue(i);
    Queue_Dispose(&i->m_Queue);
    while (auto* r = static_cast<wBusRoute*>(LinkedList_RemoveFirst(&i->m_Routes))) wFree(r);
    (void)LinkedList_Dispose(&i->m_Routes);
    ComMessage_Dispose(&i->m_Scratch);
    // Leaves a zeroed message for a second call to work on, in place of pointers to a released
    // body.
    std::memset(&i->m_Scratch, 0, sizeof i->m_Scratch);
    wFree(i->m_Name);
    i->m_Name = nullptr;
    i->m_FuncOut = {};
    i->m_FuncLower = {};
    // Without a bus, wBusInterface_MessageReceived and wBusInterface_Work return early.
    i->m_Bus = nullptr;
}

void wBusInterface_DisposePtr(wBusInterface** i) {
    if (!i || !*i) return;
    wBusInterface_Dispose(*i);
    wFree(*i);
    *i = nullptr;
}
