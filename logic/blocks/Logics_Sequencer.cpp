// Sequencer: six stages switched by one analog "Input" against a switch-on and a switch-off
// level each ("Stage%i_ON", "Stage%i_OFF"). A stage whose ON level is above its OFF level
// switches on at rising values, one whose ON level is below at falling values; a stage with
// equal levels is never switched. A stage stays on at least "MinOn" and off at least "MinOff"
// seconds; after any stage switched on, the next may switch on only "StageDelayOn" seconds later,
// and after any switched off, the next may switch off only "StageDelayOff" seconds later.
// "StageCount" is the number of stages on.
//
// "Enable" (unwired: enabled exactly when "Input" is wired) switches every stage off at once
// when it goes off, whatever MinOn says. Without "Input" there is nothing to compare the levels
// with, so a sequencer whose input is unwired counts as disabled even with "Enable" on.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"

inline constexpr int Logics_Sequencer_Stages = 6;

struct Logics_Sequencer {
    LogicsBlock* block;
    LogicsInput Enable;
    LogicsInput Input;
    uint8_t Enabled;
    std::array<uint8_t, Logics_Sequencer_Stages> Stage;  // Stage1 .. Stage6
    double StageCount;
    double MinOn;
    double MinOff;
    double StageDelayOn;
    double StageDelayOff;
    std::array<double, Logics_Sequencer_Stages> onLevel;
    std::array<double, Logics_Sequencer_Stages> offLevel;
    std::array<uint8_t, Logics_Sequencer_Stages> mode;  // 1 on at rising values, 2 at falling ones, 0 never
    std::array<double, Logics_Sequencer_Stages> holdUntil;  // 0: the stage may switch
    double nextOnAllowed;
    double nextOffAllowed;
};

int Logics_Sequencer_Initialize(LogicsBlock* base, void** instance);
int Logics_Sequencer_GetMode(double a, double b);
void Logics_Sequencer_SetState(Logics_Sequencer* sequencer, int stage, double x, double now);

namespace {

constexpr std::array<LogicsPort, 2> kInputs = {{
    {LogicsPort_BOOL, "Enable", offsetof(Logics_Sequencer, Enable)},
    {LogicsPort_DEC, "Input", offsetof(Logics_Sequencer, Input)},
}};
constexpr std::array<LogicsPort, 8> kOutputs = {{
    {LogicsPort_BOOL, "Enabled", offsetof(Logics_Sequencer, Enabled)},
    {LogicsPort_BOOL, "Stage1", offsetof(Logics_Sequencer, Stage) + 0},
    {LogicsPort_BOOL, "Stage2", offsetof(Logics_Sequencer, Stage) + 1},
    {LogicsPort_BOOL, "Stage3", offsetof(Logics_Sequencer, Stage) + 2},
    {LogicsPort_BOOL, "Stage4", offsetof(Logics_Sequencer, Stage) + 3},
    {LogicsPort_BOOL, "Stage5", offsetof(Logics_Sequencer, Stage) + 4},
    {LogicsPort_BOOL, "Stage6", offsetof(Logics_Sequencer, Stage) + 5},
    {LogicsPort_DEC, "StageCount", offsetof(Logics_Sequencer, StageCount)},
}};

}  // namespace

int Logics_Sequencer_GetMode(double a, double b) { return a > b ? 1 : a < b ? 2 : 0; }

void Logics_Sequencer_SetState(Logics_Sequencer* s, int i, double x, double now) {
    if (s->holdUntil[i] > 0.0) {
        if (s->holdUntil[i] <= now) s->holdUntil[i] = 0.0;
        return;
    }
    bool switchOn = false;
    bool tryOff = false;
    if (s->mode[i] == 1) {
        if (s->Stage[i]) {
            tryOff = x < s->offLevel[i];
        } else {
            switchOn = x >= s->onLevel[i] && s->nextOnAllowed <= now;
        }
    } else if (s->mode[i] == 2) {
        if (s->Stage[i]) {
            tryOff = x >= s->offLevel[i];
        } else {
            switchOn = x < s->onLevel[i] && s->nextOnAllowed <= now;
        }
    }
    if (switchOn) {
        s->Stage[i] = 1;
        s->holdUntil[i] = now + s->MinOn;
        s->nextOnAllowed = now + s->StageDelayOn;
    } else if (tryOff && s->nextOffAllowed <= now) {
        s->Stage[i] = 0;
        s->holdUntil[i] = now + s->MinOff;
        s->nextOffAllowed = now + s->StageDelayOff;
    }
}

int Logics_Sequencer_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_Sequencer_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_Sequencer_Work(void* instance, double now, int32_t /*pulse*/) {
    auto* s = static_cast<Logics_Sequencer*>(instance);
    const bool enabled = LogicsInput_IsWired(s->Input) && LogicsInput_IsOn(s->Enable, true);
    if (!enabled) {
        if (s->Enabled) {
            s->Stage.fill(0);
            s->holdUntil.fill(0.0);
            s->Enabled = 0;
            s->StageCount = 0.0;
        }
        return;
    }
    s->Enabled = 1;
    s->StageCount = 0.0;
    const double x = LogicsInput_Dec(s->Input, 0.0);
    for (int i = 0; i < Logics_Sequencer_Stages; ++i) {
        if (s->mode[i] == 0) continue;
        Logics_Sequencer_SetState(s, i, x, now);
        if (s->Stage[i]) s->StageCount += 1.0;
    }
}

void Logics_Sequencer_Dispose(void* instance) { WAllocator_Free(instance); }

int Logics_Sequencer_Initialize(LogicsBlock* base, void** instance) {
    auto* s = static_cast<Logics_Sequencer*>(WAllocator_Calloc(1, sizeof(Logics_Sequencer)));
    if (!s) return -1;
    s->block = base;
    base->GetOutputPtr = Logics_Sequencer_GetOutputPtr;
    base->GetInputPtr = Logics_Sequencer_GetInputPtr;
    base->Work = Logics_Sequencer_Work;
    base->Dispose = Logics_Sequencer_Dispose;
    s->MinOn = 1.0;
    s->MinOff = 1.0;
    s->StageDelayOn = 2.0;
    s->StageDelayOff = 1.0;
    LogicsBlock_GetConstant_WLDEC(base, "MinOn", &s->MinOn);
    LogicsBlock_GetConstant_WLDEC(base, "MinOff", &s->MinOff);
    LogicsBlock_GetConstant_WLDEC(base, "StageDelayOn", &s->StageDelayOn);
    LogicsBlock_GetConstant_WLDEC(base, "StageDelayOff", &s->StageDelayOff);
    for (int i = 0; i < Logics_Sequencer_Stages; ++i) {
        char name[32];
        std::snprintf(name, sizeof(name), "Stage%i_ON", i + 1);
        LogicsBlock_GetConstant_WLDEC(base, name, &s->onLevel[i]);
        std::snprintf(name, sizeof(name), "Stage%i_OFF", i + 1);
        LogicsBlock_GetConstant_WLDEC(base, name, &s->offLevel[i]);
        s->mode[i] = static_cast<uint8_t>(Logics_Sequencer_GetMode(s->onLevel[i], s->offLevel[i]));
    }
    *instance = s;
    return 0;
}
