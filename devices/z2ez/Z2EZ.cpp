/*
 * Runs one data point: its value, its metadata in a JSON record named after its uuid, a timer that
 * takes a write back, optional logging to a store, reports to the network and its connections.
 * Writes change the value in memory and raise event bits; Z2EZ_Work turns those bits into saves
 * and does the timed jobs. The global device must exist before a point is initialised, since it
 * supplies the folder and the registration. Intervals run on the monotonic clock, while the timer
 * ends at a wall time, which keeps its meaning across restarts.
 */
#include "devices/z2ez/Z2EZ.h"

#include <jansson.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "core/RoreRava.h"
#include "core/RoreRavaConfig.h"
#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/types/uuid.h"
#include "core/util/File.h"
#include "core/util/Folder.h"
#include "core/util/jansson_extend.h"
#include "core/util/wString.h"
#include "core/wrintf.h"
#include "devices/dovivo/DovivoVE.h"
#include "devices/dovivo/DovivoVEDevice.h"
#include "devices/z2ez/Z2EZDevice.h"
#include "devices/z2ez/Z2EZ_Connections.h"
#include "network/relay/DoradozLayer.h"
#include "network/relay/wNetworkChannel.h"

namespace {

// The initialised points, newest first (see m_NextLive).
Z2EZ* s_Live = nullptr;

constexpr uint32_t kPathMax = 1024;
// One buffer serves every path built here, so the next BuildPath call overwrites the last result.
// Callers that go on working with a path copy it into a std::string first.
char s_Path[kPathMax];

bool IsUUID(const ComValue* v) { return v && v->type == ComValue_Type_UUID; }

// "<folder><middle>UUID(<uuid>)<suffix>" from the id's bytes, so that a file name is always the
// canonical text of a uuid, whatever text the id was parsed from.
const char* BuildPath(const Z2EZ* p, const char* middle, const char* suffix) {
    // Without a device folder or a uuid there is no path, and callers must handle the null.
    if (!g_Z2EZDevice || !g_Z2EZDevice->m_Folder.text || !IsUUID(&p->m_ID)) return nullptr;
    char text[uuid_TextLength + 1];
    (void)uuid_ToString(p->m_ID.value.uuid, text);
    // With the folder "/data" and the middle "/write/", the result is
    // "/data/write/UUID(<uuid>).log".
    const int n =
        std::snprintf(s_Path, sizeof s_Path, "%s%sUUID(%s)%s", g_Z2EZDevice->m_Folder.text, middle, text, suffix);
    // snprintf returns the length it needed, so a result of 1024 or more means the path was cut. A
    // cut path would name another file and is refused.
    if (n < 0 || static_cast<uint32_t>(n) >= sizeof s_Path) return nullptr;
    return s_Path;
}

// Returns a copy, so that the old and the new text of a value can be held side by side.
std::string ValueText(const ComValue* v) { return ComValue_ToString(v); }

// Parses a whole ComValue text: true with the value.
bool ParseWhole(const char* text, ComValue* out) {
    if (!text || !*text) return false;
    ComValue v;
    ComValue_Clear(&v);
    const int r = ComValue_Parse(text, &v);
    // The parse result is used as the number of characters read: the text must end exactly there,
    // so a valid value followed by anything else is refused.
    if (r <= 0 || text[r] != '\0') return false;
    *out = v;
    return true;
}

json_t* DefaultData() {
    // The cast matters: json_pack reads its arguments as varargs, and "I" expects a full
    // json_int_t. A null result is caught by Z2EZ_Initialize as a missing record.
    return json_pack("{s:s, s:s, s:s, s:s, s:b, s:i, s:s, s:I}", "path", "", "description", "", "unit", "", "value", "",
                     "log_enabled", 0, "log_interval", 0, "timer_value", "", "timer_time", (json_int_t)0);
}

// Metadata changes the point makes itself, with no event.
void SetText(Z2EZ* p, const char* key, const char* text) {
    (void)json_object_set_new(p->m_Data, key, json_string(text));
}
void SetInt(Z2EZ* p, const char* key, int64_t v) {
    (void)json_object_set_new(p->m_Data, key, json_integer(static_cast<json_int_t>(v)));
}

// Clears the timer in memory and in the record together; otherwise the next save would keep the
// old timer and Z2EZ_Read would start it again. An end time of 0 means that no timer runs.
void ClearTimer(Z2EZ* p) {
    ComValue_Clear(&p->m_TimerValue);
    p->m_TimerTime = 0;
    SetText(p, "timer_value", "");
    SetInt(p, "timer_time", 0);
}

// The change log keeps one line per write: a text value must not be able to start a line of
// its own or add fields.
std::string LogField(std::string s) {
    // Each character is replaced one for one, so "a,b" becomes "a b" and the length stays the
    // same.
    for (char& c : s)
        if (c == '\r' || c == '\n' || c == ',') c = ' ';
    return s;
}

void CloseStore(Z2EZ* p) {
    if (!p->m_Store) return;
    (void)DovivoVEDevice_Remove(&g_DovivoVEDevice, p->m_Store);
    // Disposed only after it was taken out of the store device, which would otherwise be left with
    // a pointer to freed memory.
    DovivoVE_DisposePtr(&p->m_Store);
}

void LogSetValueFailure(Z2EZ* p, int r, uint64_t slot, const ComValue* v) {
    char when[32] = "";
    const time_t t = static_cast<time_t>(slot / 1000);
    struct tm tmv;
    // If the time cannot be converted, the text stays empty and the failure is still logged. The
    // time is given in UTC.
    if (gmtime_r(&t, &tmv)) (void)std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tmv);
    const std::string path = Z2EZ_GetData_String(p, "path", "");
    RoreRava_Log("%i > DovivoVE_SetValue(%s) %s: %s\r\n", r, path.c_str(), when, ComValue_ToString(v));
}

// A value that differs from the last reported one is due after the changed gap; the idle gap makes
// a report due even without a change. Both gaps count from the last report and are chosen anew on
// each call, so switching high speed on or off takes effect at once.
bool ReportDue(const Z2EZ* p, uint64_t now) {
    const bool fast = g_Z2EZDevice && Z2EZDevice_IsHighspeed(g_Z2EZDevice);
    const uint64_t changedGap = fast ? Z2EZ_ReportChangedFastMS : Z2EZ_ReportChangedMS;
    const uint64_t idleGap = fast ? Z2EZ_ReportIdleFastMS : Z2EZ_ReportIdleMS;
    const bool changed = ComValue_Compare(&p->m_Value, &p->m_LastReportedValue) != 0;
    return (changed && now >= p->m_LastReport + changedGap) || now >= p->m_LastReport + idleGap;
}

// The "Update" report to every device of the relay network, on the core channel. The texts are
// escaped as JSON: a name, path or value holding a quote must not change the report's fields.
void Report(Z2EZ* p, uint64_t now) {
    wNetworkChannel* channel = g_RoreRava.coreChannel;
    // Without a channel the time of the last report stays as it is, so the report is still due
    // once a channel exists.
    if (!channel || !ReportDue(p, now)) return;
    const std::string name =
        std::string(g_Z2EZDevice ? g_Z2EZDevice->m_Name.text : "") + "@" + Z2EZ_GetData_String(p, "path", "");
    const std::string value = ComValue_ToString_ex(&p->m_Value);
    json_t* report = json_pack("{s:s, s:s, s:s}", "name", name.c_str(), "unit", Z2EZ_GetData_String(p, "unit", ""),
                               "value", value.c_str());
    char* text = report ? jansson_dumps(report, JSON_COMPACT) : nullptr;
    json_decref(report);
    if (!text) return;
    const auto length = static_cast<uint32_t>(std::strlen(text));
    DoradozPacket packet;
    std::memset(&packet, 0, sizeof packet);
    if (wNetworkChannel_CreatePacket(channel, &packet, 4, 0, 0, "Update", 6, length) == 0) {
        // The packet was created for exactly this payload length, so a text that was added only in
        // part must not be sent. A created packet ends either in the send or in the cancel.
        if (static_cast<uint32_t>(DoradozLayer_AddString(&packet, text, length)) == length) {
            (void)wNetworkChannel_SendPacket(channel, &packet, nullptr, Z2EZ_ReportTimeoutS, nullptr);
            // Noted once the packet is handed over, whatever the send returns. If the packet could
            // not be built, the report stays due and the next pass tries again.
            p->m_LastReport = now;
            p->m_LastReportedValue = p->m_Value;
        } else {
            wNetworkChannel_CancelPacket(channel, &packet);
        }
    }
    WAllocator_Free(text);
}

}  // namespace

// Returns 0, -1 when the connections cannot be made, -2 when the id is no uuid, -3 without a
// record, and -4 when there is no device or it refuses the point. The order matters: the
// connections must exist before Z2EZ_Read hands them the stored list, and the record must be
// loaded before it is read. The point joins the live list only after the device took it, so the
// failure paths need not unlink it.
int Z2EZ_Initialize(Z2EZ* p, const ComValue* id, int direction, uint8_t valueType, unsigned int scope,
                    json_t* initial) {
    // This also clears the event callback, so the events raised while the record is read reach no
    // callback. A live point must not be initialised again, as its record, store and list links
    // would be lost.
    std::memset(p, 0, sizeof *p);
    if (!IsUUID(id)) return -2;
    p->m_ID = *id;
    p->m_Direction = direction;
    p->m_Scope = scope;
    p->m_Writable = direction == Z2EZ_Direction_Input ? 1 : 0;
    ComValue_Clear(&p->m_Value);
    p->m_Value.type = valueType < ComValue_TypeCount ? valueType : static_cast<uint8_t>(ComValue_Type_NONE);
    // The length follows from the bit size, 32 bits giving 4 bytes. The next two lines replace it
    // for the types whose length is not taken from there.
    p->m_Value.length = static_cast<uint8_t>(ComValue_GetBitSize(p->m_Value.type) / 8);
    if (p->m_Value.type == ComValue_Type_STRING) p->m_Value.length = 1;
    if (p->m_Value.type == ComValue_Type_BUFFER || p->m_Value.type == ComValue_Type_BOOL) p->m_Value.length = 0;
    ComValue_Clear(&p->m_TimerValue);
    ComValue_Clear(&p->m_LastReportedValue);
    if (!g_Z2EZDevice) {
        wrintf("Z2EZDevice_Add: %i\r\n", -1);
        return -4;
    }
    if (Z2EZ_Connections_InitializePtr(p, &p->m_Connections) != 0) return -1;
    (void)Z2EZ_Load(p);
    if (!p->m_Data) {
        Z2EZ_Connections_DisposePtr(&p->m_Connections);
        return -3;
    }
    (void)Z2EZ_Read(p, initial);
    (void)Z2EZ_Setup(p);
    const int r = Z2EZDevice_Add(g_Z2EZDevice, p);
    if (r != 0) {
        wrintf("Z2EZDevice_Add: %i\r\n", r);
        // Undoes what Z2EZ_Setup, the connections and Z2EZ_Load have built up, so the caller only
        // has to free the memory of the point.
        CloseStore(p);
        Z2EZ_Connections_DisposePtr(&p->m_Connections);
        json_decref(p->m_Data);
        p->m_Data = nullptr;
        return -4;
    }
    p->m_InUse = 1;
    p->m_NextLive = s_Live;
    p->m_PrevLive = nullptr;
    if (s_Live) s_Live->m_PrevLive = p;
    s_Live = p;
    return 0;
}

// Adds the live points that are not registered yet and returns how many were added. A point marked
// as in use is skipped, so a repeated call adds none twice; a refused point keeps its mark at 0
// and is tried again by the next call.
int Z2EZ_RegisterAll(Z2EZDevice* device) {
    if (!device) return 0;
    int n = 0;
    for (Z2EZ* p = s_Live; p; p = p->m_NextLive) {
        if (p->m_InUse) continue;
        const int r = Z2EZDevice_Add(device, p);
        if (r != 0) {
            wrintf("Z2EZDevice_Add: %i\r\n", r);
            continue;
        }
        p->m_InUse = 1;
        ++n;
    }
    return n;
}

// Every initialisation failure becomes -2 here; the exact code appears only in the printed line.
// The out pointer is written only on success.
int Z2EZ_InitializePtr(const ComValue* id, int direction, uint8_t valueType, unsigned int scope, json_t* initial,
                       Z2EZ** out) {
    auto* p = static_cast<Z2EZ*>(WAllocator_Alloc(sizeof(Z2EZ)));
    if (!p) return -1;
    const int r = Z2EZ_Initialize(p, id, direction, valueType, scope, initial);
    if (r != 0) {
        wrintf("Z2EZ_Initialize: %i\r\n", r);
        WAllocator_Free(p);
        return -2;
    }
    *out = p;
    return 0;
}

void Z2EZ_Dispose(Z2EZ* p) {
    if (!p) return;
    // A null m_PrevLive does not prove that the point is the head: it is also null for a point
    // that was never linked or is already disposed. Without the comparison with s_Live, such a
    // point would cut off the whole list.
    if (p->m_PrevLive) p->m_PrevLive->m_NextLive = p->m_NextLive;
    else if (s_Live == p) s_Live = p->m_NextLive;
    if (p->m_NextLive) p->m_NextLive->m_PrevLive = p->m_PrevLive;
    p->m_NextLive = p->m_PrevLive = nullptr;
    if (p->m_InUse && g_Z2EZDevice) {
        // Done before the record and the connections are released, so that the device is not left
        // holding a half-released point.
        const int r = Z2EZDevice_Remove(g_Z2EZDevice, p);
        if (r != 0) RoreRava_Log("Z2EZDevice_Remove: %i\r\n", r);
    }
    p->m_InUse = 0;
    json_decref(p->m_Data);
    p->m_Data = nullptr;
    Z2EZ_Connections_DisposePtr(&p->m_Connections);
    CloseStore(p);
}

void Z2EZ_DisposePtr(Z2EZ** p) {
    if (!p || !*p) return;
    Z2EZ_Dispose(*p);
    WAllocator_Free(*p);
    *p = nullptr;
}

// Returns 0 when stored, 1 when equal and -2 when not finite. A caller that gets 0 must raise the
// event itself, as Z2EZ_SetValue and Z2EZ_WriteValue do.
int Z2EZ_SetValueNoEvent(Z2EZ* p, const ComValue* v) {
    if (!ComValue_IsFinite(v)) return -2;
    if (ComValue_Compare(&p->m_Value, v) == 0) return 1;
    p->m_Value = *v;
    return 0;
}

int Z2EZ_SetValue(Z2EZ* p, const ComValue* v) {
    const int r = Z2EZ_SetValueNoEvent(p, v);
    if (r != 0) return r;
    Z2EZ_SetEvent(p, Z2EZ_Event_ValueChanged);
    return 0;
}

// A write from outside, with an optional duration in milliseconds after which the earlier value
// returns. Returns -1 when the point is not writable, -2 for a value that is not finite, 1 when
// the value is equal to the current one, and -3 when the change log could not be written.
int Z2EZ_WriteValue(Z2EZ* p, const ComValue* v, const uint8_t* writer, uint64_t duration) {
    if (!Z2EZ_GetWritable(p)) return -1;
    if (!ComValue_IsFinite(v)) return -2;
    if (duration == 0) {
        // A write without a duration is meant to last, so it ends a running timer, even when the
        // value turns out to be equal.
        ClearTimer(p);
    } else if (ComValue_Compare(v, &p->m_Value) != 0 || ComValue_Compare(v, &p->m_TimerValue) != 0) {
        // Must come before the new value is stored, since this is what the timer brings back.
        p->m_TimerValue = p->m_Value;
        // A duration from a request may be anything: the end time saturates (at what the file's
        // integer holds) rather than wraps into the past, which would undo the write at once.
        constexpr uint64_t kLatest = INT64_MAX;
        const uint64_t wall = SystemTimeMS();
        // The limit is compared by subtraction so that nothing can overflow, and the first test
        // keeps that subtraction from going below zero. At wall time 1000 a duration of 500 ends
        // at 1500, while a duration of INT64_MAX ends at kLatest.
        p->m_TimerTime = wall >= kLatest || duration > kLatest - wall ? kLatest : wall + duration;
        // The timer also goes into the record, so that after a save and a restart Z2EZ_Read can
        // take it up again.
        SetText(p, "timer_value", ValueText(&p->m_TimerValue).c_str());
        SetInt(p, "timer_time", static_cast<int64_t>(p->m_TimerTime));
    }
    const std::string oldText = ValueText(&p->m_Value);
    if (Z2EZ_SetValueNoEvent(p, v) != 0) return 1;
    const std::string newText = ValueText(&p->m_Value);
    char who[uuid_TextLength + 1] = "";
    uint8_t zero[16] = {};
    (void)uuid_ToString(writer ? writer : zero, who);
    wString line;
    int r = wString_Initialize(&line, 256);
    if (r == 0) {
        // The fields are seconds, old text, new text, writer and duration. LogField has removed
        // commas from the two texts, so a line splits into exactly five fields.
        r = wString_sprintf(&line, "%u,%s,%s,%s,%llu\r\n", static_cast<unsigned>(SystemTimeMS() / 1000),
                            LogField(oldText).c_str(), LogField(newText).c_str(), who,
                            static_cast<unsigned long long>(duration)) < 0
                ? -1
                : 0;
    }
    const char* path = Z2EZ_GetChangeLogPath(p);
    if (r == 0) {
        // Copied because the path lies in the shared buffer.
        const std::string at = path ? path : "";
        r = path ? wString_AppendToFile(&line, at.c_str(), 0) : -2;
        if (r != 0) RoreRava_Log("wString_AppendToFile(%s): %i", at.c_str(), r);
    }
    wString_Dispose(&line);
    if (r != 0) {
        RoreRava_Log("Z2EZ_WriteChangeLog: %i", r);
        return -3;
    }
    Z2EZ_SetEvent(p, Z2EZ_Event_ValueChanged | Z2EZ_Event_WrittenRemotely);
    return 0;
}

void Z2EZ_SetWritable(Z2EZ* p, uint8_t flag) {
    // Reduced to 0 or 1 first, so that setting 2 on a writable point counts as no change and
    // raises no event.
    const uint8_t f = flag ? 1 : 0;
    if (p->m_Writable == f) return;
    p->m_Writable = f;
    Z2EZ_SetEvent(p, Z2EZ_Event_MetadataChanged);
}

// The point's own flag is asked first; when it allows writing, the connections can still forbid
// it.
int Z2EZ_GetWritable(Z2EZ* p) {
    if (!p->m_Writable) return 0;
    return p->m_Connections ? Z2EZ_Connections_GetWritable(p->m_Connections) : 1;
}

// A member that is missing or of another type gives the default. The text belongs to the record
// and ends when the member is replaced or the record is loaded again, so copy it before doing
// either.
const char* Z2EZ_GetData_String(Z2EZ* p, const char* key, const char* def) {
    json_t* v = p->m_Data ? json_object_get(p->m_Data, key) : nullptr;
    return json_is_string(v) ? json_string_value(v) : def;
}

int Z2EZ_GetData_Boolean(Z2EZ* p, const char* key, int def) {
    json_t* v = p->m_Data ? json_object_get(p->m_Data, key) : nullptr;
    return json_is_boolean(v) ? (json_is_true(v) ? 1 : 0) : def;
}

int64_t Z2EZ_GetData_Integer(Z2EZ* p, const char* key, int64_t def) {
    json_t* v = p->m_Data ? json_object_get(p->m_Data, key) : nullptr;
    return json_is_integer(v) ? static_cast<int64_t>(json_integer_value(v)) : def;
}

namespace {
// Takes over the reference to the value on every path, so callers never release it. Returns 0 when
// stored, 1 when the member was already equal, and -1 without a record or value; a text that is
// not UTF-8 arrives here as null.
int SetData(Z2EZ* p, const char* key, json_t* value) {
    if (!p->m_Data || !value) {
        json_decref(value);
        return -1;
    }
    json_t* old = json_object_get(p->m_Data, key);
    if (old && json_typeof(old) == json_typeof(value) && json_equal(old, value)) {
        json_decref(value);
        return 1;
    }
    if (json_object_set_new(p->m_Data, key, value) != 0) return -1;
    // The "value" member is no metadata, so changing it must not trigger the set-up and the save
    // that follow a metadata event.
    if (std::strcmp(key, "value") != 0) Z2EZ_SetEvent(p, Z2EZ_Event_MetadataChanged);
    return 0;
}
}  // namespace

int Z2EZ_SetData_String(Z2EZ* p, const char* key, const char* value) { return SetData(p, key, json_string(value)); }
int Z2EZ_SetData_Boolean(Z2EZ* p, const char* key, int value) { return SetData(p, key, json_boolean(value)); }
int Z2EZ_SetData_Integer(Z2EZ* p, const char* key, int64_t value) {
    return SetData(p, key, json_integer(static_cast<json_int_t>(value)));
}

// Bits are collected twice because two readers clear them on their own: m_PendingEvents after a
// successful save, m_Events in Z2EZ_GetEvents. The callback runs last, inside the caller's call,
// and gets only the new bits.
void Z2EZ_SetEvent(Z2EZ* p, uint8_t bits) {
    p->m_PendingEvents |= bits;
    p->m_Events |= bits;
    if (p->m_Connections) Z2EZ_Connections_SetEvent(p->m_Connections, bits);
    if (p->m_EventCallback) p->m_EventCallback(p->m_EventUser, p, bits);
}

uint8_t Z2EZ_GetEvents(Z2EZ* p) {
    const uint8_t e = p->m_Events;
    p->m_Events = 0;
    return e;
}

// Compares with the text last put into the record, not with earlier values: a value that went from
// 3 to 5 and back to 3 between two saves needs no write.
int Z2EZ_HasChanged(Z2EZ* p) {
    json_t* v = p->m_Data ? json_object_get(p->m_Data, "value") : nullptr;
    if (!json_is_string(v)) return 1;
    return std::strcmp(json_string_value(v), ComValue_ToString(&p->m_Value)) != 0 ? 1 : 0;
}

int Z2EZ_RemoteEvents(Z2EZ* p, const ComValue* source, uint8_t events, int mode, const ComValue* value, uint64_t now) {
    if (p->m_Direction == Z2EZ_Direction_Output) {
        RoreRava_Log("m_Direction = Z2EZ_Direction_Output\r\n");
        return -1;
    }
    if (!p->m_Connections) return -1;
    return Z2EZ_Connections_RemoteEvents(p->m_Connections, source, events, mode, value, now);
}

int Z2EZ_SetBindings(Z2EZ* p, json_t* list) {
    if (!p->m_Connections) return -1;
    return Z2EZ_Connections_SetList(p->m_Connections, list, 0);
}

void Z2EZ_ClearDynamicConnections(Z2EZ* p) {
    if (p->m_Connections) Z2EZ_Connections_ClearDynamicConnections(p->m_Connections);
}

int Z2EZ_Transmit(Z2EZ* p, int allowed, uint64_t now) {
    if (!p->m_Connections) return 0;
    return Z2EZ_Connections_Transmit(p->m_Connections, allowed, now);
}

const char* Z2EZ_GetChangeLogPath(Z2EZ* p) { return BuildPath(p, "/write/", ".log"); }
const char* Z2EZ_GetFilePath(Z2EZ* p) { return BuildPath(p, "/", ".json"); }

// Returns 0 with the stored record and 1 with the default one. The old record is released first,
// so texts obtained from it earlier are no longer valid.
int Z2EZ_Load(Z2EZ* p) {
    json_decref(p->m_Data);
    p->m_Data = nullptr;
    const char* at = Z2EZ_GetFilePath(p);
    const std::string path = at ? at : "";
    if (!path.empty() && File_Exist(path.c_str())) {
        json_error_t error;
        json_t* data = jansson_load_file(path.c_str(), 0, &error);
        if (json_is_object(data)) {
            p->m_Data = data;
            return 0;
        }
        // Reached with null when parsing failed, or with valid JSON of another kind, such as an
        // array; json_decref accepts both.
        json_decref(data);
        // Kept for whoever looks into it; the point goes on from the default record.
        char bad[FOLDER_PATH_MAX] = "";
        const int r = File_KeepAsBad(path.c_str(), bad, sizeof bad);
        RoreRava_Log("Z2EZ_Load(%s): not a JSON object, moved aside to %s: %i\r\n", path.c_str(), bad, r);
        wrintf("Z2EZ_Load(%s): not a JSON object, moved aside to %s: %i\r\n", path.c_str(), bad, r);
    }
    p->m_Data = DefaultData();
    return 1;
}

// Merges the creator's details into the record and brings value, timer and connections to life
// from it. The reason is 1 to 3 for a changed path, description or unit, and 4 to 7 for the cases
// below. Later reasons replace earlier ones, so a new unit together with an ended timer logs 6;
// any reason other than 0 causes the save.
int Z2EZ_Read(Z2EZ* p, json_t* initial) {
    if (!p->m_Data) return -1;
    int reason = 0;
    if (json_is_object(initial)) {
        static constexpr const char* kKeys[] = {"path", "description", "unit"};
        for (int i = 0; i < 3; i++) {
            json_t* given = json_object_get(initial, kKeys[i]);
            if (!json_is_string(given)) continue;
            if (std::strcmp(json_string_value(given), Z2EZ_GetData_String(p, kKeys[i], "")) == 0) continue;
            SetText(p, kKeys[i], json_string_value(given));
            reason = i + 1;
        }
        json_t* writable = json_object_get(initial, "writable");
        if (json_is_boolean(writable)) p->m_Writable = json_is_true(writable) ? 1 : 0;
    }
    json_t* stored = json_object_get(p->m_Data, "value");
    if (json_is_string(stored)) {
        ComValue v;
        // A stored value that does not parse or has another type than the point is skipped, and
        // the point keeps its cleared value.
        if (ParseWhole(json_string_value(stored), &v) && v.type == p->m_Value.type) (void)Z2EZ_SetValue(p, &v);
    } else {
        reason = 4;
    }
    json_t* timer = json_object_get(p->m_Data, "timer_value");
    if (!json_is_string(timer)) {
        SetText(p, "timer_value", "");
        reason = 7;
    } else {
        ComValue v;
        // The empty text that stands for no timer fails to parse, so it passes by without a reason
        // to save.
        if (ParseWhole(json_string_value(timer), &v)) {
            if (v.type != p->m_Value.type) {
                ClearTimer(p);
                reason = 5;
            } else {
                p->m_TimerValue = v;
                p->m_TimerTime = static_cast<uint64_t>(Z2EZ_GetData_Integer(p, "timer_time", 0));
                // The timer may have run out while the program was not running: with an end at
                // 5000 and a start at 7000, the earlier value is restored at once.
                if (p->m_TimerTime != 0 && SystemTimeMS() >= p->m_TimerTime) {
                    (void)Z2EZ_SetValue(p, &p->m_TimerValue);
                    ClearTimer(p);
                    reason = 6;
                }
            }
        }
    }
    json_t* con = json_object_get(p->m_Data, "con");
    if (json_is_array(con) && p->m_Connections) (void)Z2EZ_Connections_SetList(p->m_Connections, con, 1);
    if (reason != 0) {
        RoreRava_Log("doSave: %i\r\n", reason);
        (void)Z2EZ_Save(p);
    }
    return 0;
}

// Writes the record as it stands. The current value is not fetched here, so a caller that wants it
// in the file must first put it into "value", as Z2EZ_Work does.
int Z2EZ_Save(Z2EZ* p) {
    const char* at = Z2EZ_GetFilePath(p);
    if (!at || !p->m_Data) return -1;
    const std::string path = at;
    RoreRava_Log("Z2EZ_Save(%s)", Z2EZ_GetData_String(p, "path", ""));
    // The device can be used without a check, because Z2EZ_GetFilePath returns a path only when
    // the device and its folder exist.
    RoreRava_Log("GIODevice path: %s", g_Z2EZDevice->m_Folder.text);
    // This compact text is only for the log; the file itself is written with indentation.
    char* text = jansson_dumps(p->m_Data, JSON_COMPACT);
    RoreRava_Log("Z2EZ_Save(%s): %s\r\n", path.c_str(), text ? text : "");
    if (text) WAllocator_Free(text);
    const int r = jansson_dump_file(p->m_Data, path.c_str(), JSON_INDENT(1));
    if (r != 0) {
        RoreRava_Log("Failed to save Z2EZ data! Jansson dump Errorcode: %i", r);
        return -2;
    }
    return 0;
}

// Brings the store in line with the logging settings and can be repeated freely: a store that
// already has the right interval is kept. Every path returns 0, so a failure shows only in the log
// and in a null m_Store.
int Z2EZ_Setup(Z2EZ* p) {
    if (!IsUUID(&p->m_ID)) return 0;
    // Zero and negative intervals count as off. This also protects the unsigned cast below, where
    // -1 would become a huge interval.
    const bool on = Z2EZ_GetData_Boolean(p, "log_enabled", 0) == 1 && Z2EZ_GetData_Integer(p, "log_interval", 0) > 0;
    if (!on) {
        CloseStore(p);
        return 0;
    }
    const auto interval = static_cast<uint64_t>(Z2EZ_GetData_Integer(p, "log_interval", 0));
    // Twice at most: a store of another interval is replaced by one of the new interval.
    for (int round = 0; round < 2; round++) {
        if (!p->m_Store) {
            char text[uuid_TextLength + 1];
            (void)uuid_ToString(p->m_ID.value.uuid, text);
            int r = DovivoVE_InitializePtr(DovivoVE_DefaultFolder, text, &p->m_Store);
            RoreRava_Log("DovivoVE_InitializePtr: %i\r\n", r);
            if (r < 0) {
                RoreRava_Log("DovivoVE_InitializePtr: %i\r\n", r);
                p->m_Store = nullptr;
                return 0;
            }
            // A result of 1 means the store has still to be created, with this interval and the
            // point's type.
            if (r == 1) {
                r = DovivoVE_Create(p->m_Store, 0, interval, p->m_Value.type);
                if (r != 0) {
                    wrintf("DovivoVE_Create: %i\r\n", r);
                    DovivoVE_DisposePtr(&p->m_Store);
                    return 0;
                }
            }
            p->m_NextLogTime = DovivoVE_GetNextMonTime(p->m_Store, SystemMonotonicMS());
            (void)DovivoVEDevice_Add(&g_DovivoVEDevice, p->m_Store);
        }
        // If the store has interval 60 and the record says 10, the first round deletes the store
        // and the second sets one up with 10. The old store is not converted.
        if (p->m_Store->m_Interval == interval) return 0;
        RoreRava_Log("DovivoVE interval change detected!\r\nCleaning file...\r\n");
        (void)DovivoVEDevice_Remove(&g_DovivoVEDevice, p->m_Store);
        (void)DovivoVE_Delete(p->m_Store);
        DovivoVE_DisposePtr(&p->m_Store);
    }
    return 0;
}

// Takes both clocks: wall is compared with the timer's end, while now drives the save, log and
// report intervals. The timer comes first, so the save, the log entry and the report of this pass
// already carry the restored value.
void Z2EZ_Work(Z2EZ* p, uint64_t wall, uint64_t now) {
    // The first pass starts the save clock; with 0 as the starting point, the time since the last
    // save would be the whole monotonic time.
    if (p->m_LastSave == 0) p->m_LastSave = now;
    const uint64_t since = now - p->m_LastSave;
    bool save = false;
    // A metadata change may switch logging on, off or to another interval: the set-up follows it
    // in every pass until the change is saved, whatever else makes the save happen.
    if (p->m_PendingEvents & Z2EZ_Event_MetadataChanged) (void)Z2EZ_Setup(p);
    // The first branch that applies decides alone. An ended timer saves at once, without waiting
    // for an interval, so that the cleared timer reaches the file. A value change must also differ
    // from the record, while a metadata change only has to wait for its interval.
    if (p->m_TimerTime != 0 && wall >= p->m_TimerTime) {
        (void)Z2EZ_SetValue(p, &p->m_TimerValue);
        ClearTimer(p);
        save = true;
    } else if (since >= Z2EZ_SaveAlwaysMS) {
        save = true;
    } else if ((p->m_PendingEvents & Z2EZ_Event_ValueChanged) && since >= Z2EZ_SaveValueMS && Z2EZ_HasChanged(p)) {
        save = true;
    } else if (p->m_PendingEvents & Z2EZ_Event_MetadataChanged) {
        save = since >= Z2EZ_SaveMetadataMS;
    } else if ((p->m_PendingEvents & Z2EZ_Event_WrittenRemotely) && since >= Z2EZ_SaveMetadataMS &&
               Z2EZ_HasChanged(p)) {
        save = true;
    }
    if (save) {
        // Must come before the save, which writes the record only; it also gives Z2EZ_HasChanged
        // its new basis for comparison.
        SetText(p, "value", ComValue_ToString(&p->m_Value));
        const int r = Z2EZ_Save(p);
        // Only a successful save restarts the save clock and clears the pending bits.
        if (r == 0) {
            p->m_LastSave = now;
            p->m_PendingEvents = 0;
        } else {
            RoreRava_Log("Z2EZ_Save(%s): %i\r\n", Z2EZ_GetData_String(p, "path", ""), r);
        }
    }
    if (p->m_Store && now >= p->m_NextLogTime) {
        // The next time is set before the store is written, so a failed write is not repeated in
        // every pass but waits for the next slot.
        p->m_NextLogTime = DovivoVE_GetNextMonTime(p->m_Store, now);
        uint64_t slot = 0;
        const int r = DovivoVE_SetValue(p->m_Store, &slot, &p->m_Value, 1);
        // If the store left the slot at 0, the wall time is logged in its place.
        if (r < 0) LogSetValueFailure(p, r, slot ? slot : wall, &p->m_Value);
    }
    Report(p, now);
    if (p->m_Connections) (void)Z2EZ_Connections_Work(p->m_Connections, now);
}

// Enters a value into the store for a given wall time, leaving the current value and the events
// untouched. Returns -1 when the point has no store, and -2 when the value is not finite or the
// store refuses it.
int Z2EZ_SetValueByTime(Z2EZ* p, const ComValue* v, uint64_t wallMS) {
    if (!p->m_Store) return -1;
    if (!ComValue_IsFinite(v)) return -2;
    uint64_t slot = wallMS;
    const int r = DovivoVE_SetValue(p->m_Store, &slot, v, 1);
    if (r < 0) {
        LogSetValueFailure(p, r, slot, v);
        return -2;
    }
    return 0;
}
