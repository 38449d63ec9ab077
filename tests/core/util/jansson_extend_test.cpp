/*
 * These tests pin down a set of JSON helpers built on jansson: lookups by slash path, by key and
 * by dotted path, then merging, printing, parsing, allocation, file storage and kept config
 * records. A typical test parses a literal text into a Doc, calls a helper on its root, and
 * compares both the value and the numeric result code. Texts that the dump helper returns belong
 * to the caller and go back through WAllocator_Free, while nodes found inside a document stay
 * owned by that document. Some tests touch process-wide state, namely the shared text buffer,
 * standard output and jansson's allocation functions, so the order of calls inside a test matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "core/WAllocator.h"
#include "core/util/hex.h"
#include "core/util/jansson_extend.h"
#include "tests/support/TestSupport.h"

namespace {

// Owns a parsed document for one test.
struct Doc {
    // The ASSERT macros return from the enclosing function and cannot be used in a constructor. A
    // parse error is therefore recorded with jansson's message, root stays null and the test body
    // goes on.
    explicit Doc(const char* text) {
        json_error_t e;
        root = json_loads(text, 0, &e);
        EXPECT_NE(nullptr, root) << e.text;
    }
    // json_decref ignores null, which covers a failed parse.
    ~Doc() { json_decref(root); }
    // A copy would release the same root a second time.
    Doc(const Doc&) = delete;
    Doc& operator=(const Doc&) = delete;
    json_t* operator->() const { return root; }
    // Nodes looked up through root are borrowed: they live only as long as this Doc holds the
    // tree.
    json_t* root = nullptr;
};

// Turns a value into its one-line text and hands the buffer back at once, so callers can compare
// with a plain literal. A failed dump becomes "(null)", because building a std::string from a null
// pointer is undefined.
std::string Compact(const json_t* v) {
    char* text = jansson_dumps(v, JSON_COMPACT);
    std::string s = text ? text : "(null)";
    WAllocator_Free(text);
    return s;
}

// The numbers sit just past the type limits: 4294967297 is 2^32 + 1, 300 is 256 + 44, and 1e300
// exceeds each integer type. "12x" has leading digits, "abc" has none, and "3.5" is a complete
// number held as text.
const char kValues[] =
    "{\"a\": {\"b\": \"12x\", \"i\": 7, \"r\": 2.9, \"nr\": -2.9, \"t\": true, \"f\": false, \"z\": null,"
    " \"arr\": [1, 2], \"big\": 4294967297, \"neg\": -1, \"u8\": 300, \"s\": \"3.5\", \"w\": \"abc\","
    " \"huge\": 1e300, \"o\": {\"deep\": 1}}}";

}  // namespace

// The path getters return the value itself and report through an optional int: 0 for found, -1
// when the path leads nowhere, -2 when the node has an unsuitable type. With -1 and -2 the
// caller's default comes back.
TEST(JSON_get, PathGettersAnswerValueOrDefaultWithTheirCode) {
    Doc doc(kValues);
    json_t* v = doc.root;
    struct Case {
        // Results of all widths are widened to double so that one table can hold them. 32-bit
        // values survive that exactly. The largest uint64 rounds to 2^64, and so does the literal
        // it is compared with, so that row does not check the lowest bits.
        const char* what;
        std::function<double(int*)> get;
        double expect;
        int error;
    };
    // Integers are cut to the low bits of the target: 4294967297 gives 1 in 32 bits, and 300 gives
    // 44 in 8 bits. Reals lose their fraction towards zero, so -2.9 gives -2, and out-of-range
    // reals clamp. A text without digits counts as a found 0, not as a wrong type, but only for
    // the int getter; the uint32 getter rejects text with -2.
    const Case cases[] = {
        {"int of a text with digits", [&](int* e) { return JSON_getInt(v, "a/b", 5, e); }, 12, 0},
        {"int missing", [&](int* e) { return JSON_getInt(v, "a/c", 5, e); }, 5, -1},
        {"int of an object", [&](int* e) { return JSON_getInt(v, "a", 5, e); }, 5, -2},
        {"int leading slash", [&](int* e) { return JSON_getInt(v, "/a/i", 5, e); }, 7, 0},
        {"int empty segment", [&](int* e) { return JSON_getInt(v, "a//i", 5, e); }, 5, -1},
        {"int through a non-object", [&](int* e) { return JSON_getInt(v, "a/b/c", 5, e); }, 5, -1},
        {"int of real", [&](int* e) { return JSON_getInt(v, "a/r", 5, e); }, 2, 0},
        {"int of negative real", [&](int* e) { return JSON_getInt(v, "a/nr", 5, e); }, -2, 0},
        {"int low 32 bits", [&](int* e) { return JSON_getInt(v, "a/big", 5, e); }, 1, 0},
        {"int of a text without digits", [&](int* e) { return JSON_getInt(v, "a/w", 5, e); }, 0, 0},
        {"int of a huge real saturates", [&](int* e) { return JSON_getInt(v, "a/huge", 5, e); }, INT32_MAX, 0},
        {"int of true", [&](int* e) { return JSON_getInt(v, "a/t", 5, e); }, 5, -2},
        {"int of null", [&](int* e) { return JSON_getInt(v, "a/z", 5, e); }, 5, -2},
        {"double of text", [&](int* e) { return JSON_getDouble(v, "a/s", 1.0, e); }, 3.5, 0},
        {"double of integer", [&](int* e) { return JSON_getDouble(v, "a/i", 1.0, e); }, 7, 0},
        {"double of false", [&](int* e) { return JSON_getDouble(v, "a/f", 1.0, e); }, 1.0, -2},
        {"bool true", [&](int* e) { return JSON_getBool(v, "a/t", 7, e); }, 1, 0},
        {"bool false", [&](int* e) { return JSON_getBool(v, "a/f", 7, e); }, 0, 0},
        {"bool of integer 1", [&](int* e) { return JSON_getBool(v, "a/i", 7, e); }, 7, -2},
        {"uint8 low 8 bits", [&](int* e) { return JSON_getUInt8(v, "a/u8", 9, e); }, 44, 0},
        {"uint8 of real", [&](int* e) { return JSON_getUInt8(v, "a/r", 9, e); }, 9, -2},
        {"uint32 low 32 bits", [&](int* e) { return JSON_getUInt32(v, "a/big", 9, e); }, 1, 0},
        {"uint32 of text", [&](int* e) { return JSON_getUInt32(v, "a/s", 9, e); }, 9, -2},
        {"uint64 all bits", [&](int* e) { return static_cast<double>(JSON_getUInt64(v, "a/neg", 9, e)); },
         18446744073709551615.0, 0},
        {"uint64 missing", [&](int* e) { return static_cast<double>(JSON_getUInt64(v, "x", 9, e)); }, 9, -1},
    };
    for (const Case& c : cases) {
        // None of the rows expects 99, so a getter that forgets to write its code is caught.
        int error = 99;
        EXPECT_EQ(c.expect, c.get(&error)) << c.what;
        EXPECT_EQ(c.error, error) << c.what;
        EXPECT_EQ(c.expect, c.get(nullptr)) << c.what << " (no error out-parameter)";
    }

    int error = 99;
    EXPECT_STREQ("12x", JSON_getString(v, "a/b", "d", &error));
    EXPECT_EQ(0, error);
    EXPECT_STREQ("d", JSON_getString(v, "a/i", "d", &error));
    EXPECT_EQ(-2, error);
    // Compares pointers: the getter hands out the node that sits in the tree, not a copy of it.
    EXPECT_EQ(json_object_get(json_object_get(v, "a"), "arr"), JSON_getArray(v, "a/arr", nullptr, &error));
    EXPECT_EQ(0, error);
    EXPECT_EQ(nullptr, JSON_getArray(v, "a/o", nullptr, &error));
    EXPECT_EQ(-2, error);
    // Despite its name this getter does not insist on an object; here it returns the integer node
    // at the end of the path.
    EXPECT_EQ(1, json_integer_value(JSON_getObject(v, "a/o/deep")));
    EXPECT_EQ(nullptr, JSON_getObject(nullptr, "a"));
    EXPECT_EQ(nullptr, JSON_getObject(v, nullptr));
    // A segment of 1024 characters finds nothing even when such a key exists.
    std::string longKey(1024, 'k');
    json_object_set_new(v, longKey.c_str(), json_object());
    EXPECT_EQ(nullptr, JSON_getObject(v, (longKey + "/x").c_str()));
    // With 1023 characters the segment still resolves, which marks the longest usable key.
    std::string shortKey(1023, 'q');
    json_object_set_new(v, shortKey.c_str(), json_pack("{s:i}", "x", 3));
    EXPECT_EQ(3, JSON_getInt(v, (shortKey + "/x").c_str(), 0, nullptr));

    // The forwarders.
    EXPECT_FLOAT_EQ(2.9f, jansson_loadFloat(v, "a/r", 0.0f));
    // The node exists but is a boolean, so the default is returned just as for a missing path.
    EXPECT_FLOAT_EQ(0.25f, jansson_loadFloat(v, "a/t", 0.25f));
    EXPECT_EQ(-1, jansson_loadUInt(v, "a/neg", 0));
    // The document root serves as the default here, so the missing path must return that very
    // pointer.
    EXPECT_EQ(v, jansson_loadObject(v, "nothing", v));
    EXPECT_STREQ("12x", jansson_loadString(v, "a/b", nullptr));
}

// The path handed in is the global buffer itself. A getter that used this buffer as scratch space
// for segments would destroy the rest of its own path during the walk, so both the value found and
// the buffer's content afterwards are checked.
TEST(JSON_get, PathInTheSharedTextBufferIsNotOverwritten) {
    Doc doc("{\"outer\": {\"inner\": {\"leaf\": 42}}}");
    // Callers build paths with the helpers that write the shared buffer (value texts, hex).
    std::snprintf(g_StringBuffer, sizeof(g_StringBuffer), "outer/inner/leaf");
    int error = 99;
    EXPECT_EQ(42, JSON_getInt(doc.root, g_StringBuffer, 0, &error));
    EXPECT_EQ(0, error);
    EXPECT_STREQ("outer/inner/leaf", g_StringBuffer);
}

// Key getters return a code and write the value through a pointer. A null key means the node
// itself is read. The numeric ones answer -2 for a missing key, including any key on a null node,
// -3 for a wrong type or a null node without key, and -4 for text that is not a number. On an
// error the output stays untouched.
TEST(jansson_extend, KeyGettersResultCodes) {
    Doc doc(kValues);
    json_t* a = json_object_get(doc.root, "a");
    json_t* arr = json_object_get(a, "arr");

    struct Case {
        const char* what;
        std::function<int(double*)> get;  // writes the value it got as a double
        int result;
        double expect;  // the out value; 1234 means "left as it was"
    };
    // Each of these helpers builds a closure for one getter, node and key. The local variable has
    // the getter's own type, so narrowing happens there before the widening to double, and its
    // preset 1234 shows through when the getter writes nothing.
    auto i32 = [](json_t* n, const char* k) {
        return [n, k](double* o) { int32_t v = 1234; int rc = jansson_extend_getIntValueByName(n, k, &v); *o = v; return rc; };
    };
    auto u32 = [](json_t* n, const char* k) {
        return [n, k](double* o) { uint32_t v = 1234; int rc = jansson_extend_getUIntValueByName(n, k, &v); *o = v; return rc; };
    };
    auto u64 = [](json_t* n, const char* k) {
        return [n, k](double* o) { uint64_t v = 1234; int rc = jansson_extend_getUInt64ValueByName(n, k, &v); *o = static_cast<double>(v); return rc; };
    };
    auto dbl = [](json_t* n, const char* k) {
        return [n, k](double* o) { double v = 1234; int rc = jansson_extend_getDblValueByName(n, k, &v); *o = v; return rc; };
    };
    auto flt = [](json_t* n, const char* k) {
        return [n, k](double* o) { float v = 1234; int rc = jansson_extend_getFloatValueByName(n, k, &v); *o = static_cast<double>(v); return rc; };
    };
    // The long getters work on 32 bits even where long is wider: 4294967297 reads as 1, and the
    // unsigned one turns -1 into 4294967295.
    auto lng = [](json_t* n, const char* k) {
        return [n, k](double* o) { long v = 1234; int rc = jansson_extend_getLngValueByName(n, k, &v); *o = static_cast<double>(v); return rc; };
    };
    auto ulng = [](json_t* n, const char* k) {
        return [n, k](double* o) { unsigned long v = 1234; int rc = jansson_extend_getULngValueByName(n, k, &v); *o = static_cast<double>(v); return rc; };
    };
    // Numbers are accepted as booleans by sign: 7 and 2.9 give 1, while -1 and -2.9 give 0. Null
    // and strings are refused with -3.
    auto boo = [](json_t* n, const char* k) {
        return [n, k](double* o) { int v = 1234; int rc = jansson_extend_getBoolValueByName(n, k, &v); *o = v; return rc; };
    };
    // These strings belong to no object and are read with a null key. The closures keep only
    // borrowed pointers, so the strings must outlive the loop below.
    json_t* str = json_string("3.5V");
    json_t* empty = json_string("");
    json_t* num = json_string("3.5");
    // Unsigned results treat integers and reals differently: the integer -1 wraps to 4294967295,
    // but the real -2.9 clamps to 0. The empty text counts as 0.0 with success, whereas "3.5V"
    // fails with -4 because of its trailing letter.
    const Case cases[] = {
        {"int", i32(a, "i"), 0, 7},
        {"int of 2.9", i32(a, "r"), 0, 2},
        {"int of -2.9", i32(a, "nr"), 0, -2},
        {"int low 32 bits", i32(a, "big"), 0, 1},
        {"int of a string", i32(a, "s"), -3, 1234},
        {"int of null", i32(a, "z"), -3, 1234},
        {"int missing", i32(a, "nothing"), -2, 1234},
        {"int, null node with key", i32(nullptr, "i"), -2, 1234},
        {"int, null node without key", i32(nullptr, nullptr), -3, 1234},
        {"int, the node itself", i32(json_object_get(a, "i"), nullptr), 0, 7},
        {"int of a huge real", i32(a, "huge"), 0, INT32_MAX},
        {"uint low 32 bits of -1", u32(a, "neg"), 0, 4294967295.0},
        {"uint of 2.9", u32(a, "r"), 0, 2},
        {"uint of -2.9 saturates", u32(a, "nr"), 0, 0},
        {"uint of true", u32(a, "t"), -3, 1234},
        {"uint64 of -1", u64(a, "neg"), 0, 18446744073709551615.0},
        {"uint64 of a huge real saturates", u64(a, "huge"), 0, 18446744073709551615.0},
        {"uint64 of big", u64(a, "big"), 0, 4294967297.0},
        {"double of integer", dbl(a, "i"), 0, 7},
        {"double of a number text", dbl(num, nullptr), 0, 3.5},
        {"double of 3.5V", dbl(str, nullptr), -4, 1234},
        {"double of the empty text", dbl(empty, nullptr), 0, 0.0},
        {"double of an array", dbl(arr, nullptr), -3, 1234},
        {"float of real", flt(a, "r"), 0, static_cast<double>(2.9f)},
        {"float of a string", flt(a, "s"), -3, 1234},
        {"long", lng(a, "neg"), 0, -1},
        {"long low 32 bits", lng(a, "big"), 0, 1},
        {"unsigned long of -1", ulng(a, "neg"), 0, 4294967295.0},
        {"bool true", boo(a, "t"), 0, 1},
        {"bool false", boo(a, "f"), 0, 0},
        {"bool of 7", boo(a, "i"), 0, 1},
        {"bool of -1", boo(a, "neg"), 0, 0},
        {"bool of 2.9", boo(a, "r"), 0, 1},
        {"bool of -2.9", boo(a, "nr"), 0, 0},
        {"bool of null", boo(a, "z"), -3, 1234},
        {"bool of a string", boo(a, "s"), -3, 1234},
    };
    for (const Case& c : cases) {
        double got = -1;
        EXPECT_EQ(c.result, c.get(&got)) << c.what;
        EXPECT_EQ(c.expect, got) << c.what;
    }
    json_decref(str);
    json_decref(empty);
    json_decref(num);

    // Strings answer -1 for a wrong type and a null node without key.
    const char* s = "unchanged";
    EXPECT_EQ(0, jansson_extend_getStringValueByName(a, "b", &s));
    EXPECT_STREQ("12x", s);
    s = "unchanged";
    // The value is an integer, so this is the wrong-type code for strings, where the numeric
    // getters would say -3.
    EXPECT_EQ(-1, jansson_extend_getStringValueByName(a, "i", &s));
    EXPECT_EQ(-1, jansson_extend_getStringValueByName(nullptr, nullptr, &s));
    EXPECT_EQ(-2, jansson_extend_getStringValueByName(a, "nothing", &s));
    EXPECT_STREQ("unchanged", s);

    // Nodes and arrays hand out the node; a wrong type is an error, not an empty success.
    json_t* out = nullptr;
    EXPECT_EQ(0, jansson_extend_getNodeByName(a, "o", &out));
    EXPECT_EQ(json_object_get(a, "o"), out);
    // The node getter accepts objects only, so an array counts as a wrong type.
    EXPECT_EQ(-3, jansson_extend_getNodeByName(a, "arr", &out));
    EXPECT_EQ(-3, jansson_extend_getNodeByName(nullptr, nullptr, &out));
    // A known non-null pointer: if a failing call cleared or replaced the output, the comparison
    // with it would show that.
    json_t* marker = json_object_get(a, "o");
    out = marker;
    EXPECT_EQ(0, jansson_extend_getArrayByName(a, "arr", &out));
    EXPECT_EQ(arr, out);
    out = marker;
    EXPECT_EQ(-3, jansson_extend_getArrayByName(a, "b", &out));
    EXPECT_EQ(marker, out);
    EXPECT_EQ(-3, jansson_extend_getArrayByName(nullptr, nullptr, &out));
    EXPECT_EQ(-2, jansson_extend_getArrayByName(a, "nothing", &out));
    EXPECT_EQ(marker, out);

    EXPECT_EQ(0, jansson_extend_check(a, "arr", JSON_ARRAY));
    EXPECT_EQ(-2, jansson_extend_check(a, "arr", JSON_OBJECT));
    // A missing key does not pass for JSON null. The check answers -2 both for a missing key and
    // for a type mismatch, so its caller cannot tell the two apart.
    EXPECT_EQ(-2, jansson_extend_check(a, "nothing", JSON_NULL));
    EXPECT_EQ(0, jansson_extend_check(a, "z", JSON_NULL));
}

// The variants with a trailing underscore take an array of nodes and stop at the first that yields
// a value. Null entries are skipped, and if all tried nodes fail, the code of the last one is
// returned.
TEST(jansson_extend, TwinsTryNodesInOrder) {
    Doc first("{\"x\": \"text\"}");
    Doc second("{\"x\": 5, \"y\": 1}");
    Doc third("{\"x\": 9}");
    json_t* nodes[] = {nullptr, first.root, second.root, third.root};
    int32_t v = 0;
    // The first node has x of the wrong type; the second answers; the third is not reached.
    EXPECT_EQ(0, jansson_extend_getIntValueByName_(nodes, 4, "x", &v));
    EXPECT_EQ(5, v);
    // Nobody has z: the last node's answer.
    EXPECT_EQ(-2, jansson_extend_getIntValueByName_(nodes, 4, "z", &v));
    // The last tried node's answer.
    json_t* onlyText[] = {first.root};
    EXPECT_EQ(-3, jansson_extend_getIntValueByName_(onlyText, 1, "x", &v));
    // With no usable node at all, through null entries or a count of 0, there is no last answer to
    // pass on, so the result is -1.
    json_t* none[] = {nullptr, nullptr};
    EXPECT_EQ(-1, jansson_extend_getIntValueByName_(none, 2, "x", &v));
    EXPECT_EQ(-1, jansson_extend_getIntValueByName_(nodes, 0, "x", &v));
    const char* s = nullptr;
    // The same key now stops at the first document, because its text is the right type for this
    // getter.
    EXPECT_EQ(0, jansson_extend_getStringValueByName_(nodes, 4, "x", &s));
    EXPECT_STREQ("text", s);
}

// Paths here are separated by dots, and a segment applied to an array is a decimal index counted
// from 0. The empty path is the starting node itself.
TEST(jansson_getPath, WalksObjectsAndArrays) {
    Doc doc("{\"a\": {\"list\": [10, {\"k\": \"v\"}], \"s\": \"x\"}}");
    json_t* v = doc.root;
    EXPECT_EQ(v, jansson_getPath(v, ""));
    EXPECT_EQ(10, json_integer_value(jansson_getPath(v, "a.list.0")));
    EXPECT_STREQ("v", json_string_value(jansson_getPath(v, "a.list.1.k")));
    // In order: index past the end, negative index, non-numeric index, empty index, a step into a
    // string, an unknown key, and a step into a string inside an array.
    for (const char* bad : {"a.list.2", "a.list.-1", "a.list.x", "a.list.", "a.s.t", "b", "a.list.1.k.z"})
        EXPECT_EQ(nullptr, jansson_getPath(v, bad)) << bad;
    EXPECT_EQ(nullptr, jansson_getPath(nullptr, "a"));
    EXPECT_EQ(nullptr, jansson_getPath(v, nullptr));
}

// The source comes first and the destination second. Where both sides hold an object the merge
// descends; otherwise the source value replaces the old one, as b turns from an object into 2.
// Keys found only in the destination stay.
TEST(jansson_update, MergesRecursivelyAndSharesValues) {
    Doc src("{\"a\": {\"x\": 1}, \"b\": 2, \"c\": [1]}");
    Doc dst("{\"a\": {\"y\": 3}, \"b\": {\"z\": 4}, \"keep\": true}");
    EXPECT_EQ(0, jansson_update(src.root, dst.root));
    // The text also fixes the key order: existing keys keep their place, and new ones such as x
    // and c are appended.
    EXPECT_EQ("{\"a\":{\"y\":3,\"x\":1},\"b\":2,\"keep\":true,\"c\":[1]}", Compact(dst.root));
    // The array is shared, not copied: a later change through src shows in dst.
    json_array_append_new(json_object_get(src.root, "c"), json_integer(2));
    EXPECT_EQ("[1,2]", Compact(json_object_get(dst.root, "c")));
    EXPECT_EQ(0, JSON_update(src.root, dst.root));

    json_t* array = json_array();
    // Both arguments must be objects; an array on either side or a null source is refused with -1.
    EXPECT_EQ(-1, jansson_update(array, dst.root));
    EXPECT_EQ(-1, jansson_update(src.root, array));
    EXPECT_EQ(-1, jansson_update(nullptr, dst.root));
    json_decref(array);
}

TEST(jansson_text, TabIndentedFormAndPrinter) {
    Doc doc("{\"a\": [1, 2]}");
    char* text = jansson_dumps(doc.root, JSON_INDENT(1));
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("{\n\t\"a\": [\n\t\t1,\n\t\t2\n\t]\n}", text);
    WAllocator_Free(text);
    // Any indent gives one TAB per level; none gives the one-line forms.
    Doc nested("{\"k\": {\"e\": {}, \"l\": [], \"s\": \"a  b\"}}");
    text = jansson_dumps(nested.root, JSON_INDENT(4));
    EXPECT_STREQ("{\n\t\"k\": {\n\t\t\"e\": {},\n\t\t\"l\": [],\n\t\t\"s\": \"a  b\"\n\t}\n}", text);
    WAllocator_Free(text);
    // Flags of 0 keep a space after each colon and comma, unlike JSON_COMPACT, so Compact cannot
    // be used here. The lambda copies the text and frees the buffer within the expression.
    EXPECT_EQ("{\"k\": {\"e\": {}, \"l\": [], \"s\": \"a  b\"}}", [&] {
        char* t = jansson_dumps(nested.root, 0);
        std::string s = t;
        WAllocator_Free(t);
        return s;
    }());
    EXPECT_EQ(nullptr, jansson_dumps(nullptr, 0));

    vz::test::CaptureStdout out;
    JSON_Printf(doc.root);
    JSON_Printf(nullptr);
    // The expected output ends with the line for the null document, so jansson_printf adds nothing
    // to standard output and answers through its code alone.
    EXPECT_EQ(0, jansson_printf(doc.root));
    EXPECT_EQ(-1, jansson_printf(nullptr));
    EXPECT_EQ("{\n\t\"a\": [\n\t\t1,\n\t\t2\n\t]\n}\r\nJSON_Printf: JSON is NULL\r\n", out.Stop());
}

TEST(jansson_helpers, ParseFreeAndReadStrings) {
    json_t* v = jansson_parse("{\"name\": \"REV04\", \"n\": 1}");
    ASSERT_NE(nullptr, v);
    EXPECT_STREQ("REV04", jansson_readString(v, "name"));
    // Compares the address: a wrong type or null object yields the shared empty string, so callers
    // need no null check. js_getString differs and returns null for a missing key.
    EXPECT_EQ(g_jansson_EmptyString, jansson_readString(v, "n"));
    EXPECT_EQ(g_jansson_EmptyString, jansson_readString(nullptr, "name"));
    EXPECT_STREQ("REV04", js_getString(v, "name"));
    EXPECT_EQ(nullptr, js_getString(v, "missing"));
    jansson_free(v);
    EXPECT_EQ(nullptr, jansson_parse("{"));
    EXPECT_EQ(nullptr, jansson_parse(nullptr));
    jansson_free(nullptr);
    jansson_free(json_true());  // the shared values are left alone
    EXPECT_TRUE(json_is_true(json_true()));

    // A packet payload is bytes and a length, not a terminated text; what follows the first
    // complete value is ignored.
    const char payload[] = {'{', '"', 'a', '"', ':', '1', '}', 'x', 'y'};
    json_t* p = jansson_parse_packet(payload, sizeof(payload));
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(1, json_integer_value(json_object_get(p, "a")));
    jansson_free(p);
    // Four bytes cover only {"a" and leave the object open, so the length must be honoured even
    // though more bytes follow in memory.
    EXPECT_EQ(nullptr, jansson_parse_packet(payload, 4));
    EXPECT_EQ(nullptr, jansson_parse_packet(nullptr, 4));
}

TEST(jansson_allocator, HelpersWorkOnTheProgramAllocator) {
    // Start-up points jansson at the program's allocator; the helpers' own texts use it too.
    json_set_alloc_funcs(WAllocator_Alloc, WAllocator_Free);
    // Taken after the allocation functions are set, so the blocks of the following json_pack are
    // counted against this starting point.
    const WAllocator_Stats before = WAllocator_GetStats();
    json_t* v = json_pack("{s:s, s:[i,i]}", "name", "x", "list", 1, 2);
    ASSERT_NE(nullptr, v);
    const WAllocator_Stats during = WAllocator_GetStats();
    char* text = jansson_dumps(v, JSON_INDENT(1));
    ASSERT_NE(nullptr, text);
    WAllocator_Free(text);
    // A failing allocation is reported, not turned into a half text.
    WAllocator_FailAfter(1);
    char* failed = jansson_dumps(v, JSON_INDENT(1));
    // Failure injection is global, so it is switched off before anything else may need memory. The
    // result is checked only afterwards.
    WAllocator_FailAfter(0);
    json_decref(v);
    // Read after the last release: a live count equal to the starting one shows that the document,
    // the good text and any partial text of the failed dump were all given back.
    const WAllocator_Stats after = WAllocator_GetStats();
    EXPECT_EQ(nullptr, failed);
    EXPECT_GT(during.allocations, before.allocations);
    EXPECT_EQ(before.live, after.live);
}

TEST(jansson_file, DumpWritesTheTabFormAndLoadReadsItBack) {
    vz::test::TempWorkDir dir;
    Doc doc("{\"version\": 1, \"list\": [1, {\"k\": \"v\"}], \"empty\": {}}");
    EXPECT_EQ(0, jansson_dump_file(doc.root, "store.json", JSON_INDENT(1)));
    EXPECT_EQ("{\n\t\"version\": 1,\n\t\"list\": [\n\t\t1,\n\t\t{\n\t\t\t\"k\": \"v\"\n\t\t}\n\t],\n\t\"empty\": {}\n}",
              vz::test::ReadFile("store.json"));
    // Without an indent flag the file gets the one-line form, so the TAB layout depends on the
    // flags passed in.
    EXPECT_EQ(0, jansson_dump_file(doc.root, "line.json", JSON_COMPACT));
    EXPECT_EQ("{\"version\":1,\"list\":[1,{\"k\":\"v\"}],\"empty\":{}}", vz::test::ReadFile("line.json"));

    vz::test::CaptureStdout out;
    json_error_t error;
    json_t* back = jansson_load_file("store.json", 0, &error);
    // Must be the second load: both calls share one error struct, and its text is checked below
    // for the missing file.
    json_t* missing = jansson_load_file("missing.json", 0, &error);
    // The name is printed before the outcome is known, so the failed load leaves its line too.
    EXPECT_EQ("Loading JSON file: store.json\nLoading JSON file: missing.json\n", out.Stop());
    ASSERT_NE(nullptr, back);
    EXPECT_TRUE(json_equal(doc.root, back));
    json_decref(back);
    EXPECT_EQ(nullptr, missing);
    EXPECT_STREQ("unable to open missing.json: No such file or directory", error.text);

    EXPECT_EQ(-1, jansson_dump_file(nullptr, "none.json", 0));
    // Missing folders are not created.
    EXPECT_EQ(-1, jansson_dump_file(doc.root, "no/such/folder/x.json", 0));
    // An overlong path is refused with an error code.
    EXPECT_EQ(-1, jansson_dump_file(doc.root, std::string(1100, 'p').c_str(), 0));
    EXPECT_FALSE(vz::test::FileExists("none.json"));
}

TEST(jansson_file, FailedDumpLeavesTheOldFileAndNoTemporary) {
    vz::test::TempWorkDir dir;
    ASSERT_TRUE(vz::test::WriteFile("store.json", "{\"old\": true}"));
    Doc doc("{\"b\": 1, \"a\": 2}");
    // Sorting keys makes jansson allocate while it writes: fail that allocation.
    json_set_alloc_funcs(WAllocator_Alloc, WAllocator_Free);
    // Armed after the document is parsed, so that the failure falls within the dump and not within
    // the parsing.
    WAllocator_FailAfter(1);
    int rc = jansson_dump_file(doc.root, "store.json", JSON_INDENT(1) | JSON_SORT_KEYS);
    WAllocator_FailAfter(0);
    EXPECT_EQ(-1, rc);
    EXPECT_EQ("{\"old\": true}", vz::test::ReadFile("store.json"));
    // The -A option also lists names that start with a dot, so a hidden temporary file would show
    // up here.
    std::string listing = vz::test::RunCommand("ls -A");
    EXPECT_EQ("store.json\n", listing);
    // And when it works the new content replaces the old whole.
    EXPECT_EQ(0, jansson_dump_file(doc.root, "store.json", JSON_INDENT(1) | JSON_SORT_KEYS));
    // The keys were parsed as b, a; the sort flag writes them as a, b.
    EXPECT_EQ("{\n\t\"a\": 2,\n\t\"b\": 1\n}", vz::test::ReadFile("store.json"));
    EXPECT_EQ("store.json\n", vz::test::RunCommand("ls -A"));
}

// The slot is the caller's pointer to the record in memory. Storing with a null record writes what
// the slot holds, creating a fresh record if it is empty; a given record takes its place. The code
// -2 means the record could not be written to disk.
TEST(jansson_file, ConfigRecordsAreKeptStoredAndMergedIntoCopies) {
    vz::test::TempWorkDir dir;
    json_t* slot = nullptr;
    // Nothing yet: the fresh record is {"version": 1}, kept even when it cannot be stored.
    {
        vz::test::CaptureStdout out;
        EXPECT_EQ(-2, jansson_store_config(&slot, nullptr, nullptr));
        EXPECT_EQ(-2, jansson_store_config(&slot, nullptr, "no/such/folder/config.json"));
        // Only the failed write prints; a missing path is answered without a line.
        const std::string printed = out.Stop();
        EXPECT_EQ(1u, static_cast<size_t>(std::count(printed.begin(), printed.end(), '\n'))) << printed;
        EXPECT_NE(std::string::npos, printed.find(": jansson_dump_file: -1\r\n")) << printed;
    }
    // Both stores above failed, yet the record exists: memory is updated regardless of the disk.
    ASSERT_NE(nullptr, slot);
    EXPECT_EQ(0, jansson_store_config(&slot, nullptr, "config.json"));
    EXPECT_EQ("{\n\t\"version\": 1\n}", vz::test::ReadFile("config.json"));

    // A merged copy leaves the kept record alone until it is stored in its place.
    Doc update("{\"a\": {\"b\": 2}}");
    // The copy is a new reference owned by the caller, and the kept record must not gain the key a
    // from it.
    json_t* merged = jansson_merged_copy(slot, update.root);
    ASSERT_NE(nullptr, merged);
    EXPECT_EQ(nullptr, json_object_get(slot, "a"));
    EXPECT_EQ(0, jansson_store_config(&slot, merged, "config.json"));
    // The caller gives up its own reference here, while the slot stays valid and is released
    // separately at the end.
    json_decref(merged);
    EXPECT_EQ("{\n\t\"version\": 1,\n\t\"a\": {\n\t\t\"b\": 2\n\t}\n}", vz::test::ReadFile("config.json"));

    Doc notObject("[1]");
    EXPECT_EQ(nullptr, jansson_merged_copy(slot, notObject.root));
    EXPECT_EQ(nullptr, jansson_merged_copy(slot, nullptr));
    json_t* fromNothing = jansson_merged_copy(nullptr, update.root);
    ASSERT_NE(nullptr, fromNothing);
    // A null base counts as an empty object, so only a is present and no version key is added.
    EXPECT_EQ(1u, json_object_size(fromNothing));
    json_decref(fromNothing);
    json_decref(slot);
}

// Infinity, not-a-number and 1e999, which overflows a double, are rejected although they look
// numeric to a C parser. The key getter answers -4 and leaves its output alone; the path getter
// reports the same case as -2 and returns the default.
TEST(jansson_extend, TextsOfNoFiniteNumberAreNoValue) {
    json_t* o = jansson_parse(R"({"inf": "inf", "nan": "-nan", "e": "1e999", "ok": "2.5"})");
    ASSERT_NE(nullptr, o);
    for (const char* key : {"inf", "nan", "e"}) {
        SCOPED_TRACE(key);
        double d = 1234;
        EXPECT_EQ(-4, jansson_extend_getDblValueByName(o, key, &d));
        EXPECT_EQ(1234.0, d);
        int error = 0;
        EXPECT_EQ(7.0, JSON_getDouble(o, key, 7.0, &error));
        EXPECT_EQ(-2, error);
    }
    // An ordinary number text under the same object still converts, so the refusals above come
    // from the values and not from the string type.
    double d = 0;
    EXPECT_EQ(0, jansson_extend_getDblValueByName(o, "ok", &d));
    EXPECT_EQ(2.5, d);
    json_decref(o);
}
