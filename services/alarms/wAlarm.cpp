/*
 * Turns a changing condition into an alarm episode with delay, signing and blocking, and keeps it
 * in a JSON file. wAlarm_SetState, wAlarm_SetSigned, wAlarm_SetBlocked and wAlarm_Work change the
 * flags, report through wAlarm_SendUpdate and wAlarm_SetEvent and then save, while
 * wAlarm_IncommingUpdate changes and saves flags without reporting. The service the alarm points
 * to supplies the session for updates and the names for notifications; without it the alarm keeps
 * only its state and file. wAlarm_Work has to be called regularly, because nothing else notices
 * that a delay has run out.
 */
#include "services/alarms/wAlarm.h"

#include <jansson.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/RoreRava.h"
#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/util/File.h"
#include "core/util/Folder.h"
#include "core/util/MD5.h"
#include "core/util/json_extend.h"
#include "network/rozo/Rights.h"
#include "network/rozo/wComSession.h"
#include "services/alarms/wAlarms.h"

const char* const wAlarm_Event_String[7] = {
    "har återgått till normalt läge.", "larmar!", "har återgått från larm.", "har kvitterats.",
    "har avkvitterats.", "har blockerats.", "har avblockerats.",
};

namespace {

const char* Bool(uint8_t v) { return v ? "true" : "false"; }

// Seconds on the monotonic clock; compared by difference so that a wrap does not matter.
bool DeadlinePassed(uint32_t deadline) {
    // With a deadline of 5 just after a wrap and a clock of 4294967290, the difference is -11 and
    // the deadline still lies ahead; at clock 5 it is 0 and has passed.
    return static_cast<int32_t>(SystemMonotonic() - deadline) >= 0;
}

// The "ALARMING" update goes out each time, but with lookAtMark the notification is skipped when
// m_AlarmingNotified is already set. GoIdle clears that mark.
void Raise(wAlarm* a, bool lookAtMark) {
    a->m_Active = 1;
    a->m_Signed = 0;
    a->m_Counter = 0;
    a->m_Deadline = 0;
    (void)wAlarm_SendUpdate(a, "ALARMING");
    if (!lookAtMark || !a->m_AlarmingNotified) {
        a->m_AlarmingNotified = 1;
        wAlarm_SetEvent(a, wAlarm_Event_Alarming);
    }
}

// Both callers arrive with m_State at 0 and save afterwards, so the condition is left alone and no
// file is written here. Clearing the two marks lets the next episode notify again.
void GoIdle(wAlarm* a) {
    a->m_Active = 0;
    a->m_Signed = 0;
    a->m_AlarmingNotified = 0;
    a->m_ReturnedNotified = 0;
    a->m_Counter = 0;
    a->m_Deadline = 0;
    (void)wAlarm_SendUpdate(a, "IDLE");
    wAlarm_SetEvent(a, wAlarm_Event_Normal);
}

// Condition 1 on an alarm that is not active: at once, or after its delay.
void RaiseOrDelay(wAlarm* a, bool lookAtMark) {
    if (a->m_Delay <= 0 || a->m_Deadline != 0) {
        Raise(a, lookAtMark);
        return;
    }
    // At clock 100 with a delay of 30 the deadline is 130, and the first wAlarm_Work at 130 or
    // later raises the alarm. A sum that wraps to exactly 0 is moved one second on, since 0 would
    // switch the delay off.
    a->m_Deadline = SystemMonotonic() + static_cast<uint32_t>(a->m_Delay);
    if (a->m_Deadline == 0) a->m_Deadline = 1;  // 0 stands for none
    (void)wAlarm_SendUpdate(a, "ALARMING_DELAYED");
    printf("ALARMING DELAYED (%us): %s\r\n", static_cast<unsigned>(a->m_Delay), a->m_Title.text);
}

int ReadText(json_value* json, const char* key, wString* field) {
    const char* s = nullptr;
    if (json_extend_getStringValueByName(json, key, &s) != 0 || !s) return 1;
    return wAlarm_SetText(field, s) == 0 ? 0 : 1;
}

int ReadFlag(json_value* json, const char* key, uint8_t* out) {
    json_value* node = nullptr;
    if (json_extend_getNodeByName(json, key, &node) != 0 || !node || node->type != json_type_boolean) return 1;
    *out = node->u.boolean ? 1 : 0;
    return 0;
}

}  // namespace

// Takes the text as it reads and escapes it in place, because wAlarm_Save prints it straight
// between quotes; null becomes an empty text.
int wAlarm_SetText(wString* field, const char* text) {
    if (wString_Set(field, text ? text : "") != 0) return -1;
    return wString_ToJSONSafe(field) < 0 ? -1 : 0;
}

// A wrong version stops before any field is touched. After that each key stands alone: a priority
// of 255 keeps the old priority and makes the result 1, and the remaining keys are still read.
int wAlarm_Read(wAlarm* a, json_value* json) {
    json_value* v = nullptr;
    if (json_extend_getNodeByName(json, "version", &v) != 0 || !v) return -1;
    if (v->type != json_type_integer || v->u.integer != static_cast<json_int_t>(wAlarm_Version)) return -2;
    int r = 0;
    int32_t n = 0;
    if (json_extend_getIntValueByName(json, "priority", &n) == 0 && n >= 0 && n <= 254)
        a->m_Priority = static_cast<uint8_t>(n);
    else
        r = 1;
    r |= ReadText(json, "path", &a->m_Path);
    r |= ReadText(json, "title", &a->m_Title);
    r |= ReadText(json, "description", &a->m_Description);
    if (json_extend_getIntValueByName(json, "delay", &n) == 0 && n >= 0)
        a->m_Delay = n;
    else
        r = 1;
    r |= ReadFlag(json, "active", &a->m_Active);
    r |= ReadFlag(json, "state", &a->m_State);
    r |= ReadFlag(json, "signed", &a->m_Signed);
    r |= ReadFlag(json, "blocked", &a->m_Blocked);
    // Read from the node itself, as the int32_t helper could not carry a counter above 2147483647.
    json_value* c = nullptr;
    if (json_extend_getNodeByName(json, "counter", &c) == 0 && c && c->type == json_type_integer &&
        c->u.integer >= 0 && c->u.integer <= static_cast<json_int_t>(UINT32_MAX))
        a->m_Counter = static_cast<uint32_t>(c->u.integer);
    else
        r = 1;
    // A running delay is not saved, so a condition of 1 without an active alarm could not be
    // resumed. With m_State back at 0, the next condition of 1 counts as a change and starts a new
    // episode.
    if (a->m_State && !a->m_Active) {
        a->m_State = 0;
        r = 1;
    }
    return r;
}

int wAlarm_Load(wAlarm* a) {
    wString t;
    if (wString_Initialize(&t, 512) != 0) return -1;
    if (wString_ReadFromFile(&t, a->m_File.text, 0) != 0) {
        wString_Dispose(&t);
        return 2;
    }
    printf("Loading JSON file: %s\n", a->m_File.text);
    json_settings settings{};
    settings.max_memory = JSON_FILE_MAX_MEMORY;
    char error[json_error_max] = {0};
    json_value* json = json_parse_ex(&settings, t.text, t.length, error);
    wString_Dispose(&t);
    if (!json || json->type != json_type_object) {
        if (json) json_value_free(json);
        // A damaged file is kept beside, so that nothing is lost when a new one is written.
        char bad[FOLDER_PATH_MAX];
        if (File_KeepAsBad(a->m_File.text, bad, sizeof bad) == 0) printf("Damaged alarm file moved to: %s\r\n", bad);
        return 3;
    }
    const int r = wAlarm_Read(a, json);
    json_value_free(json);
    // wAlarm_Read's -1 becomes -2, since -1 here already means no memory; both version errors thus
    // look alike to the caller.
    if (r == -1) return -2;
    return r;
}

int wAlarm_Save(wAlarm* a) {
    wString t;
    if (wString_Initialize(&t, 512) != 0) return -1;
    wString_sprintf(&t,
                    "{\r\n\t\"version\":%u,\r\n\t\"priority\":%u,\r\n\t\"path\":\"%s\",\r\n\t\"title\":\"%s\",\r\n\t"
                    "\"description\":\"%s\",\r\n\t\"delay\":%u,\r\n\t\"active\":%s,\r\n\t\"state\":%s,\r\n\t"
                    "\"signed\":%s,\r\n\t\"blocked\":%s,\r\n\t\"counter\":%u\r\n}",
                    wAlarm_Version, static_cast<unsigned>(a->m_Priority), a->m_Path.text, a->m_Title.text,
                    a->m_Description.text, static_cast<unsigned>(a->m_Delay), Bool(a->m_Active), Bool(a->m_State),
                    Bool(a->m_Signed), Bool(a->m_Blocked), static_cast<unsigned>(a->m_Counter));
    const int r = wString_SaveToFile(&t, a->m_File.text, 0);
    wString_Dispose(&t);
    return r;
}

// The zeroed block lets wAlarm_Dispose clean up after any failed step. Results 0 to 3 all hand
// over an alarm that the caller must register or dispose; a negative one leaves *out unwritten.
int wAlarm_Initialize(wAlarms* service, const char* uuidText, const char* keyText, uint8_t internal, wAlarm** out) {
    auto* a = static_cast<wAlarm*>(WAllocator_Calloc(1, sizeof(wAlarm)));
    if (!a) return -1;
    a->m_Alarms = service;
    a->m_Internal = internal ? 1 : 0;
    if (wString_Initialize(&a->m_File, 64) != 0 || wString_Initialize(&a->m_Path, 16) != 0 ||
        wString_Initialize(&a->m_Title, 16) != 0 || wString_Initialize(&a->m_Description, 16) != 0) {
        wAlarm_Dispose(a);
        return -1;
    }
    if (!uuidText || !uuid_Validate(uuidText) || uuid_Parse(&a->m_UUID, uuidText) != 0) uuid_Generate(&a->m_UUID);
    // Hashing the uuid with the key gives the same id for the same pair at each start, so several
    // alarms can share one uuid text and still have separate files.
    if (keyText) {
        MD5Context ctx;
        MD5_Init(&ctx);
        MD5_Update(&ctx, a->m_UUID.data, 16);
        MD5_Update(&ctx, keyText, std::strlen(keyText));
        uint8_t digest[16];
        MD5_Final(digest, &ctx);
        uuid_Set(&a->m_UUID, digest);
    }
    // The file is named only by the canonical text of the parsed uuid.
    wString_sprintf(&a->m_File, "%s%s/%s.json", service ? service->m_Folder.text : ".", a->m_Internal ? "/internal" : "",
                    a->m_UUID.text);
    if (a->m_File.length >= 1024) {
        wAlarm_Dispose(a);
        return -1;
    }
    const int r = wAlarm_Load(a);
    if (r < 0) {
        wAlarm_Dispose(a);
        return r == -1 ? -1 : -2;
    }
    *out = a;
    return r;
}

// Reporting is best effort: without a session, a body or a message the update is dropped, and the
// result is 0 in every case.
int wAlarm_SendUpdate(wAlarm* a, const char* function) {
    wComSession* session = a->m_Alarms ? a->m_Alarms->m_Session : nullptr;
    if (!session) return 0;
    json_t* body = json_pack("{s:s,s:s}", "uuid", a->m_UUID.text, "function", function);
    if (!body) return 0;
    ComMessage* m = nullptr;
    if (wComSession_CreateJSONMessage(session, nullptr, 5, "Update", body, &m) == 0 && m) {
        if (wComSession_SendMessage(session, m, 0, 0, nullptr, nullptr) != 0) wComSession_DestroyMessage(session, m);
    }
    json_decref(body);
    return 0;
}

void wAlarm_SetEvent(wAlarm* a, int event) {
    // An alarm cut loose from its stopped service tells no one.
    const wAlarms* s = a->m_Alarms;
    if (event < 0 || event > 6 || !s) return;
    char text[4096];
    std::snprintf(text, sizeof(text), "%s/%s: %s %s", s->m_Area.text, s->m_Name.text,
                  a->m_Title.text, wAlarm_Event_String[event]);
    const json_t* v = g_RoreRava.config ? json_object_get(g_RoreRava.config, "rights") : nullptr;
    const char* rights = json_is_string(v) ? json_string_value(v) : nullptr;
    if (!rights) return;
    uuid id;
    char letters[6];
    for (const char* p = Rights_GetNext(rights, &id, letters); p; p = Rights_GetNext(p, &id, letters)) {
        printf("Rights: %s (%s)\r\n", id.text, letters);
        printf("Auth_Client_SendNotification: %i\r\n", wAlarms_Notify(id.data, text, a->m_Description.text));
    }
}

int wAlarm_SetState(wAlarm* a, uint8_t condition) {
    condition = condition ? 1 : 0;
    if (condition == a->m_State) return 1;
    a->m_State = condition;
    // The condition is stored before this test so that unblocking can act on the latest value.
    if (a->m_Blocked) return 2;
    if (condition) {
        (void)wAlarm_SendUpdate(a, "STATE");
        // A condition that goes 1, 0, 1, 0, 1 without being signed stays one episode: the counter
        // ends at 2 and the alarm notification is sent once.
        if (a->m_Active)
            a->m_Counter++;
        else
            RaiseOrDelay(a, true);
    } else {
        // Ends a delay that is still running. An alarm that was only waiting is neither signed nor
        // active, so no branch below applies and it is just saved.
        a->m_Deadline = 0;
        if (a->m_Signed) {
            GoIdle(a);
        } else if (a->m_Active) {
            (void)wAlarm_SendUpdate(a, "RETURNED");
            if (!a->m_ReturnedNotified) {
                a->m_ReturnedNotified = 1;
                wAlarm_SetEvent(a, wAlarm_Event_Returned);
            }
        }
    }
    (void)wAlarm_Save(a);
    return 0;
}

void wAlarm_Work(wAlarm* a) {
    if (a->m_Blocked || a->m_Deadline == 0 || !DeadlinePassed(a->m_Deadline)) return;
    // wAlarm_IncommingUpdate changes these flags without touching m_Deadline, so a delay may run
    // out with nothing left to raise.
    if (a->m_Active || !a->m_State) {
        a->m_Deadline = 0;
        return;
    }
    Raise(a, false);
    (void)wAlarm_Save(a);
}

int wAlarm_SetSigned(wAlarm* a, uint8_t on, uint8_t noop) {
    if (noop) return 1;
    on = on ? 1 : 0;
    if (on == a->m_Signed) return 1;
    if (on) {
        if (!a->m_Active) return 2;
        a->m_Signed = 1;
        wAlarm_SetEvent(a, wAlarm_Event_Signed);
        (void)wAlarm_SendUpdate(a, "SIGNED");
        if (!a->m_State) GoIdle(a);
    } else {
        a->m_Signed = 0;
        wAlarm_SetEvent(a, wAlarm_Event_Unsigned);
        (void)wAlarm_SendUpdate(a, "UNSIGNED");
    }
    (void)wAlarm_Save(a);
    return 0;
}

int wAlarm_SetBlocked(wAlarm* a, uint8_t on, uint8_t noop) {
    if (noop) return 1;
    on = on ? 1 : 0;
    if (on == a->m_Blocked) return 1;
    a->m_Blocked = on;
    if (on) {
        wAlarm_SetEvent(a, wAlarm_Event_Blocked);
        (void)wAlarm_SendUpdate(a, "BLOCKED");
        if (a->m_Active) {
            (void)wAlarm_SendUpdate(a, "IDLE");
            wAlarm_SetEvent(a, wAlarm_Event_Normal);
        }
        // The stored condition is cleared too, so a condition still at 1 is seen as a change by
        // the next wAlarm_SetState and stored for the unblocking.
        a->m_Active = 0;
        a->m_State = 0;
        a->m_Signed = 0;
        a->m_Counter = 0;
        a->m_Deadline = 0;
    } else {
        wAlarm_SetEvent(a, wAlarm_Event_Unblocked);
        (void)wAlarm_SendUpdate(a, "UNBLOCKED");
        if (a->m_State) {
            // Without this, an old deadline would make RaiseOrDelay raise at once instead of
            // starting a full delay.
            a->m_Deadline = 0;
            RaiseOrDelay(a, false);
        } else {
            a->m_Active = 0;
            a->m_Signed = 0;
            a->m_Counter = 0;
            a->m_Deadline = 0;
            (void)wAlarm_SendUpdate(a, "IDLE");
            wAlarm_SetEvent(a, wAlarm_Event_Normal);
        }
    }
    (void)wAlarm_Save(a);
    return 0;
}

// Accepts the words that wAlarm_SendUpdate sends, except "ALARMING_DELAYED", which gives 1 like an
// unknown word. Sending nothing in return keeps an update from being echoed.
int wAlarm_IncommingUpdate(wAlarm* a, const char* function) {
    printf("wAlarm_IncommingUpdate: %s\r\n", function ? function : "");
    if (!function) return 1;
    const std::string_view f(function);
    if (f == "STATE") {
        if (a->m_State) return 1;
        a->m_State = 1;
    } else if (f == "ALARMING") {
        if (a->m_Active) return 1;
        a->m_Active = 1;
    } else if (f == "IDLE") {
        if (!a->m_Active && !a->m_State && !a->m_Signed) return 1;
        a->m_Active = a->m_State = a->m_Signed = 0;
    } else if (f == "RETURNED") {
        if (a->m_State != 1) return 1;
        a->m_State = 0;
    } else if (f == "SIGNED") {
        if (a->m_Signed) return 1;
        a->m_Signed = 1;
    } else if (f == "UNSIGNED") {
        if (!a->m_Signed) return 1;
        a->m_Signed = 0;
    } else if (f == "BLOCKED") {
        if (a->m_Blocked) return 1;
        a->m_Blocked = 1;
    } else if (f == "UNBLOCKED") {
        if (!a->m_Blocked) return 1;
        a->m_Blocked = 0;
    } else {
        return 1;
    }
    (void)wAlarm_Save(a);
    return 0;
}

// Does not take the alarm out of the service's list; a registered alarm has to be removed first,
// or the list would keep a pointer to freed memory. The file stays on disk.
void wAlarm_Dispose(wAlarm* a) {
    if (!a) return;
    printf("wAlarm_Dispose(%s);\r\n", a->m_Title.text ? a->m_Title.text : "");
    wString_Dispose(&a->m_File);
    wString_Dispose(&a->m_Path);
    wString_Dispose(&a->m_Title);
    wString_Dispose(&a->m_Description);
    WAllocator_Free(a);
}
