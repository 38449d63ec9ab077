#pragma once
// The core record and the main loop's pass. Start-up and shut-down (RoreRava_Init and
// RoreRava_Dispose, app/RoreRavaStartup.h) call every subsystem and live above all libraries.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/types/ComID.h"
#include "core/types/ComValue.h"

inline constexpr unsigned RoreRava_VersionMajor = 2;
inline constexpr unsigned RoreRava_VersionMinor = 4;
inline constexpr unsigned RoreRava_VersionPatch = 172;
// The build number: major * 65536 + minor * 256 + patch.
inline constexpr unsigned RoreRava_Build =
    RoreRava_VersionMajor * 65536 + RoreRava_VersionMinor * 256 + RoreRava_VersionPatch;
static_assert(RoreRava_Build == 132268);

// The controller's product uuid.
inline constexpr const char RoreRava_ProductUUID[] = "a3d1e733-06cb-4741-8570-15393e262402";

// The update check runs once, in the first pass at least this long after start.
inline constexpr uint64_t RoreRava_UpdateCheckDelayMS = 30000;

enum RoreRava_RebootReason : int32_t {
    RoreRava_RebootSoftwareUpdate = 1,
    RoreRava_RebootManual = 2,
};

struct json_t;
struct TCPClient;
struct DoradozClient;
struct wNetworkSubLayer;
struct wNetworkChannel;

struct RoreRava {
    ComID deviceID;           // the controller's identity (product device type, MAC address)
    ComValue networkId;       // the relay and cloud network id; NONE until read
    json_t* config;           // the content of "config.json" (core/RoreRavaConfig.h); owned here
    uint8_t rebootNow;        // 1 once the reboot deadline has passed: ends the main loop
    uint8_t configMissing;    // "config.json" did not exist at start-up
    uint8_t updateCheckDone;  // RoreRava_CheckOTA has run
    int32_t rebootReason;     // RoreRava_RebootReason, or another value for none
    TCPClient* relayTCPClient;       // the relay server connection (made by DoradozClient_InitializeGlobal)
    DoradozClient* relayClient;      // the relay client; NULL when there is none
    wNetworkSubLayer* relayNetwork;  // the relay virtual network named by the network id
    wNetworkChannel* coreChannel;    // channel 115 of that network
    uint64_t startTime;       // monotonic ms at RoreRava_Init
    uint64_t rebootDeadline;  // monotonic ms; 0 = none
};
static_assert(std::is_trivially_copyable_v<RoreRava>);

extern RoreRava g_RoreRava;

// The controller's own device ID: the first 4 bytes of the product uuid as device type, index,
// types and flags 0, and the MAC address as device ID (with NULL, the product uuid's last 6 bytes).
void RoreRava_BuildDeviceID(const uint8_t* mac, ComID* id);

// One pass of the main loop: one worker pass, the update check when due, the reboot deadline.
// Answers the pass's monotonic time.
uint64_t RoreRava_Work();
// Asks for a reboot delayMS from now (a later request replaces the deadline and the reason).
void RoreRava_Reboot(uint64_t delayMS, int reason);
// Marks the update check done and says so.
void RoreRava_CheckOTA();

// The JSON library's allocator hooks.
void* Jansson_config_malloc(size_t size);
void Jansson_config_free(void* block);

void g_VC_PlaceHolder_Function_VOID();
char g_VC_PlaceHolder_Function_CHAR();
int g_VC_PlaceHolder_Function_INT();
// The line level that placeholder line operations drive and sample.
extern int g_VC_PlaceHolder_Value_INT;
