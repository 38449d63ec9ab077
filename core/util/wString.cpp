/*
 * Holds a growable byte text with an explicit length, and offers editing, searching, escaping,
 * encoding and file transfer on top of it. Growth goes through wString_ExtendBuffer, which may
 * move the area, so pointers into the text must be taken again afterwards. An area has capacity +
 * 1 bytes, the last one kept for the terminator. Reading by line needs wString_OpenFile first, and
 * the open file stays with the text until wString_CloseFile or wString_Dispose.
 */
#include "core/util/wString.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "core/WAllocator.h"
#include "core/SystemClock.h"
#include "core/util/File.h"
#include "core/util/Folder.h"
#include "core/util/JSONSafeSet.h"
#include "core/util/base64.h"
#include "core/util/hex.h"

namespace {
constexpr uint32_t kMaxCapacity = UINT32_MAX - 2;  // capacity + 1 must still fit in 32 bits

// The three fields are names for one area and must change together, or one of them would keep
// pointing at freed memory.
void SetPointers(wString* s, char* area) {
    s->text = area;
    s->str = area;
    s->buffer = area;
}

void SetLength(wString* s, uint32_t length) {
    s->length = length;
    s->size = length;
}

// Whether p points into the text's area (a source that ExtendBuffer would free).
bool Inside(const wString* s, const void* p) {
    if (!s->text || !p) return false;
    auto* c = static_cast<const char*>(p);
    return c >= s->text && c <= s->text + s->capacity;
}

// Gives the letter that follows the backslash in a two-character JSON escape. Both passes of
// wString_ToJSONSafe ask it, so the counted room and the written bytes agree.
bool IsJSONEscapeShort(unsigned char c, char* letter) {
    switch (c) {
        case '\b': *letter = 'b'; return true;
        case '\t': *letter = 't'; return true;
        case '\n': *letter = 'n'; return true;
        case '\f': *letter = 'f'; return true;
        case '\r': *letter = 'r'; return true;
        case '"': *letter = '"'; return true;
        case '/': *letter = '/'; return true;
        case '\\': *letter = '\\'; return true;
        default: return false;
    }
}

// Swedish letters as UTF-8 pairs after the lead byte 0xC3: upper-case trail, lower-case trail.
constexpr unsigned char kSwedishLead = 0xC3;
constexpr unsigned char kSwedishPairs[3][2] = {{0x85, 0xA5}, {0x84, 0xA4}, {0x96, 0xB6}};

// Changes case without changing the byte length, so no growth is needed. Answers the number of
// letters changed: a two-byte letter counts once, and multi-byte characters outside the table stay
// as they are.
int MapCase(wString* s, bool lower) {
    if (!s->text) return 0;
    int changed = 0;
    auto* t = reinterpret_cast<unsigned char*>(s->text);
    for (uint32_t i = 0; i < s->length; i++) {
        unsigned char c = t[i];
        if (c < 0x80) {
            // ASCII only: a locale's tolower/toupper may remap bytes of multi-byte characters.
            if (lower && c >= 'A' && c <= 'Z') {
                t[i] = static_cast<unsigned char>(c + 32);
                changed++;
            } else if (!lower && c >= 'a' && c <= 'z') {
                t[i] = static_cast<unsigned char>(c - 32);
                changed++;
            }
            continue;
        }
        if (c == kSwedishLead && i + 1 < s->length) {
            unsigned char trail = t[i + 1];
            for (const auto& pair : kSwedishPairs) {
                unsigned char from = lower ? pair[0] : pair[1];
                unsigned char to = lower ? pair[1] : pair[0];
                if (trail == from) {
                    t[i + 1] = to;
                    changed++;
                    break;
                }
            }
            i++;  // the trail byte belongs to this character
        }
    }
    return changed;
}

// A byte from 0x80 up takes two bytes in UTF-8, so the answer lies between n and 2n.
uint32_t Utf8LengthOfLatin1(const unsigned char* text, uint32_t n) {
    uint32_t len = 0;
    for (uint32_t i = 0; i < n; i++) len += text[i] >= 0x80 ? 2 : 1;
    return len;
}

// Converts n Latin-1 bytes in an area of `area` bytes to UTF-8, from the end backwards.
// 0 done (terminated); otherwise the UTF-8 length + 1, nothing changed.
uint32_t Latin1ToUtf8InPlace(char* text, uint32_t n, uint32_t area) {
    auto* t = reinterpret_cast<unsigned char*>(text);
    uint32_t utf8 = Utf8LengthOfLatin1(t, n);
    // Equality is refused as well because the terminator needs a byte: a result of 5 bytes in an
    // area of 5 answers 6, the size that would be enough.
    if (utf8 >= area) return utf8 + 1;
    t[utf8] = 0;
    uint32_t w = utf8;
    // The gap between w and r equals the number of two-byte characters still to be converted, so
    // writing from the end cannot overwrite a byte that has not been read.
    for (uint32_t r = n; r > 0; r--) {
        unsigned char c = t[r - 1];
        if (c >= 0x80) {
            // The trail byte is stored first because writing runs backwards: 0xE9 gives 0xA9 and
            // then 0xC3, which read forwards as C3 A9.
            t[--w] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            t[--w] = static_cast<unsigned char>(0xC0 | (c >> 6));
        } else {
            t[--w] = c;
        }
    }
    return 0;
}

bool MatchAt(const wString* s, uint32_t pos, const char* what, size_t n) {
    // The sum is made in 64 bits so that it cannot wrap, and it is tested before memcmp so that
    // nothing past the length is compared.
    return static_cast<uint64_t>(pos) + n <= s->length && std::memcmp(s->text + pos, what, n) == 0;
}

// The position just after "<ws>var <name> = " at pos, or 0 when the declaration does not start there.
uint32_t DeclarationValueStart(const wString* s, uint32_t pos, const char* name, size_t nameLen) {
    // One whitespace byte must stand before "var", so a declaration at the very start of the text
    // is not found. For " var a = 5;" at position 0 the answer is 9, the index of the 5. A match
    // lies beyond 0, which leaves 0 free to mean no match.
    char c = s->text[pos];
    if (c != ' ' && c != '\t' && c != '\n') return 0;
    uint32_t p = pos + 1;
    if (!MatchAt(s, p, "var ", 4)) return 0;
    p += 4;
    if (!MatchAt(s, p, name, nameLen)) return 0;
    p += static_cast<uint32_t>(nameLen);
    if (!MatchAt(s, p, " = ", 3)) return 0;
    return p + 3;
}
}  // namespace

// Prepares a record whose old content is ignored: calling it on a text that still holds an area or
// an open file would lose both. Any failure after the null check leaves a zeroed record, which
// wString_Dispose accepts.
int wString_Initialize(wString* s, uint32_t capacity) {
    if (!s) return -1;
    std::memset(s, 0, sizeof(*s));
    if (capacity > kMaxCapacity) return -1;
    // The zeroed area makes the new text empty and terminated from the start.
    auto* area = static_cast<char*>(WAllocator_Calloc(1, static_cast<size_t>(capacity) + 1));
    if (!area) return -1;
    SetPointers(s, area);
    s->capacity = capacity;
    s->step = capacity != 0 ? capacity : wString_DefaultStep;
    return 0;
}

// Releases the area and closes a file left open. The step and the encoding stay in the record, and
// a later append allocates a new area.
void wString_Dispose(wString* s) {
    if (!s) return;
    if (s->file) {
        std::fclose(s->file);
        s->file = nullptr;
    }
    WAllocator_Free(s->text);
    SetPointers(s, nullptr);
    s->capacity = 0;
    SetLength(s, 0);
}

int wString_ExtendBuffer(wString* s, uint32_t n) {
    if (!s) return -1;
    // Asks for two bytes more than n. With capacity 64 and an empty text, 62 bytes fit but 63 make
    // the area grow.
    if (s->text && static_cast<uint64_t>(s->capacity) - s->length >= static_cast<uint64_t>(n) + 2) return 0;
    uint64_t step = s->step != 0 ? s->step : wString_DefaultStep;
    // Growth is a whole number of steps and is larger than n: with step 64, n = 10 adds 64 and n =
    // 130 adds 64 * 3 = 192. The new room therefore holds n more bytes whatever the present length
    // is.
    uint64_t increase = n >= step ? step * (n / step + 1) : step;
    uint64_t capacity = static_cast<uint64_t>(s->text ? s->capacity : 0) + increase;
    if (capacity > kMaxCapacity) return -1;
    auto* area = static_cast<char*>(WAllocator_Calloc(1, static_cast<size_t>(capacity) + 1));
    if (!area) return -1;
    if (s->text) {
        // Copying the length alone is enough, since the new area is zeroed and so already holds
        // the terminator.
        std::memcpy(area, s->text, s->length);
        WAllocator_Free(s->text);
    } else {
        // Without an area an old length would describe bytes that do not exist, so it is reset
        // before the new area is attached.
        SetLength(s, 0);
        s->step = static_cast<uint32_t>(step);
    }
    SetPointers(s, area);
    s->capacity = static_cast<uint32_t>(capacity);
    return 0;
}

// Adds n bytes, which may include NUL, and keeps the text terminated. A null or empty source
// answers 0 without allocating, so a text that had no area still has none afterwards.
int wString_Append(wString* s, const void* bytes, uint32_t n) {
    if (!s) return -1;
    if (!bytes || n == 0) return 0;
    // The source may be this text's own area, which an extension frees.
    bool self = Inside(s, bytes);
    size_t offset = self ? static_cast<size_t>(static_cast<const char*>(bytes) - s->text) : 0;
    if (wString_ExtendBuffer(s, n) != 0) return -1;
    // After growth the old address is gone, so a source inside this text is found again by its
    // offset.
    const char* src = self ? s->text + offset : static_cast<const char*>(bytes);
    std::memmove(s->text + s->length, src, n);
    SetLength(s, s->length + n);
    s->text[s->length] = '\0';
    return 0;
}

int wString_Put(wString* s, const char* text) {
    if (!text) return 0;
    size_t n = std::strlen(text);
    // Checked before the cast, which would otherwise cut a very long length to 32 bits.
    if (n > kMaxCapacity) return -1;
    return wString_Append(s, text, static_cast<uint32_t>(n));
}

int wString_Concat(wString* s, const wString* other) {
    if (!other || !other->text) return 0;
    // A text may be added to itself: its length is passed by value before anything changes, and
    // wString_Append finds the moved source again.
    return wString_Append(s, other->text, other->length);
}

void wString_Clear(wString* s) {
    if (!s) return;
    // The whole area is wiped, terminator included, so no old bytes remain behind the new end; the
    // capacity is kept for reuse.
    if (s->text) std::memset(s->text, 0, static_cast<size_t>(s->capacity) + 1);
    SetLength(s, 0);
}

// Replaces the content. A null source leaves the text as it is, whereas a source of zero bytes
// empties it.
int wString_SetBuffer(wString* s, const void* bytes, uint32_t n) {
    if (!s) return -1;
    if (!bytes) return 0;
    if (Inside(s, bytes)) {
        // Setting a text to a part of itself: move it to the front.
        auto* src = static_cast<const char*>(bytes);
        size_t offset = static_cast<size_t>(src - s->text);
        if (offset + n > s->capacity) return -1;
        std::memmove(s->text, src, n);
        // Clears from the new end through the terminator byte at index capacity, so nothing of the
        // former text is left behind the part.
        std::memset(s->text + n, 0, s->capacity + 1 - n);
        SetLength(s, n);
        return 0;
    }
    wString_Clear(s);
    return wString_Append(s, bytes, n);
}

int wString_Set(wString* s, const char* text) {
    if (!text) return 0;
    size_t n = std::strlen(text);
    if (n > kMaxCapacity) return -1;
    return wString_SetBuffer(s, text, static_cast<uint32_t>(n));
}

// Adds the formatted text at the end instead of replacing the content. Answers 0, -1 when the area
// cannot grow, or -2 for a missing argument or a formatting error; the length changes on success
// alone.
int wString_sprintf(wString* s, const char* format, ...) {
    if (!s || !format) return -2;
    if (!s->text && wString_ExtendBuffer(s, 0) != 0) return -1;
    va_list ap;
    va_start(ap, format);
    // The first vsnprintf uses up its argument list, so a second attempt after growing needs its
    // own copy.
    va_list again;
    va_copy(again, ap);
    // Counts the terminator byte too. vsnprintf answers the length without the NUL, so with
    // capacity 64 and length 60 the room is 5: four characters fit, and five need growth.
    size_t room = static_cast<size_t>(s->capacity) - s->length + 1;
    int n = std::vsnprintf(s->text + s->length, room, format, ap);
    va_end(ap);
    int result = 0;
    if (n < 0) {
        result = -2;
    } else if (static_cast<size_t>(n) >= room) {
        if (static_cast<uint64_t>(n) > kMaxCapacity || wString_ExtendBuffer(s, static_cast<uint32_t>(n)) != 0) {
            result = -1;
        } else {
            room = static_cast<size_t>(s->capacity) - s->length + 1;
            int m = std::vsnprintf(s->text + s->length, room, format, again);
            if (m != n) result = -2;
            else SetLength(s, s->length + static_cast<uint32_t>(n));
        }
    } else {
        SetLength(s, s->length + static_cast<uint32_t>(n));
    }
    va_end(again);
    // A failed attempt may have written past the text: clear it again.
    if (result != 0) std::memset(s->text + s->length, 0, static_cast<size_t>(s->capacity) - s->length + 1);
    return result;
}

void wString_TrimStart(wString* s, uint32_t n) {
    if (!s || !s->text) return;
    // Capped at the length, so that asking for more than there is empties the text instead of
    // wrapping the unsigned subtraction.
    uint32_t k = n < s->length ? n : s->length;
    std::memmove(s->text, s->text + k, s->length - k);
    SetLength(s, s->length - k);
    // The k bytes given up at the end are zeroed, and the first of them becomes the new
    // terminator.
    std::memset(s->text + s->length, 0, k);
}

void wString_TrimEnd(wString* s, uint32_t n) {
    if (!s || !s->text) return;
    uint32_t k = n < s->length ? n : s->length;
    SetLength(s, s->length - k);
    std::memset(s->text + s->length, 0, k);
}

// Looks at every position, so overlapping separators count: "aaa" with "aa" gives 3. wString_Split
// steps over a whole separator and makes 2 parts of it, which is why this number serves there as
// an upper limit for the array.
int wString_SplitCount(const wString* s, const char* separator) {
    if (!s || !s->text || !separator || !*separator) return 1;
    size_t m = std::strlen(separator);
    int count = 1;
    for (uint32_t i = 0; i < s->length; i++)
        if (MatchAt(s, i, separator, m)) count++;
    return count;
}

// Hands out an array of independent copies; the caller disposes each part and then frees the
// array. An empty text answers 0 with no array. Splitting "a,b," at "," gives "a" and "b,", two
// parts, although wString_SplitCount reports 3.
int wString_Split(const wString* s, const char* separator, wString** out) {
    if (!out) return -1;
    *out = nullptr;
    if (!s || !s->text || s->length == 0) return 0;
    int slots = wString_SplitCount(s, separator);
    auto* parts = static_cast<wString*>(WAllocator_Calloc(static_cast<size_t>(slots), sizeof(wString)));
    if (!parts) return -1;
    size_t m = (separator && *separator) ? std::strlen(separator) : 0;
    int count = 0;
    uint32_t cut = 0;
    auto add = [&](uint32_t from, uint32_t to) {
        wString* part = &parts[count];
        if (wString_Initialize(part, 64) != 0 || wString_Append(part, s->text + from, to - from) != 0) {
            wString_Dispose(part);
            return false;
        }
        // Counted once the part is complete. The cleanup at the end disposes exactly the counted
        // parts, while a half-made one has been disposed just above.
        count++;
        return true;
    };
    for (uint32_t i = 0; i < s->length;) {
        bool last = i + 1 == s->length;
        if (last) {
            // The final part runs to the end, a separator standing there included.
            if (!add(cut, s->length)) goto failed;
            break;
        }
        if (m && MatchAt(s, i, separator, m)) {
            if (!add(cut, i)) goto failed;
            i += static_cast<uint32_t>(m);
            cut = i;
            continue;
        }
        i++;
    }
    if (count == 0) {
        WAllocator_Free(parts);
        return 0;
    }
    *out = parts;
    return count;
failed:
    for (int i = 0; i < count; i++) wString_Dispose(&parts[i]);
    WAllocator_Free(parts);
    return -2;
}

// n chooses the target: 0 replaces all and answers how many, a positive n replaces the nth
// occurrence and answers its index, and a negative n does so for the last one. In "a.b.c" with
// '.', n = 2 answers 3. Without a match the two single forms answer -1.
int wString_ReplaceChar(wString* s, char oldChar, char newChar, int n) {
    if (!s || !s->text) return n == 0 ? 0 : -1;
    if (n == 0) {
        int count = 0;
        for (uint32_t i = 0; i < s->length; i++) {
            if (s->text[i] == oldChar) {
                s->text[i] = newChar;
                count++;
            }
        }
        return count;
    }
    if (n > 0) {
        int seen = 0;
        for (uint32_t i = 0; i < s->length; i++) {
            if (s->text[i] == oldChar && ++seen == n) {
                s->text[i] = newChar;
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    for (uint32_t i = s->length; i > 0; i--) {
        if (s->text[i - 1] == oldChar) {
            s->text[i - 1] = newChar;
            return static_cast<int>(i - 1);
        }
    }
    return -1;
}

// Builds the result in a second text, so a failure leaves this one unchanged and an inserted
// replacement is not searched again: "aaa" with "aa" replaced by "a" gives "aa" and answers 1.
int wString_ReplaceAll(wString* s, const char* find, const char* replacement) {
    if (!s || !s->text || !find || !*find) return 0;
    if (!replacement) replacement = "";
    size_t fl = std::strlen(find);
    size_t rl = std::strlen(replacement);
    wString result;
    if (wString_Initialize(&result, s->step) != 0) return -1;
    int count = 0;
    uint32_t i = 0;
    uint32_t copied = 0;
    while (i < s->length) {
        if (MatchAt(s, i, find, fl)) {
            // Copies the untouched stretch since the last match in one piece, then the
            // replacement.
            if (wString_Append(&result, s->text + copied, i - copied) != 0 ||
                wString_Append(&result, replacement, static_cast<uint32_t>(rl)) != 0) {
                wString_Dispose(&result);
                return -1;
            }
            count++;
            i += static_cast<uint32_t>(fl);
            copied = i;
        } else {
            i++;
        }
    }
    if (count == 0) {
        wString_Dispose(&result);
        return 0;
    }
    if (wString_Append(&result, s->text + copied, s->length - copied) != 0) {
        wString_Dispose(&result);
        return -1;
    }
    // The record is overwritten as a whole below, so the step, the open file and the encoding are
    // carried over first; otherwise the file handle would be lost.
    result.step = s->step;
    result.file = s->file;
    result.encoding = s->encoding;
    WAllocator_Free(s->text);
    *s = result;
    return count;
}

int wString_FindChar(const wString* s, char c) {
    if (!s || !s->text) return -1;
    // Bounded by the length, not by a terminator, so a character behind an embedded NUL is found
    // as well.
    const void* p = std::memchr(s->text, c, s->length);
    return p ? static_cast<int>(static_cast<const char*>(p) - s->text) : -1;
}

// Finds a declaration such as var name = "value"; and puts the value in out, answering 0, or 1
// when nothing fits. The value ends at the first quote followed by a semicolon, so a lone quote
// inside it is kept, and escapes are copied undecoded.
int wString_GetJSStringValue(const wString* s, const char* name, wString* out) {
    if (!s || !s->text || !name || !out) return 1;
    size_t nameLen = std::strlen(name);
    // Besides the name, the shortest declaration needs 11 bytes: one whitespace, 4 for "var ", 3
    // for " = ", two quotes and the semicolon. The bound also keeps the read at v inside the text.
    for (uint32_t pos = 0; static_cast<uint64_t>(pos) + nameLen + 11 <= s->length; pos++) {
        uint32_t v = DeclarationValueStart(s, pos, name, nameLen);
        if (v == 0 || s->text[v] != '"') continue;
        v++;
        for (uint32_t e = v; e + 1 < s->length; e++) {
            if (s->text[e] == '"' && s->text[e + 1] == ';') {
                wString_Clear(out);
                if (wString_Append(out, s->text + v, e - v) != 0) return 1;
                // Appending an empty value allocates nothing, so an out without an area gets one
                // here and its text can be read after success.
                if (!out->text && wString_ExtendBuffer(out, 0) != 0) return 1;
                return 0;
            }
        }
    }
    return 1;
}

int wString_GetJSIntValue(const wString* s, const char* name, int* out) {
    if (!s || !s->text || !name || !out) return 1;
    size_t nameLen = std::strlen(name);
    // The fixed part is 10 bytes here: one whitespace, 4 for "var ", 3 for " = ", one digit and
    // the semicolon.
    for (uint32_t pos = 0; static_cast<uint64_t>(pos) + nameLen + 10 <= s->length; pos++) {
        uint32_t v = DeclarationValueStart(s, pos, name, nameLen);
        if (v == 0) continue;
        uint32_t e = v;
        if (e < s->length && (s->text[e] == '-' || s->text[e] == '+')) e++;
        uint32_t digits = e;
        while (e < s->length && std::isdigit(static_cast<unsigned char>(s->text[e]))) e++;
        // At least one digit and a semicolon right behind the digits are required. A value such as
        // 12.5 is passed over and the search goes on, so out is written for a full match alone.
        if (e == digits || e >= s->length || s->text[e] != ';') continue;
        *out = std::atoi(s->text + v);
        return 0;
    }
    return 1;
}

int wString_Compare(const wString* s, const char* text) {
    return std::strcmp((s && s->text) ? s->text : "", text ? text : "");
}

// Compares just as many bytes as text has, so "Hello" against "hel" answers 0. A difference is
// answered as its position counted from 1: "help" against "heap" gives 3. A text that ends early
// is read as NUL bytes.
int wString_CaseCompare(const wString* s, const char* text) {
    if (!text) return 0;
    size_t m = std::strlen(text);
    for (size_t i = 0; i < m; i++) {
        unsigned char a = (s && s->text && i < s->length) ? static_cast<unsigned char>(s->text[i]) : 0;
        unsigned char b = static_cast<unsigned char>(text[i]);
        if (std::toupper(a) != std::toupper(b)) return static_cast<int>(i + 1);
    }
    return 0;
}

int wString_Contains(const wString* s, const char* text) {
    if (!s || !s->text || !text) return 0;
    size_t m = std::strlen(text);
    if (m == 0) return 1;
    return memmem(s->text, s->length, text, m) ? 1 : 0;
}

int wString_StartsWith(const wString* s, const char* text) {
    if (!s || !s->text || !text) return 0;
    return MatchAt(s, 0, text, std::strlen(text)) ? 1 : 0;
}

int wString_EndsWith(const wString* s, const char* text) {
    if (!s || !s->text || !text) return 0;
    size_t m = std::strlen(text);
    // Must come before the comparison, whose start would otherwise lie in front of the area.
    if (m > s->length) return 0;
    return std::memcmp(s->text + s->length - m, text, m) == 0 ? 1 : 0;
}

int wString_AppendAsHex(wString* s, const void* bytes, uint32_t n) {
    if (!s) return -1;
    if (!bytes || n == 0) return 0;
    // Two digits per byte, computed in 64 bits because doubling n can exceed 32.
    const uint64_t digits = 2ull * n;
    if (digits > kMaxCapacity || wString_ExtendBuffer(s, static_cast<uint32_t>(digits)) != 0) return -1;
    const size_t room = static_cast<size_t>(s->capacity) - s->length + 1;
    if (!hex_toString(bytes, n, s->text + s->length, room)) return -1;
    SetLength(s, s->length + static_cast<uint32_t>(digits));
    return 0;
}

int wString_AppendAsBase64(wString* s, const void* bytes, uint32_t n) {
    if (!s) return -1;
    if (!bytes || n == 0) return 0;
    const size_t chars = base64_length(n);
    if (chars > kMaxCapacity || wString_ExtendBuffer(s, static_cast<uint32_t>(chars)) != 0) return -1;
    const size_t room = static_cast<size_t>(s->capacity) - s->length + 1;
    // The encoder takes its room as an int, so a larger room is capped instead of turning negative
    // in the cast.
    const int written = base64_encode_s(bytes, n, s->text + s->length, room > INT32_MAX ? INT32_MAX : static_cast<int>(room));
    if (written < 0) return -1;
    SetLength(s, s->length + static_cast<uint32_t>(written));
    return 0;
}

int wString_AppendBase64(wString* s, const char* base64, uint32_t n) {
    if (!s) return -1;
    if (!base64 || n == 0) return 0;
    // Every started group of four characters is counted as three bytes, so 6 characters reserve 6
    // bytes. This is an upper limit; the length grows by what was really decoded.
    const uint64_t most = (static_cast<uint64_t>(n) + 3) / 4 * 3;
    if (most > kMaxCapacity || wString_ExtendBuffer(s, static_cast<uint32_t>(most)) != 0) return -1;
    const size_t room = static_cast<size_t>(s->capacity) - s->length;  // the terminator stays free
    const int decoded = base64_decode_s(base64, n, s->text + s->length, room > INT32_MAX ? INT32_MAX : static_cast<int>(room));
    if (decoded < 0) {
        // Removes whatever the decoder wrote before it failed. The length was not touched, so the
        // text is as before, and the decoder's own code is passed on.
        std::memset(s->text + s->length, 0, room);
        return decoded;
    }
    SetLength(s, s->length + static_cast<uint32_t>(decoded));
    s->text[s->length] = '\0';
    return 0;
}

int wString_ToJSONSafe(wString* s) {
    if (!s || !s->text) return 0;
    uint64_t extra = 0;
    char letter;
    for (uint32_t i = 0; i < s->length; i++) {
        auto c = static_cast<unsigned char>(s->text[i]);
        if (IsJSONEscapeShort(c, &letter)) extra += 1;
        else if (c < 0x20) extra += 5;
    }
    if (extra == 0) return 0;
    if (extra > kMaxCapacity - s->length || wString_ExtendBuffer(s, static_cast<uint32_t>(extra)) != 0) return -1;
    // Expand in place from the end backwards.
    uint32_t r = s->length;
    uint32_t w = s->length + static_cast<uint32_t>(extra);
    s->text[w] = '\0';
    static constexpr char kHex[] = "0123456789abcdef";
    // The distance between w and r is the expansion still to come, so no unread byte is
    // overwritten, and the two meet at 0.
    while (r > 0) {
        auto c = static_cast<unsigned char>(s->text[--r]);
        if (IsJSONEscapeShort(c, &letter)) {
            s->text[--w] = letter;
            s->text[--w] = '\\';
        } else if (c < 0x20) {
            s->text[--w] = kHex[c & 0x0F];
            s->text[--w] = kHex[c >> 4];
            s->text[--w] = '0';
            s->text[--w] = '0';
            s->text[--w] = 'u';
            s->text[--w] = '\\';
        } else {
            s->text[--w] = static_cast<char>(c);
        }
    }
    SetLength(s, s->length + static_cast<uint32_t>(extra));
    return 0;
}

// Keeps the bytes whose table entry is set and answers the new length, not the number removed. The
// write index cannot overtake the read index, so one area is enough.
int wString_RemoveJSONUnsafe(wString* s) {
    if (!s || !s->text) return 0;
    uint32_t w = 0;
    for (uint32_t r = 0; r < s->length; r++) {
        auto c = static_cast<unsigned char>(s->text[r]);
        if (kJSONSafe[c]) s->text[w++] = static_cast<char>(c);
    }
    std::memset(s->text + w, 0, s->length - w);
    SetLength(s, w);
    return static_cast<int>(w);
}

int wString_toLower(wString* s) { return s ? MapCase(s, true) : 0; }
int wString_toUpper(wString* s) { return s ? MapCase(s, false) : 0; }

uint32_t Internal_wString_iso8859_1_to_utf8(char* text, uint32_t capacity) {
    if (!text) return 0;
    // The search stops at the capacity. A text without a terminator there counts as filling the
    // area, which the conversion then refuses by answering the size needed.
    size_t n = strnlen(text, capacity);
    return Latin1ToUtf8InPlace(text, static_cast<uint32_t>(n), capacity);
}

// Converts from encoding 1 to 0 and nothing else; any other request answers 1 and changes nothing.
int wString_ConvertEncoding(wString* s, int flag) {
    if (!s || !s->text || s->encoding != 1 || flag != 0) return 1;
    uint32_t utf8 = Utf8LengthOfLatin1(reinterpret_cast<unsigned char*>(s->text), s->length);
    // Grows if the result and its terminator do not fit. With capacity 64, a length of 60 with 10
    // bytes from 0x80 up needs 70, so room for 10 more is requested.
    if (utf8 >= s->capacity + 1 && wString_ExtendBuffer(s, utf8 - s->length) != 0) return -1;
    if (Latin1ToUtf8InPlace(s->text, s->length, s->capacity + 1) != 0) return -1;
    SetLength(s, utf8);
    // Marks the text as converted, so a second call answers 1 instead of encoding the bytes twice.
    s->encoding = 0;
    return 0;
}

namespace {
constexpr uint32_t kDefaultTimeLimitS = 5;
constexpr int kEmptyTransfers = 11;  // a read or write that moves nothing is tried this often

// Maps path into `out` (FOLDER_PATH_MAX bytes); false when the path is refused.
bool MapPath(const char* path, char* out) {
    const char* full = Folder_GetFullPath(path);
    if (!full[0]) return false;
    std::memcpy(out, full, std::strlen(full) + 1);
    return true;
}

// "<folder>/<name>", refused (false) at 1024 bytes or more.
bool JoinPath(const char* folder, const char* name, char* out) {
    if (!folder || !name) return false;
    // snprintf answers the length it wanted to write, so a path that would be cut is noticed here
    // and refused.
    const int n = std::snprintf(out, FOLDER_PATH_MAX, "%s/%s", folder, name);
    return n > 0 && static_cast<size_t>(n) < FOLDER_PATH_MAX;
}

// Answers 0, -3 for a write error or too many empty writes in a row, or -4 when the time is up.
// The clock is read between writes, so one blocking write can last longer than the limit. The file
// stays open for the caller.
int WriteAll(FILE* f, const char* data, uint32_t length, uint32_t limitS) {
    const uint32_t deadline = SystemMonotonic() + limitS;
    uint32_t written = 0;
    int empty = 0;
    while (written < length) {
        if (SystemMonotonic() >= deadline) return -4;
        const size_t n = std::fwrite(data + written, 1, length - written, f);
        if (n == 0) {
            if (std::ferror(f) || ++empty > kEmptyTransfers) return -3;
            continue;
        }
        empty = 0;
        written += static_cast<uint32_t>(n);
    }
    return 0;
}

// Appending writes straight to the file, while saving goes through a FileReplace that is committed
// after all bytes were written and aborted otherwise. Answers -2 when the path or the opening
// fails, -3 for a write error and -4 when the time is up.
int SaveInternal(const wString* s, const char* path, uint32_t limitS, bool append) {
    if (!s || !path) return -2;
    char mapped[FOLDER_PATH_MAX];
    if (!MapPath(path, mapped)) return -2;
    const uint32_t limit = limitS ? limitS : kDefaultTimeLimitS;
    const char* text = s->text ? s->text : "";
    if (append) {
        FILE* f = std::fopen(mapped, "ab");
        if (!f) return -2;
        int rc = WriteAll(f, text, s->length, limit);
        // Buffered bytes may fail as late as the flush or the close, so both results count; an
        // earlier error keeps its code.
        if (std::fflush(f) != 0 && rc == 0) rc = -3;
        if (std::fclose(f) != 0 && rc == 0) rc = -3;
        return rc;
    }
    // A replaced file keeps its permissions (a secret stays readable by its owner only).
    unsigned mode = 0666;
    struct stat st {};
    if (::stat(mapped, &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
    FileReplace r;
    if (File_ReplaceBegin(&r, mapped, mode) != 0) return -2;
    const int rc = WriteAll(r.file, text, s->length, limit);
    if (rc != 0) {
        File_ReplaceAbort(&r);
        return rc;
    }
    return File_ReplaceCommit(&r) == 0 ? 0 : -3;
}
}  // namespace

int wString_SaveToFile(const wString* s, const char* path, uint32_t timeLimitS) {
    return SaveInternal(s, path, timeLimitS, false);
}

int wString_AppendToFile(const wString* s, const char* path, uint32_t timeLimitS) {
    return SaveInternal(s, path, timeLimitS, true);
}

int wString_SaveToFilename(const wString* s, const char* folder, const char* name, uint32_t timeLimitS) {
    char path[FOLDER_PATH_MAX];
    if (!JoinPath(folder, name, path)) return -2;
    return wString_SaveToFile(s, path, timeLimitS);
}

// Adds a file's bytes behind the present content. Answers -1 for the path or the opening, -2 for
// an empty file, an unknown size or missing room, -3 for a read error and -4 when the time is up.
int wString_ReadFromFile(wString* s, const char* path, uint32_t timeLimitS) {
    if (!s || !path) return -1;
    char mapped[FOLDER_PATH_MAX];
    if (!MapPath(path, mapped)) return -1;
    FILE* f = std::fopen(mapped, "rb");
    if (!f) return -1;
    const uint32_t limit = timeLimitS ? timeLimitS : kDefaultTimeLimitS;
    const uint32_t before = s->length;
    int rc = 0;
    struct stat st {};
    if (::fstat(fileno(f), &st) != 0 || st.st_size <= 0) {
        rc = -2;
    } else if (static_cast<uint64_t>(st.st_size) > kMaxCapacity - before ||
               wString_ExtendBuffer(s, static_cast<uint32_t>(st.st_size)) != 0) {
        rc = -2;
    } else {
        // The size is fixed here, so bytes added to the file later are not read. If the file
        // shrinks meanwhile, the reads come back empty and the twelfth in a row ends with -3.
        const uint32_t size = static_cast<uint32_t>(st.st_size);
        const uint32_t deadline = SystemMonotonic() + limit;
        uint32_t got = 0;
        int empty = 0;
        while (got < size) {
            if (SystemMonotonic() >= deadline) {
                rc = -4;
                break;
            }
            const size_t n = std::fread(s->text + before + got, 1, size - got, f);
            if (n == 0) {
                if (std::ferror(f) || ++empty > kEmptyTransfers) {
                    rc = -3;
                    break;
                }
                continue;
            }
            empty = 0;
            got += static_cast<uint32_t>(n);
        }
        if (rc == 0) {
            // The length moves after the whole file has arrived, so a failed read leaves the
            // former text; the other branch wipes the partial bytes.
            SetLength(s, before + size);
            s->text[s->length] = '\0';
        } else {
            std::memset(s->text + before, 0, static_cast<size_t>(s->capacity) - before + 1);
        }
    }
    std::fclose(f);
    return rc;
}

int wString_ReadFromFilename(wString* s, const char* folder, const char* name, uint32_t timeLimitS) {
    char path[FOLDER_PATH_MAX];
    if (!JoinPath(folder, name, path)) return -1;
    return wString_ReadFromFile(s, path, timeLimitS);
}

// Opens a file for wString_ReadLine. An open file is kept and answered with 1. The path is used as
// given, without the mapping that saving and reading whole files apply.
int wString_OpenFile(wString* s, const char* path) {
    if (!s || !path) return -1;
    if (s->file) return 1;
    if (strnlen(path, 1024) >= 1024) return -1;  // never cut a path
    s->file = std::fopen(path, "rb");
    return s->file ? 0 : -1;
}

// Adds the next line without its line end and answers the number of bytes added, 0 for an empty
// line. The text is not cleared first. With "ab\ncd" the first call answers 2; the second adds
// "cd" and answers -1, so a last line without a line end arrives together with the end of the
// file.
int wString_ReadLine(wString* s) {
    if (!s || !s->file) return -2;
    int appended = 0;
    for (;;) {
        const int c = std::fgetc(s->file);
        if (c == EOF) {
            if (std::ferror(s->file)) return -2;
            std::printf("FOUND EOF!\r\n");
            return -1;
        }
        if (c == '\r' || c == '\n') {
            // A two-byte line end ("\r\n" or "\n\r") is consumed whole; any other byte is
            // read again by the next call.
            const int d = std::fgetc(s->file);
            // In "\n\n" the second byte is put back and yields an empty line on the next call,
            // whereas "\r\n" counts as one line end.
            if (d != EOF && !((c == '\r' && d == '\n') || (c == '\n' && d == '\r'))) std::ungetc(d, s->file);
            if (d == EOF && std::ferror(s->file)) return -2;
            return appended;
        }
        const char byte = static_cast<char>(c);
        if (wString_Append(s, &byte, 1) != 0) return -3;
        appended++;
    }
}

int wString_CloseFile(wString* s) {
    if (!s || !s->file) return 1;
    std::fclose(s->file);
    s->file = nullptr;
    return 0;
}

void wString_Print(const wString* s, const char* title, int dump) {
    const char* text = (s && s->text) ? s->text : "";
    // Printing stops at the first NUL, while the dump below runs over the full length and so also
    // shows the bytes behind it.
    if (title) std::printf("%s = \"%s\"\r\n", title, text);
    else std::printf("%s\r\n", text);
    if (dump == 1 && s) {
        std::printf("---------------wString data(%u/%u)---------------\r\n", s->length, s->capacity);
        for (uint32_t i = 0; s->text && i < s->length; i++) std::printf("%2X:", static_cast<unsigned char>(s->text[i]));
        std::printf("\r\n------------------------------------------\r\n\r\n");
    }
}
