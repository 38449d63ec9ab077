#pragma once
// RuzazOduDevice: one device bound to the controller on the RuzazOdu line, with its file, its
// session (the device session type, the device's function as session ID, its channel as session
// instance, its address as remote), its virtual device and its peripherals.
//
// Device file (TAB-indented JSON, replaced atomically):
//   "version" 1; "function", "channel" (ComValue texts) and "power" (0..2) for a master device;
//   "network" (ComValue text) for a slave; "remote" (ComValue text, the device's address);
//   "peripherals": [{"id": uuid text, "local": ComValue text, "remote": ComValue text}, ...]
// A file that cannot be used (not JSON, a value that does not parse, no address, no
// "peripherals") is kept as "<file>.bad" and reported; it is never written over.
//
// Saving is rate-limited to once a minute (wall clock): a change inside the minute marks the
// save pending and the device's work step writes it when the minute is up. A new peripheral
// has its file written at once. A failed write is tried again a minute later.
//
// Device messages (device session):
//   "Heartbeat" (device -> controller, any type): a request is answered u8 1.
//   "Peripheral" (both ways, type 5): see RuzazOduPeripheral.h. A peripheral the controller does
//   not know yet is created (at most RuzazOduDevice_MaxPeripherals per device).
//   "Heartbeat" (controller -> master device, type 5, u8 1): every 10 s from a slave with
//   constant power once its network is known.
#include <jansson.h>

#include <cstdint>
#include <type_traits>

#include "core/types/ComValue.h"
#include "core/util/LinkedList.h"
#include "core/util/wString.h"

struct ComMessage;
struct RuzazOdu;
struct RuzazOduPeripheral;
struct VirtualDevice;
struct wComSession;

inline constexpr char RuzazOduDevice_SessionType[] = "be998d87-ef5d-47d9-a71a-c85b1ea96bd8";
inline constexpr uint64_t RuzazOduDevice_SaveIntervalMS = 60000;
inline constexpr uint64_t RuzazOduDevice_HeartbeatMS = 10000;
inline constexpr uint64_t RuzazOduDevice_MessageTimeoutMS = 1000;
inline constexpr uint64_t RuzazOduDevice_BindTimeoutMS = 5000;
inline constexpr int RuzazOduDevice_BindRetries = 5;
inline constexpr uint8_t RuzazOduDevice_Version = 1;
// The most peripherals one device may bring: a device that keeps naming new ones cannot make
// the controller's memory or its file grow without end.
inline constexpr uint32_t RuzazOduDevice_MaxPeripherals = 64;

enum RuzazOduDevice_Type : uint32_t {
    RuzazOduDevice_Type_Unknown = 0,
    RuzazOduDevice_Type_Master = 1,
    RuzazOduDevice_Type_Slave = 2,
};
enum RuzazOduDevice_Power : uint32_t {
    RuzazOduDevice_Power_Unknown = 0,
    RuzazOduDevice_Power_Constant = 1,
    RuzazOduDevice_Power_Battery = 2,
};

// What a device is created from.
struct RuzazOduDevice_Settings {
    uint32_t type;  // a RuzazOduDevice_Type; above 2 reads as 0
    ComValue network;
    ComValue function;
    ComValue channel;
    ComValue remote;  // the device's address
    uint32_t power;   // a RuzazOduDevice_Power; 3 or more reads as 0
};
static_assert(std::is_trivially_copyable_v<RuzazOduDevice_Settings>);

struct RuzazOduDevice {
    RuzazOdu* m_Owner;
    wComSession* m_ServiceSession;  // the network's service session (not owned)
    wString m_Path;                 // the device file
    RuzazOduDevice_Settings m_Settings;
    wComSession* m_Session;          // the device session, spawned from the service session
    VirtualDevice* m_VirtualDevice;  // owned by the virtual model
    uint8_t m_VirtualOwned;          // this device created it (and gives it back at disposal)
    LinkedList m_Peripherals;        // RuzazOduPeripheral*, owned
    uint8_t m_Binding;               // a "Bind" of this device is under way
    uint8_t m_SavePending;
    uint8_t m_SaveAtOnce;      // a new peripheral: the next work step writes the file
    uint64_t m_LastSave;       // wall ms; 0 = never
    uint64_t m_NextHeartbeat;  // monotonic ms
    uint64_t m_LastHeartbeat;  // monotonic ms of the device's last "Heartbeat"; 0 = none
};
static_assert(std::is_trivially_copyable_v<RuzazOduDevice>);

const char* RuzazOduDevice_Type_String(uint32_t type);    // "Unknown", "Master", "Slave"
const char* RuzazOduDevice_Power_String(uint32_t power);  // "Unknown", "Constant", "Battery"
void RuzazOduDevice_ClearSettings(RuzazOduDevice_Settings* settings);

// 0; -1 no settings; -2 the file can be neither loaded nor written (a device without an address
// is never written); -3 the loaded file has no "peripherals" (kept as .bad); -4 the device
// session cannot be spawned (or no memory). On failure nothing stays made.
int RuzazOduDevice_Initialize(RuzazOduDevice* device, wComSession* serviceSession, const char* path,
                              const RuzazOduDevice_Settings* settings);
// -1 no memory; -2 initialisation failed; else 0 and the device.
[[nodiscard]] int RuzazOduDevice_InitializePtr(wComSession* serviceSession, const char* path,
                                               const RuzazOduDevice_Settings* settings, RuzazOduDevice** out);

// Reads the file into the settings (only when all of it reads) and hands the document out (the
// caller releases it). 0; -1 no file or not a JSON object; -2 "network", -3 "function",
// -4 "channel", -5 "remote" missing or unparsable.
int RuzazOduDevice_Load(RuzazOduDevice* device, json_t** out);
// Prints "RuzazOduDevice_Save: <path> > " and the outcome. 0 written; 1 not yet (the save is
// pending); -2 the write failed (pending, tried again a minute later).
int RuzazOduDevice_Save(RuzazOduDevice* device, int force);
// The "peripherals" of a loaded document: 0; -1 no "peripherals" array.
int RuzazOduDevice_LoadPeripherals(RuzazOduDevice* device, json_t* document);

// One step (the network's task): a pending save, a slave's heartbeat, the peripherals and at
// most one "Peripheral" message.
void RuzazOduDevice_Work(RuzazOduDevice* device, uint64_t now);
// The device session's handler: "Heartbeat" and "Peripheral" (1 handled), anything else 0.
int RuzazOduDevice_MessageReceived(void* device, ComMessage* message, uint64_t now);
// Nothing is sent through the session's rotation: 0.
int RuzazOduDevice_NextMessage(void* device, ComMessage* message, uint64_t now);

// Binds a slave to its master: -1 a master device; 1 a bind is under way; -2 it cannot be sent; 0.
int RuzazOduDevice_Bind(RuzazOduDevice* device);
int RuzazOduDevice_BindCallback(void* device, int event, ComMessage* request, ComMessage* answer, uint64_t now);
// 1 for the answer event, else 0.
int RuzazOduDevice_HeartCallback(void* device, int event, ComMessage* request, ComMessage* answer, uint64_t now);
// Every peripheral is sent again as soon as possible.
void RuzazOduDevice_ResetPeripherals(RuzazOduDevice* device);

RuzazOduPeripheral* RuzazOduDevice_GetPeripheral(RuzazOduDevice* device, const char* uuidText);
// 1 when a peripheral with its uuid is registered already (the caller keeps it); -1 the device
// holds the most it may; -2 the list refused it; else it is linked to the device, appended, and
// the device owns it: 0.
int RuzazOduDevice_RegisterPeripheral(RuzazOduDevice* device, RuzazOduPeripheral* p);
// 0 removed (the caller owns it again, without its point); 1 not registered here.
int RuzazOduDevice_UnregisterPeripheral(RuzazOduDevice* device, RuzazOduPeripheral* p);
// The "----------------New RuzazOduDevice Loaded----------------" block.
void RuzazOduDevice_Print(const RuzazOduDevice* device);
// Prints "RuzazOduDevice_Dispose(%p)\r\n"; writes a pending save, ends the session, the
// peripherals and the virtual device it created. Safe twice.
void RuzazOduDevice_Dispose(RuzazOduDevice* device);
void RuzazOduDevice_DisposePtr(RuzazOduDevice** device);
