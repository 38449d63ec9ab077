#pragma once
// Z2EZDevice: the registry and network endpoint of all Z2EZ points. It keeps the table of the
// registered points, works them from its task "Z2EZDevice", paces the points' "Events"
// broadcasts, announces itself with a device "Events" broadcast and answers requests about the
// points on two rOzo sessions on the cloud network's device:
//   service session  type Z2EZDevice_SessionType, STRING(Z2EZ), UI8(1): the requests below
//   point session    spawned from it with UI8(2): the points' "Search" and "Events" requests and
//                    the lists' "Events" broadcasts
// Without a rOzo device (no cloud network) the device keeps its table and works its points, but
// shares nothing.
//
// Binary requests (u8 version 1 first; ComValue fields in their Buffer form, integers big-endian),
// answered u8 1, i8 status, ...:
//   "Search"   id                          status 0 (scope >= 4) or -1; unknown: no answer   (L)
//   "Events"   target, source, u8 events, u8 mode, source value (type 8 only)
//                                          0 applied, -1 scope below 4, -2 refused
//   "GetValue" id, u64 wall ms             status, u64 slot time, ComValue value             (R)
//   "GetCDB"   id, u8 mode, [u64 start, end, interval]  status, u16 size, the export file    (R)
//   "LoadList" -                           status 0, the ids of the visible points           (L)
//   "Test"     any bytes                   the bytes back                                    (L)
// JSON requests: "Discover", "GetList", "GetBindings" (L); "GetPoint" (R); "Highspeed";
// "SetBindings", "SetPoint" and "write" (W: a verified signer granted W by the "rights" text;
// anyone else gets Z2EZDevice_Refused and nothing changes); "GetChangeLog" {"id"} (R): the
// point's change log published through the file-transfer client, {"version": 1, "state"} with
// 0 and "url" once published, 2 and "progress" while uploading, 3 no log yet, -3 a local error,
// 1 under way; -1, -2, -3 for a missing, unparsable or unknown id, -2 also when the file cannot
// be opened for publishing.
#include <cstdint>
#include <type_traits>

#include "core/types/ComValue.h"
#include "core/util/LinkedList.h"
#include "core/util/wString.h"

struct json_t;
struct App;
struct ComMessage;
struct StateMachineWorker;
struct wComDevice;
struct wComSession;
struct Z2EZ;

inline constexpr char Z2EZDevice_SessionType[] = "cf89b2ca-ff35-48d4-a846-21c34d292171";
inline constexpr char Z2EZDevice_Folder[] = "Z2EZ";
inline constexpr uint32_t Z2EZDevice_MaxItems = 1024;
inline constexpr int Z2EZDevice_Refused = -123;
inline constexpr uint64_t Z2EZDevice_HighspeedMS = 20000;
inline constexpr uint64_t Z2EZDevice_BroadcastEventsMS = 1000;
inline constexpr uint64_t Z2EZDevice_BroadcastIdleMS = 300000;
inline constexpr uint64_t Z2EZDevice_TransmitStartMS = 2000;
inline constexpr uint64_t Z2EZDevice_TransmitStepMS = 50;
inline constexpr int Z2EZDevice_TransmitMax = 10;
inline constexpr uint64_t Z2EZDevice_AnswerTimeoutMS = 1000;

enum Z2EZDevice_EventBits : uint8_t {
    Z2EZDevice_Event_Started = 1,
    Z2EZDevice_Event_Added = 2,
    Z2EZDevice_Event_None = 4,
    Z2EZDevice_Event_Removed = 8,
};

// One table entry: in use while its count is above 0. Connections that reach a local point hold
// further counts (Z2EZDevice_Attach), so an entry whose point was removed stays reserved until
// they let go.
struct Z2EZDevice_Item {
    int m_Count;
    Z2EZ* m_Point;
};
static_assert(std::is_trivially_copyable_v<Z2EZDevice_Item>);

struct Z2EZDevice {
    wString m_Folder;               // "Z2EZ"; "write" below it holds the change logs
    wString m_Name;                 // the controller's configured name
    wComDevice* m_Device;           // the cloud network's rOzo device, or null
    wComSession* m_ServiceSession;  // null without a rOzo device
    wComSession* m_PointSession;
    Z2EZDevice_Item m_Items[Z2EZDevice_MaxItems];
    // One past the highest item that holds a point (0: none). Items are taken lowest first, so the
    // walks over the points in use, one on every turn of the task, stop here.
    uint32_t m_ItemEnd;
    LinkedList m_TransmitOrder;   // Z2EZDevice_Item*, the rotation of the lists' broadcasts
    uint64_t m_NextTransmitTime;  // 0 = not started
    uint8_t m_Events;             // Z2EZDevice_EventBits pending
    uint64_t m_LastBroadcast;     // 0 = never
    uint64_t m_HighspeedTime;     // 0 = off
    StateMachineWorker* m_Task;   // "Z2EZDevice"
    uint8_t m_Allocated;
};
static_assert(std::is_trivially_copyable_v<Z2EZDevice>);

extern Z2EZDevice* g_Z2EZDevice;

// Z2EZDevice_InitializePtr("Z2EZ", name, the cloud network's device or null, &g_Z2EZDevice).
// 0; 1 it exists already; -1 no memory ("WAllocator_Alloc: Failed to allocate memory for
// Z2EZDevice!\r\n"); -2 ("Z2EZDevice_Initialize: %i\r\n").
int Z2EZDevice_InitializeGlobal(const char* name);
// 0; -1 no memory; -2 Z2EZDevice_Initialize failed.
[[nodiscard]] int Z2EZDevice_InitializePtr(const char* folder, const char* name, wComDevice* rozo, Z2EZDevice** out);
// 0; -1 folder not created; -2 no name; -3 the "write" subfolder not created; -4 the service
// session not created; -5 the point session not spawned; -6 the task not created. Everything
// made is released on failure.
int Z2EZDevice_Initialize(Z2EZDevice* device, const char* folder, const char* name, wComDevice* rozo);
// Deletes the task, ends the sessions, releases the list and texts. Registered points are not
// touched. Safe twice.
void Z2EZDevice_Dispose(Z2EZDevice* device);
void Z2EZDevice_DisposePtr(Z2EZDevice** device);
void Z2EZDevice_DisposeGlobal();

// 0 registered; -1 the table is full.
int Z2EZDevice_Add(Z2EZDevice* device, Z2EZ* point);
// 0 removed; 1 not in the table.
int Z2EZDevice_Remove(Z2EZDevice* device, Z2EZ* point);
// 0 with the first registered point of that id; 1 none.
int Z2EZDevice_Get(Z2EZDevice* device, const ComValue* id, Z2EZ** out);
// The entry of the first registered point with that id, its count raised; null when none.
Z2EZDevice_Item* Z2EZDevice_Attach(Z2EZDevice* device, const ComValue* id);
// 0 count lowered; -1 the count was 0 or less; 1 not an entry of the table.
int Z2EZDevice_Detach(Z2EZDevice* device, Z2EZDevice_Item* item);
void Z2EZDevice_ClearDynamicConnections(Z2EZDevice* device);
void Z2EZDevice_UpdateHighspeed(Z2EZDevice* device, uint64_t now);
// 1 while high-speed mode is on.
int Z2EZDevice_IsHighspeed(const Z2EZDevice* device);
void Z2EZDevice_SetEvent(Z2EZDevice* device, uint8_t bits);
// A point id for a path: the rOzo device's own UUID id (else a random one) with bytes 0 to 9
// replaced by those of the MD5 of the path. 0; -1 no device or path.
int Z2EZDevice_CalculateGIO_ID(ComValue* out, Z2EZDevice* device, const char* path);

// One pass: high-speed expiry, the device broadcast, every point's work, the broadcast pacing.
void Z2EZDevice_Work(Z2EZDevice* device, uint64_t now);
void Z2EZDevice_TaskWork(StateMachineWorker* task, uint64_t now);
// One broadcast step over the transmit order (at most Z2EZDevice_TransmitMax started or
// outstanding).
void Z2EZDevice_Transmit(Z2EZDevice* device, uint64_t t);
// The service session's handlers (user data: the device).
int Z2EZDevice_MessageReceived(void* device, ComMessage* request, uint64_t now);
int Z2EZDevice_JSONMessageReceived(void* device, ComMessage* request, json_t* body, json_t** data, uint64_t now);

// ---- the "Z2EZ" App ----
inline constexpr char G2IOVAPP_AppUUID[] = "ff302c25-6989-428a-8e10-e1052796185b";
inline constexpr char G2IOVAPP_AppName[] = "Z2EZ";
inline constexpr char G2IOVAPP_AppIcon[] = "00000003";

extern App* g_G2IOVAPP;

// 0; 1 registered already; -2 registration failed ("Apps_Register: Failed to initialize App for
// %s. Errorocode: %i\r\n").
int G2IOVAPP_Initialize();
// Prints "G2IOVAPP_Start();" and creates g_Z2EZDevice with the configuration's "name"
// (default "Z2EZ"). 0; -1 no App; -2 ("Z2EZDevice_InitializeGlobal: %i\r\n").
int G2IOVAPP_Start(void* user);
// Prints "G2IOVAPP_Stop();" and ends g_Z2EZDevice. 0; -1 no App.
int G2IOVAPP_Stop(void* user);
// Stops and unregisters the App.
void G2IOVAPP_Dispose();
