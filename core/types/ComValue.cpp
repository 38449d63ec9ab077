/*
 * Converts tagged values between a text form such as UI8(42), plain C numbers and two binary
 * forms. The type code selects which union member is used, so it must be right before a value is
 * converted or stored. Parsing runs from ComValue_Parse through FindType and ParseValue to the
 * Scan helpers; printing runs through ValueText into one scratch text shared by all callers. The
 * raw form (ComValue_WriteToBuffer) moves a size fixed by the type and no type byte, while the
 * stream form (Buffer_AddComValue) puts the type byte first and sends texts and byte strings at
 * their real length.
 */
#include "core/types/ComValue.h"

#include <jansson.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "core/types/uuid.h"
#include "core/util/Memory.h"
#include "core/util/PrintSafe.h"
#include "core/util/Saturate.h"
#include "core/util/hex.h"

namespace {
// The index is the type code, so this table and kBits must follow the order of the ComValue_Type
// codes. The names are also what FindType matches when a text is parsed, which makes them part of
// the text form.
constexpr std::array<const char*, ComValue_TypeCount> kNames = {
    "NONE", "UI8",  "UI16",  "UI32",   "UI64",   "I8",   "I16",   "I32", "I64",
    "BOOL", "FLOAT", "DOUBLE", "STRING", "BUFFER", "UUID", "E48ID", "MAC", "IP"};
// Divided by 8 these give the length field, but for three types that is not the number of bytes
// moved: BOOL gives 0, STRING 128 and BUFFER 17. RawSize and ComValue_GetSize treat those three
// apart.
constexpr std::array<uint32_t, ComValue_TypeCount> kBits = {0, 8, 16, 32, 64, 8, 16, 32, 64,
                                                            1, 32, 64, 1024, 136, 128, 48, 48, 32};
// The text forms are built in the shared scratch text (see the header: copy before the next call).
char* const s_Text = g_StringBuffer;
// Taken from the array itself, because sizeof s_Text would be the size of a pointer.
constexpr size_t kTextSize = sizeof g_StringBuffer;

bool ValidType(uint8_t code) { return code < ComValue_TypeCount; }

// The match is exact, letter case included: "UI8" gives 1 while "ui8" gives -1.
int FindType(std::string_view name) {
    for (size_t i = 0; i < kNames.size(); ++i)
        if (name == kNames[i]) return static_cast<int>(i);
    return -1;
}

// The text of a STRING: the area counts as terminated at its 129th byte.
std::string_view Text(const ComValue* v) { return {v->value.text, strnlen(v->value.text, ComValue_MaxStringLength)}; }

// A length field larger than the area is cut to 129, so that printing and comparing stay inside
// the area.
uint32_t BufferLength(const ComValue* v) { return std::min<uint32_t>(v->length, ComValue_AreaSize); }

// Floating point to integer without undefined behaviour (the shared rule of Saturate.h).
template <typename T>
T Saturate(double d) {
    return Saturate_FromDouble<T>(d);
}

// The bare value text into out (at least 320 bytes: a DOUBLE of 1e308 has 309 digits).
void ValueText(const ComValue* v, char* out, size_t size, bool lowerBool) {
    // NONE and unknown types write nothing below, so this is what makes their text empty.
    out[0] = '\0';
    switch (v->type) {
        case ComValue_Type_UI8: std::snprintf(out, size, "%u", unsigned{v->value.ui8}); break;
        case ComValue_Type_UI16: std::snprintf(out, size, "%u", unsigned{v->value.ui16}); break;
        case ComValue_Type_UI32: std::snprintf(out, size, "%u", v->value.ui32); break;
        case ComValue_Type_UI64: std::snprintf(out, size, "%llu", static_cast<unsigned long long>(v->value.ui64)); break;
        case ComValue_Type_I8: std::snprintf(out, size, "%i", int{v->value.i8}); break;
        case ComValue_Type_I16: std::snprintf(out, size, "%i", int{v->value.i16}); break;
        case ComValue_Type_I32: std::snprintf(out, size, "%i", v->value.i32); break;
        case ComValue_Type_I64: std::snprintf(out, size, "%lli", static_cast<long long>(v->value.i64)); break;
        // Only the byte 1 counts as true; a byte of 2 prints as false.
        case ComValue_Type_BOOL:
            std::snprintf(out, size, "%s",
                          v->value.boolean == 1 ? (lowerBool ? "true" : "True") : (lowerBool ? "false" : "False"));
            break;
        // Two decimals are kept, so 3.14159 becomes 3.14 and the rest is lost when the text is
        // parsed back. DOUBLE keeps four.
        case ComValue_Type_FLOAT: std::snprintf(out, size, "%2.2f", static_cast<double>(v->value.f)); break;
        case ComValue_Type_DOUBLE: std::snprintf(out, size, "%2.4lf", v->value.d); break;
        case ComValue_Type_STRING: {
            const std::string_view t = Text(v);
            // The precision bounds the copy, because a text that fills the area need not have a
            // NUL inside it.
            std::snprintf(out, size, "%.*s", static_cast<int>(t.size()), t.data());
            break;
        }
        case ComValue_Type_BUFFER: hex_toString(v->value.bytes, BufferLength(v), out, size); break;
        // uuid_ToString is given no size, so out itself must have room for a whole uuid text.
        case ComValue_Type_UUID: uuid_ToString(v->value.uuid, out); break;
        case ComValue_Type_E48ID: hex_toString(v->value.e48id, 6, out, size); break;
        case ComValue_Type_MAC: hex_toString(v->value.mac, 6, out, size); break;
        case ComValue_Type_IP:
            std::snprintf(out, size, "%u.%u.%u.%u", unsigned{v->value.ip[0]}, unsigned{v->value.ip[1]},
                          unsigned{v->value.ip[2]}, unsigned{v->value.ip[3]});
            break;
        default: break;
    }
}

// Scanning the value texts of the number types with the C library's conventions (leading blanks
// and a sign are accepted, "%i" also reads 0x and 0 prefixes), but refusing what does not fit
// the type instead of wrapping it. 0 whole text; 1 does not scan or does not fit; 2 scans but
// leaves characters over.
// A NUL-terminated copy of (the start of) a value text. 400 characters hold the longest text
// that can be valid: a BUFFER of 129 bytes written as pairs separated by ":".
struct Scratch {
    // 129 bytes need 258 digits and 128 separators, 386 characters in all, which fits into 399
    // plus the NUL.
    static constexpr size_t kSize = 400;
    char text[kSize];
    size_t given;
    // A longer text is cut, but given keeps its full size. The scan can then never end at given,
    // so a cut text is reported as having characters left over and is not taken as whole.
    explicit Scratch(std::string_view v) : given(v.size()) {
        const size_t n = std::min<size_t>(v.size(), kSize - 1);
        std::memcpy(text, v.data(), n);
        text[n] = '\0';
    }
    // end is where the C library stopped reading. For "42" that is two characters on, equal to
    // given, so the answer is 0. For "42abc" it is also two, but given is 5, so the answer is 2.
    // For "abc" it has not moved, so the answer is 1.
    int Finish(const char* end) const {
        if (end == text) return 1;
        return static_cast<size_t>(end - text) == given ? 0 : 2;
    }
};

// strtoull and strtoul accept a minus sign and negate in unsigned arithmetic, so "-1" would be
// read as 18446744073709551615, a valid UI64. The blanks skipped here are those the two functions
// skip, so a minus behind them is found as well.
bool StartsNegative(const char* s) {
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
    return *s == '-';
}

int ScanUnsigned(std::string_view v, uint64_t max, uint64_t* out) {
    Scratch s(v);
    if (StartsNegative(s.text)) return 1;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not reset it on success, so an ERANGE left by an
    // earlier call would make a good number look too large.
    errno = 0;
    const unsigned long long x = std::strtoull(s.text, &end, 10);
    const int r = s.Finish(end);
    // With max 255 for a UI8, "256" is refused here. "0x10" is read in base 10, stops behind the 0
    // and passes on as a text with characters left over.
    if (r == 1 || errno == ERANGE || x > max) return 1;
    *out = x;
    return r;
}

int ScanSigned(std::string_view v, int64_t min, int64_t max, int64_t* out) {
    Scratch s(v);
    char* end = nullptr;
    errno = 0;
    // Base 0 lets the prefix choose the base: "0x10" is 16 and "010" is 8. The unsigned scan reads
    // "010" as 10.
    const long long x = std::strtoll(s.text, &end, 0);
    const int r = s.Finish(end);
    if (r == 1 || errno == ERANGE || x < min || x > max) return 1;
    *out = x;
    return r;
}

// Overflow needs no errno check here, since strtof and strtod answer infinity for it and isfinite
// refuses that. "1e39" is therefore refused as a FLOAT but accepted as a DOUBLE. A number too
// small for the type becomes zero or close to it and is accepted.
template <typename T>
int ScanReal(std::string_view v, T* out) {
    Scratch s(v);
    char* end = nullptr;
    const T x = std::is_same_v<T, float> ? static_cast<T>(std::strtof(s.text, &end)) : static_cast<T>(std::strtod(s.text, &end));
    const int r = s.Finish(end);
    // "inf", "nan" and numbers beyond the type are no values: stored again they would be no
    // number a reader takes back.
    if (r == 1 || !std::isfinite(x)) return 1;
    *out = x;
    return r;
}

// Pairs of hex digits, ":" allowed between pairs, at most `max` bytes. Answers the bytes read, or
// -1 at a pair that is not hex; *whole tells whether the entire text was used.
int ScanHexPairs(std::string_view v, uint8_t* out, uint32_t max, bool* whole) {
    // The view has a length but no NUL at its end, and hex_parse_string is given no length, so it
    // works on the terminated copy.
    const Scratch s(v);
    size_t used = 0;
    const int n = hex_parse_string(s.text, out, max, &used);
    *whole = used == s.given;
    return n;
}

// Serves both E48ID and MAC, which differ only in their error codes: six bytes such as
// AA:BB:CC:DD:EE:FF. They land in a local array first, so out keeps its old bytes unless the whole
// text is good.
int ScanId6(std::string_view v, uint8_t* out, int bad, int partial) {
    uint8_t bytes[6];
    bool whole = false;
    if (ScanHexPairs(v, bytes, 6, &whole) != 6) return bad;
    if (!whole) return partial;
    std::memcpy(out, bytes, 6);
    return 0;
}

// Four decimal bytes separated by dots, each as "%hhu" reads it but never above 255.
int ScanIp(std::string_view v, uint8_t* out) {
    Scratch s(v);
    const char* p = s.text;
    uint8_t ip[4];
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (*p != '.') return -35;
            ++p;
        }
        if (StartsNegative(p)) return -35;
        char* end = nullptr;
        errno = 0;
        const unsigned long x = std::strtoul(p, &end, 10);
        if (end == p || errno == ERANGE || x > 255) return -35;
        ip[i] = static_cast<uint8_t>(x);
        p = end;
    }
    if (static_cast<size_t>(p - s.text) != s.given) return -36;
    std::memcpy(out, ip, 4);
    return 0;
}

// The limit handed to ScanUnsigned is that of T, so the narrowing cast loses nothing. With
// characters left over, out has already been written when partial is answered, so a caller must
// discard the target on every error.
template <typename T>
int ScanU(std::string_view v, T* out, int bad, int partial) {
    uint64_t x = 0;
    const int r = ScanUnsigned(v, std::numeric_limits<T>::max(), &x);
    if (r == 1) return bad;
    *out = static_cast<T>(x);
    return r == 2 ? partial : 0;
}

template <typename T>
int ScanS(std::string_view v, T* out, int bad, int partial) {
    int64_t x = 0;
    const int r = ScanSigned(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), &x);
    if (r == 1) return bad;
    *out = static_cast<T>(x);
    return r == 2 ? partial : 0;
}

template <typename T>
int ScanF(std::string_view v, T* out, int bad, int partial) {
    const int r = ScanReal(v, out);
    return r == 1 ? bad : (r == 2 ? partial : 0);
}

// r->type must be set beforehand, as it picks the scan. Most types have a pair of codes, one for a
// bad text and one for characters left over: for a UI8, "abc" gives -6 and "42abc" gives -7.
// ComValue_Parse passes these codes on unchanged, so renumbering them alters what its callers see.
// On failure r may be half written.
int ParseValue(std::string_view v, ComValue* r) {
    switch (r->type) {
        case ComValue_Type_UI8: return ScanU(v, &r->value.ui8, -6, -7);
        case ComValue_Type_UI16: return ScanU(v, &r->value.ui16, -8, -9);
        case ComValue_Type_UI32: return ScanU(v, &r->value.ui32, -10, -11);
        case ComValue_Type_UI64: return ScanU(v, &r->value.ui64, -12, -13);
        case ComValue_Type_I8: return ScanS(v, &r->value.i8, -14, -15);
        case ComValue_Type_I16: return ScanS(v, &r->value.i16, -16, -17);
        case ComValue_Type_I32: return ScanS(v, &r->value.i32, -18, -19);
        case ComValue_Type_I64: return ScanS(v, &r->value.i64, -20, -21);
        case ComValue_Type_BOOL:
            if (v == "true" || v == "True") {
                r->value.boolean = 1;
                return 0;
            }
            if (v == "false" || v == "False") {
                r->value.boolean = 0;
                return 0;
            }
            // The code reflects only the length of the refused word: "TRUE" gives -22, "FALSE"
            // gives -23 and "1" gives -24.
            return v.size() == 4 ? -22 : (v.size() == 5 ? -23 : -24);
        case ComValue_Type_FLOAT: return ScanF(v, &r->value.f, -25, -26);
        case ComValue_Type_DOUBLE: return ScanF(v, &r->value.d, -27, -28);
        case ComValue_Type_STRING: {
            // A longer text is cut to 128 characters without an error, which leaves index 128 free
            // for the NUL.
            const size_t n = std::min<size_t>(v.size(), ComValue_MaxStringLength);
            std::memcpy(r->value.text, v.data(), n);
            r->value.text[n] = '\0';
            return 0;
        }
        case ComValue_Type_BUFFER: {
            // The text form of a BUFFER is its bytes as hex pairs, so it is read back the same way
            // (":" allowed between pairs); anything else, or more than 129 bytes, is refused.
            bool whole = false;
            const int n = ScanHexPairs(v, r->value.bytes, ComValue_AreaSize, &whole);
            if (n < 0 || !whole) return -29;
            r->length = static_cast<uint8_t>(n);
            return 0;
        }
        case ComValue_Type_UUID: {
            // Exactly one uuid: what follows one inside the parentheses is not silently dropped.
            if (v.size() != uuid_TextLength) return -30;
            // The uuid functions are given no length, so the copy supplies the NUL that the view
            // does not have.
            char text[uuid_TextLength + 1];
            std::memcpy(text, v.data(), uuid_TextLength);
            text[uuid_TextLength] = '\0';
            uuid id;
            if (!uuid_Validate(text) || uuid_Parse(&id, text) != 0) return -30;
            std::memcpy(r->value.uuid, id.data, 16);
            return 0;
        }
        case ComValue_Type_E48ID: return ScanId6(v, r->value.e48id, -31, -32);
        case ComValue_Type_MAC: return ScanId6(v, r->value.mac, -33, -34);
        case ComValue_Type_IP: return ScanIp(v, r->value.ip);
        // NONE accepts whatever stands between its parentheses and ignores it.
        default: return 0;
    }
}

// The number as a double, by type; 0 for the others.
double Widen(const ComValue* v) {
    switch (v->type) {
        case ComValue_Type_UI8: return v->value.ui8;
        case ComValue_Type_UI16: return v->value.ui16;
        case ComValue_Type_UI32: return v->value.ui32;
        // A double holds whole numbers exactly only up to 2^53; beyond that they are rounded, so
        // 9007199254740993 becomes 9007199254740992.
        case ComValue_Type_UI64: return static_cast<double>(v->value.ui64);
        case ComValue_Type_I8: return v->value.i8;
        case ComValue_Type_I16: return v->value.i16;
        case ComValue_Type_I32: return v->value.i32;
        case ComValue_Type_I64: return static_cast<double>(v->value.i64);
        case ComValue_Type_FLOAT: return v->value.f;
        case ComValue_Type_DOUBLE: return v->value.d;
        default: return 0;
    }
}

// Stores a computed number back into the value's own type. Saturating, except that the 8- and
// 16-bit types wrap around their width (UI8 255 + 1 is 0), which counters rely on.
void StoreNumber(ComValue* v, double d, bool wrapSmall) {
    switch (v->type) {
        case ComValue_Type_UI8:
            // The step through int64_t is needed because converting an out-of-range double
            // straight to uint8_t is undefined, whereas an integer is narrowed modulo 256. With
            // wrapSmall, 300 is stored as 44 and -1 as 255; without it, 300 is stored as 255.
            v->value.ui8 = wrapSmall ? static_cast<uint8_t>(Saturate<int64_t>(d)) : Saturate<uint8_t>(d);
            break;
        case ComValue_Type_UI16:
            v->value.ui16 = wrapSmall ? static_cast<uint16_t>(Saturate<int64_t>(d)) : Saturate<uint16_t>(d);
            break;
        case ComValue_Type_I8:
            v->value.i8 = wrapSmall ? static_cast<int8_t>(Saturate<int64_t>(d)) : Saturate<int8_t>(d);
            break;
        case ComValue_Type_I16:
            v->value.i16 = wrapSmall ? static_cast<int16_t>(Saturate<int64_t>(d)) : Saturate<int16_t>(d);
            break;
        case ComValue_Type_UI32: v->value.ui32 = Saturate<uint32_t>(d); break;
        case ComValue_Type_I32: v->value.i32 = Saturate<int32_t>(d); break;
        case ComValue_Type_UI64: v->value.ui64 = Saturate<uint64_t>(d); break;
        case ComValue_Type_I64: v->value.i64 = Saturate<int64_t>(d); break;
        case ComValue_Type_FLOAT: v->value.f = static_cast<float>(d); break;
        case ComValue_Type_DOUBLE: v->value.d = d; break;
        // Types that hold no number, BOOL among them, keep their content.
        default: break;
    }
}

// Bytes the raw form moves for a type, or -1 for an unknown type.
int RawSize(uint8_t code) {
    switch (code) {
        case ComValue_Type_BOOL: return 1;
        case ComValue_Type_STRING:
        case ComValue_Type_BUFFER: return ComValue_AreaSize;
        default: return ValidType(code) ? static_cast<int>(kBits[code] / 8) : -1;
    }
}

}  // namespace

void ComValue_Clear(ComValue* value) { std::memset(value, 0, sizeof *value); }

const char* ComValue_Type_ToString(uint8_t code) { return ValidType(code) ? kNames[code] : kNames[0]; }

// NULL and an unknown name give 0, the same answer as "NONE", so a caller cannot tell them apart
// by the result.
uint8_t ComValue_Type_Parse(const char* name) {
    if (!name) return 0;
    const int code = FindType(name);
    return code < 0 ? 0 : static_cast<uint8_t>(code);
}

uint32_t ComValue_GetBitSize(uint8_t code) { return ValidType(code) ? kBits[code] : 0; }

int ComValue_IsNumber(const ComValue* value) {
    const uint8_t t = value->type;
    // The range test relies on the eight integer codes standing next to each other from UI8 to
    // I64. BOOL is no number here, so ComValue_Increment and ComValue_Multiply leave it alone.
    return (t >= ComValue_Type_UI8 && t <= ComValue_Type_I64) || t == ComValue_Type_FLOAT || t == ComValue_Type_DOUBLE;
}

void ComValue_SetUInt8(ComValue* value, uint8_t byte) {
    ComValue_Clear(value);
    value->type = ComValue_Type_UI8;
    value->length = 1;
    value->value.ui8 = byte;
}

int ComValue_SetString(ComValue* value, const char* text, int cut) {
    if (!text) return -1;
    // Looking one byte past the limit is enough: a result of 128 fits and 129 means too long,
    // however far the text goes on.
    size_t n = strnlen(text, ComValue_MaxStringLength + 1);
    if (n > ComValue_MaxStringLength) {
        if (!cut) return -1;
        n = ComValue_MaxStringLength;
    }
    // The text may live inside the value itself (a STRING set from its own text).
    char copy[ComValue_AreaSize];
    std::memcpy(copy, text, n);
    ComValue_Clear(value);
    value->type = ComValue_Type_STRING;
    std::memcpy(value->value.text, copy, n);
    // The length counts the NUL, so "abc" gives 4 and the longest text 129. The NUL itself comes
    // from the clear above.
    value->length = static_cast<uint8_t>(n + 1);
    return 0;
}

const char* ComValue_ToString(const ComValue* value) {
    const uint8_t code = ValidType(value->type) ? value->type : 0;
    const int n = std::snprintf(s_Text, kTextSize, "%s(", kNames[code]);
    // n characters are already taken, 4 for "UI8(". One more byte is held back so that the ")"
    // appended next still fits when the value fills all its room.
    ValueText(value, s_Text + n, kTextSize - static_cast<size_t>(n) - 1, false);
    std::strcat(s_Text, ")");
    return s_Text;
}

// Gives the value without type name or parentheses and writes BOOL in small letters. It uses the
// same scratch text as ComValue_ToString, so a call of either one overwrites the result of the
// other.
const char* ComValue_ToString_ex(const ComValue* value) {
    ValueText(value, s_Text, kTextSize, true);
    return s_Text;
}

// Reads one TYPE(value) at the start of text and answers the number of characters used, so a
// caller can go on behind it: "UI8(42) x" gives 7. Errors are negative, -1 to -5 for the outer
// form and -6 downwards from ParseValue. out may be NULL to check a text only, and it is written
// only on success.
int ComValue_Parse(const char* text, ComValue* out) {
    if (!text) return -1;
    const char* open = std::strchr(text, '(');
    if (!open) return -2;
    const auto typeLength = static_cast<int>(open - text);
    std::printf("TypeLength: %i\r\n", typeLength);
    if (typeLength < 1 || typeLength > 15) return -3;
    const std::string_view name(text, static_cast<size_t>(typeLength));
    char shown[1024];  // the text may come from outside: shown as the console shows such bytes
    (void)PrintSafe_Text(text, static_cast<size_t>(typeLength), shown, sizeof shown);
    std::printf("TypeStr: \"%s\"\r\n", shown);
    const int code = FindType(name);
    if (code < 0) return -4;
    // The first ")" ends the value, so a STRING text cannot contain one: "STRING(a)b)" yields the
    // text a and answers 9.
    const char* close = std::strchr(open + 1, ')');
    if (!close) return -5;

    ComValue r;
    // Parsing fills this local value, so a half-read result is dropped with it and does not reach
    // out.
    ComValue_Clear(&r);
    r.type = static_cast<uint8_t>(code);
    r.length = static_cast<uint8_t>(kBits[code] / 8);
    const int err = ParseValue(std::string_view(open + 1, static_cast<size_t>(close - open - 1)), &r);
    if (err != 0) {
        (void)PrintSafe_Text(text, std::strlen(text), shown, sizeof shown);
        std::printf("Failed to parse ComValue(\"%s\")! Err: %i\r\n", shown, err);
        return err;
    }
    if (out) *out = r;
    return static_cast<int>(close - text + 1);
}

int ComValue_ParseJSON(const json_t* object, const char* key, ComValue* value) {
    // Clearing comes before the checks, so after any failure the caller finds NONE and not the
    // previous content.
    ComValue_Clear(value);
    if (!object || !key) return -1;
    const json_t* node = json_object_get(object, key);
    // json_is_string is false for NULL, so a missing key and a member of another JSON type both
    // end in -1. The text still belongs to the JSON object.
    const char* text = json_is_string(node) ? json_string_value(node) : nullptr;
    if (!text) return -1;
    return ComValue_Parse(text, value);
}

int ComValue_IsFinite(const ComValue* v) {
    if (v->type == ComValue_Type_FLOAT) return std::isfinite(v->value.f) ? 1 : 0;
    if (v->type == ComValue_Type_DOUBLE) return std::isfinite(v->value.d) ? 1 : 0;
    return 1;
}

// Answers 0 for equal and 1 for different and gives no order. Values of different types count as
// different even when their numbers agree, UI8 5 and UI16 5 for example; the one pairing compared
// across types is FLOAT with DOUBLE.
int ComValue_Compare(const ComValue* a, const ComValue* b) {
    if (a->type != b->type) {
        if (a->type == ComValue_Type_FLOAT && b->type == ComValue_Type_DOUBLE) {
            // The first operand sets the precision. FLOAT first narrows the DOUBLE and tolerates
            // 0.01; DOUBLE first widens the FLOAT and tolerates 0.0001. A gap of 0.005 therefore
            // counts as equal one way round and as different the other.
            const float x = a->value.f, y = static_cast<float>(b->value.d);
            if (std::isnan(x) || std::isnan(y)) return std::isnan(x) == std::isnan(y) ? 0 : 1;
            return std::fabs(x - y) > 0.01f ? 1 : 0;
        }
        if (a->type == ComValue_Type_DOUBLE && b->type == ComValue_Type_FLOAT) {
            const double x = a->value.d, y = b->value.f;
            if (std::isnan(x) || std::isnan(y)) return std::isnan(x) == std::isnan(y) ? 0 : 1;
            return std::fabs(x - y) > 0.0001 ? 1 : 0;
        }
        return 1;
    }
    const auto& x = a->value;
    const auto& y = b->value;
    switch (a->type) {
        // Signed and unsigned types of one width share a case, since equality depends only on the
        // bits and the union keeps them in the same place.
        case ComValue_Type_UI8:
        case ComValue_Type_I8:
        case ComValue_Type_BOOL: return x.ui8 != y.ui8;
        case ComValue_Type_UI16:
        case ComValue_Type_I16: return x.ui16 != y.ui16;
        case ComValue_Type_UI32:
        case ComValue_Type_I32: return x.ui32 != y.ui32;
        case ComValue_Type_UI64:
        case ComValue_Type_I64: return x.ui64 != y.ui64;
        case ComValue_Type_FLOAT:
            // A value that becomes or stops being NaN is a change; the tolerance alone would miss it.
            if (std::isnan(x.f) || std::isnan(y.f)) return std::isnan(x.f) == std::isnan(y.f) ? 0 : 1;
            return std::fabs(x.f - y.f) >= 0.01f ? 1 : 0;
        case ComValue_Type_DOUBLE:
            if (std::isnan(x.d) || std::isnan(y.d)) return std::isnan(x.d) == std::isnan(y.d) ? 0 : 1;
            return std::fabs(x.d - y.d) >= 0.0001 ? 1 : 0;
        case ComValue_Type_STRING: return Text(a) != Text(b);
        case ComValue_Type_BUFFER:
            // memcmp runs only when the lengths agree, so the length of a is right for both sides.
            return BufferLength(a) != BufferLength(b) || std::memcmp(x.bytes, y.bytes, BufferLength(a)) != 0;
        case ComValue_Type_UUID: return std::memcmp(x.uuid, y.uuid, 16) != 0;
        case ComValue_Type_E48ID:
        case ComValue_Type_MAC: return std::memcmp(x.mac, y.mac, 6) != 0;
        case ComValue_Type_IP: return std::memcmp(x.ip, y.ip, 4) != 0;
        default: return 0;
    }
}

// Fills only the value area of out; its type and length stay as the caller left them. Types
// without a difference, such as STRING or UUID, also answer 0 but leave out untouched, while a
// type mismatch answers 1.
int ComValue_GetDelta(const ComValue* a, const ComValue* b, ComValue* out) {
    if (a->type != b->type) return 1;
    const auto& x = a->value;
    const auto& y = b->value;
    auto& o = out->value;
    // Integer differences wrap around the width, computed unsigned so that nothing overflows.
    switch (a->type) {
        case ComValue_Type_UI8:
        // 3 - 5 is stored as 254, which read as an I8 is -2, so one subtraction serves both types.
        case ComValue_Type_I8: o.ui8 = static_cast<uint8_t>(x.ui8 - y.ui8); break;
        case ComValue_Type_UI16:
        case ComValue_Type_I16: o.ui16 = static_cast<uint16_t>(x.ui16 - y.ui16); break;
        case ComValue_Type_UI32:
        case ComValue_Type_I32: o.ui32 = x.ui32 - y.ui32; break;
        case ComValue_Type_UI64:
        case ComValue_Type_I64: o.ui64 = x.ui64 - y.ui64; break;
        case ComValue_Type_BOOL: o.boolean = x.boolean != y.boolean ? 1 : 0; break;
        case ComValue_Type_FLOAT: o.f = x.f - y.f; break;
        case ComValue_Type_DOUBLE: o.d = x.d - y.d; break;
        default: break;
    }
    return 0;
}

float ComValue_ToFloat(const ComValue* value) {
    if (value->type == ComValue_Type_DOUBLE) return static_cast<float>(value->value.d);
    return static_cast<float>(Widen(value));
}

double ComValue_ToDouble(const ComValue* value) {
    // Widen answers 0 for a BOOL, so it has to be handled before that call.
    if (value->type == ComValue_Type_BOOL) return value->value.boolean == 1 ? 1.0 : 0.0;
    return Widen(value);
}

// The integer view shared by ComValue_ToInt32 and ComValue_ToUInt32: 8- and 16-bit types by value
// (I8 and I16 sign-extended), 32-bit types as they are, 64-bit types their low 32 bits.
static uint32_t Bits32(const ComValue* value) {
    const auto& v = value->value;
    switch (value->type) {
        case ComValue_Type_UI8: return v.ui8;
        case ComValue_Type_UI16: return v.ui16;
        // Going through int32_t extends the sign: an I8 of -1 becomes 0xFFFFFFFF, which
        // ComValue_ToInt32 answers as -1 and ComValue_ToUInt32 as 4294967295.
        case ComValue_Type_I8: return static_cast<uint32_t>(int32_t{v.i8});
        case ComValue_Type_I16: return static_cast<uint32_t>(int32_t{v.i16});
        case ComValue_Type_UI32:
        case ComValue_Type_I32: return v.ui32;
        case ComValue_Type_UI64:
        // The upper half is dropped, so 0x100000005 gives 5.
        case ComValue_Type_I64: return static_cast<uint32_t>(v.ui64);
        case ComValue_Type_BOOL: return v.boolean == 1 ? 1 : 0;
        default: return 0;
    }
}

static bool IsReal(const ComValue* value) {
    return value->type == ComValue_Type_FLOAT || value->type == ComValue_Type_DOUBLE;
}

int32_t ComValue_ToInt32(const ComValue* value) {
    // Real numbers saturate at the limits of the result type, while integers go through Bits32 and
    // keep their low bits.
    return IsReal(value) ? Saturate<int32_t>(Widen(value)) : static_cast<int32_t>(Bits32(value));
}

uint32_t ComValue_ToUInt32(const ComValue* value) {
    return IsReal(value) ? Saturate<uint32_t>(Widen(value)) : Bits32(value);
}

int64_t ComValue_ToInt64(const ComValue* value) {
    const auto& v = value->value;
    switch (value->type) {
        case ComValue_Type_UI8: return v.ui8;
        case ComValue_Type_UI16: return v.ui16;
        case ComValue_Type_UI32: return v.ui32;
        case ComValue_Type_I8: return v.i8;
        case ComValue_Type_I16: return v.i16;
        case ComValue_Type_I32: return v.i32;
        // A UI64 beyond the int64_t range comes out negative here, but its bits are intact, and
        // ComValue_ToUInt64 relies on that when it casts them back to the original number.
        case ComValue_Type_UI64:
        case ComValue_Type_I64: return v.i64;
        case ComValue_Type_BOOL: return v.boolean == 1 ? 1 : 0;
        case ComValue_Type_FLOAT:
        case ComValue_Type_DOUBLE: return Saturate<int64_t>(Widen(value));
        default: return 0;
    }
}

uint64_t ComValue_ToUInt64(const ComValue* value) {
    return IsReal(value) ? Saturate<uint64_t>(Widen(value)) : static_cast<uint64_t>(ComValue_ToInt64(value));
}

// What counts as true depends on the type. Unsigned numbers are true unless 0, signed ones only
// above 0, so an I8 of -1 is false. Real numbers are true from 1.0 on, so 0.5 is false. A STRING
// must be exactly "true" or "True", and the remaining types are false.
bool ComValue_ToBool(const ComValue* value) {
    const auto& v = value->value;
    switch (value->type) {
        case ComValue_Type_UI8: return v.ui8 != 0;
        case ComValue_Type_UI16: return v.ui16 != 0;
        case ComValue_Type_UI32: return v.ui32 != 0;
        case ComValue_Type_UI64: return v.ui64 != 0;
        case ComValue_Type_I8: return v.i8 > 0;
        case ComValue_Type_I16: return v.i16 > 0;
        case ComValue_Type_I32: return v.i32 > 0;
        case ComValue_Type_I64: return v.i64 > 0;
        case ComValue_Type_BOOL: return v.boolean == 1;
        case ComValue_Type_FLOAT: return v.f >= 1.0f;
        case ComValue_Type_DOUBLE: return v.d >= 1.0;
        case ComValue_Type_STRING: {
            const std::string_view t = Text(value);
            return t == "true" || t == "True";
        }
        default: return false;
    }
}

// With force the value becomes a FLOAT whatever it was, and the length field keeps its old number
// until ComValue_GetSize refreshes it. Without force the type stays and the number is fitted to
// it: a UI8 given 300 becomes 255, a BOOL is 1 from 1.0 on, and a STRING receives the number as
// text. Types such as UUID or MAC stay unchanged.
void ComValue_SetFloat(ComValue* value, float number, int force) {
    if (force) {
        value->type = ComValue_Type_FLOAT;
        value->value.f = number;
        return;
    }
    switch (value->type) {
        case ComValue_Type_BOOL: value->value.boolean = number >= 1.0f ? 1 : 0; break;
        case ComValue_Type_STRING: {
            char text[400];
            std::snprintf(text, sizeof text, "%2.2f", static_cast<double>(number));
            ComValue_SetString(value, text, 1);
            break;
        }
        default: StoreNumber(value, number, false); break;
    }
}

void ComValue_SetDouble(ComValue* value, double number, int force) {
    if (force) {
        value->type = ComValue_Type_DOUBLE;
        value->value.d = number;
        return;
    }
    switch (value->type) {
        case ComValue_Type_BOOL: value->value.boolean = number >= 1.0 ? 1 : 0; break;
        case ComValue_Type_STRING: {
            // The longest finite double takes a sign, 309 digits, a point and four decimals, 315
            // characters, so 400 are enough. ComValue_SetString then cuts the text to 128.
            char text[400];
            std::snprintf(text, sizeof text, "%2.4lf", number);
            ComValue_SetString(value, text, 1);
            break;
        }
        default: StoreNumber(value, number, false); break;
    }
}

// Converts the source to the type the target already has. The 8- and 16-bit targets take the low
// bits of a 32-bit result, so a source of 300 stored in a UI8 gives 44, where ComValue_SetFloat
// would give 255. A STRING source counts as 0 for a number target. Targets such as NONE, BUFFER,
// UUID or IP answer -1 and stay unchanged.
int ComValue_SetSmart(ComValue* value, const ComValue* source) {
    auto& v = value->value;
    switch (value->type) {
        case ComValue_Type_UI8: v.ui8 = static_cast<uint8_t>(ComValue_ToUInt32(source)); break;
        case ComValue_Type_UI16: v.ui16 = static_cast<uint16_t>(ComValue_ToUInt32(source)); break;
        case ComValue_Type_UI32: v.ui32 = ComValue_ToUInt32(source); break;
        case ComValue_Type_UI64: v.ui64 = ComValue_ToUInt64(source); break;
        case ComValue_Type_I8: v.i8 = static_cast<int8_t>(ComValue_ToInt32(source)); break;
        case ComValue_Type_I16: v.i16 = static_cast<int16_t>(ComValue_ToInt32(source)); break;
        case ComValue_Type_I32: v.i32 = ComValue_ToInt32(source); break;
        case ComValue_Type_I64: v.i64 = ComValue_ToInt64(source); break;
        case ComValue_Type_BOOL: v.boolean = ComValue_ToBool(source) ? 1 : 0; break;
        case ComValue_Type_FLOAT: v.f = ComValue_ToFloat(source); break;
        case ComValue_Type_DOUBLE: v.d = ComValue_ToDouble(source); break;
        // The text passes through the shared scratch, so a ComValue_ToString result that the
        // caller still holds is overwritten.
        case ComValue_Type_STRING: ComValue_SetString(value, ComValue_ToString_ex(source), 1); break;
        default: return -1;
    }
    return 0;
}

// Computes in double and stores back into the same type. The 8- and 16-bit types wrap, so an I8 of
// 127 plus 1 gives -128, while the 32- and 64-bit integers stop at their limits. The 64-bit types
// are exact only up to 2^53 on this path.
void ComValue_Increment(ComValue* value, double amount) {
    if (!ComValue_IsNumber(value)) return;
    StoreNumber(value, Widen(value) + amount, true);
}

// n becomes a double before the minus is applied, because negating the smallest int would
// overflow.
void ComValue_Decrement(ComValue* value, int n) { ComValue_Increment(value, -static_cast<double>(n)); }

void ComValue_Multiply(ComValue* value, double factor) {
    if (!ComValue_IsNumber(value)) return;
    // Wraps like ComValue_Increment: a UI8 of 100 times 3 is 300 and is stored as 44.
    StoreNumber(value, Widen(value) * factor, true);
}

// More than a query, which is why the value is not const: it forces a NUL into the last byte of a
// STRING and refreshes the length field, giving 4 for "abc". For BOOL and BUFFER it answers the
// size but leaves the length field alone.
uint32_t ComValue_GetSize(ComValue* value) {
    switch (value->type) {
        case ComValue_Type_BOOL: return 1;
        case ComValue_Type_STRING:
            value->value.text[ComValue_MaxStringLength] = '\0';
            value->length = static_cast<uint8_t>(std::strlen(value->value.text) + 1);
            return value->length;
        case ComValue_Type_BUFFER: return BufferLength(value);
        default:
            if (!ValidType(value->type) || value->type == ComValue_Type_NONE) return 0;
            value->length = static_cast<uint8_t>(kBits[value->type] / 8);
            return value->length;
    }
}

// Moves the value alone, without type or length, so the reading side must know both. The size
// depends on the type only: a STRING "abc" and a BUFFER of 3 bytes each take 129 bytes. Nothing is
// written when -1 (unknown type) or -2 (too little room) is answered.
int ComValue_WriteToBuffer(const ComValue* value, uint8_t* destination, uint32_t room) {
    const int size = RawSize(value->type);
    if (size < 0) return -1;
    // The room is checked against the bytes really written (129 for STRING and BUFFER, 1 for BOOL).
    if (room < static_cast<uint32_t>(size)) return -2;
    const auto& v = value->value;
    switch (value->type) {
        case ComValue_Type_UI8: return Memory_UInt8ToBuffer(destination, v.ui8);
        case ComValue_Type_I8: return Memory_Int8ToBuffer(destination, v.i8);
        case ComValue_Type_UI16: return Memory_UInt16ToBuffer(destination, v.ui16);
        case ComValue_Type_I16: return Memory_Int16ToBuffer(destination, v.i16);
        case ComValue_Type_UI32: return Memory_UInt32ToBuffer(destination, v.ui32);
        case ComValue_Type_I32: return Memory_Int32ToBuffer(destination, v.i32);
        case ComValue_Type_UI64: return Memory_UInt64ToBuffer(destination, v.ui64);
        case ComValue_Type_I64: return Memory_Int64ToBuffer(destination, v.i64);
        case ComValue_Type_BOOL: return Memory_UInt8ToBuffer(destination, v.boolean == 1 ? 1 : 0);
        case ComValue_Type_FLOAT: return Memory_Float32ToBuffer(destination, v.f);
        case ComValue_Type_DOUBLE: return Memory_Double64ToBuffer(destination, v.d);
        case ComValue_Type_NONE: return 0;
        // STRING, BUFFER, UUID, E48ID, MAC and IP come here; they are byte arrays at the start of
        // the union, so bytes reaches them all.
        default: std::memcpy(destination, v.bytes, static_cast<size_t>(size)); return size;
    }
}

// The caller sets value->type first, and for a BUFFER the length too, because the raw form carries
// neither. -1 and -2 leave the value untouched; otherwise the answer is the number of bytes used,
// which is 129 for a STRING of any length.
int ComValue_ReadFromBuffer(ComValue* value, const uint8_t* source, uint32_t available) {
    const int size = RawSize(value->type);
    if (size < 0) return -1;
    if (available < static_cast<uint32_t>(size)) return -2;
    auto& v = value->value;
    switch (value->type) {
        case ComValue_Type_UI8: Memory_ParseUInt8(source, &v.ui8); break;
        case ComValue_Type_I8: Memory_ParseInt8(source, &v.i8); break;
        case ComValue_Type_UI16: Memory_ParseUInt16(source, &v.ui16); break;
        case ComValue_Type_I16: Memory_ParseInt16(source, &v.i16); break;
        case ComValue_Type_UI32: Memory_ParseUInt32(source, &v.ui32); break;
        case ComValue_Type_I32: Memory_ParseInt32(source, &v.i32); break;
        case ComValue_Type_UI64: Memory_ParseUInt64(source, &v.ui64); break;
        case ComValue_Type_I64: Memory_ParseInt64(source, &v.i64); break;
        // Only the byte 1 is true here, whereas Buffer_LoadFromBuffer takes every byte except 0 as
        // true.
        case ComValue_Type_BOOL: v.boolean = source[0] == 1 ? 1 : 0; break;
        case ComValue_Type_FLOAT: Memory_ParseFloat32(source, &v.f); break;
        case ComValue_Type_DOUBLE: Memory_ParseDouble64(source, &v.d); break;
        case ComValue_Type_NONE: return 0;
        default: std::memcpy(v.bytes, source, static_cast<size_t>(size)); break;
    }
    if (value->type == ComValue_Type_STRING) {
        // Called for its side effects: it ends the copied 129 bytes with a NUL and sets the length
        // from the text.
        ComValue_GetSize(value);
    } else if (value->type == ComValue_Type_BUFFER) {
        value->length = static_cast<uint8_t>(BufferLength(value));
    } else {
        value->length = static_cast<uint8_t>(kBits[value->type] / 8);
    }
    return size;
}

void ComValue_Randomize(ComValue* value, uint8_t code) {
    ComValue_Clear(value);
    value->type = code;
    // An unknown code stays in the type field with a zeroed value, so ValidType must be asked
    // again before it is used as an index.
    if (!ValidType(code)) return;
    value->length = static_cast<uint8_t>(kBits[code] / 8);
    uuid random;
    uuid_Generate(&random);
    // n is the number of random bytes the type takes, at most the 16 that the uuid supplies.
    size_t n = 0;
    switch (code) {
        case ComValue_Type_UI8:
        case ComValue_Type_I8: n = 1; break;
        case ComValue_Type_UI16:
        case ComValue_Type_I16: n = 2; break;
        case ComValue_Type_UI32:
        case ComValue_Type_I32:
        case ComValue_Type_FLOAT:
        case ComValue_Type_IP: n = 4; break;
        case ComValue_Type_UI64:
        case ComValue_Type_I64:
        case ComValue_Type_DOUBLE: n = 8; break;
        case ComValue_Type_UUID: n = 16; break;
        case ComValue_Type_E48ID:
        case ComValue_Type_MAC: n = 6; break;
        case ComValue_Type_BOOL: value->value.boolean = random.data[0] > 128 ? 1 : 0; return;
        // NONE, STRING and BUFFER get no random content and keep the zeroed area.
        default: return;
    }
    // The bits are copied as they are, so a random FLOAT or DOUBLE can be NaN or infinite;
    // ComValue_IsFinite tells such values apart.
    std::memcpy(value->value.bytes, random.data, n);
}

const char* ComValue_RandomizeToString(uint8_t code) {
    ComValue v;
    ComValue_Randomize(&v, code);
    // The result lies in the shared scratch text and not in v, so it remains valid after the
    // return until the next text is built.
    return ComValue_ToString(&v);
}

int ComValue_ToUUID(const ComValue* value, uuid* out) {
    if (!out) return -1;
    if (value->type != ComValue_Type_UUID) return -2;
    uuid_Set(out, value->value.uuid);
    return 0;
}

// Writes the type byte and then only the bytes in use: a STRING "abc" takes 1 + 4 = 5 bytes, a
// BUFFER of 3 takes 1 + 1 + 3 = 5. Buffer_LoadFromBuffer reads the same layout, so a change to one
// case here needs its counterpart there.
int Buffer_AddComValue(Buffer* buffer, const ComValue* value) {
    if (!ValidType(value->type)) return -1;
    // Refused and not cut, because the length byte is sent as it stands and no more than 129 bytes
    // exist to follow it.
    if (value->type == ComValue_Type_BUFFER && value->length > ComValue_AreaSize) return -1;
    // Copies the bookkeeping fields and not the stored bytes; the sizes in it are what the
    // rollback at the end needs.
    const Buffer before = *buffer;
    const auto& v = value->value;
    int r = Buffer_AddUInt8(buffer, value->type);
    if (r == 0) {
        switch (value->type) {
            case ComValue_Type_UI8: r = Buffer_AddUInt8(buffer, v.ui8); break;
            case ComValue_Type_I8: r = Buffer_AddInt8(buffer, v.i8); break;
            case ComValue_Type_UI16: r = Buffer_AddUInt16(buffer, v.ui16); break;
            case ComValue_Type_I16: r = Buffer_AddInt16(buffer, v.i16); break;
            case ComValue_Type_UI32: r = Buffer_AddUInt32(buffer, v.ui32); break;
            case ComValue_Type_I32: r = Buffer_AddInt32(buffer, v.i32); break;
            case ComValue_Type_UI64: r = Buffer_AddUInt64(buffer, v.ui64); break;
            case ComValue_Type_I64: r = Buffer_AddInt64(buffer, v.i64); break;
            case ComValue_Type_BOOL: r = Buffer_AddUInt8(buffer, v.boolean == 1 ? 1 : 0); break;
            case ComValue_Type_FLOAT: r = Buffer_AddFloat(buffer, v.f); break;
            case ComValue_Type_DOUBLE: r = Buffer_AddDouble(buffer, v.d); break;
            case ComValue_Type_STRING: {
                // The zeroed copy supplies the NUL, which the value's own area may lack after 128
                // characters. t.size() + 1 is at most 129 and stays within the copy.
                char text[ComValue_AreaSize] = {};
                const std::string_view t = Text(value);
                std::memcpy(text, t.data(), t.size());
                r = Buffer_AddBuffer(buffer, text, static_cast<uint32_t>(t.size() + 1));
                break;
            }
            case ComValue_Type_BUFFER:
                r = Buffer_AddUInt8(buffer, value->length);
                if (r == 0) r = Buffer_AddBuffer(buffer, v.bytes, value->length);
                break;
            case ComValue_Type_UUID: r = Buffer_AddBuffer(buffer, v.uuid, 16); break;
            case ComValue_Type_E48ID:
            case ComValue_Type_MAC: r = Buffer_AddBuffer(buffer, v.mac, 6); break;
            default: break;  // NONE and IP: the type byte is all that travels
        }
    }
    if (r != 0) {
        // Take back a type byte whose value did not follow it.
        buffer->m_DataSize = before.m_DataSize;
        // Worked out from the present m_Buffer and not taken from before, since a growing buffer
        // may have moved its memory during the add.
        buffer->m_WritePtr = buffer->m_Buffer + before.m_DataSize;
        buffer->m_BytesLeft = before.m_BytesLeft;
    }
    return r;
}

// Reads the value that follows a type byte, with value->type already set to that type. Short data
// gives -1, an unknown type -3 and a STRING or BUFFER beyond its limit -4. When a read fails, the
// position returns to where it was and the value is zeroed, but the type stays.
int Buffer_LoadFromBuffer(Buffer* buffer, ComValue* value) {
    if (!ValidType(value->type)) return -3;
    const uint8_t type = value->type;
    const uint32_t start = Buffer_GetReadAddress(buffer);
    value->length = static_cast<uint8_t>(kBits[type] / 8);
    auto& v = value->value;
    int r = 0;
    switch (type) {
        case ComValue_Type_UI8: r = Buffer_ReadUInt8(buffer, &v.ui8); break;
        case ComValue_Type_I8: r = Buffer_ReadInt8(buffer, &v.i8); break;
        case ComValue_Type_UI16: r = Buffer_ReadUInt16(buffer, &v.ui16); break;
        case ComValue_Type_I16: r = Buffer_ReadInt16(buffer, &v.i16); break;
        case ComValue_Type_UI32: r = Buffer_ReadUInt32(buffer, &v.ui32); break;
        case ComValue_Type_I32: r = Buffer_ReadInt32(buffer, &v.i32); break;
        case ComValue_Type_UI64: r = Buffer_ReadUInt64(buffer, &v.ui64); break;
        case ComValue_Type_I64: r = Buffer_ReadInt64(buffer, &v.i64); break;
        case ComValue_Type_FLOAT: r = Buffer_ReadFloat(buffer, &v.f); break;
        case ComValue_Type_DOUBLE: r = Buffer_ReadDouble(buffer, &v.d); break;
        case ComValue_Type_BOOL: {
            uint8_t byte = 0;
            r = Buffer_ReadUInt8(buffer, &byte);
            v.boolean = byte != 0 ? 1 : 0;
            break;
        }
        case ComValue_Type_STRING: {
            // The search covers the unread bytes, but no more than the 129 a text and its NUL may
            // take. If 10 bytes are left without a NUL, the text was cut short and the result is
            // -1; if 129 are searched in vain, it is too long and the result is -4.
            const uint32_t window = std::min(buffer->m_BytesLeft, ComValue_AreaSize);
            const auto* nul = static_cast<const uint8_t*>(window ? std::memchr(buffer->m_ReadPtr, 0, window) : nullptr);
            if (!nul) {
                // Cut short, or longer than a STRING may be: either way not a value to read on from.
                r = window < ComValue_AreaSize ? -1 : -4;
                break;
            }
            const auto n = static_cast<uint32_t>(nul - buffer->m_ReadPtr);
            std::memcpy(v.text, buffer->m_ReadPtr, n);
            v.text[n] = '\0';
            value->length = static_cast<uint8_t>(n + 1);
            r = Buffer_ForwardRead(buffer, n + 1);
            break;
        }
        case ComValue_Type_BUFFER: {
            uint8_t n = 0;
            // The count comes from the data, so it is checked against the area and the unread
            // bytes before anything is copied. A count of 200 would otherwise write past the 129
            // bytes of the area.
            if (Buffer_ReadUInt8(buffer, &n) != 0) {
                r = -1;
            } else if (n > ComValue_AreaSize) {
                r = -4;
            } else if (buffer->m_BytesLeft < n) {
                r = -1;
            } else {
                Buffer_ReadBuffer(buffer, v.bytes, n);
                value->length = n;
            }
            break;
        }
        // Buffer_ReadBuffer answers the number of bytes read, so anything other than the full 16
        // is turned into an error.
        case ComValue_Type_UUID: r = Buffer_ReadBuffer(buffer, v.uuid, 16) == 16 ? 0 : -1; break;
        case ComValue_Type_E48ID:
        case ComValue_Type_MAC: r = Buffer_ReadBuffer(buffer, v.mac, 6) == 6 ? 0 : -1; break;
        default: break;  // NONE and IP carry nothing (an IP arrives as 0.0.0.0)
    }
    if (r != 0) {
        if (r > 0) r = -1;  // a short number: callers test for < 0
        Buffer_SetReadAddress(buffer, start);
        std::memset(&value->value, 0, sizeof value->value);
        value->length = 0;
    }
    return r;
}

// Reads a type byte and its value, all or nothing. An empty buffer gives -2 and leaves the value
// alone; every other failure leaves it NONE. A loop over several values must stop at a non-zero
// answer, because the position has not moved and the same bytes would fail again.
int Buffer_ReadComValue(Buffer* buffer, ComValue* value) {
    if (buffer->m_BytesLeft == 0) return -2;
    const uint32_t start = Buffer_GetReadAddress(buffer);
    ComValue_Clear(value);
    uint8_t type = 0;
    (void)Buffer_ReadUInt8(buffer, &type);
    value->type = type;
    int r = ValidType(type) ? Buffer_LoadFromBuffer(buffer, value) : -3;
    if (r != 0) {
        // Buffer_LoadFromBuffer goes back only to the byte after the type; this step returns the
        // type byte as well.
        Buffer_SetReadAddress(buffer, start);
        ComValue_Clear(value);
    }
    return r;
}
