// The Solar block: today's and the next sunrise and sunset at a place, the seconds to each, and
// night and day flags, from the sun module (logic/solar.h). It works on pulse passes only.
//
// The moment is the "Time" input when wired, else the wall clock; the wired place and offset
// inputs replace their constants on every working pass. "Next" and "TimeTo" outputs are
// measured against the wall clock even when "Time" is wired. A day without a sunset (or
// sunrise) shows -1 on the three outputs of that event. Once the day's sunset has passed, the
// day moves on, so that "TodaysSunrise" is then the next day's sunrise.
//
// A moment or a place that is not a finite number (a faulty input) has no events: the six event
// outputs show -1 and both flags are off, rather than a date computed from a clamped clock.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/Clock.h"
#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"
#include "logic/solar.h"

struct Logics_Solar {
    LogicsBlock* block;
    LogicsInput Time;
    LogicsInput Latitude;
    LogicsInput Longitude;
    LogicsInput IsNightOffset;
    LogicsInput IsDayOffset;
    double SystemTime;
    double TodaysSunset;
    double NextSunset;
    double TimeToNextSunset;
    double TodaysSunrise;
    double NextSunrise;
    double TimeToNextSunrise;
    uint8_t IsNight;
    uint8_t IsDay;
    double latitude;  // constants, replaced by their wired inputs
    double longitude;
    double isNightOffset;
    double isDayOffset;
};

int Logics_Solar_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 5> kInputs = {{
    {LogicsPort_DEC, "Time", offsetof(Logics_Solar, Time)},
    {LogicsPort_DEC, "Latitude", offsetof(Logics_Solar, Latitude)},
    {LogicsPort_DEC, "Longitude", offsetof(Logics_Solar, Longitude)},
    {LogicsPort_DEC, "IsNightOffset", offsetof(Logics_Solar, IsNightOffset)},
    {LogicsPort_DEC, "IsDayOffset", offsetof(Logics_Solar, IsDayOffset)},
}};
constexpr std::array<LogicsPort, 9> kOutputs = {{
    {LogicsPort_DEC, "SystemTime", offsetof(Logics_Solar, SystemTime)},
    {LogicsPort_DEC, "TodaysSunset", offsetof(Logics_Solar, TodaysSunset)},
    {LogicsPort_DEC, "NextSunset", offsetof(Logics_Solar, NextSunset)},
    {LogicsPort_DEC, "TimeToNextSunset", offsetof(Logics_Solar, TimeToNextSunset)},
    {LogicsPort_DEC, "TodaysSunrise", offsetof(Logics_Solar, TodaysSunrise)},
    {LogicsPort_DEC, "NextSunrise", offsetof(Logics_Solar, NextSunrise)},
    {LogicsPort_DEC, "TimeToNextSunrise", offsetof(Logics_Solar, TimeToNextSunrise)},
    {LogicsPort_BOOL, "IsNight", offsetof(Logics_Solar, IsNight)},
    {LogicsPort_BOOL, "IsDay", offsetof(Logics_Solar, IsDay)},
}};

// A UTC day: its date and its midnight.
struct Day {
    long year;
    int month;
    int day;
    double start;
};

Day DayOf(double moment) {
    Day d{};
    Clock_PrintDate(moment, &d.year, &d.month, &d.day, nullptr, nullptr, nullptr);
    d.start = static_cast<double>(AbsTime(d.year, d.month, d.day, 0, 0));
    return d;
}

// One event (sunrise or sunset) for the day `day` (moved to the next day when the event has
// passed by the wall clock `a`): today's moment, the next moment and the seconds to it.
void Event(Day& day, double a, int rise, double latitude, double longitude, double& today, double& next,
           double& timeTo) {
    int h = 0, m = 0, s = 0;
    if (sunTime(day.year, day.month, day.day, latitude, longitude, rise, &h, &m, &s) != 0) {
        today = next = timeTo = -1.0;
        return;
    }
    today = day.start + (h * 3600 + m * 60 + s);
    if (today >= a) {
        next = today;
        timeTo = today - a;
        return;
    }
    day = DayOf(day.start + 86400.0);
    if (sunTime(day.year, day.month, day.day, latitude, longitude, rise, &h, &m, &s) != 0) return;
    next = day.start + (h * 3600 + m * 60 + s);
    timeTo = next - a;
}

}  // namespace

int Logics_Solar_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_Solar_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_Solar_Work(void* instance, double /*now*/, int32_t /*pulse*/) {
    auto* s = static_cast<Logics_Solar*>(instance);
    const double a = static_cast<double>(::SystemTime());
    s->SystemTime = a;
    const double t = LogicsInput_Dec(s->Time, a);
    s->latitude = LogicsInput_Dec(s->Latitude, s->latitude);
    s->longitude = LogicsInput_Dec(s->Longitude, s->longitude);
    s->isNightOffset = LogicsInput_Dec(s->IsNightOffset, s->isNightOffset);
    s->isDayOffset = LogicsInput_Dec(s->IsDayOffset, s->isDayOffset);

    if (!std::isfinite(t) || !std::isfinite(s->latitude) || !std::isfinite(s->longitude)) {
        s->TodaysSunset = s->NextSunset = s->TimeToNextSunset = -1.0;
        s->TodaysSunrise = s->NextSunrise = s->TimeToNextSunrise = -1.0;
        s->IsNight = s->IsDay = 0;
        return;
    }
    const double night = t + s->isNightOffset;
    const double dayMoment = t + s->isDayOffset;
    s->IsNight = std::isfinite(night) && isNightPeriod(night, s->latitude, s->longitude) == 1 ? 1 : 0;
    s->IsDay = std::isfinite(dayMoment) && isNightPeriod(dayMoment, s->latitude, s->longitude) == 0 ? 1 : 0;

    Day day = DayOf(t);
    Event(day, a, 0, s->latitude, s->longitude, s->TodaysSunset, s->NextSunset, s->TimeToNextSunset);
    Event(day, a, 1, s->latitude, s->longitude, s->TodaysSunrise, s->NextSunrise, s->TimeToNextSunrise);
}

void Logics_Solar_Dispose(void* instance) { WAllocator_Free(instance); }

int Logics_Solar_Initialize(LogicsBlock* base, void** instance) {
    auto* s = static_cast<Logics_Solar*>(WAllocator_Calloc(1, sizeof(Logics_Solar)));
    if (!s) return -1;
    s->block = base;
    base->GetOutputPtr = Logics_Solar_GetOutputPtr;
    base->GetInputPtr = Logics_Solar_GetInputPtr;
    base->Work = Logics_Solar_Work;
    base->Dispose = Logics_Solar_Dispose;
    LogicsBlock_GetConstant_WLDEC(base, "Latitude", &s->latitude);
    LogicsBlock_GetConstant_WLDEC(base, "Longitude", &s->longitude);
    LogicsBlock_GetConstant_WLDEC(base, "IsNightOffset", &s->isNightOffset);
    LogicsBlock_GetConstant_WLDEC(base, "IsDayOffset", &s->isDayOffset);
    *instance = s;
    return 0;
}
