// The TimeToString block: a time as text by a C strftime format, on pulses. "Time" is seconds
// since the epoch (the fraction dropped); unwired, the current wall-clock time is taken. The
// format (constant "Format", "" by default) and the UTC flag (constant "UTC", off: local time)
// latch from their inputs: a wired "Format" replaces the format whenever its text differs, a
// wired "UTC" sets the flag on every pass. A result longer than 1023 characters, or a time the
// calendar cannot hold, gives "".
//
// The time is taken as a 64-bit number of seconds, so times after January 2038 are shown as
// they are rather than stopping at the end of a 32-bit count.
#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/util/Saturate.h"
#include "core/util/wString.h"
#include "logic/LogicsBlock.h"

struct Logics_TimeToString {
    LogicsBlock* block;
    LogicsInput Time;
    LogicsInput Format;
    LogicsInput UTC;
    wString String;
    wString format;  // the latched format
    uint8_t utc;     // the latched UTC flag: 1 formats UTC, anything else local time
};

int Logics_TimeToString_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 3> kInputs = {{
    {LogicsPort_DEC, "Time", offsetof(Logics_TimeToString, Time)},
    {LogicsPort_STRING, "Format", offsetof(Logics_TimeToString, Format)},
    {LogicsPort_BOOL, "UTC", offsetof(Logics_TimeToString, UTC)},
}};
constexpr std::array<LogicsPort, 1> kOutputs = {{
    {LogicsPort_STRING, "String", offsetof(Logics_TimeToString, String)},
}};

constexpr size_t kMaxText = 1023;

}  // namespace

int Logics_TimeToString_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_TimeToString_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_TimeToString_Work(void* instance, double /*now*/, int32_t /*pulse*/) {
    auto* b = static_cast<Logics_TimeToString*>(instance);
    const int64_t seconds = LogicsInput_IsWired(b->Time) ? Saturate_ToInt64(LogicsInput_Dec(b->Time, 0.0))
                                                         : static_cast<int64_t>(SystemTimeMS() / 1000);
    if (LogicsInput_IsWired(b->Format)) {
        const char* format = LogicsInput_Text(b->Format, "");
        if (wString_Compare(&b->format, format) != 0) wString_Set(&b->format, format);
    }
    if (LogicsInput_IsWired(b->UTC)) b->utc = LogicsInput_Byte(b->UTC, 0);

    char text[kMaxText + 1];
    text[0] = '\0';
    const time_t t = static_cast<time_t>(seconds);
    struct tm parts {};
    const bool broken = b->utc == 1 ? gmtime_r(&t, &parts) != nullptr : localtime_r(&t, &parts) != nullptr;
    // strftime answers 0, with the buffer's content undefined, when the text does not fit.
    if (broken && b->format.text && std::strftime(text, sizeof(text), b->format.text, &parts) == 0) text[0] = '\0';
    if (wString_Compare(&b->String, text) != 0) wString_Set(&b->String, text);
}

void Logics_TimeToString_Dispose(void* instance) {
    auto* b = static_cast<Logics_TimeToString*>(instance);
    wString_Dispose(&b->String);
    wString_Dispose(&b->format);
    WAllocator_Free(b);
}

int Logics_TimeToString_Initialize(LogicsBlock* base, void** instance) {
    auto* b = static_cast<Logics_TimeToString*>(WAllocator_Calloc(1, sizeof(Logics_TimeToString)));
    if (!b) return -1;
    b->block = base;
    const char* format = "";
    LogicsBlock_GetConstant_STRING(base, "Format", &format);
    b->utc = 0;
    LogicsBlock_GetConstant_BOOL(base, "UTC", &b->utc);
    if (wString_Initialize(&b->String, 32) != 0 || wString_Initialize(&b->format, 16) != 0 ||
        wString_Set(&b->format, format) != 0) {
        Logics_TimeToString_Dispose(b);
        return -1;
    }
    base->GetOutputPtr = Logics_TimeToString_GetOutputPtr;
    base->GetInputPtr = Logics_TimeToString_GetInputPtr;
    base->Work = Logics_TimeToString_Work;
    base->Dispose = Logics_TimeToString_Dispose;
    *instance = b;
    return 0;
}
