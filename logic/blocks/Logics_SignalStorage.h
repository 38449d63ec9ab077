#pragma once
// What the pulse counter, the instantaneous counter and the analog filter share: their "Output"
// survives a restart as the stored "output" (a JSON real), written within one storage interval
// of a change and only when it differs from what is stored.
#include <jansson.h>

#include <cmath>

#include "core/wrintf.h"
#include "logic/LogicsBlock.h"

// The stored "output", or 0 when there is none; a missing value prints the storage code
// (-1 no storage file, -2 no such key; a stored value that is no number counts as missing).
inline double Logics_SignalStorage_Restore(LogicsBlock* block) {
    json_t* value = nullptr;
    const int code = LogicsBlock_GetStorageValue(block, "output", &value);
    double stored = 0.0;
    if (code == 0 && LogicsBlock_ValueToWLDEC(value, &stored) && std::isfinite(stored)) return stored;
    wrintf("LogicsBlock_GetStorageValue: %i", code != 0 ? code : -2);
    return 0.0;
}

// Stores the output unless the storage object already holds that number (a value that is not
// finite is never stored; the previous one stays).
inline void Logics_SignalStorage_Store(LogicsBlock* block, double output) {
    LogicsBlock_SetStorage_WLDEC(block, "output", output, 0);
}

// A wired number input that replaces a parameter: only a finite value does, so that one NaN from
// upstream cannot poison a count, a filter or a rate for good.
inline void Logics_SignalStorage_TakeParameter(const LogicsInput& in, double* value) {
    if (LogicsInput_IsWired(in)) {
        const double v = LogicsInput_Dec(in, *value);
        if (std::isfinite(v)) *value = v;
    }
}
