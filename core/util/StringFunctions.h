#pragma once
// Helpers for plain texts and byte ranges: paths, bounded comparison, code-page case mapping,
// searching, hex texts, a JSON-safe filter and a bounded formatter.
#include <cstdarg>
#include <cstddef>
#include <cstdint>

int String_EndsWith(const char* text, const char* suffix);
// The last path element. A path ending in "/" loses that "/" (written over with NUL).
char* String_Basename(char* path);
// The path cut at its last "/" (written into the path); "." for a path without "/".
char* String_Dirname(char* path);
// Compares at most n characters: 0 when equal; the 1-based position of the first difference;
// n minus the index where b ends while a goes on.
int String_Compare(const char* a, const char* b, int n);
// ASCII letters and the code page 437 letters ä/Ä, å/Å, ö/Ö, in place, up to n bytes or a NUL.
// Multi-byte UTF-8 characters are left as they are. Answer the bytes changed.
int String_ToUpperCase(char* bytes, int n);
int String_ToLowerCase(char* bytes, int n);
int String_Contains(const char* text, const char* pattern);
// The first index where the m bytes of the pattern lie wholly inside the n bytes, or -1.
int String_Find(const char* bytes, int n, const char* pattern, int m);
// The highest such index, or -1.
int String_FindLast(const char* bytes, int n, const char* pattern, int m);
int String_ReplaceChar(char* text, char oldChar, char newChar);

// A bounded formatter: "%%"; one flag of " -+#'"; width and precision as digits or "*"; length
// modifiers h, l, ll, L (and z, j, t); d i o u x X e f g E G c s p. "%n" writes nothing.
// A NaN prints as "\"nan\"". Each conversion is formatted into a 2048-byte scratch text and copied
// as far as `size` allows; the output is always terminated when size > 0. Answers the length
// the whole text would have.
int String_snprintf(char* output, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int String_vsnprintf(char* output, size_t size, const char* format, va_list ap) __attribute__((format(printf, 3, 0)));

// Copies n characters, no terminator.
void String_CopyHexString(char* destination, const char* source, int n);
// "%d.%d.%d.%d" of the 4 bytes, last byte first, into at least 16 bytes; answers the length.
int String_DecimalIPToString(const uint8_t ip[4], char* output);
// Accumulates every one of "0123456789abcdef" among the first n characters as a hex digit.
uint32_t String_HexStringToInt(const char* text, int n);
// Rewrites each pair of hex digits in place as a zero byte followed by the pair's value.
// Answers the number of pairs rewritten.
int String_HexStringToHexArray(char* text);
// Keeps only the bytes of the JSON-safe set, terminates, answers the new length + 1.
int String_ToJSONSafe(char* text);
