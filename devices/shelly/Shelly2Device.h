#pragma once
// Shelly2Device: one Shelly device of the server: its record ("id", "type" the model code, "name",
// "ip" the address its HTTP requests go to; other keys are kept and stored), the VirtualDevice made
// for it and the plug-in of its model, which creates the points and drives them.
//
// The address in "ip" is a host name or an IPv4 address, optionally with ":port". Anything else
// (a path, a query, credentials, spaces) is refused and no request is sent: a record cannot turn
// a request to the device into a request for something else.
#include <jansson.h>

#include <cstdint>
#include <type_traits>

#include "core/types/ComValue.h"
#include "core/types/uuid.h"

struct Shelly2Device;
struct Shelly2Server;
struct VirtualDevice;

typedef void* (*Shelly2Plugin_InitFunc)(Shelly2Device* device);
typedef void (*Shelly2Plugin_WorkFunc)(void* instance, uint64_t now);
typedef void (*Shelly2Plugin_DisposeFunc)(void* instance);

struct Shelly2Plugin {
    const char* model;  // the model code, as "SHPLG-S"
    const char* name;   // the display name
    void* instance;     // what init returned (empty in the table)
    Shelly2Plugin_InitFunc init;
    Shelly2Plugin_WorkFunc work;
    Shelly2Plugin_DisposeFunc dispose;
};
static_assert(std::is_trivially_copyable_v<Shelly2Plugin>);

inline constexpr int Shelly2Device_DeviceCount = 2;
extern const Shelly2Plugin g_Shelly2Device_DeviceList[Shelly2Device_DeviceCount];

inline constexpr size_t Shelly2Device_MaxAddress = 255;
// A write that failed (a full or read-only disk) is tried again this much later, not on every pass.
inline constexpr uint64_t Shelly2Device_SaveRetryMS = 10000;

struct Shelly2Device {
    Shelly2Server* server;
    ::uuid uuid;           // from the record's "id"
    json_t* record;        // a reference is held
    VirtualDevice* virtualDevice;
    Shelly2Plugin plugin;  // a copy of the model's entry with its instance
    uint8_t needsSave;     // the record must be written to its file
    uint64_t saveRetry;    // monotonic ms before which a failed write is not tried again
};
static_assert(std::is_trivially_copyable_v<Shelly2Device>);

// 0; -1 allocation; -2 failed.
[[nodiscard]] int Shelly2Device_InitializePtr(Shelly2Server* server, json_t* record, Shelly2Device** out);
// 0; -1 no "id"; -2 "id" not a uuid; -3 record not taken; -4 virtual device not created;
// -5 plug-in not set up.
int Shelly2Device_Initialize(Shelly2Device* device, Shelly2Server* server, json_t* record);
// With a record: takes a reference to it. Without: loads "<devices folder>/<uuid>.json". 0; -1.
int Shelly2Device_ReadData(Shelly2Device* device, json_t* record);
// 0; -1 no "type"; -2 the plug-in's init failed; -3 a model code not in the table.
int Shelly2Device_SetupPlugin(Shelly2Device* device);
// 1 when the value is a UUID equal to the device's or a STRING equal to its "name"; else 0.
int Shelly2Device_MatchComValue(const Shelly2Device* device, const ComValue* value);
// Only when marked: writes the record. 0; -1 no path; -2 the write failed.
int Shelly2Device_WriteData(Shelly2Device* device);
// "<devices folder>/<uuid text>.json" into out: 0, or -1 when it does not fit.
int Shelly2Device_GetPath(const Shelly2Device* device, char* out, size_t size);
void Shelly2Device_Work(Shelly2Device* device, uint64_t now);
// Removes the device file. 0; -1.
int Shelly2Device_Delete(Shelly2Device* device);
void Shelly2Device_Dispose(Shelly2Device* device);
void Shelly2Device_DisposePtr(Shelly2Device** device);

// The record's "ip" when it is a host name or IPv4 address with an optional ":port", else null.
const char* Shelly2Device_GetAddress(const Shelly2Device* device);
// 1 when the text is such an address.
int Shelly2Device_IsValidAddress(const char* text);
