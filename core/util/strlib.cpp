/*
 * Edits and compares NUL-terminated texts with plain byte loops. The editing helpers rewrite the
 * caller's buffer and need no more room than the text already has, while strdup_ hands back a new
 * allocation. Null texts get a fixed answer instead of being read.
 */
#include "core/util/strlib.h"

#include <cctype>
#include <cstring>

#include "core/WAllocator.h"

void strToLower(char* text) {
    if (!text) return;
    for (; *text; ++text)
        if (*text >= 'A' && *text <= 'Z') *text = static_cast<char>(*text + 32);
}

int strcmpi(const char* a, const char* b) {
    // A null sorts before a text and two nulls are equal, so the loop below can read both
    // pointers.
    if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
    for (;; ++a, ++b) {
        int ca = std::tolower(static_cast<unsigned char>(*a));
        int cb = std::tolower(static_cast<unsigned char>(*b));
        if (ca != cb || ca == 0) return ca - cb;
    }
}

int strspl(char* text, char separator, LinkedList* list) {
    if (!text || !list) return 0;
    if (LinkedList_AddLast(list, text) != 0) return -1;
    int parts = 1;
    // Empty parts count too: "a;;b" split at ';' gives "a", "" and "b", and an empty text gives
    // one part.
    for (char* p = text; *p; ++p) {
        if (*p != separator) continue;
        *p = '\0';
        if (LinkedList_AddLast(list, p + 1) != 0) return -1;
        parts++;
    }
    return parts;
}

int strtrim(char* text, const char* pattern) {
    if (!text) return 0;
    size_t len = std::strlen(text);
    size_t m = pattern ? std::strlen(pattern) : 0;
    if (m == 0) return static_cast<int>(len);
    // With "abab" and "ab" the front loop stops at the last "ab", since no more than the pattern
    // remains; the end loop then removes it and the result is empty.
    size_t start = 0;
    while (len - start > m && std::memcmp(text + start, pattern, m) == 0) start += m;
    size_t end = len;
    while (end - start >= m && std::memcmp(text + end - m, pattern, m) == 0) end -= m;
    std::memmove(text, text + start, end - start);
    text[end - start] = '\0';
    return static_cast<int>(end - start);
}

int strtrim_all(char* text, const char* pattern) {
    if (!text) return 0;
    size_t len = std::strlen(text);
    size_t m = pattern ? std::strlen(pattern) : 0;
    if (m == 0) return static_cast<int>(len);
    size_t w = 0;
    // One pass, so a pattern formed by the removal itself stays: "aabb" without "ab" becomes "ab".
    for (size_t r = 0; r < len;) {
        if (r + m <= len && std::memcmp(text + r, pattern, m) == 0) {
            r += m;
            continue;
        }
        text[w++] = text[r++];
    }
    // Terminated, so that the result reads as the text that was kept.
    text[w] = '\0';
    return static_cast<int>(w);
}

int strEndsWith(const char* text, const char* suffix) {
    if (!text || !suffix) return 0;
    size_t n = std::strlen(text), m = std::strlen(suffix);
    return m <= n && std::memcmp(text + n - m, suffix, m) == 0 ? 1 : 0;
}

char* strdup_(const char* text) {
    if (!text) return nullptr;
    size_t n = std::strlen(text);
    auto* copy = static_cast<char*>(WAllocator_Alloc(n + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, text, n + 1);
    return copy;
}
