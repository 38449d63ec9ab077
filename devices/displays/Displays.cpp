#include "devices/displays/Displays.h"

#include <cstdio>
#include <cstring>

#include "core/RoreRava.h"
#include "core/RoreRavaConfig.h"
#include "core/WAllocator.h"
#include "core/types/ComID.h"
#include "core/types/ComMessage.h"
#include "core/types/ComValue.h"
#include "core/types/uuid.h"
#include "core/util/File.h"
#include "core/util/Folder.h"
#include "core/util/MD5.h"
#include "core/util/jansson_extend.h"
#include "core/util/tinydir.h"
#include "core/wrintf.h"
#include "network/rozo/wComAccess.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComSession.h"
#include "network/servers/CloudClientNetwork.h"
#include "network/servers/fishClient.h"

Displays* g_Displays = nullptr;

namespace {

const char* PageUUID(const json_t* page) {
    return json_is_object(page) ? json_string_value(json_object_get(page, "uuid")) : nullptr;
}

const char* TextOr(const json_t* page, const char* key, const char* def) {
    const char* s = json_string_value(json_object_get(page, key));
    return s ? s : def;
}

const char* ConfigText(const char* key) {
    json_t* config = nullptr;
    (void)RoreRava_ReadConfig(&config);
    const char* s = config ? json_string_value(json_object_get(config, key)) : nullptr;
    return s ? s : "";
}

const char* DeviceIDText() { return ComID_ToString(&g_RoreRava.deviceID); }

// Adds the members of a file record's state shared by "GetStartpage" and "GetDisplay".
json_t* StateAnswer(const fishClientFile* f) {
    return json_pack("{s:i, s:i}", "version", 1, "state", f->m_State);
}

json_t* DefaultStartpage() {
    uuid id;
    uuid_Generate(&id);
    return json_pack("{s:i, s:s, s:i, s:s, s:s, s:s, s:b, s:[]}", "version", 1, "uuid", id.text, "time", 0, "path",
                     "Startpage", "description", "", "network", ConfigText("network"), "editable", 1, "list");
}

int GetList(Displays* r, json_t* body, json_t** answer) {
    json_t* apps = json_array();
    for (LinkedListNode* n = r->pages.first; n; n = n->next) {
        const json_t* page = static_cast<const json_t*>(n->item);
        json_t* time = json_object_get(page, "time");
        json_array_append_new(
            apps, json_pack("{s:s, s:s, s:s, s:s, s:b, s:I}", "uuid", TextOr(page, "uuid", ""), "path",
                            TextOr(page, "path", ""), "description", TextOr(page, "description", ""), "icon",
                            TextOr(page, "icon", ""), "editable", json_is_true(json_object_get(page, "editable")),
                            "time", static_cast<json_int_t>(json_is_integer(time) ? json_integer_value(time) : 0)));
    }
    json_t* list = json_pack("{s:s, s:s, s:s, s:o}", "uuid", DeviceIDText(), "name", ConfigText("name"), "area",
                             ConfigText("area"), "apps", apps);
    if (!list) return -1;
    char* text = jansson_dumps(list, JSON_COMPACT);
    if (!text) {
        json_decref(list);
        return -1;
    }
    char digest[33];
    (void)MD5_HashToStringBuffer(text, std::strlen(text), digest, sizeof digest);
    wrintf("%s", text);
    WAllocator_Free(text);
    const char* asked = json_string_value(json_object_get(body, "hash"));
    if (asked && std::strcmp(asked, digest) == 0) {
        json_decref(list);
        return 1;
    }
    json_object_set_new(list, "hash", json_string(digest));
    wrintf("LOAD SENT: %s\r\n", digest);
    *answer = list;
    return 0;
}

int GetStartpage(json_t** answer) {
    fishFile h{};
    const int r = fishClient_OpenFile(Displays_StartpagePath, &h);
    wrintf("fishClient_OpenFile: %i", r);
    if (r != 0 || !h.file) return 0;
    fishClientFile* f = h.file;
    json_t* data = StateAnswer(f);
    int code;
    switch (f->m_State) {
        case fishClientFile_State_Sending:
            json_object_set_new(data, "progress", json_real(f->m_Progress));
            code = 2;
            break;
        case fishClientFile_State_NoLocalFile:
            json_object_set_new(data, "fileData", DefaultStartpage());
            code = 3;
            break;
        case fishClientFile_State_Error: code = -3; break;
        case fishClientFile_State_Done:
            json_object_set_new(data, "url", json_string(fishClientFile_GetURL(f, 0)));
            code = 0;
            break;
        default: code = 1; break;
    }
    fishClient_CloseFile(&h);
    wrintf("GetStartpage: %i", code);
    *answer = data;
    return code;
}

int SetStartpage(json_t* body, json_t** answer) {
    *answer = json_pack("{s:i}", "version", 1);
    json_t* file = json_object_get(body, "file");
    int code = 0;
    if (!json_is_object(file)) {
        wrintf("jansson_dump_file: %i", -1);
        code = -2;
    } else if (const int w = jansson_dump_file(file, Displays_StartpagePath, JSON_INDENT(4)); w != 0) {
        wrintf("jansson_dump_file: %i", w);
        code = -2;
    } else {
        fishFile h{};
        const int r = fishClient_OpenFile(Displays_StartpagePath, &h);
        if (r != 0 || !h.file) {
            wrintf("fishClient_OpenFile: %i", r);
            code = -1;
        } else {
            (void)fishClientFile_Send(h.file);
            fishClient_CloseFile(&h);
        }
    }
    wrintf("SetStartpage: %i", code);
    return code;
}

int GetDisplay(Displays* r, json_t* body, json_t** answer) {
    const char* asked = json_string_value(json_object_get(body, "uuid"));
    json_t* page = asked ? Displays_GetDisplay(r, asked) : nullptr;
    // The page's file is named by the canonical text of its parsed uuid only: a page named by
    // anything else is not served.
    uuid id;
    if (!page || std::strlen(asked) != uuid_TextLength || uuid_Parse(&id, asked) != 0) return -1;
    uuid_Update(&id);
    char path[FOLDER_PATH_MAX];
    if (File_BuildPath(path, sizeof path, Displays_PageFolder, id.text, ".json") != 0) return -1;
    fishFile h{};
    const int o = fishClient_OpenFile(path, &h);
    wrintf("fishClient_OpenFile: %i", o);
    if (o != 0 || !h.file) return -2;
    fishClientFile* f = h.file;
    json_t* data = StateAnswer(f);
    int code;
    switch (f->m_State) {
        case fishClientFile_State_NoLocalFile:
            if (const int w = jansson_dump_file(page, path, 0); w != 0) {
                wrintf("jansson_dump_file: %i", w);
                code = -3;
            } else {
                code = 1;
            }
            break;
        case fishClientFile_State_Error: code = -3; break;
        case fishClientFile_State_Sending:
            json_object_set_new(data, "progress", json_real(f->m_Progress));
            code = 2;
            break;
        case fishClientFile_State_Done:
            (void)File_Remove(path);
            json_object_set_new(data, "url", json_string(fishClientFile_GetURL(f, 0)));
            code = 0;
            break;
        default:
            wrintf("Unhandled fishClientFile_State: %i", f->m_State);
            code = 1;
            break;
    }
    fishClient_CloseFile(&h);
    wrintf("GetDisplay: %i", code);
    *answer = data;
    return code;
}

}  // namespace

int Displays_Initialize(Displays* r, const char* folder) {
    std::memset(r, 0, sizeof *r);
    if (wString_Initialize(&r->folder, 0) != 0) return -1;
    (void)wString_Set(&r->folder, folder);
    if (Folder_Create(folder) < 0 || !g_CloudNetwork || !g_CloudNetwork->m_Device) {
        wString_Dispose(&r->folder);
        return -1;
    }
    ComValue sid, instance;
    ComValue_Clear(&sid);
    ComValue_Clear(&instance);
    (void)ComValue_Parse(Displays_SessionID, &sid);
    (void)ComValue_Parse(Displays_SessionInstance, &instance);
    if (wComDevice_CreateSession(g_CloudNetwork->m_Device, Displays_SessionType, &sid, &instance, nullptr,
                                 &r->session) != 0) {
        r->session = nullptr;
        wString_Dispose(&r->folder);
        return -1;
    }
    r->session->m_Callbacks.user = r;
    r->session->m_Callbacks.received = nullptr;
    r->session->m_Callbacks.next = nullptr;
    r->session->m_Callbacks.json = Displays_JSONMessageReceived;
    (void)LinkedList_Initialize(&r->pages);
    return 0;
}

int Displays_InitializePtr(const char* folder, Displays** out) {
    auto* r = static_cast<Displays*>(wCalloc(1, sizeof(Displays)));
    if (!r) return -1;
    if (Displays_Initialize(r, folder) != 0) {
        wFree(r);
        return -2;
    }
    *out = r;
    return 0;
}

int Displays_InitializeGlobal() {
    if (g_Displays) return 1;
    return Displays_InitializePtr(Displays_Folder, &g_Displays) == 0 ? 0 : -1;
}

int Displays_RegisterDisplay(Displays* r, json_t* page) {
    if (!r) return -2;
    const char* id = PageUUID(page);
    if (!id) return -1;
    if (Displays_GetDisplay(r, id)) return 1;
    if (LinkedList_AddLast(&r->pages, page) != 0) return -2;
    json_incref(page);
    return 0;
}

void Displays_UnregisterDisplay(Displays* r, json_t* page) {
    if (!r) return;
    const char* id = PageUUID(page);
    if (!id) return;
    json_t* held = Displays_GetDisplay(r, id);
    if (!held) return;
    (void)LinkedList_Remove(&r->pages, held);
    json_decref(held);
}

json_t* Displays_GetDisplay(Displays* r, const char* uuidText) {
    if (!r || !uuidText) return nullptr;
    for (LinkedListNode* n = r->pages.first; n; n = n->next) {
        auto* page = static_cast<json_t*>(n->item);
        const char* id = PageUUID(page);
        if (id && std::strcmp(id, uuidText) == 0) return page;
    }
    return nullptr;
}

int Displays_Dispose(Displays* r) {
    if (!r) return 0;
    if (r->pages.count > 0) return 1;
    (void)LinkedList_Dispose(&r->pages);
    if (r->session) {
        if (r->session->m_Device) wComDevice_DestroySession(r->session->m_Device, r->session);
        else wComSession_Dispose(r->session);
    }
    r->session = nullptr;
    if (r->folder.text) wString_Dispose(&r->folder);
    std::memset(&r->folder, 0, sizeof r->folder);
    return 0;
}

void Displays_DisposePtr(Displays** r) {
    if (!r || !*r) return;
    if (Displays_Dispose(*r) != 0) return;
    wFree(*r);
    *r = nullptr;
}

void Displays_DisposeGlobal() { Displays_DisposePtr(&g_Displays); }

void Displays_LoadPath(Displays*, const char* folder) {
    tinydir_dir dir;
    if (tinydir_open(&dir, folder) != 0) return;
    constexpr char ending[] = ".display";
    while (dir.has_next) {
        tinydir_file f;
        if (tinydir_readfile(&dir, &f) == 0 && f.is_reg) {
            const size_t n = std::strlen(f.name);
            (void)(n >= sizeof ending - 1 && std::strcmp(f.name + n - (sizeof ending - 1), ending) == 0);
        }
        (void)tinydir_next(&dir);
    }
    tinydir_close(&dir);
}

namespace {

// "get" only looks the page up: the message is printed, as for a method nobody serves.
int GetPage(Displays* r, ComMessage* message, json_t* body, json_t**) {
    const char* id = json_string_value(json_object_get(body, "uuid"));
    if (!id) return -1;
    if (!Displays_GetDisplay(r, id)) return -2;
    ComMessage_Print("Displays_JSONMessageReceived", message);
    return 0;
}

using RequestHandler = int (*)(Displays* r, ComMessage* message, json_t* body, json_t** answer);
constexpr wComAccess_Request<RequestHandler> kRequests[] = {
    {"Discover", 'L',
     [](Displays*, ComMessage*, json_t*, json_t** answer) {
         *answer = json_pack("{s:s}", "uuid", DeviceIDText());
         return 0;
     }},
    {"GetList", 'L', [](Displays* r, ComMessage*, json_t* body, json_t** answer) { return GetList(r, body, answer); }},
    {"GetStartpage", 'R', [](Displays*, ComMessage*, json_t*, json_t** answer) { return GetStartpage(answer); }},
    {"SetStartpage", 'W', [](Displays*, ComMessage*, json_t* body, json_t** answer) { return SetStartpage(body, answer); }},
    {"GetDisplay", 'R',
     [](Displays* r, ComMessage*, json_t* body, json_t** answer) { return GetDisplay(r, body, answer); }},
    {"get", 'R', GetPage},
};

}  // namespace

int Displays_JSONMessageReceived(void* user, ComMessage* message, json_t* body, json_t** answer, uint64_t) {
    auto* r = static_cast<Displays*>(user);
    const char* method = wComAccess_Method(message);
    if (!method) return 0;
    wrintf("Displays_JSONMessageReceived: %s\r\n", method);
    const auto* row = wComAccess_Find(kRequests, message);
    if (!row) {
        ComMessage_Print("Displays_JSONMessageReceived", message);
        return 0;
    }
    if (wComAccess_Check(message, row->letter) != 0) return Displays_Refused;
    return row->handler(r, message, body, answer);
}
