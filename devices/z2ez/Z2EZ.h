#pragma once
// Z2EZ: a data point the controller shares with the network. A typed ComValue under a uuid id,
// a JSON metadata record in a file of its own, a change log of remote writes, optional logging
// into a DovivoVE store and connections (bindings) to points elsewhere (Z2EZ_Connections).
// Points live in their owners' storage (the logic programs' page input and output blocks, the
// spot-price service) and register with the one Z2EZDevice, whose task works them every pass.
//
// Each point reports its value on the relay network's core channel ("Update", to every device,
// {"name": "<device name>@<path>", "unit", "value": the plain value text}), paced by the device's
// high-speed mode; without the channel the report waits.
//
// Files, in the device folder ("Z2EZ"), named only by the canonical text of the point's uuid in
// the value's text form, "UUID(<uuid>)":
//   "<folder>/UUID(<uuid>).json"        the metadata, one TAB per nesting level, replaced atomically
//   "<folder>/write/UUID(<uuid>).log"   one line per accepted remote write:
//                                       "<wall s>,<old>,<new>,<writer uuid>,<duration ms>\r\n"
//   "cdb/<uuid>.cdb"                    the logging store (devices/dovivo/DovivoVE.h)
// A metadata file that does not parse is moved aside to "<file>.bad" and the point starts from
// the default record.
//
// Event bits: 2 value changed, 16 metadata changed, 32 written remotely (a remote write raises
// 34); 4 is the refresh code messages carry when nothing else is pending.
#include <cstdint>
#include <type_traits>

#include "core/types/ComValue.h"

struct json_t;
struct DovivoVE;
struct Z2EZ;
struct Z2EZ_Connections;
struct Z2EZDevice;

enum Z2EZ_Direction : int {
    Z2EZ_Direction_Output = 0,  // produced here, sent along the connections
    Z2EZ_Direction_Input = 1,   // received from the network (any value other than 0 counts)
};

enum Z2EZ_Event : uint8_t {
    Z2EZ_Event_ValueChanged = 2,
    Z2EZ_Event_Refresh = 4,
    Z2EZ_Event_MetadataChanged = 16,
    Z2EZ_Event_WrittenRemotely = 32,
};

// Scope: 4 or more makes a point visible to the network (searches, events, writes, the remote
// lists); 3 or more lists its bindings.
inline constexpr unsigned Z2EZ_ScopeVisible = 4;
inline constexpr unsigned Z2EZ_ScopeBindings = 3;

// Save and report pacing, ms.
inline constexpr uint64_t Z2EZ_SaveAlwaysMS = 604800000;  // 7 days
inline constexpr uint64_t Z2EZ_SaveValueMS = 600000;      // a changed value
inline constexpr uint64_t Z2EZ_SaveMetadataMS = 1000;     // changed metadata or a remote write

// "Update" reports of the value on the relay network's core channel: a changed value after the
// first gap, an unchanged one after the second (high-speed mode: the shorter pair).
inline constexpr uint64_t Z2EZ_ReportChangedMS = 240000;
inline constexpr uint64_t Z2EZ_ReportIdleMS = 600000;
inline constexpr uint64_t Z2EZ_ReportChangedFastMS = 1000;
inline constexpr uint64_t Z2EZ_ReportIdleFastMS = 10000;
inline constexpr uint32_t Z2EZ_ReportTimeoutS = 5;

// (user data, point, the event bits just raised).
typedef void (*Z2EZ_EventCallback)(void* user, Z2EZ* point, uint8_t events);

struct Z2EZ {
    uint8_t m_InUse;     // 1 while registered with the device
    // Every initialised point, registered or not, so that a device started again registers
    // the points whose owners still have them.
    Z2EZ* m_NextLive;
    Z2EZ* m_PrevLive;
    uint8_t m_Writable;  // remote writes allowed (see also Z2EZ_GetWritable)
    ComValue m_ID;       // UUID
    int m_Direction;     // Z2EZ_Direction
    unsigned int m_Scope;
    json_t* m_Data;           // the metadata (owned)
    uint8_t m_PendingEvents;  // cleared by a successful save
    uint8_t m_Events;         // read and cleared by Z2EZ_GetEvents
    void* m_EventUser;
    Z2EZ_EventCallback m_EventCallback;  // null: none
    ComValue m_Value;                    // its type is the point's value type
    uint64_t m_LastSave;                 // monotonic ms of the last successful save; 0 = not yet
    uint64_t m_LastReport;               // monotonic ms of the last "Update" report; 0 = never
    ComValue m_LastReportedValue;
    Z2EZ_Connections* m_Connections;  // owned
    DovivoVE* m_Store;                // the logging store (owned) or null
    uint64_t m_NextLogTime;           // monotonic ms
    ComValue m_TimerValue;            // put back when a timed remote write ends
    uint64_t m_TimerTime;             // wall-clock ms at which it is put back; 0 = no timer
};
static_assert(std::is_trivially_copyable_v<Z2EZ>);

// Registers the point with g_Z2EZDevice. 0; -1 the connection list was not created; -2 the id is
// not a UUID (its files are named by it); -3 the metadata could not be made; -4 registration
// refused (no device, or its table is full: "Z2EZDevice_Add: %i\r\n"). On failure everything made
// is released. The initial metadata stays the caller's; its "path", "description", "unit" and
// "writable" are taken.
int Z2EZ_Initialize(Z2EZ* point, const ComValue* id, int direction, uint8_t valueType, unsigned int scope,
                    json_t* initialMetadata);
// 0; -1 no memory; -2 Z2EZ_Initialize failed ("Z2EZ_Initialize: %i\r\n", the record is freed).
[[nodiscard]] int Z2EZ_InitializePtr(const ComValue* id, int direction, uint8_t valueType, unsigned int scope,
                                     json_t* initialMetadata, Z2EZ** out);
// Leaves the device, releases the metadata, the connections and the logging store (its file
// stays). Safe twice.
void Z2EZ_Dispose(Z2EZ* point);
// Registers with `device` every initialised point that is not registered (after the device was
// disposed and made again). Answers how many were registered.
int Z2EZ_RegisterAll(Z2EZDevice* device);
void Z2EZ_DisposePtr(Z2EZ** point);

// 1 equal to the current value; -2 a FLOAT or DOUBLE that is no finite number (refused: it would
// be stored); else the value (type included) is taken and event 2 raised: 0.
int Z2EZ_SetValue(Z2EZ* point, const ComValue* value);
// The same without an event.
int Z2EZ_SetValueNoEvent(Z2EZ* point, const ComValue* value);
// A remote write by the writer (16 uuid bytes), timed when durationMS is not 0. 0; 1 equal;
// -1 not writable; -2 no finite number; -3 the change log was not written ("Z2EZ_WriteChangeLog: %i").
int Z2EZ_WriteValue(Z2EZ* point, const ComValue* value, const uint8_t* writer, uint64_t durationMS);
// A change raises event 16.
void Z2EZ_SetWritable(Z2EZ* point, uint8_t flag);
// 1 when writable is set and every connection allows writes, else 0.
int Z2EZ_GetWritable(Z2EZ* point);

const char* Z2EZ_GetData_String(Z2EZ* point, const char* key, const char* def);
int Z2EZ_GetData_Boolean(Z2EZ* point, const char* key, int def);
int64_t Z2EZ_GetData_Integer(Z2EZ* point, const char* key, int64_t def);
// 1 the key already holds an equal value of that type; else set, and unless the key is "value"
// event 16 raised: 0 (-1 the value could not be stored).
int Z2EZ_SetData_String(Z2EZ* point, const char* key, const char* value);
int Z2EZ_SetData_Boolean(Z2EZ* point, const char* key, int value);
int Z2EZ_SetData_Integer(Z2EZ* point, const char* key, int64_t value);

// Pending and accumulated bits |= bits, the same for the connection list and every connection;
// then the event callback.
void Z2EZ_SetEvent(Z2EZ* point, uint8_t bits);
// The accumulated bits, which are cleared.
uint8_t Z2EZ_GetEvents(Z2EZ* point);
// 1 when the metadata has no "value" text or it differs from the current value's text.
int Z2EZ_HasChanged(Z2EZ* point);

// Events another point sent to this one. -1 an output point ("m_Direction =
// Z2EZ_Direction_Output\r\n"); else Z2EZ_Connections_RemoteEvents's result.
int Z2EZ_RemoteEvents(Z2EZ* point, const ComValue* sourceID, uint8_t events, int mode, const ComValue* sourceValue,
                      uint64_t now);
// Replaces the stored connections from a remote request.
int Z2EZ_SetBindings(Z2EZ* point, json_t* list);
void Z2EZ_ClearDynamicConnections(Z2EZ* point);
// The connection list's broadcast step (Z2EZ_Connections_Transmit).
int Z2EZ_Transmit(Z2EZ* point, int allowed, uint64_t now);

// "<folder>/write/UUID(<uuid>).log" in a static buffer shared by these path helpers (valid until
// the next call); null without a device or for a path of 1024 bytes or more.
const char* Z2EZ_GetChangeLogPath(Z2EZ* point);
// "<folder>/UUID(<uuid>).json", the same buffer.
const char* Z2EZ_GetFilePath(Z2EZ* point);

// Reads the metadata file, or takes the default record. 0 read; 1 default.
int Z2EZ_Load(Z2EZ* point);
// Applies the initial metadata (or null) and the stored value, timer and connections; saves when
// something needed it. 0.
int Z2EZ_Read(Z2EZ* point, json_t* initialMetadata);
// Writes the metadata file. 0; -1 no path; -2 the write failed.
int Z2EZ_Save(Z2EZ* point);
// Opens, creates or closes the logging store as "log_enabled" and "log_interval" say. 0.
int Z2EZ_Setup(Z2EZ* point);
// The device's pass over the point: timer, saving, logging, the "Update" report, connections.
void Z2EZ_Work(Z2EZ* point, uint64_t wallNow, uint64_t monotonicNow);
// Stores the value into the logging store's slot of that time (forced). 0; -1 no store; -2 the
// store refused it, or it is no finite number.
int Z2EZ_SetValueByTime(Z2EZ* point, const ComValue* value, uint64_t wallMS);
