/*
 * Keeps hourly prices in a DovivoVE store and fetches the missing ones over HTTP, driven by one
 * worker task. Spotprice_Work calls Spotprice_Update once per run; that moves m_Cursor an hour on,
 * looks the hour up and has SpotpriceServer_PollCurrent request its day when nothing is stored.
 * Answers come back through SpotpriceServer_Callback, which writes the store and can move the same
 * cursor. When the walk ends, Spotprice_UpdateGIOS recomputes the statistics and publishes the
 * current price. One instance, g_Spotprice, is shared by the callers of Spotprice_InitializeGlobal
 * and goes away with its last holder.
 */
#include "services/spotprice/Spotprice.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "core/Settings.h"
#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/types/ComMessage.h"
#include "devices/z2ez/Z2EZDevice.h"
#include "network/http/HTTPClient.h"

Spotprice* g_Spotprice = nullptr;

namespace {

// The minimum starts high and the maximum low, so the first price lying between the two replaces
// both.
constexpr float kStartMinimum = 9999999.0f;
constexpr float kStartMaximum = -9999999.0f;
// An answer may name any time; a slot far ahead would grow the store's file up to the range of
// the file store, so prices beyond the walk's reach are not taken.
constexpr uint64_t kLatestAheadMS = 3ull * 24 * 3600000;

void SetEpoch(DateTimeMS* dt, uint64_t ms) { (void)DateTimeMS_SetEpoch(dt, ms); }

// 00:00 local of the day holding ms, plus days.
uint64_t LocalMidnight(uint64_t ms, int days) {
    // Days are added before the clock time is set, so the result is a midnight whatever hour ms
    // falls in. Two neighbouring midnights need not be 24 hours apart: on a day when the clocks
    // change it is 23 or 25.
    DateTimeMS dt;
    SetEpoch(&dt, ms);
    if (days != 0) (void)DateTimeMS_AddDays(&dt, days);
    (void)DateTimeMS_SetTM(&dt, 0, 0, 0, -1, -1, -1, 0);
    return dt.m_Epoch;
}

uint64_t HourStart(uint64_t ms) {
    DateTimeMS dt;
    SetEpoch(&dt, ms);
    (void)DateTimeMS_StartOfHour(&dt);
    return dt.m_Epoch;
}

void ClearStats(SpotpriceServer_SpanStats* s) {
    std::memset(s, 0, sizeof(*s));
    s->minimum = kStartMinimum;
    s->maximum = kStartMaximum;
}

// The scan of [start, end) hour by hour; answers the number of hours with a price.
uint32_t ScanSpan(DovivoVE* store, uint64_t start, uint64_t end, SpotpriceServer_SpanStats* s) {
    ClearStats(s);
    double sum = 0;
    uint32_t count = 0;
    uint64_t minTime = 0, maxTime = 0;
    // Steps by absolute time, so a day with a clock change gives 23 or 25 slots. An empty or
    // reversed span runs no step.
    for (uint64_t t = start; t < end; t += Spotprice_StoreIntervalMS) {
        // The lookup gets a pointer and may move the time to the slot's start; a copy keeps t on
        // its own steps.
        uint64_t slot = t;
        ComValue v;
        ComValue_Clear(&v);
        if (DovivoVE_GetValue(store, &slot, &v, 0) != 0) continue;
        const float p = ComValue_ToFloat(&v);
        // Strict comparisons keep the earliest hour when several share the lowest or highest
        // price.
        if (p < s->minimum) {
            s->minimum = p;
            minTime = t;
        }
        if (p > s->maximum) {
            s->maximum = p;
            maxTime = t;
        }
        sum += p;
        ++count;
    }
    // Without a price both times are epoch 0, and the midpoint below comes out as 9999999 +
    // (-19999998) * 0.5 = 0.
    SetEpoch(&s->minimumTime, minTime);
    SetEpoch(&s->maximumTime, maxTime);
    // Halfway between the extremes, not the average: prices of 10, 40 and 100 give a midpoint of
    // 55 and a mean of 50.
    s->midpoint = s->minimum + (s->maximum - s->minimum) * 0.5f;
    s->mean = count ? static_cast<float>(sum / count) : std::nanf("");  // no prices: not a number
    return count;
}

// Derives the point's id from its path and passes it to Z2EZ_Initialize with a small JSON
// description. A null unit is left out of that description. A missing id or description gives -1,
// otherwise the result is that of Z2EZ_Initialize.
int SetupPoint(Z2EZ* point, const char* path, int direction, uint8_t type, const char* unit) {
    ComValue id;
    ComValue_Clear(&id);
    if (Z2EZDevice_CalculateGIO_ID(&id, g_Z2EZDevice, path) != 0) return -1;
    json_t* meta = unit ? json_pack("{s:s, s:s}", "path", path, "unit", unit) : json_pack("{s:s}", "path", path);
    if (!meta) return -1;
    const int r = Z2EZ_Initialize(point, &id, direction, type, 5, meta);
    // json_pack returned a reference owned here; it is dropped whether or not the point was set
    // up.
    json_decref(meta);
    return r;
}

// Unlisting comes before the disposal, so Spotprice_Dispose, which disposes whatever is still
// listed, cannot reach the same client again.
void ReleaseClient(Spotprice* s, HTTPClient* client) {
    if (s) (void)LinkedList_Remove(&s->m_Clients, client);
    HTTPClient_Dispose(client);
}

// Only empties the list: the records belong to the callers and are not freed.
void ReleaseHolders(LinkedList* list) {
    while (LinkedList_RemoveFirst(list)) {
    }
}

}  // namespace

// The first caller creates the instance and its argument is the one kept; later callers join the
// existing instance and their argument is ignored. The holder's first word is nulled up front, so
// it reads null after a failure.
int Spotprice_InitializeGlobal(void* argument, void* holder) {
    if (!holder) return -1;
    *static_cast<void**>(holder) = nullptr;
    if (!g_Spotprice) {
        const int r = Spotprice_InitializePtr(argument, &g_Spotprice);
        if (r != 0) {
            std::printf("Spotprice_InitializePtr: %i\r\n", r);
            return -1;
        }
    }
    if (LinkedList_AddLast(&g_Spotprice->m_Holders, holder) != 0) {
        // With nobody listed, the instance has no holder whose release could dispose it later.
        if (LinkedList_GetFirst(&g_Spotprice->m_Holders) == nullptr) Spotprice_DisposePtr(&g_Spotprice);
        return -1;
    }
    *static_cast<void**>(holder) = g_Spotprice;
    return 0;
}

// Takes the same record that was given to Spotprice_InitializeGlobal, since that is what the list
// holds. Removing the last one disposes the instance.
void Spotprice_DisposeGlobal(void* holder) {
    if (!holder) return;
    *static_cast<void**>(holder) = nullptr;
    if (!g_Spotprice) return;
    (void)LinkedList_Remove(&g_Spotprice->m_Holders, holder);
    if (LinkedList_GetFirst(&g_Spotprice->m_Holders) == nullptr) Spotprice_DisposePtr(&g_Spotprice);
}

int Spotprice_InitializePtr(void* argument, Spotprice** out) {
    *out = nullptr;
    auto* s = static_cast<Spotprice*>(wCalloc(1, sizeof(Spotprice)));
    if (!s) return -1;
    // Spotprice_Dispose can undo a half-finished start: the struct is zeroed first, and m_Task,
    // m_AreaReady and m_NowReady show how far it got.
    if (Spotprice_Initialize(s, argument) != 0) {
        Spotprice_Dispose(s);
        wFree(s);
        return -2;
    }
    *out = s;
    return 0;
}

// A store that cannot be opened does not fail the start: m_Store stays null, Spotprice_Update then
// returns 0 at once, and a remote write to the area point tries to open the store again.
int Spotprice_Initialize(Spotprice* s, void* argument) {
    std::memset(s, 0, sizeof(*s));
    LinkedList_Initialize(&s->m_Holders);
    LinkedList_Initialize(&s->m_Clients);
    s->m_Argument = argument;
    (void)Spotprice_CreateDatabase(s);
    ClearStats(&s->m_Today);
    ClearStats(&s->m_Ahead);
    ClearStats(&s->m_Month);
    s->m_Started = 0;
    SetEpoch(&s->m_NextRun, 0);
    if (SetupPoint(&s->m_Now, "Spotprice/Now", Z2EZ_Direction_Output, ComValue_Type_FLOAT, Spotprice_Unit) != 0) return -1;
    s->m_NowReady = 1;
    if (SetupPoint(&s->m_Area, "Spotprice/Area", Z2EZ_Direction_Input, ComValue_Type_UI8, nullptr) != 0) return -2;
    s->m_AreaReady = 1;
    s->m_Area.m_EventUser = s;
    s->m_Area.m_EventCallback = Spotprice_Z2EZAreaCallback;
    // Created last, when the points are in place. The area callback can be called before this,
    // which is why it checks m_Task.
    s->m_Task = StateMachineWorker_CreateTask(s, Spotprice_Work, "Spotprice", nullptr);
    if (!s->m_Task) return -3;
    (void)StateMachineWorker_SuspendTask(s->m_Task, 1000);
    return 0;
}

void Spotprice_Dispose(Spotprice* s) {
    if (!s) return;
    std::printf("Spotprice_Dispose: %p\r\n", static_cast<void*>(s));
    // The task goes first, so no further step can start a request while the clients are being
    // released.
    if (s->m_Task) (void)StateMachineWorker_DeleteTask(s->m_Task);
    s->m_Task = nullptr;
    // A request still in flight would answer into freed memory.
    while (auto* c = static_cast<HTTPClient*>(LinkedList_RemoveFirst(&s->m_Clients))) HTTPClient_Dispose(c);
    ReleaseHolders(&s->m_Holders);
    if (s->m_AreaReady) Z2EZ_Dispose(&s->m_Area);
    if (s->m_NowReady) Z2EZ_Dispose(&s->m_Now);
    s->m_AreaReady = s->m_NowReady = 0;
    DovivoVE_DisposePtr(&s->m_Store);
}

void Spotprice_DisposePtr(Spotprice** s) {
    if (!s || !*s) return;
    Spotprice_Dispose(*s);
    wFree(*s);
    *s = nullptr;
}

// Hands out the address of the global pointer, so a caller sees the instance appear and vanish;
// the pointer found there may be null.
int Spotprice_GetGlobalInstance(Spotprice*** out) {
    *out = &g_Spotprice;
    return 0;
}

// DovivoVE_InitializePtr answers below 0 for a failure, 0 for a store loaded from disk and above 0
// for one that still has to be created. m_Store is assigned only once the new store is ready.
int Spotprice_CreateDatabase(Spotprice* s) {
    DovivoVE_DisposePtr(&s->m_Store);
    DovivoVE* store = nullptr;
    int r = DovivoVE_InitializePtr(nullptr, Spotprice_StoreUUID, &store);
    int result;
    if (r < 0) {
        std::printf("Failed to initiate CDB. Errorcode: %i\r\n", r);
        return -1;
    }
    if (r == 0) {
        std::printf("CDB loaded from disk\r\n");
        result = 1;
    } else {
        r = DovivoVE_Create(store, Spotprice_StoreStartMS, Spotprice_StoreIntervalMS, ComValue_Type_FLOAT);
        if (r != 0) {
            std::printf("Failed to create CDB on disk. Errorcode: %i\r\n", r);
            DovivoVE_DisposePtr(&store);
            return -2;
        }
        std::printf("CDB created on disk\r\n");
        (void)DovivoVE_SetUnit(store, Spotprice_Unit);
        result = 0;
    }
    DovivoVE_Print(store);
    s->m_Store = store;
    return result;
}

// Any remote write, even of the same area number, deletes the stored prices and starts an empty
// store, because slots do not record their area. With m_NextRun at 0 and m_Started cleared, the
// next step begins a new walk at today's midnight, and the resume cuts short the sleep until the
// next hour.
void Spotprice_Z2EZAreaCallback(void* user, Z2EZ* point, uint8_t) {
    auto* s = static_cast<Spotprice*>(user);
    if (!s || !(point->m_PendingEvents & Z2EZ_Event_WrittenRemotely)) return;
    SetEpoch(&s->m_NextRun, 0);
    s->m_Started = 0;
    if (s->m_Store) {
        (void)DovivoVE_Delete(s->m_Store);
        DovivoVE_DisposePtr(&s->m_Store);
    }
    (void)Spotprice_CreateDatabase(s);
    if (s->m_Task) StateMachineWorker_ResumeTask(s->m_Task);
}

void Spotprice_Work(StateMachineWorker* task, uint64_t) {
    auto* s = static_cast<Spotprice*>(task->context);
    const int r = Spotprice_Update(s);
    std::printf("Spotprice_Update: %i\r\n", r);
    // The task is left unsuspended here, so the next hour of the walk follows in the next worker
    // cycle.
    if (r == 1) return;
    Spotprice_UpdateGIOS(s);
    DateTimeMS next;
    // At 13:20 this is 14:00, when another slot becomes the current one.
    SetEpoch(&next, HourStart(SystemTimeMS()) + Spotprice_StoreIntervalMS);
    StateMachineWorker_SuspendTaskUntil(task, next.m_Epoch);
    std::printf("Suspending task until %s\r\n", next.m_LocalText);
}

// m_Started tells two kinds of call apart: the first sets the range and checks its first hour,
// later ones advance the cursor before checking. Without a clock change the range holds 48 hours.
int Spotprice_Update(Spotprice* s) {
    if (!s->m_Store) return 0;
    if (!s->m_Started) {
        std::printf("Spotprice: Not started\r\n");
        const uint64_t now = SystemTimeMS();
        // Nothing is walked before m_NextRun, but the 0 still lets Spotprice_Work refresh the
        // published values.
        if (now < s->m_NextRun.m_Epoch) return 0;
        SetEpoch(&s->m_RangeStart, LocalMidnight(now, 0));
        s->m_Cursor = s->m_RangeStart;
        SetEpoch(&s->m_RangeEnd, LocalMidnight(now, 2));
        s->m_Started = 1;
    } else {
        (void)DateTimeMS_AddHours(&s->m_Cursor);
    }
    if (s->m_Cursor.m_Epoch < s->m_RangeEnd.m_Epoch) {
        uint64_t t = s->m_Cursor.m_Epoch;
        ComValue v;
        ComValue_Clear(&v);
        const int g = DovivoVE_GetValue(s->m_Store, &t, &v, 0);
        std::printf("DovivoVE_GetValue: %i\r\n", g);
        if (g == 0) return 1;
        // The cursor moves on without waiting for the answer. Once the day is in the store, its
        // later hours are found and ask for nothing. A request that fails does not stop the walk;
        // an hour still missing is checked again by a later walk that covers it.
        const int p = SpotpriceServer_PollCurrent(s);
        std::printf("SpotpriceServer_PollCurrent: %i\r\n", p);
        if (p != 0) std::printf("SpotpriceServer_PollCurrent: %i\r\n", p);
        return 1;
    }
    std::printf("Spotprice: Finished\r\n");
    const uint64_t now = SystemTimeMS();
    DateTimeMS next;
    SetEpoch(&next, now);
    (void)DateTimeMS_SetTM(&next, 0, 10, -1, -1, -1, -1, 0);
    // A result that is not later than now is moved one hour on.
    if (next.m_Epoch <= now) SetEpoch(&next, next.m_Epoch + Spotprice_StoreIntervalMS);
    s->m_NextRun = next;
    Spotprice_UpdateGIOS(s);
    s->m_Started = 0;
    return 0;
}

int SpotpriceServer_PollCurrent(Spotprice* s) {
    // A value of another type counts as 0 and fails the range check like a number outside 1 to 4.
    const int area = s->m_Area.m_Value.type == ComValue_Type_UI8 ? s->m_Area.m_Value.value.ui8 : 0;
    if (area < 1 || area > 4) {
        std::printf("Spotprice: Invalid area (%i)\r\n", area);
        return -1;
    }
    const char* host = Settings_Get("spotprice_host");
    if (!host[0]) {
        std::printf("Spotprice: no spot-price host (setting spotprice_host)\r\n");
        return -1;
    }
    HTTPClient* client = nullptr;
    int r = HTTPClient_Initialize(&client);
    if (r != 0) {
        std::printf("HTTPClient_Initialize: %i\r\n", r);
        return -2;
    }
    char url[512];
    char path[96];
    const struct tm& d = s->m_Cursor.m_Local;
    // tm_year counts from 1900 and tm_mon from 0: 5 March 2024 in area 3 gives
    // /api/v1/prices/2024/03-05_SE3.json.
    std::snprintf(path, sizeof(path), Spotprice_PathFormat, d.tm_year + 1900, d.tm_mon + 1, d.tm_mday, area);
    const int n = std::snprintf(url, sizeof(url), "https://%s%s", host, path);
    // Listing is the last condition, tried only when the URL fits, so a client that fails here is
    // on no list and is disposed directly.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(url) || LinkedList_AddLast(&s->m_Clients, client) != 0) {
        HTTPClient_Dispose(client);
        return -1;
    }
    std::printf("%s\r\n", url);
    r = HTTPClient_GET(client, url, SpotpriceServer_Callback, Spotprice_RequestTimeoutMS, s);
    if (r != 0) {
        std::printf("HTTPClient_GET(%s): %i\r\n", url, r);
        // By now the client is listed, so it has to leave the list as well.
        ReleaseClient(s, client);
        return -1;
    }
    return 0;
}

int SpotpriceServer_StoreAnswer(Spotprice* s, const char* body, size_t size) {
    json_error_t error;
    json_t* root = body ? json_loadb(body, size, 0, &error) : nullptr;
    // json_is_array and json_decref both accept NULL, so a missing body and a parse failure end
    // here too.
    if (!json_is_array(root)) {
        std::printf("Spotprice: answer is not a JSON array\r\n");
        json_decref(root);
        return -1;
    }
    int stored = 0;
    const uint64_t latest = SystemTimeMS() + kLatestAheadMS;
    for (size_t i = 0; i < json_array_size(root); ++i) {
        // A borrowed reference: only root is released at the end.
        json_t* e = json_array_get(root, i);
        if (!e) break;
        json_t* price = json_object_get(e, "SEK_per_kWh");
        if (!json_is_number(price)) continue;
        const char* text = json_string_value(json_object_get(e, "time_start"));
        struct tm tm;
        std::memset(&tm, 0, sizeof(tm));
        if (!text || !my_strptime(text, "%Y-%m-%dT%H:%M:%S", &tm)) {
            std::printf("Failed to parse time \"%s\"\r\n", text ? text : "");
            continue;
        }
        // Lets mktime decide whether summer time applies. The text is read as this machine's local
        // time, so with Swedish time set, 13:00 in January becomes 12:00 UTC.
        tm.tm_isdst = -1;
        const time_t secs = std::mktime(&tm);
        // mktime answers -1 on failure, and any negative value would wrap to a huge time in the
        // unsigned conversion below.
        if (secs < 0) {
            std::printf("Failed to parse time \"%s\"\r\n", text);
            continue;
        }
        uint64_t t = static_cast<uint64_t>(secs) * 1000u;
        // "time_end" is not needed: every slot is one hour long.
        if (!s->m_Store) continue;
        if (t > latest) {
            std::printf("Spotprice: price for %s is too far ahead\r\n", text);
            continue;
        }
        const double ore = json_number_value(price) * 100.0;
        // A price of 0.5321 SEK becomes 53.21 öre. Valid JSON can still exceed a float: 1e37
        // becomes 1e39, beyond FLT_MAX of about 3.4e38, and converting that would be undefined.
        if (!std::isfinite(ore) || std::fabs(ore) > FLT_MAX) {
            std::printf("Spotprice: price out of range for %s\r\n", text);
            continue;
        }
        ComValue v;
        ComValue_Clear(&v);
        ComValue_SetFloat(&v, static_cast<float>(ore), 1);
        if (DovivoVE_SetValue(s->m_Store, &t, &v, 1) >= 0) ++stored;
    }
    json_decref(root);
    return stored;
}

int SpotpriceServer_Callback(HTTPClient* client, int event, void* data, void* user) {
    auto* s = static_cast<Spotprice*>(user);
    // Progress leaves the client alone. The final events below release it, after the last use of
    // its answer.
    if (event == HTTPClient_Event_Progress) return 0;
    if (event == HTTPClient_Event_Done || event == HTTPClient_Event_Status) {
        const auto* r = static_cast<const HTTPClient_Response*>(data);
        if (r->status == 200) {
            (void)SpotpriceServer_StoreAnswer(s, reinterpret_cast<const char*>(r->body.m_Buffer), r->body.m_DataSize);
        } else if (r->status == 404) {
            // There is no price file for the day, so the cursor jumps a day on. From tomorrow
            // 00:00 that reaches m_RangeEnd, and the next step ends the walk.
            std::printf("No remote data for %s\r\n", s->m_Cursor.m_LocalDate);
            (void)DateTimeMS_AddDays(&s->m_Cursor, 1);
        } else {
            std::printf("HTTPClient response-code: %i\r\n", r->status);
        }
        ReleaseClient(s, client);
    } else if (event == HTTPClient_Event_Timeout) {
        ReleaseClient(s, client);
    }
    return 0;
}

void Spotprice_UpdateGIOS(Spotprice* s) {
    std::printf("Spotprice_UpdateGIOS\r\n");
    if (!s->m_Store) return;
    const uint64_t now = SystemTimeMS();
    uint64_t t = now;
    ComValue v;
    ComValue_Clear(&v);
    const int r = DovivoVE_GetValue(s->m_Store, &t, &v, 0);
    if (r == 0)
        s->m_CurrentPrice = ComValue_ToFloat(&v);
    else
        std::printf("DovivoVE_GetValue(%i): %s\r\n", r, ComValue_ToString(&v));
    // At 13:20 on a day without a clock change, m_Today covers 24 slots and m_Ahead the 35 from
    // 13:00 to the end of tomorrow. The end of a span is exclusive, so m_Month adds one hour to
    // take in the 13:00 slot.
    const uint64_t today = LocalMidnight(now, 0);
    const uint64_t hour = HourStart(now);
    (void)ScanSpan(s->m_Store, today, LocalMidnight(now, 1), &s->m_Today);
    (void)ScanSpan(s->m_Store, hour, LocalMidnight(now, 2), &s->m_Ahead);
    DateTimeMS month;
    SetEpoch(&month, today);
    (void)DateTimeMS_SetTM(&month, 0, 0, 0, 1, -1, -1, 0);
    (void)ScanSpan(s->m_Store, month.m_Epoch, hour + Spotprice_StoreIntervalMS, &s->m_Month);
    ComValue price;
    ComValue_Clear(&price);
    ComValue_SetFloat(&price, s->m_CurrentPrice, 1);
    if (s->m_NowReady) (void)Z2EZ_SetValue(&s->m_Now, &price);
}

// Answers "Discover" with a new JSON object that the caller has to release; any other method is
// only logged. The result is 0 either way.
int Spotprice_JSONMessageReceived(void*, ComMessage* m, json_t*, json_t** out) {
    const char* method = m && m->method.type == ComValue_Type_STRING ? m->method.value.text : nullptr;
    if (method && std::strcmp(method, "Discover") == 0) {
        if (out) *out = json_pack("{s:i}", "version", 1);
    } else {
        std::printf("Spotprice_JSONMessageReceived\r\n");
    }
    return 0;
}

int SpotpriceServer_GetValue(Spotprice* s, DateTimeMS* time, float* out) {
    if (!s || !s->m_Store) return -2;
    uint64_t t = time->m_Epoch;
    ComValue v;
    ComValue_Clear(&v);
    const int r = DovivoVE_GetValue(s->m_Store, &t, &v, 0);
    // Written back even when there is no price; the other fields of time stay as they were.
    time->m_Epoch = t;
    if (r != 0) return -1;
    *out = ComValue_ToFloat(&v);
    return 0;
}

int SpotpriceServer_Getvalues(Spotprice* s, const DateTimeMS* start, SpotpriceServer_HourlyEntry* entries,
                              uint32_t count) {
    if (!s || !s->m_Store) return -1;
    uint64_t t = HourStart(start->m_Epoch);
    for (uint32_t i = 0; i < count; ++i, t += Spotprice_StoreIntervalMS) {
        SpotpriceServer_HourlyEntry& e = entries[i];
        // 0 can also be a real price, so readers must go by the Found flag and not by the value.
        e.value = 0;
        // Only the two known bits are changed and the rest of flags is kept, so the caller has to
        // initialise the entries first.
        e.flags &= static_cast<uint8_t>(~SpotpriceServer_Flag_Selected);
        SetEpoch(&e.time, t);
        uint64_t slot = t;
        ComValue v;
        ComValue_Clear(&v);
        if (DovivoVE_GetValue(s->m_Store, &slot, &v, 0) == 0) {
            e.value = ComValue_ToFloat(&v);
            e.flags |= SpotpriceServer_Flag_Found;
        } else {
            e.flags &= static_cast<uint8_t>(~SpotpriceServer_Flag_Found);
        }
    }
    return 0;
}

void SpotpriceServer_Sortvalues(SpotpriceServer_HourlyEntry* entries, uint32_t count, int byTime, int order) {
    if (count < 2) return;
    auto outOfOrder = [&](const SpotpriceServer_HourlyEntry& a, const SpotpriceServer_HourlyEntry& b) {
        if (byTime) {
            if (order == 0) return a.time.m_Epoch > b.time.m_Epoch;
            if (order == 1) return a.time.m_Epoch < b.time.m_Epoch;
            return false;
        }
        const bool fa = a.flags & SpotpriceServer_Flag_Found, fb = b.flags & SpotpriceServer_Flag_Found;
        // An entry without a price goes last in both directions: 30, none, 10 becomes 10, 30, none
        // with order 0 and 30, 10, none with order 1.
        if (!fa || !fb) return !fa && fb;
        if (order == 0) return a.value > b.value;
        if (order == 1) return a.value < b.value;
        return false;
    };
    // Neighbours are swapped only when strictly out of order, which keeps equal entries in
    // sequence. The work grows with the square of count: 48 entries take 47 passes of 47
    // comparisons, 2209 in all.
    for (uint32_t pass = 0; pass + 1 < count; ++pass) {
        for (uint32_t i = 0; i + 1 < count; ++i) {
            if (!outOfOrder(entries[i], entries[i + 1])) continue;
            const SpotpriceServer_HourlyEntry tmp = entries[i];
            entries[i] = entries[i + 1];
            entries[i + 1] = tmp;
        }
    }
}

int SpotpriceServer_GetSpanStats(Spotprice* s, const DateTimeMS* start, const DateTimeMS* end,
                                 SpotpriceServer_SpanStats* out) {
    if (!s || !s->m_Store) {
        ClearStats(out);
        return -1;
    }
    // A given start is not rounded, so the steps and the reported times lie whole hours after it.
    const uint64_t from = start ? start->m_Epoch : HourStart(SystemTimeMS());
    const uint64_t to = end ? end->m_Epoch : HourStart(from);
    // The statistics are filled in even for -1; the mean is then not a number.
    return ScanSpan(s->m_Store, from, to, out) > 0 ? 0 : -1;
}
