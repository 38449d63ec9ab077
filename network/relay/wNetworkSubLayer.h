#pragma once
// wNetworkSubLayer: the controller's membership in one virtual network of the relay server. It
// registers under its network id ("VNW_REQ", answered by "VNW_RESP" with the device id), opens
// the channels its services listen on ("LISTEN" for each, up to 256), answers network
// "DISCOVER" with its open channels and its uuid, and can leave the network ("UNREGISTER") or
// move to another one.
//
// States: 0 "UNREGISTERED" (a "VNW_REQ" is due), 1 "REGISTERING" (asked again every 5 s),
// 2 "REGISTERED", 3 "UNREGISTERING", 4 "DISCONNECTED" (the relay link is down or the network
// layer is not registered yet), 5 "REMOVED" (to be left), 6 "DELETED" (to be freed), 7 "MOVING".
// Timers are whole monotonic seconds.
#include <cstdint>

#include "core/util/EventHooks.h"
#include "network/relay/DoradozLayer.h"

inline constexpr uint8_t wNetworkSubLayer_MaxIDLength = 64;
inline constexpr int wNetworkSubLayer_ChannelSlots = 256;
inline constexpr uint16_t wNetworkSubLayer_AssignedDevice = 0xFFFF;  // the server assigns one
inline constexpr uint32_t wNetworkSubLayer_RegisterRetryS = 5;
inline constexpr uint32_t wNetworkSubLayer_ListenRetryS = 1;
// A "LISTEN" without an answer for this long is sent again.
inline constexpr uint32_t wNetworkSubLayer_ListenAnswerS = 10;
inline constexpr uint32_t wNetworkSubLayer_UnregisterWaitS = 2;
inline constexpr int32_t wNetworkSubLayer_Event_Moved = 4;

enum wNetworkSubLayer_State : int {
    wNetworkSubLayer_UNREGISTERED = 0,
    wNetworkSubLayer_REGISTERING = 1,
    wNetworkSubLayer_REGISTERED = 2,
    wNetworkSubLayer_UNREGISTERING = 3,
    wNetworkSubLayer_DISCONNECTED = 4,
    wNetworkSubLayer_REMOVED = 5,
    wNetworkSubLayer_DELETED = 6,
    wNetworkSubLayer_MOVING = 7,
};
extern const char* const wNetworkSubLayer_Status_STR[8];

struct wNetworkLayer;
struct wNetworkChannel;
typedef void (*wNetworkChannel_RegisteredCallback)(wNetworkChannel* channel, uint8_t first);
typedef void (*wNetworkChannel_PacketHandler)(wNetworkChannel* channel, DoradozPacket* packet);

struct wNetworkSubLayer_MoveTarget {
    char m_NetworkID[wNetworkSubLayer_MaxIDLength + 1];
    uint8_t m_NetworkIDLength;
    uint8_t m_FixedDevice;
    uint16_t m_DeviceID;
};

struct wNetworkSubLayer {
    uint16_t m_SlotIndex;
    wNetworkLayer* m_Layer;
    char m_NetworkID[wNetworkSubLayer_MaxIDLength + 1];
    uint8_t m_NetworkIDLength;
    uint32_t m_Timer;  // monotonic seconds
    int m_State;
    uint16_t m_NetworkInfo;      // from "VNW_INFO"
    uint16_t m_PacketIDCounter;  // next id of a packet this membership starts
    uint8_t m_FixedDevice;
    uint16_t m_DeviceID;  // 0xFFFF: none yet
    char m_UUID[37];
    wNetworkChannel* m_Channels[wNetworkSubLayer_ChannelSlots];
    // One past the highest channel slot in use (0: none). Slots are taken lowest first, so the
    // walks over the channels, one on every pass, stop here instead of at the last slot.
    int m_ChannelEnd;
    wNetworkSubLayer_MoveTarget* m_MoveTarget;  // only while moving
    EventHooks m_Hooks;
};

// The id is cut to 64 bytes; device id 0xFFFF lets the server assign one. State "DISCONNECTED".
// The event hooks' result.
int wNetworkSubLayer_Initialize(wNetworkSubLayer* network, wNetworkLayer* layer, uint16_t slotIndex, const char* id,
                                uint8_t idLength, uint16_t deviceID, const char* uuidText);
// The channel of that number, reset (callbacks replaced, pending requests and key dropped) when
// it is open already, else a new one in the first free slot; NULL when none is free or memory
// runs out.
wNetworkChannel* wNetworkSubLayer_Listen(wNetworkSubLayer* network, uint8_t number,
                                         wNetworkChannel_RegisteredCallback onRegistered,
                                         wNetworkChannel_PacketHandler onPacket);
wNetworkChannel* wNetworkSubLayer_GetChannel(wNetworkSubLayer* network, uint8_t number);
// Starts a packet with the membership's id and device id as source: DoradozLayer_CreatePacket's
// results.
[[nodiscard]] int wNetworkSubLayer_CreatePacket(wNetworkSubLayer* network, DoradozPacket* packet, uint16_t packetID,
                                                uint8_t kind, uint8_t protocolType, uint8_t encryption,
                                                uint16_t segmentValue, uint8_t headerByte, uint16_t destination,
                                                uint8_t channel, const char* method, uint8_t methodLength,
                                                uint32_t payloadLength);
// Starts the response to a request (kinds 2, 5, 8, 10 are answered with 3, 6, 9, 11); -1 for any
// other kind, else DoradozLayer_CreatePacket's results.
[[nodiscard]] int wNetworkSubLayer_CreateResponse(wNetworkSubLayer* network, DoradozPacket* packet,
                                                  const DoradozPacket* request, uint32_t payloadLength);
// Delivers the packet to the local memberships it is addressed to, then queues it when the
// membership is registered (0); otherwise frees it unsent (1).
int wNetworkSubLayer_SendPacket(wNetworkSubLayer* network, DoradozPacket* packet, wLinkLayer_StatusCallback callback,
                                void* user);
void wNetworkSubLayer_Register(wNetworkSubLayer* network, uint8_t force);
// 0; 1 when the packet cannot be created.
int wNetworkSubLayer_UnRegister(wNetworkSubLayer* network);
// 0; -1 when the target cannot be allocated.
int wNetworkSubLayer_MoveTo(wNetworkSubLayer* network, const char* id, uint8_t length, uint16_t deviceID);
// Asks for removal; answers 5.
int wNetworkSubLayer_DisposeNetwork(wNetworkSubLayer* network);
int wNetworkSubLayer_Discover(wNetworkSubLayer* network);
void wNetworkSubLayer_Connected(wNetworkSubLayer* network);
void wNetworkSubLayer_Disconnected(wNetworkSubLayer* network);
int wNetworkSubLayer_Registered(wNetworkSubLayer* network);
void wNetworkSubLayer_UnRegistered(wNetworkSubLayer* network);
void wNetworkSubLayer_PacketReceived(wNetworkSubLayer* network, DoradozPacket* packet);
void wNetworkSubLayer_Work(wNetworkSubLayer* network);
// Disposes every channel and the event hooks (the record itself is the caller's).
void wNetworkSubLayer_Dispose(wNetworkSubLayer* network);
