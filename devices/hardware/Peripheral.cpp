/*
 * Keeps one peripheral's record in memory, in its file in the board store and in step with the
 * other side of the link. A record has a common part, followed by a per-type part handled through
 * function tables indexed by the type. Initialization loads the file or writes an empty one, then
 * registers the peripheral with the model. From then on the worker sends the record while a
 * synchronisation is needed, and the answer's code decides whether it is done, must be repeated or
 * brings a newer record. The save time decides which side's record wins, and the type record must
 * be released while the old type is still in place.
 */
#include "devices/hardware/Peripheral.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/types/ComMessage.h"
#include "core/util/Buffer.h"
#include "devices/hardware/HWFS.h"
#include "devices/hardware/Hardware.h"
#include "network/rozo/wComLayer.h"
#include "network/rozo/wComSession.h"

namespace {

constexpr uint32_t kRecordMax = Peripheral_HeaderMax + Peripheral_DataMax;

// The longest path, "/PIO/65535.pio", takes 14 characters and the NUL, so it fits the array.
struct PIOPath {
    char text[24];
    explicit PIOPath(uint16_t index) { std::snprintf(text, sizeof text, "/PIO/%u.pio", static_cast<unsigned>(index)); }
};

const char* StoreError() { return HWFS_Error_String(errno); }

// Cuts the name to Peripheral_NameMax characters and zeroes the rest, so the result always ends in
// NUL and no old characters remain behind it. A null source gives an empty name.
void CopyName(char (&to)[Peripheral_NameMax + 1], const char* from) {
    const size_t n = from ? strnlen(from, Peripheral_NameMax) : 0;
    std::memcpy(to, from ? from : "", n);
    std::memset(to + n, 0, sizeof to - n);
}

// Picks the dispose function by the type in m_PIO, so it must run before m_PIO receives another
// type. Otherwise the record would go to the wrong type's function.
void DisposeTypeRecord(Peripheral* p) {
    if (!p->m_TypeRecord) return;
    const uint8_t type = p->m_PIO.m_Type;
    if (type < Peripheral_TypeCount && Peripheral_Functions_Dispose[type]) {
        Peripheral_Functions_Dispose[type](&p->m_TypeRecord);
    } else {
        // A record made under a type whose entries are gone cannot be typed; its memory is still ours.
        WAllocator_Free(p->m_TypeRecord);
    }
    // Cleared in both branches, so a second call does nothing.
    p->m_TypeRecord = nullptr;
}

wComSession* SessionOf(const Peripheral* p) { return p->m_Hardware ? p->m_Hardware->m_Session : nullptr; }
HWFS* StoreOf(const Peripheral* p) { return p->m_Hardware ? p->m_Hardware->m_HWFS : nullptr; }

// Answers an incoming "Peripheral" request with the code and, for code 2, the local record.
void Answer(Peripheral* p, const ComMessage* request, int8_t code) {
    wComSession* session = SessionOf(p);
    // Only a message of type 8, the type Peripheral_Work sends, gets an answer. A detached
    // peripheral has no session and stays silent.
    if (!session || request->type != 8) return;
    ComMessage* answer = nullptr;
    if (wComSession_CreateResponseMessage(session, -1, request, &answer) != 0) {
        std::printf("Hardware.Peripheral: Sync: Failed to create response message\r\n");
        return;
    }
    int r = Buffer_AddInt8(&answer->buffer, code);
    if (r == 0 && code == 2) r = Peripheral_BuildBuffer(p, &answer->buffer);
    // The answer is destroyed here only when it could not be filled or sent.
    if (r != 0 || wComSession_SendMessage(session, answer, Peripheral_SyncTimeoutMS, 1, nullptr, nullptr) != 0)
        wComSession_DestroyMessage(session, answer);
}

}  // namespace

int Peripheral_InitializePtr(Hardware* hw, uint16_t index, Peripheral** out) {
    auto* p = static_cast<Peripheral*>(WAllocator_Alloc(sizeof(Peripheral)));
    if (!p) return -1;
    // A result of 1 means a new empty record was stored; it is a success and is passed on to the
    // caller, so only negative values lead to the cleanup.
    const int r = Peripheral_Initialize(p, hw, index);
    if (r < 0) {
        std::printf("Hardware: PIO Init: %i\r\n", r);
        Peripheral_Dispose(p);
        WAllocator_Free(p);
        return -2;
    }
    *out = p;
    return r;
}

// Returns 0 when the file was loaded, 1 when an empty record was stored instead, -3 when that
// could not be saved and -4 when the model did not register it. The memory is wiped without
// looking at it, so calling this on a live peripheral would leak its type record.
int Peripheral_Initialize(Peripheral* p, Hardware* hw, uint16_t index) {
    std::memset(p, 0, sizeof *p);
    p->m_Hardware = hw;
    p->m_Index = index;
    // The master starts each synchronisation, so only its peripherals begin as needing one; the
    // other role waits for the request.
    p->m_SyncState = hw && hw->m_Role == Hardware_Role_Master ? Peripheral_Sync_Needed : Peripheral_Sync_Done;
    ComValue_Clear(&p->m_SetValue);
    ComValue_Clear(&p->m_ReceivedValue);
    int result = 0;
    if (Peripheral_Load(p) != 0) {
        // An empty record (type 0, no name, save time 0): the first synchronisation replaces it.
        DisposeTypeRecord(p);
        std::memset(&p->m_PIO, 0, sizeof p->m_PIO);
        if (Peripheral_Save(p) != 0) return -3;
        result = 1;
    }
    // Registration comes last, so the model never receives a peripheral without a stored record.
    // Without a model the earlier save has already failed for lack of a store.
    if (!hw || Hardware_RegisterPeripheral(hw, p) != 0) {
        DisposeTypeRecord(p);
        return -4;
    }
    return result;
}

// One holder at a time: 0 when taken now, 1 when this owner already holds it, -1 when another
// does. *record is written only for 0, so a caller that gets 1 must not read a fresh pointer from
// it.
int Peripheral_TakeOwnership(Peripheral* p, void** record, void* owner) {
    if (p->m_Owner == owner) return 1;
    if (p->m_Owner) return -1;
    p->m_Owner = owner;
    if (record) *record = p->m_TypeRecord;
    return 0;
}

// Only the present holder can release. If the model has already let go of the peripheral, this
// frees it, so the caller must not use its own pointer after a 0.
int Peripheral_ReleaseOwnership(Peripheral* p, void** record, void* owner) {
    if (!owner || p->m_Owner != owner) return -1;
    p->m_Owner = nullptr;
    if (record) *record = nullptr;
    // A peripheral its model let go of lived on only for its holder.
    if (!p->m_Hardware) Peripheral_DisposePtr(&p);
    return 0;
}

int Peripheral_IsDetached(const Peripheral* p) { return p->m_Hardware ? 0 : 1; }

int Peripheral_SetValue(Peripheral* p, const ComValue* value) {
    // An unchanged value returns 1 and leaves the resend time as it is.
    if (ComValue_Compare(&p->m_SetValue, value) == 0) return 1;
    p->m_SetValue = *value;
    p->m_ResendTime = 0;
    return 0;
}

// Hands out the received value only when its type matches; a mismatch gives -1 and leaves the
// value in place. With clear set to 1 it is taken once, and the next call for that type does not
// find it again.
int Peripheral_GetValue(Peripheral* p, uint8_t type, ComValue* out, int clear) {
    if (p->m_ReceivedValue.type != type) return -1;
    if (out) *out = p->m_ReceivedValue;
    if (clear == 1) ComValue_Clear(&p->m_ReceivedValue);
    return 0;
}

// Makes the type record fit the given type and, when data is given, reads the per-type part from
// it. It does not store the type in m_PIO: callers do that afterwards, because the old type is
// still needed to dispose the old record. Returns -3 for a type outside the tables, -1 when the
// record cannot be made and -2 when its data is refused.
int Peripheral_SetupType(Peripheral* p, uint8_t type, Buffer* data) {
    if (type >= Peripheral_TypeCount) return -3;
    if (type != p->m_PIO.m_Type) DisposeTypeRecord(p);
    if (type == 0) return 0;
    // A record of the same type is kept and only read into again, so the pointer a holder got from
    // Peripheral_TakeOwnership stays the same.
    if (!p->m_TypeRecord) {
        const Peripheral_InitFunc init = Peripheral_Functions_Init[type];
        // A type without an init entry is valid and simply has no record.
        if (!init) return 0;
        const int r = init(p, &p->m_TypeRecord);
        if (r != 0) {
            std::printf("Hardware: Peripheral_Functions_Init: %i\r\n", r);
            p->m_TypeRecord = nullptr;
            return -1;
        }
    }
    if (data && p->m_TypeRecord && Peripheral_Functions_Read[type]) {
        const int r = Peripheral_Functions_Read[type](p->m_TypeRecord, data);
        if (r != 0) {
            std::printf("Hardware: Peripheral_Functions_Read: %i\r\n", r);
            return -2;
        }
    }
    return 0;
}

int Peripheral_Setup(Peripheral* p, uint8_t channel, uint8_t type, uint8_t direction, const char* name) {
    if (type >= Peripheral_TypeCount) return -1;
    // Even for an unchanged type the record is rebuilt, and this has to happen before m_Type is
    // overwritten below.
    DisposeTypeRecord(p);
    p->m_PIO.m_Type = type;
    p->m_PIO.m_Channel = channel;
    p->m_PIO.m_Direction = direction;
    // A null name keeps the present one; an empty name erases it.
    if (name) CopyName(p->m_PIO.m_Name, name);
    if (type != 0 && Peripheral_Functions_Init[type] && Peripheral_Functions_Init[type](p, &p->m_TypeRecord) != 0) {
        p->m_TypeRecord = nullptr;
        return -1;
    }
    // The new save time makes this record win over an older copy on the other side, and lets the
    // sync callback notice a change made while its request was under way.
    p->m_PIO.m_SaveTime = SystemTimeMS();
    return Peripheral_Save(p) == 0 ? 0 : -2;
}

int Peripheral_ReadBuffer(Peripheral_PIO* pio, Buffer* in) {
    // Fields are collected in a local record, so a short or refused buffer leaves *pio untouched.
    // On success the read position stands at the per-type part, which callers then pass to
    // Peripheral_SetupType.
    Peripheral_PIO next{};
    uint8_t version = 0;
    if (Buffer_ReadUInt8(in, &version) != 0) return -1;
    if (version != Peripheral_PIOVersion) return -2;
    if (Buffer_ReadUInt64(in, &next.m_SaveTime) != 0) return -3;
    if (Buffer_ReadUInt8(in, &next.m_Type) != 0) return -4;
    if (Buffer_ReadUInt8(in, &next.m_Channel) != 0) return -5;
    if (Buffer_ReadUInt8(in, &next.m_Direction) != 0) return -6;
    if (Buffer_ReadUInt8(in, &next.m_Fourth) != 0) return -7;
    const char* name = nullptr;
    if (Buffer_ReadString(in, &name) != 0 || !name) return -8;
    CopyName(next.m_Name, name);
    *pio = next;
    return 0;
}

int Peripheral_WriteBuffer(const Peripheral_PIO* pio, Buffer* out) {
    // The local copy guarantees a terminated name even if the one in the record fills its whole
    // array.
    char name[Peripheral_NameMax + 1];
    CopyName(name, pio->m_Name);
    const int e = Buffer_AddUInt8(out, Peripheral_PIOVersion) | Buffer_AddUInt64(out, pio->m_SaveTime) |
                  Buffer_AddUInt8(out, pio->m_Type) | Buffer_AddUInt8(out, pio->m_Channel) |
                  Buffer_AddUInt8(out, pio->m_Direction) | Buffer_AddUInt8(out, pio->m_Fourth) |
                  Buffer_AddString(out, name);
    return e == 0 ? 0 : -1;
}

// Writes the common part, then the per-type part if the type has a record and a write function.
// After a failure the buffer may hold part of a record, so callers discard it.
int Peripheral_BuildBuffer(Peripheral* p, Buffer* out) {
    if (Peripheral_WriteBuffer(&p->m_PIO, out) != 0) return -2;
    const uint8_t type = p->m_PIO.m_Type;
    if (!p->m_TypeRecord || type >= Peripheral_TypeCount || !Peripheral_Functions_Write[type]) return 0;
    const int r = Peripheral_Functions_Write[type](p->m_TypeRecord, out);
    if (r != 0) {
        std::printf("Hardware: Peripheral_Functions_Write: %i\r\n", r);
        return -1;
    }
    return 0;
}

int Peripheral_Load(Peripheral* p) {
    HWFS* hwfs = StoreOf(p);
    const PIOPath path(p->m_Index);
    const int fd = hwfs ? HWFS_Open(hwfs, path.text, "r") : -1;
    if (fd < 0) {
        std::printf("Hardware.Peripheral: PIO: %s > %s\r\n", path.text, hwfs ? StoreError() : "no store");
        return -1;
    }
    uint8_t bytes[kRecordMax];
    const int n = HWFS_Read(hwfs, fd, bytes, sizeof bytes);
    // Kept at once, because closing the file may change errno before the message is printed.
    const int readError = errno;
    (void)HWFS_Close(hwfs, fd);
    if (n < static_cast<int>(Peripheral_HeaderMax)) {
        if (n < 0) std::printf("Hardware: PIO-READ: %s\r\n", HWFS_Error_String(readError));
        else std::printf("Hardware: PIO-READ: %i\r\n", n);
        return -2;
    }
    Buffer in;
    (void)Buffer_Set(&in, bytes, sizeof bytes);
    (void)Buffer_ForwardWrite(&in, static_cast<uint32_t>(n));
    Peripheral_PIO pio;
    const int r = Peripheral_ReadBuffer(&pio, &in);
    if (r != 0) {
        std::printf("PHardware: IO-Peripheral_Read_Buffer: %i\r\n", r);
        return -3;
    }
    if (pio.m_Type >= Peripheral_TypeCount) {
        std::printf("Hardware.Peripheral: PIO: %s > Invalid type: %u\r\n", path.text, pio.m_Type);
        return -4;
    }
    (void)Peripheral_SetupType(p, pio.m_Type, &in);  // a refused per-type part is printed there
    // Taken over only now: Peripheral_SetupType needed the old type to release the old record.
    p->m_PIO = pio;
    return 0;
}

int Peripheral_Save(Peripheral* p) {
    HWFS* hwfs = StoreOf(p);
    const PIOPath path(p->m_Index);
    // Built before the file is opened: opening for writing empties it.
    uint8_t bytes[kRecordMax];
    const uint8_t type = p->m_PIO.m_Type;
    Buffer out;
    (void)Buffer_Set(&out, bytes,
                     Peripheral_HeaderMax + (type < Peripheral_TypeCount ? Peripheral_Function_FileSize[type] : 0));
    // A record that cannot be built returns here, with the stored file still intact.
    const int built = Peripheral_BuildBuffer(p, &out);
    if (built != 0) {
        std::printf("PHardware: IO-BuildBuffer: %i\r\n", built);
        return -2;
    }
    const int fd = hwfs ? HWFS_Open(hwfs, path.text, "w") : -1;
    if (fd < 0) {
        std::printf("Hardware.Peripheral: PIO: %s > %s\r\n", path.text, hwfs ? StoreError() : "no store");
        return -1;
    }
    if (HWFS_Write(hwfs, fd, bytes, out.m_DataSize) != 0) {
        std::printf("PIO-WRITE: %s\r\n", StoreError());
        (void)HWFS_Close(hwfs, fd);
        return -1;
    }
    (void)HWFS_Close(hwfs, fd);
    std::printf("Hardware.Peripheral: PIO-SAVE: %s\r\n", p->m_PIO.m_Name);
    return 0;
}

// Returns 1 while a request is under way, including one just started, and 0 otherwise. A new
// request starts only when one is needed and mayStart is 1, so the caller can limit how many run
// together.
int Peripheral_Work(Peripheral* p, uint64_t, int mayStart) {
    if (p->m_SyncState == Peripheral_Sync_InFlight) return 1;
    if (p->m_SyncState == Peripheral_Sync_Done || mayStart != 1) return 0;
    wComSession* session = SessionOf(p);
    if (!session) return 0;
    std::printf("Hardware.Peripheral: SYNC: %s\r\n", p->m_PIO.m_Name);
    ComMessage* m = nullptr;
    if (wComSession_CreateMessage(session, nullptr, 8, "Peripheral", -1, &m) != 0) return 0;
    // The index goes first so the receiver can tell which peripheral is meant; the record follows
    // it.
    if (Buffer_AddUInt16(&m->buffer, p->m_Index) != 0 || Peripheral_BuildBuffer(p, &m->buffer) != 0 ||
        wComSession_SendMessage(session, m, Peripheral_SyncTimeoutMS, 1, Peripheral_Sync_Callback, p) != 0) {
        // The message was not sent, so it is released here. The state remains "needed" and a later
        // pass tries again.
        wComSession_DestroyMessage(session, m);
        return 0;
    }
    p->m_SyncState = Peripheral_Sync_InFlight;
    // Remembers which version was sent. If the record is saved with another time before the answer
    // comes, the callback sees the difference.
    p->m_SyncSaveTime = p->m_PIO.m_SaveTime;
    return 1;
}

int Peripheral_Sync_Callback(void* user, int event, ComMessage*, ComMessage* answer, uint64_t) {
    auto* p = static_cast<Peripheral*>(user);
    // A request that finishes while still in flight brought no usable result, for instance because
    // the answer was unreadable or its record could not be saved. It goes back to "needed";
    // otherwise Peripheral_Work would report it as running forever.
    if (event == wComTransport_Event_Timeout ||
        (event == wComTransport_Event_Finished && p->m_SyncState == Peripheral_Sync_InFlight)) {
        p->m_SyncState = Peripheral_Sync_Needed;
        return 0;
    }
    if (event != wComTransport_Event_Answer || !answer) return 0;
    int8_t code = 0;
    if (Buffer_ReadInt8(&answer->buffer, &code) != 0) return 0;
    // With 1000 sent and a local change at 2000, an OK answers only the version of 1000, so the
    // peripheral must synchronise once more.
    const bool changed = p->m_PIO.m_SaveTime != p->m_SyncSaveTime;
    if (code == 0 || code == 1) {
        std::printf("Hardware.Peripheral: Sync peripheral response: %s\r\n", code == 0 ? "OK" : "No change");
        p->m_SyncState = changed ? Peripheral_Sync_Needed : Peripheral_Sync_Done;
    } else if (code < 0) {
        std::printf("Hardware.Peripheral: Sync peripheral response error: %i\r\n", code);
        p->m_SyncState = Peripheral_Sync_Needed;
    } else if (code == 2) {
        std::printf("Hardware.Peripheral: Sync peripheral response: %i\r\n", code);
        if (changed) {
            // What was changed here since the request is newer than the board's answer to it.
            p->m_SyncState = Peripheral_Sync_Needed;
            return 1;
        }
        Peripheral_PIO pio;
        // Nothing has been changed yet at this point. The state stays in flight, and the finish
        // event above turns it back to "needed".
        if (Peripheral_ReadBuffer(&pio, &answer->buffer) != 0) return 0;
        if (pio.m_Type >= Peripheral_TypeCount) {
            // The board's record names a type this side has no table entry for: it is not taken.
            std::printf("Hardware.Peripheral: Sync peripheral response: Invalid type: %u\r\n", pio.m_Type);
            p->m_SyncState = Peripheral_Sync_Needed;
            return 1;
        }
        (void)Peripheral_SetupType(p, pio.m_Type, &answer->buffer);
        // Follows Peripheral_SetupType, which disposes by the old type.
        p->m_PIO = pio;
        if (Peripheral_Save(p) != 0) {
            std::printf("Hardware.Peripheral: Peripheral_Sync_Callback: Failed to save\r\n");
        } else {
            // Reached only when the new record is also in the store.
            p->m_SyncState = Peripheral_Sync_Done;
        }
    } else {
        std::printf("Hardware.Peripheral: Sync peripheral response unknown code: %i\r\n", code);
    }
    return 1;
}

// Handles the other side's record, whose index has already been read from the message. An
// unreadable record or an unknown type returns 0 without an answer; in the other cases an answer
// is tried and 1 returned.
int Peripheral_MessageReceived(Peripheral* p, ComMessage* message, uint64_t) {
    Peripheral_PIO pio;
    const int r = Peripheral_ReadBuffer(&pio, &message->buffer);
    if (r != 0) {
        std::printf("Hardware.Peripheral: Peripheral_Read_Buffer: %i\r\n", r);
        return 0;
    }
    if (pio.m_Type >= Peripheral_TypeCount) {
        std::printf("Hardware.Peripheral: Peripheral_Read_Buffer: Invalid type: %u\r\n", pio.m_Type);
        return 0;
    }
    int8_t code;
    // With a local save time of 1000, an incoming 2000 is taken over and answered 0, an incoming
    // 1000 is answered 1, and an incoming 500 is answered 2 with the local record attached.
    if (pio.m_SaveTime > p->m_PIO.m_SaveTime) {
        (void)Peripheral_SetupType(p, pio.m_Type, &message->buffer);
        p->m_PIO = pio;
        if (Peripheral_Save(p) == 0) {
            p->m_SyncState = Peripheral_Sync_Done;
            code = 0;
        } else {
            code = -1;
        }
    } else if (pio.m_SaveTime == p->m_PIO.m_SaveTime) {
        // Equal save times count as the same record; the contents are not compared.
        p->m_SyncState = Peripheral_Sync_Done;
        code = 1;
    } else {
        code = 2;
    }
    Answer(p, message, code);
    return 1;
}

// Releases the type record only. It neither frees the peripheral nor takes it out of the model.
void Peripheral_Dispose(Peripheral* p) {
    if (p) DisposeTypeRecord(p);
}

// Clears only the pointer it is given; other copies, such as a holder's, are left dangling.
void Peripheral_DisposePtr(Peripheral** p) {
    if (!p || !*p) return;
    Peripheral_Dispose(*p);
    WAllocator_Free(*p);
    *p = nullptr;
}
