/*
 * Works on C strings and counted byte ranges: paths, searching, case mapping, hex and IP text,
 * filtering for JSON, and a bounded printf. Several functions rewrite the caller's text in place
 * and some return pointers into it, so such text must be writable and outlive the result. The
 * formatter resolves one conversion at a time, lets the C library format it into a local scratch
 * buffer and passes the piece to a sink that truncates the output but goes on counting. Null text
 * is generally answered with a neutral result instead of being read.
 */
#include "core/util/StringFunctions.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/util/JSONSafeSet.h"

namespace {
struct CaseTable {
    unsigned char lower;
    unsigned char upper;
};
// Code page 437: ä/Ä, å/Å, ö/Ö.
constexpr CaseTable kCp437[] = {{0x84, 0x8E}, {0x86, 0x8F}, {0x94, 0x99}};

// The byte count of a well-formed UTF-8 multi-byte character starting at p (within n bytes),
// or 0 when none starts there.
int Utf8SequenceAt(const unsigned char* p, int n) {
    unsigned char c = p[0];
    // Leads 0xC0 and 0xC1 are left out because they could only start overlong forms. Of the trail
    // bytes only the top two bits are checked.
    int len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (len == 0 || len > n) return 0;
    // Requiring the whole sequence within n first keeps this loop inside the range.
    for (int i = 1; i < len; i++)
        if ((p[i] & 0xC0) != 0x80) return 0;
    return len;
}

// Maps ASCII letters and the code-page pairs in place and returns how many bytes changed. It stops
// at n bytes or at the first NUL, whichever comes first.
int MapCase(char* bytes, int n, bool upper) {
    if (!bytes) return 0;
    auto* b = reinterpret_cast<unsigned char*>(bytes);
    int len = 0;
    while (len < n && b[len]) len++;
    int changed = 0;
    for (int i = 0; i < len; i++) {
        unsigned char c = b[i];
        if (c < 0x80) {
            if (upper && c >= 'a' && c <= 'z') b[i] = static_cast<unsigned char>(c - 32), changed++;
            else if (!upper && c >= 'A' && c <= 'Z') b[i] = static_cast<unsigned char>(c + 32), changed++;
            continue;
        }
        // A UTF-8 character's trail bytes share their values with the code-page letters.
        if (int seq = Utf8SequenceAt(b + i, len - i)) {
            // The loop's own i++ supplies the last step. In the UTF-8 bytes C3 84 the 84 would
            // otherwise become 8E when mapping to upper case.
            i += seq - 1;
            continue;
        }
        // c keeps the byte as it was read, so a byte just mapped is not mapped back by a later
        // entry.
        for (const CaseTable& t : kCp437) {
            if (upper && c == t.lower) b[i] = t.upper, changed++;
            else if (!upper && c == t.upper) b[i] = t.lower, changed++;
        }
    }
    return changed;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Output of the bounded formatter: copies as far as the room allows, counts everything.
struct Sink {
    char* out;
    size_t size;
    size_t total;
    void Put(const char* p, size_t n) {
        // One byte is held back for the NUL. With size 8, total 5 and n 6 only 2 bytes are copied,
        // total becomes 11, and later calls copy nothing.
        if (size > 0 && total < size - 1) {
            size_t room = size - 1 - total;
            std::memcpy(out + total, p, n < room ? n : room);
        }
        total += n;
    }
};

constexpr int kScratch = 2048;
constexpr int kMaxField = kScratch - 1;  // widths and precisions beyond the scratch are pointless

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <typename T>
int FormatOne(char* scratch, const char* conversion, T value) {
    // snprintf returns the length it wanted, so the result is cut to the 2047 characters scratch
    // really holds. A failed conversion counts as empty.
    int n = std::snprintf(scratch, kScratch, conversion, value);
    if (n < 0) return 0;
    return n < kScratch ? n : kScratch - 1;
}
#pragma GCC diagnostic pop
}  // namespace

int String_EndsWith(const char* text, const char* suffix) {
    if (!text || !suffix) return 0;
    size_t n = std::strlen(text), m = std::strlen(suffix);
    // The length test comes first because text + n - m would point before the text for a longer
    // suffix. An empty suffix matches every text.
    return m <= n && std::memcmp(text + n - m, suffix, m) == 0 ? 1 : 0;
}

// Returns a pointer into path, and one trailing slash is removed from the caller's text: "/a/b/"
// becomes "/a/b" and the answer is "b". A lone "/" is returned as it is.
char* String_Basename(char* path) {
    if (!path) return nullptr;
    size_t len = std::strlen(path);
    if (len <= 1) return path;
    if (path[len - 1] == '/') {
        path[len - 1] = '\0';
        char* prev = std::strrchr(path, '/');
        return prev ? prev + 1 : path;
    }
    char* last = std::strrchr(path, '/');
    return last ? last + 1 : path;
}

// Cuts path at its last slash, so "a/b/c" becomes "a/b". A name without a slash is overwritten
// with ".", which fits because the text has at least one character and its NUL.
char* String_Dirname(char* path) {
    static char s_dot[] = ".";
    // This answer is a shared static text, so the result does not always point into path.
    if (!path || !path[0]) return s_dot;  // an empty text has no room for "."
    char* last = std::strrchr(path, '/');
    if (!last) {
        path[0] = '.';
        path[1] = '\0';
        return path;
    }
    if (last[1] == '\0') return last;
    *last = '\0';
    return path;
}

// 0 means equal within n characters; other results are positive and give no sort order. "abc"
// against "abd" with n 3 gives 3, the position of the difference counted from 1.
int String_Compare(const char* a, const char* b, int n) {
    if (!a || !b) return a == b ? 0 : 1;
    for (int i = 0; i < n; i++) {
        if (b[i] == '\0') {
            if (a[i] == '\0') return 0;  // both ended together: equal
            // b ended first: "ab" against "a" with n 5 stops at i = 1 and gives 4.
            return n - i;
        }
        if (a[i] != b[i]) return i + 1;
    }
    return 0;
}

int String_ToUpperCase(char* bytes, int n) { return MapCase(bytes, n, true); }
int String_ToLowerCase(char* bytes, int n) { return MapCase(bytes, n, false); }

int String_Contains(const char* text, const char* pattern) {
    if (!text || !pattern) return 0;
    return std::strstr(text, pattern) ? 1 : 0;
}

// Both lengths are explicit, so NUL bytes are compared like any others and neither side needs a
// terminator.
int String_Find(const char* bytes, int n, const char* pattern, int m) {
    if (!bytes || !pattern || m <= 0 || n < m) return -1;
    for (int i = 0; i + m <= n; i++)
        if (std::memcmp(bytes + i, pattern, static_cast<size_t>(m)) == 0) return i;
    return -1;
}

int String_FindLast(const char* bytes, int n, const char* pattern, int m) {
    if (!bytes || !pattern || m <= 0 || n < m) return -1;
    // Starts at the last place where the pattern still fits: for n 10 and m 3 that is index 7.
    for (int i = n - m; i >= 0; i--)
        if (std::memcmp(bytes + i, pattern, static_cast<size_t>(m)) == 0) return i;
    return -1;
}

int String_ReplaceChar(char* text, char oldChar, char newChar) {
    if (!text) return 0;
    int count = 0;
    // The pointer moves on before the next test, so a newChar of NUL does not end the loop:
    // "a,b,c" with ',' replaced by NUL becomes three strings and gives 2.
    for (; *text; ++text) {
        if (*text == oldChar) {
            *text = newChar;
            count++;
        }
    }
    return count;
}

int String_snprintf(char* output, size_t size, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = String_vsnprintf(output, size, format, ap);
    va_end(ap);
    return n;
}

int String_vsnprintf(char* output, size_t size, const char* format, va_list ap) {
    // A null output is treated as size 0: nothing is written, but the length is still counted.
    Sink sink{output, output ? size : 0, 0};
    if (!format) format = "";
    char scratch[kScratch];
    const char* f = format;
    while (*f) {
        if (*f != '%') {
            const char* lit = f;
            while (*f && *f != '%') f++;
            sink.Put(lit, static_cast<size_t>(f - lit));
            continue;
        }
        const char* begin = f++;
        if (*f == '%') {
            sink.Put("%", 1);
            f++;
            continue;
        }
        char flag = 0;
        if (*f && std::strchr(" -+#'", *f)) flag = *f++;
        // Zero padding is written as a leading 0 of the width, as in printf.
        bool zero = false;
        while (*f == '0') zero = true, f++;
        int width = -1;
        if (*f == '*') {
            width = va_arg(ap, int);
            f++;
            if (width < 0) {
                // As in printf, a negative width argument means left-justified with the positive
                // width. INT32_MIN has no positive counterpart in an int, so it is replaced
                // instead of negated.
                flag = '-';
                width = width == INT32_MIN ? kMaxField : -width;
            }
        } else if (*f >= '1' && *f <= '9') {
            width = 0;
            while (*f >= '0' && *f <= '9') width = width >= kMaxField ? kMaxField : width * 10 + (*f++ - '0');
        }
        // An argument of 5000 for "%*d" is cut to 2047 here, the most that scratch can hold beside
        // its NUL.
        if (width > kMaxField) width = kMaxField;
        int precision = -1;
        if (*f == '.') {
            f++;
            // A dot without digits means precision 0, which differs from no precision at all,
            // marked by -1.
            precision = 0;
            if (*f == '*') {
                precision = va_arg(ap, int);
                f++;
                // A negative precision argument counts as not given, so no precision is written
                // into the rebuilt conversion.
                if (precision < 0) precision = -1;
            } else {
                while (*f >= '0' && *f <= '9')
                    precision = precision >= kMaxField ? kMaxField : precision * 10 + (*f++ - '0');
            }
            if (precision > kMaxField) precision = kMaxField;
        }
        char length[3] = {0, 0, 0};
        if (*f == 'h' || *f == 'z' || *f == 'j' || *f == 't' || *f == 'L') {
            length[0] = *f++;
            if (length[0] == 'h' && *f == 'h') length[1] = *f++;
        } else if (*f == 'l') {
            length[0] = *f++;
            if (*f == 'l') length[1] = *f++;
        }
        char conv = *f;
        // The format ended inside a conversion: the fragment is shown as written and no value is
        // fetched for it.
        if (!conv) {
            sink.Put(begin, static_cast<size_t>(f - begin));
            break;
        }
        f++;
        // The conversion rebuilt with resolved numbers, for the C library to format alone.
        char one[48];
        int sl = 0;
        one[sl++] = '%';
        if (flag) one[sl++] = flag;
        if (zero) one[sl++] = '0';
        if (width >= 0) sl += std::snprintf(one + sl, sizeof(one) - sl, "%d", width);
        if (precision >= 0) sl += std::snprintf(one + sl, sizeof(one) - sl, ".%d", precision);
        auto finish = [&](const char* len) {
            // Writing goes through e, a copy of sl, so the prefix with flag, width and precision
            // stays as built.
            int e = sl;
            while (*len) one[e++] = *len++;
            one[e++] = conv;
            one[e] = '\0';
            return one;
        };

        int n = 0;
        bool isLong = length[0] == 'l' && !length[1];
        bool isLongLong = length[0] == 'l' && length[1] == 'l';
        bool isSize = length[0] == 'z' || length[0] == 't';
        bool isMax = length[0] == 'j';
        // The type given to va_arg must match what the caller passed, because a wrong size would
        // shift every later argument. The same length modifier therefore picks both the type and
        // the rebuilt conversion.
        switch (conv) {
            case 'd':
            case 'i':
                if (isLongLong) n = FormatOne(scratch, finish("ll"), va_arg(ap, long long));
                else if (isLong) n = FormatOne(scratch, finish("l"), va_arg(ap, long));
                else if (isSize) n = FormatOne(scratch, finish("t"), va_arg(ap, ptrdiff_t));
                else if (isMax) n = FormatOne(scratch, finish("j"), va_arg(ap, intmax_t));
                else n = FormatOne(scratch, finish(length[0] == 'h' ? length : ""), va_arg(ap, int));
                break;
            case 'o':
            case 'u':
            case 'x':
            case 'X':
                if (isLongLong) n = FormatOne(scratch, finish("ll"), va_arg(ap, unsigned long long));
                else if (isLong) n = FormatOne(scratch, finish("l"), va_arg(ap, unsigned long));
                else if (isSize) n = FormatOne(scratch, finish("z"), va_arg(ap, size_t));
                else if (isMax) n = FormatOne(scratch, finish("j"), va_arg(ap, uintmax_t));
                else n = FormatOne(scratch, finish(length[0] == 'h' ? length : ""), va_arg(ap, unsigned int));
                break;
            case 'e':
            case 'f':
            case 'g':
            case 'E':
            case 'G':
                if (length[0] == 'L') {
                    long double v = va_arg(ap, long double);
                    // NaN is printed as "nan" with the double quotes included, through a plain %s,
                    // so the width, flag and precision of the conversion do not apply to it.
                    n = std::isnan(v) ? FormatOne(scratch, "%s", "\"nan\"") : FormatOne(scratch, finish("L"), v);
                } else {
                    double v = va_arg(ap, double);
                    n = std::isnan(v) ? FormatOne(scratch, "%s", "\"nan\"") : FormatOne(scratch, finish(""), v);
                }
                break;
            case 'c':
                n = FormatOne(scratch, finish(""), va_arg(ap, int));
                break;
            case 's': {
                const char* text = va_arg(ap, const char*);
                // A string longer than scratch contributes its first 2047 bytes, and the returned
                // total counts only those.
                n = FormatOne(scratch, finish(""), text ? text : "(null)");
                break;
            }
            case 'p':
                n = FormatOne(scratch, finish(""), va_arg(ap, void*));
                break;
            case 'n':
                // Writing the count through a pointer from the argument list is never done.
                (void)va_arg(ap, void*);
                break;
            default:
                // Not a conversion this formatter knows: shown as written, no argument taken.
                n = static_cast<int>(f - begin);
                std::memcpy(scratch, begin, static_cast<size_t>(n));
                break;
        }
        sink.Put(scratch, static_cast<size_t>(n));
    }
    // The NUL goes after the text when it fitted, otherwise into the last byte of the buffer.
    if (sink.size > 0) output[sink.total < sink.size ? sink.total : sink.size - 1] = '\0';
    // This is the length before the cut to size, so a result of size or more tells the caller that
    // the output was truncated.
    return static_cast<int>(sink.total);
}

// Copies n raw bytes: no hex check is made, no NUL is added, and the two ranges must not overlap.
void String_CopyHexString(char* destination, const char* source, int n) {
    if (!destination || !source || n <= 0) return;
    std::memcpy(destination, source, static_cast<size_t>(n));
}

int String_DecimalIPToString(const uint8_t ip[4], char* output) {
    if (!ip || !output) return 0;
    return std::snprintf(output, 16, "%d.%d.%d.%d", ip[3], ip[2], ip[1], ip[0]);
}

uint32_t String_HexStringToInt(const char* text, int n) {
    if (!text) return 0;
    static constexpr char kDigits[] = "0123456789abcdef";
    uint32_t value = 0;
    for (int i = 0; i < n && text[i]; i++) {
        const char* d = std::strchr(kDigits, text[i]);
        // A character outside the digit table is skipped and does not end the number, so "0x1f"
        // gives 31. Past eight digits the upper ones fall out of the 32-bit value.
        if (!d) continue;
        value = value * 16u + static_cast<uint32_t>(d - kDigits);
    }
    return value;
}

int String_HexStringToHexArray(char* text) {
    if (!text) return 0;
    size_t len = std::strlen(text);  // taken first: the rewrite puts NULs into the text
    int pairs = 0;
    for (size_t i = 0; i + 1 < len; i += 2) {
        int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
        // A pair that is not hex stays as text: "1aZZ05" becomes 00 1A 'Z' 'Z' 00 05 and gives 2.
        // An odd last character is left alone.
        if (hi < 0 || lo < 0) continue;
        text[i] = '\0';
        text[i + 1] = static_cast<char>(hi * 16 + lo);
        pairs++;
    }
    return pairs;
}

int String_ToJSONSafe(char* text) {
    if (!text) return 0;
    size_t w = 0;
    for (size_t r = 0; text[r]; r++) {
        // Unsigned, because a byte from 0x80 up could otherwise give a negative table index.
        auto c = static_cast<unsigned char>(text[r]);
        // w never passes r, so the text can be compacted in place without overwriting unread
        // bytes.
        if (kJSONSafe[c]) text[w++] = static_cast<char>(c);
    }
    text[w] = '\0';
    // The count includes the NUL, so an empty result gives 1 and only null text gives 0.
    return static_cast<int>(w + 1);
}
