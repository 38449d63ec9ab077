/*
 * Parses small literal JSON texts and checks what the by-name getters return for them, which value
 * reaches the out-parameter, and what it holds after a refusal. The first test drives the
 * single-node getters from one table over one shared object. The next runs the variants that
 * search a list of nodes, and the last two cover the packet parser's failure log and numbers that
 * have no finite value. Nodes fetched from a tree belong to it, so they are used while their Tree
 * is in scope and are not freed by the tests.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/util/json_extend.h"
#include "tests/support/TestSupport.h"

namespace {

// Owns a parsed root for the length of a test. Copying is deleted because two owners would free
// the same root twice.
struct Tree {
    explicit Tree(const char* text) {
        root = json_parse(text, std::strlen(text));
        // An ASSERT cannot be used here, as it returns from the function and a constructor does
        // not allow that. A failed parse therefore leaves root null and the test runs on, so a
        // test that depends on the tree has to check root itself.
        EXPECT_NE(nullptr, root) << json_error_buffer;
    }
    ~Tree() { json_value_free(root); }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;
    json_value* root = nullptr;
};

// The odd numbers are chosen around 32 bits. 4294967297 is 2^32 + 1, so its low 32 bits are 1, and
// 5000000000 lies above both INT32_MAX and 4294967295. The key dup stands twice with different
// values to show which one a lookup takes.
const char kValues[] =
    "{\"i\": 7, \"big\": 4294967297, \"neg\": -5, \"d\": 2.9, \"nd\": -2.9, \"s\": \"42\", \"sx\": \"42x\","
    " \"sd\": \"3.5\", \"t\": true, \"f\": false, \"n\": null, \"o\": {}, \"a\": [1], \"st\": \"True\","
    " \"sF\": \"False\", \"sT\": \"TRUE\", \"dup\": 1, \"dup\": 2, \"huge\": \"5000000000\", \"empty\": \"\"}";

}  // namespace

TEST(json_extend, GettersConvertOrReportWhy) {
    Tree tree(kValues);
    json_value* o = tree.root;
    json_value* array = nullptr;
    // A node that is not an object, needed for the -1 results below.
    ASSERT_EQ(0, json_extend_getArrayByName(o, "a", &array));

    // Results of all getter types are widened to double so that one table can hold them. The
    // integers used here are far below 2^53, so the widening is exact and plain equality works.
    struct Case {
        const char* what;
        std::function<int(double*)> get;
        int result;
        double expect;  // 1234: out left as it was
    };
    // The outer lambda fixes the node and key and the inner one runs later from the table, so n
    // and k are captured by value. Starting v at 1234 makes an untouched out-parameter visible,
    // since no successful case expects that number.
    auto i32 = [](json_value* n, const char* k) {
        return [n, k](double* r) { int32_t v = 1234; int rc = json_extend_getIntValueByName(n, k, &v); *r = v; return rc; };
    };
    auto u32 = [](json_value* n, const char* k) {
        return [n, k](double* r) { uint32_t v = 1234; int rc = json_extend_getUIntValueByName(n, k, &v); *r = v; return rc; };
    };
    auto u64 = [](json_value* n, const char* k) {
        return [n, k](double* r) { uint64_t v = 1234; int rc = json_extend_getUInt64ValueByName(n, k, &v); *r = static_cast<double>(v); return rc; };
    };
    auto dbl = [](json_value* n, const char* k) {
        return [n, k](double* r) { double v = 1234; int rc = json_extend_getDblValueByName(n, k, &v); *r = v; return rc; };
    };
    // 2.9 is rounded when stored as a float, so its table row compares with 2.9f widened to double
    // and not with the double 2.9.
    auto flt = [](json_value* n, const char* k) {
        return [n, k](double* r) { float v = 1234; int rc = json_extend_getFloatValueByName(n, k, &v); *r = static_cast<double>(v); return rc; };
    };
    auto lng = [](json_value* n, const char* k) {
        return [n, k](double* r) { long v = 1234; int rc = json_extend_getLngValueByName(n, k, &v); *r = static_cast<double>(v); return rc; };
    };
    auto ulng = [](json_value* n, const char* k) {
        return [n, k](double* r) { unsigned long v = 1234; int rc = json_extend_getULngValueByName(n, k, &v); *r = static_cast<double>(v); return rc; };
    };
    auto boo = [](json_value* n, const char* k) {
        return [n, k](double* r) { int v = 1234; int rc = json_extend_getBoolValueByName(n, k, &v); *r = v; return rc; };
    };
    // In these rows 0 is success, -1 a node that is not an object, -2 a missing name or null key,
    // -3 a null node or a value of the wrong type, and -4 a text that does not convert. An integer
    // out of range keeps its low 32 bits, so -5 as uint is 2^32 - 5 = 4294967291, while texts and
    // fractions saturate. For bool a number counts as true when positive, and True and False match
    // in exactly that spelling.
    const Case cases[] = {
        {"int", i32(o, "i"), 0, 7},
        {"int low 32 bits", i32(o, "big"), 0, 1},
        {"int of 2.9", i32(o, "d"), 0, 2},
        {"int of -2.9", i32(o, "nd"), 0, -2},
        {"int of a number text", i32(o, "s"), 0, 42},
        {"int of 42x", i32(o, "sx"), -4, 1234},
        {"int of the empty text", i32(o, "empty"), 0, 0},
        {"int of a text past 32 bits saturates", i32(o, "huge"), 0, INT32_MAX},
        {"int of null", i32(o, "n"), -3, 1234},
        {"int of an object", i32(o, "o"), -3, 1234},
        {"int of an array", i32(o, "a"), -3, 1234},
        {"int of a boolean", i32(o, "t"), -3, 1234},
        {"int missing", i32(o, "missing"), -2, 1234},
        {"int on an array node", i32(array, "i"), -1, 1234},
        {"int on a null node", i32(nullptr, "i"), -3, 1234},
        {"int null key", i32(o, nullptr), -2, 1234},
        {"int, duplicates: the first", i32(o, "dup"), 0, 1},
        {"uint low 32 bits", u32(o, "big"), 0, 1},
        {"uint of -5", u32(o, "neg"), 0, 4294967291.0},
        {"uint of a text past 32 bits saturates", u32(o, "huge"), 0, 4294967295.0},
        {"uint of -2.9 saturates", u32(o, "nd"), 0, 0},
        {"uint64 of a text keeps 64 bits", u64(o, "huge"), 0, 5000000000.0},
        {"uint64 of big", u64(o, "big"), 0, 4294967297.0},
        {"uint64 of 2.9", u64(o, "d"), 0, 2},
        {"double of 3.5 text", dbl(o, "sd"), 0, 3.5},
        {"double of integer", dbl(o, "neg"), 0, -5},
        {"double of 42x", dbl(o, "sx"), -4, 1234},
        {"double of true", dbl(o, "t"), -3, 1234},
        {"float", flt(o, "d"), 0, static_cast<double>(2.9f)},
        {"float of a number text", flt(o, "sd"), 0, 3.5},
        {"float of null", flt(o, "n"), -3, 1234},
        {"long", lng(o, "neg"), 0, -5},
        {"unsigned long", ulng(o, "i"), 0, 7},
        {"bool true", boo(o, "t"), 0, 1},
        {"bool false", boo(o, "f"), 0, 0},
        {"bool of 7", boo(o, "i"), 0, 1},
        {"bool of -5", boo(o, "neg"), 0, 0},
        {"bool of 2.9", boo(o, "d"), 0, 1},
        {"bool of True", boo(o, "st"), 0, 1},
        {"bool of False", boo(o, "sF"), 0, 0},
        {"bool of TRUE", boo(o, "sT"), -4, 1234},
        {"bool of null", boo(o, "n"), -3, 1234},
        {"bool of an object", boo(o, "o"), -3, 1234},
    };
    for (const Case& c : cases) {
        double got = -1;
        EXPECT_EQ(c.result, c.get(&got)) << c.what;
        EXPECT_EQ(c.expect, got) << c.what;
    }

    // String and node getters clear their out-parameter first, except for a null node.
    const char* s = "unchanged";
    EXPECT_EQ(0, json_extend_getStringValueByName(o, "s", &s));
    EXPECT_STREQ("42", s);
    s = "unchanged";
    // A number is not turned into text: the result is -3 and the pointer becomes null.
    EXPECT_EQ(-3, json_extend_getStringValueByName(o, "i", &s));
    EXPECT_EQ(nullptr, s);
    s = "unchanged";
    EXPECT_EQ(-2, json_extend_getStringValueByName(o, "missing", &s));
    EXPECT_EQ(nullptr, s);
    s = "unchanged";
    EXPECT_EQ(-3, json_extend_getStringValueByName(nullptr, "s", &s));
    EXPECT_STREQ("unchanged", s);

    json_value* node = o;
    // A member whose value is JSON null is still found: the result is 0 and the node has type
    // json_type_null. A missing name gives -2 and a null pointer instead.
    EXPECT_EQ(0, json_extend_getNodeByName(o, "n", &node));
    ASSERT_NE(nullptr, node);
    EXPECT_EQ(json_type_null, node->type);
    EXPECT_EQ(-2, json_extend_getNodeByName(o, "missing", &node));
    EXPECT_EQ(nullptr, node);
    node = o;
    EXPECT_EQ(-1, json_extend_getNodeByName(array, "x", &node));
    EXPECT_EQ(nullptr, node);

    node = o;
    // The array getter leaves its out-parameter alone on a wrong type, so node is still o, unlike
    // the string getter after the same -3.
    EXPECT_EQ(-3, json_extend_getArrayByName(o, "o", &node));
    EXPECT_EQ(o, node);
    EXPECT_EQ(0, json_extend_getArrayByName(o, "a", &node));
    EXPECT_EQ(array, node);
}

TEST(json_extend, TwinsTryNodesInOrder) {
    Tree first("{\"x\": \"not a number\"}");
    Tree second("{\"x\": 5}");
    Tree third("{\"x\": 9}");
    json_value* nodes[] = {nullptr, first.root, second.root, third.root};
    int32_t v = 0;
    // The null entry is passed over, the text in first does not convert, and second answers 5. The
    // 9 in third shows that the search ends at the first success.
    EXPECT_EQ(0, json_extend_getIntValueByName_(nodes, 4, "x", &v));
    EXPECT_EQ(5, v);
    EXPECT_EQ(-2, json_extend_getIntValueByName_(nodes, 4, "z", &v));
    json_value* onlyFirst[] = {first.root};
    // With a single node in the list its own failure code comes through, here -4 for the text.
    EXPECT_EQ(-4, json_extend_getIntValueByName_(onlyFirst, 1, "x", &v));
    json_value* none[] = {nullptr};
    // A list without a usable node gives -1, whereas the single-node getter answers -3 for a null
    // node.
    EXPECT_EQ(-1, json_extend_getIntValueByName_(none, 1, "x", &v));
    const char* s = nullptr;
    // For strings the same list is answered by first, because its x is a text and that is what
    // this getter wants.
    EXPECT_EQ(0, json_extend_getStringValueByName_(nodes, 4, "x", &s));
    EXPECT_STREQ("not a number", s);
}

TEST(json_parse_packet, ParsesBytesUnderTheCapAndReportsFailures) {
    // The second number is 2024-01-01 00:00:00 UTC in milliseconds. It fixes the time stamp in the
    // log lines compared at the end.
    vz::test::TestClock clock(1000, 1704067200000ull);
    // Bytes and a length, not a terminated text (ASan sees any read past them).
    std::vector<char> payload = {'{', '"', 'k', '"', ':', '[', '1', ']', '}'};
    json_value* v = json_parse_packet(payload.data(), payload.size());
    ASSERT_NE(nullptr, v);
    json_value* k = nullptr;
    EXPECT_EQ(0, json_extend_getArrayByName(v, "k", &k));
    json_value_free(v);

    // Gives 150001 elements in about 300 KB of text. Each element needs a node of its own, so the
    // tree outgrows the memory cap although the text is modest.
    std::string wide = "[";
    for (int i = 0; i < 150000; ++i) wide += "0,";
    wide += "0]";
    // Capturing starts after the parse that succeeds, so the text compared below comes from the
    // three failures in call order.
    vz::test::CaptureStdout out;
    // Without the closing brace the eight bytes are a valid beginning, and the fault is found at
    // the end, 1:8.
    EXPECT_EQ(nullptr, json_parse_packet(payload.data(), payload.size() - 1));
    EXPECT_EQ(nullptr, json_parse_packet(wide.data(), wide.size()));
    // A null pointer is handled as an empty text despite the length 5, so the fault is at 1:0.
    EXPECT_EQ(nullptr, json_parse_packet(nullptr, 5));
    EXPECT_EQ(
        "2024-01-01 00:00:00: Doradoz JSON error: 1:8: Unexpected6 \r\n"
        "2024-01-01 00:00:00: Doradoz JSON error: Memory allocation failure\r\n"
        "2024-01-01 00:00:00: Doradoz JSON error: 1:0: Unexpected5 asc(0) when seeking value\r\n",
        out.Stop());
}

TEST(json_extend, ANumberBeyondADoubleOrATextOfNoFiniteNumberIsNoValue) {
    // Read as infinity, such a value would be written again as "inf": no JSON.
    Tree tree(R"({"big": 20e333, "neg": -20e333, "inf": "inf", "nan": "nan", "e": "1e999", "ok": 1.5})");
    // Tree reports a failed parse without ending the test, so the test stops here before root is
    // used.
    ASSERT_NE(nullptr, tree.root);
    const struct {
        const char* key;
        int result;
    } cases[] = {{"big", -3}, {"neg", -3}, {"inf", -4}, {"nan", -4}, {"e", -4}, {"ok", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        double d = 1234;
        EXPECT_EQ(c.result, json_extend_getDblValueByName(tree.root, c.key, &d));
        // A refused value must leave the 1234 in place. 1.5 has an exact binary form, so equality
        // is safe for the accepted one.
        EXPECT_EQ(c.result == 0 ? 1.5 : 1234.0, d);
        float f = 1234;
        EXPECT_EQ(c.result, json_extend_getFloatValueByName(tree.root, c.key, &f));
    }
}
