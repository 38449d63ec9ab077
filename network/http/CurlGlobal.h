#pragma once
// The one libcurl multi handle of the program. Every easy handle that runs a transfer is added to
// it, and a normal task "CurlGlobal" performs it: libcurl moves the bytes without blocking, and each
// pass hands at most one completion to its handle. A handle that moved no data for its time-out is
// ended with event CurlGlobal_Event_Timeout. The task suspends itself while nothing runs and the
// next start resumes it.
//
// Event callbacks run in the "CurlGlobal" task, after their handle was taken out of the walk's
// reach: a callback may stop, dispose or start handles, its own included.
#include <curl/curl.h>

#include <cstdint>

#include "core/StateMachineWorker.h"
#include "core/util/LinkedList.h"

inline constexpr int CurlGlobal_Event_Done = 0;     // the transfer ended (CurlGlobal_Handle::result says how)
inline constexpr int CurlGlobal_Event_Timeout = 1;  // nothing moved for the time-out

// (client, event).
typedef void (*CurlGlobal_EventCallback)(void* client, int event);

struct CurlGlobal_Handle {
    CURL* easy;
    uint32_t reserved;  // cleared
    uint64_t deadline;  // monotonic ms
    uint64_t timeout;   // ms, the longest silence
    void* client;
    CurlGlobal_EventCallback callback;
    CURLcode result;    // of the finished transfer (CURLE_OK while none finished)
    int pendingEvent;   // the event the current walk owes the handle, or -1
    uint8_t started;    // in the list and the multi handle
};

struct CurlGlobal {
    CURLM* multi;
    int running;  // transfers libcurl still runs
    LinkedList handles;  // the started CurlGlobal_Handle records
    StateMachineWorker* task;
    uint8_t initialized;
    uint8_t performing;  // inside curl_multi_perform: libcurl is calling back
};

extern CurlGlobal g_CurlGlobal;

// 0; 1 it runs already; -1 no task; -2 no multi handle (nothing is left behind on failure).
int CurlGlobal_Initialize();
// A new handle record with a new easy handle, or NULL.
CurlGlobal_Handle* CurlGlobal_NewHandle();
// Adds the easy handle to the multi handle: deadline = now + time-out, listed, the task resumed.
// 0; -1 libcurl refuses (printed "curl_multi_add_handle: %i\r\n"); -2 not initialised or no memory.
int CurlGlobal_StartHandle(CurlGlobal_Handle* handle, uint64_t timeoutMS, void* client, CurlGlobal_EventCallback callback);
// Deadline = now + time-out: called for every piece of data moved.
void CurlGlobal_ResetHandleTimeout(CurlGlobal_Handle* handle);
// Takes the handle out of the list and the multi handle (nothing when it is not started).
void CurlGlobal_StopHandle(CurlGlobal_Handle* handle);
// Stops it, cleans the easy handle up and frees the record.
void CurlGlobal_DisposeHandle(CurlGlobal_Handle* handle);
// Takes every handle out (their owners keep their records), ends the multi handle, the task and
// libcurl. Safe to call twice.
void CurlGlobal_Dispose();
void CurlGlobal_Work(StateMachineWorker* task, uint64_t now);
