#pragma once
// LogicsBlockList: the blocks of one program in run order, and what they need from the program
// that owns them: its storage folder, its storageInterval, its settings and whether a template
// is being imported. A program (top level or a page) embeds one, fills it before it creates its
// blocks and keeps it up to date; the block framework reads it and knows nothing else of the
// program. The list owns its blocks.
//
// A program's cycle over its list: ReadBlocks (create from the "block" array), ConnectBlocks
// (wire), then Work on every pass, DisposeBlocks on unload.
#include <jansson.h>

#include <cstddef>
#include <cstdint>

#include "core/util/LinkedList.h"
#include "logic/LogicsBlock.h"

struct LogicsBlockList {
    LogicsApp* program;         // the owning program, handed to its blocks; may be null
    const char* storageFolder;  // borrowed: the engine's storage folder ("Logics/storage"); null: no storage
    json_t* settings;           // borrowed: the settings document, or a page block's entry; its
                                // "block" array holds the blocks' entries
    double storageInterval;     // seconds between two writes of one block's storage file
    uint8_t importingTemplate;  // 1 while a template is imported: every block gets a fresh uuid
    LinkedList blocks;          // LogicsBlock*, in run order
};

// Empty list, storageInterval 60.0, no settings, no template import. 0.
int LogicsBlockList_Initialize(LogicsBlockList* list, LogicsApp* program, const char* storageFolder);
// Disposes every block (each writes its pending storage changes) in list order and empties the
// list; the list itself can be used again. Safe to call twice.
void LogicsBlockList_Dispose(LogicsBlockList* list);

// Creates the blocks of a JSON array in array order and appends each one created; a block that
// fails is left out (its failure is printed by LogicsBlock_Initialize). Answers the number of
// blocks appended; -1 when `array` is not an array.
int LogicsBlockList_ReadBlocks(LogicsBlockList* list, json_t* array);

// Wires the block's inputs from its "input" array (each failure is printed; the input stays
// unwired), and every block of the list.
void LogicsBlockList_ConnectBlock(LogicsBlockList* list, LogicsBlock* block);
void LogicsBlockList_ConnectBlocks(LogicsBlockList* list);

// One pass over every block in list order.
void LogicsBlockList_Work(LogicsBlockList* list, double now, int32_t pulse);

// The first block in list order with that id / whose uuid text equals the text; null when none.
LogicsBlock* LogicsBlockList_GetBlock(const LogicsBlockList* list, uint32_t id);
LogicsBlock* LogicsBlockList_GetBlockByUUID(const LogicsBlockList* list, const char* uuidText);
// The element of the settings' "block" array whose "uuid" is that uuid (compared as parsed
// uuids, so the case of its hex digits does not matter); null when none.
json_t* LogicsBlockList_GetBlockSettings(const LogicsBlockList* list, const ::uuid* id);

// The storage object of a block read from "<storage folder>/<uuid text>.json" (a new reference),
// or null: no file, or no storage folder. A file that is not a JSON object is moved aside to
// "<path>.bad" with a warning, so that the next write does not lose it.
json_t* LogicsBlockList_GetBlockStorage(const LogicsBlockList* list, const ::uuid* id);
// Writes the storage object to its file (atomically, one TAB per level), printing
// "LogicsApp_SetBlockStorage(<path>)" first and "jansson_dump_file(<path>): <code>" on failure.
// 0, or -1 when the write failed.
int LogicsBlockList_SetBlockStorage(const LogicsBlockList* list, const ::uuid* id, json_t* storage);
// "<storage folder>/<uuid text>.json" into out: 0, or -1 (no storage folder, or it does not fit
// or would be 1024 bytes or more).
int LogicsBlockList_StoragePath(const LogicsBlockList* list, const ::uuid* id, char* out, size_t size);
