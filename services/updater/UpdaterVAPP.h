#pragma once
// The "Updater" App: runs the program self-updater (services/updater/Updater.h) while the App is
// enabled. Its settings (the "app" object of its configuration file) are "version", "url",
// "channel", "release" and "interval"; missing or mistyped keys are written back with their
// defaults. Disabling the App abandons an update cycle in progress.
#include <cstdint>

struct App;
struct ComMessage;
struct json_t;
struct Updater;

inline constexpr char UpdaterVAPP_AppUUID[] = "80e122a8-9a80-419f-925b-37e23ce5cf04";
inline constexpr char UpdaterVAPP_AppName[] = "Updater";
inline constexpr char UpdaterVAPP_AppIcon[] = "5614465";

// The App holder.
struct UpdaterVAPP {
    App* m_App;
    Updater* m_Updater;  // while started
};

extern UpdaterVAPP* g_UpdaterVAPP;

// 0; 1 it exists already; -1 allocation failed; -2 registration failed (printed).
int UpdaterVAPP_Initialize();
// 0; -1 not registered; -2 the updater could not be created.
int UpdaterVAPP_Start(void* user);
// Fills the five keys (values or defaults), hands the settings to a running updater and answers
// them as a new reference.
json_t* UpdaterVAPP_Configure(void* user, json_t* settings);
// "Discover" answers {"version": 1}; any other method is printed and answered with nothing.
int UpdaterVAPP_MessageReceived(void* user, ComMessage* message, json_t* body, json_t** data, uint64_t now);
// 0; -1 not registered.
int UpdaterVAPP_Stop(void* user);
// Stops, takes the App out of the registry and frees the holder.
void UpdaterVAPP_Dispose();
int UpdaterVAPP_EventCallback(void* user, int event, uint64_t now);
