#include "app/VivaZudizovaza.h"

#include "core/Settings.h"
#include "core/util/hex.h"
#include "core/wrintf.h"
#include "devices/displays/DisplaysVAPP.h"
#include "devices/hardware/HardwareVAPP.h"
#include "devices/ruzazodu/RuzazOduVAPP.h"
#include "devices/shelly/Shelly2Server.h"
#include "devices/virtual/VirtualManager.h"
#include "devices/z2ez/Z2EZDevice.h"
#include "logic/LogicsVAPP.h"
#include "network/apps/Apps.h"
#include "network/http/SimpleHTTPClient.h"
#include "services/alarms/wAlarmsVAPP.h"
#include "services/updater/UpdaterVAPP.h"

int VivaZudizovaza_Init() {
    wrintf("VivaZudizovaza_Init\r\n");
    App* app = nullptr;
    const int rc = Apps_Register(VivaZudizovaza_AppUUID, VivaZudizovaza_AppName, VivaZudizovaza_AppIcon, 1, &app);
    if (rc != 0) {
        wrintf("Apps_Register: Failed to initialize App. Errorocode: %i\r\n", rc);
        return -1;
    }
    app->Start = VivaZudizovaza_Start;
    app->Work = VivaZudizovaza_Work;
    app->Stop = VivaZudizovaza_Stop;
    return 0;
}

// The order carries dependencies: the virtual model exists before the logic programs create
// their devices on it, and the board model before the programs' hardware blocks look for their
// peripherals, and the shared points' device before the programs' page blocks register their
// points with it. The feature Apps registered here start in this same turn of "Apps".
int VivaZudizovaza_Start(void* user) {
    (void)user;
    wrintf("VirtualManager_InitializeGlobal: %i\r\n", VirtualManager_InitializeGlobal(nullptr));
    wrintf("UpdaterVAPP_Initialize: %i\r\n", UpdaterVAPP_Initialize());
    wrintf("G2IOVAPP_Initialize: %i\r\n", G2IOVAPP_Initialize());
    wrintf("DisplaysVAPP_Initialize: %i\r\n", DisplaysVAPP_Initialize());
    wrintf("wAlarmsVAPP_Initialize: %i\r\n", wAlarmsVAPP_Initialize());
    wrintf("HardwareVAPP_Initialize: %i\r\n", HardwareVAPP_Initialize());
    wrintf("LogicsVAPP_Initialize: %i\r\n", LogicsVAPP_Initialize());
    wrintf("Shelly2Server_InitializeGlobal: %i\r\n", Shelly2Server_InitializeGlobal());
    wrintf("RuzazOduVAPP_Initialize: %i\r\n", RuzazOduVAPP_Initialize(Settings_Get("ruzazodu_serial")));
    return 0;
}

void VivaZudizovaza_Work(void* user, uint64_t now) {
    (void)user;
    (void)now;
}

// The Shelly server goes first (its devices live on the virtual model); the engine goes before
// the virtual model its programs' devices live on and before the board App's record, and the
// RuzazOdu network (whose devices are in the model too) before the model; the feature Apps
// themselves were stopped before the controller App.
int VivaZudizovaza_Stop(void* user) {
    (void)user;
    Shelly2Server_DisposeGlobal();
    LogicsVAPP_Dispose();
    G2IOVAPP_Dispose();
    // After the engine: its programs have unregistered their pages, so the registry can go.
    DisplaysVAPP_Dispose();
    HardwareVAPP_Dispose();
    UpdaterVAPP_Dispose();
    wAlarmsVAPP_Dispose();
    RuzazOduVAPP_Dispose();
    VirtualManager_DisposeGlobal();
    return 0;
}

void VivaZudizovaza_Dispose() { wrintf("VivaZudizovaza_Dispose\r\n"); }

int VivaZudizovaza_HTPPCallback(int event, SimpleHTTPClient* request) {
    wrintf("VivaZudizovaza_HTPPCallback: _Event: %i\r\n", event);
    if (event == 0) {
        uint32_t length = 0;
        const char* body = SimpleHTTPClient_GetBody(request, &length);
        if (!body) length = 0;
        hex_printf2("Response", body ? body : "", length);
        // The body is bounded by its length, not by a NUL the peer may never have sent.
        wrintf("VivaZudizovaza_HTPPCallback: Response: \"%.*s\"\r\n", static_cast<int>(length), body ? body : "");
        return 0;
    }
    if (event == 1) {
        wrintf("VivaZudizovaza_HTPPCallback: Error occurred while processing HTTP request.\r\n");
        return 0;
    }
    return 1;
}
