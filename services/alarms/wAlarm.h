#pragma once
// One alarm: a condition fed by its logic block, with an optional delay, acknowledgement
// ("signed") and blocking, a repeat counter and its own JSON file "<folder>[/internal]/<uuid>.json".
// Every change of state is saved, reported to the central server as an "Update" and, where an
// episode starts, ends, is signed or blocked, sent as a text notification to the users of the
// configuration's "rights" list.
//
// An episode: IDLE -> condition 1 -> ALARMING (or ALARMING_DELAYED until the delay ran out with
// the condition still 1) -> condition 0 while not signed: RETURNED (still active) -> signed: IDLE.
// Signed while the condition is 1: active until the condition returns to 0. Blocking ends the
// episode at once; unblocking re-evaluates the stored condition.
#include <cstdint>

#include "core/types/uuid.h"
#include "core/util/json.h"
#include "core/util/wString.h"

struct wAlarms;

inline constexpr uint32_t wAlarm_Version = 1;

// Notification events (index of wAlarm_Event_String).
enum wAlarm_Event : int {
    wAlarm_Event_Normal = 0,
    wAlarm_Event_Alarming = 1,
    wAlarm_Event_Returned = 2,
    wAlarm_Event_Signed = 3,
    wAlarm_Event_Unsigned = 4,
    wAlarm_Event_Blocked = 5,
    wAlarm_Event_Unblocked = 6,
};
extern const char* const wAlarm_Event_String[7];

struct wAlarm {
    wAlarms* m_Alarms;
    uuid m_UUID;
    uint8_t m_Internal;  // 1: the file lives in the "internal" subfolder
    wString m_File;
    uint8_t m_Priority;  // 0..254
    wString m_Path;      // the texts are kept JSON-safe (escaped)
    wString m_Title;
    wString m_Description;
    int m_Delay;  // seconds; 0 = none
    uint8_t m_Active;
    uint8_t m_State;
    uint8_t m_Signed;
    uint8_t m_Blocked;
    uint8_t m_AlarmingNotified;
    uint8_t m_ReturnedNotified;
    uint32_t m_Counter;
    uint32_t m_Deadline;  // monotonic seconds; 0 = none
};

// 0 loaded; 1 loaded but a key was missing or invalid (save it); 2 no file; 3 the file is not
// JSON (kept beside as ".bad"); -1 no memory; -2 the file's version is missing or not 1 (nothing
// is made). The uuid is parsed from the text (its canonical text names the file) or generated.
int wAlarm_Initialize(wAlarms* service, const char* uuidText, const char* keyText, uint8_t internal, wAlarm** out);
// 0; 1 a key missing or invalid; 2 unreadable; 3 not JSON (moved aside as ".bad"); -2 bad version.
int wAlarm_Load(wAlarm* alarm);
// 0; 1 a key missing or invalid; -1 no "version"; -2 another version.
int wAlarm_Read(wAlarm* alarm, json_value* json);
// wString_SaveToFile's result (atomic replacement).
int wAlarm_Save(wAlarm* alarm);

// 1 unchanged; 2 blocked (stored, nothing else); 0 done.
int wAlarm_SetState(wAlarm* alarm, uint8_t condition);
// 1 unchanged (or noop); 2 not active (cannot be signed); 0 done.
int wAlarm_SetSigned(wAlarm* alarm, uint8_t on, uint8_t noop);
// 1 unchanged (or noop); 0 done.
int wAlarm_SetBlocked(wAlarm* alarm, uint8_t on, uint8_t noop);
// Raises a delayed alarm whose delay ran out with the condition still 1.
void wAlarm_Work(wAlarm* alarm);

int wAlarm_SendUpdate(wAlarm* alarm, const char* function);
void wAlarm_SetEvent(wAlarm* alarm, int event);
// 1 nothing to do; 0 changed and saved.
int wAlarm_IncommingUpdate(wAlarm* alarm, const char* function);

// Sets a text kept JSON-safe (path, title or description). 0; -1 no memory.
int wAlarm_SetText(wString* field, const char* text);

void wAlarm_Dispose(wAlarm* alarm);
