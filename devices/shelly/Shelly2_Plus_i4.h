#pragma once
// The plug-in of the Shelly Plus i4 ("SNSN-0024X"): four output points "Button1" to "Button4",
// published for wiring.
#include <cstdint>

struct ComMessage;
struct HTTPClient;
struct Shelly2Device;
struct VirtualPoint;

inline constexpr uint64_t Shelly2_Plus_i4_IntervalMS = 1000;
inline constexpr uint64_t Shelly2_Plus_i4_TimeoutMS = 4000;

struct Shelly2_Plus_i4 {
    Shelly2Device* device;
    VirtualPoint* buttons[4];
    HTTPClient* client;  // the request in flight, or null
    uint64_t nextWork;
};

void* Shelly2_Plus_i4_Plugin_Init(Shelly2Device* device);
void Shelly2_Plus_i4_Plugin_Work(void* instance, uint64_t now);
void Shelly2_Plus_i4_Plugin_Dispose(void* instance);

[[nodiscard]] int Shelly2_Plus_i4_InitializePtr(Shelly2Device* device, Shelly2_Plus_i4** out);
// 0; -1 a point was not created.
int Shelly2_Plus_i4_Initialize(Shelly2_Plus_i4* instance, Shelly2Device* device);
void Shelly2_Plus_i4_Work(Shelly2_Plus_i4* instance, uint64_t now);
// 0 started; -1 a request in flight, no client or an unusable "ip"; -2 not started.
int Shelly2_Plus_i4_SendValue(Shelly2_Plus_i4* instance, const char* key, const char* value);
int Shelly2_Plus_i4_TurnCallback(HTTPClient* client, int event, void* data, void* user);
int Shelly2_Plus_i4_MessageReceived(Shelly2_Plus_i4* instance, ComMessage* message);
void Shelly2_Plus_i4_Dispose(Shelly2_Plus_i4* instance);
void Shelly2_Plus_i4_DisposePtr(Shelly2_Plus_i4** instance);
