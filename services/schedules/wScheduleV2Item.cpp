/*
 * Turns one calendar item between JSON and memory, works out its next occurrence and follows it
 * through time. Reading fills the item and reports whether defaults were needed; writing produces
 * the same JSON shape for saving and for broadcasts. The periodic work step keeps a cached start
 * and end and searches the calendar again only once that period is over. The search treats a
 * single span and a weekly pattern separately, and both take exclude ranges into account. Listing
 * repeats the same search, moving its cursor to the end of each result. State changes are sent on
 * the relay channel first and then handed to the owning schedule.
 */
#include "services/schedules/wScheduleV2Item.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/util/json_extend.h"
#include "network/relay/wNetworkChannel.h"
#include "services/schedules/wScheduleV2.h"

// The index is the bit number in the days byte of the week record. Entries 0 to 6 follow tm_wday,
// which counts from Sunday, and "all" is bit 7 (0x80), so the order must not change.
const char* const wScheduleV2Item_DaysStr[8] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", "all"};
// These spellings are both read and written, "okt" included. A changed entry would make the month
// ranges already saved under the old text unreadable.
const char* const wScheduleV2Item_MonthStr[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                  "jul", "aug", "sep", "okt", "nov", "dec"};
// Indexed by the event code, 0 to 6. BroadcastEvent maps a code outside that range to entry 0.
const char* const wScheduleV2Item_EventStr[7] = {"unknown", "added", "edited", "activated",
                                                 "unactivated", "ended", "deleted"};
// The index is what m_Holidays holds. Text that is not in the table is read as entry 0.
const char* const wScheduleV2Item_HolidaysStr[4] = {"ignore", "exclude", "include", "only"};
const char* const wScheduleV2Item_RepeatTypeStr[3] = {"unknown", "once", "week"};

namespace {

// DateTime values order by their epoch as an unsigned number (a time before 1970 counts as
// later than every real time).
uint64_t U(const DateTime& d) { return static_cast<uint64_t>(d.m_Epoch); }

// Goes through the DateTime call rather than assigning m_Epoch, because the local fields and texts
// are compared and written elsewhere and have to match the epoch.
void SetEpoch(DateTime* d, int64_t s) { (void)DateTime_SetEpoch(d, s); }

// The local date of `date` with the local time of day of `time`.
void Combine(DateTime* out, const DateTime& date, const DateTime& time) {
    (void)DateTime_New(out, date.m_Local.tm_year + 1900, date.m_Local.tm_mon + 1, date.m_Local.tm_mday,
                       time.m_Local.tm_hour, time.m_Local.tm_min, time.m_Local.tm_sec);
}

// Seconds since local midnight by the wall clock: 22:00:00 gives 79200 and 02:00:00 gives 7200.
int TimeOfDay(const DateTime& d) { return d.m_Local.tm_hour * 3600 + d.m_Local.tm_min * 60 + d.m_Local.tm_sec; }

// The -1 arguments keep the year, month and day; only the time of day is set to zero.
void Midnight(DateTime* d) { (void)DateTime_Set(d, -1, -1, -1, 0, 0, 0); }

// Gives zeroed memory without running a constructor, so lists and strings inside the record still
// have to be initialized by the caller. The record is released with WAllocator_Free, not with
// delete.
template <typename T>
T* NewRecord() {
    void* p = WAllocator_Calloc(1, sizeof(T));
    return static_cast<T*>(p);
}

// The list owns its records and each is freed with a single call, so it suits only records that
// hold no memory of their own. The list must have been initialized before.
void FreeList(LinkedList* list) {
    while (list->count > 0) WAllocator_Free(LinkedList_RemoveFirst(list));
    LinkedList_Dispose(list);
}

// Takes over the record in either case: when it cannot be added it is freed here, so callers
// simply return and must not free it again.
int AddRecord(LinkedList* list, void* record) {
    if (LinkedList_AddLast(list, record) != 0) {
        WAllocator_Free(record);
        return -1;
    }
    return 0;
}

// A failed lookup gives a null pointer, so callers need one test only. They copy or parse the text
// at once and never free it.
const char* Str(json_value* node, const char* key) {
    const char* s = nullptr;
    if (json_extend_getStringValueByName(node, key, &s) != 0) return nullptr;
    return s;
}

// The target needs wScheduleV2Item_NameMax + 1 bytes. strncpy writes no terminator when the source
// fills the limit, hence the explicit zero; longer names are cut.
void CopyName(char* out, const char* in) {
    std::strncpy(out, in, wScheduleV2Item_NameMax);
    out[wScheduleV2Item_NameMax] = 0;
}

// Exact, case-sensitive match. Null text gives -1, which lets the result of Str be passed in
// directly.
int LookUp(const char* const* table, int n, const char* text) {
    if (!text) return -1;
    for (int i = 0; i < n; ++i)
        if (std::strcmp(table[i], text) == 0) return i;
    return -1;
}

}  // namespace

// ---- parsers ----

int wScheduleV2Item_DaysGetIntFromStr(const char* text) { return LookUp(wScheduleV2Item_DaysStr, 8, text); }

// Months count from 1 here, so "jan" gives 1 and "dec" gives 12, while the table counts from 0.
int wScheduleV2Item_MonthGetIntFromStr(const char* text) {
    const int i = LookUp(wScheduleV2Item_MonthStr, 12, text);
    return i < 0 ? -1 : i + 1;
}

// Reads texts such as "nov,1" into month 11 and day 1. The digit loop stops once the value reaches
// 100, so a long number cannot overflow: "nov,123" ends with 123 and is refused. Days 1 to 31 are
// accepted for each month, so "feb,31" passes. The outputs are written only on success.
int wScheduleV2Item_ParseMonthDay(const char* text, uint8_t* month, uint8_t* day) {
    if (!text || std::strlen(text) < 5 || text[3] != ',') return -1;
    char name[4] = {text[0], text[1], text[2], 0};
    const int m = wScheduleV2Item_MonthGetIntFromStr(name);
    if (m < 0) return -1;
    unsigned d = 0;
    const char* p = text + 4;
    if (*p < '0' || *p > '9') return -1;
    while (*p >= '0' && *p <= '9' && d < 100) d = d * 10 + static_cast<unsigned>(*p++ - '0');
    if (*p != 0 || d < 1 || d > 31) return -1;
    *month = static_cast<uint8_t>(m);
    *day = static_cast<uint8_t>(d);
    return 0;
}

// ---- reading ----

int wScheduleV2Item_Read(wScheduleV2Item* item, json_value* json) {
    // Keeps the number of the last default or skipped entry; later ones overwrite earlier ones,
    // and any nonzero value makes the result 1. The other results are 0 for read as it stood, -1
    // for no memory and -2 for an unusable start date. Fields are replaced one by one, so after a
    // negative result the item is partly overwritten.
    unsigned reason = 0;
    const char* s = nullptr;

    s = Str(json, "uuid");
    // An item without a usable id gets a new one. Counting this as a change matters, because the
    // id would otherwise differ after each load.
    if (!s || !uuid_Validate(s) || uuid_Parse(&item->m_UUID, s) != 0) {
        uuid_Generate(&item->m_UUID);
        reason = 1;
    }
    if ((s = Str(json, "title")) != nullptr) {
        if (wString_Set(&item->m_Title, s) != 0) return -1;
    } else {
        if (wString_Set(&item->m_Title, "No title") != 0) return -1;
        reason = 2;
    }
    if ((s = Str(json, "description")) != nullptr) {
        if (wString_Set(&item->m_Description, s) != 0) return -1;
    } else {
        wString_Clear(&item->m_Description);
        reason = 3;
    }
    int b = 0;
    // A missing flag is not counted as a default, because the writer leaves the flag out when it
    // is off.
    item->m_External = json_extend_getBoolValueByName(json, "external", &b) == 0 && b ? 1 : 0;

    s = Str(json, "startDate");
    // The start date is the one field with no fallback: without it the item is refused.
    if (!s || DateTime_Parse(&item->m_StartDate, s) != 0) return -2;
    // Date limits are kept at local midnight because the week search steps from midnight to
    // midnight and compares its cursor with them.
    Midnight(&item->m_StartDate);
    std::memset(&item->m_EndDate, 0, sizeof(item->m_EndDate));
    // Epoch 0 is the mark for no end date; the calendar code tests m_Epoch against 0 before it
    // uses this field.
    SetEpoch(&item->m_EndDate, 0);
    s = Str(json, "endDate");
    if (s && DateTime_Parse(&item->m_EndDate, s) == 0) {
        Midnight(&item->m_EndDate);
        // "No end date" is written as the local date of epoch 0; read back it must stay none
        // in every time zone, not become a date in the past.
        DateTime zero;
        SetEpoch(&zero, 0);
        if (std::strcmp(item->m_EndDate.m_LocalDate, zero.m_LocalDate) == 0) item->m_EndDate = zero;
    } else {
        SetEpoch(&item->m_EndDate, 0);
        reason = 4;
    }

    // A missing text is looked up as null and gives -1, so absent and unknown words both end as
    // entry 0 with a reason set.
    const int h = LookUp(wScheduleV2Item_HolidaysStr, 4, Str(json, "holidays"));
    item->m_Holidays = h < 0 ? 0 : h;
    if (h < 0) reason = 5;

    json_value* arr = nullptr;
    // Reading replaces the outputs instead of adding to them. The list is freed and then
    // initialized again, so it must already be a valid list when this method is entered.
    FreeList(&item->m_Outputs);
    LinkedList_Initialize(&item->m_Outputs);
    if (json_extend_getArrayByName(json, "outputs", &arr) == 0 && arr) {
        for (unsigned i = 0; i < arr->u.array.length; ++i) {
            json_value* e = arr->u.array.values[i];
            // Entries that are empty or not text are passed over without marking the item as
            // changed.
            if (e->type != json_type_string || e->u.string.length == 0) continue;
            char* name = static_cast<char*>(WAllocator_Calloc(1, wScheduleV2Item_NameMax + 1));
            if (!name) return -1;
            CopyName(name, e->u.string.ptr);
            if (AddRecord(&item->m_Outputs, name) != 0) return -1;
        }
    } else {
        reason = 6;
    }

    int32_t prio = 0;
    if (json_extend_getIntValueByName(json, "priority", &prio) != 0) {
        prio = 0;
        reason = 7;
    }
    item->m_Priority = prio;

    json_value* value = nullptr;
    double v = 0;
    b = 0;
    // Both parts must be present. If either is missing, the value is switched off and set to 0
    // rather than kept half filled.
    if (json_extend_getNodeByName(json, "value", &value) == 0 && value &&
        json_extend_getBoolValueByName(value, "enabled", &b) == 0 &&
        json_extend_getDblValueByName(value, "value", &v) == 0) {
        item->m_ValueEnabled = b ? 1 : 0;
        item->m_Value = v;
    } else {
        item->m_ValueEnabled = 0;
        item->m_Value = 0;
        reason = 8;
    }

    FreeList(&item->m_ExcludeRanges);
    FreeList(&item->m_ExcludeEvents);
    LinkedList_Initialize(&item->m_ExcludeRanges);
    LinkedList_Initialize(&item->m_ExcludeEvents);
    json_value* excludes = nullptr;
    if (json_extend_getNodeByName(json, "excludes", &excludes) == 0 && excludes &&
        excludes->type == json_type_object) {
        if (json_extend_getArrayByName(excludes, "range", &arr) == 0 && arr) {
            for (unsigned i = 0; i < arr->u.array.length; ++i) {
                json_value* e = arr->u.array.values[i];
                DateTime a, z;
                const char* st = Str(e, "start");
                const char* en = Str(e, "end");
                if (!st || !en || DateTime_Parse(&a, st) != 0 || DateTime_Parse(&z, en) != 0) continue;
                auto* r = NewRecord<wScheduleV2Item_ExcludeRange>();
                if (!r) return -1;
                r->start = a;
                r->end = z;
                if (AddRecord(&item->m_ExcludeRanges, r) != 0) return -1;
            }
        }
        if (json_extend_getArrayByName(excludes, "event", &arr) == 0 && arr) {
            for (unsigned i = 0; i < arr->u.array.length; ++i) {
                json_value* e = arr->u.array.values[i];
                DateTime a, m, z;
                const char* st = Str(e, "start");
                if (!st || DateTime_Parse(&a, st) != 0) {
                    item->m_ReadError = 1;
                    reason = 9;
                    continue;
                }
                // Epoch 0 in both fields marks a plain exclusion. They become a move only when
                // "move" and "end" are both given and not empty; with just one of them the event
                // still counts as a plain exclusion.
                SetEpoch(&m, 0);
                SetEpoch(&z, 0);
                const char* mv = Str(e, "move");
                const char* en = Str(e, "end");
                if (mv && en && *mv && *en) {
                    if (DateTime_Parse(&m, mv) != 0 || DateTime_Parse(&z, en) != 0) {
                        item->m_ReadError = 1;
                        reason = 10;
                        continue;
                    }
                }
                auto* r = NewRecord<wScheduleV2Item_ExcludeEvent>();
                if (!r) return -1;
                r->start = a;
                r->move = m;
                r->end = z;
                if (AddRecord(&item->m_ExcludeEvents, r) != 0) return -1;
                if (m.m_Epoch != 0)
                    printf("A move is append to list: %s > %s - %s\r\n", a.m_LocalText, m.m_LocalText, z.m_LocalText);
                else
                    printf("A exclude is append to list: %s\r\n", a.m_LocalText);
            }
        }
    } else {
        reason = 11;
    }

    // The repeat record is rebuilt from scratch.
    if (item->m_Once) {
        WAllocator_Free(item->m_Once);
        item->m_Once = nullptr;
    }
    if (item->m_Week) {
        // The week record owns two lists, so their records have to go before the record itself
        // does.
        FreeList(&item->m_Week->times);
        FreeList(&item->m_Week->ranges);
        WAllocator_Free(item->m_Week);
        item->m_Week = nullptr;
    }
    item->m_RepeatType = wScheduleV2Item_RepeatType_Unknown;
    json_value* repeat = nullptr;
    const char* type = nullptr;
    if (json_extend_getNodeByName(json, "repeat", &repeat) == 0 && repeat) type = Str(repeat, "type");
    if (type && std::strcmp(type, "once") == 0) {
        item->m_RepeatType = wScheduleV2Item_RepeatType_Once;
        json_value* time = nullptr;
        DateTime a, z;
        const char* st = nullptr;
        const char* en = nullptr;
        // For "once" the "time" member is one object, while for "week" it is an array of such
        // objects.
        if (json_extend_getNodeByName(repeat, "time", &time) == 0 && time) {
            st = Str(time, "start");
            en = Str(time, "end");
        }
        // Only the time of day of these two values is used later; the dates come from the start
        // and end date of the item. On failure the type stays "once" but m_Once remains null,
        // which is why the other methods test both the type and the pointer.
        if (st && en && DateTime_Parse(&a, st) == 0 && DateTime_Parse(&z, en) == 0) {
            item->m_Once = NewRecord<wScheduleV2Item_Once>();
            if (!item->m_Once) return -1;
            item->m_Once->start = a;
            item->m_Once->end = z;
            printf("Once time read OK > %s > %s\r\n", a.m_LocalTime, z.m_LocalTime);
        } else {
            item->m_ReadError = 1;
            reason = 12;
        }
    } else if (type && std::strcmp(type, "week") == 0) {
        item->m_RepeatType = wScheduleV2Item_RepeatType_Week;
        item->m_Week = NewRecord<wScheduleV2Item_Week>();
        if (!item->m_Week) return -1;
        LinkedList_Initialize(&item->m_Week->times);
        LinkedList_Initialize(&item->m_Week->ranges);
        uint32_t every = 1;
        // The field is one byte, so values outside 1 to 255 fall back to 1; 256 would otherwise be
        // stored as 0.
        if (json_extend_getUIntValueByName(repeat, "every", &every) != 0 || every < 1 || every > 255) every = 1;
        item->m_Week->every = static_cast<uint8_t>(every);
        if (json_extend_getArrayByName(repeat, "days", &arr) == 0 && arr) {
            for (unsigned i = 0; i < arr->u.array.length; ++i) {
                json_value* e = arr->u.array.values[i];
                if (e->type != json_type_string) continue;
                const int d = wScheduleV2Item_DaysGetIntFromStr(e->u.string.ptr);
                // Each known day sets its bit: "mon" and "wed" give 0x02 | 0x08 = 0x0A, and "all"
                // gives 0x80. Repeated days change nothing and unknown words are ignored.
                if (d >= 0) item->m_Week->days = static_cast<uint8_t>(item->m_Week->days | (1u << d));
            }
        }
        if (json_extend_getArrayByName(repeat, "time", &arr) == 0 && arr) {
            for (unsigned i = 0; i < arr->u.array.length; ++i) {
                json_value* e = arr->u.array.values[i];
                DateTime a, z;
                const char* st = Str(e, "start");
                const char* en = Str(e, "end");
                if (!st || !en || DateTime_Parse(&a, st) != 0 || DateTime_Parse(&z, en) != 0) {
                    item->m_ReadError = 1;
                    reason = 13;
                    continue;
                }
                auto* w = NewRecord<wScheduleV2Item_TimeWindow>();
                if (!w) return -1;
                w->start = a;
                w->end = z;
                if (AddRecord(&item->m_Week->times, w) != 0) return -1;
            }
        }
        if (json_extend_getArrayByName(repeat, "range", &arr) == 0 && arr) {
            for (unsigned i = 0; i < arr->u.array.length; ++i) {
                json_value* e = arr->u.array.values[i];
                wScheduleV2Item_MonthDayRange md{};
                // Both ends are parsed into a local value before memory is taken, so a bad entry
                // can be skipped with nothing to free.
                if (wScheduleV2Item_ParseMonthDay(Str(e, "start"), &md.startMonth, &md.startDay) != 0 ||
                    wScheduleV2Item_ParseMonthDay(Str(e, "end"), &md.endMonth, &md.endDay) != 0) {
                    item->m_ReadError = 1;
                    reason = 14;
                    continue;
                }
                auto* r = NewRecord<wScheduleV2Item_MonthDayRange>();
                if (!r) return -1;
                *r = md;
                if (AddRecord(&item->m_Week->ranges, r) != 0) return -1;
            }
        }
    } else {
        item->m_ReadError = 1;
        reason = 15;
    }
    printf("wScheduleV2Item.needSave: %u\r\n", reason);
    return reason ? 1 : 0;
}

// Returns 0 when the item was read as it stood, 1 when defaults were used, -1 for no memory and -2
// for an unusable start date. The out pointer is set only for 0 and 1, and the caller then owns
// the item.
int wScheduleV2Item_Initialize(wScheduleV2* schedule, json_value* json, wScheduleV2Item** out) {
    auto* item = NewRecord<wScheduleV2Item>();
    if (!item) return -1;
    item->m_Schedule = schedule;
    // The lists are initialized before the first step that can fail, because every failure path
    // below goes through Dispose, which walks them.
    LinkedList_Initialize(&item->m_Outputs);
    LinkedList_Initialize(&item->m_ExcludeRanges);
    LinkedList_Initialize(&item->m_ExcludeEvents);
    if (wString_Initialize(&item->m_Title, 32) != 0 || wString_Initialize(&item->m_Description, 32) != 0) {
        wScheduleV2Item_Dispose(item);
        return -1;
    }
    SetEpoch(&item->m_Start, 0);
    SetEpoch(&item->m_End, 0);
    const int r = wScheduleV2Item_Read(item, json);
    if (r < 0) {
        wScheduleV2Item_Dispose(item);
        return r == -1 ? -1 : -2;
    }
    // Carries the defaults taken while reading into the changed flag, so the completed item can be
    // written back.
    item->m_Changed = r == 1 ? 1 : 0;
    printf("wScheduleV2Item_Initialize(%s)\r\n>\"%s\" %s > %s\r\n", item->m_UUID.text, item->m_Title.text,
           item->m_StartDate.m_LocalText, item->m_EndDate.m_LocalText);
    *out = item;
    return r == 1 ? 1 : 0;
}

// Frees the item and what it owns, and accepts null. It does not unlink the item from any list, so
// a schedule that still holds it must drop it separately.
void wScheduleV2Item_Dispose(wScheduleV2Item* item) {
    if (!item) return;
    if (item->m_Once) WAllocator_Free(item->m_Once);
    if (item->m_Week) {
        FreeList(&item->m_Week->times);
        FreeList(&item->m_Week->ranges);
        WAllocator_Free(item->m_Week);
    }
    FreeList(&item->m_ExcludeRanges);
    FreeList(&item->m_ExcludeEvents);
    FreeList(&item->m_Outputs);
    wString_Dispose(&item->m_Title);
    wString_Dispose(&item->m_Description);
    WAllocator_Free(item);
}

// ---- writing ----

int wScheduleV2Item_Write(const wScheduleV2Item* item, wString* t) {
    // Appends one object to whatever the text already holds, with no comma or line break after the
    // closing brace, so the caller can place it inside a larger JSON text.
    wString_Put(t, "{\r\n");
    wString_sprintf(t, "\t\"uuid\": \"%s\",\r\n", item->m_UUID.text);
    wString_Put(t, "\t\"title\": \"");
    wScheduleV2_PutJSONText(t, item->m_Title.text);
    wString_Put(t, "\",\r\n\t\"description\": \"");
    wScheduleV2_PutJSONText(t, item->m_Description.text);
    wString_Put(t, "\",\r\n");
    if (item->m_External) wString_Put(t, "\t\"external\": true,\r\n");
    wString_sprintf(t, "\t\"startDate\": \"%s\",\r\n", item->m_StartDate.m_LocalDate);
    wString_sprintf(t, "\t\"endDate\": \"%s\",\r\n", item->m_EndDate.m_LocalDate);
    // Guards the table index in case the field holds something outside 0 to 3.
    const int h = item->m_Holidays >= 0 && item->m_Holidays < 4 ? item->m_Holidays : 0;
    wString_sprintf(t, "\t\"holidays\": \"%s\",\r\n", wScheduleV2Item_HolidaysStr[h]);
    wString_sprintf(t, "\t\"priority\": %i,\r\n", item->m_Priority);
    wString_Put(t, "\t\"outputs\": [\r\n");
    bool first = true;
    LinkedList_Foreach(&item->m_Outputs, n) {
        // The comma goes before every entry but the first, since a comma after the last one would
        // not be valid JSON.
        wString_sprintf(t, "\t\t%s\"", first ? "" : ",");
        wScheduleV2_PutJSONText(t, static_cast<const char*>(n->item));
        wString_Put(t, "\"\r\n");
        first = false;
    }
    wString_Put(t, "\t],\r\n");
    wString_Put(t, "\t\"value\": {\r\n");
    wString_sprintf(t, "\t\t\"enabled\": %s,\r\n", item->m_ValueEnabled ? "true" : "false");
    // Never "inf" or "nan": the file would be no JSON and be set aside whole at the next start.
    wString_sprintf(t, "\t\t\"value\": %2.4lf\r\n", std::isfinite(item->m_Value) ? item->m_Value : 0.0);
    wString_Put(t, "\t},\r\n");
    wString_Put(t, "\t\"excludes\": {\r\n\t\t\"range\": [\r\n");
    LinkedList_Foreach(&item->m_ExcludeRanges, n) {
        auto* r = static_cast<const wScheduleV2Item_ExcludeRange*>(n->item);
        wString_Put(t, "\t\t\t{\r\n");
        // Only the date of a range is written, so any time of day it was read with does not
        // survive a save.
        wString_sprintf(t, "\t\t\t\t\"start\": \"%s\",\r\n", r->start.m_LocalDate);
        wString_sprintf(t, "\t\t\t\t\"end\": \"%s\"\r\n", r->end.m_LocalDate);
        wString_sprintf(t, "\t\t\t}%s\r\n", n->next ? "," : "");
    }
    wString_Put(t, "\t\t],\r\n\t\t\"event\": [\r\n");
    LinkedList_Foreach(&item->m_ExcludeEvents, n) {
        auto* e = static_cast<const wScheduleV2Item_ExcludeEvent*>(n->item);
        wString_Put(t, "\t\t\t{\r\n");
        // Events need the full date and time, because they are matched to a window by its exact
        // start. The line ends without a comma, and the optional lines below bring their own in
        // front.
        wString_sprintf(t, "\t\t\t\t\"start\": \"%s\"\r\n", e->start.m_LocalText);
        if (e->move.m_Epoch != 0 && e->end.m_Epoch != 0) {
            wString_sprintf(t, "\t\t\t\t,\"move\": \"%s\"\r\n", e->move.m_LocalText);
            wString_sprintf(t, "\t\t\t\t,\"end\": \"%s\"\r\n", e->end.m_LocalText);
        }
        wString_sprintf(t, "\t\t\t}%s\r\n", n->next ? "," : "");
    }
    wString_Put(t, "\t\t]\r\n\t},\r\n");
    wString_Put(t, "\t\"repeat\": {\r\n");
    if (item->m_RepeatType == wScheduleV2Item_RepeatType_Once && item->m_Once) {
        wString_sprintf(t, "\t\t\"type\": \"%s\",\r\n", "once");
        wString_sprintf(t, "\t\t\"time\":{\"start\":\"%s\",\"end\":\"%s\"}\r\n", item->m_Once->start.m_LocalTime,
                        item->m_Once->end.m_LocalTime);
    } else if (item->m_RepeatType == wScheduleV2Item_RepeatType_Week && item->m_Week) {
        const wScheduleV2Item_Week* w = item->m_Week;
        wString_sprintf(t, "\t\t\"type\": \"%s\",\r\n", "week");
        wString_sprintf(t, "\t\t\"every\": %u,\r\n", static_cast<unsigned>(w->every));
        wString_Put(t, "\t\t\"days\": [\r\n");
        // The "all" bit wins over single days, as it does in ProcessWeekDay; single day bits set
        // beside it are not written.
        if (w->days & 0x80) {
            wString_Put(t, "\t\t\t\"all\"\r\n");
        } else {
            first = true;
            for (int d = 0; d < 7; ++d) {
                if (!(w->days & (1u << d))) continue;
                wString_sprintf(t, "\t\t\t%s\"%s\"\r\n", first ? "" : ",", wScheduleV2Item_DaysStr[d]);
                first = false;
            }
        }
        wString_Put(t, "\t\t],\r\n\t\t\"time\": [\r\n");
        LinkedList_Foreach(&w->times, n) {
            auto* tw = static_cast<const wScheduleV2Item_TimeWindow*>(n->item);
            wString_Put(t, "\t\t\t{\r\n");
            wString_sprintf(t, "\t\t\t\t\"start\": \"%s\",\r\n", tw->start.m_LocalTime);
            wString_sprintf(t, "\t\t\t\t\"end\": \"%s\"\r\n", tw->end.m_LocalTime);
            wString_sprintf(t, "\t\t\t}%s\r\n", n->next ? "," : "");
        }
        wString_Put(t, "\t\t],\r\n\t\t\"range\": [\r\n");
        LinkedList_Foreach(&w->ranges, n) {
            auto* r = static_cast<const wScheduleV2Item_MonthDayRange*>(n->item);
            wString_Put(t, "\t\t\t{\r\n");
            // Months are stored as 1 to 12, so 1 is taken off for the table: month 11 gives entry
            // 10, "nov".
            wString_sprintf(t, "\t\t\t\t\"start\": \"%s,%u\",\r\n", wScheduleV2Item_MonthStr[(r->startMonth - 1) % 12],
                            static_cast<unsigned>(r->startDay));
            wString_sprintf(t, "\t\t\t\t\"end\": \"%s,%u\"\r\n", wScheduleV2Item_MonthStr[(r->endMonth - 1) % 12],
                            static_cast<unsigned>(r->endDay));
            wString_sprintf(t, "\t\t\t}%s\r\n", n->next ? "," : "");
        }
        wString_Put(t, "\t\t]\r\n");
    }
    wString_Put(t, "\t}\r\n}");
    return 0;
}

// ---- calendar helpers ----

int wScheduleV2Item_ProcessExcludeRange(const wScheduleV2Item* item, uint64_t t, wScheduleV2Item_ExcludeRange** out) {
    // Returns 0 when t lies in a range and 1 when it does not. The start belongs to the range and
    // the end does not, so a range from 3 May to 5 May covers all of 4 May but not 5 May 00:00.
    // When nothing matches, the out pointer is left untouched.
    LinkedList_Foreach(&item->m_ExcludeRanges, n) {
        auto* r = static_cast<wScheduleV2Item_ExcludeRange*>(n->item);
        if (U(r->start) <= t && t < U(r->end)) {
            if (out) *out = r;
            return 0;
        }
    }
    return 1;
}

int wScheduleV2Item_GetNextExcludeRange(const wScheduleV2Item* item, uint64_t t, wScheduleV2Item_ExcludeRange** out) {
    wScheduleV2Item_ExcludeRange* best = nullptr;
    LinkedList_Foreach(&item->m_ExcludeRanges, n) {
        auto* r = static_cast<wScheduleV2Item_ExcludeRange*>(n->item);
        // Only the end is compared with t, so a range that is already running counts too. Among
        // the candidates the one with the earliest start wins. Unlike ProcessExcludeRange, the
        // result is 1 when something was found.
        if (U(r->end) > t && (!best || U(r->start) < U(best->start))) best = r;
    }
    if (out) *out = best;
    return best ? 1 : 0;
}

int wScheduleV2Item_GetLastExcludeRange(const wScheduleV2Item* item, uint64_t t, wScheduleV2Item_ExcludeRange** out) {
    wScheduleV2Item_ExcludeRange* best = nullptr;
    LinkedList_Foreach(&item->m_ExcludeRanges, n) {
        auto* r = static_cast<wScheduleV2Item_ExcludeRange*>(n->item);
        // The end must lie strictly before t. A caller that wants a range ending exactly at its
        // moment included has to pass that moment plus one, as ProcessOnce does.
        if (U(r->end) < t && (!best || U(r->end) > U(best->end))) best = r;
    }
    if (out) *out = best;
    return best ? 1 : 0;
}

int wScheduleV2Item_ProcessExcludeEvent(const wScheduleV2Item* item, uint64_t t, wScheduleV2Item_ExcludeEvent** out) {
    if (out) *out = nullptr;
    LinkedList_Foreach(&item->m_ExcludeEvents, n) {
        auto* e = static_cast<wScheduleV2Item_ExcludeEvent*>(n->item);
        // An event belongs to a window only if the start is equal to the second. An exclusion for
        // 08:00:00 no longer applies once the window is changed to begin at 08:15:00. The result
        // is 0 for a match and 1 for none.
        if (U(e->start) == t) {
            if (out) *out = e;
            return 0;
        }
    }
    return 1;
}

int wScheduleV2Item_GetFirstMovedEvent(const wScheduleV2Item* item, uint64_t t, wScheduleV2Item_ExcludeEvent** out) {
    wScheduleV2Item_ExcludeEvent* best = nullptr;
    LinkedList_Foreach(&item->m_ExcludeEvents, n) {
        auto* e = static_cast<wScheduleV2Item_ExcludeEvent*>(n->item);
        // Plain exclusions have no move and are passed over, as are moves that ended before t. Of
        // the rest, the one whose new start is earliest is returned, whether or not it has begun.
        if (e->move.m_Epoch == 0 || e->end.m_Epoch == 0 || U(e->end) < t) continue;
        if (!best || U(e->move) < U(best->move)) best = e;
    }
    if (out) *out = best;
    return best ? 1 : 0;
}

int wScheduleV2Item_ProcessWeekDay(const wScheduleV2Item* item, const DateTime* day) {
    if (!item->m_Week) return 0;
    const uint8_t days = item->m_Week->days;
    // tm_wday is 0 for Sunday, in line with the day table, so it serves directly as the bit
    // number.
    return (days & 0x80) || (days & (1u << day->m_Local.tm_wday)) ? 1 : 0;
}

int wScheduleV2Item_ProcessWeekRange(const wScheduleV2Item* item, const DateTime* day) {
    // An item without month ranges runs through the whole year.
    if (!item->m_Week || item->m_Week->ranges.count == 0) return 1;
    // Month and day are joined into one comparable number, 1 November being 1101 and 1 February
    // 201. For "nov,1" to "feb,1" the start is the larger, so 24 December (1224) matches by being
    // at least 1101 and 15 January (115) by being below 201. The end day is outside the range, so
    // 1 February does not match, and a range with equal ends holds no day.
    const int md = (day->m_Local.tm_mon + 1) * 100 + day->m_Local.tm_mday;
    LinkedList_Foreach(&item->m_Week->ranges, n) {
        auto* r = static_cast<const wScheduleV2Item_MonthDayRange*>(n->item);
        const int a = r->startMonth * 100 + r->startDay;
        const int z = r->endMonth * 100 + r->endDay;
        // A range over the turn of the year ("nov,1" to "feb,1") holds both of its ends.
        if (a <= z ? (md >= a && md < z) : (md >= a || md < z)) return 1;
    }
    return 0;
}

namespace {

// The window with the earliest start among those placed on `day`'s date whose end is later
// than the cursor. The cursor may have passed into the next day (after a window over midnight);
// the windows stay on their own day.
int NextWindow(const wScheduleV2Item* item, const DateTime& day, const DateTime& cursor,
               wScheduleV2Item_TimeWindow* out) {
    if (!item->m_Week) return 0;
    bool found = false;
    LinkedList_Foreach(&item->m_Week->times, n) {
        auto* tw = static_cast<const wScheduleV2Item_TimeWindow*>(n->item);
        wScheduleV2Item_TimeWindow w;
        Combine(&w.start, day, tw->start);
        // "22:00:00" to "02:00:00", or to "00:00:00", ends on the next day. Decided on the
        // times of day: a start in the hour skipped in spring must not make the window a day long.
        // The end's time is placed on the next date itself: placed on the day of the spring
        // change first, 02:30 would become 03:30 and stay so a day later.
        DateTime endDay = day;
        if (TimeOfDay(tw->end) <= TimeOfDay(tw->start)) (void)DateTime_AddDays(&endDay, 1);
        Combine(&w.end, endDay, tw->end);
        // Times in the hour skipped in spring are taken an hour later, as every local time is
        // (02:15-02:45 runs 03:15-03:45); a window whose start so reaches its end (02:30-03:30)
        // does not take place that day.
        if (U(w.end) <= U(w.start) || U(w.end) <= U(cursor)) continue;
        // The earliest start wins, and on a tie the first in the list. Since only ends are
        // compared with the cursor, overlapping windows come out in turn: with 08:00-12:00 and
        // 10:00-14:00, a cursor at 12:00 yields the second with its real start of 10:00. A window
        // lying wholly inside a finished one is passed over.
        if (!found || U(w.start) < U(out->start)) {
            *out = w;
            found = true;
        }
    }
    return found ? 1 : 0;
}

}  // namespace

int wScheduleV2Item_ProcessWeekDayTime(const wScheduleV2Item* item, const DateTime* cursor,
                                       wScheduleV2Item_TimeWindow* out) {
    // One value serves as both the date and the cursor, so windows already over at that time of
    // day are skipped. Week days and month ranges are not tested here; the caller has to do that.
    return NextWindow(item, *cursor, *cursor, out);
}

// ---- the calendar step ----

namespace {

// Both times get the same marker epoch. The work step does not look at an ended item again, so the
// state stays until something else resets it.
void SetEnded(wScheduleV2Item_ProcessResult* r) {
    SetEpoch(&r->m_Start, wScheduleV2Item_EndedEpoch);
    SetEpoch(&r->m_End, wScheduleV2Item_EndedEpoch);
    r->m_State = wScheduleV2Item_State_Ended;
}

void ClearExclusion(wScheduleV2Item_ProcessResult* r) {
    SetEpoch(&r->m_ExcludeStart, 0);
    SetEpoch(&r->m_ExcludeMove, 0);
    SetEpoch(&r->m_ExcludeEnd, 0);
}

// The once period minus its exclude ranges: the first piece that ends after t.
void ProcessOnce(const wScheduleV2Item* item, uint64_t t, wScheduleV2Item_ProcessResult* r) {
    // A once item is a single unbroken span from the start date and time to the end date and time,
    // not a daily window. Take 1 May 08:00 to 10 May 17:00 with a range from 3 May to 5 May: on 2
    // May the result is 1 May 08:00 to 3 May 00:00, active. On 4 May it is 5 May 00:00 to 10 May
    // 17:00, not yet active.
    DateTime start, end;
    Combine(&start, item->m_StartDate, item->m_Once->start);
    // Without an end date the period ends on its start date.
    Combine(&end, item->m_EndDate.m_Epoch != 0 ? item->m_EndDate : item->m_StartDate, item->m_Once->end);
    if (t >= U(end)) {
        SetEnded(r);
        return;
    }
    const uint64_t from = t > U(start) ? t : U(start);
    // Ranges covering the point move it to their end, one after the other.
    DateTime p;
    SetEpoch(&p, static_cast<int64_t>(from));
    bool moved = false;
    // Ranges may overlap or adjoin, so the end of one can lie inside another and the test is
    // repeated. A range cannot cover the point again after the point has reached its end, so one
    // pass per range plus a last check is enough.
    for (uint32_t guard = 0; guard <= item->m_ExcludeRanges.count; ++guard) {
        wScheduleV2Item_ExcludeRange* in = nullptr;
        if (wScheduleV2Item_ProcessExcludeRange(item, U(p), &in) != 0) break;
        p = in->end;
        moved = true;
    }
    // The ranges cover all that was left of the period, so there is no further piece.
    if (U(p) >= U(end)) {
        SetEnded(r);
        return;
    }
    DateTime a = start;
    if (moved) {
        a = p;
    } else if (from > U(start)) {
        // Inside the period and outside every range: the piece began at the start or where
        // the latest range before t ended.
        wScheduleV2Item_ExcludeRange* last = nullptr;
        // The plus one lets a range that ended exactly at this moment count. A range that was over
        // before the period began is ignored, and the piece then keeps the original start.
        if (wScheduleV2Item_GetLastExcludeRange(item, from + 1, &last) && U(last->end) > U(start)) a = last->end;
    }
    DateTime z = end;
    const wScheduleV2Item_ExcludeRange* next = nullptr;
    LinkedList_Foreach(&item->m_ExcludeRanges, n) {
        auto* rg = static_cast<const wScheduleV2Item_ExcludeRange*>(n->item);
        // The piece stops at the nearest range that begins after its start and before its end.
        if (U(rg->start) > U(a) && U(rg->start) < U(z) && (!next || U(rg->start) < U(next->start))) next = rg;
    }
    if (next) {
        z = next->start;
        printf("Found next excluded range: %s > %s\r\n", next->start.m_LocalText, next->end.m_LocalText);
    }
    r->m_Start = a;
    r->m_End = z;
    r->m_State = t < U(a) ? wScheduleV2Item_State_Unactive : wScheduleV2Item_State_Active;
}

void ProcessWeek(wScheduleV2Item* item, uint64_t t, wScheduleV2Item_ProcessResult* r, int includeExcluded) {
    const bool hasEnd = item->m_EndDate.m_Epoch != 0;
    // The end date is exclusive for week items, as it is stored at midnight: with an end date of
    // 10 May, the last windows begin on 9 May. A once item, in contrast, runs on its end date up
    // to its end time.
    if (hasEnd && t >= U(item->m_EndDate)) {
        SetEnded(r);
        return;
    }
    // The real clock, not t, decides when a used-up exclusion may be deleted. Listings call this
    // method with a t far from the present, and must not remove exclusions that are still ahead.
    const uint64_t realNow = SystemTimeMS() / 1000u;
    DateTime D;
    // Nothing occurs before the start date. The day before t is looked at too, for a window
    // that runs over midnight into t's day.
    SetEpoch(&D, static_cast<int64_t>(t));
    (void)DateTime_AddDays(&D, -1);
    Midnight(&D);
    // Compared signed: the day before a t in the first day of 1970 lies before the epoch.
    if (D.m_Epoch < item->m_StartDate.m_Epoch) D = item->m_StartDate;
    // Measured from the cursor, not from t: an item starting years ahead, or a clock that still
    // reads 1970 before its first time sync, must not be taken as ended.
    const uint64_t horizon = hasEnd ? U(item->m_EndDate) : U(D) + 1460ull * 86400ull;
    // Each pass spends one step, be it a day or a jump over an exclude range. Running out of steps
    // has the same result as reaching the horizon: the item is ended.
    int steps = wScheduleV2Item_MaxSteps;
    while (U(D) < horizon && steps-- > 0) {
        wScheduleV2Item_ExcludeRange* range = nullptr;
        if (wScheduleV2Item_ProcessExcludeRange(item, U(D), &range) == 0) {
            // Continue at the range's end (stored ranges end at midnight; one that ends later in
            // the day must not put the cursor back inside itself).
            D = range->end;
            // The tests start over from the new position, because another range may cover it as
            // well.
            continue;
        }
        if (wScheduleV2Item_ProcessWeekDay(item, &D) && wScheduleV2Item_ProcessWeekRange(item, &D)) {
            DateTime C = D;
            wScheduleV2Item_TimeWindow W;
            // D fixes the date the windows are placed on, while C moves past each one handled.
            // With a daily window 22:00-02:00 and t on Tuesday 01:00, the search begins on Monday
            // and finds Monday 22:00 to Tuesday 02:00. That end is later than t, so the window is
            // returned as active.
            while (NextWindow(item, D, C, &W)) {
                wScheduleV2Item_ExcludeEvent* ev = nullptr;
                bool excluded = false;
                if (wScheduleV2Item_ProcessExcludeEvent(item, U(W.start), &ev) == 0 && ev) {
                    // The exclusion is copied into the result so that a listing can label the
                    // window. The next window without an exclusion clears it again, so what is
                    // returned belongs to the returned window or is empty.
                    r->m_ExcludeStart = ev->start;
                    r->m_ExcludeMove = ev->move;
                    r->m_ExcludeEnd = ev->end;
                    excluded = true;
                    const bool moveOver = ev->move.m_Epoch == 0 || U(ev->end) <= realNow;
                    // An exclusion is dropped only when its window is over and, for a move, the
                    // replacement is over too. Its values were copied above, so freeing it here
                    // leaves the result intact. This also means that a mere listing can change the
                    // item and set its changed flag.
                    if (moveOver && U(W.end) <= realNow) {
                        LinkedList_Remove(&item->m_ExcludeEvents, ev);
                        WAllocator_Free(ev);
                        item->m_Changed = 1;
                    }
                } else {
                    ClearExclusion(r);
                }
                // The cursor must advance before any of the skips below; otherwise the loop would
                // find the same window for ever.
                C = W.end;
                // Windows finished by t are of no interest, but they had to be visited for the
                // clean-up above. Excluded windows are skipped unless the caller asked for them
                // with 1.
                if (U(W.end) <= t || (excluded && includeExcluded != 1)) continue;
                // A window that begins inside an exclude range (one ending within the day) does not occur.
                if (wScheduleV2Item_ProcessExcludeRange(item, U(W.start), nullptr) == 0) continue;
                printf("foundFirst: %s > %s\r\n", W.start.m_LocalText, W.end.m_LocalText);
                r->m_Start = W.start;
                r->m_End = W.end;
                wScheduleV2Item_ExcludeEvent* moved = nullptr;
                // A moved occurrence takes the place of the regular window only when it begins
                // earlier, and only in mode 0. Mode 1 returns excluded windows at their original
                // times with the move attached, and other values leave out both.
                if (includeExcluded == 0 && wScheduleV2Item_GetFirstMovedEvent(item, t, &moved) &&
                    U(moved->move) < U(W.start)) {
                    r->m_Start = moved->move;
                    r->m_End = moved->end;
                }
                if (t < U(r->m_Start))
                    r->m_State = wScheduleV2Item_State_Unactive;
                else if (t < U(r->m_End))
                    r->m_State = wScheduleV2Item_State_Active;
                else
                    r->m_State = wScheduleV2Item_State_Calculating;
                return;
            }
        }
        (void)DateTime_AddDays(&D, 1);
        // After a range that ended during the day, D carries a time such as 12:00. Without the
        // reset the next day would begin at noon too and its morning windows would be missed.
        Midnight(&D);
    }
    SetEnded(r);
}

}  // namespace

void wScheduleV2Item_Process(wScheduleV2Item* item, uint64_t t, wScheduleV2Item_ProcessResult* result,
                             int includeExcluded) {
    // The result is filled before the repeat type is looked at. An item whose repeat could not be
    // read therefore yields epoch 0 times and the calculating state. The includeExcluded mode
    // affects week items only.
    std::memset(result, 0, sizeof(*result));
    SetEpoch(&result->m_Start, 0);
    SetEpoch(&result->m_End, 0);
    ClearExclusion(result);
    result->m_State = wScheduleV2Item_State_Calculating;
    if (item->m_RepeatType == wScheduleV2Item_RepeatType_Once && item->m_Once) {
        ProcessOnce(item, t, result);
    } else if (item->m_RepeatType == wScheduleV2Item_RepeatType_Week && item->m_Week) {
        ProcessWeek(item, t, result, includeExcluded);
    }
}

void wScheduleV2Item_Work(wScheduleV2Item* item, uint64_t nowS, uint64_t nowMS) {
    // nowMS only paces the work to once per 1000 ms, and 0 in m_NextWork means run at once. The
    // calendar itself is compared with nowS, in epoch seconds.
    if (item->m_NextWork != 0 && nowMS < item->m_NextWork) return;
    item->m_NextWork = nowMS + 1000;
    const int before = item->m_State;
    if (item->m_State == wScheduleV2Item_State_Unactive || item->m_State == wScheduleV2Item_State_Active) {
        // While the cached period has not ended, comparing two times is enough. Once it is over,
        // the state becomes calculating and the block below searches the next period in the same
        // call.
        if (nowS < U(item->m_End))
            item->m_State = nowS < U(item->m_Start) ? wScheduleV2Item_State_Unactive : wScheduleV2Item_State_Active;
        else
            item->m_State = wScheduleV2Item_State_Calculating;
    }
    if (item->m_State == wScheduleV2Item_State_Calculating) {
        wScheduleV2Item_ProcessResult r;
        wScheduleV2Item_Process(item, nowS, &r, 0);
        // The times are kept even when the state is unchanged, since the cheap comparison of the
        // next calls depends on them.
        item->m_Start = r.m_Start;
        item->m_End = r.m_End;
        item->m_State = r.m_State;
    }
    const int after = item->m_State;
    if (before == after) return;
    // Only the states before and after the whole call are compared; the calculating step in
    // between is not seen. Windows 08:00-10:00 and 10:00-12:00 thus pass at 10:00 from active to
    // active without an event. Going from calculating to active or inactive is not reported
    // either.
    if (before == wScheduleV2Item_State_Unactive && after == wScheduleV2Item_State_Active)
        (void)wScheduleV2Item_SetEvent(item, wScheduleV2Item_Event_Activated);
    else if (before == wScheduleV2Item_State_Active && after == wScheduleV2Item_State_Unactive)
        (void)wScheduleV2Item_SetEvent(item, wScheduleV2Item_Event_Unactivated);
    else if (after == wScheduleV2Item_State_Ended)
        (void)wScheduleV2Item_SetEvent(item, wScheduleV2Item_Event_Ended);
}

// ---- listing ----

int wScheduleV2Item_GetEvents(wScheduleV2Item* item, const char* startText, const char* endText, int pageSize,
                              int page, wString* text, int includeExcluded) {
    // Appends the occurrences as objects separated by commas, without the surrounding brackets,
    // which are left to the caller. Returns 0, also for an empty list, -1 for unusable dates and
    // -2 for an item without a readable repeat. Pages count from 0, and a page size of 0 or less
    // turns paging off.
    printf("wScheduleV2Item_GetEvents(%s > %s)\r\n", startText ? startText : "", endText ? endText : "");
    DateTime start, end;
    if (!startText || !endText || DateTime_Parse(&start, startText) != 0 || DateTime_Parse(&end, endText) != 0)
        return -1;
    const bool once = item->m_RepeatType == wScheduleV2Item_RepeatType_Once && item->m_Once;
    const bool week = item->m_RepeatType == wScheduleV2Item_RepeatType_Week && item->m_Week;
    if (!once && !week) return -2;
    if (week) {
        // Limits the search to the life of the item. Once items need no such step, as ProcessOnce
        // derives its limits from the same dates.
        if (U(start) < U(item->m_StartDate)) start = item->m_StartDate;
        if (item->m_EndDate.m_Epoch != 0 && U(end) > U(item->m_EndDate)) end = item->m_EndDate;
    }
    printf("GetEvent: %s > %s\r\n", start.m_LocalText, end.m_LocalText);
    uint64_t cursor = U(start);
    int pageIndex = 0, count = 0, calls = 0;
    bool firstOut = true;
    wScheduleV2Item_ProcessResult r;
    int lastState = wScheduleV2Item_State_Calculating;
    while (true) {
        if (cursor >= U(end) || lastState == wScheduleV2Item_State_Ended) break;
        if (pageSize > 0 && pageIndex > page) break;
        // Bounds the work for a very long span; the list then ends with what has been collected so
        // far.
        if (calls++ >= wScheduleV2Item_MaxSteps) break;
        wScheduleV2Item_Process(item, cursor, &r, includeExcluded);
        lastState = r.m_State;
        if (r.m_State == wScheduleV2Item_State_Unactive || r.m_State == wScheduleV2Item_State_Active) {
            // Only the start is held against the end of the span. An occurrence that begins inside
            // and runs beyond it is listed with its full times, and so is one already running when
            // the span begins.
            if (U(r.m_Start) >= U(end)) break;
            if (pageSize <= 0 || pageIndex == page) {
                if (!firstOut) wString_Put(text, ",");
                firstOut = false;
                // The label is used only if the exclusion belongs to this very occurrence, which
                // is recognised by the equal start.
                if (r.m_ExcludeStart.m_Epoch != 0 && U(r.m_ExcludeStart) == U(r.m_Start)) {
                    if (r.m_ExcludeMove.m_Epoch != 0 && r.m_ExcludeEnd.m_Epoch != 0)
                        wString_sprintf(text, "{\"start\":\"%s\",\"end\":\"%s\",\"moved\":{\"start\":\"%s\",\"end\":\"%s\"}}",
                                        r.m_Start.m_LocalText, r.m_End.m_LocalText, r.m_ExcludeMove.m_LocalText,
                                        r.m_ExcludeEnd.m_LocalText);
                    else
                        wString_sprintf(text, "{\"start\":\"%s\",\"end\":\"%s\",\"excluded\":true}", r.m_Start.m_LocalText,
                                        r.m_End.m_LocalText);
                } else {
                    wString_sprintf(text, "{\"start\":\"%s\",\"end\":\"%s\"}", r.m_Start.m_LocalText,
                                    r.m_End.m_LocalText);
                }
            }
            // Occurrences on earlier pages are counted without being written. With a page size of
            // 10 and page 1, the first 10 raise pageIndex to 1, the next 10 are written, and the
            // twentieth raises it to 2, which stops the loop.
            if (pageSize > 0 && ++count % pageSize == 0) ++pageIndex;
        } else if (r.m_State == wScheduleV2Item_State_Ended) {
            printf("currentProcess.m_State == wScheduleV2Item_State_Ended\r\n");
            break;
        }
        if (r.m_End.m_Epoch == 0) {
            printf("currentProcess.m_End.epoch == 0!\r\n");
            break;
        }
        if (U(r.m_End) <= cursor) break;  // no progress: the calendar would repeat itself
        // Ends are exclusive, so searching again from the end itself does not return the same
        // occurrence and does find one that begins right there.
        cursor = U(r.m_End);
    }
    return 0;
}

// ---- events ----

void wScheduleV2Item_BroadcastEvent(wScheduleV2Item* item, int event) {
    wScheduleV2* schedule = item->m_Schedule;
    // Without a relay channel there is nobody to send to, so the event is quietly left out here;
    // SetEvent still passes it to the schedule.
    if (!schedule || !schedule->m_Registry || !schedule->m_Registry->m_Channel) return;
    if (event < 0 || event > 6) event = 0;
    wString text;
    if (wString_Initialize(&text, 256) != 0) return;
    wString_sprintf(&text, "{\"schedule\":\"%s\",\"uuid\":\"%s\",\"event\":\"%s\"", schedule->m_UUID.text,
                    item->m_UUID.text, wScheduleV2Item_EventStr[event]);
    // Only a new or edited item is sent with its full content; for the other events the two ids
    // are enough to identify it.
    if (event == wScheduleV2Item_Event_Added || event == wScheduleV2Item_Event_Edited) {
        wString_Put(&text, ",\"data\":");
        wScheduleV2Item_Write(item, &text);
    }
    wString_Put(&text, "}");
    printf("%s\r\n", text.text);
    wNetworkChannel* ch = schedule->m_Registry->m_Channel;
    DoradozPacket p;
    // 9 is the length of the name "ItemEvent" and must follow any change to it. The payload length
    // leaves out the terminating zero.
    if (wNetworkChannel_CreatePacket(ch, &p, 4, 1, 0, "ItemEvent", 9, text.length) == 0) {
        DoradozLayer_AddBuffer(&p, reinterpret_cast<const uint8_t*>(text.text), 0, text.length);
        (void)wNetworkChannel_SendPacket(ch, &p, nullptr, 5, nullptr);
    }
    wString_Dispose(&text);
}

int wScheduleV2Item_SetEvent(wScheduleV2Item* item, int event) {
    // The broadcast gives no result, so the return value reflects only the schedule's own handling
    // of the event. An item without a schedule returns 0.
    wScheduleV2Item_BroadcastEvent(item, event);
    if (!item->m_Schedule) return 0;
    return wScheduleV2_WriteEvent(item->m_Schedule, item, event);
}
