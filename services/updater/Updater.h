#pragma once
// The program self-updater: keeps the controller's own program file current.
//
// In a fixed cycle, from its worker task "Updater", it asks the download server for the list of
// program builds of the product's hardware and channel, downloads a newer build (or the pinned
// "release") to the file of the setting "update_file", fetches that build's published MD5 text and
// compares it with the file, moves the file over the program file and asks for a reboot with
// reason 1 in 5000 ms.
//
// What reaches the program file is what the download server published, over TLS that verified
// the server against the CA bundle: the "url" must be an https address, and a downloaded file is
// installed only when its MD5 matched the digest fetched after it. A download larger than the
// setting "update_max_size" is refused while it arrives. The program file is replaced by a rename
// (or a copy to a temporary file beside it and a rename), so that it is the old or the new file
// whatever happens; the new file is executable before it takes the program's name.
//
// Server texts never make a path: a listed name counts only as digits followed by ".bin", and a
// build goes into a URL as a number; the "channel" must be a plain name ([A-Za-z0-9._-], no "..").
//
// The long steps (hashing the file, copying it across file systems) run in slices of
// Updater_SliceBytes per pass of the task, so that no pass holds the main loop.
#include <cstdint>
#include <cstdio>

#include "core/util/File.h"
#include "core/util/MD5.h"

struct json_t;
struct StateMachineWorker;

// (user data, event, now). Event 0: a cycle ended in an error.
typedef int (*Updater_EventCallback)(void* user, int event, uint64_t now);

inline constexpr uint32_t Updater_State_Idle = 0;
inline constexpr uint32_t Updater_State_ListRequested = 1;
inline constexpr uint32_t Updater_State_ListReceived = 2;
inline constexpr uint32_t Updater_State_Downloading = 3;
inline constexpr uint32_t Updater_State_Downloaded = 4;
inline constexpr uint32_t Updater_State_HashRequested = 5;
inline constexpr uint32_t Updater_State_HashMatched = 6;
inline constexpr uint32_t Updater_State_Installing = 7;
inline constexpr uint32_t Updater_State_Installed = 8;
inline constexpr uint32_t Updater_State_Rebooting = 9;
inline constexpr uint32_t Updater_State_Error = 10;

inline constexpr uint32_t Updater_Hardware = 0;
inline constexpr uint64_t Updater_StartDelayMS = 2000;
inline constexpr uint64_t Updater_RunIntervalMS = 1000;
inline constexpr uint64_t Updater_RebootDelayMS = 5000;
inline constexpr uint64_t Updater_ListTimeoutMS = 5000;
inline constexpr uint64_t Updater_DownloadTimeoutMS = 30000;
inline constexpr uint64_t Updater_HashTimeoutMS = 5000;
inline constexpr uint32_t Updater_SliceBytes = 16384;
inline constexpr char Updater_DefaultTarget[] = "./VivaZudizovaza";

// Defaults of the App settings.
inline constexpr int Updater_DefaultSettingsVersion = 1;
inline constexpr char Updater_DefaultChannel[] = "stable";
inline constexpr int Updater_DefaultRelease = 0;
inline constexpr int Updater_DefaultInterval = 600;

struct Updater_Pending;

struct Updater {
    Updater_EventCallback callback;
    void* user;
    StateMachineWorker* task;
    json_t* config;  // the App's settings (owned reference)
    uint32_t state;
    uint64_t lastCheck;           // monotonic ms of the last list check
    uint32_t latestVersion;       // 0 = none known
    uint32_t downloadingVersion;
    uint32_t downloadedVersion;

    Updater_Pending* pending;  // the request in flight, or NULL
    uint8_t refusedSaid;       // the settings' refusal was printed (until new settings come)
    // The digest check of the downloaded file (state 5 once the published text is there).
    uint8_t hashing;
    uint8_t verified;  // the file at "update_file" matched the published digest of downloadedVersion
    FILE* hashFile;
    MD5Context md5;
    char expected[33];    // the published text when it is 32 characters long
    char received[65];    // the published text as printed (cut, control characters replaced)
    uint8_t expectedValid;
    // The copy of the file to the program file when the rename cannot be made (state 7).
    uint8_t copying;
    FILE* copyFrom;
    FileReplace copyTo;
    char target[1024];
};

// 0; -1 no out pointer; -2 allocation failed; -3 initialisation failed.
int Updater_InitializePtr(Updater_EventCallback callback, void* user, Updater** out);
// Clears the record and creates the normal task "Updater", suspended for 2000 ms. 0, or -1 when
// the task could not be created.
int Updater_Initialize(Updater* updater, Updater_EventCallback callback, void* user);
// Releases the held settings and keeps a reference to these (printed in compact form).
void Updater_SetConfig(Updater* updater, json_t* settings);
// Requests the version list. 0, or -1 (not started: state 10).
int Updater_CheckForUpdate(Updater* updater);
// 0; -1 build 0; -2 own build; -3 not idle; -4 request not started.
int Updater_DownloadVersion(Updater* updater, uint32_t build);
// 0; -1 not idle; -2 request not started.
int Updater_ValidateVersion(Updater* updater, uint32_t build);
// 0 (installed, or a copy under way); -1 not idle; -2 file not installed.
int Updater_PerformVersion(Updater* updater);
// One step of the cycle; suspends the task for 1000 ms (a pass while a slice is due).
void Updater_Work(StateMachineWorker* task, uint64_t now);
// Deletes the task, abandons a request in flight and releases the settings. Safe twice.
void Updater_Dispose(Updater* updater);
void Updater_DisposePtr(Updater** updater);

// The "url" default: "https://" + the setting "update_host" + "/devices"; "" when it is empty.
// Answers the length, or -1 when it does not fit.
int Updater_DefaultURL(char* out, size_t size);
// Reads a listed name: 1 and the build when it is digits (at most UINT32_MAX) and ".bin", else 0.
int Updater_ParseBuildName(const char* name, uint32_t* build);
