/*
 * Creates a program's blocks from JSON, wires them together, runs them in list order and reads and
 * writes their storage files. Control goes from LogicsBlockList_ReadBlocks to Connect, which puts
 * output addresses into input slots once, and then to LogicsBlockList_Work on each pass. Wiring
 * has to wait until the source blocks are in the list, because a wire to an absent block is passed
 * over. Storage reads and writes both take their path from LogicsBlockList_StoragePath, so they
 * agree on one file per uuid.
 */
#include "logic/LogicsBlockList.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/WAllocator.h"
#include "core/util/File.h"
#include "core/util/Folder.h"
#include "core/util/jansson_extend.h"
#include "core/wrintf.h"

namespace {

// Block look-up by id for the wiring of a whole program: sorted once, so that wiring n blocks
// costs n log n rather than n * n. Equal ids keep list order, the first one being the source.
struct IdEntry {
    uint32_t id;
    // List position, the tie-breaker for equal ids: std::sort alone does not keep equal elements
    // in their order.
    uint32_t order;
    LogicsBlock* block;
};

// A snapshot of the list taken at construction. It holds bare block pointers, so blocks must not
// be added, removed or disposed while it is in use.
class IdIndex {
public:
    explicit IdIndex(const LogicsBlockList* list) : list_(list) {
        const uint32_t n = list->blocks.count;
        if (n == 0) return;
        entries_ = static_cast<IdEntry*>(WAllocator_Alloc(sizeof(IdEntry) * n));
        if (!entries_) return;  // the linear look-up still works
        uint32_t i = 0;
        LinkedList_Foreach(&list->blocks, node) {
            // Keeps the writes inside the n entries allocated above, whatever the number of nodes
            // walked.
            if (i == n) break;
            auto* b = static_cast<LogicsBlock*>(node->item);
            entries_[i] = {b->id, i, b};
            ++i;
        }
        count_ = i;
        std::sort(entries_, entries_ + count_, [](const IdEntry& a, const IdEntry& b) {
            // Ids 7, 3, 7 in list order become 3 (order 1), 7 (order 0), 7 (order 2), so Find(7)
            // meets the first 7 of the list, the same block LogicsBlockList_GetBlock answers.
            return a.id != b.id ? a.id < b.id : a.order < b.order;
        });
    }
    ~IdIndex() { WAllocator_Free(entries_); }
    // A copy would free the same entries a second time in its destructor.
    IdIndex(const IdIndex&) = delete;
    IdIndex& operator=(const IdIndex&) = delete;

    LogicsBlock* Find(uint32_t id) const {
        // No entries means an empty list or a failed allocation; the linear walk gives the right
        // answer for both.
        if (!entries_) return LogicsBlockList_GetBlock(list_, id);
        const IdEntry* it = std::lower_bound(entries_, entries_ + count_, id,
                                             [](const IdEntry& e, uint32_t v) { return e.id < v; });
        // lower_bound stops at the first id not below the wanted one: looking for 5 among 3 and 7
        // stops at 7, so equality must be tested too.
        return it != entries_ + count_ && it->id == id ? it->block : nullptr;
    }

private:
    const LogicsBlockList* list_;
    IdEntry* entries_ = nullptr;
    uint32_t count_ = 0;
};

// The look-up is a parameter so that wiring one block and wiring a whole program share these
// rules. Entries are applied in array order, so when two name the same input the later one
// decides.
template <typename Find>
void Connect(LogicsBlock* block, const Find& find) {
    if (!block || !json_is_array(block->input)) return;
    size_t i;
    json_t* wire;
    json_array_foreach(block->input, i, wire) {
        const char* type = json_string_value(json_object_get(wire, "type"));
        const char* name = json_string_value(json_object_get(wire, "name"));
        const char* output = json_string_value(json_object_get(wire, "output"));
        uint32_t sourceId = 0;
        // jansson answers null for a missing key or a value that is not a string, so incomplete
        // entries end here and the slot keeps what it had.
        if (!type || !name || !output || !LogicsBlock_ValueToENUM(json_object_get(wire, "block"), &sourceId)) continue;
        LogicsBlock* source = find(sourceId);
        if (!source) continue;
        void** slot = nullptr;
        if (LogicsBlock_GetInput(block, type, name, &slot) != 1 || !slot) {
            wrintf("Failed to connect output \"%s\" from block #%u to input \"%s\" of block #%u (GetInput returned False)\r\n",
                   output, sourceId, name, block->id);
            continue;
        }
        void* address = nullptr;
        // The same type text is used for both ends. The slot is an untyped address that readers
        // cast unchecked, a BOOL as one byte and a DEC as a double, so the two ends must agree.
        // When the output is not found the slot is cleared, which also drops an address set by an
        // earlier entry.
        if (LogicsBlock_GetOutput(source, type, output, &address) == 1) {
            *slot = address;
        } else {
            *slot = nullptr;
            wrintf("Failed to connect output \"%s\" from block #%u to input \"%s\" of block #%u (GetOutput returned False)\r\n",
                   output, sourceId, name, block->id);
        }
    }
}

// One block's storage file that cannot be used is kept beside, never written over.
void SetAside(const char* path, const char* reason) {
    char bad[FOLDER_PATH_MAX];
    if (File_KeepAsBad(path, bad, sizeof bad) != 0) {
        wrintf("Warning! Storage file \"%s\" %s and could not be moved aside", path, reason);
        return;
    }
    wrintf("Warning! Storage file \"%s\" %s; kept as \"%s\"", path, reason, bad);
}

}  // namespace

// Resets the record without disposing anything, so a list that still holds blocks must go through
// LogicsBlockList_Dispose first. The folder text is not copied and must outlive the list.
int LogicsBlockList_Initialize(LogicsBlockList* list, LogicsApp* program, const char* storageFolder) {
    *list = LogicsBlockList{};
    list->program = program;
    list->storageFolder = storageFolder;
    list->storageInterval = 60.0;
    LinkedList_Initialize(&list->blocks);
    return 0;
}

// The storage folder must still be valid here, since blocks write their pending changes as they
// go. Folder, settings and interval stay set for the next use.
void LogicsBlockList_Dispose(LogicsBlockList* list) {
    if (!list) return;
    while (list->blocks.count > 0) LogicsBlock_Dispose(static_cast<LogicsBlock*>(LinkedList_RemoveFirst(&list->blocks)));
}

// Blocks keep borrowed pointers into the array's elements, so the JSON document must outlive them.
// With five elements of which one fails, the answer is 4.
int LogicsBlockList_ReadBlocks(LogicsBlockList* list, json_t* array) {
    if (!json_is_array(array)) return -1;
    int added = 0;
    size_t i;
    json_t* element;
    json_array_foreach(array, i, element) {
        LogicsBlock* block = nullptr;
        if (LogicsBlock_Initialize(list, element, &block) != 0) continue;
        if (LinkedList_AddLast(&list->blocks, block) != 0) {
            wrintf("LogicsBlockList_ReadBlocks: no memory for block #%u", block->id);
            // The block never reached the list, so LogicsBlockList_Dispose would not free it.
            LogicsBlock_Dispose(block);
            continue;
        }
        ++added;
    }
    return added;
}

// A linear look-up per wire is enough for one block; building the sorted index would cost more
// than it saves.
void LogicsBlockList_ConnectBlock(LogicsBlockList* list, LogicsBlock* block) {
    Connect(block, [list](uint32_t id) { return LogicsBlockList_GetBlock(list, id); });
}

void LogicsBlockList_ConnectBlocks(LogicsBlockList* list) {
    const IdIndex index(list);
    // All blocks exist by now, so a block may take its input from one that stands later in the
    // list.
    LinkedList_Foreach(&list->blocks, node) {
        Connect(static_cast<LogicsBlock*>(node->item), [&index](uint32_t id) { return index.Find(id); });
    }
}

// Order matters: a block sees what earlier blocks wrote in this pass, but what later blocks left
// from the pass before.
void LogicsBlockList_Work(LogicsBlockList* list, double now, int32_t pulse) {
    LinkedList_Foreach(&list->blocks, node) LogicsBlock_Work(static_cast<LogicsBlock*>(node->item), now, pulse);
}

LogicsBlock* LogicsBlockList_GetBlock(const LogicsBlockList* list, uint32_t id) {
    if (!list) return nullptr;
    LinkedList_Foreach(&list->blocks, node) {
        auto* block = static_cast<LogicsBlock*>(node->item);
        if (block->id == id) return block;
    }
    return nullptr;
}

LogicsBlock* LogicsBlockList_GetBlockByUUID(const LogicsBlockList* list, const char* uuidText) {
    if (!list || !uuidText || std::strlen(uuidText) != uuid_TextLength) return nullptr;
    LinkedList_Foreach(&list->blocks, node) {
        auto* block = static_cast<LogicsBlock*>(node->item);
        if (strcasecmp(block->uuid.text, uuidText) == 0) return block;
    }
    return nullptr;
}

json_t* LogicsBlockList_GetBlockSettings(const LogicsBlockList* list, const ::uuid* id) {
    if (!list || !id) return nullptr;
    // Null settings or a missing "block" array give null here, which jansson treats as an array of
    // size 0, so the loop does not run. The entry answered is borrowed.
    json_t* entries = json_object_get(list->settings, "block");
    size_t i;
    json_t* entry;
    json_array_foreach(entries, i, entry) {
        // The block's own text is canonical; a 36-character text equal to it but for the case
        // of its hex digits is the same uuid.
        const char* text = json_string_value(json_object_get(entry, "uuid"));
        if (text && std::strlen(text) == uuid_TextLength && strcasecmp(text, id->text) == 0) return entry;
    }
    return nullptr;
}

int LogicsBlockList_StoragePath(const LogicsBlockList* list, const ::uuid* id, char* out, size_t size) {
    if (!list || !list->storageFolder || !id || !out || size == 0) return -1;
    const int n = std::snprintf(out, size, "%s/%s.json", list->storageFolder, id->text);
    // snprintf returns the full length without the terminator, so n equal to size is already cut.
    // "Logics/storage" gives 14 + 1 + 36 + 5 = 56 characters and needs 57 bytes. The text is
    // emptied so that a cut path cannot be used.
    if (n <= 0 || static_cast<size_t>(n) >= size || static_cast<size_t>(n) >= FOLDER_PATH_MAX) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

json_t* LogicsBlockList_GetBlockStorage(const LogicsBlockList* list, const ::uuid* id) {
    char path[FOLDER_PATH_MAX];
    if (LogicsBlockList_StoragePath(list, id, path, sizeof(path)) != 0) return nullptr;
    json_error_t error;
    json_t* storage = jansson_load_file(path, 0, &error);
    if (json_is_object(storage)) return storage;
    if (storage) {
        json_decref(storage);
        SetAside(path, "does not hold a JSON object");
    } else if (File_Exist(path)) {
        char reason[256];
        std::snprintf(reason, sizeof(reason), "cannot be read (line %d: %s)", error.line, error.text);
        SetAside(path, reason);
    }
    return nullptr;
}

// The caller keeps its reference to the object. A path that cannot be built answers -1 before
// anything is printed.
int LogicsBlockList_SetBlockStorage(const LogicsBlockList* list, const ::uuid* id, json_t* storage) {
    char path[FOLDER_PATH_MAX];
    if (!storage || LogicsBlockList_StoragePath(list, id, path, sizeof(path)) != 0) return -1;
    wrintf("LogicsApp_SetBlockStorage(%s)", path);
    const int code = jansson_dump_file(storage, path, JSON_INDENT(1));
    if (code != 0) {
        wrintf("jansson_dump_file(%s): %i", path, code);
        return -1;
    }
    return 0;
}
