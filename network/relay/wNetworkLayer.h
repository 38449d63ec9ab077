#pragma once
// wNetworkLayer: registers the controller with the relay server and routes relay packets to the
// controller's virtual network memberships (wNetworkSubLayer).
//
// Registration (protocol type 2, kind 0): "RV_REQ" with the vendor id, every 5 s until done; the
// server's "RV_RESP" challenge is sent back unchanged as "CHA_REQ"; "CHA_RESP" with result 1
// completes it and the memberships then register in their networks. System packets (type 1)
// "IP" and "NTC" give the address and the server time, which are kept.
//
// Every other packet goes to the memberships in slot order: kinds 7 and 8 to all of them, kinds
// 4 and 5 to every membership of the packet's network, anything else to the first membership of
// that network whose device id is the destination. A packet one membership sends reaches the
// other local memberships it is addressed to in the same way, before it goes to the server.
#include <cstdint>

#include "network/relay/DoradozLayer.h"

inline constexpr int wNetworkLayer_NetworkSlots = 4096;
inline constexpr uint64_t wNetworkLayer_RegisterIntervalMS = 5000;

inline constexpr int wNetworkLayer_State_Disconnected = 1;
inline constexpr int wNetworkLayer_State_Registering = 2;
inline constexpr int wNetworkLayer_State_Registered = 3;

struct wNetworkSubLayer;
struct wNetworkLayer;
typedef void (*wNetworkLayer_Callback)(wNetworkLayer* layer);

struct wNetworkLayer {
    uint16_t m_VendorID;
    DoradozLayer* m_PacketLayer;
    int m_State;
    uint32_t m_LastRegisterRequest;  // monotonic ms (low 32 bits); 0 = send on the next work call
    wNetworkLayer_Callback m_OnRegistered;
    wNetworkLayer_Callback m_OnDisconnected;
    wNetworkSubLayer* m_Networks[wNetworkLayer_NetworkSlots];
    // One past the highest slot in use (0: none). Slots are taken lowest first, so the walks over
    // the memberships stop here instead of reading thousands of empty slots on every pass.
    int m_SlotEnd;
    uint32_t m_Address;          // from "IP"
    uint32_t m_ServerTime;       // seconds, from "NTC"
    uint32_t m_ServerTimeNow;    // estimate of the server's time now, seconds
    uint64_t m_ServerTimeArrival;  // monotonic ms at which "NTC" arrived; 0 = none yet
    void* m_User;
};

void wNetworkLayer_Initialize(wNetworkLayer* layer, DoradozLayer* packetLayer, uint16_t vendorID, void* user);
// One pass: the server time estimate, "RV_REQ" while registering, every membership's work. 0.
int wNetworkLayer_Work(wNetworkLayer* layer, uint64_t now);
void wNetworkLayer_RegisterVendor(wNetworkLayer* layer);
void wNetworkLayer_RegisterChallange(wNetworkLayer* layer, const DoradozPacket* packet);
void wNetworkLayer_Registered(wNetworkLayer* layer);
// A membership in the first free slot (its registration starts at once when the layer is
// registered); NULL when all slots are taken or memory runs out. The id is cut to 64 bytes.
wNetworkSubLayer* wNetworkLayer_CreateNetwork(wNetworkLayer* layer, const char* networkID, uint8_t idLength,
                                              uint16_t deviceID, const char* uuidText);
// Disposes the membership, clears its slot and frees it.
void wNetworkLayer_DisposeNetwork(wNetworkSubLayer* network);
// The packet layer's callback.
void wNetworkLayer_PacketReceived(DoradozLayer* packetLayer, DoradozPacket* packet);
// Local delivery of a packet a membership sends.
void wNetworkLayer_SendPacket(wNetworkLayer* layer, const DoradozPacket* packet);
void wNetworkLayer_Connected(wNetworkLayer* layer);
void wNetworkLayer_ReConnected(wNetworkLayer* layer);
void wNetworkLayer_Disconnected(wNetworkLayer* layer);
void wNetworkLayer_Dispose(wNetworkLayer* layer);
