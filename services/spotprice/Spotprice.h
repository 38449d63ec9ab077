#pragma once
// The spot-price service: the hourly electricity spot prices of one Swedish price area (1 to 4)
// kept in a DovivoVE store ("cdb/7fbc3e1b-9d57-4d80-913b-83b6bc444069.cdb", FLOAT, one slot per
// hour, öre/kWh). Missing hours of today and tomorrow are fetched from the spot-price web service
// ("https://<spotprice_host>/api/v1/prices/<Y>/<MM>-<DD>_SE<area>.json"), the current price is
// published as the point "Spotprice/Now" and the area is taken from the writable point
// "Spotprice/Area". The SpotpriceServer_* queries serve the spot-price logic blocks.
//
// One walk per hour: the task checks one hour per worker cycle from today 00:00 to the day after
// tomorrow 00:00 (local time) and starts a request for the day of every missing hour. Answers
// write the store directly; an answer that is cut short, over the client's size limit or not a
// JSON array stores nothing.
#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/DateTime.h"
#include "core/StateMachineWorker.h"
#include "core/util/LinkedList.h"
#include "devices/dovivo/DovivoVE.h"
#include "devices/z2ez/Z2EZ.h"

struct ComMessage;
struct HTTPClient;

inline constexpr char Spotprice_StoreUUID[] = "7fbc3e1b-9d57-4d80-913b-83b6bc444069";
inline constexpr char Spotprice_StoreFolder[] = "cdb";
inline constexpr uint64_t Spotprice_StoreIntervalMS = 3600000;
inline constexpr uint64_t Spotprice_StoreStartMS = 1199059200000;  // 2007-12-31 00:00:00 UTC
inline constexpr char Spotprice_Unit[] = "öre/kWh";
inline constexpr uint64_t Spotprice_RequestTimeoutMS = 10000;
inline constexpr char Spotprice_PathFormat[] = "/api/v1/prices/%i/%02d-%02d_SE%i.json";

// Flags of an hourly entry.
inline constexpr uint8_t SpotpriceServer_Flag_Found = 0x80;
inline constexpr uint8_t SpotpriceServer_Flag_Selected = 0x40;  // left to the blocks

struct SpotpriceServer_HourlyEntry {
    float value;
    DateTimeMS time;  // the hour's start
    uint8_t flags;
};
static_assert(std::is_trivially_copyable_v<SpotpriceServer_HourlyEntry>);

struct SpotpriceServer_SpanStats {
    float minimum;
    DateTimeMS minimumTime;
    float maximum;
    DateTimeMS maximumTime;
    float midpoint;
    float mean;
};
static_assert(std::is_trivially_copyable_v<SpotpriceServer_SpanStats>);

struct Spotprice {
    LinkedList m_Holders;  // the callers' holder records; the instance lives while one is listed
    LinkedList m_Clients;  // requests in flight (released with the service, so no answer outlives it)
    void* m_Argument;      // kept, not used
    uint8_t m_Started;     // 1 while a walk is in progress
    DateTimeMS m_NextRun;  // no new walk before it
    DateTimeMS m_RangeStart;
    DateTimeMS m_Cursor;
    DateTimeMS m_RangeEnd;  // exclusive
    StateMachineWorker* m_Task;
    DovivoVE* m_Store;     // or null
    float m_CurrentPrice;  // the price of the current hour at the last update
    SpotpriceServer_SpanStats m_Today;  // today 00:00 to tomorrow 00:00
    SpotpriceServer_SpanStats m_Ahead;  // the current hour to the end of tomorrow
    SpotpriceServer_SpanStats m_Month;  // the first of the month to now
    Z2EZ m_Area;  // "Spotprice/Area"
    Z2EZ m_Now;   // "Spotprice/Now"
    uint8_t m_AreaReady;
    uint8_t m_NowReady;
};

extern Spotprice* g_Spotprice;

// holder: a record whose first word receives the instance. 0; -1 the instance was not made
// ("Spotprice_InitializePtr: %i").
int Spotprice_InitializeGlobal(void* argument, void* holder);
void Spotprice_DisposeGlobal(void* holder);
// 0; -1 no memory; -2 Spotprice_Initialize failed.
[[nodiscard]] int Spotprice_InitializePtr(void* argument, Spotprice** out);
// 0; -1 "Spotprice/Now" not set up; -2 "Spotprice/Area" not set up; -3 no task.
[[nodiscard]] int Spotprice_Initialize(Spotprice* service, void* argument);
void Spotprice_Dispose(Spotprice* service);
void Spotprice_DisposePtr(Spotprice** service);
// 0 with out := &g_Spotprice.
int Spotprice_GetGlobalInstance(Spotprice*** out);
// 0 created; 1 loaded; -1 the store was not opened; -2 it was not created on disk.
int Spotprice_CreateDatabase(Spotprice* service);

void Spotprice_Z2EZAreaCallback(void* service, Z2EZ* point, uint8_t events);
void Spotprice_Work(StateMachineWorker* task, uint64_t now);
// One step of the walk: 1 the walk goes on; 0 nothing (more) to do.
int Spotprice_Update(Spotprice* service);
// A request for the cursor's day. 0 started; -1 invalid area or the GET failed; -2 no client.
int SpotpriceServer_PollCurrent(Spotprice* service);
int SpotpriceServer_Callback(HTTPClient* client, int event, void* response, void* service);
// The prices of a 200 answer into the store: a JSON array of {"SEK_per_kWh": number,
// "time_start": "%Y-%m-%dT%H:%M:%S" local, a zone suffix ignored}; other elements are skipped and
// a price more than three days ahead of now is not taken. The number of prices stored; -1 the
// body is not a JSON array (nothing stored).
int SpotpriceServer_StoreAnswer(Spotprice* service, const char* body, size_t size);
void Spotprice_UpdateGIOS(Spotprice* service);
int Spotprice_JSONMessageReceived(void* user, ComMessage* message, json_t* body, json_t** out);

// The queries of the blocks (service may be null).
// 0 with the price of the hour holding time (its epoch becomes the slot's start); -1 no price;
// -2 no store.
int SpotpriceServer_GetValue(Spotprice* service, DateTimeMS* time, float* out);
// count hours from start's hour (local). 0; -1 no store.
int SpotpriceServer_Getvalues(Spotprice* service, const DateTimeMS* start, SpotpriceServer_HourlyEntry* entries,
                              uint32_t count);
// byTime 1: order 0 ascending, 1 descending by the hour; byTime 0: by value, entries without a
// value last. Stable.
void SpotpriceServer_Sortvalues(SpotpriceServer_HourlyEntry* entries, uint32_t count, int byTime, int order);
// [start, end) hour by hour; a null start is the current hour, a null end the start's hour.
// 0; -1 no store or no price in the span (out then holds the start values).
int SpotpriceServer_GetSpanStats(Spotprice* service, const DateTimeMS* start, const DateTimeMS* end,
                                 SpotpriceServer_SpanStats* out);
