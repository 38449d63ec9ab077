#pragma once
// Calendar schedules and their registry. A schedule has a name, a value description, eight
// named outputs and a list of calendar items; once a second it works out which items are
// active, turns on the outputs they name, tracks the next or current item and saves itself to
// "<folder>/<uuid>.json" when something changed. The registry holds the open schedules, runs
// them from its task "wSchedulesV2" and answers requests on relay channel 12.
#include <cstdint>

#include "core/StateMachineWorker.h"
#include "core/types/uuid.h"
#include "core/util/LinkedList.h"
#include "core/util/json.h"
#include "core/util/wString.h"
#include "services/schedules/wScheduleV2Item.h"

struct wNetworkChannel;
struct wNetworkSubLayer;
struct DoradozPacket;

inline constexpr uint8_t wSchedulesV2_Channel = 12;
inline constexpr char wSchedulesV2_Utilizer[] = "4d2a3cb9-55cb-4fd2-9f6e-3af8d6d0fde1";
inline constexpr uint32_t wScheduleV2_Outputs = 8;
inline constexpr uint32_t wScheduleV2_OutputNameSize = 33;

extern const char* const wScheduleV2_EventStr[7];

struct wSchedulesV2 {
    wString m_Folder;
    LinkedList m_Schedules;  // of wScheduleV2, owned
    StateMachineWorker* m_Task;
    wNetworkChannel* m_Channel;  // NULL when the relay network did not exist at creation
};

struct wScheduleV2_Output {
    uint8_t active;
    char name[wScheduleV2_OutputNameSize];
};

struct wScheduleV2 {
    wSchedulesV2* m_Registry;
    uuid m_UUID;
    wString m_Path;
    wString m_Name;
    uint8_t m_ValueEnabled;
    wString m_Unit;
    double m_Max;
    double m_Min;
    LinkedList m_Items;  // of wScheduleV2Item, owned
    uint8_t m_NeedSave;
    uint8_t m_Disabled;
    uint64_t m_NextWork;  // monotonic ms; 0 = not yet armed
    uint8_t m_HasCurrent;
    uint8_t m_CurrentActive;
    wScheduleV2Item* m_Current;
    int64_t m_SecondsToStart;
    int64_t m_SecondsToEnd;
    uint8_t m_OutputMask;
    wScheduleV2_Output m_Outputs[wScheduleV2_Outputs];
};

extern wSchedulesV2* g_wSchedulesV2;

// 1 when the registry exists; else wSchedulesV2_Initialize("wSchedules", &g_wSchedulesV2).
int wSchedulesV2_InitializeGlobal();
// 0; -1 no memory; -2 the task cannot be created; -3 the folder cannot be created. The channel is
// opened on the core's relay network when there is one.
int wSchedulesV2_Initialize(const char* folder, wSchedulesV2** out);
// As wSchedulesV2_Initialize, on the given relay network (NULL: no channel).
int wSchedulesV2_InitializeOn(const char* folder, wSchedulesV2** out, wNetworkSubLayer* network);
// 1 already open; 0 created; -1 not created. outputNames: eight fields of 33 bytes (or NULL).
int wSchedulesV2_OpenOrCreate(wSchedulesV2* registry, const char* uuidText, const char* name,
                              const char (*outputNames)[wScheduleV2_OutputNameSize], wScheduleV2** out);
int wSchedulesV2_GetSchedule(wSchedulesV2* registry, const char* uuidText, wScheduleV2** out);
void wSchedulesV2_RemoveSchedule(wSchedulesV2* registry, wScheduleV2* schedule);
void wSchedulesV2_Work(StateMachineWorker* task, uint64_t now);
void wSchedulesV2_PacketReceived(wNetworkChannel* channel, DoradozPacket* packet);
void wSchedulesV2_Dispose(wSchedulesV2* registry);
void wSchedulesV2_DisposeGlobal();

int wScheduleV2_Initialize(wSchedulesV2* registry, const char* uuidText, const char* name,
                           const char (*outputNames)[wScheduleV2_OutputNameSize], wScheduleV2** out);
int wScheduleV2_Load(wScheduleV2* schedule);
int wScheduleV2_Read(wScheduleV2* schedule, json_value* json, int loading);
int wScheduleV2_Save(wScheduleV2* schedule);
int wScheduleV2_GetData(const wScheduleV2* schedule, int includeItems, wString* text);
int wScheduleV2_SetData(wScheduleV2* schedule, json_value* json);
void wScheduleV2_Work(wScheduleV2* schedule, uint64_t nowMS);
int wScheduleV2_CreateItem(wScheduleV2* schedule, json_value* itemJson, wScheduleV2Item** out, int loading);
int wScheduleV2_AppendItem(wScheduleV2* schedule, wScheduleV2Item* item, int loading);
int wScheduleV2_RemoveItem(wScheduleV2* schedule, wScheduleV2Item* item, int loading);
int wScheduleV2_ArchiveItem(wScheduleV2* schedule, wScheduleV2Item* item);
int wScheduleV2_GetItem(wScheduleV2* schedule, const char* uuidText, wScheduleV2Item** out);
void wScheduleV2_SetOutputName(wScheduleV2* schedule, const char* name, uint8_t active);
int wScheduleV2_WriteEvent(wScheduleV2* schedule, const wScheduleV2Item* item, int event);
void wScheduleV2_Announce(wSchedulesV2* registry);
void wScheduleV2_Dispose(wScheduleV2* schedule);

// Appends the text as the inside of a JSON string (escaped where needed).
int wScheduleV2_PutJSONText(wString* out, const char* text);
