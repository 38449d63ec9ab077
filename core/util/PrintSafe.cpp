/*
 * Turns raw bytes into console text one at a time, with the single-byte form as the only place
 * that decides what is printable, so the buffer version just appends whole forms until the next
 * one would not fit.
 */
#include "core/util/PrintSafe.h"

#include <cstring>

int PrintSafe_Byte(uint8_t byte, char out[PrintSafe_MaxPerByte + 1]) {
    if (byte >= 0x20 && byte < 0x7F) {
        out[0] = static_cast<char>(byte);
        out[1] = '\0';
        return 1;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out[0] = '\\';
    out[1] = 'x';
    out[2] = kHex[byte >> 4];
    out[3] = kHex[byte & 0x0F];
    out[4] = '\0';
    return 4;
}

size_t PrintSafe_Text(const void* bytes, size_t n, char* out, size_t size) {
    if (size == 0) return 0;
    const auto* p = static_cast<const uint8_t*>(bytes);
    size_t used = 0;
    size_t i = 0;
    for (; i < n; ++i) {
        char form[PrintSafe_MaxPerByte + 1];
        const size_t length = static_cast<size_t>(PrintSafe_Byte(p[i], form));
        // The 1 keeps room for the NUL: with size 5 one "\xNN" fits exactly, and a form is never
        // cut in half.
        if (used + length + 1 > size) break;
        std::memcpy(out + used, form, length);
        used += length;
    }
    out[used] = '\0';
    return i;
}
