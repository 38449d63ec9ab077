/*
 * Keeps the model of a hardware board, a settings record and a list of peripherals, in step with
 * the other side of a link and with a file in the HWFS store. Hardware_Initialize builds the
 * message stack, loads or creates the record and starts the firmware updater; Hardware_Work must
 * then be called regularly to exchange the "Device" record first and the peripherals after it. The
 * stack calls Hardware_NextMessage for outgoing values and Hardware_MessageReceived for what comes
 * in. The list order doubles as a rotation, so peripherals are identified by index and not by
 * position. Master and slave share the code but differ in which side follows the peripheral count.
 */
#include "devices/hardware/Hardware.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/RoreRava.h"
#include "core/Settings.h"
#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/types/ComMessage.h"
#include "core/util/Buffer.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComLink.h"
#include "network/rozo/wComSession.h"
#include "network/rozo/wComStack.h"

Hardware* g_Hardware = nullptr;

namespace {

constexpr char kClockName[] = "INT/RTC";
constexpr uint8_t kClockType = 10;
// As a resend time this lies beyond any real clock value, so a peripheral marked with it is not
// sent again until its m_ResendTime is set anew.
constexpr uint64_t kNever = UINT64_MAX;

// The comparison is bounded by the value area, so a text that fills it without a terminator is not
// read past its end.
bool MethodIs(const ComMessage* m, const char* text) {
    return m->method.type == ComValue_Type_STRING && std::strncmp(m->method.value.text, text, ComValue_AreaSize) == 0;
}

// A type number outside the known range counts as none too, so such a message is handled as a
// plain value message.
bool IsNone(const ComValue& v) { return v.type == ComValue_Type_NONE || v.type >= ComValue_TypeCount; }

const char* StoreError() { return HWFS_Error_String(errno); }

// A count the board states is held to what the store has room for.
uint16_t Capped(uint16_t count) {
    if (count <= Hardware_MaxPeripherals) return count;
    std::printf("Warning! Hardware: %u peripherals are more than the store holds: %u are kept\r\n", count,
                Hardware_MaxPeripherals);
    return Hardware_MaxPeripherals;
}

LinkedListNode* NodeOf(Hardware* hw, const Peripheral* p) {
    for (LinkedListNode* n = hw->m_Peripherals.first; n; n = n->next)
        if (n->item == p) return n;
    return nullptr;
}

// Moves the peripheral to the end of the list without losing it when memory is short, and keeps
// the rotation cursor on a node that still exists: the peripheral after it is examined next.
void MoveToEnd(Hardware* hw, Peripheral* p) {
    LinkedListNode* node = NodeOf(hw, p);
    if (!node || node == LinkedList_GetLastNode(&hw->m_Peripherals)) return;
    if (LinkedList_AddLast(&hw->m_Peripherals, p) != 0) return;  // it stays where it is
    // Stepping back lets the next call move on to the right neighbour. In A B C with the cursor on
    // B, the list becomes A C B and the cursor A, so C follows. If the first node moves, the
    // cursor becomes null and the rotation restarts at the new first node.
    if (hw->m_Cursor == node) hw->m_Cursor = node->prev;
    (void)LinkedList_Remove(&hw->m_Peripherals, p);  // the first node holding it: the old one
}

// Leaves the model: freed, unless a block holds it, which then finds it detached.
void Drop(Hardware* hw, Peripheral* p) {
    (void)Hardware_UnregisterPeripheral(hw, p);
    // An owned peripheral is not freed here, since its holder still points to it; the null
    // m_Hardware is what tells the holder that it is detached.
    if (p->m_Owner) {
        p->m_Hardware = nullptr;
        p->m_SyncState = Peripheral_Sync_Needed;
        return;
    }
    Peripheral_DisposePtr(&p);
}

// Null for an empty list. The whole list is searched because the rotation leaves the indexes in no
// fixed order.
Peripheral* HighestIndex(Hardware* hw) {
    Peripheral* best = nullptr;
    LinkedList_Foreach(&hw->m_Peripherals, node) {
        auto* p = static_cast<Peripheral*>(node->item);
        if (!best || p->m_Index > best->m_Index) best = p;
    }
    return best;
}

void DefaultSettings(Hardware_Settings* s) {
    // Clearing the whole record also zeroes the release bytes behind the text, which
    // Hardware_WriteBuffer stores and sends at their full fixed length.
    std::memset(s, 0, sizeof *s);
    std::snprintf(s->m_FirmwareRelease, sizeof s->m_FirmwareRelease, "%s", "stable");
}

// The answer is a signed code byte, followed for codes 2 and 3 by our settings record, which
// Hardware_Sync_Device_Callback reads in the same order. Messages of a type other than 8 get no
// answer, and that counts as success.
int SendAnswer(Hardware* hw, const ComMessage* request, int8_t code, bool withRecord) {
    if (request->type != 8 || !hw->m_Session) return 0;
    ComMessage* answer = nullptr;
    if (wComSession_CreateResponseMessage(hw->m_Session, -1, request, &answer) != 0) {
        std::printf("Hardware: Sync: Failed to create response message\r\n");
        return -1;
    }
    int r = Buffer_AddInt8(&answer->buffer, code);
    if (r == 0 && withRecord) r = Hardware_WriteBuffer(&hw->m_Settings, &answer->buffer);
    if (r != 0 || wComSession_SendMessage(hw->m_Session, answer, Peripheral_SyncTimeoutMS, 1, nullptr, nullptr) != 0) {
        // Until a send succeeds the message is still ours, so a failed fill or send has to destroy
        // it here.
        wComSession_DestroyMessage(hw->m_Session, answer);
        return -1;
    }
    return 0;
}

// An incoming "Device" request.
void ReceiveDevice(Hardware* hw, ComMessage* m) {
    Hardware_Settings in;
    // The record is read into a local first, so an unreadable one leaves the settings alone and is
    // answered with -2.
    const int r = Hardware_ReadBuffer(&in, &m->buffer);
    if (r != 0) {
        std::printf("Hardware_ReadBuffer: %i\r\n", r);
        (void)SendAnswer(hw, m, -2, false);
        return;
    }
    in.m_PeripheralCount = Capped(in.m_PeripheralCount);
    bool countTaken = false;
    if (in.m_PeripheralCount != hw->m_Settings.m_PeripheralCount) {
        // The count is settled apart from the save times: a slave keeps its own and answers 3 with
        // its record, while a master takes over the count it was sent. A master with count 4 and
        // time 200 that receives count 6 and time 100 ends with count 6, keeps the rest of its
        // record and answers 2.
        if (hw->m_Role != Hardware_Role_Master) {
            (void)SendAnswer(hw, m, 3, true);
            return;
        }
        hw->m_Settings.m_PeripheralCount = in.m_PeripheralCount;
        countTaken = true;
    }
    int8_t code;
    // The record with the later save time wins. It is saved with stamp 0 to keep the sender's
    // time; both sides then hold equal times, and a further exchange ends with code 1, no change.
    if (in.m_SaveTime > hw->m_Settings.m_SaveTime) {
        hw->m_Settings = in;
        if (Hardware_Save(hw, "Hardware_MessageReceived.Device", 0) == 0) {
            (void)Hardware_ConfigurePeripherals(hw);
            hw->m_Synced = 1;
            code = 0;
        } else {
            code = -1;
        }
    } else {
        if (in.m_SaveTime == hw->m_Settings.m_SaveTime) {
            hw->m_Synced = 1;
            code = 1;
        } else {
            code = 2;
        }
        // The count taken from the board is kept and the list follows it, whichever record won.
        if (countTaken && Hardware_Save(hw, "Hardware_MessageReceived.Device", 0) == 0)
            (void)Hardware_ConfigurePeripherals(hw);
    }
    (void)SendAnswer(hw, m, code, code == 2);
}

// The report is read field by field and printed; nothing in the model changes. The order of the
// reads is the message format, so a field that cannot be read ends it.
void ReceiveFirmware(ComMessage* m) {
    Buffer* b = &m->buffer;
    uint8_t version = 0;
    if (Buffer_ReadUInt8(b, &version) != 0) {
        std::printf("Failed to read version from message!\r\n");
        return;
    }
    if (version != 1) {
        std::printf("Unknown message version! > %u\r\n", version);
        return;
    }
    uint8_t mode = 0, model = 0, hardwareVersion = 0, beta = 0;
    uint32_t firmware = 0;
    const char* name = nullptr;
    if (Buffer_ReadUInt8(b, &mode) != 0 || Buffer_ReadUInt8(b, &model) != 0 || Buffer_ReadString(b, &name) != 0 ||
        !name)
        return;
    // The scan stops after 33 characters, so names of up to 32 pass and a longer one is never
    // walked to its end.
    if (strnlen(name, 33) >= 33) {
        std::printf("Model name is too long! > %.32s\r\n", name);
        return;
    }
    if (Buffer_ReadUInt8(b, &hardwareVersion) != 0 || Buffer_ReadUInt8(b, &beta) != 0 ||
        Buffer_ReadUInt32(b, &firmware) != 0)
        return;
    std::printf("Firmware: %u, %u, %s, %u, %u, %u\r\n", mode, model, name, hardwareVersion, beta, firmware);
}

}  // namespace

// Answers 1 and changes nothing when the global model already exists, so the role, link and store
// of the first call stay in force.
int Hardware_InitializeGlobal(int role, wComLink* link, HWFS* hwfs) {
    if (g_Hardware) return 1;
    const int r = Hardware_InitializePtr(role, link, hwfs, &g_Hardware);
    if (r != 0) {
        std::printf("Hardware_InitializePtr: %i\r\n", r);
        g_Hardware = nullptr;
        return -1;
    }
    return 0;
}

int Hardware_InitializePtr(int role, wComLink* link, HWFS* hwfs, Hardware** out) {
    auto* hw = static_cast<Hardware*>(WAllocator_Alloc(sizeof(Hardware)));
    if (!hw) return -1;
    // Hardware_Initialize disposes of what it built before it reports a failure, so only the
    // memory is left to free here. `out` is written on success alone.
    const int r = Hardware_Initialize(hw, role, link, hwfs);
    if (r != 0) {
        std::printf("Hardware: Hardware_Initialize: %i\r\n", r);
        WAllocator_Free(hw);
        return -2;
    }
    *out = hw;
    return 0;
}

namespace {
// The firmware updater works on the board's boot loader channel; without a download server
// (the setting update_host empty) the board keeps its firmware.
void StartFirmwareUpdater(Hardware* hw) {
    // The updater works from this copy of target and release, so both must be in m_Settings before
    // this runs. The last byte is forced to zero because memcpy may copy a text without its end.
    hw->m_HWInfo.fwTarget = hw->m_Settings.m_FirmwareTarget;
    std::memcpy(hw->m_HWInfo.fwRelease, hw->m_Settings.m_FirmwareRelease, sizeof hw->m_HWInfo.fwRelease);
    hw->m_HWInfo.fwRelease[sizeof hw->m_HWInfo.fwRelease - 1] = '\0';
    const char* host = Settings_Get("update_host");
    if (!host[0]) return;
    char base[512];
    const int n = std::snprintf(base, sizeof base, "https://%s/VivaZudizovaza/firmware2", host);
    // An address that was cut would point elsewhere, so no updater is started then. m_Firmware
    // stays null, which the other methods test before using it.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof base) return;
    (void)ZevediziVavevuduraClient_Initialize("HW", base, hw->m_Session, nullptr, &hw->m_HWInfo, &hw->m_Firmware);
}

// Erasing, programming, verifying and restarting the board: nothing else goes to it meanwhile.
bool FirmwareBusy(const Hardware* hw) {
    // The test relies on the order of the state numbers: each state numbered from Erase to
    // Restarting counts as busy, including one added between them later.
    return hw->m_Firmware && hw->m_Firmware->state >= ZevediziVavevuduraClient_State_Erase &&
           hw->m_Firmware->state <= ZevediziVavevuduraClient_State_Restarting;
}
}  // namespace

int Hardware_Initialize(Hardware* hw, int role, wComLink* link, HWFS* hwfs) {
    // The null pointers and zero counters are needed at once: Hardware_Dispose tests them when a
    // later step fails, and Hardware_Work takes timer state 0 as its first run.
    std::memset(hw, 0, sizeof *hw);
    hw->m_Role = role;
    std::printf("Hardware: Hardware_Initialize > %s\r\n", role == Hardware_Role_Master ? "Master" : "Slave");
    hw->m_HWFS = hwfs;
    hw->m_Link = link;

    // The layers above the link: network layer, transport, one device with one session.
    wComNetwork_Initialize(&hw->m_Network, &g_RoreRava.networkId, &g_RoreRava.deviceID);
    wComTransport_Initialize(&hw->m_Transport);
    wComStack_JoinTransport(&hw->m_Network, &hw->m_Transport);
    // The transport and the session below both get `hw` as their user pointer, and the link is
    // joined to a network layer inside it. The object must therefore stay at its address until
    // Hardware_Dispose.
    hw->m_Transport.m_FuncOut = {0, hw, Hardware_NextMessage, Hardware_MessageReceived, 0};
    LinkedList_Initialize(&hw->m_Peripherals);
    if (wComTransport_CreateDevice(&hw->m_Transport, nullptr, nullptr, &hw->m_Device) != 0 ||
        wComDevice_CreateSession(hw->m_Device, nullptr, nullptr, nullptr, nullptr, &hw->m_Session) != 0) {
        hw->m_Session = nullptr;
        Hardware_Dispose(hw);
        return -2;
    }
    hw->m_Session->m_Callbacks = {0, hw, Hardware_NextMessage, Hardware_MessageReceived, nullptr};
    // The link hands its messages up only to a stack that is whole.
    if (link) wComStack_JoinLink(link, &hw->m_Network);

    DefaultSettings(&hw->m_Settings);
    // A failure here is only printed; whether the model can start is decided by the load and save
    // that follow.
    if (hwfs && HWFS_MakeDir(hwfs, Hardware_PIOFolder) != 0)
        std::printf("Hardware: %s > %s\r\n", Hardware_PIOFolder, StoreError());

    // A missing or unreadable record is replaced by defaults with a fresh save time. Without a
    // store both the load and the save fail, so initialisation ends with -1.
    if (Hardware_Load(hw) != 0) {
        DefaultSettings(&hw->m_Settings);
        if (Hardware_Save(hw, "Hardware_Initialize", 1) != 0) {
            Hardware_Dispose(hw);
            return -1;
        }
    }
    // A master always runs the board on the development release.
    if (role == Hardware_Role_Master && std::strcmp(hw->m_Settings.m_FirmwareRelease, "stable") == 0) {
        // Only a record naming "stable", as the defaults do, is changed; another release name is
        // kept. The save is stamped because the "Device" exchange chooses between records by their
        // save time.
        hw->m_Settings.m_FirmwareTarget = 0;
        std::memset(hw->m_Settings.m_FirmwareRelease, 0, sizeof hw->m_Settings.m_FirmwareRelease);
        std::snprintf(hw->m_Settings.m_FirmwareRelease, sizeof hw->m_Settings.m_FirmwareRelease, "%s", "develop");
        (void)Hardware_Save(hw, "Hardware_Initialize", 1);
    }
    StartFirmwareUpdater(hw);
    return 0;
}

Peripheral* Hardware_GetPeripheral(Hardware* hw, uint16_t index) {
    LinkedList_Foreach(&hw->m_Peripherals, node) {
        auto* p = static_cast<Peripheral*>(node->item);
        if (p->m_Index == index) return p;
    }
    return nullptr;
}

// The list keeps the pointer itself, not a copy. An index already present gives 1 and the
// peripheral is not added, which keeps Hardware_GetPeripheral unambiguous.
int Hardware_RegisterPeripheral(Hardware* hw, Peripheral* p) {
    if (Hardware_GetPeripheral(hw, p->m_Index)) return 1;
    return LinkedList_AddLast(&hw->m_Peripherals, p);
}

// Takes the peripheral out of every place that refers to it here, namely cursor, running
// synchronisation, queued callbacks and list, but does not free it. Answers 1 if it was not
// listed.
int Hardware_UnregisterPeripheral(Hardware* hw, Peripheral* p) {
    LinkedListNode* node = NodeOf(hw, p);
    if (!node) return 1;
    // The node is about to go, so the cursor steps back to its predecessor; the rotation then
    // continues with the node that followed the removed one.
    if (hw->m_Cursor == node) hw->m_Cursor = node->prev;
    if (hw->m_SyncPeripheral == p) hw->m_SyncPeripheral = nullptr;
    // A request about it may still be queued: its answer must not reach a peripheral that is gone.
    if (hw->m_Device) wComDevice_RemoveCallbacks(hw->m_Device, p);
    wComTransport_RemoveCallbacks(&hw->m_Transport, p);
    (void)LinkedList_Remove(&hw->m_Peripherals, p);
    return 0;
}

// Type, channel and direction must all match. If several peripherals do, the first in the present
// list order is returned, and the rotation can change which one that is.
Peripheral* Hardware_SearchPeripheral(Hardware* hw, uint8_t type, uint8_t channel, uint8_t direction) {
    if (!hw) return nullptr;
    LinkedList_Foreach(&hw->m_Peripherals, node) {
        auto* p = static_cast<Peripheral*>(node->item);
        if (p->m_PIO.m_Type == type && p->m_PIO.m_Channel == channel && p->m_PIO.m_Direction == direction) return p;
    }
    return nullptr;
}

Peripheral* Hardware_SearchPeripheralByName(Hardware* hw, const char* name) {
    if (!hw || !name) return nullptr;
    LinkedList_Foreach(&hw->m_Peripherals, node) {
        auto* p = static_cast<Peripheral*>(node->item);
        // The length limit keeps the comparison inside the stored name field even if the name
        // fills it without a terminator.
        if (std::strncmp(p->m_PIO.m_Name, name, sizeof p->m_PIO.m_Name) == 0) return p;
    }
    return nullptr;
}

int Hardware_ReadBuffer(Hardware_Settings* settings, Buffer* in) {
    // The fields go into a local that is copied out only after the last read, so a failure leaves
    // `settings` untouched. The codes -1 to -6 tell at which step the record broke off.
    Hardware_Settings next{};
    uint8_t version = 0;
    if (Buffer_ReadUInt8(in, &version) != 0) return -1;
    if (version != Hardware_SettingsVersion) return -2;
    if (Buffer_ReadUInt64(in, &next.m_SaveTime) != 0) return -3;
    if (Buffer_ReadUInt16(in, &next.m_PeripheralCount) != 0) return -4;
    if (Buffer_ReadUInt32(in, &next.m_FirmwareTarget) != 0) return -5;
    // The length is checked beforehand because the result of the read below is ignored. The stored
    // text need not end in a zero, so one is set behind it.
    if (in->m_BytesLeft < Hardware_ReleaseSize) return -6;
    (void)Buffer_ReadBuffer(in, next.m_FirmwareRelease, Hardware_ReleaseSize);
    next.m_FirmwareRelease[Hardware_ReleaseSize] = '\0';
    std::printf("READ HARDWARE SETTINGS\r\n");
    std::printf("Version: %u\r\n", version);
    std::printf("SaveTime: %" PRIu64 "\r\n", next.m_SaveTime);
    std::printf("Peripherals: %u\r\n", next.m_PeripheralCount);
    std::printf("FW Target: %u\r\n", next.m_FirmwareTarget);
    std::printf("FW Release: %s\r\n", next.m_FirmwareRelease);
    std::printf("END READ HARDWARE SETTINGS\r\n");
    *settings = next;
    return 0;
}

int Hardware_WriteBuffer(const Hardware_Settings* settings, Buffer* out) {
    std::printf("WRITE HARDWARE SETTINGS\r\n");
    std::printf("Version: %u\r\n", Hardware_SettingsVersion);
    std::printf("SaveTime: %" PRIu64 "\r\n", settings->m_SaveTime);
    std::printf("Peripherals: %u\r\n", settings->m_PeripheralCount);
    std::printf("FW Target: %u\r\n", settings->m_FirmwareTarget);
    std::printf("FW Release: %s\r\n", settings->m_FirmwareRelease);
    std::printf("END WRITE HARDWARE SETTINGS\r\n");
    const int e = Buffer_AddUInt8(out, Hardware_SettingsVersion) | Buffer_AddUInt64(out, settings->m_SaveTime) |
                  Buffer_AddUInt16(out, settings->m_PeripheralCount) |
                  Buffer_AddUInt32(out, settings->m_FirmwareTarget) |
                  Buffer_AddBuffer(out, settings->m_FirmwareRelease, Hardware_ReleaseSize);
    return e == 0 ? 0 : -1;
}

int Hardware_Save(Hardware* hw, const char* caller, int stamp) {
    std::printf("Hardware: Hardware_Save(%s)\r\n", caller ? caller : "");
    // Stamp 1 marks a change made on this side with the current time. Stamp 0 keeps the time in
    // the record, as needed for one that came from the other side.
    if (stamp == 1) hw->m_Settings.m_SaveTime = SystemTimeMS();
    uint8_t bytes[Hardware_SettingsSize];
    Buffer out;
    (void)Buffer_Set(&out, bytes, sizeof bytes);
    // The record is encoded before the file is opened, because mode "w" truncates it; a failed
    // encoding thus leaves the stored record intact.
    if (Hardware_WriteBuffer(&hw->m_Settings, &out) != 0) return -1;
    const int fd = hw->m_HWFS ? HWFS_Open(hw->m_HWFS, Hardware_DeviceFile, "w") : -1;
    if (fd < 0) {
        std::printf("Hardware: %s > %s\r\n", Hardware_DeviceFile, hw->m_HWFS ? StoreError() : "no store");
        return -2;
    }
    if (HWFS_Write(hw->m_HWFS, fd, bytes, out.m_DataSize) != 0) {
        std::printf("Hardware: HWFS_Write: %s\r\n", StoreError());
        (void)HWFS_Close(hw->m_HWFS, fd);
        return -3;
    }
    (void)HWFS_Close(hw->m_HWFS, fd);
    return 0;
}

int Hardware_Load(Hardware* hw) {
    const int fd = hw->m_HWFS ? HWFS_Open(hw->m_HWFS, Hardware_DeviceFile, "r") : -1;
    if (fd < 0) {
        std::printf("Hardware: %s > %s\r\n", Hardware_DeviceFile, hw->m_HWFS ? StoreError() : "no store");
        return -1;
    }
    uint8_t bytes[Hardware_SettingsSize];
    const int n = HWFS_Read(hw->m_HWFS, fd, bytes, sizeof bytes);
    // The error number is kept before the close, which may set errno itself and hide why the read
    // failed.
    const int readError = errno;
    (void)HWFS_Close(hw->m_HWFS, fd);
    // A record shorter than the full fixed size is refused, and m_Settings still holds its former
    // values, as on every other failure of this method.
    if (n < static_cast<int>(Hardware_SettingsSize)) {
        if (n < 0) std::printf("Hardware: READ: %s\r\n", HWFS_Error_String(readError));
        else std::printf("Hardware: READ: %i\r\n", n);
        return -2;
    }
    Buffer in;
    (void)Buffer_Set(&in, bytes, sizeof bytes);
    (void)Buffer_ForwardWrite(&in, sizeof bytes);
    Hardware_Settings settings;
    const int r = Hardware_ReadBuffer(&settings, &in);
    if (r != 0) {
        std::printf("Hardware: ReadBuffer: %i\r\n", r);
        return -3;
    }
    settings.m_PeripheralCount = Capped(settings.m_PeripheralCount);
    hw->m_Settings = settings;
    // Only a master builds its list from the stored count. On a slave
    // Hardware_ConfigurePeripherals works the other way and derives the count from the list.
    if (hw->m_Role == Hardware_Role_Master) (void)Hardware_ConfigurePeripherals(hw);
    return 0;
}

int Hardware_ConfigurePeripherals(Hardware* hw) {
    if (hw->m_Role != Hardware_Role_Master) {
        // A slave whose count already matches saves nothing, so its save time does not change and
        // its record does not look newer than it is.
        if (hw->m_Peripherals.count == hw->m_Settings.m_PeripheralCount) return 0;
        hw->m_Settings.m_PeripheralCount = static_cast<uint16_t>(hw->m_Peripherals.count);
        const int r = Hardware_Save(hw, "Hardware_ConfigurePeripherals", 1);
        if (r != 0) {
            std::printf("Hardware: Hardware_ConfigurePeripherals: Failed to save: %i\r\n", r);
            return -1;
        }
        return 0;
    }
    const uint32_t wanted = Capped(hw->m_Settings.m_PeripheralCount);
    // Peripherals are made with the next index and dropped from the highest one, so that the
    // indexes are always 0 to count - 1 whatever order the rotation left the list in.
    while (hw->m_Peripherals.count != wanted) {
        const uint32_t before = hw->m_Peripherals.count;
        // From three peripherals to five this makes indexes 3 and 4, since the present count is
        // the next free index; from five to three the other branch drops 4 and then 3.
        if (before < wanted) {
            Peripheral* p = nullptr;
            const int r = Peripheral_InitializePtr(hw, static_cast<uint16_t>(before), &p);
            if (r < 0) {
                std::printf("Hardware: Hardware_ConfigurePeripherals: Failed to initialize peripheral: %i\r\n", r);
                return -1;
            }
            // The initialiser is expected to have put the peripheral into the list. If the count
            // did not grow, the loop would repeat forever with the same index, so it gives up with
            // -2.
            if (hw->m_Peripherals.count <= before) {
                std::printf("Hardware: Hardware_ConfigurePeripherals: Failed to register peripheral\r\n");
                Peripheral_DisposePtr(&p);
                return -2;
            }
        } else {
            Drop(hw, HighestIndex(hw));
        }
    }
    return 0;
}

// Either the type or the name is enough. A clock is left out of the periodic resend and of the
// echo of received values.
int Hardware_IsClock(const Peripheral* p) {
    return p->m_PIO.m_Type == kClockType || std::strncmp(p->m_PIO.m_Name, kClockName, sizeof p->m_PIO.m_Name) == 0;
}

// Answers 1 when `message` was filled and 0 when there is nothing to send now. The updater is
// asked first, and while it is busy no peripheral value goes out.
int Hardware_NextMessage(void* user, ComMessage* message, uint64_t now) {
    auto* hw = static_cast<Hardware*>(user);
    if (hw->m_Firmware && ZevediziVavevuduraClient_NextMessage(hw->m_Firmware, message, now) == 1) return 1;
    if (FirmwareBusy(hw)) return 0;
    // Each call examines a single peripheral. Past the last one the cursor becomes null, that call
    // sends nothing, and the next one starts again at the head of the list.
    LinkedListNode* node = hw->m_Cursor ? hw->m_Cursor->next : hw->m_Peripherals.first;
    hw->m_Cursor = node;
    if (!node) return 0;
    auto* p = static_cast<Peripheral*>(node->item);
    if (now < p->m_ResendTime) return 0;
    message->type = Hardware_ValueMessageType;
    if (Buffer_AddUInt16(&message->buffer, p->m_Index) != 0 ||
        Buffer_AddComValue(&message->buffer, &p->m_SetValue) != 0) {
        // The index may already be in the buffer when the value fails to fit; the reset keeps half
        // a message from being left behind.
        Buffer_Reset(&message->buffer);
        return 0;
    }
    // Values are repeated after Peripheral_ResendMS without waiting for a reply, so a lost one is
    // made good by a later round. A clock value goes out once, as a repeat would carry an old
    // time.
    p->m_ResendTime = Hardware_IsClock(p) ? kNever : now + Peripheral_ResendMS;
    MoveToEnd(hw, p);
    return 1;
}

int Hardware_MessageReceived(void* user, ComMessage* m, uint64_t now) {
    auto* hw = static_cast<Hardware*>(user);
    // The board's boot loader channel belongs to the firmware updater.
    if (m->sessionID.type == ComValue_Type_STRING && std::strncmp(m->sessionID.value.text, "VOZ-BTL", 8) == 0) {
        if (hw->m_Firmware) (void)ZevediziVavevuduraClient_MessageReceived(hw->m_Firmware, m, now);
        return 0;
    }
    // A message without a method carries a value in the layout Hardware_NextMessage writes: the
    // 16-bit index, then the value. An unreadable one or an unknown index is left with 0.
    if (IsNone(m->method)) {
        uint16_t index = 0;
        ComValue value;
        if (Buffer_ReadUInt16(&m->buffer, &index) != 0 || Buffer_ReadComValue(&m->buffer, &value) != 0) return 0;
        Peripheral* p = Hardware_GetPeripheral(hw, index);
        if (!p) return 0;
        // A repeated value ends here as handled. Without this, each periodic resend from the other
        // side would trigger an echo.
        if (ComValue_Compare(&value, &p->m_ReceivedValue) == 0) return 1;
        p->m_ReceivedValue = value;
        // A master echoes inputs and a slave outputs. The received value becomes the one to send,
        // and resend time 0 makes it due as soon as the rotation reaches it. Clocks are left out,
        // since this would undo their single sending.
        const uint8_t echoed = hw->m_Role == Hardware_Role_Master ? Peripheral_Direction_Input : Peripheral_Direction_Output;
        if (p->m_PIO.m_Direction == echoed && !Hardware_IsClock(p)) {
            p->m_SetValue = value;
            p->m_ResendTime = 0;
        }
        return 1;
    }
    if (m->method.type != ComValue_Type_STRING) return 0;
    // Each request is taken once: the session and the transport both hand messages here.
    if (MethodIs(m, "Device")) {
        ReceiveDevice(hw, m);
        return 1;
    }
    if (MethodIs(m, "Peripheral")) {
        uint16_t index = 0;
        if (Buffer_ReadUInt16(&m->buffer, &index) != 0) return 0;
        Peripheral* p = Hardware_GetPeripheral(hw, index);
        if (!p) return 0;
        (void)Peripheral_MessageReceived(p, m, now);
        return 1;
    }
    if (MethodIs(m, "Firmware")) {
        ReceiveFirmware(m);
        return 1;
    }
    return 0;
}

int Hardware_Sync_Device_Callback(void* user, int event, ComMessage*, ComMessage* answer, uint64_t) {
    auto* hw = static_cast<Hardware*>(user);
    // Events other than an answer leave m_Synced at 0, so Hardware_Work sends the request again
    // once its deadline has passed.
    if (event != wComTransport_Event_Answer || !answer) return 0;
    int8_t code = 0;
    if (Buffer_ReadInt8(&answer->buffer, &code) != 0) return 0;
    if (code == 0 || code == 1) {
        std::printf("Hardware: Sync device response: %s\r\n", code == 0 ? "OK" : "No change");
    } else if (code == 2 || code == 3) {
        std::printf("Hardware: Sync device response: %i\r\n", code);
        // Codes 2 and 3 bring the other side's record, which replaces ours. It is saved with its
        // own time, and if the save fails the device stays unsynchronised and the exchange is
        // repeated.
        Hardware_Settings settings;
        if (Hardware_ReadBuffer(&settings, &answer->buffer) != 0) return 0;
        settings.m_PeripheralCount = Capped(settings.m_PeripheralCount);
        hw->m_Settings = settings;
        if (Hardware_Save(hw, "Hardware_Sync_Device_Callback", 0) != 0) {
            std::printf("Hardware: Hardware_Sync_Callback: Failed to save\r\n");
            return 1;
        }
    } else if (code < 0) {
        std::printf("Hardware: Sync device response error: %i\r\n", code);
        return 1;
    } else {
        std::printf("Hardware: Sync device response unknown code: %i\r\n", code);
        return 1;
    }
    hw->m_Synced = 1;
    // Hardware_Work holds back the peripherals until this deadline; zero lets it take them up on
    // its next call instead of waiting out the retry time.
    hw->m_DeviceSyncDeadline = 0;
    (void)Hardware_ConfigurePeripherals(hw);
    return 1;
}

void Hardware_Work(Hardware* hw, uint64_t now) {
    wComTransport_Work(&hw->m_Transport, now);
    if (hw->m_Firmware) {
        ZevediziVavevuduraClient_Work(hw->m_Firmware, now);
        if (FirmwareBusy(hw)) return;
    }
    // The initialiser is given no time, so the first call that gets this far starts the delay
    // before the first "Device" request.
    if (hw->m_DeviceSyncTimerState == 0) {
        hw->m_DeviceSyncDeadline = now + Hardware_DeviceSyncStartMS;
        hw->m_DeviceSyncTimerState = 1;
    }
    if (now < hw->m_DeviceSyncDeadline) return;
    if (!hw->m_Synced && hw->m_Session) {
        // The short delay is set first and applies if creating or sending fails; a request that
        // went out replaces it with the longer retry time and ends this call before the
        // peripherals.
        hw->m_DeviceSyncDeadline = now + Hardware_DeviceSyncStartMS;
        ComMessage* m = nullptr;
        if (wComSession_CreateMessage(hw->m_Session, nullptr, 8, "Device", -1, &m) == 0) {
            if (Hardware_WriteBuffer(&hw->m_Settings, &m->buffer) == 0 &&
                wComSession_SendMessage(hw->m_Session, m, Hardware_DeviceSyncTimeoutMS, 1,
                                        Hardware_Sync_Device_Callback, hw) == 0) {
                hw->m_DeviceSyncDeadline = now + Hardware_DeviceSyncRetryMS;
                return;
            }
            wComSession_DestroyMessage(hw->m_Session, m);
        }
    }
    // One synchronisation at a time; a finished one goes to the back of the list.
    Peripheral* finished = nullptr;
    LinkedList_Foreach(&hw->m_Peripherals, node) {
        auto* p = static_cast<Peripheral*>(node->item);
        // The last argument allows a new synchronisation only while none is running. It is worked
        // out anew for each peripheral, so when one finishes, a later one in the list may start in
        // the same pass.
        const int r = Peripheral_Work(p, now, hw->m_SyncPeripheral == nullptr ? 1 : 0);
        if (r == 1) {
            hw->m_SyncPeripheral = p;
        } else if (p == hw->m_SyncPeripheral) {
            hw->m_SyncPeripheral = nullptr;
            finished = p;
        }
    }
    // The move waits until the walk is over, because it takes a node out and appends another,
    // which would disturb the loop or visit the peripheral twice.
    if (finished) MoveToEnd(hw, finished);
}

void Hardware_Dispose(Hardware* hw) {
    if (!hw) return;
    if (hw->m_Firmware) {
        // The updater was given the session and a pointer to m_HWInfo, so it has to go before
        // either of them does.
        ZevediziVavevuduraClient_Dispose(hw->m_Firmware);
        hw->m_Firmware = nullptr;
    }
    // The link outlives this object, so its callback is cleared, but only if it still points to
    // our network layer; a link since joined to another stack is left alone.
    if (hw->m_Link && hw->m_Link->m_FuncOut.user == &hw->m_Network) hw->m_Link->m_FuncOut = {};
    if (hw->m_Session && hw->m_Device) wComDevice_DestroySession(hw->m_Device, hw->m_Session);
    hw->m_Session = nullptr;
    if (hw->m_Device || hw->m_Transport.m_Queue.first) {
        // Queued requests hear of their end while the peripherals they name still exist.
        wComTransport_Dispose(&hw->m_Transport);
        wComNetwork_Dispose(&hw->m_Network);
    }
    hw->m_Device = nullptr;
    hw->m_Cursor = nullptr;
    hw->m_SyncPeripheral = nullptr;
    while (hw->m_Peripherals.first) {
        auto* p = static_cast<Peripheral*>(LinkedList_RemoveFirst(&hw->m_Peripherals));
        // A peripheral held by an owner is only detached and remains for that owner to free; the
        // others are freed here. Each round shortens the list first, so the loop ends.
        if (p->m_Owner) {
            p->m_Hardware = nullptr;
            continue;
        }
        Peripheral_DisposePtr(&p);
    }
    (void)LinkedList_Dispose(&hw->m_Peripherals);
}

void Hardware_DisposePtr(Hardware** hw) {
    if (!hw || !*hw) return;
    Hardware_Dispose(*hw);
    WAllocator_Free(*hw);
    *hw = nullptr;
}

// The global pointer is null afterwards, so Hardware_InitializeGlobal can build a new model.
void Hardware_DisposeGlobal() { Hardware_DisposePtr(&g_Hardware); }
