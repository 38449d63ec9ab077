/*
 * Runs one numbered channel of a relay network: it builds packets, seals their payloads with AES
 * when a key is set, and matches responses to the sends that wait for them. A send with a callback
 * leaves an entry in m_Pending, which link status, responses, timeouts and disposal then work on.
 * Incoming packets are opened, offered to segmentation, then to waiting requests, then to the
 * handler. Callbacks may empty the pending list, so m_Generation is compared around those made
 * while their entry is still listed. wNetworkChannel_Work must be called regularly, because
 * timeouts are found only there.
 */
#include "network/relay/wNetworkChannel.h"

#include <bsd/stdlib.h>

#include <cstdio>
#include <cstring>

#include "Libs/Encryption/VUR_AESEncryption.h"
#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/util/MD5.h"
#include "core/util/Memory.h"
#include "network/relay/wNetworkLayer.h"
#include "network/relay/wNetworkSegmentation.h"

namespace {

constexpr uint8_t kUUIDTextLength = 36;

DoradozLayer* PacketLayer(wNetworkChannel* channel) { return channel->m_Network->m_Layer->m_PacketLayer; }

// The method is compared by its stored length and needs no NUL behind it. A packet without a
// method matches no name, and a longer method that merely begins with the name does not match
// either.
bool MethodIs(const DoradozPacket* packet, const char* name) {
    const size_t n = std::strlen(name);
    return packet->m_Method && packet->m_MethodLength == n && std::memcmp(packet->m_Method, name, n) == 0;
}

// Room to reserve for a payload once sealed: 16 IV bytes, 1 check byte and cipher text padded to
// the next full block. A request of 20 gives 16 + 33 = 49, which is 17 + 32; a request of 16 also
// gives 49, because a full last block gains a whole block of padding. Empty payloads stay empty
// and are never sealed.
uint32_t DeclaredLength(const wNetworkChannel* channel, uint32_t requested) {
    if (channel->m_EncryptionMode != wNetworkChannel_Encryption_AES || requested == 0) return requested;
    return (requested & ~15u) + 33u;
}

// The increment after each XOR makes the result depend on the order of the bytes: 1, 2 gives 1,
// while 2, 1 gives 3. No bytes give 0.
uint8_t CheckByte(const uint8_t* data, uint32_t n) {
    uint8_t c = 0;
    for (uint32_t i = 0; i < n; ++i) c = static_cast<uint8_t>((c ^ data[i]) + 1);
    return c;
}

// Lets go of an entry that is no longer in the pending list. The link slot it waits on (if any)
// forgets it, so that the slot's later status cannot reach freed memory; inside the send call
// that made it, the free is left to that call.
void FreePending(wNetworkChannel_Pending* entry) {
    // The send call still reads the entry after the network layer returns, so it is only marked
    // here and freed once that call has cleared m_Sending.
    if (entry->m_Sending) {
        entry->m_Finished = 1;
        return;
    }
    wLinkLayer_Message* slot = entry->m_Slot;
    // Link slots are reused, so this one is touched only while its user and callback still name
    // this entry; otherwise the status report of another message would be cut off.
    if (slot && slot->m_User == entry && slot->m_Callback == wNetworkChannel_OnMessageStatus) {
        slot->m_Callback = nullptr;
        slot->m_User = nullptr;
    }
    WAllocator_Free(entry);
}

// For entries that are still listed. Code that has already unlinked its entry calls FreePending
// directly.
void RemovePending(wNetworkChannel* channel, wNetworkChannel_Pending* entry) {
    (void)LinkedList_Remove(&channel->m_Pending, entry);
    FreePending(entry);
}

// Goes straight to the packet layer with the fixed packet ID 1 and no pending entry, so nothing
// here waits for an answer. A result of 0 means that the packet was built and queued, not that it
// was written.
int SendChannelControl(wNetworkChannel* channel, const char* method) {
    wNetworkSubLayer* network = channel->m_Network;
    DoradozPacket packet;
    if (wNetworkSubLayer_CreatePacket(network, &packet, 1, Doradoz_Kind_Control, Doradoz_Type_ChannelControl, 0, 0, 1, 0,
                                      channel->m_ChannelNumber, method, static_cast<uint8_t>(std::strlen(method)),
                                      0) != 0)
        return 1;
    DoradozLayer_EnqueuePacket(PacketLayer(channel), &packet, nullptr, nullptr);
    return 0;
}

// The answer is 37 bytes: one length byte holding 36, then the 36 characters of m_Utilizer, which
// are zeros while no UUID is set. It is built by the network layer directly and so is not sealed,
// whatever the channel's mode.
void AnswerDiscover(wNetworkChannel* channel, const DoradozPacket* request) {
    DoradozPacket answer;
    if (wNetworkSubLayer_CreateResponse(channel->m_Network, &answer, request, 1 + kUUIDTextLength) != 0) return;
    DoradozLayer_AddUInt8(&answer, kUUIDTextLength);
    DoradozLayer_AddBuffer(&answer, channel->m_Utilizer, 0, kUUIDTextLength);
    (void)wNetworkSubLayer_SendPacket(channel->m_Network, &answer, nullptr, nullptr);
}

// Hands a response to the request it answers. True when one matched.
bool MatchResponse(wNetworkChannel* channel, DoradozPacket* packet) {
    wNetworkChannel_Pending* entry = nullptr;
    LinkedList_Foreach(&channel->m_Pending, node) {
        auto* e = static_cast<wNetworkChannel_Pending*>(node->item);
        if (e->m_PacketID == packet->m_PacketID) {
            entry = e;
            break;
        }
    }
    if (!entry) return false;
    // The response counts as matched even without a callback, which keeps it from the channel's
    // handler.
    if (!entry->m_Callback) return true;
    wNetworkSubLayer* network = channel->m_Network;
    packet->m_User = entry->m_User;
    // Several devices may answer such a request, so its entry stays listed until the callback
    // returns nonzero or the timeout passes. The entry is not touched again if the generation
    // changed, since the callback then emptied the list and freed it.
    if (packet->m_Kind == Doradoz_Kind_NetworkResponse || packet->m_Kind == Doradoz_Kind_AllResponse) {
        const uint32_t generation = channel->m_Generation;
        const int more = entry->m_Callback(network, packet, wNetworkChannel_Status_OtherResponse, entry->m_User);
        if (generation == channel->m_Generation && more != 0) RemovePending(channel, entry);
        return true;
    }
    // A single answer ends the wait. The entry is unlinked before its callback runs, so a callback
    // that clears the list cannot free it a second time.
    const int status =
        packet->m_Kind == Doradoz_Kind_Response ? wNetworkChannel_Status_Response : wNetworkChannel_Status_OtherResponse;
    (void)LinkedList_Remove(&channel->m_Pending, entry);
    entry->m_Callback(network, packet, status, entry->m_User);
    FreePending(entry);
    return true;
}

}  // namespace

// Writes IV, check byte and cipher text to out, which needs 17 + 16 * (n / 16 + 1) bytes: 49 for n
// = 20. The IV is the MD5 digest of the 8 bytes of ivInput, so the same input gives the same IV
// and callers must vary it. Returns 0, or -2 when encryption fails.
int wNetworkChannel_Seal(const uint8_t key[16], uint64_t ivInput, const uint8_t* plain, uint32_t n, uint8_t* out) {
    uint8_t seed[8];
    Memory_UInt64ToBuffer(seed, ivInput);
    MD5Context md5;
    MD5_Init(&md5);
    MD5_Update(&md5, seed, sizeof(seed));
    VUR_AESKeyBlock block{};
    MD5_Final(block.iv, &md5);
    std::memcpy(block.key, key, 16);
    block.keyLength = 16;
    std::memcpy(out, block.iv, 16);
    // Taken over the plain text, so that wNetworkChannel_Open can compare it with what it
    // decrypted.
    out[16] = CheckByte(plain, n);
    size_t outLength = 16u * (n / 16u + 1u);
    const int r = VUR_AESEncryption_QuickEncrypt(&block, plain, n, out + wNetworkChannel_EnvelopeHeader, &outLength);
    std::memset(&block, 0, sizeof(block));
    return r == 0 ? 0 : -2;
}

// Reverses wNetworkChannel_Seal and returns the plain length. -1 means a length that cannot be an
// envelope or a failed decryption, -2 a check byte that does not fit. The shortest envelope is 33
// bytes, and out needs room for the whole cipher text, for example 32 bytes for an envelope of 49,
// even if the plain text is shorter.
int wNetworkChannel_Open(const uint8_t key[16], const uint8_t* envelope, uint32_t length, uint8_t* out) {
    if (length < wNetworkChannel_EnvelopeHeader + 16 || (length - wNetworkChannel_EnvelopeHeader) % 16 != 0) return -1;
    VUR_AESKeyBlock block{};
    std::memcpy(block.key, key, 16);
    block.keyLength = 16;
    std::memcpy(block.iv, envelope, 16);
    size_t n = length - wNetworkChannel_EnvelopeHeader;
    const int r = VUR_AESEncryption_QuickDecrypt(&block, envelope + wNetworkChannel_EnvelopeHeader,
                                                 length - wNetworkChannel_EnvelopeHeader, out, &n);
    std::memset(&block, 0, sizeof(block));
    if (r != 0) return -1;
    if (CheckByte(out, static_cast<uint32_t>(n)) != envelope[16]) return -2;
    return static_cast<int>(n);
}

// Returns 0 with the channel in out, or -1 with out set to null. The record starts zeroed, so it
// has no key, no utilizer and no owner until the setters are called.
int wNetworkChannel_Initiate(wNetworkSubLayer* network, uint8_t slotIndex, uint8_t number,
                             wNetworkChannel_RegisteredCallback onRegistered, wNetworkChannel_PacketHandler handler,
                             wNetworkChannel** out) {
    *out = nullptr;
    auto* channel = static_cast<wNetworkChannel*>(WAllocator_Calloc(1, sizeof(wNetworkChannel)));
    if (!channel) return -1;
    channel->m_SlotIndex = slotIndex;
    channel->m_ChannelNumber = number;
    channel->m_State = wNetworkChannel_State_Unregistered;
    channel->m_Network = network;
    channel->m_FirstRegistration = 1;
    channel->m_OnRegistered = onRegistered;
    channel->m_Handler = handler;
    LinkedList_Initialize(&channel->m_Pending);
    if (wNetworkSegmentation_InitializePtr(channel, &channel->m_Segmentation) != 0) {
        WAllocator_Free(channel);
        return -1;
    }
    *out = channel;
    return 0;
}

// Reuses the record for another number or slot. The key is dropped, so encryption has to be set up
// again, while the utilizer, the owner and the callback for repeated registrations stay as they
// were.
int wNetworkChannel_Reset(wNetworkChannel* channel, uint8_t slotIndex, uint8_t number,
                          wNetworkChannel_RegisteredCallback onRegistered, wNetworkChannel_PacketHandler handler) {
    channel->m_SlotIndex = slotIndex;
    channel->m_ChannelNumber = number;
    channel->m_State = wNetworkChannel_State_Unregistered;
    channel->m_FirstRegistration = 1;
    if (channel->m_Key) std::memset(channel->m_Key, 0, 16);
    WAllocator_Free(channel->m_Key);
    channel->m_Key = nullptr;
    channel->m_EncryptionMode = wNetworkChannel_Encryption_None;
    channel->m_OnRegistered = onRegistered;
    channel->m_Handler = handler;
    wNetworkChannel_ClearPacketBuffer(channel);
    return 0;
}

// Also replaces the handler given at creation. At most 36 characters are copied; a shorter text is
// followed by zeros, and a null text leaves only zeros.
void wNetworkChannel_SetUtilizer(wNetworkChannel* channel, const char* uuidText, wNetworkChannel_PacketHandler handler,
                                 void* owner) {
    std::memset(channel->m_Utilizer, 0, sizeof(channel->m_Utilizer));
    if (uuidText) std::strncpy(channel->m_Utilizer, uuidText, kUUIDTextLength);
    channel->m_Handler = handler;
    channel->m_Owner = owner;
}

int wNetworkChannel_SetupEncryption(wNetworkChannel* channel, int mode, const uint8_t* secret, uint32_t length) {
    const bool wasEncrypted = channel->m_EncryptionMode != wNetworkChannel_Encryption_None;
    // The old key goes before the new arguments are checked, so every failure below leaves the
    // channel in the unencrypted mode: -2 for an unknown mode, 1 for a missing secret, -1 when
    // memory runs out.
    if (channel->m_Key) std::memset(channel->m_Key, 0, 16);
    WAllocator_Free(channel->m_Key);
    channel->m_Key = nullptr;
    channel->m_EncryptionMode = wNetworkChannel_Encryption_None;
    if (mode == wNetworkChannel_Encryption_None) {
        if (wasEncrypted)
            std::printf("%s(%u) is not encrypted anymore!\r\n", channel->m_Network->m_NetworkID, channel->m_ChannelNumber);
        return 0;
    }
    if (mode != wNetworkChannel_Encryption_AES) return -2;
    if (!secret || length == 0) return 1;
    channel->m_Key = static_cast<uint8_t*>(WAllocator_Alloc(16));
    if (!channel->m_Key) return -1;
    MD5Context md5;
    MD5_Init(&md5);
    // The secret may have any length above 0; its MD5 digest is exactly the 16 bytes that the AES
    // key takes.
    MD5_Update(&md5, secret, length);
    MD5_Final(channel->m_Key, &md5);
    channel->m_EncryptionMode = wNetworkChannel_Encryption_AES;
    return 0;
}

// Takes the next packet ID of the network, which all its channels share. The ID is used up even
// when the packet cannot be created.
int wNetworkChannel_CreatePacket(wNetworkChannel* channel, DoradozPacket* packet, uint8_t kind, uint8_t headerByte,
                                 uint16_t destination, const char* method, uint8_t methodLength, uint32_t payloadLength) {
    return wNetworkChannel_CreateSegmentPacket(channel, packet, channel->m_Network->m_PacketIDCounter++, kind, 0,
                                               headerByte, destination, method, methodLength, payloadLength);
}

int wNetworkChannel_CreatePacketID(wNetworkChannel* channel, DoradozPacket* packet, uint16_t packetID, uint8_t kind,
                                   uint8_t headerByte, uint16_t destination, const char* method, uint8_t methodLength,
                                   uint32_t payloadLength) {
    return wNetworkChannel_CreateSegmentPacket(channel, packet, packetID, kind, 0, headerByte, destination, method,
                                               methodLength, payloadLength);
}

// The other create calls for new data packets end here. The room is sized for the current
// encryption mode, so the mode must not change between creating a packet and sending it.
int wNetworkChannel_CreateSegmentPacket(wNetworkChannel* channel, DoradozPacket* packet, uint16_t packetID, uint8_t kind,
                                        uint16_t segmentValue, uint8_t headerByte, uint16_t destination,
                                        const char* method, uint8_t methodLength, uint32_t payloadLength) {
    const int r = wNetworkSubLayer_CreatePacket(channel->m_Network, packet, packetID, kind, Doradoz_Type_Data,
                                                static_cast<uint8_t>(channel->m_EncryptionMode), segmentValue, headerByte,
                                                destination, channel->m_ChannelNumber, method, methodLength,
                                                DeclaredLength(channel, payloadLength));
    // The packet's own length already covers the envelope. This field keeps the plain length, by
    // which wNetworkChannel_SendPacket decides on sealing and segmentation and checks for overlong
    // payloads.
    packet->m_RequestedPayloadLength = payloadLength;
    return r;
}

int wNetworkChannel_CreateResponse(wNetworkChannel* channel, DoradozPacket* packet, const DoradozPacket* request,
                                   uint32_t payloadLength) {
    const int r = wNetworkSubLayer_CreateResponse(channel->m_Network, packet, request, DeclaredLength(channel, payloadLength));
    packet->m_RequestedPayloadLength = payloadLength;
    return r;
}

int wNetworkChannel_CreateJSONPacket(wNetworkChannel* channel, DoradozPacket* packet, uint8_t kind, uint8_t headerByte,
                                     uint16_t destination, const char* method, const wString* text) {
    if (!text || !text->text) return -1;
    // The closing NUL travels with the text, so 15 characters make a payload of 16 bytes.
    const uint32_t length = text->length + 1;
    const int r = wNetworkChannel_CreatePacket(channel, packet, kind, headerByte, destination, method,
                                               static_cast<uint8_t>(std::strlen(method)), length);
    if (r != 0) return r;
    // A partly filled packet is cancelled here; after a nonzero result the caller has nothing to
    // release.
    if (DoradozLayer_AddBuffer(packet, text->text, 0, length) != static_cast<int>(length)) {
        wNetworkChannel_CancelPacket(channel, packet);
        return -1;
    }
    return 0;
}

// Copies a stored packet into a new one with its own buffer, under the stored ID, so the network's
// counter does not move. Returns -1 when the new packet cannot be created.
int wNetworkChannel_ParkPacket(wNetworkChannel* channel, const DoradozPacket* stored, DoradozPacket* packet) {
    if (wNetworkChannel_CreatePacketID(channel, packet, stored->m_PacketID, stored->m_Kind, stored->m_HeaderByte,
                                       stored->m_DestDevice, stored->m_Method, stored->m_MethodLength,
                                       stored->m_PayloadLength) != 0)
        return -1;
    DoradozLayer_AddBuffer(packet, stored->m_Payload, 0, stored->m_PayloadLength);
    // Creation filled in the channel's own values, such as its current encryption mode and a
    // segment value of 0. The stored ones replace them, so that the copy reads like the packet
    // that came in.
    packet->m_Version = stored->m_Version;
    packet->m_Kind = stored->m_Kind;
    packet->m_ProtocolMessageType = stored->m_ProtocolMessageType;
    packet->m_SegmentValue = stored->m_SegmentValue;
    packet->m_HeaderByte = stored->m_HeaderByte;
    packet->m_PacketID = stored->m_PacketID;
    packet->m_SrcDevice = stored->m_SrcDevice;
    packet->m_DestDevice = stored->m_DestDevice;
    packet->m_Encryption = stored->m_Encryption;
    packet->m_AuthenticationType = stored->m_AuthenticationType;
    return 0;
}

void wNetworkChannel_CancelPacket(wNetworkChannel* channel, DoradozPacket* packet) {
    DoradozLayer_DisposePacket(PacketLayer(channel), packet);
}

// Failures found before the packet reaches the network layer cancel it here, so the caller must
// not cancel it again. They are reported by the result alone, without a callback: -1 for memory,
// -2 for a missing key or failed sealing, -3 for more bytes written than were asked for.
int wNetworkChannel_SendPacket(wNetworkChannel* channel, DoradozPacket* packet, wNetworkChannel_StatusCallback callback,
                               uint32_t timeoutS, void* user) {
    // Segments are exempt, since they would otherwise be split again. The size that counts is the
    // plain one, and the original packet is cancelled whether or not segmentation accepted it.
    if (packet->m_Kind != Doradoz_Kind_Segment && packet->m_RequestedPayloadLength >= wNetworkChannel_SegmentThreshold) {
        const int r = wNetworkSegmentation_SendPacket(channel->m_Segmentation, packet, callback, timeoutS, user);
        wNetworkChannel_CancelPacket(channel, packet);
        return r;
    }
    wNetworkChannel_Pending* entry = nullptr;
    // Without a callback there is no entry, so neither a timeout nor a response is tracked for
    // this packet.
    if (callback) {
        entry = static_cast<wNetworkChannel_Pending*>(WAllocator_Calloc(1, sizeof(wNetworkChannel_Pending)));
        if (!entry || LinkedList_AddLast(&channel->m_Pending, entry) != 0) {
            WAllocator_Free(entry);
            wNetworkChannel_CancelPacket(channel, packet);
            return -1;
        }
        entry->m_Channel = channel;
        entry->m_Kind = packet->m_Kind;
        entry->m_PacketID = packet->m_PacketID;
        entry->m_SendTime = SystemMonotonic();
        // The field is one byte wide: a timeout of 300 s becomes 255 instead of wrapping to 44.
        entry->m_Timeout = static_cast<uint8_t>(timeoutS > 255 ? 255 : timeoutS);
        entry->m_User = user;
        entry->m_Callback = callback;
    }
    const auto fail = [&](int result) {
        if (entry) RemovePending(channel, entry);
        wNetworkChannel_CancelPacket(channel, packet);
        return result;
    };
    const uint32_t requested = packet->m_RequestedPayloadLength;
    if (requested && channel->m_EncryptionMode == wNetworkChannel_Encryption_AES) {
        const uint32_t written = DoradozLayer_PayloadWritten(packet);
        if (written > requested) return fail(-3);
        if (!channel->m_Key) return fail(-2);
        // Sealing goes through a second buffer because the plain text lies at the start of the
        // payload, where the IV has to go.
        auto* envelope = static_cast<uint8_t*>(WAllocator_Alloc(packet->m_PayloadLength));
        if (!envelope) return fail(-1);
        // A 31-bit random value (as the system generator would give) plus the packet id
        // counter; drawn from arc4random, since what feeds an IV must not be predictable.
        const auto random31 = static_cast<int32_t>(arc4random() & 0x7FFFFFFFu);
        const uint64_t ivInput =
            static_cast<uint64_t>(static_cast<int64_t>(random31)) + channel->m_Network->m_PacketIDCounter;
        if (wNetworkChannel_Seal(channel->m_Key, ivInput, packet->m_Payload, written, envelope) != 0) {
            WAllocator_Free(envelope);
            return fail(-2);
        }
        // A payload written short of what was asked for makes a shorter envelope: the length on
        // the wire says so, and the rest of the room stays zeros that the reader passes over.
        const uint32_t size = wNetworkChannel_EnvelopeHeader + 16u * (written / 16u + 1u);
        std::memset(packet->m_Payload, 0, packet->m_PayloadLength);
        std::memcpy(packet->m_Payload, envelope, size);
        WAllocator_Free(envelope);
        if (size != packet->m_PayloadLength && packet->m_PayloadLengthField) {
            Memory_UInt16ToBuffer(packet->m_PayloadLengthField, static_cast<uint16_t>(size));
            packet->m_PayloadLength = size;
        }
        // Places the cursor behind the envelope, as if the envelope itself had been written as the
        // payload.
        packet->m_PayloadCursor = packet->m_Payload + size;
    }
    if (entry) {
        // Both fields must be set before the send, because a local member can answer, or a status
        // arrive, while the call below is still running.
        entry->m_Slot = packet->m_Message;
        entry->m_Sending = 1;
    }
    const int r = wNetworkSubLayer_SendPacket(channel->m_Network, packet, entry ? wNetworkChannel_OnMessageStatus : nullptr,
                                              entry);
    if (entry) {
        entry->m_Sending = 0;
        if (entry->m_Finished) {
            // Answered by a local membership while it was being sent.
            FreePending(entry);
        } else if (r != 0) {
            RemovePending(channel, entry);
        }
    }
    return r;
}

// Called by the link when a frame starts, is written or fails. The user callback gets the pending
// entry as its second argument here and on a timeout, but the received packet when a response
// arrives, so it must look at the status before using that argument.
void wNetworkChannel_OnMessageStatus(wLinkLayer_Message* slot, int status) {
    auto* entry = static_cast<wNetworkChannel_Pending*>(slot->m_User);
    if (!entry) return;
    wNetworkChannel* channel = entry->m_Channel;
    const bool final = status == wLinkLayer_Status_Written || status == wLinkLayer_Status_Failed;
    if (final) entry->m_Slot = nullptr;  // the link frees the slot after this call
    const uint32_t generation = channel->m_Generation;
    if (entry->m_Callback) entry->m_Callback(channel->m_Network, entry, status, entry->m_User);
    if (generation != channel->m_Generation) return;  // the callback emptied the list
    // A request stays listed after its frame is done, even a failed one, until a response or the
    // timeout ends it. Other kinds expect no answer and are finished now.
    if (final && !Doradoz_IsRequestKind(entry->m_Kind)) RemovePending(channel, entry);
}

void wNetworkChannel_PacketReceived(wNetworkChannel* channel, DoradozPacket* packet) {
    // Control packets end here and never reach segmentation or the handler. Only a DISCOVER of
    // these three request kinds is answered.
    if (packet->m_ProtocolMessageType == Doradoz_Type_ChannelControl) {
        if (MethodIs(packet, "DISCOVER") &&
            (packet->m_Kind == Doradoz_Kind_NetworkRequest || packet->m_Kind == Doradoz_Kind_AllRequest ||
             packet->m_Kind == Doradoz_Kind_DeviceRequest))
            AnswerDiscover(channel, packet);
        return;
    }
    const bool response = packet->m_Kind == Doradoz_Kind_Response;
    // A packet in another mode than the channel's is dropped without an answer. Responses are
    // exempt because acknowledgements have no payload and are never sealed.
    if (!response && packet->m_Encryption != channel->m_EncryptionMode) return;
    // An empty acknowledgement passes as it comes; a response that carries an envelope is opened
    // like any other packet.
    uint8_t* plain = nullptr;
    const bool sealed = channel->m_EncryptionMode == wNetworkChannel_Encryption_AES &&
                        packet->m_Encryption == wNetworkChannel_Encryption_AES && packet->m_PayloadLength > 0;
    if (sealed) {
        plain = static_cast<uint8_t*>(WAllocator_Alloc(packet->m_PayloadLength));
        const int n = plain && channel->m_Key
                          ? wNetworkChannel_Open(channel->m_Key, packet->m_Payload, packet->m_PayloadLength, plain)
                          : -1;
        if (n < 0) {
            if (n == -1) std::printf("Encryptionerror!\r\n");
            WAllocator_Free(plain);
            return;
        }
        // From here the packet points into a buffer that is freed before this function returns. A
        // handler or callback that needs the payload later must copy it.
        packet->m_Payload = plain;
        packet->m_PayloadLength = static_cast<uint32_t>(n);
    }
    const auto done = [&]() { WAllocator_Free(plain); };

    // A result of 1 means that segmentation has taken the packet, so nothing further down may see
    // it.
    if (wNetworkSegmentation_PacketReceived(channel->m_Segmentation, packet) == 1) return done();
    // A response that no entry waits for, for instance one that came after its timeout, goes on to
    // the handler.
    if (Doradoz_IsResponseKind(packet->m_Kind) && MatchResponse(channel, packet)) return done();
    if (channel->m_Handler) channel->m_Handler(channel, packet);
    // Only this kind is acknowledged. The acknowledgement follows the handler, so that an answer
    // queued by the handler goes out ahead of it.
    if (packet->m_Kind == Doradoz_Kind_Request) {
        DoradozPacket ack;
        if (wNetworkChannel_CreateResponse(channel, &ack, packet, 0) == 0)
            (void)wNetworkChannel_SendPacket(channel, &ack, nullptr, 0, nullptr);
    }
    done();
}

void wNetworkChannel_Work(wNetworkChannel* channel) {
    const uint32_t now = SystemMonotonic();
    // One expired entry at a time, each taken off the list before its callback, so that a
    // callback may send, reset or answer freely.
    for (;;) {
        wNetworkChannel_Pending* expired = nullptr;
        LinkedList_Foreach(&channel->m_Pending, node) {
            auto* e = static_cast<wNetworkChannel_Pending*>(node->item);
            // The timeout must be exceeded, not just reached: sent at second 100 with a timeout of
            // 5, an entry expires at 106. The unsigned difference also holds when the clock value
            // wraps.
            if (static_cast<uint32_t>(now - e->m_SendTime) > e->m_Timeout) {
                expired = e;
                break;
            }
        }
        if (!expired) break;
        (void)LinkedList_Remove(&channel->m_Pending, expired);
        if (expired->m_Callback)
            expired->m_Callback(channel->m_Network, expired, wNetworkChannel_Status_Timeout, expired->m_User);
        // If the frame is still waiting in the link, this also detaches its slot, so a late status
        // finds no callback.
        FreePending(expired);
    }
    wNetworkSegmentation_Work(channel->m_Segmentation);
}

// Sends LISTEN only from the unregistered state; in any other state it does nothing and returns 0.
// After a 1 the state is unchanged, so the call can be repeated.
int wNetworkChannel_Register(wNetworkChannel* channel) {
    if (channel->m_State != wNetworkChannel_State_Unregistered) return 0;
    if (SendChannelControl(channel, "LISTEN") != 0) return 1;
    channel->m_State = wNetworkChannel_State_ListenSent;
    channel->m_ListenSentAt = SystemMonotonic();
    return 0;
}

// Accepts a registered channel or one marked by wNetworkChannel_Unlisten. If UNLISTEN cannot be
// built the state stays, and a later call tries again.
int wNetworkChannel_UnRegister(wNetworkChannel* channel) {
    if (channel->m_State != wNetworkChannel_State_Registered && channel->m_State != wNetworkChannel_State_ToUnlisten)
        return 0;
    if (SendChannelControl(channel, "UNLISTEN") != 0) return 1;
    channel->m_State = wNetworkChannel_State_UnlistenSent;
    return 0;
}

// Only marks the channel and sets the network's timer to 0; the UNLISTEN itself is sent by
// wNetworkChannel_UnRegister.
void wNetworkChannel_Unlisten(wNetworkChannel* channel) {
    channel->m_State = wNetworkChannel_State_ToUnlisten;
    channel->m_Network->m_Timer = 0;
}

// The first registration after creation or reset reports 1 through m_OnRegistered; later ones
// report 0 through m_OnReRegistered.
void wNetworkChannel_Registered(wNetworkChannel* channel) {
    channel->m_State = wNetworkChannel_State_Registered;
    if (channel->m_FirstRegistration) {
        channel->m_FirstRegistration = 0;
        if (channel->m_OnRegistered) channel->m_OnRegistered(channel, 1);
    } else if (channel->m_OnReRegistered) {
        channel->m_OnReRegistered(channel, 0);
    }
}

// Returns 1 when the channel had meant to leave, with its state untouched. Otherwise the
// registration was lost unasked: the state goes back to unregistered, from which
// wNetworkChannel_Register can send LISTEN again, and the result is 0.
int wNetworkChannel_Unregistered(wNetworkChannel* channel) {
    if (channel->m_State == wNetworkChannel_State_UnlistenSent || channel->m_State == wNetworkChannel_State_ToUnlisten)
        return 1;
    channel->m_State = wNetworkChannel_State_Unregistered;
    return 0;
}

// Drops all waiting entries without telling their callbacks, unlike wNetworkChannel_Dispose. The
// new generation tells a callback's caller further up the stack that its entry may be gone.
void wNetworkChannel_ClearPacketBuffer(wNetworkChannel* channel) {
    ++channel->m_Generation;
    while (auto* entry = static_cast<wNetworkChannel_Pending*>(LinkedList_RemoveFirst(&channel->m_Pending)))
        FreePending(entry);
}

void wNetworkChannel_Dispose(wNetworkChannel* channel) {
    if (!channel) return;
    ++channel->m_Generation;
    // Each waiting sender hears of the failure while the channel still exists; segmentation, key
    // and record are released only after the last callback. A null channel is accepted.
    while (auto* entry = static_cast<wNetworkChannel_Pending*>(LinkedList_RemoveFirst(&channel->m_Pending))) {
        if (entry->m_Callback)
            entry->m_Callback(channel->m_Network, entry, wNetworkChannel_Status_Failed, entry->m_User);
        FreePending(entry);
    }
    LinkedList_Dispose(&channel->m_Pending);
    wNetworkSegmentation_DisposePtr(&channel->m_Segmentation);
    if (channel->m_Key) std::memset(channel->m_Key, 0, 16);
    WAllocator_Free(channel->m_Key);
    WAllocator_Free(channel);
}
