/*
 * Keeps a list of Apps, each with a folder, a config.json and a device session, and drives them
 * from one worker task. Switching an App on or off changes only its flag and file; the next pass
 * of Apps_Work brings the App in line through Configure, Start, Work and Stop, with a growing
 * pause after failures. Session requests arrive through two small adapters and are checked for a
 * right before their handler runs. All of it hangs on g_Apps, so Apps_InitializeGlobal comes
 * first. While the walk counter is raised, unregistering only marks an App, and Sweep frees it
 * afterwards.
 */
#include "network/apps/Apps.h"

#include <jansson.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>

#include "core/StateMachineWorker.h"
#include "core/WAllocator.h"
#include "core/types/ComMessage.h"
#include "core/types/ComValue.h"
#include "core/util/File.h"
#include "core/util/Folder.h"
#include "core/util/jansson_extend.h"
#include "core/wrintf.h"
#include "network/rozo/wComAccess.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComSession.h"

// Null before Apps_InitializeGlobal and again after Apps_DisposeGlobal; the registry functions
// test it first.
Apps* g_Apps = nullptr;

// The first failure, and also a count of 0, gives App_RetryMinMS; each further one doubles it, so
// 3 failures give four times the minimum. The loop ends once the maximum is reached, however large
// the count, and min cuts off what the last doubling overshot.
uint64_t App_RetryPause(uint32_t failures) {
    uint64_t pause = App_RetryMinMS;
    for (uint32_t i = 1; i < failures && pause < App_RetryMaxMS; ++i) pause *= 2;
    return std::min(pause, App_RetryMaxMS);
}

namespace {
constexpr size_t kPathSize = 1024;

// "apps/<uuid>" and "apps/<uuid>/config.json": the App's own canonical uuid text, never a text
// from outside.
void FolderPath(const App* app, char (&out)[kPathSize]) { std::snprintf(out, kPathSize, "apps/%s", app->id.text); }
void ConfigPath(const App* app, char (&out)[kPathSize]) {
    std::snprintf(out, kPathSize, "apps/%s/config.json", app->id.text);
}

// A stat that fails for whatever reason counts as "not there".
bool Exists(const char* path) {
    struct stat st{};
    return ::stat(path, &st) == 0;
}

// The buffer must hold max + 1 bytes, because a text of max or more bytes puts the terminator at
// out[max]. A null text gives an empty string.
void CopyCut(char* out, size_t max, const char* text) {
    const size_t n = text ? strnlen(text, max) : 0;
    if (n) std::memcpy(out, text, n);
    out[n] = '\0';
}

// Settings can hold credentials, so the console sees their keys and size, never their values:
// "keys [host, password], 41 bytes". Cut to the buffer; nothing here allocates but the size.
constexpr size_t kSummarySize = 512;
// The size is that of the compact JSON text: {"host":"a"} becomes "keys [host], 12 bytes". A dump
// that fails is shown as 0 bytes.
void Summary(const json_t* settings, char (&out)[kSummarySize]) {
    size_t used = 0;
    auto put = [&](const char* text) {
        if (used + 1 >= sizeof(out)) return;
        const int n = std::snprintf(out + used, sizeof(out) - used, "%s", text);
        // snprintf returns the length it wanted to write, not what fitted, so the sum is held at
        // 511 for the 512-byte buffer. From then on the test above turns every further put into a
        // no-op.
        used = std::min(sizeof(out) - 1, used + static_cast<size_t>(n > 0 ? n : 0));
    };
    out[0] = '\0';
    if (!settings) {
        put("none");
        return;
    }
    if (json_is_object(settings)) {
        put("keys [");
        const char* key;
        json_t* value;
        bool first = true;
        json_object_foreach(const_cast<json_t*>(settings), key, value) {
            (void)value;
            if (!first) put(", ");
            put(key);
            first = false;
        }
        put("]");
    } else {
        put(json_is_array(settings) ? "array" : "value");
    }
    char* dumped = jansson_dumps(settings, JSON_COMPACT | JSON_ENCODE_ANY);
    char size[32];
    std::snprintf(size, sizeof(size), ", %zu bytes", dumped ? std::strlen(dumped) : static_cast<size_t>(0));
    WAllocator_Free(dumped);
    put(size);
}

// The count stops at its maximum instead of wrapping to 0, which would bring the pause back to its
// shortest.
void Failed(App* app, uint64_t now) {
    if (app->failures < UINT32_MAX) app->failures++;
    app->retryAt = now + App_RetryPause(app->failures);
}

void Succeeded(App* app) {
    app->failures = 0;
    app->retryAt = 0;
}

// An App marked for removal is still in the list until Sweep runs, but lookups and listings must
// no longer show it.
bool Listed(const App* app) { return app && !app->removePending; }

// The session hands back m_Callbacks.user untyped. This adapter belongs to the registry's session,
// whose user is g_Apps; AppJSON belongs to an App's session, whose user is that App. Swapping them
// would cast to the wrong type.
int RegistryJSON(void* user, ComMessage* message, json_t* body, json_t** data, uint64_t) {
    return Apps_JSONMessageReceived(static_cast<Apps*>(user), message, body, data);
}

int AppJSON(void* user, ComMessage* message, json_t* body, json_t** data, uint64_t now) {
    return App_MessageReceived(static_cast<App*>(user), message, body, data, now);
}

// A session that belongs to a device is destroyed through that device, any other directly. The
// pointer is cleared, so a second call does nothing.
void CloseSession(wComSession** session) {
    if (!*session) return;
    if ((*session)->m_Device) wComDevice_DestroySession((*session)->m_Device, *session);
    else wComSession_Dispose(*session);
    *session = nullptr;
}

// The App's session: its uuid as the sessionID, instance 0, open to every remote.
void OpenAppSession(App* app, wComDevice* device) {
    // Both App_Initialize and Apps_OpenSessions come here, so an App that already has its session
    // keeps it. A failure is only logged: the App stays registered and runs without a session.
    if (!device || app->session) return;
    ComValue id, instance;
    ComValue_Clear(&id);
    id.type = ComValue_Type_UUID;
    id.length = 16;
    std::memcpy(id.value.uuid, app->id.data, 16);
    ComValue_Clear(&instance);
    ComValue_SetUInt8(&instance, 0);
    const int rc = wComDevice_CreateSession(device, nullptr, &id, &instance, nullptr, &app->session);
    if (rc != 0) {
        wrintf("App_Initialize(%s): Failed to open its session > Errorcode = %i\r\n", app->id.text, rc);
        app->session = nullptr;
        return;
    }
    app->session->m_Callbacks.user = app;
    app->session->m_Callbacks.json = AppJSON;
}

// Takes the App out of the list, then stops and frees it. Its stop runs as part of a walk, so
// that Apps it unregisters in turn wait until it has finished.
void RemoveAndFree(App* app) {
    (void)LinkedList_Remove(&g_Apps->apps, app);
    g_Apps->walking++;
    App_DisposePtr(&app);
    g_Apps->walking--;
}

// Removes the Apps unregistered during a walk, once no walk runs.
void Sweep() {
    if (!g_Apps || g_Apps->walking) return;
    while (g_Apps->removePending) {
        App* pending = nullptr;
        // The search starts again from the first node after each removal, because the removed
        // App's Stop may have marked other Apps. The registry's flag is cleared only when a whole
        // search finds no marked App.
        for (LinkedListNode* node = g_Apps->apps.first; node && !pending; node = node->next) {
            if (static_cast<App*>(node->item)->removePending) pending = static_cast<App*>(node->item);
        }
        if (!pending) {
            g_Apps->removePending = 0;
            break;
        }
        RemoveAndFree(pending);
    }
}

// Only the wish is recorded here; App_Work calls Start or Stop on a later pass. Answers 0 when the
// state is already as asked, without writing the file, -1 without an App and -2 when the save
// fails.
int SetEnabled(App* app, uint8_t on, const char* operation) {
    if (!app) return -1;
    if (app->enabled == on) return 0;
    app->enabled = on;
    // The held tree is changed before the save because App_SaveConfig writes that tree, not the
    // enabled field. That is why the failure path has to put back both.
    if (app->config) json_object_set_new(app->config, "enabled", json_boolean(on));
    const int rc = App_SaveConfig(app, 0);
    if (rc != 0) {
        wrintf("%s(%s): Failed to save config.json > Errorcode = %i\r\n", operation, app->id.text, rc);
        // Nothing changed, as the failure says: the App keeps running or not running.
        app->enabled = on ? 0 : 1;
        if (app->config) json_object_set_new(app->config, "enabled", json_boolean(app->enabled));
        return -2;
    }
    wrintf("%s(%s): %s\r\n", operation, app->id.text, app->name);
    // A change of mind is acted on in the next turn, not after a pending back-off.
    Succeeded(app);
    return 0;
}

// Gives {"version":1,"enabled":true,"app":{}} for an enabled App. App_LoadConfig insists on the
// first two as they are written here, and "app" is where the App's own settings live.
json_t* FreshConfig(const App* app) {
    return json_pack("{s:i, s:b, s:{}}", "version", 1, "enabled", app->enabled ? 1 : 0, "app");
}

json_t* Describe(const App* app) {
    return json_pack("{s:s, s:s, s:s, s:b}", "id", app->id.text, "name", app->name, "icon", app->icon, "enabled",
                     app->enabled ? 1 : 0);
}
}  // namespace

// ---- one App ----

int App_InitializePtr(const char* uuidText, const char* name, const char* icon, int enabledDefault, App** out) {
    if (out) *out = nullptr;
    auto* app = static_cast<App*>(WAllocator_Calloc(1, sizeof(App)));
    if (!app) {
        wrintf("App_InitializePtr: Failed to initialize App. Errorocode: %i\r\n", -1);
        return -1;
    }
    const int rc = App_Initialize(app, uuidText, name, icon, enabledDefault);
    if (rc != 0) {
        wrintf("App_InitializePtr: Failed to initialize App. Errorocode: %i\r\n", rc);
        // App_Initialize can fail after it has built a config, when the save goes wrong, so the
        // tree is released here. There is no session to close, since that is opened only as its
        // last step.
        jansson_free(app->config);
        WAllocator_Free(app);
        return -2;
    }
    if (out) *out = app;
    return 0;
}

int App_Initialize(App* app, const char* uuidText, const char* name, const char* icon, int enabledDefault) {
    // Everything in the record is wiped, so callbacks and the request table have to be set after
    // this call, not before.
    std::memset(app, 0, sizeof(*app));
    // The uuid names a folder: only a text that is exactly one uuid is taken, and the folder is
    // named by the record's own canonical text.
    if (!uuidText || !uuid_Validate(uuidText) || uuid_Parse(&app->id, uuidText) != 0) return -1;
    CopyCut(app->name, App_NameMax, name);
    CopyCut(app->icon, App_IconMax, icon);

    char folder[kPathSize];
    FolderPath(app, folder);
    Folder_Create(folder);

    app->config = nullptr;
    // This default holds only until a valid config.json is read; App_LoadConfig then replaces it
    // with the stored value.
    app->enabled = enabledDefault ? 1 : 0;
    app->started = 0;

    if (App_LoadConfig(app) != 0) {
        char path[kPathSize];
        ConfigPath(app, path);
        // A missing file is the normal first start and goes straight to a fresh one. A file that
        // exists but was not accepted is moved aside first.
        if (Exists(path)) {
            // The old file may hold settings someone wants back: keep it beside the new one.
            if (File_KeepAsBad(path) != 0) {
                // Not written over when it cannot be kept.
                wrintf("App_Initialize(%s): Failed to save config.json > Errorcode = %i\r\n", app->id.text, -2);
                return -2;
            }
            wrintf("Warning! App_Initialize(%s): config.json kept as config.json.bad\r\n", app->id.text);
        }
        const int rc = App_SaveConfig(app, 1);
        if (rc != 0) {
            wrintf("App_Initialize(%s): Failed to save config.json > Errorcode = %i\r\n", app->id.text, rc);
            return -2;
        }
    }
    // With no device yet, the session waits for Apps_OpenSessions, which opens one for each listed
    // App.
    if (g_Apps) OpenAppSession(app, g_Apps->device);
    wrintf("App_Initialize(%s): %s (started: %s)\r\n", app->id.text, app->name, app->started ? "True" : "False");
    return 0;
}

// Answers 0 when the file is taken, -1 when it cannot be read or is no object, -2 for an unknown
// version and 1 when "enabled" is not a boolean. On anything but 0 the config stays null and
// app->enabled keeps its value.
int App_LoadConfig(App* app) {
    jansson_free(app->config);
    app->config = nullptr;
    char path[kPathSize];
    ConfigPath(app, path);
    json_error_t error{};
    json_t* loaded = jansson_load_file(path, 0, &error);
    if (!loaded || !json_is_object(loaded)) {
        wrintf("App_LoadConfig(%s): Failed to load config.json > %s\r\n", app->id.text,
               loaded ? "not a JSON object" : error.text);
        jansson_free(loaded);
        return -1;
    }
    const json_t* version = json_object_get(loaded, "version");
    // A file without a version counts as version 1; a version that is not an integer becomes -1
    // and is refused below.
    const int v = !version ? 1 : json_is_integer(version) ? static_cast<int>(json_integer_value(version)) : -1;
    if (v != 1) {
        wrintf("App_LoadConfig(%s): Unknown version > %i\r\n", app->id.text, v);
        jansson_free(loaded);
        return -2;
    }
    const json_t* enabled = json_object_get(loaded, "enabled");
    if (!json_is_boolean(enabled)) {
        jansson_free(loaded);
        return 1;
    }
    app->enabled = json_is_true(enabled) ? 1 : 0;
    app->config = loaded;
    return 0;
}

int App_SaveConfig(App* app, int fresh) {
    if (fresh || !app->config) {
        // The new tree is built before the old one is released, so running out of memory here
        // leaves the held config as it was.
        json_t* config = FreshConfig(app);
        if (!config) {
            wrintf("App_SaveConfig(%s): Failed to save config.json > Errorcode = %i\r\n", app->id.text, -1);
            return -2;
        }
        jansson_free(app->config);
        app->config = config;
    }
    char path[kPathSize];
    ConfigPath(app, path);
    const int rc = jansson_dump_file(app->config, path, JSON_INDENT(1));
    if (rc != 0) {
        wrintf("App_SaveConfig(%s): Failed to save config.json > Errorcode = %i\r\n", app->id.text, rc);
        return -2;
    }
    return 0;
}

// The caller gets its own reference and must release it, but the object is the one held in the
// config, not a copy: changing it changes the held settings.
json_t* App_GetConfig(App* app) {
    if (!app || !app->config) return nullptr;
    json_t* settings = json_object_get(app->config, "app");
    return settings ? json_incref(settings) : nullptr;
}

// Answers 0 when new settings are stored and saved, 1 when they equal the held ones, -1 without a
// Configure, -2 when Configure refuses and -3 when they cannot be saved. What gets stored is what
// Configure returns, which may differ from what was passed in.
int App_SetConfig(App* app, json_t* settings) {
    if (!app->Configure) return -1;
    const json_t* held = app->config ? json_object_get(app->config, "app") : nullptr;
    char* oldText = held ? jansson_dumps(held, JSON_COMPACT | JSON_ENCODE_ANY) : nullptr;
    char summary[kSummarySize];
    Summary(held, summary);
    wrintf("old_config: %s\r\n", summary);

    // Configure gets a copy, so that settings it changes and then refuses never reach what is held.
    json_t* given = settings ? json_deep_copy(settings) : json_object();
    // The result must be a reference of its own: the copy is released on the next line, and the
    // result is later either freed or handed to the config. Returning the argument itself needs an
    // extra reference.
    json_t* result = given ? app->Configure(app->user, given) : nullptr;
    jansson_free(given);
    if (!result) {
        WAllocator_Free(oldText);
        wrintf("Failed to configure app %s!", app->id.text);
        return -2;
    }
    Summary(result, summary);
    wrintf("new_config: %s\r\n", summary);
    char* newText = jansson_dumps(result, JSON_COMPACT | JSON_ENCODE_ANY);
    // If either text could not be made, the settings count as changed and are saved, rather than
    // being dropped as equal.
    const bool same = oldText && newText && std::strcmp(oldText, newText) == 0;
    WAllocator_Free(oldText);
    WAllocator_Free(newText);
    if (same) {
        jansson_free(result);
        wrintf("no change in config!\r\n");
        return 1;
    }
    // Every registered App holds its file; a record set up by hand may not: give it a fresh one.
    if (!app->config) app->config = FreshConfig(app);
    if (!app->config) {
        jansson_free(result);
        wrintf("Failed to save app config! Errorcode: %i", -2);
        return -3;
    }
    // The config takes over the reference to result, so it must not be freed after this point, not
    // even when the save fails.
    json_object_set_new(app->config, "app", result);
    const int rc = App_SaveConfig(app, 0);
    if (rc != 0) {
        wrintf("Failed to save app config! Errorcode: %i", rc);
        return -3;
    }
    return 0;
}

namespace {

int ReadConfig(App* app, json_t*, json_t** data) {
    // The pack below takes over this reference with "o", so it is not released here. An App
    // without settings answers an empty object.
    json_t* settings = App_GetConfig(app);
    *data = json_pack("{s:s, s:o}", "id", app->id.text, "config", settings ? settings : json_object());
    return 0;
}

int WriteConfig(App* app, json_t* body, json_t** data) {
    json_t* settings = json_object_get(body, "config");
    // A missing body or a missing "config" also ends here, since jansson answers null for both and
    // null is no object.
    if (!json_is_object(settings)) return -3;
    const int rc = App_SetConfig(app, settings);
    // Settings that are already in force are not a failure: the answer shows them.
    if (rc != 0 && rc != 1) return -4;
    // Read again after the change, so the answer shows what the App's Configure made of the
    // settings and not what was sent.
    json_t* kept = App_GetConfig(app);
    *data = json_pack("{s:s, s:o}", "id", app->id.text, "config", kept ? kept : json_object());
    return 0;
}

// What every App answers itself, before its own requests.
using AppHandler = int (*)(App* app, json_t* body, json_t** data);
constexpr wComAccess_Request<AppHandler> kAppRequests[] = {
    {"read_config", 'R', ReadConfig},
    {"write_config", 'W', WriteConfig},
};

}  // namespace

// Three stages, first match wins: the common requests, the App's own table, then its
// MessageReceived. An App therefore cannot replace read_config or write_config with a row of its
// own. In the first two stages the right is checked before the handler runs.
int App_MessageReceived(App* app, ComMessage* message, json_t* body, json_t** data, uint64_t now) {
    if (!app || !data) return 0;
    if (const auto* row = wComAccess_Find(kAppRequests, message)) {
        if (wComAccess_Check(message, row->letter) != 0) return App_Refused;
        return row->handler(app, body, data);
    }
    // A null table counts as empty whatever requestCount says.
    const std::span<const App_Request> own(app->requests, app->requests ? app->requestCount : 0);
    if (const App_Request* row = wComAccess_Find(own, message)) {
        if (wComAccess_Check(message, row->letter) != 0) return App_Refused;
        return row->handler ? row->handler(app->user, message, body, data, now) : 0;
    }
    // No right stands for it, so nothing it would answer goes back.
    if (app->MessageReceived) {
        // The callback may still act on the message, but its answer goes into this local pointer
        // and is released instead of being passed to the caller.
        json_t* unsent = nullptr;
        (void)app->MessageReceived(app->user, message, body, &unsent, now);
        json_decref(unsent);
    }
    return 0;
}

// Brings the App one step closer to its enabled flag on each pass. After a failed Configure, Start
// or Stop, the same step is tried again once now reaches retryAt.
void App_Work(App* app, uint64_t now) {
    if (app->removePending) return;
    if (app->enabled && !app->started) {
        if (now < app->retryAt) return;
        json_t* settings = App_GetConfig(app);
        // The held settings go through Configure before each start, so the App has them when Start
        // runs. Only a refusal (-2) holds the start back; no Configure (-1), no change (1) and a
        // failed save (-3) let it go on.
        const int configured = App_SetConfig(app, settings);
        jansson_free(settings);
        if (configured == -2) {
            // Refused settings: the App is not started with them; tried again after the pause.
            Failed(app, now);
            return;
        }
        // An App without a Start counts as started at once.
        if (app->Start) {
            const int rc = app->Start(app->user);
            if (rc != 0) {
                wrintf("App_Work(%s): Failed to start > Errorcode = %i\r\n", app->id.text, rc);
                Failed(app, now);
                return;
            }
        }
        app->started = 1;
        Succeeded(app);
    }
    // Reached in the same pass as a successful start, so the first Work follows directly after
    // Start.
    if (app->enabled && app->started) {
        if (app->Work) app->Work(app->user, now);
        return;
    }
    // An App without a Stop keeps its started mark when disabled: it merely gets no Work, and
    // enabling it again resumes Work without a new Configure or Start.
    if (!app->enabled && app->started && app->Stop) {
        if (now < app->retryAt) return;
        const int rc = app->Stop(app->user);
        if (rc != 0) {
            wrintf("App_Work(%s): Failed to stop > Errorcode = %i\r\n", app->id.text, rc);
            Failed(app, now);
            return;
        }
        app->started = 0;
        Succeeded(app);
    }
}

int App_Enable(App* app) { return SetEnabled(app, 1, "App_Enable"); }
int App_Disable(App* app) { return SetEnabled(app, 0, "App_Disable"); }

// Releases what the record holds but not the record itself, which App_DisposePtr frees. A Stop
// that fails is logged and not repeated, because the App goes either way.
void App_Dispose(App* app) {
    if (!app) return;
    wrintf("App_Dispose(%s): %s\r\n", app->id.text, app->name);
    if (app->started && app->Stop) {
        const int rc = app->Stop(app->user);
        if (rc != 0) wrintf("App_Work(%s): Failed to stop > Errorcode = %i\r\n", app->id.text, rc);
    }
    app->started = 0;
    // The session goes before the config, since its requests read and write that config.
    CloseSession(&app->session);
    jansson_free(app->config);
    app->config = nullptr;
}

void App_DisposePtr(App** app) {
    if (!app || !*app) return;
    App_Dispose(*app);
    WAllocator_Free(*app);
    *app = nullptr;
}

// ---- the registry ----

int Apps_InitializeGlobal() {
    if (g_Apps) return 1;
    Folder_Create("apps");
    auto* registry = static_cast<Apps*>(WAllocator_Calloc(1, sizeof(Apps)));
    if (!registry) return -1;
    LinkedList_Initialize(&registry->apps);
    // The task exists before g_Apps is set; a pass that came in between would find g_Apps null and
    // return.
    registry->task = StateMachineWorker_CreateTask(registry, Apps_Work, "Apps", nullptr);
    if (!registry->task) {
        WAllocator_Free(registry);
        return -2;
    }
    g_Apps = registry;
    return 0;
}

int Apps_Register(const char* uuidText, const char* name, const char* icon, int enabledDefault, App** out) {
    if (out) *out = nullptr;
    if (!g_Apps) {
        wrintf("Apps_Register: no App registry\r\n");
        return -1;
    }
    App* app = nullptr;
    const int rc = App_InitializePtr(uuidText, name, icon, enabledDefault, &app);
    if (rc != 0) {
        wrintf("Apps_Register: Failed to initialize App. Errorocode: %i\r\n", rc);
        return -1;
    }
    // New Apps go to the end of the list, which lets a walk in progress still reach them.
    if (LinkedList_AddLast(&g_Apps->apps, app) != 0) {
        wrintf("Apps_Register: Failed to initialize App. Errorocode: %i\r\n", -1);
        App_DisposePtr(&app);
        return -1;
    }
    if (out) *out = app;
    return 0;
}

// Moves all sessions to another device; a null device only closes them. The device is remembered,
// so Apps registered later open their session at once.
int Apps_OpenSessions(wComDevice* device) {
    if (!g_Apps) return -1;
    // The old sessions are closed before any new one is opened, because OpenAppSession skips an
    // App that still has one and would leave it on the old device.
    CloseSession(&g_Apps->session);
    for (LinkedListNode* node = g_Apps->apps.first; node; node = node->next)
        CloseSession(&static_cast<App*>(node->item)->session);
    g_Apps->device = device;
    if (!device) return 0;
    for (LinkedListNode* node = g_Apps->apps.first; node; node = node->next)
        OpenAppSession(static_cast<App*>(node->item), device);
    ComValue id, instance;
    ComValue_Clear(&id);
    ComValue_Clear(&instance);
    (void)ComValue_SetString(&id, "Services", 0);
    ComValue_SetUInt8(&instance, 0);
    const int rc = wComDevice_CreateSession(device, Apps_SessionType, &id, &instance, nullptr, &g_Apps->session);
    if (rc != 0) {
        wrintf("Apps_OpenSessions: wComDevice_CreateSession: %i\r\n", rc);
        g_Apps->session = nullptr;
        // The Apps' own sessions, opened above, stay open when only the registry's session fails.
        return -2;
    }
    g_Apps->session->m_Callbacks.user = g_Apps;
    g_Apps->session->m_Callbacks.json = RegistryJSON;
    return 0;
}

// The text is compared byte for byte with the canonical uuid text, so another spelling of the same
// uuid is not found. Passing a null out just asks whether the App is listed.
int Apps_Get(const char* uuidText, App** out) {
    if (!g_Apps || !uuidText) return 1;
    for (LinkedListNode* node = g_Apps->apps.first; node; node = node->next) {
        App* app = static_cast<App*>(node->item);
        if (Listed(app) && std::strcmp(app->id.text, uuidText) == 0) {
            if (out) *out = app;
            return 0;
        }
    }
    return 1;
}

int Apps_Unregister(App* app) {
    if (!g_Apps || !app) return 0;
    // The list is asked before the record is touched, so an App that is no longer listed is left
    // alone and the call still answers 0.
    if (LinkedList_IndexOf(&g_Apps->apps, app) < 0) return 0;
    // An App that unregisters itself from its own Work lands here: it is marked, its Work returns
    // normally, and Sweep frees it after the walk. Freeing it now would pull the node out from
    // under the loop in Apps_Work.
    if (g_Apps->walking) {
        app->removePending = 1;
        g_Apps->removePending = 1;
        return 0;
    }
    RemoveAndFree(app);
    // The Stop that just ran may have unregistered further Apps, which were only marked; they are
    // freed now.
    Sweep();
    return 0;
}

void Apps_Work(StateMachineWorker* task, uint64_t now) {
    (void)task;
    if (!g_Apps) return;
    g_Apps->walking++;
    // The next node is read after the App's turn, so that Apps registered during it (the
    // controller App registers the feature Apps from its Start) get their turn in this walk.
    for (LinkedListNode* node = g_Apps->apps.first; node; node = node->next) {
        App_Work(static_cast<App*>(node->item), now);
    }
    g_Apps->walking--;
    Sweep();
}

namespace {

int RegistryDiscover(Apps*, json_t*, json_t** data) {
    *data = json_object();
    return 0;
}

int RegistryList(Apps* registry, json_t*, json_t** data) {
    json_t* apps = json_array();
    for (LinkedListNode* node = registry->apps.first; node; node = node->next) {
        const App* app = static_cast<const App*>(node->item);
        // The array takes over each description. A description that could not be made is null,
        // which jansson refuses to append, so that App is left out of the list.
        if (Listed(app)) json_array_append_new(apps, Describe(app));
    }
    *data = apps;
    return 0;
}

// Answers -1 without a text "id", -2 for an unknown App and -3 when the new state could not be
// saved. On success the reply shows the recorded wish; Start or Stop follows in a later pass of
// Apps_Work.
int SwitchApp(json_t* body, json_t** data, bool enable) {
    const char* id = json_string_value(json_object_get(body, "id"));
    if (!id) return -1;
    App* app = nullptr;
    if (Apps_Get(id, &app) != 0) return -2;
    const int rc = enable ? App_Enable(app) : App_Disable(app);
    if (rc != 0) {
        wrintf(enable ? "Failed to enable app %s! Errorcode: %i" : "Failed to disable app %s! Errorcode: %i",
               app->id.text, rc);
        return -3;
    }
    *data = json_pack("{s:s, s:b}", "id", app->id.text, "enabled", app->enabled ? 1 : 0);
    return 0;
}

using RegistryHandler = int (*)(Apps* registry, json_t* body, json_t** data);
// Each row pairs a request name with the letter of the right it needs and its handler.
// Apps_JSONMessageReceived checks the letter before the call, so the handlers do no check of their
// own.
constexpr wComAccess_Request<RegistryHandler> kRegistryRequests[] = {
    {"Discover", 'L', RegistryDiscover},
    {"list", 'L', RegistryList},
    {"enable", 'W', [](Apps*, json_t* body, json_t** data) { return SwitchApp(body, data, true); }},
    {"disable", 'W', [](Apps*, json_t* body, json_t** data) { return SwitchApp(body, data, false); }},
};

}  // namespace

int Apps_JSONMessageReceived(Apps* registry, ComMessage* message, json_t* body, json_t** data) {
    if (message) ComMessage_Print("Apps_JSONMessageReceived", message);
    const auto* row = wComAccess_Find(kRegistryRequests, message);
    // An unknown request answers 0 and leaves *data untouched.
    if (!row || !registry || !data) return 0;
    if (wComAccess_Check(message, row->letter) != 0) return Apps_Refused;
    return row->handler(registry, body, data);
}

void Apps_DisposeGlobal() {
    if (!g_Apps) return;
    // No request reaches the registry while it goes.
    CloseSession(&g_Apps->session);
    // With the counter raised, an App that a Stop unregisters is only marked and its node stays
    // valid for this loop. No Sweep is needed, as the loop further down frees marked and unmarked
    // Apps alike.
    g_Apps->walking++;
    // Stop first, newest first: an App registered later may use what an earlier one provides
    // (the controller App ends the services the feature Apps run on), and every record stays
    // alive until all stops have run.
    for (LinkedListNode* node = LinkedList_GetLastNode(&g_Apps->apps); node; node = node->prev) {
        App* app = static_cast<App*>(node->item);
        if (!app->started || !app->Stop) continue;
        const int rc = app->Stop(app->user);
        if (rc != 0) wrintf("App_Work(%s): Failed to stop > Errorcode = %i\r\n", app->id.text, rc);
        // Cleared even when the stop failed, so that App_Dispose does not call Stop a second time.
        app->started = 0;
    }
    // Then each record leaves the list before it is freed.
    while (App* app = static_cast<App*>(LinkedList_RemoveFirst(&g_Apps->apps))) App_DisposePtr(&app);
    g_Apps->walking--;
    LinkedList_Clear(&g_Apps->apps);
    // The task was created with the registry as its context, so it is deleted before the registry
    // is freed.
    if (g_Apps->task) StateMachineWorker_DeleteTask(g_Apps->task);
    WAllocator_Free(g_Apps);
    g_Apps = nullptr;
}
