/*
 * Keeps timed schedules whose items switch named outputs, stores each as a JSON file and serves
 * them to the relay network. One registry owns the schedules, its worker task and its channel. The
 * task drives every schedule, which about once a second lets its items work, rebuilds the output
 * mask and the current item from their states, and saves itself if something changed. Channel
 * requests go through a table to handlers that work on the same lists; item edits only mark the
 * schedule for saving, and the next working pass writes the file.
 */
#include "services/schedules/wScheduleV2.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/RoreRava.h"
#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/util/File.h"
#include "core/util/Folder.h"
#include "core/util/json_extend.h"
#include "network/relay/DoradozLayer.h"
#include "network/relay/wNetworkChannel.h"
#include "network/relay/wNetworkSubLayer.h"

// wScheduleV2_WriteEvent uses the event number as the index here, so the order must follow the
// event numbers. Entry 0 also stands for numbers out of range.
const char* const wScheduleV2_EventStr[7] = {"unknown",         "itemAdded", "itemEdited", "itemActivated",
                                             "itemUnactivated", "itemEnded", "itemDeleted"};

wSchedulesV2* g_wSchedulesV2 = nullptr;

// Appends a text escaped for use between JSON quotes; NULL or empty appends nothing and gives 0.
// The escaping is done in a temporary string because it works on a whole string: on "out" it would
// also escape the quotes of the JSON already written there.
int wScheduleV2_PutJSONText(wString* out, const char* text) {
    if (!text || !*text) return 0;
    wString tmp;
    if (wString_Initialize(&tmp, static_cast<uint32_t>(std::strlen(text)) + 16) != 0) return -1;
    int r = wString_Put(&tmp, text);
    if (r == 0) r = wString_ToJSONSafe(&tmp) < 0 ? -1 : 0;
    if (r == 0) r = wString_Put(out, tmp.text);
    wString_Dispose(&tmp);
    return r;
}

namespace {

// Sets the state "no current item", in which both times are -1, so that 0 can mean "reached".
// m_Current only points into m_Items and is not freed here.
void ClearCurrent(wScheduleV2* s) {
    s->m_HasCurrent = 0;
    s->m_CurrentActive = 0;
    s->m_Current = nullptr;
    s->m_SecondsToStart = -1;
    s->m_SecondsToEnd = -1;
}

void CopyOutputName(char* out, const char* in) {
    std::strncpy(out, in ? in : "", wScheduleV2_OutputNameSize - 1);
    // strncpy writes no terminating zero when the name fills the space, so the last byte is set by
    // hand; a longer name is cut.
    out[wScheduleV2_OutputNameSize - 1] = 0;
}

// Gives NULL for a missing node as well as for a failed lookup, so callers can chain lookups and
// test only the result.
const char* Str(json_value* node, const char* key) {
    const char* s = nullptr;
    if (!node || json_extend_getStringValueByName(node, key, &s) != 0) return nullptr;
    return s;
}

}  // namespace

// ---- one schedule ----

int wScheduleV2_GetData(const wScheduleV2* s, int includeItems, wString* t) {
    wString_sprintf(t, "{\"version\":%u,\"uuid\":\"%s\",\"name\":\"", 2u, s->m_UUID.text);
    wScheduleV2_PutJSONText(t, s->m_Name.text);
    // The limits are printed with four decimals, so 21.5 becomes 21.5000 and finer digits are
    // lost.
    wString_sprintf(t, "\",\"value\":{\"enabled\":%s,\"unit\":\"", s->m_ValueEnabled ? "true" : "false");
    wScheduleV2_PutJSONText(t, s->m_Unit.text);
    // Never "inf" or "nan": the file would be no JSON and be set aside whole at the next start.
    wString_sprintf(t, "\",\"max\":%2.4lf,\"min\":%2.4lf}", std::isfinite(s->m_Max) ? s->m_Max : 0.0,
                    std::isfinite(s->m_Min) ? s->m_Min : 0.0);
    wString_Put(t, ",\"outputs\":[");
    // Unnamed outputs are written too, as "", because the position in the array is the output's
    // number and its bit in m_OutputMask.
    for (uint32_t i = 0; i < wScheduleV2_Outputs; ++i) {
        wString_Put(t, i == 0 ? "\"" : ",\"");
        wScheduleV2_PutJSONText(t, s->m_Outputs[i].name);
        wString_Put(t, "\"");
    }
    wString_Put(t, "]");
    if (includeItems) {
        wString_Put(t, ",\"items\":[");
        bool first = true;
        LinkedList_Foreach(&s->m_Items, n) {
            if (!first) wString_Put(t, ",");
            first = false;
            wScheduleV2Item_Write(static_cast<const wScheduleV2Item*>(n->item), t);
        }
        wString_Put(t, "]");
    }
    wString_Put(t, "}");
    return 0;
}

// Writes the whole schedule anew: 0 saved, -1 no memory, -3 not written. The change marks are
// cleared only after a good write, so after a failure m_NeedSave stays set and the next working
// pass tries again.
int wScheduleV2_Save(wScheduleV2* s) {
    printf("wScheduleV2_Save(%s): \r\n", s->m_UUID.text);
    wString t;
    if (wString_Initialize(&t, 1024) != 0) return -1;
    wScheduleV2_GetData(s, 1, &t);
    const int w = wString_SaveToFile(&t, s->m_Path.text, 0);
    wString_Dispose(&t);
    if (w != 0) return -3;
    LinkedList_Foreach(&s->m_Items, n) static_cast<wScheduleV2Item*>(n->item)->m_Changed = 0;
    s->m_NeedSave = 0;
    return 0;
}

// 0 found, 1 not found or no valid uuid; "out" is left untouched unless found. The parsed 16 bytes
// are compared, and the first match in list order wins.
int wScheduleV2_GetItem(wScheduleV2* s, const char* uuidText, wScheduleV2Item** out) {
    uuid id;
    if (!uuidText || !uuid_Validate(uuidText) || uuid_Parse(&id, uuidText) != 0) return 1;
    LinkedList_Foreach(&s->m_Items, n) {
        auto* item = static_cast<wScheduleV2Item*>(n->item);
        if (std::memcmp(item->m_UUID.data, id.data, 16) == 0) {
            if (out) *out = item;
            return 0;
        }
    }
    return 1;
}

// From success on the schedule owns the item; on -1 the caller still does and must dispose it.
// With "loading" set nothing is marked as changed, so reading a file does not by itself cause a
// save.
int wScheduleV2_AppendItem(wScheduleV2* s, wScheduleV2Item* item, int loading) {
    if (LinkedList_AddLast(&s->m_Items, item) != 0) return -1;
    item->m_Schedule = s;
    if (!loading) {
        item->m_Changed = 1;
        s->m_NeedSave = 1;
    }
    return 0;
}

// Only unlinks the item; the caller must dispose it afterwards.
int wScheduleV2_RemoveItem(wScheduleV2* s, wScheduleV2Item* item, int loading) {
    // m_Current may be the very item that is about to be freed. The next working pass chooses
    // again.
    ClearCurrent(s);
    LinkedList_Remove(&s->m_Items, item);
    if (!loading) {
        item->m_Changed = 1;
        s->m_NeedSave = 1;
    }
    return 0;
}

int wScheduleV2_ArchiveItem(wScheduleV2*, wScheduleV2Item*) { return 0; }

// 0 made; 1 the uuid is already there and "out" gets the existing item, with the new data ignored;
// -1 the item could not be built; -2 it could not be listed.
int wScheduleV2_CreateItem(wScheduleV2* s, json_value* json, wScheduleV2Item** out, int loading) {
    const char* id = Str(json, "uuid");
    wScheduleV2Item* existing = nullptr;
    if (id && wScheduleV2_GetItem(s, id, &existing) == 0) {
        if (out) *out = existing;
        return 1;
    }
    wScheduleV2Item* item = nullptr;
    if (wScheduleV2Item_Initialize(s, json, &item) < 0) return -1;
    if (wScheduleV2_AppendItem(s, item, loading) != 0) {
        wScheduleV2Item_Dispose(item);
        return -2;
    }
    if (out) *out = item;
    return 0;
}

// A NULL name sets all outputs. Otherwise each output of that name is set, and a name the schedule
// does not have changes nothing.
void wScheduleV2_SetOutputName(wScheduleV2* s, const char* name, uint8_t active) {
    for (auto& o : s->m_Outputs)
        if (!name || std::strcmp(o.name, name) == 0) o.active = active;
}

int wScheduleV2_WriteEvent(wScheduleV2* s, const wScheduleV2Item* item, int event) {
    if (event < 0 || event > 6) event = 0;
    char path[1024];
    // The events go to a file of their own beside the schedule, named by its uuid, so logging
    // leaves the JSON file alone.
    if (File_BuildPath(path, sizeof(path), s->m_Registry ? s->m_Registry->m_Folder.text : "", s->m_UUID.text,
                       ".events") != 0)
        return -1;
    // The longest usual line fits easily: "1,", ten digits of seconds, "itemUnactivated", a uuid
    // of 36 characters, the commas and the line end make 67 characters.
    char line[128];
    std::snprintf(line, sizeof(line), "%i,%u,%s,%s\r\n", 1, static_cast<unsigned>(SystemTimeMS() / 1000u),
                  wScheduleV2_EventStr[event], item ? item->m_UUID.text : "NULL");
    return File_WriteStringToPath(path, line, 1);
}

// 0 taken as it is, 1 taken but the file should be rewritten, negative not taken. "reason" is only
// printed; a later reason replaces an earlier one.
int wScheduleV2_Read(wScheduleV2* s, json_value* json, int loading) {
    printf("wScheduleV2_Read()\r\n");
    unsigned reason = 0;
    uint32_t version = 0;
    // A file without a version is accepted. One above 2 is refused before anything is changed, and
    // wScheduleV2_Initialize then leaves it on disk.
    if (json_extend_getUIntValueByName(json, "version", &version) == 0 && version > 2) return -2;
    const char* id = Str(json, "uuid");
    if (!id || !uuid_Validate(id) || uuid_Parse(&s->m_UUID, id) != 0) {
        uuid_Generate(&s->m_UUID);
        reason = 1;
    }
    const char* name = Str(json, "name");
    if (name) {
        // A stored name replaces the one the schedule was opened with.
        if (wString_Set(&s->m_Name, name) != 0) return -1;
    } else {
        wString_Clear(&s->m_Name);
        reason = 2;
    }
    json_value* arr = nullptr;
    if (json_extend_getArrayByName(json, "outputs", &arr) == 0 && arr) {
        // All slots are cleared first, so a shorter array leaves the rest unnamed. Without an
        // "outputs" array the names given at opening remain.
        for (auto& o : s->m_Outputs) std::memset(&o, 0, sizeof(o));
        for (unsigned i = 0; i < arr->u.array.length && i < wScheduleV2_Outputs; ++i) {
            json_value* e = arr->u.array.values[i];
            // An entry that is no string leaves its slot empty but still takes up its position, so
            // the later outputs keep their numbers.
            if (e->type == json_type_string) CopyOutputName(s->m_Outputs[i].name, e->u.string.ptr);
        }
    }
    if (json_extend_getArrayByName(json, "items", &arr) == 0 && arr) {
        bool errors = false;
        for (unsigned i = 0; i < arr->u.array.length; ++i) {
            wScheduleV2Item* item = nullptr;
            const int r = wScheduleV2_CreateItem(s, arr->u.array.values[i], &item, loading);
            // A bad or duplicate item does not stop the load. Of two items with one uuid the first
            // stays, the second gives 1 here, and the rewritten file holds only the items that
            // were taken.
            if (r != 0) {
                errors = true;
            } else if (item->m_Changed) {
                reason = 4;
            }
        }
        if (errors) {
            printf("Warning! Found errors in wScheduleV2 \"%s\"!\r\n", s->m_UUID.text);
            reason = 5;
        }
    } else {
        reason = 3;
    }
    printf("wScheduleV2.needSave = %u\r\n", reason);
    return reason ? 1 : 0;
}

// -1 no memory, -2 the file cannot be read, -3 it is no JSON, else the result of wScheduleV2_Read.
// Its refusal of a newer version is also -2, so the caller must check whether the file exists to
// tell the cases apart.
int wScheduleV2_Load(wScheduleV2* s) {
    printf("wScheduleV2_Load()\r\n");
    wString t;
    if (wString_Initialize(&t, 1024) != 0) return -1;
    if (wString_ReadFromFile(&t, s->m_Path.text, 0) != 0) {
        wString_Dispose(&t);
        return -2;
    }
    json_settings settings{};
    // Bounds what the parser may allocate; a file that needs more fails to parse and gives -3.
    settings.max_memory = JSON_FILE_MAX_MEMORY;
    char error[json_error_max] = {0};
    json_value* json = json_parse_ex(&settings, t.text, t.length, error);
    // The parser keeps its own copies of the strings, so the text can go before the tree is used.
    wString_Dispose(&t);
    if (!json) {
        printf("JSON error: %s\r\n", error);
        return -3;
    }
    const int r = wScheduleV2_Read(s, json, 1);
    json_value_free(json);
    return r;
}

// Applies the name and the "value" fields that are present and differ; "outputs" and "items" are
// not looked at. 0 changed and saved, 1 nothing differed, -1 no memory, -2 wrong version, -3 not
// saved.
int wScheduleV2_SetData(wScheduleV2* s, json_value* json) {
    uint32_t version = 0;
    // Stricter than wScheduleV2_Read: here the version must be present and exactly 2.
    if (json_extend_getUIntValueByName(json, "version", &version) != 0 || version != 2) return -2;
    bool changed = false;
    const char* name = Str(json, "name");
    if (name && wString_Compare(&s->m_Name, name) != 0) {
        if (wString_Set(&s->m_Name, name) != 0) return -1;
        changed = true;
    }
    json_value* value = nullptr;
    if (json_extend_getNodeByName(json, "value", &value) == 0 && value) {
        int b = 0;
        // The flag is brought to 0 or 1 before the comparison, so another nonzero value for "true"
        // does not count as a change.
        if (json_extend_getBoolValueByName(value, "enabled", &b) == 0 && (b ? 1 : 0) != s->m_ValueEnabled) {
            s->m_ValueEnabled = b ? 1 : 0;
            changed = true;
        }
        const char* unit = Str(value, "unit");
        if (unit && wString_Compare(&s->m_Unit, unit) != 0) {
            if (wString_Set(&s->m_Unit, unit) != 0) return -1;
            changed = true;
        }
        double d = 0;
        if (json_extend_getDblValueByName(value, "max", &d) == 0 && d != s->m_Max) {
            s->m_Max = d;
            changed = true;
        }
        if (json_extend_getDblValueByName(value, "min", &d) == 0 && d != s->m_Min) {
            s->m_Min = d;
            changed = true;
        }
    }
    // Sending the same data again costs no file write.
    if (!changed) return 1;
    s->m_NeedSave = 1;
    return wScheduleV2_Save(s) == 0 ? 0 : -3;
}

// Runs one pass at most once a second, however often the task calls it. "nowMS" paces the passes,
// while the items' times are compared with the system clock.
void wScheduleV2_Work(wScheduleV2* s, uint64_t nowMS) {
    // 0 means never called: the first call only sets the time, and the first pass follows a second
    // later.
    if (s->m_NextWork == 0) {
        s->m_NextWork = nowMS + 1000;
        return;
    }
    if (nowMS < s->m_NextWork) return;
    // m_NextWork is not moved on while disabled, so the first call after enabling runs a pass at
    // once.
    if (s->m_Disabled) {
        ClearCurrent(s);
        return;
    }
    s->m_NextWork = nowMS + 1000;
    const uint64_t nowS = SystemTimeMS() / 1000u;
    // The outputs are worked out afresh in each pass. An item that has ended or was removed needs
    // no switching off: it simply no longer switches its outputs on.
    for (auto& o : s->m_Outputs) o.active = 0;
    LinkedList_Foreach(&s->m_Items, n) {
        auto* item = static_cast<wScheduleV2Item*>(n->item);
        wScheduleV2Item_Work(item, nowS, nowMS);
        if (item->m_State == wScheduleV2Item_State_Ended) {
            // Unlinking comes before freeing, as it also drops m_Current, which may point to this
            // item. The removal marks the schedule, so the file is rewritten at the end of this
            // pass.
            wScheduleV2_RemoveItem(s, item, 0);
            wScheduleV2Item_Dispose(item);
            continue;
        }
        const bool onOrAhead =
            item->m_State == wScheduleV2Item_State_Unactive || item->m_State == wScheduleV2Item_State_Active;
        // The first item fills an empty place whatever its state; after that only an active or
        // waiting item with an earlier start takes over. With starts at 1000 and 900, the second
        // becomes current. Compared as unsigned, a negative start would rank last.
        if (!s->m_Current ||
            (onOrAhead && static_cast<uint64_t>(item->m_Start.m_Epoch) <
                              static_cast<uint64_t>(s->m_Current->m_Start.m_Epoch)))
            s->m_Current = item;
        if (item->m_State == wScheduleV2Item_State_Active) {
            // Several active items may name the same output; it is on as long as one of them is
            // active.
            LinkedList_Foreach(&item->m_Outputs, o) wScheduleV2_SetOutputName(s, static_cast<const char*>(o->item), 1);
        }
        // Changes are only collected here, so that one pass writes the file once at most.
        if (item->m_Changed) s->m_NeedSave = 1;
    }
    // Bit i stands for output i: with outputs 0 and 1 on, the mask is 1 | 2 = 3.
    s->m_OutputMask = 0;
    for (uint32_t i = 0; i < wScheduleV2_Outputs; ++i)
        if (s->m_Outputs[i].active) s->m_OutputMask = static_cast<uint8_t>(s->m_OutputMask | (1u << i));
    if (s->m_Current) {
        const wScheduleV2Item* c = s->m_Current;
        const int64_t now = static_cast<int64_t>(nowS);
        s->m_HasCurrent = 1;
        // Example with start 1060 and end 1360: at 1000 it is 60 s to the start, 360 s to the end
        // and not active; at 1100 it is 0 s, 260 s and active; at 1400 it is 0 s, 0 s and not
        // active. The start second belongs to the item, the end second does not.
        if (static_cast<uint64_t>(now) < static_cast<uint64_t>(c->m_Start.m_Epoch)) {
            s->m_SecondsToStart = c->m_Start.m_Epoch - now;
            s->m_CurrentActive = 0;
        } else {
            s->m_CurrentActive = 1;
            s->m_SecondsToStart = 0;
        }
        if (static_cast<uint64_t>(now) < static_cast<uint64_t>(c->m_End.m_Epoch)) {
            s->m_SecondsToEnd = c->m_End.m_Epoch - now;
        } else {
            // Takes back the 1 set above, which only says that the start has passed.
            s->m_CurrentActive = 0;
            s->m_SecondsToEnd = 0;
        }
    } else {
        ClearCurrent(s);
    }
    if (s->m_NeedSave) (void)wScheduleV2_Save(s);
}

// Frees the schedule and its items without saving and without unlinking it, so it must be out of
// the registry's list first. wScheduleV2_Initialize also calls it on a half-built schedule, whose
// untouched fields are still zero from the allocation.
void wScheduleV2_Dispose(wScheduleV2* s) {
    if (!s) return;
    printf("wScheduleV2_Dispose();\r\n");
    while (s->m_Items.count > 0) wScheduleV2Item_Dispose(static_cast<wScheduleV2Item*>(LinkedList_RemoveFirst(&s->m_Items)));
    LinkedList_Dispose(&s->m_Items);
    wString_Dispose(&s->m_Path);
    wString_Dispose(&s->m_Name);
    wString_Dispose(&s->m_Unit);
    WAllocator_Free(s);
}

// 0 with "out" set; -1 no memory or no path; -2 the file exists but cannot be used. Name and
// output names are starting values, which a loaded file may replace.
int wScheduleV2_Initialize(wSchedulesV2* registry, const char* uuidText, const char* name,
                           const char (*outputNames)[wScheduleV2_OutputNameSize], wScheduleV2** out) {
    auto* s = static_cast<wScheduleV2*>(WAllocator_Calloc(1, sizeof(wScheduleV2)));
    if (!s) return -1;
    s->m_Registry = registry;
    LinkedList_Initialize(&s->m_Items);
    if (wString_Initialize(&s->m_Path, 64) != 0 || wString_Initialize(&s->m_Name, 32) != 0 ||
        wString_Initialize(&s->m_Unit, 16) != 0) {
        wScheduleV2_Dispose(s);
        return -1;
    }
    // Without a valid uuid the schedule gets a new one, and with it a new file. This must come
    // before the path is built.
    if (!uuidText || !uuid_Validate(uuidText) || uuid_Parse(&s->m_UUID, uuidText) != 0) uuid_Generate(&s->m_UUID);
    if (wString_Set(&s->m_Name, name ? name : "") != 0) {
        wScheduleV2_Dispose(s);
        return -1;
    }
    ClearCurrent(s);
    for (uint32_t i = 0; i < wScheduleV2_Outputs; ++i) {
        CopyOutputName(s->m_Outputs[i].name, outputNames ? outputNames[i] : "");
        printf("OUTPUT%i = \"%s\"\r\n", static_cast<int>(i), s->m_Outputs[i].name);
    }
    // The file is named only by the canonical text of the parsed uuid.
    char path[1024];
    if (File_BuildPath(path, sizeof(path), registry ? registry->m_Folder.text : "", s->m_UUID.text, ".json") != 0 ||
        wString_Set(&s->m_Path, path) != 0) {
        wScheduleV2_Dispose(s);
        return -1;
    }
    // Kept because wScheduleV2_Read overwrites m_UUID with what the file holds.
    const uuid asked = s->m_UUID;
    const int load = wScheduleV2_Load(s);
    printf("wScheduleV2_Load(%s): %i\r\n", s->m_Path.text, load);
    // The file that was asked for stays the schedule's identity, whatever uuid it holds inside.
    s->m_UUID = asked;
    if (load == -3) {
        // A damaged file is kept beside as ".bad", so that nothing is lost; a new one replaces it.
        char bad[1024];
        // If the damaged file cannot be moved aside, opening fails, since the save below would
        // overwrite it.
        if (File_KeepAsBad(s->m_Path.text, bad, sizeof bad) != 0) {
            wScheduleV2_Dispose(s);
            return -2;
        }
        printf("Damaged schedule file moved to: %s\r\n", bad);
        (void)wScheduleV2_Save(s);
    } else if (load == -2 && !File_Exist(s->m_Path.text)) {
        (void)wScheduleV2_Save(s);
    } else if (load < 0) {
        // Unreadable, or written by a newer version: left as it is, never replaced.
        wScheduleV2_Dispose(s);
        return -2;
    } else if (load == 1) {
        (void)wScheduleV2_Save(s);
    }
    printf("wScheduleV2 initiated(%s): %s\r\n", s->m_UUID.text, s->m_Name.text);
    *out = s;
    return 0;
}

void wScheduleV2_Announce(wSchedulesV2* registry) {
    if (!registry || !registry->m_Channel) return;
    DoradozPacket p;
    if (wNetworkChannel_CreatePacket(registry->m_Channel, &p, 4, 1, 0, "Announce", 8, 2) != 0) return;
    // The length 2 of "{}" is also given to wNetworkChannel_CreatePacket above; the two must
    // agree.
    DoradozLayer_AddBuffer(&p, "{}", 0, 2);
    (void)wNetworkChannel_SendPacket(registry->m_Channel, &p, nullptr, 5, nullptr);
}

// ---- the registry ----

int wSchedulesV2_InitializeGlobal() {
    if (g_wSchedulesV2) return 1;
    return wSchedulesV2_Initialize("wSchedules", &g_wSchedulesV2);
}

// Uses the relay network the core has at this moment. If it has none yet, the registry works
// without a channel.
int wSchedulesV2_Initialize(const char* folder, wSchedulesV2** out) {
    return wSchedulesV2_InitializeOn(folder, out, g_RoreRava.relayNetwork);
}

// 0; -1 no memory; -2 no task; -3 no folder. A missing network or a failed listen is no failure:
// schedules still run and are saved, but no remote requests arrive.
int wSchedulesV2_InitializeOn(const char* folder, wSchedulesV2** out, wNetworkSubLayer* network) {
    auto* r = static_cast<wSchedulesV2*>(WAllocator_Calloc(1, sizeof(wSchedulesV2)));
    if (!r) return -1;
    LinkedList_Initialize(&r->m_Schedules);
    if (wString_Initialize(&r->m_Folder, 32) != 0 || wString_Set(&r->m_Folder, folder) != 0) {
        wString_Dispose(&r->m_Folder);
        WAllocator_Free(r);
        return -1;
    }
    r->m_Task = StateMachineWorker_CreateTask(r, wSchedulesV2_Work, "wSchedulesV2", nullptr);
    if (!r->m_Task) {
        wString_Dispose(&r->m_Folder);
        WAllocator_Free(r);
        return -2;
    }
    // From here on a failure must delete the task before freeing the registry, because the task's
    // context points to it.
    if (Folder_Create(folder) < 0) {
        (void)StateMachineWorker_DeleteTask(r->m_Task);
        wString_Dispose(&r->m_Folder);
        WAllocator_Free(r);
        return -3;
    }
    if (network) {
        r->m_Channel = wNetworkSubLayer_Listen(network, wSchedulesV2_Channel, nullptr, nullptr);
        if (r->m_Channel) {
            // The handler is set before the announcement goes out, so that requests following it
            // find the registry.
            wNetworkChannel_SetUtilizer(r->m_Channel, wSchedulesV2_Utilizer, wSchedulesV2_PacketReceived, r);
            DoradozPacket p;
            if (wNetworkChannel_CreatePacket(r->m_Channel, &p, 4, 1, 0, "Announce", 8, 0) == 0)
                (void)wNetworkChannel_SendPacket(r->m_Channel, &p, nullptr, 5, nullptr);
        }
    }
    *out = r;
    return 0;
}

// 0 found; 1 not found, no valid uuid or no registry, with "out" left untouched.
int wSchedulesV2_GetSchedule(wSchedulesV2* r, const char* uuidText, wScheduleV2** out) {
    uuid id;
    if (!r || !uuidText || !uuid_Validate(uuidText) || uuid_Parse(&id, uuidText) != 0) return 1;
    LinkedList_Foreach(&r->m_Schedules, n) {
        auto* s = static_cast<wScheduleV2*>(n->item);
        if (std::memcmp(s->m_UUID.data, id.data, 16) == 0) {
            if (out) *out = s;
            return 0;
        }
    }
    return 1;
}

// 1 already open, and then the name and output names are ignored; 0 opened; -1 failed. An invalid
// uuid never matches, so each such call makes another schedule with a new uuid.
int wSchedulesV2_OpenOrCreate(wSchedulesV2* r, const char* uuidText, const char* name,
                              const char (*outputNames)[wScheduleV2_OutputNameSize], wScheduleV2** out) {
    if (wSchedulesV2_GetSchedule(r, uuidText, out) == 0) return 1;
    wScheduleV2* s = nullptr;
    if (wScheduleV2_Initialize(r, uuidText, name, outputNames, &s) != 0) return -1;
    // Listed only when fully loaded, so the worker and the requests do not meet a half-built
    // schedule.
    if (LinkedList_AddLast(&r->m_Schedules, s) != 0) {
        wScheduleV2_Dispose(s);
        return -1;
    }
    *out = s;
    return 0;
}

// The schedule's file stays on disk and is loaded again when its uuid is next opened. Pointers to
// the schedule are invalid afterwards.
void wSchedulesV2_RemoveSchedule(wSchedulesV2* r, wScheduleV2* s) {
    if (!r || !s) return;
    LinkedList_Remove(&r->m_Schedules, s);
    wScheduleV2_Dispose(s);
}

void wSchedulesV2_Work(StateMachineWorker* task, uint64_t now) {
    auto* r = static_cast<wSchedulesV2*>(task->context);
    LinkedList_Foreach(&r->m_Schedules, n) wScheduleV2_Work(static_cast<wScheduleV2*>(n->item), now);
}

void wSchedulesV2_Dispose(wSchedulesV2* r) {
    if (!r) return;
    // The task goes first, as its work function walks the schedules freed below.
    if (r->m_Task) (void)StateMachineWorker_DeleteTask(r->m_Task);
    r->m_Task = nullptr;
    while (r->m_Schedules.count > 0) wScheduleV2_Dispose(static_cast<wScheduleV2*>(LinkedList_RemoveFirst(&r->m_Schedules)));
    LinkedList_Dispose(&r->m_Schedules);
    if (r->m_Channel) {
        // The channel outlives the registry until its "UNLISTEN" is answered: nothing may reach
        // the freed registry through it.
        r->m_Channel->m_Handler = nullptr;
        r->m_Channel->m_Owner = nullptr;
        wNetworkChannel_Unlisten(r->m_Channel);
    }
    r->m_Channel = nullptr;
    wString_Dispose(&r->m_Folder);
    WAllocator_Free(r);
}

void wSchedulesV2_DisposeGlobal() {
    wSchedulesV2_Dispose(g_wSchedulesV2);
    // Cleared so that wSchedulesV2_InitializeGlobal can make a new registry.
    g_wSchedulesV2 = nullptr;
}

// ---- channel 12 ----

namespace {

void Answer(wNetworkChannel* ch, DoradozPacket* request, const wString& text) {
    // Requests of these two kinds are carried out like the others, but their sender gets no
    // answer.
    if (request->m_Kind == 1 || request->m_Kind == 4) return;
    DoradozPacket p;
    if (wNetworkChannel_CreateResponse(ch, &p, request, text.length) != 0) return;
    DoradozLayer_AddBuffer(&p, text.text, 0, text.length);
    (void)wNetworkChannel_SendPacket(ch, &p, nullptr, 0, nullptr);
}

void AnswerText(wNetworkChannel* ch, DoradozPacket* request, const char* text) {
    wString t;
    if (wString_Initialize(&t, 64) != 0) return;
    wString_Put(&t, text);
    Answer(ch, request, t);
    wString_Dispose(&t);
}

void AnswerCode(wNetworkChannel* ch, DoradozPacket* request, int success) {
    char b[48];
    std::snprintf(b, sizeof(b), "{\"success\":%i}", success);
    AnswerText(ch, request, b);
}

// The body's "version" must be 1 and "uuid" a text; the schedule is looked up by it.
bool Header(json_value* body, const char** id) {
    // This is the version of the request. The "data" of "SetSchedule" has its own, which must be
    // 2.
    int32_t version = 0;
    if (!body || json_extend_getIntValueByName(body, "version", &version) != 0 || version != 1) return false;
    *id = Str(body, "uuid");
    return *id != nullptr;
}

void PrintRequest(const char* title, const DoradozPacket* p) {
    // The length bounds the print, so the payload needs no terminating zero.
    printf("%s: %.*s\r\n", title, static_cast<int>(p->m_PayloadLength), reinterpret_cast<const char*>(p->m_Payload));
}

// A schedule request as its handler gets it: the schedule its "uuid" names (NULL: none) and
// its "data" object (NULL: none).
struct Request {
    wSchedulesV2* registry;
    wNetworkChannel* channel;
    DoradozPacket* packet;
    wScheduleV2* schedule;
    // The tree belongs to wSchedulesV2_PacketReceived, which frees it after the handler returns; a
    // handler must not keep it or "data".
    json_value* body;
    json_value* data;
};

void GetList(const Request& q) {
    wString t;
    if (wString_Initialize(&t, 256) != 0) return;
    wString_Put(&t, "{\"success\":0,\"list\":[");
    bool first = true;
    LinkedList_Foreach(&q.registry->m_Schedules, n) {
        auto* s = static_cast<wScheduleV2*>(n->item);
        wString_sprintf(&t, "%s{\"uuid\":\"%s\",\"name\":\"", first ? "" : ",", s->m_UUID.text);
        wScheduleV2_PutJSONText(&t, s->m_Name.text);
        wString_Put(&t, "\"}");
        first = false;
    }
    wString_Put(&t, "]}");
    Answer(q.channel, q.packet, t);
    wString_Dispose(&t);
}

void GetSchedule(const Request& q) {
    int includeItems = 0;
    // Read from the body itself, not from "data". Without it the items are left out of the answer.
    if (json_extend_getBoolValueByName(q.body, "includeItems", &includeItems) != 0) includeItems = 0;
    if (!q.schedule) {
        AnswerCode(q.channel, q.packet, 1);
        return;
    }
    wString t;
    if (wString_Initialize(&t, 1024) != 0) return;
    wString_Put(&t, "{\"success\":0,\"data\":");
    wScheduleV2_GetData(q.schedule, includeItems, &t);
    wString_Put(&t, "}");
    Answer(q.channel, q.packet, t);
    wString_Dispose(&t);
}

void SetSchedule(const Request& q) {
    char b[64];
    if (!q.schedule) {
        std::snprintf(b, sizeof(b), "{\"success\":%i,\"code\":%i}", 1, 0);
        AnswerText(q.channel, q.packet, b);
    } else if (q.data) {
        // A code of 1, nothing differed, is also reported as success 2: {"success":2,"code":1}.
        // Only a saved change gives success 0.
        const int code = wScheduleV2_SetData(q.schedule, q.data);
        std::snprintf(b, sizeof(b), "{\"success\":%i,\"code\":%i}", code == 0 ? 0 : 2, code);
        AnswerText(q.channel, q.packet, b);
    }
}

// Replaces a whole item rather than changing fields: 0 replaced, 1 added, -1 no such schedule, -2
// no item uuid, -3 the data makes no item, -4 it could not be listed.
void SetItem(const Request& q) {
    wScheduleV2* s = q.schedule;
    const char* itemId = q.data ? Str(q.data, "uuid") : nullptr;
    if (!s) {
        AnswerCode(q.channel, q.packet, -1);
    } else if (!q.data) {
        // nothing to set: no answer
    } else if (!itemId) {
        AnswerCode(q.channel, q.packet, -2);
    } else {
        wScheduleV2Item* old = nullptr;
        // Looked up before the new item is listed, since afterwards the new item itself could be
        // found.
        const bool existed = wScheduleV2_GetItem(s, itemId, &old) == 0;
        wScheduleV2Item* item = nullptr;
        // The new item is built and listed before the old one is touched, so a refused request
        // leaves the old one in place.
        if (wScheduleV2Item_Initialize(s, q.data, &item) < 0) {
            AnswerCode(q.channel, q.packet, -3);
        } else if (wScheduleV2_AppendItem(s, item, 0) != 0) {
            wScheduleV2Item_Dispose(item);
            AnswerCode(q.channel, q.packet, -4);
        } else if (existed) {
            (void)wScheduleV2Item_SetEvent(item, wScheduleV2Item_Event_Edited);
            // Removed by pointer, because for a moment both items with this uuid are in the list.
            wScheduleV2_RemoveItem(s, old, 0);
            wScheduleV2Item_Dispose(old);
            AnswerCode(q.channel, q.packet, 0);
        } else {
            (void)wScheduleV2Item_SetEvent(item, wScheduleV2Item_Event_Added);
            AnswerCode(q.channel, q.packet, 1);
        }
    }
}

// The item a "DeleteItem" or "GetEvents" names, or NULL after answering why not: -1 no such
// schedule, -3 no item uuid, 1 no such item (a request without "data" gets no answer).
wScheduleV2Item* RequestedItem(const Request& q) {
    const char* itemId = q.data ? Str(q.data, "uuid") : nullptr;
    wScheduleV2Item* item = nullptr;
    if (!q.schedule) {
        AnswerCode(q.channel, q.packet, -1);
    } else if (!q.data) {
        // a request without its fields gets no answer
    } else if (!itemId) {
        AnswerCode(q.channel, q.packet, -3);
    } else if (wScheduleV2_GetItem(q.schedule, itemId, &item) != 0) {
        AnswerCode(q.channel, q.packet, 1);
        item = nullptr;
    }
    return item;
}

void DeleteItem(const Request& q) {
    wScheduleV2Item* item = RequestedItem(q);
    if (!item) return;
    (void)wScheduleV2Item_SetEvent(item, wScheduleV2Item_Event_Deleted);
    // This only marks the schedule for saving; the answer below goes out before the file on disk
    // has changed.
    wScheduleV2_RemoveItem(q.schedule, item, 0);
    wScheduleV2Item_Dispose(item);
    AnswerCode(q.channel, q.packet, 0);
}

void GetEvents(const Request& q) {
    wScheduleV2Item* item = RequestedItem(q);
    if (!item) return;
    const char* start = Str(q.data, "start");
    const char* end = Str(q.data, "end");
    if (!start || !end) {
        AnswerCode(q.channel, q.packet, -4);
    } else {
        int includeExcluded = 1;
        // The default is set again after a failed lookup, so an unusable value counts like a
        // missing one.
        if (json_extend_getBoolValueByName(q.data, "includeExcluded", &includeExcluded) != 0) includeExcluded = 1;
        int32_t pageSize = 0, page = 0;
        if (json_extend_getIntValueByName(q.data, "pageSize", &pageSize) != 0) pageSize = 0;
        if (json_extend_getIntValueByName(q.data, "page", &page) != 0) page = 0;
        wString list;
        if (wString_Initialize(&list, 256) == 0) {
            if (wScheduleV2Item_GetEvents(item, start, end, pageSize, page, &list, includeExcluded) < 0) {
                AnswerCode(q.channel, q.packet, -5);
            } else {
                wString t;
                // The text around the list takes 23 characters, so 32 more than its length hold
                // everything.
                if (wString_Initialize(&t, list.length + 32) == 0) {
                    wString_Put(&t, "{\"success\":0,\"list\":[");
                    wString_Put(&t, list.text);
                    wString_Put(&t, "]}");
                    Answer(q.channel, q.packet, t);
                    wString_Dispose(&t);
                }
            }
            wString_Dispose(&list);
        }
    }
}

// The requests of channel 12. Relay packets carry no verifiable identity, so no right is
// checked here: what each request may do stays as it is. "GetList" needs no body; the others
// carry {"version": 1, "uuid": schedule, "data": {...}}.
struct Method {
    const char* method;
    bool parsed;             // the body is parsed and its schedule looked up first
    bool printed;            // the request is printed as it came
    const char* parseError;  // printed when its body is not JSON, or NULL
    void (*handler)(const Request& q);
};
// A new request needs only a row here and its handler; names are matched exactly, including case.
constexpr Method kMethods[] = {
    {"GetList", false, false, nullptr, GetList},
    {"GetSchedule", true, false, "JSON error!\r\n", GetSchedule},
    {"SetSchedule", true, true, nullptr, SetSchedule},
    {"SetItem", true, true, nullptr, SetItem},
    {"DeleteItem", true, false, nullptr, DeleteItem},
    {"GetEvents", true, false, nullptr, GetEvents},
};

}  // namespace

void wSchedulesV2_PacketReceived(wNetworkChannel* channel, DoradozPacket* packet) {
    auto* r = static_cast<wSchedulesV2*>(channel->m_Owner);
    // The owner is NULL once the registry is disposed; packets that still arrive on the channel
    // are dropped.
    if (!r || !packet->m_Method) return;
    const Method* row = nullptr;
    for (const Method& m : kMethods)
        if (std::strcmp(m.method, packet->m_Method) == 0) row = &m;
    if (!row) return;
    Request q{r, channel, packet, nullptr, nullptr, nullptr};
    // Such a handler gets NULL for schedule, body and data and must not use them.
    if (!row->parsed) {
        row->handler(q);
        return;
    }
    if (row->printed) PrintRequest(row->method, packet);
    q.body = json_parse_packet(packet->m_Payload, packet->m_PayloadLength);
    if (!q.body) {
        if (row->parseError) printf("%s", row->parseError);
        return;
    }
    const char* id = nullptr;
    if (Header(q.body, &id)) {
        // An unknown schedule still reaches the handler, as each answers that case with its own
        // code. A wrong version or missing uuid, by contrast, gets no answer at all.
        if (wSchedulesV2_GetSchedule(r, id, &q.schedule) != 0) q.schedule = nullptr;
        if (json_extend_getNodeByName(q.body, "data", &q.data) != 0 || (q.data && q.data->type != json_type_object))
            q.data = nullptr;
        row->handler(q);
    }
    // Also reached when the header was refused, so the tree is freed in either case.
    json_value_free(q.body);
}
