/*
 * Puts a header in front of each outgoing message, takes it off each incoming one, and runs a
 * small service exchange in which a side learns its network and device IDs from its peer.
 * wComNetwork_NextMessage picks a service message or one from the layer above and builds header
 * and body into the buffer the caller supplied. wComNetwork_MessageReceived parses the header,
 * then handles service messages itself and passes the others up. Both share m_ServiceState: while
 * it stands at Requesting, nothing from the layer above is sent. The order of fields in building
 * and parsing must stay identical.
 */
#include "network/rozo/wComNetwork.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/WAllocator.h"
#include "core/types/ComMessage.h"
#include "core/util/Buffer.h"

namespace {

// The lines a peer's frames can cause, one rate limit each.
enum ReceiveLine : int {
    kLogVersion,
    kLogCryptographyBits,
    kLogServiceVersionMissing,
    kLogServiceVersion,
    kLogServiceCommandMissing,
    kLogServiceCommand,
    kLogServiceNetworkID,
    kLogServiceDeviceID,
    kLogServiceDeviceIDType,
    kLogDeviceIDChanged,
    kLogNetworkIDSet,
};
// The names above index m_ReceiveLog. A new last entry has to be named here and the count in the
// header raised with it, or Allow would reach past the array.
static_assert(kLogNetworkIDSet + 1 == wComNetwork_ReceiveLines);

// This holds the body alone. The header is added in the outgoing buffer, so the layer above has to
// keep to wComNetwork_GetMaxSize and not to this size.
constexpr uint32_t kLocalBodySize = 500;

// Presence bits, in header order.
constexpr uint8_t kHasMessageID = 0x01;
constexpr uint8_t kHasSequence = 0x02;
constexpr uint8_t kHasNetwork = 0x04;
constexpr uint8_t kHasSource = 0x08;
constexpr uint8_t kHasDestination = 0x10;
constexpr uint8_t kHasSessionID = 0x20;
constexpr uint8_t kHasSessionInstance = 0x40;
// With this bit the byte is full, so segment, service and cryptography are announced in the second
// flags byte.
constexpr uint8_t kHasMethod = 0x80;

// A field travels when it holds a value of a known type; codes above the table count as NONE, so
// they can neither be announced nor make the build fail half-way.
bool Present(const ComValue& v) { return v.type != ComValue_Type_NONE && v.type < ComValue_TypeCount; }

// Bytes a present value takes after its type byte on the wire.
uint32_t ValueSize(const ComValue& v) {
    if (v.type == ComValue_Type_IP) return 0;  // only its type byte travels
    ComValue copy = v;  // ComValue_GetSize stores the length: work on a copy
    uint32_t n = ComValue_GetSize(&copy);
    // A buffer for which ComValue_GetSize answers 10 takes 11 bytes here, and its type byte,
    // counted by the caller, makes 12.
    if (v.type == ComValue_Type_BUFFER) n += 1;  // its length byte
    return n;
}

bool HasCrypto(const ComMessage* m) { return m->isSigned || m->isRSA || m->isAES; }

// A message with just a message ID and a method gives 0x01 + 0x02 + 0x80 = 0x83. The sequence bit
// is set even without a sequence, since the reader then finds the NONE byte that
// wComNetwork_BuildMessage writes.
uint8_t PresenceFlags(const ComMessage* m) {
    uint8_t f = kHasSequence;  // always written, as a single NONE byte when absent
    if (Present(m->messageID)) f |= kHasMessageID;
    if (Present(m->network)) f |= kHasNetwork;
    if (Present(m->source)) f |= kHasSource;
    if (Present(m->destination)) f |= kHasDestination;
    if (Present(m->sessionID)) f |= kHasSessionID;
    if (Present(m->sessionInstance)) f |= kHasSessionInstance;
    if (Present(m->method)) f |= kHasMethod;
    return f;
}

uint8_t FurtherFlags(const ComMessage* m) {
    uint8_t f = 0;
    if (Present(m->segmentID)) f |= wComNetwork_Flag_Segment;
    if (m->service) f |= wComNetwork_Flag_Service;
    if (HasCrypto(m)) f |= wComNetwork_Flag_Crypto;
    return f;
}

// Uses the same Present test as PresenceFlags. If the two ever disagreed, the receiver would take
// one field for another from that point on. The caller's code tells which field failed.
int WriteOptional(ComMessage* out, const ComValue& v, int code) {
    if (!Present(v)) return 0;
    const int r = ComMessage_WriteValue(out, &v);
    return r == 0 ? 0 : code;
}

// Reads a field announced by its presence bit; an absent one becomes NONE.
int ReadOptional(Buffer* b, bool present, ComValue* v, int code) {
    if (!present) {
        ComValue_Clear(v);
        return 0;
    }
    return Buffer_ReadComValue(b, v) == 0 ? 0 : code;
}

// The type and the service flag must both be set, because wComNetwork_MessageReceived tests both
// before it treats a message as part of the ID exchange.
void BuildServiceMessage(ComMessage* local) {
    local->type = 1;
    local->service = 1;
    ComValue_Clear(&local->sequence);
}

// The answer to the peer's network-ID request, in the version it asked in.
int BuildServiceAnswer(wComNetwork* net, ComMessage* local, uint8_t version) {
    BuildServiceMessage(local);
    Buffer* b = &local->buffer;
    if (Buffer_AddUInt8(b, version) != 0 || Buffer_AddUInt8(b, wComNetwork_Service_Answer) != 0 ||
        Buffer_AddComValue(b, &net->m_NetworkID) != 0)
        return -1;
    // The versions differ only in how the device ID travels: version 1 wraps it in a ComValue,
    // version 2 writes it as a plain ComID. ReceiveService reads them by the same rule.
    if (version == 1) {
        ComValue id;
        ComValue_Clear(&id);
        if (ComID_ToComValue(&net->m_DeviceID, &id) < 0) return -1;
        if (Buffer_AddComValue(b, &id) != 0) return -1;
    } else {
        if (Buffer_AddComID(b, &net->m_DeviceID) != 0) return -1;
    }
    std::printf("wComNetwork_NextMessage: Sending network ID: %s\r\n", ComValue_ToString(&net->m_NetworkID));
    return 0;
}

// Whether a line that the peer's frames cause is printed now: each text at most once a second.
bool Allow(wComNetwork* net, int line, uint64_t now) { return LogLimit_Allow(&net->m_ReceiveLog[line], now) == 1; }

// Expects the read position just behind the header. It answers 1 for a message it has dealt with
// and a code from -19 to -24 for one it refuses; a refused message leaves the IDs and the service
// state as they were.
int ReceiveService(wComNetwork* net, ComMessage* m, uint64_t now) {
    Buffer* b = &m->buffer;
    uint8_t version = 0;
    if (Buffer_ReadUInt8(b, &version) != 0) {
        if (Allow(net, kLogServiceVersionMissing, now)) std::printf("wComNetwork_MessageReceived: Failed to read version from service message!\r\n");
        return -19;
    }
    if (version != 1 && version != 2) {
        if (Allow(net, kLogServiceVersion, now)) std::printf("wComNetwork_MessageReceived: Unknown service message version: %u\r\n", version);
        return -20;
    }
    uint8_t command = 0;
    if (Buffer_ReadUInt8(b, &command) != 0) {
        if (Allow(net, kLogServiceCommandMissing, now)) std::printf("wComNetwork_MessageReceived: Failed to read command from service message!\r\n");
        return -21;
    }
    if (command == wComNetwork_Service_Request) {
        // The answer is only noted, and wComNetwork_NextMessage builds it when the link next asks
        // for something to send. The one state field serves both roles, so a request arriving
        // while this side still asks replaces Requesting, and after the answer the state is Idle.
        net->m_ServiceState = wComNetwork_Service_AnswerOwed;
        net->m_AnswerVersion = version;
        return 1;
    }
    if (command != wComNetwork_Service_Answer) {
        if (Allow(net, kLogServiceCommand, now)) std::printf("wComNetwork_MessageReceived: Unknown command in service message: %u\r\n", command);
        return -24;
    }
    // Both IDs are read before either is stored: a cut answer changes nothing.
    ComValue networkID;
    if (Buffer_ReadComValue(b, &networkID) != 0) {
        if (Allow(net, kLogServiceNetworkID, now)) std::printf("wComNetwork_MessageReceived: Failed to read networkID from service message!\r\n");
        return -22;
    }
    ComID deviceID = net->m_DeviceID;
    if (version == 1) {
        ComValue id;
        if (Buffer_ReadComValue(b, &id) != 0) {
            if (Allow(net, kLogServiceDeviceID, now)) std::printf("wComNetwork_MessageReceived: Failed to read deviceID from service message!\r\n");
            return -23;
        }
        // The type is tested first, because value.uuid has a meaning only for a value of type
        // UUID.
        if (id.type != ComValue_Type_UUID || ComID_Unpack(id.value.uuid, &deviceID) != 1) {
            if (Allow(net, kLogServiceDeviceIDType, now)) std::printf("wComNetwork_MessageReceived: Failed to parse ComValue deviceID from service message!\r\n");
            return -23;
        }
    } else if (Buffer_ReadComID(b, &deviceID) != 0) {
        if (Allow(net, kLogServiceDeviceID, now)) std::printf("wComNetwork_MessageReceived: Failed to read deviceID from service message!\r\n");
        return -23;
    }
    if (ComID_Compare(&deviceID, &net->m_DeviceID) != 0) {
        // The old ID is copied as text before ComID_ToString runs again, so the line does not
        // depend on two of its results being valid together.
        char before[40];
        std::snprintf(before, sizeof(before), "%s", ComID_ToString(&net->m_DeviceID));
        if (Allow(net, kLogDeviceIDChanged, now))
            std::printf("wComNetwork_MessageReceived: DeviceID changed from: %s to: %s\r\n", before,
                    ComID_ToString(&deviceID));
    }
    net->m_DeviceID = deviceID;
    net->m_NetworkID = networkID;
    if (Allow(net, kLogNetworkIDSet, now))
        std::printf("wComNetwork_MessageReceived: Network ID set to: %s\r\n", ComValue_ToString(&net->m_NetworkID));
    // Idle ends the asking and opens wComNetwork_NextMessage to the layer above.
    net->m_ServiceState = wComNetwork_Service_Idle;
    return 1;
}

}  // namespace

// Either ID may be null and then stays zeroed. The whole record is cleared first, so the callback
// blocks, the debug level and the log limits have to be set after this call.
int wComNetwork_Initialize(wComNetwork* net, const ComValue* networkID, const ComID* deviceID) {
    std::printf("wComNetwork_Initialize: %p\r\n", static_cast<void*>(net));
    std::memset(net, 0, sizeof(*net));
    if (networkID) net->m_NetworkID = *networkID;
    if (deviceID) net->m_DeviceID = *deviceID;
    // Asking starts even when the caller supplied a network ID, and an answer from the peer then
    // replaces it.
    net->m_ServiceState = wComNetwork_Service_Requesting;
    net->m_NextRequestTime = 0;  // the first request is due at once
    return 0;
}

// Answers -1 when the allocation fails and -2 when the initialization does; *out is written only
// on success.
int wComNetwork_InitializePtr(const ComValue* networkID, const ComID* deviceID, wComNetwork** out) {
    auto* net = static_cast<wComNetwork*>(wAlloc(sizeof(wComNetwork)));
    if (!net) return -1;
    if (wComNetwork_Initialize(net, networkID, deviceID) != 0) {
        wFree(net);
        return -2;
    }
    *out = net;
    return 0;
}

// Computes the room the header needs, from the same fields that wComNetwork_BuildMessage writes.
// With an 8-byte sequence and nothing else it is 8 + 8 = 16; a message ID whose value takes 4
// bytes adds 5, which makes 21.
int wComNetwork_GetHeaderSize(const ComMessage* m) {
    uint32_t size = 8;  // seven fixed bytes and the sequence's type byte
    if (Present(m->sequence)) {
        const uint32_t s = ValueSize(m->sequence);
        if (s < 8) std::printf("wComNetwork_GetHeaderSize: Sequence size is less than 8 bytes! (%i)\r\n", static_cast<int>(s));
        size += s;
    } else {
        // The result can thus be 8 bytes more than the header really takes. Without the reserve, a
        // body sized before the sequence was assigned could be too large afterwards.
        size += 8;  // room for the UI64 sequence it may still be given
    }
    for (const ComValue* v : {&m->messageID, &m->network, &m->source, &m->destination, &m->sessionID,
                              &m->sessionInstance, &m->method})
        if (Present(*v)) size += ValueSize(*v) + 1;
    // The 9 are the type byte of the segment ID and two 32-bit numbers, the address and the
    // segment size.
    if (Present(m->segmentID)) size += ValueSize(m->segmentID) + 9;
    if (HasCrypto(m)) size += 2;
    return static_cast<int>(size);
}

int wComNetwork_GetMaxSize(void* user, ComMessage* message) {
    auto* net = static_cast<wComNetwork*>(user);
    const int below = net->m_FuncLower.getMaxSize ? net->m_FuncLower.getMaxSize(net->m_FuncLower.user, message)
                                                  : wComNetwork_DefaultMaxSize;
    // If the layer below takes 500 bytes and the header needs 16, the body may have 484. A header
    // larger than the limit gives 0 and never a negative size.
    const int room = below - wComNetwork_GetHeaderSize(message);
    return room > 0 ? room : 0;
}

// Writes header and body of `in` into the buffer of `out`. Each failing field has its own negative
// code. After a failure `out` may hold part of a header, so the caller must not send it.
int wComNetwork_BuildMessage(wComNetwork*, ComMessage* out, const ComMessage* in) {
    ComMessage_Set(out, in);
    Buffer* b = &out->buffer;
    const uint8_t presence = PresenceFlags(in);
    const uint8_t further = FurtherFlags(in);
    // The hop count goes out one higher than it is stored, and as a single byte it wraps from 255
    // to 0.
    if (Buffer_AddUInt8(b, wComNetwork_Version) != 0 || Buffer_AddUInt8(b, presence) != 0 ||
        Buffer_AddUInt8(b, further) != 0 || Buffer_AddUInt8(b, static_cast<uint8_t>(in->hop + 1)) != 0 ||
        Buffer_AddUInt8(b, static_cast<uint8_t>(in->type)) != 0 ||
        Buffer_AddUInt8(b, static_cast<uint8_t>(in->ackRequested)) != 0 ||
        Buffer_AddUInt8(b, static_cast<uint8_t>(in->contentType)) != 0)
        return -1;
    int r = 0;
    if (Present(in->messageID) && (r = ComMessage_WriteValue(out, &in->messageID)) != 0) {
        std::printf("wComNetwork_BuildMessage.ComMessage_WriteValue.id: %i\r\n", r);
        return -1;
    }
    ComValue none;
    ComValue_Clear(&none);
    if (ComMessage_WriteValue(out, Present(in->sequence) ? &in->sequence : &none) != 0) return -2;
    // These follow the order of the presence bits, which is the order the receiver reads them in.
    // The error codes do not follow it, so their numbers say nothing about the position on the
    // wire.
    if ((r = WriteOptional(out, in->network, -3)) != 0) return r;
    if ((r = WriteOptional(out, in->source, -6)) != 0) return r;
    if ((r = WriteOptional(out, in->destination, -7)) != 0) return r;
    if ((r = WriteOptional(out, in->sessionID, -4)) != 0) return r;
    if ((r = WriteOptional(out, in->sessionInstance, -5)) != 0) return r;
    if ((r = WriteOptional(out, in->method, -8)) != 0) return r;
    if (further & wComNetwork_Flag_Segment) {
        if ((r = ComMessage_WriteValue(out, &in->segmentID)) != 0) {
            std::printf("wComNetwork_BuildMessage.ComMessage_WriteValue.segment.id: %i\r\n", r);
            return -9;
        }
        if ((r = Buffer_AddUInt32(b, in->address)) != 0) {
            std::printf("wComNetwork_BuildMessage.ComMessage_WriteValue.segment.address: %i\r\n", r);
            return -10;
        }
        if ((r = Buffer_AddUInt32(b, in->segmentSize)) != 0) {
            std::printf("wComNetwork_BuildMessage.ComMessage_WriteValue.segment.size: %i\r\n", r);
            return -11;
        }
    }
    if (further & wComNetwork_Flag_Crypto) {
        // The block starts with its own version. The receiver refuses any version but 1, so a
        // changed layout needs a new number on both sides.
        if ((r = Buffer_AddUInt8(b, 1)) != 0) {
            std::printf("wComNetwork_BuildMessage.ComMessage_WriteValue.cryptography.version: %i\r\n", r);
            return -12;
        }
        uint8_t bits = 0;
        if (in->isSigned) bits |= wComNetwork_Crypto_Signed;
        if (in->isRSA) bits |= wComNetwork_Crypto_RSA;
        if (in->isAES) bits |= wComNetwork_Crypto_AES;
        if ((r = Buffer_AddUInt8(b, bits)) != 0) {
            std::printf("wComNetwork_BuildMessage.ComMessage_WriteValue.cryptographyBits: %i\r\n", r);
            return -13;
        }
    }
    const Buffer& body = in->buffer;
    // The body comes last and carries no length: whatever is left of the payload after the header
    // belongs to it. A field added behind it would be taken for body bytes.
    if (body.m_DataSize > 0) {
        r = Buffer_AddBuffer(b, body.m_Buffer, body.m_DataSize);
        if (r != 0) {
            ComMessage_Print("wComNetwork_BuildMessage", out);
            std::printf("_Dst->buffer.m_DataSize: %u\r\n", b->m_DataSize);
            std::printf("wComNetwork_BuildMessage.Buffer_AddBuffer._Src->buffer.m_Data: %i\r\n", r);
            return -14;
        }
    }
    return 0;
}

// Answers 1 when `out` holds a complete message and 0 in all other cases, errors included. An owed
// answer goes first, then this side's own request, and only then the layer above.
int wComNetwork_NextMessage(void* user, ComMessage* out, uint64_t now) {
    auto* net = static_cast<wComNetwork*>(user);
    uint8_t area[kLocalBodySize];
    ComMessage local;
    ComMessage_Clear(&local);
    local.type = 5;
    (void)Buffer_Set(&local.buffer, area, sizeof(area));

    switch (net->m_ServiceState) {
        case wComNetwork_Service_AnswerOwed:
            // The state changes before the answer is built, so an answer that cannot be built is
            // dropped and not tried again on each pass. A further request from the peer starts it
            // anew.
            net->m_ServiceState = wComNetwork_Service_Idle;
            if (BuildServiceAnswer(net, &local, net->m_AnswerVersion) != 0) return 0;
            break;
        case wComNetwork_Service_Requesting:
            // Until the peer told us who it is (or we gave up asking), nothing else leaves the link.
            if (now < net->m_NextRequestTime) return 0;
            // The limit is checked only when a request is due, so the last request still gets a
            // full interval for its answer. The pass that gives up sends nothing; messages from
            // above start with the next call.
            if (net->m_RequestCount >= wComNetwork_MaxRequests) {
                net->m_ServiceState = wComNetwork_Service_Idle;
                std::printf("wComNetwork_NextMessage: Too many requests for network ID. Stopping requests.\r\n");
                return 0;
            }
            ++net->m_RequestCount;
            net->m_NextRequestTime = now + wComNetwork_RequestIntervalMS;
            BuildServiceMessage(&local);
            (void)Buffer_AddUInt8(&local.buffer, 2);
            (void)Buffer_AddUInt8(&local.buffer, wComNetwork_Service_Request);
            std::printf("wComNetwork_NextMessage: Requesting network ID from service.\r\n");
            break;
        default: {
            if (!net->m_FuncOut.next) return 0;
            const int r = net->m_FuncOut.next(net->m_FuncOut.user, &local, now);
            // Only 1 means that `local` was filled. Zero is the normal idle answer and stays
            // silent, anything else is printed.
            if (r != 1) {
                if (r != 0) std::printf("wComNetwork_NextMessage.m_FuncOut.next: %i\r\n", r);
                return 0;
            }
            break;
        }
    }

    const int r = wComNetwork_BuildMessage(net, out, &local);
    // Answering 0 makes the link leave its TX buffer unmarked, so a half-built header never
    // reaches the wire.
    if (r != 0) {
        std::printf("wComNetwork_NextMessage.wComNetwork_BuildMessage: %i\r\n", r);
        return 0;
    }
    // Outgoing messages are printed from level 3, those of type 1 only from level 4. For received
    // ones the levels are 1 and 2.
    if ((net->m_Debug >= 3 && local.type != 1) || net->m_Debug >= 4) ComMessage_Print("wComNetwork_NextMessage", out);
    return 1;
}

// Parses the header out of the message's own buffer and leaves the read position at the body. It
// answers 1 when the message was taken, 0 when it was ignored, and a negative code for the place
// where the header broke off or held a bad value.
int wComNetwork_MessageReceived(void* user, ComMessage* m, uint64_t now) {
    auto* net = static_cast<wComNetwork*>(user);
    Buffer* b = &m->buffer;
    uint8_t version = 0;
    if (Buffer_ReadUInt8(b, &version) != 0) return -1;  // an empty payload holds no header
    if (version == 0) {
        if (Allow(net, kLogVersion, now)) std::printf("Unknown message version received: %u\r\n", version);
        return 0;
    }
    uint8_t presence = 0, further = 0;
    // The bytes are counted before they are read, so the reads that follow cannot run short and
    // their results are ignored. The four bytes after these are handled the same way.
    if (b->m_BytesLeft < 2) return -1;
    (void)Buffer_ReadUInt8(b, &presence);
    (void)Buffer_ReadUInt8(b, &further);
    if (b->m_BytesLeft < 4) return -2;
    uint8_t hop = 0, type = 0, ack = 0, content = 0;
    (void)Buffer_ReadUInt8(b, &hop);
    (void)Buffer_ReadUInt8(b, &type);
    (void)Buffer_ReadUInt8(b, &ack);
    (void)Buffer_ReadUInt8(b, &content);
    m->hop = hop;
    m->type = type;
    m->ackRequested = ack;
    m->contentType = content;
    if (content > 2) return -3;
    m->service = (further & wComNetwork_Flag_Service) ? 1 : 0;

    int r;
    // Every field is assigned here, read or cleared, so nothing left in the message from earlier
    // use can pass for something the peer sent.
    if ((r = ReadOptional(b, presence & kHasMessageID, &m->messageID, -4)) != 0) return r;
    if ((r = ReadOptional(b, presence & kHasSequence, &m->sequence, -5)) != 0) return r;
    if ((r = ReadOptional(b, presence & kHasNetwork, &m->network, -6)) != 0) return r;
    if ((r = ReadOptional(b, presence & kHasSource, &m->source, -7)) != 0) return r;
    if ((r = ReadOptional(b, presence & kHasDestination, &m->destination, -8)) != 0) return r;
    if ((r = ReadOptional(b, presence & kHasSessionID, &m->sessionID, -9)) != 0) return r;
    if ((r = ReadOptional(b, presence & kHasSessionInstance, &m->sessionInstance, -10)) != 0) return r;
    if ((r = ReadOptional(b, presence & kHasMethod, &m->method, -11)) != 0) return r;
    if (further & wComNetwork_Flag_Segment) {
        if (Buffer_ReadComValue(b, &m->segmentID) != 0) return -12;
        if (Buffer_ReadUInt32(b, &m->address) != 0) return -13;
        if (Buffer_ReadUInt32(b, &m->segmentSize) != 0) return -14;
    } else {
        ComValue_Clear(&m->segmentID);
        m->address = 0;
        m->segmentSize = 0;
    }

    // The wire can only say that a message is signed or encrypted. The verified and decrypted
    // marks and the signer are results of local work, so they start at zero for each message
    // whatever the peer sent.
    m->isSigned = m->isVerified = m->isRSA = m->isRSADecrypted = m->isAES = m->isAESDecrypted = 0;
    std::memset(&m->signer, 0, sizeof(m->signer));
    if (further & wComNetwork_Flag_Crypto) {
        uint8_t cv = 0, bits = 0;
        if (Buffer_ReadUInt8(b, &cv) != 0) return -15;
        if (cv != 1) return -16;
        if (Buffer_ReadUInt8(b, &bits) != 0) return -17;
        // Only the lowest three bits may be set: 0x07 passes, 0x08 is refused. A flag this code
        // does not know therefore stops the message instead of being overlooked.
        if (bits & 0xF8) {
            if (Allow(net, kLogCryptographyBits, now)) std::printf("cryptographyBits error!\r");
            return -18;
        }
        m->isSigned = (bits & wComNetwork_Crypto_Signed) ? 1 : 0;
        m->isRSA = (bits & wComNetwork_Crypto_RSA) ? 1 : 0;
        m->isAES = (bits & wComNetwork_Crypto_AES) ? 1 : 0;
    }
    m->sendTime = now;

    if ((net->m_Debug >= 1 && m->type != 1) || net->m_Debug >= 2) ComMessage_Print("wComNetwork_MessageReceived", m);

    // Both conditions must hold. A message of type 1 without the service flag goes up like any
    // other.
    if (m->type == 1 && m->service) return ReceiveService(net, m, now);
    if (!net->m_FuncOut.received) return 0;
    // Answers other than 1 become 0, so an error code of the layer above is not mistaken by the
    // link for a header error.
    return net->m_FuncOut.received(net->m_FuncOut.user, m, now) == 1 ? 1 : 0;
}

void wComNetwork_Dispose(wComNetwork* net) {
    std::printf("wComNetwork_Dispose: %p\r\n", static_cast<void*>(net));
}

void wComNetwork_DisposePtr(wComNetwork** net) {
    // An empty pointer is accepted, and the caller's pointer is cleared at the end, so a repeated
    // call does nothing.
    if (!net || !*net) return;
    wComNetwork_Dispose(*net);
    wFree(*net);
    *net = nullptr;
}
