/*
 * Ties the App registry to the self-updater through one heap-allocated holder, which g_UpdaterVAPP
 * points to. Initialization registers the App and hooks this code's functions into its record;
 * starting then creates an updater and stopping disposes of it. Settings pass through Configure,
 * which fills in defaults, and reach a running updater by Updater_SetConfig, as they also do at
 * start. Start, Stop and Dispose find the holder through the global and ignore their user
 * argument, so they depend on initialization having succeeded.
 */
#include "services/updater/UpdaterVAPP.h"

#include <jansson.h>

#include <cstdio>
#include <cstring>
#include <iterator>

#include "core/WAllocator.h"
#include "core/types/ComMessage.h"
#include "network/apps/Apps.h"
#include "network/http/SimpleHTTPClient.h"
#include "services/updater/Updater.h"

UpdaterVAPP* g_UpdaterVAPP = nullptr;

namespace {

// Keeps a value of the right type; anything else becomes the default.
void FillInteger(json_t* settings, const char* key, json_int_t fallback) {
    // A missing key yields null, which fails the type check just as a mistyped value does. A real
    // such as 600.0 is not a JSON integer and is replaced too. The set call takes over the new
    // value's reference.
    if (!json_is_integer(json_object_get(settings, key))) json_object_set_new(settings, key, json_integer(fallback));
}

void FillString(json_t* settings, const char* key, const char* fallback) {
    if (!json_is_string(json_object_get(settings, key))) json_object_set_new(settings, key, json_string(fallback));
}

// The Updater's own requests; anything else it only prints.
constexpr App_Request kRequests[] = {
    {"Discover", 'L', UpdaterVAPP_MessageReceived},
};

}  // namespace

int UpdaterVAPP_Initialize() {
    if (g_UpdaterVAPP) return 1;
    auto* holder = static_cast<UpdaterVAPP*>(WAllocator_Calloc(1, sizeof(UpdaterVAPP)));
    if (!holder) return -1;
    App* app = nullptr;
    const int r = Apps_Register(UpdaterVAPP_AppUUID, UpdaterVAPP_AppName, UpdaterVAPP_AppIcon, 1, &app);
    if (r != 0) {
        std::printf("Apps_Register: Failed to initialize App for %s. Errorocode: %i\r\n", UpdaterVAPP_AppName, r);
        // The global is still null here, so a later call can try the registration again.
        WAllocator_Free(holder);
        return -2;
    }
    holder->m_App = app;
    app->user = holder;
    app->Start = UpdaterVAPP_Start;
    app->Configure = UpdaterVAPP_Configure;
    app->MessageReceived = UpdaterVAPP_MessageReceived;
    app->requests = kRequests;
    app->requestCount = std::size(kRequests);
    app->Stop = UpdaterVAPP_Stop;
    g_UpdaterVAPP = holder;
    return 0;
}

int UpdaterVAPP_Start(void*) {
    UpdaterVAPP* holder = g_UpdaterVAPP;
    if (!holder || !holder->m_App) return -1;
    std::printf("UpdaterVAPP_Start();\r\n");
    // A repeated start keeps the running updater and its cycle.
    if (holder->m_Updater) return 0;
    if (Updater_InitializePtr(UpdaterVAPP_EventCallback, holder, &holder->m_Updater) != 0) return -2;
    json_t* settings = App_GetConfig(holder->m_App);
    Updater_SetConfig(holder->m_Updater, settings);
    // Drops this function's own reference; the updater holds another.
    json_decref(settings);
    return 0;
}

json_t* UpdaterVAPP_Configure(void*, json_t* settings) {
    // With an object given, the defaults are written into the caller's own object, and the extra
    // reference is the one returned.
    json_t* filled = json_is_object(settings) ? json_incref(settings) : json_object();
    if (!filled) return nullptr;
    char url[SimpleHTTPClient_MaxPath];
    (void)Updater_DefaultURL(url, sizeof(url));
    FillInteger(filled, "version", Updater_DefaultSettingsVersion);
    FillString(filled, "url", url);
    FillString(filled, "channel", Updater_DefaultChannel);
    FillInteger(filled, "release", Updater_DefaultRelease);
    FillInteger(filled, "interval", Updater_DefaultInterval);
    if (g_UpdaterVAPP && g_UpdaterVAPP->m_Updater) Updater_SetConfig(g_UpdaterVAPP->m_Updater, filled);
    return filled;
}

int UpdaterVAPP_MessageReceived(void*, ComMessage* message, json_t*, json_t** data, uint64_t) {
    if (!message || message->method.type != ComValue_Type_STRING) return 0;
    const char* method = message->method.value.text;
    if (std::strcmp(method, "Discover") == 0) {
        // The caller receives the new object's reference and must release it.
        if (data) *data = json_pack("{s:i}", "version", 1);
        return 0;
    }
    ComMessage_Print(">UpdaterVAPP_MessageReceived<", message);
    std::printf("Method: \"%s\"\r\n", method);
    return 0;
}

int UpdaterVAPP_Stop(void*) {
    UpdaterVAPP* holder = g_UpdaterVAPP;
    if (!holder || !holder->m_App) return -1;
    std::printf("UpdaterVAPP_Stop();\r\n");
    Updater_DisposePtr(&holder->m_Updater);
    return 0;
}

void UpdaterVAPP_Dispose() {
    UpdaterVAPP* holder = g_UpdaterVAPP;
    if (!holder) return;
    if (App* app = holder->m_App) {
        // Stop looks the holder up through the global, so it has to run before the global is
        // cleared.
        if (app->started) (void)UpdaterVAPP_Stop(nullptr);
        // The App record outlives the holder until the registry frees it: it must not call back.
        app->Start = nullptr;
        app->Configure = nullptr;
        app->MessageReceived = nullptr;
        app->requests = nullptr;
        app->requestCount = 0;
        app->Stop = nullptr;
        app->started = 0;
        (void)Apps_Unregister(app);
    }
    // Covers an updater left when the App was not marked as started.
    Updater_DisposePtr(&holder->m_Updater);
    WAllocator_Free(holder);
    g_UpdaterVAPP = nullptr;
}

int UpdaterVAPP_EventCallback(void*, int, uint64_t) { return 0; }
