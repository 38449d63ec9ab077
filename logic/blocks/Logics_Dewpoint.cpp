// The Dewpoint block: the dew point in °C of air at "Temperature" (°C) and "Humidity" (relative,
// in percent), by the Magnus formula. Both inputs must be wired, else the output stays as it
// was. A humidity of 0 or less has no dew point and gives 0.0; so does any pair of inputs for
// which the formula divides by zero or gives no finite number (a temperature at -c, a reading
// of NaN or infinity from a faulty sensor), so that what the block drives never sees one.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"

struct Logics_Dewpoint {
    LogicsBlock* block;
    LogicsInput Temperature;
    LogicsInput Humidity;
    double Output;
};

int Logics_Dewpoint_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 2> kInputs = {{
    {LogicsPort_DEC, "Temperature", offsetof(Logics_Dewpoint, Temperature)},
    {LogicsPort_DEC, "Humidity", offsetof(Logics_Dewpoint, Humidity)},
}};
constexpr std::array<LogicsPort, 1> kOutputs = {{
    {LogicsPort_DEC, "Output", offsetof(Logics_Dewpoint, Output)},
}};

// The Magnus coefficients; c is the single-precision 243.04 widened, as the block has always
// computed with it (243.0399932861328).
constexpr double kB = 17.625;
constexpr double kC = static_cast<double>(243.04f);

}  // namespace

int Logics_Dewpoint_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_Dewpoint_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_Dewpoint_Work(void* instance, double /*now*/, int32_t /*pulse*/) {
    auto* d = static_cast<Logics_Dewpoint*>(instance);
    if (!LogicsInput_IsWired(d->Temperature) || !LogicsInput_IsWired(d->Humidity)) return;
    const double t = LogicsInput_Dec(d->Temperature, 0.0);
    const double h = LogicsInput_Dec(d->Humidity, 0.0);
    if (h <= 0.0) {
        d->Output = 0.0;
        return;
    }
    const double gamma = std::log(h / 100.0) + kB * t / (t + kC);
    const double dew = kC * gamma / (kB - gamma);
    d->Output = std::isfinite(dew) ? dew : 0.0;
}

void Logics_Dewpoint_Dispose(void* instance) { WAllocator_Free(instance); }

int Logics_Dewpoint_Initialize(LogicsBlock* base, void** instance) {
    auto* d = static_cast<Logics_Dewpoint*>(WAllocator_Calloc(1, sizeof(Logics_Dewpoint)));
    if (!d) return -1;
    d->block = base;
    base->GetOutputPtr = Logics_Dewpoint_GetOutputPtr;
    base->GetInputPtr = Logics_Dewpoint_GetInputPtr;
    base->Work = Logics_Dewpoint_Work;
    base->Dispose = Logics_Dewpoint_Dispose;
    *instance = d;
    return 0;
}
