#pragma once
// One calendar entry of a schedule: a one-time period or a weekly pattern of time windows
// between a start date and an optional end date, with excluded date ranges and single excluded
// occurrences that may be moved elsewhere. All calendar work is in local time; DateTime values
// are compared by their epoch seconds as unsigned 64-bit numbers (an end date of 0 is "none").
#include <cstdint>

#include "core/DateTime.h"
#include "core/types/uuid.h"
#include "core/util/LinkedList.h"
#include "core/util/json.h"
#include "core/util/wString.h"

struct wScheduleV2;

inline constexpr int wScheduleV2Item_State_Calculating = 0;
inline constexpr int wScheduleV2Item_State_Unactive = 1;
inline constexpr int wScheduleV2Item_State_Active = 2;
inline constexpr int wScheduleV2Item_State_Ended = 3;

inline constexpr int wScheduleV2Item_RepeatType_Unknown = 0;
inline constexpr int wScheduleV2Item_RepeatType_Once = 1;
inline constexpr int wScheduleV2Item_RepeatType_Week = 2;

inline constexpr int wScheduleV2Item_Event_Unknown = 0;
inline constexpr int wScheduleV2Item_Event_Added = 1;
inline constexpr int wScheduleV2Item_Event_Edited = 2;
inline constexpr int wScheduleV2Item_Event_Activated = 3;
inline constexpr int wScheduleV2Item_Event_Unactivated = 4;
inline constexpr int wScheduleV2Item_Event_Ended = 5;
inline constexpr int wScheduleV2Item_Event_Deleted = 6;

inline constexpr uint32_t wScheduleV2Item_NameMax = 32;
inline constexpr int64_t wScheduleV2Item_EndedEpoch = 4294967295ll;
inline constexpr int wScheduleV2Item_MaxSteps = 365;

extern const char* const wScheduleV2Item_DaysStr[8];
extern const char* const wScheduleV2Item_MonthStr[12];
extern const char* const wScheduleV2Item_EventStr[7];
extern const char* const wScheduleV2Item_HolidaysStr[4];
extern const char* const wScheduleV2Item_RepeatTypeStr[3];

struct wScheduleV2Item_ExcludeRange {
    DateTime start;
    DateTime end;
};
struct wScheduleV2Item_ExcludeEvent {
    DateTime start;
    DateTime move;  // epoch 0 when the occurrence is only excluded
    DateTime end;
};
struct wScheduleV2Item_TimeWindow {
    DateTime start;  // times of day
    DateTime end;
};
struct wScheduleV2Item_MonthDayRange {
    uint8_t startMonth, startDay, endMonth, endDay;
};
struct wScheduleV2Item_Once {
    DateTime start;  // times of day
    DateTime end;
};
struct wScheduleV2Item_Week {
    uint8_t days;   // bit 0 Sunday .. bit 6 Saturday, bit 7 every day
    uint8_t every;  // 1..255, kept but not used
    LinkedList times;   // of wScheduleV2Item_TimeWindow, owned
    LinkedList ranges;  // of wScheduleV2Item_MonthDayRange, owned
};

struct wScheduleV2Item {
    wScheduleV2* m_Schedule;
    uint8_t m_Changed;
    uuid m_UUID;
    wString m_Title;
    wString m_Description;
    DateTime m_StartDate;
    DateTime m_EndDate;  // epoch 0 = none
    int m_Holidays;
    int m_Priority;
    LinkedList m_Outputs;  // of char[33], owned
    uint8_t m_ValueEnabled;
    double m_Value;
    LinkedList m_ExcludeRanges;  // of wScheduleV2Item_ExcludeRange, owned
    LinkedList m_ExcludeEvents;  // of wScheduleV2Item_ExcludeEvent, owned
    int m_RepeatType;
    wScheduleV2Item_Once* m_Once;
    wScheduleV2Item_Week* m_Week;
    uint64_t m_NextWork;  // monotonic ms
    uint8_t m_ReadError;
    uint8_t m_External;
    DateTime m_Start;  // the occurrence
    DateTime m_End;
    int m_State;
};

struct wScheduleV2Item_ProcessResult {
    DateTime m_Start;
    DateTime m_End;
    uint8_t m_State;
    DateTime m_ExcludeStart;  // the matched exclude event, epoch 0 when none
    DateTime m_ExcludeMove;
    DateTime m_ExcludeEnd;
};

// 0; 1 the JSON was incomplete (the item exists and is marked changed); -1 no memory; -2 refused.
[[nodiscard]] int wScheduleV2Item_Initialize(wScheduleV2* schedule, json_value* json, wScheduleV2Item** out);
// 0; 1 something was missing or invalid; -1 no memory; -2 "startDate" missing or unparsable.
[[nodiscard]] int wScheduleV2Item_Read(wScheduleV2Item* item, json_value* json);
int wScheduleV2Item_Write(const wScheduleV2Item* item, wString* text);
void wScheduleV2Item_Work(wScheduleV2Item* item, uint64_t nowS, uint64_t nowMS);
void wScheduleV2Item_Process(wScheduleV2Item* item, uint64_t t, wScheduleV2Item_ProcessResult* result,
                             int includeExcluded);
// 0; -1 unparsable start or end; -2 no usable repeat record.
int wScheduleV2Item_GetEvents(wScheduleV2Item* item, const char* start, const char* end, int pageSize, int page,
                              wString* text, int includeExcluded);
int wScheduleV2Item_SetEvent(wScheduleV2Item* item, int event);
void wScheduleV2Item_BroadcastEvent(wScheduleV2Item* item, int event);

int wScheduleV2Item_ProcessExcludeRange(const wScheduleV2Item* item, uint64_t t, wScheduleV2Item_ExcludeRange** out);
int wScheduleV2Item_GetNextExcludeRange(const wScheduleV2Item* item, uint64_t t, wScheduleV2Item_ExcludeRange** out);
int wScheduleV2Item_GetLastExcludeRange(const wScheduleV2Item* item, uint64_t t, wScheduleV2Item_ExcludeRange** out);
int wScheduleV2Item_ProcessExcludeEvent(const wScheduleV2Item* item, uint64_t t, wScheduleV2Item_ExcludeEvent** out);
int wScheduleV2Item_GetFirstMovedEvent(const wScheduleV2Item* item, uint64_t t, wScheduleV2Item_ExcludeEvent** out);
int wScheduleV2Item_ProcessWeekDay(const wScheduleV2Item* item, const DateTime* day);
int wScheduleV2Item_ProcessWeekRange(const wScheduleV2Item* item, const DateTime* day);
// Places the windows on the cursor's date (a window whose end time is not after its start time
// ends on the next day).
int wScheduleV2Item_ProcessWeekDayTime(const wScheduleV2Item* item, const DateTime* cursor,
                                       wScheduleV2Item_TimeWindow* out);

int wScheduleV2Item_DaysGetIntFromStr(const char* text);
int wScheduleV2Item_MonthGetIntFromStr(const char* text);
int wScheduleV2Item_ParseMonthDay(const char* text, uint8_t* month, uint8_t* day);

void wScheduleV2Item_Dispose(wScheduleV2Item* item);
