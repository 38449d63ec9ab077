/*
 * Drives the registration handshake over a packet layer and hands packets to the memberships kept
 * in a slot table. While registering, wNetworkLayer_Work repeats "RV_REQ"; an "RV_RESP" is
 * answered with "CHA_REQ", and an accepted "CHA_RESP" marks the layer registered and connects the
 * memberships. Received packets enter at wNetworkLayer_PacketReceived, which handles system and
 * registration types here and routes the rest; wNetworkLayer_SendPacket routes our own packets to
 * local memberships. m_SlotEnd, one past the highest used slot, bounds the walks over existing
 * memberships.
 */
#include "network/relay/wNetworkLayer.h"

#include <cstdio>
#include <cstring>

#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/util/Memory.h"
#include "network/relay/wNetworkSubLayer.h"

namespace {

// The lengths are compared first, so a method that merely begins with the name does not match, and
// no terminating 0 is needed.
bool MethodIs(const DoradozPacket* packet, const char* name) {
    const size_t n = std::strlen(name);
    return packet->m_Method && packet->m_MethodLength == n && std::memcmp(packet->m_Method, name, n) == 0;
}

// A membership's network is the packet's network when both ids are the same bytes: one id that
// merely begins with the other is another network.
bool SameNetwork(const wNetworkSubLayer* network, const char* id, uint8_t length) {
    // Two empty ids count as equal without reading either pointer.
    return network->m_NetworkIDLength == length && (length == 0 || std::memcmp(network->m_NetworkID, id, length) == 0);
}

int SendRegistration(wNetworkLayer* layer, const char* method, const uint8_t* payload, uint32_t length) {
    DoradozPacket packet;
    // Cut before the packet is created, so that the declared length and the bytes added below
    // agree.
    if (length > DoradozLayer_MaxPayloadLength) length = DoradozLayer_MaxPayloadLength;
    const int r = DoradozLayer_CreatePacket(layer->m_PacketLayer, &packet, 1, Doradoz_Kind_Control,
                                            Doradoz_Type_Registration, 0, 0, 1, "", 0, 0, 0, 0, method,
                                            static_cast<uint8_t>(std::strlen(method)), length);
    if (r != 0) return r;
    DoradozLayer_AddBuffer(&packet, payload, 0, length);
    DoradozLayer_EnqueuePacket(layer->m_PacketLayer, &packet, nullptr, nullptr);
    return 0;
}

// Routes a packet to the memberships it is addressed to. `skipSource`: the packet is one of
// ours, and the membership that sent it does not get it back.
void Route(wNetworkLayer* layer, DoradozPacket* packet, bool skipSource) {
    // The kind decides how much of the address counts: these two ignore network and device, the
    // next two need only the same network, and all others need both to match.
    const bool everyNetwork = packet->m_Kind == Doradoz_Kind_AllOneWay || packet->m_Kind == Doradoz_Kind_AllRequest;
    const bool everyDevice =
        packet->m_Kind == Doradoz_Kind_NetworkOneWay || packet->m_Kind == Doradoz_Kind_NetworkRequest;
    for (int i = 0; i < layer->m_SlotEnd; ++i) {
        wNetworkSubLayer* network = layer->m_Networks[i];
        if (!network) continue;
        if (skipSource && network->m_DeviceID == packet->m_SrcDevice) continue;
        if (everyNetwork) {
            wNetworkSubLayer_PacketReceived(network, packet);
            continue;
        }
        if (!SameNetwork(network, packet->m_Network, packet->m_NetworkLength)) continue;
        if (everyDevice) {
            wNetworkSubLayer_PacketReceived(network, packet);
            continue;
        }
        if (network->m_DeviceID == packet->m_DestDevice) {
            wNetworkSubLayer_PacketReceived(network, packet);
            // A packet for one device ends at the first matching slot.
            return;
        }
    }
}

void SystemPacket(wNetworkLayer* layer, const DoradozPacket* packet) {
    if (!packet->m_Method) return;
    const uint8_t* p = packet->m_Payload;
    const uint32_t n = packet->m_PayloadLength;
    if (std::strcmp(packet->m_Method, "IP") == 0) {
        // Byte 0 must be 1 and bytes 1 to 4 hold the value, hence at least 5 bytes; otherwise the
        // previous address stays.
        if (n >= 5 && p[0] == 1) Memory_ParseUInt32(p + 1, &layer->m_Address);
    } else if (std::strcmp(packet->m_Method, "NTC") == 0) {
        // Monotonic milliseconds, the base from which wNetworkLayer_Work advances the server time;
        // a non-zero value switches that calculation on.
        layer->m_ServerTimeArrival = SystemMonotonicMS();
        if (n >= 5 && p[0] == 1) Memory_ParseUInt32(p + 1, &layer->m_ServerTime);
    }
}

void RegistrationPacket(wNetworkLayer* layer, const DoradozPacket* packet) {
    if (MethodIs(packet, "RV_REQ")) {
        wNetworkLayer_RegisterVendor(layer);
    } else if (MethodIs(packet, "RV_RESP")) {
        wNetworkLayer_RegisterChallange(layer, packet);
    } else if (MethodIs(packet, "CHA_RESP")) {
        // The length is tested first because an empty payload has no result byte. A result other
        // than 1 leaves the state alone, so the periodic requests go on.
        if (packet->m_PayloadLength >= 1 && packet->m_Payload[0] == 1) wNetworkLayer_Registered(layer);
    }
}

}  // namespace

void wNetworkLayer_Initialize(wNetworkLayer* layer, DoradozLayer* packetLayer, uint16_t vendorID, void* user) {
    std::printf("wNetworkLayer_Initialize();\r\n");
    // Zeroing empties the slots and clears the callbacks, so callbacks have to be set after this
    // call.
    std::memset(layer, 0, sizeof(*layer));
    layer->m_VendorID = vendorID;
    layer->m_PacketLayer = packetLayer;
    layer->m_State = wNetworkLayer_State_Registering;
    layer->m_User = user;
}

int wNetworkLayer_Work(wNetworkLayer* layer, uint64_t now) {
    if (layer->m_ServerTimeArrival) {
        // A `now` before the arrival counts as no time passed. With arrival 10000 and now 12500,
        // since is 2500 and the server time advances by 2 whole seconds.
        const uint64_t since = now >= layer->m_ServerTimeArrival ? now - layer->m_ServerTimeArrival : 0;
        layer->m_ServerTimeNow = layer->m_ServerTime + static_cast<uint32_t>(since / 1000);
    }
    if (layer->m_State == wNetworkLayer_State_Registering) {
        const uint32_t now32 = static_cast<uint32_t>(now);
        // Zero means no request was sent since connecting, so one goes out at once. The unsigned
        // 32-bit difference survives wrap-around: from 0xFFFFFFF0 to 5 gives 21.
        if (layer->m_LastRegisterRequest == 0 ||
            static_cast<uint32_t>(now32 - layer->m_LastRegisterRequest) > wNetworkLayer_RegisterIntervalMS) {
            // A clock value of exactly 0 is stored as 1, since 0 would read as "never sent".
            layer->m_LastRegisterRequest = now32 ? now32 : 1;
            wNetworkLayer_RegisterVendor(layer);
        }
    }
    // A membership may dispose itself in its work: its slot and the end are read afresh each time.
    for (int i = 0; i < layer->m_SlotEnd; ++i)
        if (layer->m_Networks[i]) wNetworkSubLayer_Work(layer->m_Networks[i]);
    return 0;
}

void wNetworkLayer_RegisterVendor(wNetworkLayer* layer) {
    uint8_t vendor[2];
    Memory_UInt16ToBuffer(vendor, layer->m_VendorID);
    (void)SendRegistration(layer, "RV_REQ", vendor, sizeof(vendor));
}

// Sends the payload of the "RV_RESP" back as the "CHA_REQ".
void wNetworkLayer_RegisterChallange(wNetworkLayer* layer, const DoradozPacket* packet) {
    (void)SendRegistration(layer, "CHA_REQ", packet->m_Payload, packet->m_PayloadLength);
}

void wNetworkLayer_Registered(wNetworkLayer* layer) {
    // A repeated "CHA_RESP" must not connect the memberships or call the callback again.
    if (layer->m_State == wNetworkLayer_State_Registered) return;
    layer->m_State = wNetworkLayer_State_Registered;
    for (int i = 0; i < layer->m_SlotEnd; ++i)
        if (layer->m_Networks[i]) wNetworkSubLayer_Connected(layer->m_Networks[i]);
    if (layer->m_OnRegistered) layer->m_OnRegistered(layer);
}

wNetworkSubLayer* wNetworkLayer_CreateNetwork(wNetworkLayer* layer, const char* networkID, uint8_t idLength,
                                              uint16_t deviceID, const char* uuidText) {
    // Takes the lowest free slot, so indexes of disposed memberships are reused. The result is
    // null when all slots are taken or when allocation or initialization fails.
    for (int i = 0; i < wNetworkLayer_NetworkSlots; ++i) {
        if (layer->m_Networks[i]) continue;
        auto* network = static_cast<wNetworkSubLayer*>(WAllocator_Calloc(1, sizeof(wNetworkSubLayer)));
        if (!network) return nullptr;
        if (wNetworkSubLayer_Initialize(network, layer, static_cast<uint16_t>(i), networkID, idLength, deviceID,
                                        uuidText) != 0) {
            // The membership is not in the table yet, so it is torn down directly instead of
            // through wNetworkLayer_DisposeNetwork.
            wNetworkSubLayer_Dispose(network);
            WAllocator_Free(network);
            return nullptr;
        }
        layer->m_Networks[i] = network;
        if (i >= layer->m_SlotEnd) layer->m_SlotEnd = i + 1;
        // wNetworkLayer_Registered has already made its round, so a membership added later is
        // connected here.
        if (layer->m_State == wNetworkLayer_State_Registered) wNetworkSubLayer_Connected(network);
        return network;
    }
    return nullptr;
}

void wNetworkLayer_DisposeNetwork(wNetworkSubLayer* network) {
    if (!network) return;
    wNetworkLayer* layer = network->m_Layer;
    wNetworkSubLayer_Dispose(network);
    // m_SlotIndex is read after wNetworkSubLayer_Dispose, which must therefore leave it intact.
    // The comparison keeps a membership that never entered the table from clearing another's slot.
    if (layer && network->m_SlotIndex < wNetworkLayer_NetworkSlots &&
        layer->m_Networks[network->m_SlotIndex] == network) {
        // The end then drops past all trailing empty slots: with 0, 1 and 3 in use, freeing 3
        // lowers it from 4 to 2.
        layer->m_Networks[network->m_SlotIndex] = nullptr;
        while (layer->m_SlotEnd > 0 && !layer->m_Networks[layer->m_SlotEnd - 1]) --layer->m_SlotEnd;
    }
    WAllocator_Free(network);
}

void wNetworkLayer_PacketReceived(DoradozLayer* packetLayer, DoradozPacket* packet) {
    // The packet layer's m_User has to point to this layer; while it is null, packets are dropped.
    auto* layer = static_cast<wNetworkLayer*>(packetLayer->m_User);
    if (!layer) return;
    switch (packet->m_ProtocolMessageType) {
    case Doradoz_Type_System:
        SystemPacket(layer, packet);
        return;
    case Doradoz_Type_Registration:
        RegistrationPacket(layer, packet);
        return;
    default:
        Route(layer, packet, false);
        return;
    }
}

void wNetworkLayer_SendPacket(wNetworkLayer* layer, const DoradozPacket* packet) {
    // Each receiver gets a copy of the record: what it changes (a payload it opens or
    // reassembles) must not change the packet that still goes to the server.
    DoradozPacket copy = *packet;
    // The copy gives up the link message, the write positions and the authentication name, which
    // stay with the original.
    copy.m_Message = nullptr;
    copy.m_PayloadCursor = nullptr;
    copy.m_PayloadLengthField = nullptr;
    copy.m_AuthName = wString{};
    copy.m_ReceiveTime = SystemMonotonic();
    Route(layer, &copy, true);
}

void wNetworkLayer_Connected(wNetworkLayer* layer) {
    layer->m_State = wNetworkLayer_State_Registering;
    // Makes the next wNetworkLayer_Work send "RV_REQ" without waiting out the interval.
    // Memberships hear of the connection only once registration succeeds.
    layer->m_LastRegisterRequest = 0;
}

void wNetworkLayer_ReConnected(wNetworkLayer* layer) { wNetworkLayer_Connected(layer); }

void wNetworkLayer_Disconnected(wNetworkLayer* layer) {
    if (layer->m_State == wNetworkLayer_State_Disconnected) return;
    // In this state wNetworkLayer_Work sends no requests until wNetworkLayer_Connected returns it
    // to registering.
    layer->m_State = wNetworkLayer_State_Disconnected;
    for (int i = 0; i < layer->m_SlotEnd; ++i)
        if (layer->m_Networks[i]) wNetworkSubLayer_Disconnected(layer->m_Networks[i]);
    if (layer->m_OnDisconnected) layer->m_OnDisconnected(layer);
}

void wNetworkLayer_Dispose(wNetworkLayer* layer) {
    std::printf("wNetworkLayer_Dispose();\r\n");
    // Disposing may lower m_SlotEnd during the loop, but only past empty slots, so no membership
    // is skipped. The layer's own memory is not freed here.
    for (int i = 0; i < layer->m_SlotEnd; ++i)
        if (layer->m_Networks[i]) wNetworkLayer_DisposeNetwork(layer->m_Networks[i]);
}
