/*
 * Holds the global core record and drives one pass of the main loop. A reboot request only stores
 * a deadline; a later RoreRava_Work pass compares it with its own time and raises rebootNow, which
 * ends the loop.
 */
#include "core/RoreRava.h"

#include <cstring>

#include "core/StateMachineWorker.h"
#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/types/uuid.h"
#include "core/wrintf.h"

RoreRava g_RoreRava;

void RoreRava_BuildDeviceID(const uint8_t* mac, ComID* id) {
    uuid product{};
    const int parsed = uuid_Parse(&product, RoreRava_ProductUUID);
    (void)parsed;  // a constant that always parses
    ComID_Clear(id);
    std::memcpy(id->deviceType, product.data, 4);
    std::memcpy(id->deviceID, mac ? mac : product.data + 10, 6);
}

uint64_t RoreRava_Work() {
    const uint64_t now = StateMachineWorker_Work(nullptr);
    // RoreRava_CheckOTA sets updateCheckDone, so this fires once: with startTime 5000, in the
    // first pass at 35000 or later.
    if (!g_RoreRava.updateCheckDone && now >= g_RoreRava.startTime + RoreRava_UpdateCheckDelayMS) RoreRava_CheckOTA();
    if (g_RoreRava.rebootDeadline != 0 && now >= g_RoreRava.rebootDeadline) g_RoreRava.rebootNow = 1;
    return now;
}

void RoreRava_Reboot(uint64_t delayMS, int reason) {
    const uint64_t deadline = SystemMonotonicMS() + delayMS;
    g_RoreRava.rebootDeadline = deadline != 0 ? deadline : 1;  // 0 would mean "no reboot"
    g_RoreRava.rebootReason = reason;
    wrintf("Rebooting in %llu ms...\r\n", static_cast<unsigned long long>(delayMS));
}

void RoreRava_CheckOTA() {
    g_RoreRava.updateCheckDone = 1;
    wrintf("Checking for OTA updates...\r\n");
}

// The two hooks are a pair: a block from this one must go back through WAllocator_Free.
void* Jansson_config_malloc(size_t size) { return WAllocator_Alloc(size); }
void Jansson_config_free(void* block) { WAllocator_Free(block); }

void g_VC_PlaceHolder_Function_VOID() {}
char g_VC_PlaceHolder_Function_CHAR() { return 0; }
int g_VC_PlaceHolder_Function_INT() { return 0; }
int g_VC_PlaceHolder_Value_INT = 1;
