// Fuzz target of the program file loader: the input is a ".wlogic" file found in "Logics/apps"
// at start. The engine loads it as start-up does, in a private folder, with the virtual model in
// place, and runs the program's blocks for a few passes. A file that does not load must be left
// byte for byte as it was and nothing may stay listed; a program that loads must be of version 3
// or 4, run, and leave nothing behind when it is disposed.
#include <jansson.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/StateMachineWorker.h"
#include "core/WAllocator.h"
#include "core/util/Folder.h"
#include "core/util/jansson_extend.h"
#include "devices/virtual/VirtualManager.h"
#include "fuzz/FuzzSupport.h"
#include "logic/Logics.h"
#include "logic/LogicsApp.h"

namespace {
char s_folder[] = "/tmp/vz-fuzz-logics-XXXXXX";
Logics* s_engine = nullptr;
constexpr char kPath[] = "Logics/apps/0a1b2c3d-0000-4000-8000-000000000001.wlogic";

void Cleanup() {
    if (s_engine) Logics_Dispose(s_engine);
    VirtualManager_DisposeGlobal();
    StateMachineWorker_Dispose();
    if (chdir(s_folder) == 0) (void)Folder_RemoveAll(".");
    if (chdir("/") == 0) rmdir(s_folder);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    FuzzEnterScratchFolder(s_folder, Cleanup);
    json_set_alloc_funcs(WAllocator_Alloc, WAllocator_Free);
    if (StateMachineWorker_Initialize() != 0 || VirtualManager_InitializeGlobal(nullptr) != 0) std::abort();
    if (Logics_Initialize(Logics_Root, &s_engine) != 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    VZ_FUZZ_CHECK(Folder_RemoveAll("Logics/apps") == 0 && Folder_RemoveAll("Logics/storage") == 0 &&
                  Folder_RemoveAll("virtual") == 0);
    FuzzWriteFile(kPath, data, size);

    LogicsApp* program = nullptr;
    const int r = Logics_LoadApplication(s_engine, kPath, nullptr, nullptr, nullptr, &program);
    if (r != 0) {
        VZ_FUZZ_CHECK(s_engine->programs.count == 0);
        std::string kept;
        (void)FuzzReadFile(kPath, &kept);
        VZ_FUZZ_CHECK(kept.size() == size && std::memcmp(kept.data(), data, size) == 0);
        return 0;
    }
    VZ_FUZZ_CHECK(s_engine->programs.count == 1 && program != nullptr);
    const int version = JSON_getInt(program->json, "version", 0, nullptr);
    VZ_FUZZ_CHECK(version == 3 || version == 4);
    VZ_FUZZ_CHECK(program->task != nullptr);
    for (int pass = 0; pass < 4; ++pass) LogicsApp_TaskWork(program->task, 1000000 + 250 * static_cast<uint64_t>(pass));
    // What it was saved as (a template import) reads back as a program of the same uuid.
    if (std::strcmp(program->path.text, kPath) != 0) {
        json_t* saved = jansson_load_file(program->path.text, 0, nullptr);
        VZ_FUZZ_CHECK(json_is_object(saved));
        VZ_FUZZ_CHECK(std::strcmp(JSON_getString(saved, "file/uuid", "", nullptr), program->uuid.text) == 0);
        jansson_free(saved);
    }
    Logics_RemoveApplication(s_engine, program);
    LogicsApp_Dispose(program);
    // The worker frees the deleted task at its next turn.
    const uint64_t now = 2000000;
    StateMachineWorker_Work(&now);
    return 0;
}
