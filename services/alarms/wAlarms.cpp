/*
 * Keeps a list of alarms and serves it to remote callers by two routes: packets on a relay
 * channel, which end in wAlarms_ProcessPacket, and JSON messages on a session, which
 * wAlarms_JSONMessageReceived passes to a table of handlers. Both routes work on the same list and
 * change alarms through wAlarm_SetSigned and wAlarm_SetBlocked. The service's task works at most
 * once a second, opens the channel once a relay network exists and drives the alarm delays.
 * wAlarms_InitializeOn builds everything in stages and undoes a failed start with wAlarms_Dispose,
 * which deletes the task before it releases what the task uses.
 */
#include "services/alarms/wAlarms.h"

#include <jansson.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/RoreRava.h"
#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/types/ComID.h"
#include "core/util/File.h"
#include "core/util/Folder.h"
#include "core/util/json_extend.h"
#include "core/util/tinydir.h"
#include "network/relay/DoradozLayer.h"
#include "network/relay/wNetworkChannel.h"
#include "network/relay/wNetworkSubLayer.h"
#include "network/rozo/wComAccess.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComSession.h"
#include "network/servers/Auth_Client.h"
#include "network/servers/CloudClientNetwork.h"

wAlarms* g_Alarms = nullptr;

namespace {

int AuthNotify(const uint8_t recipient[16], const char* title, const char* text) {
    return Auth_Client_SendNotification(g_AuthClient, recipient, title, text);
}

// One notifier serves the whole process; wAlarm_SetEvent reaches it through wAlarms_Notify.
wAlarms_NotifyFunc g_Notify = AuthNotify;

constexpr std::string_view kJSON = ".json";

// A name "<uuid>.json" whose uuid is written in its canonical form: the only files taken as alarms.
bool IsAlarmFileName(const char* name, uuid* id) {
    const std::string_view n(name);
    // The exact length is checked first, which keeps the copy below within the name and rules out
    // the service's own data.json.
    if (n.size() != uuid_TextLength + kJSON.size() || n.substr(uuid_TextLength) != kJSON) return false;
    char text[uuid_TextLength + 1];
    std::memcpy(text, name, uuid_TextLength);
    text[uuid_TextLength] = 0;
    if (!uuid_Validate(text) || uuid_Parse(id, text) != 0) return false;
    // A uuid that parses but is spelled differently is refused, because wAlarm_Initialize names
    // its file by the canonical text and would look for another file.
    return std::memcmp(id->text, text, uuid_TextLength) == 0;
}

// Gives an empty text, not null, when the configuration, the key or a string value is missing. The
// pointer belongs to the configuration and must not be freed.
const char* ConfigText(const char* key) {
    const json_t* v = g_RoreRava.config ? json_object_get(g_RoreRava.config, key) : nullptr;
    return json_is_string(v) ? json_string_value(v) : "";
}

// Opens channel 97 once the relay network exists. 0 open (or nothing to open on yet); -3 refused.
int OpenChannel(wAlarms* s) {
    if (s->m_Channel) return 0;
    // A network given at initialization goes before the global one, which may appear later; until
    // then the result is 0 and wAlarms_Work tries again.
    wNetworkSubLayer* network = s->m_Network ? s->m_Network : g_RoreRava.relayNetwork;
    if (!network) {
        if (!s->m_Waiting) printf("Waiting for Doradoz network...\r\n");
        s->m_Waiting = 1;
        return 0;
    }
    s->m_Channel = wNetworkSubLayer_Listen(network, s->m_ChannelNumber, nullptr, nullptr);
    // A refusal makes initialization fail, but wAlarms_Work drops the result and tries again a
    // second later.
    if (!s->m_Channel) return -3;
    wNetworkChannel_SetUtilizer(s->m_Channel, wAlarms_SessionType, wAlarms_PacketReceived, s);
    return 0;
}

void DataPath(const wAlarms* s, char* out, size_t size) { std::snprintf(out, size, "%s/data.json", s->m_Folder.text); }

// Takes the files directly in the service's folder; internal alarms lie in a subfolder that this
// loop does not enter. A folder that cannot be opened gives no alarms and no error.
void LoadAlarmFiles(wAlarms* s) {
    tinydir_dir dir;
    if (tinydir_open(&dir, s->m_Folder.text) != 0) return;
    while (dir.has_next) {
        tinydir_file f;
        uuid id;
        // The lookup skips a uuid that is already in the list, since two alarms with the same uuid
        // would write to the same file.
        if (tinydir_readfile(&dir, &f) == 0 && f.is_reg && !f.is_dir && IsAlarmFileName(f.name, &id) &&
            !wAlarms_GetAlarm(s, id.text)) {
            wAlarm* a = nullptr;
            const int r = wAlarm_Initialize(s, id.text, nullptr, 0, &a);
            // Result 2, a file that could not be read, still gives an alarm with default values,
            // but it is not saved over that file.
            if (r >= 0) {
                // Defaults replace what was missing; a damaged file was kept aside first.
                if (r == 1 || r == 3) (void)wAlarm_Save(a);
                if (wAlarms_RegisterAlarm(s, a) < 0) wAlarm_Dispose(a);
            } else {
                printf("wAlarm_Initialize(%s): %i\r\n", id.text, r);
            }
        }
        tinydir_next(&dir);
    }
    tinydir_close(&dir);
}

}  // namespace

void wAlarms_SetNotifier(wAlarms_NotifyFunc notify) { g_Notify = notify ? notify : AuthNotify; }

int wAlarms_Notify(const uint8_t recipient[16], const char* title, const char* text) {
    return g_Notify(recipient, title, text);
}

// The list holds the bare pointer, so an alarm entered twice could be released twice in
// wAlarms_Dispose; a second registration gives 1 and changes nothing.
int wAlarms_RegisterAlarm(wAlarms* s, wAlarm* a) {
    if (LinkedList_IndexOf(&s->m_Alarms, a) >= 0) return 1;
    printf("wAlarm \"%s\" is registered.\r\n", a->m_Title.text);
    return LinkedList_AddLast(&s->m_Alarms, a) == 0 ? 0 : -1;
}

// The alarm itself stays alive and is the caller's to dispose; the result is 0 even when it was
// not in the list.
int wAlarms_UnregisterAlarm(wAlarms* s, wAlarm* a) {
    if (LinkedList_Remove(&s->m_Alarms, a)) printf("wAlarm \"%s\" is unregistered.\r\n", a->m_Title.text);
    return 0;
}

// Compares exact text, so an id is found only in the canonical spelling of m_UUID.text.
wAlarm* wAlarms_GetAlarm(wAlarms* s, const char* uuidText) {
    if (!s || !uuidText) return nullptr;
    LinkedList_Foreach(&s->m_Alarms, n) {
        auto* a = static_cast<wAlarm*>(n->item);
        if (std::strcmp(a->m_UUID.text, uuidText) == 0) return a;
    }
    return nullptr;
}

int wAlarms_Read(wAlarms*, json_value* json) {
    json_value* v = nullptr;
    if (json_extend_getNodeByName(json, "version", &v) != 0 || !v) return -1;
    if (v->type != json_type_integer || v->u.integer != static_cast<json_int_t>(wAlarms_Version)) return -2;
    return 0;
}

int wAlarms_Save(wAlarms* s) {
    char path[1024];
    DataPath(s, path, sizeof(path));
    wString t;
    if (wString_Initialize(&t, 32) != 0) return -1;
    wString_sprintf(&t, "{\r\n\t\"version\":%u\r\n}", wAlarms_Version);
    const int r = wString_SaveToFile(&t, path, 0);
    wString_Dispose(&t);
    return r;
}

// A missing (2) or damaged (3) data.json does not stop the alarms from being loaded. A wrong
// version (-2) does, and leaves both data.json and the alarm files untouched.
int wAlarms_Load(wAlarms* s) {
    if (Folder_Create(s->m_Folder.text) < 0) return -1;
    char path[1024];
    DataPath(s, path, sizeof(path));
    int r = 0;
    wString t;
    if (wString_Initialize(&t, 64) != 0) return -1;
    if (wString_ReadFromFile(&t, path, 0) != 0) {
        r = 2;
    } else {
        printf("Loading JSON file: %s\n", path);
        json_settings settings{};
        settings.max_memory = JSON_FILE_MAX_MEMORY;
        char error[json_error_max] = {0};
        json_value* json = json_parse_ex(&settings, t.text, t.length, error);
        if (!json || json->type != json_type_object) {
            r = 3;
            char bad[FOLDER_PATH_MAX];
            if (File_KeepAsBad(path, bad, sizeof bad) == 0) printf("Damaged alarm service file moved to: %s\r\n", bad);
        } else {
            r = wAlarms_Read(s, json) == 0 ? 0 : -2;
        }
        if (json) json_value_free(json);
    }
    wString_Dispose(&t);
    if (r < 0) return r;
    LoadAlarmFiles(s);
    return r;
}

void wAlarms_Work(StateMachineWorker* task, uint64_t) {
    auto* s = static_cast<wAlarms*>(task->context);
    const uint32_t now = SystemMonotonic();
    // The signed difference stays right when the clock wraps. With m_NextWork at 101, a call at
    // 100 returns at once; the call at 101 works and sets 102.
    if (static_cast<int32_t>(now - s->m_NextWork) < 0) return;
    s->m_NextWork = now + 1;
    (void)OpenChannel(s);
    LinkedList_Foreach(&s->m_Alarms, n) wAlarm_Work(static_cast<wAlarm*>(n->item));
}

// Also undoes a half-finished wAlarms_InitializeOn, so the task, channel and session are tested
// before they are released. The struct itself is not freed; that is left to wAlarms_DisposePtr.
void wAlarms_Dispose(wAlarms* s) {
    if (!s) return;
    printf("wAlarms_Dispose();\r\n");
    // The task goes first, because wAlarms_Work would otherwise walk alarms and a channel that are
    // being released.
    if (s->m_Task) (void)StateMachineWorker_DeleteTask(s->m_Task);
    s->m_Task = nullptr;
    // The alarms loaded from the folder are the service's own; an internal alarm belongs to the
    // block that made it, which disposes it itself: it is only cut loose here, so that it stays
    // inert and is released once.
    while (s->m_Alarms.count > 0) {
        auto* a = static_cast<wAlarm*>(LinkedList_RemoveFirst(&s->m_Alarms));
        if (a->m_Internal)
            a->m_Alarms = nullptr;
        else
            wAlarm_Dispose(a);
    }
    LinkedList_Dispose(&s->m_Alarms);
    if (s->m_Channel) {
        // The channel outlives the service until its "UNLISTEN" is answered: nothing may reach the
        // freed service through it.
        s->m_Channel->m_Handler = nullptr;
        s->m_Channel->m_Owner = nullptr;
        wNetworkChannel_Unlisten(s->m_Channel);
    }
    s->m_Channel = nullptr;
    if (s->m_Session) {
        if (s->m_Session->m_Device)
            wComDevice_DestroySession(s->m_Session->m_Device, s->m_Session);
        else
            wComSession_Dispose(s->m_Session);
    }
    s->m_Session = nullptr;
    wString_Dispose(&s->m_Area);
    wString_Dispose(&s->m_Name);
    wString_Dispose(&s->m_Folder);
}

// Each stage runs only while r is 0, so the first failure fixes the result and the one call at the
// end undoes what was built: -1 a text or the main folder, -2 the internal folder, -3 the channel,
// -4 the session, -7 the task, -8 loading. The session callback and the task keep s, so it must
// stay at one address until wAlarms_Dispose.
int wAlarms_InitializeOn(wAlarms* s, const char* folder, const char* deviceID, const char* area, const char* name,
                         wNetworkSubLayer* network, wComDevice* device) {
    printf("wAlarms_Initialize();\r\n");
    // Clears without releasing, so a running service must be disposed before it is initialized
    // again.
    std::memset(s, 0, sizeof *s);
    LinkedList_Initialize(&s->m_Alarms);
    s->m_ChannelNumber = wAlarms_Channel;
    s->m_Network = network;
    s->m_Device = device;
    int r = 0;
    if (wString_Initialize(&s->m_Folder, 16) != 0 || wString_Initialize(&s->m_Area, 16) != 0 ||
        wString_Initialize(&s->m_Name, 16) != 0 || wString_Set(&s->m_Folder, folder) != 0 ||
        Folder_Create(folder) < 0) {
        r = -1;
    } else {
        char internal[1024];
        std::snprintf(internal, sizeof(internal), "%s/internal", folder);
        if (Folder_Create(internal) < 0) r = -2;
    }
    if (r == 0) {
        // A missing or unreadable device id is no failure; the service then answers "Discover"
        // with a cleared uuid.
        if (!deviceID || uuid_Parse(&s->m_UUID, deviceID) != 0) uuid_Clear(&s->m_UUID);
        if (wString_Set(&s->m_Area, area ? area : "") != 0 || wString_Set(&s->m_Name, name ? name : "") != 0) r = -1;
    }
    if (r == 0) r = OpenChannel(s);
    if (r == 0 && device) {
        ComValue id;
        ComValue_Clear(&id);
        (void)ComValue_SetString(&id, "Alarms", 0);
        ComValue instance;
        ComValue_SetUInt8(&instance, 0);
        ComValue anyone;
        ComValue_Clear(&anyone);
        if (wComDevice_CreateSession(device, wAlarms_SessionType, &id, &instance, &anyone, &s->m_Session) != 0) {
            s->m_Session = nullptr;
            r = -4;
        } else {
            s->m_Session->m_Callbacks = {0, s, nullptr, nullptr, wAlarms_JSONMessageReceived};
        }
    }
    if (r == 0) {
        s->m_Task = StateMachineWorker_CreateTask(s, wAlarms_Work, "wAlarms", nullptr);
        if (!s->m_Task) r = -7;
    }
    if (r == 0) {
        // Loading comes last, as the alarms need the folder and the list. A positive result means
        // data.json was missing or damaged, and a new one is written; a negative one ends the
        // start, so a file of another version is not overwritten.
        const int load = wAlarms_Load(s);
        if (load != 0) printf("wAlarms_Load: %i\r\n", load);
        if (load > 0) {
            (void)wAlarms_Save(s);
        } else if (load < 0) {
            r = -8;
        }
    }
    if (r != 0) wAlarms_Dispose(s);
    return r;
}

// A null network makes OpenChannel wait for the global one. The device is taken only now: without
// a cloud network at this moment the service runs with no session.
int wAlarms_Initialize(wAlarms* s, const char* folder, const char* deviceID, const char* area, const char* name) {
    return wAlarms_InitializeOn(s, folder, deviceID, area, name, nullptr,
                                g_CloudNetwork ? g_CloudNetwork->m_Device : nullptr);
}

int wAlarms_InitializePtr(const char* folder, const char* deviceID, const char* area, const char* name,
                          wAlarms** out) {
    auto* s = static_cast<wAlarms*>(WAllocator_Calloc(1, sizeof(wAlarms)));
    if (!s) return -1;
    const int r = wAlarms_Initialize(s, folder, deviceID, area, name);
    // wAlarms_InitializeOn has already released the contents, so only the block is freed. The
    // detailed code is printed, and the caller gets -1 for every failure.
    if (r != 0) {
        printf("wAlarms_Initialize: %i\r\n", r);
        WAllocator_Free(s);
        return -1;
    }
    *out = s;
    return 0;
}

int wAlarms_InitializeGlobal() {
    if (g_Alarms) return 1;
    char id[40];
    std::snprintf(id, sizeof(id), "%s", ComID_ToString(&g_RoreRava.deviceID));
    return wAlarms_InitializePtr("alarms", id, ConfigText("area"), ConfigText("name"), &g_Alarms) == 0 ? 0 : -1;
}

void wAlarms_DisposePtr(wAlarms** s) {
    if (!s || !*s) return;
    wAlarms_Dispose(*s);
    WAllocator_Free(*s);
    *s = nullptr;
}

void wAlarms_DisposeGlobal() { wAlarms_DisposePtr(&g_Alarms); }

int wAlarms_Notification_Priority_Value_Get(const char* text) {
    static constexpr const char* kValues[2] = {"mail", "sms"};
    printf("length: %i\r\n", 2);
    for (int i = 0; i < 2; ++i)
        if (text && std::strcmp(text, kValues[i]) == 0) return i;
    return -1;
}

void wAlarms_PrintEventName(int event, wString* text) {
    static constexpr const char* kNames[7] = {"normal",  "active",    " returned but is yet to be signed",
                                              "signed",  "unasigned", "blocked",
                                              "unblocked"};
    if (event >= 0 && event < 7) wString_Put(text, kNames[event]);
}

// ---- remote requests ----

namespace {

const char* Flag(uint8_t v) { return v ? "true" : "false"; }

// A negative filter accepts either value. With active 1 and the rest -1, all active alarms match;
// a filter of 2 matches none, since the flags are 0 or 1.
bool Matches(const wAlarm* a, int active, int state, int isSigned, int blocked) {
    return (active < 0 || active == a->m_Active) && (state < 0 || state == a->m_State) &&
           (isSigned < 0 || isSigned == a->m_Signed) && (blocked < 0 || blocked == a->m_Blocked);
}

// Kinds 1 and 4 are carried out but get no answer, so the request code can call this without
// looking at the kind. If no response can be made, the answer is dropped.
void Answer(wNetworkChannel* ch, DoradozPacket* request, const char* text, uint32_t length) {
    if (request->m_Kind == 1 || request->m_Kind == 4) return;
    DoradozPacket p;
    if (wNetworkChannel_CreateResponse(ch, &p, request, length) != 0) return;
    DoradozLayer_AddBuffer(&p, text, 0, length);
    (void)wNetworkChannel_SendPacket(ch, &p, nullptr, 0, nullptr);
}

void AnswerText(wNetworkChannel* ch, DoradozPacket* request, const char* text) {
    Answer(ch, request, text, static_cast<uint32_t>(std::strlen(text)));
}

int RelayFilter(json_value* body, const char* key) {
    int b = 0;
    if (!body || json_extend_getBoolValueByName(body, key, &b) != 0) return -1;
    return b ? 1 : 0;
}

// "version" 1 and a text "uuid", with the messages the requests print when either is wrong.
const char* RelayUUID(json_value* body) {
    int32_t version = 0;
    if (json_extend_getIntValueByName(body, "version", &version) != 0) {
        printf("Version node not found!\r\n");
        return nullptr;
    }
    if (version != 1) {
        printf("Unknown request version: %i\r\n", static_cast<int>(version));
        return nullptr;
    }
    const char* id = nullptr;
    if (json_extend_getStringValueByName(body, "uuid", &id) != 0 || !id) {
        printf("to-node not found!\r\n");
        return nullptr;
    }
    return id;
}

constexpr char kNotifications[] =
    "{\"success\": 0,\"path\": \"\",\"data\":[{\"uuid\": \"2f817247-195c-6be9-bfcf-264f497c8bc9\",\"types\":[{\"name\": "
    "\"SMS\", \"priority\": 0},{\"name\": \"App\", \"priority\": 2}]}]}";

// The stored texts are kept escaped for JSON text; a JSON value carries them as they read.
json_t* Unescaped(const wString& text) {
    // A stored Pump \"A\" is put in quotes and decoded to Pump "A"; passed on as stored, it would
    // be escaped a second time when the answer is written.
    std::string quoted;
    quoted.reserve(text.length + 2);
    quoted += '"';
    quoted.append(text.text, text.length);
    quoted += '"';
    json_error_t e;
    // JSON_DECODE_ANY is needed because Jansson otherwise accepts only an object or an array at
    // the top level.
    json_t* v = json_loadb(quoted.data(), quoted.size(), JSON_DECODE_ANY, &e);
    if (json_is_string(v)) return v;
    json_decref(v);
    return json_stringn(text.text, text.length);
}

// The caller owns the new object. json_object_set_new takes over each value's reference, so
// nothing is released here.
json_t* AlarmObject(const wAlarm* a) {
    json_t* o = json_object();
    if (!o) return nullptr;
    json_object_set_new(o, "uuid", json_string(a->m_UUID.text));
    json_object_set_new(o, "path", Unescaped(a->m_Path));
    json_object_set_new(o, "title", Unescaped(a->m_Title));
    json_object_set_new(o, "description", Unescaped(a->m_Description));
    json_object_set_new(o, "active", json_boolean(a->m_Active));
    json_object_set_new(o, "state", json_boolean(a->m_State));
    json_object_set_new(o, "signed", json_boolean(a->m_Signed));
    json_object_set_new(o, "blocked", json_boolean(a->m_Blocked));
    return o;
}

// Only a JSON integer sets a filter; anything else, true and false included, gives -1 for no
// filter.
int BodyFilter(json_t* body, const char* key) {
    json_t* v = json_object_get(body, key);
    return json_is_integer(v) ? static_cast<int>(json_integer_value(v)) : -1;
}

}  // namespace

// Appends the matching alarms separated by commas and returns their number; the caller writes the
// surrounding brackets. The texts go in unchanged because they are stored escaped.
int wAlarms_PrintList(wAlarms* s, wString* t, int active, int state, int isSigned, int blocked) {
    int n = 0;
    LinkedList_Foreach(&s->m_Alarms, node) {
        const auto* a = static_cast<const wAlarm*>(node->item);
        if (!Matches(a, active, state, isSigned, blocked)) continue;
        wString_sprintf(t,
                        "%s{\"uuid\":\"%s\",\"path\":\"%s\",\"title\":\"%s\",\"description\":\"%s\",\"active\":%s,"
                        "\"state\":%s,\"signed\":%s,\"blocked\":%s}",
                        n ? "," : "", a->m_UUID.text, a->m_Path.text, a->m_Title.text, a->m_Description.text,
                        Flag(a->m_Active), Flag(a->m_State), Flag(a->m_Signed), Flag(a->m_Blocked));
        ++n;
    }
    return n;
}

void wAlarms_PacketReceived(wNetworkChannel* channel, DoradozPacket* packet) {
    printf("wAlarms_PacketReceived(%u): %s\r\n", static_cast<unsigned>(packet->m_Kind),
           packet->m_Method ? packet->m_Method : "");
    // wAlarms_Dispose clears m_Owner, so a packet that arrives after that is printed and dropped.
    auto* s = static_cast<wAlarms*>(channel->m_Owner);
    if (s) wAlarms_ProcessPacket(s, channel, packet);
}

void wAlarms_ProcessPacket(wAlarms* s, wNetworkChannel* ch, DoradozPacket* packet) {
    switch (packet->m_Kind) {
        case 1: case 2: case 4: case 5: case 8: case 10: break;
        default: return;
    }
    if (!packet->m_Method) return;
    const std::string_view method(packet->m_Method);
    // body is null for an empty or unreadable payload. Discover and GetList still answer then,
    // GetList without filters; the other requests do nothing.
    json_value* body = packet->m_PayloadLength ? json_parse_packet(packet->m_Payload, packet->m_PayloadLength) : nullptr;

    if (method == "Discover") {
        wString t;
        if (wString_Initialize(&t, 128) == 0) {
            wString_sprintf(&t, "{\"success\":0,\"uuid\":\"%s\",\"area\":\"%s\",\"name\":\"%s\"}", s->m_UUID.text,
                            s->m_Area.text, s->m_Name.text);
            Answer(ch, packet, t.text, t.length);
            wString_Dispose(&t);
        }
    } else if (method == "GetList") {
        const int active = RelayFilter(body, "active"), state = RelayFilter(body, "state");
        const int isSigned = RelayFilter(body, "signed"), blocked = RelayFilter(body, "blocked");
        printf("active: %i, state: %i, signed: %i, blocked: %i\r\n", active, state, isSigned, blocked);
        wString t;
        if (wString_Initialize(&t, 256) == 0) {
            wString_sprintf(&t, "{\"success\":0,\"area\":\"%s\",\"name\":\"%s\",\"list\":[", s->m_Area.text,
                            s->m_Name.text);
            (void)wAlarms_PrintList(s, &t, active, state, isSigned, blocked);
            wString_Put(&t, "]}");
            Answer(ch, packet, t.text, t.length);
            wString_Dispose(&t);
        }
    } else if (method == "GetAlarm" || method == "Sign" || method == "Unsign" || method == "Block" ||
               method == "Unblock") {
        const char* id = body ? RelayUUID(body) : nullptr;
        wAlarm* a = id ? wAlarms_GetAlarm(s, id) : nullptr;
        if (a) {
            int r = 0;
            // success carries the setter's result: 0 done, 1 unchanged, 2 for signing an alarm
            // that is not active. GetAlarm changes nothing and answers 0.
            if (method == "Sign" || method == "Unsign")
                r = wAlarm_SetSigned(a, method == "Sign", 0);
            else if (method != "GetAlarm")
                r = wAlarm_SetBlocked(a, method == "Block", 0);
            char text[32];
            std::snprintf(text, sizeof(text), "{\"success\":%i}", r);
            AnswerText(ch, packet, text);
        }
    } else if (method == "GetNotifications") {
        if (body) {
            printf("%s\r\n", kNotifications);
            AnswerText(ch, packet, kNotifications);
        }
    } else if (method == "SetNotifications") {
        if (body) {
            int32_t version = 0;
            json_value* list = nullptr;
            if (json_extend_getIntValueByName(body, "version", &version) == 0 && version == 1 &&
                json_extend_getNodeByName(body, "data", &list) == 0 && list && list->type == json_type_array) {
                for (unsigned i = 0; i < list->u.array.length; ++i) {
                    json_value* e = list->u.array.values[i];
                    const char* id = nullptr;
                    json_value* types = nullptr;
                    if (json_extend_getStringValueByName(e, "uuid", &id) == 0 && id &&
                        json_extend_getNodeByName(e, "types", &types) == 0 && types)
                        printf("%s OK\r\n", id);
                }
            }
            AnswerText(ch, packet, "{\"success\":1}");
        }
    }
    if (body) json_value_free(body);
}

namespace {

int Discover(wAlarms* s, json_t*, json_t** data) {
    *data = json_pack("{s:s,s:s,s:s}", "uuid", s->m_UUID.text, "area", s->m_Area.text, "name", s->m_Name.text);
    return 0;
}

int GetList(wAlarms* s, json_t* body, json_t** data) {
    const int active = BodyFilter(body, "active"), state = BodyFilter(body, "state");
    const int isSigned = BodyFilter(body, "signed"), blocked = BodyFilter(body, "blocked");
    printf("active: %i, state: %i, signed: %i, blocked: %i\r\n", active, state, isSigned, blocked);
    // The list's reference passes to *data through the "o" format, and each alarm object's to the
    // list, so neither is released here.
    json_t* list = json_array();
    LinkedList_Foreach(&s->m_Alarms, node) {
        const auto* a = static_cast<const wAlarm*>(node->item);
        if (!Matches(a, active, state, isSigned, blocked)) {
            printf("Alarm \"%s\" is ignored\r\n", a->m_Title.text);
            continue;
        }
        json_array_append_new(list, AlarmObject(a));
    }
    *data = json_pack("{s:s,s:s,s:o}", "area", s->m_Area.text, "name", s->m_Name.text, "list", list);
    return 0;
}

// The Jansson getters accept null and other types, so a missing body or a uuid that is not text
// simply finds no alarm.
wAlarm* RequestedAlarm(wAlarms* s, json_t* body) {
    const char* id = json_string_value(json_object_get(body, "uuid"));
    return id ? wAlarms_GetAlarm(s, id) : nullptr;
}

int GetAlarm(wAlarms* s, json_t* body, json_t** data) {
    wAlarm* a = RequestedAlarm(s, body);
    if (a) *data = AlarmObject(a);
    return 0;
}

// Sign, Unsign, Block, Unblock: 0 without an answer when the alarm is unknown.
template <bool Block, bool On>
int Change(wAlarms* s, json_t* body, json_t** data) {
    wAlarm* a = RequestedAlarm(s, body);
    if (!a) return 0;
    // Change<false, true> becomes wAlarm_SetSigned(a, true, 0), the "Sign" row. The setter's
    // result is returned, so signing a signed alarm gives 1 although *data is still filled.
    const int r = Block ? wAlarm_SetBlocked(a, On, 0) : wAlarm_SetSigned(a, On, 0);
    *data = json_pack("{s:i}", "version", 1);
    return r;
}

// The right comes before the alarm is looked up, so that a refused sender does not learn which
// alarms exist.
using RequestHandler = int (*)(wAlarms* s, json_t* body, json_t** data);
// A handler returns the result code and, when there is something to answer, puts a new reference
// in *data. The letter is the right the request needs, W for those that change an alarm.
constexpr wComAccess_Request<RequestHandler> kRequests[] = {
    {"Discover", 'L', Discover},
    {"GetList", 'L', GetList},
    {"GetAlarm", 'R', GetAlarm},
    {"Sign", 'W', Change<false, true>},
    {"Unsign", 'W', Change<false, false>},
    {"Block", 'W', Change<true, true>},
    {"Unblock", 'W', Change<true, false>},
};

}  // namespace

int wAlarms_JSONMessageReceived(void* user, ComMessage* m, json_t* body, json_t** data, uint64_t) {
    auto* s = static_cast<wAlarms*>(user);
    ComMessage_Print("wAlarms_JSONMessageReceived", m);
    // The row supplies the letter, so the method is looked up before the access check, and a
    // message without a row gives 0 and no data.
    const auto* row = s ? wComAccess_Find(kRequests, m) : nullptr;
    if (!row) return 0;
    if (wComAccess_Check(m, row->letter) != 0) return wAlarms_Refused;
    return row->handler(s, body, data);
}
