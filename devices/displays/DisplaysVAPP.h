#pragma once
// DisplaysVAPP: the display registry as the App "Displays". The controller App registers it at
// its start; the App registry starts it (the registry and its session) and stops it.
struct App;

inline constexpr char DisplaysVAPP_UUID[] = "383375b8-09c4-4b0e-8add-ace43cf7e2b6";
inline constexpr char DisplaysVAPP_Name[] = "Displays";
inline constexpr char DisplaysVAPP_Icon[] = "5881095";

struct DisplaysVAPP {
    App* app;
};

extern DisplaysVAPP* g_DisplaysVAPP;

// 0 (also when registered already); -1 the holder cannot be allocated; -2 the registration failed.
int DisplaysVAPP_Initialize();
// 0; -1 no holder, or the registry could not be made.
int DisplaysVAPP_Start(void* user = nullptr);
// 0; -1 no holder.
int DisplaysVAPP_Stop(void* user = nullptr);
// Stops, takes the App out of the registry and frees the holder.
void DisplaysVAPP_Dispose();
