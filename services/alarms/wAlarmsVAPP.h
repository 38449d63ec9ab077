#pragma once
// The "Alarms" App: starting it creates the alarm service g_Alarms, stopping it disposes it.
#include <cstdint>

struct App;

inline constexpr char wAlarmsVAPP_AppUUID[] = "a6b2a493-b0b3-4978-9f78-3de1417c857d";
inline constexpr char wAlarmsVAPP_AppName[] = "Alarms";
inline constexpr char wAlarmsVAPP_AppIcon[] = "4737783";

struct wAlarmsVAPP {
    App* m_App;
};

extern wAlarmsVAPP* g_wAlarmsVAPP;

// 0; 1 it exists already; -1 no memory; -2 registration failed (printed).
int wAlarmsVAPP_Initialize();
// 0; -1 not registered, or the service did not start (tried again by the registry).
int wAlarmsVAPP_Start(void* user);
// 0; -1 not registered.
int wAlarmsVAPP_Stop(void* user);
// Stops, takes the App out of the registry and frees the holder.
void wAlarmsVAPP_Dispose();
