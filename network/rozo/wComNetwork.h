#pragma once
// wComNetwork: the rOzo message header. It turns a ComMessage into the bytes of one link payload
// (header, then body) and back, between a link below and a transport or bus interface above.
//
// Header: version 1, presence flags (bit n for messageID, sequence, network, source, destination,
// sessionID, session instance, method), further flags (bit 0 segment block, bit 1 service
// message, bit 2 cryptography block), hop + 1, type, ack requested, content type, then the present
// ComValue fields in that order, the segment block (segment ID, address u32, size u32) and the
// cryptography block (version 1, bits: signed, RSA, AES).
//
// The layer also runs the network-ID service on its link: right after start it asks the peer
// once a second, six times at most, for the link's network ID and device ID, and nothing else
// leaves the link meanwhile; it answers the peer's requests in the version they were asked in.
#include <cstdint>
#include <type_traits>

#include "core/types/ComID.h"
#include "core/types/ComValue.h"
#include "core/util/LogLimit.h"
#include "network/rozo/wComLayer.h"

inline constexpr uint8_t wComNetwork_Version = 1;
inline constexpr int wComNetwork_DefaultMaxSize = 500;
inline constexpr int wComNetwork_MaxRequests = 6;
inline constexpr uint64_t wComNetwork_RequestIntervalMS = 1000;

// Further flags.
inline constexpr uint8_t wComNetwork_Flag_Segment = 0x01;
inline constexpr uint8_t wComNetwork_Flag_Service = 0x02;
inline constexpr uint8_t wComNetwork_Flag_Crypto = 0x04;

// Cryptography bits.
inline constexpr uint8_t wComNetwork_Crypto_Signed = 0x01;
inline constexpr uint8_t wComNetwork_Crypto_RSA = 0x02;
inline constexpr uint8_t wComNetwork_Crypto_AES = 0x04;

// Network-ID service.
enum wComNetwork_ServiceState : uint8_t {
    wComNetwork_Service_Idle = 0,
    wComNetwork_Service_Requesting = 1,  // next request at m_NextRequestTime
    wComNetwork_Service_AnswerOwed = 2,  // the next message sent is the answer, in m_AnswerVersion
};
inline constexpr uint8_t wComNetwork_Service_Request = 1;
inline constexpr uint8_t wComNetwork_Service_Answer = 2;

inline constexpr int wComNetwork_ReceiveLines = 11;

struct wComNetwork {
    wComFuncOut m_FuncOut;      // toward the transport or bus interface above
    wComFuncLower m_FuncLower;  // the link below (wComLink_GetMaxSize); 500 without one
    ComValue m_NetworkID;       // answered to the peer's requests; stored from the peer's answer
    ComID m_DeviceID;
    uint8_t m_ServiceState;     // a wComNetwork_ServiceState
    uint8_t m_AnswerVersion;    // version of the request to answer
    uint64_t m_NextRequestTime;
    int m_RequestCount;
    uint8_t m_Debug;  // 1: received messages but type 1 printed, 2: all; 3, 4 the same for sent ones too
    LogLimit m_ReceiveLog[wComNetwork_ReceiveLines];  // each line a peer's frames cause, at most once a second
};
static_assert(std::is_trivially_copyable_v<wComNetwork>);

// 0. Prints "wComNetwork_Initialize: %p".
int wComNetwork_Initialize(wComNetwork* net, const ComValue* networkID, const ComID* deviceID);
// 0; -1 no memory; -2 initialisation failed.
[[nodiscard]] int wComNetwork_InitializePtr(const ComValue* networkID, const ComID* deviceID, wComNetwork** out);
// Bytes of the header this message gets. A message without a sequence is counted with the eight
// bytes of the UI64 sequence a sender may still give it; the message itself is not changed.
int wComNetwork_GetHeaderSize(const ComMessage* message);
// The largest body this message can have: the layer below's size minus the header, not below 0.
int wComNetwork_GetMaxSize(void* net, ComMessage* message);
// Header fields of `in` into `out`, then header and body of `in` appended to `out`'s body.
// 0, or the negative code of the step that failed (-1 messageID ... -14 body).
int wComNetwork_BuildMessage(wComNetwork* net, ComMessage* out, const ComMessage* in);
// The link's next callback: 1 when `out` holds a payload to send.
int wComNetwork_NextMessage(void* net, ComMessage* out, uint64_t now);
// The link's received callback: 1 handled, 0 not handled, negative a parse error.
int wComNetwork_MessageReceived(void* net, ComMessage* message, uint64_t now);
void wComNetwork_Dispose(wComNetwork* net);
void wComNetwork_DisposePtr(wComNetwork** net);
