#pragma once
// Shelly2Connection: one request a device sends to the server's port. The head is read into a
// 4096-byte buffer (at most 4095 bytes); a request that does not end with a blank line within
// that, within 5 s of its first byte or within 20 s of the accept, is closed without an answer,
// so that a sender that trickles its head cannot hold a connection slot. A request that is not
// "GET /shelly/<name>[?query] HTTP/1.1" is answered 400.
#include <cstdint>
#include <type_traits>

struct Shelly2Server;
struct Socket;

inline constexpr int Shelly2Connection_State_Start = 0;
inline constexpr int Shelly2Connection_State_Reading = 1;
inline constexpr int Shelly2Connection_State_Writing = 2;
inline constexpr int Shelly2Connection_State_Written = 3;
inline constexpr int Shelly2Connection_State_TooLong = 4;
inline constexpr int Shelly2Connection_State_TimedOut = 5;
inline constexpr int Shelly2Connection_State_Closed = 6;

inline constexpr uint32_t Shelly2Connection_BufferSize = 4096;
inline constexpr uint64_t Shelly2Connection_TimeoutMS = 20000;
inline constexpr uint64_t Shelly2Connection_HeadTimeoutMS = 5000;  // from the first byte to the blank line

struct Shelly2Connection {
    Shelly2Server* server;
    Socket* socket;  // owned
    int state;
    uint64_t deadline;  // monotonic ms; 0 until the first pass
    uint64_t headDeadline;  // monotonic ms by which the head must be complete; 0 until its first byte
    char buffer[Shelly2Connection_BufferSize];
    uint32_t cursor;  // bytes of the answer written
    uint32_t count;   // bytes in the buffer
};
static_assert(std::is_trivially_copyable_v<Shelly2Connection>);

// Takes over the socket on success. 0; -1 allocation.
[[nodiscard]] int Shelly2Connection_InitializePtr(Shelly2Server* server, Socket* socket, Shelly2Connection** out);
int Shelly2Connection_Initialize(Shelly2Connection* connection, Shelly2Server* server, Socket* socket);
// One step; answers the state (6: the connection is done and may be released).
int Shelly2Connection_Work(Shelly2Connection* connection, uint64_t now);
// The request in the buffer: 0 handled; -1 not "GET /shelly/"; -2 no " HTTP/1.1\r\n"; -3 empty
// name; -4 the name is no value; -5 no message; -7 the server did not take it.
int Shelly2Connection_HandleIncomming(Shelly2Connection* connection, uint64_t now);
void Shelly2Connection_Dispose(Shelly2Connection* connection);
void Shelly2Connection_DisposePtr(Shelly2Connection** connection);
