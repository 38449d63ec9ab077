// The Thermostat block: on/off control with a hysteresis either side of the setpoint.
// Heating (Cooling false): "Active" comes on at setpoint - hysteresis or below and goes off at
// setpoint + hysteresis or above; cooling the other way round; in between it keeps its state.
// An unwired "Temperature" changes nothing; one that is not a number clears Active and sets
// "Error" until a number comes again. Wired "SetPoint" and "Hysteresis" replace their constants.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"

struct Logics_Thermostat {
    LogicsBlock* block;
    LogicsInput Temperature;
    LogicsInput SetPoint;
    LogicsInput Hysteresis;
    uint8_t Active;
    uint8_t Error;
    double setPoint;
    double hysteresis;
    uint8_t cooling;
};

int Logics_Thermostat_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 3> kInputs = {{
    {LogicsPort_DEC, "Temperature", offsetof(Logics_Thermostat, Temperature)},
    {LogicsPort_DEC, "SetPoint", offsetof(Logics_Thermostat, SetPoint)},
    {LogicsPort_DEC, "Hysteresis", offsetof(Logics_Thermostat, Hysteresis)},
}};
constexpr std::array<LogicsPort, 2> kOutputs = {{
    {LogicsPort_BOOL, "Active", offsetof(Logics_Thermostat, Active)},
    {LogicsPort_BOOL, "Error", offsetof(Logics_Thermostat, Error)},
}};

}  // namespace

int Logics_Thermostat_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_Thermostat_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_Thermostat_Work(void* instance, double /*now*/, int32_t /*pulse*/) {
    auto* t = static_cast<Logics_Thermostat*>(instance);
    if (!LogicsInput_IsWired(t->Temperature)) return;
    const double temperature = LogicsInput_Dec(t->Temperature, 0.0);
    if (std::isnan(temperature)) {
        t->Active = 0;
        t->Error = 1;
        return;
    }
    t->Error = 0;
    t->setPoint = LogicsInput_Dec(t->SetPoint, t->setPoint);
    t->hysteresis = LogicsInput_Dec(t->Hysteresis, t->hysteresis);
    const double low = t->setPoint - t->hysteresis;
    const double high = t->setPoint + t->hysteresis;
    if (!t->cooling) {
        if (temperature <= low) {
            t->Active = 1;
        } else if (temperature >= high) {
            t->Active = 0;
        }
    } else {
        if (temperature >= high) {
            t->Active = 1;
        } else if (temperature <= low) {
            t->Active = 0;
        }
    }
}

void Logics_Thermostat_Dispose(void* instance) { WAllocator_Free(instance); }

int Logics_Thermostat_Initialize(LogicsBlock* base, void** instance) {
    auto* t = static_cast<Logics_Thermostat*>(WAllocator_Calloc(1, sizeof(Logics_Thermostat)));
    if (!t) return -1;
    t->block = base;
    base->GetOutputPtr = Logics_Thermostat_GetOutputPtr;
    base->GetInputPtr = Logics_Thermostat_GetInputPtr;
    base->Work = Logics_Thermostat_Work;
    base->Dispose = Logics_Thermostat_Dispose;
    t->setPoint = 20.0;
    t->hysteresis = 2.0;
    t->cooling = 0;
    LogicsBlock_GetConstant_WLDEC(base, "SetPoint", &t->setPoint);
    LogicsBlock_GetConstant_WLDEC(base, "Hysteresis", &t->hysteresis);
    LogicsBlock_GetConstant_BOOL(base, "Cooling", &t->cooling);
    *instance = t;
    return 0;
}
