/*
 * Converts a ComID between its record, its packed bytes and its texts. ComID_Pack and ComID_Unpack
 * hold the byte layout, and the uuid, full text, comparison and buffer functions all go through
 * them; only the short text reads the record directly. Callers of ComID_Pack zero their array
 * first, because it writes nothing for a NULL id, which therefore acts like an all-zero ID.
 */
#include "core/types/ComID.h"

#include <cstdio>
#include <cstring>

#include "core/types/ComValue.h"
#include "core/types/uuid.h"
#include "core/util/Memory.h"
#include "core/util/hex.h"

namespace {
constexpr int kPacked = 16;
char s_Text[uuid_TextLength + 1];

// Moves the three flags from the top of S1 to the low bits: 0xC0 (writable and readable) becomes
// 3. Other bits of S1 are dropped.
uint8_t FlagsFromS1(uint8_t s1) {
    return static_cast<uint8_t>(((s1 & ComID_S1_Writable) ? 1 : 0) | ((s1 & ComID_S1_Readable) ? 2 : 0) |
                                ((s1 & ComID_S1_EventMode) ? 4 : 0));
}

uint8_t S1FromFlags(uint8_t flags) {
    return static_cast<uint8_t>(((flags & 1) ? ComID_S1_Writable : 0) | ((flags & 2) ? ComID_S1_Readable : 0) |
                                ((flags & 4) ? ComID_S1_EventMode : 0));
}
}  // namespace

void ComID_Clear(ComID* id) { std::memset(id, 0, sizeof *id); }

void ComID_Set(ComID* destination, const ComID* source) {
    if (destination && source) *destination = *source;
}

// Answers the destination even when a NULL source left it unchanged.
ComID* ComID_Copy(const ComID* source, ComID* destination) {
    if (source && destination) *destination = *source;
    return destination;
}

void ComID_Pack(const ComID* id, uint8_t* out) {
    if (!id || !out) return;
    std::memcpy(out, id->deviceType, 4);
    Memory_UInt16ToBuffer(out + 4, id->index);
    // The record's type and value type are 32 bits wide but only their low bytes are packed, so
    // 0x101 would go out as 1. Ranges are checked in ComID_Unpack, not here.
    out[6] = static_cast<uint8_t>(id->type);
    out[7] = static_cast<uint8_t>(id->valueType);
    out[8] = 0;
    out[9] = FlagsFromS1(id->S1);
    std::memcpy(out + 10, id->deviceID, 6);
}

int ComID_Unpack(const uint8_t* packed, ComID* id) {
    if (!packed || !id) return 0;
    const uint8_t type = packed[6], valueType = packed[7], reserved = packed[8], flags = packed[9];
    // All tests stand before the first write to id; moving an assignment above them would leave a
    // half-changed record after a bad packet.
    if (type >= 10 || valueType >= ComValue_TypeCount || (type == 0 && valueType != 0) || reserved != 0 ||
        (flags & ~0x07) != 0)
        return 0;
    std::memcpy(id->deviceType, packed, 4);
    Memory_ParseUInt16(packed + 4, &id->index);
    id->type = type;
    id->valueType = valueType;
    id->S1 = S1FromFlags(flags);
    std::memcpy(id->deviceID, packed + 10, 6);
    return 1;
}

int ComID_Parse(const char* text, ComID* id) {
    if (!text || !id || !uuid_Validate(text)) return 0;
    uuid bytes;
    if (uuid_Parse(&bytes, text) != 0) return 0;
    return ComID_Unpack(bytes.data, id);
}

const char* ComID_ToString(const ComID* id) {
    uint8_t packed[kPacked] = {};
    ComID_Pack(id, packed);
    uuid_ToString(packed, s_Text);
    return s_Text;
}

const char* ComID_ToShortString(const ComID* id) {
    // A NULL id prints as zeros. The result is 21 characters (8, a dash, 12) and fits the buffer
    // sized for the full form.
    static const ComID empty{};
    if (!id) id = &empty;
    const uint8_t* t = id->deviceType;
    const uint8_t* d = id->deviceID;
    std::snprintf(s_Text, sizeof s_Text, "%02x%02x%02x%02x-%02x%02x%02x%02x%02x%02x", t[0], t[1], t[2], t[3], d[0],
                  d[1], d[2], d[3], d[4], d[5]);
    return s_Text;
}

void ComID_ToUUID(const ComID* id, uuid* out) {
    uint8_t packed[kPacked] = {};
    ComID_Pack(id, packed);
    uuid_Set(out, packed);
}

int ComID_ToComValue(const ComID* id, ComValue* value) {
    // Overwrites the shared g_StringBuffer, so a text the caller still needs there is lost.
    std::snprintf(g_StringBuffer, sizeof g_StringBuffer, "UUID(%s)", ComID_ToString(id));
    return ComValue_Parse(g_StringBuffer, value);
}

// IDs that differ only in S2 or in unused S1 bits count as equal. The answer gives no order, being
// 1 whichever ID comes first, so it cannot serve for sorting.
int ComID_Compare(const ComID* a, const ComID* b) {
    uint8_t pa[kPacked] = {}, pb[kPacked] = {};
    ComID_Pack(a, pa);
    ComID_Pack(b, pb);
    return std::memcmp(pa, pb, kPacked) == 0 ? 0 : 1;
}

void ComID_Printf(const char* title, const ComID* id) {
    std::printf("-----------ComID(%s)-----------\r\n", title ? title : "");
    if (!id) {
        std::printf("NULL\r\n");
    } else {
        // The two texts need separate printf calls: they share s_Text, and within one call both
        // arguments would show the same text.
        std::printf("Full: %s\r\n", ComID_ToString(id));
        std::printf("Short: %s\r\n", ComID_ToShortString(id));
        const uint8_t* t = id->deviceType;
        std::printf("deviceType: %02x%02x%02x%02x\r\n", t[0], t[1], t[2], t[3]);
        std::printf("Index: %u\r\n", unsigned{id->index});
        std::printf("Type: %u\r\n", id->type);
        std::printf("ValueType: %u\r\n", id->valueType);
        std::printf("S2: %02x\r\n", id->S2);
        std::printf("S1: %02x (writable=%d, readable=%d, eventMode=%d)\r\n", id->S1,
                    (id->S1 & ComID_S1_Writable) ? 1 : 0, (id->S1 & ComID_S1_Readable) ? 1 : 0,
                    (id->S1 & ComID_S1_EventMode) ? 1 : 0);
        const uint8_t* d = id->deviceID;
        std::printf("DeviceID: %02x%02x%02x%02x%02x%02x\r\n", d[0], d[1], d[2], d[3], d[4], d[5]);
    }
    std::printf("-------------------------------\r\n");
}

int Buffer_AddComID(Buffer* buffer, const ComID* id) {
    uint8_t packed[kPacked] = {};
    ComID_Pack(id, packed);
    return Buffer_AddBuffer(buffer, packed, kPacked);
}

int Buffer_ReadComID(Buffer* buffer, ComID* id) {
    if (buffer->m_BytesLeft < kPacked) return -1;
    uint8_t packed[kPacked];
    if (Buffer_ReadBuffer(buffer, packed, kPacked) != kPacked) return -2;
    if (!ComID_Unpack(packed, id)) {
        // Steps back over the 16 bytes just read. A caller that loops must skip them itself, or it
        // meets the same invalid packet again.
        Buffer_ReverseRead(buffer, kPacked);
        std::printf("Buffer_ReadComID: Failed to unpack ComID from buffer!\r\n");
        return -3;
    }
    return 0;
}
