#pragma once
// Hex text of bytes: lower-case pairs, optionally separated by ":".
#include <cstddef>

// The shared 1024-byte scratch text. hex_toString without a buffer of its own writes here, as
// do the other producers of short-lived texts (value and path texts, MD5 file texts). A text in
// it is valid until the next such call: copy it before calling another.
inline constexpr size_t STRING_BUFFER_SIZE = 1024;
extern char g_StringBuffer[STRING_BUFFER_SIZE];

// The 16 digits "0123456789abcdef".
extern const char hexValues[17];

// Two digits per byte and a NUL into buf, or into g_StringBuffer when buf is null. Answers the
// text, or null (nothing written) when 2n + 1 bytes do not fit.
char* hex_toString(const void* bytes, size_t n, char* buf, size_t bufsize);

// Reads pairs of hex digits into bytes, skipping ":". Stops after textlen characters or at a
// NUL, when only one character is left, or when outsize bytes are written. Answers the byte
// count, or -1 at a pair that is not two hex digits (signs and blanks are not digits).
[[nodiscard]] int hex_parse(const char* text, size_t textlen, void* out, size_t outsize);
// As hex_parse, skipping "-" as well as ":".
[[nodiscard]] int hex_parse_ex(const char* text, size_t textlen, void* out, size_t outsize);
// As hex_parse up to the text's NUL; *consumed (when given) receives the characters used.
[[nodiscard]] int hex_parse_string(const char* text, void* out, size_t outsize, size_t* consumed);

// Prints the pairs separated by ":" (no line end), cut with "..." at 4089 characters.
void hex_printf(const void* bytes, size_t n);
// Prints "<name>(<n>): <pairs>\r\n" with at most the first 1024 bytes, cut with "..." at 1017.
void hex_printf2(const char* name, const void* bytes, size_t n);
// Prints the pairs without separators (no line end), cut with "..." at 1017 characters.
void hex_printf_ex(const void* bytes, size_t n);
