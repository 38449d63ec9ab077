/*
 * Keeps a fixed table of data points and serves them to the network. A worker task calls
 * Z2EZDevice_Work, which broadcasts pending event bits, works the registered points and steps
 * their outgoing transmissions. Requests arrive on two sessions that share the same two callbacks:
 * binary ones are answered with a message built here, JSON ones hand back a status code and a data
 * object. A table slot counts its point plus the connections attached to it, and is reused only
 * once that count is back at zero. The App functions at the end create and dispose the one global
 * device, while the points stay with their owners.
 */
#include "devices/z2ez/Z2EZDevice.h"

#include <jansson.h>

#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "core/RoreRava.h"
#include "core/RoreRavaConfig.h"
#include "core/StateMachineWorker.h"
#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/types/ComMessage.h"
#include "core/types/uuid.h"
#include "core/util/Buffer.h"
#include "core/util/Folder.h"
#include "core/util/MD5.h"
#include "core/util/hex.h"
#include "core/util/jansson_extend.h"
#include "core/wrintf.h"
#include "devices/dovivo/DovivoVE.h"
#include "devices/z2ez/Z2EZ.h"
#include "devices/z2ez/Z2EZ_Connections.h"
#include "network/apps/Apps.h"
#include "network/rozo/wComAccess.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComSession.h"
#include "network/servers/CloudClientNetwork.h"
#include "network/servers/fishClient.h"

// Null until Z2EZDevice_InitializeGlobal succeeds and null again after Z2EZDevice_DisposeGlobal,
// so it also tells whether a device exists.
Z2EZDevice* g_Z2EZDevice = nullptr;
App* g_G2IOVAPP = nullptr;

namespace {

// Must lead the body of a binary request, and leads the bodies that AnswerStatus builds.
constexpr uint8_t kVersion = 1;

// The compare is bounded by the value area, so a method text that fills it without a terminator is
// not read past its end. Shorter names still have to match whole, because the terminator is
// compared too.
bool MethodIs(const ComMessage* m, const char* name) {
    return m->method.type == ComValue_Type_STRING && std::strncmp(m->method.value.text, name, ComValue_AreaSize) == 0;
}

bool Visible(const Z2EZ* p) { return p->m_Scope >= Z2EZ_ScopeVisible; }

// Sends an answer built in `body` to the request on the service session.
void Answer(Z2EZDevice* d, const ComMessage* request, const Buffer& body) {
    if (!d->m_ServiceSession) return;
    ComMessage* a = nullptr;
    if (wComSession_CreateResponseMessage(d->m_ServiceSession, -1, request, &a) != 0) {
        std::printf("Failed to create reponse message!\r\n");
        return;
    }
    if (Buffer_AddBuffer(&a->buffer, body.m_Buffer, body.m_DataSize) != 0) {
        std::printf("Failed to create reponse message!\r\n");
        wComSession_DestroyMessage(d->m_ServiceSession, a);
        return;
    }
    // A refused message still belongs to this function and is destroyed below; after a successful
    // send it is not touched again.
    const int r = wComSession_SendMessage(d->m_ServiceSession, a, Z2EZDevice_AnswerTimeoutMS, 1, nullptr, nullptr);
    if (r != 0) {
        std::printf("wComSession_SendMessage: %i\r\n", r);
        wComSession_DestroyMessage(d->m_ServiceSession, a);
    }
}

// An answer body u8 1, i8 status, then what `more` appends.
template <typename F>
void AnswerStatus(Z2EZDevice* d, const ComMessage* request, int8_t status, F more) {
    // The body is a scratch buffer that Answer copies into the message, so it is freed here
    // whether or not anything was sent. If an append fails or `more` returns false, no answer goes
    // out at all rather than a cut one.
    Buffer body;
    if (Buffer_Allocate(&body, 64, 1) != 0) return;
    if (Buffer_AddUInt8(&body, kVersion) == 0 && Buffer_AddInt8(&body, status) == 0 && more(body))
        Answer(d, request, body);
    Buffer_Free(&body);
}
void AnswerStatus(Z2EZDevice* d, const ComMessage* request, int8_t status) {
    AnswerStatus(d, request, status, [](Buffer&) { return true; });
}

// Reads the request's body from its read position (past any signature prefix).
struct Reader {
    // A reference, not a copy: each read moves the message's own read position, so fields must be
    // read in the order the sender wrote them.
    Buffer& b;
    explicit Reader(ComMessage* m) : b(m->buffer) {}
    bool Version() {
        uint8_t v = 0;
        return Buffer_ReadUInt8(&b, &v) == 0 && v == kVersion;
    }
    bool Value(ComValue* out) { return Buffer_ReadComValue(&b, out) == 0; }
};

// Answers status 0 for a visible point and -1 for one whose scope hides it. An unknown id, a wrong
// version or a refused access gets no answer.
void Search(Z2EZDevice* d, ComMessage* m) {
    if (wComAccess_Check(m, 'L') != 0) return;
    Reader r(m);
    ComValue id;
    ComValue_Clear(&id);
    if (!r.Version() || !r.Value(&id)) return;
    std::printf("Search: %s\r\n", ComValue_ToString(&id));
    Z2EZ* p = nullptr;
    if (Z2EZDevice_Get(d, &id, &p) != 0) {
        std::printf("Not found!\r\n");
        return;
    }
    AnswerStatus(d, m, Visible(p) ? 0 : -1);
    std::printf("RESPONSE SENT!\r\n");
}

// The body is version, target id, source id, u8 event bits, u8 mode (0 or 1) and the source's
// value. Status 0 means the point took the events, -1 that its scope hides it, and -2 that
// Z2EZ_RemoteEvents returned something other than 0, as it does for an output point.
void Events(Z2EZDevice* d, ComMessage* m, uint64_t now) {
    if (m->type != 8) return;
    Reader r(m);
    ComValue target, source, value;
    ComValue_Clear(&target);
    ComValue_Clear(&source);
    ComValue_Clear(&value);
    uint8_t events = 0, mode = 0;
    if (!r.Version() || !r.Value(&target) || !r.Value(&source) || Buffer_ReadUInt8(&r.b, &events) != 0 ||
        Buffer_ReadUInt8(&r.b, &mode) != 0 || !r.Value(&value))
        return;
    if (mode > 1) return;
    Z2EZ* p = nullptr;
    if (Z2EZDevice_Get(d, &target, &p) != 0) {
        std::printf("Not found!\r\n");
        return;
    }
    int8_t status = -1;
    if (Visible(p)) status = Z2EZ_RemoteEvents(p, &source, events, mode, &value, now) == 0 ? 0 : -2;
    AnswerStatus(d, m, status);
}

void GetValue(Z2EZDevice* d, ComMessage* m) {
    if (wComAccess_Check(m, 'R') != 0) return;
    Reader r(m);
    ComValue id;
    ComValue_Clear(&id);
    if (!r.Version() || !r.Value(&id)) return;
    // Passed by address to the store below, and the answer carries whatever it holds after that
    // call, so the reader should take the time from the answer.
    uint64_t t = 0;
    if (Buffer_ReadUInt64(&r.b, &t) != 0) {
        std::printf("Failed to read time!\r\n");
        return;
    }
    Z2EZ* p = nullptr;
    if (Z2EZDevice_Get(d, &id, &p) != 0) {
        std::printf("Not found!\r\n");
        return;
    }
    if (!p->m_Store) {
        // A point that does not log has no values by time.
        AnswerStatus(d, m, -1);
        return;
    }
    ComValue v;
    ComValue_Clear(&v);
    const int e = DovivoVE_GetValue(p->m_Store, &t, &v, 1);
    // A failed lookup still answers status 0, with a cleared value in place of a reading. Status
    // -1 is kept for a point that has no store.
    if (e != 0) {
        std::printf("DovivoVE_GetValue(%i): \r\n", e);
        ComValue_Clear(&v);
    }
    AnswerStatus(d, m, 0, [&](Buffer& b) { return Buffer_AddUInt64(&b, t) == 0 && Buffer_AddComValue(&b, &v) == 0; });
}

// Answers with a piece of the point's logging store as a file image. The range is exported into a
// temporary store under /tmp, that file is read into memory and removed, and its bytes follow the
// status. Status codes: -1 mode 0, -2 times missing, -3 no temporary store, -5 file not opened, -6
// no store, export failed or result too large.
void GetCDB(Z2EZDevice* d, ComMessage* m) {
    if (wComAccess_Check(m, 'R') != 0) return;
    Reader r(m);
    ComValue id;
    ComValue_Clear(&id);
    if (!r.Version() || !r.Value(&id)) return;
    Z2EZ* p = nullptr;
    if (Z2EZDevice_Get(d, &id, &p) != 0) {
        std::printf("Not found!\r\n");
        return;
    }
    uint8_t mode = 0;
    if (Buffer_ReadUInt8(&r.b, &mode) != 0) {
        std::printf("Failed to read mode!\r\n");
        return;
    }
    if (mode >= 2) {
        std::printf("Failed to unknown mode!\r\n");
        return;
    }
    // Mode 0 is answered with -1 and mode 1 goes on to the export; a mode of 2 or more was dropped
    // above without an answer.
    if (mode == 0) {
        AnswerStatus(d, m, -1);
        return;
    }
    uint64_t start = 0, end = 0, interval = 0;
    if (Buffer_ReadUInt64(&r.b, &start) != 0 || Buffer_ReadUInt64(&r.b, &end) != 0 ||
        Buffer_ReadUInt64(&r.b, &interval) != 0) {
        std::printf("Failed to read start or end time!\r\n");
        AnswerStatus(d, m, -2);
        return;
    }
    if (!p->m_Store) {
        AnswerStatus(d, m, -6);
        return;
    }
    DovivoVE tmp;
    std::memset(&tmp, 0, sizeof tmp);
    int e = DovivoVE_Initialize(&tmp, "/tmp", nullptr);
    // Only 1 is accepted here. A result of 0 also leaves a store that has to be disposed, while
    // for other results there is nothing to release.
    if (e != 1) {
        std::printf("Z2EZ_Initialize: %i\r\n", e);
        if (e == 0) DovivoVE_Dispose(&tmp);
        AnswerStatus(d, m, -3);
        return;
    }
    e = DovivoVE_Export(p->m_Store, start, end, interval, &tmp);
    if (e != 0) {
        (void)DovivoVE_Delete(&tmp);
        DovivoVE_Dispose(&tmp);
        AnswerStatus(d, m, -6);
        return;
    }
    // Copied before the store is disposed, because the text belongs to it and the file is opened
    // and removed by this name afterwards.
    const std::string path = tmp.m_Path.text ? tmp.m_Path.text : "";
    DovivoVE_Dispose(&tmp);
    std::vector<uint8_t> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::printf("File_Open(%s): %i\r\n", path.c_str(), -1);
        (void)std::remove(path.c_str());
        AnswerStatus(d, m, -5);
        return;
    }
    uint8_t chunk[4096];
    size_t n;
    // Reading stops soon after the limit is passed, so the vector holds at most one chunk (4096
    // bytes) more than DovivoVE_ExportMaxSize. That excess is what lets the check below tell a
    // file that is too large from one that fits exactly.
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0 && bytes.size() <= DovivoVE_ExportMaxSize)
        bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
    (void)std::remove(path.c_str());
    if (bytes.size() > DovivoVE_ExportMaxSize) {
        AnswerStatus(d, m, -6);
        return;
    }
    std::printf("size = %u\r\n", static_cast<unsigned>(bytes.size()));
    // The byte count goes out as 16 bits ahead of the bytes, so the size limit has to stay below
    // 65536 for the two to agree.
    AnswerStatus(d, m, 0, [&](Buffer& b) {
        return Buffer_AddUInt16(&b, static_cast<uint16_t>(bytes.size())) == 0 &&
               Buffer_AddBuffer(&b, bytes.data(), static_cast<uint32_t>(bytes.size())) == 0;
    });
}

void LoadList(Z2EZDevice* d, ComMessage* m) {
    if (wComAccess_Check(m, 'L') != 0) return;
    Reader r(m);
    uint8_t v = 0;
    if (Buffer_ReadUInt8(&r.b, &v) != 0) return;
    if (v != kVersion) {
        std::printf("Received unknown message version! Version: %u\r\n", static_cast<unsigned>(v));
        return;
    }
    // The ids follow the status with no count in front, so the reader takes values until the body
    // ends. If one id cannot be appended, the whole answer is dropped.
    AnswerStatus(d, m, 0, [&](Buffer& b) {
        for (const Z2EZDevice_Item& item : d->m_Items) {
            if (item.m_Count > 0 && item.m_Point && Visible(item.m_Point) &&
                Buffer_AddComValue(&b, &item.m_Point->m_ID) != 0)
                return false;
        }
        return true;
    });
}

// Echoes the bytes after the version byte. The answer is just those bytes, without the version and
// status that AnswerStatus would put in front.
void Test(Z2EZDevice* d, ComMessage* m) {
    if (wComAccess_Check(m, 'L') != 0) return;
    Reader r(m);
    std::printf("Test: %u\r\n", static_cast<unsigned>(r.b.m_BytesLeft));
    if (!r.Version()) return;
    Buffer body;
    // One byte more than needed, so that an empty payload does not ask for a buffer of size zero.
    if (Buffer_Allocate(&body, r.b.m_BytesLeft + 1, 1) != 0) return;
    if (r.b.m_BytesLeft == 0 || Buffer_AddBuffer(&body, Buffer_GetReadPtr(&r.b), r.b.m_BytesLeft) == 0)
        Answer(d, m, body);
    Buffer_Free(&body);
}

json_t* PointEntry(Z2EZ* p) {
    // Both texts are copied first, so neither depends on the result of one ComValue_ToString call
    // surviving the next.
    const std::string id = ComValue_ToString(&p->m_ID);
    const std::string value = ComValue_ToString(&p->m_Value);
    return json_pack("{s:s, s:s, s:i, s:s, s:s, s:b}", "id", id.c_str(), "path", Z2EZ_GetData_String(p, "path", ""),
                     "dir", p->m_Direction, "value", value.c_str(), "unit", Z2EZ_GetData_String(p, "unit", ""),
                     "writable", Z2EZ_GetWritable(p));
}

// The point named by the body's "id": 0 with it; -1 missing, -2 unparsable, -3 unknown.
int FindPoint(Z2EZDevice* d, json_t* body, Z2EZ** out) {
    json_t* idNode = json_object_get(body, "id");
    if (!json_is_string(idNode)) return -1;
    const char* text = json_string_value(idNode);
    ComValue id;
    ComValue_Clear(&id);
    const int r = ComValue_Parse(text, &id);
    // The parser returns how many characters it used. Zero or less is a failure, and a text with
    // anything left over is refused too: the character at that position must be the terminator.
    if (r <= 0 || text[r] != '\0') return -2;
    return Z2EZDevice_Get(d, &id, out) == 0 ? 0 : -3;
}

// Codes: -1 id or value is no string, -2 bad id, -3 bad value, -4 unknown point, -5 hidden by its
// scope, -6 write not done. The dispatcher has already turned away messages without a verified
// signer, so here the signer is only fetched again to name the writer in the point's change log.
int Write(Z2EZDevice* d, ComMessage* m, json_t* body, json_t** data) {
    uint8_t signer[16];
    (void)wComAccess_VerifiedSigner(m, signer);
    *data = json_object();
    if (wComAccess_Check(m, 'W') != 0) return Z2EZDevice_Refused;
    json_t* idNode = json_object_get(body, "id");
    json_t* valueNode = json_object_get(body, "value");
    if (!json_is_string(idNode) || !json_is_string(valueNode)) return -1;
    const char* idText = json_string_value(idNode);
    const char* valueText = json_string_value(valueNode);
    RoreRava_Log("Z2EZ: SET %s = %s", idText, valueText);
    ComValue id, value;
    ComValue_Clear(&id);
    ComValue_Clear(&value);
    int r = ComValue_Parse(idText, &id);
    if (r <= 0 || idText[r] != '\0') return -2;
    r = ComValue_Parse(valueText, &value);
    if (r <= 0 || valueText[r] != '\0') return -3;
    Z2EZ* p = nullptr;
    if (Z2EZDevice_Get(d, &id, &p) != 0) return -4;
    if (!Visible(p)) return -5;
    json_t* timeNode = json_object_get(body, "time");
    // A "time" that is missing, not an integer, zero or negative gives 0, which makes the write
    // permanent. A positive one is a duration in ms after which the point puts its earlier value
    // back.
    const uint64_t duration = json_is_integer(timeNode) && json_integer_value(timeNode) > 0
                                  ? static_cast<uint64_t>(json_integer_value(timeNode))
                                  : 0;
    // Anything but 0 becomes -6, and that includes the 1 that Z2EZ_WriteValue returns when the
    // value is equal to the current one.
    if (Z2EZ_WriteValue(p, &value, signer, duration) != 0) return -6;
    return 0;
}

int SetBindings(Z2EZDevice* d, ComMessage* m, json_t* body, json_t** data) {
    *data = json_object();
    if (wComAccess_Check(m, 'W') != 0) return Z2EZDevice_Refused;
    json_t* list = json_object_get(body, "list");
    if (!json_is_array(list)) return -1;
    size_t i;
    json_t* element;
    // Each element names one point by "initiator" and carries its new connections in "list".
    // Elements that are malformed or name an unknown point are skipped, and the request still
    // answers 0, so a caller learns of skipped ones only by reading the bindings back.
    json_array_foreach(list, i, element) {
        json_t* initiator = json_object_get(element, "initiator");
        json_t* bindings = json_object_get(element, "list");
        if (!json_is_string(initiator) || !json_is_array(bindings)) continue;
        const char* text = json_string_value(initiator);
        RoreRava_Log("Z2EZ: idStr = %s OK", text);
        ComValue id;
        ComValue_Clear(&id);
        const int r = ComValue_Parse(text, &id);
        if (r <= 0 || text[r] != '\0') continue;
        RoreRava_Log("Z2EZ: id = %s OK", ComValue_ToString(&id));
        Z2EZ* p = nullptr;
        if (Z2EZDevice_Get(d, &id, &p) != 0) continue;
        // The replacement itself happens inside this log argument; taking out the log line would
        // take out the call.
        RoreRava_Log("Z2EZ: Z2EZ_SetBindings = %i", Z2EZ_SetBindings(p, bindings));
    }
    return 0;
}

json_t* MetadataCopy(Z2EZ* p, bool forGet) {
    // A deep copy, because the fields added below are for the answer only and must not end up in
    // the metadata the point saves. Keys already present, such as "value", are overwritten with
    // the live state.
    json_t* copy = json_deep_copy(p->m_Data);
    if (!copy) return nullptr;
    (void)json_object_set_new(copy, "id", json_string(ComValue_ToString(&p->m_ID)));
    if (forGet) (void)json_object_set_new(copy, "path", json_string(Z2EZ_GetData_String(p, "path", "")));
    (void)json_object_set_new(copy, "dir", json_integer(p->m_Direction));
    (void)json_object_set_new(copy, "value", json_string(ComValue_ToString(&p->m_Value)));
    (void)json_object_set_new(copy, "unit", json_string(Z2EZ_GetData_String(p, "unit", "")));
    (void)json_object_set_new(copy, "writable", json_boolean(Z2EZ_GetWritable(p)));
    // Only GetPoint needs these with defaults, so that a point that never had logging set still
    // shows it as off with interval 0.
    if (forGet) {
        (void)json_object_set_new(copy, "log_enabled", json_boolean(Z2EZ_GetData_Boolean(p, "log_enabled", 0)));
        (void)json_object_set_new(copy, "log_interval",
                                  json_integer(static_cast<json_int_t>(Z2EZ_GetData_Integer(p, "log_interval", 0))));
    }
    return copy;
}

// Only the two logging settings are taken from the request; other keys are ignored. The answer is
// the point's metadata after the change.
int SetPoint(Z2EZDevice* d, ComMessage* m, json_t* body, json_t** data) {
    std::printf("SetPoint\r\n");
    if (wComAccess_Check(m, 'W') != 0) {
        *data = json_object();
        return Z2EZDevice_Refused;
    }
    char* text = jansson_dumps(body, JSON_COMPACT);
    RoreRava_Log("Z2EZ: %s", text ? text : "");
    if (text) WAllocator_Free(text);
    Z2EZ* p = nullptr;
    const int r = FindPoint(d, body, &p);
    if (r != 0) return r;
    json_t* enabled = json_object_get(body, "log_enabled");
    json_t* interval = json_object_get(body, "log_interval");
    // Both keys must be present with the right type or neither is applied, so logging is never
    // switched on with a stale interval. A request without them still answers 0 with the current
    // metadata.
    if (json_is_boolean(enabled) && json_is_integer(interval)) {
        std::printf("enabled: %s, interval: %i\r\n", json_is_true(enabled) ? "True" : "False",
                    static_cast<int>(json_integer_value(interval)));
        (void)Z2EZ_SetData_Boolean(p, "log_enabled", json_is_true(enabled) ? 1 : 0);
        (void)Z2EZ_SetData_Integer(p, "log_interval", static_cast<int64_t>(json_integer_value(interval)));
    }
    *data = MetadataCopy(p, false);
    return 0;
}

// The point's change log of remote writes, published through the file-transfer client: the
// caller asks again until the file is published (0, with its read URL).
int GetChangeLog(Z2EZDevice* d, json_t* body, json_t** data) {
    std::printf("GetChangeLog\r\n");
    *data = json_pack("{s:i}", "version", 1);
    Z2EZ* p = nullptr;
    const int found = FindPoint(d, body, &p);
    if (found != 0) return found;
    // The path's text is shared with every other path the points build: keep a copy.
    const char* at = Z2EZ_GetChangeLogPath(p);
    const std::string path = at ? at : "";
    std::printf("path: \"%s\"\r\n", path.c_str());
    fishFile handle{};
    const int opened = path.empty() ? -1 : fishClient_OpenFile(path.c_str(), &handle);
    RoreRava_Log("fishClient_OpenFile: %i", opened);
    // The half-built answer is released and set to null here, so the caller gets only the code.
    if (opened != 0 || !handle.file) {
        json_decref(*data);
        *data = nullptr;
        return -2;
    }
    const fishClientFile* f = handle.file;
    (void)json_object_set_new(*data, "state", json_integer(f->m_State));
    // 0 published with its URL, 1 a state not named below, 2 being sent with its progress, 3 no
    // local file, -3 a transfer error. FindPoint's -1 to -3 leave through the same return value;
    // those answers hold no "state".
    int code;
    switch (f->m_State) {
        case fishClientFile_State_Sending:
            (void)json_object_set_new(*data, "progress", json_real(f->m_Progress));
            code = 2;
            break;
        case fishClientFile_State_NoLocalFile: code = 3; break;
        case fishClientFile_State_Error: code = -3; break;
        case fishClientFile_State_Done:
            (void)json_object_set_new(*data, "url", json_string(fishClientFile_GetURL(handle.file, 0)));
            code = 0;
            break;
        default: code = 1; break;
    }
    // Closed only now, since `f` points into the handle; state, progress and URL have been copied
    // into the JSON by this point.
    fishClient_CloseFile(&handle);
    RoreRava_Log("GetChangeLog: %i", code);
    return code;
}

void Unknown(ComMessage* m) {
    ComMessage_Print(">Z2EZDevice_JSONMessageReceived<", m);
    std::printf("Method: \"%s\"\r\n", m->method.type == ComValue_Type_STRING ? m->method.value.text : "");
}

}  // namespace

// ---- the device ----

int Z2EZDevice_InitializeGlobal(const char* name) {
    // A second call leaves the existing device alone, with its folder and name, and returns 1,
    // which G2IOVAPP_Start accepts as success.
    if (g_Z2EZDevice) return 1;
    // The network may be missing; the device then works its points without sessions.
    wComDevice* rozo = g_CloudNetwork ? g_CloudNetwork->m_Device : nullptr;
    const int r = Z2EZDevice_InitializePtr(Z2EZDevice_Folder, name, rozo, &g_Z2EZDevice);
    if (r == -1) {
        wrintf("WAllocator_Alloc: Failed to allocate memory for Z2EZDevice!\r\n");
        return -1;
    }
    if (r != 0) return -2;
    // Points whose owners kept them while the App was stopped are worked and answered again.
    (void)Z2EZ_RegisterAll(g_Z2EZDevice);
    return 0;
}

int Z2EZDevice_InitializePtr(const char* folder, const char* name, wComDevice* rozo, Z2EZDevice** out) {
    auto* d = static_cast<Z2EZDevice*>(WAllocator_Alloc(sizeof(Z2EZDevice)));
    if (!d) return -1;
    const int r = Z2EZDevice_Initialize(d, folder, name, rozo);
    if (r != 0) {
        wrintf("Z2EZDevice_Initialize: %i\r\n", r);
        WAllocator_Free(d);
        return -2;
    }
    // Set after Z2EZDevice_Initialize, which zeroes the whole record.
    d->m_Allocated = 1;
    *out = d;
    return 0;
}

// Returns 0, or -1 folder, -2 name or string memory, -3 "write" folder, -4 service session, -5
// point session, -6 task. Each failure releases what the earlier steps made, so the caller only
// has to free the record.
int Z2EZDevice_Initialize(Z2EZDevice* d, const char* folder, const char* name, wComDevice* rozo) {
    std::memset(d, 0, sizeof *d);
    if (!folder || Folder_CreateRecursive(folder) != 0) return -1;
    if (!name) return -2;
    // The points put their change logs into this subfolder, so it has to exist before any of them
    // takes a remote write.
    const std::string write = std::string(folder) + "/write";
    if (Folder_CreateRecursive(write.c_str()) != 0) return -3;
    // Either string may be the one that failed, and both are disposed in that case; the memset
    // above left an unreached one zeroed.
    if (wString_Initialize(&d->m_Folder, 16) != 0 || wString_Set(&d->m_Folder, folder) != 0 ||
        wString_Initialize(&d->m_Name, 16) != 0 || wString_Set(&d->m_Name, name) != 0) {
        wString_Dispose(&d->m_Folder);
        wString_Dispose(&d->m_Name);
        return -2;
    }
    wrintf("Z2EZDevice(%p): %s\r\n", static_cast<void*>(d), folder);
    d->m_Device = rozo;
    if (rozo) {
        ComValue sid, instance, anyone;
        ComValue_Clear(&sid);
        (void)ComValue_SetString(&sid, "Z2EZ", 0);
        ComValue_SetUInt8(&instance, 1);
        ComValue_Clear(&anyone);
        if (wComDevice_CreateSession(rozo, Z2EZDevice_SessionType, &sid, &instance, &anyone, &d->m_ServiceSession) !=
            0) {
            d->m_ServiceSession = nullptr;
            wString_Dispose(&d->m_Folder);
            wString_Dispose(&d->m_Name);
            return -4;
        }
        // The device is the user pointer of both sessions, so the callbacks find the same table
        // whichever session a request came in on.
        d->m_ServiceSession->m_Callbacks = {0, d, nullptr, Z2EZDevice_MessageReceived, Z2EZDevice_JSONMessageReceived};
        ComValue pointInstance;
        ComValue_SetUInt8(&pointInstance, 2);
        // Spawned from the service session, which is why that one is created first and, in
        // Z2EZDevice_Dispose, destroyed last.
        if (wComSession_Spawn(d->m_ServiceSession, nullptr, nullptr, &pointInstance, nullptr, &d->m_PointSession) !=
            0) {
            d->m_PointSession = nullptr;
            wComDevice_DestroySession(rozo, d->m_ServiceSession);
            d->m_ServiceSession = nullptr;
            wString_Dispose(&d->m_Folder);
            wString_Dispose(&d->m_Name);
            return -5;
        }
        d->m_PointSession->m_Callbacks = {0, d, nullptr, Z2EZDevice_MessageReceived, Z2EZDevice_JSONMessageReceived};
    } else {
        wrintf("Z2EZDevice: no cloud network; the points are worked but not shared\r\n");
    }
    (void)LinkedList_Initialize(&d->m_TransmitOrder);
    // Made last, because the task runs Z2EZDevice_Work on this record and needs the table, the
    // transmit list and the sessions in place.
    d->m_Task = StateMachineWorker_CreateTask(d, Z2EZDevice_TaskWork, "Z2EZDevice", nullptr);
    if (!d->m_Task) {
        Z2EZDevice_Dispose(d);
        return -6;
    }
    d->m_NextTransmitTime = 0;
    // With m_LastBroadcast still 0 the first pass broadcasts at once, and this bit tells the
    // others that the device has started.
    d->m_Events |= Z2EZDevice_Event_Started;
    return 0;
}

void Z2EZDevice_Dispose(Z2EZDevice* d) {
    if (!d) return;
    // The task goes first, so that no further pass is scheduled on a table that is being emptied.
    if (d->m_Task) {
        (void)StateMachineWorker_DeleteTask(d->m_Task);
        d->m_Task = nullptr;
    }
    // Points outlive the device in their owners: none may keep a way into this table.
    for (Z2EZDevice_Item& item : d->m_Items) {
        if (!item.m_Point) continue;
        Z2EZ* p = item.m_Point;
        p->m_InUse = 0;
        // Connections to local points hold the address of a slot in this table. They are cleared,
        // so that a later Detach does not reach into a device that is gone.
        if (p->m_Connections) {
            LinkedList_Foreach(&p->m_Connections->m_Connections, node) {
                static_cast<Z2EZ_Connection*>(node->item)->m_LocalTarget = nullptr;
            }
        }
        item.m_Point = nullptr;
        item.m_Count = 0;
    }
    d->m_ItemEnd = 0;
    if (d->m_ServiceSession) {
        wComSession* s = d->m_ServiceSession;
        if (d->m_PointSession) wComSession_Unspawn(s, d->m_PointSession);
        d->m_PointSession = nullptr;
        d->m_ServiceSession = nullptr;
        // A session that no longer belongs to a network device cannot be destroyed through it and
        // is disposed directly.
        if (s->m_Device)
            wComDevice_DestroySession(s->m_Device, s);
        else
            wComSession_Dispose(s);
    }
    (void)LinkedList_Dispose(&d->m_TransmitOrder);
    wString_Dispose(&d->m_Folder);
    wString_Dispose(&d->m_Name);
}

void Z2EZDevice_DisposePtr(Z2EZDevice** d) {
    if (!d || !*d) return;
    Z2EZDevice_Dispose(*d);
    WAllocator_Free(*d);
    *d = nullptr;
}

void Z2EZDevice_DisposeGlobal() { Z2EZDevice_DisposePtr(&g_Z2EZDevice); }

// Takes the first slot with count 0 and no point. A slot whose point has left but which
// connections still hold has a count above 0 and is passed over, so those connections cannot
// suddenly find a different point behind their pointer. Returns -1 when no slot is free or the
// list has no memory.
int Z2EZDevice_Add(Z2EZDevice* d, Z2EZ* p) {
    Z2EZDevice_Item* free = nullptr;
    for (Z2EZDevice_Item& item : d->m_Items) {
        if (item.m_Count < 0) {
            RoreRava_Log("Warning! Found count < 0 in Z2EZ!");
        } else if (item.m_Count == 0 && item.m_Point) {
            RoreRava_Log("Warning! Found count = 0 with ptr set to something but NULL in Z2EZ!");
        } else if (item.m_Count == 0 && !free) {
            free = &item;
        }
    }
    if (!free) return -1;
    // Linked before the slot is filled, so a failure here leaves the slot free. New points go to
    // the front and get their turn to transmit first.
    if (LinkedList_AddFirst(&d->m_TransmitOrder, free) != 0) return -1;
    free->m_Count = 1;
    free->m_Point = p;
    const uint32_t index = static_cast<uint32_t>(free - d->m_Items);
    // The end is one past the highest slot in use: filling slot 7 while the end is 5 moves it to
    // 8. Lookups and the work loop stop there.
    if (index >= d->m_ItemEnd) d->m_ItemEnd = index + 1;
    d->m_Events |= Z2EZDevice_Event_Added;
    return 0;
}

int Z2EZDevice_Remove(Z2EZDevice* d, Z2EZ* p) {
    for (Z2EZDevice_Item& item : d->m_Items) {
        // Free slots hold a null point, so a null argument has to be ruled out or it would match
        // the first of them.
        if (item.m_Point != p || !p) continue;
        // Gives back only the point's own count. With two connections attached the count goes from
        // 3 to 2, and the slot stays reserved with a null point until both have called
        // Z2EZDevice_Detach.
        item.m_Count--;
        item.m_Point = nullptr;
        // Only an item with a count can hold a point again through Add, which raises the end.
        while (d->m_ItemEnd > 0 && d->m_Items[d->m_ItemEnd - 1].m_Count <= 0 && !d->m_Items[d->m_ItemEnd - 1].m_Point)
            --d->m_ItemEnd;
        (void)LinkedList_Remove(&d->m_TransmitOrder, &item);
        d->m_Events |= Z2EZDevice_Event_Removed;
        return 0;
    }
    return 1;
}

int Z2EZDevice_Get(Z2EZDevice* d, const ComValue* id, Z2EZ** out) {
    for (Z2EZDevice_Item& item : std::span(d->m_Items, d->m_ItemEnd)) {
        if (item.m_Count > 0 && item.m_Point && ComValue_Compare(&item.m_Point->m_ID, id) == 0) {
            *out = item.m_Point;
            return 0;
        }
    }
    return 1;
}

// Like Z2EZDevice_Get, but takes a count on the slot, which the holder must give back with
// Z2EZDevice_Detach. The slot pointer stays good after the point leaves, so holders must check
// m_Point before using it.
Z2EZDevice_Item* Z2EZDevice_Attach(Z2EZDevice* d, const ComValue* id) {
    for (Z2EZDevice_Item& item : std::span(d->m_Items, d->m_ItemEnd)) {
        if (item.m_Count > 0 && item.m_Point && ComValue_Compare(&item.m_Point->m_ID, id) == 0) {
            item.m_Count++;
            return &item;
        }
    }
    return nullptr;
}

int Z2EZDevice_Detach(Z2EZDevice* d, Z2EZDevice_Item* item) {
    // Returns 1 for an address outside this table, and -1 below when the slot has no count left;
    // neither changes anything.
    if (item < d->m_Items || item >= d->m_Items + Z2EZDevice_MaxItems) return 1;
    if (item->m_Count <= 0) return -1;
    item->m_Count--;
    return 0;
}

void Z2EZDevice_ClearDynamicConnections(Z2EZDevice* d) {
    for (Z2EZDevice_Item& item : d->m_Items)
        if (item.m_Count > 0 && item.m_Point) Z2EZ_ClearDynamicConnections(item.m_Point);
}

void Z2EZDevice_UpdateHighspeed(Z2EZDevice* d, uint64_t now) {
    if (d->m_HighspeedTime == 0) RoreRava_Log("Z2EZ: Highspeed enabled");
    // Zero means off, so a clock value of 0 is stored as 1. Each call restarts the period, and
    // Z2EZDevice_Work ends it once Z2EZDevice_HighspeedMS has passed without another.
    d->m_HighspeedTime = now ? now : 1;
}

int Z2EZDevice_IsHighspeed(const Z2EZDevice* d) { return d->m_HighspeedTime != 0 ? 1 : 0; }

void Z2EZDevice_SetEvent(Z2EZDevice* d, uint8_t bits) { d->m_Events |= bits; }

// Derives a point's id from its path, so the same path on the same device gives the same id after
// a restart and its files are found again. Without a device UUID the tail is random, and the id
// differs from call to call.
int Z2EZDevice_CalculateGIO_ID(ComValue* out, Z2EZDevice* d, const char* path) {
    if (!out || !d || !path) return -1;
    ComValue id;
    ComValue_Clear(&id);
    if (d->m_Device && d->m_Device->m_DeviceID.type == ComValue_Type_UUID) {
        id = d->m_Device->m_DeviceID;
    } else {
        ComValue_Randomize(&id, ComValue_Type_UUID);
    }
    uint8_t digest[16];
    MD5Context ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, path, std::strlen(path));
    MD5_Final(digest, &ctx);
    // The first 10 bytes come from the path's digest and the last 6 stay from the device's UUID,
    // making 16. Equal paths on two devices therefore differ in the tail, if their UUIDs do.
    std::memcpy(id.value.uuid, digest, 10);
    id.type = ComValue_Type_UUID;
    id.length = 16;
    *out = id;
    wrintf("Z2EZDevice_CalculateGIO_ID: %s\r\n", path);
    char hex[40];
    wrintf("ID: %s\r\n", hex_toString(id.value.uuid, 16, hex, sizeof hex));
    return 0;
}

void Z2EZDevice_Work(Z2EZDevice* d, uint64_t now) {
    if (d->m_HighspeedTime != 0 && now >= d->m_HighspeedTime + Z2EZDevice_HighspeedMS) {
        RoreRava_Log("Z2EZ: Highspeed disabled");
        d->m_HighspeedTime = 0;
    }
    // Due on the first pass, soon after something happened, or after the longer idle interval when
    // nothing did.
    const bool due = d->m_LastBroadcast == 0 ||
                     (d->m_Events != 0 && now >= d->m_LastBroadcast + Z2EZDevice_BroadcastEventsMS) ||
                     now >= d->m_LastBroadcast + Z2EZDevice_BroadcastIdleMS;
    if (due) {
        // Stamped before the send, so a failed broadcast waits for a later interval instead of
        // being tried again on every pass.
        d->m_LastBroadcast = now ? now : 1;
        if (d->m_Events == 0) d->m_Events = Z2EZDevice_Event_None;
        ComMessage* m = nullptr;
        if (d->m_ServiceSession && wComSession_CreateMessage(d->m_ServiceSession, nullptr, 5, "Events", -1, &m) == 0) {
            if (Buffer_AddString(&m->buffer, d->m_Name.text) == 0 && Buffer_AddUInt8(&m->buffer, d->m_Events) == 0 &&
                wComSession_SendMessage(d->m_ServiceSession, m, Z2EZDevice_AnswerTimeoutMS, 1, nullptr, nullptr) == 0) {
                // Cleared only after the send was accepted; bits of a failed broadcast stay and go
                // out with the next one.
                d->m_Events = 0;
            } else {
                wComSession_DestroyMessage(d->m_ServiceSession, m);
            }
        }
    }
    // Points need both clocks: wall time for timed writes, the task's time for pacing. It is read
    // once, so the points worked in this pass share one wall time.
    const uint64_t wall = SystemTimeMS();
    // A point's work may add or remove points: the item and the end are read afresh each time.
    for (uint32_t i = 0; i < d->m_ItemEnd; ++i) {
        Z2EZDevice_Item& item = d->m_Items[i];
        if (item.m_Count > 0 && item.m_Point) Z2EZ_Work(item.m_Point, wall, now);
    }
    // Zero means not armed yet. The first pass only sets the start delay, which gives the points
    // time to register before connections are sent.
    if (d->m_NextTransmitTime == 0) {
        d->m_NextTransmitTime = now + Z2EZDevice_TransmitStartMS;
    } else if (now >= d->m_NextTransmitTime) {
        d->m_NextTransmitTime = now + Z2EZDevice_TransmitStepMS;
        Z2EZDevice_Transmit(d, d->m_NextTransmitTime);
    }
}

void Z2EZDevice_TaskWork(StateMachineWorker* task, uint64_t now) {
    Z2EZDevice_Work(static_cast<Z2EZDevice*>(task->context), now);
}

// Lets the points transmit in list order. Results 1 and 2 use up one of the Z2EZDevice_TransmitMax
// places; once they are gone, the remaining points are still called, but with allowed 0. A point
// that returns 3 goes to the back, so those still waiting move ahead of it.
void Z2EZDevice_Transmit(Z2EZDevice* d, uint64_t t) {
    int started = 0;
    std::vector<Z2EZDevice_Item*> finished;
    LinkedList_Foreach(&d->m_TransmitOrder, node) {
        auto* item = static_cast<Z2EZDevice_Item*>(node->item);
        if (!item->m_Point) {
            RoreRava_Log("Warning! Found unused Z2EZDevice_Item in dynamic list!");
            continue;
        }
        if (item->m_Count <= 0) continue;
        const int r = Z2EZ_Transmit(item->m_Point, started < Z2EZDevice_TransmitMax ? 1 : 0, t);
        if (r == 1 || r == 2)
            started++;
        else if (r == 3)
            finished.push_back(item);
    }
    // Moved after the walk, because relinking nodes inside it would change the list being walked.
    for (Z2EZDevice_Item* item : finished) (void)LinkedList_MoveToEnd(&d->m_TransmitOrder, item);
}

// Returns 1 when the method is one of those below, even if the handler refused or could not read
// the request, and 0 when it is not handled here.
int Z2EZDevice_MessageReceived(void* user, ComMessage* m, uint64_t now) {
    auto* d = static_cast<Z2EZDevice*>(user);
    if (m->method.type != ComValue_Type_STRING) return 0;
    if (MethodIs(m, "Search"))
        Search(d, m);
    else if (MethodIs(m, "Events"))
        Events(d, m, now);
    else if (MethodIs(m, "GetValue"))
        GetValue(d, m);
    else if (MethodIs(m, "GetCDB"))
        GetCDB(d, m);
    else if (MethodIs(m, "LoadList"))
        LoadList(d, m);
    else if (MethodIs(m, "Test"))
        Test(d, m);
    else
        return 0;
    return 1;
}

// The return value is the status, and `data` receives the answer object, which some refusals and
// errors leave untouched. Access is checked per method: L to list, R to read, W to change.
int Z2EZDevice_JSONMessageReceived(void* user, ComMessage* m, json_t* body, json_t** data, uint64_t now) {
    auto* d = static_cast<Z2EZDevice*>(user);
    if (m->method.type != ComValue_Type_STRING) return 0;
    if (MethodIs(m, "Discover")) {
        if (wComAccess_Check(m, 'L') != 0) return Z2EZDevice_Refused;
        *data = json_pack("{s:i, s:s}", "version", 1, "name", d->m_Name.text);
        return 0;
    }
    if (MethodIs(m, "Highspeed")) {
        if (wComAccess_Check(m, 'R') != 0) return Z2EZDevice_Refused;
        Z2EZDevice_UpdateHighspeed(d, now);
        return 0;
    }
    if (MethodIs(m, "GetList") || MethodIs(m, "GetBindings")) {
        if (wComAccess_Check(m, 'L') != 0) return Z2EZDevice_Refused;
        const bool bindings = MethodIs(m, "GetBindings");
        json_t* list = json_array();
        for (Z2EZDevice_Item& item : d->m_Items) {
            Z2EZ* p = item.m_Point;
            if (item.m_Count <= 0 || !p) continue;
            if (!bindings) {
                if (Visible(p)) (void)json_array_append_new(list, PointEntry(p));
                continue;
            }
            // Bindings are listed from scope 3 and points from scope 4, so a point of scope 3
            // shows up in GetBindings but not in GetList.
            if (p->m_Scope < Z2EZ_ScopeBindings || !p->m_Connections) continue;
            json_t* con = Z2EZ_Connections_GetList(p->m_Connections);
            if (!con) continue;
            (void)json_array_append_new(list,
                                        json_pack("{s:s, s:o}", "initiator", ComValue_ToString(&p->m_ID), "list", con));
        }
        *data = json_pack("{s:i, s:o}", "version", 1, "list", list);
        return 0;
    }
    if (MethodIs(m, "SetBindings")) return SetBindings(d, m, body, data);
    if (MethodIs(m, "write")) {
        uint8_t signer[16];
        // A write without a verified signer is treated like an unknown method: it is printed,
        // answered with 0 and leaves the point unchanged.
        if (!wComAccess_VerifiedSigner(m, signer)) {
            Unknown(m);
            return 0;
        }
        return Write(d, m, body, data);
    }
    if (MethodIs(m, "GetPoint")) {
        if (wComAccess_Check(m, 'R') != 0) return Z2EZDevice_Refused;
        Z2EZ* p = nullptr;
        const int r = FindPoint(d, body, &p);
        if (r != 0) return r;
        *data = MetadataCopy(p, true);
        return 0;
    }
    if (MethodIs(m, "SetPoint")) return SetPoint(d, m, body, data);
    if (MethodIs(m, "GetChangeLog")) {
        // Checked here because GetChangeLog is not given the message.
        if (wComAccess_Check(m, 'R') != 0) return Z2EZDevice_Refused;
        return GetChangeLog(d, body, data);
    }
    Unknown(m);
    return 0;
}

// ---- the App ----

int G2IOVAPP_Initialize() {
    if (g_G2IOVAPP) return 1;
    App* app = nullptr;
    const int r = Apps_Register(G2IOVAPP_AppUUID, G2IOVAPP_AppName, G2IOVAPP_AppIcon, 1, &app);
    if (r != 0) {
        wrintf("Apps_Register: Failed to initialize App for %s. Errorocode: %i\r\n", G2IOVAPP_AppName, r);
        return -2;
    }
    app->Start = G2IOVAPP_Start;
    app->Stop = G2IOVAPP_Stop;
    g_G2IOVAPP = app;
    return 0;
}

int G2IOVAPP_Start(void*) {
    if (!g_G2IOVAPP) return -1;
    wrintf("G2IOVAPP_Start();\r\n");
    // The configured name is what the broadcasts and "Discover" report; without a configuration it
    // is "Z2EZ".
    const char* name = g_RoreRava.config ? JSON_getString(g_RoreRava.config, "name", "Z2EZ", nullptr) : "Z2EZ";
    const int r = Z2EZDevice_InitializeGlobal(name);
    // Only negative results are failures; 1 means the device was already there.
    if (r < 0) {
        wrintf("Z2EZDevice_InitializeGlobal: %i\r\n", r);
        return -2;
    }
    return 0;
}

int G2IOVAPP_Stop(void*) {
    if (!g_G2IOVAPP) return -1;
    wrintf("G2IOVAPP_Stop();\r\n");
    // Registered points survive this with m_InUse at 0, and the next start registers them with the
    // new device.
    Z2EZDevice_DisposeGlobal();
    return 0;
}

void G2IOVAPP_Dispose() {
    if (!g_G2IOVAPP) return;
    App* app = g_G2IOVAPP;
    // Has to run while g_G2IOVAPP is still set, since G2IOVAPP_Stop returns -1 without doing
    // anything once it is null.
    if (app->started) (void)G2IOVAPP_Stop(nullptr);
    // The registry frees the record after its walk: it must not call back into a stopped App.
    app->Start = nullptr;
    app->Stop = nullptr;
    app->started = 0;
    g_G2IOVAPP = nullptr;
    (void)Apps_Unregister(app);
    // Does nothing when the stop above already disposed the device; otherwise it covers one
    // created without the App being marked as started.
    Z2EZDevice_DisposeGlobal();
}
