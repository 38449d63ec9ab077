// One spot-price figure as a number: the current price, a statistic of today, of the hours
// ahead or of the month, or one of a span given by StartTime and EndTime (UTC seconds), with the
// hour of a minimum or maximum and the seconds until it. Without the spot-price service every
// output is 0 and "Error" is set.
//
// The figure in use is remembered as a place in the service (or in the block's own span record)
// and read on every run; it is looked up afresh from the global instance each time, so a service
// made or replaced later is never read through an old address.
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/DateTime.h"
#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/util/Saturate.h"
#include "logic/LogicsBlock.h"
#include "logic/blocks/Logics_SpotpriceBlock.h"
#include "services/spotprice/Spotprice.h"

namespace {

// Where the price (and with min and max, the time) is read.
enum class Source : uint8_t { None, Current, Ahead, Today, Month, Span, SpanPrice };
enum class Kind : uint8_t { Minimum, Midpoint, Mean, Maximum };

}  // namespace

struct Logics_Spotprice {
    LogicsBlock* block;
    LogicsInput TypeIn;
    LogicsInput StartTime;
    LogicsInput EndTime;
    double Price;
    double Time;
    double TimeToPrice;
    uint8_t Error;
    uint32_t TypeConstant;
    uint32_t mode;
    DateTimeMS lastStart;
    DateTimeMS lastEnd;
    SpotpriceServer_SpanStats stats;
    float spanPrice;  // the start hour's price of a span in mode 0
    Source source;
    Kind kind;
    Spotprice** service;  // the address of the global instance pointer
};

int Logics_Spotprice_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 3> kInputs = {{
    {LogicsPort_DEC, "Type", offsetof(Logics_Spotprice, TypeIn)},
    {LogicsPort_DEC, "StartTime", offsetof(Logics_Spotprice, StartTime)},
    {LogicsPort_DEC, "EndTime", offsetof(Logics_Spotprice, EndTime)},
}};
constexpr std::array<LogicsPort, 4> kOutputs = {{
    {LogicsPort_DEC, "Price", offsetof(Logics_Spotprice, Price)},
    {LogicsPort_DEC, "Time", offsetof(Logics_Spotprice, Time)},
    {LogicsPort_DEC, "TimeToPrice", offsetof(Logics_Spotprice, TimeToPrice)},
    {LogicsPort_BOOL, "Error", offsetof(Logics_Spotprice, Error)},
}};

constexpr uint32_t kMaxMode = 16;

const SpotpriceServer_SpanStats* Stats(const Logics_Spotprice* b, const Spotprice* s) {
    switch (b->source) {
        case Source::Ahead: return &s->m_Ahead;
        case Source::Today: return &s->m_Today;
        case Source::Month: return &s->m_Month;
        case Source::Span: return &b->stats;
        default: return nullptr;
    }
}

// 1 with the price (and the time when the figure has one); 0 without a source.
int Read(const Logics_Spotprice* b, const Spotprice* s, float* price, const DateTimeMS** time) {
    *time = nullptr;
    if (b->source == Source::None) return 0;
    if (b->source == Source::Current) {
        *price = s->m_CurrentPrice;
        return 1;
    }
    if (b->source == Source::SpanPrice) {
        *price = b->spanPrice;
        return 1;
    }
    const SpotpriceServer_SpanStats* st = Stats(b, s);
    switch (b->kind) {
        case Kind::Minimum: *price = st->minimum; *time = &st->minimumTime; break;
        case Kind::Midpoint: *price = st->midpoint; break;
        case Kind::Mean: *price = st->mean; break;
        case Kind::Maximum: *price = st->maximum; *time = &st->maximumTime; break;
    }
    return 1;
}

uint64_t HourOf(double seconds) {
    DateTimeMS t;
    (void)DateTimeMS_SetEpoch(&t, Saturate_ToUInt64(seconds * 1000.0));
    (void)DateTimeMS_StartOfHour(&t);
    return t.m_Epoch;
}

}  // namespace

void Logics_Spotprice_ClearOutputs(Logics_Spotprice* b) {
    b->Price = 0;
    b->Time = 0;
    b->TimeToPrice = 0;
}

int Logics_Spotprice_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_Spotprice_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_Spotprice_Work(void* instance, double /*now*/, int32_t /*pulse*/) {
    auto* b = static_cast<Logics_Spotprice*>(instance);
    Spotprice* s = b->service ? *b->service : nullptr;
    if (!s) {
        (void)DateTimeMS_SetEpoch(&b->lastStart, 0);
        (void)DateTimeMS_SetEpoch(&b->lastEnd, 0);
        Logics_Spotprice_ClearOutputs(b);
        b->Error = 1;
        return;
    }
    b->Error = 0;
    uint32_t type = b->mode;
    if (LogicsInput_IsWired(b->TypeIn)) {
        const double v = LogicsInput_Dec(b->TypeIn, 0);
        type = v < 0 || v > kMaxMode ? 0 : Saturate_ToUInt32(v);
    }
    if (LogicsInput_IsWired(b->StartTime) && LogicsInput_IsWired(b->EndTime)) {
        const uint64_t start = HourOf(LogicsInput_Dec(b->StartTime, 0));
        const uint64_t end = HourOf(LogicsInput_Dec(b->EndTime, 0));
        if (start != b->lastStart.m_Epoch || end != b->lastEnd.m_Epoch || type != b->mode ||
            b->source == Source::None) {
            b->source = Source::None;
            b->mode = type;
            DateTimeMS from, to;
            (void)DateTimeMS_SetEpoch(&from, start);
            (void)DateTimeMS_SetEpoch(&to, end);
            if (SpotpriceServer_GetSpanStats(s, &from, &to, &b->stats) != 0) {
                b->Error = 1;
            } else {
                b->lastStart = from;
                b->lastEnd = to;
                if (type == 0) {
                    if (SpotpriceServer_GetValue(s, &from, &b->spanPrice) == 0) b->source = Source::SpanPrice;
                } else if (type <= 4) {
                    b->source = Source::Span;
                    b->kind = static_cast<Kind>(type - 1);
                }
            }
        }
    } else if (type != b->mode || b->source == Source::None) {
        b->source = Source::None;
        b->mode = type;
        if (type == 0) {
            b->source = Source::Current;
        } else if (type <= kMaxMode) {
            constexpr Source kGroups[] = {Source::Ahead, Source::Today, Source::Ahead, Source::Month};
            b->source = kGroups[(type - 1) / 4];
            b->kind = static_cast<Kind>((type - 1) % 4);
        }
    }
    float price = 0;
    const DateTimeMS* time = nullptr;
    if (Read(b, s, &price, &time)) {
        b->Price = price;
    } else {
        b->Price = 0;
        b->Error = 1;
    }
    if (time) {
        b->Time = static_cast<double>(time->m_Epoch) / 1000.0;
        b->TimeToPrice = b->Time - static_cast<double>(SystemTimeMS()) / 1000.0;
    } else {
        b->Time = 0;
        b->TimeToPrice = 0;
    }
}

void Logics_Spotprice_Dispose(void* instance) { WAllocator_Free(instance); }

int Logics_Spotprice_Initialize(LogicsBlock* base, void** instance) {
    auto* b = Logics_SpotpriceBlock_New<Logics_Spotprice>();
    if (!b) return -1;
    b->block = base;
    base->GetOutputPtr = Logics_Spotprice_GetOutputPtr;
    base->GetInputPtr = Logics_Spotprice_GetInputPtr;
    base->Work = Logics_Spotprice_Work;
    base->Dispose = Logics_Spotprice_Dispose;
    b->TypeConstant = 0;
    (void)LogicsBlock_GetConstant_ENUM(base, "Type", &b->TypeConstant);
    b->mode = b->TypeConstant;
    b->source = Source::None;
    Logics_Spotprice_ClearOutputs(b);
    *instance = b;
    return 0;
}
