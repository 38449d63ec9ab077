#pragma once
// Base64 text (standard alphabet, "=" padding). Encoders and decoders never write past the
// size they are given.
#include <cstddef>

extern const char* global_base64_chars;

// 4 * ceil(n / 3): the text length without its NUL.
size_t base64_length(size_t n);
// Encodes and appends a NUL; answers the text length. -1 (nothing written) when outsize > 0 and
// the text with its NUL does not fit; outsize 0 or less means the caller guarantees the room.
[[nodiscard]] int base64_encode_s(const void* data, size_t n, char* out, int outsize);
int base64_encode_w(const void* data, size_t n, char* out);
// Decodes until textlen characters are used, or up to the first "=" or character outside the
// alphabet (a NUL or a line break ends it too). A final group of 2 or 3 characters gives 1 or 2
// bytes; a single leftover character gives none. Answers the byte count; with outsize > 0, -1
// (nothing written) when the bytes would not fit.
[[nodiscard]] int base64_decode_s(const char* text, size_t textlen, void* out, int outsize);
int base64_decode_w(const char* text, size_t textlen, void* out);
// 1 for letters, digits, "+" and "/".
int base64_is_base64(char c);
// The character's index in the alphabet; 0 when it is not in it.
int base64_findChar(char c);
