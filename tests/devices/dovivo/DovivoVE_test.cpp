// The time-series store: its file layout, slots over time, reopening, damaged files, export.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "core/types/uuid.h"
#include "core/util/crc16.h"
#include "core/util/hex.h"
#include "devices/dovivo/DovivoVE.h"
#include "tests/devices/dovivo/DovivoTestUtil.h"

namespace {
using namespace vz::test;

// Takes a std::string so that zero bytes count like the rest. The unsigned loop variable keeps c
// >> 4 within 0 to 15, as the index into digits needs: 0xc8 gives "c8".
std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string h;
    for (unsigned char c : bytes) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

// Reads eight bytes, highest first. The string must hold at least at + 8 bytes, as the index is
// not checked. An interval field ending in 0d bb a0 builds up as 0x0d, 0x0dbb, 0x0dbba0, which is
// 900000.
uint64_t BE64(const std::string& b, size_t at) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; i++) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

// A fresh id means a fresh file, so a case does not meet samples left by the case before it.
std::string NewId() {
    uuid id;
    uuid_Generate(&id);
    return id.text;
}

// Every value type: its width, a sample, what a read gives back and the raw field bytes.
struct TypeCase {
    uint8_t type;
    // Also the number of value bytes in a group, since eight slots of this many bits take this
    // many bytes: 16 for UI16, 1 for BOOL.
    uint32_t bits;
    const char* written;
    // Differs from written where the store or the text form changes it: a FLOAT prints two
    // decimals, and a short BUFFER comes back filled with zeros to 17 bytes.
    const char* read;    // the value text a read gives
    const char* field;   // the first bytes of slot 20's value field, in hex
};
// The field column pins the stored byte order, highest byte first: 60000 is ea60. Signed values
// are in two's complement, so -100 is 9c. For STRING it covers the text and the zero after it, not
// all 128 bytes.
const TypeCase kTypes[] = {
    {ComValue_Type_UI8, 8, "UI8(200)", "UI8(200)", "c8"},
    {ComValue_Type_UI16, 16, "UI16(60000)", "UI16(60000)", "ea60"},
    {ComValue_Type_UI32, 32, "UI32(4000000000)", "UI32(4000000000)", "ee6b2800"},
    {ComValue_Type_UI64, 64, "UI64(18000000000000000000)", "UI64(18000000000000000000)", "f9ccd8a1c5080000"},
    {ComValue_Type_I8, 8, "I8(-100)", "I8(-100)", "9c"},
    {ComValue_Type_I16, 16, "I16(-30000)", "I16(-30000)", "8ad0"},
    {ComValue_Type_I32, 32, "I32(-2000000000)", "I32(-2000000000)", "88ca6c00"},
    {ComValue_Type_I64, 64, "I64(-9000000000000000000)", "I64(-9000000000000000000)", "831993af1d7c0000"},
    {ComValue_Type_BOOL, 1, "BOOL(True)", "BOOL(True)", "10"},  // slot 20 is bit 4 of its group
    {ComValue_Type_FLOAT, 32, "FLOAT(21.5)", "FLOAT(21.50)", "41ac0000"},
    {ComValue_Type_DOUBLE, 64, "DOUBLE(-3.1416)", "DOUBLE(-3.1416)", "c00921ff2e48e8a7"},
    {ComValue_Type_STRING, 1024, "STRING(hello)", "STRING(hello)", "68656c6c6f00"},
    {ComValue_Type_BUFFER, 136, "BUFFER(0102030405)", "BUFFER(0102030405000000000000000000000000)",
     "010203040500000000000000000000000000"},
    {ComValue_Type_UUID, 128, "UUID(00112233-4455-6677-8899-aabbccddeeff)", "UUID(00112233-4455-6677-8899-aabbccddeeff)",
     "00112233445566778899aabbccddeeff"},
    {ComValue_Type_E48ID, 48, "E48ID(0a0b0c0d0e0f)", "E48ID(0a0b0c0d0e0f)", "0a0b0c0d0e0f"},
    {ComValue_Type_MAC, 48, "MAC(a1b2c3d4e5f6)", "MAC(a1b2c3d4e5f6)", "a1b2c3d4e5f6"},
    {ComValue_Type_IP, 32, "IP(192.168.1.20)", "IP(192.168.1.20)", "c0a80114"},
};

TEST_F(DovivoVEStoreTest, EachTypeTakesItsWidthPerSlotAndReadsBack) {
    for (const TypeCase& c : kTypes) {
        SCOPED_TRACE(c.written);
        const std::string id = NewId();
        Make(c.type, kMinute, 0, id.c_str());
        ASSERT_EQ(c.bits, ComValue_GetBitSize(c.type));
        uint64_t slot = 0;
        // The last millisecond of the minute still belongs to slot 20, and the time handed back is
        // the slot's start.
        EXPECT_EQ(0, Set(SlotTime(20, 59999), c.written, 0, &slot));
        EXPECT_EQ(SlotTime(20), slot);
        // Slot 20 lies in group 2: the file grows by three whole groups of B + 2 bytes.
        const std::string bytes = ReadFile(StorePath(id.c_str()));
        // The header takes 52 bytes, and a group its values plus a filled byte and a second flag
        // byte. For UI16 that is 52 + 3 * 18 = 106.
        ASSERT_EQ(52u + 3u * (c.bits + 2u), bytes.size());
        const size_t group = 52 + 2 * (c.bits + 2);
        // Slot 20 is the fifth of its group, so four values lie before it: for UI16 group 2 starts
        // at 88 and the value at 96. All eight BOOL values share the group's first byte, so there
        // the offset is 0.
        const size_t value = group + (c.type == ComValue_Type_BOOL ? 0 : 4 * (c.bits / 8));
        const std::string field = c.field;
        EXPECT_EQ(field, Hex(bytes.substr(value, field.size() / 2)));
        // The filled byte follows the values, with one bit per slot counted from the lowest: 20 %
        // 8 is 4, hence 0x10.
        EXPECT_EQ(0x10, static_cast<unsigned char>(bytes[group + c.bits])) << "filled bit 4";
        EXPECT_EQ(0x00, static_cast<unsigned char>(bytes[group + c.bits + 1])) << "second flag cleared";
        // Growing the file created these slots too, two whole groups and the first four of group
        // 2. They must read as empty, not as a value of zero.
        for (uint64_t n = 0; n < 20; n++) EXPECT_EQ(-3, Get(SlotTime(n, 5)).result) << "slot " << n;
        const Got got = Get(SlotTime(20, 1234));
        EXPECT_EQ(0, got.result);
        EXPECT_EQ(Text(Value(c.read)), got.value);
        EXPECT_EQ(SlotTime(20), got.time);
        Close();
    }
}

TEST_F(DovivoVEStoreTest, HeaderHoldsTheSeriesAndItsCrc) {
    Make(ComValue_Type_FLOAT, 900000);
    CaptureStdout quiet;
    ASSERT_EQ(0, DovivoVE_SetUnit(&store_, "kWh"));
    const std::string h = FileBytes();
    ASSERT_EQ(52u, h.size());
    uuid id;
    ASSERT_EQ(0, uuid_Parse(&id, kStoreId));
    EXPECT_EQ(2, h[0]);
    EXPECT_EQ(0, std::memcmp(h.data() + 1, id.data, 16));
    // Created at 10:17:31 with 15-minute slots: the series starts at 10:15:00.
    EXPECT_EQ(1704104100000ull, BE64(h, 17));
    EXPECT_EQ(1704104100000ull, BE64(h, 25)) << "no groups yet: end = start";
    EXPECT_EQ(900000u, BE64(h, 33));
    EXPECT_EQ(ComValue_Type_FLOAT, h[41]);
    // Built with its length, because the zeros that fill the unit to eight bytes would otherwise
    // end the string early.
    EXPECT_EQ(std::string("kWh\0\0\0\0\0", 8), h.substr(42, 8));
    // The CRC starts from 0xFFFF and covers bytes 1 to 49. The version in byte 0 is left out,
    // which the tests of damaged headers rely on. It is stored high byte first.
    const uint16_t crc = crc16(0xFFFF, h.data() + 1, 49);
    EXPECT_EQ(crc >> 8, static_cast<unsigned char>(h[50]));
    EXPECT_EQ(crc & 0xFF, static_cast<unsigned char>(h[51]));
    Buffer b;
    ASSERT_EQ(0, Buffer_Allocate(&b, 8, 1));
    // The header exported to a buffer must be byte for byte the one in the file, CRC included.
    ASSERT_EQ(0, DovivoVE_ExportHeaderToBuffer(&store_, &b));
    EXPECT_EQ(h, std::string(reinterpret_cast<char*>(b.m_Buffer), b.m_DataSize));
    Buffer_Free(&b);
}

// The start is cut down to a multiple of the interval counted from 1970, not rounded to the
// nearest: 7 with an interval of 5 gives 5, and 23:00 UTC with slots of a day goes back 82800000
// ms to midnight.
TEST_F(DovivoVEStoreTest, CreateStartsOnTheIntervalGrid) {
    const struct {
        uint64_t start;  // 0: now (10:17:31.000)
        uint64_t interval;
        uint64_t expected;
    } cases[] = {
        {0, 900000, 1704104100000ull},              // 10:15:00
        {0, 3600000, 1704103200000ull},             // 10:00:00
        {0, 1000, kWallAt},                         // already on the grid
        {1704104251999ull, 1000, kWallAt},          // .999 cut
        {1199142000000ull, 86400000, 1199059200000ull},  // the spot prices' day start
        {7, 5, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interval);
        Make(ComValue_Type_UI8, c.interval, c.start, NewId().c_str());
        EXPECT_EQ(c.expected, store_.m_StartTime);
        EXPECT_EQ(c.expected, DovivoVE_GetEndTime(&store_));
        Close();
    }
    // Open answers 1 when there was no file yet, and leaves a store that Create can be tried on.
    ASSERT_EQ(1, Open(NewId().c_str()));
    CaptureStdout quiet;
    EXPECT_EQ(-2, DovivoVE_Create(&store_, 0, 0, ComValue_Type_UI8)) << "no interval";
    EXPECT_EQ(-2, DovivoVE_Create(&store_, 0, 1000, 18)) << "no such type";
}

// One step of a run over time: a write (or a read) at a time, and what it must answer.
struct Step {
    const char* what;
    bool write;
    uint64_t slot;
    // Has to stay below the store's interval of a minute, or the step would land in a later slot
    // than the one named.
    uint64_t into;   // ms into the slot
    const char* value;
    int force;
    // For a write, 0 means stored, 1 that the slot already held an equal value, 2 that it held
    // another value which was kept, and -1 that the type was refused. For a read, 0 is a value and
    // -3 an empty slot.
    int result;
    const char* reads;  // the slot's value afterwards ("" empty)
};

TEST_F(DovivoVEStoreTest, SlotsOverTimeKeepForceAndReplace) {
    Make(ComValue_Type_FLOAT);
    // The order matters, as the steps share one store. Slot 0 goes from 1.0 to 7.25 along the way,
    // and the last step checks that growing the file to slot 29 left that value alone.
    const Step steps[] = {
        {"first write", true, 0, 0, "FLOAT(1.0)", 0, 0, "FLOAT(1.00)"},
        {"last ms of the slot is the same slot", true, 0, kMinute - 1, "FLOAT(2.0)", 0, 2, "FLOAT(1.00)"},
        {"equal again with force", true, 0, 30000, "FLOAT(1.0)", 1, 1, "FLOAT(1.00)"},
        {"within the float tolerance counts as equal", true, 0, 1, "FLOAT(1.004)", 1, 1, "FLOAT(1.00)"},
        {"force replaces", true, 0, 1, "FLOAT(7.25)", 1, 0, "FLOAT(7.25)"},
        {"the boundary opens the next slot", true, 1, 0, "FLOAT(3.0)", 0, 0, "FLOAT(3.00)"},
        {"a DOUBLE goes into a FLOAT store", true, 2, 10, "DOUBLE(-0.5)", 0, 0, "FLOAT(-0.50)"},
        {"another type is refused", true, 3, 0, "UI8(1)", 1, -1, ""},
        {"a gap stays empty", false, 5, 0, nullptr, 0, -3, ""},
        {"a slot three groups ahead", true, 29, 59999, "FLOAT(9.0)", 0, 0, "FLOAT(9.00)"},
        {"the gap before it reads empty", false, 28, 0, nullptr, 0, -3, ""},
        {"slot 0 still holds its value", false, 0, 0, nullptr, 0, 0, "FLOAT(7.25)"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        const uint64_t at = SlotTime(s.slot, s.into);
        if (s.write) {
            uint64_t slot = 0;
            std::string printed;
            EXPECT_EQ(s.result, Set(at, Value(s.value), s.force, &slot, &printed));
            // A refused write need not name a slot, so the time handed back is checked for the
            // other results only.
            if (s.result >= 0) {
                EXPECT_EQ(SlotTime(s.slot), slot);
            }
            if (s.result == -1) {
                EXPECT_NE(std::string::npos, printed.find("UI8 != FLOAT\r\n")) << printed;
            }
        }
        // Read back after writes as well as reads, so a refused or ignored write is also shown to
        // have left the slot as it was.
        const Got got = Get(at);
        if (*s.reads) {
            EXPECT_EQ(0, got.result);
            EXPECT_EQ(s.reads, got.value);
            EXPECT_EQ(SlotTime(s.slot), got.time);
        } else {
            EXPECT_EQ(-3, got.result);
        }
    }
    // Slot 29 lies in group 3, so there are four groups of 32 value bytes and two flag bytes: 188
    // bytes in all. The reads of empty slots added nothing.
    EXPECT_EQ(52u + 4u * 34u, FileBytes().size());
    // Before the start nothing is computed: -3 for a write, -4 for a read.
    std::string printed;
    EXPECT_EQ(-3, Set(Start() - 1, Value("FLOAT(1.0)"), 1, nullptr, &printed));
    EXPECT_NE(std::string::npos, printed.find("DovivoVE_Calculate: -1\r\n")) << printed;
    EXPECT_EQ(-4, Get(Start() - 1).result);
    // Stepping back does not help a time before the start, as nothing lies earlier.
    EXPECT_EQ(-4, Get(Start() - 1, 1).result);
}

TEST_F(DovivoVEStoreTest, NoTimeMeansTheSlotOfNow) {
    Make(ComValue_Type_UI16);
    // The series starts at 10:17:00 and the clock stood at 10:17:31. Moved on, it shows
    // 10:20:32.5, which is in slot 3.
    clock_.Advance(3 * kMinute + 1500);
    ComValue v = Value("UI16(42)");
    CaptureStdout quiet;
    ASSERT_EQ(0, DovivoVE_SetValue(&store_, nullptr, &v, 0));
    uint64_t zero = 0;
    // A time of zero is taken as now, like a null pointer. The answer 1 shows that both calls met
    // the same slot. The variable works both ways and comes back holding the slot's start.
    EXPECT_EQ(1, DovivoVE_SetValue(&store_, &zero, &v, 1));
    EXPECT_EQ(SlotTime(3), zero);
    EXPECT_EQ("UI16(42)", Get(clock_.Wall()).value);
}

TEST_F(DovivoVEStoreTest, BoolSlotsShareOneByte) {
    Make(ComValue_Type_BOOL);
    const bool pattern[8] = {true, false, true, true, false, false, true, false};
    for (uint64_t n = 0; n < 8; n++)
        ASSERT_EQ(0, Set(SlotTime(n), pattern[n] ? "BOOL(True)" : "BOOL(False)", 0));
    std::string bytes = FileBytes();
    ASSERT_EQ(52u + 3u, bytes.size());
    EXPECT_EQ(0x4D, static_cast<unsigned char>(bytes[52]));  // bits 0, 2, 3, 6
    // False counts as filled just like True. This byte is what tells a stored False from a slot
    // that was not written.
    EXPECT_EQ(0xFF, static_cast<unsigned char>(bytes[53]));
    EXPECT_EQ(0, Set(SlotTime(2), "BOOL(False)", 1));
    EXPECT_EQ(0, Set(SlotTime(5), "BOOL(True)", 1));
    // Already True, so this is answered with 1 and the byte does not change. The two writes before
    // it change bits 2 and 5 and must leave their neighbours in the same byte as they are.
    EXPECT_EQ(1, Set(SlotTime(6), "BOOL(True)", 1));
    bytes = FileBytes();
    EXPECT_EQ(0x69, static_cast<unsigned char>(bytes[52]));  // bits 0, 3, 5, 6
    for (uint64_t n = 0; n < 8; n++) {
        const bool now = n == 5 ? true : n == 2 ? false : pattern[n];
        EXPECT_EQ(now ? "BOOL(True)" : "BOOL(False)", Get(SlotTime(n)).value) << n;
    }
    // A group with nothing filled yet starts from a clear byte whatever lies there.
    EXPECT_EQ(0, Set(SlotTime(9), "BOOL(False)", 0));
    EXPECT_EQ("BOOL(False)", Get(SlotTime(9)).value);
}

TEST_F(DovivoVEStoreTest, TextAndBytesAreCutToTheirField) {
    Make(ComValue_Type_STRING);
    // Exactly the width of the field, 1024 bits, so no room is left for a terminating zero and a
    // read has to stop at the field's end by itself.
    const std::string longText(128, 'x');
    ComValue v;
    ComValue_Clear(&v);
    ASSERT_EQ(0, ComValue_SetString(&v, longText.c_str(), 0));
    ASSERT_EQ(0, Set(SlotTime(0), v, 0));
    EXPECT_EQ(1, Set(SlotTime(0), v, 1));
    EXPECT_EQ("STRING(" + longText + ")", Get(SlotTime(0)).value);
    // Slot 1's field ends where slot 2's begins: nothing is written past it.
    ASSERT_EQ(0, Set(SlotTime(1), "STRING(y)", 0));
    EXPECT_EQ("STRING(" + longText + ")", Get(SlotTime(0)).value);
    EXPECT_EQ("STRING(y)", Get(SlotTime(1)).value);
    Close();

    Make(ComValue_Type_BUFFER, kMinute, 0, NewId().c_str());
    // 21 bytes go in and the first 17 stay, up to 11 in hex.
    ASSERT_EQ(0, Set(SlotTime(0), "BUFFER(0102030405060708090a0b0c0d0e0f101112131415)", 0));
    EXPECT_EQ(Text(Value("BUFFER(0102030405060708090a0b0c0d0e0f1011)")), Get(SlotTime(0)).value);
    // A short buffer compares as stored: written again it is the same value.
    ASSERT_EQ(0, Set(SlotTime(1), "BUFFER(aabb)", 0));
    // The stored field is aabb and fifteen zeros, so the new value must be filled up the same way
    // before it is compared.
    EXPECT_EQ(1, Set(SlotTime(1), "BUFFER(aabb)", 1));
    EXPECT_EQ(0, Set(SlotTime(1), "BUFFER(aabc)", 1));
}

TEST_F(DovivoVEStoreTest, SteppingBackWalksOnlyOverWhatTheFileDoesNotHold) {
    Make(ComValue_Type_I32);
    ASSERT_EQ(0, Set(SlotTime(3), "I32(3)"));
    ASSERT_EQ(0, Set(SlotTime(17), "I32(17)"));  // the file now holds groups 0 to 2 (slots 0..23)
    const struct {
        const char* what;
        uint64_t slot;
        int stepBack;
        int result;
        // Looked at only when result is 0.
        uint64_t foundSlot;
    } cases[] = {
        {"a filled slot", 17, 1, 0, 17},
        {"an empty slot inside the file is not skipped", 10, 1, -3, 0},
        {"past the file without stepping back", 40, 0, -3, 0},
        {"past the file: the last slot of the last group is empty", 40, 1, -3, 0},
    };
    for (const auto& c : cases) {
        const Got got = Get(SlotTime(c.slot, 7), c.stepBack);
        EXPECT_EQ(c.result, got.result) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(SlotTime(c.foundSlot), got.time) << c.what;
        }
    }
    // Slot 23 is the last of group 2. Once it is filled, the same read that found nothing before
    // lands on it.
    ASSERT_EQ(0, Set(SlotTime(23), "I32(23)"));
    Got got = Get(SlotTime(40, 7), 1);
    EXPECT_EQ(0, got.result);
    EXPECT_EQ("I32(23)", got.value);
    EXPECT_EQ(SlotTime(23), got.time);
    // Far ahead, with the smallest interval: one step, not a walk over every millisecond.
    Close();
    // Slot 7 is chosen because it closes group 0. With no other group in the file, it is the slot
    // that a step back from any later time reaches.
    Make(ComValue_Type_UI8, 1, 0, NewId().c_str());
    ASSERT_EQ(0, Set(SlotTime(7), "UI8(7)"));
    // A walk over the 3e12 slots between would take hours; the bound only tells the two apart, so
    // that a busy machine never misses it.
    const auto before = std::chrono::steady_clock::now();
    got = Get(Start() + 100ull * 365 * 86400000, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
    EXPECT_EQ("UI8(7)", got.value);
    EXPECT_EQ(SlotTime(7), got.time);
    // An empty file holds no group: stepping back falls before the start.
    Close();
    Make(ComValue_Type_UI8, kMinute, 0, NewId().c_str());
    EXPECT_EQ(-4, Get(SlotTime(5), 1).result);
    EXPECT_EQ(-3, Get(SlotTime(5), 0).result);
}

TEST_F(DovivoVEStoreTest, SlotsBeyondTheFileStoreRangeAreRefused) {
    Make(ComValue_Type_DOUBLE, 1);
    // Group offsets of 2^32 and more cannot be addressed: refused, never wrapped onto the header.
    const uint64_t groupsIn32Bits = (0xFFFFFFFFull - 52) / 66;
    std::string printed;
    // The first slot of the first group that no longer fits. The file must still be the bare
    // header afterwards.
    EXPECT_EQ(-3, Set(SlotTime(groupsIn32Bits * 8), Value("DOUBLE(1.0)"), 1, nullptr, &printed));
    EXPECT_NE(std::string::npos, printed.find("DovivoVE_Calculate: -3\r\n")) << printed;
    EXPECT_EQ(52u, FileBytes().size());
    DovivoVE_Slot last;
    // One slot earlier is the last that can be addressed. Calculate is asked directly, since it
    // gives the position without growing the file to nearly 4 GiB as a write would.
    ASSERT_EQ(0, DovivoVE_Calculate(&store_, SlotTime(groupsIn32Bits * 8 - 1), &last));
    EXPECT_LE(uint64_t{last.groupOffset} + 66, 0xFFFFFFFFull);
    // The largest possible time must be refused too, and not wrap round to a small offset on the
    // way.
    EXPECT_EQ(-3, DovivoVE_Calculate(&store_, UINT64_MAX, &last));
}

TEST_F(DovivoVEStoreTest, ReopeningReadsTheHeaderAndTheSamples) {
    Make(ComValue_Type_DOUBLE, 3600000);
    ASSERT_EQ(0, Set(SlotTime(0), "DOUBLE(1.5)"));
    ASSERT_EQ(0, Set(SlotTime(9), "DOUBLE(2.5)"));
    {
        CaptureStdout quiet;
        // The unit is cut to its eight bytes. The first letter takes two of them, so the text ends
        // right after kWh and fills the field with no zero behind it.
        ASSERT_EQ(0, DovivoVE_SetUnit(&store_, "\xc3\xb6re/kWh and more"));  // "öre/kWh" is 8 bytes
    }
    const uint64_t start = Start();
    ASSERT_EQ(0, Open());
    EXPECT_EQ(2, store_.m_Version);
    EXPECT_EQ(start, store_.m_StartTime);
    EXPECT_EQ(3600000u, store_.m_Interval);
    EXPECT_EQ(ComValue_Type_DOUBLE, store_.m_Type);
    EXPECT_EQ(std::string("\xc3\xb6re/kWh"), store_.m_Unit);
    // Slot 9 lies in group 1, so the file holds slots 0 to 15. The end is that of the last group,
    // not of the last sample.
    EXPECT_EQ(start + 16 * 3600000ull, store_.m_EndTime) << "two whole groups";
    EXPECT_EQ("DOUBLE(1.5000)", Get(SlotTime(0)).value);
    EXPECT_EQ("DOUBLE(2.5000)", Get(SlotTime(9)).value);
    EXPECT_EQ(0, Set(SlotTime(10), "DOUBLE(3.5)"));
    EXPECT_EQ(1, Set(SlotTime(9), "DOUBLE(2.5)"));
}

TEST_F(DovivoVEStoreTest, EndTimesFollowTheWholeGroups) {
    Make(ComValue_Type_FLOAT, 1000);
    // The end is the start of the group after the highest slot: 200 lies in group 25, so it is
    // slot 208. The smallest end lies 56 slots, or seven groups, before it, but not before the
    // start: 208 gives 152, while 16 gives 0. The rows must go upwards, because the store grows
    // from one to the next.
    const struct {
        uint64_t slot;  // the highest slot written so far
        uint64_t end;   // in slots
        uint64_t minEnd;
    } cases[] = {{0, 8, 0}, {7, 8, 0}, {8, 16, 0}, {55, 56, 0}, {63, 64, 8}, {64, 72, 16}, {200, 208, 152}};
    for (const auto& c : cases) {
        ASSERT_EQ(0, Set(SlotTime(c.slot), "FLOAT(1.0)"));
        EXPECT_EQ(SlotTime(c.end), DovivoVE_GetEndTime(&store_)) << c.slot;
        EXPECT_EQ(SlotTime(c.minEnd), DovivoVE_GetMinEndTime(&store_)) << c.slot;
    }
}

TEST_F(DovivoVEStoreTest, NextBoundaryOnTheMonotonicClock) {
    Make(ComValue_Type_UI8, 900000);  // starts 10:15:00; the clock shows 10:17:31
    // The wall clock tells how far into the slot we are and the wait is added to the monotonic
    // time passed in: 151000 ms into a slot of 900000 leaves 749000. Exactly on a boundary it is a
    // whole interval, not 0. Before the start it is the time left until the start.
    const struct {
        int64_t wallFromStart;
        uint64_t wait;
    } cases[] = {
        {151000, 749000}, {0, 900000}, {899999, 1}, {900000, 900000}, {-5000, 5000},
    };
    for (const auto& c : cases) {
        clock_.SetWall(static_cast<uint64_t>(static_cast<int64_t>(Start()) + c.wallFromStart));
        CaptureStdout quiet;  // a clock set back is warned about
        EXPECT_EQ(777000 + c.wait, DovivoVE_GetNextMonTime(&store_, 777000)) << c.wallFromStart;
    }
}

TEST_F(DovivoVEStoreTest, TheFileIsNamedOnlyByACanonicalUuid) {
    {
        CaptureStdout quiet;
        DovivoVE s;
        // Capital letters are accepted, but the file gets the lower-case form, so both spellings
        // lead to the same store.
        ASSERT_EQ(1, DovivoVE_Initialize(&s, nullptr, "0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9"));
        EXPECT_EQ(StorePath(), std::string(s.m_Path.text));
        DovivoVE_Dispose(&s);
        DovivoVE_Dispose(&s);  // twice is harmless
        EXPECT_TRUE(FileExists(StorePath()));
    }
    // A uuid with anything before, after or in place of its own characters must be refused whole,
    // since the text becomes part of a path.
    const char* refused[] = {"", "../etc/passwd", "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9/../../x",
                             "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9.cdb", "0a1b2c3d_4e5f_4061_8293_a4b5c6d7e8f9"};
    for (const char* text : refused) {
        CaptureStdout quiet;
        DovivoVE s;
        EXPECT_EQ(-2, DovivoVE_Initialize(&s, nullptr, text)) << text;
        EXPECT_EQ(nullptr, s.m_Path.text);
    }
    // Lists store files other than the one made above. An empty answer shows that the refused
    // names left nothing behind, here or in a folder below.
    EXPECT_EQ("", RunCommand("find . -name '*.cdb' ! -path ./" + StorePath()));
    // No uuid: a random one names the file; another folder and no folder at all.
    CaptureStdout quiet;
    DovivoVE* s = nullptr;
    ASSERT_EQ(1, DovivoVE_InitializePtr("tmpstores", nullptr, &s));
    EXPECT_EQ("tmpstores/" + std::string(s->m_UUID.text) + ".cdb", s->m_Path.text);
    EXPECT_TRUE(FileExists(s->m_Path.text));
    DovivoVE_DisposePtr(&s);
    EXPECT_EQ(nullptr, s);
    // An empty folder name puts the file straight into the working directory, with no slash in
    // front of it.
    ASSERT_EQ(1, DovivoVE_InitializePtr("", kStoreId, &s));
    EXPECT_EQ(std::string(kStoreId) + ".cdb", s->m_Path.text);
    DovivoVE_DisposePtr(&s);
    // A folder that cannot be made, and one that is a file.
    DovivoVE t;
    // One missing folder is made, as tmpstores was above, but not a folder inside another missing
    // one.
    EXPECT_EQ(-1, DovivoVE_Initialize(&t, "missing/sub", kStoreId));
    // The pointer form answers -2 where the plain one gave -1, and it must leave s null so that
    // the caller holds no half-made store.
    EXPECT_EQ(-2, DovivoVE_InitializePtr("missing/sub", kStoreId, &s));
    EXPECT_EQ(nullptr, s);
    ASSERT_TRUE(WriteFile("blocked", "x"));
    EXPECT_EQ(-3, DovivoVE_Initialize(&t, "blocked", kStoreId));
    EXPECT_EQ(nullptr, t.m_Path.text);
}

TEST_F(DovivoVEStoreTest, ABadHeaderIsKeptAsideAndReported) {
    Make(ComValue_Type_UI32);
    ASSERT_EQ(0, Set(SlotTime(3), "UI32(3)"));
    Close();
    const std::string good = FileBytes();
    // Makes the CRC right again after a change. Without this the CRC check would refuse the header
    // and the check on the interval would not be reached.
    auto withCrc = [](std::string b) {
        const uint16_t crc = crc16(0xFFFF, b.data() + 1, 49);
        b[50] = static_cast<char>(crc >> 8);
        b[51] = static_cast<char>(crc);
        return b;
    };
    std::string flipped = good;
    // Byte 20 belongs to the start time. The stored CRC is left alone and so no longer fits.
    flipped[20] ^= 0x01;
    std::string newer = good;
    // The CRC does not cover the version byte, so it still fits here and the version alone is the
    // reason for refusal.
    newer[0] = 3;
    std::string noInterval = good;
    std::memset(noInterval.data() + 33, 0, 8);
    const struct {
        const char* what;
        std::string bytes;
        const char* printed;
    } cases[] = {
        {"CRC mismatch", flipped, "crc error: "},
        {"newer version", newer, "DovivoVE version missmatch! 3 != 2\r\n"},
        {"cut inside the header", good.substr(0, 30), "FileEEPROM_Read: 30\r\n"},
        {"interval 0", withCrc(noInterval), "DovivoVE interval 0 in cdb/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(WriteFile(StorePath(), c.bytes));
        ::remove((StorePath() + ".bad").c_str());
        CaptureStdout capture;
        EXPECT_EQ(-4, DovivoVE_Initialize(&store_, nullptr, kStoreId));
        const std::string printed = capture.Stop();
        EXPECT_NE(std::string::npos, printed.find(c.printed)) << printed;
        EXPECT_NE(std::string::npos, printed.find("Warning! DovivoVE bad header in " + StorePath() + ": kept as " +
                                                  StorePath() + ".bad"))
            << printed;
        // The file is moved, not copied, which frees the name for the new store that Open makes
        // below.
        EXPECT_FALSE(FileExists(StorePath()));
        EXPECT_EQ(c.bytes, ReadFile(StorePath() + ".bad"));
        EXPECT_EQ(nullptr, store_.m_Path.text);
        // The owner starts afresh; what was kept stays.
        EXPECT_EQ(1, Open());
        Close();
        EXPECT_EQ(c.bytes, ReadFile(StorePath() + ".bad"));
    }
    CaptureStdout quiet;
    DovivoVE* s = nullptr;
    ASSERT_TRUE(WriteFile(StorePath(), flipped));
    // The plain form gives -4 for a bad header, the pointer form -2.
    EXPECT_EQ(-2, DovivoVE_InitializePtr(nullptr, kStoreId, &s));
    EXPECT_EQ(nullptr, s);
}

TEST_F(DovivoVEStoreTest, HeaderRewriteIsWholeOrNotAtAll) {
    Make(ComValue_Type_DOUBLE);
    // Every third slot up to 399 makes 50 groups of 66 bytes, 3352 bytes with the header. That has
    // to be more than the limit of 2000 below, or the rewrite would fit and the test would show
    // nothing.
    for (uint64_t n = 0; n < 400; n += 3) ASSERT_EQ(0, Set(SlotTime(n), Value(("DOUBLE(" + std::to_string(n) + ")").c_str()), 0));
    const std::string before = FileBytes();
    ASSERT_GT(before.size(), 3000u);
    // A medium that fills up while the header is rewritten: the old file stays whole.
    EXPECT_EQ(-2, InChildWithFileSizeLimit(2000, [&] {
                  CaptureStdout quiet;
                  return DovivoVE_SetUnit(&store_, "degC");
              }));
    EXPECT_EQ(before, FileBytes());
    // With -A names that begin with a dot are listed too, so a hidden temporary file would also be
    // found.
    EXPECT_EQ("", RunCommand("ls -A cdb | grep -v '\\.cdb$'")) << "no temporary file left";
    // Done for real, the samples come along and the store goes on in the new file.
    {
        CaptureStdout quiet;
        ASSERT_EQ(0, DovivoVE_SetUnit(&store_, "degC"));
    }
    const std::string after = FileBytes();
    // Everything behind the 52 bytes of header must be the same, flag bytes included.
    EXPECT_EQ(before.substr(52), after.substr(52));
    EXPECT_EQ("degC", after.substr(42, 4));
    // Written after the file was replaced: a store still holding on to the old file would lose
    // this sample, and the read after reopening would miss it.
    EXPECT_EQ(0, Set(SlotTime(401), "DOUBLE(401.0)", 0));
    Close();
    ASSERT_EQ(0, Open());
    EXPECT_STREQ("degC", store_.m_Unit);
    EXPECT_EQ("DOUBLE(399.0000)", Get(SlotTime(399)).value);
    EXPECT_EQ("DOUBLE(401.0000)", Get(SlotTime(401)).value);
}

TEST_F(DovivoVEStoreTest, ATornLastGroupCountsAsNotWritten) {
    Make(ComValue_Type_UI8);
    ASSERT_EQ(0, Set(SlotTime(2), "UI8(2)"));
    Close();
    // A second group cut after its values and filled byte (the second flag byte is missing),
    // its filled byte claiming every slot.
    std::string b = FileBytes() + std::string(8, '\x07') + "\xff";
    ASSERT_TRUE(WriteFile(StorePath(), b));
    ASSERT_EQ(0, Open());
    EXPECT_EQ(SlotTime(8), DovivoVE_GetEndTime(&store_));
    EXPECT_EQ(-3, Get(SlotTime(9)).result);
    const Got back = Get(SlotTime(12), 1);
    EXPECT_EQ(-3, back.result) << "steps back to slot 7, which is empty";
    EXPECT_EQ(2, Set(SlotTime(2), "UI8(9)", 0)) << "the whole group before it is read as ever";
    // Written, the slot is the new value, not what the torn bytes claimed.
    EXPECT_EQ(0, Set(SlotTime(9), "UI8(7)", 0));
    EXPECT_EQ("UI8(7)", Get(SlotTime(9)).value);
    // The write starts the group afresh. Had it been merged into the torn filled byte, slot 10
    // would now read as 7.
    EXPECT_EQ(-3, Get(SlotTime(10)).result);
    EXPECT_EQ(52u + 20u, FileBytes().size());
}

TEST_F(DovivoVEStoreTest, CreateResetsAnExistingSeries) {
    Make(ComValue_Type_UI8);
    ASSERT_EQ(0, Set(SlotTime(30), "UI8(30)"));
    CaptureStdout quiet;
    ASSERT_EQ(0, DovivoVE_Create(&store_, 0, 1000, ComValue_Type_UI16));
    // Create leaves the bare header: the samples of the old type and interval are gone, not read
    // in the new layout.
    EXPECT_EQ(52u, FileBytes().size());
    EXPECT_EQ(-3, Get(SlotTime(30), 0).result);
}

TEST_F(DovivoVEStoreTest, DeleteRemovesTheFile) {
    Make(ComValue_Type_UI8);
    CaptureStdout capture;
    EXPECT_EQ(0, DovivoVE_Delete(&store_));
    EXPECT_EQ(-1, DovivoVE_Delete(&store_));
    const std::string printed = capture.Stop();
    EXPECT_NE(std::string::npos, printed.find("DovivoVE Removed file " + StorePath() + "\r\n")) << printed;
    EXPECT_NE(std::string::npos, printed.find("DovivoVE Failed to remove file " + StorePath() + "\r\n")) << printed;
    EXPECT_FALSE(FileExists(StorePath()));
    // The write is refused and does not bring the file back.
    EXPECT_EQ(-4, Set(SlotTime(0), "UI8(1)")) << "a deleted store takes nothing";
}

// The destination's slots after an export, as "slot=value" of its filled slots.
std::vector<std::string> Filled(DovivoVE* s, uint64_t slots) {
    std::vector<std::string> out;
    CaptureStdout quiet;
    for (uint64_t n = 0; n < slots; n++) {
        uint64_t t = s->m_StartTime + n * s->m_Interval;
        ComValue v;
        // Gaps give another result and are passed over, so the list holds just the filled slots
        // with their numbers.
        if (DovivoVE_GetValue(s, &t, &v, 0) == 0) out.push_back(std::to_string(n) + "=" + ComValue_ToString_ex(&v));
    }
    return out;
}

TEST_F(DovivoVEStoreTest, ExportCopiesARangeAtAnyInterval) {
    Make(ComValue_Type_UI16, kMinute, 1704104160000ull);  // 10:16:00, on the grid of every interval below
    {
        CaptureStdout quiet;
        ASSERT_EQ(0, DovivoVE_SetUnit(&store_, "W"));
    }
    // Slot n holds 100 + n, so a copied value names its source. Slots 14 and 15 close group 1,
    // which puts the end of the file at slot 16.
    for (uint64_t n : {0, 1, 2, 5, 6, 9, 14, 15})
        ASSERT_EQ(0, Set(SlotTime(n), Value(("UI16(" + std::to_string(100 + n) + ")").c_str()), 1));
    ASSERT_EQ(SlotTime(16), DovivoVE_GetEndTime(&store_));
    const int64_t m = static_cast<int64_t>(kMinute);
    const struct {
        const char* what;
        int64_t from, to;  // ms from the source's start
        uint64_t interval;
        int result;
        uint64_t destStart;  // in source slots
        // Each destination slot takes the value found at its start. At twice the interval slot 3
        // takes source slot 6, and source slots 5 and 9 are passed over. At half the interval a
        // value is not repeated: from source slot 4 on, slot 2 takes 105 and slot 4 takes 106,
        // while slot 3 stays empty.
        std::vector<std::string> filled;
    } cases[] = {
        {"same interval", 2 * m, 10 * m, kMinute, 0, 2, {"0=102", "3=105", "4=106", "7=109"}},
        {"a start inside a slot starts at its slot", 2 * m + 40000, 10 * m, kMinute, 0, 2,
         {"0=102", "3=105", "4=106", "7=109"}},
        {"twice the interval: every second slot", 0, 16 * m, 2 * kMinute, 0, 0, {"0=100", "1=102", "3=106", "7=114"}},
        {"half the interval: each value where it was found", 4 * m, 7 * m, kMinute / 2, 0, 4, {"2=105", "4=106"}},
        {"the end is cut to the file", 12 * m, 100 * m, kMinute, 0, 12, {"2=114", "3=115"}},
        {"before the source's start is cut off", -10 * m, 3 * m, kMinute, 0, 0, {"0=100", "1=101", "2=102"}},
        {"an empty range", 16 * m, 40 * m, kMinute, -1, 0, {}},
        {"the end before the start", 9 * m, 3 * m, kMinute, -1, 0, {}},
        {"no interval", 0, 16 * m, 0, -2, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DovivoVE dst;
        {
            CaptureStdout quiet;
            ASSERT_EQ(1, DovivoVE_Initialize(&dst, dir_.Path().c_str(), nullptr));
        }
        // Signed, because some ranges begin before the source does.
        const auto at = [&](int64_t ms) { return static_cast<uint64_t>(static_cast<int64_t>(Start()) + ms); };
        CaptureStdout capture;
        EXPECT_EQ(c.result, DovivoVE_Export(&store_, at(c.from), at(c.to), c.interval, &dst));
        const std::string printed = capture.Stop();
        if (c.result == 0) {
            EXPECT_EQ(SlotTime(c.destStart), dst.m_StartTime);
            EXPECT_EQ(c.interval, dst.m_Interval);
            EXPECT_EQ(ComValue_Type_UI16, dst.m_Type);
            EXPECT_STREQ("W", dst.m_Unit);
            // Forty slots reach past the end of every export here, so a value too many would show
            // as well.
            EXPECT_EQ(c.filled, Filled(&dst, 40));
        }
        if (c.result == -2) {
            // The interval is refused by DovivoVE_Create, whose answer comes back through the
            // export.
            EXPECT_NE(std::string::npos, printed.find("DovivoVE_Create: -2\r\n")) << printed;
        }
        {
            CaptureStdout quiet;
            (void)DovivoVE_Delete(&dst);
        }
        DovivoVE_Dispose(&dst);
    }
}

TEST_F(DovivoVEStoreTest, ExportRefusesAFileTooLargeToSend) {
    Make(ComValue_Type_DOUBLE, 3600000);
    ASSERT_EQ(0, Set(SlotTime(0), "DOUBLE(1.0)"));
    // A sample a year on stretches the source to 8768 hours. A range is cut to what the source
    // holds, so the source has to reach past the longest export that fits, or the last refusal
    // below could not happen.
    ASSERT_EQ(0, Set(SlotTime(24 * 365), "DOUBLE(2.0)"));
    DovivoVE dst;
    {
        CaptureStdout quiet;
        ASSERT_EQ(1, DovivoVE_Initialize(&dst, dir_.Path().c_str(), nullptr));
    }
    // A year in 1-ms steps would make a file of terabytes: refused before anything is written.
    CaptureStdout capture;
    EXPECT_EQ(-3, DovivoVE_Export(&store_, 0, UINT64_MAX, 1, &dst));
    EXPECT_NE(std::string::npos, capture.Text().find("DovivoVE_Export: ")) << capture.Text();
    // Not even a header may have been written.
    EXPECT_EQ(0u, dst.m_File.size);
    // The longest range of hours that fits: 66 bytes per 8 hours.
    const uint64_t hours = (DovivoVE_ExportMaxSize - 52) / 66 * 8;
    EXPECT_EQ(0, DovivoVE_Export(&store_, Start(), SlotTime(hours), 3600000, &dst));
    EXPECT_LE(dst.m_File.size, DovivoVE_ExportMaxSize);
    EXPECT_EQ(-3, DovivoVE_Export(&store_, Start(), SlotTime(hours + 1), 3600000, &dst));
    (void)DovivoVE_Delete(&dst);
    DovivoVE_Dispose(&dst);
}

TEST_F(DovivoVEStoreTest, UnknownStoreTypeRefusesValues) {
    Make(ComValue_Type_UI8);
    Close();
    // A header of a type this build does not know (CRC made right): it opens, but takes nothing.
    std::string b = FileBytes();
    // Byte 41 is the type. The CRC is worked out again below, or the open would be refused as
    // damaged instead.
    b[41] = 30;
    const uint16_t crc = crc16(0xFFFF, b.data() + 1, 49);
    b[50] = static_cast<char>(crc >> 8);
    b[51] = static_cast<char>(crc);
    ASSERT_TRUE(WriteFile(StorePath(), b));
    ASSERT_EQ(0, Open());
    EXPECT_EQ(-2, Set(SlotTime(0), "UI8(1)"));
    // A read is refused with -1, which keeps an unknown type apart from an empty slot, -3.
    EXPECT_EQ(-1, Get(SlotTime(0)).result);
    CaptureStdout capture;
    DovivoVE_Print(&store_);
    EXPECT_NE(std::string::npos, capture.Stop().find("type: UNKNOWN!\r\n"));
}

TEST_F(DovivoVEStoreTest, PrintShowsHeaderAndGrowth) {
    Make(ComValue_Type_FLOAT, 3600000);
    // Slot 100 lies in group 12, so one sample makes thirteen groups.
    ASSERT_EQ(0, Set(SlotTime(100), "FLOAT(1.0)"));
    {
        CaptureStdout quiet;
        ASSERT_EQ(0, DovivoVE_SetUnit(&store_, "kWh"));
    }
    CaptureStdout print;
    DovivoVE_Print(&store_);
    const std::string out = print.Stop();
    // The rates count the flag bytes as well: 34 bytes in 8 hours are 4.25 an hour and 102 a day.
    // The month is taken as 31 days, 3162 bytes or 3.09 kB, and the year as 365.
    const char* lines[] = {
        "---------------DovivoVE_Header---------------\r\n",
        "version: 2\r\n",
        "uuid: 0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9\r\n",
        "startTime (UTC): 2024-01-01 10:00:00.0 (1704103200000)\r\n",
        "endTime (UTC): 2024-01-05 18:00:00 (1704477600000)\r\n",  // 13 groups of 8 hours
        "interval: 3600000ms\r\n",
        "type: FLOAT (32 bits)\r\n",
        "unit: kWh\r\n",
        "--------------------Stats--------------------\r\n",
        "FileSize:   494.00 bytes\r\n",  // 52 + 13 x 34
        "Accumulates 0.01 bits/second\r\n",
        "Accumulates 0.57 bits/minute\r\n",
        "Accumulates 4.25 bytes/hour\r\n",
        "Accumulates 102.00 bytes/day\r\n",
        "Accumulates 714.00 bytes/week\r\n",
        "Accumulates 3.09 kB/month\r\n",
        "Accumulates 36.36 kB/year\r\n",
        "---------------------------------------------\r\n",
    };
    size_t at = 0;
    for (const char* line : lines) {
        // Searching on from the last hit checks the order of the lines and lets others stand
        // between them. A missing line leaves the position as it was, so the lines after it are
        // still checked.
        const size_t found = out.find(line, at);
        EXPECT_NE(std::string::npos, found) << line << "\nin\n" << out;
        if (found != std::string::npos) at = found;
    }
    EXPECT_NE(std::string::npos, out.find("crc: " + std::to_string(store_.m_CRC) + "\r\n"));
}

TEST(DovivoVEText, BitsPickTheirUnit) {
    // Eight bits make a byte, and from there each unit is 1024 of the one before. The unit changes
    // exactly at the limit, with no rounding up: 8191 bits are still 1023.875 bytes, and 8192 are
    // 1 kB.
    const struct {
        double bits;
        double figure;
        const char* unit;
    } cases[] = {
        {0, 0, "bits"},          {7.5, 7.5, "bits"},         {8, 1, "bytes"},
        {8191, 1023.875, "bytes"}, {8192, 1, "kB"},          {8388608, 1, "MB"},
        {8589934592.0, 1, "GB"}, {8589934591.0, 1023.999999999, "MB"},
    };
    for (const auto& c : cases) {
        const char* unit = nullptr;
        EXPECT_NEAR(c.figure, DovivoVE_BitsToPrint(c.bits, &unit), 1e-6) << c.bits;
        EXPECT_STREQ(c.unit, unit) << c.bits;
    }
    vz::test::CaptureStdout capture;
    // The time is in seconds, unlike the store's own times: 86400 is one day after the start of
    // 1970.
    DovivoVE_PrintTime("at", 86400, 1);
    EXPECT_EQ("at: (NO)Fri Jan  2 00:00:00 1970\n", capture.Stop());
}

}  // namespace
