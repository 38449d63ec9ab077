#pragma once
// RuzazOdu: the controller's own serial device network. Small devices on one serial line
// (setting "ruzazodu_serial", 9600 baud, 8N1) speak rOzo with the controller: link frames,
// network header, a transport of its own outside the message bus, one rOzo device with the
// controller's device ID and network ID, and on it the service session (type
// RuzazOdu_SessionType, no session ID or instance) that takes "Bind".
//
// "Bind" (device -> controller, request, service session):
//   body    u8 version | ComValue function | ComValue channel
//   answer  u8 1 | i8 code (0 bound now, 1 already bound) | ComValue the controller's network ID
// A device is known by its address (the message's source). A new one gets a RuzazOduDevice
// (RuzazOduDevice.h) with its file "<folder>/<uuid>.json", the uuid being the one derived from
// the address text (the id of its virtual device too), so that no byte of a device's address
// ever reaches a path. At most RuzazOdu_MaxDevices devices are bound.
//
// The line is private: the devices on it cannot sign, so what they send is taken as theirs,
// bounded as it is read. Nothing on the line reaches the central-server path, and no request
// from there reaches these sessions.
//
// Start reads every "*.json" file of the folder and its subfolders as a device.
#include <cstdint>
#include <type_traits>

#include "core/types/ComValue.h"
#include "core/util/LinkedList.h"
#include "core/util/wString.h"
#include "devices/serial/Serial.h"
#include "network/rozo/wComLink.h"
#include "network/rozo/wComNetwork.h"
#include "network/rozo/wComTransport.h"

struct ComMessage;
struct RuzazOduDevice;
struct RuzazOduDevice_Settings;
struct RuzazOduPeripheral;
struct StateMachineWorker;
struct wComDevice;
struct wComSession;

inline constexpr char RuzazOdu_SessionType[] = "4dadc5de-c799-4c85-bbbc-f03003ed7241";
inline constexpr char RuzazOdu_Folder[] = "RuzazOdu";
inline constexpr uint32_t RuzazOdu_Baud = 9600;
inline constexpr uint64_t RuzazOdu_AnswerTimeoutMS = 1000;
inline constexpr uint32_t RuzazOdu_MaxDevices = 128;
// Subfolders deeper than this are not searched for device files.
inline constexpr int RuzazOdu_MaxFolderDepth = 8;

struct RuzazOdu {
    wString m_Folder;  // "RuzazOdu"
    Serial m_Serial;
    wComLink m_Link;
    wComNetwork m_Network;
    wComTransport m_Transport;
    wComDevice* m_Device;    // on the transport: the controller's device ID and network ID
    wComSession* m_Session;  // the service session
    StateMachineWorker* m_Task;
    LinkedList m_Devices;  // RuzazOduDevice*, owned
};
static_assert(std::is_trivially_copyable_v<RuzazOdu>);

// -1 no memory; -2 initialisation failed (nothing stays made); else 0 and the network.
[[nodiscard]] int RuzazOdu_InitializePtr(const char* folder, const char* path, RuzazOdu** out);
// 0; -1 the folder cannot be created; -2 the task cannot be created; -3 the stack cannot be made
// (no memory). On failure nothing stays made.
int RuzazOdu_Initialize(RuzazOdu* net, const char* folder, const char* path);
// The priority task: the link, the transport, then every device.
void RuzazOdu_Work(StateMachineWorker* task, uint64_t now);
// A device for every "*.json" file in the folder and its subfolders (in name order). The number
// of devices made; -1 the folder cannot be read.
int RuzazOdu_Load(RuzazOdu* net, const char* folder);
// A new device on the network (listed), or NULL.
RuzazOduDevice* RuzazOdu_CreateDevice(RuzazOdu* net, const char* path, const RuzazOduDevice_Settings* settings);
// The device whose session's remote is the address, or NULL.
RuzazOduDevice* RuzazOdu_GetDevice(RuzazOdu* net, const ComValue* address);
// The peripheral of that uuid text, found through the MAC address in its ComID, or NULL.
RuzazOduPeripheral* RuzazOdu_GetPeripheral(RuzazOdu* net, const char* uuidText);
// The service session's handler: "Bind" (1 handled), anything else 0.
int RuzazOdu_MessageReceived(void* net, ComMessage* message, uint64_t now);
// Nothing is sent through the session's rotation: 0.
int RuzazOdu_NextMessage(void* net, ComMessage* message, uint64_t now);
// Prints "RuzazOdu_Dispose(%p): %i\r\n" with the device count and ends everything in the reverse
// order of its making. Safe twice.
void RuzazOdu_Dispose(RuzazOdu* net);
void RuzazOdu_DisposePtr(RuzazOdu** net);

// The link's stream operations over the serial line.
int RuzazOdu_SerialConnect(void* serial, uint64_t now);
int RuzazOdu_SerialRead(void* serial, uint8_t* buffer, uint32_t max);
int RuzazOdu_SerialWrite(void* serial, const uint8_t* bytes, uint32_t length);
int RuzazOdu_SerialDisconnect(void* serial);
