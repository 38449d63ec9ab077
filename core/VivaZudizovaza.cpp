#include "core/VivaZudizovaza.h"

#include "core/wrintf.h"

int VivaZudizovaza_Init() {
    wrintf("VivaZudizovaza_Init\r\n");
    return 0;
}

int VivaZudizovaza_Start(void* user) {
    (void)user;
    return 0;
}

void VivaZudizovaza_Work(void* user, uint64_t now) {
    (void)user;
    (void)now;
}

int VivaZudizovaza_Stop(void* user) {
    (void)user;
    return 0;
}

void VivaZudizovaza_Dispose() { wrintf("VivaZudizovaza_Dispose\r\n"); }
