#pragma once
// Shelly2Server: connects Shelly Wi-Fi devices to the virtual device model. Each configured device
// is a Shelly2Device (a JSON record in its own file, a VirtualDevice with named points and the
// plug-in of its model that drives the points). The server also listens for the requests the
// devices send ("GET /shelly/...") and registers the two device models with the virtual model, so
// that remote users create and delete devices through it.
//
// One server, g_Shelly2Server, from the controller App's start (after the virtual model) to its
// stop; its work runs in the normal task "Shelly2Server".
//
// Files in the folder "Shelly": "config.json" ({"version": 1} when missing) and, in "devices",
// one "<uuid text>.json" per device holding its record (one TAB per level). A file there whose
// name does not begin with a uuid is a template: it is saved again under a new uuid and removed.
//
// The listening port is the setting "shelly_port" (8181), the address it binds to
// "shelly_address" (every interface); an empty port leaves the receiver off.
#include <jansson.h>

#include <cstdint>
#include <type_traits>

#include "core/types/ComValue.h"
#include "core/util/LinkedList.h"
#include "core/util/LogLimit.h"

struct ComMessage;
struct Shelly2Connection;
struct Shelly2Device;
struct Socket;
struct StateMachineWorker;
struct TCPServer;
struct VirtualDevice;
struct VirtualModel;

inline constexpr char Shelly2Server_Folder[] = "Shelly";
inline constexpr char Shelly2Server_TaskName[] = "Shelly2Server";
inline constexpr uint16_t Shelly2Server_DefaultPort = 8181;
inline constexpr int Shelly2Server_MaxConnections = 5;

struct Shelly2Server {
    char* folder;            // "Shelly" (owned)
    json_t* config;          // "<folder>/config.json" (owned)
    uint16_t port;           // 0: no receiver
    int maxConnections;      // 5
    TCPServer* tcpServer;    // owned; null while it does not listen
    LinkedList connections;  // Shelly2Connection* (owned)
    char* devicesFolder;     // "<folder>/devices" (owned)
    LinkedList devices;      // Shelly2Device* (owned)
    StateMachineWorker* task;
    LogLimit giveWayLog;     // a connection that gave its slot away, at most once a second
    // The listen on the port: retried while it fails (tcpServer is null meanwhile).
    int listenError;           // the last failing result printed, 0 none
    uint32_t listenFailures;   // in a row
    uint64_t listenRetryAt;    // monotonic ms
};
static_assert(std::is_trivially_copyable_v<Shelly2Server>);

extern Shelly2Server* g_Shelly2Server;

// 1 exists already; else Shelly2Server_InitializePtr("Shelly", &g_Shelly2Server)'s result.
int Shelly2Server_InitializeGlobal();
void Shelly2Server_DisposeGlobal();
// 0; -1 allocation; -2 initialisation failed.
[[nodiscard]] int Shelly2Server_InitializePtr(const char* folder, Shelly2Server** out);
// 0; -1 folder text not copied; -2 devices folder text not allocated; -3 folder not created;
// -4 devices folder not created; -5 configuration not read; -6 TCP server not created;
// -7 bad bind address. Then loads the stored devices, registers the models and creates the task;
// a listen that fails is tried again by the work.
int Shelly2Server_Initialize(Shelly2Server* server, const char* folder);
// Releases everything; safe to call twice.
void Shelly2Server_Dispose(Shelly2Server* server);
void Shelly2Server_DisposePtr(Shelly2Server** server);

// The configuration "<folder>/config.json", as the virtual model keeps its own.
int Shelly2Server_ReadConfig(Shelly2Server* server, json_t** out);
int Shelly2Server_WriteConfig(Shelly2Server* server, json_t* config);
int Shelly2Server_UpdateConfig(Shelly2Server* server, json_t* update);

// Reads the devices folder (templates are renamed under a new uuid first).
void Shelly2Server_LoadDevices(Shelly2Server* server);

// The TCP server's accept callback: 0 taken; -1 all connections in use; -2 no connection record.
int Shelly2Server_TCPRequest(Socket* socket, void* server);
int Shelly2Server_AddConnection(Shelly2Server* server, Shelly2Connection* connection);
int Shelly2Server_RemoveConnection(Shelly2Server* server, Shelly2Connection* connection);

// Creates a device from the record (a reference of its own is taken) and lists it. 0; -1.
int Shelly2Server_AddDevice(Shelly2Server* server, json_t* record, Shelly2Device** out);
// 0 with the first device that Shelly2Device_MatchComValue accepts; -1 none.
int Shelly2Server_GetDevice(Shelly2Server* server, const ComValue* id, Shelly2Device** out);
int Shelly2Server_RemoveDevice(Shelly2Server* server, Shelly2Device* device);
// Unlists and disposes; clears the caller's pointer. 0; -1 not listed.
int Shelly2Server_DestroyDevice(Shelly2Server* server, Shelly2Device** device);

// The models' handlers. create: 0; -1 not added; -2 not written. destroy: 0; -2 the id is no
// value; -3 no such device; -4 its file was not removed; -5 destroying failed.
int Shelly2Server_CreateHandle(VirtualModel* model, void* server, json_t* data, VirtualDevice** out);
int Shelly2Server_DestroyHandle(void* server, const char* id);

// A device's request as a message: prints it, looks the device up; 0.
int Shelly2Server_HandleIncomming(Shelly2Server* server, ComMessage* message, uint64_t now);

void Shelly2Server_Work(Shelly2Server* server, uint64_t now);
void Shelly2Server_WorkTask(StateMachineWorker* task, uint64_t now);

// The record as text for the console, with every key that holds a credential ("password",
// "pass", "auth") shown as "***". Allocated with WAllocator_Alloc; null on failure.
char* Shelly2Server_RecordText(const json_t* record);
