#pragma once
// The record and the state machine shared by the two datagram links, UDPMulticast and
// UDPBroadcast. Each datagram holds exactly one rOzo data frame (0xFF, length N, header CRC,
// N payload bytes, payload CRC when N > 0; see wComLink.h); keep-alive and flow-control frames
// are not used. The link offers a link layer's upper callbacks, so a wComNetwork can sit on it.
//
// A link step does one thing per call, by state:
//   1 idle -> 2 open the input socket -> 3 open the output socket -> 4 receive one datagram ->
//   5 offer the layer above to send one -> 4 ... ; any socket failure -> 6 error (logged) ->
//   7 wait (4 s multicast, 1 s broadcast) -> 8 close both sockets -> 1.
//
// Datagrams carry no sender identity of their own: whatever reaches the port is handed up once
// its frame checks out. Whoever needs to know who sent a message must look above this layer.
#include <netinet/in.h>

#include <cstdint>
#include <type_traits>

#include "core/StateMachineWorker.h"
#include "core/util/LogLimit.h"
#include "core/util/wString.h"
#include "network/rozo/wComLayer.h"

inline constexpr int UDPLink_State_Idle = 1;
inline constexpr int UDPLink_State_ConnectInput = 2;
inline constexpr int UDPLink_State_ConnectOutput = 3;
inline constexpr int UDPLink_State_Receive = 4;
inline constexpr int UDPLink_State_Send = 5;
inline constexpr int UDPLink_State_Error = 6;
inline constexpr int UDPLink_State_Wait = 7;
inline constexpr int UDPLink_State_Close = 8;

// Error step codes: which step failed last.
inline constexpr uint8_t UDPLink_Step_Output = 1;        // output socket: creation, option or sending
inline constexpr uint8_t UDPLink_Step_Membership = 3;    // joining the multicast group
inline constexpr uint8_t UDPLink_Step_Bind = 4;          // binding the input socket
inline constexpr uint8_t UDPLink_Step_InputOption = 5;   // an option of the input socket
inline constexpr uint8_t UDPLink_Step_InputSocket = 6;   // creating the input socket

inline constexpr uint32_t UDPLink_MaxDatagram = 507;     // 5 header bytes, 500 payload, 2 CRC
inline constexpr uint32_t UDPLink_MaxPayload = 500;
inline constexpr int UDPLink_DefaultMaxSize = 200;       // without a lower block
inline constexpr uint64_t UDPMulticast_RetryMS = 4000;
inline constexpr uint64_t UDPBroadcast_RetryMS = 1000;

// Results of a datagram's checks, in the order they are made.
inline constexpr int UDPLink_Datagram_Delivered = 0;
inline constexpr int UDPLink_Datagram_Empty = 1;         // an empty datagram (ignored by broadcast)
inline constexpr int UDPLink_Datagram_Short = -1;        // "Read size error (%i)!"
inline constexpr int UDPLink_Datagram_Preamble = -2;     // "Preamble error!"
inline constexpr int UDPLink_Datagram_HeaderCRC = -3;    // "CRC_HEADER ERROR!"
inline constexpr int UDPLink_Datagram_Size = -4;         // "Size error!"
inline constexpr int UDPLink_Datagram_BodyCRC = -5;      // "CRC_BODY ERROR!"

enum class UDPLink_Kind : uint8_t { Multicast = 1, Broadcast = 2 };

struct UDPLink {
    StateMachineWorker* task;
    int state;               // UDPLink_State_*
    wString address;         // the group (multicast) or the configured text (broadcast, for the log)
    uint16_t port;
    uint64_t retryTime;      // monotonic ms at which the wait state ends
    int inputFd;             // -1 when closed
    sockaddr_in inputAddress;   // what the input socket is bound to; never changed by a read
    int outputFd;            // -1 when closed
    sockaddr_in outputAddress;  // where datagrams are sent
    wComFuncOut m_FuncOut;
    wComFuncLower m_FuncLower;
    uint8_t errorStep;       // UDPLink_Step_* of the last failure
    int errorNumber;         // errno of the last failure
    sockaddr_in lastSender;  // the source of the last datagram read
    UDPLink_Kind kind;
    // The lines a sender can cause once per datagram: index 0 a frame the layer above refused,
    // 1 to 5 the checks (minus their UDPLink_Datagram_ result).
    LogLimit datagramLog[6];
};
static_assert(std::is_trivially_copyable_v<UDPLink>);

// Shared steps; the public entry points are those of UDPMulticast.h and UDPBroadcast.h.
int UDPLink_GetMaxSize(const UDPLink* link, ComMessage* message);
// The checks of one received datagram of n bytes, in order; a frame that passes them goes up.
int UDPLink_ReceiveDatagram(UDPLink* link, const uint8_t* bytes, uint32_t n, uint64_t now);
void UDPLink_HandlePacket(UDPLink* link, const uint8_t* payload, uint32_t length, uint64_t now);
void UDPLink_Work(UDPLink* link, uint64_t now);
void UDPLink_Dispose(UDPLink* link);
