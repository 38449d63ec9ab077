/*
 * Keeps one global holder that ties the App record to the logic engine. LogicsVAPP_Initialize
 * registers the App and hangs the handlers on it; LogicsVAPP_Start then creates the engine and
 * calls LogicsVAPP_Work once, so the first session attempt does not wait for the next work call.
 * Later work calls repeat the attempt until the engine has a session. The handlers find their
 * state through the global, not through their user argument.
 */
#include "logic/LogicsVAPP.h"

#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/wrintf.h"
#include "logic/Logics.h"
#include "network/apps/Apps.h"
#include "network/servers/CloudClientNetwork.h"

LogicsVAPP* g_LogicsVAPP = nullptr;

int LogicsVAPP_Initialize() {
    if (g_LogicsVAPP) return 0;
    auto* holder = static_cast<LogicsVAPP*>(WAllocator_Alloc(sizeof(LogicsVAPP)));
    if (!holder) return -1;
    *holder = LogicsVAPP{};
    const int r = Apps_Register(LogicsVAPP_UUID, LogicsVAPP_Name, LogicsVAPP_Icon, 1, &holder->app);
    if (r != 0 || !holder->app) {
        wrintf("Apps_Register: Failed to initialize App for %s. Errorocode: %i\r\n", LogicsVAPP_Name, r);
        WAllocator_Free(holder);
        return -2;
    }
    holder->app->Start = LogicsVAPP_Start;
    holder->app->Stop = LogicsVAPP_Stop;
    holder->app->Work = LogicsVAPP_Work;
    // Published last, so a failed registration leaves the global null and LogicsVAPP_Initialize
    // can be called again.
    g_LogicsVAPP = holder;
    return 0;
}

int LogicsVAPP_Start(void* user) {
    (void)user;
    if (!g_LogicsVAPP) return -1;
    wrintf("LogicsVAPP_Start();\r");
    if (g_LogicsVAPP->engine) return 0;
    const int r = Logics_Initialize(Logics_Root, &g_LogicsVAPP->engine);
    if (r != 0) {
        // The other functions take a non-null engine as running, so a failed start must leave null
        // here.
        g_LogicsVAPP->engine = nullptr;
        wrintf("Failed to initialize Logics! Errorcode: %i\r\n", r);
        return -1;
    }
    // The editor reaches the engine on the configured cloud network (a failure is printed and
    // tried again by the work).
    g_LogicsVAPP->sessionFailures = 0;
    // With 0 here, the direct call below passes the pause test at whatever time the clock shows.
    g_LogicsVAPP->sessionRetryAt = 0;
    LogicsVAPP_Work(nullptr, SystemMonotonicMS());
    return 0;
}

void LogicsVAPP_Work(void*, uint64_t now) {
    LogicsVAPP* holder = g_LogicsVAPP;
    // A cloud network that is not there yet is not counted as a failure, so no pause builds up
    // while waiting for it.
    if (!holder || !holder->engine || holder->engine->session || !g_CloudNetwork || !g_CloudNetwork->m_Device) return;
    if (now < holder->sessionRetryAt) return;
    if (Logics_OpenSession(holder->engine, g_CloudNetwork->m_Device) == 0) {
        holder->sessionFailures = 0;
        return;
    }
    // Stops at the maximum, since a wrap to 0 would read as no failures.
    if (holder->sessionFailures < UINT32_MAX) ++holder->sessionFailures;
    // At now = 5000 a pause of 2000 ms blocks attempts until 7000.
    holder->sessionRetryAt = now + App_RetryPause(holder->sessionFailures);
}

int LogicsVAPP_Stop(void* user) {
    (void)user;
    if (!g_LogicsVAPP) return -1;
    wrintf("LogicsVAPP_Stop();\r");
    Logics_Dispose(g_LogicsVAPP->engine);
    g_LogicsVAPP->engine = nullptr;
    return 0;
}

void LogicsVAPP_Dispose() {
    if (!g_LogicsVAPP) return;
    // Must come before the global is cleared, because LogicsVAPP_Stop reaches the engine through
    // it.
    if (g_LogicsVAPP->engine) LogicsVAPP_Stop();
    // The App record outlives the holder until the registry frees it: it must not call back.
    if (App* app = g_LogicsVAPP->app) {
        app->Start = nullptr;
        app->Stop = nullptr;
        app->started = 0;
        Apps_Unregister(app);
    }
    WAllocator_Free(g_LogicsVAPP);
    g_LogicsVAPP = nullptr;
}
