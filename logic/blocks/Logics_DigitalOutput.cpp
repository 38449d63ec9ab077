// The digital output (type 103): drives the board's digital output of the "Channel" (peripheral
// type 3, direction 2) with "Input" (off while unwired) and shows what the board reports back on
// "Feedback". "Error" is on while there is no board, no such output, another block holding it,
// or a report that is not a BOOL.
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"
#include "logic/blocks/Logics_Hardware.h"

struct Logics_DigitalOutput {
    LogicsBlock* block;
    LogicsInput Input;
    uint8_t Feedback;
    uint8_t Overriden;
    uint8_t Error;
    // Read as a 32-bit enum constant but narrowed to its low byte in Work, so 258 would address
    // channel 2.
    uint32_t Channel;
    // The claim on the peripheral, kept between passes. Work hands it to the lookup each time, and
    // Dispose gives it back.
    Logics_HardwareHold hold;
};

int Logics_DigitalOutput_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr uint8_t kType = 3;

constexpr std::array<LogicsPort, 1> kInputs = {{{LogicsPort_BOOL, "Input", offsetof(Logics_DigitalOutput, Input)}}};
constexpr std::array<LogicsPort, 3> kOutputs = {{
    {LogicsPort_BOOL, "Feedback", offsetof(Logics_DigitalOutput, Feedback)},
    {LogicsPort_BOOL, "Overriden", offsetof(Logics_DigitalOutput, Overriden)},
    {LogicsPort_BOOL, "Error", offsetof(Logics_DigitalOutput, Error)},
}};

}  // namespace

int Logics_DigitalOutput_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_DigitalOutput_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_DigitalOutput_Work(void* instance, double, int32_t) {
    auto* b = static_cast<Logics_DigitalOutput*>(instance);
    b->Overriden = 0;
    // Stays null unless the call below supplies a report, and the last lines of this function rely
    // on that to tell a missing report from one that is off.
    const ComValue* fb = nullptr;
    // The inner lookup runs first, and its result goes into the write, so one status covers both
    // steps.
    const int found = Logics_Hardware_SetOutput(
        &b->hold,
        Logics_Hardware_Find(&b->hold, b, kType, static_cast<uint8_t>(b->Channel), Peripheral_Direction_Output),
        Logics_Hardware_Bool(LogicsInput_IsOn(b->Input, false)), ComValue_Type_BOOL, &fb);
    // Without a board, Feedback keeps its last value; the other failures below clear it.
    if (found == Logics_Hardware_NoBoard) {
        b->Error = 1;
        return;
    }
    if (found != Logics_Hardware_Held) {
        b->Feedback = 0;
        b->Error = 1;
        return;
    }
    // Only a boolean of exactly 1 counts as on. Holding the output is not enough for success: a
    // null report gives Feedback 0 and Error 1.
    b->Feedback = fb && fb->value.boolean == 1 ? 1 : 0;
    b->Error = fb ? 0 : 1;
}

void Logics_DigitalOutput_Dispose(void* instance) {
    auto* b = static_cast<Logics_DigitalOutput*>(instance);
    // Must come before the free, because the hold lives inside the record and b is passed as its
    // holder.
    Logics_Hardware_Release(&b->hold, b);
    WAllocator_Free(b);
}

int Logics_DigitalOutput_Initialize(LogicsBlock* base, void** instance) {
    // Zeroed memory gives the hold and the outputs their starting state, so Error reads 0 until
    // the first pass.
    auto* b = static_cast<Logics_DigitalOutput*>(WAllocator_Calloc(1, sizeof(Logics_DigitalOutput)));
    if (!b) return -1;
    b->block = base;
    base->GetOutputPtr = Logics_DigitalOutput_GetOutputPtr;
    base->GetInputPtr = Logics_DigitalOutput_GetInputPtr;
    base->Work = Logics_DigitalOutput_Work;
    base->Dispose = Logics_DigitalOutput_Dispose;
    LogicsBlock_GetConstant_ENUM(base, "Channel", &b->Channel);
    *instance = b;
    return 0;
}
