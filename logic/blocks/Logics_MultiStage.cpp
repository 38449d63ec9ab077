// Multi-stage sequence: runs Stage1 for "Stage1Time" seconds, then all stages off for "Delay"
// seconds, then Stage2, and so on to Stage8 and back to Stage1. A stage whose time is 0 is
// skipped, a negative time gives a 1 s stage; with a single stage time not 0 that stage
// alternates with a period of no stage of the same length. "CurrentStage" is the running stage
// (0 for none) and "TimeToNext" the seconds until the next stage begins.
//
// "Enabled" (unwired: on) off stops the sequence and starts it again at Stage1 later. "Pause"
// and "Inhibit" hold the running stage's time (a running delay goes on); "Inhibit" also switches
// every stage off. A rising "NextStage" ends the running stage at once. "ForceStage" 1 to 8
// shows that stage alone while the sequence itself stands still. Wired "Stage%iTime" inputs
// replace the stage times.
//
// A held stage keeps the time it had left when the hold began; a stage that begins during a
// hold (after a delay, or after "NextStage") is held at its full time. From no stage the search
// for the next one covers all eight stages, so a sequence whose only stage time is Stage8's runs
// that stage. A stage time that is not a finite number on its input keeps the previous time.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"

inline constexpr int Logics_MultiStage_Stages = 8;

struct Logics_MultiStage {
    LogicsBlock* block;
    LogicsInput Enabled;
    LogicsInput Pause;
    LogicsInput NextStage;
    LogicsInput Inhibit;
    LogicsInput ForceStage;
    std::array<LogicsInput, Logics_MultiStage_Stages> StageTimeIn;  // Stage1Time .. Stage8Time
    uint8_t Active;
    std::array<uint8_t, Logics_MultiStage_Stages> Stage;  // Stage1 .. Stage8
    double CurrentStage;
    double TimeToNext;
    double Delay;
    std::array<double, Logics_MultiStage_Stages> stageTime;
    int index;          // running stage 0..7, or -1 for none
    double stageEnd;    // 0: the sequence has not started
    double delayEnd;    // 0: no delay running
    double frozen;      // the held stage's time left
    bool holding;       // a hold has taken its time left
    bool nextMemory;
};

int Logics_MultiStage_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr size_t kTime = sizeof(LogicsInput);

constexpr std::array<LogicsPort, 13> kInputs = {{
    {LogicsPort_BOOL, "Enabled", offsetof(Logics_MultiStage, Enabled)},
    {LogicsPort_BOOL, "Pause", offsetof(Logics_MultiStage, Pause)},
    {LogicsPort_BOOL, "NextStage", offsetof(Logics_MultiStage, NextStage)},
    {LogicsPort_BOOL, "Inhibit", offsetof(Logics_MultiStage, Inhibit)},
    {LogicsPort_DEC, "ForceStage", offsetof(Logics_MultiStage, ForceStage)},
    {LogicsPort_DEC, "Stage1Time", offsetof(Logics_MultiStage, StageTimeIn) + 0 * kTime},
    {LogicsPort_DEC, "Stage2Time", offsetof(Logics_MultiStage, StageTimeIn) + 1 * kTime},
    {LogicsPort_DEC, "Stage3Time", offsetof(Logics_MultiStage, StageTimeIn) + 2 * kTime},
    {LogicsPort_DEC, "Stage4Time", offsetof(Logics_MultiStage, StageTimeIn) + 3 * kTime},
    {LogicsPort_DEC, "Stage5Time", offsetof(Logics_MultiStage, StageTimeIn) + 4 * kTime},
    {LogicsPort_DEC, "Stage6Time", offsetof(Logics_MultiStage, StageTimeIn) + 5 * kTime},
    {LogicsPort_DEC, "Stage7Time", offsetof(Logics_MultiStage, StageTimeIn) + 6 * kTime},
    {LogicsPort_DEC, "Stage8Time", offsetof(Logics_MultiStage, StageTimeIn) + 7 * kTime},
}};
constexpr std::array<LogicsPort, 11> kOutputs = {{
    {LogicsPort_BOOL, "Active", offsetof(Logics_MultiStage, Active)},
    {LogicsPort_DEC, "CurrentStage", offsetof(Logics_MultiStage, CurrentStage)},
    {LogicsPort_DEC, "TimeToNext", offsetof(Logics_MultiStage, TimeToNext)},
    {LogicsPort_BOOL, "Stage1", offsetof(Logics_MultiStage, Stage) + 0},
    {LogicsPort_BOOL, "Stage2", offsetof(Logics_MultiStage, Stage) + 1},
    {LogicsPort_BOOL, "Stage3", offsetof(Logics_MultiStage, Stage) + 2},
    {LogicsPort_BOOL, "Stage4", offsetof(Logics_MultiStage, Stage) + 3},
    {LogicsPort_BOOL, "Stage5", offsetof(Logics_MultiStage, Stage) + 4},
    {LogicsPort_BOOL, "Stage6", offsetof(Logics_MultiStage, Stage) + 5},
    {LogicsPort_BOOL, "Stage7", offsetof(Logics_MultiStage, Stage) + 6},
    {LogicsPort_BOOL, "Stage8", offsetof(Logics_MultiStage, Stage) + 7},
}};

bool On(const LogicsInput& in) { return LogicsInput_IsOn(in, false); }

void StagesOff(Logics_MultiStage* b) { b->Stage.fill(0); }

// The next stage after the running one (Stage1 on a fresh start), skipping stages of time 0.
// From a stage the seven others are the candidates, and the eighth (the stage itself) lends
// only its time to a period of no stage; from no stage all eight are candidates.
void Advance(Logics_MultiStage* b, double now) {
    b->delayEnd = 0.0;
    const bool fresh = b->stageEnd == 0.0;
    const int tested = !fresh && b->index < 0 ? Logics_MultiStage_Stages : Logics_MultiStage_Stages - 1;
    int index = b->index;
    double t = 0.0;
    bool found = false;
    for (int k = 0; k < Logics_MultiStage_Stages && !found; ++k) {
        index = fresh ? 0 : (index + 1) % Logics_MultiStage_Stages;
        t = b->stageTime[index];
        found = k < tested && t != 0.0;
    }
    b->index = found ? index : -1;
    if (t <= 0.0) t = 1.0;
    b->stageEnd = now + t;
}

}  // namespace

int Logics_MultiStage_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_MultiStage_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_MultiStage_Work(void* instance, double now, int32_t /*pulse*/) {
    auto* b = static_cast<Logics_MultiStage*>(instance);
    if (!LogicsInput_IsOn(b->Enabled, true)) {
        b->Active = 0;
        b->CurrentStage = 0.0;
        b->TimeToNext = 0.0;
        StagesOff(b);
        b->stageEnd = 0.0;
        b->index = 0;
        b->holding = false;
        b->frozen = 0.0;
        return;
    }
    const bool held = On(b->Pause) || On(b->Inhibit);
    if (!held) {
        b->holding = false;
        b->frozen = 0.0;
    } else if (b->holding && b->stageEnd != 0.0) {
        b->stageEnd = now + b->frozen;
    }

    for (int i = 0; i < Logics_MultiStage_Stages; ++i) {
        const LogicsInput& in = b->StageTimeIn[i];
        if (!LogicsInput_IsWired(in)) continue;
        const double t = LogicsInput_Dec(in, b->stageTime[i]);
        if (std::isfinite(t)) b->stageTime[i] = t;
    }

    if (LogicsInput_IsWired(b->ForceStage)) {
        const double f = LogicsInput_Dec(b->ForceStage, 0.0);
        if (f >= 1.0 && f <= 8.0) {
            for (int i = 0; i < Logics_MultiStage_Stages; ++i) b->Stage[i] = (i + 1) == f ? 1 : 0;
            b->CurrentStage = f;
            b->TimeToNext = 0.0;
            return;
        }
    }

    if (LogicsInput_IsWired(b->NextStage)) {
        if (On(b->NextStage)) {
            if (!b->nextMemory) b->stageEnd = now;
            b->nextMemory = true;
        } else {
            b->nextMemory = false;
        }
    }

    if (now >= b->stageEnd) {
        if (b->stageEnd > 0.0 && b->Delay > 0.0 && b->delayEnd == 0.0) {
            b->delayEnd = now + b->Delay;
            StagesOff(b);
        } else if (b->stageEnd != 0.0 && b->Delay != 0.0 && now < b->delayEnd) {
            // the delay between two stages is still running
        } else {
            Advance(b, now);
        }
    }

    // A hold takes the time left of the stage as it stands after this pass's changes, so a stage
    // that began or ended in this pass is held from there.
    if (held && b->stageEnd != 0.0) {
        b->frozen = b->stageEnd - now;
        b->holding = true;
    }

    if (b->index < 0) {
        b->CurrentStage = 0.0;
        b->TimeToNext = 0.0;
    } else {
        b->CurrentStage = b->index + 1;
        b->TimeToNext = b->stageEnd - now + b->Delay;
    }

    if (On(b->Inhibit)) {
        b->Active = 0;
        b->CurrentStage = 0.0;
        StagesOff(b);
    } else {
        if (b->delayEnd == 0.0)
            for (int i = 0; i < Logics_MultiStage_Stages; ++i) b->Stage[i] = i == b->index ? 1 : 0;
        b->Active = 1;
    }
}

void Logics_MultiStage_Dispose(void* instance) { WAllocator_Free(instance); }

int Logics_MultiStage_Initialize(LogicsBlock* base, void** instance) {
    auto* b = static_cast<Logics_MultiStage*>(WAllocator_Calloc(1, sizeof(Logics_MultiStage)));
    if (!b) return -1;
    b->block = base;
    base->GetOutputPtr = Logics_MultiStage_GetOutputPtr;
    base->GetInputPtr = Logics_MultiStage_GetInputPtr;
    base->Work = Logics_MultiStage_Work;
    base->Dispose = Logics_MultiStage_Dispose;
    b->Delay = 1.0;
    LogicsBlock_GetConstant_WLDEC(base, "Delay", &b->Delay);
    // A negative delay behaves as none (also in TimeToNext).
    if (b->Delay < 0.0) b->Delay = 0.0;
    for (int i = 0; i < Logics_MultiStage_Stages; ++i) {
        char name[32];
        std::snprintf(name, sizeof(name), "Stage%iTime", i + 1);
        b->stageTime[i] = 10.0;
        LogicsBlock_GetConstant_WLDEC(base, name, &b->stageTime[i]);
    }
    b->index = 0;
    *instance = b;
    return 0;
}
