// The store's files checked from the outside: an independent Python reader and writer of the
// documented layout (tests/peers/dovivo_decode/dovivo_decode.py) decodes what this code writes,
// this code reads what the Python side built, and an export gives the slots the described walk
// gives.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "core/types/uuid.h"
#include "devices/dovivo/DovivoVE.h"
#include "tests/devices/dovivo/DovivoTestUtil.h"

namespace {
using namespace vz::test;

// Built from SourceDir() because the tests name their own files, such as plan.json and the exports
// folder, relative to the directory they run in.
std::string Script() { return std::string(SourceDir()) + "/tests/peers/dovivo_decode/dovivo_decode.py"; }

// Runs the script and parses its output as one JSON value. The text in args reaches the shell as
// it stands, so callers quote their paths with ShellQuote. A failed run or unreadable output is an
// EXPECT failure here and may give nullptr, which callers check before use. The caller owns the
// result and releases it with json_decref.
json_t* Python(const std::string& args) {
    int status = -1;
    const std::string out = RunCommand("/usr/bin/python3 " + ShellQuote(Script()) + " " + args, &status);
    EXPECT_EQ(0, status) << out;
    json_error_t err;
    json_t* j = json_loads(out.c_str(), JSON_DECODE_ANY, &err);
    EXPECT_NE(nullptr, j) << out;
    return j;
}

json_t* Decode(const std::string& path) { return Python("decode " + ShellQuote(path)); }

std::string Dump(const json_t* j) {
    char* t = json_dumps(j, JSON_COMPACT | JSON_ENCODE_ANY | JSON_SORT_KEYS);
    // json_dumps gives NULL when it fails, and a std::string must not be built from that.
    // Otherwise the text is on the heap and is freed once copied.
    std::string s = t ? t : "null";
    free(t);
    return s;
}

json_t* Json(const char* text) {
    json_error_t err;
    // JSON_DECODE_ANY admits a bare value such as 7 or "a" at the top level, which is what the
    // samples hold. The caller owns the result.
    json_t* j = json_loads(text, JSON_DECODE_ANY, &err);
    EXPECT_NE(nullptr, j) << text;
    return j;
}

// Numbers compare within the float's precision; everything else exactly.
bool SameValue(const json_t* a, const json_t* b) {
    // One real is enough for the tolerant branch, since json_equal calls an integer and a real
    // different even when their values match. The tolerance grows with the value: for 21.75 it is
    // 1e-5 * 22.75, about 0.00023, and for 1e30 about 1e25, because a FLOAT cannot hold 1e30
    // exactly.
    if (json_is_number(a) && json_is_number(b) && (json_is_real(a) || json_is_real(b)))
        return std::fabs(json_number_value(a) - json_number_value(b)) <= 1e-5 * (1 + std::fabs(json_number_value(a)));
    return json_equal(a, b);
}

// A missing key, or a value that is not an integer, reads as 0.
int64_t Int(const json_t* o, const char* key) { return json_integer_value(json_object_get(o, key)); }
std::string Str(const json_t* o, const char* key) {
    const char* s = json_string_value(json_object_get(o, key));
    return s ? s : "<none>";
}

std::string HexOf(const char* text) {
    std::string h;
    for (const char* p = text; *p; p++) {
        char b[3];
        // The cast keeps a byte from 0x80 up from being sign-extended: as a negative int 0xc3
        // would print as ffffffc3 and be cut to "ff". "m3/h" gives 6d332f68.
        std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(*p));
        h += b;
    }
    return h;
}

// One type: three values as this code writes them and as JSON the decoder must show.
struct Sample {
    uint8_t type;
    const char* values[3];
    // Used in both directions: the value the decoder must show for a file written here, and the
    // value put into the plan when Python writes the file. BUFFER samples are therefore spelled
    // out to their full 17 bytes.
    const char* json[3];
};
// Samples such as 16909060, which is 0x01020304, have a different value in each byte, so a wrong
// byte order shows. The UI64 row ends at 9223372036854775807 because jansson keeps integers in a
// signed 64-bit type.
const Sample kSamples[] = {
    {ComValue_Type_UI8, {"UI8(0)", "UI8(7)", "UI8(255)"}, {"0", "7", "255"}},
    {ComValue_Type_UI16, {"UI16(1)", "UI16(513)", "UI16(65535)"}, {"1", "513", "65535"}},
    {ComValue_Type_UI32, {"UI32(1)", "UI32(16909060)", "UI32(4294967295)"}, {"1", "16909060", "4294967295"}},
    {ComValue_Type_UI64, {"UI64(1)", "UI64(72623859790382856)", "UI64(9223372036854775807)"},
     {"1", "72623859790382856", "9223372036854775807"}},
    {ComValue_Type_I8, {"I8(-128)", "I8(-1)", "I8(127)"}, {"-128", "-1", "127"}},
    {ComValue_Type_I16, {"I16(-32768)", "I16(-2)", "I16(300)"}, {"-32768", "-2", "300"}},
    {ComValue_Type_I32, {"I32(-2147483648)", "I32(-70000)", "I32(2147483647)"}, {"-2147483648", "-70000", "2147483647"}},
    {ComValue_Type_I64, {"I64(-9223372036854775807)", "I64(-5)", "I64(1234567890123)"},
     {"-9223372036854775807", "-5", "1234567890123"}},
    {ComValue_Type_BOOL, {"BOOL(True)", "BOOL(False)", "BOOL(True)"}, {"true", "false", "true"}},
    {ComValue_Type_FLOAT, {"FLOAT(-1.5)", "FLOAT(21.75)", "FLOAT(1e30)"}, {"-1.5", "21.75", "1e30"}},
    {ComValue_Type_DOUBLE, {"DOUBLE(-0.001)", "DOUBLE(3.14159265358979)", "DOUBLE(1e300)"},
     {"-0.001", "3.14159265358979", "1e300"}},
    {ComValue_Type_STRING, {"STRING(a)", "STRING(two words)", "STRING(\xc3\xa5\xc3\xa4\xc3\xb6)"},
     {"\"a\"", "\"two words\"", "\"\xc3\xa5\xc3\xa4\xc3\xb6\""}},
    {ComValue_Type_BUFFER, {"BUFFER(00)", "BUFFER(0102030405060708090a0b0c0d0e0f1011)", "BUFFER(ff)"},
     {"\"0000000000000000000000000000000000\"", "\"0102030405060708090a0b0c0d0e0f1011\"",
      "\"ff00000000000000000000000000000000\""}},
    {ComValue_Type_UUID, {"UUID(00000000-0000-0000-0000-000000000001)", "UUID(0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9)",
                          "UUID(ffffffff-ffff-ffff-ffff-ffffffffffff)"},
     {"\"00000000000000000000000000000001\"", "\"0a1b2c3d4e5f40618293a4b5c6d7e8f9\"", "\"ffffffffffffffffffffffffffffffff\""}},
    {ComValue_Type_E48ID, {"E48ID(000000000001)", "E48ID(a0b1c2d3e4f5)", "E48ID(ffffffffffff)"},
     {"\"000000000001\"", "\"a0b1c2d3e4f5\"", "\"ffffffffffff\""}},
    {ComValue_Type_MAC, {"MAC(001122334455)", "MAC(66778899aabb)", "MAC(ccddeeff0011)"},
     {"\"001122334455\"", "\"66778899aabb\"", "\"ccddeeff0011\""}},
    {ComValue_Type_IP, {"IP(0.0.0.0)", "IP(10.1.2.3)", "IP(255.255.255.254)"}, {"\"0.0.0.0\"", "\"10.1.2.3\"", "\"255.255.255.254\""}},
};
// With eight slots to a group these fall into groups 0, 1 and 2, at places 0, 1 and 1. Three
// samples thus make a file of three groups, with gaps inside them.
constexpr uint64_t kSlots[3] = {0, 9, 17};

TEST_F(DovivoVEStoreTest, WrittenFilesDecodeFromTheLayoutAlone) {
    for (const Sample& s : kSamples) {
        SCOPED_TRACE(ComValue_Type_ToString(s.type));
        uuid id;
        uuid_Generate(&id);
        Make(s.type, 3600000, 0, id.text);
        // The 77 ms into the slot must not show up in the file: the decoder has to give the slot's
        // own start time.
        for (int i = 0; i < 3; i++) ASSERT_EQ(0, Set(SlotTime(kSlots[i], 77), s.values[i], 0));
        {
            CaptureStdout quiet;
            // Set after the samples on purpose: the header is rewritten with the samples carried
            // along, so the decoder sees the file as it stands after that.
            ASSERT_EQ(0, DovivoVE_SetUnit(&store_, "m3/h"));
        }
        json_t* d = Decode(StorePath(id.text));
        ASSERT_NE(nullptr, d);
        EXPECT_EQ(2, Int(d, "version"));
        char hex[33];
        uuid_ToStringEx(id.data, hex);
        EXPECT_EQ(hex, Str(d, "uuid"));
        EXPECT_TRUE(json_is_true(json_object_get(d, "crc_ok")));
        EXPECT_EQ(static_cast<int64_t>(Start()), Int(d, "start"));
        EXPECT_EQ(3600000, Int(d, "interval"));
        EXPECT_EQ(ComValue_Type_ToString(s.type), Str(d, "type"));
        EXPECT_EQ(HexOf("m3/h"), Str(d, "unit"));
        EXPECT_EQ(3, Int(d, "groups"));
        EXPECT_EQ(Int(d, "end_from_size"), Int(d, "end"));
        const json_t* slots = json_object_get(d, "slots");
        ASSERT_EQ(3u, json_array_size(slots)) << Dump(d);
        for (size_t i = 0; i < 3; i++) {
            const json_t* slot = json_array_get(slots, i);
            EXPECT_EQ(static_cast<int64_t>(kSlots[i]), Int(slot, "n"));
            EXPECT_EQ(static_cast<int64_t>(SlotTime(kSlots[i])), Int(slot, "time"));
            EXPECT_TRUE(json_is_false(json_object_get(slot, "flag2")));
            json_t* want = Json(s.json[i]);
            EXPECT_TRUE(SameValue(want, json_object_get(slot, "value")))
                << s.values[i] << ": " << Dump(json_object_get(slot, "value"));
            json_decref(want);
        }
        json_decref(d);
        Close();
    }
}

// A plan for the Python writer: the file of kStoreId in "cdb".
void Build(const std::string& plan) {
    // An ASSERT in a helper leaves the helper alone, so after a failed build the test goes on to
    // its own check of Open. The store must be closed before Build, which writes a new file at the
    // same path.
    ASSERT_TRUE(WriteFile("plan.json", plan));
    int status = -1;
    const std::string out =
        RunCommand("/usr/bin/python3 " + ShellQuote(Script()) + " build " + ShellQuote(StorePath()) + " plan.json", &status);
    ASSERT_EQ(0, status) << out;
}

// Here slots is a whole JSON array, and extra is pasted in behind it, so it has to begin with a
// comma, as in ', "version": 1'. The uuid is kStoreId without its dashes, which makes the header
// agree with the file name. A flag2 of 255 sets the second flag for all eight slots of a group.
std::string Plan(const char* type, const std::string& slots, const std::string& extra = "") {
    return std::string(R"({"uuid": "0a1b2c3d4e5f40618293a4b5c6d7e8f9", "start": 1704067200000, "interval": 300000,)") +
           R"( "type": ")" + type + R"(", "unit": "kW", "flag2": 255, "slots": )" + slots + extra + "}";
}

TEST_F(DovivoVEStoreTest, FilesBuiltFromTheLayoutReadHere) {
    // The shell prints ok only when mkdir succeeded, and find gives 0 only when the output starts
    // with it.
    ASSERT_EQ(0, RunCommand("mkdir -p cdb && echo ok").find("ok"));
    for (const Sample& s : kSamples) {
        const char* type = ComValue_Type_ToString(s.type);
        SCOPED_TRACE(type);
        std::string slots = "[";
        // Shifted by two, the samples lie in slots 2, 11 and 19: still one per group, but slot 0
        // stays empty for the check that a gap reads as -3.
        for (int i = 0; i < 3; i++)
            slots += std::string(i ? ", " : "") + R"({"n": )" + std::to_string(kSlots[i] + 2) + R"(, "value": )" + s.json[i] + "}";
        Build(Plan(type, slots + "]"));
        ASSERT_EQ(0, Open());
        EXPECT_EQ(1704067200000ull, store_.m_StartTime);
        EXPECT_EQ(300000u, store_.m_Interval);
        EXPECT_STREQ("kW", store_.m_Unit);
        for (int i = 0; i < 3; i++) {
            const Got got = Get(SlotTime(kSlots[i] + 2, 299999));
            EXPECT_EQ(0, got.result);
            // The printed text of these two types is rounded, so it would hide a small error. The
            // numbers themselves are compared, with a tolerance relative to their size.
            if (s.type == ComValue_Type_FLOAT || s.type == ComValue_Type_DOUBLE) {
                ComValue want = Value(s.values[i]);
                EXPECT_NEAR(ComValue_ToDouble(&want), ComValue_ToDouble(&got.raw), 1e-6 * (1 + std::fabs(ComValue_ToDouble(&want))));
            } else if (s.type == ComValue_Type_BUFFER) {
                // Skips the opening quote and takes 34 hex digits. The short form in values would
                // not do, since a read gives the whole field with its zero filling.
                const std::string hex = std::string(s.json[i]).substr(1, 34);  // the 17 stored bytes
                EXPECT_EQ(Text(Value(("BUFFER(" + hex + ")").c_str())), got.value);
            } else {
                EXPECT_EQ(Text(Value(s.values[i])), got.value);
            }
        }
        EXPECT_EQ(-3, Get(SlotTime(0)).result);
        // A write here clears that slot's second flag bit and no other.
        ASSERT_EQ(0, Set(SlotTime(3), s.values[1], 0));
        Close();
        json_t* d = Decode(StorePath());
        ASSERT_NE(nullptr, d);
        std::map<int64_t, bool> flag2;
        size_t i;
        json_t* slot;
        // The array and its slots are borrowed from d, so d alone is released, after the last use
        // of them.
        json_array_foreach(json_object_get(d, "slots"), i, slot) {
            flag2[Int(slot, "n")] = json_is_true(json_object_get(slot, "flag2"));
        }
        // Slots 2 and 3 share one flag byte. Built as 0xFF, it must be 0xF7 after the write to
        // slot 3.
        const std::map<int64_t, bool> want = {{2, true}, {3, false}, {11, true}, {19, true}};
        EXPECT_EQ(want, flag2) << Dump(d);
        json_decref(d);
    }
    // An older version opens; a damaged header is kept aside.
    Build(Plan("UI8", R"([{"n": 1, "value": 5}])", R"(, "version": 1)"));
    ASSERT_EQ(0, Open());
    EXPECT_EQ("UI8(5)", Get(SlotTime(1)).value);
    Close();
    Build(Plan("UI8", R"([{"n": 1, "value": 5}])", R"(, "bad_crc": true)"));
    // Read before the open, because a refused file is moved away to its .bad name.
    const std::string damaged = ReadFile(StorePath());
    EXPECT_EQ(-4, Open());
    EXPECT_EQ(damaged, ReadFile(StorePath() + ".bad"));
}

TEST_F(DovivoVEStoreTest, ExportGivesTheSlotsOfTheDescribedWalk) {
    Make(ComValue_Type_FLOAT, kMinute, 1704103200000ull);  // 10:00:00
    for (uint64_t n = 0; n < 200; n++) {
        if (n % 3 == 0 || (n > 60 && n < 90)) continue;  // gaps, one of them long
        // Slot n holds n + 0.5, so a value tells which source slot it came from. The times lie up
        // to 59 ms into their slots.
        ASSERT_EQ(0, Set(SlotTime(n, n % 60), Value(("FLOAT(" + std::to_string(n) + ".5)").c_str()), 0));
    }
    const struct {
        int64_t from, to;  // ms from the source's start
        uint64_t interval;
    } cases[] = {
        {0, 200 * 60000, 60000},          {0, 200 * 60000, 120000},     {-3600000, 500 * 60000, 300000},
        {25 * 60000 + 1, 99 * 60000, 30000}, {7 * 60000, 70 * 60000, 90000}, {3 * 60000, 9 * 60000, 7000},
        {101 * 60000, 102 * 60000, 1000},  {199 * 60000, 199 * 60000 + 1, 60000}, {91 * 60000, 200 * 60000, 3600000},
    };
    for (const auto& c : cases) {
        // The sum is made in signed numbers because an offset may be negative, as in the range
        // that begins an hour before the source.
        const uint64_t from = static_cast<uint64_t>(static_cast<int64_t>(Start()) + c.from);
        const uint64_t to = static_cast<uint64_t>(static_cast<int64_t>(Start()) + c.to);
        SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to) + " every " + std::to_string(c.interval));
        json_t* want = Python("export " + ShellQuote(StorePath()) + " " + std::to_string(from) + " " + std::to_string(to) +
                              " " + std::to_string(c.interval));
        ASSERT_NE(nullptr, want);
        ASSERT_EQ(0, Int(want, "result"));
        DovivoVE dst;
        {
            CaptureStdout quiet;
            ASSERT_EQ(1, DovivoVE_Initialize(&dst, "exports", nullptr));
            ASSERT_EQ(0, DovivoVE_Export(&store_, from, to, c.interval, &dst));
        }
        // With no uuid given the file has a random name, so the path is copied out of dst before
        // it is disposed of.
        const std::string path = dst.m_Path.text;
        DovivoVE_Dispose(&dst);
        json_t* got = Decode(path);
        ASSERT_NE(nullptr, got);
        EXPECT_TRUE(json_is_true(json_object_get(got, "crc_ok")));
        EXPECT_EQ(Int(want, "start"), Int(got, "start"));
        EXPECT_EQ(Int(want, "interval"), Int(got, "interval"));
        EXPECT_EQ("FLOAT", Str(got, "type"));
        // Comparing whole maps finds missing, extra and shifted slots at once. Equality may be
        // exact, since values up to 199.5 in steps of a half fit a FLOAT without rounding.
        std::map<int64_t, double> a, b;
        size_t i;
        json_t* slot;
        json_array_foreach(json_object_get(want, "slots"), i, slot) a[Int(slot, "n")] = json_number_value(json_object_get(slot, "value"));
        json_array_foreach(json_object_get(got, "slots"), i, slot) b[Int(slot, "n")] = json_number_value(json_object_get(slot, "value"));
        // Two empty maps would compare equal and prove nothing.
        EXPECT_FALSE(a.empty());
        EXPECT_EQ(a, b) << Dump(want) << "\n" << Dump(got);
        json_decref(want);
        json_decref(got);
    }
}

}  // namespace
