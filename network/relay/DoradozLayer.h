#pragma once
// DoradozLayer: relay packets over the WebSocket link. Every relay packet is one binary message:
//
//   version (1 or 2) | kind (low nibble) and protocol message type (high nibble) | segment value
//   (u16) | header byte | packet id (u16) | [version 2: encryption | authentication type |
//   authentication data: type 1 two 16-byte values, type 2 a 16-byte uuid, u8 n, n name bytes,
//   one 0 byte] | network length n | network | 0 | channel | source device (u16) | destination
//   device (u16) | method length m | method | 0 | payload length p (u16) | payload |
//   [4 zero bytes when the segment value is not 0]
//
// all numbers big-endian. Sending: DoradozLayer_CreatePacket reserves a link slot of the exact
// size, writes the header and leaves the payload cursor for the DoradozLayer_Add* operations;
// DoradozLayer_EnqueuePacket queues it. Receiving: each message is checked field by field
// against its length and handed to the packet callback as a DoradozPacket that points into the
// message (valid only during the callback).
#include <cstdint>
#include <type_traits>

#include "core/util/CircularBuffer.h"
#include "core/util/wString.h"
#include "network/relay/wLinkLayer.h"

inline constexpr uint8_t DoradozLayer_Version = 2;
inline constexpr uint8_t DoradozLayer_MaxNetworkLength = 64;  // on the sending side
inline constexpr uint32_t DoradozLayer_MaxPayloadLength = 65535;

// Protocol message types (high nibble).
inline constexpr uint8_t Doradoz_Type_System = 1;
inline constexpr uint8_t Doradoz_Type_Registration = 2;
inline constexpr uint8_t Doradoz_Type_Network = 3;
inline constexpr uint8_t Doradoz_Type_ChannelControl = 4;
inline constexpr uint8_t Doradoz_Type_Data = 5;

// Kinds (low nibble).
enum Doradoz_Kind : uint8_t {
    Doradoz_Kind_Control = 0,
    Doradoz_Kind_OneWay = 1,
    Doradoz_Kind_Request = 2,
    Doradoz_Kind_Response = 3,
    Doradoz_Kind_NetworkOneWay = 4,
    Doradoz_Kind_NetworkRequest = 5,
    Doradoz_Kind_NetworkResponse = 6,
    Doradoz_Kind_AllOneWay = 7,
    Doradoz_Kind_AllRequest = 8,
    Doradoz_Kind_AllResponse = 9,
    Doradoz_Kind_DeviceRequest = 10,
    Doradoz_Kind_DeviceResponse = 11,
    Doradoz_Kind_SegmentRequest = 12,
    Doradoz_Kind_SegmentAnswer = 13,
    Doradoz_Kind_Segment = 14,
    Doradoz_Kind_SegmentAck = 15,
};

// 1 for the kinds that expect a response (2, 5, 8, 10).
int Doradoz_IsRequestKind(uint8_t kind);
// 1 for the response kinds (3, 6, 9, 11).
int Doradoz_IsResponseKind(uint8_t kind);

struct DoradozPacket {
    uint8_t m_Version;
    uint8_t m_Kind;
    uint8_t m_ProtocolMessageType;
    uint16_t m_SegmentValue;
    uint8_t m_HeaderByte;
    uint16_t m_PacketID;
    uint8_t m_NetworkLength;
    const char* m_Network;  // followed by a 0 byte in the message
    uint8_t m_ChannelID;
    uint16_t m_SrcDevice;
    uint16_t m_DestDevice;
    uint8_t m_MethodLength;
    const char* m_Method;  // followed by a 0 byte in the message
    uint8_t m_Encryption;
    uint8_t m_AuthenticationType;
    uint32_t m_PayloadLength;
    uint8_t* m_Payload;
    uint32_t m_RequestedPayloadLength;  // sending side: asked for before an envelope enlarged it
    uint8_t* m_PayloadCursor;           // sending side: where the next Add writes
    wLinkLayer_Message* m_Message;      // sending side: the link slot
    uint32_t m_ReceiveTime;             // monotonic seconds
    uint32_t m_Reserved;
    void* m_User;  // the request's user data when this is its matched response
    const uint8_t* m_AuthValue1;  // type 1
    const uint8_t* m_AuthValue2;
    const uint8_t* m_AuthUUID;  // type 2
    uint8_t m_AuthNameLength;
    wString m_AuthName;  // type 2, released after the callback
    uint8_t* m_PayloadLengthField;  // sending side: where the payload length stands in the slot
};
static_assert(std::is_trivially_copyable_v<DoradozPacket>);

struct DoradozLayer;
typedef void (*DoradozLayer_PacketCallback)(DoradozLayer* layer, DoradozPacket* packet);

struct DoradozLayer {
    wLinkLayer* m_Link;
    DoradozLayer_PacketCallback m_Callback;
    void* m_User;  // the relay network layer
    uint8_t m_Version;
};

void DoradozLayer_Initialize(DoradozLayer* layer, wLinkLayer* link, DoradozLayer_PacketCallback callback, void* user);

// Starts a packet without authentication. 0; 1 no link slot free; 2 the header cannot be written
// (a network above 64 bytes, a payload above 65535 bytes).
[[nodiscard]] int DoradozLayer_CreatePacket(DoradozLayer* layer, DoradozPacket* packet, uint16_t packetID, uint8_t kind,
                                            uint8_t protocolType, uint8_t encryption, uint16_t segmentValue,
                                            uint8_t headerByte, const char* network, uint8_t networkLength,
                                            uint8_t channel, uint16_t source, uint16_t destination, const char* method,
                                            uint8_t methodLength, uint32_t payloadLength);
// The same with authentication data: type 1 with both 16-byte values, type 2 with a 16-byte uuid
// and a non-empty name; anything less is sent as type 0.
[[nodiscard]] int DoradozLayer_CreateAuthenticatedPacket(
    DoradozLayer* layer, DoradozPacket* packet, uint16_t packetID, uint8_t kind, uint8_t protocolType, uint8_t encryption,
    uint16_t segmentValue, uint8_t headerByte, const char* network, uint8_t networkLength, uint8_t channel,
    uint16_t source, uint16_t destination, const char* method, uint8_t methodLength, uint32_t payloadLength,
    uint8_t authenticationType, const uint8_t* value1, const uint8_t* value2, const char* name, uint8_t nameLength);
// Writes the header of a started packet into its slot. 0.
int DoradozLayer_CreatePacketBuffer(DoradozLayer* layer, DoradozPacket* packet, const char* network, const char* method,
                                    const uint8_t* value1, const uint8_t* value2, const char* name);
// Queues the packet's slot on the link; the callback reports 0 started, 1 sent, 2 failed.
void DoradozLayer_EnqueuePacket(DoradozLayer* layer, DoradozPacket* packet, wLinkLayer_StatusCallback callback, void* user);
void DoradozLayer_EnqueueMessage(DoradozLayer* layer, wLinkLayer_Message* slot, wLinkLayer_StatusCallback callback,
                                 void* user);
// Releases a started packet's slot unsent.
void DoradozLayer_DisposePacket(DoradozLayer* layer, DoradozPacket* packet);

// Payload writers: each adds at the cursor what fits before the declared payload length and
// answers the bytes added; the numbers are all or nothing (0 and nothing written when they do
// not fit).
int DoradozLayer_AddBuffer(DoradozPacket* packet, const void* data, uint32_t offset, uint32_t length);
int DoradozLayer_AddString(DoradozPacket* packet, const char* text, uint32_t length);
int DoradozLayer_AddUInt8(DoradozPacket* packet, uint8_t value);
int DoradozLayer_AddInt8(DoradozPacket* packet, int8_t value);
int DoradozLayer_AddUInt16(DoradozPacket* packet, uint16_t value);
int DoradozLayer_AddInt16(DoradozPacket* packet, int16_t value);
int DoradozLayer_AddUInt32(DoradozPacket* packet, uint32_t value);
int DoradozLayer_AddInt32(DoradozPacket* packet, int32_t value);
int DoradozLayer_AddUInt64(DoradozPacket* packet, uint64_t value);
int DoradozLayer_AddInt64(DoradozPacket* packet, int64_t value);
// Moves count bytes from the ring (peek = 1 leaves them there) when they fit; the bytes moved.
int DoradozLayer_AddCircularBuffer(DoradozPacket* packet, CircularBuffer* ring, uint32_t count, uint8_t peek);
// The bytes written into the payload so far.
uint32_t DoradozLayer_PayloadWritten(const DoradozPacket* packet);

// Parses one received message into *packet (no callback). 0; -1 when it is not a relay packet or
// a field runs past its end. The name of a type-2 authentication is copied into m_AuthName, which
// the caller releases (wString_Dispose), also on failure.
int DoradozLayer_ParsePacket(uint8_t* message, uint32_t length, DoradozPacket* packet);
// The link's message callback: parses the message and hands a well-formed packet upwards.
void DoradozLayer_MessageReceived(void* layer, wLinkLayer_Message* message);
