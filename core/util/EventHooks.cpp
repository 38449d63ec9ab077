/*
 * Keeps heap-allocated subscriptions in a linked list and calls the matching ones in list order
 * when an event is raised. Removal cooperates with dispatch through the dispatching counter: while
 * it is above zero, unhooked entries are only marked, and the outermost dispatch frees them once
 * its walk is over.
 */
#include "core/util/EventHooks.h"

#include <climits>

#include "core/WAllocator.h"

int EventHooks_Initialize(EventHooks* hooks, void* owner) {
    LinkedList_Initialize(&hooks->hooks);
    hooks->owner = owner;
    hooks->dispatching = 0;
    return 0;
}

EventHook* EventHooks_HookEvent(EventHooks* hooks, int32_t event, void* context, EventHooks_Callback callback) {
    auto* hook = static_cast<EventHook*>(WAllocator_Alloc(sizeof(EventHook)));
    if (!hook) return nullptr;
    hook->event = event;
    hook->context = context;
    hook->callback = callback;
    hook->removed = 0;
    // When the list does not take the record, nothing else owns it, so it is freed here.
    if (LinkedList_AddLast(&hooks->hooks, hook) != 0) {
        WAllocator_Free(hook);
        return nullptr;
    }
    return hook;
}

EventHook* EventHooks_Hook(EventHooks* hooks, void* context, EventHooks_Callback callback) {
    return EventHooks_HookEvent(hooks, EventHooks_AllEvents, context, callback);
}

int EventHooks_Unhook(EventHooks* hooks, EventHook* hook) {
    if (!hook) return 0;
    if (hooks->dispatching > 0) {
        // A dispatch is walking the list: mark now, free when it ends.
        hook->removed = 1;
        return 0;
    }
    // The record is freed only when LinkedList_Remove returns nonzero.
    if (LinkedList_Remove(&hooks->hooks, hook)) WAllocator_Free(hook);
    return 0;
}

int EventHooks_NewEvent(EventHooks* hooks, int32_t event, void* data) {
    int result = INT32_MIN;
    hooks->dispatching++;
    // Hooks added during the dispatch are appended and may run in it; removed ones are skipped.
    for (LinkedListNode* n = hooks->hooks.first; n; n = n->next) {
        auto* hook = static_cast<EventHook*>(n->item);
        if (hook->removed) continue;
        if (hook->event != EventHooks_AllEvents && hook->event != event) continue;
        int r = hook->callback(hooks, event, hook, data);
        // Results of -3 and 2 give 2, in either order.
        if (r > result) result = r;
    }
    // A callback may raise another event: the inner call then drops the depth from 2 to 1 and
    // frees nothing, since the outer walk still holds a node.
    if (--hooks->dispatching == 0) {
        LinkedList_Foreach(&hooks->hooks, n) {
            auto* hook = static_cast<EventHook*>(n->item);
            if (hook->removed) {
                LinkedList_Remove(&hooks->hooks, hook);
                WAllocator_Free(hook);
            }
        }
    }
    return result;
}

void EventHooks_Dispose(EventHooks* hooks) {
    while (void* hook = LinkedList_RemoveFirst(&hooks->hooks)) WAllocator_Free(hook);
    LinkedList_Dispose(&hooks->hooks);
}
