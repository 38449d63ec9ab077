#pragma once
// fishClient: publishes local files of the controller through the file-transfer server
// ("fishServer"), a remote rOzo device reached through the central server on a cloud network of
// its own. A module that wants a file published opens it by path with a handle of its own; the
// client asks the server over an encrypted session whether it wants the file ("req"), and when
// it does, uploads it with an HTTP PUT to the URL the server named, keyed with the write key.
// Readers are given the URL keyed with the read key (fishClientFile_GetURL).
//
//   "req"    type 8   u8 1, u32 size (big-endian), u8 1, MD5 of the content (16 bytes), the local
//                     path with its NUL; 4000 ms time-out, 4 retries
//   answer   type 9   u8 version 1, i8 code; code 0 or 1: the URL with its NUL and the read key
//                     (16 bytes); code 0 also the write key (16 bytes). 0 upload wanted, 1 the
//                     server has the content already, anything else refused.
//
// A record lives from fishClient_OpenFile until it is idle: after its last handle was detached it
// times out 10 s later (pushed on while a request or an upload runs) and is disposed.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/types/ComValue.h"
#include "core/util/LinkedList.h"
#include "core/util/wString.h"

struct json_t;
struct EventHooks;
struct CloudClientNetwork;
struct CloudClientSession;
struct ComMessage;
struct EventHook;
struct StateMachineWorker;

inline constexpr char fishClient_NetworkID[] = "UUID(506e99e1-aea1-4ad0-bc63-3a938a01d1ea)";
inline constexpr char fishClient_ServerID[] = "UUID(53455256-0000-0000-0000-464953480a01)";
inline constexpr char fishClient_SessionID[] = "STRING(Global)";
inline constexpr uint32_t fishClient_MaxFiles = 11;
inline constexpr int fishClient_MaxFileSize = 0xA00000;
inline constexpr uint64_t fishClient_IdleMS = 10000;
inline constexpr uint64_t fishClient_RestartMS = 5000;
inline constexpr uint64_t fishClient_RequestTimeoutMS = 4000;
inline constexpr int fishClient_RequestRetries = 4;
inline constexpr uint64_t fishClient_UploadTimeoutMS = 10000;
// The longest server URL taken: the upload's request line must hold it with its key.
inline constexpr size_t fishClient_MaxURL = 960;

enum fishClientFile_State : int {
    fishClientFile_State_Init = 0,
    fishClientFile_State_NoLocalFile = 1,
    fishClientFile_State_Send = 2,
    fishClientFile_State_SendTimeout = 3,
    fishClientFile_State_SendRequested = 4,
    fishClientFile_State_SendAccepted = 5,
    fishClientFile_State_SendRejected = 6,
    fishClientFile_State_SendNotNeeded = 7,
    fishClientFile_State_Sending = 8,
    fishClientFile_State_Sent = 9,
    fishClientFile_State_Timeout = 10,
    fishClientFile_State_Failed = 11,
    fishClientFile_State_Restart = 12,
    fishClientFile_State_Error = 13,
    fishClientFile_State_Done = 14,
};
extern const char* const fishClientFile_State_PRI[15];

struct fishClient {
    ComValue m_NetworkID;
    CloudClientNetwork* m_Network;  // owned by the central-server client's list
    CloudClientSession* m_Session;  // owned by the network's list
    EventHook* m_Hook;              // in the session's events
    LinkedList m_Files;             // fishClientFile*, owned
    StateMachineWorker* m_Task;     // "fishClient"
};
static_assert(std::is_trivially_copyable_v<fishClient>);

struct fishClientFile {
    fishClient* m_Owner;
    wString m_LocalPath;
    wString m_URL;            // empty until the server answers
    uint8_t m_NoPath;         // made without a local path
    int m_Size;               // bytes, at most fishClient_MaxFileSize
    int m_State;              // fishClientFile_State
    uint64_t m_IdleDeadline;  // monotonic ms; 0 = not set
    uint64_t m_RetryTime;     // monotonic ms; 0 = none
    uint8_t m_WriteKey[16];
    uint8_t m_ReadKey[16];
    float m_Progress;         // 100.0 after a successful upload
    LinkedList m_Handles;     // fishFile handles (caller-owned)
    uint32_t m_UploadToken;   // names the running upload to its completion; 0 = none
};
static_assert(std::is_trivially_copyable_v<fishClientFile>);

// A caller-owned handle: its first word holds the record while attached (NULL otherwise).
struct fishFile {
    fishClientFile* file;
};

extern fishClient* g_FishClient;

// 0 (also when the client exists); -1 no memory.
int fishClient_Initialize();
// Prints "fishClient_Start()". 1 the network exists already; 0 network and session made; -1
// without a network or when the session could not be opened.
int fishClient_Start(fishClient* client);
void fishClient_Stop();
// Deletes the task, stops, disposes every record and frees the client. Safe without a client.
void fishClient_Dispose();
// 0 the handle is attached to the path's record; -1 (the client or the record could not be made).
int fishClient_OpenFile(const char* path, fishFile* handle);
void fishClient_CloseFile(fishFile* handle);
// 0 and the record of exactly that path; 1 none; -1 no client.
int fishClient_GetFile(const char* path, fishClientFile** out);
// 0 listed (already or now); -2 the list is full; -1 the list could not grow.
int fishClient_QueueFile(fishClientFile* file, fishClient* client, const char* path);
void fishClient_DequeueFile(fishClientFile* file);
void fishClient_Work(StateMachineWorker* task, uint64_t now);

// 0; -1 no memory; -2 initialisation failed (printed, the record is freed).
[[nodiscard]] int fishClientFile_InitializePtr(fishClient* client, const char* path, fishClientFile** out);
// 0; -1 the list is full; -2 the file is larger than 10 MiB.
int fishClientFile_Initialize(fishClientFile* file, fishClient* client, const char* path);
int fishClientFile_Attach(fishClientFile* file, fishFile* handle);
void fishClientFile_Detach(fishClientFile* file, fishFile* handle);
// 1 under way ("Send", "SendRequested", "Sending"); -2 no local file; 0 the state became "Send".
int fishClientFile_Send(fishClientFile* file);
// "<url>?key=<32 hex digits>" with the write key (which == 1) or the read key, in the shared
// scratch text g_StringBuffer: copy it before the next user of that text.
const char* fishClientFile_GetURL(fishClientFile* file, int which);
void fishClientFile_Work(fishClientFile* file, uint64_t now);
void fishClientFile_Dispose(fishClientFile* file);
void fishClientFile_DisposePtr(fishClientFile** file);

// The session's event hook: prints "fishClient_SessionEvent: <event name>". 0.
int fishClient_SessionEvent(EventHooks* hooks, int32_t event, EventHook* hook, void* data);
// The session's raw and JSON handlers: they print what came and answer 0, so nothing is sent back.
int fishClient_MessageReceived(void* client, ComMessage* message, uint64_t now);
int fishClient_JSONMessageReceived(void* client, ComMessage* message, json_t* body, json_t** data, uint64_t now);

int fishClientFile_req_callback(void* file, int event, ComMessage* message, ComMessage* answer, uint64_t now);
// (upload token, is error, client): 0 sent, 1 failed, anything else ignored.
void fishClientFile_UPLOAD_Callback(fishClientFile* file, int isError);
