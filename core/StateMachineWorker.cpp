/*
 * Runs cooperative tasks: StateMachineWorker_Work is one pass, which calls the priority tasks and
 * then one normal task, the next in rotation. Nothing interrupts a callback, so a slow one delays
 * the others. Tasks live in two lists of the global state and are deleted by a mark that the pass
 * acts on when it reaches them. At the end of a rotation the pass adjusts its sleep towards a
 * target rate and, with statistics on, rebuilds the table of task shares about once a second.
 * StateMachineWorker_Initialize must come first, as it clears the whole state.
 */
#include "core/StateMachineWorker.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/Console.h"
#include "core/SystemClock.h"
#include "core/WAllocator.h"

StateMachineWorkerState g_StateMachineWorker;

// The pass times of one task name.
struct StateMachineWorker_PassTimes {
    StateMachineWorker_PassTimes* next;
    char name[128];  // for the report only: a longer name is shortened
    uint64_t calls;
    uint64_t longestNS;
    uint64_t longestCpuNS;  // processor time of the thread: the longest without preemption
    uint32_t buckets[StateMachineWorker_PassTimeBuckets];
};

namespace {
StateMachineWorkerState& W() { return g_StateMachineWorker; }

uint64_t ClockNS(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// Wall time, and the thread's processor time, at the start of a measured call.
struct PassClock {
    uint64_t wall;
    uint64_t cpu;
};
PassClock PassClockNow() { return {ClockNS(CLOCK_MONOTONIC), ClockNS(CLOCK_THREAD_CPUTIME_ID)}; }

// Records are kept by name, not by task: tasks with the same name add to one record, which
// outlives them. Stored names are cut to 127 characters, so just that many are compared. NULL when
// a new record cannot be allocated; RecordPassTime then skips the call.
StateMachineWorker_PassTimes* PassTimesOf(const char* name) {
    StateMachineWorkerState& w = g_StateMachineWorker;
    for (StateMachineWorker_PassTimes* p = w.passTimesList; p; p = p->next)
        if (std::strncmp(p->name, name, sizeof(p->name) - 1) == 0) return p;
    auto* p = static_cast<StateMachineWorker_PassTimes*>(WAllocator_Calloc(1, sizeof(StateMachineWorker_PassTimes)));
    if (!p) return nullptr;
    std::snprintf(p->name, sizeof(p->name), "%s", name);
    // Appended, so that the report lists the names in the order they first ran.
    StateMachineWorker_PassTimes** end = &w.passTimesList;
    while (*end) end = &(*end)->next;
    *end = p;
    return p;
}

void RecordPassTime(StateMachineWorker_PassTimes* p, const PassClock& start) {
    if (!p) return;
    const uint64_t ns = ClockNS(CLOCK_MONOTONIC) - start.wall;
    const uint64_t cpu = ClockNS(CLOCK_THREAD_CPUTIME_ID) - start.cpu;
    p->calls++;
    if (ns > p->longestNS) p->longestNS = ns;
    if (cpu > p->longestCpuNS) p->longestCpuNS = cpu;
    // Rounded down to whole microseconds: 1999 ns counts in bucket 1, whose top is 2.
    p->buckets[StateMachineWorker_PassTimeBucket(ns / 1000)]++;
}

void RecordTaskTime(StateMachineWorker* task, bool prio, const PassClock& start) {
    // The lookup by name is done at the first measured call and its result kept in the task.
    // Priority tasks have no name and are told apart by their ID, as in "prio/3".
    if (!task->passTimes) {
        char name[32];
        if (prio) std::snprintf(name, sizeof(name), "prio/%u", task->id);
        task->passTimes = PassTimesOf(prio ? name : (task->name.length ? task->name.text : "NoName"));
    }
    RecordPassTime(task->passTimes, start);
}

void WritePassTimes() {
    StateMachineWorkerState& w = g_StateMachineWorker;
    char tmp[sizeof(w.passTimesPath) + 8];
    std::snprintf(tmp, sizeof(tmp), "%s.tmp", w.passTimesPath);
    FILE* f = std::fopen(tmp, "w");
    bool ok = f != nullptr;
    for (StateMachineWorker_PassTimes* p = w.passTimesList; ok && p; p = p->next) {
        // The 99.9th percentile: the top of the bucket that holds the call at that rank.
        const uint64_t rank = (p->calls * 999 + 999) / 1000;
        // The rank is rounded up: 1 call gives rank 1, 1000 calls rank 999, 1500 calls rank 1499.
        uint64_t seen = 0;
        uint64_t p999 = 0;
        for (uint32_t b = 0; b < StateMachineWorker_PassTimeBuckets; ++b) {
            seen += p->buckets[b];
            if (seen >= rank) {
                p999 = StateMachineWorker_PassTimeBucketTop(b);
                break;
            }
        }
        const uint64_t longestUS = (p->longestNS + 999) / 1000;
        // A bucket's top can lie above the longest call: 1520 us falls in the bucket that ends at
        // 1600, so 1600 becomes 1520. This also replaces the open end of the last bucket.
        if (p999 > longestUS) p999 = longestUS;
        ok = std::fprintf(f, "%s\t%llu\t%llu\t%llu\t%llu\n", p->name, static_cast<unsigned long long>(p->calls),
                          static_cast<unsigned long long>(longestUS), static_cast<unsigned long long>(p999),
                          static_cast<unsigned long long>((p->longestCpuNS + 999) / 1000)) > 0;
    }
    // Buffered output may reach the file only here, so a full disk can first show as a failing
    // close.
    if (f && std::fclose(f) != 0) ok = false;
    if (!ok || std::rename(tmp, w.passTimesPath) != 0) {
        std::remove(tmp);
        std::printf("StateMachineWorker: pass times not written to %s\r\n", w.passTimesPath);
    }
    // The tasks still point to these records. That holds because StateMachineWorker_Dispose, the
    // caller, frees the tasks next and measures nothing more.
    while (StateMachineWorker_PassTimes* p = w.passTimesList) {
        w.passTimesList = p->next;
        WAllocator_Free(p);
    }
    w.passTimesWhole = nullptr;
    w.passTimesOn = 0;
}

void FreeTask(StateMachineWorker* task) {
    wString_Dispose(&task->name);
    WAllocator_Free(task);
}

void FreeList(LinkedList* list) {
    while (void* task = LinkedList_RemoveFirst(list)) FreeTask(static_cast<StateMachineWorker*>(task));
    LinkedList_Dispose(list);
}

// Unlinks a node the walk stands on and frees its task.
void RemoveNode(LinkedList* list, LinkedListNode* node) {
    auto* task = static_cast<StateMachineWorker*>(node->item);
    LinkedList_Remove(list, task);
    FreeTask(task);
}

// The full name is "name/suffix" when a suffix is given, else the name alone. The context stays
// the caller's: FreeTask releases the name and the task, not the context.
StateMachineWorker* NewTask(void* context, StateMachineWorker_Callback callback, const char* name,
                            const char* suffix) {
    auto* task = static_cast<StateMachineWorker*>(WAllocator_Calloc(1, sizeof(StateMachineWorker)));
    if (!task) return nullptr;
    size_t nameLen = name ? std::strlen(name) : 0;
    size_t suffixLen = suffix ? std::strlen(suffix) : 0;
    if (wString_Initialize(&task->name, static_cast<uint32_t>(nameLen + suffixLen + 3)) != 0 ||
        wString_Put(&task->name, name) != 0 ||
        (suffixLen > 0 && (wString_Put(&task->name, "/") != 0 || wString_Put(&task->name, suffix) != 0))) {
        FreeTask(task);
        return nullptr;
    }
    task->context = context;
    task->context2 = context;
    task->callback = callback;
    return task;
}

// Takes over the task: when it cannot be listed it is freed. NULL is passed through, so the result
// of NewTask can be handed in unchecked. Both lists draw their IDs from one counter.
StateMachineWorker* AddTask(LinkedList* list, StateMachineWorker* task) {
    if (!task) return nullptr;
    if (LinkedList_AddLast(list, task) != 0) {
        FreeTask(task);
        return nullptr;
    }
    task->id = W().nextId++;
    return task;
}

// Called once per rotation. With an interval of 1000 ms and a target of 100 with tolerance 5, 130
// rotations make the sleep one step longer, 97 leave it and 80 make it shorter. The sleep follows
// each normal task's turn, so with 50 tasks a step of 10 us makes a rotation 500 us longer.
void Throttle(uint64_t now) {
    StateMachineWorkerState& w = W();
    w.throttleCycles++;
    if (now < w.throttleNext) return;
    w.throttleNext = now + w.throttleInterval;
    const float rate = static_cast<float>(w.throttleCycles) / (static_cast<float>(w.throttleInterval) / 1000.0f);
    w.throttleCycles = 0;
    if (std::fabs(rate - static_cast<float>(w.throttleTarget)) <= static_cast<float>(w.throttleTolerance)) return;
    if (rate >= static_cast<float>(w.throttleTarget)) {
        uint64_t more = static_cast<uint64_t>(w.sleepUS) + w.throttleStep;
        w.sleepUS = more > StateMachineWorker_MaxSleepUS ? StateMachineWorker_MaxSleepUS : static_cast<uint32_t>(more);
    } else if (w.sleepUS > StateMachineWorker_MinSleepUS) {
        // Clamped, whatever the step: an unsigned sleep must never wrap to a huge value.
        w.sleepUS = w.sleepUS - StateMachineWorker_MinSleepUS > w.throttleStep ? w.sleepUS - w.throttleStep
                                                                               : StateMachineWorker_MinSleepUS;
    }
}

void Statistics() {
    StateMachineWorkerState& w = W();
    w.cyclesPerSecond = w.cycles;
    w.passesPerSecond = w.passes;
    w.avgSum += w.passesPerSecond;
    w.avgSeconds++;
    // The average covers 11 intervals, then starts again. It is at least 1, because 0 stands for
    // not yet known and shows as "?".
    if (w.avgSeconds > 10) {
        uint64_t avg = w.avgSum / w.avgSeconds;
        w.average = avg < 1 ? 1 : static_cast<uint32_t>(avg);
        w.avgSum = 0;
        w.avgSeconds = 0;
    }

    wString* d = &w.display;
    wString_Clear(d);
    wString_sprintf(d, "Main: %u/s                   \r\n", w.passesPerSecond);
    if (w.average) wString_sprintf(d, "Avg: %u/s                   \r\n", w.average);
    else wString_Put(d, "Avg: ?/s                   \r\n");
    if (w.throttleOn) wString_sprintf(d, "Throttling: %i (%2.3fms)\r\n", w.throttleTarget, w.sleepUS / 1000.0);
    else wString_Put(d, "Throttling: OFF\r\n");
    wString_sprintf(d, "---------------- Tasks (%u/s) ----------------\r\n", w.cyclesPerSecond);
    wString_Put(d, "ID\tACT\tAVG (60s)\tMAX (60s)\tNAME\r\n");

    double sumShare = 0, sumAvg = 0, sumMax = 0;
    for (LinkedListNode* n = w.tasks.first; n; n = n->next) {
        auto* t = static_cast<StateMachineWorker*>(n->item);
        // Percent of the processor time the normal tasks used since the last statistics: 50 of 200
        // ticks are 25. Priority tasks are not counted.
        t->share = (t->ticks > 0 && w.totalTicks > 0)
                       ? static_cast<float>(static_cast<double>(t->ticks) / static_cast<double>(w.totalTicks) * 100.0)
                       : 0.0f;
        if (t->windowMax < t->share) t->windowMax = t->share;
        if (t->shownMax < t->share) t->shownMax = t->share;
        t->windowSum += t->share;
        t->windowCount++;
        // shownMax rises at once with a higher share but falls just here, after 60 rounds, to the
        // highest share of that window. windowAvg stays 0 until the first window is full.
        if (t->windowCount >= 60) {
            t->windowAvg = t->windowSum / 60.0f;
            t->shownMax = t->windowMax;
            t->windowMax = t->share;
            t->windowSum = 0;
            t->windowCount = 0;
        }
        t->ticks = 0;
        wString_sprintf(d, "T%03u:\t%05.2f%%\t%05.2f%%\t\t%05.2f%%\t\t%s\r\n", t->id, t->share, t->windowAvg,
                        t->shownMax, t->name.length ? t->name.text : "NoName");
        sumShare += t->share;
        sumAvg += t->windowAvg;
        sumMax += t->shownMax;
    }
    if (w.displayOn) {
        wString_sprintf(d, "     \t%05.2f%%\t%05.2f%%\t\t%05.2f%%\r\n", sumShare, sumAvg, sumMax);
        wString_Put(d, "----------------------------------------------\r\n");
        Console_ClearScreen();
        std::fputs(d->text ? d->text : "", stdout);
        std::fputs("\r\n", stdout);
        std::fflush(stdout);
    }
    w.totalTicks = 0;
    w.passes = 0;
    w.cycles = 0;
    w.nextStatsTime = SystemMonotonic() + 1;
}
}  // namespace

int StateMachineWorker_Initialize() {
    StateMachineWorkerState& w = W();
    // A disposed worker may be started again and begins empty. Throttling and pass-time measuring
    // have to be switched on after this call, since the clearing turns them off.
    if (w.initialized && !w.disposed) return 1;
    std::memset(&w, 0, sizeof(w));
    LinkedList_Initialize(&w.tasks);
    LinkedList_Initialize(&w.prioTasks);
    if (wString_Initialize(&w.display, 1024) != 0) return -1;
    w.nextStatsTime = SystemMonotonic() + 1;
    w.initialized = 1;
    return 0;
}

void StateMachineWorker_SetThrottle(int on, int target, int tolerance, uint32_t stepUS, uint64_t intervalMS) {
    StateMachineWorkerState& w = W();
    if (!on) {
        w.throttleOn = 0;
        w.sleepUS = 0;
        return;
    }
    w.throttleOn = 1;
    w.throttleTarget = target;
    w.throttleTolerance = tolerance;
    w.throttleStep = stepUS;
    w.throttleInterval = intervalMS != 0 ? intervalMS : 1;  // a rate needs a measuring time
    w.throttleNext = SystemMonotonicMS() + w.throttleInterval;
    w.throttleCycles = 0;
    w.sleepUS = 100;
}

StateMachineWorker* StateMachineWorker_CreateTask(void* context, StateMachineWorker_Callback callback, const char* name,
                                                  const char* suffix) {
    // A disposed worker takes no tasks, as its lists are gone, and a null callback is refused
    // because the pass calls it unchecked.
    if (!callback || W().disposed) return nullptr;
    return AddTask(&W().tasks, NewTask(context, callback, name, suffix));
}

// Called in every pass, thus before each normal task. Suspending has no effect on it: the pass
// looks at deleteFlag alone.
StateMachineWorker* StateMachineWorker_CreatePrio(void* context, StateMachineWorker_Callback callback) {
    if (!callback || W().disposed) return nullptr;
    return AddTask(&W().prioTasks, NewTask(context, callback, nullptr, nullptr));
}

int StateMachineWorker_SuspendTask(StateMachineWorker* task, uint64_t ms) {
    if (!task) return -1;
    // 0 suspends until StateMachineWorker_ResumeTask. Otherwise the answer is the low 32 bits of
    // the wake time, not the full time.
    if (ms == 0) {
        task->suspendedUntil = StateMachineWorker_SuspendedForever;
        return -1;
    }
    task->suspendedUntil = SystemMonotonicMS() + ms;
    return static_cast<int>(static_cast<uint32_t>(task->suspendedUntil));
}

void StateMachineWorker_SuspendTaskUntil(StateMachineWorker* task, uint64_t wallMS) {
    if (!task) return;
    task->wakeAt = wallMS;
    // The monotonic limit is put out of reach so that the wall time decides; if the wall clock is
    // stepped, the wake-up moves with it.
    task->suspendedUntil = StateMachineWorker_SuspendedForever;
}

void StateMachineWorker_ResumeTask(StateMachineWorker* task) {
    if (!task || task->suspendedUntil == 0) return;
    task->suspendedUntil = 0;
    task->wakeAt = 0;
}

int StateMachineWorker_DeleteTask(StateMachineWorker* task) {
    // Marked only, so a callback can delete its own task or one the pass still has to visit. The
    // pass that reaches the task frees it, even when suspended; the pointer must not be used after
    // that.
    if (task) task->deleteFlag = 1;
    return 1;
}

int StateMachineWorker_Abort(StateMachineWorker* task) { return StateMachineWorker_DeleteTask(task); }

uint64_t StateMachineWorker_Work(const uint64_t* nowIn) {
    StateMachineWorkerState& w = W();
    if (w.disposed) return 0;
    const PassClock passStart = w.passTimesOn ? PassClockNow() : PassClock{};
    const uint64_t now = nowIn ? *nowIn : SystemMonotonicMS();
    const uint64_t wall = SystemTimeMS();

    // Priority tasks: those present when the pass began. A task created by one of them is
    // appended behind the last of these and first runs in the next pass.
    LinkedListNode* lastPrio = LinkedList_GetLastNode(&w.prioTasks);
    for (LinkedListNode* n = w.prioTasks.first; n;) {
        LinkedListNode* next = n->next;
        const bool end = n == lastPrio;
        auto* task = static_cast<StateMachineWorker*>(n->item);
        if (task->deleteFlag) {
            RemoveNode(&w.prioTasks, n);
        } else if (w.passTimesOn) {
            const PassClock t0 = PassClockNow();
            task->callback(task, now);
            // The callback may have disposed the worker, which frees the task and both lists;
            // nothing of them may be touched then.
            if (w.disposed) return 0;
            RecordTaskTime(task, true, t0);
        } else {
            task->callback(task, now);
            if (w.disposed) return 0;
        }
        if (end) break;
        n = next;
    }

    // The next normal task in rotation.
    if (!w.cursor) w.cursor = w.tasks.first;
    if (!w.cursor) return now;
    LinkedListNode* node = w.cursor;
    // Advanced before the call, so removing this node leaves the cursor valid. With tasks A, B and
    // C, three passes run them in turn; after C the cursor is null, which marks the end of the
    // rotation, and the next pass starts at A.
    w.cursor = node->next;
    auto* task = static_cast<StateMachineWorker*>(node->item);
    if (task->deleteFlag) {
        RemoveNode(&w.tasks, node);
    } else {
        // A woken task falls through and runs in this same pass. One still suspended uses up its
        // place in the rotation without a call.
        if (task->suspendedUntil != 0 && (now >= task->suspendedUntil || (task->wakeAt != 0 && task->wakeAt < wall))) {
            task->suspendedUntil = 0;
            task->wakeAt = 0;
        }
        if (task->suspendedUntil == 0) {
            const PassClock t0 = w.passTimesOn ? PassClockNow() : PassClock{};
            if (w.statsOn) {
                const clock_t before = std::clock();
                task->callback(task, now);
                if (w.disposed) return 0;
                const int64_t spent = static_cast<int64_t>(std::clock() - before);
                task->ticks = static_cast<int32_t>(task->ticks + spent);
                w.totalTicks += spent;
            } else {
                task->callback(task, now);
                if (w.disposed) return 0;
            }
            if (w.passTimesOn) RecordTaskTime(task, false, t0);
        }
    }
    const bool cycleEnd = w.cursor == nullptr;
    if (w.passTimesOn) {
        if (!w.passTimesWhole) w.passTimesWhole = PassTimesOf("(pass)");
        RecordPassTime(w.passTimesWhole, passStart);
    }

    // Done before the sleep, so a changed sleep applies from this pass on.
    if (w.throttleOn && cycleEnd) Throttle(now);
    SystemClock_SleepUS(w.throttleOn ? w.sleepUS : 0);

    if (w.statsOn) {
        w.passes++;
        if (cycleEnd) {
            w.cycles++;
            if (SystemMonotonic() >= w.nextStatsTime) Statistics();
        }
    }
    return now;
}

void StateMachineWorker_EnableStats() {
    Console_ClearScreen();
    std::printf("StateMachineWorker stats enabled!\r\n");
    std::fflush(stdout);
    W().statsOn = 1;
    W().displayOn = 1;
}

void StateMachineWorker_DisableStats() {
    W().statsOn = 0;
    W().displayOn = 0;
    Console_ClearScreen();
    std::printf("StateMachineWorker stats disabled!\r\n");
    std::fflush(stdout);
}

void StateMachineWorker_ToggleStats() {
    if (W().statsOn) StateMachineWorker_DisableStats();
    else StateMachineWorker_EnableStats();
}

void StateMachineWorker_Dispose() {
    StateMachineWorkerState& w = W();
    if (w.disposed) return;
    if (w.passTimesOn) WritePassTimes();
    wString_Dispose(&w.display);
    FreeList(&w.tasks);
    FreeList(&w.prioTasks);
    w.cursor = nullptr;
    w.disposed = 1;
}

int StateMachineWorker_MeasurePassTimes(const char* reportPath) {
    StateMachineWorkerState& w = W();
    // A path that does not fit with its ending zero is refused, not shortened. The report is
    // written when the worker is disposed.
    if (!reportPath || !reportPath[0] || std::strlen(reportPath) >= sizeof(w.passTimesPath)) return -1;
    std::memcpy(w.passTimesPath, reportPath, std::strlen(reportPath) + 1);
    w.passTimesOn = 1;
    return 0;
}

// One bucket per microsecond below 1000, then one per 100 us, then a last one for 100000 us and
// more: 1234 us gives 1000 + 234 / 100 = bucket 1002.
uint32_t StateMachineWorker_PassTimeBucket(uint64_t us) {
    if (us < 1000) return static_cast<uint32_t>(us);
    if (us < 100000) return static_cast<uint32_t>(1000 + (us - 1000) / 100);
    return StateMachineWorker_PassTimeBuckets - 1;
}

// The end that the bucket's calls stay below: bucket 7 answers 8, bucket 1002 answers 1000 + 3 *
// 100 = 1300. The last bucket has no end, so it answers the largest value.
uint64_t StateMachineWorker_PassTimeBucketTop(uint32_t bucket) {
    if (bucket < 1000) return bucket + 1;
    if (bucket < StateMachineWorker_PassTimeBuckets - 1) return 1000 + static_cast<uint64_t>(bucket - 1000 + 1) * 100;
    return UINT64_MAX;
}
