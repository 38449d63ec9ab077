// Increase/decrease drive of a three-point (open/close) actuator: drives "Increase" or
// "Decrease" until a model of the actuator ("Position", moving the whole Min..Max span in "Time"
// seconds) reaches the wanted position "Input". A movement starts when the position is off by
// more than "DeadZone" and goes on until the model reaches the target. While the target lies
// within "Edges" of Min or Max, the block drives into that end stop, so that the actuator sits
// firmly at its end whatever the model's error. After creation the block first runs "Decrease"
// for Time seconds ("Startup" counts them down) to bring the actuator to Min, where the model
// starts at 0. "Disable" switches both outputs off and freezes the model.
//
// The outputs never drive both ways at once: the end-stop drive wins over the movement that the
// model makes in the same pass. While "Disable" is on during the start-up run, the run is held
// (its time left stays), so an actuator that was kept still at start-up still reaches its end
// stop before the model is trusted. An "Input" that is not a number drives nothing and holds the
// model, like a disabled pass. A "Time" that is not above 0 gives 120 s.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"

struct Logics_IncreaseDecrease {
    LogicsBlock* block;
    LogicsInput Input;
    LogicsInput Disable;
    double Position;
    uint8_t Increase;
    uint8_t Decrease;
    double Startup;
    double Time;
    double Max;
    double Min;
    double Edges;
    double DeadZone;
    double lastTime;    // engine time of the last pass that moved or held the model after the
                        // start-up run; 0: none yet
    bool moving;
    bool disabled;      // the last pass was a disabled one
    double startupEnd;  // 0: the start-up run has not begun; -1: it is done
};

int Logics_IncreaseDecrease_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr double kDefaultTime = 120.0;
constexpr double kDefaultDeadZone = 0.2;

constexpr std::array<LogicsPort, 2> kInputs = {{
    {LogicsPort_DEC, "Input", offsetof(Logics_IncreaseDecrease, Input)},
    {LogicsPort_BOOL, "Disable", offsetof(Logics_IncreaseDecrease, Disable)},
}};
constexpr std::array<LogicsPort, 4> kOutputs = {{
    {LogicsPort_DEC, "Position", offsetof(Logics_IncreaseDecrease, Position)},
    {LogicsPort_BOOL, "Increase", offsetof(Logics_IncreaseDecrease, Increase)},
    {LogicsPort_BOOL, "Decrease", offsetof(Logics_IncreaseDecrease, Decrease)},
    {LogicsPort_DEC, "Startup", offsetof(Logics_IncreaseDecrease, Startup)},
}};

}  // namespace

int Logics_IncreaseDecrease_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_IncreaseDecrease_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_IncreaseDecrease_Work(void* instance, double now, int32_t /*pulse*/) {
    auto* b = static_cast<Logics_IncreaseDecrease*>(instance);
    b->Increase = 0;
    b->Decrease = 0;
    if (LogicsInput_IsOn(b->Disable, false)) {
        if (b->startupEnd > 0.0) {
            // The run stopped in this pass: keep its time left until the drive may go on.
            if (!b->disabled) b->Startup = b->startupEnd > now ? b->startupEnd - now : 0.0;
            b->startupEnd = now + b->Startup;
        } else if (b->startupEnd < 0.0) {
            b->lastTime = now;
        }
        b->disabled = true;
        return;
    }
    b->disabled = false;
    if (b->startupEnd == 0.0) {
        b->startupEnd = now + b->Time;
        b->Startup = b->Time;
        return;
    }
    if (b->startupEnd > now) {
        b->Position = 0.0;
        b->Decrease = 1;
        b->Startup = b->startupEnd - now;
        return;
    }
    if (b->startupEnd > 0.0) {
        b->Startup = 0.0;
        b->startupEnd = -1.0;
    }
    if (!LogicsInput_IsWired(b->Input)) return;
    const double input = LogicsInput_Dec(b->Input, 0.0);
    if (std::isnan(input)) {
        b->lastTime = now;
        return;
    }
    if (b->lastTime == 0.0) {
        b->lastTime = now;
        return;
    }
    double target = input;
    if (b->Min > target) {
        target = b->Min;
    } else if (b->Max < target) {
        target = b->Max;
    }
    if (b->moving || std::fabs(b->Position - target) > b->DeadZone) {
        b->moving = true;
        const double step = (b->Max - b->Min) / b->Time * (now - b->lastTime);
        if (b->Position < target) {
            b->Increase = 1;
            b->Position += step;
            if (b->Position >= target) {
                b->Position = target;
                b->moving = false;
            }
        } else {
            b->Decrease = 1;
            b->Position -= step;
            if (b->Position <= target) {
                b->Position = target;
                b->moving = false;
            }
        }
    }
    if (b->Min + b->Edges > target) {
        b->Decrease = 1;
        b->Increase = 0;
    } else if (b->Max - b->Edges < target) {
        b->Increase = 1;
        b->Decrease = 0;
    }
    b->lastTime = now;
}

void Logics_IncreaseDecrease_Dispose(void* instance) { WAllocator_Free(instance); }

int Logics_IncreaseDecrease_Initialize(LogicsBlock* base, void** instance) {
    auto* b = static_cast<Logics_IncreaseDecrease*>(WAllocator_Calloc(1, sizeof(Logics_IncreaseDecrease)));
    if (!b) return -1;
    b->block = base;
    base->GetOutputPtr = Logics_IncreaseDecrease_GetOutputPtr;
    base->GetInputPtr = Logics_IncreaseDecrease_GetInputPtr;
    base->Work = Logics_IncreaseDecrease_Work;
    base->Dispose = Logics_IncreaseDecrease_Dispose;
    b->Time = kDefaultTime;
    b->Max = 100.0;
    b->Min = 0.0;
    b->Edges = 0.2;
    b->DeadZone = kDefaultDeadZone;
    LogicsBlock_GetConstant_WLDEC(base, "Time", &b->Time);
    if (!(b->Time > 0.0)) b->Time = kDefaultTime;
    LogicsBlock_GetConstant_WLDEC(base, "Max", &b->Max);
    LogicsBlock_GetConstant_WLDEC(base, "Min", &b->Min);
    LogicsBlock_GetConstant_WLDEC(base, "Edges", &b->Edges);
    LogicsBlock_GetConstant_WLDEC(base, "DeadZone", &b->DeadZone);
    if (b->DeadZone < 0.0) b->DeadZone = kDefaultDeadZone;
    *instance = b;
    return 0;
}
