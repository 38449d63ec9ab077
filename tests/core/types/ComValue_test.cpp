/*
 * Checks the ComValue type, a value held as a type code, a length byte and a shared value area, in
 * its printed, bare, wire and raw forms. Small helpers build values, parse quietly and turn wire
 * bytes into hex, and a table with one sample per type code sends these through the forms and
 * back. The other tests walk tables of cases for parse errors, comparison, conversion, setters,
 * arithmetic, size limits and random values. Tests share no changing state of their own, so their
 * order does not matter. Where a call may fail, a test often presets the output with a marker
 * value first, to see whether the call touched it.
 */
#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/types/ComValue.h"
#include "core/types/uuid.h"
#include "tests/support/TestSupport.h"

namespace {
using Setter = void (*)(ComValue*);

// Builds a value with a zeroed area and a length taken from the type's bit size: UI16 has 16 bits
// and gets 2, BOOL has 1 bit and gets 0, BUFFER has 136 and gets 17. An unknown code such as 18
// has 0 bits and gets length 0, which lets tests build invalid values.
ComValue Make(uint8_t type, Setter set) {
    ComValue v;
    ComValue_Clear(&v);
    v.type = type;
    v.length = static_cast<uint8_t>(ComValue_GetBitSize(type) / 8);
    // The setter runs last so that it can replace the length as well as the value. A null setter
    // leaves the value all zero.
    if (set) set(&v);
    return v;
}

// Writes two lowercase digits per byte, high half first and with no separator, so 0xc8 becomes
// "c8" and the result compares directly with the wire strings in the sample table.
std::string Hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string WireHex(const ComValue& v) {
    Buffer b;
    // The start size of 4 is smaller than many encodings, such as the 9 bytes of a UI64, so the
    // buffer has to grow while the value is added. The checks are EXPECT because gtest's ASSERT
    // macros cannot be used in a function that returns a value.
    EXPECT_EQ(0, Buffer_Allocate(&b, 4, 1));
    EXPECT_EQ(0, Buffer_AddComValue(&b, &v));
    // The bytes are copied into the string before Buffer_Free releases the memory they lie in.
    std::string s = Hex(b.m_Buffer, b.m_DataSize);
    Buffer_Free(&b);
    return s;
}

// Parses quietly (the parser prints its diagnostic lines on every call).
int Parse(const char* text, ComValue* out) {
    // The capture is a named local so that it lasts until the parser has returned; a temporary
    // would end before the call.
    vz::test::CaptureStdout quiet;
    return ComValue_Parse(text, out);
}

// The number is stored after Make because Setter is a plain function pointer: a lambda that
// captured f would not convert to it.
ComValue Float(float f) { ComValue v = Make(ComValue_Type_FLOAT, nullptr); v.value.f = f; return v; }
ComValue Double(double d) { ComValue v = Make(ComValue_Type_DOUBLE, nullptr); v.value.d = d; return v; }
// Works for text of up to 128 bytes. With 0 as the last argument longer text is refused, and the
// check here then fails the calling test.
ComValue String(const char* s) { ComValue v; EXPECT_EQ(0, ComValue_SetString(&v, s, 0)); return v; }

// The expected forms are written out by hand rather than computed, so a mistake made the same way
// in writing and reading still shows up.
struct Sample {
    const char* name;
    uint8_t type;
    Setter set;
    const char* text;
    const char* bare;
    // Hex of the type byte followed by the value, high byte first: UI32 4000000000 is 0xee6b2800
    // and gives "03ee6b2800". A STRING ends with a NUL, and a BUFFER puts its length byte before
    // its data.
    const char* wire;
    // Bytes moved by the raw form, which has no type byte. STRING and BUFFER move their whole
    // area, so the text "ab" still counts 129.
    int rawSize;
};

// One value of every type with all its forms.
const Sample kSamples[] = {
    {"NONE", ComValue_Type_NONE, nullptr, "NONE()", "", "00", 0},
    {"UI8", ComValue_Type_UI8, [](ComValue* v) { v->value.ui8 = 200; }, "UI8(200)", "200", "01c8", 1},
    {"UI16", ComValue_Type_UI16, [](ComValue* v) { v->value.ui16 = 65535; }, "UI16(65535)", "65535", "02ffff", 2},
    {"UI32", ComValue_Type_UI32, [](ComValue* v) { v->value.ui32 = 4000000000u; }, "UI32(4000000000)", "4000000000",
     "03ee6b2800", 4},
    {"UI64", ComValue_Type_UI64, [](ComValue* v) { v->value.ui64 = UINT64_MAX; }, "UI64(18446744073709551615)",
     "18446744073709551615", "04ffffffffffffffff", 8},
    {"I8", ComValue_Type_I8, [](ComValue* v) { v->value.i8 = -128; }, "I8(-128)", "-128", "0580", 1},
    {"I16", ComValue_Type_I16, [](ComValue* v) { v->value.i16 = -2; }, "I16(-2)", "-2", "06fffe", 2},
    {"I32", ComValue_Type_I32, [](ComValue* v) { v->value.i32 = -123456; }, "I32(-123456)", "-123456", "07fffe1dc0", 4},
    {"I64", ComValue_Type_I64, [](ComValue* v) { v->value.i64 = INT64_MIN + 1; }, "I64(-9223372036854775807)",
     "-9223372036854775807", "088000000000000001", 8},
    {"BOOL", ComValue_Type_BOOL, [](ComValue* v) { v->value.boolean = 1; }, "BOOL(True)", "true", "0901", 1},
    {"FLOAT", ComValue_Type_FLOAT, [](ComValue* v) { v->value.f = 21.5f; }, "FLOAT(21.50)", "21.50", "0a41ac0000", 4},
    {"DOUBLE", ComValue_Type_DOUBLE, [](ComValue* v) { v->value.d = -0.125; }, "DOUBLE(-0.1250)", "-0.1250",
     "0bbfc0000000000000", 8},
    {"STRING", ComValue_Type_STRING, [](ComValue* v) { ComValue_SetString(v, "ab", 0); }, "STRING(ab)", "ab", "0c616200",
     129},
    {"BUFFER", ComValue_Type_BUFFER,
     [](ComValue* v) {
         // Replaces the 17 that Make derived from the bit size. For a BUFFER the length says how
         // many bytes are in use, and it decides how many are printed, compared and sent.
         v->length = 2;
         v->value.bytes[0] = 1;
         v->value.bytes[1] = 2;
     },
     "BUFFER(0102)", "0102", "0d020102", 129},
    {"UUID", ComValue_Type_UUID,
     [](ComValue* v) {
         // The bytes stand in the order in which the text shows them, so the leading group
         // a3d1e733 is a3, d1, e7, 33 with no swapping by group.
         const uint8_t b[16] = {0xa3, 0xd1, 0xe7, 0x33, 0x06, 0xcb, 0x47, 0x41,
                                0x85, 0x70, 0x15, 0x39, 0x3e, 0x26, 0x24, 0x02};
         std::memcpy(v->value.uuid, b, 16);
     },
     "UUID(a3d1e733-06cb-4741-8570-15393e262402)", "a3d1e733-06cb-4741-8570-15393e262402",
     "0ea3d1e73306cb4741857015393e262402", 16},
    {"E48ID", ComValue_Type_E48ID,
     [](ComValue* v) {
         const uint8_t b[6] = {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
         std::memcpy(v->value.e48id, b, 6);
     },
     "E48ID(0a0b0c0d0e0f)", "0a0b0c0d0e0f", "0f0a0b0c0d0e0f", 6},
    {"MAC", ComValue_Type_MAC,
     [](ComValue* v) {
         const uint8_t b[6] = {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
         std::memcpy(v->value.mac, b, 6);
     },
     "MAC(001122aabbcc)", "001122aabbcc", "10001122aabbcc", 6},
    {"IP", ComValue_Type_IP,
     [](ComValue* v) {
         // The first number of the dotted text is at index 0, whatever the byte order of the
         // machine.
         const uint8_t b[4] = {192, 168, 1, 20};
         std::memcpy(v->value.ip, b, 4);
     },
     "IP(192.168.1.20)", "192.168.1.20", "11", 4},
};
}  // namespace

// Pins the numeric code of each type. These codes travel as the first byte of the wire form, so
// reordering the types would change the meaning of data already written.
TEST(ComValue, TypeTable) {
    const char* names[] = {"NONE", "UI8",   "UI16",   "UI32",   "UI64",   "I8",   "I16",   "I32", "I64",
                           "BOOL", "FLOAT", "DOUBLE", "STRING", "BUFFER", "UUID", "E48ID", "MAC", "IP"};
    // BOOL counts a single bit, so dividing by 8 does not give its size in bytes.
    const uint32_t bits[] = {0, 8, 16, 32, 64, 8, 16, 32, 64, 1, 32, 64, 1024, 136, 128, 48, 48, 32};
    // The code indexes both arrays with no bounds check, so a new type needs an entry in each at
    // the position of its code.
    for (uint8_t code = 0; code < ComValue_TypeCount; ++code) {
        EXPECT_STREQ(names[code], ComValue_Type_ToString(code));
        EXPECT_EQ(code, ComValue_Type_Parse(names[code]));
        EXPECT_EQ(bits[code], ComValue_GetBitSize(code));
        ComValue v = Make(code, nullptr);
        // Codes 1 to 8 are the integers, 10 and 11 are FLOAT and DOUBLE. BOOL, code 9, lies
        // between them and does not count as a number.
        const bool number = (code >= 1 && code <= 8) || code == 10 || code == 11;
        EXPECT_EQ(number ? 1 : 0, ComValue_IsNumber(&v)) << names[code];
    }
    EXPECT_STREQ("NONE", ComValue_Type_ToString(18));
    EXPECT_STREQ("NONE", ComValue_Type_ToString(255));
    // Names match exactly, including case and trailing blanks. A failed lookup returns 0, which is
    // also the code of NONE, so the result alone cannot tell the two apart.
    EXPECT_EQ(0, ComValue_Type_Parse("ui8"));
    EXPECT_EQ(0, ComValue_Type_Parse("UI8 "));
    EXPECT_EQ(0u, ComValue_GetBitSize(18));
}

// Takes each sample through text, wire and raw form in turn, and compares what comes back with the
// value that went in.
TEST(ComValue, EveryTypeRoundTripsThroughEveryForm) {
    for (const Sample& s : kSamples) {
        SCOPED_TRACE(s.name);
        const ComValue v = Make(s.type, s.set);

        EXPECT_STREQ(s.text, ComValue_ToString(&v));
        EXPECT_STREQ(s.bare, ComValue_ToString_ex(&v));
        ComValue parsed;
        ComValue_Clear(&parsed);
        // On success the parser returns the number of characters it used, here the whole text
        // including the closing parenthesis.
        EXPECT_EQ(static_cast<int>(std::strlen(s.text)), Parse(s.text, &parsed));
        EXPECT_EQ(s.type, parsed.type);
        EXPECT_EQ(0, ComValue_Compare(&v, &parsed));
        // Printing again backs up the comparison, which accepts small differences between FLOAT or
        // DOUBLE values.
        EXPECT_STREQ(s.text, ComValue_ToString(&parsed));

        EXPECT_EQ(s.wire, WireHex(v));
        uint8_t mem[200];
        Buffer b;
        // Puts the buffer over a fixed local array, then writes and reads through the same object.
        // Reading starts at the first byte because the two positions are kept apart.
        ASSERT_EQ(0, Buffer_Set(&b, mem, sizeof mem));
        ASSERT_EQ(0, Buffer_AddComValue(&b, &v));
        ASSERT_EQ(0, Buffer_AddUInt8(&b, 0x5a));  // a following field
        ComValue wire;
        EXPECT_EQ(0, Buffer_ReadComValue(&b, &wire));
        EXPECT_EQ(s.type, wire.type);
        // An IP cannot be compared with the original, because its address comes back as zeros.
        // Type and length are still set as for a full value.
        if (s.type == ComValue_Type_IP) {
            // Only the type byte of an IP travels.
            EXPECT_STREQ("IP(0.0.0.0)", ComValue_ToString(&wire));
            EXPECT_EQ(4, wire.length);
        } else {
            EXPECT_EQ(0, ComValue_Compare(&v, &wire));
            EXPECT_EQ(v.length, wire.length);
        }
        // Reading the marker 0x5a next shows that the value took exactly the bytes that were
        // written for it. One byte more or less would return something else here.
        uint8_t next = 0;
        EXPECT_EQ(0, Buffer_ReadUInt8(&b, &next));
        EXPECT_EQ(0x5a, next);

        uint8_t raw[ComValue_AreaSize];
        EXPECT_EQ(s.rawSize, ComValue_WriteToBuffer(&v, raw, sizeof raw));
        // The raw form does not say what it holds, so the target must have its type before the
        // read.
        ComValue back = Make(s.type, nullptr);
        back.length = v.length;  // the raw form does not carry a BUFFER's length
        EXPECT_EQ(s.rawSize, ComValue_ReadFromBuffer(&back, raw, sizeof raw));
        EXPECT_EQ(0, ComValue_Compare(&v, &back));
        EXPECT_STREQ(s.text, ComValue_ToString(&back));
    }
}

// Pins the error codes. -2 to -5 concern the frame: no opening parenthesis, an empty or overlong
// type name, an unknown name, no closing parenthesis. After that the integer types have two codes
// each, the first for a value that is missing or out of range, the second for characters left
// behind it. UI8(256) gives -6 and UI8(12a) gives -7.
TEST(ComValue, ParseFailuresAndTheirCodes) {
    struct Case {
        const char* text;
        int code;
    };
    const Case cases[] = {
        {"UI8 5", -2},
        {"(5)", -3},
        {"ABCDEFGHIJKLMNOP(1)", -3},
        {"ui8(1)", -4},
        {"UI8(5", -5},
        {"UI8(256)", -6},  // does not fit: refused instead of wrapped to 0
        {"UI8(-1)", -6},
        {"UI8()", -6},
        {"UI8(12a)", -7},
        {"UI16(65536)", -8},
        {"UI16(1 2)", -9},
        {"UI32(4294967296)", -10},
        {"UI32(5x)", -11},
        {"UI64(18446744073709551616)", -12},
        {"UI64(1.5)", -13},
        {"I8(128)", -14},
        {"I8(-129)", -14},
        {"I8(1-)", -15},
        {"I16(32768)", -16},
        {"I16(0x7fz)", -17},
        {"I32(2147483648)", -18},
        {"I32(1 )", -19},
        {"I64(9223372036854775808)", -20},
        {"I64(5;)", -21},
        {"BOOL(TRUE)", -22},
        {"BOOL(FALSE)", -23},
        {"BOOL(1)", -24},
        {"FLOAT(abc)", -25},
        {"FLOAT(1.5x)", -26},
        {"DOUBLE(x)", -27},
        {"DOUBLE(2.0.)", -28},
        {"BUFFER(0g)", -29},
        {"BUFFER(012)", -29},
        {"UUID(a3d1e733-06cb-4741-8570-15393e26240)", -30},
        {"UUID(a3d1e733-06cb-4741-8570-15393e262402aa)", -30},
        {"UUID(a3d1e733x06cb-4741-8570-15393e262402)", -30},
        {"E48ID(0011)", -31},
        {"E48ID(001122334455x)", -32},
        {"MAC(zz1122334455)", -33},
        {"MAC(00:11:22:aa:bb:cc:dd)", -34},
        {"IP(1.2.3)", -35},
        {"IP(256.1.1.1)", -35},
        {"IP(1.-2.3.4)", -35},
        {"IP(1.2.3.4x)", -36},
    };
    for (const Case& c : cases) {
        ComValue out;
        // The marker must be set again for each case, and 77 appears in none of the texts, so a
        // partly written output would be noticed.
        ComValue_SetUInt8(&out, 77);
        vz::test::CaptureStdout cap;
        EXPECT_EQ(c.code, ComValue_Parse(c.text, &out)) << c.text;
        // Stopping the capture before the checks keeps gtest's own failure messages out of the
        // captured text.
        const std::string printed = cap.Stop();
        // From -6 down the type was recognised and its value was at fault, which is when the
        // message with text and code is expected. It is searched for rather than compared whole
        // because other diagnostic lines may surround it.
        if (c.code <= -6) {
            EXPECT_NE(std::string::npos,
                      printed.find("Failed to parse ComValue(\"" + std::string(c.text) + "\")! Err: " +
                                   std::to_string(c.code) + "\r\n"))
                << printed;
        }
        EXPECT_EQ(ComValue_Type_UI8, out.type) << c.text;  // the output is untouched
        EXPECT_EQ(77, out.value.ui8) << c.text;
    }
    // The -1 comes from the null text: a null output is accepted, as the checks with valid text
    // further down show.
    EXPECT_EQ(-1, ComValue_Parse(nullptr, nullptr));

    vz::test::CaptureStdout cap;
    EXPECT_EQ(-4, ComValue_Parse("UI9(1)", nullptr));
    // The exact comparison shows that an unknown type prints its two diagnostic lines but no
    // failure message.
    EXPECT_EQ("TypeLength: 3\r\nTypeStr: \"UI9\"\r\n", cap.Stop());
}

TEST(ComValue, ParseAccepts) {
    ComValue v;
    // The first closing parenthesis ends the value, so a STRING can hold "(" but not ")" in this
    // form. The result is 11 because "STRING(a(b)" has 11 characters; the rest is not read.
    EXPECT_EQ(11, Parse("STRING(a(b)c)", &v));
    EXPECT_STREQ("a(b", v.value.text);
    EXPECT_EQ(128, v.length);
    EXPECT_EQ(6, Parse("NONE()", &v));
    EXPECT_EQ(ComValue_Type_NONE, v.type);
    EXPECT_EQ(6, Parse("UI8(7)tail", &v));  // one value: the rest is the caller's

    ComValue a, b;
    // Colons between the bytes and the case of the hex digits make no difference to the value, but
    // they count in the result: 4 + 17 + 1 = 22 against 4 + 12 + 1 = 17. Printing gives lowercase
    // without colons.
    EXPECT_EQ(22, Parse("MAC(00:11:22:aa:bb:cc)", &a));
    EXPECT_EQ(17, Parse("MAC(001122AABBCC)", &b));
    EXPECT_EQ(0, ComValue_Compare(&a, &b));
    EXPECT_STREQ("MAC(001122aabbcc)", ComValue_ToString(&a));
    EXPECT_EQ(16, Parse("BUFFER(01:02:ff)", &a));
    EXPECT_EQ(3, a.length);
    EXPECT_STREQ("BUFFER(0102ff)", ComValue_ToString(&a));
    // Empty parentheses are a valid BUFFER of length 0, while a number type such as UI8 refuses
    // them.
    EXPECT_EQ(8, Parse("BUFFER()", &a));
    EXPECT_EQ(0, a.length);
    EXPECT_EQ(42, Parse("UUID(A3D1E733-06CB-4741-8570-15393E262402)", &a));
    EXPECT_STREQ("UUID(a3d1e733-06cb-4741-8570-15393e262402)", ComValue_ToString(&a));

    struct Number {
        const char* text;
        // The normal form after parsing. FLOAT prints two decimals and DOUBLE four, so 3.14159
        // comes back as 3.1416.
        const char* printed;
    };
    // The C library's scanning conventions: blanks and a sign in front, "%i" reads 0x and 0 prefixes.
    const Number numbers[] = {
        {"UI8( 5)", "UI8(5)"},          {"UI8(+5)", "UI8(5)"},           {"UI8(255)", "UI8(255)"},
        {"I8(-128)", "I8(-128)"},       {"I16(0x10)", "I16(16)"},         {"I32(010)", "I32(8)"},
        {"I64(-0x8000000000000000)", "I64(-9223372036854775808)"},       {"UI16(0)", "UI16(0)"},
        {"FLOAT(-1e3)", "FLOAT(-1000.00)"}, {"DOUBLE(3.14159)", "DOUBLE(3.1416)"}, {"BOOL(false)", "BOOL(False)"},
        {"IP(10.0.0.255)", "IP(10.0.0.255)"},
    };
    for (const Number& n : numbers) {
        // A full-length result shows that blanks, signs and prefixes were used up as part of the
        // number and not left over.
        EXPECT_EQ(static_cast<int>(std::strlen(n.text)), Parse(n.text, &v)) << n.text;
        EXPECT_STREQ(n.printed, ComValue_ToString(&v)) << n.text;
    }
    // Overlong text is cut rather than refused. The value keeps 128 characters, while the result
    // still counts all 7 + 200 + 1 = 208 characters read, so a caller can go on after the closing
    // parenthesis.
    const std::string longText = "STRING(" + std::string(200, 'x') + ")";
    EXPECT_EQ(static_cast<int>(longText.size()), Parse(longText.c_str(), &v));
    EXPECT_EQ(std::string(128, 'x'), v.value.text);

    vz::test::CaptureStdout cap;
    // A null output makes the call a pure check: it returns the same count as a normal parse and
    // stores nothing.
    EXPECT_EQ(7, ComValue_Parse("UI8(12)", nullptr));  // only checks
    EXPECT_EQ("TypeLength: 3\r\nTypeStr: \"UI8\"\r\n", cap.Stop());
}

// The value must be a JSON string in the printed form. A null object, a missing key and a value
// that is no string all give -1, while errors in the text keep the parser's own code, such as -8.
TEST(ComValue, ParseJSON) {
    json_error_t err;
    json_t* o = json_loads(R"js({"id":"UI16(513)","n":5,"bad":"UI16(x)"})js", 0, &err);
    ASSERT_NE(nullptr, o);
    ComValue v;
    ComValue_SetUInt8(&v, 9);
    vz::test::CaptureStdout quiet;
    EXPECT_EQ(9, ComValue_ParseJSON(o, "id", &v));
    EXPECT_STREQ("UI16(513)", ComValue_ToString(&v));
    EXPECT_EQ(-1, ComValue_ParseJSON(o, "n", &v));
    // This differs from ComValue_Parse, which leaves the output alone on failure. Here the old
    // UI16 is gone even though nothing was parsed.
    EXPECT_EQ(ComValue_Type_NONE, v.type);  // cleared first
    EXPECT_EQ(-1, ComValue_ParseJSON(o, "missing", &v));
    EXPECT_EQ(-8, ComValue_ParseJSON(o, "bad", &v));
    EXPECT_EQ(-1, ComValue_ParseJSON(nullptr, "id", &v));
    // Releases the whole tree. The checks after loading are EXPECT, which do not leave the
    // function, so this line is reached even when one of them fails.
    json_decref(o);
}

// The result says same (0) or different (1) and gives no order, so it cannot be used for sorting.
TEST(ComValue, Compare) {
    struct Case {
        const char* name;
        ComValue a, b;
        int expect;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    ComValue buf2 = Make(ComValue_Type_BUFFER, [](ComValue* v) { v->length = 2; v->value.bytes[0] = 1; });
    // Same bytes as buf2 with one more in use, so the lengths alone must make the two differ.
    ComValue buf3 = buf2;
    buf3.length = 3;
    ComValue buf2b = buf2;
    buf2b.value.bytes[1] = 9;
    ComValue ui16 = Make(ComValue_Type_UI16, [](ComValue* v) { v->value.ui16 = 0x0101; });
    ComValue ui16b = ui16;
    ui16b.value.bytes[2] = 0xff;  // bytes past the width do not count
    // Both values hold the same byte, 1, under different types. Integers of different types are
    // not compared by value, unlike FLOAT against DOUBLE.
    ComValue i8 = Make(ComValue_Type_I8, [](ComValue* v) { v->value.i8 = 1; });
    ComValue ui8 = Make(ComValue_Type_UI8, [](ComValue* v) { v->value.ui8 = 1; });
    ComValue none = Make(ComValue_Type_NONE, nullptr);
    // Two values with the same unknown code compare as the same whatever their bytes are.
    ComValue junk = Make(30, [](ComValue* v) { v->value.ui8 = 1; });
    ComValue junk2 = Make(30, [](ComValue* v) { v->value.ui8 = 2; });
    ComValue s128 = String(std::string(128, 'a').c_str());
    ComValue s128b = s128;
    s128b.value.text[128] = 'z';  // past the 128 text bytes
    // The type of the first value sets the tolerance, about 0.01 for FLOAT and 0.0001 for DOUBLE,
    // so swapping the arguments can change the result. Double 0.5 against float 0.501 differs by
    // 0.001 and counts as different; with a FLOAT first that gap would pass. NaN needs its own
    // handling, as it must match another NaN and differ from numbers although all its ordinary
    // comparisons are false.
    const Case cases[] = {
        {"float 1.000 ~ 1.009", Float(1.0f), Float(1.009f), 0},
        {"float 1.00 vs 1.02", Float(1.0f), Float(1.02f), 1},
        {"float 1.00 ~ 1.01 (single precision)", Float(1.0f), Float(1.01f), 0},
        {"float vs double within", Float(2.0f), Double(2.005), 0},
        {"float vs double beyond", Float(2.0f), Double(2.02), 1},
        {"double vs float within", Double(0.5), Float(0.50005f), 0},
        {"double vs float beyond", Double(0.5), Float(0.501f), 1},
        {"double 0.00005 apart", Double(1.0), Double(1.00005), 0},
        {"double 0.0002 apart", Double(1.0), Double(1.0002), 1},
        {"NaN vs number", Float(nan), Float(1.0f), 1},
        {"NaN vs NaN", Float(nan), Float(nan), 0},
        {"double NaN vs float", Double(std::nan("")), Float(1.0f), 1},
        {"strings", String("abc"), String("abd"), 1},
        {"same strings", String("abc"), String("abc"), 0},
        {"128-byte strings", s128, s128b, 0},
        {"buffer lengths", buf2, buf3, 1},
        {"buffer bytes", buf2, buf2b, 1},
        {"buffer same", buf2, buf2, 0},
        {"UI16 width only", ui16, ui16b, 0},
        {"types differ", i8, ui8, 1},
        {"NONE", none, none, 0},
        {"unknown codes", junk, junk2, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expect, ComValue_Compare(&c.a, &c.b)) << c.name;
}

TEST(ComValue, Conversions) {
    const ComValue i8m5 = Make(ComValue_Type_I8, [](ComValue* v) { v->value.i8 = -5; });
    const ComValue i16m2 = Make(ComValue_Type_I16, [](ComValue* v) { v->value.i16 = -2; });
    const ComValue u64 = Make(ComValue_Type_UI64, [](ComValue* v) { v->value.ui64 = 0x1234567890abcdefull; });
    const ComValue u32 = Make(ComValue_Type_UI32, [](ComValue* v) { v->value.ui32 = 0xffffffffu; });
    const ComValue t = Make(ComValue_Type_BOOL, [](ComValue* v) { v->value.boolean = 1; });
    const ComValue mac = Make(ComValue_Type_MAC, [](ComValue* v) { v->value.mac[0] = 1; });
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();

    EXPECT_EQ(-5, ComValue_ToInt32(&i8m5));
    // The sign is extended to 32 bits before the result is read as unsigned: -5 becomes
    // 0xfffffffb, not 0xfb.
    EXPECT_EQ(0xfffffffbu, ComValue_ToUInt32(&i8m5));
    EXPECT_EQ(-5, ComValue_ToInt64(&i8m5));
    EXPECT_EQ(-2, ComValue_ToInt64(&i16m2));
    EXPECT_EQ(static_cast<int32_t>(0x90abcdef), ComValue_ToInt32(&u64));  // the low 32 bits
    EXPECT_EQ(0x1234567890abcdefull, ComValue_ToUInt64(&u64));
    // Between integer types the low bits are kept as they are, so a large UI32 turns negative.
    // Saturation applies to FLOAT and DOUBLE sources.
    EXPECT_EQ(-1, ComValue_ToInt32(&u32));
    EXPECT_EQ(0xffffffffll, ComValue_ToInt64(&u32));  // unsigned types zero-extend
    EXPECT_EQ(-2.0f, ComValue_ToFloat(&i16m2));
    EXPECT_EQ(4294967295.0, ComValue_ToDouble(&u32));
    EXPECT_EQ(1, ComValue_ToInt32(&t));
    EXPECT_EQ(1.0, ComValue_ToDouble(&t));
    EXPECT_EQ(0.0f, ComValue_ToFloat(&t));
    // A type with no numeric meaning converts to 0 with no error, so a caller who must tell it
    // from a real 0 has to look at the type.
    EXPECT_EQ(0, ComValue_ToInt32(&mac));
    EXPECT_EQ(0.0, ComValue_ToDouble(&mac));

    // In C++ a cast from a floating value to an integer type that cannot hold it is undefined, so
    // the limits and NaN have to be handled before the cast. These rows hit both ends: 3e9 is
    // above INT32_MAX and saturates there, but fits a uint32_t unchanged.
    struct Real {
        ComValue v;
        int32_t i32;
        uint32_t u32;
        int64_t i64;
        uint64_t u64;
    };
    // Truncation toward zero, NaN to 0, saturation at both ends of every result type.
    const Real reals[] = {
        {Float(-7.9f), -7, 0, -7, 0},
        {Float(7.9f), 7, 7, 7, 7},
        {Double(3e9), INT32_MAX, 3000000000u, 3000000000ll, 3000000000ull},
        {Double(-3e9), INT32_MIN, 0, -3000000000ll, 0},
        {Double(1e30), INT32_MAX, UINT32_MAX, INT64_MAX, UINT64_MAX},
        {Float(-inf), INT32_MIN, 0, INT64_MIN, 0},
        {Float(nan), 0, 0, 0, 0},
        {Double(std::nan("")), 0, 0, 0, 0},
    };
    for (const Real& r : reals) {
        SCOPED_TRACE(ComValue_ToString(&r.v));
        EXPECT_EQ(r.i32, ComValue_ToInt32(&r.v));
        EXPECT_EQ(r.u32, ComValue_ToUInt32(&r.v));
        EXPECT_EQ(r.i64, ComValue_ToInt64(&r.v));
        EXPECT_EQ(r.u64, ComValue_ToUInt64(&r.v));
    }

    struct Truth {
        ComValue v;
        bool expect;
    };
    // A number is true from 1 upwards, which is not the C rule: -5, -2.0 and 0.99 are all false. A
    // UI32 of 0xffffffff is true, so it is judged as unsigned and not as -1. For text, "True" and
    // "true" count and "yes" does not.
    const Truth truths[] = {
        {i8m5, false},
        {Make(ComValue_Type_I32, [](ComValue* v) { v->value.i32 = 3; }), true},
        {u32, true},
        {Make(ComValue_Type_UI16, nullptr), false},
        {Float(0.99f), false},
        {Float(1.0f), true},
        {Double(-2.0), false},
        {String("True"), true},
        {String("true"), true},
        {String("yes"), false},
        {t, true},
        {mac, false},
    };
    for (const Truth& c : truths) EXPECT_EQ(c.expect, ComValue_ToBool(&c.v)) << ComValue_ToString(&c.v);
}

// With 0 as the last argument SetFloat and SetDouble keep the type the value already has and
// convert the number to it. With 1 they change the type to FLOAT or DOUBLE.
TEST(ComValue, SettersByCurrentType) {
    struct Case {
        uint8_t type;
        double number;
        const char* viaFloat;
        const char* viaDouble;
    };
    const Case cases[] = {
        {ComValue_Type_UI8, 300.7, "UI8(255)", "UI8(255)"},  // saturates instead of wrapping to 44
        {ComValue_Type_UI8, -5.0, "UI8(0)", "UI8(0)"},
        {ComValue_Type_I16, -3.7, "I16(-3)", "I16(-3)"},
        {ComValue_Type_I16, 1e9, "I16(32767)", "I16(32767)"},
        {ComValue_Type_UI32, 123456.9, "UI32(123456)", "UI32(123456)"},
        {ComValue_Type_I64, -1e30, "I64(-9223372036854775808)", "I64(-9223372036854775808)"},
        {ComValue_Type_UI64, std::nan(""), "UI64(0)", "UI64(0)"},
        {ComValue_Type_BOOL, 0.99, "BOOL(False)", "BOOL(False)"},
        {ComValue_Type_BOOL, 1.0, "BOOL(True)", "BOOL(True)"},
        {ComValue_Type_FLOAT, 2.25, "FLOAT(2.25)", "FLOAT(2.25)"},
        {ComValue_Type_DOUBLE, 0.125, "DOUBLE(0.1250)", "DOUBLE(0.1250)"},
        {ComValue_Type_STRING, 3.14159, "STRING(3.14)", "STRING(3.1416)"},
        {ComValue_Type_MAC, 5.0, "MAC(000000000000)", "MAC(000000000000)"},
    };
    for (const Case& c : cases) {
        ComValue f = Make(c.type, nullptr);
        // The amounts all lie within float's range or are NaN, so narrowing them is well defined.
        // The two setters then differ just in the STRING row, where the text has two decimals or
        // four.
        ComValue_SetFloat(&f, static_cast<float>(c.number), 0);
        EXPECT_STREQ(c.viaFloat, ComValue_ToString(&f));
        ComValue d = Make(c.type, nullptr);
        ComValue_SetDouble(&d, c.number, 0);
        EXPECT_STREQ(c.viaDouble, ComValue_ToString(&d));
    }
    ComValue s = Make(ComValue_Type_STRING, nullptr);
    ComValue_SetDouble(&s, 1e300, 0);  // 306 characters: cut to a STRING's 128
    EXPECT_EQ(128u, std::strlen(s.value.text));
    // The length counts the 128 characters and the closing NUL.
    EXPECT_EQ(129, s.length);

    ComValue forced;
    ComValue_SetUInt8(&forced, 3);
    // Without the 1 the value would stay a UI8 and hold 1.
    ComValue_SetFloat(&forced, 1.5f, 1);
    EXPECT_STREQ("FLOAT(1.50)", ComValue_ToString(&forced));
    EXPECT_EQ(1, forced.length);  // the length byte is left alone
    ComValue_SetDouble(&forced, 2.5, 1);
    EXPECT_STREQ("DOUBLE(2.5000)", ComValue_ToString(&forced));

    // Here the type is the one the target has before the call, and the source is converted to it.
    // A result of -1 means that the target type takes no conversion.
    struct Smart {
        uint8_t type;
        ComValue source;
        const char* expect;
        int result;
    };
    // A STRING target gets the bare form, "21.50" and not "FLOAT(21.50)". 1e19 is above INT64_MAX
    // but fits a UI64, so that conversion cannot go through a signed 64-bit integer. The two
    // refused rows show the target still zero.
    const Smart smarts[] = {
        {ComValue_Type_UI8, Make(ComValue_Type_UI32, [](ComValue* v) { v->value.ui32 = 0x1ff; }), "UI8(255)", 0},
        {ComValue_Type_I8, Float(-3.9f), "I8(-3)", 0},
        {ComValue_Type_UI64, Double(1e19), "UI64(10000000000000000000)", 0},
        {ComValue_Type_BOOL, String("True"), "BOOL(True)", 0},
        {ComValue_Type_DOUBLE, Make(ComValue_Type_BOOL, [](ComValue* v) { v->value.boolean = 1; }), "DOUBLE(1.0000)", 0},
        {ComValue_Type_STRING, Make(ComValue_Type_BOOL, [](ComValue* v) { v->value.boolean = 1; }), "STRING(true)", 0},
        {ComValue_Type_STRING, Float(21.5f), "STRING(21.50)", 0},
        {ComValue_Type_UUID, Float(1.0f), "UUID(00000000-0000-0000-0000-000000000000)", -1},
        {ComValue_Type_NONE, Float(1.0f), "NONE()", -1},
    };
    for (const Smart& c : smarts) {
        ComValue v = Make(c.type, nullptr);
        EXPECT_EQ(c.result, ComValue_SetSmart(&v, &c.source)) << c.expect;
        EXPECT_STREQ(c.expect, ComValue_ToString(&v));
    }
    // Source and target may be the same object, so the target must not be cleared before the
    // source has been read.
    ComValue self = String("self");
    EXPECT_EQ(0, ComValue_SetSmart(&self, &self));
    EXPECT_STREQ("STRING(self)", ComValue_ToString(&self));
}

TEST(ComValue, Arithmetic) {
    struct Case {
        const char* start;
        char op;  // '+' Increment, '-' Decrement, '*' Multiply
        double amount;
        const char* expect;
    };
    // Wrapping works on the stored width: 65535 + 2 is 65537, and less 65536 leaves 1. Products
    // are cut toward zero, so 3 * 2.9 = 8.7 gives 8. BOOL and STRING are left as they were, with
    // no error reported.
    const Case cases[] = {
        {"UI8(255)", '+', 1, "UI8(0)"},  // 8- and 16-bit counters wrap
        {"UI8(0)", '-', 1, "UI8(255)"},
        {"UI16(65535)", '+', 2, "UI16(1)"},
        {"I8(127)", '+', 1, "I8(-128)"},
        {"I16(10)", '*', -2.5, "I16(-25)"},
        {"UI32(4294967295)", '+', 1, "UI32(4294967295)"},  // wider types saturate
        {"UI32(0)", '-', 1, "UI32(0)"},
        {"I32(2147483647)", '*', 2, "I32(2147483647)"},
        {"I64(-5)", '*', 1e300, "I64(-9223372036854775808)"},
        {"UI64(7)", '*', std::nan(""), "UI64(0)"},
        {"UI8(3)", '*', 2.9, "UI8(8)"},
        {"FLOAT(1.25)", '+', 0.5, "FLOAT(1.75)"},
        {"DOUBLE(1.5)", '*', 3, "DOUBLE(4.5000)"},
        {"BOOL(True)", '+', 1, "BOOL(True)"},
        {"STRING(7)", '+', 1, "STRING(7)"},
    };
    for (const Case& c : cases) {
        ComValue v;
        // The parser returns a negative code on failure and does not write its output, so going on
        // would work on a value that was never set.
        ASSERT_GT(Parse(c.start, &v), 0) << c.start;
        if (c.op == '+') ComValue_Increment(&v, c.amount);
        // Decrement takes an int, while the other two take a double, so amounts used with '-' must
        // be whole numbers.
        if (c.op == '-') ComValue_Decrement(&v, static_cast<int>(c.amount));
        if (c.op == '*') ComValue_Multiply(&v, c.amount);
        EXPECT_STREQ(c.expect, ComValue_ToString(&v)) << c.start << " " << c.op << " " << c.amount;
    }
    ComValue big;
    ASSERT_GT(Parse("I32(0)", &big), 0);
    // 0 minus INT32_MIN is 2147483648, one more than an I32 can hold, so the result saturates at
    // the top. The amount has to be widened before its sign is changed.
    ComValue_Decrement(&big, INT32_MIN);  // -INT32_MIN does not fit an int
    EXPECT_STREQ("I32(2147483647)", ComValue_ToString(&big));

    struct Delta {
        const char* a;
        const char* b;
        int result;
        const char* expect;  // out read as a's type
    };
    // Differences wrap in the width of the type, also for the 32-bit types that saturate in
    // Increment: 1 - 3 in UI8 gives 254, and the lowest I32 minus 1 gives the highest. A result of
    // 1 reports two different types. Two STRINGs give 0 but leave the output as it was.
    const Delta deltas[] = {
        {"UI8(1)", "UI8(3)", 0, "UI8(254)"},
        {"I32(-2147483648)", "I32(1)", 0, "I32(2147483647)"},
        {"I64(5)", "I64(7)", 0, "I64(-2)"},
        {"BOOL(True)", "BOOL(False)", 0, "BOOL(True)"},
        {"FLOAT(2.5)", "FLOAT(0.25)", 0, "FLOAT(2.25)"},
        {"UI8(1)", "I8(1)", 1, "UI8(99)"},
        {"STRING(a)", "STRING(b)", 0, "UI8(99)"},
    };
    for (const Delta& d : deltas) {
        ComValue a, b, out;
        ASSERT_GT(Parse(d.a, &a), 0);
        ASSERT_GT(Parse(d.b, &b), 0);
        // Besides marking an untouched output, this gives it a valid type, which GetDelta does not
        // set.
        ComValue_SetUInt8(&out, 99);
        EXPECT_EQ(d.result, ComValue_GetDelta(&a, &b, &out)) << d.a;
        if (d.result == 0 && a.type < ComValue_Type_STRING) out.type = a.type;  // only the value is written
        EXPECT_STREQ(d.expect, ComValue_ToString(&out)) << d.a << " - " << d.b;
    }
}

// The last argument of SetString decides about text over 128 bytes: 0 refuses it and keeps the old
// value, 1 cuts it. Null is refused either way.
TEST(ComValue, SetStringAndSize) {
    ComValue v;
    ComValue_SetUInt8(&v, 4);
    const std::string t128(128, 'k'), t129(129, 'k');
    EXPECT_EQ(-1, ComValue_SetString(&v, t129.c_str(), 0));
    EXPECT_STREQ("UI8(4)", ComValue_ToString(&v));
    EXPECT_EQ(-1, ComValue_SetString(&v, nullptr, 1));
    EXPECT_EQ(0, ComValue_SetString(&v, t129.c_str(), 1));
    EXPECT_EQ(t128, v.value.text);
    EXPECT_EQ(129, v.length);
    EXPECT_EQ(0, ComValue_SetString(&v, "", 0));
    // The length includes the NUL, so empty text has length 1.
    EXPECT_EQ(1, v.length);

    // The size counts what the value uses, not its whole area: "abc" with its NUL is 4, although
    // the raw form moves 129 bytes for it. BOOL counts as one full byte.
    struct Size {
        const char* text;
        uint32_t size;
    };
    const Size sizes[] = {{"NONE()", 0},       {"UI8(1)", 1},        {"UI64(1)", 8},     {"BOOL(False)", 1},
                          {"DOUBLE(1)", 8},    {"STRING(abc)", 4},   {"BUFFER(0102)", 2}, {"UUID(a3d1e733-06cb-4741-8570-15393e262402)", 16},
                          {"MAC(001122334455)", 6}, {"IP(1.2.3.4)", 4}};
    for (const Size& s : sizes) {
        ASSERT_GT(Parse(s.text, &v), 0);
        EXPECT_EQ(s.size, ComValue_GetSize(&v)) << s.text;
        if (v.type != ComValue_Type_BOOL && v.type != ComValue_Type_NONE) {
            EXPECT_EQ(s.size, v.length) << s.text;
        }
    }
    ComValue full = Make(ComValue_Type_STRING, nullptr);
    std::memset(full.value.text, 'z', sizeof full.value.text);  // no NUL anywhere
    // The search for the end of the text must stop within the area. The size is then 128
    // characters plus the NUL that a proper STRING would have.
    EXPECT_EQ(129u, ComValue_GetSize(&full));
    EXPECT_EQ(std::string(128, 'z'), ComValue_ToString_ex(&full));
    // An unknown code does not fail here: it has size 0 and prints like NONE, so the text alone
    // does not reveal it.
    ComValue junk = Make(40, nullptr);
    EXPECT_EQ(0u, ComValue_GetSize(&junk));
    EXPECT_STREQ("NONE()", ComValue_ToString(&junk));
    EXPECT_STREQ("", ComValue_ToString_ex(&junk));
}

TEST(ComValue, RawFormNeverPassesTheRoom) {
    struct Case {
        const char* text;
        // Bytes the raw form needs for the type. The content does not matter: BUFFER(01) needs
        // 129, the same as a full one.
        uint32_t moved;
    };
    const Case cases[] = {{"BOOL(True)", 1}, {"STRING(abc)", 129}, {"BUFFER(01)", 129}, {"UI16(1)", 2},
                          {"UUID(a3d1e733-06cb-4741-8570-15393e262402)", 16}, {"IP(1.2.3.4)", 4}};
    for (const Case& c : cases) {
        ComValue v;
        ASSERT_GT(Parse(c.text, &v), 0);
        // Exactly the room one byte short, in its own heap block so that ASan sees any overrun.
        std::vector<uint8_t> room(c.moved - 1 ? c.moved - 1 : 1);
        // For BOOL the room given is 0 while the block still has one byte, so the pointer stays
        // usable and the refusal comes from the size alone.
        EXPECT_EQ(-2, ComValue_WriteToBuffer(&v, room.data(), c.moved - 1)) << c.text;
        EXPECT_EQ(-2, ComValue_ReadFromBuffer(&v, room.data(), c.moved - 1)) << c.text;
        std::vector<uint8_t> exact(c.moved);
        // The exact size must be enough, so the limit is not one byte too strict. The value is
        // still usable after the refused read just before.
        EXPECT_EQ(static_cast<int>(c.moved), ComValue_WriteToBuffer(&v, exact.data(), c.moved)) << c.text;
    }
    ComValue junk = Make(18, nullptr);
    uint8_t raw[200];
    // 200 bytes would be plenty for a known type, so -1 reports the unknown code and is distinct
    // from -2 for too little room.
    EXPECT_EQ(-1, ComValue_WriteToBuffer(&junk, raw, sizeof raw));
    EXPECT_EQ(-1, ComValue_ReadFromBuffer(&junk, raw, sizeof raw));
    ComValue none = Make(ComValue_Type_NONE, nullptr);
    // Here 0 means success with nothing to move. Callers have to test for a negative result, not
    // for zero.
    EXPECT_EQ(0, ComValue_WriteToBuffer(&none, raw, 0));

    // A raw STRING without a NUL is cut at its 128th byte; a BOOL reads true only from 1.
    std::memset(raw, 'q', sizeof raw);
    ComValue s = Make(ComValue_Type_STRING, nullptr);
    EXPECT_EQ(129, ComValue_ReadFromBuffer(&s, raw, sizeof raw));
    EXPECT_EQ(std::string(128, 'q'), s.value.text);
    EXPECT_EQ(129, s.length);
    ComValue b = Make(ComValue_Type_BOOL, nullptr);
    raw[0] = 2;
    EXPECT_EQ(1, ComValue_ReadFromBuffer(&b, raw, 1));
    EXPECT_EQ(0, b.value.boolean);
    // High byte first, as on the wire. 0x41ac0000 has exponent 131 - 127 = 4 and fraction 1.34375,
    // and 16 * 1.34375 = 21.5.
    const uint8_t be[4] = {0x41, 0xac, 0, 0};
    ComValue f = Make(ComValue_Type_FLOAT, nullptr);
    EXPECT_EQ(4, ComValue_ReadFromBuffer(&f, be, 4));
    EXPECT_EQ(21.5f, f.value.f);
}

// Codes used: -1 when bytes are missing, -2 when there is nothing to read, -3 for an unknown type
// and -4 for a STRING or BUFFER that is too long for the value.
TEST(ComValue, WireReadRefusesBadInput) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int code;
    };
    // 12 is the type code of STRING. The closing NUL is present after 200 characters, so the
    // refusal is due to the length and not to a missing end.
    std::vector<uint8_t> longString{12};
    longString.insert(longString.end(), 200, 'x');
    longString.push_back(0);
    std::vector<uint8_t> exactString{12};
    exactString.insert(exactString.end(), 128, 'y');
    exactString.push_back(0);
    // 13 is the type code of BUFFER and the next byte its length. 129 is the largest accepted; the
    // block with 130 has all its bytes too, so it must fail on the length byte itself.
    std::vector<uint8_t> maxBuffer{13, 129};
    maxBuffer.insert(maxBuffer.end(), 129, 7);
    std::vector<uint8_t> overBuffer{13, 130};
    overBuffer.insert(overBuffer.end(), 130, 7);
    const Case cases[] = {
        {"unknown type", {18, 1}, -3},
        {"unknown type 255", {255}, -3},
        {"short UI16", {2, 1}, -1},
        {"short UI64", {4, 1, 2, 3, 4, 5, 6, 7}, -1},
        {"short DOUBLE", {11}, -1},
        {"BOOL without byte", {9}, -1},
        {"STRING without NUL", {12, 'a', 'b'}, -1},
        {"STRING of 200 bytes", longString, -4},  // not read on into the following fields
        {"STRING of 128 bytes", exactString, 0},
        {"BUFFER without length", {13}, -1},
        {"BUFFER short", {13, 3, 1, 2}, -1},
        {"BUFFER of 129", maxBuffer, 0},
        {"BUFFER of 130", overBuffer, -4},
        {"BUFFER empty", {13, 0}, 0},
        {"UUID short", {14, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, -1},
        {"MAC short", {16, 1, 2, 3, 4, 5}, -1},
        {"E48ID short", {15}, -1},
        {"BOOL 5 is true", {9, 5}, 0},
        {"NONE", {0}, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> mem(c.bytes);
        Buffer b;
        ASSERT_EQ(0, Buffer_Set(&b, mem.data(), static_cast<uint32_t>(mem.size())));
        // Buffer_Set alone leaves nothing to read. This step marks the bytes already in memory as
        // written, which makes them available to the reader.
        ASSERT_EQ(0, Buffer_ForwardWrite(&b, static_cast<uint32_t>(mem.size())));
        ComValue v;
        ComValue_SetUInt8(&v, 1);
        EXPECT_EQ(c.code, Buffer_ReadComValue(&b, &v)) << c.name;
        if (c.code < 0) {
            EXPECT_EQ(mem.size(), b.m_BytesLeft) << c.name;  // nothing consumed
            // After a failed read the old UI8 is gone, so callers cannot mistake the previous
            // value for a new one.
            EXPECT_EQ(ComValue_Type_NONE, v.type) << c.name;
            EXPECT_EQ(0, v.length) << c.name;
        } else {
            EXPECT_EQ(0u, b.m_BytesLeft) << c.name;
            EXPECT_EQ(c.bytes[0], v.type) << c.name;
        }
    }
    uint8_t one[1];
    Buffer empty;
    ASSERT_EQ(0, Buffer_Set(&empty, one, 1));
    ComValue v;
    ComValue_SetUInt8(&v, 42);
    // An empty buffer is the exception to that clearing: it has its own code and the old value
    // stays.
    EXPECT_EQ(-2, Buffer_ReadComValue(&empty, &v));
    EXPECT_STREQ("UI8(42)", ComValue_ToString(&v));  // untouched

    // BOOL reads any non-zero byte as true; the 128-byte STRING keeps all of its text.
    std::vector<uint8_t> mem = {9, 5};
    // Two values back to back in one buffer: the STRING can be read correctly only if the BOOL
    // took exactly its two bytes.
    mem.insert(mem.end(), exactString.begin(), exactString.end());
    Buffer b;
    ASSERT_EQ(0, Buffer_Set(&b, mem.data(), static_cast<uint32_t>(mem.size())));
    ASSERT_EQ(0, Buffer_ForwardWrite(&b, static_cast<uint32_t>(mem.size())));
    ASSERT_EQ(0, Buffer_ReadComValue(&b, &v));
    EXPECT_STREQ("BOOL(True)", ComValue_ToString(&v));
    ASSERT_EQ(0, Buffer_ReadComValue(&b, &v));
    EXPECT_EQ(std::string(128, 'y'), v.value.text);
    EXPECT_EQ(129, v.length);
}

TEST(ComValue, WireWriteIsAllOrNothing) {
    ComValue v = Make(ComValue_Type_UI32, [](ComValue* x) { x->value.ui32 = 7; });
    // One byte less than a UI32 needs on the wire, which is its type byte plus 4.
    uint8_t mem[4];
    Buffer b;
    ASSERT_EQ(0, Buffer_Set(&b, mem, sizeof mem));
    EXPECT_EQ(-1, Buffer_AddComValue(&b, &v));  // the type byte fits, the value does not
    // The type byte already written has to be taken back. If it stayed, a reader would take it for
    // the start of a value and read the following fields as its content.
    EXPECT_EQ(0u, b.m_DataSize);
    EXPECT_EQ(0u, b.m_BytesLeft);
    vz::test::CaptureStdout quiet;
    ComValue s = String("abcd");
    // "abcd" needs 6 bytes: the type, four characters and the NUL.
    EXPECT_EQ(-1, Buffer_AddComValue(&b, &s));
    EXPECT_EQ(0u, b.m_DataSize);
    ComValue junk = Make(19, nullptr);
    EXPECT_EQ(-1, Buffer_AddComValue(&b, &junk));
    // A BUFFER holds at most 129 bytes, so copying by this length would read beyond the value's
    // own data.
    ComValue bad = Make(ComValue_Type_BUFFER, [](ComValue* x) { x->length = 200; });
    EXPECT_EQ(-1, Buffer_AddComValue(&b, &bad));
    EXPECT_EQ(0u, b.m_DataSize);

    // A STRING without a NUL in its area still goes out as at most 128 bytes and a NUL.
    ComValue full = Make(ComValue_Type_STRING, nullptr);
    std::memset(full.value.text, 'z', sizeof full.value.text);
    // 0c is 12, the type code of STRING, and 7a is the letter z. The 129th z must not be sent, as
    // a reader refuses more than 128 characters.
    std::string expect = "0c";
    for (int i = 0; i < 128; ++i) expect += "7a";
    EXPECT_EQ(expect + "00", WireHex(full));
}

TEST(ComValue, RandomAndUuid) {
    ComValue a, b;
    ComValue_Randomize(&a, ComValue_Type_UUID);
    ComValue_Randomize(&b, ComValue_Type_UUID);
    EXPECT_EQ(ComValue_Type_UUID, a.type);
    // Relies on chance, but a version-4 uuid has 122 random bits, so two equal ones are not to be
    // expected.
    EXPECT_EQ(1, ComValue_Compare(&a, &b));
    EXPECT_EQ(4, a.value.uuid[6] >> 4);  // taken from a version-4 uuid
    uuid id;
    EXPECT_EQ(0, ComValue_ToUUID(&a, &id));
    // The conversion fills both the bytes and the text of the uuid, and the two must agree with
    // the value.
    EXPECT_EQ(0, std::memcmp(id.data, a.value.uuid, 16));
    EXPECT_EQ(std::string(ComValue_ToString_ex(&a)), id.text);
    EXPECT_EQ(-1, ComValue_ToUUID(&a, nullptr));
    ComValue u8;
    ComValue_SetUInt8(&u8, 1);
    // A value of another type is refused even though a valid output is given; -1 is for the
    // missing output.
    EXPECT_EQ(-2, ComValue_ToUUID(&u8, &id));

    for (uint8_t code = 0; code < ComValue_TypeCount; ++code) {
        ComValue r;
        ComValue_Randomize(&r, code);
        EXPECT_EQ(code, r.type);
        const std::string text = ComValue_RandomizeToString(code);
        // The random text must begin with the type's name and an opening parenthesis, the frame
        // that the parser expects.
        EXPECT_EQ(0u, text.find(ComValue_Type_ToString(code) + std::string("("))) << text;
        if (code == ComValue_Type_UI8) {
            // Only the first byte is filled.
            EXPECT_EQ(0, r.value.bytes[1]);
        }
        // These three types get no random content: the type is set and the whole area stays zero.
        if (code == ComValue_Type_STRING || code == ComValue_Type_BUFFER || code == ComValue_Type_NONE) {
            for (uint8_t byte : r.value.bytes) ASSERT_EQ(0, byte);
        }
    }
    // BOOL comes out both ways over enough draws.
    int trues = 0;
    for (int i = 0; i < 200; ++i) {
        ComValue r;
        ComValue_Randomize(&r, ComValue_Type_BOOL);
        // A boolean is stored as 0 or 1, so the sum counts the true draws. With even odds, 200
        // equal draws in a row are practically impossible, so a failure points to the generator.
        trues += r.value.boolean;
    }
    EXPECT_GT(trues, 0);
    EXPECT_LT(trues, 200);
}

// The C scanning functions accept "inf" and "nan", so the parser has to refuse them itself. It
// must also catch numbers too large for the type: 1e999 for a double, and 1e39 for a float, whose
// largest value is about 3.4e38.
TEST(ComValue, NoFiniteNumberIsAValue) {
    for (const char* text : {"DOUBLE(inf)", "DOUBLE(-inf)", "DOUBLE(nan)", "DOUBLE(1e999)", "FLOAT(1e39)", "FLOAT(nan)"}) {
        SCOPED_TRACE(text);
        ComValue v;
        ComValue_Clear(&v);
        EXPECT_LT(ComValue_Parse(text, &v), 0);
    }
    ComValue d;
    ComValue_Clear(&d);
    ComValue_SetDouble(&d, 1.5, 1);
    EXPECT_EQ(1, ComValue_IsFinite(&d));
    // Written straight into the field, so the check does not depend on how a setter treats
    // infinity.
    d.value.d = std::numeric_limits<double>::infinity();
    EXPECT_EQ(0, ComValue_IsFinite(&d));
    // The type changes together with the field that is filled, because IsFinite must read the area
    // as the current type says.
    d.type = ComValue_Type_FLOAT;
    d.value.f = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(0, ComValue_IsFinite(&d));
    ComValue i;
    ComValue_Clear(&i);
    ComValue_SetUInt8(&i, 3);
    // An integer type has no infinity or NaN, so it counts as finite.
    EXPECT_EQ(1, ComValue_IsFinite(&i));
}
