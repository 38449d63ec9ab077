/*
 * Ties the global display registry to the life of an App record: initialising allocates a holder,
 * registers the App and hooks in the start and stop functions, which create and dispose the
 * registry. Starting and stopping both return -1 until the holder exists.
 */
#include "devices/displays/DisplaysVAPP.h"

#include "core/WAllocator.h"
#include "core/wrintf.h"
#include "devices/displays/Displays.h"
#include "network/apps/Apps.h"

DisplaysVAPP* g_DisplaysVAPP = nullptr;

int DisplaysVAPP_Initialize() {
    if (g_DisplaysVAPP) return 0;
    auto* holder = static_cast<DisplaysVAPP*>(WAllocator_Alloc(sizeof(DisplaysVAPP)));
    if (!holder) return -1;
    *holder = DisplaysVAPP{};
    const int r = Apps_Register(DisplaysVAPP_UUID, DisplaysVAPP_Name, DisplaysVAPP_Icon, 1, &holder->app);
    if (r != 0 || !holder->app) {
        wrintf("Apps_Register: Failed to initialize App for %s. Errorocode: %i\r\n", DisplaysVAPP_Name, r);
        WAllocator_Free(holder);
        return -2;
    }
    // The hooks are set once registration has delivered the record, and g_DisplaysVAPP last, so a
    // failed registration leaves the global null and a later call can try again.
    holder->app->Start = DisplaysVAPP_Start;
    holder->app->Stop = DisplaysVAPP_Stop;
    g_DisplaysVAPP = holder;
    return 0;
}

int DisplaysVAPP_Start(void*) {
    if (!g_DisplaysVAPP) return -1;
    wrintf("DisplaysVAPP_Start();\r");
    const int r = Displays_InitializeGlobal();
    // A result of 1 means the registry exists already, so a second start succeeds.
    if (r < 0) {
        wrintf("Failed to initialize Displays_InitializeGlobal! Errorcode: %i\r\n", r);
        return -1;
    }
    return 0;
}

int DisplaysVAPP_Stop(void*) {
    if (!g_DisplaysVAPP) return -1;
    wrintf("DisplaysVAPP_Stop();\r");
    Displays_DisposeGlobal();
    return 0;
}

void DisplaysVAPP_Dispose() {
    if (!g_DisplaysVAPP) return;
    // Stopped by the App framework already unless it still runs: each App stops once.
    if (g_Displays) DisplaysVAPP_Stop();
    // The App record outlives the holder until the registry frees it: it must not call back.
    if (App* app = g_DisplaysVAPP->app) {
        app->Start = nullptr;
        app->Stop = nullptr;
        app->started = 0;
        Apps_Unregister(app);
    }
    WAllocator_Free(g_DisplaysVAPP);
    g_DisplaysVAPP = nullptr;
}
