// The cheapest hours of today and tomorrow as a switching output: of each day's 24 hourly prices
// the "Hours" cheapest are selected, "Output" is on in a selected hour, and the next switching
// times follow from the reference time ("Time", else now). The maps show each day's hours in
// order: "1" selected, "0" not, "?" no price; 24 "!" when the store could not be read (the last
// selection then stays in force) and 24 "?" without the spot-price service, when "Error" is set
// and every other output is cleared.
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/DateTime.h"
#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/util/Saturate.h"
#include "core/util/wString.h"
#include "logic/LogicsBlock.h"
#include "logic/blocks/Logics_SpotpriceBlock.h"
#include "services/spotprice/Spotprice.h"

// Turns a day's hourly prices into an on/off plan and looks up the next switch in it. Work settles
// the hour count and the reference time, has Day refresh today and then tomorrow, and last runs
// GetNext over both arrays, once for a selected hour and once for an unselected one. The two
// arrays live in the instance and serve as a cache between runs, so a day with all its prices is
// marked again without asking the store. They must be in time order whenever SortSetOutput is not
// running, since the cache check, the maps and GetNext rely on it.
inline constexpr uint32_t Logics_SpotpriceSelector_Hours = 24;

struct Logics_SpotpriceSelector {
    LogicsBlock* block;
    LogicsInput HoursIn;
    LogicsInput TimeIn;
    uint8_t Output;
    // Seconds since 1970 at which the found hour starts; while that hour is already running this
    // lies in the past and TimeToNextOn is 0. NextOff works the same way.
    double NextOn;
    double NextOff;
    double TimeToNextOn;
    double TimeToNextOff;
    wString MapToday;
    wString MapTomorrow;
    uint8_t Error;
    // The count in use: the constant at first, then the last value read from HoursIn, held within
    // 0 to 24.
    double Hours;
    uint8_t DefaultState;
    SpotpriceServer_HourlyEntry today[Logics_SpotpriceSelector_Hours];
    SpotpriceServer_HourlyEntry tomorrow[Logics_SpotpriceSelector_Hours];
    Spotprice** service;  // the address of the global instance pointer
};

int Logics_SpotpriceSelector_Initialize(LogicsBlock* base, void** instance);
void Logics_SpotpriceSelector_ClearOutputs(Logics_SpotpriceSelector* b);
int Logics_SpotpriceSelector_GetOutput(Spotprice* service, const DateTimeMS* day, SpotpriceServer_HourlyEntry* entries);
void Logics_SpotpriceSelector_SortSetOutput(uint32_t count, SpotpriceServer_HourlyEntry* entries);
const SpotpriceServer_HourlyEntry* Logics_SpotpriceSelector_GetNext(const Logics_SpotpriceSelector* b, uint64_t t,
                                                                    bool selected);

namespace {

// The port "Hours" leads to HoursIn, not to the working value Hours.
constexpr std::array<LogicsPort, 2> kInputs = {{
    {LogicsPort_DEC, "Hours", offsetof(Logics_SpotpriceSelector, HoursIn)},
    {LogicsPort_DEC, "Time", offsetof(Logics_SpotpriceSelector, TimeIn)},
}};
constexpr std::array<LogicsPort, 8> kOutputs = {{
    {LogicsPort_BOOL, "Output", offsetof(Logics_SpotpriceSelector, Output)},
    {LogicsPort_DEC, "NextOn", offsetof(Logics_SpotpriceSelector, NextOn)},
    {LogicsPort_DEC, "NextOff", offsetof(Logics_SpotpriceSelector, NextOff)},
    {LogicsPort_DEC, "TimeToNextOn", offsetof(Logics_SpotpriceSelector, TimeToNextOn)},
    {LogicsPort_DEC, "TimeToNextOff", offsetof(Logics_SpotpriceSelector, TimeToNextOff)},
    {LogicsPort_STRING, "MapToday", offsetof(Logics_SpotpriceSelector, MapToday)},
    {LogicsPort_STRING, "MapTomorrow", offsetof(Logics_SpotpriceSelector, MapTomorrow)},
    {LogicsPort_BOOL, "Error", offsetof(Logics_SpotpriceSelector, Error)},
}};

constexpr uint64_t kHourMS = 3600000;
constexpr char kNoService[] = "????????????????????????";
constexpr char kStoreFailed[] = "!!!!!!!!!!!!!!!!!!!!!!!!";
// sizeof counts the terminator, so 24 characters give 25; both texts must be as long as a map.
static_assert(sizeof kNoService == Logics_SpotpriceSelector_Hours + 1 && sizeof kStoreFailed == sizeof kNoService);

bool Priced(const SpotpriceServer_HourlyEntry& e) { return (e.flags & SpotpriceServer_Flag_Found) != 0; }
bool Selected(const SpotpriceServer_HourlyEntry& e) { return (e.flags & SpotpriceServer_Flag_Selected) != 0; }

// Comparing first avoids rewriting a text that has not changed. A failed set is ignored, as the
// next run compares again and retries.
void SetText(wString* s, const char* text) {
    if (wString_Compare(s, text) != 0) (void)wString_Set(s, text);
}

// 00:00 local of the day holding ms, plus days.
int LocalDay(uint64_t ms, int days, DateTimeMS* out) {
    // The day is moved before the clock is set to midnight, so the result is the midnight of the
    // target day.
    if (DateTimeMS_SetEpoch(out, ms) != 0) return -1;
    if (days != 0 && DateTimeMS_AddDays(out, days) != 0) return -1;
    return DateTimeMS_SetTM(out, 0, 0, 0, -1, -1, -1, 0) == 0 ? 0 : -1;
}

// Fills, marks and shows one day.
void Day(Logics_SpotpriceSelector* b, Spotprice* s, uint64_t t, int days, SpotpriceServer_HourlyEntry* entries,
         wString* map) {
    DateTimeMS day;
    // On failure the marking below is skipped too, so a new hour count has no effect on this day
    // until its prices can be read.
    if (LocalDay(t, days, &day) != 0 || Logics_SpotpriceSelector_GetOutput(s, &day, entries) < 0) {
        SetText(map, kStoreFailed);
        return;
    }
    // Runs even when the prices came from the cache, so a changed hour count counts at once. The
    // cast drops the fraction: 2.9 hours select 2.
    Logics_SpotpriceSelector_SortSetOutput(static_cast<uint32_t>(b->Hours), entries);
    char text[Logics_SpotpriceSelector_Hours + 1];
    for (uint32_t i = 0; i < Logics_SpotpriceSelector_Hours; ++i)
        text[i] = !Priced(entries[i]) ? '?' : Selected(entries[i]) ? '1' : '0';
    text[Logics_SpotpriceSelector_Hours] = '\0';
    SetText(map, text);
}

}  // namespace

// Leaves the cached days alone, so they can be used again once the service is there. Output goes
// to 0 here, not to DefaultState.
void Logics_SpotpriceSelector_ClearOutputs(Logics_SpotpriceSelector* b) {
    b->Output = 0;
    b->NextOn = 0;
    b->NextOff = 0;
    b->TimeToNextOn = 0;
    b->TimeToNextOff = 0;
    SetText(&b->MapToday, kNoService);
    SetText(&b->MapTomorrow, kNoService);
}

// A day's entries are asked of the store again unless they are that day's and every hour of it
// has its price already (prices, once published, do not change).
int Logics_SpotpriceSelector_GetOutput(Spotprice* service, const DateTimeMS* day, SpotpriceServer_HourlyEntry* entries) {
    // A new instance is zeroed and after midnight the array still holds the previous day; in both
    // cases the start differs from the wanted day and the store is asked. Answers 1 for cached, 0
    // for freshly read, -1 for failed.
    bool complete = entries[0].time.m_Epoch == day->m_Epoch;
    for (uint32_t i = 0; complete && i < Logics_SpotpriceSelector_Hours; ++i) complete = Priced(entries[i]);
    if (complete) return 1;
    return SpotpriceServer_Getvalues(service, day, entries, Logics_SpotpriceSelector_Hours) == 0 ? 0 : -1;
}

// Sorts by price, marks the first `count` priced entries and sorts back into time order. With a
// count of 2 and prices 5, 1 and 3, the hours at 1 and 3 are marked and the one at 5 is cleared; a
// count of 0 clears all marks.
void Logics_SpotpriceSelector_SortSetOutput(uint32_t count, SpotpriceServer_HourlyEntry* entries) {
    SpotpriceServer_Sortvalues(entries, Logics_SpotpriceSelector_Hours, 0, 0);
    uint32_t marked = 0;
    for (uint32_t i = 0; i < Logics_SpotpriceSelector_Hours; ++i) {
        SpotpriceServer_HourlyEntry& e = entries[i];
        if (marked >= count) {
            // Marks survive from the previous run in cached entries, so those beyond the count
            // must be taken away.
            e.flags &= static_cast<uint8_t>(~SpotpriceServer_Flag_Selected);
        } else if (Priced(e)) {
            e.flags |= SpotpriceServer_Flag_Selected;
            ++marked;
        }
    }
    SpotpriceServer_Sortvalues(entries, Logics_SpotpriceSelector_Hours, 1, 0);
}

// The first hour from the one holding t (wall-clock ms) through the end of tomorrow whose mark is
// `selected`; null when there is none. An hour without a price is never selected.
const SpotpriceServer_HourlyEntry* Logics_SpotpriceSelector_GetNext(const Logics_SpotpriceSelector* b, uint64_t t,
                                                                    bool selected) {
    for (const auto* day : {b->today, b->tomorrow}) {
        for (uint32_t i = 0; i < Logics_SpotpriceSelector_Hours; ++i) {
            const SpotpriceServer_HourlyEntry& e = day[i];
            // An hour ends where the next begins: at 11:00 sharp the 10:00 hour is skipped, one
            // millisecond earlier it still counts.
            if (e.time.m_Epoch + kHourMS <= t) continue;
            // The price test is needed because SortSetOutput may pass over an unpriced entry
            // without clearing an old mark.
            if ((Priced(e) && Selected(e)) == selected) return &e;
        }
    }
    return nullptr;
}

int Logics_SpotpriceSelector_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_SpotpriceSelector_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_SpotpriceSelector_Work(void* instance, double /*now*/, int32_t /*pulse*/) {
    auto* b = static_cast<Logics_SpotpriceSelector*>(instance);
    Spotprice* s = b->service ? *b->service : nullptr;
    if (!s) {
        Logics_SpotpriceSelector_ClearOutputs(b);
        b->Error = 1;
        return;
    }
    b->Error = 0;
    // Stays in force only if neither lookup below finds an hour, as when no prices were ever read.
    b->Output = b->DefaultState;
    if (LogicsInput_IsWired(b->HoursIn)) b->Hours = LogicsInput_Dec(b->HoursIn, b->Hours);
    // The negated test also catches negative values. With the upper limit it keeps the cast to
    // uint32_t in Day within range.
    if (!(b->Hours >= 0.0)) b->Hours = 0.0;  // a NaN selects nothing
    if (b->Hours > 24.0) b->Hours = 24.0;
    // The days follow this time, so a wired "Time" on another date moves both maps to that date.
    const uint64_t t = LogicsInput_IsWired(b->TimeIn) ? Saturate_ToUInt64(LogicsInput_Dec(b->TimeIn, 0) * 1000.0)
                                                      : SystemTimeMS();
    Day(b, s, t, 0, b->today, &b->MapToday);
    Day(b, s, t, 1, b->tomorrow, &b->MapTomorrow);

    b->NextOn = b->NextOff = b->TimeToNextOn = b->TimeToNextOff = 0;
    const double tSeconds = static_cast<double>(t) / 1000.0;
    // At 10:30 with 13:00 as the next selected hour, NextOn is 13:00, TimeToNextOn 9000 and Output
    // 0; the second lookup then finds the running 10:00 hour, so NextOff is 10:00 and
    // TimeToNextOff 0.
    if (const SpotpriceServer_HourlyEntry* on = Logics_SpotpriceSelector_GetNext(b, t, true)) {
        b->NextOn = static_cast<double>(on->time.m_Epoch) / 1000.0;
        if (on->time.m_Epoch > t) {
            b->Output = 0;
            b->TimeToNextOn = b->NextOn - tSeconds;
        } else {
            b->Output = 1;
        }
    }
    // Agrees with the first lookup whenever the arrays hold the hour of t. With all remaining
    // hours selected nothing is found, and NextOff stays 0 while Output stays 1.
    if (const SpotpriceServer_HourlyEntry* off = Logics_SpotpriceSelector_GetNext(b, t, false)) {
        b->NextOff = static_cast<double>(off->time.m_Epoch) / 1000.0;
        if (off->time.m_Epoch > t) {
            b->Output = 1;
            b->TimeToNextOff = b->NextOff - tSeconds;
        } else {
            b->Output = 0;
        }
    }
}

// Also called by Initialize after a failed text set-up, when a map may still be a zeroed record.
// The service is not owned and is left alone.
void Logics_SpotpriceSelector_Dispose(void* instance) {
    auto* b = static_cast<Logics_SpotpriceSelector*>(instance);
    if (!b) return;
    wString_Dispose(&b->MapToday);
    wString_Dispose(&b->MapTomorrow);
    WAllocator_Free(b);
}

int Logics_SpotpriceSelector_Initialize(LogicsBlock* base, void** instance) {
    auto* b = Logics_SpotpriceBlock_New<Logics_SpotpriceSelector>();
    if (!b) return -1;
    if (wString_Initialize(&b->MapToday, Logics_SpotpriceSelector_Hours + 1) != 0 ||
        wString_Initialize(&b->MapTomorrow, Logics_SpotpriceSelector_Hours + 1) != 0) {
        Logics_SpotpriceSelector_Dispose(b);
        return -1;
    }
    b->block = base;
    base->GetOutputPtr = Logics_SpotpriceSelector_GetOutputPtr;
    base->GetInputPtr = Logics_SpotpriceSelector_GetInputPtr;
    base->Work = Logics_SpotpriceSelector_Work;
    base->Dispose = Logics_SpotpriceSelector_Dispose;
    // Set before the lookups, whose results are ignored; DefaultState starts at 0 from the cleared
    // allocation.
    b->Hours = 5.0;
    (void)LogicsBlock_GetConstant_WLDEC(base, "Hours", &b->Hours);
    (void)LogicsBlock_GetConstant_BOOL(base, "DefaultState", &b->DefaultState);
    *instance = b;
    return 0;
}
