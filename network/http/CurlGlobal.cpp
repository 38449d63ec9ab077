/*
 * Runs HTTP transfers on one shared libcurl multi handle, driven by a worker task that sleeps
 * while there is nothing to do. A caller makes a handle, sets up its easy handle and starts it
 * with a timeout and a callback; starting puts it in the shared list and wakes the task. Each turn
 * advances the transfers, then reports completions and passed deadlines through the callbacks. An
 * event does not end a handle's membership: it stays listed until it is stopped, restarted or
 * disposed.
 */
#include "network/http/CurlGlobal.h"

#include <cstdio>
#include <cstring>

#include "core/SystemClock.h"
#include "core/WAllocator.h"

CurlGlobal g_CurlGlobal;

int CurlGlobal_Initialize() {
    if (g_CurlGlobal.initialized) return 1;
    std::memset(&g_CurlGlobal, 0, sizeof(g_CurlGlobal));
    g_CurlGlobal.task = StateMachineWorker_CreateTask(&g_CurlGlobal, CurlGlobal_Work, "CurlGlobal", "");
    if (!g_CurlGlobal.task) return -1;
    curl_global_init(CURL_GLOBAL_ALL);
    g_CurlGlobal.multi = curl_multi_init();
    if (!g_CurlGlobal.multi) {
        // Undo in reverse order, so that a later call can begin again from nothing.
        StateMachineWorker_DeleteTask(g_CurlGlobal.task);
        g_CurlGlobal.task = nullptr;
        curl_global_cleanup();
        return -2;
    }
    LinkedList_Initialize(&g_CurlGlobal.handles);
    // Nothing runs yet: the first start wakes the task.
    StateMachineWorker_SuspendTask(g_CurlGlobal.task, 0);
    g_CurlGlobal.initialized = 1;
    return 0;
}

CurlGlobal_Handle* CurlGlobal_NewHandle() {
    auto* h = static_cast<CurlGlobal_Handle*>(WAllocator_Calloc(1, sizeof(CurlGlobal_Handle)));
    if (!h) return nullptr;
    h->easy = curl_easy_init();
    if (!h->easy) {
        WAllocator_Free(h);
        return nullptr;
    }
    // Negative means no event is owed; the zero left by the allocation would count as one in
    // CurlGlobal_Work.
    h->pendingEvent = -1;
    return h;
}

int CurlGlobal_StartHandle(CurlGlobal_Handle* handle, uint64_t timeoutMS, void* client, CurlGlobal_EventCallback callback) {
    if (!handle || !g_CurlGlobal.initialized) return -2;
    // A multi handle refuses an easy handle it already holds, so a running transfer is taken out
    // first and begins anew.
    if (handle->started) CurlGlobal_StopHandle(handle);
    const CURLMcode rc = curl_multi_add_handle(g_CurlGlobal.multi, handle->easy);
    if (rc != CURLM_OK) {
        std::printf("curl_multi_add_handle: %i\r\n", static_cast<int>(rc));
        return -1;
    }
    if (LinkedList_AddLast(&g_CurlGlobal.handles, handle) != 0) {
        // An unlisted handle would never get an event, so the transfer is withdrawn too.
        curl_multi_remove_handle(g_CurlGlobal.multi, handle->easy);
        return -2;
    }
    handle->timeout = timeoutMS;
    handle->client = client;
    handle->callback = callback;
    handle->result = CURLE_OK;
    handle->pendingEvent = -1;
    handle->started = 1;
    // With a timeout of 5000 started at 100000, the deadline is 105000, and a turn at exactly
    // 105000 already counts as late.
    handle->deadline = SystemMonotonicMS() + timeoutMS;
    StateMachineWorker_ResumeTask(g_CurlGlobal.task);
    return 0;
}

void CurlGlobal_ResetHandleTimeout(CurlGlobal_Handle* handle) {
    if (handle) handle->deadline = SystemMonotonicMS() + handle->timeout;
}

void CurlGlobal_StopHandle(CurlGlobal_Handle* handle) {
    if (!handle || !handle->started) return;
    handle->started = 0;
    handle->pendingEvent = -1;
    // This removes the handle from the list without freeing it, which is what lets the loop in
    // CurlGlobal_Dispose end.
    LinkedList_Remove(&g_CurlGlobal.handles, handle);
    if (g_CurlGlobal.multi) curl_multi_remove_handle(g_CurlGlobal.multi, handle->easy);
}

void CurlGlobal_DisposeHandle(CurlGlobal_Handle* handle) {
    if (!handle) return;
    CurlGlobal_StopHandle(handle);
    if (handle->easy) curl_easy_cleanup(handle->easy);
    WAllocator_Free(handle);
}

void CurlGlobal_Dispose() {
    if (!g_CurlGlobal.initialized) return;
    while (g_CurlGlobal.handles.count > 0) {
        auto* h = static_cast<CurlGlobal_Handle*>(LinkedList_GetFirst(&g_CurlGlobal.handles));
        CurlGlobal_StopHandle(h);
    }
    curl_multi_cleanup(g_CurlGlobal.multi);
    g_CurlGlobal.multi = nullptr;
    if (g_CurlGlobal.task) {
        // CurlGlobal_Work returns at once on a null context.
        g_CurlGlobal.task->context = nullptr;
        StateMachineWorker_DeleteTask(g_CurlGlobal.task);
    }
    g_CurlGlobal.task = nullptr;
    curl_global_cleanup();
    g_CurlGlobal.initialized = 0;
}

void CurlGlobal_Work(StateMachineWorker* task, uint64_t now) {
    if (!task->context || !g_CurlGlobal.initialized) return;
    int running = 0;
    g_CurlGlobal.performing = 1;
    curl_multi_perform(g_CurlGlobal.multi, &running);
    g_CurlGlobal.performing = 0;
    g_CurlGlobal.running = running;
    int left = 0;
    // At most one completion is taken per turn; further ones stay queued in libcurl for later
    // turns.
    CURLMsg* msg = curl_multi_info_read(g_CurlGlobal.multi, &left);
    CURL* doneEasy = msg && msg->msg == CURLMSG_DONE ? msg->easy_handle : nullptr;
    // Copied now because the message does not survive the removal of its easy handle, which a
    // callback may cause.
    const CURLcode doneResult = doneEasy ? msg->data.result : CURLE_OK;

    // First decide what every started handle is owed, then deliver it. A callback may stop or
    // free any handle and start new ones: a stopped handle loses what it was owed, a new one
    // owes nothing in this pass, and the walk restarts from the list's head after each event.
    LinkedList_Foreach(&g_CurlGlobal.handles, node) {
        auto* h = static_cast<CurlGlobal_Handle*>(node->item);
        // The deadline is tested first, so a transfer that finishes in the turn it expires is
        // reported as a timeout.
        if (now >= h->deadline) {
            h->pendingEvent = CurlGlobal_Event_Timeout;
        } else if (doneEasy && h->easy == doneEasy) {
            h->pendingEvent = CurlGlobal_Event_Done;
            h->result = doneResult;
            doneEasy = nullptr;  // used up
        }
    }
    for (bool delivered = true; delivered;) {
        delivered = false;
        LinkedList_Foreach(&g_CurlGlobal.handles, node) {
            auto* h = static_cast<CurlGlobal_Handle*>(node->item);
            if (h->pendingEvent < 0) continue;
            const int event = h->pendingEvent;
            // Cleared before the call, because the callback may free the handle and the restarted
            // walk must not deliver the event twice.
            h->pendingEvent = -1;
            if (h->callback) {
                h->callback(h->client, event);
            } else {
                CurlGlobal_StopHandle(h);  // nobody to tell: it must not stay due
            }
            delivered = true;
            break;
        }
    }

    // The running count predates the callbacks: if the last transfer is stopped midway by its
    // timeout, it still reads 1 and the task sleeps one turn later. The task is checked because a
    // callback may have called CurlGlobal_Dispose.
    if (g_CurlGlobal.handles.count == 0 && g_CurlGlobal.running == 0 && g_CurlGlobal.task)
        StateMachineWorker_SuspendTask(g_CurlGlobal.task, 0);
}
