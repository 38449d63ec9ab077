// Analog scaler: maps "Input" through a piecewise-linear curve given as the text "Curve", points
// "x>y" separated by ";" (as "0>0;10>100"), in any order. Between two points the output is
// interpolated; above the last point it is the last point's y with "SaturatedHigh" on; at or
// below the first point it is the first point's y, with "SaturatedLow" on below it. A curve that
// is empty or has a malformed entry (not two numbers, a number that is not finite, or an x given
// twice) puts "Error" on at every pass and leaves the output alone; so does an input that is not
// a number.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/WAllocator.h"
#include "core/util/LinkedList.h"
#include "core/util/wString.h"
#include "logic/LogicsBlock.h"

struct Logics_AnalogScalerPoint {
    double x;
    double y;
};

struct Logics_AnalogScaler {
    LogicsBlock* block;
    LogicsInput Input;
    double Output;
    uint8_t Error;
    uint8_t SaturatedHigh;
    uint8_t SaturatedLow;
    uint8_t curveError;
    wString curve;      // the curve text as the constant gave it
    LinkedList points;  // Logics_AnalogScalerPoint*, ascending x, owned by the block
};

int Logics_AnalogScaler_Initialize(LogicsBlock* base, void** instance);
int Logics_AnalogScaler_Parse(Logics_AnalogScaler* scaler);
int Logics_AnalogScaler_AddPoint(Logics_AnalogScaler* scaler, double x, double y);
int Logics_AnalogScaler_GetPoints(Logics_AnalogScaler* scaler, double x, Logics_AnalogScalerPoint** low,
                                  Logics_AnalogScalerPoint** high);
void Logics_AnalogScaler_Clear(Logics_AnalogScaler* scaler);

namespace {

constexpr std::array<LogicsPort, 1> kInputs = {{
    {LogicsPort_DEC, "Input", offsetof(Logics_AnalogScaler, Input)},
}};
constexpr std::array<LogicsPort, 4> kOutputs = {{
    {LogicsPort_DEC, "Output", offsetof(Logics_AnalogScaler, Output)},
    {LogicsPort_BOOL, "Error", offsetof(Logics_AnalogScaler, Error)},
    {LogicsPort_BOOL, "SaturatedHigh", offsetof(Logics_AnalogScaler, SaturatedHigh)},
    {LogicsPort_BOOL, "SaturatedLow", offsetof(Logics_AnalogScaler, SaturatedLow)},
}};

// One entry "x>y": 1 when it gave two finite numbers.
bool ReadPoint(const char* piece, double* x, double* y) {
    return std::sscanf(piece, "%lf>%lf", x, y) == 2 && std::isfinite(*x) && std::isfinite(*y);
}

}  // namespace

void Logics_AnalogScaler_Clear(Logics_AnalogScaler* scaler) {
    while (scaler->points.count > 0) WAllocator_Free(LinkedList_RemoveFirst(&scaler->points));
}

int Logics_AnalogScaler_AddPoint(Logics_AnalogScaler* scaler, double x, double y) {
    LinkedListNode* before = nullptr;
    LinkedList_Foreach(&scaler->points, node) {
        const auto* p = static_cast<const Logics_AnalogScalerPoint*>(node->item);
        if (p->x == x) return 1;
        if (p->x > x) {
            before = node;
            break;
        }
    }
    auto* point = static_cast<Logics_AnalogScalerPoint*>(WAllocator_Alloc(sizeof(Logics_AnalogScalerPoint)));
    if (!point) return -1;
    point->x = x;
    point->y = y;
    const int added = before ? LinkedList_InsertBefore(&scaler->points, before, point)
                             : LinkedList_AddLast(&scaler->points, point);
    if (added != 0) {
        WAllocator_Free(point);
        return -1;
    }
    return 0;
}

int Logics_AnalogScaler_GetPoints(Logics_AnalogScaler* scaler, double x, Logics_AnalogScalerPoint** low,
                                  Logics_AnalogScalerPoint** high) {
    *low = nullptr;
    *high = nullptr;
    LinkedList_Foreach(&scaler->points, node) {
        auto* p = static_cast<Logics_AnalogScalerPoint*>(node->item);
        if (p->x < x) {
            *low = p;
        } else if (p->x >= x) {
            *high = p;
            break;
        }
    }
    return 0;
}

int Logics_AnalogScaler_Parse(Logics_AnalogScaler* scaler) {
    Logics_AnalogScaler_Clear(scaler);
    char* text = scaler->curve.text;
    if (!text || scaler->curve.length == 0) return 1;
    bool failed = false;
    for (char* piece = text;;) {
        char* end = piece;
        while (*end && *end != ';') ++end;
        const char separator = *end;
        *end = '\0';  // read the piece alone, then put the separator back
        double x = 0.0;
        double y = 0.0;
        if (!ReadPoint(piece, &x, &y) || Logics_AnalogScaler_AddPoint(scaler, x, y) != 0) failed = true;
        *end = separator;
        if (!separator) break;
        piece = end + 1;
    }
    return failed ? 2 : 0;
}

int Logics_AnalogScaler_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_AnalogScaler_GetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    return LogicsPort_FindInput(kInputs, instance, type, name, slot);
}

void Logics_AnalogScaler_Work(void* instance, double /*now*/, int32_t /*pulse*/) {
    auto* b = static_cast<Logics_AnalogScaler*>(instance);
    if (!LogicsInput_IsWired(b->Input)) return;
    if (b->curveError) {
        b->Error = 1;
        return;
    }
    b->Error = 0;
    b->SaturatedHigh = 0;
    b->SaturatedLow = 0;
    const double x = LogicsInput_Dec(b->Input, 0.0);
    Logics_AnalogScalerPoint* low = nullptr;
    Logics_AnalogScalerPoint* high = nullptr;
    Logics_AnalogScaler_GetPoints(b, x, &low, &high);
    if (low && high) {
        b->Output = low->y + (high->y - low->y) * (x - low->x) / (high->x - low->x);
    } else if (low) {
        b->Output = low->y;
        b->SaturatedHigh = 1;
    } else if (high) {
        b->Output = high->y;
        if (x != high->x) b->SaturatedLow = 1;
    } else {
        b->Error = 1;
    }
}

void Logics_AnalogScaler_Dispose(void* instance) {
    auto* b = static_cast<Logics_AnalogScaler*>(instance);
    Logics_AnalogScaler_Clear(b);
    LinkedList_Dispose(&b->points);
    wString_Dispose(&b->curve);
    WAllocator_Free(b);
}

int Logics_AnalogScaler_Initialize(LogicsBlock* base, void** instance) {
    auto* b = static_cast<Logics_AnalogScaler*>(WAllocator_Calloc(1, sizeof(Logics_AnalogScaler)));
    if (!b) return -1;
    b->block = base;
    LinkedList_Initialize(&b->points);
    const char* curve = "";
    LogicsBlock_GetConstant_STRING(base, "Curve", &curve);
    if (wString_Initialize(&b->curve, 32) != 0 || wString_Set(&b->curve, curve) != 0) {
        wString_Dispose(&b->curve);
        WAllocator_Free(b);
        return -1;
    }
    base->GetOutputPtr = Logics_AnalogScaler_GetOutputPtr;
    base->GetInputPtr = Logics_AnalogScaler_GetInputPtr;
    base->Work = Logics_AnalogScaler_Work;
    base->Dispose = Logics_AnalogScaler_Dispose;
    b->curveError = Logics_AnalogScaler_Parse(b) != 0 ? 1 : 0;
    *instance = b;
    return 0;
}
