#pragma once
// LogicsApp: one loaded logic program. A top-level program comes from its file
// "<engine>/apps/<uuid>.wlogic" (P below), runs its blocks from a worker task of its own
// ("LogicsApp/<path>") on its clock and pulse, and owns a device of the virtual model (type
// "process", model "Logics"). A page program is built from a page block's "pageData": it has
// a parent, no file, no device and no task, and runs within its page block's pass.
//
// Program document: {"version": 3 or 4, "hash": {"t", "h", "s"}, "template": {"active", "uuid"},
// "file": {"uuid", "version", "pulseInterval", "storageInterval", "enabled", "name",
// "description", "block": [...], ...}}; a page document holds "enabled", "name" and "block" at
// its top level.
//
// Side files beside P, through which a remote editor changes a program:
//   P.save              the staged copy; preferred over P when the file data are read
//   P.tmp               the staged copy about to become P
//   P.<time>.commit     the previous P, kept at every commit
//   P.<time>.delete     the deleted program
//   P.settings          the program's settings (persistent constants of its blocks)
// A commit never replaces P with what does not read as a program, and stops at the first step
// that fails, leaving P and the staged copy as they were; every file that replaces stored state
// is written beside it and renamed over it.
#include <jansson.h>

#include <cstdint>
#include <type_traits>

#include "core/types/uuid.h"
#include "core/util/wString.h"
#include "logic/LogicsBlockList.h"

struct Logics;
struct StateMachineWorker;
struct VirtualDevice;

inline constexpr char LogicsApp_TaskName[] = "LogicsApp";
inline constexpr char LogicsApp_Extension[] = ".wlogic";
inline constexpr double LogicsApp_DisplayRetryMin = 1.0;
inline constexpr double LogicsApp_DisplayRetryMax = 60.0;

struct LogicsApp {
    Logics* engine;          // the engine that loaded it (a page program: its parent's)
    wString path;            // P; empty for a page program and until a new program is stored
    LogicsApp* parent;       // the program holding this page program; null at top level
    ::uuid uuid;             // the program's uuid
    json_t* json;            // the program document (one reference)
    json_t* hash;            // the document's "hash" object (borrowed from json), or null
    json_t* settings;        // the settings document (owned) or a page block's entry (borrowed)
    VirtualDevice* virtualDevice;  // top level only; null without the virtual model
    int32_t pulseCounter;
    double pulseInterval;    // seconds
    double nextPulse;        // engine seconds; 0 at start, so the first pass is a pulse
    double storageInterval;  // seconds
    uint8_t enabled;
    uint8_t importingTemplate;
    wString name;            // "NotSetYet" until read
    wString fullName;        // computed on first use
    StateMachineWorker* task;  // top level only
    LogicsBlockList blocks;  // the blocks in run order
    // The display page ("file"/"display") in the display registry: registered once per load; a
    // registration that fails is tried again after a pause that doubles with every failure in a
    // row (LogicsApp_DisplayRetryMin up to LogicsApp_DisplayRetryMax seconds), and said once for
    // each result it keeps failing with.
    json_t* display;          // the registered object (one reference), or null
    uint32_t displayFailures; // in a row
    int32_t displayResult;    // the last failure's result: a different one is said again
    double displayRetryAt;    // engine seconds; 0 = at once
};
static_assert(std::is_trivially_copyable_v<LogicsApp>);

// Loads a program: from the file at path (with its settings file), or from the given document
// (one further reference), for a page program with its parent, its page block's settings entry
// and its name. 0; -1 allocation; -2 the file could not be loaded; -3 the document could not be
// read; -5 an imported template could not be saved; -6 the task could not be created.
int LogicsApp_Initialize(Logics* engine, const char* path, json_t* json, json_t* settings, LogicsApp* parent,
                         const char* name, LogicsApp** out);
// Prints "LogicsApp_Dispose(<path>);", unloads, destroys the device and the task, frees it all.
void LogicsApp_Dispose(LogicsApp* program);

// Loads P (the previous document is dropped). 0; -1 not JSON or not an object; -2 not loaded.
int LogicsApp_Load(LogicsApp* program);
// 0; 2 the document changed (template import) and must be saved; -1 no document; -2 a version
// other than 3 and 4; -3 no "file" at top level; -4 no "block" in an enabled program.
int LogicsApp_Read(LogicsApp* program);
// Creates the blocks in array order (a failed block is left out). 0.
int LogicsApp_ReadBlocks(LogicsApp* program);
void LogicsApp_ConnectBlocks(LogicsApp* program);
// Raises "file"/"version", stamps "hash" and writes the document as "<folder of P>/<uuid>.wlogic"
// (the old file is removed when that is another name). 0; -1 no "file" or the write failed;
// -6 the path has no folder.
int LogicsApp_Save(LogicsApp* program);
// Unloads and loads P again; the device and the task stay. 0; -2 load; -3 read; -4 save.
int LogicsApp_Reload(LogicsApp* program);
// Disposes the blocks and drops the document. 0.
int LogicsApp_Unload(LogicsApp* program);

// The staged copy, else P, as a new document; null when neither reads as a JSON object.
json_t* LogicsApp_GetFileData(LogicsApp* program);
// Stages the document as P.save (a given path becomes P first). 0; 1 no path; -1 the write
// failed (a previous staged copy stays).
int LogicsApp_SetFileData(LogicsApp* program, json_t* json, const char* path);
// Makes the staged copy live: checked, written as P.tmp, P kept as P.<time>.commit, P.tmp
// renamed over P, the staged copy removed, the program reloaded. 0; -1 the staged copy does not
// read; -2 it has no "hash"; -3 "hash"/"s" cannot be set; -4 P.tmp cannot be written; -5 the
// staged copy is no program of version 3 or 4 with a "file"; -6 P could not be kept or replaced.
int LogicsApp_Commit(LogicsApp* program);
// Renames P to P.<time>.delete, removes the staged copy, takes the program out of its engine's
// list and disposes it. 0; -1 the rename failed (nothing changed).
int LogicsApp_Delete(LogicsApp* program);

// The settings document with a further reference for the caller, or null (none, or a page).
json_t* LogicsApp_GetSettingsData(LogicsApp* program);
// Writes the settings and reloads the program with them. 0; -1 a page program; -2 the write
// failed; -3 load; -4 read; -5 save.
int LogicsApp_SetSettingsData(LogicsApp* program, json_t* json);
// The settings' "block" element of that block, or null.
json_t* LogicsApp_GetBlockSettings(LogicsApp* program, const char* uuidText);
// A block's storage object (a new reference), or null; writing it: 0, or -1.
json_t* LogicsApp_GetBlockStorage(LogicsApp* program, const char* uuidText);
int LogicsApp_SetBlockStorage(LogicsApp* program, const char* uuidText, json_t* json);

LogicsBlock* LogicsApp_GetBlock(LogicsApp* program, uint32_t id);
LogicsBlock* LogicsApp_GetBlockByUUID(LogicsApp* program, const char* uuidText);
// The instance of the first block of that type whose constant "Name" is that text, or null.
void* LogicsApp_GetBlockByTypeAndName(LogicsApp* program, uint32_t type, const char* name);

// The name at top level; "<parent's full name>/<name>" for a page program.
const char* LogicsApp_GetFullName(LogicsApp* program);

// One pass of the blocks with the engine time (seconds) and the pulse (-1 between pulses); then,
// while the page is not registered, its registration in the display registry.
void LogicsApp_Work(LogicsApp* program, double now, int32_t pulse);
// The task: now = monotonic ms / 1000; a pulse when the next pulse time has come.
void LogicsApp_TaskWork(StateMachineWorker* task, uint64_t now);
