/*
 * Runs a folder of logic programs and answers requests about them. Starting up makes the folders,
 * registers the virtual model, reads the settings, creates the task and loads the programs into
 * one list, which the requests and the model's handlers then search by canonical uuid text. A
 * request enters through the session callback, is matched against a table that gives its required
 * right, and reaches its handler only after that right is checked. New programs take one path from
 * either entrance: built in memory, staged, then committed. Teardown goes through a single routine
 * that also serves a start that failed halfway.
 */
#include "logic/Logics.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/RoreRava.h"
#include "core/StateMachineWorker.h"
#include "core/WAllocator.h"
#include "core/types/ComMessage.h"
#include "core/types/uuid.h"
#include "core/util/File.h"
#include "core/util/Folder.h"
#include "core/util/jansson_extend.h"
#include "core/util/tinydir.h"
#include "core/wrintf.h"
#include "devices/virtual/VirtualManager.h"
#include "logic/LogicsApp.h"
#include "network/rozo/wComAccess.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComSession.h"

namespace {

// "<root><suffix>" into out: 0, or -1 when it does not fit.
int RootPath(const Logics* engine, const char* suffix, char* out, size_t size) {
    // snprintf returns the length the whole text needs, so n >= size means it was cut. "Logics"
    // with "/apps" gives "Logics/apps" and n = 11.
    const int n = std::snprintf(out, size, "%s%s", engine->root, suffix);
    return n > 0 && static_cast<size_t>(n) < size && static_cast<size_t>(n) < FOLDER_PATH_MAX ? 0 : -1;
}

// "<root>/apps/<uuid text>.wlogic", for a parsed uuid only.
int ProgramPath(const Logics* engine, const uuid& id, char* out, size_t size) {
    const int n = std::snprintf(out, size, "%s/apps/%s%s", engine->root, id.text, LogicsApp_Extension);
    return n > 0 && static_cast<size_t>(n) < size && static_cast<size_t>(n) < FOLDER_PATH_MAX ? 0 : -1;
}

// Serves both Logics_Dispose and a failed Logics_Initialize, so it must cope with an engine of
// which only the first steps were done; the zeroed memory marks the rest as absent. The engine is
// freed last, as the session and the model's handlers refer to it until they are gone.
void Release(Logics* engine) {
    if (engine->task) StateMachineWorker_DeleteTask(engine->task);
    engine->task = nullptr;
    // A program is taken off the list before it is disposed, because LogicsApp_Dispose does not
    // unlist it.
    while (engine->programs.count > 0) {
        LogicsApp_Dispose(static_cast<LogicsApp*>(LinkedList_RemoveFirst(&engine->programs)));
    }
    LinkedList_Dispose(&engine->programs);
    Logics_CloseSession(engine);
    // The model's handlers point at this engine: they leave with it.
    VirtualManager_RemoveModel(engine->model);
    engine->model = nullptr;
    jansson_free(engine->settings);
    engine->settings = nullptr;
    wString_Dispose(&engine->folder);
    WAllocator_Free(engine);
}

// A listed program named by a request's uuid, whatever the case of its hex digits.
LogicsApp* FindByText(Logics* engine, const char* text) {
    // Logics_GetApplication compares with strcmp, so the request's text has to be parsed into its
    // canonical form first.
    uuid id;
    if (!text || !uuid_Validate(text) || uuid_Parse(&id, text) != 0) return nullptr;
    return Logics_GetApplication(engine, id.text);
}

// Takes a program that never became live out of the engine again.
void Discard(Logics* engine, LogicsApp* program) {
    char staged[FOLDER_PATH_MAX];
    const int n = std::snprintf(staged, sizeof staged, "%s.save", program->path.text ? program->path.text : "");
    // LogicsApp_Commit returns non-zero only before the program file is in place, so the staged
    // copy is what may be left behind. It is removed before the dispose, which frees the path its
    // name is built from.
    if (program->path.length > 0 && n > 0 && static_cast<size_t>(n) < sizeof staged && File_Exist(staged)) {
        File_Remove(staged);
    }
    Logics_RemoveApplication(engine, program);
    LogicsApp_Dispose(program);
}

// A new program from a document: built, staged at `path`, committed. 0; -3 not built; -2 not
// staged; -1 not committed (nothing of it stays listed).
int CreateProgram(Logics* engine, json_t* document, const uuid* fileID, LogicsApp** out) {
    // LogicsApp_Read may write into the document (a template import sets a new uuid and clears
    // "active"), and the program keeps a reference to it. The deep copy keeps those changes out of
    // the caller's document.
    json_t* copy = json_deep_copy(document);
    LogicsApp* program = nullptr;
    const int loaded = copy ? Logics_LoadApplication(engine, nullptr, copy, nullptr, nullptr, &program) : -1;
    // The program took its own reference in LogicsApp_Initialize; this drops only the one made
    // here.
    jansson_free(copy);
    if (loaded != 0) return -3;
    char path[FOLDER_PATH_MAX];
    // "SetFileData" names the file by the uuid of the request; Logics_CreateHandle passes null,
    // and the uuid the program read from its document is used.
    const int pathed = ProgramPath(engine, fileID ? *fileID : program->uuid, path, sizeof path);
    // Passing the path also gives the program its path, which it lacked until now. What gets
    // staged is the program's own document, including what reading it changed.
    const int staged = pathed == 0 ? LogicsApp_SetFileData(program, program->json, path) : -1;
    if (staged != 0) {
        wrintf("LogicsApp_SetFileData: %i", staged);
        Discard(engine, program);
        return -2;
    }
    // Committing also reloads the program from its new file. A reload that fails is only logged
    // there, so 0 means that the file is in place.
    const int committed = LogicsApp_Commit(program);
    if (committed != 0) {
        wrintf("LogicsApp_Commit: %i", committed);
        Discard(engine, program);
        return -1;
    }
    *out = program;
    return 0;
}

// ---- requests ----

int SessionJSON(void* user, ComMessage* message, json_t* body, json_t** data, uint64_t now) {
    (void)now;
    // The session hands back the pointer that Logics_OpenSession stored as its user, which is the
    // engine.
    return Logics_JSONMessageReceived(static_cast<Logics*>(user), message, body, data);
}

// "version" as a number: an integer, or the whole part of a real; anything else counts as 0.
long long RequestVersion(json_t* body) {
    json_t* v = json_object_get(body, "version");
    if (json_is_integer(v)) return json_integer_value(v);
    if (json_is_real(v)) {
        const double d = json_real_value(v);
        // Converting a double that long long cannot hold is undefined, so infinities, NaN and
        // magnitudes from 1e18 up become 0 first. 1.7 becomes 1 and passes as version 1.
        return std::isfinite(d) && std::fabs(d) < 1e18 ? static_cast<long long>(std::trunc(d)) : 0;
    }
    return 0;
}

// Used for success as well: the code passes through unchanged, and the text becomes a new
// reference that the caller of the request owns. With a null text *answer stays as it was.
int Fail(int code, const char* text, json_t** answer) {
    if (text) *answer = json_string(text);
    return code;
}

int Refused(json_t** answer) { return Fail(Logics_Refused, "Access denied!", answer); }

// The checks every request with a "version" makes: 0 and the uuid text, or the failure code
// with its text in *answer.
int CheckRequest(json_t* body, const char** uuidText, json_t** answer) {
    // The version is checked before the uuid, so a request lacking both gets -1. The uuid text is
    // borrowed from the body and lives only as long as it does; whether it is a well-formed uuid
    // is left to the handlers.
    if (RequestVersion(body) != 1) return Fail(-1, "Unknown request version!", answer);
    *uuidText = json_string_value(json_object_get(body, "uuid"));
    if (!*uuidText) return Fail(-2, "No uuid in request!", answer);
    return 0;
}

// Missing config entries become empty strings, because json_pack fails on a null string.
int Discover(json_t** answer) {
    json_t* config = g_RoreRava.config;
    *answer = json_pack("{s:s, s:i, s:s, s:s}", "uuid", JSON_getString(config, "id", "", nullptr), "version",
                        Logics_SettingsVersion, "name", JSON_getString(config, "name", "", nullptr), "area",
                        JSON_getString(config, "area", "", nullptr));
    return 0;
}

// Reads the documents through LogicsApp_GetFileData, so a staged edit shows up here before it is
// committed. A program whose document cannot be read, or lacks a "hash" object, a name or a
// description, is left out of the list without an error.
int GetOverviewData(Logics* engine, json_t** answer) {
    json_t* apps = json_array();
    LinkedList_Foreach(&engine->programs, node) {
        auto* program = static_cast<LogicsApp*>(node->item);
        json_t* document = LogicsApp_GetFileData(program);
        json_t* hash = json_object_get(document, "hash");
        const char* name = JSON_getString(document, "file/name", nullptr, nullptr);
        const char* description = JSON_getString(document, "file/description", nullptr, nullptr);
        if (json_is_object(hash) && name && description) {
            // "O" takes a reference of its own on the hash, so it survives the release of the
            // document below; the strings are copied. The list itself goes in with "o", which
            // hands over the only reference.
            json_t* item = json_pack("{s:s, s:s, s:s, s:O}", "uuid", program->uuid.text, "name", name, "description",
                                     description, "hash", hash);
            json_array_append_new(apps, item);
        }
        jansson_free(document);
    }
    *answer = json_pack("{s:o}", "apps", apps);
    return 0;
}

// Answers with the staged copy when a readable one exists, otherwise with the program file. The
// document is a fresh reference that passes to the answer.
int GetFileData(Logics* engine, json_t* body, json_t** answer) {
    const char* text = nullptr;
    if (const int r = CheckRequest(body, &text, answer); r != 0) return r;
    LogicsApp* program = FindByText(engine, text);
    if (!program) return Fail(-3, "Failed to find app!", answer);
    json_t* document = LogicsApp_GetFileData(program);
    if (!document) return Fail(-4, "Failed to read app from disk!", answer);
    *answer = document;
    return 0;
}

// A listed program only gets a new staged copy and keeps running as before until "Commit". An
// unlisted uuid creates a program, which is staged and committed in this one request.
int SetFileData(Logics* engine, ComMessage* message, json_t* body, json_t** answer) {
    const char* text = nullptr;
    if (const int r = CheckRequest(body, &text, answer); r != 0) return r;
    uuid id;
    if (!uuid_Validate(text) || uuid_Parse(&id, text) != 0) return Fail(-3, "Failed to parse appUUID!", answer);
    json_t* file = json_object_get(body, "file");
    if (!json_is_object(file)) return Fail(-4, "Failed to read file node from json request!", answer);

    LogicsApp* listed = Logics_GetApplication(engine, id.text);
    // Staging changes a program (W, checked with the request); a new uuid creates one, which
    // needs C as well.
    if (!listed && wComAccess_Check(message, 'C') != 0) return Refused(answer);
    // The null path keeps the program's present file name, so the copy lands beside it.
    if (LogicsApp* program = listed) {
        if (LogicsApp_SetFileData(program, file, nullptr) != 0) return Fail(-5, "Failed to save file to disk!", answer);
        return Fail(0, "App saved to disk", answer);
    }
    LogicsApp* program = nullptr;
    // CreateProgram's codes are mapped to answers here: -3 and -2 both become -5 and differ only
    // in the text, while -1 becomes -4.
    switch (CreateProgram(engine, file, &id, &program)) {
        case 0: return Fail(0, "App created on disk", answer);
        case -3: return Fail(-5, "Failed to create app!", answer);
        case -2: return Fail(-5, "Failed to save file to disk!", answer);
        default: return Fail(-4, "Failed to commit .save file!", answer);
    }
}

// Makes the staged copy the running program. Without a readable staged copy LogicsApp_Commit fails
// and the answer is -4.
int Commit(Logics* engine, ComMessage*, json_t* body, json_t** answer) {
    const char* text = nullptr;
    if (const int r = CheckRequest(body, &text, answer); r != 0) return r;
    LogicsApp* program = FindByText(engine, text);
    if (!program) return Fail(-3, "Failed to find app!", answer);
    const int r = LogicsApp_Commit(program);
    if (r != 0) {
        wrintf("LogicsApp_Commit: %i", r);
        return Fail(-4, "Failed to commit .save file!", answer);
    }
    return Fail(0, "OK", answer);
}

int Delete(Logics* engine, ComMessage*, json_t* body, json_t** answer) {
    const char* text = nullptr;
    if (const int r = CheckRequest(body, &text, answer); r != 0) return r;
    LogicsApp* program = FindByText(engine, text);
    if (!program) return Fail(-3, "Failed to find app!", answer);
    // On 0 the program has been unlisted and freed, so the pointer must not be used afterwards. On
    // failure it stays listed and usable.
    const int r = LogicsApp_Delete(program);
    if (r != 0) {
        wrintf("LogicsApp_Delete: %i", r);
        return -4;
    }
    return Fail(0, "OK", answer);
}

// LogicsApp_GetSettingsData returns an extra reference, so releasing the answer does not take the
// settings away from the program. A program without a settings file answers -5.
int ReadProgramData(Logics* engine, json_t* body, json_t** answer) {
    const char* text = nullptr;
    if (const int r = CheckRequest(body, &text, answer); r != 0) return r;
    LogicsApp* program = FindByText(engine, text);
    if (!program) return Fail(-3, "Failed to find app!", answer);
    json_t* settings = LogicsApp_GetSettingsData(program);
    if (!settings) return Fail(-5, "Failed to load file from disk!", answer);
    *answer = settings;
    return 0;
}

int WriteProgramData(Logics* engine, ComMessage*, json_t* body, json_t** answer) {
    const char* text = nullptr;
    if (const int r = CheckRequest(body, &text, answer); r != 0) return r;
    LogicsApp* program = FindByText(engine, text);
    if (!program) return Fail(-3, "Failed to find app!", answer);
    json_t* data = json_object_get(body, "data");
    if (!json_is_object(data)) return Fail(-4, "No data node in request!", answer);
    // Beyond writing the file this rebuilds the program's blocks so that they work with the new
    // settings. A failure in that later part is answered with -7 too.
    if (LogicsApp_SetSettingsData(program, data) != 0) return Fail(-7, "Failed to write data to disk!", answer);
    return Fail(0, "OK", answer);
}

}  // namespace

// ---- the engine ----

int Logics_Initialize(const char* root, Logics** out) {
    // Builds the engine step by step; any failing step releases all that was made before it, and
    // *out is written only on success. The root text is borrowed, so it must outlive the engine.
    auto* engine = static_cast<Logics*>(WAllocator_Alloc(sizeof(Logics)));
    if (!engine) return -1;
    std::memset(engine, 0, sizeof *engine);
    engine->root = root;
    LinkedList_Initialize(&engine->programs);
    if (!root || wString_Initialize(&engine->folder, 32) != 0) {
        Release(engine);
        return -1;
    }
    if (Folder_Create(root) < 0) {
        Release(engine);
        return -2;
    }

    // A null model is accepted: the engine then starts without handlers.
    engine->model = VirtualManager_AddModel(engine, Logics_ModelType, Logics_ModelCode, Logics_ModelName);
    if (engine->model) {
        engine->model->create = Logics_CreateHandle;
        engine->model->get = Logics_GetHandle;
        engine->model->destroy = Logics_DestroyHandle;
    }

    char path[FOLDER_PATH_MAX];
    // The folder field holds the "apps" path only for a moment; the next step overwrites it with
    // "storage", the value that stays.
    if (RootPath(engine, "/apps", path, sizeof path) != 0 || wString_Set(&engine->folder, path) != 0 ||
        Folder_Create(path) < 0) {
        Release(engine);
        return -3;
    }
    if (RootPath(engine, "/storage", path, sizeof path) != 0 || wString_Set(&engine->folder, path) != 0 ||
        Folder_Create(path) < 0) {
        Release(engine);
        return -4;
    }

    // Settings trouble does not stop the start. With the settings set to null, Logics_Save builds
    // the default document and writes it.
    if (Logics_Load(engine) != 0) {
        wrintf("Failed to load Logics settings, standard settings is used!");
        jansson_free(engine->settings);
        engine->settings = nullptr;
        const int saved = Logics_Save(engine);
        if (saved != 0) wrintf("Failed to save Logics settings! Errorcode: %i", saved);
    } else if (const int read = Logics_Read(engine); read != 0) {
        wrintf("Error %i when reading Logics settings, standard settings is used!", read);
        const int saved = Logics_Save(engine);
        if (saved != 0) wrintf("Failed to save Logics settings! Errorcode: %i", saved);
    }

    engine->task = StateMachineWorker_CreateTask(engine, Logics_Work, Logics_TaskName, root);
    if (!engine->task) {
        Release(engine);
        return -6;
    }
    // Comes last because the programs need what was set up before: they take their storage folder
    // from the engine when they are created, and their devices name the model. A single program
    // that fails to load is logged and skipped, so only an unusable folder ends the start.
    if (Logics_LoadApplications(engine) != 0) {
        Release(engine);
        return -7;
    }
    *out = engine;
    return 0;
}

int Logics_Dispose(Logics* engine) {
    if (engine) Release(engine);
    return 0;
}

int Logics_Load(Logics* engine) {
    char path[FOLDER_PATH_MAX];
    if (RootPath(engine, "/settings.json", path, sizeof path) != 0) return -2;
    jansson_free(engine->settings);
    engine->settings = nullptr;
    // Looked up before loading, so that only a file that was there is kept as bad; a first start
    // without settings has nothing to set aside.
    const bool exists = File_Exist(path) == 1;
    json_error_t error;
    json_t* settings = jansson_load_file(path, 0, &error);
    if (settings && !json_is_object(settings)) {
        jansson_free(settings);
        settings = nullptr;
        std::snprintf(error.text, sizeof error.text, "not an object");
        error.line = 1;
    }
    if (!settings) {
        if (exists) {
            // Kept beside: the default written next must not destroy it.
            (void)File_KeepAsBad(path);
        }
        // Without a line number there is no position in the text to report, as when the file could
        // not be opened.
        if (error.line < 1) {
            wrintf("Failed to load \"%s\"! jansson_load_file returned NULL\r\n", path);
            return -2;
        }
        wrintf("Failed to load \"%s\"! Error %i in line: %i > %s\r\n", path, static_cast<int>(json_error_code(&error)),
               error.line, error.text);
        return -1;
    }
    engine->settings = settings;
    return 0;
}

int Logics_Read(Logics* engine) {
    if (!engine->settings) return -1;
    json_t* version = json_object_get(engine->settings, "version");
    if (json_is_integer(version) && json_integer_value(version) == Logics_SettingsVersion) return 0;
    // A real counts by its whole part, so 4.0 and 4.7 both pass as version 4.
    if (json_is_real(version) && std::trunc(json_real_value(version)) == Logics_SettingsVersion) return 0;
    return -2;
}

// Writes the settings held in memory, and creates the default {"version": 4} only when there are
// none.
int Logics_Save(Logics* engine) {
    if (!engine->settings) {
        engine->settings = json_pack("{s:i}", "version", Logics_SettingsVersion);
        if (!engine->settings) return -1;
    }
    char path[FOLDER_PATH_MAX];
    if (RootPath(engine, "/settings.json", path, sizeof path) != 0) return 1;
    if (jansson_dump_file(engine->settings, path, JSON_INDENT(1)) != 0) return 1;
    wrintf("Logics settings saved to \"%s\"", path);
    return 0;
}

int Logics_LoadApplications(Logics* engine) {
    char folder[FOLDER_PATH_MAX];
    if (RootPath(engine, "/apps", folder, sizeof folder) != 0 || Folder_Create(folder) < 0) return -2;
    tinydir_dir dir;
    // A folder that cannot be opened counts as one without programs.
    if (tinydir_open(&dir, Folder_GetFullPath(folder)) != 0) return 0;
    // sizeof counts the terminating zero, so this is 7 for ".wlogic".
    constexpr size_t extension = sizeof(LogicsApp_Extension) - 1;
    // The step to the next entry sits in the loop header, so each continue below still advances.
    for (; dir.has_next; tinydir_next(&dir)) {
        tinydir_file entry;
        if (tinydir_readfile(&dir, &entry) != 0 || entry.is_dir) continue;
        const size_t length = std::strlen(entry.name);
        // Eight characters are the extension plus at least one more, which also keeps the pointer
        // arithmetic inside the name: "x.wlogic" is compared from offset 1. Since the name must
        // end in the extension, side files such as "x.wlogic.save" are passed over.
        if (length < 8 || std::strcmp(entry.name + length - extension, LogicsApp_Extension) != 0) continue;
        char path[FOLDER_PATH_MAX];
        const int n = std::snprintf(path, sizeof path, "%s/%s", folder, entry.name);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof path) continue;
        LogicsApp* program = nullptr;
        const int r = Logics_LoadApplication(engine, path, nullptr, nullptr, nullptr, &program);
        if (r == 0) {
            wrintf("wLogicApp \"%s\" loaded from disk\r\n", path);
        } else {
            wrintf("Failed to initiate wLogicApp \"%s\", errorcode: %i\r\n", path, r);
        }
    }
    tinydir_close(&dir);
    return 0;
}

// Lists a program only after it was fully built, and disposes it again when it cannot be listed,
// so a failure leaves nothing behind. All reasons are folded into -1; the log has the exact code.
int Logics_LoadApplication(Logics* engine, const char* path, json_t* json, json_t* settings, LogicsApp* parent,
                           LogicsApp** out) {
    LogicsApp* program = nullptr;
    const int r = LogicsApp_Initialize(engine, path, json, settings, parent, nullptr, &program);
    if (r != 0) {
        wrintf("LogicsApp_Initialize: %i", r);
        return -1;
    }
    if (LinkedList_AddLast(&engine->programs, program) != 0) {
        LogicsApp_Dispose(program);
        return -1;
    }
    if (out) *out = program;
    return 0;
}

// The comparison is case-sensitive, so callers with text from outside go through FindByText or
// uuid_Parse first.
LogicsApp* Logics_GetApplication(Logics* engine, const char* uuidText) {
    if (!engine || !uuidText) return nullptr;
    LinkedList_Foreach(&engine->programs, node) {
        auto* program = static_cast<LogicsApp*>(node->item);
        if (std::strcmp(program->uuid.text, uuidText) == 0) return program;
    }
    return nullptr;
}

int Logics_RemoveApplication(Logics* engine, LogicsApp* program) {
    LinkedList_Remove(&engine->programs, program);
    return 0;
}

// ---- the virtual model's handlers ----

int Logics_CreateHandle(VirtualModel* model, void* owner, json_t* json, VirtualDevice** out) {
    (void)model;
    auto* engine = static_cast<Logics*>(owner);
    const char* text = JSON_getString(json, "file/uuid", nullptr, nullptr);
    uuid id;
    if (!engine || !text || !uuid_Validate(text) || uuid_Parse(&id, text) != 0) return -3;
    // Checked before anything is built, so the program already listed and its files stay
    // untouched.
    if (Logics_GetApplication(engine, id.text)) return 1;
    LogicsApp* program = nullptr;
    const int r = CreateProgram(engine, json, nullptr, &program);
    if (r != 0) return r;
    // Null when the virtual manager refused the device; the program itself still runs.
    if (out) *out = program->virtualDevice;
    return 0;
}

json_t* Logics_GetHandle(void* owner, const char* uuidText) {
    LogicsApp* program = FindByText(static_cast<Logics*>(owner), uuidText);
    // A deep copy, so the caller cannot change the live document. After a failed reload a program
    // may have no document, which also gives null.
    return program && program->json ? json_deep_copy(program->json) : nullptr;
}

int Logics_DestroyHandle(void* owner, const char* uuidText) {
    LogicsApp* program = FindByText(static_cast<Logics*>(owner), uuidText);
    if (!program) return 1;
    // Success frees the program, and its virtual device with it.
    const int r = LogicsApp_Delete(program);
    if (r != 0) {
        wrintf("LogicsApp_Delete: %i", r);
        return -2;
    }
    return 0;
}

// ---- requests ----

namespace {

using RequestHandler = int (*)(Logics* engine, ComMessage* message, json_t* body, json_t** answer);
// Ties each method name to the right it needs and to its handler. The lambdas only adapt handlers
// that do without some of the arguments. A handler that needs more than its letter checks that
// itself, as SetFileData does for C.
constexpr wComAccess_Request<RequestHandler> kRequests[] = {
    {"Discover", 'L', [](Logics*, ComMessage*, json_t*, json_t** answer) { return Discover(answer); }},
    {"GetOverviewData", 'L',
     [](Logics* engine, ComMessage*, json_t*, json_t** answer) { return GetOverviewData(engine, answer); }},
    {"GetFileData", 'R',
     [](Logics* engine, ComMessage*, json_t* body, json_t** answer) { return GetFileData(engine, body, answer); }},
    {"SetFileData", 'W', SetFileData},
    {"Commit", 'W', Commit},
    {"Delete", 'D', Delete},
    {"RPD", 'R', [](Logics* engine, ComMessage*, json_t* body, json_t** answer) {
         return ReadProgramData(engine, body, answer);
     }},
    {"WPD", 'W', WriteProgramData},
};

}  // namespace

// The right is checked before the handler runs, so a refused request neither reads nor changes a
// program. An unknown method is logged and answers 0 without data.
int Logics_JSONMessageReceived(Logics* engine, ComMessage* message, json_t* body, json_t** answer) {
    if (!engine || !message || !answer) return 0;
    const char* method = wComAccess_Method(message);
    if (!method) return 0;
    const auto* row = wComAccess_Find(kRequests, message);
    if (!row) {
        wrintf("Logics_JSONMessageReceived: %s", method);
        return 0;
    }
    if (wComAccess_Check(message, row->letter) != 0) return Refused(answer);
    return row->handler(engine, message, body, answer);
}

int Logics_OpenSession(Logics* engine, wComDevice* device) {
    if (!engine) return -1;
    // At most one session exists per engine, so the old one goes before the new device is even
    // looked at.
    Logics_CloseSession(engine);
    if (!device) return 0;
    ComValue id;
    ComValue instance;
    ComValue_Clear(&id);
    ComValue_Clear(&instance);
    if (ComValue_SetString(&id, Logics_SessionID, 0) != 0 || ComValue_SetString(&instance, Logics_SessionInstance, 0) != 0 ||
        wComDevice_CreateSession(device, Logics_SessionType, &id, &instance, nullptr, &engine->session) != 0) {
        // Cleared so that a later Logics_CloseSession finds nothing to close after the failure.
        engine->session = nullptr;
        wrintf("Failed to initialize session for Logics!\r");
        return -5;
    }
    // From here on messages reach the engine through this raw pointer, so the session has to be
    // closed before the engine is freed, as Release does.
    engine->session->m_Callbacks.user = engine;
    engine->session->m_Callbacks.json = SessionJSON;
    return 0;
}

// Can be called repeatedly: without a session it does nothing, and the pointer is cleared at the
// end.
void Logics_CloseSession(Logics* engine) {
    if (!engine || !engine->session) return;
    // A session whose device was cleaned up lives on without it.
    if (engine->session->m_Device) {
        wComDevice_DestroySession(engine->session->m_Device, engine->session);
    } else {
        wComSession_Dispose(engine->session);
    }
    engine->session = nullptr;
}

void Logics_Work(StateMachineWorker* task, uint64_t now) {
    (void)task;
    (void)now;
}
