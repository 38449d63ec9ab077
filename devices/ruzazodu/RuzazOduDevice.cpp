/*
 * Runs one device on the line: its settings come from the caller and its JSON file, its traffic
 * runs over its own session, and its peripherals and virtual device hang from it. Set-up goes
 * file, virtual device, peripherals, session, and a failure on the way takes back what was made.
 * After that the network's task drives the work step, which writes due saves and sends at most one
 * message, while incoming messages arrive through the session callbacks. The two sides meet in the
 * device's fields: handlers set flags and times there, and the work step acts on them. Callbacks
 * carry the raw device pointer, so it must stay at its address until disposal has removed them.
 */
#include "devices/ruzazodu/RuzazOduDevice.h"

#include <cstdio>
#include <cstring>

#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/types/ComMessage.h"
#include "core/types/uuid.h"
#include "core/util/Buffer.h"
#include "core/util/File.h"
#include "core/util/Folder.h"
#include "core/util/jansson_extend.h"
#include "devices/ruzazodu/RuzazOduPeripheral.h"
#include "devices/virtual/VirtualDevice.h"
#include "devices/virtual/VirtualManager.h"
#include "devices/virtual/VirtualPoint.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComSession.h"
#include "network/rozo/wComTransport.h"

namespace {

// Both tables are indexed by the enum values, so their order must match the enums in the header. A
// new enum value needs a new entry here, a higher bound in the two string functions and a higher
// bound in Normalise.
constexpr const char* kTypeNames[] = {"Unknown", "Master", "Slave"};
constexpr const char* kPowerNames[] = {"Unknown", "Constant", "Battery"};

// A type number past the last known one counts as no value too, so a damaged value is never taken
// for an address.
bool IsNone(const ComValue& v) { return v.type == ComValue_Type_NONE || v.type >= ComValue_TypeCount; }

// A value's text form, copied out of the shared text buffer.
struct Text {
    // Two values can stand in one call only because each has its own copy. A temporary Text lives
    // until the end of the full expression, long enough for the printf or json_pack it is passed
    // to. Text beyond 1023 bytes is cut.
    char text[1024];
    explicit Text(const ComValue& v) { std::snprintf(text, sizeof text, "%s", ComValue_ToString(&v)); }
};

// Only the caller's settings pass through here; Load checks "power" from the file itself. A type
// of 3, for example, becomes Unknown.
void Normalise(RuzazOduDevice_Settings* s) {
    if (s->type > RuzazOduDevice_Type_Slave) s->type = RuzazOduDevice_Type_Unknown;
    if (s->power > RuzazOduDevice_Power_Battery) s->power = RuzazOduDevice_Power_Unknown;
}

// Moves an unusable file aside, so that nothing written later destroys it: true when it was.
bool KeepAsBad(const char* path) {
    char bad[FOLDER_PATH_MAX];
    if (File_KeepAsBad(path, bad, sizeof bad) == 0) {
        std::printf("Warning! %s cannot be used and was kept as %s\r\n", path, bad);
        return true;
    }
    std::printf("Warning! %s cannot be used and cannot be kept aside\r\n", path);
    return false;
}

// Whether the value's text can stand in the device file (a JSON text is UTF-8).
bool Storable(const ComValue& v) {
    // json_string gives NULL for text that is not valid UTF-8. The check uses the same cut copy
    // that BuildDocument stores, so a value accepted here does not make every later save of the
    // device fail.
    json_t* text = json_string(Text(v).text);
    const bool ok = text != nullptr;
    jansson_free(text);
    return ok;
}

// A ComValue text under the key: 0 parsed, 1 missing, -1 present but not a value text.
int ParseKey(json_t* document, const char* key, ComValue* out) {
    // A missing key leaves *out as it was, which is how settings given by the caller survive a
    // file that does not name them.
    json_t* node = json_object_get(document, key);
    if (!node) return 1;
    ComValue v;
    if (ComValue_ParseJSON(document, key, &v) < 0) return -1;
    *out = v;
    return 0;
}

// Errors are gathered in e and looked at once at the end. This works because jansson's "_new"
// calls return -1 for a NULL value, so a text that could not be made shows up here instead of
// leaving a gap in the file. The caller releases the result.
json_t* BuildDocument(const RuzazOduDevice* d) {
    json_t* doc = json_object();
    json_t* list = json_array();
    if (!doc || !list) {
        jansson_free(doc);
        jansson_free(list);
        return nullptr;
    }
    int e = json_object_set_new(doc, "version", json_integer(1));
    const RuzazOduDevice_Settings& s = d->m_Settings;
    // The type itself is not written; it only picks the keys. A device of Unknown type gets
    // neither group, just its address and peripherals.
    if (s.type == RuzazOduDevice_Type_Master) {
        e |= json_object_set_new(doc, "function", json_string(Text(s.function).text));
        e |= json_object_set_new(doc, "channel", json_string(Text(s.channel).text));
        e |= json_object_set_new(doc, "power", json_integer(s.power));
    }
    if (s.type == RuzazOduDevice_Type_Slave)
        e |= json_object_set_new(doc, "network", json_string(Text(s.network).text));
    e |= json_object_set_new(doc, "remote", json_string(Text(s.remote).text));
    for (LinkedListNode* n = d->m_Peripherals.first; n; n = n->next) {
        const auto* p = static_cast<const RuzazOduPeripheral*>(n->item);
        e |= json_array_append_new(list, json_pack("{s:s, s:s, s:s}", "id", p->m_ID.text, "local",
                                                   Text(p->m_Local).text, "remote", Text(p->m_Remote).text));
    }
    // From here the list belongs to the document, even if this call fails, so only the document is
    // released below.
    e |= json_object_set_new(doc, "peripherals", list);
    if (e != 0) {
        jansson_free(doc);
        return nullptr;
    }
    return doc;
}

// The id is a hash of the address text, so the same address leads to the same virtual device after
// a restart. Without a virtual manager the device simply runs without one.
void CreateVirtualDevice(RuzazOduDevice* d) {
    if (!g_VirtualManager) return;
    const Text remote(d->m_Settings.remote);
    uuid id;
    uuid_GenerateHash(&id, remote.text);
    json_t* record = json_pack("{s:s, s:s, s:s, s:s}", "id", id.text, "type", "device", "model",
                               Text(d->m_Settings.function).text, "name", remote.text);
    VirtualDevice* vd = nullptr;
    const int r = record ? VirtualManager_CreateDevice(g_VirtualManager, record, &vd) : -2;
    std::printf("RuzazOduDevice: VirtualManager_CreateDevice: %i\r\n", r);
    if (r != 0) jansson_free(record);  // only a new device takes the record over
    // Code 1 also yields a usable device, but not one made by this call. It is linked without
    // being owned, and ReleaseVirtualDevice then leaves it standing.
    if (r == 0 || r == 1) d->m_VirtualDevice = vd;
    d->m_VirtualOwned = r == 0 ? 1 : 0;
}

void ReleaseVirtualDevice(RuzazOduDevice* d) {
    if (d->m_VirtualOwned && d->m_VirtualDevice && g_VirtualManager)
        (void)VirtualManager_DestroyDevice(g_VirtualManager, &d->m_VirtualDevice);
    d->m_VirtualDevice = nullptr;
    d->m_VirtualOwned = 0;
}

void DisposePeripherals(RuzazOduDevice* d) {
    while (d->m_Peripherals.count > 0) {
        // Each peripheral leaves the list before it is freed, so the list holds no pointer to
        // freed memory at any point.
        auto* p = static_cast<RuzazOduPeripheral*>(LinkedList_RemoveFirst(&d->m_Peripherals));
        RuzazOduPeripheral_DisposePtr(&p);
    }
    (void)LinkedList_Dispose(&d->m_Peripherals);
}

// Ends what set-up made, in the reverse order.
void Undo(RuzazOduDevice* d) {
    // Peripherals go before the virtual device because their points belong to it. The session is
    // not handled here: Dispose ends it before calling this, and in Initialize a spawned session
    // is the last step that can fail.
    DisposePeripherals(d);
    ReleaseVirtualDevice(d);
    wString_Dispose(&d->m_Path);
}

// Sends "Peripheral" with this side's pair: true when it was queued.
bool SendPeripheral(RuzazOduDevice* d, const RuzazOduPeripheral* p) {
    ComMessage* m = nullptr;
    if (!d->m_Session || wComSession_CreateMessage(d->m_Session, nullptr, 5, "Peripheral", -1, &m) != 0) return false;
    // Until wComSession_SendMessage returns 0 the message is this function's to destroy, whether
    // building or sending failed.
    if (RuzazOduPeripheral_BuildMessage(p, m) != 0 ||
        wComSession_SendMessage(d->m_Session, m, RuzazOduDevice_MessageTimeoutMS, 1, nullptr, nullptr) != 0) {
        wComSession_DestroyMessage(d->m_Session, m);
        return false;
    }
    return true;
}

bool SendHeartbeat(RuzazOduDevice* d) {
    ComMessage* m = nullptr;
    if (!d->m_Session || wComSession_CreateMessage(d->m_Session, nullptr, 5, "Heartbeat", -1, &m) != 0) return false;
    // The device is registered as the callback's user pointer, which is why Dispose must remove
    // the session's callbacks before the memory goes.
    if (Buffer_AddUInt8(&m->buffer, 1) != 0 || wComSession_SendMessage(d->m_Session, m, RuzazOduDevice_MessageTimeoutMS,
                                                                       1, RuzazOduDevice_HeartCallback, d) != 0) {
        wComSession_DestroyMessage(d->m_Session, m);
        return false;
    }
    return true;
}

bool Due(const RuzazOduPeripheral* p, uint64_t now) {
    // A last send later than now counts as no time passed; the unsigned subtraction would
    // otherwise wrap to a huge number and make the peripheral due at once.
    const uint64_t since = now >= p->m_LastSend ? now - p->m_LastSend : 0;
    // A change waits for the shorter limit, and silence alone for the longer one. With limits of,
    // say, 1000 and 60000 ms, a changed peripheral last sent 1500 ms ago is due, while an
    // unchanged one waits until 60000.
    return since >= p->m_MaxSilenceMS || (p->m_Changed && since >= p->m_MinResendMS);
}

void SendDuePeripheral(RuzazOduDevice* d, uint64_t now) {
    RuzazOduPeripheral* due = nullptr;
    for (LinkedListNode* n = d->m_Peripherals.first; n; n = n->next) {
        auto* p = static_cast<RuzazOduPeripheral*>(n->item);
        if (Due(p, now)) {
            due = p;
            break;
        }
    }
    if (!due) return;
    std::printf("------------------\r\nTX (%s)\r\n", due->m_ID.text);
    std::printf("My Local: %s\r\n", ComValue_ToString(&due->m_Local));
    std::printf("My Remote: %s\r\n----------------\r\n", ComValue_ToString(&due->m_Remote));
    // Both fields change once the message is queued, not when it is answered. If queuing fails
    // they stay as they are, so the peripheral remains due and gets another turn after the others.
    if (SendPeripheral(d, due)) {
        due->m_Changed = 0;
        due->m_LastSend = now;
    }
    // In rotation, so that one peripheral that cannot be sent does not hold back the others.
    (void)LinkedList_MoveToEnd(&d->m_Peripherals, due);
}

int HandleHeartbeat(RuzazOduDevice* d, ComMessage* m, uint64_t now) {
    // Only a heartbeat from the device's own address renews the time; one from another source is
    // still answered below. The test for no address keeps a device without one from matching a
    // message without a source.
    if (!IsNone(d->m_Settings.remote) && ComValue_Compare(&d->m_Settings.remote, &m->source) == 0)
        d->m_LastHeartbeat = now;
    if (m->type != 2 && m->type != 8) return 1;  // nothing to answer
    ComMessage* answer = nullptr;
    // A failed answer still reports the message as handled.
    if (wComSession_CreateResponseMessage(d->m_Session, -1, m, &answer) != 0) return 1;
    if (Buffer_AddUInt8(&answer->buffer, 1) != 0 ||
        wComSession_SendMessage(d->m_Session, answer, RuzazOduDevice_MessageTimeoutMS, 1, nullptr, nullptr) != 0)
        wComSession_DestroyMessage(d->m_Session, answer);
    return 1;
}

int HandlePeripheral(RuzazOduDevice* d, ComMessage* m, uint64_t now) {
    // The whole body is checked before anything is made from it.
    Buffer check = m->buffer;
    uint8_t version = 0;
    uint8_t id[16];
    uint8_t a = 0;
    uint8_t b = 0;
    ComValue v;
    // Layout: version, 16 uuid bytes, two bytes that must both be 1, then two values. Reading goes
    // through the copy, so the message's own read position stays put. The values are only tested
    // here; v is overwritten by the second. Afterwards the original skips 1 + 16 = 17 bytes, so
    // the peripheral's handler starts at the two single bytes.
    if (Buffer_ReadUInt8(&check, &version) != 0 || version != RuzazOduPeripheral_Version ||
        Buffer_ReadBuffer(&check, id, sizeof id) != sizeof id || Buffer_ReadUInt8(&check, &a) != 0 ||
        Buffer_ReadUInt8(&check, &b) != 0 || a != 1 || b != 1 || Buffer_ReadComValue(&check, &v) != 0 || !Storable(v) ||
        Buffer_ReadComValue(&check, &v) != 0 || !Storable(v))
        return 0;
    (void)Buffer_ForwardRead(&m->buffer, 1 + sizeof id);

    char text[uuid_TextLength + 1];
    uuid_ToString(id, text);
    RuzazOduPeripheral* p = RuzazOduDevice_GetPeripheral(d, text);
    if (!p) {
        std::printf("Peripheral not found: %s\r\n", text);
        // The limit is tested before anything is allocated. With 64 peripherals held, a 65th uuid
        // is reported and the message counts as handled, while messages for the 64 known ones
        // still get through.
        if (d->m_Peripherals.count >= RuzazOduDevice_MaxPeripherals) {
            std::printf("Warning! RuzazOdu device %s has %u peripherals: %s is not taken\r\n",
                        Text(d->m_Settings.remote).text, RuzazOduDevice_MaxPeripherals, text);
            return 1;
        }
        if (RuzazOduPeripheral_InitializePtr(text, &p) != 0) return 0;
        // On any non-zero code the device has not taken the peripheral over, so it must be
        // disposed of here.
        if (RuzazOduDevice_RegisterPeripheral(d, p) != 0) {
            RuzazOduPeripheral_DisposePtr(&p);
            return 0;
        }
        // Both flags are needed: m_SavePending makes the work step look at saving at all, and
        // m_SaveAtOnce lets it pass over the one-minute wait. The write comes in a later work
        // step, after the peripheral has handled this message.
        d->m_SaveAtOnce = 1;
        d->m_SavePending = 1;
    }
    return RuzazOduPeripheral_MessageReceived(p, m, now) == 1 ? 1 : 0;
}

bool MethodIs(const ComMessage* m, const char* name) {
    // The length bound keeps the comparison inside the value's area even if a text from the line
    // has no terminator.
    return m->method.type == ComValue_Type_STRING && std::strncmp(m->method.value.text, name, ComValue_AreaSize) == 0;
}

}  // namespace

const char* RuzazOduDevice_Type_String(uint32_t type) { return kTypeNames[type <= 2 ? type : 0]; }

const char* RuzazOduDevice_Power_String(uint32_t power) { return kPowerNames[power <= 2 ? power : 0]; }

void RuzazOduDevice_ClearSettings(RuzazOduDevice_Settings* s) {
    std::memset(s, 0, sizeof *s);
    ComValue_Clear(&s->network);
    ComValue_Clear(&s->function);
    ComValue_Clear(&s->channel);
    ComValue_Clear(&s->remote);
}

int RuzazOduDevice_Initialize(RuzazOduDevice* d, wComSession* serviceSession, const char* path,
                              const RuzazOduDevice_Settings* settings) {
    // Zeroing comes before the first return so that a failed device is still in a defined state:
    // with a null path text, Dispose returns without touching anything.
    std::memset(d, 0, sizeof *d);
    LinkedList_Initialize(&d->m_Peripherals);
    if (!settings) return -1;
    d->m_ServiceSession = serviceSession;
    if (wString_Initialize(&d->m_Path, 64) != 0 || wString_Set(&d->m_Path, path ? path : "") != 0) {
        wString_Dispose(&d->m_Path);
        return -4;
    }
    // These settings are the starting point; Load then lays the file's values over them.
    d->m_Settings = *settings;
    Normalise(&d->m_Settings);

    json_t* document = nullptr;
    const int loaded = RuzazOduDevice_Load(d, &document);
    std::printf("RuzazOduDevice_Load: %i\r\n", loaded);
    if (loaded != 0) {
        std::printf("RuzazOduDevice_Load failed: %i\r\n", loaded);
        // Load fails both for a missing file and for an unusable one. With no file there is
        // nothing to preserve, so a newly bound device with an address goes on to have its first
        // file written from the caller's settings. An unusable file must first be moved aside.
        const bool kept = !File_Exist(d->m_Path.text) || KeepAsBad(d->m_Path.text);
        // Without its address a device is nobody: such a file is not written. Nor is a file
        // written over one that could not be kept aside.
        if (!kept || IsNone(d->m_Settings.remote)) {
            std::printf("RuzazOduDevice_Save failed: %i\r\n", -2);
            Undo(d);
            return -2;
        }
        const int saved = RuzazOduDevice_Save(d, 1);
        if (saved != 0) {
            std::printf("RuzazOduDevice_Save failed: %i\r\n", saved);
            Undo(d);
            return -2;
        }
        std::printf("RuzazOduDevice_Save success\r\n");
    } else {
        std::printf("RuzazOduDevice_Load success\r\n");
    }

    RuzazOduDevice_Print(d);
    // The network ID is set on the device behind the service session, so it applies to everything
    // sharing that device and not just to this one's session.
    if (d->m_Settings.type == RuzazOduDevice_Type_Slave && serviceSession && serviceSession->m_Device)
        wComDevice_SetNetworkID(serviceSession->m_Device, &d->m_Settings.network);

    // Has to exist before the peripherals are registered, since their points live in it.
    CreateVirtualDevice(d);

    // There is no document when the file was only just written, and the device then starts without
    // peripherals. The document is released on both paths, before the result is judged.
    if (document) {
        const int r = RuzazOduDevice_LoadPeripherals(d, document);
        jansson_free(document);
        if (r != 0) {
            std::printf("RuzazOduDevice_LoadPeripherals failed: %i\r\n", r);
            KeepAsBad(d->m_Path.text);
            Undo(d);
            return -3;
        }
    }

    // Spawned last, so that the handlers set below find settings, virtual device and peripherals
    // in place when the first message comes.
    const int spawned = serviceSession
                            ? wComSession_Spawn(serviceSession, RuzazOduDevice_SessionType, &d->m_Settings.function,
                                                &d->m_Settings.channel, &d->m_Settings.remote, &d->m_Session)
                            : -2;
    if (spawned != 0) {
        std::printf("wComSession_Spawn failed: %i\r\n", spawned);
        d->m_Session = nullptr;
        Undo(d);
        return -4;
    }
    d->m_Session->m_Callbacks = {0, d, RuzazOduDevice_NextMessage, RuzazOduDevice_MessageReceived, nullptr};
    return 0;
}

int RuzazOduDevice_InitializePtr(wComSession* serviceSession, const char* path, const RuzazOduDevice_Settings* settings,
                                 RuzazOduDevice** out) {
    auto* d = static_cast<RuzazOduDevice*>(WAllocator_Alloc(sizeof(RuzazOduDevice)));
    if (!d) return -1;
    // Initialize has already taken back its own work, so only the memory is left to free. *out is
    // written on success alone.
    if (RuzazOduDevice_Initialize(d, serviceSession, path, settings) != 0) {
        WAllocator_Free(d);
        return -2;
    }
    *out = d;
    return 0;
}

int RuzazOduDevice_Load(RuzazOduDevice* d, json_t** out) {
    if (!File_Exist(d->m_Path.text)) return -1;
    json_error_t error;
    json_t* doc = jansson_load_file(d->m_Path.text, 0, &error);
    // Valid JSON with another root, such as an array, is refused as well.
    if (!doc || !json_is_object(doc)) {
        jansson_free(doc);
        return -1;
    }
    // Parsing fills a copy, so a file that fails halfway leaves the device's settings untouched.
    // "network", "function" and "channel" may be missing, but "remote" must be there and hold a
    // value. The first key that fails decides the code.
    RuzazOduDevice_Settings s = d->m_Settings;
    int code = 0;
    if (ParseKey(doc, "network", &s.network) < 0)
        code = -2;
    else if (ParseKey(doc, "function", &s.function) < 0)
        code = -3;
    else if (ParseKey(doc, "channel", &s.channel) < 0)
        code = -4;
    else if (ParseKey(doc, "remote", &s.remote) != 0 || IsNone(s.remote))
        code = -5;
    if (code != 0) {
        jansson_free(doc);
        return code;
    }
    json_int_t power = 0;
    json_t* node = json_object_get(doc, "power");
    if (json_is_integer(node)) {
        power = json_integer_value(node);
        // The range is tested on the wide integer before the cast; 4294967297 would otherwise
        // become 1 and pass as Constant. A value out of range reads as Unknown, while a missing or
        // non-integer one keeps the caller's setting.
        s.power = power >= 0 && power <= RuzazOduDevice_Power_Battery ? static_cast<uint32_t>(power) : 0;
    }
    d->m_Settings = s;
    if (out)
        *out = doc;
    else
        jansson_free(doc);
    return 0;
}

int RuzazOduDevice_Save(RuzazOduDevice* d, int force) {
    std::printf("RuzazOduDevice_Save: %s > ", d->m_Path.text);
    const uint64_t wall = SystemTimeMS();
    // With a last save at 100000 ms, an unforced call at 130000 is only noted as pending, and one
    // at 160000 writes. If the wall clock has been set back, the write goes ahead rather than
    // waiting for the clock to catch up.
    if (!force && d->m_LastSave != 0 && wall >= d->m_LastSave && wall - d->m_LastSave < RuzazOduDevice_SaveIntervalMS) {
        std::printf("Save time not reached yet!\r\n");
        d->m_SavePending = 1;
        return 1;
    }
    std::printf("Saving data to: %s\r\n", d->m_Path.text);
    json_t* doc = BuildDocument(d);
    const int r = doc ? jansson_dump_file(doc, d->m_Path.text, JSON_INDENT(1)) : -1;
    jansson_free(doc);
    // Success or not, the next try is a minute away: a failing disk is not hammered every pass.
    d->m_LastSave = wall;
    // Cleared even after a failed write, because a set flag would make the work step try again on
    // every pass.
    d->m_SaveAtOnce = 0;
    if (r != 0) {
        std::printf("Failed to save RuzazOduDevice data! Jansson dump Errorcode: %i\r\n", r);
        d->m_SavePending = 1;
        return -2;
    }
    d->m_SavePending = 0;
    return 0;
}

int RuzazOduDevice_LoadPeripherals(RuzazOduDevice* d, json_t* document) {
    json_t* list = json_object_get(document, "peripherals");
    // An empty array is fine; a missing one fails the whole load. Single bad entries below are
    // just skipped.
    if (!json_is_array(list)) return -1;
    size_t index = 0;
    json_t* entry = nullptr;
    // The entry, its id and the text are borrowed from the document, which therefore has to
    // outlive this loop.
    json_array_foreach(list, index, entry) {
        const json_t* id = json_object_get(entry, "id");
        if (!json_is_string(id)) {
            std::printf("No id found!\r\n");
            continue;
        }
        const char* text = json_string_value(id);
        // The first entry with a given uuid wins; later duplicates are ignored.
        if (RuzazOduDevice_GetPeripheral(d, text)) continue;
        if (d->m_Peripherals.count >= RuzazOduDevice_MaxPeripherals) {
            std::printf("Warning! %s holds more than %u peripherals: the rest are not taken\r\n", d->m_Path.text,
                        RuzazOduDevice_MaxPeripherals);
            break;
        }
        RuzazOduPeripheral* p = nullptr;
        if (RuzazOduPeripheral_InitializePtr(text, &p) != 0) continue;
        ComValue v;
        // A value that does not parse leaves what the peripheral was initialised with. Both are
        // filled in before registration, so the peripheral is complete when it is linked to the
        // device.
        if (ComValue_ParseJSON(entry, "local", &v) > 0) p->m_Local = v;
        if (ComValue_ParseJSON(entry, "remote", &v) > 0) p->m_Remote = v;
        if (RuzazOduDevice_RegisterPeripheral(d, p) != 0) RuzazOduPeripheral_DisposePtr(&p);
    }
    return 0;
}

void RuzazOduDevice_Work(RuzazOduDevice* d, uint64_t now) {
    if (d->m_SavePending) {
        const uint64_t wall = SystemTimeMS();
        // The interval is judged here, so Save is called with force. A clock set back counts as
        // due.
        if (d->m_SaveAtOnce || wall < d->m_LastSave || wall - d->m_LastSave >= RuzazOduDevice_SaveIntervalMS)
            (void)RuzazOduDevice_Save(d, 1);
    }
    const wComDevice* line = d->m_ServiceSession ? d->m_ServiceSession->m_Device : nullptr;
    // Sending stands last in the condition, so it is tried only when all the rest holds.
    // m_NextHeartbeat starts at 0, which makes the first one due at once; sent at 25000 ms, the
    // next is due at 35000. Success ends the step, and the peripherals wait for the next one. A
    // failure leaves the time unchanged and lets the peripherals have this step.
    if (d->m_Settings.type == RuzazOduDevice_Type_Slave && d->m_Settings.power == RuzazOduDevice_Power_Constant &&
        line && !IsNone(line->m_NetworkID) && now >= d->m_NextHeartbeat && SendHeartbeat(d)) {
        d->m_NextHeartbeat = now + RuzazOduDevice_HeartbeatMS;
        return;
    }
    // Run before the sending, so that a peripheral marked as changed here can go out in the same
    // step.
    for (LinkedListNode* n = d->m_Peripherals.first; n; n = n->next)
        RuzazOduPeripheral_Work(static_cast<RuzazOduPeripheral*>(n->item), now);
    SendDuePeripheral(d, now);
}

int RuzazOduDevice_MessageReceived(void* user, ComMessage* m, uint64_t now) {
    auto* d = static_cast<RuzazOduDevice*>(user);
    if (!d || m->method.type != ComValue_Type_STRING) return 0;
    if (MethodIs(m, "Heartbeat")) return HandleHeartbeat(d, m, now);
    if (MethodIs(m, "Peripheral")) return HandlePeripheral(d, m, now);
    return 0;
}

int RuzazOduDevice_NextMessage(void*, ComMessage*, uint64_t) { return 0; }

int RuzazOduDevice_Bind(RuzazOduDevice* d) {
    if (d->m_Settings.type == RuzazOduDevice_Type_Master) return -1;
    if (d->m_Binding) return 1;
    // The request goes over the service session, because the device's own session is tied to a
    // remote address that binding has yet to supply. A device of Unknown type may bind too; only a
    // master is refused.
    wComSession* s = d->m_ServiceSession;
    ComMessage* m = nullptr;
    if (!s || wComSession_CreateMessage(s, nullptr, 8, "Bind", -1, &m) != 0) return -2;
    // Asked of whoever answers on the line: no network, session ID or instance yet.
    ComValue_Clear(&m->network);
    ComValue_Clear(&m->sessionID);
    ComValue_Clear(&m->sessionInstance);
    if (Buffer_AddUInt8(&m->buffer, RuzazOduDevice_Version) != 0 ||
        Buffer_AddComValue(&m->buffer, &d->m_Settings.function) != 0 ||
        Buffer_AddComValue(&m->buffer, &d->m_Settings.channel) != 0 ||
        wComSession_SendMessage(s, m, RuzazOduDevice_BindTimeoutMS, RuzazOduDevice_BindRetries,
                                RuzazOduDevice_BindCallback, d) != 0) {
        wComSession_DestroyMessage(s, m);
        return -2;
    }
    // Set only once the request is queued. The Finished event in BindCallback clears it, and until
    // then further calls return 1.
    d->m_Binding = 1;
    return 0;
}

int RuzazOduDevice_BindCallback(void* user, int event, ComMessage*, ComMessage* answer, uint64_t) {
    auto* d = static_cast<RuzazOduDevice*>(user);
    if (!d) return 0;
    // Comes whether or not a usable answer did, so a bind without success can be started again.
    if (event == wComTransport_Event_Finished) {
        d->m_Binding = 0;
        return 0;
    }
    if (event != wComTransport_Event_Answer || !answer) return 0;
    Buffer body = answer->buffer;
    uint8_t version = 0;
    int8_t code = 0;
    ComValue network;
    // Codes 0 and 1 both count as bound; a negative code, another version or a short body changes
    // nothing.
    if (Buffer_ReadUInt8(&body, &version) != 0 || version != RuzazOduDevice_Version ||
        Buffer_ReadInt8(&body, &code) != 0 || code < 0 || Buffer_ReadComValue(&body, &network) != 0)
        return 0;
    // Settings, line device and device session have to move together, or the session would go on
    // addressing the old remote. The save is not forced: within a minute of the last one it stays
    // pending for the work step.
    d->m_Settings.network = network;
    d->m_Settings.remote = answer->source;
    if (d->m_ServiceSession && d->m_ServiceSession->m_Device)
        wComDevice_SetNetworkID(d->m_ServiceSession->m_Device, &network);
    if (d->m_Session) (void)wComSession_SetRemoteID(d->m_Session, &answer->source);
    (void)RuzazOduDevice_Save(d, 0);
    // The master that just answered may be a different one, so every peripheral is marked to be
    // sent to it.
    RuzazOduDevice_ResetPeripherals(d);
    return 1;
}

int RuzazOduDevice_HeartCallback(void*, int event, ComMessage*, ComMessage*, uint64_t) {
    return event == wComTransport_Event_Answer ? 1 : 0;
}

void RuzazOduDevice_ResetPeripherals(RuzazOduDevice* d) {
    for (LinkedListNode* n = d->m_Peripherals.first; n; n = n->next) {
        auto* p = static_cast<RuzazOduPeripheral*>(n->item);
        // Zero makes the time since the last send equal to now, so each peripheral is due once now
        // has reached its shorter limit. They still leave one per work step: 64 peripherals take
        // at least 64 steps.
        p->m_LastSend = 0;
        p->m_Changed = 1;
    }
}

RuzazOduPeripheral* RuzazOduDevice_GetPeripheral(RuzazOduDevice* d, const char* uuidText) {
    uuid id;
    if (!uuidText || uuid_Validate(uuidText) != 1 || uuid_Parse(&id, uuidText) != 0) return nullptr;
    for (LinkedListNode* n = d->m_Peripherals.first; n; n = n->next) {
        auto* p = static_cast<RuzazOduPeripheral*>(n->item);
        // The 16 bytes are compared, not the texts, so two spellings that parse to the same uuid
        // find the same peripheral. Invalid text reads as not found.
        if (std::memcmp(p->m_ID.data, id.data, 16) == 0) return p;
    }
    return nullptr;
}

int RuzazOduDevice_RegisterPeripheral(RuzazOduDevice* d, RuzazOduPeripheral* p) {
    if (RuzazOduDevice_GetPeripheral(d, p->m_ID.text)) return 1;
    if (d->m_Peripherals.count >= RuzazOduDevice_MaxPeripherals) return -1;
    RuzazOduPeripheral_SetDevice(p, d);
    if (LinkedList_AddLast(&d->m_Peripherals, p) != 0) {
        // The caller keeps the peripheral after a refusal, so it must not go on pointing at this
        // device.
        p->m_Device = nullptr;
        return -2;
    }
    return 0;
}

int RuzazOduDevice_UnregisterPeripheral(RuzazOduDevice* d, RuzazOduPeripheral* p) {
    // Removal doubles as the membership test: a peripheral not in this list is left untouched,
    // point included.
    if (!LinkedList_Remove(&d->m_Peripherals, p)) return 1;
    // The point goes with it, so that the next peripheral to ask may have the device's point.
    if (p->m_Point && d->m_VirtualDevice) (void)VirtualDevice_DestroyPoint(d->m_VirtualDevice, &p->m_Point);
    p->m_Point = nullptr;
    p->m_Device = nullptr;
    return 0;
}

void RuzazOduDevice_Print(const RuzazOduDevice* d) {
    const RuzazOduDevice_Settings& s = d->m_Settings;
    std::printf("----------------New RuzazOduDevice Loaded----------------\r\n");
    std::printf("type: %s\r\n", RuzazOduDevice_Type_String(s.type));
    if (s.type == RuzazOduDevice_Type_Slave) std::printf("network: %s\r\n", Text(s.network).text);
    std::printf("function: %s\r\n", Text(s.function).text);
    std::printf("channel: %s\r\n", Text(s.channel).text);
    std::printf("remote: %s\r\n", Text(s.remote).text);
    std::printf("power: %s\r\n", RuzazOduDevice_Power_String(s.power));
}

void RuzazOduDevice_Dispose(RuzazOduDevice* d) {
    if (!d || !d->m_Path.text) return;
    std::printf("RuzazOduDevice_Dispose(%p)\r\n", static_cast<void*>(d));
    // A change of the last minute is not lost with the stop.
    if (d->m_SavePending) (void)RuzazOduDevice_Save(d, 1);
    // A "Bind" still under way on the service session holds this device as its user pointer. That
    // session outlives the device, so a late event would otherwise reach freed memory.
    if (d->m_ServiceSession) wComSession_RemoveCallbacks(d->m_ServiceSession, d);
    if (d->m_Session) {
        wComSession_RemoveCallbacks(d->m_Session, d);
        if (d->m_ServiceSession)
            wComSession_Unspawn(d->m_ServiceSession, d->m_Session);
        else
            wComSession_Dispose(d->m_Session);
        d->m_Session = nullptr;
    }
    // Has to come after the save above, which still reads the peripherals and the path.
    Undo(d);
}

void RuzazOduDevice_DisposePtr(RuzazOduDevice** d) {
    if (!d || !*d) return;
    RuzazOduDevice_Dispose(*d);
    WAllocator_Free(*d);
    *d = nullptr;
}
