/*
 * Registers one App and hooks its Start, Work and Stop callbacks to it; the hardware layer comes
 * up in Start and goes down in Stop, so registering alone does not touch it.
 */
#include "core/VivaZudizovaza.h"

#include "core/wrintf.h"
#include "devices/hardware/HardwareVAPP.h"
#include "network/Apps.h"

int VivaZudizovaza_Init() {
    wrintf("VivaZudizovaza_Init\r\n");
    App* app = nullptr;
    const int rc = Apps_Register(VivaZudizovaza_AppUUID, VivaZudizovaza_AppName, VivaZudizovaza_AppIcon, 1, &app);
    if (rc != 0) {
        wrintf("Apps_Register: Failed to initialize App. Errorocode: %i\r\n", rc);
        return -1;
    }
    // The record is filled in only after a zero result; on failure the function has already left
    // without using the pointer.
    app->Start = VivaZudizovaza_Start;
    app->Work = VivaZudizovaza_Work;
    app->Stop = VivaZudizovaza_Stop;
    return 0;
}

int VivaZudizovaza_Start(void* user) {
    (void)user;
    wrintf("HardwareVAPP_Initialize: %i\r\n", HardwareVAPP_Initialize());
    return 0;
}

void VivaZudizovaza_Work(void* user, uint64_t now) {
    (void)user;
    (void)now;
}

int VivaZudizovaza_Stop(void* user) {
    (void)user;
    // The feature Apps are stopped before the controller App; their records go with it.
    HardwareVAPP_Dispose();
    return 0;
}

void VivaZudizovaza_Dispose() { wrintf("VivaZudizovaza_Dispose\r\n"); }
