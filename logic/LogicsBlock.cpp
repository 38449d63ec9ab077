/*
 * Carries a logic block from its JSON element to a typed instance, runs it on each pass and writes
 * its stored values back. Creation reads the id, type and uuid, attaches the settings and then
 * calls the type's constructor, which can already look up constants. Wiring goes through port
 * tables that turn a type and name into an address inside the instance. Constants come from the
 * document or the settings, while storage is loaded on demand, marked dirty by setters and written
 * by the work pass or on disposal.
 */
#include "logic/LogicsBlock.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/WAllocator.h"
#include "core/util/Saturate.h"
#include "core/wrintf.h"
#include "logic/LogicsBlockList.h"
#include "logic/LogicsBlockTypes.h"

namespace {

// Clamps instead of wrapping: -5 becomes 0, and 4294967300 becomes 4294967295.
uint32_t IntegerToUInt32(json_int_t v) {
    return static_cast<uint32_t>(std::clamp<json_int_t>(v, 0, static_cast<json_int_t>(UINT32_MAX)));
}

// "id", "type" and a wire's "block": an integer, or a real truncated toward zero.
bool ReadNumber(const json_t* value, uint32_t* out) {
    if (json_is_integer(value)) {
        *out = IntegerToUInt32(json_integer_value(value));
        return true;
    }
    if (json_is_real(value)) {
        *out = Saturate_ToUInt32(json_real_value(value));
        return true;
    }
    return false;
}

// A text that is a decimal number and nothing else: optional leading blanks, sign, digits with
// an optional point and exponent. Texts strtod would also take (hex, "inf", "nan") and numbers
// beyond the range of a double do not count.
bool ParseDecimalText(const char* text, double* out) {
    // The output is written only on success, so a caller's preset value survives a refused text.
    if (!text || !*text) return false;
    for (const char* p = text; *p; ++p) {
        // This filter keeps out the letters of hex, "inf" and "nan" before strtod sees them.
        if (!std::strchr(" \t\r\n+-.0123456789eE", *p)) return false;
    }
    char* end = nullptr;
    const double d = std::strtod(text, &end);
    // Each test refuses a different text: "-" converts nothing, "12 " leaves a trailing blank, and
    // "1e400" overflows to infinity.
    if (end == text || *end != '\0' || !std::isfinite(d)) return false;
    *out = d;
    return true;
}

double StorageInterval(const LogicsBlockList* list) {
    const double s = list ? list->storageInterval : LogicsBlock_MinStorageInterval;
    // NaN fails the comparison and gets the minimum too.
    return s >= LogicsBlock_MinStorageInterval ? s : LogicsBlock_MinStorageInterval;
}

int WriteStorage(LogicsBlock* block) { return LogicsBlockList_SetBlockStorage(block->list, &block->uuid, block->storage); }

// Loads the storage file on first use; true when the block has a storage object now.
bool LoadStorage(LogicsBlock* block) {
    // A failed load is not remembered, so the next call asks the list again.
    if (!block->storage) block->storage = LogicsBlockList_GetBlockStorage(block->list, &block->uuid);
    return block->storage != nullptr;
}

// The uuid of a block being created: a fresh one written back while a template is imported,
// else "uuid" parsed; only a text that is exactly one uuid is taken.
bool TakeUuid(LogicsBlock* block, json_t* json) {
    if (block->list && block->list->importingTemplate) {
        // The new uuid goes into the block's own JSON element, so the program document changes and
        // has to be saved after an import.
        uuid_Generate(&block->uuid);
        return json_object_set_new(json, "uuid", json_string(block->uuid.text)) == 0;
    }
    const char* text = json_string_value(json_object_get(json, "uuid"));
    return text && uuid_Validate(text) && uuid_Parse(&block->uuid, text) == 0;
}

// The type's constructor; false for an unknown number, a type not built or a failed constructor.
bool CreateInstance(LogicsBlock* block) {
    const LogicsBlockType* type = LogicsBlockTypes_Find(block->type);
    if (!type || !type->initialize) return false;
    // Set before the constructor runs, so a divider the constructor writes itself stays in force.
    block->divider = type->divider;
    void* instance = nullptr;
    if (type->initialize(block, &instance) != 0) return false;
    block->instance = instance;
    return true;
}

// Frees a block whose creation failed. Its type released its own record already.
void Release(LogicsBlock* block) {
    // Storage is the one counted JSON reference released here; input, constant and persistent are
    // borrowed from the block's element. json_decref accepts null.
    json_decref(block->storage);
    WAllocator_Free(block);
}

}  // namespace

// ---- ports ----

int LogicsPort_FindOutput(std::span<const LogicsPort> ports, void* instance, const char* type, const char* name,
                          void** out) {
    // Both name and type must match, so a wire cannot join ports of different types. On 0 the
    // output pointer is left untouched.
    if (!instance || !type || !name || !out) return 0;
    for (const LogicsPort& p : ports) {
        if (std::strcmp(p.name, name) == 0 && std::strcmp(p.type, type) == 0) {
            *out = static_cast<char*>(instance) + p.offset;
            return 1;
        }
    }
    return 0;
}

// Unlike the output lookup, this yields the address of the input's source pointer, not of the
// input itself, so the caller can connect the input by storing an output's address there.
int LogicsPort_FindInput(std::span<const LogicsPort> ports, void* instance, const char* type, const char* name,
                         void*** slot) {
    if (!instance || !type || !name || !slot) return 0;
    for (const LogicsPort& p : ports) {
        if (std::strcmp(p.name, name) == 0 && std::strcmp(p.type, type) == 0) {
            *slot = &reinterpret_cast<LogicsInput*>(static_cast<char*>(instance) + p.offset)->source;
            return 1;
        }
    }
    return 0;
}

// ---- framework operations ----

int LogicsBlock_Initialize(LogicsBlockList* list, json_t* json, LogicsBlock** out) {
    // Zeroed memory matters: storage starts as null, the dirty flags as clear and the next write
    // time as 0.
    auto* block = static_cast<LogicsBlock*>(WAllocator_Calloc(1, sizeof(LogicsBlock)));
    if (!block) return -1;
    block->list = list;
    block->json = json;
    block->input = json_object_get(json, "input");
    block->constant = json_object_get(json, "constant");
    block->persistent = json_object_get(json, "persistent");
    uuid_Clear(&block->uuid);

    // No instance exists yet at this point, so freeing the block is enough.
    if (!out || !ReadNumber(json_object_get(json, "id"), &block->id) ||
        !ReadNumber(json_object_get(json, "type"), &block->type)) {
        Release(block);
        return -2;
    }
    bool ok = TakeUuid(block, json);
    if (ok) {
        // The settings are found by uuid, so this must follow TakeUuid, and it must precede the
        // constructor, whose constant lookups consult them.
        block->settings = list ? LogicsBlockList_GetBlockSettings(list, &block->uuid) : nullptr;
        ok = CreateInstance(block);
    }
    // Reported before the release below, because the message still reads the block.
    wrintf("%s block type #%u as blockID #%u into %p\r\n", ok ? "Loaded" : "Failed to load", block->type, block->id,
           static_cast<void*>(block));
    if (!ok) {
        Release(block);
        return -2;
    }
    *out = block;
    return 0;
}

void LogicsBlock_Work(LogicsBlock* block, double now, int32_t pulse) {
    // Storage is handled ahead of the divider test, so a slow block still gets its values written
    // between its own runs. With an interval of 60 and a write at 100, an ordinary change at 110
    // waits for the first pass at 160 or later; saveNow skips that wait.
    if (block->storage && (block->saveNow || (block->dirty && block->nextWrite <= now))) {
        block->nextWrite = now + StorageInterval(block->list);
        // The flags are cleared only after a successful write, so a failed one leaves the change
        // pending.
        if (WriteStorage(block) == 0) {
            block->dirty = 0;
            block->saveNow = 0;
        }
    }
    // A divider of 5 runs the block at pulses 0, 5 and 10 and skips passes between pulses, where
    // pulse is -1. A divider of 0 runs it on every pass.
    if (block->divider > 0 && (pulse < 0 || pulse % block->divider != 0)) return;
    if (block->Work && block->instance) block->Work(block->instance, now, pulse);
}

void LogicsBlock_Dispose(LogicsBlock* block) {
    if (!block) return;
    // The type's Dispose comes first, so values it stores while shutting down are still caught by
    // the final write below.
    if (block->Dispose && block->instance) block->Dispose(block->instance);
    block->instance = nullptr;
    // A reload or an edit must not drop what the block stored since the last write.
    if (block->storage && (block->dirty || block->saveNow)) WriteStorage(block);
    Release(block);
}

int LogicsBlock_GetOutput(LogicsBlock* block, const char* type, const char* name, void** out) {
    if (!block || !block->GetOutputPtr || !block->instance) return 0;
    // Any result of the type's lookup other than 1 is reported as not found.
    return block->GetOutputPtr(block->instance, type, name, out) == 1 ? 1 : 0;
}

int LogicsBlock_GetInput(LogicsBlock* block, const char* type, const char* name, void*** slot) {
    if (!block || !block->GetInputPtr || !block->instance) return 0;
    return block->GetInputPtr(block->instance, type, name, slot) == 1 ? 1 : 0;
}

LogicsApp* LogicsBlock_GetProgram(const LogicsBlock* block) {
    return block && block->list ? block->list->program : nullptr;
}

// ---- constants ----

int LogicsBlock_GetConstant(LogicsBlock* block, const char* name, json_t** out) {
    // The return value names the source: 1 a fixed constant, 2 a persistent constant's default, 3
    // its value from the settings, 0 none. The value is borrowed and must not be released. A
    // persistent name hides a fixed constant of the same name.
    if (!block || !name || !out) return 0;
    if (json_t* persistent = json_object_get(block->persistent, name)) {
        json_t* data = json_object_get(block->settings, "data");
        if (json_is_object(data)) {
            json_t* value = json_object_get(data, name);
            // Once the settings hold a "data" object it replaces the defaults as a whole: a name
            // missing there gives 0, not the default from the document.
            if (!value) return 0;
            *out = value;
            return 3;
        }
        *out = persistent;
        return 2;
    }
    if (json_t* value = json_object_get(block->constant, name)) {
        *out = value;
        return 1;
    }
    return 0;
}

int LogicsBlock_ValueToWLDEC(const json_t* value, double* out) {
    if (json_is_integer(value)) {
        *out = static_cast<double>(json_integer_value(value));
        return 1;
    }
    if (json_is_real(value)) {
        *out = json_real_value(value);
        return 1;
    }
    // Numbers may also arrive as text, so "2.5" gives 2.5; booleans and null are refused.
    if (json_is_string(value)) return ParseDecimalText(json_string_value(value), out) ? 1 : 0;
    return 0;
}

int LogicsBlock_ValueToBOOL(const json_t* value, uint8_t* out) {
    if (json_is_boolean(value)) {
        *out = json_is_true(value) ? 1 : 0;
        return 1;
    }
    // Only numbers above zero count as true, so -1 gives 0. Texts are refused, even "true".
    if (json_is_integer(value)) {
        *out = json_integer_value(value) > 0 ? 1 : 0;
        return 1;
    }
    if (json_is_real(value)) {
        *out = json_real_value(value) > 0.0 ? 1 : 0;
        return 1;
    }
    return 0;
}

int LogicsBlock_ValueToENUM(const json_t* value, uint32_t* out) {
    uint32_t n = 0;
    // Shares the rules for ids: -3 gives 0 and 2.9 gives 2.
    if (!ReadNumber(value, &n)) return 0;
    *out = n;
    return 1;
}

int LogicsBlock_GetConstant_WLDEC(LogicsBlock* block, const char* name, double* out) {
    json_t* value = nullptr;
    const int source = LogicsBlock_GetConstant(block, name, &value);
    // The source is tested first because value is still null when nothing was found. A value of
    // the wrong kind also returns 0 and leaves the output unchanged, so callers can preset a
    // default.
    return source && LogicsBlock_ValueToWLDEC(value, out) ? source : 0;
}

int LogicsBlock_GetConstant_BOOL(LogicsBlock* block, const char* name, uint8_t* out) {
    json_t* value = nullptr;
    const int source = LogicsBlock_GetConstant(block, name, &value);
    return source && LogicsBlock_ValueToBOOL(value, out) ? source : 0;
}

int LogicsBlock_GetConstant_STRING(LogicsBlock* block, const char* name, const char** out) {
    json_t* value = nullptr;
    const int source = LogicsBlock_GetConstant(block, name, &value);
    // The text is not copied: it belongs to the JSON value and lives only as long as that does.
    if (!source || !json_is_string(value)) return 0;
    *out = json_string_value(value);
    return source;
}

int LogicsBlock_GetConstant_ENUM(LogicsBlock* block, const char* name, uint32_t* out) {
    json_t* value = nullptr;
    const int source = LogicsBlock_GetConstant(block, name, &value);
    return source && LogicsBlock_ValueToENUM(value, out) ? source : 0;
}

// ---- storage ----

int LogicsBlock_GetStorageValue(LogicsBlock* block, const char* key, json_t** out) {
    // -1 means no storage could be loaded, -2 that the key is absent. The value handed out is
    // borrowed, and a null output pointer makes this a pure presence test.
    if (!block || !LoadStorage(block)) return -1;
    json_t* value = key ? json_object_get(block->storage, key) : nullptr;
    if (!value) return -2;
    if (out) *out = value;
    return 0;
}

int LogicsBlock_SetStorageValue(LogicsBlock* block, const char* key, json_t* value, uint8_t saveNow) {
    if (!block || !key || !value) {
        // The call takes over the value's reference even when it fails, so callers must not
        // release it afterwards.
        json_decref(value);
        return -1;
    }
    // Existing storage is loaded before an empty object is created, so setting one key keeps the
    // others already stored.
    if (!LoadStorage(block)) {
        block->storage = json_object();
        if (!block->storage) {
            json_decref(value);
            return -1;
        }
    }
    // json_object_set_new releases the value when it fails.
    if (json_object_set_new(block->storage, key, value) != 0) return -1;
    block->dirty = 1;
    // An earlier request for an immediate write stays until the write is made.
    if (saveNow) block->saveNow = 1;
    return 0;
}

int LogicsBlock_SetStorage_WLDEC(LogicsBlock* block, const char* key, double value, uint8_t saveNow) {
    // JSON has no form for NaN or infinity.
    if (!std::isfinite(value)) return -1;
    json_t* stored = nullptr;
    // An equal number returns 1 without marking the storage dirty, which spares a write when a
    // block stores the same value on every pass. A stored integer 5 equals 5.0 here.
    if (LogicsBlock_GetStorageValue(block, key, &stored) == 0 && json_is_number(stored) &&
        json_number_value(stored) == value)
        return 1;
    return LogicsBlock_SetStorageValue(block, key, json_real(value), saveNow);
}

int LogicsBlock_GetStoragePath(const LogicsBlock* block, char* out, size_t size) {
    if (!block) return -1;
    return LogicsBlockList_StoragePath(block->list, &block->uuid, out, size);
}
