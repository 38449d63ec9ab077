#pragma once
// RuzazOduPeripheral: one value of a RuzazOdu device, named by a uuid whose text is also its
// ComID text (the ComID's flags say whether the value is writable, and its six device-ID bytes
// are the MAC address of the device that has it).
//
// Both sides hold a pair of values: their own ("local") and the last one heard from the other
// side ("remote"). Each "Peripheral" message carries the sender's pair, so that a receiver learns
// the sender's value and whether the sender has got its own. While the pair differs (or either
// is still NONE) the peripheral is "changed" and is sent again every second; once both sides
// agree it is sent once a minute.
//
// "Peripheral" body (type 5, device session, big-endian):
//   u8 1 | 16-byte uuid | u8 1 | u8 1 | ComValue sender's local | ComValue sender's remote
//
// The peripheral's virtual point (one per device, named "Output"): an input point for a writable
// peripheral, whose BOOL value becomes the local value; an output point otherwise. Values heard
// from the device are never written to the point.
#include <cstdint>
#include <type_traits>

#include "core/types/ComID.h"
#include "core/types/ComValue.h"
#include "core/types/uuid.h"

struct ComMessage;
struct RuzazOduDevice;
struct VirtualPoint;

inline constexpr uint8_t RuzazOduPeripheral_Version = 1;
inline constexpr uint64_t RuzazOduPeripheral_MinResendMS = 1000;
inline constexpr uint64_t RuzazOduPeripheral_MaxSilenceMS = 60000;
inline constexpr char RuzazOduPeripheral_PointName[] = "Output";

struct RuzazOduPeripheral {
    uuid m_ID;                 // its text is the peripheral's name everywhere
    ComID m_ComID;             // parsed from the same text; cleared when the text is no valid ComID
    RuzazOduDevice* m_Device;  // the device it is registered with, or NULL
    VirtualPoint* m_Point;     // owned by the device's virtual device, or NULL
    ComValue m_Local;          // this side's value
    ComValue m_Remote;         // the value last heard from the device
    uint64_t m_MinResendMS;    // a changed value is sent again after this long
    uint64_t m_MaxSilenceMS;   // an unchanged value is sent again after this long
    uint64_t m_LastSend;       // monotonic ms; 0 = never
    uint8_t m_Changed;         // 1 at creation
};
static_assert(std::is_trivially_copyable_v<RuzazOduPeripheral>);

// Prints "RuzazOduPeripheral_Initialize: %s\r\n". 0; -1 the text is not exactly one uuid.
int RuzazOduPeripheral_Initialize(RuzazOduPeripheral* p, const char* uuidText);
// -1 no memory; -2 initialisation failed; else 0 and the peripheral.
[[nodiscard]] int RuzazOduPeripheral_InitializePtr(const char* uuidText, RuzazOduPeripheral** out);
// The ComID of a peripheral's uuid text: 0; -1 the text is not exactly one uuid; -2 not a valid ComID.
int RuzazOduPeripheral_ParseUUID(const char* uuidText, ComID* out);

// Links the peripheral to its device and gives it the device's point when the device has a
// virtual device, the peripheral no point yet and no other peripheral holds the point.
void RuzazOduPeripheral_SetDevice(RuzazOduPeripheral* p, RuzazOduDevice* device);
// 1 when the value equals the held one; else it is stored (printed), the device is asked to
// save (rate-limited) and 0 answered.
int RuzazOduPeripheral_SetLocalValue(RuzazOduPeripheral* p, const ComValue* value);
int RuzazOduPeripheral_SetRemoteValue(RuzazOduPeripheral* p, const ComValue* value);

// The rest of a "Peripheral" message after its uuid (read position there): 1 taken; 0 not of
// its form (nothing changed).
int RuzazOduPeripheral_MessageReceived(RuzazOduPeripheral* p, ComMessage* message, uint64_t now);
// The body of a "Peripheral" message with this side's pair: 0, or -1 when it does not fit.
int RuzazOduPeripheral_BuildMessage(const RuzazOduPeripheral* p, ComMessage* message);
// Marks the peripheral changed while the pair differs and takes a writable point's value.
void RuzazOduPeripheral_Work(RuzazOduPeripheral* p, uint64_t now);
// Nothing to release: the point belongs to the virtual device.
void RuzazOduPeripheral_Dispose(RuzazOduPeripheral* p);
void RuzazOduPeripheral_DisposePtr(RuzazOduPeripheral** p);
