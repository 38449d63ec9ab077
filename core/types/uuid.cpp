/*
 * Keeps a uuid's 16 bytes and its text in step, and converts between the two. Functions that
 * change the bytes finish by rebuilding the text through uuid_Update. The reading functions share
 * one parser, which fills a local result, so a failed read leaves the record as it was; they
 * differ in how strictly they judge that result and in what they return.
 */
#include "core/types/uuid.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <cstring>

#include "core/util/MD5.h"
#include "core/util/hex.h"

namespace {
constexpr int kDashes[] = {8, 13, 18, 23};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

struct ParseResult {
    int consumed;  // or a negative code
    int bytes;
    uint8_t data[16];
};

// Accepts trailing characters, since the loop stops once 16 bytes are filled: "uuid.name" consumes
// 36.
ParseResult Parse(const char* text, uint32_t length) {
    ParseResult r{};
    if (!text) return ParseResult{-1, 0, {}};
    // Never trust the stated length past the text's own end.
    const uint32_t n = static_cast<uint32_t>(strnlen(text, length));
    // Must precede the dash test, which reads up to index 23.
    if (n < uuid_TextLength) return ParseResult{-1, 0, {}};
    for (int d : kDashes)
        if (text[d] != '-') return ParseResult{-2, 0, {}};
    const uint32_t limit = n & ~1u;
    uint32_t i = 0;
    while (i < n && i + 1 < n && i < limit && r.bytes < 16) {
        // A dash is skipped wherever a pair would start, so the count consumed alone proves
        // nothing: with two extra dashes at 24 and 25, a 36-character text still ends at 36 but
        // yields only 15 bytes. Callers therefore check the byte count too.
        if (text[i] == '-') {
            ++i;
            continue;
        }
        const int hi = HexDigit(text[i]);
        const int lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) return ParseResult{-3, 0, {}};
        // The first digit is the high half: "3f" gives 3 << 4 | 15 = 0x3f.
        r.data[r.bytes++] = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
    }
    r.consumed = static_cast<int>(i);
    return r;
}
}  // namespace

void uuid_Update(uuid* id) { uuid_ToString(id->data, id->text); }

void uuid_Generate(uuid* id) {
    uuid_generate_random(id->data);
    uuid_Update(id);
}

void uuid_GenerateHash(uuid* id, const char* text) {
    MD5Context ctx;
    MD5_Init(&ctx);
    // A null text hashes as an empty one.
    if (text) MD5_Update(&ctx, text, std::strlen(text));
    MD5_Final(id->data, &ctx);
    uuid_Update(id);
}

void uuid_Clear(uuid* id) {
    std::memset(id->data, 0, sizeof id->data);
    uuid_Update(id);
}

void uuid_Set(uuid* id, const uint8_t* bytes) {
    std::memmove(id->data, bytes, sizeof id->data);
    uuid_Update(id);
}

void uuid_Copy(uuid* id, const uint8_t* bytes) { uuid_Set(id, bytes); }

void uuid_SetData(uuid* id, const uint8_t* bytes, uint32_t length) {
    // A short length leaves the remaining bytes in place: 4 replaces bytes 0 to 3 and keeps 4 to
    // 15. Null bytes only refresh the text.
    if (bytes) std::memmove(id->data, bytes, std::min<uint32_t>(length, sizeof id->data));
    uuid_Update(id);
}

void uuid_Export(uint8_t* destination, const uuid* id) { std::memmove(destination, id->data, sizeof id->data); }

uint8_t* uuid_GetData(uuid* id) { return id->data; }

int uuid_ToString(const uint8_t* bytes, char* out) {
    char* p = out;
    for (int i = 0; i < 16; ++i) {
        // Eight digits precede byte 4, so its dash lands at index 8; the others follow at 13, 18
        // and 23, where the parser expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
        *p++ = hexValues[bytes[i] >> 4];
        *p++ = hexValues[bytes[i] & 0x0f];
    }
    *p = '\0';
    return 0;
}

int uuid_ToStringEx(const uint8_t* bytes, char* out) {
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = hexValues[bytes[i] >> 4];
        out[2 * i + 1] = hexValues[bytes[i] & 0x0f];
    }
    out[32] = '\0';
    return 0;
}

int uuid_IsEmpty(const uint8_t* bytes) {
    return std::all_of(bytes, bytes + 16, [](uint8_t b) { return b == 0; }) ? 1 : 0;
}

int uuid_Compare(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 16); }

int uuid_Parse_(uuid* id, const char* text, uint32_t length) {
    const ParseResult r = Parse(text, length);
    if (r.consumed >= 0 && r.bytes == 16) uuid_Set(id, r.data);
    return r.consumed;
}

int uuid_Parse(uuid* id, const char* text) {
    if (!text) return 1;
    // The cap keeps the length within 32 bits, so the cast cannot wrap.
    const ParseResult r = Parse(text, static_cast<uint32_t>(strnlen(text, UINT32_MAX - 1)));
    if (r.consumed != uuid_TextLength || r.bytes != 16) return 1;
    uuid_Set(id, r.data);
    return 0;
}

int uuid_tryParse(uuid* id, const char* text) { return uuid_Parse(id, text) == 0 ? 1 : 0; }

int uuid_ParseL(uuid* id, const char* text) {
    if (!text) return -1;
    return uuid_Parse_(id, text, static_cast<uint32_t>(strnlen(text, UINT32_MAX - 1)));
}

int uuid_Validate(const char* text) {
    // Looking one character past 36 is enough to tell a longer text, which counts as 37 and is
    // refused.
    if (!text || strnlen(text, uuid_TextLength + 1) != uuid_TextLength) return 0;
    const ParseResult r = Parse(text, uuid_TextLength);
    return r.consumed == uuid_TextLength && r.bytes == 16 ? 1 : 0;
}

int uuid_ValidateData(const uint8_t* bytes, uint32_t length) {
    return bytes && length == 16 && !uuid_IsEmpty(bytes) ? 1 : 0;
}
