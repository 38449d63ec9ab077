#pragma once
// The "RuzazOdu" App: starts and stops the RuzazOdu device network (RuzazOdu.h) on its serial
// line, the setting "ruzazodu_serial". Start builds the network with its folder "RuzazOdu" and
// the devices of its files; Stop ends it (a pending save of a device is written first); a later
// Start builds it again. With the setting empty the network is off and says so once.
#include <cstdint>
#include <type_traits>

#include "core/util/wString.h"

struct App;
struct RuzazOdu;

inline constexpr char RuzazOduVAPP_AppUUID[] = "6d6f90ce-ba4c-4431-8d40-97641758cfe9";
inline constexpr char RuzazOduVAPP_AppName[] = "RuzazOdu";
inline constexpr char RuzazOduVAPP_AppIcon[] = "5881095";

struct RuzazOduVAPP {
    App* m_App;
    wString m_Path;       // the serial device
    RuzazOdu* m_Network;  // while started
};
static_assert(std::is_trivially_copyable_v<RuzazOduVAPP>);

extern RuzazOduVAPP* g_RuzazOduVAPP;

// 1 when it exists; -1 no memory; -2 the App could not be registered (printed); 0.
int RuzazOduVAPP_Initialize(const char* serialPath);
// Prints "RuzazOduVAPP_Start();\r". -1 no record; -2 the network could not be made (printed,
// tried again by the registry); 0 running (or the line switched off).
int RuzazOduVAPP_Start(void* user);
// -1 no record; prints "RuzazOduVAPP_Stop();\r" and ends the network; 0.
int RuzazOduVAPP_Stop(void* user);
// Stops, takes the App out of the registry, frees the record.
void RuzazOduVAPP_Dispose();
