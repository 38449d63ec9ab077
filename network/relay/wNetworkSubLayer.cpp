/*
 * Runs one network membership as a state machine: Work is called again and again and acts on
 * m_State and m_Timer, while PacketReceived feeds in the server's answers. Initialize leaves it
 * disconnected, Connected makes it due for registration, Work sends the request, and the answer
 * leads to Registered, after which Work opens the channels. Control packets are queued directly on
 * the packet layer, whereas other traffic passes through SendPacket and its check for the
 * registered state. Removal is only marked at first; Work or the server's answer later hands the
 * membership to wNetworkLayer_DisposeNetwork, and the code here does not touch it after that call.
 */
#include "network/relay/wNetworkSubLayer.h"

#include <cstdio>
#include <cstring>

#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/util/Memory.h"
#include "network/relay/wNetworkChannel.h"
#include "network/relay/wNetworkLayer.h"

// Indexed by m_State, so the order must match wNetworkSubLayer_State: entry 4 is "DISCONNECTED",
// for instance.
const char* const wNetworkSubLayer_Status_STR[8] = {"UNREGISTERED", "REGISTERING", "REGISTERED", "UNREGISTERING",
                                                    "DISCONNECTED", "REMOVED",     "DELETED",    "MOVING"};

namespace {

// Without the terminating zero; m_UUID has 37 bytes to hold both.
constexpr uint8_t kUUIDTextLength = 36;

// The method is compared by its stored length, not as a terminated string. Checking the length
// first keeps memcmp inside the method and tells "LISTEN" (6) from "UNLISTEN" (8).
bool MethodIs(const DoradozPacket* packet, const char* name) {
    const size_t n = std::strlen(name);
    return packet->m_Method && packet->m_MethodLength == n && std::memcmp(packet->m_Method, name, n) == 0;
}

// A membership that is being left keeps going its way whatever the link does.
bool Leaving(const wNetworkSubLayer* network) {
    return network->m_State == wNetworkSubLayer_REMOVED || network->m_State == wNetworkSubLayer_UNREGISTERING ||
           network->m_State == wNetworkSubLayer_DELETED;
}

DoradozLayer* PacketLayer(wNetworkSubLayer* network) { return network->m_Layer->m_PacketLayer; }

// Slots below m_ChannelEnd may be empty, because a channel closed in the middle leaves a gap;
// hence the null check here and in the other walks.
void SetAllChannelStates(wNetworkSubLayer* network, int state) {
    for (int i = 0; i < network->m_ChannelEnd; ++i)
        if (wNetworkChannel* channel = network->m_Channels[i]) channel->m_State = state;
}

// Empties a channel slot and moves the end of the slots in use down past the empty ones.
void ClearChannelSlot(wNetworkSubLayer* network, int slot) {
    // With slots 0, 1 and 2 in use the end is 3. Clearing slot 1 leaves it at 3, since slot 2 is
    // still taken; clearing slot 2 then moves it down to 1, past both empty slots.
    network->m_Channels[slot] = nullptr;
    while (network->m_ChannelEnd > 0 && !network->m_Channels[network->m_ChannelEnd - 1]) --network->m_ChannelEnd;
}

// Control packets (kind 0, packet id 1, header byte 1) go straight to the link: they are what
// registers the membership, so they cannot wait for it to be registered.
int SendControl(wNetworkSubLayer* network, uint8_t type, const char* networkID, uint8_t networkLength, uint8_t channel,
                uint16_t source, const char* method, const uint8_t* payload, uint32_t payloadLength) {
    DoradozPacket packet;
    const int r = DoradozLayer_CreatePacket(PacketLayer(network), &packet, 1, Doradoz_Kind_Control, type, 0, 0, 1,
                                            networkID, networkLength, channel, source, 0, method,
                                            static_cast<uint8_t>(std::strlen(method)), payloadLength);
    if (r != 0) return 1;
    // "UNREGISTER" gets here with a null payload and length 0.
    DoradozLayer_AddBuffer(&packet, payload, 0, payloadLength);
    DoradozLayer_EnqueuePacket(PacketLayer(network), &packet, nullptr, nullptr);
    return 0;
}

int SendRegisterRequest(wNetworkSubLayer* network) {
    // Sized for the longest id: a length byte, up to 64 id bytes, the fixed-device flag and a
    // two-byte device id. A 5-byte id gives 1 + 5 + 1 + 2 = 9 bytes.
    uint8_t payload[1 + wNetworkSubLayer_MaxIDLength + 3];
    uint32_t n = 0;
    payload[n++] = network->m_NetworkIDLength;
    std::memcpy(payload + n, network->m_NetworkID, network->m_NetworkIDLength);
    n += network->m_NetworkIDLength;
    payload[n++] = network->m_FixedDevice ? 1 : 0;
    // Without a fixed device id the request carries 0xFFFF, which asks the server to assign one.
    n += static_cast<uint32_t>(
        Memory_UInt16ToBuffer(payload + n, network->m_FixedDevice ? network->m_DeviceID : wNetworkSubLayer_AssignedDevice));
    // The header's network id stays empty and its source 0, as the membership has no place in the
    // network yet; the wanted id travels in the payload.
    return SendControl(network, Doradoz_Type_Network, "", 0, 0, 0, "VNW_REQ", payload, n);
}

// The header alone names the membership to end, so this must be sent while m_NetworkID and
// m_DeviceID still hold the values that were registered.
int SendUnregister(wNetworkSubLayer* network) {
    return SendControl(network, Doradoz_Type_Network, network->m_NetworkID, network->m_NetworkIDLength, 0,
                       network->m_DeviceID, "UNREGISTER", nullptr, 0);
}

// The output buffer needs 65 bytes: an id of 70 bytes is cut to 64 and the zero goes to index 64.
// A null id gives an empty one whatever length was passed. The terminator lets the id be printed
// with "%s".
void CopyID(char* out, uint8_t* outLength, const char* id, uint8_t length) {
    if (length > wNetworkSubLayer_MaxIDLength) length = wNetworkSubLayer_MaxIDLength;
    if (!id) length = 0;
    if (length) std::memcpy(out, id, length);
    out[length] = '\0';
    *outLength = length;
}

void AnswerDiscover(wNetworkSubLayer* network, const DoradozPacket* request) {
    uint8_t numbers[wNetworkSubLayer_ChannelSlots];
    uint32_t count = 0;
    for (int i = 0; i < network->m_ChannelEnd; ++i)
        if (const wNetworkChannel* channel = network->m_Channels[i]) numbers[count++] = channel->m_ChannelNumber;
    DoradozPacket answer;
    // The payload is the channel count, the channel numbers, the uuid's length and the uuid with
    // its zero. Three open channels give 1 + 3 + 1 + 36 + 1 = 42 bytes; the size must agree with
    // what is added below.
    if (wNetworkSubLayer_CreateResponse(network, &answer, request, 1 + count + 1 + kUUIDTextLength + 1) != 0) return;
    DoradozLayer_AddUInt8(&answer, static_cast<uint8_t>(count));
    DoradozLayer_AddBuffer(&answer, numbers, 0, count);
    DoradozLayer_AddUInt8(&answer, kUUIDTextLength + 1);
    DoradozLayer_AddBuffer(&answer, network->m_UUID, 0, kUUIDTextLength + 1);
    (void)wNetworkSubLayer_SendPacket(network, &answer, nullptr, nullptr);
}

// Replies to an announcement with a one-way "DISCOVER" to the announcing device, on the channel
// named in the second payload byte. Payloads too short to hold that byte are ignored.
void AnswerAnnounce(wNetworkSubLayer* network, const DoradozPacket* packet) {
    if (packet->m_PayloadLength < 2) return;
    const uint8_t a = packet->m_Payload[0];
    const uint8_t channel = packet->m_Payload[1];
    std::printf("Got NETWORK ANNOUNCE %u, %u\r\n", a, channel);
    DoradozPacket discover;
    // The id is used up even when the packet cannot be created; the 16-bit counter goes from 65535
    // back to 0.
    if (wNetworkSubLayer_CreatePacket(network, &discover, network->m_PacketIDCounter++, Doradoz_Kind_OneWay,
                                      Doradoz_Type_ChannelControl, 0, 0, 0, packet->m_SrcDevice, channel, "DISCOVER", 8,
                                      0) != 0)
        return;
    (void)wNetworkSubLayer_SendPacket(network, &discover, nullptr, nullptr);
}

// Answers true when the membership was disposed.
bool NetworkPacket(wNetworkSubLayer* network, DoradozPacket* packet) {
    const uint8_t* p = packet->m_Payload;
    const uint32_t n = packet->m_PayloadLength;
    if (MethodIs(packet, "VNW_REQ")) {
        // Forced, so a request from the other side starts a new registration in whatever state the
        // membership is.
        wNetworkSubLayer_Register(network, 1);
    } else if (MethodIs(packet, "VNW_RESP")) {
        // Byte 0 is the result and bytes 1 and 2 are the device id. After a refusal the state is
        // left alone, so a registering membership is tried again once Work sees its timer run out.
        if (n < 3) return false;
        if (p[0] == 0) {
            Memory_ParseUInt16(p + 1, &network->m_DeviceID);
            (void)wNetworkSubLayer_Registered(network);
        } else {
            std::printf("Error connecting to VNW: %u\r\n", p[0]);
        }
    } else if (MethodIs(packet, "VNW_INFO")) {
        if (n >= 2) Memory_ParseUInt16(p, &network->m_NetworkInfo);
    } else if (MethodIs(packet, "UNREGISTER")) {
        if (n >= 1 && p[0] == 0) {
            // Read before the call, because UnRegistered disposes the membership in this state and
            // it must not be looked at afterwards.
            const bool disposes = network->m_State == wNetworkSubLayer_UNREGISTERING;
            wNetworkSubLayer_UnRegistered(network);
            return disposes;
        }
    } else if (MethodIs(packet, "DISCOVER")) {
        // Other kinds of "DISCOVER" get no answer here.
        if (packet->m_Kind == Doradoz_Kind_AllRequest) AnswerDiscover(network, packet);
    } else if (MethodIs(packet, "ANNOUNCE")) {
        AnswerAnnounce(network, packet);
    }
    return false;
}

void ChannelControlPacket(wNetworkSubLayer* network, const DoradozPacket* packet) {
    // A first payload byte of 0 means success. A refused "LISTEN" changes nothing here; a channel
    // still waiting for its answer is put back by Work after 10 s.
    if (packet->m_PayloadLength < 1 || packet->m_Payload[0] != 0) return;
    wNetworkChannel* channel = wNetworkSubLayer_GetChannel(network, packet->m_ChannelID);
    if (!channel) return;
    if (MethodIs(packet, "LISTEN")) {
        wNetworkChannel_Registered(channel);
    } else if (MethodIs(packet, "UNLISTEN")) {
        // A result of 1 means the channel is finished. Its slot is cleared first, while
        // m_SlotIndex can still be read and so that no lookup finds a disposed channel.
        if (wNetworkChannel_Unregistered(channel) == 1) {
            ClearChannelSlot(network, channel->m_SlotIndex);
            wNetworkChannel_Dispose(channel);
        }
    }
}

}  // namespace

int wNetworkSubLayer_Initialize(wNetworkSubLayer* network, wNetworkLayer* layer, uint16_t slotIndex, const char* id,
                                uint8_t idLength, uint16_t deviceID, const char* uuidText) {
    // Gives empty channel slots, an end of 0 and no move target. As it overwrites everything, a
    // membership in use must go through Dispose first, or its channels are lost.
    std::memset(network, 0, sizeof(*network));
    network->m_SlotIndex = slotIndex;
    network->m_Layer = layer;
    CopyID(network->m_NetworkID, &network->m_NetworkIDLength, id, idLength);
    network->m_DeviceID = deviceID;
    network->m_FixedDevice = deviceID != wNetworkSubLayer_AssignedDevice ? 1 : 0;
    // Longer text is cut to 36 characters; with none, m_UUID stays all zeros.
    if (uuidText) std::snprintf(network->m_UUID, sizeof(network->m_UUID), "%s", uuidText);
    // Work sends no registration from this state; Connected has to be called first.
    network->m_State = wNetworkSubLayer_DISCONNECTED;
    return EventHooks_Initialize(&network->m_Hooks, network);
}

wNetworkChannel* wNetworkSubLayer_Listen(wNetworkSubLayer* network, uint8_t number,
                                         wNetworkChannel_RegisteredCallback onRegistered,
                                         wNetworkChannel_PacketHandler onPacket) {
    wNetworkChannel* channel = wNetworkSubLayer_GetChannel(network, number);
    if (channel) {
        // The channel keeps its slot and its address, so pointers to it stay valid.
        wNetworkChannel_Reset(channel, channel->m_SlotIndex, number, onRegistered, onPacket);
        return channel;
    }
    // Channel numbers are 8-bit and a number already open is reused above, so the 256 slots are
    // enough for one channel per number.
    for (int i = 0; i < wNetworkSubLayer_ChannelSlots; ++i) {
        if (network->m_Channels[i]) continue;
        if (wNetworkChannel_Initiate(network, static_cast<uint8_t>(i), number, onRegistered, onPacket, &channel) != 0)
            return nullptr;
        network->m_Channels[i] = channel;
        // Filling a gap leaves the end alone: with slots 0 and 2 in use the new channel takes slot
        // 1 and the end stays 3.
        if (i >= network->m_ChannelEnd) network->m_ChannelEnd = i + 1;
        return channel;
    }
    return nullptr;
}

wNetworkChannel* wNetworkSubLayer_GetChannel(wNetworkSubLayer* network, uint8_t number) {
    for (int i = 0; i < network->m_ChannelEnd; ++i) {
        wNetworkChannel* channel = network->m_Channels[i];
        if (channel && channel->m_ChannelNumber == number) return channel;
    }
    return nullptr;
}

int wNetworkSubLayer_CreatePacket(wNetworkSubLayer* network, DoradozPacket* packet, uint16_t packetID, uint8_t kind,
                                  uint8_t protocolType, uint8_t encryption, uint16_t segmentValue, uint8_t headerByte,
                                  uint16_t destination, uint8_t channel, const char* method, uint8_t methodLength,
                                  uint32_t payloadLength) {
    return DoradozLayer_CreatePacket(PacketLayer(network), packet, packetID, kind, protocolType, encryption, segmentValue,
                                     headerByte, network->m_NetworkID, network->m_NetworkIDLength, channel,
                                     network->m_DeviceID, destination, method, methodLength, payloadLength);
}

// The request's packet id, channel, method and encryption are copied and its source becomes the
// destination, so the asker can match the answer. A request of kind 2 with id 40 from device 7 is
// answered with kind 3, id 40, to device 7.
int wNetworkSubLayer_CreateResponse(wNetworkSubLayer* network, DoradozPacket* packet, const DoradozPacket* request,
                                    uint32_t payloadLength) {
    uint8_t kind = 0;
    switch (request->m_Kind) {
    case Doradoz_Kind_Request: kind = Doradoz_Kind_Response; break;
    case Doradoz_Kind_NetworkRequest: kind = Doradoz_Kind_NetworkResponse; break;
    case Doradoz_Kind_AllRequest: kind = Doradoz_Kind_AllResponse; break;
    case Doradoz_Kind_DeviceRequest: kind = Doradoz_Kind_DeviceResponse; break;
    // One-way packets and responses are refused, so an answer is never itself answered.
    default: return -1;
    }
    return wNetworkSubLayer_CreatePacket(network, packet, request->m_PacketID, kind, request->m_ProtocolMessageType,
                                         request->m_Encryption, 0, request->m_HeaderByte, request->m_SrcDevice,
                                         request->m_ChannelID, request->m_Method, request->m_MethodLength, payloadLength);
}

int wNetworkSubLayer_SendPacket(wNetworkSubLayer* network, DoradozPacket* packet, wLinkLayer_StatusCallback callback,
                                void* user) {
    // Local delivery comes first and does not depend on the state: after it the packet is either
    // handed to the queue or disposed, and the caller must not use it again in either case. The
    // callback is passed on only when the packet is queued.
    wNetworkLayer_SendPacket(network->m_Layer, packet);
    if (network->m_State == wNetworkSubLayer_REGISTERED) {
        DoradozLayer_EnqueuePacket(PacketLayer(network), packet, callback, user);
        return 0;
    }
    DoradozLayer_DisposePacket(PacketLayer(network), packet);
    return 1;
}

void wNetworkSubLayer_Register(wNetworkSubLayer* network, uint8_t force) {
    // Without force this acts only when a registration is due, so repeated calls do not send
    // repeated requests.
    if (network->m_State != wNetworkSubLayer_UNREGISTERED && !force) return;
    // Forgets an id the server assigned earlier, so that a new one is asked for; a fixed id is
    // kept.
    if (!network->m_FixedDevice) network->m_DeviceID = wNetworkSubLayer_AssignedDevice;
    (void)SendRegisterRequest(network);
    // Set even when the request could not be sent: the retry in Work covers that case as well as a
    // lost answer. The timer for it is set by Work before it calls here.
    network->m_State = wNetworkSubLayer_REGISTERING;
}

int wNetworkSubLayer_UnRegister(wNetworkSubLayer* network) {
    // From these two states the answer to "UNREGISTER" ends the membership. While moving, the
    // request is sent without a change of state, so the answer completes the move instead. In
    // other states nothing is sent and the result is 0.
    if (network->m_State == wNetworkSubLayer_REGISTERED || network->m_State == wNetworkSubLayer_REMOVED) {
        network->m_State = wNetworkSubLayer_UNREGISTERING;
        return SendUnregister(network);
    }
    if (network->m_State == wNetworkSubLayer_MOVING) return SendUnregister(network);
    return 0;
}

int wNetworkSubLayer_MoveTo(wNetworkSubLayer* network, const char* id, uint8_t length, uint16_t deviceID) {
    // A second move before the first is done reuses the record, so the latest target wins.
    if (!network->m_MoveTarget) {
        network->m_MoveTarget =
            static_cast<wNetworkSubLayer_MoveTarget*>(WAllocator_Calloc(1, sizeof(wNetworkSubLayer_MoveTarget)));
        if (!network->m_MoveTarget) return -1;
    }
    wNetworkSubLayer_MoveTarget* target = network->m_MoveTarget;
    CopyID(target->m_NetworkID, &target->m_NetworkIDLength, id, length);
    target->m_DeviceID = deviceID;
    target->m_FixedDevice = deviceID != wNetworkSubLayer_AssignedDevice ? 1 : 0;
    // The new id waits in the target because the "UNREGISTER" below must still carry the old one;
    // UnRegistered swaps them when the answer arrives.
    network->m_State = wNetworkSubLayer_MOVING;
    (void)SendUnregister(network);
    return 0;
}

int wNetworkSubLayer_DisposeNetwork(wNetworkSubLayer* network) {
    network->m_Timer = 0;
    // Only marks the membership: the next pass of Work sends "UNREGISTER" if the network layer is
    // registered, or disposes it directly.
    network->m_State = wNetworkSubLayer_REMOVED;
    return 5;
}

int wNetworkSubLayer_Discover(wNetworkSubLayer* network) {
    DoradozPacket packet;
    const int r = wNetworkSubLayer_CreatePacket(network, &packet, network->m_PacketIDCounter++,
                                                Doradoz_Kind_NetworkOneWay, Doradoz_Type_Network, 0, 0, 0, 0, 0,
                                                "DISCOVER", 8, 0);
    if (r != 0) return r;
    return wNetworkSubLayer_SendPacket(network, &packet, nullptr, nullptr);
}

void wNetworkSubLayer_Connected(wNetworkSubLayer* network) {
    // A new link voids earlier registrations, so everything starts over, except that a membership
    // being left must not be registered again.
    if (Leaving(network)) return;
    network->m_State = wNetworkSubLayer_UNREGISTERED;
    SetAllChannelStates(network, wNetworkChannel_State_Unregistered);
}

void wNetworkSubLayer_Disconnected(wNetworkSubLayer* network) {
    // Done before the check below, since the channels of a membership being left lose the link
    // too.
    SetAllChannelStates(network, wNetworkChannel_State_Disconnected);
    if (Leaving(network)) return;
    network->m_State = wNetworkSubLayer_DISCONNECTED;
}

int wNetworkSubLayer_Registered(wNetworkSubLayer* network) {
    network->m_State = wNetworkSubLayer_REGISTERED;
    // Lets the next pass of Work open the channels at once instead of waiting for an old timer.
    network->m_Timer = 0;
    return 2;
}

void wNetworkSubLayer_UnRegistered(wNetworkSubLayer* network) {
    if (network->m_State == wNetworkSubLayer_UNREGISTERING) {
        std::printf("Unregistered from VNW(%u): %s\r\n", network->m_DeviceID, network->m_NetworkID);
        // The membership may be gone after this call, hence the immediate return.
        wNetworkLayer_DisposeNetwork(network);
        return;
    }
    if (network->m_State == wNetworkSubLayer_MOVING && network->m_MoveTarget) {
        wNetworkSubLayer_MoveTarget* target = network->m_MoveTarget;
        std::printf("Unregistered from VNW(%u): %s (Moving to %s)\r\n", network->m_DeviceID, network->m_NetworkID,
                    target->m_NetworkID);
        // Both id buffers have the same size, so the terminating zero is copied along.
        std::memcpy(network->m_NetworkID, target->m_NetworkID, sizeof(network->m_NetworkID));
        network->m_NetworkIDLength = target->m_NetworkIDLength;
        network->m_FixedDevice = target->m_FixedDevice;
        network->m_DeviceID = target->m_DeviceID;
        network->m_State = wNetworkSubLayer_UNREGISTERED;
        // The channels survive the move and are opened again under the new id once it is
        // registered.
        SetAllChannelStates(network, wNetworkChannel_State_Unregistered);
        WAllocator_Free(target);
        // Cleared before the event is raised, so a hook finds the move complete and may start
        // another one.
        network->m_MoveTarget = nullptr;
        EventHooks_NewEvent(&network->m_Hooks, wNetworkSubLayer_Event_Moved, network);
        return;
    }
    // An "UNREGISTER" that was not part of leaving or moving makes Work register again.
    network->m_State = wNetworkSubLayer_UNREGISTERED;
}

void wNetworkSubLayer_PacketReceived(wNetworkSubLayer* network, DoradozPacket* packet) {
    // Handled in every state, because the answers that complete a registration arrive before the
    // membership is registered. The return matters: the packet may have disposed the membership.
    if (packet->m_ProtocolMessageType == Doradoz_Type_Network) {
        (void)NetworkPacket(network, packet);
        return;
    }
    if (packet->m_ProtocolMessageType == Doradoz_Type_ChannelControl) ChannelControlPacket(network, packet);
    if (network->m_State != wNetworkSubLayer_REGISTERED) return;
    // Looked up only now, as an "UNLISTEN" answer above may have removed the channel. A "LISTEN"
    // answer is passed on to its channel as well.
    wNetworkChannel* channel = wNetworkSubLayer_GetChannel(network, packet->m_ChannelID);
    if (channel) wNetworkChannel_PacketReceived(channel, packet);
}

void wNetworkSubLayer_Work(wNetworkSubLayer* network) {
    const uint32_t now = SystemMonotonic();
    switch (network->m_State) {
    case wNetworkSubLayer_UNREGISTERED:
        // A request sent at second 100 sets the timer to 105. The first pass from then on goes
        // back to UNREGISTERED, and the pass after it sends the next request.
        network->m_Timer = now + wNetworkSubLayer_RegisterRetryS;
        wNetworkSubLayer_Register(network, 0);
        break;
    case wNetworkSubLayer_REGISTERING:
        if (now >= network->m_Timer) network->m_State = wNetworkSubLayer_UNREGISTERED;
        break;
    case wNetworkSubLayer_REGISTERED:
        // The channels are looked at once a second, not on each pass.
        if (now < network->m_Timer) break;
        network->m_Timer = now + wNetworkSubLayer_ListenRetryS;
        for (int i = 0; i < network->m_ChannelEnd; ++i) {
            wNetworkChannel* channel = network->m_Channels[i];
            if (!channel) continue;
            int r = 0;
            // A "LISTEN" whose answer was lost would leave the channel waiting for good.
            if (channel->m_State == wNetworkChannel_State_ListenSent &&
                static_cast<uint32_t>(now - channel->m_ListenSentAt) >= wNetworkSubLayer_ListenAnswerS)
                channel->m_State = wNetworkChannel_State_Unregistered;
            if (channel->m_State == wNetworkChannel_State_Unregistered) r = wNetworkChannel_Register(channel);
            else if (channel->m_State == wNetworkChannel_State_ToUnlisten) r = wNetworkChannel_UnRegister(channel);
            // A non-zero result ends the walk; channels in higher slots wait for the next round, a
            // second later.
            if (r != 0) {
                network->m_Timer = now + wNetworkSubLayer_ListenRetryS;
                break;
            }
        }
        break;
    case wNetworkSubLayer_UNREGISTERING:
        // No answer came within the 2 s wait, so the next pass disposes the membership without
        // one.
        if (now >= network->m_Timer) network->m_State = wNetworkSubLayer_DELETED;
        break;
    case wNetworkSubLayer_REMOVED:
        // UnRegister moves the state on to UNREGISTERING, so the request goes out once. If the
        // network layer is not registered there is nobody to tell, and the membership is disposed
        // at once.
        if (network->m_Layer->m_State == wNetworkLayer_State_Registered) {
            (void)wNetworkSubLayer_UnRegister(network);
            network->m_Timer = now + wNetworkSubLayer_UnregisterWaitS;
        } else {
            wNetworkLayer_DisposeNetwork(network);
            // Returns instead of breaking, because the channel walk below would use a disposed
            // membership.
            return;
        }
        break;
    case wNetworkSubLayer_DELETED:
        wNetworkLayer_DisposeNetwork(network);
        return;
    default:
        break;
    }
    // A channel's work may change the slots: the slot and the end are read afresh each time.
    for (int i = 0; i < network->m_ChannelEnd; ++i)
        if (wNetworkChannel* channel = network->m_Channels[i]) wNetworkChannel_Work(channel);
}

void wNetworkSubLayer_Dispose(wNetworkSubLayer* network) {
    for (int i = 0; i < network->m_ChannelEnd; ++i) {
        wNetworkChannel* c = network->m_Channels[i];
        if (!c) continue;
        // Emptied before the channel is disposed, so a lookup made meanwhile cannot find it.
        network->m_Channels[i] = nullptr;
        wNetworkChannel_Dispose(c);
    }
    network->m_ChannelEnd = 0;
    WAllocator_Free(network->m_MoveTarget);
    network->m_MoveTarget = nullptr;
    EventHooks_Dispose(&network->m_Hooks);
}
