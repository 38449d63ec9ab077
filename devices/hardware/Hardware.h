#pragma once
// Hardware: the controller's model of the attached I/O board. It holds the board's hardware
// settings record, the list of peripherals, and the rOzo layers of the board link above the link
// layer (network layer, transport, one device with one session), and keeps its records in the
// board store (HWFS: "device" and "/PIO/<index>.pio").
//
// Both sides store every record and agree on it by save time: the newer record wins, equal ones
// are left alone. The master (the controller) asks with "Device" until the settings record is
// agreed, then with "Peripheral" for each peripheral, one at a time. Values travel as messages
// without a method: u16 index, then the value in its ComValue wire form. The controller sends each
// peripheral's set value in rotation, one peripheral examined per send opportunity, each again
// 10000 ms after its last sending; a value set with Peripheral_SetValue is due at once.
//
// Hardware settings record, 32 bytes: u8 version 4 | u64 save time | u16 peripheral count |
// u32 firmware target | 17 bytes firmware release, NUL-padded.
//
// Requests (type 8, on the board session) and their answers (i8 code, then the answering side's
// record for codes 2 and 3):
//   "Device"      body: the settings record
//   "Peripheral"  body: u16 index, then the PIO record with its per-type data
//   "Firmware"    from the board: only printed
//   codes: 0 the sender's record was newer and is stored, 1 no change, 2 the answering side's
//   record is newer, 3 ("Device" to a slave) the counts differ, -1 storing failed, -2 unreadable.
//
// The board's count is capped at what the store can hold (Hardware_MaxPeripherals). The clock
// peripheral (type 10, or the name "INT/RTC") is sent once when its value is set and never
// repeated nor echoed: a clock value is right only at the moment it is sent.
#include <cstdint>
#include <type_traits>

#include "core/util/LinkedList.h"
#include "devices/hardware/HWFS.h"
#include "devices/hardware/Peripheral.h"
#include "devices/hardware/ZevediziVavevuduraClient.h"
#include "network/rozo/wComNetwork.h"
#include "network/rozo/wComTransport.h"

struct ComMessage;
struct wComLink;
struct wComDevice;
struct wComSession;

inline constexpr int Hardware_Role_Master = 1;
inline constexpr int Hardware_Role_Slave = 0;
inline constexpr uint8_t Hardware_SettingsVersion = 4;
inline constexpr uint32_t Hardware_SettingsSize = 32;
inline constexpr uint32_t Hardware_ReleaseSize = 17;
inline constexpr uint64_t Hardware_DeviceSyncRetryMS = 6000;
inline constexpr uint64_t Hardware_DeviceSyncTimeoutMS = 5000;
inline constexpr uint64_t Hardware_DeviceSyncStartMS = 1000;
// Every peripheral has a file of its own: the store's table holds the root, "device", "/PIO"
// and one entry per peripheral.
inline constexpr uint16_t Hardware_MaxPeripherals = HWFS_StoredEntries - 3;
// The message type of value messages (no reply).
inline constexpr uint32_t Hardware_ValueMessageType = 5;

inline constexpr char Hardware_DeviceFile[] = "device";
inline constexpr char Hardware_PIOFolder[] = "/PIO";

struct Hardware_Settings {
    uint64_t m_SaveTime;
    uint16_t m_PeripheralCount;
    uint32_t m_FirmwareTarget;
    char m_FirmwareRelease[Hardware_ReleaseSize + 1];  // 17 bytes as stored, and a NUL of our own
};
static_assert(std::is_trivially_copyable_v<Hardware_Settings>);

struct Hardware {
    int m_Role;  // 1 master, else slave
    HWFS* m_HWFS;
    Hardware_Settings m_Settings;
    uint32_t m_DeviceSyncTimerState;  // 0 not started, 1 running
    uint8_t m_Synced;                 // the settings record is agreed
    uint64_t m_DeviceSyncDeadline;    // monotonic ms
    uint8_t m_UUID[16];               // reported by "Discover"; nothing fills it, so it stays zero
    wComLink* m_Link;                 // owned by the link's owner
    wComNetwork m_Network;
    wComTransport m_Transport;
    wComDevice* m_Device;    // created on (and freed by) the transport
    wComSession* m_Session;  // the board session
    Peripheral* m_SyncPeripheral;  // whose synchronisation is in flight
    LinkedList m_Peripherals;      // Peripheral*, not owned by the list
    LinkedListNode* m_Cursor;      // the value rotation: the node examined last, or NULL
    ZevediziVavevudura_HWInfo m_HWInfo;        // the board's identity from its boot loader heartbeats
    ZevediziVavevuduraClient* m_Firmware;      // the firmware updater, or NULL
};

extern Hardware* g_Hardware;

// 1 g_Hardware exists; 0 created; -1 (printed "Hardware_InitializePtr: %i") failed.
int Hardware_InitializeGlobal(int role, wComLink* link, HWFS* hwfs);
// -1 no memory; -2 (printed "Hardware: Hardware_Initialize: %i") initialisation failed; 0.
[[nodiscard]] int Hardware_InitializePtr(int role, wComLink* link, HWFS* hwfs, Hardware** out);
// 0; -1 a missing settings record could not be written; -2 the layers could not be built.
// On failure nothing stays built.
int Hardware_Initialize(Hardware* hw, int role, wComLink* link, HWFS* hwfs);

Peripheral* Hardware_GetPeripheral(Hardware* hw, uint16_t index);
// 1 a peripheral of that index is registered already; else the list's add result.
int Hardware_RegisterPeripheral(Hardware* hw, Peripheral* p);
// 0 removed; 1 not in the list. The rotation, the synchronisation in flight and the request's
// callbacks let go of it.
int Hardware_UnregisterPeripheral(Hardware* hw, Peripheral* p);
// The first in list order whose type, channel and direction match, or NULL.
Peripheral* Hardware_SearchPeripheral(Hardware* hw, uint8_t type, uint8_t channel, uint8_t direction);
Peripheral* Hardware_SearchPeripheralByName(Hardware* hw, const char* name);

// The settings record. Reader: 0; -1 no version byte; -2 another version; -3 to -6 save time,
// count, target, release cut short. Both print the record.
int Hardware_ReadBuffer(Hardware_Settings* settings, Buffer* in);
int Hardware_WriteBuffer(const Hardware_Settings* settings, Buffer* out);
// Writes "device" (stamp 1: with a new save time first). 0; -1 the record cannot be built;
// -2 cannot open; -3 the write failed.
int Hardware_Save(Hardware* hw, const char* caller, int stamp);
// Reads "device". 0; -1 cannot open; -2 short; -3 bad record.
int Hardware_Load(Hardware* hw);
// Brings the peripheral list and the record's count together. 0; -1; -2.
int Hardware_ConfigurePeripherals(Hardware* hw);

// The layers' callbacks (user data: the model).
int Hardware_NextMessage(void* hw, ComMessage* message, uint64_t now);
int Hardware_MessageReceived(void* hw, ComMessage* message, uint64_t now);
int Hardware_Sync_Device_Callback(void* hw, int event, ComMessage* message, ComMessage* answer, uint64_t now);
void Hardware_Work(Hardware* hw, uint64_t now);

// 1 for the board's clock peripheral.
int Hardware_IsClock(const Peripheral* p);

// Closes the session and the layers and empties the list: held peripherals are detached, the
// others freed. The link is left to its owner with its callbacks cleared.
void Hardware_Dispose(Hardware* hw);
void Hardware_DisposePtr(Hardware** hw);
void Hardware_DisposeGlobal();
