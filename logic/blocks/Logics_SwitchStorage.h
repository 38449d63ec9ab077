#pragma once
// What the toggle switch and the on/off block share: their "Output" survives a restart as the
// stored "output" (JSON true or false), written within one storage interval of a change.
#include <jansson.h>

#include <cstdint>

#include "core/wrintf.h"
#include "logic/LogicsBlock.h"

// The stored "output" into *output (0 or 1); when there is none, prints the storage code and
// leaves *output alone. Answers 1 when a stored value was taken.
inline int Logics_SwitchStorage_Restore(LogicsBlock* block, uint8_t* output) {
    json_t* value = nullptr;
    const int code = LogicsBlock_GetStorageValue(block, "output", &value);
    uint8_t stored = 0;
    if (code == 0 && LogicsBlock_ValueToBOOL(value, &stored)) {
        *output = stored;
        return 1;
    }
    // A stored value that is no boolean is as good as none: the block starts from its default.
    wrintf("LogicsBlock_GetStorageValue: %i", code != 0 ? code : -2);
    return 0;
}

// Stores the output unless the storage object already holds that boolean. 0 stored or
// unchanged; -1 not stored (the next change tries again).
inline int Logics_SwitchStorage_Store(LogicsBlock* block, uint8_t output) {
    json_t* value = nullptr;
    if (LogicsBlock_GetStorageValue(block, "output", &value) == 0 && json_is_boolean(value) &&
        (json_is_true(value) ? 1 : 0) == output)
        return 0;
    return LogicsBlock_SetStorageValue(block, "output", json_boolean(output), 0);
}
