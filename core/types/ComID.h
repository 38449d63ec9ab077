#pragma once
// ComID: the identifier of a device or of one of its points. Packed, it is 16 bytes (on the wire
// and inside a UUID ComValue); as text it reads like a uuid, "a3d1e733-0000-0000-0000-001122aabbcc"
// for a controller whose MAC address is 00:11:22:aa:bb:cc.
//
// Packed form: device type (4 bytes), index (big-endian), type, value type, a reserved 0, the
// flags (bit 0 writable, bit 1 readable, bit 2 event mode) and the 6-byte device ID.
#include <cstdint>
#include <type_traits>

#include "core/util/Buffer.h"

struct ComValue;
struct uuid;

inline constexpr uint8_t ComID_S1_Writable = 0x80;
inline constexpr uint8_t ComID_S1_Readable = 0x40;
inline constexpr uint8_t ComID_S1_EventMode = 0x20;

struct ComID {
    uint8_t deviceType[4];  // the first four bytes of the device's product uuid
    uint16_t index;         // point or device index
    uint32_t type;          // point type, valid below 10
    uint32_t valueType;     // a ComValue type code, valid up to 17; 0 when the type is 0
    uint8_t S2;             // copied with the record, never packed
    uint8_t S1;             // flags: writable, readable, event mode (bits 7, 6, 5)
    uint8_t deviceID[6];    // the controller's MAC address for its own ID
};
static_assert(std::is_trivially_copyable_v<ComID>);

void ComID_Clear(ComID* id);
void ComID_Set(ComID* destination, const ComID* source);
ComID* ComID_Copy(const ComID* source, ComID* destination);
void ComID_Pack(const ComID* id, uint8_t* out);
// 1 valid, 0 invalid: a type of 10 or more, a value type above 17, a value type without a type,
// a non-zero reserved byte or an unknown flag bit. An invalid packet leaves the id unchanged;
// S2 is never touched.
int ComID_Unpack(const uint8_t* packed, ComID* id);
// 1, or 0 for NULL arguments, a text that is not exactly one uuid-shaped text, or an invalid ID.
int ComID_Parse(const char* text, ComID* id);
// The text forms share one static 37-byte buffer: copy a text before the next call.
const char* ComID_ToString(const ComID* id);
const char* ComID_ToShortString(const ComID* id);
void ComID_ToUUID(const ComID* id, uuid* out);
// A UUID value of the packed bytes, made by parsing "UUID(<text>)": ComValue_Parse's result, the
// 42 characters of that text on success.
int ComID_ToComValue(const ComID* id, ComValue* value);
int ComID_Compare(const ComID* a, const ComID* b);  // 0 equal, 1 different (packed forms)
void ComID_Printf(const char* title, const ComID* id);

// The packed form in a byte buffer. Reading: 0; -1 fewer than 16 bytes; -2 short copy; -3 an
// invalid packet (printed; the bytes stay unread and the id unchanged).
int Buffer_AddComID(Buffer* buffer, const ComID* id);
int Buffer_ReadComID(Buffer* buffer, ComID* id);
