#pragma once
// DovivoVEDevice: the rOzo endpoint through which a remote client reads a time-series store as
// a stream of samples. The device keeps the list of stores that may be streamed (the point
// logging adds and removes its stores); a client connects to one by its uuid, gets the store's
// header and a stream session of its own (DovivoVEStream), sets a time frame and receives the
// frame's samples while it keeps the stream alive with heartbeats.
//
// Session: type "9cab084b-8c22-4d0a-bbe3-2ca434316aa1", values STRING(CDB) and UI8(1). Bodies
// begin with a u8 version; answers go on the same session (time-out 1000 ms, one try):
//   "Discover"  (binary)  answer u8 1
//   "Connect"   (binary)  u8 1, 16 bytes store uuid. Answer u8 1, i8 status: 0 with the stream
//                         id (ComValue UUID), u32 the store file's size (low 32 bits) and the
//                         52 header bytes; -1 the stream could not be made; -2 refused (the
//                         "rights" text does not grant the requester R). An unknown store, a
//                         version other than 1 or a short body get no answer.
//   JSON "Discover"       {"version": 1}
// Anything else is printed and not answered.
//
// Start-up does not create the device: g_DovivoVEDevice stays an all-zero record whose store
// list alone is used, by DovivoVEDevice_Add and DovivoVEDevice_Remove.
#include <cstdint>
#include <type_traits>

#include "core/util/LinkedList.h"

struct ComMessage;
struct DovivoVE;
struct DovivoVEStream;
struct StateMachineWorker;
struct json_t;
struct wComDevice;
struct wComSession;
struct ComValue;

inline constexpr char DovivoVEDevice_SessionType[] = "9cab084b-8c22-4d0a-bbe3-2ca434316aa1";
inline constexpr uint64_t DovivoVEDevice_AnswerTimeoutMS = 1000;
// Streams open at once; a "Connect" beyond them is answered -1. Each costs a session and its
// record, and any sender can ask for one.
inline constexpr uint32_t DovivoVEDevice_MaxStreams = 16;

enum DovivoVEDevice_ConnectStatus : int8_t {
    DovivoVEDevice_Connect_OK = 0,
    DovivoVEDevice_Connect_Failed = -1,
    DovivoVEDevice_Connect_Refused = -2,
};

struct DovivoVEDevice {
    wComSession* m_Session;      // on the rOzo device given at initialisation; NULL in the zero record
    LinkedList m_Stores;         // DovivoVE*, not owned
    LinkedList m_Streams;        // DovivoVEStream*, owned
    StateMachineWorker* m_Task;  // "DovivoVEDevice"
};
static_assert(std::is_trivially_copyable_v<DovivoVEDevice>);

extern DovivoVEDevice g_DovivoVEDevice;

// DovivoVEDevice_Initialize(&g_DovivoVEDevice, "cdb", the cloud network's rOzo device). 0; 1 it
// exists already; -1 after printing "DovivoVEDevice_Initialize: %i".
int DovivoVEDevice_InitializeGlobal();
// 0; -1 no memory; -2 DovivoVEDevice_Initialize failed.
[[nodiscard]] int DovivoVEDevice_InitializePtr(const char* folder, wComDevice* device, DovivoVEDevice** out);
// Opens the session on the rOzo device, then the task. The store list is kept as it is (stores
// may have been listed before the device was made), so the record comes zeroed, as the global
// one does, or from DovivoVEDevice_Dispose. The folder is not used. 0; -1 the session was not
// created; -2 the task was not created.
int DovivoVEDevice_Initialize(DovivoVEDevice* device, const char* folder, wComDevice* rozo);
// 1 listed already; else appended: 0 (-1 no memory).
int DovivoVEDevice_Add(DovivoVEDevice* device, DovivoVE* store);
// Unlists the store and ends the streams that read it (the store is about to be closed).
// 0 removed; 1 not listed.
int DovivoVEDevice_Remove(DovivoVEDevice* device, DovivoVE* store);
// 0 with the first listed store of the 16 uuid bytes; 1 none.
int DovivoVEDevice_Get(DovivoVEDevice* device, const uint8_t* uuidBytes, DovivoVE** out);
// A stream for the client at `remote` on the store, listed ("DovivoVEDevice_CreateStream: %s",
// the stream id). 0; -1 it could not be made ("DovivoVEStream_InitializePtr: %i"); -2 the
// device has DovivoVEDevice_MaxStreams streams open.
int DovivoVEDevice_CreateStream(DovivoVEDevice* device, DovivoVE* store, const ComValue* remote, DovivoVEStream** out);
// 0 with the stream of that id text; 1 none.
int DovivoVEDevice_GetStream(DovivoVEDevice* device, const char* streamID, DovivoVEStream** out);
// "DovivoVEDevice_DestroyStream: %s": unlists and releases the stream (its session goes).
void DovivoVEDevice_DestroyStream(DovivoVEDevice* device, DovivoVEStream* stream);
// The task: every stream's work; a stream that answers 1 is destroyed.
void DovivoVEDevice_Work(StateMachineWorker* task, uint64_t now);
// The session's handlers (user data: the device).
int DovivoVEDevice_MessageReceived(void* device, ComMessage* message, uint64_t now);
int DovivoVEDevice_JSONMessageReceived(void* device, ComMessage* message, json_t* body, json_t** data, uint64_t now);
// Ends the streams, the session and the task and releases the lists. Safe twice.
void DovivoVEDevice_Dispose(DovivoVEDevice* device);
void DovivoVEDevice_DisposePtr(DovivoVEDevice** device);
void DovivoVEDevice_DisposeGlobal();
