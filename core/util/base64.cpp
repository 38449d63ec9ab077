/*
 * Converts bytes to Base64 text and back through one mapping: kAlphabet gives the character for a
 * 6-bit value, Index the value for a character. The encoder takes three bytes at a time and pads
 * the tail; the decoder first counts the leading alphabet characters, works out the byte count
 * from that, and only then writes. Both check sizes before the first write, so an answer of -1
 * leaves the output untouched. The _w forms pass outsize 0, which turns the room check off.
 */
#include "core/util/base64.h"

#include <climits>
#include <cstdint>

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int Index(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

const char* global_base64_chars = kAlphabet;

size_t base64_length(size_t n) { return (n + 2) / 3 * 4; }

int base64_is_base64(char c) { return Index(c) >= 0 ? 1 : 0; }

int base64_findChar(char c) {
    // 'A' also has index 0, so only base64_is_base64 tells it from a character outside the
    // alphabet.
    const int i = Index(c);
    return i < 0 ? 0 : i;
}

int base64_encode_s(const void* data, size_t n, char* out, int outsize) {
    if (!out || (n && !data)) return -1;
    // Keeps the text length within int: the largest n allowed, 1610612733, gives 2147483644
    // characters.
    if (n > (static_cast<size_t>(INT_MAX) - 1) / 4 * 3) return -1;
    const size_t len = base64_length(n);
    if (outsize > 0 && len + 1 > static_cast<size_t>(outsize)) return -1;
    const auto* p = static_cast<const uint8_t*>(data);
    char* o = out;
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const uint32_t v = static_cast<uint32_t>(p[i]) << 16 | static_cast<uint32_t>(p[i + 1]) << 8 | p[i + 2];
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = kAlphabet[v & 63];
    }
    // One byte left gives two characters and "==", two give three and "=": 0x4D becomes "TQ==",
    // 0x4D 0x61 becomes "TWE=".
    if (i < n) {
        uint32_t v = static_cast<uint32_t>(p[i]) << 16;
        if (i + 1 < n) v |= static_cast<uint32_t>(p[i + 1]) << 8;
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = (i + 1 < n) ? kAlphabet[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
    *o = '\0';
    return static_cast<int>(len);
}

int base64_encode_w(const void* data, size_t n, char* out) { return base64_encode_s(data, n, out, 0); }

int base64_decode_s(const char* text, size_t textlen, void* out, int outsize) {
    if (!text) return 0;
    size_t chars = 0;
    while (chars < textlen && Index(text[chars]) >= 0) ++chars;
    if (chars / 4 * 3 > static_cast<size_t>(INT_MAX)) return -1;
    const size_t rest = chars % 4;
    // Seven characters are one full group and a rest of 3, so 3 + 2 = 5 bytes. A rest of 1 holds
    // only 6 bits, too few for a byte.
    const size_t bytes = chars / 4 * 3 + (rest >= 2 ? rest - 1 : 0);
    if (outsize > 0 && bytes > static_cast<size_t>(outsize)) return -1;
    if (bytes && !out) return -1;
    auto* o = static_cast<uint8_t*>(out);
    size_t i = 0;
    for (; i + 4 <= chars; i += 4) {
        const uint32_t v = static_cast<uint32_t>(Index(text[i])) << 18 | static_cast<uint32_t>(Index(text[i + 1])) << 12 |
                           static_cast<uint32_t>(Index(text[i + 2])) << 6 | static_cast<uint32_t>(Index(text[i + 3]));
        *o++ = static_cast<uint8_t>(v >> 16);
        *o++ = static_cast<uint8_t>(v >> 8);
        *o++ = static_cast<uint8_t>(v);
    }
    if (rest >= 2) {
        uint32_t v = static_cast<uint32_t>(Index(text[i])) << 18 | static_cast<uint32_t>(Index(text[i + 1])) << 12;
        if (rest == 3) v |= static_cast<uint32_t>(Index(text[i + 2])) << 6;
        *o++ = static_cast<uint8_t>(v >> 16);
        if (rest == 3) *o++ = static_cast<uint8_t>(v >> 8);
    }
    return static_cast<int>(bytes);
}

int base64_decode_w(const char* text, size_t textlen, void* out) { return base64_decode_s(text, textlen, out, 0); }
