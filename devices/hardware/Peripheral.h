#pragma once
// Peripheral: one numbered I/O point of the attached board, as the controller keeps it: its PIO
// record (type, channel, direction, name, save time) and per-type record, the value the board
// last sent, the value to send it, and a single owner token that a logic block takes before it
// writes or reconfigures the point.
//
// PIO record on the wire and in the store ("/PIO/<index>.pio"), big-endian:
//   u8 version 2 | u64 save time | u8 type | u8 channel | u8 direction | u8 fourth byte |
//   name text with NUL (at most 32 characters kept) | per-type data (when the type has a record)
//
// Synchronisation: each side stores its copy and the newer save time wins (Hardware.h).
//
// Lifetimes: the model creates and frees its peripherals. A peripheral whose token a block
// holds is never freed under the block: when the model drops it (the board reports fewer points,
// or the model is disposed) it is detached instead (m_Hardware becomes NULL) and freed when the
// holder gives the token back.
#include <cstdint>
#include <type_traits>

#include "core/types/ComValue.h"
#include "devices/hardware/PeripheralTypes.h"

struct Buffer;
struct ComMessage;
struct Hardware;

inline constexpr uint8_t Peripheral_PIOVersion = 2;
inline constexpr uint32_t Peripheral_NameMax = 32;
inline constexpr uint32_t Peripheral_HeaderMax = 46;  // 13 fixed bytes and a 33-byte name
inline constexpr uint32_t Peripheral_DataMax = 34;    // the largest per-type data
inline constexpr uint64_t Peripheral_ResendMS = 10000;
inline constexpr uint64_t Peripheral_SyncTimeoutMS = 1000;

inline constexpr uint8_t Peripheral_Direction_Input = 1;
inline constexpr uint8_t Peripheral_Direction_Output = 2;

enum Peripheral_SyncState : int {
    Peripheral_Sync_Needed = 0,
    Peripheral_Sync_InFlight = 1,
    Peripheral_Sync_Done = 2,
};

struct Peripheral_PIO {
    uint64_t m_SaveTime;  // Unix ms of the last change
    uint8_t m_Type;
    uint8_t m_Channel;
    uint8_t m_Direction;  // 1 input, 2 output
    uint8_t m_Fourth;     // carried and stored, not interpreted
    char m_Name[Peripheral_NameMax + 1];
};
static_assert(std::is_trivially_copyable_v<Peripheral_PIO>);

struct Peripheral {
    Hardware* m_Hardware;  // NULL once detached from its model
    uint16_t m_Index;
    int m_SyncState;  // a Peripheral_SyncState
    ComValue m_SetValue;
    ComValue m_ReceivedValue;
    uint64_t m_ResendTime;  // monotonic ms when the set value is next due; 0 = now
    Peripheral_PIO m_PIO;
    void* m_TypeRecord;  // the per-type record, or NULL
    void* m_Owner;       // the token holder, or NULL
    uint64_t m_SyncSaveTime;  // the save time of the record the request in flight carries
};
static_assert(std::is_trivially_copyable_v<Peripheral>);

// -1 no memory; -2 (printed "Hardware: PIO Init: %i") initialisation failed; 0 the record was
// loaded from the store; 1 it was created empty.
[[nodiscard]] int Peripheral_InitializePtr(Hardware* hw, uint16_t index, Peripheral** out);
// Clears the record, loads it (an unreadable one is saved empty: -3 when that fails) and
// registers it with the model (-4 when that fails). 0 loaded, 1 created.
int Peripheral_Initialize(Peripheral* p, Hardware* hw, uint16_t index);

// 1 `owner` holds the token already (the record is not handed out again); -1 another owner
// holds it; 0 taken, the per-type record written through `record` when given.
int Peripheral_TakeOwnership(Peripheral* p, void** record, void* owner);
// -1 unless `owner` holds the token; else 0, the token and *record cleared. A detached
// peripheral is freed here: the caller must not use it afterwards.
int Peripheral_ReleaseOwnership(Peripheral* p, void** record, void* owner);
// 1 when the peripheral no longer belongs to a model (its holder should let it go).
int Peripheral_IsDetached(const Peripheral* p);

// 1 equal to the set value (nothing changes); else stored and due now: 0.
int Peripheral_SetValue(Peripheral* p, const ComValue* value);
// -1 the received value is not of that type; else 0, copied to out (when given), and cleared
// to NONE when `clear` is 1.
int Peripheral_GetValue(Peripheral* p, uint8_t type, ComValue* out, int clear);

// Makes the per-type record match `type` and reads `data` into it (when given). The PIO type
// byte is not changed. 0; -1 the record could not be made; -2 the data was refused; -3 not a type.
int Peripheral_SetupType(Peripheral* p, uint8_t type, Buffer* data);
// Stores type, channel, direction and name (cut to 32 characters; NULL keeps it), makes the
// per-type record, stamps the save time and saves. 0; -1 the record could not be made; -2 the
// save failed.
int Peripheral_Setup(Peripheral* p, uint8_t channel, uint8_t type, uint8_t direction, const char* name);

// The PIO record without per-type data. Reader: 0; -1 no version byte; -2 another version;
// -3 to -8 save time, type, channel, direction, fourth byte, name (in that order) cut short.
int Peripheral_ReadBuffer(Peripheral_PIO* pio, Buffer* in);
int Peripheral_WriteBuffer(const Peripheral_PIO* pio, Buffer* out);
// The PIO record and the per-type data. 0; -1 (printed) the per-type writer failed; -2 no room.
int Peripheral_BuildBuffer(Peripheral* p, Buffer* out);

// "/PIO/<index>.pio" in the model's store. Load: 0; -1 cannot open; -2 short; -3 bad record;
// -4 a type outside the table. Save: 0; -1 cannot open or write; -2 the record cannot be built.
int Peripheral_Load(Peripheral* p);
int Peripheral_Save(Peripheral* p);

// One synchronisation step: 1 a request is in flight (or was sent now), else 0. A record changed
// while its request was in flight is sent again rather than taken as agreed (or overwritten).
int Peripheral_Work(Peripheral* p, uint64_t now, int mayStart);
// The event callback of the "Peripheral" request.
int Peripheral_Sync_Callback(void* user, int event, ComMessage* message, ComMessage* answer, uint64_t now);
// An incoming "Peripheral" request whose index was read already: answered on the board session.
int Peripheral_MessageReceived(Peripheral* p, ComMessage* message, uint64_t now);

// Disposes the per-type record.
void Peripheral_Dispose(Peripheral* p);
void Peripheral_DisposePtr(Peripheral** p);
