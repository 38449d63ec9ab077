#pragma once
// VirtualManager: the controller's common place for named data points. Modules that own values
// (Shelly plug-ins, RuzazOdu peripherals, logic programs) create virtual devices with points;
// the manager moves values along the wires between points in its task "VirtualManager" and lets
// remote users list devices, wire and unwire points, and create, read, change and delete devices
// through the device models that owning modules register.
//
// One manager, g_VirtualManager, from the controller App's start to its stop. It owns the
// models, the devices and their points; a module keeps pointers to its own devices and points
// and gives them back with VirtualManager_DestroyDevice / VirtualDevice_DestroyPoint.
//
// Addresses: "<device uuid text>.<point name>"; the first 36 characters are the uuid, the point
// name is everything after the first ".". A wire may name a device or point that does not exist
// yet: it works as soon as it does.
//
// Remote requests arrive on the manager's rOzo session (type VirtualManager_SessionType,
// STRING(Virtual), UI8(0)) on the device it was given, else the configured cloud network's. "list" needs the right L and "get" R;
// "connect", "disconnect" and "set" need W, "create" C and "delete" D, each from a verified
// signer (network/rozo/wComAccess.h); a sender without the right gets VirtualManager_Refused and
// nothing changes.
//
// Files in the folder "virtual": "config.json" ({"version": 1} when missing) and one
// "<uuid text>.json" per device (VirtualDevice.h).
#include <jansson.h>

#include <cstdint>
#include <type_traits>

#include "core/types/ComValue.h"
#include "core/util/LinkedList.h"
#include "core/util/wString.h"

struct ComMessage;
struct StateMachineWorker;
struct VirtualDevice;
struct VirtualPoint;
struct VirtualModel;
struct wComDevice;
struct wComSession;

inline constexpr char VirtualManager_Folder[] = "virtual";
inline constexpr char VirtualManager_TaskName[] = "VirtualManager";
inline constexpr char VirtualManager_SessionType[] = "9c3d0dcb-aa17-5b3a-e0c1-957b4c949f2e";
inline constexpr char VirtualManager_SessionID[] = "STRING(Virtual)";
inline constexpr char VirtualManager_SessionInstance[] = "UI8(0)";
// The answer to a request the sender has no right to.
inline constexpr int VirtualManager_Refused = -7;

// The handlers a model's owner fills in (each may stay null).
// create(model, owner, data object, out device): 0 on success; may leave *out null.
typedef int (*VirtualModel_CreateFunc)(VirtualModel* model, void* owner, json_t* data, VirtualDevice** out);
// get(owner, device id text): a new JSON value, null on failure.
typedef json_t* (*VirtualModel_GetFunc)(void* owner, const char* id);
// set(owner, device id text, data object): 0 on success.
typedef int (*VirtualModel_SetFunc)(void* owner, const char* id, json_t* data);
// destroy(owner, device id text): 0 on success.
typedef int (*VirtualModel_DestroyFunc)(void* owner, const char* id);

struct VirtualModel {
    void* owner;    // the registering module's data, handed to every handler
    wString type;   // "device" for outside devices, "process" for logic programs
    wString model;  // the model code, as "SHPLG-S" or "Logics"
    wString name;   // the display name
    VirtualModel_CreateFunc create;
    VirtualModel_GetFunc get;
    VirtualModel_SetFunc set;
    VirtualModel_DestroyFunc destroy;
};
static_assert(std::is_trivially_copyable_v<VirtualModel>);

struct VirtualManager {
    wString folder;             // "virtual"
    wComDevice* device;         // the device the session lives on; null: none
    wComSession* session;       // the remote requests' session; null without a device
    StateMachineWorker* task;   // "VirtualManager"
    LinkedList models;          // VirtualModel*, in registration order (owned)
    LinkedList devices;         // VirtualDevice*, in creation order (owned)
    json_t* config;             // the configuration file's object (owned)
};
static_assert(std::is_trivially_copyable_v<VirtualManager>);

extern VirtualManager* g_VirtualManager;

// 1 exists already; 0 created; -1 failed. The folder "virtual"; the session on the given
// device, else on the device of the central-server client's configured network (no session
// when there is neither).
int VirtualManager_InitializeGlobal(wComDevice* device);
void VirtualManager_DisposeGlobal();
// 0; -1 allocation; -2 initialisation failed.
[[nodiscard]] int VirtualManager_InitializePtr(const char* folder, wComDevice* device, VirtualManager** out);
// 0; -2 no session could be opened on the given device; -3 no memory for the folder text; -4 the folder
// cannot be made; -5 the configuration cannot be read; -6 the task cannot be created.
int VirtualManager_Initialize(VirtualManager* manager, const char* folder, wComDevice* device);
// Disposes every device (with its points) and model, the session and the task, releases the
// configuration. Safe to call twice.
void VirtualManager_Dispose(VirtualManager* manager);
void VirtualManager_DisposePtr(VirtualManager** manager);

// Models (of g_VirtualManager). A new model with empty handlers, or null (no manager, no memory).
VirtualModel* VirtualManager_AddModel(void* owner, const char* type, const char* model, const char* name);
// The first model of that type and model code, or null.
VirtualModel* VirtualManager_GetModel(const char* type, const char* model);
void VirtualManager_RemoveModel(VirtualModel* model);

// Creates a device from the record, or finds the one it names. 0 created (the record is taken
// over); 1 an existing device found (the record stays the caller's); -1 no "id" and no "type";
// -2 no "id" and no "name", or the device could not be created (the record stays the caller's).
// *out = the device on 0 and 1. A record without a uuid "id" gets a fresh one written into it.
int VirtualManager_CreateDevice(VirtualManager* manager, json_t* record, VirtualDevice** out);
// Unlists and disposes the device (its file stays); clears the caller's pointer. 0, or -1.
int VirtualManager_DestroyDevice(VirtualManager* manager, VirtualDevice** device);
// 0 found; 1 not. By uuid text (compared as parsed, so any case finds it) ...
int VirtualManager_GetDeviceByID(VirtualManager* manager, const char* id, VirtualDevice** out);
// ... or by the record's "type" ("any" and "*" match every type) and "name".
int VirtualManager_GetDeviceByName(VirtualManager* manager, const char* type, const char* name,
                                   VirtualDevice** out);

// Push: hands the source point's value to the point at the address. 0 delivered, or nothing to
// deliver to yet (unknown device); -1 bad address; -2 no such point; -3 the target did not take it.
int VirtualManager_TransmitPoint(VirtualManager* manager, VirtualPoint* source, const char* address);
// Pull: the value of the point at the address. 0; 1 unknown device; -1 no out or a bad address;
// -2 no such point.
int VirtualManager_ReceivePoint(VirtualManager* manager, const char* address, ComValue* out);
// Splits an address: 0 with the device uuid text (37 bytes) and the point name (borrowed from
// the address); -1 null; -4 no "."; -5 no uuid at its start.
int VirtualManager_ParseDestination(const char* address, char deviceID[37], const char** pointName);

// One pass over every device; the task callback calls it.
void VirtualManager_Work(VirtualManager* manager, uint64_t now);
void VirtualManager_TaskWork(StateMachineWorker* task, uint64_t now);

// The configuration: the held one (loaded, or created as {"version": 1}, when none is held or
// out is null; a file that is not a JSON object is kept as "config.json.bad" first). 0; -1 a
// missing file could not be written.
int VirtualManager_ReadConfig(VirtualManager* manager, json_t** out);
// Replaces the held configuration with the given one (null: keeps it, or makes {"version": 1})
// and writes it. 0; -1 nothing to write; -2 the write failed.
int VirtualManager_WriteConfig(VirtualManager* manager, json_t* config);
// Merges the update into a copy of the configuration and writes the copy. 0; -1 no update or
// no copy; else VirtualManager_WriteConfig's result.
int VirtualManager_UpdateConfig(VirtualManager* manager, json_t* update);

// The remote requests ("list", "connect", "disconnect", "create", "get", "set", "delete"), for
// a STRING method; anything else answers 0 without data. The answer is the request's "code";
// *data may receive a new reference, its "data".
int VirtualManager_JSON_Received(VirtualManager* manager, ComMessage* message, json_t* body, json_t** data);
// The raw handler: does nothing, 0.
int VirtualManager_Received(VirtualManager* manager, ComMessage* message);
