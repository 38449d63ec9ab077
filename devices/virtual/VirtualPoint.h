#pragma once
// VirtualPoint: one named value of a virtual device, wired to points of other devices by
// addresses ("<device uuid text>.<point name>", at most VirtualPoint_Connections of them).
//
// Values move along wires in the "VirtualManager" task: an output point whose value changed is
// pushed to its targets at most every VirtualPoint_PushIntervalMS; an input point with wires of
// its own pulls from them every VirtualPoint_PullIntervalMS and refuses pushes. What pushes and
// pulls deliver waits in `received` until the owner takes it over with VirtualPoint_GetValue; the
// owner writes with VirtualPoint_SetValue.
#include <jansson.h>

#include <cstdint>
#include <type_traits>

#include "core/types/ComValue.h"
#include "core/util/wString.h"

struct VirtualDevice;

inline constexpr int VirtualPoint_Connections = 16;
inline constexpr uint64_t VirtualPoint_PushIntervalMS = 500;
inline constexpr uint64_t VirtualPoint_PullIntervalMS = 1000;
inline constexpr int VirtualPoint_Input = 0;
inline constexpr int VirtualPoint_Output = 1;
inline constexpr char VirtualPoint_DefaultName[] = "No name!";

struct VirtualPoint {
    VirtualDevice* device;  // the owning device
    int direction;          // VirtualPoint_Input or VirtualPoint_Output
    wString name;
    char* connections[VirtualPoint_Connections];  // each null or a heap copy of a target address
    ComValue value;     // the current value; its type is the point's type
    ComValue received;  // the last value a push or a pull delivered
    uint8_t changed;    // set by VirtualPoint_SetValue until the next push
    uint8_t connected;  // at least one connection slot is used
    uint8_t timedPending;  // a timed value waits for its restore time
    uint64_t lastWork;     // monotonic ms of the last push or pull; 0 = not yet set
    ComValue savedValue;   // restored when the timed value ends
    uint64_t restoreTime;  // monotonic ms
};
static_assert(std::is_trivially_copyable_v<VirtualPoint>);

// From {"name", "direction", "type", "value"} (the JSON stays the caller's): a direction other
// than 1 gives an input, a type outside 0..17 gives NONE, a missing or unparsable "value" or one
// of another type gives the cleared value of the point's type. 0; -1 no memory for the name.
int VirtualPoint_Initialize(VirtualPoint* point, VirtualDevice* device, json_t* json);
// 0; -1 allocation; -2 initialisation failed.
[[nodiscard]] int VirtualPoint_InitializePtr(VirtualDevice* device, json_t* json, VirtualPoint** out);
// Releases the name and the connection texts. Safe to call twice.
void VirtualPoint_Dispose(VirtualPoint* point);
void VirtualPoint_DisposePtr(VirtualPoint** point);

// {"name", "direction", "type" (number), "value" (ComValue text), "connections": [addresses]}.
json_t* VirtualPoint_GetData(const VirtualPoint* point);

// 1 when a slot holds exactly that address (null: when any slot is used), else 0.
int VirtualPoint_IsConnected(const VirtualPoint* point, const char* address);
// 0 added (the device must be saved); 1 already connected; -1 all slots used, or no address or
// no memory for its copy.
int VirtualPoint_Connect(VirtualPoint* point, const char* address);
// 0 removed; 1 not connected.
int VirtualPoint_Disconnect(VirtualPoint* point, const char* address);

// 0 set (changed, any timed value ends); 1 equal to the current value; -1 another type, or a
// FLOAT or DOUBLE that is no finite number (it would be stored).
int VirtualPoint_SetValue(VirtualPoint* point, const ComValue* value);
// The value for durationMS, then the restore value. 0; 1 equal to the current value; -1 unless
// the three values have one type.
int VirtualPoint_SetTimedValue(VirtualPoint* point, const ComValue* value, const ComValue* restore,
                               uint64_t durationMS);
// A pushed value: 2 refused (an input wired by its own connections); 1 equal to the received
// value; -1 another type than the received value; 0 stored.
int VirtualPoint_ReceivedValue(VirtualPoint* point, const ComValue* value);
// Takes over what pushes and pulls delivered: 0 when the received value differed from the value
// (the value is now the received one), else 1. out (when given) receives the value.
int VirtualPoint_GetValue(VirtualPoint* point, ComValue* out);

// The point's share of a work pass: restores a timed value, pushes (outputs) or pulls (inputs).
void VirtualPoint_Work(VirtualPoint* point, uint64_t now);
