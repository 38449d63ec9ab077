/*
 * Asks one time server for the current time over UDP and hands the result to a callback as Unix
 * milliseconds. NTPClient_Get opens the UDP client and creates a task, which steps the record
 * through connect, send and receive, one state per pass. An outcome in those steps goes through
 * Finish, which runs the callback and leaves the release of socket and task to the next pass. The
 * random originate value made in Connect ties the steps together: it goes out in the request, and
 * NTPClient_ParseAnswer takes just a datagram that carries it back.
 */
#include "network/names/NTPClient.h"

#include <bsd/stdlib.h>

#include <algorithm>
#include <iterator>
#include <cstdio>
#include <cstring>

#include "core/Settings.h"
#include "core/WAllocator.h"
#include "network/stream/StreamClientInterface.h"

NTPClient* g_NTPClient = nullptr;

namespace {

constexpr uint8_t kRequestByte = 0x1B;  // leap indicator 0, version 3, mode 3 (client)
constexpr uint8_t kModeServer = 4;
constexpr uint8_t kLeapUnsynchronised = 3;
constexpr uint32_t kOriginateOffset = 24;
constexpr uint32_t kTransmitOffset = 40;
constexpr uint32_t kReadRoom = 512;        // answers may carry extension fields or a MAC
constexpr int kDatagramsPerPass = 8;       // a flood of junk cannot hold the answer back for long

uint32_t Get32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Ends the request: the callback, then done, unless the callback asked for the client's disposal.
void Finish(NTPClient* client, uint64_t now, int status, uint64_t unixMS) {
    // During the callback the state still shows a running request, so an NTPClient_Get from inside
    // it returns 1. The flag keeps NTPClient_DisposePtr from freeing the record, which the lines
    // below still use.
    client->inCallback = 1;
    if (client->callback) client->callback(client, now, status, client->user, unixMS);
    client->inCallback = 0;
    if (client->state != NTPClient_State_Dispose) client->state = NTPClient_State_Done;
}

// A pending connection leaves the state as it is, so the next pass tries again. The deadline is
// set once the connection is ready, so waiting for it does not use up NTPClient_TimeoutMS.
void Connect(NTPClient* client, uint64_t now) {
    const int r = UDPClient_Connect(client->udp, now);
    if (r == StreamClient_Pending) return;
    if (r != StreamClient_Ready) {
        Finish(client, now, NTPClient_Status_Unreachable, 0);
        return;
    }
    arc4random_buf(client->originate, sizeof(client->originate));
    // An all-zero time would match a server that echoes nothing.
    if (std::all_of(std::begin(client->originate), std::end(client->originate), [](uint8_t b) { return b == 0; }))
        client->originate[7] = 1;
    NTPClient_FillRequest(client->packet, client->originate);
    client->deadline = now + NTPClient_TimeoutMS;
    client->state = NTPClient_State_Send;
}

void Send(NTPClient* client, uint64_t now) {
    const int w = UDPClient_Write(client->udp, client->packet, NTPClient_PacketSize);
    if (w == static_cast<int>(NTPClient_PacketSize)) {
        client->state = NTPClient_State_Receive;
        return;
    }
    // A write that neither failed nor took all 48 bytes keeps the state, and the whole packet is
    // written again on the next pass until the deadline.
    if (w < 0 || now >= client->deadline) Finish(client, now, NTPClient_Status_Unreachable, 0);
}

// A refused datagram does not end the request: the loop goes on to the next one, and later passes
// keep listening until the deadline.
void Receive(NTPClient* client, uint64_t now) {
    for (int i = 0; i < kDatagramsPerPass; ++i) {
        uint8_t datagram[kReadRoom];
        const int n = UDPClient_Read(client->udp, datagram, sizeof(datagram));
        if (n == 0) break;
        if (n < 0) {  // the server's port is closed, or the socket failed
            Finish(client, now, NTPClient_Status_Unreachable, 0);
            return;
        }
        uint64_t unixMS = 0;
        const int r = NTPClient_ParseAnswer(datagram, static_cast<uint32_t>(n), client->originate, &unixMS);
        if (r == NTPClient_Answer_Taken) {
            // A taken answer has at least NTPClient_PacketSize bytes, so the copy reads only
            // received data.
            std::memcpy(client->packet, datagram, NTPClient_PacketSize);
            Finish(client, now, NTPClient_Status_Answer, unixMS);
            return;
        }
        std::printf("NTPClient: answer ignored (%i)\r\n", r);
    }
    // Checked after the reading, so an answer already waiting when the deadline passes can still
    // be taken.
    if (now >= client->deadline) Finish(client, now, NTPClient_Status_Unreachable, 0);
}

// Returns the record to Idle for the next request. It runs one pass after the callback, or
// straight from NTPClient_Get when no task could be created.
void Done(NTPClient* client) {
    UDPClient_DisposePtr(&client->udp);
    if (client->task) StateMachineWorker_DeleteTask(client->task);
    client->task = nullptr;
    client->user = nullptr;
    client->callback = nullptr;
    client->state = NTPClient_State_Idle;
}

}  // namespace

int NTPClient_Initialize(NTPClient* client) {
    // Whatever the record held is overwritten, not released, so this must not run on a client with
    // a request under way.
    std::memset(client, 0, sizeof(*client));
    client->state = NTPClient_State_Idle;
    return 0;
}

int NTPClient_InitializePtr(NTPClient** out) {
    *out = nullptr;
    auto* c = static_cast<NTPClient*>(WAllocator_Calloc(1, sizeof(NTPClient)));
    if (!c) return -1;
    const int r = NTPClient_Initialize(c);
    if (r != 0) {
        std::printf("NTPClient_InitializePtr: %i\r\n", r);
        WAllocator_Free(c);
        return -2;
    }
    *out = c;
    return 0;
}

int NTPClient_InitializeGlobal() {
    if (g_NTPClient) return 1;
    return NTPClient_InitializePtr(&g_NTPClient) == 0 ? 0 : -1;
}

int NTPClient_Get(NTPClient* client, void* user, NTPClient_Callback callback) {
    NTPClient* c = client ? client : g_NTPClient;
    if (!c) return -1;
    // The state stays off Idle until Done has run, which keeps a second call from replacing the
    // socket, user data and callback of the running request.
    if (c->state != NTPClient_State_Idle) return 1;
    // An empty ntp_server still runs the request: it ends with status 1, so that the caller's
    // callback (which may have other clocks to agree) runs as after any failed request.
    const char* host = Settings_Get("ntp_server");
    const int port = static_cast<int>(Settings_GetInt("ntp_port", NTPClient_DefaultPort, 1, 65535));
    if (UDPClient_InitializePtr(host, port, &c->udp) != 0) return -1;
    c->state = NTPClient_State_Connect;
    c->user = user;
    c->callback = callback;
    if (!c->task) {
        c->task = StateMachineWorker_CreateTask(c, NTPClient_WorkTask, "NTPClient", "");
        if (!c->task) {
            // Releases the UDP client and forgets the callback without running it; the caller
            // learns of this failure from the return value alone.
            Done(c);
            return -3;
        }
    }
    return 0;
}

void NTPClient_FillRequest(uint8_t packet[NTPClient_PacketSize], const uint8_t transmit[8]) {
    std::memset(packet, 0, NTPClient_PacketSize);
    packet[0] = kRequestByte;
    std::memcpy(packet + kTransmitOffset, transmit, 8);
}

int NTPClient_ParseAnswer(const uint8_t* data, uint32_t n, const uint8_t transmit[8], uint64_t* unixMS) {
    // Comes first because the fixed offsets below reach up to byte 47.
    if (n < NTPClient_PacketSize) return NTPClient_Answer_Short;
    // The low three bits are the mode and the top two the leap indicator: 0x24 gives mode 4 and
    // leap 0 and passes both checks, 0xE4 gives mode 4 but leap 3.
    if ((data[0] & 0x07) != kModeServer) return NTPClient_Answer_Mode;
    if (std::memcmp(data + kOriginateOffset, transmit, 8) != 0) return NTPClient_Answer_Originate;
    if ((data[0] >> 6) == kLeapUnsynchronised) return NTPClient_Answer_Unsynced;
    if (data[1] == 0) return NTPClient_Answer_Stratum;
    // Seconds count from 1900: 3913056000 - 2208988800 = 1704067200, stored as 1704067200000 ms.
    // After the 2036 wrap a value of 0 becomes 2085978496 by unsigned arithmetic.
    const uint32_t seconds = Get32(data + kTransmitOffset);
    const uint32_t fraction = Get32(data + kTransmitOffset + 4);
    if (seconds == 0 && fraction == 0) return NTPClient_Answer_NoTime;
    // In 32 bits: from 2036 the seconds start again at 0, and the difference stays right.
    const uint32_t unixSeconds = seconds - NTPClient_UnixOffset;
    *unixMS = static_cast<uint64_t>(unixSeconds) * 1000u;
    return NTPClient_Answer_Taken;
}

void NTPClient_Work(NTPClient* client, uint64_t now) {
    switch (client->state) {
        case NTPClient_State_Connect:
            Connect(client, now);
            break;
        case NTPClient_State_Send:
            Send(client, now);
            break;
        case NTPClient_State_Receive:
            Receive(client, now);
            break;
        case NTPClient_State_Done:
            Done(client);
            break;
        case NTPClient_State_Dispose:
            // The record is freed here, so nothing may touch the client after this call.
            NTPClient_Internal_Dispose(client);
            break;
        default:
            break;
    }
}

void NTPClient_WorkTask(StateMachineWorker* task, uint64_t now) {
    NTPClient_Work(static_cast<NTPClient*>(task->context), now);
}

void NTPClient_Dispose(NTPClient* client) {
    if (!client) return;
    if (client->task) {
        client->state = NTPClient_State_Dispose;
        return;
    }
    // No task runs that could do it later.
    NTPClient_Internal_Dispose(client);
}

void NTPClient_Internal_Dispose(NTPClient* client) {
    if (!client) return;
    std::printf("NTPClient_Internal_Dispose\r\n");
    // The task goes before the record, because the record is the task's context.
    if (client->task) StateMachineWorker_DeleteTask(client->task);
    client->task = nullptr;
    UDPClient_DisposePtr(&client->udp);
    if (g_NTPClient == client) g_NTPClient = nullptr;
    WAllocator_Free(client);
}

void NTPClient_DisposePtr(NTPClient** client) {
    if (!client || !*client) return;
    // The pointer is copied first, since the caller's variable, which may be g_NTPClient itself,
    // is cleared before the record is released.
    NTPClient* c = *client;
    *client = nullptr;
    if (c->inCallback) {
        // The callback is still running on this record: its task frees it in the next pass.
        c->state = NTPClient_State_Dispose;
        if (g_NTPClient == c) g_NTPClient = nullptr;
        return;
    }
    NTPClient_Internal_Dispose(c);
}

void NTPClient_DisposeGlobal() { NTPClient_DisposePtr(&g_NTPClient); }
