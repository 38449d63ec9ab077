// MoldRisk: integrates a mould-risk figure over time and switches its status output (any BOOL
// output name) on above "TrigThreshold" and off below TrigThreshold - TrigHysteresis. The risk
// model itself answers 0, so only a negative threshold switches the status on.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"

// Adds risk multiplied by elapsed time and speed to a running total on each pass, and drives a
// latched status from that total. Initialize allocates the zeroed instance, loads constants over
// the defaults and hooks the other functions into the LogicsBlock. The port tables hold byte
// offsets into this struct, so ports refer directly to the fields that Work reads and writes. The
// first pass with both sensors wired only records the time; later ones integrate from it.
struct Logics_MoldRisk {
    LogicsBlock* block;
    LogicsInput Temperature;
    LogicsInput Humidity;
    LogicsInput SpeedIn;
    LogicsInput TrigThresholdIn;
    LogicsInput TrigHysteresisIn;
    LogicsInput TempThresholdIn;
    LogicsInput HumidThresholdIn;
    LogicsInput Reset;
    uint8_t Status;
    double Risk;
    double Cumulative;
    double speed;
    double trigThreshold;
    double trigHysteresis;
    double tempThreshold;
    double humidThreshold;
    double accumulated;
    // Zero while last holds no usable start time, so an idle or reset period is not integrated
    // afterwards.
    uint8_t started;
    double last;
};

int Logics_MoldRisk_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 8> kInputs = {{
    {LogicsPort_DEC, "Temperature", offsetof(Logics_MoldRisk, Temperature)},
    {LogicsPort_DEC, "Humidity", offsetof(Logics_MoldRisk, Humidity)},
    {LogicsPort_DEC, "Speed", offsetof(Logics_MoldRisk, SpeedIn)},
    {LogicsPort_DEC, "TrigThreshold", offsetof(Logics_MoldRisk, TrigThresholdIn)},
    {LogicsPort_DEC, "TrigHysteresis", offsetof(Logics_MoldRisk, TrigHysteresisIn)},
    {LogicsPort_DEC, "TempThreshold", offsetof(Logics_MoldRisk, TempThresholdIn)},
    {LogicsPort_DEC, "HumidThreshold", offsetof(Logics_MoldRisk, HumidThresholdIn)},
    {LogicsPort_BOOL, "Reset", offsetof(Logics_MoldRisk, Reset)},
}};
constexpr std::array<LogicsPort, 2> kOutputs = {{
    {LogicsPort_DEC, "Risk", offsetof(Logics_MoldRisk, Risk)},
    {LogicsPort_DEC, "Cumulative", offsetof(Logics_MoldRisk, Cumulative)},
}};

// An unwired input leaves the value in force untouched, so the loaded constant, or the last value
// taken, stays.
void Take(const LogicsInput& in, double* value) {
    if (LogicsInput_IsWired(in)) *value = LogicsInput_Dec(in, *value);
}

}  // namespace

double Logics_MoldRisk_CalculateRisk() { return 0; }

int Logics_MoldRisk_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    // Must come before the table lookup, since kOutputs lists no BOOL port. The name is not
    // examined here, and a null type falls through to the table.
    if (type && std::strcmp(type, LogicsPort_BOOL) == 0) {
        *out = &static_cast<Logics_MoldRisk*>(instance)->Status;
        return 1;
    }
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_MoldRisk_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_MoldRisk_Work(void* instance, double now, int32_t /*pulse*/) {
    auto* b = static_cast<Logics_MoldRisk*>(instance);
    if (!LogicsInput_IsWired(b->Temperature) || !LogicsInput_IsWired(b->Humidity) ||
        (LogicsInput_IsWired(b->Reset) && LogicsInput_IsOn(b->Reset, false))) {
        b->Status = 0;
        b->Risk = 0;
        b->Cumulative = 0;
        b->started = 0;
        return;
    }
    // Without this pass, last would still be 0 after allocation and the first interval would span
    // the whole of now.
    if (!b->started) {
        b->started = 1;
        b->last = now;
        return;
    }
    Take(b->SpeedIn, &b->speed);
    Take(b->TrigThresholdIn, &b->trigThreshold);
    Take(b->TrigHysteresisIn, &b->trigHysteresis);
    Take(b->TempThresholdIn, &b->tempThreshold);
    Take(b->HumidThresholdIn, &b->humidThreshold);
    b->Risk = 0;
    b->accumulated += (now - b->last) / 1000 * Logics_MoldRisk_CalculateRisk() * b->speed;
    // Both comparisons are strict, and between the limits the status holds. With threshold 10 and
    // hysteresis 2 it switches on above 10 and off below 8; at 9 it keeps its state.
    if (b->accumulated > b->trigThreshold && !b->Status) {
        b->Status = 1;
        printf("ALARM ON: %2.2lf\r\n", b->accumulated);
    } else if (b->accumulated < b->trigThreshold - b->trigHysteresis && b->Status) {
        b->Status = 0;
        printf("ALARM OFF: %2.2lf\r\n", b->accumulated);
    }
    // Moves on in each integrating pass, so intervals neither overlap nor leave gaps.
    b->last = now;
    b->Cumulative = b->accumulated;
}

void Logics_MoldRisk_Dispose(void* instance) { WAllocator_Free(instance); }

int Logics_MoldRisk_Initialize(LogicsBlock* base, void** instance) {
    auto* b = static_cast<Logics_MoldRisk*>(WAllocator_Calloc(1, sizeof(Logics_MoldRisk)));
    // Fails before base or *instance is touched.
    if (!b) return -1;
    b->block = base;
    base->GetOutputPtr = Logics_MoldRisk_GetOutputPtr;
    base->GetInputPtr = Logics_MoldRisk_GetInputPtr;
    base->Work = Logics_MoldRisk_Work;
    base->Dispose = Logics_MoldRisk_Dispose;
    // Defaults must precede the constant reads. Threshold and hysteresis start at 0 from the
    // zeroed allocation, and a total of 0 is not above 0.
    b->speed = 1.0;
    b->tempThreshold = 20.0;
    b->humidThreshold = 60.0;
    (void)LogicsBlock_GetConstant_WLDEC(base, "Speed", &b->speed);
    (void)LogicsBlock_GetConstant_WLDEC(base, "TrigThreshold", &b->trigThreshold);
    (void)LogicsBlock_GetConstant_WLDEC(base, "TrigHysteresis", &b->trigHysteresis);
    (void)LogicsBlock_GetConstant_WLDEC(base, "TempThreshold", &b->tempThreshold);
    (void)LogicsBlock_GetConstant_WLDEC(base, "HumidThreshold", &b->humidThreshold);
    *instance = b;
    return 0;
}
