/*
 * Ties the life of the global alarm service to a registered App. The registry's record gets
 * callbacks that create and dispose the service, and one holder in g_wAlarmsVAPP remembers that
 * record. Until wAlarmsVAPP_Initialize has succeeded, both callbacks only return -1.
 */
#include "services/alarms/wAlarmsVAPP.h"

#include <cstdio>

#include "core/WAllocator.h"
#include "network/apps/Apps.h"
#include "services/alarms/wAlarms.h"

wAlarmsVAPP* g_wAlarmsVAPP = nullptr;

int wAlarmsVAPP_Initialize() {
    if (g_wAlarmsVAPP) return 1;
    auto* holder = static_cast<wAlarmsVAPP*>(WAllocator_Calloc(1, sizeof(wAlarmsVAPP)));
    if (!holder) return -1;
    App* app = nullptr;
    const int r = Apps_Register(wAlarmsVAPP_AppUUID, wAlarmsVAPP_AppName, wAlarmsVAPP_AppIcon, 1, &app);
    if (r != 0) {
        std::printf("Apps_Register: Failed to initialize App for %s. Errorocode: %i\r\n", wAlarmsVAPP_AppName, r);
        // Nothing points to the holder yet, so a later call can try the registration again from
        // the start.
        WAllocator_Free(holder);
        return -2;
    }
    holder->m_App = app;
    app->user = holder;
    app->Start = wAlarmsVAPP_Start;
    app->Stop = wAlarmsVAPP_Stop;
    g_wAlarmsVAPP = holder;
    return 0;
}

int wAlarmsVAPP_Start(void*) {
    if (!g_wAlarmsVAPP || !g_wAlarmsVAPP->m_App) return -1;
    std::printf("wAlarmsVAPP_Start();\r\n");
    const int r = wAlarms_InitializeGlobal();
    // A result of 1, the service exists already, counts as started.
    if (r < 0) {
        std::printf("wAlarms_InitializeGlobal: %i\r\n", r);
        return -1;
    }
    return 0;
}

int wAlarmsVAPP_Stop(void*) {
    if (!g_wAlarmsVAPP || !g_wAlarmsVAPP->m_App) return -1;
    std::printf("wAlarmsVAPP_Stop();\r\n");
    wAlarms_DisposeGlobal();
    return 0;
}

void wAlarmsVAPP_Dispose() {
    wAlarmsVAPP* holder = g_wAlarmsVAPP;
    if (!holder) return;
    if (App* app = holder->m_App) {
        // This must run while g_wAlarmsVAPP is still set, because wAlarmsVAPP_Stop does nothing
        // without it.
        if (app->started) (void)wAlarmsVAPP_Stop(nullptr);
        // The App record outlives the holder until the registry frees it: it must not call back.
        app->Start = nullptr;
        app->Stop = nullptr;
        app->started = 0;
        (void)Apps_Unregister(app);
    }
    wAlarms_DisposeGlobal();
    WAllocator_Free(holder);
    g_wAlarmsVAPP = nullptr;
}
