// The Memory block: keeps a number. While "Store" is on (unwired counts as on) "Value" follows
// the wired "Value" input; with "Store" off, or the input unwired, it holds. The value is kept in
// the block's storage under "value" and comes back from there when the program loads; a change
// reaches the file at the program's next storage write. A value that is not finite (NaN, an
// infinity) is passed on but never stored, so the file keeps the last finite value.
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/WAllocator.h"
#include "core/wrintf.h"
#include "logic/LogicsBlock.h"

struct Logics_Memory {
    LogicsBlock* block;
    LogicsInput Input;
    LogicsInput Store;
    double Value;
};

int Logics_Memory_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 2> kInputs = {{
    {LogicsPort_DEC, "Value", offsetof(Logics_Memory, Input)},
    {LogicsPort_BOOL, "Store", offsetof(Logics_Memory, Store)},
}};
constexpr std::array<LogicsPort, 1> kOutputs = {{
    {LogicsPort_DEC, "Value", offsetof(Logics_Memory, Value)},
}};

constexpr const char kKey[] = "value";

}  // namespace

int Logics_Memory_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_Memory_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_Memory_Work(void* instance, double /*now*/, int32_t /*pulse*/) {
    auto* m = static_cast<Logics_Memory*>(instance);
    if (!LogicsInput_IsWired(m->Input) || !LogicsInput_IsOn(m->Store, true)) return;
    const double v = LogicsInput_Dec(m->Input, 0.0);
    if (v == m->Value) return;
    m->Value = v;
    // Stores only a finite value that the storage object does not hold already.
    LogicsBlock_SetStorage_WLDEC(m->block, kKey, v, 0);
}

void Logics_Memory_Dispose(void* instance) { WAllocator_Free(instance); }

int Logics_Memory_Initialize(LogicsBlock* base, void** instance) {
    auto* m = static_cast<Logics_Memory*>(WAllocator_Calloc(1, sizeof(Logics_Memory)));
    if (!m) return -1;
    m->block = base;
    base->GetOutputPtr = Logics_Memory_GetOutputPtr;
    base->GetInputPtr = Logics_Memory_GetInputPtr;
    base->Work = Logics_Memory_Work;
    base->Dispose = Logics_Memory_Dispose;
    m->Value = 0.0;
    json_t* stored = nullptr;
    const int code = LogicsBlock_GetStorageValue(base, kKey, &stored);
    if (code != 0) {
        wrintf("LogicsBlock_GetStorageValue: %i\r\n", code);
    } else {
        LogicsBlock_ValueToWLDEC(stored, &m->Value);
    }
    *instance = m;
    return 0;
}
