#pragma once
// The alarm service: the registered alarms, their folder "alarms" (with "data.json" and the
// subfolder "internal" for alarms that their blocks create again), the worker task "wAlarms"
// that runs every alarm once a second, relay channel 97 and the central-server session on which
// the alarms' "Update" messages go out and remote requests come in.
#include <cstdint>

#include "core/StateMachineWorker.h"
#include "core/types/uuid.h"
#include "core/util/LinkedList.h"
#include "core/util/json.h"
#include "core/util/wString.h"
#include "services/alarms/wAlarm.h"

struct wNetworkChannel;
struct wNetworkSubLayer;
struct DoradozPacket;
struct ComMessage;
struct json_t;
struct wComDevice;
struct wComSession;

inline constexpr char wAlarms_SessionType[] = "a6b2a493-b0b3-4978-9f78-3de1417c857d";
inline constexpr uint8_t wAlarms_Channel = 97;
inline constexpr uint32_t wAlarms_Version = 1;
// The code of a central-server request the sender has no right to (nothing changes).
inline constexpr int wAlarms_Refused = -5;

// Sends one notification: recipient uuid, title, text. The result is printed.
typedef int (*wAlarms_NotifyFunc)(const uint8_t recipient[16], const char* title, const char* text);

struct wAlarms {
    uuid m_UUID;
    wString m_Area;
    wString m_Name;
    wString m_Folder;
    uint8_t m_ChannelNumber;
    wComSession* m_Session;     // NULL without a central-server device
    wNetworkChannel* m_Channel; // NULL until the relay network exists
    StateMachineWorker* m_Task;
    LinkedList m_Alarms;  // of wAlarm; the service disposes those it loaded, internal ones are their blocks'
    uint32_t m_NextWork;  // monotonic seconds
    wNetworkSubLayer* m_Network;  // where the channel is opened
    wComDevice* m_Device;         // the session's device
    uint8_t m_Waiting;            // "Waiting for Doradoz network..." was printed
};

extern wAlarms* g_Alarms;

// Where notifications go (default: the authentication client). NULL restores the default.
void wAlarms_SetNotifier(wAlarms_NotifyFunc notify);
// Sends through the notifier in force; its result.
int wAlarms_Notify(const uint8_t recipient[16], const char* title, const char* text);

// 0; -1 folder; -2 "internal"; -3 no channel; -4 no session; -7 no task; -8 load failed.
int wAlarms_Initialize(wAlarms* service, const char* folder, const char* deviceID, const char* area, const char* name);
// As wAlarms_Initialize on the given relay network and central-server device (either may be NULL:
// the channel is opened once the core's relay network exists; no session without a device).
int wAlarms_InitializeOn(wAlarms* service, const char* folder, const char* deviceID, const char* area,
                         const char* name, wNetworkSubLayer* network, wComDevice* device);
// 0; -1 (failure printed as "wAlarms_Initialize: %i").
int wAlarms_InitializePtr(const char* folder, const char* deviceID, const char* area, const char* name,
                          wAlarms** out);
// 1 it exists; 0 made; -1 failed.
int wAlarms_InitializeGlobal();

// 1 already listed; 0 appended; -1 the list cannot grow.
int wAlarms_RegisterAlarm(wAlarms* service, wAlarm* alarm);
int wAlarms_UnregisterAlarm(wAlarms* service, wAlarm* alarm);
wAlarm* wAlarms_GetAlarm(wAlarms* service, const char* uuidText);

// -1 folder; else "data.json": 0 good, 2 unreadable, 3 not JSON, -1/-2 no or other version.
int wAlarms_Load(wAlarms* service);
int wAlarms_Read(wAlarms* service, json_value* json);
int wAlarms_Save(wAlarms* service);
void wAlarms_Work(StateMachineWorker* task, uint64_t now);

void wAlarms_Dispose(wAlarms* service);
void wAlarms_DisposePtr(wAlarms** service);
void wAlarms_DisposeGlobal();

// ---- remote requests ----
// Relay channel 97: "Discover", "GetList", "GetAlarm", "Sign", "Unsign", "Block", "Unblock",
// "GetNotifications", "SetNotifications"; JSON text in, JSON text out (no answer to kinds 1, 4).
// The relay carries no identity to check: what it may do is its own.
void wAlarms_PacketReceived(wNetworkChannel* channel, DoradozPacket* packet);
void wAlarms_ProcessPacket(wAlarms* service, wNetworkChannel* channel, DoradozPacket* packet);
// Appends the relay form of every alarm matching the filters (-1: any), "," between; how many.
int wAlarms_PrintList(wAlarms* service, wString* text, int active, int state, int isSigned, int blocked);
// The central-server session's JSON handler: "Discover", "GetList" (right L), "GetAlarm" (R),
// "Sign", "Unsign", "Block", "Unblock" (W, from a verified signer; else wAlarms_Refused).
int wAlarms_JSONMessageReceived(void* service, ComMessage* message, json_t* body, json_t** data, uint64_t now);

int wAlarms_Notification_Priority_Value_Get(const char* text);
void wAlarms_PrintEventName(int event, wString* text);
