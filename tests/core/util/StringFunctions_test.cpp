/*
 * Runs the String_ functions and the strlib helpers over tables of texts and expected answers.
 * Functions that edit in place get a fresh writable copy for each case, and both the text and the
 * returned count are checked. The bounded formatter is compared with the C library's snprintf, and
 * separately where it differs on purpose. The last test also watches the allocator's counters.
 */
#include "core/util/StringFunctions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/WAllocator.h"
#include "core/util/strlib.h"

// A nonzero result does not tell which text sorts first. If b ends before a, it is n minus the
// index of that end: 10 - 2 = 8 for "abcdef" and "ab". Otherwise it is the position of the first
// difference counted from 1, so "abc" and "abd" give 3, and so do "ab" and "abc".
TEST(String, CompareAnswersEqualForEqualTexts) {
    struct Case {
        const char* a;
        const char* b;
        int n;
        int result;
    };
    const Case cases[] = {
        {"abc", "abc", 5, 0},     // both end together
        {"", "", 4, 0},
        {"abc", "ab", 5, 3},      // b ends at index 2 while a goes on: n - 2
        {"abcdef", "ab", 10, 8},
        {"abc", "abd", 5, 3},     // first difference at position 3
        {"ab", "abc", 5, 3},
        {"abcdef", "abcxyz", 3, 0},
        {"xbc", "abc", 3, 1},
        {"abc", "abc", 0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, String_Compare(c.a, c.b, c.n)) << c.a << " / " << c.b << " / " << c.n;
}

// The same byte can be a code page letter or the second half of a UTF-8 character, so the
// functions must look at the byte before it. Alone, 0x84 becomes 0x8E; after the lead byte 0xC3 it
// stays.
TEST(String, CodePageCaseMapsLeaveUtf8Intact) {
    struct Case {
        std::string in;
        int n;
        bool upper;
        std::string out;
        int changed;
    };
    const std::vector<Case> cases = {
        {"\x84\x86\x94 abc", 99, true, "\x8E\x8F\x99 ABC", 6},
        {"\x8E\x8F\x99 ABC", 99, false, "\x84\x86\x94 abc", 6},
        // Ä, Å, Ö and ä in UTF-8: their trail bytes 0x84, 0x85, 0x96, 0xA4 must not be remapped.
        {"\xC3\x84\xC3\x85\xC3\x96\xC3\xA4", 99, true, "\xC3\x84\xC3\x85\xC3\x96\xC3\xA4", 0},
        {"\xC3\x84\xC3\x86 \xE2\x80\x94", 99, false, "\xC3\x84\xC3\x86 \xE2\x80\x94", 0},
        {"abcdef", 3, true, "ABCdef", 3},                 // at most n bytes
        {std::string("ab\0cd", 5), 5, true, std::string("AB\0cd", 5), 2},  // up to a NUL
        {"\xC3 \x84", 99, true, "\xC3 \x8E", 1},          // a lead byte without its trail is no character
    };
    for (const Case& c : cases) {
        std::string s = c.in;
        int changed = c.upper ? String_ToUpperCase(s.data(), c.n) : String_ToLowerCase(s.data(), c.n);
        // Compares the whole string, including the bytes behind an inner NUL, which must stay
        // untouched.
        EXPECT_EQ(c.out, s);
        EXPECT_EQ(c.changed, changed);
    }
}

TEST(String, FindStaysInsideTheGivenBytes) {
    // Heap copies without a terminator, so that a read past n shows up under AddressSanitizer.
    auto bytes = [](const char* s) {
        size_t n = std::strlen(s);
        std::unique_ptr<char[]> p(new char[n]);
        std::memcpy(p.get(), s, n);
        return p;
    };
    struct Case {
        const char* hay;
        const char* needle;
        // Index of the first and last match, or -1 for none. Matches may overlap: "aa" in "aaaa"
        // is last found at 2.
        int first, last;
    };
    const Case cases[] = {
        {"abcabc", "bc", 1, 4}, {"abcabc", "abc", 0, 3}, {"abcabc", "x", -1, -1},
        {"abc", "abcd", -1, -1}, {"aaaa", "aa", 0, 2},  {"abc", "c", 2, 2},
    };
    for (const Case& c : cases) {
        auto hay = bytes(c.hay);
        auto needle = bytes(c.needle);
        // The lengths come from the literals, because the heap copies have no terminator to
        // measure by.
        int n = static_cast<int>(std::strlen(c.hay)), m = static_cast<int>(std::strlen(c.needle));
        EXPECT_EQ(c.first, String_Find(hay.get(), n, needle.get(), m)) << c.hay << " / " << c.needle;
        EXPECT_EQ(c.last, String_FindLast(hay.get(), n, needle.get(), m)) << c.hay << " / " << c.needle;
    }
    EXPECT_EQ(1, String_Contains("hello", "ell"));
    EXPECT_EQ(0, String_Contains("hello", "elo"));
}

TEST(String, PathsAndSmallHelpers) {
    struct PathCase {
        const char* path;
        const char* base;
        const char* dir;
    };
    const PathCase paths[] = {
        {"/a/b", "b", "/a"},      {"/a/b/", "b", "/"},  {"ab/", "ab", "/"},
        {"file.txt", "file.txt", "."}, {"/", "/", "/"},   {"x", "x", "."},
        {"", "", "."},
    };
    for (const PathCase& c : paths) {
        // Two copies, as both functions take a writable buffer and one call must not affect the
        // other.
        std::string b = c.path, d = c.path;
        b.reserve(8);
        d.reserve(8);
        EXPECT_STREQ(c.base, String_Basename(b.data())) << c.path;
        EXPECT_STREQ(c.dir, String_Dirname(d.data())) << c.path;
    }

    char text[] = "a-b-c";
    EXPECT_EQ(2, String_ReplaceChar(text, '-', '+'));
    EXPECT_STREQ("a+b+c", text);
    EXPECT_EQ(1, String_EndsWith("abc", "bc"));
    EXPECT_EQ(0, String_EndsWith("abc", "abcd"));

    // The address is stored with its last part first. 16 bytes hold the longest form, 15
    // characters and the terminator.
    const uint8_t ip[4] = {1, 0, 168, 192};
    char out[16];
    EXPECT_EQ(11, String_DecimalIPToString(ip, out));
    EXPECT_STREQ("192.168.0.1", out);

    EXPECT_EQ(0x1a3u, String_HexStringToInt("1aF3", 4));  // upper-case letters are skipped
    EXPECT_EQ(0xffu, String_HexStringToInt("ff00", 2));

    char hex[] = "0aFf7";
    EXPECT_EQ(2, String_HexStringToHexArray(hex));
    // Each pair of digits becomes a zero byte and the value, so "0a" turns into 00 0a and "Ff"
    // into 00 ff. The odd '7' is left alone, and the answer 2 counts pairs. The zero bytes rule
    // out a string comparison.
    EXPECT_EQ(0, std::memcmp(hex, "\x00\x0a\x00\xff" "7", 5));

    char copy[4] = {'x', 'x', 'x', 'x'};
    String_CopyHexString(copy, "abcd", 3);
    // Three characters are copied and no terminator is added, so the last 'x' survives.
    EXPECT_EQ(0, std::memcmp(copy, "abcx", 4));

    char json[] = "ok \"quoted\"\\\n\xC3\xA5\xE2\x82\xAC";
    // Quotes, backslash, newline and the three-byte euro sign are dropped, while the two-byte
    // letter stays. The answer is one more than the 11 bytes kept.
    EXPECT_EQ(12, String_ToJSONSafe(json));
    EXPECT_STREQ("ok quoted\xC3\xA5", json);
}

TEST(String, BoundedFormatterAgreesWithPrintf) {
    // Each case formats with both; the bounded formatter must give the same text and length.
    using Fmt = std::function<int(char*, size_t)>;
    struct Case {
        const char* name;
        Fmt ours;
        Fmt libc;
    };
// Builds two lambdas from one argument list, so both formatters get the same input, and uses the
// list's source text as the case name. The lambdas capture nothing, so arguments must be constants
// or literals, not local variables of the test.
#define VZ_CASE(...)                                                                   \
    Case {                                                                             \
#__VA_ARGS__, [](char* o, size_t n) { return String_snprintf(o, n, __VA_ARGS__); }, \
            [](char* o, size_t n) { return std::snprintf(o, n, __VA_ARGS__); }      \
    }
    // 70000 for %hd and %hu is on purpose (the conversion cuts it to 16 bits); clang warns about it.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat"
#endif
    const Case cases[] = {
        VZ_CASE("plain text"),
        VZ_CASE("%d|%5d|%-5d|%05d|%+d|% d", 42, 42, 42, 42, 42, 42),
        VZ_CASE("%i %u %o %x %X %#x %#o", -7, 4000000000u, 8, 255, 255, 255, 8),
        VZ_CASE("%ld %lu %lld %llu %hd %hu", -1L, 2UL, -3LL, 4ULL, 70000, 70000),
        VZ_CASE("%zu %zd %jd %td", static_cast<size_t>(12), static_cast<ssize_t>(-12), static_cast<intmax_t>(5),
                static_cast<ptrdiff_t>(-6)),
        VZ_CASE("%f %.2f %10.3f %-10.1f| %e %E %g %G", 3.14159, 2.005, -1.5, 9.99, 12345.678, 0.00012, 1e-5, 1e20),
        VZ_CASE("%Lf %.1Le", 1.25L, 3.5L),
        VZ_CASE("%*d|%-*d|%.*f|%*.*s|", 6, 1, 6, 2, 3, 1.23456, 5, 2, "abcdef"),
        VZ_CASE("%c%c%c %5c", 'a', 'b', 'c', 'z'),
        VZ_CASE("[%s] [%8s] [%-8s] [%.2s]", "str", "str", "str", "str"),
        VZ_CASE("100%% sure %s", "yes"),
        VZ_CASE("%'d", 1234567),
    };
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
#undef VZ_CASE
    for (const Case& c : cases) {
        char a[256], b[256];
        int na = c.ours(a, sizeof(a));
        int nb = c.libc(b, sizeof(b));
        EXPECT_EQ(nb, na) << c.name;
        EXPECT_STREQ(b, a) << c.name;
        // Truncated output: the same prefix, terminated, and the full length answered.
        char small[6];
        // The filler makes a missing terminator visible: five characters and a NUL must replace
        // all six marks.
        std::memset(small, '#', sizeof(small));
        EXPECT_EQ(nb, c.ours(small, sizeof(small))) << c.name;
        EXPECT_EQ(std::string(b).substr(0, 5), std::string(small)) << c.name;
        // With no buffer the call only measures.
        EXPECT_EQ(nb, c.ours(nullptr, 0)) << c.name;
    }
}

TEST(String, BoundedFormatterSpecialCases) {
    char out[64];
    // NaN comes out as a quoted word, unlike in printf, and neither precision nor sign changes it.
    // The quotes count toward the length of 5.
    EXPECT_EQ(5, String_snprintf(out, sizeof(out), "%f", std::nan("")));
    EXPECT_STREQ("\"nan\"", out);
    EXPECT_EQ(7, String_snprintf(out, sizeof(out), "%.3g|%s", -std::nan(""), "x"));
    EXPECT_STREQ("\"nan\"|x", out);

    const char* none = nullptr;
    EXPECT_EQ(6, String_snprintf(out, sizeof(out), "%s", none));
    EXPECT_STREQ("(null)", out);

    // "%n" consumes its argument and writes nothing through it.
    int count = 77;
    EXPECT_EQ(4, String_snprintf(out, sizeof(out), "ab%ncd", &count));
    EXPECT_EQ(77, count);
    EXPECT_STREQ("abcd", out);

    // A huge width is bounded by the 2048-byte scratch text.
    std::vector<char> big(5000, '#');
    // The scratch text holds 2047 characters and a terminator, so the answer is 2047 and not 4000
    // as with printf. The padding is what gets shortened: the digit still stands last, at index
    // 2046.
    int n = String_snprintf(big.data(), big.size(), "%4000d", 1);
    EXPECT_EQ(2047, n);
    EXPECT_EQ(2047u, std::strlen(big.data()));
    EXPECT_EQ('1', big[2046]);

    // Size 1 only holds the terminator.
    char one[1] = {'#'};
    EXPECT_EQ(3, String_snprintf(one, 1, "abc"));
    EXPECT_EQ('\0', one[0]);
}

// The pattern is matched as a whole, not as a set of characters: removing "xy" from "xyx" leaves
// "x". strtrim takes repeats off both ends, while strtrim_all also removes those in the middle, so
// "--a-b--" gives "a-b" and "ab".
TEST(strlib, TrimAndSplitInPlace) {
    struct TrimCase {
        const char* text;
        const char* pattern;
        const char* trimmed;
        const char* all;
    };
    const TrimCase cases[] = {
        {"--a-b--", "-", "a-b", "ab"},
        {"  x  ", " ", "x", "x"},
        {"abab", "ab", "", ""},
        {"xyx", "xy", "x", "x"},
        {"plain", "-", "plain", "plain"},
        {"<><>mid<>", "<>", "mid", "mid"},
    };
    for (const TrimCase& c : cases) {
        std::string t = c.text, a = c.text;
        EXPECT_EQ(static_cast<int>(std::strlen(c.trimmed)), strtrim(t.data(), c.pattern)) << c.text;
        // c_str() is compared because the std::string keeps its old size when the text in it gets
        // shorter.
        EXPECT_STREQ(c.trimmed, t.c_str()) << c.text;
        EXPECT_EQ(static_cast<int>(std::strlen(c.all)), strtrim_all(a.data(), c.pattern)) << c.text;
        EXPECT_STREQ(c.all, a.c_str()) << c.text;  // terminated after what was kept
    }

    char line[] = "a,bc,,d";
    LinkedList parts;
    LinkedList_Initialize(&parts);
    // Two commas in a row give an empty part, which counts: four parts from three separators.
    EXPECT_EQ(4, strspl(line, ',', &parts));
    std::vector<std::string> got;
    // Copies each part into a string of its own, so got no longer depends on the list when it is
    // disposed.
    for (LinkedListNode* n = parts.first; n; n = n->next) got.emplace_back(static_cast<char*>(n->item));
    EXPECT_EQ((std::vector<std::string>{"a", "bc", "", "d"}), got);
    LinkedList_Dispose(&parts);
}

TEST(strlib, CompareCopyAndCase) {
    EXPECT_EQ(0, strcmpi("HeLLo", "hello"));
    EXPECT_LT(strcmpi("abc", "ABD"), 0);
    EXPECT_GT(strcmpi("abcd", "ABC"), 0);
    EXPECT_EQ(1, strEndsWith("file.json", ".json"));
    // A suffix longer than the text must answer 0 without looking in front of the text.
    EXPECT_EQ(0, strEndsWith("json", "file.json"));

    char mixed[] = "MiXeD \xC3\x84";
    strToLower(mixed);
    EXPECT_STREQ("mixed \xC3\x84", mixed);

    auto before = WAllocator_GetStats();
    char* copy = strdup_("copy me");
    auto after = WAllocator_GetStats();
    ASSERT_NE(nullptr, copy);
    EXPECT_STREQ("copy me", copy);
    // Exactly one allocation through WAllocator, which is why the copy goes back through
    // WAllocator_Free.
    EXPECT_EQ(before.allocations + 1, after.allocations);
    WAllocator_Free(copy);
    // Makes the next allocation fail, which strdup_ must report as a null pointer.
    WAllocator_FailAfter(1);
    EXPECT_EQ(nullptr, strdup_("x"));
    WAllocator_FailAfter(0);
    EXPECT_EQ(nullptr, strdup_(nullptr));
}
