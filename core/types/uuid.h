#pragma once
// A uuid kept as its 16 bytes together with their 36-character lower-case text
// ("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"), so that objects can be looked up and named by either.
// Every operation that changes the bytes rewrites the text.
//
// Texts from outside: the parsers accept a text that merely begins with a uuid (a point address
// "uuid.name" is read that way). Whatever names a file or a key must therefore use the record's
// own text, which is always canonical, and never the text that was parsed; where a whole text
// has to be a uuid, uuid_Validate checks that it is exactly one.
#include <cstdint>
#include <type_traits>

inline constexpr int uuid_TextLength = 36;

struct uuid {
    uint8_t data[16];
    char text[uuid_TextLength + 1];
};
static_assert(sizeof(uuid) == 53);
static_assert(std::is_trivially_copyable_v<uuid>);

void uuid_Generate(uuid* id);                    // random version-4 bytes
// The MD5 digest of the text, used as it is (no version bits): the same text, the same uuid.
void uuid_GenerateHash(uuid* id, const char* text);
void uuid_Clear(uuid* id);                       // zero bytes, text of zeros
void uuid_Set(uuid* id, const uint8_t* bytes);   // copies 16 bytes
void uuid_Copy(uuid* id, const uint8_t* bytes);  // the same as uuid_Set
void uuid_SetData(uuid* id, const uint8_t* bytes, uint32_t length);  // min(length, 16) bytes over the first ones
void uuid_Export(uint8_t* destination, const uuid* id);             // the 16 bytes out
uint8_t* uuid_GetData(uuid* id);                                    // the bytes (they open the record)
void uuid_Update(uuid* id);                                         // rewrites the text from the bytes

int uuid_ToString(const uint8_t* bytes, char* out);    // 36 characters and a NUL (37 bytes): 0
int uuid_ToStringEx(const uint8_t* bytes, char* out);  // 32 hex digits and a NUL (33 bytes): 0
int uuid_IsEmpty(const uint8_t* bytes);                // 1 when all 16 bytes are zero
int uuid_Compare(const uint8_t* a, const uint8_t* b);  // byte-wise order: <0, 0, >0

// Reads a uuid from the start of the first `length` characters of the text. Answers the characters
// consumed (36 for a uuid), -1 when fewer than 36 are given, -2 when the dashes are not at 8, 13,
// 18 and 23, -3 at a character pair that is not two hex digits. The record changes only when all
// 16 bytes were read.
int uuid_Parse_(uuid* id, const char* text, uint32_t length);
int uuid_Parse(uuid* id, const char* text);     // 0 ok, 1 failed
int uuid_tryParse(uuid* id, const char* text);  // 1 ok, 0 failed
int uuid_ParseL(uuid* id, const char* text);    // uuid_Parse_ with the text's length
int uuid_Validate(const char* text);            // 1 when the whole text is exactly one uuid
int uuid_ValidateData(const uint8_t* bytes, uint32_t length);  // 1 for 16 bytes, not all zero
