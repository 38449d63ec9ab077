/*
 * Keeps a list of local files and brings each one to a file server. fishClient_OpenFile finds or
 * makes the record of a path, and the worker task calls fishClient_Work, which gives each listed
 * record one step of its state machine per pass. SendRequest hashes the file and asks the server,
 * fishClientFile_req_callback stores the URL and keys from the answer, and StartUpload hands the
 * file to the HTTP client, whose completion returns through UploadDone. The callbacks leave their
 * result in m_State, and a later pass acts on it. Records hang on the one client in g_FishClient,
 * which Client() makes on demand.
 */
#include "network/servers/fishClient.h"

#include <jansson.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/StateMachineWorker.h"
#include "core/WAllocator.h"
#include "core/types/ComMessage.h"
#include "core/util/Buffer.h"
#include "core/util/EventHooks.h"
#include "core/util/File.h"
#include "core/util/hex.h"
#include "core/util/jansson_extend.h"
#include "core/util/yuarel.h"
#include "core/wrintf.h"
#include "network/http/SimpleHTTPClient.h"
#include "network/rozo/wComSession.h"
#include "network/rozo/wComTransport.h"
#include "network/servers/CloudClient.h"
#include "network/servers/CloudClientNetwork.h"
#include "network/servers/CloudClientSession.h"

// Indexed by the enum's value, so the order must match it: state 4 prints "SendRequested". A new
// state needs its name here and a higher 15 in the header's declaration and in StateName.
const char* const fishClientFile_State_PRI[15] = {
    "Init",   "NoLocalFile", "Send",    "SendTimeout", "SendRequested", "SendAccepted", "SendRejected", "SendNotNeeded",
    "Sending", "Sent",       "Timeout", "Failed",      "Restart",       "Error",        "Done"};

fishClient* g_FishClient = nullptr;

namespace {

// The suffix StartUpload adds takes 38 bytes: "?key=" is 5, the hex key 32, the NUL 1. The 64
// spare bytes cover that, so a URL of the full 960 characters still fits the path buffer.
static_assert(fishClient_MaxURL + 64 <= SimpleHTTPClient_MaxPath);
constexpr size_t kMaxURL = fishClient_MaxURL;

// Counts up for each upload; 0 is kept for records without one.
uint32_t s_NextUploadToken = 0;

// The URL becomes the request line of the upload: a space or a control character in it would
// let the server's answer write lines of its own into the request.
bool UsableURL(const char* url) {
    const size_t n = std::strlen(url);
    if (n == 0 || n > kMaxURL) return false;
    for (size_t i = 0; i < n; ++i) {
        // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and
        // would be refused as control characters.
        const auto c = static_cast<unsigned char>(url[i]);
        if (c <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

const char* StateName(int state) {
    return state >= 0 && state < 15 ? fishClientFile_State_PRI[state] : "?";
}

// True only for a regular file: a directory at the path does not count, while a symbolic link is
// followed to its target.
bool PathExists(const fishClientFile* f) {
    struct stat st {};
    return !f->m_NoPath && f->m_LocalPath.text && ::stat(f->m_LocalPath.text, &st) == 0 && S_ISREG(st.st_mode);
}

// The client, made on first use; NULL when that failed.
fishClient* Client() {
    if (!g_FishClient && fishClient_Initialize() != 0) return nullptr;
    return g_FishClient;
}

// NULL as soon as one link of the chain is missing, so callers can ask at any time, also before
// fishClient_Start or after fishClient_Stop.
wComSession* SessionOf(const fishClient* c) { return c && c->m_Session ? c->m_Session->m_Session : nullptr; }

}  // namespace

int fishClient_SessionEvent(EventHooks*, int32_t event, EventHook*, void*) {
    const char* name = event >= 0 && event < 10 ? wComSession_Event_PRI[event] : "?";
    wrintf("fishClient_SessionEvent: %s", name);
    return 0;
}

int fishClient_MessageReceived(void*, ComMessage* message, uint64_t) {
    ComMessage_Print("fishClient_MessageReceived", message);
    std::printf("\r\n");
    return 0;
}

int fishClient_JSONMessageReceived(void*, ComMessage* message, json_t* body, json_t**, uint64_t) {
    if (message->method.type == ComValue_Type_STRING) {
        // JSON_ENCODE_ANY is needed because json_dumps otherwise refuses a top-level value that is
        // neither object nor array. The text comes from jansson's allocator and must be freed
        // here; a NULL is printed as "null".
        char* text = body ? json_dumps(body, JSON_COMPACT | JSON_ENCODE_ANY) : nullptr;
        std::printf("fishClient_JSONMessageReceived(%s): %s\r\n", message->method.value.text, text ? text : "null");
        std::free(text);
    } else {
        ComMessage_Print("fishClient_JSONMessageReceived", message);
    }
    return 0;
}

namespace {

fishClientFile* FileOfToken(uint32_t token) {
    // Token 0 is refused up front, since each record without a running upload holds 0 and the
    // first of them would match.
    if (!g_FishClient || token == 0) return nullptr;
    for (LinkedListNode* n = g_FishClient->m_Files.first; n; n = n->next) {
        auto* f = static_cast<fishClientFile*>(n->item);
        if (f->m_UploadToken == token) return f;
    }
    return nullptr;
}

// The HTTP client calls back with the token it was given: a record disposed meanwhile is simply
// not found, and a stale completion never touches freed memory.
void UploadDone(void* user, int isError, SimpleHTTPClient*) {
    // The token travels in the pointer's own value, so there is nothing to dereference or free.
    const auto token = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(user));
    fishClientFile* f = FileOfToken(token);
    if (!f) return;
    // Cleared before the result is handled: a second completion with the same token finds no
    // record, and the record can take a new upload.
    f->m_UploadToken = 0;
    fishClientFile_UPLOAD_Callback(f, isError);
}

const char* OrNull(const char* s) { return s ? s : "NULL"; }

// Runs in state "SendAccepted". The parsed URL serves as a check and for the log; the upload
// itself uses the text in m_URL. Ends in "Sending", or in "Failed", which fishClientFile_Work
// turns into a new request after a pause.
void StartUpload(fishClientFile* f) {
    yuarel url{};
    if (yuarel_init(&url, f->m_URL.text) != 0) {
        wrintf("fishClientFile: cannot parse the server's URL");
        f->m_State = fishClientFile_State_Failed;
        return;
    }
    wrintf("----------yuarel-----------");
    wrintf("scheme: %s", OrNull(url.scheme));
    wrintf("username: %s", OrNull(url.username));
    wrintf("password: %s", url.password ? "******" : "NULL");
    wrintf("host: %s", OrNull(url.host));
    wrintf("port: %i", url.port);
    wrintf("path: %s", OrNull(url.path));
    wrintf("query: %s", OrNull(url.query));
    wrintf("fragment: %s", OrNull(url.fragment));
    wrintf("---------------------------");
    yuarel_dispose(&url);

    char hex[33];
    (void)hex_toString(f->m_WriteKey, 16, hex, sizeof hex);
    char upload[SimpleHTTPClient_MaxPath];
    const int n = std::snprintf(upload, sizeof upload, "%s?key=%s", f->m_URL.text, hex);
    // snprintf returns the length the whole text needs, so a value of the buffer's size or more
    // means it was cut. A cut key must not be sent.
    if (n < 0 || static_cast<size_t>(n) >= sizeof upload) {
        f->m_State = fishClientFile_State_Failed;
        return;
    }
    // The upload URL holds the write key: it is shown without it.
    wrintf("fishClientFile_PostCallback: Uploading file \"%s\" to URL: \"%s?key=...\"\r\n", f->m_LocalPath.text,
           f->m_URL.text);
    // After 0xFFFFFFFF the counter wraps to 0, which means "no upload", so it steps on to 1.
    if (++s_NextUploadToken == 0) ++s_NextUploadToken;
    f->m_UploadToken = s_NextUploadToken;
    const int r = SimpleHTTPClient_PUT(upload, f->m_LocalPath.text, fishClient_UploadTimeoutMS, UploadDone,
                                       reinterpret_cast<void*>(static_cast<uintptr_t>(f->m_UploadToken)));
    if (r != 0) {
        wrintf("SimpleHTTPClient_PUT: %i", r);
        // The upload never started, so the token is withdrawn and can no longer match this record.
        f->m_UploadToken = 0;
        f->m_State = fishClientFile_State_Failed;
        return;
    }
    f->m_State = fishClientFile_State_Sending;
}

// Builds the "req" message from the file's current content and sends it. Without an encrypted
// session, or when no message can be made, it returns with the state still "Send", so the next
// pass tries again. A failure after that destroys the message and ends in "Error", which
// fishClientFile_Work does not leave by itself; fishClientFile_Send starts it over.
void SendRequest(fishClientFile* f) {
    wComSession* s = SessionOf(f->m_Owner);
    if (!s || s->m_EncryptionState != wComSession_Encryption_Established) return;
    ComMessage* m = nullptr;
    if (wComSession_CreateMessage(s, nullptr, 8, "req", -1, &m) != 0) return;
    FILE* file = nullptr;
    if (std::FILE* fp = std::fopen(f->m_LocalPath.text, "rb"); fp) {
        file = fp;
    } else {
        wrintf("File_Open(\"%s\") failed! (%i)", f->m_LocalPath.text, -1);
        wComSession_DestroyMessage(s, m);
        f->m_State = fishClientFile_State_Error;
        return;
    }
    const int64_t size = File_GetSize(file);
    uint8_t digest[16] = {};
    // A size that could not be read skips the hashing and shares its error path with the made-up
    // code -5.
    const int h = size < 0 ? -5 : File_Hash(file, nullptr, digest);
    File_Close(file);
    if (h != 0) {
        wrintf("File_Hash: %i", h);
        wComSession_DestroyMessage(s, m);
        f->m_State = fishClientFile_State_Error;
        return;
    }
    if (size > fishClient_MaxFileSize) {
        // The file grew past what the server takes since it was opened.
        wrintf("fishClientFile: \"%s\" is larger than %i bytes", f->m_LocalPath.text, fishClient_MaxFileSize);
        wComSession_DestroyMessage(s, m);
        f->m_State = fishClientFile_State_Error;
        return;
    }
    // The cast cannot overflow: the size is neither negative nor above 10485760 here.
    f->m_Size = static_cast<int>(size);
    // The order of the fields is the wire format and must stay. For a path "/a" the body has 1 + 4
    // + 1 + 16 + 3 = 25 bytes, the last 3 being the path with its NUL.
    if (Buffer_AddUInt8(&m->buffer, 1) != 0 || Buffer_AddUInt32(&m->buffer, static_cast<uint32_t>(size)) != 0 ||
        Buffer_AddUInt8(&m->buffer, 1) != 0 || Buffer_AddBuffer(&m->buffer, digest, 16) != 0 ||
        Buffer_AddString(&m->buffer, f->m_LocalPath.text) != 0) {
        wrintf("wComSession_SendMessage: %i", -3);
        wComSession_DestroyMessage(s, m);
        f->m_State = fishClientFile_State_Error;
        return;
    }
    // The session keeps the bare record pointer for the callback. That is why
    // fishClientFile_Dispose and fishClient_Stop remove the callbacks before a record or the
    // session goes.
    const int r = wComSession_SendMessage(s, m, fishClient_RequestTimeoutMS, fishClient_RequestRetries,
                                          fishClientFile_req_callback, f);
    if (r != 0) {
        wrintf("wComSession_SendMessage: %i", r);
        wComSession_DestroyMessage(s, m);
        f->m_State = fishClientFile_State_Error;
        return;
    }
    f->m_State = fishClientFile_State_SendRequested;
}

}  // namespace

// The result of fishClient_Start is dropped, so 0 tells that the client exists, not that it is
// connected. Files can be opened meanwhile; their requests wait for the session.
int fishClient_Initialize() {
    if (g_FishClient) return 0;
    auto* c = static_cast<fishClient*>(wCalloc(1, sizeof(fishClient)));
    if (!c) return -1;
    ComValue_Clear(&c->m_NetworkID);
    (void)ComValue_Parse(fishClient_NetworkID, &c->m_NetworkID);
    (void)LinkedList_Initialize(&c->m_Files);
    // Published before the task is created and the session opened, because FileOfToken and
    // Client() find the client through this pointer.
    g_FishClient = c;
    c->m_Task = StateMachineWorker_CreateTask(c, fishClient_Work, "fishClient", nullptr);
    (void)fishClient_Start(c);
    return 0;
}

int fishClient_Start(fishClient* c) {
    wrintf("fishClient_Start()");
    if (!c) return -1;
    if (c->m_Network) return 1;
    if (CloudClient_NewNetwork(nullptr, &c->m_NetworkID, &c->m_Network) != 0) c->m_Network = nullptr;
    if (!c->m_Network) return -1;
    // A session that is already there is kept with its hook and callbacks. The instance stays a
    // cleared value; only the session and the server are named.
    if (!c->m_Session) {
        ComValue sid, instance, server;
        ComValue_Clear(&sid);
        ComValue_Clear(&instance);
        ComValue_Clear(&server);
        (void)ComValue_Parse(fishClient_SessionID, &sid);
        (void)ComValue_Parse(fishClient_ServerID, &server);
        if (CloudClientNetwork_OpenSession(c->m_Network, &sid, &instance, &server, &c->m_Session) != 0) {
            c->m_Session = nullptr;
            return -1;
        }
        wComSession* s = c->m_Session->m_Session;
        // Hooked before the encryption starts, so that events raised by it are printed too.
        c->m_Hook = EventHooks_Hook(&s->m_Hooks, c, fishClient_SessionEvent);
        // The call inside the log line does the work: removing the line would leave the session
        // unencrypted, and SendRequest would never send. Its result is only printed, as
        // SendRequest looks at m_EncryptionState itself.
        wrintf("wComSession_Encrypt: %i", wComSession_Encrypt(s));
        s->m_Callbacks.user = c;
        s->m_Callbacks.received = fishClient_MessageReceived;
        s->m_Callbacks.next = nullptr;
        s->m_Callbacks.json = fishClient_JSONMessageReceived;
    }
    return 0;
}

// Takes the connection down from the inside out: hook and callbacks while the session still
// exists, then the session while its network exists, then the network. The client and its records
// stay, and fishClient_Start can connect again.
void fishClient_Stop() {
    fishClient* c = g_FishClient;
    if (!c) return;
    if (c->m_Session) {
        wComSession* s = c->m_Session->m_Session;
        if (s) {
            if (c->m_Hook) (void)EventHooks_Unhook(&s->m_Hooks, c->m_Hook);
            // Requests still waiting must not call back into records about to go.
            for (LinkedListNode* n = c->m_Files.first; n; n = n->next) wComSession_RemoveCallbacks(s, n->item);
        }
        c->m_Hook = nullptr;
        if (c->m_Network) CloudClientNetwork_CloseSession(c->m_Network, c->m_Session);
        c->m_Session = nullptr;
    }
    if (c->m_Network) CloudClient_RemoveNetwork(nullptr, &c->m_Network);
    c->m_Network = nullptr;
}

// The order matters. The task goes first so that no pass runs on a client being taken apart, then
// the connection, then the records, and the client's memory last.
void fishClient_Dispose() {
    fishClient* c = g_FishClient;
    if (!c) return;
    if (c->m_Task) (void)StateMachineWorker_DeleteTask(c->m_Task);
    c->m_Task = nullptr;
    fishClient_Stop();
    // Ends because disposing a record also takes it off this list, which lowers the count.
    while (c->m_Files.count > 0) {
        auto* f = static_cast<fishClientFile*>(LinkedList_GetFirst(&c->m_Files));
        fishClientFile_DisposePtr(&f);
    }
    (void)LinkedList_Dispose(&c->m_Files);
    g_FishClient = nullptr;
    wFree(c);
}

// Handles opened on the same path share one record. A NULL path matches no record, so each such
// call makes a new one.
int fishClient_OpenFile(const char* path, fishFile* handle) {
    fishClient* c = Client();
    if (!c || !handle) return -1;
    fishClientFile* f = nullptr;
    if (fishClient_GetFile(path, &f) != 0) {
        const int r = fishClientFile_InitializePtr(c, path, &f);
        if (r != 0) {
            wrintf("fishClientFile_InitializePtr: %i", r);
            return -1;
        }
    }
    (void)fishClientFile_Attach(f, handle);
    return 0;
}

// Only detaches the handle. The record stays listed until fishClientFile_Work finds it idle, so
// reopening the path before that reuses it with its URL and keys.
void fishClient_CloseFile(fishFile* handle) {
    if (handle && handle->file) fishClientFile_Detach(handle->file, handle);
}

// Paths are compared byte by byte, without resolving them: "/a/b" and "/a//b" are two records.
int fishClient_GetFile(const char* path, fishClientFile** out) {
    fishClient* c = Client();
    if (!c) return -1;
    for (LinkedListNode* n = c->m_Files.first; n; n = n->next) {
        auto* f = static_cast<fishClientFile*>(n->item);
        if (path && !f->m_NoPath && f->m_LocalPath.text && std::strcmp(f->m_LocalPath.text, path) == 0) {
            if (out) *out = f;
            return 0;
        }
    }
    return 1;
}

int fishClient_QueueFile(fishClientFile* file, fishClient* client, const char*) {
    if (LinkedList_IndexOf(&client->m_Files, file) >= 0) return 0;
    // fishClient_Work copies the list into an array of the same fishClient_MaxFiles entries, so
    // this limit also ensures that no record is left out of a pass.
    if (client->m_Files.count >= fishClient_MaxFiles) return -2;
    return LinkedList_AddLast(&client->m_Files, file) == 0 ? 0 : -1;
}

// Takes the record off the list without freeing it. A record that never got an owner was never
// listed, or is not yet fully made, and is left alone.
void fishClient_DequeueFile(fishClientFile* file) {
    if (file && file->m_Owner) (void)LinkedList_Remove(&file->m_Owner->m_Files, file);
}

void fishClient_Work(StateMachineWorker* task, uint64_t now) {
    auto* c = static_cast<fishClient*>(task->context);
    if (!c) return;
    // A record may be disposed inside the walk: walk a copy and skip what left the list.
    fishClientFile* snapshot[fishClient_MaxFiles];
    uint32_t n = 0;
    for (LinkedListNode* node = c->m_Files.first; node && n < fishClient_MaxFiles; node = node->next)
        snapshot[n++] = static_cast<fishClientFile*>(node->item);
    for (uint32_t i = 0; i < n; ++i) {
        fishClientFile* f = snapshot[i];
        // Only the pointer's value is compared, so this is valid even when the record behind it
        // has been freed.
        if (LinkedList_IndexOf(&c->m_Files, f) < 0) continue;
        fishClientFile_Work(f, now);
        // Disposed here and not in fishClientFile_Work, which would otherwise free the record it
        // is still working on.
        if (f->m_State == fishClientFile_State_Timeout) fishClientFile_DisposePtr(&f);
    }
}

int fishClientFile_InitializePtr(fishClient* client, const char* path, fishClientFile** out) {
    auto* f = static_cast<fishClientFile*>(wCalloc(1, sizeof(fishClientFile)));
    if (!f) return -1;
    const int r = fishClientFile_Initialize(f, client, path);
    if (r != 0) {
        wrintf("fishClientFile_Initialize: %i\r\n", r);
        // Copes with a half-made record: the memory is zeroed, so strings without text are
        // skipped, and without an owner neither the session nor the list is touched.
        fishClientFile_Dispose(f);
        wFree(f);
        return -2;
    }
    *out = f;
    return 0;
}

int fishClientFile_Initialize(fishClientFile* f, fishClient* client, const char* path) {
    std::memset(f, 0, sizeof *f);
    (void)LinkedList_Initialize(&f->m_Handles);
    // Takes the place in the list before anything else is made. The owner is set only after that,
    // so when the list is full the clean-up sees no owner. Later failures must give the place
    // back.
    if (fishClient_QueueFile(f, client, path) != 0) return -1;
    f->m_Owner = client;
    if (wString_Initialize(&f->m_LocalPath, 0) != 0 || wString_Initialize(&f->m_URL, 0) != 0) {
        fishClient_DequeueFile(f);
        return -1;
    }
    if (path) (void)wString_Set(&f->m_LocalPath, path);
    else f->m_NoPath = 1;
    f->m_Size = 0;
    if (path) {
        // A file that cannot be opened is no error: the size stays 0 and the record may wait for
        // the file to appear. Exactly 10485760 bytes are accepted, one more gives -2.
        if (std::FILE* fp = std::fopen(path, "rb"); fp) {
            const int64_t size = File_GetSize(fp);
            File_Close(fp);
            if (size > fishClient_MaxFileSize) {
                fishClient_DequeueFile(f);
                return -2;
            }
            f->m_Size = size > 0 ? static_cast<int>(size) : 0;
        }
    }
    f->m_State = PathExists(f) ? fishClientFile_State_Init : fishClientFile_State_NoLocalFile;
    // The call inside the log line starts the transfer and must stay. It turns "Init" into "Send"
    // at once; "NoLocalFile" answers -2 and stays until a pass finds the file.
    wrintf("fishClientFile_Send: %i", fishClientFile_Send(f));
    wrintf("fishClientFile_Initialize(%p): \"%s\" > %s", static_cast<void*>(f), path ? path : "",
           StateName(f->m_State));
    return 0;
}

int fishClientFile_Attach(fishClientFile* f, fishFile* handle) {
    // Attaching the same handle twice lists it once, so one detach is enough to release it.
    if (LinkedList_IndexOf(&f->m_Handles, handle) < 0 && LinkedList_AddLast(&f->m_Handles, handle) != 0) return -1;
    handle->file = f;
    // Unsets the idle deadline, and the next pass computes a new one.
    f->m_IdleDeadline = 0;
    return 0;
}

void fishClientFile_Detach(fishClientFile* f, fishFile* handle) {
    (void)LinkedList_Remove(&f->m_Handles, handle);
    handle->file = nullptr;
}

// Only marks the record; the request goes out in a later pass. Finished and failed states, "Done"
// and "Error" included, start over, so a changed file can be offered again. A retry pause already
// running still has to pass first.
int fishClientFile_Send(fishClientFile* f) {
    switch (f->m_State) {
        case fishClientFile_State_Send:
        case fishClientFile_State_SendRequested:
        case fishClientFile_State_Sending: return 1;
        case fishClientFile_State_NoLocalFile: return -2;
        default: f->m_State = fishClientFile_State_Send; return 0;
    }
}

const char* fishClientFile_GetURL(fishClientFile* f, int which) {
    char hex[33];
    (void)hex_toString(which == 1 ? f->m_WriteKey : f->m_ReadKey, 16, hex, sizeof hex);
    // Before an answer has come the URL part is empty and the text begins with "?key=", so the
    // caller should wait for the transfer to get that far.
    std::snprintf(g_StringBuffer, STRING_BUFFER_SIZE, "%s?key=%s", f->m_URL.text ? f->m_URL.text : "", hex);
    return g_StringBuffer;
}

// One step per call. States that wait for a callback, such as "SendRequested" and "Sending", and
// the resting states "Done" and "Error" fall to the default and change only from outside or by the
// idle check below.
void fishClientFile_Work(fishClientFile* f, uint64_t now) {
    // 0 means unset, as in a new record or after an attach: this pass then sets the deadline 10
    // seconds ahead.
    if (f->m_IdleDeadline == 0) f->m_IdleDeadline = now + fishClient_IdleMS;
    if (f->m_RetryTime != 0) {
        // Returns before the idle check too, so a record is not timed out during its retry pause.
        if (now < f->m_RetryTime) return;
        f->m_RetryTime = 0;
    }
    switch (f->m_State) {
        case fishClientFile_State_NoLocalFile:
            // Looked up again on each pass, so a file created after the record was opened is sent
            // without a further call.
            if (PathExists(f)) f->m_State = fishClientFile_State_Send;
            break;
        case fishClientFile_State_Restart: f->m_State = fishClientFile_State_Send; break;
        case fishClientFile_State_Send: SendRequest(f); break;
        case fishClientFile_State_SendTimeout:
            wrintf("fishClient failed to send file! Timeout occured when requesting to send file!");
            f->m_State = fishClientFile_State_Send;
            break;
        case fishClientFile_State_SendAccepted: StartUpload(f); break;
        case fishClientFile_State_SendRejected: f->m_State = fishClientFile_State_Error; break;
        case fishClientFile_State_SendNotNeeded:
        case fishClientFile_State_Sent: f->m_State = fishClientFile_State_Done; break;
        case fishClientFile_State_Failed:
            // Failed at 20000 ms, the record rests until 25000. The first pass from then on turns
            // "Restart" into "Send", and the pass after that sends a new request.
            f->m_RetryTime = now + fishClient_RestartMS;
            f->m_State = fishClientFile_State_Restart;
            break;
        default: break;
    }
    if (f->m_Handles.count == 0 && now >= f->m_IdleDeadline) {
        // The session or the HTTP client is still busy for this record, so it is kept for another
        // 10 seconds rather than dropped in the middle of a transfer.
        if (f->m_State == fishClientFile_State_SendRequested || f->m_State == fishClientFile_State_Sending) {
            f->m_IdleDeadline = now + fishClient_IdleMS;
            wrintf("Pushed fishFile timeout 10 seconds forward!");
        } else {
            f->m_State = fishClientFile_State_Timeout;
        }
    }
}

// The handles belong to their callers, so they are only emptied, not freed; fishClient_CloseFile
// then ignores them. The session's callbacks go while the record is still whole. A running upload
// is not stopped, but with the record off the list its token finds nothing. Leaves the record's
// own memory to the caller.
void fishClientFile_Dispose(fishClientFile* f) {
    if (!f) return;
    wrintf("fishClientFile_Dispose(%p)", static_cast<void*>(f));
    while (f->m_Handles.count > 0) {
        auto* h = static_cast<fishFile*>(LinkedList_RemoveFirst(&f->m_Handles));
        if (h) h->file = nullptr;
    }
    (void)LinkedList_Dispose(&f->m_Handles);
    if (f->m_Owner) {
        if (wComSession* s = SessionOf(f->m_Owner)) wComSession_RemoveCallbacks(s, f);
        fishClient_DequeueFile(f);
    }
    if (f->m_LocalPath.text) wString_Dispose(&f->m_LocalPath);
    if (f->m_URL.text) wString_Dispose(&f->m_URL);
    std::memset(f, 0, sizeof *f);
}

void fishClientFile_DisposePtr(fishClientFile** file) {
    if (!file || !*file) return;
    fishClientFile_Dispose(*file);
    wFree(*file);
    *file = nullptr;
}

// Reads the server's answer into the record. A time-out leads to a new request on a later pass and
// an unusable answer to one after the pause, while a cancelled request stays in "Error". Other
// events leave the state as it is.
int fishClientFile_req_callback(void* user, int event, ComMessage*, ComMessage* answer, uint64_t) {
    auto* f = static_cast<fishClientFile*>(user);
    if (event == wComTransport_Event_Timeout) {
        f->m_State = fishClientFile_State_SendTimeout;
        return 0;
    }
    if (event == wComTransport_Event_Cancelled) {
        f->m_State = fishClientFile_State_Error;
        return 0;
    }
    if (event != wComTransport_Event_Answer || !answer) return 0;
    Buffer* b = &answer->buffer;
    uint8_t version = 0;
    int8_t code = 0;
    if (Buffer_ReadUInt8(b, &version) != 0 || version != 1 || Buffer_ReadInt8(b, &code) != 0) {
        f->m_State = fishClientFile_State_Failed;
        return 0;
    }
    if (code != 0 && code != 1) {
        wrintf("Failed to request a fishTransfer! Server returned errorcode: %i", code);
        f->m_State = fishClientFile_State_Failed;
        return 0;
    }
    // Wiped before reading, so that an answer breaking off early cannot leave keys of an earlier
    // transfer beside a new URL.
    std::memset(f->m_WriteKey, 0, 16);
    std::memset(f->m_ReadKey, 0, 16);
    const char* url = nullptr;
    // The reads follow the order on the wire: URL, read key, write key. With a URL of 30
    // characters, code 0 takes 1 + 1 + 31 + 16 + 16 = 65 bytes and code 1 only 49. The URL is
    // checked before it is stored.
    if (Buffer_ReadString(b, &url) != 0 || !url || !UsableURL(url)) {
        wrintf("Failed to read url from fishServer response!");
        f->m_State = fishClientFile_State_Failed;
        return 0;
    }
    wrintf("URL: \"%s\"", url);
    (void)wString_Set(&f->m_URL, url);
    if (Buffer_ReadBuffer(b, f->m_ReadKey, 16) != 16) {
        wrintf("Failed to read readKey from fishServer response!");
        f->m_State = fishClientFile_State_Failed;
        return 0;
    }
    // Must return before the write key is read, since this answer carries none and the read would
    // fail.
    if (code == 1) {
        wrintf("fishTransfer not neccessary!");
        f->m_State = fishClientFile_State_SendNotNeeded;
        return 0;
    }
    if (Buffer_ReadBuffer(b, f->m_WriteKey, 16) != 16) {
        wrintf("Failed to read writeKey from fishServer response!");
        f->m_State = fishClientFile_State_Failed;
        return 0;
    }
    // The upload is left to the next pass, so no file or HTTP work is done inside the session's
    // callback.
    f->m_State = fishClientFile_State_SendAccepted;
    return 0;
}

// m_Progress knows no steps in between: it jumps to 100 on success. A failure leads to a whole new
// request, not just a new upload, so the server can name another URL and key.
void fishClientFile_UPLOAD_Callback(fishClientFile* f, int isError) {
    if (isError == 0) {
        f->m_Progress = 100.0f;
        f->m_State = fishClientFile_State_Sent;
    } else if (isError == 1) {
        f->m_State = fishClientFile_State_Failed;
    }
}
