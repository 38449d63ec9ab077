// Preheat planner: takes its constants and inputs and opens its byte store "PH/<uuid>.ph" (the
// folder "PH" in the working directory), but plans nothing yet: "Active" stays off and
// "TimeToOn" 0, and the store is neither read nor written. The store file stays open while the
// block lives and on disk afterwards.
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/WAllocator.h"
#include "core/util/FileEEPROM.h"
#include "core/util/Folder.h"
#include "core/util/wString.h"
#include "core/wrintf.h"
#include "logic/LogicsBlock.h"

struct Logics_PreheatPlanner {
    LogicsBlock* block;
    LogicsInput IndoorTemp;
    LogicsInput Setpoint;
    LogicsInput OutdoorTemp;
    LogicsInput LeadTimeInput;  // the input "LeadTime"
    uint8_t Active;
    double TimeToOn;
    double LeadTime;  // the constant "LeadTime", seconds
    uint8_t UseWeatherForecast;
    wString path;
    FileEEPROM store;
};

int Logics_PreheatPlanner_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 4> kInputs = {{
    {LogicsPort_DEC, "IndoorTemp", offsetof(Logics_PreheatPlanner, IndoorTemp)},
    {LogicsPort_DEC, "Setpoint", offsetof(Logics_PreheatPlanner, Setpoint)},
    {LogicsPort_DEC, "OutdoorTemp", offsetof(Logics_PreheatPlanner, OutdoorTemp)},
    {LogicsPort_DEC, "LeadTime", offsetof(Logics_PreheatPlanner, LeadTimeInput)},
}};
constexpr std::array<LogicsPort, 2> kOutputs = {{
    {LogicsPort_BOOL, "Active", offsetof(Logics_PreheatPlanner, Active)},
    {LogicsPort_DEC, "TimeToOn", offsetof(Logics_PreheatPlanner, TimeToOn)},
}};

}  // namespace

int Logics_PreheatPlanner_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_PreheatPlanner_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_PreheatPlanner_Work(void* /*instance*/, double /*now*/, int32_t /*pulse*/) {}

void Logics_PreheatPlanner_Dispose(void* instance) {
    auto* b = static_cast<Logics_PreheatPlanner*>(instance);
    FileEEPROM_Dispose(&b->store);
    wString_Dispose(&b->path);
    WAllocator_Free(b);
}

int Logics_PreheatPlanner_Initialize(LogicsBlock* base, void** instance) {
    auto* b = static_cast<Logics_PreheatPlanner*>(WAllocator_Calloc(1, sizeof(Logics_PreheatPlanner)));
    if (!b) return -1;
    b->block = base;
    b->LeadTime = 3600.0;
    LogicsBlock_GetConstant_WLDEC(base, "LeadTime", &b->LeadTime);
    LogicsBlock_GetConstant_BOOL(base, "UseWeatherForecast", &b->UseWeatherForecast);

    // An existing folder is fine; any other failure shows when the store cannot be opened.
    Folder_Create("PH");
    if (wString_Initialize(&b->path, 48) != 0 || wString_sprintf(&b->path, "PH/%s.ph", base->uuid.text) != 0) {
        Logics_PreheatPlanner_Dispose(b);
        return -1;
    }
    const int rc = FileEEPROM_Initialize(&b->store, b->path.text);
    if (rc < 0 || rc >= 2) {
        if (rc < 0) wrintf("FileEEPROM_Initialize: %i", rc);
        Logics_PreheatPlanner_Dispose(b);
        return rc < 0 ? -2 : -3;
    }
    base->GetOutputPtr = Logics_PreheatPlanner_GetOutputPtr;
    base->GetInputPtr = Logics_PreheatPlanner_GetInputPtr;
    base->Work = Logics_PreheatPlanner_Work;
    base->Dispose = Logics_PreheatPlanner_Dispose;
    *instance = b;
    return 0;
}
