// Loading a program's block list from outside JSON: the text is parsed, its blocks created and
// wired, run for a few passes with and without pulses, given a stored value and disposed. A block
// list (an array), a page ({"block": [...]}) or a program document ({"file": {"block": [...]}})
// is taken; an object may carry "settings" (the program settings) and "template" {"active": true}.
// Checked: every loaded block has a canonical uuid and a storage path inside the storage folder
// named by it, every wired input of a list of gates points at a gate's output, and nothing leaks.
#include <jansson.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/types/uuid.h"
#include "core/util/File.h"
#include "core/util/Folder.h"
#include "fuzz/FuzzSupport.h"
#include "logic/LogicsBlock.h"
#include "logic/LogicsBlockList.h"

namespace {

constexpr const char kStorage[] = "Logics/storage";

// The input ports of the gates.
const char* const kInputs[] = {"Input", "Input1", "Input2"};

bool IsOutputOfList(const LogicsBlockList& list, const void* address) {
    LinkedList_Foreach(&list.blocks, node) {
        auto* b = static_cast<LogicsBlock*>(node->item);
        void* out = nullptr;
        if (LogicsBlock_GetOutput(b, "BOOL", "Output", &out) == 1 && out == address) return true;
    }
    return false;
}

bool AllGates(const LogicsBlockList& list) {
    LinkedList_Foreach(&list.blocks, node) {
        const uint32_t type = static_cast<LogicsBlock*>(node->item)->type;
        if (type < 201 || type > 204) return false;
    }
    return true;
}

void CheckBlock(const LogicsBlockList& list, LogicsBlock* block, bool gates) {
    VZ_FUZZ_CHECK(uuid_Validate(block->uuid.text) == 1);
    char path[1024];
    VZ_FUZZ_CHECK(LogicsBlock_GetStoragePath(block, path, sizeof(path)) == 0);
    char expected[1024];
    std::snprintf(expected, sizeof(expected), "%s/%s.json", kStorage, block->uuid.text);
    VZ_FUZZ_CHECK(std::strcmp(path, expected) == 0);
    if (!gates) return;
    for (const char* input : kInputs) {
        void** slot = nullptr;
        if (LogicsBlock_GetInput(block, "BOOL", input, &slot) == 1 && *slot)
            VZ_FUZZ_CHECK(IsOutputOfList(list, *slot));
    }
}

char g_folder[] = "/tmp/vz-fuzz-logic-XXXXXX";

// The working folder goes when the run ends (each input removes the one file it stored).
void RemoveFolder() {
    if (chdir("/") == 0) (void)Folder_Remove(g_folder);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    FuzzEnterScratchFolder(g_folder, RemoveFolder);
    if (Folder_CreateRecursive(kStorage) != 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    json_error_t error;
    json_t* doc = json_loadb(reinterpret_cast<const char*>(data), size, 0, &error);
    if (!doc) return 0;
    json_t* blocks = doc;
    if (json_is_object(doc)) {
        json_t* file = json_object_get(doc, "file");
        blocks = json_object_get(json_is_object(file) ? file : doc, "block");
    }
    LogicsBlockList list;
    LogicsBlockList_Initialize(&list, nullptr, kStorage);
    list.settings = json_object_get(doc, "settings");
    list.importingTemplate = json_is_true(json_object_get(json_object_get(doc, "template"), "active")) ? 1 : 0;
    list.storageInterval = json_number_value(json_object_get(doc, "storageInterval"));
    const int created = LogicsBlockList_ReadBlocks(&list, blocks);
    VZ_FUZZ_CHECK(created == (json_is_array(blocks) ? static_cast<int>(list.blocks.count) : -1));
    list.importingTemplate = 0;
    LogicsBlockList_ConnectBlocks(&list);
    const bool gates = AllGates(list);
    LinkedList_Foreach(&list.blocks, node) CheckBlock(list, static_cast<LogicsBlock*>(node->item), gates);

    for (int32_t pass = 0; pass < 4; ++pass) LogicsBlockList_Work(&list, 100.0 + pass, pass % 2 ? pass : -1);

    // A stored value on the first block, written when the list is disposed; its file is removed
    // again so that the folder does not fill up over a run.
    char path[1024] = "";
    if (auto* first = static_cast<LogicsBlock*>(LinkedList_GetFirst(&list.blocks))) {
        VZ_FUZZ_CHECK(LogicsBlock_SetStorage_WLDEC(first, "value", static_cast<double>(size), 0) >= 0);
        VZ_FUZZ_CHECK(LogicsBlock_GetStoragePath(first, path, sizeof(path)) == 0);
    }
    LogicsBlockList_Dispose(&list);
    if (path[0]) File_Remove(path);
    json_decref(doc);
    return 0;
}
