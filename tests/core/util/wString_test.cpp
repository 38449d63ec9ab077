/*
 * Exercises the wString record from growth and editing through splitting, escaping and encoding to
 * file access, comparing exact bytes and return codes. Str ties a record to a scope, so a failed
 * ASSERT that leaves a test early still disposes it. After a change, Text fetches the content for
 * comparison and ExpectConsistent checks the fields against each other. The allocator's failure
 * countdown and the clock seam outlive the call that sets them, so a test that arms one has to
 * reset it before it ends. File tests create a TempWorkDir before they use relative names.
 */
#include "core/util/wString.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "tests/support/TestSupport.h"

namespace {
// Built from pointer and length, so NUL bytes inside the text survive and take part in
// comparisons. A C string comparison would stop at the first one.
std::string Text(const wString& s) { return std::string(s.text, s.length); }

// Counts the entries of /proc/self/fd, among them ".", ".." and the descriptor opendir itself
// holds. The number is too high by a fixed amount, so use the difference between two calls, not
// the value.
size_t OpenDescriptors() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) n++;
        closedir(d);
    }
    return n;
}

// The record's invariants: one pointer in three fields, one length in two, a terminator, and
// NUL bytes up to the capacity after every extension.
void ExpectConsistent(const wString& s, bool tailZero = true) {
    // A failed ASSERT here returns from this helper alone; the calling test goes on with its next
    // line.
    ASSERT_NE(nullptr, s.text);
    EXPECT_EQ(s.text, s.str);
    EXPECT_EQ(s.text, s.buffer);
    EXPECT_EQ(s.length, s.size);
    // Must hold before the terminator is read and the tail is scanned, since both index by the
    // length.
    ASSERT_LE(s.length, s.capacity);
    EXPECT_EQ('\0', s.text[s.length]);
    // Callers pass false after operations such as trimming, where old bytes may remain behind the
    // terminator.
    if (!tailZero) return;
    // The upper bound is inclusive, so the area must have capacity + 1 bytes: the capacity does
    // not count the last terminator.
    for (uint32_t i = s.length; i <= s.capacity; i++) {
        ASSERT_EQ('\0', s.text[i]) << "byte " << i;
    }
}

// Owns one record for the length of a scope. The checks inside are EXPECT because gtest's fatal
// assertions cannot be used in a constructor; a failed setup is reported and the test continues.
struct Str {
    wString s{};
    explicit Str(uint32_t capacity = 16, const char* text = nullptr) {
        EXPECT_EQ(0, wString_Initialize(&s, capacity));
        if (text) {
            EXPECT_EQ(0, wString_Put(&s, text));
        }
    }
    ~Str() { wString_Dispose(&s); }
    wString* operator->() { return &s; }
    wString* get() { return &s; }
};
}  // namespace

TEST(wString, GrowsInStepsOfTheInitialCapacity) {
    struct Case {
        uint32_t initial;
        std::vector<uint32_t> appends;  // lengths of successive appends
        uint32_t capacity;
    };
    // Growth happens when capacity - length is less than n + 2, and adds step * (n div step + 1).
    // For {0, {40}} the default step gives 0 + 16 * (40 div 16 + 1) = 48.
    const Case cases[] = {
        {4, {10}, 16},          // 4 + 4 * (10 div 4 + 1)
        {4, {2}, 4},            // 4 - 0 >= 2 + 2: no extension
        {4, {3}, 8},            // 3 < step: one step
        {16, {15}, 32},         // needs room for the terminator and one more
        {8, {3, 3, 3, 3}, 16},  // 6 + 3 + 2 > 8 on the third append
        {0, {1}, 16},           // capacity 0 grows by the default step instead of dividing by 0
        {0, {40}, 48},
    };
    for (const Case& c : cases) {
        wString s;
        ASSERT_EQ(0, wString_Initialize(&s, c.initial));
        EXPECT_EQ(c.initial != 0 ? c.initial : wString_DefaultStep, s.step);
        ExpectConsistent(s);
        std::string expect;
        for (uint32_t n : c.appends) {
            // The letter depends on the length so far: four appends of 3 give aaa, ddd, ggg, jjj,
            // so a lost or misplaced part shows in the comparison.
            std::string part(n, static_cast<char>('a' + expect.size() % 26));
            ASSERT_EQ(0, wString_Append(&s, part.data(), n));
            expect += part;
        }
        EXPECT_EQ(c.capacity, s.capacity) << "initial " << c.initial;
        EXPECT_EQ(expect, Text(s));
        ExpectConsistent(s);
        wString_Dispose(&s);
        EXPECT_EQ(nullptr, s.text);
        wString_Dispose(&s);  // twice is harmless
    }
}

TEST(wString, AppendTakesExactlyTheGivenBytes) {
    Str s(4);
    // Not terminated: a strlen fallback would read past the array (AddressSanitizer reports it).
    const char unterminated[3] = {'x', 'y', 'z'};
    EXPECT_EQ(0, wString_Append(s.get(), unterminated, 0));
    EXPECT_EQ(0u, s->length);
    // A null source means nothing to append, even with a length of 5, and is answered with
    // success.
    EXPECT_EQ(0, wString_Append(s.get(), nullptr, 5));
    EXPECT_EQ(0u, s->length);

    const char binary[] = {'a', '\0', 'b', '\0', '\xff'};
    ASSERT_EQ(0, wString_Append(s.get(), binary, 5));
    ASSERT_EQ(0, wString_Append(s.get(), unterminated, 3));
    // The explicit length 8 (5 binary bytes and 3 more) is needed because the literal contains
    // NULs.
    EXPECT_EQ(std::string("a\0b\0\xff" "xyz", 8), Text(s.s));
    ExpectConsistent(s.s);

    // A text appended to itself survives the extension that frees its old area.
    Str t(2, "ab");
    // By the growth rule, "ab" leaves a capacity of 6, so this append still fits: 6 - 2 >= 2 + 2.
    // The Put after it does not (6 - 4 < 4 + 2) and moves the text while it is also the source.
    ASSERT_EQ(0, wString_Append(t.get(), t->text, t->length));
    ASSERT_EQ(0, wString_Put(t.get(), t->text));
    EXPECT_EQ("abababab", Text(t.s));

    Str u(8, "hello");
    Str other(8, " world");
    ASSERT_EQ(0, wString_Concat(u.get(), other.get()));
    EXPECT_EQ("hello world", Text(u.s));
}

TEST(wString, AllocationFailureKeepsTheText) {
    Str s(4, "abc");
    const std::string before = Text(s.s);
    const uint32_t capacity = s->capacity;
    char* area = s->text;
    std::string big(100, 'q');

    // Makes the next allocation fail. It is armed again before each call because one failure uses
    // it up; 0 switches it off.
    WAllocator_FailAfter(1);
    EXPECT_EQ(-1, wString_Append(s.get(), big.data(), 100));
    WAllocator_FailAfter(1);
    EXPECT_EQ(-1, wString_sprintf(s.get(), "%s", big.c_str()));
    WAllocator_FailAfter(1);
    // "aXYZc" would fit the capacity of 8 that the text already has, yet the call fails: replacing
    // needs an allocation of its own.
    EXPECT_EQ(-1, wString_ReplaceAll(s.get(), "b", "XYZ"));
    WAllocator_FailAfter(1);
    EXPECT_EQ(-1, wString_ExtendBuffer(s.get(), 50));
    WAllocator_FailAfter(0);

    EXPECT_EQ(before, Text(s.s));
    EXPECT_EQ(capacity, s->capacity);
    // The same address shows that the old area was neither freed nor replaced by a failed call.
    EXPECT_EQ(area, s->text);
    // The free room must still be all NUL, so a formatting attempt that did not fit may leave no
    // bytes behind.
    ExpectConsistent(s.s);

    wString fresh;
    WAllocator_FailAfter(1);
    // A failed Initialize has to leave a null text, so that the Dispose below has nothing to free.
    EXPECT_EQ(-1, wString_Initialize(&fresh, 8));
    WAllocator_FailAfter(0);
    EXPECT_EQ(nullptr, fresh.text);
    wString_Dispose(&fresh);
}

TEST(wString, SetClearAndTrim) {
    Str s(4, "keep");
    // Null leaves the old text in place and is not an error; it does not mean "set to empty".
    EXPECT_EQ(0, wString_Set(s.get(), nullptr));
    EXPECT_EQ("keep", Text(s.s));
    EXPECT_EQ(0, wString_SetBuffer(s.get(), nullptr, 3));
    EXPECT_EQ("keep", Text(s.s));

    ASSERT_EQ(0, wString_Set(s.get(), "a much longer text"));
    EXPECT_EQ("a much longer text", Text(s.s));
    // "a much " is 7 characters, so source and destination overlap in one area and the text has to
    // move to the front intact.
    ASSERT_EQ(0, wString_Set(s.get(), s->text + 7));  // a part of itself
    EXPECT_EQ("longer text", Text(s.s));
    // The text shrank from 18 to 11 characters; the 7 bytes left over must have been cleared.
    ExpectConsistent(s.s);
    ASSERT_EQ(0, wString_SetBuffer(s.get(), "x\0y", 3));
    EXPECT_EQ(std::string("x\0y", 3), Text(s.s));

    wString_Clear(s.get());
    EXPECT_EQ(0u, s->length);
    ExpectConsistent(s.s);

    struct Case {
        const char* text;
        bool front;
        uint32_t n;
        const char* expect;
    };
    // A count above the length empties the text. Without that limit, 3 - 99 would wrap around in
    // the unsigned length.
    const Case cases[] = {
        {"abcdef", true, 2, "cdef"}, {"abcdef", false, 2, "abcd"}, {"abc", true, 3, ""},
        {"abc", true, 99, ""},       {"abc", false, 99, ""},       {"abc", true, 0, "abc"},
    };
    for (const Case& c : cases) {
        Str t(4, c.text);
        if (c.front) wString_TrimStart(t.get(), c.n);
        else wString_TrimEnd(t.get(), c.n);
        EXPECT_EQ(c.expect, Text(t.s)) << c.text << (c.front ? " start " : " end ") << c.n;
        ExpectConsistent(t.s, false);
    }
}

TEST(wString, SprintfAppendsAndGrows) {
    Str s(4, "n=");
    ASSERT_EQ(0, wString_sprintf(s.get(), "%d", 7));
    EXPECT_EQ("n=7", Text(s.s));
    // The output is far longer than the free room, and the number after the long argument shows
    // that the later arguments are still read correctly when the text has to grow.
    ASSERT_EQ(0, wString_sprintf(s.get(), ", %s and %05.1f", "a long argument that does not fit", 3.14159));
    EXPECT_EQ("n=7, a long argument that does not fit and 003.1", Text(s.s));
    ExpectConsistent(s.s);

    // A conversion the C library refuses (a wide character outside the C locale).
    const std::string before = Text(s.s);
    // -2 separates a formatting error from the -1 of a failed allocation. The text stays, but
    // bytes behind the terminator may have been written.
    EXPECT_EQ(-2, wString_sprintf(s.get(), "%lc", static_cast<wint_t>(0x20AC)));
    EXPECT_EQ(before, Text(s.s));
    ExpectConsistent(s.s, false);
}

TEST(wString, SplitCountsAndCutsAsSpecified) {
    struct Case {
        const char* text;
        const char* separator;
        int count;
        std::vector<std::string> parts;
    };
    // The count is the number of matches plus one, overlaps included: "aa" matches "aaa" at 0 and
    // 1, which gives 3. Split may return fewer parts, down to 0 for an empty text.
    const Case cases[] = {
        {"a,b,c", ",", 3, {"a", "b", "c"}},
        {"a,b,", ",", 3, {"a", "b,"}},  // a separator at the very end stays in the last part
        {",a", ",", 2, {"", "a"}},
        {"a::", "::", 2, {"a"}},
        {"aaa", "aa", 3, {"", "a"}},  // overlapping matches counted, cuts do not overlap
        {"abc", "x", 1, {"abc"}},
        {"x", "x", 2, {"x"}},
        {"abc", "", 1, {"abc"}},  // an empty separator never matches
        {"", ",", 1, {}},
    };
    for (const Case& c : cases) {
        Str s(4, c.text);
        EXPECT_EQ(c.count, wString_SplitCount(s.get(), c.separator)) << c.text;
        wString* parts = nullptr;
        int n = wString_Split(s.get(), c.separator, &parts);
        // Loop over the parts by this result and not by SplitCount, which would run past the end
        // for "a,b,".
        ASSERT_EQ(static_cast<int>(c.parts.size()), n) << c.text;
        std::vector<std::string> got;
        for (int i = 0; i < n; i++) {
            got.push_back(Text(parts[i]));
            // Parts grow in steps of 64, whatever step the source text has (4 here).
            EXPECT_EQ(64u, parts[i].step);
            // The caller owns the result: each part is disposed first, then the array that holds
            // the records is freed.
            wString_Dispose(&parts[i]);
        }
        WAllocator_Free(parts);
        EXPECT_EQ(c.parts, got) << c.text;
    }
}

TEST(wString, SplitFailuresLeaveNothingAllocated) {
    Str s(4, "one,two,three");
    // Three parts and their array take four allocations. Failing the first gives -1, failing one
    // of the next three gives -2, and what was already allocated has to be released.
    for (uint64_t failAt : {1u, 2u, 3u, 4u}) {
        int64_t live = WAllocator_GetStats().live;
        // A non-null start value proves that a failing Split sets the pointer to null itself.
        wString* parts = reinterpret_cast<wString*>(1);
        WAllocator_FailAfter(failAt);
        int n = wString_Split(s.get(), ",", &parts);
        WAllocator_FailAfter(0);
        EXPECT_EQ(failAt == 1 ? -1 : -2, n) << failAt;
        EXPECT_EQ(nullptr, parts);
        EXPECT_EQ(live, WAllocator_GetStats().live) << failAt;
    }
}

TEST(wString, ReplaceAndFind) {
    struct CharCase {
        const char* text;
        int n;
        int result;
        const char* expect;
    };
    // The result's meaning depends on n. With 0 all matches are replaced and counted; with 2 or -1
    // the second or last one is replaced and its index returned. The dots of "a.b.c.d" are at 1, 3
    // and 5, so the 3 in the first two rows means a count, then an index.
    const CharCase chars[] = {
        {"a.b.c.d", 0, 3, "a-b-c-d"}, {"a.b.c.d", 2, 3, "a.b-c.d"}, {"a.b.c.d", -1, 5, "a.b.c-d"},
        {"a.b.c.d", 4, -1, "a.b.c.d"}, {"abc", 0, 0, "abc"},        {"abc", -1, -1, "abc"},
    };
    for (const CharCase& c : chars) {
        Str s(4, c.text);
        EXPECT_EQ(c.result, wString_ReplaceChar(s.get(), '.', '-', c.n)) << c.text << " " << c.n;
        EXPECT_EQ(c.expect, Text(s.s));
    }

    struct AllCase {
        const char* text;
        const char* find;
        const char* replacement;
        int count;
        const char* expect;
    };
    // Matches are taken from the left without overlap, so "aaa" gives "ba". The search text is
    // plain: "%s" is not treated as a conversion.
    const AllCase all[] = {
        {"aaaa", "aa", "b", 2, "bb"},
        {"aaa", "aa", "b", 1, "ba"},
        {"a-b-c", "-", "", 2, "abc"},
        {"x", "x", "", 1, ""},
        {"path/%s/%s", "%s", "longer", 2, "path/longer/longer"},
        {"abc", "z", "y", 0, "abc"},
        {"abc", "", "y", 0, "abc"},
    };
    for (const AllCase& c : all) {
        Str s(4, c.text);
        EXPECT_EQ(c.count, wString_ReplaceAll(s.get(), c.find, c.replacement)) << c.text;
        EXPECT_EQ(c.expect, Text(s.s));
        ExpectConsistent(s.s, false);
    }

    Str s(4, "hello");
    EXPECT_EQ(2, wString_FindChar(s.get(), 'l'));
    EXPECT_EQ(-1, wString_FindChar(s.get(), 'z'));
}

TEST(wString, Comparisons) {
    Str s(4, "abc");
    EXPECT_EQ(0, wString_Compare(s.get(), "abc"));
    EXPECT_LT(wString_Compare(s.get(), "abd"), 0);
    EXPECT_GT(wString_Compare(s.get(), "ab"), 0);
    // Zero does not prove equality here, since a prefix also gives 0. Otherwise the result is the
    // position of the first difference counted from 1: 3 for the X in "abX", 4 where "abcd"
    // outruns the text.
    EXPECT_EQ(0, wString_CaseCompare(s.get(), "ABC"));
    EXPECT_EQ(0, wString_CaseCompare(s.get(), "aB"));  // only strlen(text) characters
    EXPECT_EQ(3, wString_CaseCompare(s.get(), "abX"));
    EXPECT_EQ(4, wString_CaseCompare(s.get(), "abcd"));

    struct Case {
        const char* text;
        const char* what;
        int contains, starts, ends;
    };
    // In "abcbc" the first "bc" is not the last one, so EndsWith must look at the end and not at
    // the first match. An empty text to look for always matches here.
    const Case cases[] = {
        {"abc", "bc", 1, 0, 1}, {"abc", "abcd", 0, 0, 0}, {"abc", "ab", 1, 1, 0},
        {"abc", "abc", 1, 1, 1}, {"abc", "", 1, 1, 1},    {"", "a", 0, 0, 0},
        {"abcbc", "bc", 1, 0, 1},
    };
    for (const Case& c : cases) {
        Str t(4, c.text);
        EXPECT_EQ(c.contains, wString_Contains(t.get(), c.what)) << c.text << " / " << c.what;
        EXPECT_EQ(c.starts, wString_StartsWith(t.get(), c.what)) << c.text << " / " << c.what;
        EXPECT_EQ(c.ends, wString_EndsWith(t.get(), c.what)) << c.text << " / " << c.what;
    }
}

TEST(wString, ReadsDeclarationsFromScriptText) {
    Str page(16,
             "<script>\n"
             "var other = \"x\";\n"
             "var token = \"a;b\\\"c\";\n"
             "\tvar empty = \"\";"
             " var count = -42;"
             " var bad = 12x;"
             " var last = \"end\";");
    Str out(4, "old");
    // The value replaces "old"; unlike most calls that write text, this one does not append.
    EXPECT_EQ(0, wString_GetJSStringValue(page.get(), "token", out.get()));
    // The semicolon after a does not end the value, and neither does the quote before c. Escapes
    // are copied as written, so the backslash stays.
    EXPECT_EQ("a;b\\\"c", Text(out.s));  // up to the first quote followed by a semicolon
    EXPECT_EQ(0, wString_GetJSStringValue(page.get(), "empty", out.get()));
    EXPECT_EQ("", Text(out.s));
    // The closing quote and semicolon are the last two characters of the page, so the search must
    // find them without reading beyond the text.
    EXPECT_EQ(0, wString_GetJSStringValue(page.get(), "last", out.get()));  // ends the text
    EXPECT_EQ("end", Text(out.s));
    // The declaration exists but its value has no quotes. The result is 1, as for a missing name,
    // and the output keeps "end".
    EXPECT_EQ(1, wString_GetJSStringValue(page.get(), "count", out.get()));  // not a text
    EXPECT_EQ(1, wString_GetJSStringValue(page.get(), "missing", out.get()));
    EXPECT_EQ("end", Text(out.s));

    int v = 7;
    EXPECT_EQ(0, wString_GetJSIntValue(page.get(), "count", &v));
    EXPECT_EQ(-42, v);
    // Digits followed by another character are refused as a whole; v keeps -42 and does not become
    // 12.
    EXPECT_EQ(1, wString_GetJSIntValue(page.get(), "bad", &v));
    EXPECT_EQ(1, wString_GetJSIntValue(page.get(), "token", &v));
    EXPECT_EQ(-42, v);
    EXPECT_NE(nullptr, std::strstr(page->text, "var count = -42;"));  // the text is left as it was
}

TEST(wString, HexAndBase64Appends) {
    const unsigned char bytes[] = {0x00, 0x01, 0xab, 0xff, 'M', 'a', 'n'};
    Str s(2, "x=");
    // Each byte becomes two lower-case digits, leading zeros included, so 7 bytes add 14
    // characters.
    ASSERT_EQ(0, wString_AppendAsHex(s.get(), bytes, sizeof(bytes)));
    EXPECT_EQ("x=0001abff4d616e", Text(s.s));
    ExpectConsistent(s.s);

    struct Case {
        std::string bytes;
        const char* base64;
    };
    const Case cases[] = {
        {"", ""}, {"A", "QQ=="}, {"Ma", "TWE="}, {"Man", "TWFu"},
        {std::string("\0\xff\x10 binary", 10), "AP8QIGJpbmFyeQ=="},
    };
    for (const Case& c : cases) {
        Str enc(2, "<");
        // The length comes from the string object, because the last case starts with a NUL and
        // strlen would give 0.
        ASSERT_EQ(0, wString_AppendAsBase64(enc.get(), c.bytes.data(), static_cast<uint32_t>(c.bytes.size())));
        EXPECT_EQ(std::string("<") + c.base64, Text(enc.s));
        ExpectConsistent(enc.s);
        Str dec(2, ">");
        ASSERT_EQ(0, wString_AppendBase64(dec.get(), c.base64, static_cast<uint32_t>(std::strlen(c.base64))));
        EXPECT_EQ(">" + c.bytes, Text(dec.s));
        ExpectConsistent(dec.s, false);
    }
    // Only the n characters given are decoded: "TWFu" cut to 2 gives "M".
    Str part(2);
    // "TW" carries 12 bits: the first 8 make "M", the other 4 are dropped. Missing padding is
    // accepted.
    ASSERT_EQ(0, wString_AppendBase64(part.get(), "TWFuTWFu", 2));
    EXPECT_EQ("M", Text(part.s));
}

TEST(wString, ToJSONSafeOutputParsesBackToTheSameText) {
    std::string original;
    // Starts at 1 because jansson refuses an escaped NUL unless a flag allows it.
    for (int c = 1; c < 0x80; c++) original += static_cast<char>(c);
    original += "\xC3\xA5\xC3\xA4\xC3\xB6 \xE2\x82\xAC";  // åäö €
    Str s(8);
    ASSERT_EQ(0, wString_Append(s.get(), original.data(), static_cast<uint32_t>(original.size())));
    ASSERT_EQ(0, wString_ToJSONSafe(s.get()));
    ExpectConsistent(s.s, false);
    const std::string escaped = Text(s.s);
    for (char c : escaped) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << "raw control byte left";

    // The escaped text stands between bare quotes, so one quote or backslash left unescaped would
    // break the parse or change the value.
    std::string document = "[\"" + escaped + "\"]";
    json_error_t error;
    json_t* root = json_loads(document.c_str(), 0, &error);
    ASSERT_NE(nullptr, root) << error.text << " at " << error.position;
    ASSERT_TRUE(json_is_array(root));
    // The reference is borrowed from the array, so releasing root is enough, and value must not be
    // used after that.
    json_t* value = json_array_get(root, 0);
    ASSERT_TRUE(json_is_string(value));
    EXPECT_EQ(original, std::string(json_string_value(value), json_string_length(value)));
    json_decref(root);

    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"say \"hi\"\tnow", "say \\\"hi\\\"\\tnow"},
        {"a/b\\c", "a\\/b\\\\c"},
        {"\b\f\n\r", "\\b\\f\\n\\r"},
        {"\x01\x1f", "\\u0001\\u001f"},
        {"plain", "plain"},
    };
    for (const Case& c : cases) {
        Str t(2, c.in);
        ASSERT_EQ(0, wString_ToJSONSafe(t.get()));
        EXPECT_EQ(c.out, Text(t.s));
    }
}

TEST(wString, RemoveJSONUnsafeKeepsOnlyTheSafeSet) {
    Str s(4, "a\"b\\c^`\x01\n\xC2\xB0\xC3\x85\xE2\x82\xAC{ok}");
    // The result is the length that remains, not the number removed: 20 bytes go in, 9 are dropped
    // and 11 stay.
    EXPECT_EQ(11, wString_RemoveJSONUnsafe(s.get()));
    // ° and Å pass byte by byte; the euro sign's bytes are not in the set.
    EXPECT_EQ("abc\xC2\xB0\xC3\x85{ok}", Text(s.s));
    ExpectConsistent(s.s, false);
}

TEST(wString, CaseMapsLeaveOtherUtf8Intact) {
    struct Case {
        const char* in;
        bool lower;
        const char* out;
        int changed;
    };
    const Case cases[] = {
        {"\xC3\x85\xC3\x84\xC3\x96 ABC", true, "\xC3\xA5\xC3\xA4\xC3\xB6 abc", 6},
        {"\xC3\xA5\xC3\xA4\xC3\xB6 abc", false, "\xC3\x85\xC3\x84\xC3\x96 ABC", 6},
        // Ŗ (C5 96) and Ŷ (C5 B6) share trail bytes with Ö and ö; É is not mapped; € has 0x82 0xAC.
        {"\xC5\x96\xC5\xB6 \xC3\x89 \xE2\x82\xAC", true, "\xC5\x96\xC5\xB6 \xC3\x89 \xE2\x82\xAC", 0},
        {"\xC5\x96\xC5\xB6 \xC3\x89 \xE2\x82\xAC", false, "\xC5\x96\xC5\xB6 \xC3\x89 \xE2\x82\xAC", 0},
        {"\x96\xB6\xC3", false, "\x96\xB6\xC3", 0},  // stray bytes stay
    };
    // The result counts letters, not bytes: three two-byte letters and three ASCII ones make 6. A
    // lead byte C3 at the very end has no partner and must not cause a read past the text.
    for (const Case& c : cases) {
        Str s(4, c.in);
        EXPECT_EQ(c.changed, c.lower ? wString_toLower(s.get()) : wString_toUpper(s.get())) << c.in;
        EXPECT_EQ(c.out, Text(s.s));
    }
}

TEST(wString, ConvertEncodingFromLatin1) {
    Str s(4);
    ASSERT_EQ(0, wString_Put(s.get(), "\xE5\xE4\xF6 abc \xC9"));
    // 1 means that nothing was converted.
    EXPECT_EQ(1, wString_ConvertEncoding(s.get(), 0));  // mark 0: nothing to do
    s->encoding = 1;
    // Mark and target are both 1, so there is again nothing to do; the next call has a different
    // target and converts.
    EXPECT_EQ(1, wString_ConvertEncoding(s.get(), 1));
    EXPECT_EQ(0, wString_ConvertEncoding(s.get(), 0));
    EXPECT_EQ("\xC3\xA5\xC3\xA4\xC3\xB6 abc \xC3\x89", Text(s.s));
    ExpectConsistent(s.s, false);
    EXPECT_EQ(0u, s->encoding);
    EXPECT_EQ(1, wString_ConvertEncoding(s.get(), 0));  // converted once, never twice

    // Four letters become 8 bytes, and the terminator makes 9, one more than the array. The needed
    // size is returned and the buffer stays as it was.
    char small[8] = "\xE5\xE5\xE5\xE5";
    EXPECT_EQ(9u, Internal_wString_iso8859_1_to_utf8(small, sizeof(small)));
    EXPECT_STREQ("\xE5\xE5\xE5\xE5", small);
    // This needs 3 * 2 + 1 + 1 = 8 of the 9 bytes, so it is converted in place. The literal is
    // split because "a" would otherwise be read as part of the hex escape.
    char room[9] = "\xE5\xE5\xE5" "a";
    EXPECT_EQ(0u, Internal_wString_iso8859_1_to_utf8(room, sizeof(room)));
    EXPECT_STREQ("\xC3\xA5\xC3\xA5\xC3\xA5" "a", room);
}

TEST(wString, SavesAndReadsWholeFiles) {
    vz::test::TempWorkDir dir;
    // The 19 bytes include the literal's own terminator, so the content has a NUL in the middle
    // and one at the end.
    const std::string content("line one\r\n\0binary\xff", 19);
    Str s(4);
    ASSERT_EQ(0, wString_Append(s.get(), content.data(), static_cast<uint32_t>(content.size())));

    ASSERT_EQ(0, wString_SaveToFile(s.get(), "state.txt", 0));
    EXPECT_EQ(content, vz::test::ReadFile("state.txt"));
    // Replaced whole, through a temporary file that does not stay behind; permissions are kept.
    ASSERT_EQ(0, chmod("state.txt", 0600));
    Str shorter(4, "new");
    ASSERT_EQ(0, wString_SaveToFile(shorter.get(), "state.txt", 0));
    EXPECT_EQ("new", vz::test::ReadFile("state.txt"));
    EXPECT_EQ((std::vector<std::string>{"state.txt"}), vz::test::FolderEntries("."));
    struct stat st {};
    ASSERT_EQ(0, stat("state.txt", &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    ASSERT_EQ(0, wString_AppendToFile(shorter.get(), "state.txt", 0));
    ASSERT_EQ(0, wString_AppendToFile(s.get(), "state.txt", 0));
    EXPECT_EQ("newnew" + content, vz::test::ReadFile("state.txt"));

    ASSERT_EQ(0, mkdir("sub", 0777));
    ASSERT_EQ(0, wString_SaveToFilename(s.get(), "sub", "named.bin", 0));
    EXPECT_EQ(content, vz::test::ReadFile("sub/named.bin"));

    // Reading appends the whole file; binary bytes come back as they were.
    Str back(4, ">");
    ASSERT_EQ(0, wString_ReadFromFilename(back.get(), "sub", "named.bin", 0));
    EXPECT_EQ(">" + content, Text(back.s));
    ExpectConsistent(back.s, false);
    Str big(4);
    // Far larger than the initial capacity of 4, so reading has to extend the text.
    const std::string large(100000, 'z');
    ASSERT_TRUE(vz::test::WriteFile("large.txt", large));
    ASSERT_EQ(0, wString_ReadFromFile(big.get(), "large.txt", 0));
    EXPECT_EQ(large, Text(big.s));
}

TEST(wString, FileFailuresAreReportedAndChangeNothing) {
    vz::test::TempWorkDir dir;
    ASSERT_TRUE(vz::test::WriteFile("empty.txt", ""));
    ASSERT_TRUE(vz::test::WriteFile("keep.txt", "old content"));
    ASSERT_EQ(0, mkdir("folder", 0777));
    const std::string longPath(1024, 'p');
    Str s(4, "text");

    struct ReadCase {
        const char* what;
        std::string path;
        int result;
    };
    // The codes tell the stages apart. On Linux a folder can be opened for reading and fails when
    // it is read, which fits -3 and not the -1 of a missing file.
    const ReadCase reads[] = {
        {"missing", "missing.txt", -1}, {"path too long", longPath, -1}, {"empty", "empty.txt", -2},
        {"a folder", "folder", -3},
    };
    for (const ReadCase& c : reads) {
        EXPECT_EQ(c.result, wString_ReadFromFile(s.get(), c.path.c_str(), 0)) << c.what;
        EXPECT_EQ("text", Text(s.s)) << c.what;
        ExpectConsistent(s.s, false);
    }
    EXPECT_EQ(-1, wString_ReadFromFilename(s.get(), "folder", longPath.c_str(), 0));

    struct SaveCase {
        const char* what;
        std::string path;
        bool append;
        int result;
    };
    // Writing to /dev/full fails with "no space left". It is tested by appending, because a save
    // would write a temporary file and rename it over the device.
    const SaveCase saves[] = {
        {"no such folder", "nowhere/file.txt", false, -2},
        {"path too long", longPath, false, -2},
        {"a folder", "folder", false, -3},  // the rename over a folder fails
        {"device full", "/dev/full", true, -3},
    };
    for (const SaveCase& c : saves) {
        int rc = c.append ? wString_AppendToFile(s.get(), c.path.c_str(), 0) : wString_SaveToFile(s.get(), c.path.c_str(), 0);
        EXPECT_EQ(c.result, rc) << c.what;
    }
    EXPECT_EQ(-2, wString_SaveToFilename(s.get(), "folder", longPath.c_str(), 0));

    // The time limit: a clock that jumps 10 s at every reading.
    struct Jumping {
        uint64_t ms = 1000000;
    } jumping;
    // The hook adds before it returns, so two readings are always 10000 ms apart and a limit of 1
    // is exceeded by the second.
    SystemClockSeam seam{&jumping, [](void* u) { return static_cast<Jumping*>(u)->ms += 10000; }, nullptr, nullptr,
                         nullptr};
    SystemClock_SetSeam(&seam);
    EXPECT_EQ(-4, wString_SaveToFile(s.get(), "keep.txt", 1));
    EXPECT_EQ(-4, wString_ReadFromFile(s.get(), "keep.txt", 1));
    // The seam points to locals of this test and must be removed before they go. The checks in
    // between are EXPECT, since an ASSERT could return with the seam still set.
    SystemClock_SetSeam(nullptr);
    EXPECT_EQ("old content", vz::test::ReadFile("keep.txt"));  // the old file stays
    EXPECT_EQ("text", Text(s.s));
    EXPECT_EQ((std::vector<std::string>{"empty.txt", "folder", "keep.txt"}), vz::test::FolderEntries("."));  // no temporary left
}

TEST(wString, ReadsAFileLineByLine) {
    vz::test::TempWorkDir dir;
    ASSERT_TRUE(vz::test::WriteFile("lines.txt", std::string("first\r\nsecond\n\rthird\nfourth\r\n\nsixth")));
    ASSERT_TRUE(vz::test::WriteFile("crlf.txt", "a\r\nb"));
    ASSERT_TRUE(vz::test::WriteFile("empty.txt", ""));

    struct Step {
        int result;
        const char* text;  // the whole text after the call (lines are appended, not replaced)
    };
    struct Case {
        const char* file;
        std::vector<Step> steps;
    };
    // The result is the line's length, and 0 is an empty line, not the end. "\n\r" counts as one
    // line end like "\r\n". The last line has no line end: it is appended, yet the result is -1,
    // so callers must look at the text after -1 too.
    const Case cases[] = {
        {"crlf.txt", {{1, "a"}, {-1, "ab"}}},
        {"lines.txt",
         {{5, "first"}, {6, "firstsecond"}, {5, "firstsecondthird"}, {6, "firstsecondthirdfourth"},
          {0, "firstsecondthirdfourth"}, {-1, "firstsecondthirdfourthsixth"}}},
        {"empty.txt", {{-1, ""}}},
    };
    for (const Case& c : cases) {
        Str s(8);
        ASSERT_EQ(0, wString_OpenFile(s.get(), c.file));
        EXPECT_EQ(1, wString_OpenFile(s.get(), c.file));  // one file at a time
        vz::test::CaptureStdout out;
        for (const Step& step : c.steps) {
            EXPECT_EQ(step.result, wString_ReadLine(s.get())) << c.file << " -> " << step.text;
            EXPECT_EQ(step.text, Text(s.s));
        }
        // Each file reaches its end once in these steps, so the message appears once.
        EXPECT_EQ("FOUND EOF!\r\n", out.Stop());
        EXPECT_EQ(0, wString_CloseFile(s.get()));
        EXPECT_EQ(1, wString_CloseFile(s.get()));
        // -2 means that no file is open, as opposed to -1 for the end of the file.
        EXPECT_EQ(-2, wString_ReadLine(s.get()));
    }

    wString s;
    ASSERT_EQ(0, wString_Initialize(&s, 8));
    EXPECT_EQ(-1, wString_OpenFile(&s, "missing.txt"));
    EXPECT_EQ(-1, wString_OpenFile(&s, std::string(1024, 'p').c_str()));  // refused, not cut
    // Taken after the two refused opens, so the checks below measure just the open that succeeds
    // and its closing.
    const size_t fds = OpenDescriptors();
    ASSERT_EQ(0, wString_OpenFile(&s, "lines.txt"));
    EXPECT_EQ(fds + 1, OpenDescriptors());
    wString_Dispose(&s);  // a file left open is closed with the text
    EXPECT_EQ(fds, OpenDescriptors());
    EXPECT_EQ(nullptr, s.file);
}

TEST(wString, PrintShowsTextAndDump) {
    Str s(4, "Hi");
    vz::test::CaptureStdout out;
    wString_Print(s.get(), "title", 0);
    wString_Print(s.get(), nullptr, 1);
    // With a title the text is quoted; without one it stands alone. The last argument 1 adds the
    // dump, whose heading shows length/capacity.
    EXPECT_EQ(
        "title = \"Hi\"\r\n"
        "Hi\r\n"
        "---------------wString data(2/4)---------------\r\n"
        "48:69:"
        "\r\n------------------------------------------\r\n\r\n",
        out.Stop());
}
