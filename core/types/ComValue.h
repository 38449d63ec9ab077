#pragma once
// ComValue: the program's typed value. It carries every identifier and value that crosses a
// module boundary or the wire: message and session IDs, network ids, point values, peripheral
// values, time-series samples.
//
// Forms: the full text "TYPE(value)" (ComValue_ToString, ComValue_Parse), the bare value text
// (ComValue_ToString_ex), the wire form (type byte, then the big-endian value; Buffer_AddComValue,
// Buffer_ReadComValue) and the fixed-width raw form of the time-series stores
// (ComValue_WriteToBuffer, ComValue_ReadFromBuffer).
//
// The text forms live in a shared static text buffer that other formatting helpers use too:
// copy a text before the next call of any of them.
#include <cstdint>
#include <type_traits>

#include "core/util/Buffer.h"

struct json_t;
struct uuid;

enum ComValue_TypeCode : uint8_t {
    ComValue_Type_NONE = 0,
    ComValue_Type_UI8 = 1,
    ComValue_Type_UI16 = 2,
    ComValue_Type_UI32 = 3,
    ComValue_Type_UI64 = 4,
    ComValue_Type_I8 = 5,
    ComValue_Type_I16 = 6,
    ComValue_Type_I32 = 7,
    ComValue_Type_I64 = 8,
    ComValue_Type_BOOL = 9,
    ComValue_Type_FLOAT = 10,
    ComValue_Type_DOUBLE = 11,
    ComValue_Type_STRING = 12,
    ComValue_Type_BUFFER = 13,
    ComValue_Type_UUID = 14,
    ComValue_Type_E48ID = 15,
    ComValue_Type_MAC = 16,
    ComValue_Type_IP = 17,
};
inline constexpr uint8_t ComValue_TypeCount = 18;
inline constexpr uint32_t ComValue_MaxStringLength = 128;  // text bytes of a STRING, without the NUL
inline constexpr uint32_t ComValue_AreaSize = 129;         // the text or byte area

struct ComValue {
    uint8_t type;    // a ComValue_TypeCode; anything above 17 counts as NONE
    uint8_t length;  // STRING: text length + 1; BUFFER: byte count; others: width / 8 (BOOL 0 or 1)
    union alignas(8) {
        uint8_t ui8;
        uint16_t ui16;
        uint32_t ui32;
        uint64_t ui64;
        int8_t i8;
        int16_t i16;
        int32_t i32;
        int64_t i64;
        uint8_t boolean;  // 1 is true
        float f;
        double d;
        char text[ComValue_AreaSize];    // STRING, NUL-terminated
        uint8_t bytes[ComValue_AreaSize];  // BUFFER
        uint8_t uuid[16];
        uint8_t e48id[6];
        uint8_t mac[6];
        uint8_t ip[4];  // network order
    } value;
};
static_assert(std::is_trivially_copyable_v<ComValue>);

void ComValue_Clear(ComValue* value);
const char* ComValue_Type_ToString(uint8_t code);  // "NONE" for unknown codes
uint8_t ComValue_Type_Parse(const char* name);     // 0 when no name matches exactly
uint32_t ComValue_GetBitSize(uint8_t code);        // 0 for unknown codes
int ComValue_IsNumber(const ComValue* value);
void ComValue_SetUInt8(ComValue* value, uint8_t byte);
// 0; -1 (value unchanged) for a NULL text or one longer than 128 bytes unless `cut` is set,
// which keeps its first 128 bytes.
int ComValue_SetString(ComValue* value, const char* text, int cut);

const char* ComValue_ToString(const ComValue* value);     // "UI8(0)", "STRING(Services)", ...
const char* ComValue_ToString_ex(const ComValue* value);  // the bare value text
// Parses one full text form; with a NULL output it only checks. Answers the characters consumed
// (the closing ")" included) or a negative code; a failure leaves the output untouched.
int ComValue_Parse(const char* text, ComValue* out);
// Clears the value, then parses the string under the key: as ComValue_Parse, -1 without a string.
int ComValue_ParseJSON(const json_t* object, const char* key, ComValue* value);

int ComValue_Compare(const ComValue* a, const ComValue* b);  // 0 equal, 1 different
// 0 for a FLOAT or DOUBLE that is infinite or no number (kept, it would be stored as no number a
// reader takes back), else 1.
int ComValue_IsFinite(const ComValue* value);
int ComValue_GetDelta(const ComValue* a, const ComValue* b, ComValue* out);

// Conversions. Floating-point sources never overflow an integer result: NaN gives 0 and values
// out of the result's range give its nearest end.
float ComValue_ToFloat(const ComValue* value);
double ComValue_ToDouble(const ComValue* value);
int32_t ComValue_ToInt32(const ComValue* value);
uint32_t ComValue_ToUInt32(const ComValue* value);
int64_t ComValue_ToInt64(const ComValue* value);
uint64_t ComValue_ToUInt64(const ComValue* value);
bool ComValue_ToBool(const ComValue* value);
void ComValue_SetFloat(ComValue* value, float number, int force);
void ComValue_SetDouble(ComValue* value, double number, int force);
int ComValue_SetSmart(ComValue* value, const ComValue* source);
void ComValue_Increment(ComValue* value, double amount);
void ComValue_Decrement(ComValue* value, int n);
void ComValue_Multiply(ComValue* value, double factor);

uint32_t ComValue_GetSize(ComValue* value);  // payload bytes; also stores the length

// Raw form: the value alone (its type is known from elsewhere), STRING and BUFFER as their whole
// 129-byte area. Answers the bytes moved, -1 for a bad type, -2 when the room (or the bytes
// available) is below what the type moves. Reading a BUFFER keeps the value's length.
int ComValue_WriteToBuffer(const ComValue* value, uint8_t* destination, uint32_t room);
int ComValue_ReadFromBuffer(ComValue* value, const uint8_t* source, uint32_t available);

void ComValue_Randomize(ComValue* value, uint8_t code);
const char* ComValue_RandomizeToString(uint8_t code);
int ComValue_ToUUID(const ComValue* value, uuid* out);  // 0; -1 no uuid given; -2 value is not UUID

// Wire form. Writing answers 0 or the negative result of the append that failed (-1 as well
// for a value that cannot be written: an unknown type, a BUFFER length above 129).
int Buffer_AddComValue(Buffer* buffer, const ComValue* value);
// Reads one value: 0; -2 empty buffer (value untouched); -3 unknown type code; -1 the payload is
// cut short; -4 a STRING without its NUL within 129 bytes, or a BUFFER length above 129. On any
// failure nothing is consumed and the value is left cleared.
int Buffer_ReadComValue(Buffer* buffer, ComValue* value);
// Reads the payload for the value's type (set beforehand) and sets the length: as above.
int Buffer_LoadFromBuffer(Buffer* buffer, ComValue* value);
