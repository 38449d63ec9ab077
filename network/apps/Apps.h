#pragma once
// The App framework: every feature module of the controller is an App, a registered service with
// a uuid, a name, an icon text, an enabled flag kept in its own configuration file
// "apps/<uuid>/config.json", and the operations Start, Configure, MessageReceived, Work and Stop,
// each given the App's user data. The registry (g_Apps) owns the App records and runs them from
// its worker task "Apps": in every turn it configures and starts the enabled Apps that are not
// running, works the running ones and stops the disabled ones.
//
// Configuration file, written with one TAB per nesting level and replaced atomically:
//   {"version": 1, "enabled": <bool>, "app": {<the App's own settings>}}
// A file that cannot be used (not JSON, another version, no boolean "enabled") is kept beside
// the new one as "config.json.bad" before a fresh file is written.
//
// Remote requests arrive through rOzo sessions on the cloud network's device (Apps_OpenSessions):
// the registry's session (type Apps_SessionType, STRING(Services), UI8(0)) takes "Discover" and
// "list" (right L) and "enable" and "disable" (right W); each App's session (its uuid as a UUID
// value, UI8(0)) takes "read_config" (R) and "write_config" (W) and hands anything else to the
// App. What changes state needs a verified signer granted the right (network/rozo/wComAccess.h).
//
// Lifetimes: App records live from Apps_Register until Apps_DisposeGlobal (or Apps_Unregister).
// A record is never freed while the registry lists it or while an App operation may still run:
// an App unregistered during a turn or during shut-down is removed after the walk.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/types/uuid.h"
#include "core/util/LinkedList.h"
#include "network/rozo/wComAccess.h"

struct json_t;
struct ComMessage;
struct StateMachineWorker;
struct wComDevice;
struct wComSession;

inline constexpr char Apps_SessionType[] = "d811ca06-3763-471f-8145-76581cae2e25";
// Answer codes of a request the sender has no right to: the registry's, and an App's.
inline constexpr int Apps_Refused = -4;
inline constexpr int App_Refused = -5;

inline constexpr uint32_t App_NameMax = 64;
inline constexpr uint32_t App_IconMax = 16;
// A Start (or Stop) that fails is tried again after a pause that doubles with every failure in
// a row, from App_RetryMinMS up to App_RetryMaxMS.
inline constexpr uint64_t App_RetryMinMS = 1000;
inline constexpr uint64_t App_RetryMaxMS = 60000;
// The pause after `failures` failures in a row (1 or more); also for what an App retries itself.
uint64_t App_RetryPause(uint32_t failures);

// 0 = started.
typedef int (*App_StartFunc)(void* user);
// Given the settings to use (the caller keeps its reference), answers the settings to keep as a
// new reference (json_incref(settings) to keep them as given), or NULL to refuse them.
typedef json_t* (*App_ConfigureFunc)(void* user, json_t* settings);
// A request the framework does not answer itself. *data may receive a new reference that is sent
// back as the answer's "data". Answers the answer's "code".
typedef int (*App_MessageReceivedFunc)(void* user, ComMessage* message, json_t* body, json_t** data, uint64_t now);
// One of the App's own requests: its method, the right it needs and its handler. The framework
// checks the right (wComAccess_Check) before the handler runs.
using App_Request = wComAccess_Request<App_MessageReceivedFunc>;
typedef void (*App_WorkFunc)(void* user, uint64_t now);
// 0 = stopped.
typedef int (*App_StopFunc)(void* user);

struct App {
    uuid id;                     // its text is the App id and the name of its folder
    char name[App_NameMax + 1];  // cut to 64 characters
    char icon[App_IconMax + 1];  // cut to 16 characters
    json_t* config;              // the configuration file's object (owned)
    wComSession* session;        // its requests' session, while the registry has a device
    uint8_t enabled;
    uint8_t started;
    void* user;  // handed to every operation
    // Set by the registering module right after Apps_Register; any may be absent.
    App_StartFunc Start;
    App_ConfigureFunc Configure;
    // Sees the requests that are in neither table; what it answers is not sent, so it must
    // change nothing (it may print what came).
    App_MessageReceivedFunc MessageReceived;
    App_WorkFunc Work;
    App_StopFunc Stop;
    // Back-off of failing starts and stops.
    uint32_t failures;  // in a row
    uint64_t retryAt;   // monotonic ms; 0 = at once
    uint8_t removePending;  // unregistered during a walk: removed and freed after it
    // The App's own requests (a table that outlives the App), set with the operations.
    const App_Request* requests;
    size_t requestCount;
};
static_assert(std::is_trivially_copyable_v<App>);

struct Apps {
    StateMachineWorker* task;  // "Apps"
    wComSession* session;      // the registry's requests' session, while it has a device
    wComDevice* device;        // where the sessions are open (the cloud network's device)
    LinkedList apps;           // App*, in registration order
    uint32_t walking;          // >0 while a turn or the shut-down walks the list
    uint8_t removePending;     // an App waits for removal after the walk
};
static_assert(std::is_trivially_copyable_v<Apps>);

extern Apps* g_Apps;

// ---- the registry ----

// Creates the folder "apps", the list and the task "Apps". 0; 1 exists already; -1 allocation
// failed; -2 the task was not created.
int Apps_InitializeGlobal();
// Registers an App: its folder and configuration file are made or loaded. 0 and the App (the
// caller sets its user data and operations at once), or -1.
int Apps_Register(const char* uuidText, const char* name, const char* icon, int enabledDefault, App** out);
// Opens the registry's session and every App's session (Apps registered later open theirs at
// registration) on the device, after closing those open elsewhere; NULL closes them all.
// 0; -1 no registry; -2 the registry's session could not be opened (the Apps' are).
int Apps_OpenSessions(wComDevice* device);
// The App with exactly this uuid text: 0 found, 1 not.
int Apps_Get(const char* uuidText, App** out);
// Removes the App from the registry and disposes it (after the current walk, when one runs): 0.
int Apps_Unregister(App* app);
// The task: App_Work for every App in registration order, Apps registered during the walk
// included.
void Apps_Work(StateMachineWorker* task, uint64_t now);
// The registry's requests ("Discover", "list", "enable", "disable"). The method must be a STRING;
// anything else answers 0 without data. *data receives a new reference when there is one. A
// sender without the right gets Apps_Refused.
int Apps_JSONMessageReceived(Apps* registry, ComMessage* message, json_t* body, json_t** data);
// Stops every started App (the last registered first, so that no App's stop uses what an App
// registered before it has already ended), then disposes and frees every App, the task and the
// registry.
void Apps_DisposeGlobal();

// ---- one App ----

// 0; -1 allocation failed; -2 App_Initialize failed (the record is freed).
int App_InitializePtr(const char* uuidText, const char* name, const char* icon, int enabledDefault, App** out);
// 0; -1 the text is not exactly one uuid; -2 the configuration could not be saved.
int App_Initialize(App* app, const char* uuidText, const char* name, const char* icon, int enabledDefault);
// Loads the configuration file. 0; 1 "enabled" missing or not a boolean; -1 file missing or not
// a JSON object; -2 another version. On any failure no configuration is held.
int App_LoadConfig(App* app);
// Writes the held configuration (with fresh = 1, or without one, first a fresh
// {"version": 1, "enabled": <flag>, "app": {}}). 0, or -2.
int App_SaveConfig(App* app, int fresh);
// The "app" object as a new reference, or NULL.
json_t* App_GetConfig(App* app);
// Runs the settings (NULL = {}) through Configure and keeps and saves what it answers when that
// differs from what is held. 0 changed; 1 unchanged; -1 no Configure operation; -2 refused;
// -3 not saved.
int App_SetConfig(App* app, json_t* settings);
// "read_config" (R), "write_config" (W), then the App's own requests table; a sender without the
// right gets App_Refused. A request in neither table is shown to the App's MessageReceived and
// answered 0 without data (no answer is sent).
int App_MessageReceived(App* app, ComMessage* message, json_t* body, json_t** data, uint64_t now);
// One turn of the App.
void App_Work(App* app, uint64_t now);
// 0; -1 NULL App; -2 not saved (the flag is left as it was). The App starts or stops in the
// next turn of "Apps".
int App_Enable(App* app);
int App_Disable(App* app);
// Stops a started App and releases its configuration.
void App_Dispose(App* app);
void App_DisposePtr(App** app);
