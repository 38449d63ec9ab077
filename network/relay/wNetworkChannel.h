#pragma once
// wNetworkChannel: one numbered channel (0..255) of a relay virtual network membership, the port
// on which a service sends and receives data packets (protocol type 5).
//
// A channel registers itself with "LISTEN", starts packets for its user, can wrap their payloads
// in an AES envelope (IV = MD5 of a random value plus the membership's packet id counter, a check
// byte, AES-128-CBC), hands payloads of 9223 bytes or more to segmentation, keeps the requests
// that wait for a response with their time-outs, answers channel "DISCOVER" with its utilizer's
// uuid, acknowledges every kind-2 request with an empty response and passes everything else to
// its packet handler.
//
// Status callbacks get (membership, entry or packet, status, user): 0 the link started writing
// the packet, 1 written, 2 failed (or the channel went away), 3 the response (kind 3) arrived,
// 4 a response of kind 6, 9 or 11 arrived (second argument: the response packet), 5 no response
// within the time-out. For kinds 6 and 9 the request stays pending until a callback answers
// non-zero (several devices may answer).
#include <cstdint>

#include "core/util/LinkedList.h"
#include "core/util/wString.h"
#include "network/relay/DoradozLayer.h"
#include "network/relay/wNetworkSubLayer.h"

inline constexpr int wNetworkChannel_State_Unregistered = 0;  // a "LISTEN" is due
inline constexpr int wNetworkChannel_State_ListenSent = 1;
inline constexpr int wNetworkChannel_State_Registered = 2;
inline constexpr int wNetworkChannel_State_UnlistenSent = 3;
inline constexpr int wNetworkChannel_State_Disconnected = 4;
inline constexpr int wNetworkChannel_State_ToUnlisten = 5;

inline constexpr uint32_t wNetworkChannel_SegmentThreshold = 9223;
inline constexpr int wNetworkChannel_Encryption_None = 0;
inline constexpr int wNetworkChannel_Encryption_AES = 1;
inline constexpr uint32_t wNetworkChannel_EnvelopeHeader = 17;  // IV and check byte

// Status values.
inline constexpr int wNetworkChannel_Status_Started = 0;
inline constexpr int wNetworkChannel_Status_Written = 1;
inline constexpr int wNetworkChannel_Status_Failed = 2;
inline constexpr int wNetworkChannel_Status_Response = 3;
inline constexpr int wNetworkChannel_Status_OtherResponse = 4;
inline constexpr int wNetworkChannel_Status_Timeout = 5;

struct wNetworkSegmentation;
struct wNetworkChannel;
typedef int (*wNetworkChannel_StatusCallback)(wNetworkSubLayer* network, void* entryOrPacket, int status, void* user);

struct wNetworkChannel_Pending {
    wNetworkChannel* m_Channel;
    uint8_t m_Kind;
    uint16_t m_PacketID;
    uint32_t m_SendTime;  // monotonic seconds
    uint8_t m_Timeout;    // seconds
    void* m_User;
    wNetworkChannel_StatusCallback m_Callback;
    // The link slot whose status reports this entry waits for; NULL once the link let it go.
    wLinkLayer_Message* m_Slot;
    uint8_t m_Sending;   // inside the channel's send call: a free is deferred to its end
    uint8_t m_Finished;  // freed while sending: the send call frees it
};

struct wNetworkChannel {
    uint8_t m_SlotIndex;
    uint8_t m_ChannelNumber;
    int m_State;
    wNetworkSubLayer* m_Network;
    wNetworkSegmentation* m_Segmentation;
    LinkedList m_Pending;  // of wNetworkChannel_Pending, owned
    void* m_Owner;
    char m_Utilizer[37];
    uint8_t m_FirstRegistration;
    int m_EncryptionMode;
    uint8_t* m_Key;  // 16 bytes, only in mode 1
    wNetworkChannel_RegisteredCallback m_OnRegistered;
    wNetworkChannel_RegisteredCallback m_OnReRegistered;
    wNetworkChannel_PacketHandler m_Handler;
    uint32_t m_Generation;  // counts the times the pending list was emptied without callbacks
    uint32_t m_ListenSentAt;  // monotonic seconds of the last "LISTEN"
};

// 0; -1 on any allocation failure.
int wNetworkChannel_Initiate(wNetworkSubLayer* network, uint8_t slotIndex, uint8_t number,
                             wNetworkChannel_RegisteredCallback onRegistered, wNetworkChannel_PacketHandler handler,
                             wNetworkChannel** out);
int wNetworkChannel_Reset(wNetworkChannel* channel, uint8_t slotIndex, uint8_t number,
                          wNetworkChannel_RegisteredCallback onRegistered, wNetworkChannel_PacketHandler handler);
void wNetworkChannel_SetUtilizer(wNetworkChannel* channel, const char* uuidText, wNetworkChannel_PacketHandler handler,
                                 void* owner);
// Mode 0 turns encryption off; mode 1 keys the channel with MD5(secret). 0; 1 no secret (left
// unencrypted); -1 no memory; -2 unknown mode.
int wNetworkChannel_SetupEncryption(wNetworkChannel* channel, int mode, const uint8_t* secret, uint32_t length);

// Starting packets. On an encrypted channel a payload of n > 0 bytes is declared as
// (n & ~15) + 33 bytes, the size of its envelope. 0, or DoradozLayer_CreatePacket's results.
[[nodiscard]] int wNetworkChannel_CreatePacket(wNetworkChannel* channel, DoradozPacket* packet, uint8_t kind,
                                               uint8_t headerByte, uint16_t destination, const char* method,
                                               uint8_t methodLength, uint32_t payloadLength);
[[nodiscard]] int wNetworkChannel_CreatePacketID(wNetworkChannel* channel, DoradozPacket* packet, uint16_t packetID,
                                                 uint8_t kind, uint8_t headerByte, uint16_t destination,
                                                 const char* method, uint8_t methodLength, uint32_t payloadLength);
[[nodiscard]] int wNetworkChannel_CreateSegmentPacket(wNetworkChannel* channel, DoradozPacket* packet, uint16_t packetID,
                                                      uint8_t kind, uint16_t segmentValue, uint8_t headerByte,
                                                      uint16_t destination, const char* method, uint8_t methodLength,
                                                      uint32_t payloadLength);
// -1 for a request kind without a response.
[[nodiscard]] int wNetworkChannel_CreateResponse(wNetworkChannel* channel, DoradozPacket* packet,
                                                 const DoradozPacket* request, uint32_t payloadLength);
// A packet whose payload is the text and a terminating 0; -1 when not all of it fits.
[[nodiscard]] int wNetworkChannel_CreateJSONPacket(wNetworkChannel* channel, DoradozPacket* packet, uint8_t kind,
                                                   uint8_t headerByte, uint16_t destination, const char* method,
                                                   const wString* text);
// Starts a copy of a stored packet (its id, kind, header byte, destination, method and payload).
[[nodiscard]] int wNetworkChannel_ParkPacket(wNetworkChannel* channel, const DoradozPacket* stored, DoradozPacket* packet);
void wNetworkChannel_CancelPacket(wNetworkChannel* channel, DoradozPacket* packet);
// 0 queued; 1 the membership is not registered; -1 no memory; -2 encryption failed; -3 more
// payload written than requested. The packet is released whatever the result; a failed send
// leaves no pending entry behind.
int wNetworkChannel_SendPacket(wNetworkChannel* channel, DoradozPacket* packet, wNetworkChannel_StatusCallback callback,
                               uint32_t timeoutS, void* user);
void wNetworkChannel_PacketReceived(wNetworkChannel* channel, DoradozPacket* packet);
void wNetworkChannel_OnMessageStatus(wLinkLayer_Message* slot, int status);
// Time-outs of the pending requests, then segmentation.
void wNetworkChannel_Work(wNetworkChannel* channel);
// 0; 1 when the packet cannot be created.
int wNetworkChannel_Register(wNetworkChannel* channel);
int wNetworkChannel_UnRegister(wNetworkChannel* channel);
void wNetworkChannel_Unlisten(wNetworkChannel* channel);
void wNetworkChannel_Registered(wNetworkChannel* channel);
// 1 when an "UNLISTEN" was waiting (the membership disposes the channel); else 0.
int wNetworkChannel_Unregistered(wNetworkChannel* channel);
void wNetworkChannel_ClearPacketBuffer(wNetworkChannel* channel);
// Every pending entry gets status 2; then everything is freed, the channel too.
void wNetworkChannel_Dispose(wNetworkChannel* channel);

// The envelope of a plaintext into out (17 + 16 * (n / 16 + 1) bytes). 0; -1 no memory; -2
// encryption failed.
int wNetworkChannel_Seal(const uint8_t key[16], uint64_t ivInput, const uint8_t* plain, uint32_t n, uint8_t* out);
// Opens an envelope of `length` bytes into out (room for length - 17 bytes): the plaintext
// length, -1 when it does not decrypt, -2 when the check byte does not match.
int wNetworkChannel_Open(const uint8_t key[16], const uint8_t* envelope, uint32_t length, uint8_t* out);
