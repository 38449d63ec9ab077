/*
 * Builds relay packets directly in link message slots and parses received ones in place. To send,
 * a create call checks the lengths, takes a slot of the exact size and writes the header; the Add
 * functions then fill the payload at a cursor, and the packet is either enqueued, which gives the
 * slot to the link, or disposed. On receipt, DoradozLayer_MessageReceived parses the message and
 * hands the packet to the layer's callback. Header versions 1 and 2 differ by the encryption and
 * authentication fields, which the size sum, the writer and the parser must treat alike.
 */
#include "network/relay/DoradozLayer.h"

#include <cstring>

#include "core/SystemClock.h"
#include "core/util/Memory.h"

namespace {

// Two values of 16 bytes each.
constexpr uint32_t kAuthType1Size = 32;
// 16 + 1 + 1 bytes; the name itself is added to this.
constexpr uint32_t kAuthType2Fixed = 18;  // uuid, name length, the 0 byte after the name
// Extra zero bytes at the very end of a packet whose segment value is not 0.
constexpr uint32_t kSegmentFiller = 4;

// Reads fields front to back; every read checks what is left first.
struct FieldReader {
    uint8_t* data;
    uint32_t length;
    uint32_t at = 0;
    // Once false it stays false, so a run of reads can be checked once at its end.
    bool ok = true;

    // Returns a pointer into the message, not a copy. `at` never exceeds `length`, so the
    // subtraction cannot wrap: with length 10 and at 8, Take(4) sees 2 bytes left and fails, and
    // so does a later Take(1). Take(0) succeeds with a non-null pointer, even at the end.
    uint8_t* Take(uint32_t n) {
        if (!ok || length - at < n) {
            ok = false;
            return nullptr;
        }
        uint8_t* p = data + at;
        at += n;
        return p;
    }
    // A failed read gives 0, which looks like a real value; the caller must look at `ok` before
    // relying on it.
    uint8_t U8() {
        const uint8_t* p = Take(1);
        return p ? *p : 0;
    }
    uint16_t U16() {
        const uint8_t* p = Take(2);
        uint16_t v = 0;
        if (p) Memory_ParseUInt16(p, &v);
        return v;
    }
};

// Writes the number whole or not at all, most significant byte first, by filling from the last
// byte backwards: 0x1234 in 2 bytes becomes 12 34. Returns 0 without moving the cursor when the
// room is too small or the packet has no cursor, as after enqueueing or parsing.
int AddNumber(DoradozPacket* packet, uint64_t value, int size) {
    if (!packet->m_PayloadCursor) return 0;
    const uint8_t* end = packet->m_Payload + packet->m_PayloadLength;
    if (end - packet->m_PayloadCursor < size) return 0;
    for (int i = size - 1; i >= 0; --i) {
        packet->m_PayloadCursor[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
    packet->m_PayloadCursor += size;
    return size;
}

}  // namespace

// Expects the bare kind, as in m_Kind. The raw header byte also carries the protocol message type
// in its upper four bits and would not match.
int Doradoz_IsRequestKind(uint8_t kind) {
    return (kind == Doradoz_Kind_Request || kind == Doradoz_Kind_NetworkRequest || kind == Doradoz_Kind_AllRequest ||
            kind == Doradoz_Kind_DeviceRequest)
               ? 1
               : 0;
}

int Doradoz_IsResponseKind(uint8_t kind) {
    return (kind == Doradoz_Kind_Response || kind == Doradoz_Kind_NetworkResponse || kind == Doradoz_Kind_AllResponse ||
            kind == Doradoz_Kind_DeviceResponse)
               ? 1
               : 0;
}

// Keeps the pointers as given, so link and user must outlive the layer. The version set here
// shapes outgoing packets; the parser goes by the version in each message.
void DoradozLayer_Initialize(DoradozLayer* layer, wLinkLayer* link, DoradozLayer_PacketCallback callback, void* user) {
    layer->m_Link = link;
    layer->m_Callback = callback;
    layer->m_User = user;
    layer->m_Version = DoradozLayer_Version;
}

int DoradozLayer_CreatePacket(DoradozLayer* layer, DoradozPacket* packet, uint16_t packetID, uint8_t kind,
                              uint8_t protocolType, uint8_t encryption, uint16_t segmentValue, uint8_t headerByte,
                              const char* network, uint8_t networkLength, uint8_t channel, uint16_t source,
                              uint16_t destination, const char* method, uint8_t methodLength, uint32_t payloadLength) {
    return DoradozLayer_CreateAuthenticatedPacket(layer, packet, packetID, kind, protocolType, encryption, segmentValue,
                                                  headerByte, network, networkLength, channel, source, destination, method,
                                                  methodLength, payloadLength, 0, nullptr, nullptr, nullptr, 0);
}

// Returns 0, 1 when the link gives no slot, or 2 for lengths or pointers that do not fit together.
// After 1 or 2 the packet has no message and no cursor, so the Add functions write nothing and
// DoradozLayer_DisposePacket returns at once.
int DoradozLayer_CreateAuthenticatedPacket(DoradozLayer* layer, DoradozPacket* packet, uint16_t packetID, uint8_t kind,
                                           uint8_t protocolType, uint8_t encryption, uint16_t segmentValue,
                                           uint8_t headerByte, const char* network, uint8_t networkLength,
                                           uint8_t channel, uint16_t source, uint16_t destination, const char* method,
                                           uint8_t methodLength, uint32_t payloadLength, uint8_t authenticationType,
                                           const uint8_t* value1, const uint8_t* value2, const char* name,
                                           uint8_t nameLength) {
    std::memset(packet, 0, sizeof(*packet));
    packet->m_Version = layer->m_Version;
    // Kind and protocol message type share one header byte, four bits each.
    packet->m_Kind = kind & 0x0F;
    packet->m_ProtocolMessageType = protocolType & 0x0F;
    packet->m_SegmentValue = segmentValue;
    packet->m_HeaderByte = headerByte;
    packet->m_PacketID = packetID;
    packet->m_NetworkLength = networkLength;
    packet->m_ChannelID = channel;
    packet->m_SrcDevice = source;
    packet->m_DestDevice = destination;
    packet->m_MethodLength = methodLength;
    packet->m_Encryption = encryption;
    packet->m_PayloadLength = payloadLength;
    packet->m_RequestedPayloadLength = payloadLength;
    if (networkLength > DoradozLayer_MaxNetworkLength || payloadLength > DoradozLayer_MaxPayloadLength) return 2;
    if ((networkLength && !network) || (methodLength && !method)) return 2;

    // The 18 bytes are 7 up to the packet id and 11 for the network length and its 0 byte,
    // channel, two devices, method length and its 0 byte, and payload length. In version 2, a
    // network of 5, a method of 4 and a payload of 10 make 39; type 2 with a name of 3 makes 60,
    // and a segment value 64.
    uint32_t size = 18u + networkLength + methodLength + payloadLength;
    if (layer->m_Version == 2) {
        size += 2;
        if (authenticationType == 1 && value1 && value2) {
            size += kAuthType1Size;
        } else if (authenticationType == 2 && value1 && name && nameLength) {
            size += kAuthType2Fixed + nameLength;
        } else {
            // A type without its values is written as type 0, so the size counted here matches the
            // bytes written later.
            authenticationType = 0;
        }
        packet->m_AuthenticationType = authenticationType;
    } else {
        packet->m_Encryption = 0;
    }
    if (segmentValue) size += kSegmentFiller;
    if (authenticationType == 2) packet->m_AuthNameLength = nameLength;

    // The writer does not check bounds, so this size must cover every byte it puts down.
    wLinkLayer_Message* slot = wLinkLayer_CreateMessage(
        layer->m_Link, size, kind == Doradoz_Kind_Control ? wLinkLayer_ClassControl : wLinkLayer_ClassData);
    if (!slot) return 1;
    packet->m_Message = slot;
    return DoradozLayer_CreatePacketBuffer(layer, packet, network, method, value1, value2, name);
}

// Writes the header in wire order and points the packet's fields into the slot. A field added or
// widened here must also be counted in the size sum and read at the same place by
// DoradozLayer_ParsePacket. In version 1 the network length is at byte 7, in version 2 without
// authentication at byte 9.
int DoradozLayer_CreatePacketBuffer(DoradozLayer* layer, DoradozPacket* packet, const char* network, const char* method,
                                    const uint8_t* value1, const uint8_t* value2, const char* name) {
    // The slot was allocated cleared, so the payload left unwritten and the filler are zeros.
    uint8_t* p = packet->m_Message->m_Cursor;
    *p++ = packet->m_Version;
    *p++ = static_cast<uint8_t>(packet->m_Kind | (packet->m_ProtocolMessageType << 4));
    p += Memory_UInt16ToBuffer(p, packet->m_SegmentValue);
    *p++ = packet->m_HeaderByte;
    p += Memory_UInt16ToBuffer(p, packet->m_PacketID);
    if (layer->m_Version == 2) {
        *p++ = packet->m_Encryption;
        *p++ = packet->m_AuthenticationType;
        if (packet->m_AuthenticationType == 1) {
            std::memcpy(p, value1, 16);
            packet->m_AuthValue1 = p;
            std::memcpy(p + 16, value2, 16);
            packet->m_AuthValue2 = p + 16;
            p += kAuthType1Size;
        } else if (packet->m_AuthenticationType == 2) {
            std::memcpy(p, value1, 16);
            packet->m_AuthUUID = p;
            p += 16;
            *p++ = packet->m_AuthNameLength;
            std::memcpy(p, name, packet->m_AuthNameLength);
            p += packet->m_AuthNameLength;
            *p++ = 0;
        }
    }
    *p++ = packet->m_NetworkLength;
    if (packet->m_NetworkLength) std::memcpy(p, network, packet->m_NetworkLength);
    packet->m_Network = reinterpret_cast<const char*>(p);
    p += packet->m_NetworkLength;
    *p++ = 0;
    *p++ = packet->m_ChannelID;
    p += Memory_UInt16ToBuffer(p, packet->m_SrcDevice);
    p += Memory_UInt16ToBuffer(p, packet->m_DestDevice);
    *p++ = packet->m_MethodLength;
    if (packet->m_MethodLength) std::memcpy(p, method, packet->m_MethodLength);
    packet->m_Method = reinterpret_cast<const char*>(p);
    p += packet->m_MethodLength;
    *p++ = 0;
    // The length sent is the one requested at creation, not what the Add functions write; if 10
    // bytes were requested and 6 added, 4 zero bytes still follow.
    packet->m_PayloadLengthField = p;
    p += Memory_UInt16ToBuffer(p, static_cast<uint16_t>(packet->m_PayloadLength));
    packet->m_Payload = p;
    packet->m_PayloadCursor = p;
    return 0;
}

// The slot belongs to the link from here on. Clearing the two pointers makes a later dispose or
// Add do nothing; the other pointers into the slot must no longer be used.
void DoradozLayer_EnqueuePacket(DoradozLayer* layer, DoradozPacket* packet, wLinkLayer_StatusCallback callback, void* user) {
    DoradozLayer_EnqueueMessage(layer, packet->m_Message, callback, user);
    packet->m_Message = nullptr;
    packet->m_PayloadCursor = nullptr;
}

void DoradozLayer_EnqueueMessage(DoradozLayer* layer, wLinkLayer_Message* slot, wLinkLayer_StatusCallback callback,
                                 void* user) {
    wLinkLayer_EnqueueMessage(layer->m_Link, slot, callback, user);
}

// For a packet that was created but not enqueued: gives the slot back to the link. A parsed packet
// has no m_Message, so nothing happens to it here.
void DoradozLayer_DisposePacket(DoradozLayer* layer, DoradozPacket* packet) {
    if (!packet->m_Message) return;
    wLinkLayer_DisposeMessage(layer->m_Link, packet->m_Message);
    packet->m_Message = nullptr;
    packet->m_Payload = nullptr;
    packet->m_PayloadCursor = nullptr;
    packet->m_Network = nullptr;
    packet->m_Method = nullptr;
}

// Copies as much as fits and returns that count, unlike the number functions: with 2 bytes of
// room, a length of 5 copies 2. `offset` counts into the source, not the payload.
int DoradozLayer_AddBuffer(DoradozPacket* packet, const void* data, uint32_t offset, uint32_t length) {
    if (!packet->m_PayloadCursor || !data) return 0;
    const uint32_t room =
        static_cast<uint32_t>(packet->m_Payload + packet->m_PayloadLength - packet->m_PayloadCursor);
    const uint32_t n = length < room ? length : room;
    if (n) std::memcpy(packet->m_PayloadCursor, static_cast<const uint8_t*>(data) + offset, n);
    packet->m_PayloadCursor += n;
    return static_cast<int>(n);
}

// Adds the characters without a terminating 0, and is cut short like a buffer when room runs out.
int DoradozLayer_AddString(DoradozPacket* packet, const char* text, uint32_t length) {
    return DoradozLayer_AddBuffer(packet, text, 0, length);
}

int DoradozLayer_AddUInt8(DoradozPacket* packet, uint8_t value) { return AddNumber(packet, value, 1); }
// The signed forms pass through the unsigned type of the same width, keeping the two's complement
// bits: -2 as an int16 is sent as FF FE.
int DoradozLayer_AddInt8(DoradozPacket* packet, int8_t value) { return AddNumber(packet, static_cast<uint8_t>(value), 1); }
int DoradozLayer_AddUInt16(DoradozPacket* packet, uint16_t value) { return AddNumber(packet, value, 2); }
int DoradozLayer_AddInt16(DoradozPacket* packet, int16_t value) { return AddNumber(packet, static_cast<uint16_t>(value), 2); }
int DoradozLayer_AddUInt32(DoradozPacket* packet, uint32_t value) { return AddNumber(packet, value, 4); }
int DoradozLayer_AddInt32(DoradozPacket* packet, int32_t value) { return AddNumber(packet, static_cast<uint32_t>(value), 4); }
int DoradozLayer_AddUInt64(DoradozPacket* packet, uint64_t value) { return AddNumber(packet, value, 8); }
int DoradozLayer_AddInt64(DoradozPacket* packet, int64_t value) { return AddNumber(packet, static_cast<uint64_t>(value), 8); }

int DoradozLayer_AddCircularBuffer(DoradozPacket* packet, CircularBuffer* ring, uint32_t count, uint8_t peek) {
    if (!packet->m_PayloadCursor || !ring) return 0;
    const uint32_t room =
        static_cast<uint32_t>(packet->m_Payload + packet->m_PayloadLength - packet->m_PayloadCursor);
    // Refused as a whole before the ring is touched, so no bytes are taken from it that the
    // payload could not hold.
    if (count > room) return 0;
    const uint32_t n = peek ? CircularBuffer_Peek(ring, packet->m_PayloadCursor, count)
                            : CircularBuffer_Read(ring, packet->m_PayloadCursor, count);
    // Moves by what the ring delivered, which the caller can compare with the count it asked for.
    packet->m_PayloadCursor += n;
    return static_cast<int>(n);
}

// Ask before enqueueing; afterwards the cursor is gone and the answer is 0.
uint32_t DoradozLayer_PayloadWritten(const DoradozPacket* packet) {
    if (!packet->m_PayloadCursor || !packet->m_Payload) return 0;
    return static_cast<uint32_t>(packet->m_PayloadCursor - packet->m_Payload);
}

// Returns 0, or -1 for a malformed message, whose packet may then be partly filled. Network,
// method, payload and most authentication fields point into the message and live as long as it
// does; the authentication name is a copy that the caller must dispose.
int DoradozLayer_ParsePacket(uint8_t* message, uint32_t length, DoradozPacket* packet) {
    std::memset(packet, 0, sizeof(*packet));
    if (!message || length == 0) return -1;
    FieldReader r{message, length};
    packet->m_Version = r.U8();
    if (packet->m_Version != 1 && packet->m_Version != 2) return -1;
    // 0x25 gives kind 5 and protocol message type 2.
    const uint8_t kindAndType = r.U8();
    packet->m_Kind = kindAndType & 0x0F;
    packet->m_ProtocolMessageType = kindAndType >> 4;
    packet->m_SegmentValue = r.U16();
    packet->m_HeaderByte = r.U8();
    packet->m_PacketID = r.U16();
    if (packet->m_Version == 2) {
        packet->m_Encryption = r.U8();
        packet->m_AuthenticationType = r.U8();
        switch (packet->m_AuthenticationType) {
        case 0:
            break;
        case 1:
            // A message too short for these values is caught by the check after the network name.
            packet->m_AuthValue1 = r.Take(16);
            packet->m_AuthValue2 = r.Take(16);
            break;
        case 2: {
            packet->m_AuthUUID = r.Take(16);
            packet->m_AuthNameLength = r.U8();
            const uint8_t* name = r.Take(packet->m_AuthNameLength);
            r.Take(1);
            // Checked at once, because the name is copied next and would be null after a failed
            // read.
            if (!r.ok) return -1;
            if (wString_Initialize(&packet->m_AuthName, packet->m_AuthNameLength) != 0 ||
                wString_Append(&packet->m_AuthName, name, packet->m_AuthNameLength) != 0)
                return -1;
            break;
        }
        default:
            return -1;  // its data has no known length
        }
    }
    packet->m_NetworkLength = r.U8();
    packet->m_Network = reinterpret_cast<const char*>(r.Take(packet->m_NetworkLength));
    const uint8_t* zero = r.Take(1);
    // `ok` has to be tested first: after a failed read `zero` is null.
    if (!r.ok || *zero != 0) return -1;
    packet->m_ChannelID = r.U8();
    packet->m_SrcDevice = r.U16();
    packet->m_DestDevice = r.U16();
    packet->m_MethodLength = r.U8();
    packet->m_Method = reinterpret_cast<const char*>(r.Take(packet->m_MethodLength));
    zero = r.Take(1);
    if (!r.ok || *zero != 0) return -1;
    packet->m_PayloadLength = r.U16();
    // The stated length must fit in what is left, but bytes beyond it are accepted, which lets the
    // segment filler through: a payload of 10 with 14 bytes left parses and ignores the last 4.
    packet->m_Payload = r.Take(packet->m_PayloadLength);
    if (!r.ok) return -1;
    return 0;
}

// The link's receive callback; `user` is the packet layer. A message that does not parse is
// dropped without a report.
void DoradozLayer_MessageReceived(void* user, wLinkLayer_Message* message) {
    auto* layer = static_cast<DoradozLayer*>(user);
    DoradozPacket packet;
    const uint64_t length = message->m_Remaining;
    if (length > UINT32_MAX ||
        DoradozLayer_ParsePacket(message->m_Start, static_cast<uint32_t>(length), &packet) != 0) {
        wString_Dispose(&packet.m_AuthName);
        return;
    }
    packet.m_ReceiveTime = SystemMonotonic();
    // The packet is on this stack frame and points into the message, and its name is freed right
    // after, so the callback must copy whatever it wants to keep.
    if (layer->m_Callback) layer->m_Callback(layer, &packet);
    wString_Dispose(&packet.m_AuthName);
}
