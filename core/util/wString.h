#pragma once
// The program's growable text: a heap area that is always NUL-terminated and grows in steps of
// its initial capacity. Held by value inside other records (trivially copyable, may be zeroed).
//
// Results: 0 success, -1 allocation failure, unless a function says otherwise. An allocation
// failure never loses the text already held.
//
// Appending: wString_Append takes a byte count and appends exactly that many bytes, so binary data
// (which may hold NULs and need not be terminated) is safe to append whatever its length; a count
// of 0 appends nothing. Append NUL-terminated texts with wString_Put or wString_Set.
#include <cstdint>
#include <cstdio>
#include <type_traits>

struct wString {
    char* text;         // the allocation of capacity + 1 bytes; text[length] is always NUL
    char* str;          // the same pointer as text
    char* buffer;       // the same pointer as text
    uint32_t capacity;  // characters that fit before the next extension
    uint32_t step;      // the unit by which the area grows (the initial capacity)
    uint32_t length;    // characters in use
    uint32_t size;      // the same value as length
    FILE* file;         // the file opened by wString_OpenFile, or NULL
    uint32_t encoding;  // 1: the text is ISO 8859-1 and wString_ConvertEncoding may convert it
};
static_assert(std::is_trivially_copyable_v<wString>);
static_assert(std::is_standard_layout_v<wString>);

// The step used when a text is initialised with capacity 0 (a step of 0 could never grow).
inline constexpr uint32_t wString_DefaultStep = 16;

[[nodiscard]] int wString_Initialize(wString* s, uint32_t capacity);
// Frees the text (and closes a file left open by wString_OpenFile). Safe to call twice.
void wString_Dispose(wString* s);
// Makes room for n more characters (and the terminator).
[[nodiscard]] int wString_ExtendBuffer(wString* s, uint32_t n);

// Appends n bytes and terminates; a NULL pointer or n == 0 appends nothing and answers 0.
int wString_Append(wString* s, const void* bytes, uint32_t n);
// Appends a NUL-terminated text (NULL appends nothing).
int wString_Put(wString* s, const char* text);
int wString_Concat(wString* s, const wString* other);
// Zeroes the whole area; length 0.
void wString_Clear(wString* s);
// Replaces the text; NULL changes nothing and answers 0.
int wString_Set(wString* s, const char* text);
int wString_SetBuffer(wString* s, const void* bytes, uint32_t n);
// Appends formatted text: 0; -1 extension failed; -2 format error.
int wString_sprintf(wString* s, const char* format, ...) __attribute__((format(printf, 2, 3)));

void wString_TrimStart(wString* s, uint32_t n);
void wString_TrimEnd(wString* s, uint32_t n);

// 1 + the number of positions where the separator starts (overlapping matches counted).
// An empty separator never matches.
int wString_SplitCount(const wString* s, const char* separator);
// Splits into parts (each a wString the caller disposes; the caller frees the array with
// WAllocator_Free). Answers the number of parts (an empty text gives 0 and *out = NULL);
// -1 the array cannot be allocated; -2 a part cannot be initialised (nothing is left allocated).
int wString_Split(const wString* s, const char* separator, wString** out);

// n == 0: replaces every occurrence and answers how many; n > 0: only the n-th occurrence,
// n < 0: only the last one, answering its index or -1.
int wString_ReplaceChar(wString* s, char oldChar, char newChar, int n);
// Replaces every non-overlapping occurrence, left to right: the number replaced, or -1 when
// memory runs out (the text is then unchanged).
int wString_ReplaceAll(wString* s, const char* find, const char* replacement);
int wString_FindChar(const wString* s, char c);

// Finds `var <name> = "<value>";` after a blank, tab or newline: 0 and the value in out, else 1.
int wString_GetJSStringValue(const wString* s, const char* name, wString* out);
// Finds `var <name> = <number>;` likewise: 0 and the number in out, else 1.
int wString_GetJSIntValue(const wString* s, const char* name, int* out);

int wString_Compare(const wString* s, const char* text);
// Compares the first strlen(text) characters case-insensitively: 0, or the 1-based position of
// the first difference.
int wString_CaseCompare(const wString* s, const char* text);
int wString_Contains(const wString* s, const char* text);
int wString_StartsWith(const wString* s, const char* text);
int wString_EndsWith(const wString* s, const char* text);

// Appends 2n lower-case hex digits of the n bytes.
int wString_AppendAsHex(wString* s, const void* bytes, uint32_t n);
// Appends the Base64 text of the n bytes.
int wString_AppendAsBase64(wString* s, const void* bytes, uint32_t n);
// Appends the bytes decoded from n characters of Base64 text: 0, -1, or the decoder's negative
// result (the text is then unchanged).
int wString_AppendBase64(wString* s, const char* base64, uint32_t n);

// Escapes the text for use inside a JSON string: the short escapes for backspace, tab, newline,
// form feed, carriage return, double quote, slash and backslash, "\u00XX" for every other
// control byte; all other bytes stay.
int wString_ToJSONSafe(wString* s);
// Keeps only the bytes of the JSON-safe set; answers the new length.
int wString_RemoveJSONUnsafe(wString* s);

// In place: the Swedish letters Å Ä Ö / å ä ö (UTF-8) and ASCII letters; every other byte,
// the rest of any UTF-8 text included, stays. Answers the characters changed.
int wString_toLower(wString* s);
int wString_toUpper(wString* s);

// When the encoding mark is 1 and flag is 0: converts the text from ISO 8859-1 to UTF-8 in place
// (extending first when needed) and clears the mark. 0; 1 nothing to do; -1 failed.
int wString_ConvertEncoding(wString* s, int flag);
// Converts a NUL-terminated ISO 8859-1 text in an area of `capacity` bytes to UTF-8, from the end
// backwards. 0 done; otherwise the UTF-8 length + 1 that did not fit (nothing changed).
uint32_t Internal_wString_iso8859_1_to_utf8(char* text, uint32_t capacity);

// Writes the whole text to the file at path (created, or replaced whole: the text goes to a
// temporary file beside it that is flushed, synced and renamed over the old one, which keeps its
// permissions). timeLimitS 0 means 5 seconds. 0; -2 the file cannot be created (or the path is
// refused); -3 a write failed; -4 the time limit passed. On a failure the old file stays.
int wString_SaveToFile(const wString* s, const char* path, uint32_t timeLimitS);
// The same, appending to the file.
int wString_AppendToFile(const wString* s, const char* path, uint32_t timeLimitS);
// wString_SaveToFile of "<folder>/<name>".
int wString_SaveToFilename(const wString* s, const char* folder, const char* name, uint32_t timeLimitS);
// Appends the whole file to the text. 0; -1 it cannot be opened; -2 it is empty or too large for
// memory; -3 a read failed; -4 the time limit passed. On a failure the text stays as it was.
int wString_ReadFromFile(wString* s, const char* path, uint32_t timeLimitS);
int wString_ReadFromFilename(wString* s, const char* folder, const char* name, uint32_t timeLimitS);

// Opens a file for wString_ReadLine: 0; -1 it cannot be opened (or the path is 1024 bytes or
// longer); 1 a file is open already.
int wString_OpenFile(wString* s, const char* path);
// Appends the next line of the open file (without its CR, LF, CR LF or LF CR). Answers the
// characters appended; -1 at the end of the file before any line end (what was read stays
// appended, "FOUND EOF!" is printed); -2 a read error or no open file; -3 out of memory.
int wString_ReadLine(wString* s);
// 0; 1 when no file is open.
int wString_CloseFile(wString* s);

// Prints "<title> = \"<text>\"" (or the text alone); with dump 1 also every byte in hex.
void wString_Print(const wString* s, const char* title, int dump);
