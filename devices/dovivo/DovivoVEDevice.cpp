/*
 * Lets remote clients find a listed time-series store and open a stream on it, all over one rOzo
 * session. A binary Connect passes the rights check, the lookup by uuid and the stream limit, then
 * answers with the new stream's id and the store's header; the samples travel on the stream's own
 * session. The task calls the streams in turn and destroys those that report their end. Stores are
 * borrowed while streams are owned, so a store has to be removed here before its owner closes it.
 */
#include "devices/dovivo/DovivoVEDevice.h"

#include <jansson.h>

#include <cstdio>
#include <cstring>

#include "core/StateMachineWorker.h"
#include "core/WAllocator.h"
#include "core/types/ComMessage.h"
#include "core/types/ComValue.h"
#include "core/types/uuid.h"
#include "core/wrintf.h"
#include "devices/dovivo/DovivoVE.h"
#include "devices/dovivo/DovivoVEStream.h"
#include "network/rozo/wComAccess.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComSession.h"
#include "network/servers/CloudClientNetwork.h"

DovivoVEDevice g_DovivoVEDevice;

namespace {

// Checked in Connect and written into the binary answers. The JSON answer carries its own literal
// 1, so a change here does not reach it.
constexpr uint8_t kVersion = 1;

// The bound keeps the comparison inside the value's area, even for a text that fills it without a
// terminator.
bool MethodIs(const ComMessage* m, const char* name) {
    return m->method.type == ComValue_Type_STRING && std::strncmp(m->method.value.text, name, ComValue_AreaSize) == 0;
}


// Answers a request on the device's session with the body built so far in `body`.
void Answer(DovivoVEDevice* d, const ComMessage* request, const Buffer& body) {
    ComMessage* a = nullptr;
    if (wComSession_CreateResponseMessage(d->m_Session, -1, request, &a) != 0) return;
    if (Buffer_AddBuffer(&a->buffer, body.m_Buffer, body.m_DataSize) != 0) {
        wComSession_DestroyMessage(d->m_Session, a);
        return;
    }
    const int r = wComSession_SendMessage(d->m_Session, a, DovivoVEDevice_AnswerTimeoutMS, 1, nullptr, nullptr);
    // A failed send leaves the message with this function, which has to release it. After 0 it
    // belongs to the session and must not be touched again.
    if (r != 0) {
        std::printf("wComSession_SendMessage: %i\r\n", r);
        wComSession_DestroyMessage(d->m_Session, a);
    }
}

void Connect(DovivoVEDevice* d, ComMessage* m) {
    uint8_t version = 0;
    if (Buffer_ReadUInt8(&m->buffer, &version) != 0 || version != kVersion) return;
    uint8_t id[16];
    if (Buffer_ReadBuffer(&m->buffer, id, sizeof id) != sizeof id) return;
    char text[uuid_TextLength + 1];
    uuid_ToString(id, text);
    std::printf("Search(%i): %s\r\n", static_cast<int>(d->m_Stores.count), text);
    Buffer body;
    if (Buffer_Allocate(&body, 128, 1) != 0) return;
    // The results of the appends are OR-ed into e, so one failure keeps it non-zero and a
    // half-built body is never sent.
    int e = Buffer_AddUInt8(&body, kVersion);
    // Asked before the lookup: a requester without the right learns nothing of the stores.
    if (wComAccess_Check(m, 'R') != 0) {
        e |= Buffer_AddInt8(&body, DovivoVEDevice_Connect_Refused);
        if (e == 0) Answer(d, m, body);
        Buffer_Free(&body);
        return;
    }
    DovivoVE* store = nullptr;
    if (DovivoVEDevice_Get(d, id, &store) != 0) {
        Buffer_Free(&body);
        return;
    }
    std::printf("GOT IT!\r\n");
    DovivoVEStream* stream = nullptr;
    // The sender of the request becomes the remote end of the stream's session, so the samples go
    // to whoever asked.
    const int r = DovivoVEDevice_CreateStream(d, store, &m->source, &stream);
    if (r != 0) {
        wrintf("DovivoVEDevice_CreateStream: %i", r);
        e |= Buffer_AddInt8(&body, DovivoVEDevice_Connect_Failed);
    } else {
        e |= Buffer_AddInt8(&body, DovivoVEDevice_Connect_OK);
        e |= Buffer_AddComValue(&body, &stream->m_IDValue);
        e |= Buffer_AddUInt32(&body, static_cast<uint32_t>(store->m_File.size));
        // Building the header recomputes the end time, so the client learns the store's present
        // span and not the one last written to the file.
        e |= DovivoVE_ExportHeaderToBuffer(store, &body);
    }
    if (e == 0) Answer(d, m, body);
    Buffer_Free(&body);
}

}  // namespace

int DovivoVEDevice_InitializeGlobal() {
    if (g_DovivoVEDevice.m_Session) return 1;
    // Without a cloud network the pointer stays null and the initialisation below fails with -1,
    // leaving the global store list as it was.
    wComDevice* rozo = g_CloudNetwork ? g_CloudNetwork->m_Device : nullptr;
    const int r = DovivoVEDevice_Initialize(&g_DovivoVEDevice, "cdb", rozo);
    if (r != 0) {
        wrintf("DovivoVEDevice_Initialize: %i", r);
        return -1;
    }
    return 0;
}

int DovivoVEDevice_InitializePtr(const char* folder, wComDevice* rozo, DovivoVEDevice** out) {
    auto* d = static_cast<DovivoVEDevice*>(WAllocator_Alloc(sizeof(DovivoVEDevice)));
    if (!d) return -1;
    // Needed before the call: DovivoVEDevice_Initialize keeps the store list it finds, and raw
    // memory would be taken for one.
    std::memset(d, 0, sizeof *d);
    if (DovivoVEDevice_Initialize(d, folder, rozo) != 0) {
        WAllocator_Free(d);
        return -2;
    }
    *out = d;
    return 0;
}

int DovivoVEDevice_Initialize(DovivoVEDevice* d, const char*, wComDevice* rozo) {
    // Checked before anything is cleared, so a missing rOzo device leaves the record untouched.
    if (!d || !rozo) return -1;
    const LinkedList stores = d->m_Stores;
    std::memset(d, 0, sizeof *d);
    d->m_Stores = stores;
    ComValue id;
    ComValue_Clear(&id);
    (void)ComValue_SetString(&id, "CDB", 0);
    ComValue instance;
    ComValue_SetUInt8(&instance, 1);
    // The remote value stays cleared for this session, whereas a stream's session is given the
    // address of its client.
    ComValue anyone;
    ComValue_Clear(&anyone);
    if (wComDevice_CreateSession(rozo, DovivoVEDevice_SessionType, &id, &instance, &anyone, &d->m_Session) != 0) {
        d->m_Session = nullptr;
        return -1;
    }
    // The session keeps the record's address as user data, so the record must not move or be freed
    // while the session exists.
    d->m_Session->m_Callbacks = {0, d, nullptr, DovivoVEDevice_MessageReceived, DovivoVEDevice_JSONMessageReceived};
    LinkedList_Initialize(&d->m_Streams);
    d->m_Task = StateMachineWorker_CreateTask(d, DovivoVEDevice_Work, "DovivoVEDevice", nullptr);
    if (!d->m_Task) {
        // Undoes the session, so a failed start leaves m_Session null and
        // DovivoVEDevice_InitializeGlobal can try again.
        wComDevice_DestroySession(rozo, d->m_Session);
        d->m_Session = nullptr;
        return -2;
    }
    return 0;
}

int DovivoVEDevice_Add(DovivoVEDevice* d, DovivoVE* store) {
    // Duplicates are judged by pointer, not by uuid: two records with the same uuid can both be
    // listed, and DovivoVEDevice_Get then returns the earlier one.
    if (LinkedList_IndexOf(&d->m_Stores, store) >= 0) return 1;
    return LinkedList_AddLast(&d->m_Stores, store) == 0 ? 0 : -1;
}

int DovivoVEDevice_Remove(DovivoVEDevice* d, DovivoVE* store) {
    if (!LinkedList_Remove(&d->m_Stores, store)) return 1;
    // A stream must not outlive the store it reads: the owner closes the store next.
    LinkedList_Foreach(&d->m_Streams, node) {
        auto* s = static_cast<DovivoVEStream*>(node->item);
        // This unlinks the node being visited, so the loop relies on LinkedList_Foreach tolerating
        // the removal of the current node. The same holds in DovivoVEDevice_Work.
        if (s->m_Store == store) DovivoVEDevice_DestroyStream(d, s);
    }
    return 0;
}

int DovivoVEDevice_Get(DovivoVEDevice* d, const uint8_t* id, DovivoVE** out) {
    LinkedList_Foreach(&d->m_Stores, node) {
        auto* store = static_cast<DovivoVE*>(node->item);
        if (std::memcmp(store->m_UUID.data, id, 16) == 0) {
            *out = store;
            return 0;
        }
    }
    return 1;
}

int DovivoVEDevice_CreateStream(DovivoVEDevice* d, DovivoVE* store, const ComValue* remote, DovivoVEStream** out) {
    // Tested before a session is spent on the stream: with 15 open one more is made, with 16 the
    // call ends here.
    if (d->m_Streams.count >= DovivoVEDevice_MaxStreams) return -2;
    DovivoVEStream* s = nullptr;
    const int r = DovivoVEStream_InitializePtr(d, store, remote, &s);
    if (r != 0) {
        wrintf("DovivoVEStream_InitializePtr: %i", r);
        return -1;
    }
    if (LinkedList_AddLast(&d->m_Streams, s) != 0) {
        // A stream outside the list would get no work and so never reach its deadline; it is
        // released at once, together with its session.
        DovivoVEStream_DisposePtr(&s);
        return -1;
    }
    wrintf("DovivoVEDevice_CreateStream: %s", s->m_ID.text);
    if (out) *out = s;
    return 0;
}

int DovivoVEDevice_GetStream(DovivoVEDevice* d, const char* streamID, DovivoVEStream** out) {
    LinkedList_Foreach(&d->m_Streams, node) {
        auto* s = static_cast<DovivoVEStream*>(node->item);
        if (streamID && std::strcmp(s->m_ID.text, streamID) == 0) {
            *out = s;
            return 0;
        }
    }
    return 1;
}

// The id is printed first because the record is gone afterwards. DisposePtr clears this function's
// copy of the pointer, so the caller's copy dangles and must not be used.
void DovivoVEDevice_DestroyStream(DovivoVEDevice* d, DovivoVEStream* s) {
    wrintf("DovivoVEDevice_DestroyStream: %s", s->m_ID.text);
    (void)LinkedList_Remove(&d->m_Streams, s);
    DovivoVEStream_DisposePtr(&s);
}

void DovivoVEDevice_Work(StateMachineWorker* task, uint64_t now) {
    auto* d = static_cast<DovivoVEDevice*>(task->context);
    LinkedList_Foreach(&d->m_Streams, node) {
        auto* s = static_cast<DovivoVEStream*>(node->item);
        // A result of 1 means that the stream's deadline has passed without a heartbeat.
        if (DovivoVEStream_Work(s, now) == 1) DovivoVEDevice_DestroyStream(d, s);
    }
}

// Returns 1 for both known methods, even when the request is refused or malformed, and 0 for a
// message it just prints.
int DovivoVEDevice_MessageReceived(void* user, ComMessage* m, uint64_t) {
    auto* d = static_cast<DovivoVEDevice*>(user);
    if (MethodIs(m, "Discover")) {
        // A requester without the L right gets silence here, whereas Connect answers a refusal
        // with a status.
        if (wComAccess_Check(m, 'L') != 0) return 1;
        Buffer body;
        if (Buffer_Allocate(&body, 8, 1) != 0) return 1;
        if (Buffer_AddUInt8(&body, kVersion) == 0) Answer(d, m, body);
        Buffer_Free(&body);
        return 1;
    }
    if (MethodIs(m, "Connect")) {
        Connect(d, m);
        return 1;
    }
    ComMessage_Print("DovivoVEDevice_MessageReceived", m);
    return 0;
}

// The result is 0 on every path, so an answer shows only in *data, which stays untouched for a
// refused or unknown request.
int DovivoVEDevice_JSONMessageReceived(void*, ComMessage* m, json_t*, json_t** data, uint64_t) {
    if (MethodIs(m, "Discover")) {
        if (wComAccess_Check(m, 'L') != 0) return 0;
        *data = json_pack("{s:i}", "version", 1);
        return 0;
    }
    ComMessage_Print("DovivoVEDevice_JSONMessageReceived", m);
    return 0;
}

void DovivoVEDevice_Dispose(DovivoVEDevice* d) {
    if (!d) return;
    // Streams go first because DovivoVEStream_Dispose hands its session back through the device's
    // session, which must still be set at that point.
    while (d->m_Streams.count > 0) {
        auto* s = static_cast<DovivoVEStream*>(LinkedList_RemoveFirst(&d->m_Streams));
        DovivoVEStream_DisposePtr(&s);
    }
    (void)LinkedList_Dispose(&d->m_Streams);
    (void)LinkedList_Dispose(&d->m_Stores);
    if (d->m_Session) {
        wComSession* session = d->m_Session;
        // Cleared before the session is destroyed, so a second call finds nothing left to release.
        d->m_Session = nullptr;
        if (session->m_Device) wComDevice_DestroySession(session->m_Device, session);
        else wComSession_Dispose(session);
    }
    if (d->m_Task) {
        (void)StateMachineWorker_DeleteTask(d->m_Task);
        d->m_Task = nullptr;
    }
}

void DovivoVEDevice_DisposePtr(DovivoVEDevice** d) {
    if (!d || !*d) return;
    DovivoVEDevice_Dispose(*d);
    WAllocator_Free(*d);
    *d = nullptr;
}

void DovivoVEDevice_DisposeGlobal() { DovivoVEDevice_Dispose(&g_DovivoVEDevice); }
