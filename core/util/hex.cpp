/*
 * Converts bytes to hex pairs and hex text back to bytes, and prints byte ranges on stdout. The
 * three parsers are thin calls of Parse and differ in the separators they skip, where they stop
 * and whether they report the characters used. The three printers share Format, each with its own
 * static line and a cut that fits it.
 */
#include "core/util/hex.h"

#include <cstdint>
#include <cstdio>

char g_StringBuffer[STRING_BUFFER_SIZE];
const char hexValues[17] = "0123456789abcdef";

namespace {

int Nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The walk shared by the parsers. `limit` is where reading stops (SIZE_MAX: at the NUL only).
// A lone digit at the end is left unread; separators never shift where the text ends, so
// "aa:bb:cc:dd:ee:ff" gives all six bytes.
int Parse(const char* text, size_t limit, bool skipDash, uint8_t* out, size_t outsize, size_t* consumed) {
    size_t pos = 0;
    size_t written = 0;
    int result = 0;
    if (text && out) {
        while (written < outsize && pos < limit && text[pos] != '\0') {
            // Separators are accepted only between pairs: in "a:b" the colon lands in the middle
            // of a pair and the parse fails.
            if (text[pos] == ':' || (skipDash && text[pos] == '-')) {
                ++pos;
                continue;
            }
            if (pos + 1 >= limit || text[pos + 1] == '\0') break;  // one character left
            const int hi = Nibble(text[pos]);
            const int lo = Nibble(text[pos + 1]);
            if (hi < 0 || lo < 0) {
                // The bytes of earlier pairs are already in out, and pos stays on the bad pair, so
                // *consumed tells where it begins.
                result = -1;
                break;
            }
            out[written++] = static_cast<uint8_t>(hi << 4 | lo);
            pos += 2;
        }
    }
    if (consumed) *consumed = pos;
    return result < 0 ? -1 : static_cast<int>(written);
}

// Pairs into `line` (size `cap`), with an optional separator, cut with "..." once the text
// reaches `cutAt` characters. The line holds cutAt + 3 (longest piece) + 3 ("...") + NUL.
void Format(char* line, size_t cutAt, const uint8_t* p, size_t n, char sep) {
    size_t len = 0;
    for (size_t i = 0; i < n; ++i) {
        // Tested before a pair is added, so the dots appear only when bytes remain: with cutAt
        // 1017 and a separator, 339 bytes are shown whole and a 340th turns into "...".
        if (len >= cutAt) {
            line[len++] = '.';
            line[len++] = '.';
            line[len++] = '.';
            break;
        }
        line[len++] = hexValues[p[i] >> 4];
        line[len++] = hexValues[p[i] & 0x0F];
        if (sep && i + 1 < n) line[len++] = sep;
    }
    line[len] = '\0';
}

}  // namespace

char* hex_toString(const void* bytes, size_t n, char* buf, size_t bufsize) {
    if (!buf) {
        buf = g_StringBuffer;
        bufsize = sizeof(g_StringBuffer);
    }
    // The first test keeps 2 * n + 1 from wrapping around, which would let a huge n pass the
    // second.
    if (n > (SIZE_MAX - 1) / 2 || 2 * n + 1 > bufsize) return nullptr;
    if (n && !bytes) return nullptr;
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < n; ++i) {
        buf[2 * i] = hexValues[p[i] >> 4];
        buf[2 * i + 1] = hexValues[p[i] & 0x0F];
    }
    buf[2 * n] = '\0';
    return buf;
}

int hex_parse(const char* text, size_t textlen, void* out, size_t outsize) {
    return Parse(text, textlen, false, static_cast<uint8_t*>(out), outsize, nullptr);
}

int hex_parse_ex(const char* text, size_t textlen, void* out, size_t outsize) {
    return Parse(text, textlen, true, static_cast<uint8_t*>(out), outsize, nullptr);
}

int hex_parse_string(const char* text, void* out, size_t outsize, size_t* consumed) {
    return Parse(text, SIZE_MAX, false, static_cast<uint8_t*>(out), outsize, consumed);
}

void hex_printf(const void* bytes, size_t n) {
    // Static rather than on the stack, so all calls share this one line.
    static char s_line[4096];
    Format(s_line, 4089, static_cast<const uint8_t*>(bytes), bytes ? n : 0, ':');
    std::fputs(s_line, stdout);
}

void hex_printf2(const char* name, const void* bytes, size_t n) {
    static char s_line[1024];
    const size_t shown = n > 1024 ? 1024 : n;
    Format(s_line, 1017, static_cast<const uint8_t*>(bytes), bytes ? shown : 0, ':');
    // The number in brackets is the full n, even when fewer pairs follow.
    std::printf("%s(%u): %s\r\n", name ? name : "", static_cast<unsigned>(n), s_line);
}

void hex_printf_ex(const void* bytes, size_t n) {
    static char s_line[1024];
    Format(s_line, 1017, static_cast<const uint8_t*>(bytes), bytes ? n : 0, 0);
    std::fputs(s_line, stdout);
}
