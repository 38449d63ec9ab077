/*
 * Keeps one logic program in step with its files and runs its blocks. Loading parses the file,
 * reading takes the fields from the document, and building creates and wires the blocks;
 * initializing, reloading and new settings all follow that order. Edits are staged in a ".save"
 * file beside the program and replace it only on commit, which then reloads. The document is the
 * shared state: the hash pointer leads into it, and unloading drops it together with the blocks
 * and the display. A top-level program owns its settings and task, whereas a page program borrows
 * its parent's settings and gets no task.
 */
#include "logic/LogicsApp.h"

#include <cstdio>
#include <cstring>

#include "core/StateMachineWorker.h"
#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/util/File.h"
#include "core/util/Folder.h"
#include "core/util/MD5.h"
#include "core/util/jansson_extend.h"
#include "core/wrintf.h"
#include "core/RoreRavaConfig.h"
#include "core/types/ComValue.h"
#include "devices/displays/Displays.h"
#include "devices/virtual/VirtualManager.h"
#include "network/servers/CloudClientNetwork.h"
#include "logic/Logics.h"

namespace {

// The name until a document has been read; kNoName is for a document that gives none.
constexpr char kDefaultName[] = "NotSetYet";
constexpr char kNoName[] = "NoName!";

// Gives printf and the string functions an empty text in place of a null pointer.
const char* Text(const wString& s) { return s.text ? s.text : ""; }

// "<P><suffix>" into out: 0, or -1 when there is no path or it does not fit.
int SidePath(const LogicsApp* program, const char* suffix, char* out, size_t size) {
    // A program built from a document has no path until LogicsApp_SetFileData or SetPath gives it
    // one, so it has no side files either.
    if (program->path.length == 0) return -1;
    const int n = std::snprintf(out, size, "%s%s", program->path.text, suffix);
    return n > 0 && static_cast<size_t>(n) < size && static_cast<size_t>(n) < FOLDER_PATH_MAX ? 0 : -1;
}

// "<P>.<wall-clock seconds>.<kind>".
int StampedPath(const LogicsApp* program, const char* kind, char* out, size_t size) {
    // 48 bytes are ample: a 32-bit number has at most ten digits, so ".1709542800.commit" takes 18
    // characters.
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".%u.%s", static_cast<unsigned>(SystemTimeMS() / 1000), kind);
    return SidePath(program, suffix, out, size);
}

// A stored file that does not read is kept beside, never written over.
void SetAside(const char* path) {
    char bad[FOLDER_PATH_MAX];
    if (File_KeepAsBad(path, bad, sizeof bad) == 0) {
        wrintf("Warning! \"%s\" could not be read and was kept as \"%s\"", path, bad);
    }
}

// A JSON object from a file, or null (missing or unreadable).
json_t* LoadObject(const char* path) {
    json_error_t error;
    json_t* value = jansson_load_file(path, 0, &error);
    // Returns a reference the caller has to release. Valid JSON of another type is dropped and
    // reported as null, like a missing file.
    if (json_is_object(value)) return value;
    jansson_free(value);
    return nullptr;
}

json_t* LoadSettingsFile(const LogicsApp* program) {
    char path[FOLDER_PATH_MAX];
    // A missing settings file is normal and ends here, so that SetAside sees only files that exist
    // but do not read.
    if (SidePath(program, ".settings", path, sizeof path) != 0 || !File_Exist(path)) return nullptr;
    json_t* settings = LoadObject(path);
    if (!settings) SetAside(path);
    return settings;
}

// The object holding "enabled", "name" and "block": "file" at top level, the document itself
// for a page program.
json_t* Base(const LogicsApp* program) {
    // Borrowed from the document, and null when a top-level document has no "file".
    return program->parent ? program->json : json_object_get(program->json, "file");
}

// The task shows the program's path: "LogicsApp/<path>".
void NameTask(LogicsApp* program) {
    // While the program is being initialized there is no task yet; it gets the path when it is
    // created.
    if (!program->task) return;
    wString name;
    if (wString_Initialize(&name, 64) != 0) return;
    if (wString_sprintf(&name, "%s/%s", LogicsApp_TaskName, Text(program->path)) == 0) {
        wString_Set(&program->task->name, name.text);
    }
    wString_Dispose(&name);
}

// Path changes after the start go through here, so that the task's name follows them.
int SetPath(LogicsApp* program, const char* path) {
    if (wString_Set(&program->path, path) != 0) return -1;
    NameTask(program);
    return 0;
}

// The block list works with its own copies of these three values, so this has to be called again
// whenever one of them changes. A stale settings pointer would lead to a released document.
void SyncList(LogicsApp* program) {
    program->blocks.settings = program->settings;
    program->blocks.storageInterval = program->storageInterval;
    program->blocks.importingTemplate = program->importingTemplate;
}

// Reads the blocks of a freshly read document and wires them; the template import ends with
// the blocks, each of which took a fresh uuid.
void BuildBlocks(LogicsApp* program) {
    LogicsApp_ReadBlocks(program);
    // The flag has to stay set while the blocks are read, as LogicsApp_ReadBlocks passes it to the
    // list. Left set afterwards, it would make the next LogicsApp_Read treat the program as an
    // import again and give it another uuid.
    program->importingTemplate = 0;
    program->blocks.importingTemplate = 0;
    LogicsApp_ConnectBlocks(program);
}

// Whether the document reads as a program: an object of version 3 or 4 with a "file" object
// that, unless it is disabled, holds a "block" array (what LogicsApp_Read asks of it).
bool IsProgram(json_t* document) {
    // Has to stay in step with the checks in LogicsApp_Read: LogicsApp_Commit replaces the program
    // file on the strength of this answer and only then reloads. A version 2 document, for
    // instance, is turned down here while the old file is still in place.
    const int version = JSON_getInt(document, "version", 0, nullptr);
    json_t* file = json_object_get(document, "file");
    if (!json_is_object(document) || (version != 3 && version != 4) || !json_is_object(file)) return false;
    // "enabled" counts as true when absent, so such a document needs its "block" array as well.
    return JSON_getBool(file, "enabled", 1, nullptr) != 1 || json_is_array(json_object_get(file, "block"));
}

// Frees a program in any state, half-initialized ones included, and expects that it is no longer
// listed. The blocks go first, while the document and the settings their list refers to still
// exist. The hash is only cleared, as it belongs to the document.
void Release(LogicsApp* program) {
    LogicsBlockList_Dispose(&program->blocks);
    LinkedList_Dispose(&program->blocks.blocks);
    if (program->virtualDevice && g_VirtualManager) {
        VirtualManager_DestroyDevice(g_VirtualManager, &program->virtualDevice);
    }
    program->virtualDevice = nullptr;
    if (program->task) StateMachineWorker_DeleteTask(program->task);
    program->task = nullptr;
    jansson_free(program->json);
    program->json = nullptr;
    program->hash = nullptr;
    // A page program shares its parent's settings without a reference of its own, so only a
    // top-level program releases them.
    if (!program->parent) jansson_free(program->settings);
    program->settings = nullptr;
    wString_Dispose(&program->path);
    wString_Dispose(&program->name);
    wString_Dispose(&program->fullName);
    WAllocator_Free(program);
}

// Registers a top-level program as a virtual device under its uuid. Failure is only logged: the
// program then runs without a device.
void CreateDevice(LogicsApp* program) {
    if (program->parent || !g_VirtualManager) return;
    const char* name = JSON_getString(program->json, "file/name", program->uuid.text, nullptr);
    json_t* record = json_pack("{s:s, s:s, s:s, s:s}", "type", Logics_ModelType, "id", program->uuid.text, "model",
                               Logics_ModelCode, "name", name);
    VirtualDevice* device = nullptr;
    const int r = record ? VirtualManager_CreateDevice(g_VirtualManager, record, &device) : -2;
    // On success the record is not released here; the free below is for the failing cases only.
    if (r == 0) {
        program->virtualDevice = device;
        return;
    }
    // 1: the device belongs to another program of the same uuid; taking it would let this
    // program destroy it under its owner.
    jansson_free(record);
    wrintf("VirtualManager_CreateDevice failed: %i", r);
}

}  // namespace

// Builds a program from a file when a path is given, otherwise from the document passed in; with
// both, the file wins. Each failure releases what was built so far, and *out is written only on
// success, so the caller never has to clean up.
int LogicsApp_Initialize(Logics* engine, const char* path, json_t* json, json_t* settings, LogicsApp* parent,
                         const char* name, LogicsApp** out) {
    auto* program = static_cast<LogicsApp*>(WAllocator_Alloc(sizeof(LogicsApp)));
    if (!program) return -1;
    std::memset(program, 0, sizeof *program);
    program->engine = parent ? parent->engine : engine;
    program->parent = parent;
    program->pulseInterval = 1.0;
    program->storageInterval = 60.0;
    program->enabled = parent ? 1 : 0;
    LogicsBlockList_Initialize(&program->blocks, program,
                               program->engine && program->engine->folder.text ? program->engine->folder.text : nullptr);
    if (wString_Initialize(&program->path, 64) != 0 || wString_Set(&program->path, path) != 0 ||
        wString_Initialize(&program->name, 16) != 0 || wString_Set(&program->name, name ? name : kDefaultName) != 0 ||
        wString_Initialize(&program->fullName, 16) != 0) {
        Release(program);
        return -1;
    }

    // A page program borrows the settings, a top-level one takes a reference. Release relies on
    // the same distinction.
    if (parent) {
        program->settings = settings;
    } else if (settings) {
        json_incref(settings);
        program->settings = settings;
    }
    if (program->path.length > 0) {
        // Read before the blocks are built, as their list gets the pointer from SyncList. Settings
        // given by the caller take precedence over the file.
        if (!program->settings) program->settings = LoadSettingsFile(program);
        if (LogicsApp_Load(program) != 0) {
            wrintf("Failed to load Logics application \"%s\"!", Text(program->path));
            Release(program);
            return -2;
        }
    } else if (json) {
        // The program's own reference, so the caller may release its one afterwards.
        json_incref(json);
        program->json = json;
    }

    // Negative codes mean the document is unusable, 2 that a template was imported and has to be
    // saved, 0 that nothing more is needed.
    const int read = LogicsApp_Read(program);
    if (read < 0) {
        wrintf("Failed to read Logics application \"%s\"! Errorcode: %i", Text(program->path), read);
        Release(program);
        return -3;
    }
    // Has to follow LogicsApp_Read, which settles the uuid that the device takes as its id.
    CreateDevice(program);
    SyncList(program);
    BuildBlocks(program);

    // A program without a file yet is saved when it is first stored.
    if (read == 2 && program->path.length > 0) {
        const int saved = LogicsApp_Save(program);
        if (saved != 0) {
            wrintf("Failed to save Logics application! Errorcode: %i", saved);
            Release(program);
            return -5;
        }
    }
    if (!parent) {
        // Created last, so that the task never works on a program whose blocks are not yet built.
        // A failure before this point has no task to stop.
        program->task = StateMachineWorker_CreateTask(program, LogicsApp_TaskWork, LogicsApp_TaskName,
                                                      program->path.length > 0 ? program->path.text : nullptr);
        if (!program->task) {
            Release(program);
            return -6;
        }
    }
    *out = program;
    return 0;
}

// Does not touch the engine's list, so the caller takes a listed program out first.
// LogicsApp_Unload comes before Release because it also unregisters the display.
void LogicsApp_Dispose(LogicsApp* program) {
    if (!program) return;
    wrintf("LogicsApp_Dispose(%s);\r\n", Text(program->path));
    LogicsApp_Unload(program);
    Release(program);
}

// Only parses the file; LogicsApp_Read has to follow before the fields match the new document. The
// old document is released first, so a failed load leaves the program without one. The hash is
// cleared with it, since it pointed into it.
int LogicsApp_Load(LogicsApp* program) {
    wrintf("LogicsApp_Load(%s)\r\n", Text(program->path));
    jansson_free(program->json);
    program->json = nullptr;
    program->hash = nullptr;
    json_error_t error;
    json_t* document = jansson_load_file(Text(program->path), 0, &error);
    if (!document) {
        if (error.line < 1) {
            wrintf("Failed to load \"%s\"! jansson_load_file returned NULL\r\n", Text(program->path));
            return -2;
        }
        wrintf("Failed to load \"%s\"! Error %i in line: %i > %s\r\n", Text(program->path),
               static_cast<int>(json_error_code(&error)), error.line, error.text);
        return -1;
    }
    if (!json_is_object(document)) {
        wrintf("Failed to load \"%s\"! Error %i in line: %i > %s\r\n", Text(program->path),
               static_cast<int>(json_error_wrong_type), 1, "not an object");
        jansson_free(document);
        return -1;
    }
    program->json = document;
    return 0;
}

// Takes over the fields of the loaded document and reports by its code whether it has to be saved.
// It may change the document itself during a template import. The blocks are left to BuildBlocks.
int LogicsApp_Read(LogicsApp* program) {
    json_t* doc = program->json;
    if (!doc) return -1;
    const int version = JSON_getInt(doc, "version", 0, nullptr);
    if (version != 3 && version != 4) return -2;

    json_t* hash = json_object_get(doc, "hash");
    program->hash = json_is_object(hash) ? hash : nullptr;
    // A page inherits a running import from its parent, so its contents are treated as imported
    // too.
    if (program->parent) program->importingTemplate = program->parent->importingTemplate;
    if (JSON_getBool(doc, "template/active", 0, nullptr) == 1) {
        program->importingTemplate = 1;
        wrintf("Found logic template. Importing from \"%s\"...", JSON_getString(doc, "template/uuid", "", nullptr));
    }

    json_t* file = json_object_get(doc, "file");
    if (json_is_object(file)) {
        if (program->importingTemplate) {
            // An imported program must not share the template's uuid. The new one is also put into
            // the document, so that it is still the same after saving and reloading.
            uuid_Generate(&program->uuid);
            json_object_set_new(file, "uuid", json_string(program->uuid.text));
        } else {
            const char* text = JSON_getString(file, "uuid", nullptr, nullptr);
            // A missing or malformed uuid does not fail the program; it gets a generated one.
            if (!text || !uuid_Validate(text) || uuid_Parse(&program->uuid, text) != 0) uuid_Generate(&program->uuid);
        }
        program->pulseInterval = JSON_getDouble(file, "pulseInterval", 1.0, nullptr);
        program->storageInterval = JSON_getDouble(file, "storageInterval", 60.0, nullptr);
    } else if (!program->parent) {
        // Only a page program may lack "file"; it then takes the intervals of its parent.
        return -3;
    } else {
        program->pulseInterval = program->parent->pulseInterval;
        program->storageInterval = program->parent->storageInterval;
    }

    json_t* base = Base(program);
    program->enabled = JSON_getBool(base, "enabled", 1, nullptr) == 1 ? 1 : 0;
    wString_Set(&program->name, JSON_getString(base, "name", kNoName, nullptr));
    // Returns before the block check and the template step, so a disabled program may lack a
    // "block" array and is not saved as an import.
    if (!program->enabled) return 0;
    if (!json_is_array(json_object_get(base, "block"))) return -4;

    json_t* tmpl = json_object_get(doc, "template");
    if (program->importingTemplate && json_is_object(tmpl)) {
        // Clearing the mark makes the import happen once. The caller saves on 2, but only after
        // the blocks are built, so that their fresh uuids can go into the file as well.
        json_object_set_new(tmpl, "active", json_false());
        wrintf("needSave: %i", 2);
        return 2;
    }
    return 0;
}

int LogicsApp_ReadBlocks(LogicsApp* program) {
    json_t* array = json_object_get(Base(program), "block");
    // The list needs the current settings, interval and import flag before it creates blocks from
    // the array.
    SyncList(program);
    if (LogicsBlockList_ReadBlocks(&program->blocks, array) < 0) {
        wrintf("LogicsApp_ReadBlocks(%s) no blocks", Text(program->path));
    }
    return 0;
}

void LogicsApp_ConnectBlocks(LogicsApp* program) { LogicsBlockList_ConnectBlocks(&program->blocks); }

// Raises the document's version, refreshes its hash and writes it to a file named after the
// program's uuid, in the folder of the present path. That name can differ from the old one, in
// which case the program moves to it.
int LogicsApp_Save(LogicsApp* program) {
    json_t* file = json_object_get(program->json, "file");
    if (!json_is_object(file)) return -1;
    // A counter inside "file", apart from the format version at top level: 7 becomes 8, and a
    // missing one starts at 1.
    json_object_set_new(file, "version", json_integer(JSON_getInt(file, "version", 0, nullptr) + 1));

    if (program->hash) {
        // Taken after the counter was raised, so the digest covers the new value. It is made over
        // the compact text of "file" alone, which makes it independent of the indentation on disk;
        // the 33 bytes hold 32 hex digits and the terminator.
        char* text = jansson_dumps(file, JSON_COMPACT);
        if (text) {
            char digest[33];
            if (MD5_HashToStringBuffer(text, std::strlen(text), digest, sizeof digest) == 0) {
                json_object_set_new(program->hash, "t", json_integer(static_cast<json_int_t>(SystemTimeMS() / 1000)));
                json_object_set_new(program->hash, "h", json_string(digest));
            }
            WAllocator_Free(text);
        }
    }

    const char* old = Text(program->path);
    // Everything before the last slash is the folder: for "Logics/apps/a.wlogic" the first 11
    // characters, "Logics/apps", are kept. A path without a slash is refused.
    const char* slash = std::strrchr(old, '/');
    if (!slash) return -6;
    char target[FOLDER_PATH_MAX];
    const int n = std::snprintf(target, sizeof target, "%.*s/%s%s", static_cast<int>(slash - old), old,
                                program->uuid.text, LogicsApp_Extension);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return -1;
    const int r = jansson_dump_file(program->json, target, JSON_INDENT(1));
    if (r != 0) {
        wrintf("LogicsApp_Save(%s): %i", target, r);
        return -1;
    }
    if (std::strcmp(target, old) != 0) {
        // The old file goes only after the new one was written. It also has to go before SetPath,
        // because old points into the path text that SetPath replaces.
        File_Remove(old);
        SetPath(program, target);
    }
    return 0;
}

// Restarts the program from its file and keeps its settings, task and device. When loading or
// reading fails, it stays allocated but has no blocks; -4 means it was rebuilt and only the save
// failed.
int LogicsApp_Reload(LogicsApp* program) {
    LogicsApp_Unload(program);
    if (LogicsApp_Load(program) != 0) return -2;
    const int read = LogicsApp_Read(program);
    if (read < 0) return -3;
    BuildBlocks(program);
    if (read == 2) {
        const int saved = LogicsApp_Save(program);
        if (saved != 0) {
            wrintf("LogicsApp_Save: %i", saved);
            return -4;
        }
    }
    return 0;
}

int LogicsApp_Unload(LogicsApp* program) {
    if (program->display) {
        // Has to happen before the reference is dropped, as the registration refers to this
        // object.
        Displays_UnregisterDisplay(g_Displays, program->display);
        json_decref(program->display);
    }
    program->display = nullptr;
    // With the retry state cleared, the display of the next document is tried on the first pass
    // instead of waiting out an old pause.
    program->displayFailures = 0;
    program->displayRetryAt = 0;
    LogicsBlockList_Dispose(&program->blocks);
    jansson_free(program->json);
    program->json = nullptr;
    program->hash = nullptr;
    return 0;
}

// Prefers the staged copy, and falls back to the program file when that copy is missing or does
// not read. The caller owns the returned document.
json_t* LogicsApp_GetFileData(LogicsApp* program) {
    char staged[FOLDER_PATH_MAX];
    if (SidePath(program, ".save", staged, sizeof staged) != 0) return nullptr;
    if (File_Exist(staged)) {
        if (json_t* document = LoadObject(staged)) return document;
    }
    return LoadObject(Text(program->path));
}

// Writes only the ".save" file; the running program and its file stay as they are until
// LogicsApp_Commit. A path is given for a new program and becomes its path even if the write then
// fails. 1 means that there is no path to stage at.
int LogicsApp_SetFileData(LogicsApp* program, json_t* json, const char* path) {
    if (path && SetPath(program, path) != 0) return -1;
    char staged[FOLDER_PATH_MAX];
    if (program->path.length == 0) return 1;
    if (SidePath(program, ".save", staged, sizeof staged) != 0 || !json) return -1;
    // Written beside and renamed over: a failed write keeps the previous staged copy.
    return jansson_dump_file(json, staged, JSON_INDENT(1)) == 0 ? 0 : -1;
}

// Turns the staged copy into the program file: parse and check it, write it to ".tmp", keep a
// stamped copy of the old file, rename over it, then reload. Until the rename succeeds, the
// program file and the staged copy are left alone, so a failed commit can be tried again.
int LogicsApp_Commit(LogicsApp* program) {
    wrintf("LogicsApp_Commit(%s): \"%s\";\r\n", program->uuid.text, Text(program->path));
    char staged[FOLDER_PATH_MAX];
    char temp[FOLDER_PATH_MAX];
    char kept[FOLDER_PATH_MAX];
    // All names are worked out first, so that a path that does not fit fails before any file is
    // touched.
    if (SidePath(program, ".save", staged, sizeof staged) != 0 || SidePath(program, ".tmp", temp, sizeof temp) != 0 ||
        StampedPath(program, "commit", kept, sizeof kept) != 0) {
        return -1;
    }
    json_error_t error;
    json_t* document = jansson_load_file(staged, 0, &error);
    if (!json_is_object(document)) {
        wrintf("Failed to read \"%s\" for commit! Error %i in line: %i > %s\r\n", Text(program->path),
               static_cast<int>(json_error_code(&error)), error.line, document ? "not an object" : error.text);
        jansson_free(document);
        return -1;
    }
    json_t* hash = json_object_get(document, "hash");
    if (!json_is_object(hash)) {
        jansson_free(document);
        return -2;
    }
    // Changed only in the parsed document: the program file will carry it, while the staged file
    // stays as it was written.
    if (json_object_set_new(hash, "s", json_false()) != 0) {
        jansson_free(document);
        return -3;
    }
    // Only what the program can be read from replaces P.
    if (!IsProgram(document)) {
        wrintf("LogicsApp_Commit(%s): the staged copy is not a program of version 3 or 4", program->uuid.text);
        jansson_free(document);
        return -5;
    }
    const int written = jansson_dump_file(document, temp, JSON_INDENT(1));
    jansson_free(document);
    if (written != 0) return -4;

    // The previous P is kept by a copy, so that P itself never goes missing: the temporary copy
    // then takes its place in one rename.
    const char* live = Text(program->path);
    // A program being created has no file yet, so there is nothing to keep.
    if (File_Exist(live) && File_Copy(live, kept) != 0) {
        wrintf("LogicsApp_Commit(%s): \"%s\" could not be kept as \"%s\"", program->uuid.text, live, kept);
        File_Remove(kept);
        File_Remove(temp);
        return -6;
    }
    if (File_Rename(temp, live) != 0) {
        File_Remove(temp);
        return -6;
    }
    // Removed only now that its content is in place; left behind, it would go on hiding the
    // program file from LogicsApp_GetFileData.
    File_Remove(staged);
    // The new file already counts as committed here, so a reload that fails is logged and the
    // result remains 0.
    const int reloaded = LogicsApp_Reload(program);
    if (reloaded != 0) wrintf("LogicsApp_Reload: %i", reloaded);
    return 0;
}

// Moves the program file to a stamped ".delete" name instead of erasing it, then unlists and frees
// the program. After 0 the pointer is dead; after -1 the program runs on unchanged. The settings
// file is left where it is.
int LogicsApp_Delete(LogicsApp* program) {
    wrintf("LogicsApp_Delete(%s): \"%s\";\r\n", program->uuid.text, Text(program->path));
    char deleted[FOLDER_PATH_MAX];
    char staged[FOLDER_PATH_MAX];
    if (StampedPath(program, "delete", deleted, sizeof deleted) != 0 ||
        SidePath(program, ".save", staged, sizeof staged) != 0) {
        return -1;
    }
    // P goes first: when it cannot be moved, nothing is lost, the staged copy included.
    if (File_Rename(Text(program->path), deleted) != 0) return -1;
    if (File_Exist(staged)) File_Remove(staged);
    // Unlisted before it is freed, or the engine's list would hold a dangling pointer.
    if (program->engine) Logics_RemoveApplication(program->engine, program);
    LogicsApp_Dispose(program);
    return 0;
}

json_t* LogicsApp_GetSettingsData(LogicsApp* program) {
    if (program->parent) return nullptr;
    // Tries the file again when no settings were found earlier, and passes a late find on to the
    // block list.
    if (!program->settings) {
        program->settings = LoadSettingsFile(program);
        SyncList(program);
    }
    // One reference stays with the program and the other goes to the caller, who has to release
    // it.
    if (program->settings) json_incref(program->settings);
    return program->settings;
}

// Stores the settings and restarts the program from its files so that the blocks take them up. A
// failed write returns before anything in memory changes; a later failure leaves the new file in
// place and the program without blocks, or for -5 rebuilt but not saved.
int LogicsApp_SetSettingsData(LogicsApp* program, json_t* json) {
    if (program->parent) return -1;
    char path[FOLDER_PATH_MAX];
    if (!json || SidePath(program, ".settings", path, sizeof path) != 0) return -2;
    const int written = jansson_dump_file(json, path, JSON_INDENT(1));
    if (written != 0) {
        wrintf("jansson_dump_file(%s): %i", path, written);
        return -2;
    }
    // The blocks go before the settings are released, because their list holds the same pointer.
    LogicsApp_Unload(program);
    jansson_free(program->settings);
    // Read back from the file, so the program gets a document of its own and keeps no tie to the
    // caller's.
    program->settings = LoadSettingsFile(program);
    SyncList(program);
    if (LogicsApp_Load(program) != 0) return -3;
    const int read = LogicsApp_Read(program);
    if (read < 0) return -4;
    BuildBlocks(program);
    if (read == 2) {
        const int saved = LogicsApp_Save(program);
        if (saved != 0) {
            wrintf("LogicsApp_Save: %i", saved);
            return -5;
        }
    }
    return 0;
}

json_t* LogicsApp_GetBlockSettings(LogicsApp* program, const char* uuidText) {
    uuid id;
    if (!uuidText || uuid_Parse(&id, uuidText) != 0) return nullptr;
    return LogicsBlockList_GetBlockSettings(&program->blocks, &id);
}

json_t* LogicsApp_GetBlockStorage(LogicsApp* program, const char* uuidText) {
    uuid id;
    // Text that is not a uuid gives null; LogicsApp_SetBlockStorage answers -1 for it.
    if (!uuidText || !uuid_Validate(uuidText) || uuid_Parse(&id, uuidText) != 0) return nullptr;
    return LogicsBlockList_GetBlockStorage(&program->blocks, &id);
}

int LogicsApp_SetBlockStorage(LogicsApp* program, const char* uuidText, json_t* json) {
    uuid id;
    if (!uuidText || !uuid_Validate(uuidText) || uuid_Parse(&id, uuidText) != 0) return -1;
    return LogicsBlockList_SetBlockStorage(&program->blocks, &id, json);
}

LogicsBlock* LogicsApp_GetBlock(LogicsApp* program, uint32_t id) { return LogicsBlockList_GetBlock(&program->blocks, id); }

LogicsBlock* LogicsApp_GetBlockByUUID(LogicsApp* program, const char* uuidText) {
    return LogicsBlockList_GetBlockByUUID(&program->blocks, uuidText);
}

// Returns the instance of the first match in list order, not the block itself. Blocks without a
// readable "Name" constant are skipped.
void* LogicsApp_GetBlockByTypeAndName(LogicsApp* program, uint32_t type, const char* name) {
    if (!name) return nullptr;
    LinkedList_Foreach(&program->blocks.blocks, node) {
        auto* block = static_cast<LogicsBlock*>(node->item);
        const char* own = nullptr;
        if (block->type == type && LogicsBlock_GetConstant_STRING(block, "Name", &own) > 0 && own &&
            std::strcmp(own, name) == 0) {
            return block->instance;
        }
    }
    return nullptr;
}

const char* LogicsApp_GetFullName(LogicsApp* program) {
    // Built on the first call and then kept. Pages put their parents in front, so a page "Second"
    // under "Main" becomes "Main/Second".
    if (program->fullName.length == 0) {
        if (program->parent) {
            wString_sprintf(&program->fullName, "%s/%s", LogicsApp_GetFullName(program->parent), Text(program->name));
        } else {
            wString_Set(&program->fullName, Text(program->name));
        }
    }
    return Text(program->fullName);
}

namespace {

void RegisterDisplay(LogicsApp* program, double now) {
    // Runs on every pass of the program, so it leaves at once when a display is registered, no
    // document is loaded or the pause after a failure has not yet passed.
    if (program->display || !program->json || now < program->displayRetryAt) return;
    json_t* display = json_object_get(json_object_get(program->json, "file"), "display");
    json_t* list = json_object_get(display, "list");
    if (!json_is_object(display) || !json_is_array(list) || json_array_size(list) == 0) return;
    json_t* config = nullptr;
    (void)RoreRava_ReadConfig(&config);
    const char* device = config ? json_string_value(json_object_get(config, "name")) : nullptr;
    // These fields are set on the "display" object inside the program's own document, which is
    // then registered as it is.
    json_object_set_new(display, "uuid", json_string(program->uuid.text));
    json_object_set_new(display, "device", json_string(device ? device : ""));
    json_object_set_new(display, "path", json_string(LogicsApp_GetFullName(program)));
    json_object_set_new(display, "network",
                        json_string(g_CloudNetwork ? ComValue_ToString(&g_CloudNetwork->m_NetworkID) : ""));
    json_object_set_new(display, "editable", json_false());
    const int r = Displays_RegisterDisplay(g_Displays, display);
    if (r == 0) {
        // An extra reference, so the registered object stays valid on its own until
        // LogicsApp_Unload unregisters it and gives the reference back.
        program->display = json_incref(display);
        program->displayFailures = 0;
        program->displayRetryAt = 0;
        return;
    }
    // Every pass would print it again: it is said at the first failure of a run of them.
    if (program->displayFailures++ == 0 || program->displayResult != r) wrintf("Displays_RegisterDisplay: %i", r);
    program->displayResult = r;
    double pause = LogicsApp_DisplayRetryMin;
    // The pause doubles with each failure in a row: the first waits the minimum, the third four
    // times that, up to the maximum. The loop ends on reaching the maximum, so a long run of
    // failures does not lengthen it.
    for (uint32_t i = 1; i < program->displayFailures && pause < LogicsApp_DisplayRetryMax; ++i) pause *= 2;
    program->displayRetryAt = now + (pause < LogicsApp_DisplayRetryMax ? pause : LogicsApp_DisplayRetryMax);
}

}  // namespace

void LogicsApp_Work(LogicsApp* program, double now, int32_t pulse) {
    LogicsBlockList_Work(&program->blocks, now, pulse);
    RegisterDisplay(program, now);
}

void LogicsApp_TaskWork(StateMachineWorker* task, uint64_t now) {
    auto* program = static_cast<LogicsApp*>(task->context);
    const double seconds = static_cast<double>(now) / 1000.0;
    int32_t pulse = -1;
    // nextPulse starts at 0, so the first pass gives pulse 1. The next one is counted from this
    // pass and not from the missed due time, so a delay causes no burst: with an interval of 1.0,
    // a pulse at 5.0 is due again at 6.0, and if the task only comes at 7.3, the following one is
    // due at 8.3. Passes in between hand on -1.
    if (program->nextPulse <= seconds) {
        program->nextPulse = seconds + program->pulseInterval;
        pulse = ++program->pulseCounter;
    }
    LogicsApp_Work(program, seconds, pulse);
}
