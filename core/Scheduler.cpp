/*
 * Runs timer callbacks from one task of the task worker. Scheduler_New puts an entry in the list
 * of g_Scheduler; at each turn of the task, Scheduler_Work compares nextDue with the entry's
 * clock, calls what is due and re-arms or finishes it. While a turn walks the list, entries are
 * just marked as removed, and Sweep unlinks and frees them at its end. The task worker must be
 * initialized before this service and disposed after it, since the service holds a pointer to its
 * task.
 */
#include "core/Scheduler.h"

#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/wrintf.h"

SchedulerService* g_Scheduler = nullptr;

namespace {
bool Matches(const Scheduler* e, const void* context) { return !e->removed && e->context == context; }

void Sweep(SchedulerService* svc) {
    LinkedList_Foreach(&svc->entries, n) {
        auto* e = static_cast<Scheduler*>(n->item);
        if (!e->removed) continue;
        LinkedList_Remove(&svc->entries, e);
        WAllocator_Free(e);
    }
}

// 0 ends the entry after the call in progress. Without the grid the next time counts from the old
// due time, not from t, so late turns do not shift the rhythm: due at 1000 with interval 500 and
// called at 1700, a monotonic entry is next due at 1500 and catches up on the next turn, a
// wall-clock entry at 2200.
uint64_t NextDue(const Scheduler* e, uint64_t t) {
    if (!(e->flags & Scheduler_FlagRepeat)) return 0;
    if (e->flags & Scheduler_FlagAlign) return Scheduler_Align(t, e->interval);
    uint64_t next = e->nextDue + e->interval;
    // A wall-clock entry left more than an interval behind (the clock was stepped forward) is
    // re-armed from now rather than fired once for every interval it missed.
    if ((e->flags & Scheduler_FlagWallClock) && next <= t) next = t + e->interval;
    return next;
}
}  // namespace

int Scheduler_Initialize() {
    if (g_Scheduler) return 1;
    auto* svc = static_cast<SchedulerService*>(WAllocator_Calloc(1, sizeof(SchedulerService)));
    if (!svc) return -1;
    LinkedList_Initialize(&svc->entries);
    svc->task = StateMachineWorker_CreateTask(svc, Scheduler_Work, "Scheduler", nullptr);
    if (!svc->task) {
        WAllocator_Free(svc);
        return -2;
    }
    g_Scheduler = svc;
    return 0;
}

Scheduler* Scheduler_New(void* context, Scheduler_Callback callback, uint64_t intervalMS, uint32_t flags) {
    SchedulerService* svc = g_Scheduler;
    if (!svc || !callback) return nullptr;
    auto* e = static_cast<Scheduler*>(WAllocator_Calloc(1, sizeof(Scheduler)));
    if (!e) return nullptr;
    e->context = context;
    e->callback = callback;
    e->interval = intervalMS;
    e->flags = flags;
    const uint64_t now = (flags & Scheduler_FlagWallClock) ? SystemTimeMS() : SystemMonotonicMS();
    // An interval without a grid gives 0 here: the entry is due on the next turn and, as NextDue
    // then answers 0 too, ends after that one call.
    e->nextDue = (flags & Scheduler_FlagAlign) ? Scheduler_Align(now, intervalMS) : now;
    if (LinkedList_AddLast(&svc->entries, e) != 0) {
        WAllocator_Free(e);
        return nullptr;
    }
    return e;
}

Scheduler* Scheduler_Get(void* context) {
    if (!g_Scheduler) return nullptr;
    for (LinkedListNode* n = g_Scheduler->entries.first; n; n = n->next) {
        auto* e = static_cast<Scheduler*>(n->item);
        if (Matches(e, context)) return e;
    }
    return nullptr;
}

int Scheduler_Remove(void* context) {
    SchedulerService* svc = g_Scheduler;
    Scheduler* e = Scheduler_Get(context);
    if (!e) return 1;
    if (svc->walking) {
        e->removed = 1;  // the turn in progress may still hold it
        return 0;
    }
    LinkedList_Remove(&svc->entries, e);
    WAllocator_Free(e);
    return 0;
}

uint64_t Scheduler_Align(uint64_t t, uint64_t intervalMS) {
    if (intervalMS == 0 || intervalMS > UINT32_MAX) return 0;
    static constexpr uint64_t kPeriods[] = {1000, 60000, 3600000, 86400000, 604800000, 2592000000};
    uint64_t period = 0;
    for (uint64_t p : kPeriods) {
        if (intervalMS <= p) {
            period = p;
            break;
        }
    }
    if (period == 0) return 0;
    const uint64_t offset = t % period;
    // The grid starts anew with each period. An interval of 25000 falls in the minute period: at
    // offset 30000 the step is 25000 * 2 = 50000, at offset 55000 it is 75000, cut to 60000, the
    // start of the next minute.
    uint64_t step = intervalMS * (offset / intervalMS + 1);
    if (step > period) step = period;
    return t - offset + step;
}

void Scheduler_Work(StateMachineWorker* task, uint64_t now) {
    SchedulerService* svc = g_Scheduler;
    if (!svc || !task || task->context != svc) {
        wrintf("Scheduler_Work: Invalid StateMachineTask context!\r\n");
        return;
    }
    const uint64_t wall = SystemTimeMS();
    svc->walking++;
    // The entries present when the turn began; one created by a callback is due from the next turn.
    LinkedListNode* last = LinkedList_GetLastNode(&svc->entries);
    for (LinkedListNode* n = svc->entries.first; n;) {
        LinkedListNode* next = n->next;
        const bool end = n == last;
        auto* e = static_cast<Scheduler*>(n->item);
        const uint64_t t = (e->flags & Scheduler_FlagWallClock) ? wall : now;
        if (!e->removed && t >= e->nextDue) {
            // Set before the call, because the callback is told its next due time; 0 tells it that
            // this call is the last.
            e->nextDue = NextDue(e, t);
            e->callback(e->context, now, wall, e->nextDue);
            if (g_Scheduler != svc) return;  // the service was disposed by the callback
            if (e->nextDue == 0) e->removed = 1;
        }
        if (end) break;
        n = next;
    }
    if (--svc->walking == 0) Sweep(svc);
}

void Scheduler_Dispose() {
    SchedulerService* svc = g_Scheduler;
    if (!svc) return;
    g_Scheduler = nullptr;
    // This marks the task; the worker frees it later, without calling Scheduler_Work again.
    StateMachineWorker_DeleteTask(svc->task);
    while (void* e = LinkedList_RemoveFirst(&svc->entries)) WAllocator_Free(e);
    LinkedList_Dispose(&svc->entries);
    WAllocator_Free(svc);
}
