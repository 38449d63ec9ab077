#pragma once
// Logics: the logic engine. It owns the folder "Logics" with the programs ("apps", LogicsApp.h),
// the blocks' storage files ("storage") and its settings file "settings.json" ({"version": 4});
// at start it loads every program of "apps", each of which then runs from its own task. It
// registers the virtual model "process"/"Logics", through which programs are created, read and
// deleted as devices, and answers the remote editor's requests (Logics_JSONMessageReceived).
//
// The requests arrive on the engine's rOzo session (type Logics_SessionType, STRING "WLOG",
// STRING "HNDL") on the cloud network's device (Logics_OpenSession). Listing ("Discover",
// "GetOverviewData") needs the right L and reading ("GetFileData", "RPD") R; what changes a
// program needs a verified signer granted W ("SetFileData", "Commit", "WPD"; a "SetFileData" of a
// new program creates it and needs C as well) or D ("Delete") (network/rozo/wComAccess.h). A sender
// without the right gets Logics_Refused with the text "Access denied!" and nothing changes.
//
// Requests name programs by uuid; whatever case its hex digits have, a uuid finds the program
// listed under its canonical text, and every path built from a request uses that text only.
#include <jansson.h>

#include <cstdint>
#include <type_traits>

#include "core/util/LinkedList.h"
#include "core/util/wString.h"

struct ComMessage;
struct LogicsApp;
struct StateMachineWorker;
struct VirtualDevice;
struct VirtualModel;
struct wComDevice;
struct wComSession;

inline constexpr char Logics_Root[] = "Logics";
inline constexpr char Logics_TaskName[] = "Logics";
inline constexpr int Logics_SettingsVersion = 4;
inline constexpr char Logics_SessionType[] = "f2ded3eb-ff9f-47fb-8fc4-ef01bf704fff";
inline constexpr char Logics_SessionID[] = "WLOG";
inline constexpr char Logics_SessionInstance[] = "HNDL";
inline constexpr char Logics_ModelType[] = "process";
inline constexpr char Logics_ModelCode[] = "Logics";
inline constexpr char Logics_ModelName[] = "Logic";
// The answer to a request the sender has no right to.
inline constexpr int Logics_Refused = -8;

struct Logics {
    const char* root;         // the engine folder (borrowed)
    wString folder;           // "<root>/storage" once started: every block's storage folder
    wComSession* session;     // the requests' session; null without one
    json_t* settings;         // the settings document (owned)
    StateMachineWorker* task; // "Logics/<root>"
    LinkedList programs;      // LogicsApp*, top-level programs in load order (owned)
    VirtualModel* model;      // the model registered with the virtual manager, or null
};
static_assert(std::is_trivially_copyable_v<Logics>);

// Starts an engine on the folder. 0; -1 allocation; -2 the root folder; -3 "apps"; -4
// "storage"; -5 the session; -6 the task; -7 the programs could not be loaded.
int Logics_Initialize(const char* root, Logics** out);
// Ends the task, disposes every program, the session and the model, frees the engine. 0.
int Logics_Dispose(Logics* engine);

// The settings file: load (0; -1 not JSON; -2 not loaded), read (0 version 4; -1 no settings;
// -2 another version), save (0; -1 no default document; 1 the write failed).
int Logics_Load(Logics* engine);
int Logics_Read(Logics* engine);
int Logics_Save(Logics* engine);

// Loads every "*.wlogic" of "<root>/apps". 0; -2 the folder cannot be made.
int Logics_LoadApplications(Logics* engine);
// Loads one program and lists it. 0; -1 it did not load.
int Logics_LoadApplication(Logics* engine, const char* path, json_t* json, json_t* settings, LogicsApp* parent,
                           LogicsApp** out);
// The listed program whose uuid text is exactly that text, or null.
LogicsApp* Logics_GetApplication(Logics* engine, const char* uuidText);
// Takes the program out of the list (it is not disposed). 0.
int Logics_RemoveApplication(Logics* engine, LogicsApp* program);

// The virtual model's handlers.
// 0 and the new program's device; 1 a program of that uuid is listed already; -1 the commit
// failed; -2 staging failed; -3 no program could be built (no "file"/"uuid" among the reasons).
int Logics_CreateHandle(VirtualModel* model, void* engine, json_t* json, VirtualDevice** out);
// A copy of the program document (the caller owns it), or null.
json_t* Logics_GetHandle(void* engine, const char* uuidText);
// 0 deleted; 1 no such program; -2 the deletion failed.
int Logics_DestroyHandle(void* engine, const char* uuidText);

// The editor's requests ("Discover", "GetOverviewData", "GetFileData", "SetFileData", "Commit",
// "Delete", "RPD", "WPD"), for a STRING method; anything else answers 0 without data. The
// answer is the request's "code"; *answer may receive a new reference, its "data".
int Logics_JSONMessageReceived(Logics* engine, ComMessage* message, json_t* body, json_t** answer);

// Opens the requests' session on the device (a session open elsewhere is closed first; null
// only closes it). 0; -5 it could not be opened ("Failed to initialize session for Logics!").
int Logics_OpenSession(Logics* engine, wComDevice* device);
void Logics_CloseSession(Logics* engine);

// The engine's task does nothing: the programs run in tasks of their own.
void Logics_Work(StateMachineWorker* task, uint64_t now);
