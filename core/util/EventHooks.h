#pragma once
// Fan-out list of hooks a module calls for its events. A hook subscribes to one event number
// or to all of them; the module learns the largest result (INT32_MIN when no hook ran).
#include <cstdint>

#include "core/util/LinkedList.h"

inline constexpr int32_t EventHooks_AllEvents = 2147483647;

struct EventHooks;
struct EventHook;
typedef int (*EventHooks_Callback)(EventHooks* hooks, int32_t event, EventHook* hook, void* data);

struct EventHook {
    int32_t event;
    void* context;
    EventHooks_Callback callback;
    uint8_t removed;  // unhooked during a dispatch; freed when the dispatch ends
};

struct EventHooks {
    LinkedList hooks;
    void* owner;
    uint32_t dispatching;  // nesting depth of EventHooks_NewEvent
};

int EventHooks_Initialize(EventHooks* hooks, void* owner);
EventHook* EventHooks_HookEvent(EventHooks* hooks, int32_t event, void* context, EventHooks_Callback callback);
EventHook* EventHooks_Hook(EventHooks* hooks, void* context, EventHooks_Callback callback);
int EventHooks_Unhook(EventHooks* hooks, EventHook* hook);
int EventHooks_NewEvent(EventHooks* hooks, int32_t event, void* data);
void EventHooks_Dispose(EventHooks* hooks);
