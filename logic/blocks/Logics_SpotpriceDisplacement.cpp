// Where the current spot price lies between the cheapest and the dearest hour of today and the
// hours ahead: "Value" +100 at the cheapest, 0 halfway, -100 at the dearest, split into "Higher"
// (the cheap half) and "Lower" (the dear half). Without the spot-price service every output is 0
// and "Error" is set.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"
#include "logic/blocks/Logics_SpotpriceBlock.h"
#include "services/spotprice/Spotprice.h"

struct Logics_SpotpriceDisplacement {
    LogicsBlock* block;
    double Lower;
    double Higher;
    double Value;
    uint8_t Error;
    Spotprice** service;
};

int Logics_SpotpriceDisplacement_Initialize(LogicsBlock* base, void** instance);

namespace {

constexpr std::array<LogicsPort, 4> kOutputs = {{
    {LogicsPort_DEC, "Lower", offsetof(Logics_SpotpriceDisplacement, Lower)},
    {LogicsPort_DEC, "Higher", offsetof(Logics_SpotpriceDisplacement, Higher)},
    {LogicsPort_DEC, "Value", offsetof(Logics_SpotpriceDisplacement, Value)},
    {LogicsPort_BOOL, "Error", offsetof(Logics_SpotpriceDisplacement, Error)},
}};

void Clear(Logics_SpotpriceDisplacement* b) { b->Lower = b->Higher = b->Value = 0; }

}  // namespace

int Logics_SpotpriceDisplacement_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_SpotpriceDisplacement_GetInputPtr(void*, const char*, const char*, void***) { return 0; }

void Logics_SpotpriceDisplacement_Work(void* instance, double /*now*/, int32_t /*pulse*/) {
    auto* b = static_cast<Logics_SpotpriceDisplacement*>(instance);
    const Spotprice* s = b->service ? *b->service : nullptr;
    if (!s) {
        Clear(b);
        b->Error = 1;
        return;
    }
    b->Error = 0;
    if (s->m_Today.minimum == s->m_Today.maximum) {
        Clear(b);
        return;
    }
    const float lo = std::fmin(s->m_Today.minimum, s->m_Ahead.minimum);
    const float hi = std::fmax(s->m_Today.maximum, s->m_Ahead.maximum);
    const float p = s->m_CurrentPrice;
    // Without any price both spans hold their start values (the minimum above the maximum): no
    // position can be given then.
    const float d = 1.0f - 2.0f * (p - lo) / (hi - lo);
    if (!(hi > lo) || !std::isfinite(d)) {
        Clear(b);
        return;
    }
    b->Value = static_cast<double>(d) * 100;
    if (d < 0) {
        b->Lower = std::fabs(static_cast<double>(d)) * 100;
        b->Higher = 0;
    } else {
        b->Higher = b->Value;
        b->Lower = 0;
    }
}

void Logics_SpotpriceDisplacement_Dispose(void* instance) { WAllocator_Free(instance); }

int Logics_SpotpriceDisplacement_Initialize(LogicsBlock* base, void** instance) {
    auto* b = Logics_SpotpriceBlock_New<Logics_SpotpriceDisplacement>();
    if (!b) return -1;
    b->block = base;
    base->GetOutputPtr = Logics_SpotpriceDisplacement_GetOutputPtr;
    base->GetInputPtr = Logics_SpotpriceDisplacement_GetInputPtr;
    base->Work = Logics_SpotpriceDisplacement_Work;
    base->Dispose = Logics_SpotpriceDisplacement_Dispose;
    Clear(b);
    *instance = b;
    return 0;
}
