#pragma once
// NTPClient: asks an SNTP time server (RFC 4330, NTP version 3 client mode) for the current time,
// one request at a time, and hands the answer to a callback as Unix time in milliseconds. It sets
// no clock itself. The server's host name and port are the settings "ntp_server" and "ntp_port",
// read when a request starts.
//
// A request is 48 bytes: 0x1B (leap indicator 0, version 3, mode 3) and a random transmit time,
// which a true server echoes back as the originate time. An answer is taken only from the
// server's address and port, with mode 4, a leap indicator other than 3 (unsynchronised), a
// non-zero stratum (0 is a refusal), a non-zero transmit time and our originate time echoed;
// anything else is ignored. A request that gets no such answer within 5 s ends with status 1.
#include <cstdint>
#include <type_traits>

#include "core/StateMachineWorker.h"
#include "network/stream/UDPClient.h"

inline constexpr int NTPClient_State_Idle = 0;
inline constexpr int NTPClient_State_Connect = 1;
inline constexpr int NTPClient_State_Send = 2;
inline constexpr int NTPClient_State_Receive = 3;
inline constexpr int NTPClient_State_Done = 4;
inline constexpr int NTPClient_State_Dispose = 5;

// Callback status.
inline constexpr int NTPClient_Status_Answer = 0;
inline constexpr int NTPClient_Status_Unreachable = 1;  // no time

inline constexpr uint32_t NTPClient_PacketSize = 48;
inline constexpr int NTPClient_DefaultPort = 123;
inline constexpr uint64_t NTPClient_TimeoutMS = 5000;  // from the request's sending
inline constexpr uint32_t NTPClient_UnixOffset = 2208988800u;  // seconds from 1900 to 1970

// Why an answer was ignored (NTPClient_ParseAnswer).
inline constexpr int NTPClient_Answer_Taken = 0;
inline constexpr int NTPClient_Answer_Short = -1;       // fewer than 48 bytes
inline constexpr int NTPClient_Answer_Mode = -2;        // not mode 4 (server)
inline constexpr int NTPClient_Answer_Unsynced = -3;    // leap indicator 3
inline constexpr int NTPClient_Answer_Stratum = -4;     // stratum 0 (kiss-o'-death)
inline constexpr int NTPClient_Answer_NoTime = -5;      // transmit time 0
inline constexpr int NTPClient_Answer_Originate = -6;   // not an answer to our request

struct NTPClient;
// (client, monotonic now ms, status, user data, Unix time ms; 0 with status 1).
typedef void (*NTPClient_Callback)(NTPClient* client, uint64_t now, int status, void* user, uint64_t unixMS);

struct NTPClient {
    UDPClient* udp;  // present while a request runs
    int state;
    StateMachineWorker* task;  // "NTPClient", present while a request runs
    uint8_t packet[NTPClient_PacketSize];  // the request, then the answer
    void* user;
    NTPClient_Callback callback;
    uint8_t originate[8];  // the request's random transmit time, which the answer must echo
    uint64_t deadline;     // monotonic ms by which the answer must be there
    uint8_t inCallback;  // the callback is running: disposal waits for its end
};
static_assert(std::is_trivially_copyable_v<NTPClient>);

extern NTPClient* g_NTPClient;

// 0; 1 when it exists already; -1 on failure.
int NTPClient_InitializeGlobal();
// Clears the UDP client, the packet, the task and the state. 0.
int NTPClient_Initialize(NTPClient* client);
// 0; -1 no memory; -2 NTPClient_Initialize failed (printed).
[[nodiscard]] int NTPClient_InitializePtr(NTPClient** out);
// Starts one request (client NULL: the global one). 0 started; 1 a request is running (nothing
// changed); -1 no client or no UDP client; -3 no task.
int NTPClient_Get(NTPClient* client, void* user, NTPClient_Callback callback);
// The request packet: 0x1B and the 8 random bytes of the transmit time; the rest zero.
void NTPClient_FillRequest(uint8_t packet[NTPClient_PacketSize], const uint8_t transmit[8]);
// One received datagram of n bytes against the request's transmit time: NTPClient_Answer_Taken
// with *unixMS set, or why it is ignored. The fraction of the second is dropped; the seconds
// are converted modulo 2^32, so that the next NTP era (from 2036) still gives the right time.
int NTPClient_ParseAnswer(const uint8_t* data, uint32_t n, const uint8_t transmit[8], uint64_t* unixMS);
// The task's step by state.
void NTPClient_Work(NTPClient* client, uint64_t now);
void NTPClient_WorkTask(StateMachineWorker* task, uint64_t now);
// Only marks the client for disposal by its task's next pass (at once when no request runs);
// safe inside the callback.
void NTPClient_Dispose(NTPClient* client);
// Prints "NTPClient_Internal_Dispose", deletes the task, disposes the UDP client, frees the record.
void NTPClient_Internal_Dispose(NTPClient* client);
// Ends a running request (its task and UDP client go with it), frees the record, clears *client.
void NTPClient_DisposePtr(NTPClient** client);
void NTPClient_DisposeGlobal();
