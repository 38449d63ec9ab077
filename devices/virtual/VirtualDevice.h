#pragma once
// VirtualDevice: one device of the virtual model, owned by the manager's device list, with its
// record (the JSON object its creator gave: "id", "type", "model", "name" and whatever else the
// creator keeps there) and its points.
//
// The device file "<folder>/<uuid text>.json" holds the record with "connections", the wires of
// its points as "<point name>><address>" texts; only "connections" is read back, the rest of the
// record comes from the creator each time. A point picks up its stored wires when it is created,
// so a device created again with the same "id" gets its wires back.
//
// Saving: a change of the wires marks the device dirty and the next work pass writes the file. A
// write that fails is tried again after a pause that doubles with every failure in a row (from
// VirtualDevice_SaveRetryMinMS up to VirtualDevice_SaveRetryMaxMS) and is reported once per run
// of failures, so a full or read-only disk neither floods the console nor loses the change.
#include <jansson.h>

#include <cstdint>
#include <type_traits>

#include "core/types/ComValue.h"
#include "core/types/uuid.h"
#include "core/util/LinkedList.h"

struct VirtualManager;
struct VirtualPoint;

inline constexpr uint64_t VirtualDevice_SaveRetryMinMS = 1000;
inline constexpr uint64_t VirtualDevice_SaveRetryMaxMS = 60000;

struct VirtualDevice {
    VirtualManager* manager;  // the owning manager
    json_t* record;           // owned
    ::uuid uuid;              // parsed from the record's "id"; its text names the file
    uint8_t dirty;            // the stored connections must be written
    uint64_t saveTime;        // monotonic ms before which no save is tried (0 at creation)
    uint32_t saveFailures;    // failed saves in a row
    LinkedList points;        // VirtualPoint*, in creation order (owned)
};
static_assert(std::is_trivially_copyable_v<VirtualDevice>);

// Takes over the record's reference on success (on failure the record stays the caller's).
// 0; -3 "id" is not a uuid; -4 the device file was missing or unreadable and could not be
// written anew.
int VirtualDevice_Initialize(VirtualDevice* device, VirtualManager* manager, json_t* record);
// 0; -1 allocation; -2 initialisation failed.
[[nodiscard]] int VirtualDevice_InitializePtr(VirtualManager* manager, json_t* record, VirtualDevice** out);
// Disposes every point and releases the record. Safe to call twice.
void VirtualDevice_Dispose(VirtualDevice* device);
void VirtualDevice_DisposePtr(VirtualDevice** device);

// Parses the record's "id". 0; -1 no record; -2 "id" is not a uuid.
int VirtualDevice_ReadData(VirtualDevice* device);
// "<folder>/<uuid text>.json" into out (1024 bytes): 0, or -1 when it does not fit.
int VirtualDevice_GetPath(const VirtualDevice* device, char* out, size_t size);
// Reads the stored "connections" into the record. 0; -1 the file is missing or unreadable (a
// file that is not a JSON object is moved aside to "<path>.bad" first, so a save never
// destroys it).
int VirtualDevice_LoadFile(VirtualDevice* device);
// Rebuilds "connections" from the points and writes the record. 0 (dirty cleared); -1 no record;
// -2 the write failed.
int VirtualDevice_SaveFile(VirtualDevice* device);

// Creates a point from {"name", "direction", "type", "value"}, consuming the JSON's reference,
// appends it and applies the stored wires again. 0; -1 no "name"; -2 creation failed.
int VirtualDevice_CreatePoint(VirtualDevice* device, json_t* json, VirtualPoint** out);
// 0, or -1 for a null point; the caller's pointer is cleared.
int VirtualDevice_DestroyPoint(VirtualDevice* device, VirtualPoint** point);
// By name, or by a stored connection text (the part before its first ">"). 0 found; 1 not.
int VirtualDevice_GetPoint(VirtualDevice* device, const char* name, VirtualPoint** out);
// -1 no such point; else VirtualPoint_Connect's / VirtualPoint_Disconnect's result.
int VirtualDevice_ConnectPoint(VirtualDevice* device, const char* name, const char* address);
int VirtualDevice_DisconnectPoint(VirtualDevice* device, const char* name, const char* address);
// Applies the stored "connections": the number of wires newly made.
int VirtualDevice_ConnectPoints(VirtualDevice* device);

// The manager's push and pull through the device's manager.
int VirtualDevice_TransmitPoint(VirtualDevice* device, VirtualPoint* point, const char* address);
int VirtualDevice_ReceivePoint(VirtualDevice* device, const char* address, ComValue* out);

// {"id", "type" (default "device"), "model" (default ""), "name" (default "No name!"),
// "points": [...]}.
json_t* VirtualDevice_GetData(const VirtualDevice* device);

// Every point's work, then the save when the device is dirty and its save time has come.
void VirtualDevice_Work(VirtualDevice* device, uint64_t now);
