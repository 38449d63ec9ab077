#pragma once
// The plug-in of the Shelly Plug S ("SHPLG-S"): the input points "Output", "On" and "Off" switch
// the relay ("http://<ip>/relay/0?turn=on|off"), the output point "Power" carries the meter's
// power from "http://<ip>/status", read once a second.
//
// An answer may arrive after its device is gone: requests carry the instance's serial number,
// never its address, and an answer for an instance that no longer exists is dropped. One status
// request is in flight per instance at a time, so a silent device does not pile requests up.
#include <cstdint>

#include "core/types/ComValue.h"

struct ComMessage;
struct Shelly2Device;
struct SimpleHTTPClient;
struct VirtualPoint;

inline constexpr uint64_t Shelly2_PlugS_IntervalMS = 1000;
inline constexpr uint64_t Shelly2_PlugS_TimeoutMS = 1000;
// A status answer larger than this is not parsed.
inline constexpr uint32_t Shelly2_PlugS_MaxStatus = 64 * 1024;

struct Shelly2_PlugS {
    Shelly2Device* device;
    VirtualPoint* output;
    VirtualPoint* on;
    VirtualPoint* off;
    VirtualPoint* power;
    uint64_t nextWork;  // monotonic ms; 0: at once
    uint32_t serial;    // names the instance in its requests
    uint8_t statusPending;
    uint8_t addressReported;  // an unusable "ip" was reported once
};

void* Shelly2_PlugS_Plugin_Init(Shelly2Device* device);
void Shelly2_PlugS_Plugin_Work(void* instance, uint64_t now);
void Shelly2_PlugS_Plugin_Dispose(void* instance);

[[nodiscard]] int Shelly2_PlugS_InitializePtr(Shelly2Device* device, Shelly2_PlugS** out);
// 0; -1 a point was not created.
int Shelly2_PlugS_Initialize(Shelly2_PlugS* instance, Shelly2Device* device);
void Shelly2_PlugS_Work(Shelly2_PlugS* instance, uint64_t now);
// 0 started; -1 the record's "ip" is unusable; -2 the URL does not fit; -3 not started.
int Shelly2_PlugS_SendValue(Shelly2_PlugS* instance, const char* key, const char* value);
// 0 started; 1 one is still in flight; otherwise as Shelly2_PlugS_SendValue.
int Shelly2_PlugS_GetPower(Shelly2_PlugS* instance);
void Shelly2_PlugS_GetPower_Callback(void* user, int isError, SimpleHTTPClient* client);
// The "/status" body: the first meter's "power" into "Power". 0 set or equal; -1 not JSON;
// 1 no usable "meters".
int Shelly2_PlugS_ApplyStatus(Shelly2_PlugS* instance, const char* body, uint32_t length);
int Shelly2_PlugS_MessageReceived(Shelly2_PlugS* instance, ComMessage* message);
void Shelly2_PlugS_Dispose(Shelly2_PlugS* instance);
void Shelly2_PlugS_DisposePtr(Shelly2_PlugS** instance);
