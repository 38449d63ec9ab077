/*
 * Wraps the device network in an App record whose callbacks start and stop it. Initialize stores
 * the serial path, registers the App and only then publishes the global record, through which
 * Start, Stop and Dispose reach their state; the callbacks ignore their argument. A non-null
 * m_Network is what marks the network as running.
 */
#include "devices/ruzazodu/RuzazOduVAPP.h"

#include <cstdio>

#include "core/WAllocator.h"
#include "core/wrintf.h"
#include "devices/ruzazodu/RuzazOdu.h"
#include "network/apps/Apps.h"

RuzazOduVAPP* g_RuzazOduVAPP = nullptr;

namespace {

bool g_LineOffSaid = false;

}  // namespace

int RuzazOduVAPP_Initialize(const char* serialPath) {
    // A second call keeps the existing record and ignores the new path.
    if (g_RuzazOduVAPP) return 1;
    auto* vapp = static_cast<RuzazOduVAPP*>(WAllocator_Calloc(1, sizeof(RuzazOduVAPP)));
    if (!vapp) return -1;
    if (wString_Initialize(&vapp->m_Path, 32) != 0 || wString_Set(&vapp->m_Path, serialPath ? serialPath : "") != 0) {
        wString_Dispose(&vapp->m_Path);
        WAllocator_Free(vapp);
        return -1;
    }
    App* registered = nullptr;
    const int r = Apps_Register(RuzazOduVAPP_AppUUID, RuzazOduVAPP_AppName, RuzazOduVAPP_AppIcon, 1, &registered);
    if (r != 0) {
        wrintf("Apps_Register: Failed to initialize App for %s. Errorocode: %i\r\n", RuzazOduVAPP_AppName, r);
        wString_Dispose(&vapp->m_Path);
        WAllocator_Free(vapp);
        return -2;
    }
    vapp->m_App = registered;
    registered->Start = RuzazOduVAPP_Start;
    registered->Stop = RuzazOduVAPP_Stop;
    g_RuzazOduVAPP = vapp;
    return 0;
}

int RuzazOduVAPP_Start(void*) {
    std::printf("RuzazOduVAPP_Start();\r");
    RuzazOduVAPP* vapp = g_RuzazOduVAPP;
    if (!vapp) return -1;
    if (vapp->m_Network) return 0;
    if (!vapp->m_Path.text || !vapp->m_Path.text[0]) {
        if (!g_LineOffSaid)
            wrintf("Warning! No RuzazOdu line (setting ruzazodu_serial is empty): the RuzazOdu network is off\r\n");
        g_LineOffSaid = true;
        // Zero reports success although m_Network stays null; a later Start with the same empty
        // path comes through here again, silently.
        return 0;
    }
    const int r = RuzazOdu_InitializePtr(RuzazOdu_Folder, vapp->m_Path.text, &vapp->m_Network);
    if (r != 0) {
        std::printf("Failed to initialize RuzazOdu! Errorcode: %i\r\n", r);
        // Null keeps the next Start from taking the early return above and lets it try to build
        // the network again.
        vapp->m_Network = nullptr;
        return -2;
    }
    return 0;
}

int RuzazOduVAPP_Stop(void*) {
    RuzazOduVAPP* vapp = g_RuzazOduVAPP;
    if (!vapp) return -1;
    std::printf("RuzazOduVAPP_Stop();\r");
    RuzazOdu_DisposePtr(&vapp->m_Network);
    return 0;
}

void RuzazOduVAPP_Dispose() {
    if (!g_RuzazOduVAPP) return;
    // Stopped by the App framework already unless it still runs: each App stops once.
    if (g_RuzazOduVAPP->m_Network) (void)RuzazOduVAPP_Stop(nullptr);
    // The App record outlives this one until the registry frees it: it must not call back.
    if (App* app = g_RuzazOduVAPP->m_App) {
        app->Start = nullptr;
        app->Stop = nullptr;
        app->started = 0;
        (void)Apps_Unregister(app);
    }
    wString_Dispose(&g_RuzazOduVAPP->m_Path);
    WAllocator_Free(g_RuzazOduVAPP);
    // Cleared last, since Stop above works through the global; after this a second Dispose does
    // nothing and Initialize can build a new record.
    g_RuzazOduVAPP = nullptr;
}
