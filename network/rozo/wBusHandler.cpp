/*
 * Keeps the process-wide list of buses behind g_BusHandler and finds them by name.
 * wBusHandler_Initialize has to run first, since the other functions work on that global and
 * return early without it. The task it creates calls wBusHandler_TaskWork, which passes the
 * current time on to each listed bus. wBusHandler_Dispose undoes all of it and also serves as the
 * clean-up of a failed start.
 */
#include "network/rozo/wBusHandler.h"

#include <cstdio>
#include <cstring>

#include "core/StateMachineWorker.h"
#include "core/WAllocator.h"

wBusHandler* g_BusHandler = nullptr;

namespace {

bool NameIs(const wBus* bus, const char* name) {
    // At most ComValue_AreaSize characters are compared, so names that agree that far count as the
    // same bus.
    return bus->m_Name.type == ComValue_Type_STRING && std::strncmp(bus->m_Name.value.text, name, ComValue_AreaSize) == 0;
}

}  // namespace

int wBusHandler_Initialize() {
    if (g_BusHandler) return 1;
    auto* h = static_cast<wBusHandler*>(wAlloc(sizeof(wBusHandler)));
    if (!h) return -1;
    std::memset(h, 0, sizeof *h);
    ComValue_Clear(&h->m_Name);
    (void)ComValue_SetString(&h->m_Name, wBus_DefaultName, 0);
    LinkedList_Initialize(&h->m_Buses);
    // Has to be set before the main bus is made: wBusHandler_GetOrCreateBus answers -3 without it,
    // and wBusHandler_Dispose finds what to release through it.
    g_BusHandler = h;
    h->m_Task = StateMachineWorker_CreateTask(h, wBusHandler_TaskWork, "wBusHandler", "");
    if (!h->m_Task || wBusHandler_GetOrCreateBus(h->m_Name.value.text, &h->m_MainBus) != 0) {
        (void)wBusHandler_Dispose();
        return -1;
    }
    return 0;
}

int wBusHandler_GetBus(const char* name, wBus** out) {
    if (!g_BusHandler || !name) return 1;
    LinkedList_Foreach(&g_BusHandler->m_Buses, node) {
        auto* bus = static_cast<wBus*>(node->item);
        if (!NameIs(bus, name)) continue;
        if (out) *out = bus;
        return 0;
    }
    return 1;
}

int wBusHandler_GetOrCreateBus(const char* name, wBus** out) {
    if (!g_BusHandler) return -3;
    // The look-up has already filled out here. Both 0 and 1 are successes, so callers test for a
    // negative answer.
    if (wBusHandler_GetBus(name, out) == 0) return 1;
    wBus* bus = nullptr;
    if (wBus_InitializePtr(name, &bus) != 0) return -1;
    if (LinkedList_AddLast(&g_BusHandler->m_Buses, bus) != 0) {
        std::printf("FAILED7!\r");
        wBus_DisposePtr(&bus);
        return -2;
    }
    if (out) *out = bus;
    return 0;
}

void wBusHandler_DestroyBus(wBus* bus) {
    if (!bus) return;
    if (g_BusHandler) {
        (void)LinkedList_Remove(&g_BusHandler->m_Buses, bus);
        // Cleared so that the handler keeps no pointer to a bus about to be freed.
        if (g_BusHandler->m_MainBus == bus) g_BusHandler->m_MainBus = nullptr;
    }
    wBus_DisposePtr(&bus);
}

// The live list, not a copy: its buses stay owned by the handler.
LinkedList* wBusHandler_GetList() { return g_BusHandler ? &g_BusHandler->m_Buses : nullptr; }

void wBusHandler_Work(uint64_t now) {
    if (!g_BusHandler) return;
    LinkedList_Foreach(&g_BusHandler->m_Buses, node) wBus_Work(static_cast<wBus*>(node->item), now);
}

void wBusHandler_TaskWork(StateMachineWorker*, uint64_t now) { wBusHandler_Work(now); }

int wBusHandler_Dispose() {
    wBusHandler* h = g_BusHandler;
    if (!h) return 0;
    while (auto* bus = static_cast<wBus*>(LinkedList_RemoveFirst(&h->m_Buses))) wBus_DisposePtr(&bus);
    // Taken before the list itself is disposed.
    const int left = h->m_Buses.count > 0 ? 1 : 0;
    (void)LinkedList_Dispose(&h->m_Buses);
    h->m_MainBus = nullptr;
    // There is no task yet when this runs because its creation failed.
    if (h->m_Task) StateMachineWorker_DeleteTask(h->m_Task);
    g_BusHandler = nullptr;
    wFree(h);
    return left;
}
