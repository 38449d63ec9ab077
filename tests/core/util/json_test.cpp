/*
 * Checks the JSON reader by exact results: the tree as a text dump, the full error message with
 * its place, and the memory it asks for and gives back. Parse turns a text into a dump or an error
 * line, and Dbl and Str build the matching pieces of expected dumps. The memory tests either
 * compare the live count of WAllocator before and after a parse or pass a CountingAllocator in
 * through the settings. The fail-after setting and the shared error buffer outlast a call, so the
 * tests reset the first and read the second before the next parse.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/WAllocator.h"
#include "core/util/json.h"
#include "tests/support/JsonTreeDump.h"

using vz::test::DumpJsonTree;

namespace {

std::string Hex(const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    // Reading the bytes as unsigned keeps the table index between 0 and 15 for bytes above 0x7f
    // too. 0xC3 gives c and then 3.
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// Parses with default settings (comments as asked) and answers the dump or "ERR <message>".
std::string Parse(const std::string& text, bool comments = false) {
    json_settings settings{};
    if (comments) settings.settings = json_enable_comments;
    char error[json_error_max];
    // Filled with a letter so that a failure which wrote no message cannot look like one with an
    // empty or correct text.
    std::memset(error, 'x', sizeof(error));
    json_value* root = json_parse_ex(&settings, text.data(), text.size(), error);
    if (!root) return std::string("ERR ") + error;
    bool linksOk = false;
    std::string dump = DumpJsonTree(root, &linksOk);
    // Wrong links are reported here for all callers, since the dump alone would not show them.
    EXPECT_TRUE(linksOk) << text;
    json_value_free(root);
    return dump;
}

// Spells a double as its 64 bits, as the dump does, so that equality is exact and -0.0 differs
// from 0.0 by its top bit. 1.5 becomes d3ff8000000000000.
std::string Dbl(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof(bits));
    char b[24];
    std::snprintf(b, sizeof(b), "d%016llx", static_cast<unsigned long long>(bits));
    return b;
}

// The length comes first and the bytes are in hex, so a string holding a NUL or invalid UTF-8
// compares without loss. The two bytes of an e with acute give s2:c3a9.
std::string Str(const std::string& bytes) { return "s" + std::to_string(bytes.size()) + ":" + Hex(bytes); }

// Counts what one parse asks of its allocator.
struct CountingAllocator {
    // Adds up what was requested and is not reduced by Free, so after a parse it is the total
    // asked for and not the peak.
    size_t bytes = 0;
    int allocs = 0;
    int frees = 0;
    std::vector<size_t> sizes;
    // A static function with the shape of the settings' callback; the object arrives through
    // user_data. The zero flag has to be honoured, because a caller that sets it relies on cleared
    // memory.
    static void* Alloc(size_t size, int zero, void* user) {
        auto* self = static_cast<CountingAllocator*>(user);
        self->bytes += size;
        self->allocs++;
        self->sizes.push_back(size);
        return zero ? WAllocator_Calloc(1, size) : WAllocator_Alloc(size);
    }
    static void Free(void* block, void* user) {
        static_cast<CountingAllocator*>(user)->frees++;
        // Blocks come from WAllocator above, so they must go back to it.
        WAllocator_Free(block);
    }
};

// Contains the value types the reader knows, an empty array and object, an escape and a surrogate
// pair. In total it makes 15 nodes, which the allocation tests below rely on.
const char kDocument[] =
    "{\"version\": 1, \"name\": \"Office \\u00e9\", \"items\": [1, -2.5, true, false, null, "
    "{\"a\": [[], {}], \"b\": \"\\ud83d\\ude00\"}], \"a\": \"dup\"}";

}  // namespace

TEST(json_parse_ex, ValuesAndTrees) {
    struct Case {
        const char* text;
        std::string expect;
    };
    // The whole number -0 is the integer 0, while -0.0 stays a double with its sign. For a pair
    // the low ten bits of both halves are joined and 0x10000 is added: d800 and 0041 give 0x10041,
    // in UTF-8 f0 90 81 81. Duplicate names are both kept, in source order.
    const Case cases[] = {
        {"null", "n"},
        {"[true,false,null]", "a3[b1,b0,n]"},
        {"0", "i0"},
        {"-0", "i0"},
        {"-17", "i-17"},
        {"9223372036854775807", "i9223372036854775807"},
        {"-9223372036854775807", "i-9223372036854775807"},
        {"-0.5", Dbl(-0.5)},
        {"-0.0", Dbl(-0.0)},
        {"1e2", Dbl(100.0)},
        {"1E+2", Dbl(100.0)},
        {"0e400", Dbl(0.0)},  // zero, not 0 * infinity
        {"1e400", Dbl(HUGE_VAL)},
        {"\"\\ud83d\\ude00\"", Str("\xF0\x9F\x98\x80")},
        {"\"\\ud840\\udc00\"", Str("\xF0\xA0\x80\x80")},
        {"\"\\u00e9\\u00E9\"", Str("\xC3\xA9\xC3\xA9")},
        {"\"\\u0041\\u07ff\\uffff\"", Str("A\xDF\xBF\xEF\xBF\xBF")},
        // The second escape of a pair contributes its low 10 bits whatever its range.
        {"\"\\ud800\\u0041\"", Str("\xF0\x90\x81\x81")},
        // A low surrogate first is combined the same way: never an unpaired 3-byte surrogate.
        {"\"\\udc00\\ud800\"", Str("\xF0\x90\x80\x80")},
        {"\"\\b\\f\\n\\r\\t\\\"\\\\\\/\\q\"", Str("\b\f\n\r\t\"\\/q")},
        {"\"\\u0000\"", Str(std::string(1, '\0'))},
        {"\"raw \x01\x1f\xff\"", Str("raw \x01\x1f\xff")},
        {"{\"a\":1,\"a\":2}", "o2{1:61=i1,1:61=i2}"},
        {"\xEF\xBB\xBF{}", "o0{}"},
        {" \t\r\n[ ]\n", "a0[]"},
        {"{\"\":{},\"\\u0062\":[[]]}", "o2{0:=o0{},1:62=a1[a0[]]}"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expect, Parse(c.text)) << c.text;

    // Integers too long for 64 bits become doubles rather than wrapping.
    json_value* big = json_parse("12345678901234567890", 20);
    ASSERT_NE(nullptr, big);
    EXPECT_EQ(json_type_double, big->type);
    EXPECT_DOUBLE_EQ(12345678901234567890.0, big->u.dbl);
    json_value_free(big);
    // The lowest 64-bit integer also becomes a double, although it would fit. One above it,
    // -9223372036854775807, is still read as an integer in the table.
    json_value* minimum = json_parse("-9223372036854775808", 20);
    ASSERT_NE(nullptr, minimum);
    EXPECT_EQ(json_type_double, minimum->type);
    EXPECT_DOUBLE_EQ(-9223372036854775808.0, minimum->u.dbl);
    json_value_free(minimum);
    // A long integer part followed by a fraction still reads.
    json_value* mixed = json_parse("123456789012345678901234.5", 26);
    ASSERT_NE(nullptr, mixed);
    EXPECT_DOUBLE_EQ(123456789012345678901234.5, mixed->u.dbl);
    json_value_free(mixed);

    // These are compared with strtod under EXPECT_DOUBLE_EQ, which allows a few units in the last
    // place, so they are kept out of the table of exact bits.
    for (const char* text : {"1.5E-1", "2.5e-3", "0.12345678901234567890123", "3.14159265358979323846"}) {
        json_value* v = json_parse(text, std::strlen(text));
        ASSERT_NE(nullptr, v) << text;
        EXPECT_EQ(json_type_double, v->type);
        EXPECT_DOUBLE_EQ(std::strtod(text, nullptr), v->u.dbl) << text;
        json_value_free(v);
    }
}

TEST(json_parse_ex, ErrorsNameTheFaultAndPlace) {
    struct Case {
        std::string text;
        bool comments;
        const char* error;
    };
    // Places are line and column, with lines counted from 1 and columns from 0. In "[1,\n  2 x]"
    // the x follows two spaces, a digit and a space, hence 2:4. A text that ends too soon is
    // reported as asc(0), and inside a string a NUL byte counts as the end. An unknown word is
    // placed at its first letter, as in 1:0 for tru.
    const Case cases[] = {
        {"\"abc", false, "Unexpected0 EOF in string (at 1:4)"},
        {std::string("[\"a\0b\"]", 7), false, "Unexpected0 EOF in string (at 1:3)"},
        {std::string("{\"a\0\":1}", 8), false, "Unexpected0 EOF in string (at 1:3)"},
        {"\"\\", false, "Unexpected0 EOF in string (at 1:2)"},
        {"\"\\u12\"", false, "Invalid character value u (at 1:2)"},
        {"\"\\uzzzz\"", false, "Invalid character value u (at 1:2)"},
        {"\"\\ud800\"", false, "Invalid character value u (at 1:2)"},
        {"\"\\ud800\\n\"", false, "Invalid character value u (at 1:2)"},
        {"\"\\udc00\"", false, "Invalid character value u (at 1:2)"},
        {"[1] /* open", true, "1:11: Unexpected1 EOF in block comment"},
        {"[1/**/]", true, "1:2: Comment not allowed here"},
        {"[1] /", true, "1:5: EOF unexpected2"},
        {"[1] /x", true, "1:5: Unexpected3 x in comment opening sequence"},
        {"[1] // x", false, "1:4: Trailing garbage: /"},
        {"{} x", false, "1:3: Trailing garbage: x"},
        {"[]]", false, "1:2: Trailing garbage: ]"},
        {"]", false, "1:0: Unexpected4 ]"},
        {"{\"a\":]", false, "1:5: Unexpected4 ]"},
        {"[1 2]", false, "1:3: Expected , before 2"},
        {"[1,\n  2 x]", false, "2:4: Expected , before x"},
        {"{\"a\" 1}", false, "1:5: Expected : before 1"},
        {"[?]", false, "1:1: Unexpected5 asc(63) when seeking value"},
        {"[1,]", false, "1:3: Unexpected5 asc(93) when seeking value"},
        {"-", false, "1:1: Unexpected5 asc(0) when seeking value"},
        {"", false, "1:0: Unexpected5 asc(0) when seeking value"},
        {"{\"a\":1 \"b\":2}", false, "1:7: Expected , before \""},
        {"{1:2}", false, "1:1: Unexpected6 1 in object"},
        {"{\"a\":1,}", false, "1:7: Unexpected6 } in object"},
        {"01", false, "1:1: Unexpected7 0 before 1"},
        {"[-01]", false, "1:3: Unexpected7 0 before 1"},
        {".5", false, "1:0: Expected digit before ."},
        {"-.5", false, "1:1: Expected digit before ."},
        {"1.x", false, "1:2: Expected digit after ."},
        {"1e+", false, "1:3: Expected digit after e"},
        {"tru", false, "1:0: Unknown value"},
        {"[nul]", false, "1:1: Unknown value"},
        {"True", false, "1:0: Unexpected5 asc(84) when seeking value"},
    };
    for (const Case& c : cases) EXPECT_EQ(std::string("ERR ") + c.error, Parse(c.text, c.comments)) << c.text;

    // A NUL after the value is not white space.
    EXPECT_EQ(0, Parse(std::string("{}\0", 3)).rfind("ERR 1:2: Trailing garbage: ", 0));
}

TEST(json_parse_ex, CommentsOnlyWhenEnabled) {
    // Puts comments before the value, between a name and its colon, before an item, after a
    // closing bracket and at the very end, where a line comment has no newline to close it.
    const std::string text = "// head\n{\"a\" /* x */ : [1 , /**/ 2] /* y */} // tail";
    EXPECT_EQ("o1{1:61=a2[i1,i2]}", Parse(text, true));
    // With comments off the first slash, code 47, is just a character that cannot start a value.
    EXPECT_EQ("ERR 1:0: Unexpected5 asc(47) when seeking value", Parse(text, false));
}

TEST(json_parse_ex, MembersKeepOrderAndNamesShareOneBlock) {
    json_value* root = json_parse(kDocument, sizeof(kDocument) - 1);
    ASSERT_NE(nullptr, root) << json_error_buffer;
    ASSERT_EQ(json_type_object, root->type);
    ASSERT_EQ(4u, root->u.object.length);
    const char* names[] = {"version", "name", "items", "a"};
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_STREQ(names[i], root->u.object.values[i].name);
        // The stored length is checked apart from the text, since names may contain NULs and then
        // strlen would not be enough.
        EXPECT_EQ(std::strlen(names[i]), root->u.object.values[i].name_length);
        EXPECT_EQ(root, root->u.object.values[i].value->parent);
    }
    // The names follow the member array in the block the object keeps.
    EXPECT_EQ(static_cast<void*>(root->u.object.values[0].name), root->_reserved.object_mem);
    // The names begin right after the fourth member, so the member array and the name bytes must
    // be sized and freed as one block.
    EXPECT_EQ(reinterpret_cast<char*>(root->u.object.values + 4), root->u.object.values[0].name);
    EXPECT_STREQ("Office \xC3\xA9", root->u.object.values[1].value->u.string.ptr);
    const json_value* items = root->u.object.values[2].value;
    // The type is asserted before the array fields are read, because it decides which part of u is
    // valid.
    ASSERT_EQ(json_type_array, items->type);
    ASSERT_EQ(6u, items->u.array.length);
    EXPECT_EQ(items, items->u.array.values[5]->parent);
    bool linksOk = false;
    DumpJsonTree(root, &linksOk);
    EXPECT_TRUE(linksOk);
    json_value_free(root);
}

TEST(json_parse_ex, DeepNestingParsesFailsAndFreesWithoutRecursion) {
    const size_t depth = 100000;
    std::string open(depth, '[');
    std::string closed = open + std::string(depth, ']');
    std::string objects;
    // Each round adds one object whose only member holds the next, down to a single string.
    for (size_t i = 0; i < depth; ++i) objects += "{\"k\":";
    objects += "\"leaf\"";
    objects += std::string(depth, '}');
    char error[json_error_max];
    json_settings settings{};

    // Unclosed: fails at the end and frees every node it made.
    int64_t live = WAllocator_GetStats().live;
    json_value* root = json_parse_ex(&settings, open.data(), open.size(), error);
    // The difference is taken straight after the parse, before the checks run, so nothing they do
    // can disturb the count.
    int64_t leaked = WAllocator_GetStats().live - live;
    EXPECT_EQ(nullptr, root);
    EXPECT_STREQ("1:100000: Unexpected5 asc(0) when seeking value", error);
    EXPECT_EQ(0, leaked);

    // Closed: a chain 100,000 deep, freed bottom-up through the parent links.
    for (const std::string* text : {&closed, &objects}) {
        live = WAllocator_GetStats().live;
        root = json_parse_ex(&settings, text->data(), text->size(), error);
        ASSERT_NE(nullptr, root) << error;
        size_t levels = 0;
        // Walks down the first child and counts the steps. The length is read through u.array for
        // objects as well, which relies on both kinds keeping it in the same place.
        for (const json_value* v = root; v->type != json_type_string && v->u.array.length; ++levels)
            v = v->type == json_type_array ? v->u.array.values[0] : v->u.object.values[0].value;
        json_value_free(root);
        leaked = WAllocator_GetStats().live - live;
        // The innermost array is empty and ends the walk one step early, giving 99999. The
        // innermost object still leads to the leaf, giving 100000.
        EXPECT_EQ(text == &closed ? depth - 1 : depth, levels);
        EXPECT_EQ(0, leaked);
    }
}

TEST(json_parse_ex, EveryFailedAllocationFailsCleanly) {
    json_settings settings{};
    char error[json_error_max];
    json_value* root = nullptr;
    int failures = 0;
    // Fail the first, second, ... allocation of the parse until one needs none of them.
    for (uint64_t n = 1; n < 200 && !root; ++n) {
        int64_t live = WAllocator_GetStats().live;
        WAllocator_FailAfter(n);
        root = json_parse_ex(&settings, kDocument, sizeof(kDocument) - 1, error);
        // Switched off at once, so that a failure still pending does not hit a later allocation
        // outside the parse.
        WAllocator_FailAfter(0);
        int64_t leaked = WAllocator_GetStats().live - live;
        if (!root) {
            ++failures;
            EXPECT_STREQ("Memory allocation failure", error) << n;
            EXPECT_EQ(0, leaked) << "after failing allocation " << n;
        }
    }
    ASSERT_NE(nullptr, root);
    // Nodes (first pass) and strings, arrays and member blocks (second pass) were all hit.
    EXPECT_GT(failures, 20);
    // The tree that finally succeeds must equal one from an undisturbed parse, so the earlier
    // failures left nothing behind.
    EXPECT_EQ(Parse(kDocument), DumpJsonTree(root));
    json_value_free(root);
}

TEST(json_parse_ex, MemoryLimitCountsEveryByte) {
    CountingAllocator count;
    json_settings settings{};
    settings.mem_alloc = &CountingAllocator::Alloc;
    settings.mem_free = &CountingAllocator::Free;
    settings.user_data = &count;
    char error[json_error_max];
    json_value* root = json_parse_ex(&settings, kDocument, sizeof(kDocument) - 1, error);
    ASSERT_NE(nullptr, root) << error;
    // Freed with the same settings, since the blocks must go back through the callback that
    // matches their allocation.
    json_value_free_ex(&settings, root);
    EXPECT_EQ(count.allocs, count.frees);
    // The measured total becomes the limit: exactly this many bytes must be enough, and one byte
    // less must fail below.
    const size_t needed = count.bytes;

    json_settings limited{};
    limited.max_memory = needed;
    root = json_parse_ex(&limited, kDocument, sizeof(kDocument) - 1, error);
    ASSERT_NE(nullptr, root) << error;
    json_value_free(root);

    // The packet cap stops a body that expands far beyond its size.
    std::string wide = "[";
    for (int i = 0; i < 200000; ++i) wide += "0,";
    wide += "0]";
    struct Limit {
        unsigned long max;
        const std::string* text;
    };
    const std::string document(kDocument);
    // One byte short; below the first node (first pass); the packet cap.
    const Limit limits[] = {{needed - 1, &document}, {sizeof(json_value) - 1, &document},
                            {JSON_PACKET_MAX_MEMORY, &wide}};
    // One settings object serves all the limits and just max_memory changes. All three must give
    // the same message and free whatever had been built before the limit was hit.
    for (const Limit& l : limits) {
        limited.max_memory = l.max;
        int64_t live = WAllocator_GetStats().live;
        json_value* none = json_parse_ex(&limited, l.text->data(), l.text->size(), error);
        int64_t leaked = WAllocator_GetStats().live - live;
        EXPECT_EQ(nullptr, none) << l.max;
        EXPECT_STREQ("Memory allocation failure", error);
        EXPECT_EQ(0, leaked);
    }
}

TEST(json_parse_ex, CustomAllocatorAndExtraBytesPerNode) {
    CountingAllocator count;
    json_settings settings{};
    settings.mem_alloc = &CountingAllocator::Alloc;
    settings.mem_free = &CountingAllocator::Free;
    settings.user_data = &count;
    // Asks for 24 bytes behind each node for the caller's own use.
    settings.value_extra = 24;
    const char text[] = "[\"ab\",{\"k\":3}]";
    char error[json_error_max];
    json_value* root = json_parse_ex(&settings, text, sizeof(text) - 1, error);
    ASSERT_NE(nullptr, root) << error;
    // Four nodes with their extra bytes, then the array, the string and the member block.
    ASSERT_EQ(7u, count.sizes.size());
    // The nodes are the first four requests because the first pass creates them all before the
    // second pass asks for their contents.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(sizeof(json_value) + 24, count.sizes[i]) << i;
    // The extra bytes start directly behind the json_value, so root + 1 points at them. They must
    // arrive cleared.
    const auto* extra = reinterpret_cast<const unsigned char*>(root + 1);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(0, extra[i]);
    json_value_free_ex(&settings, root);
    EXPECT_EQ(count.allocs, count.frees);
}

TEST(json_parse, SharedErrorText) {
    // The length 3 ends the text after the comma, where another item is due.
    EXPECT_EQ(nullptr, json_parse("[1,", 3));
    EXPECT_STREQ("1:3: Unexpected5 asc(0) when seeking value", json_error_buffer);
    json_value* v = json_parse("[1]", 3);
    ASSERT_NE(nullptr, v);
    // A successful parse empties the shared buffer, so an old message cannot be taken for a new
    // one.
    EXPECT_STREQ("", json_error_buffer);
    json_value_free(v);
    // Freeing null does nothing, even with null settings, so callers can free the result of a
    // failed parse without a check.
    json_value_free(nullptr);
    json_value_free_ex(nullptr, nullptr);
}

TEST(json_value_free, FreesASubtreeOnly) {
    json_value* root = json_parse(kDocument, sizeof(kDocument) - 1);
    ASSERT_NE(nullptr, root);
    const WAllocator_Stats before = WAllocator_GetStats();
    // Detach "items" and free it alone: the walk must not climb into the root.
    json_value* items = root->u.object.values[2].value;
    // Clearing the slot keeps the later free of the root from releasing items again, and that free
    // has to cope with a null member. The detached node still has its parent link to the root.
    root->u.object.values[2].value = nullptr;
    json_value_free(items);
    EXPECT_LT(WAllocator_GetStats().live, before.live);
    EXPECT_EQ(json_type_object, root->type);
    // Reads the root's own member block after the partial free, to show that it is still intact.
    EXPECT_STREQ("version", root->u.object.values[0].name);
    json_value_free(root);
}
