#pragma once
// LogicsBlock: one block of a logic program. The record holds what the program file says about
// the block (its number, type, uuid, wires and constants), the block's stored values and its
// pulse divider; the block's type supplies its own record (the instance) and four operations.
//
// Writing a block type (logic/blocks/Logics_<Name>.cpp, plus its line in LogicsBlockTypes.cpp):
//   - The instance record begins with `LogicsBlock* block`, then its input slots (LogicsInput),
//     its outputs (uint8_t for BOOL, double for DEC, wString for STRING), its constants and state.
//   - Logics_<Name>_Initialize(base, &instance): allocate the record (-1 when that fails), store
//     the back pointer, fill the four operations of the base, read the constants with the typed
//     readers below (write the default first: a reader that finds nothing leaves it alone), load
//     stored values, clear inputs and outputs. On failure release everything made so far.
//   - GetOutputPtr / GetInputPtr answer 1 for exactly the (port type, name) pairs of the type's
//     port table; LogicsPort_FindOutput / LogicsPort_FindInput over a constexpr table do that.
//   - Work(instance, now, pulse) reads inputs through their slots (null = unwired) and writes the
//     outputs; it never allocates, prints or blocks on a normal pass.
//   - Dispose(instance) releases what the instance holds and frees it.
//
// Wiring stores the address of a source block's output field in an input slot once, at load; a
// pass reads inputs through those addresses, so no name is compared while programs run.
#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "core/types/uuid.h"
#include "core/util/wString.h"

struct LogicsApp;        // the program that owns the block (program module)
struct LogicsBlockList;  // the program's blocks and what they need from the program

// The operations a block type supplies, in the order the record keeps them.
using LogicsBlock_GetOutputPtrFunc = int (*)(void* instance, const char* type, const char* name, void** out);
using LogicsBlock_GetInputPtrFunc = int (*)(void* instance, const char* type, const char* name, void*** slot);
using LogicsBlock_WorkFunc = void (*)(void* instance, double now, int32_t pulse);
using LogicsBlock_DisposeFunc = void (*)(void* instance);

struct LogicsBlock;
// A block type's constructor: 0, or -1 when its record cannot be allocated (other negative
// values for later failures its type names).
using LogicsBlock_InitializeFunc = int (*)(LogicsBlock* base, void** instance);

struct LogicsBlock {
    uint8_t dirty;              // the storage object has changes not yet written
    uint8_t saveNow;            // the next LogicsBlock_Work writes the storage object whatever the time
    LogicsBlockList* list;      // the program's block list (list->program is the program)
    json_t* json;               // this block's element of the program's block array (borrowed)
    json_t* input;              // its "input" array, or null
    json_t* constant;           // its "constant" object, or null
    json_t* persistent;         // its "persistent" object, or null
    json_t* settings;           // its element of the program settings' "block" array, or null
    json_t* storage;            // the storage object (owned), loaded or created on first use
    double nextWrite;           // engine time after which a dirty storage object is written
    ::uuid uuid;                // the block's uuid; its text names the storage file
    uint32_t id;                // the block's number within its program
    uint32_t type;              // the block type number
    int32_t divider;            // > 0: work only on pulses that are multiples of it
    void* instance;             // the type's own record
    LogicsBlock_GetOutputPtrFunc GetOutputPtr;
    LogicsBlock_GetInputPtrFunc GetInputPtr;
    LogicsBlock_WorkFunc Work;  // null for types that never work
    LogicsBlock_DisposeFunc Dispose;
};
static_assert(std::is_trivially_copyable_v<LogicsBlock>);

// The shortest time between two writes of one block's storage file, whatever the program's
// storageInterval says (0 or less would write a file on every pass).
inline constexpr double LogicsBlock_MinStorageInterval = 1.0;

// ---- ports ----

// Port type texts (compared exactly, as are port names).
inline constexpr const char LogicsPort_BOOL[] = "BOOL";
inline constexpr const char LogicsPort_DEC[] = "DEC";
inline constexpr const char LogicsPort_STRING[] = "STRING";
inline constexpr const char LogicsPort_CARRIER_LINE[] = "CARRIER_LINE";
inline constexpr const char LogicsPort_NETWORK_LINE[] = "NETWORK_LINE";

// An input slot: the address of the wired source's output field, or null while unwired.
struct LogicsInput {
    void* source;
};
static_assert(std::is_trivially_copyable_v<LogicsInput>);

inline bool LogicsInput_IsWired(const LogicsInput& in) { return in.source != nullptr; }
// The BOOL byte as the source holds it, or `unwired`.
inline uint8_t LogicsInput_Byte(const LogicsInput& in, uint8_t unwired) {
    return in.source ? *static_cast<const uint8_t*>(in.source) : unwired;
}
// A BOOL counts as on only when its byte is exactly 1.
inline bool LogicsInput_IsOn(const LogicsInput& in, bool unwired) {
    return in.source ? *static_cast<const uint8_t*>(in.source) == 1 : unwired;
}
inline double LogicsInput_Dec(const LogicsInput& in, double unwired) {
    return in.source ? *static_cast<const double*>(in.source) : unwired;
}
// The text of a wired STRING output, or `unwired`.
inline const char* LogicsInput_Text(const LogicsInput& in, const char* unwired) {
    if (!in.source) return unwired;
    const char* text = static_cast<const wString*>(in.source)->text;
    return text ? text : "";
}

// One entry of a block type's port table: the field at `offset` of the instance record is an
// output field (for output tables) or a LogicsInput (for input tables).
struct LogicsPort {
    const char* type;
    const char* name;
    size_t offset;
};

// 1 and the address of the named output field, or 0 (out untouched).
int LogicsPort_FindOutput(std::span<const LogicsPort> ports, void* instance, const char* type, const char* name,
                          void** out);
// 1 and the address of the named input slot, or 0 (slot untouched).
int LogicsPort_FindInput(std::span<const LogicsPort> ports, void* instance, const char* type, const char* name,
                         void*** slot);

// ---- framework operations ----

// Creates the block described by `json` (an element of the program's block array) for the
// program whose block list is `list`; prints "Loaded ..." or "Failed to load block type #%u as
// blockID #%u into %p". 0 and *out; -1 the record cannot be allocated; -2 "id", "type" or
// "uuid" is missing, the uuid is not exactly one uuid, the type is unknown or not built, or the
// type's constructor failed. On failure nothing stays allocated.
[[nodiscard]] int LogicsBlock_Initialize(LogicsBlockList* list, json_t* json, LogicsBlock** out);
// One pass: writes the storage object when due, then runs the type's Work when the divider lets it.
void LogicsBlock_Work(LogicsBlock* block, double now, int32_t pulse);
// Writes pending storage changes, disposes the instance and frees the record. Null does nothing.
void LogicsBlock_Dispose(LogicsBlock* block);

// The type's port look-ups: 1 found, 0 not (also without instance or operation).
int LogicsBlock_GetOutput(LogicsBlock* block, const char* type, const char* name, void** out);
int LogicsBlock_GetInput(LogicsBlock* block, const char* type, const char* name, void*** slot);

// The program that owns the block, or null.
LogicsApp* LogicsBlock_GetProgram(const LogicsBlock* block);

// ---- constants ----

// 0 not found; 1 found in "constant"; 2 in "persistent"; 3 in the settings entry's "data".
// A name in "persistent" is looked up in the settings entry's "data" when the block has an entry
// with a "data" object (missing there: not found), else the "persistent" value is taken; only
// names not in "persistent" are read from "constant". *out is set only when found.
int LogicsBlock_GetConstant(LogicsBlock* block, const char* name, json_t** out);

// Typed readers: the source code (1, 2, 3) when the constant was found with a usable JSON type,
// else 0 with *out unchanged.
// Number: a JSON integer or real, or a text that is a finite decimal number and nothing else.
int LogicsBlock_GetConstant_WLDEC(LogicsBlock* block, const char* name, double* out);
// One byte, 0 or 1: true or false, an integer above 0, a real above 0.0.
int LogicsBlock_GetConstant_BOOL(LogicsBlock* block, const char* name, uint8_t* out);
// The text of a JSON string, borrowed from the program's JSON.
int LogicsBlock_GetConstant_STRING(LogicsBlock* block, const char* name, const char** out);
// Unsigned 32-bit: a JSON integer or a real truncated toward zero, saturated to 0 .. 4294967295.
int LogicsBlock_GetConstant_ENUM(LogicsBlock* block, const char* name, uint32_t* out);

// The same conversions of one JSON value (for stored values too): 1 converted, 0 not usable.
int LogicsBlock_ValueToWLDEC(const json_t* value, double* out);
int LogicsBlock_ValueToBOOL(const json_t* value, uint8_t* out);
int LogicsBlock_ValueToENUM(const json_t* value, uint32_t* out);

// ---- storage ("<storage folder>/<uuid>.json", one object per block) ----

// 0 and the value (borrowed from the storage object); -1 the block has no storage file (tried
// again on the next call); -2 the storage object has no such key.
int LogicsBlock_GetStorageValue(LogicsBlock* block, const char* key, json_t** out);
// Sets the key, taking over the caller's reference to the value (also on failure). The object
// is loaded, or created empty, first. Marks the object dirty; save now asks for the write on the
// next pass whatever the storage interval (a request stays until that write succeeds).
// 0, or -1 when the value could not be set (a null value: jansson refuses non-finite reals).
int LogicsBlock_SetStorageValue(LogicsBlock* block, const char* key, json_t* value, uint8_t saveNow);
// Stores a number under the key unless the storage object already holds that number there.
// 0 stored; 1 unchanged, nothing done; -1 not stored: the value is not finite (a stored file
// never holds NaN or an infinity; the previous value stays) or setting failed.
int LogicsBlock_SetStorage_WLDEC(LogicsBlock* block, const char* key, double value, uint8_t saveNow);
// The path of the block's storage file into out: 0, or -1 when it does not fit or the block's
// program has no storage folder.
int LogicsBlock_GetStoragePath(const LogicsBlock* block, char* out, size_t size);
