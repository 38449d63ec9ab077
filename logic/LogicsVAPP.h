#pragma once
// LogicsVAPP: the logic engine as the App "Logics". The controller App registers it at its
// start; the App registry starts it (the engine loads and runs every program) and stops it.
#include <cstdint>

struct App;
struct Logics;

inline constexpr char LogicsVAPP_UUID[] = "b999e320-d113-4907-9ba5-3da944334b15";
inline constexpr char LogicsVAPP_Name[] = "Logics";
inline constexpr char LogicsVAPP_Icon[] = "3132438";

struct LogicsVAPP {
    App* app;        // the registered App
    Logics* engine;  // null while the App is stopped
    // The engine's session on the cloud network: a failed creation is tried again with the
    // App framework's back-off.
    uint32_t sessionFailures;
    uint64_t sessionRetryAt;  // monotonic ms
};

// The holder, or null while the App is not registered.
extern LogicsVAPP* g_LogicsVAPP;

// Registers the App (enabled by default) with its Start and Stop. 0 (also when registered
// already); -1 the holder cannot be allocated; -2 the registration failed.
int LogicsVAPP_Initialize();
// The App's Start: the engine on the folder "Logics". 0 (also when it runs already); -1 no
// holder, or the engine did not start.
int LogicsVAPP_Start(void* user = nullptr);
// The App's work while it runs: opens the engine's session on the cloud network when that
// failed before and its pause has passed.
void LogicsVAPP_Work(void* user, uint64_t now);
// The App's Stop: disposes the engine. 0; -1 no holder.
int LogicsVAPP_Stop(void* user = nullptr);
// Stops the engine, takes the App out of the registry and frees the holder; nothing when not
// registered.
void LogicsVAPP_Dispose();
