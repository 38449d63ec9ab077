#pragma once
// The controller App: its start operation starts the feature Apps.
#include <cstdint>

struct SimpleHTTPClient;

inline constexpr const char VivaZudizovaza_AppUUID[] = "b3c99a29-8a48-4cd1-8236-475447509b44";
inline constexpr const char VivaZudizovaza_AppName[] = "VivaZudizovaza";
inline constexpr const char VivaZudizovaza_AppIcon[] = "5881095";

// Prints its name and registers the controller App: 0, or -1 when the registration fails.
int VivaZudizovaza_Init();
// The App's operations.
int VivaZudizovaza_Start(void* user);
void VivaZudizovaza_Work(void* user, uint64_t now);
int VivaZudizovaza_Stop(void* user);
// Prints its name.
void VivaZudizovaza_Dispose();
// A completion handler for a request of the socket HTTP client (event 0 done, 1 error) that
// prints what became of it: the event, then the response body as a hex dump and as text, or the
// error. 0 for those two events, 1 for any other. Nothing registers it.
int VivaZudizovaza_HTPPCallback(int event, SimpleHTTPClient* request);
