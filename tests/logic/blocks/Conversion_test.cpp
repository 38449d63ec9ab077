// The conversion blocks SecondsToString, Converter, TimeToString, Memory and StringConcat, run
// through the logic harness.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/WAllocator.h"
#include "logic/LogicsBlock.h"
#include "tests/support/LogicHarness.h"

using vz::test::BlockJson;
using vz::test::BlockUuid;
using vz::test::CaptureStdout;
using vz::test::LogicHarness;
using vz::test::ScopedTimeZone;
using vz::test::SilenceStdout;
using vz::test::WriteFile;

namespace {

// These numbers are what a program's JSON carries as a block's "type". The self-wiring
// StringConcat test writes 506 straight into its program text, so a change of kStringConcat must
// be made there as well.
constexpr uint32_t kSecondsToString = 501;
constexpr uint32_t kConverter = 503;
constexpr uint32_t kTimeToString = 504;
constexpr uint32_t kMemory = 505;
constexpr uint32_t kStringConcat = 506;

// Infinity equals itself, so EXPECT_EQ can check it. NaN equals nothing, not even itself, so an
// output expected to be NaN needs std::isnan, as in the Memory storage test.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Central European time with its summer time, without the time-zone database.
constexpr const char* kCET = "CET-1CEST,M3.5.0,M10.5.0/3";

// Joins finished JSON objects into an array. The comma goes in front of each element but the
// first, so {a, b} gives "[a,b]" and no blocks at all give "[]".
std::string List(const std::vector<std::string>& blocks) {
    std::string list = "[";
    for (size_t i = 0; i < blocks.size(); ++i) list += (i ? "," : "") + blocks[i];
    return list + "]";
}

// The members must already be valid JSON, quotes included, since nothing is escaped here. What
// comes back is a single member without outer braces, ready to sit among the other members of a
// block's object.
std::string Constants(const std::string& members) { return "\"constant\": {" + members + "}"; }

// A pass between pulses and a pulse pass, at fixed engine times.
void Between(LogicHarness& h) { h.PassAt(10.0, -1); }
// Both helpers use the same engine time, so the second argument alone separates them: -1 between
// pulses, a positive number on a pulse. Pass() reports its passes with the same numbering.
void Pulse(LogicHarness& h) { h.PassAt(10.0, 1); }

}  // namespace

// Fractions are cut off, not rounded: 3599.999 stays at "59m 59s". Once a unit is shown, all
// smaller ones follow even when zero, as in "1h 0m 0s". 90061 is 86400 + 3600 + 60 + 1 and so
// gives "1d 1h 1m 1s". Negative values and NaN count as 0, and anything above 4294967295 is held
// at that count.
TEST(SecondsToString, ShowsOnlyTheUnitsFromTheFirstNonZeroOneOnPulses) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {59.9, "59s"},
        {0.0, "0s"},
        {61.0, "1m 1s"},
        {3599.999, "59m 59s"},
        {3600.0, "1h 0m 0s"},
        {3661.0, "1h 1m 1s"},
        {86399.0, "23h 59m 59s"},
        {86400.0, "1d 0h 0m 0s"},
        {90061.0, "1d 1h 1m 1s"},
        {-5.0, "0s"},
        {kNaN, "0s"},
        {4294967295.0, "49710d 6h 28m 15s"},
        {1e12, "49710d 6h 28m 15s"},  // beyond 32 bits: the largest count
        {kInf, "49710d 6h 28m 15s"},
    };
    std::vector<std::string> blocks;
    // Each case gets a block of its own in one program, so a single pulse checks them all. Block
    // ids start at 1, hence the i + 1 wherever case i is addressed.
    for (size_t i = 0; i < std::size(cases); ++i) blocks.push_back(BlockJson(i + 1, kSecondsToString));
    LogicHarness h;
    ASSERT_EQ(h.Load(List(blocks)), static_cast<int>(std::size(cases)));
    for (size_t i = 0; i < std::size(cases); ++i) h.SetDec(i + 1, "Input", cases[i].seconds);
    // The inputs are already wired here, so the empty outputs checked next show that the missing
    // pulse, not a missing input, holds the block back.
    Between(h);
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(h.String(i + 1, "Output"), "") << "no pulse yet";
    Pulse(h);
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(h.String(i + 1, "Output"), cases[i].text) << cases[i].seconds;
}

TEST(SecondsToString, AnUnwiredInputKeepsTheTextAndUnchangedPulsesDoNotAllocate) {
    LogicHarness h;
    ASSERT_EQ(h.Load(List({BlockJson(1, kSecondsToString)})), 1);
    // An unwired input is not the same as a wired 0: it leaves the output at "", where 0 would
    // give "0s".
    Pulse(h);
    EXPECT_EQ(h.String(1, "Output"), "") << "nothing wired: nothing done";
    // The longest possible text comes first, so the output has already held more characters than
    // the later "2m 5s" needs.
    h.SetDec(1, "Input", 4294967295.0);
    Pulse(h);
    EXPECT_EQ(h.String(1, "Output"), "49710d 6h 28m 15s");
    h.SetDec(1, "Input", 125.0);
    // The counters are reset after SetDec, so what the harness does to wire the value is not
    // counted. The first of the five pulses still replaces the long text with "2m 5s", so the zero
    // covers a change to a shorter text as well as the four repeats.
    WAllocator_ResetStats();
    for (int i = 0; i < 5; ++i) Pulse(h);
    EXPECT_EQ(WAllocator_GetStats().allocations, 0u);
    EXPECT_EQ(h.String(1, "Output"), "2m 5s");
    h.Unwire(1, "DEC", "Input");
    Pulse(h);
    EXPECT_EQ(h.String(1, "Output"), "2m 5s");
}

// The three kinds of input follow different rules for the Boolean output. A Boolean passes its
// byte through, a Decimal gives 1 from 1.0 upwards, and a String gives 1 only for "TRUE", "true"
// or "True". The text "1" therefore gives Decimal 1.0 but Boolean 0.
TEST(Converter, ConvertsTheFirstWiredInputOntoAllThreeOutputs) {
    // Texts made from a Decimal have four places while the Decimal output keeps the full value:
    // 0.00004 shows as "0.0000". A String is read as a number from its start, after leading blanks
    // and up to the first character that does not fit, so "-0.5e1x" gives -5.0 and "yes" gives 0.
    const struct {
        // An empty optional leaves the input unwired, which differs from wiring 0: a wired Boolean
        // of 0 still wins over a Decimal of 7.0.
        std::optional<uint8_t> boolean;
        std::optional<double> decimal;
        const char* text;  // null: unwired
        // Kept as a byte and not a bool, because an input of 2 has to arrive at the output as 2.
        uint8_t outBoolean;
        double outDecimal;
        const char* outText;
    } cases[] = {
        {1, {}, nullptr, 1, 1.0, "true"},
        {0, {}, nullptr, 0, 0.0, "false"},
        {2, {}, nullptr, 2, 0.0, "false"},  // the byte is passed on; only 1 counts as on
        {{}, 1.5, nullptr, 1, 1.5, "1.5000"},
        {{}, 0.99, nullptr, 0, 0.99, "0.9900"},
        {{}, 1.0, nullptr, 1, 1.0, "1.0000"},
        {{}, -3.0, nullptr, 0, -3.0, "-3.0000"},
        {{}, 123456.78, nullptr, 1, 123456.78, "123456.7800"},
        {{}, 0.00004, nullptr, 0, 0.00004, "0.0000"},
        {{}, kInf, nullptr, 1, kInf, "inf"},
        {{}, {}, "TRUE", 1, 1.0, "TRUE"},
        {{}, {}, "true", 1, 1.0, "true"},
        {{}, {}, "True", 1, 1.0, "True"},
        {{}, {}, "tRuE", 0, 0.0, "tRuE"},
        {{}, {}, " 42", 0, 42.0, " 42"},
        {{}, {}, "12.5 kW", 0, 12.5, "12.5 kW"},
        {{}, {}, "1", 0, 1.0, "1"},
        {{}, {}, "-0.5e1x", 0, -5.0, "-0.5e1x"},
        {{}, {}, "yes", 0, 0.0, "yes"},
        {{}, {}, "", 0, 0.0, ""},
        // The first wired input in the order Boolean, Decimal, String wins.
        {1, 0.5, "false", 1, 1.0, "true"},
        {0, 7.0, nullptr, 0, 0.0, "false"},
        {{}, 7.0, "TRUE", 1, 7.0, "7.0000"},
    };
    std::vector<std::string> blocks;
    for (size_t i = 0; i < std::size(cases); ++i) blocks.push_back(BlockJson(i + 1, kConverter));
    LogicHarness h;
    ASSERT_EQ(h.Load(List(blocks)), static_cast<int>(std::size(cases)));
    for (size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].boolean) h.SetBool(i + 1, "Boolean", *cases[i].boolean);
        if (cases[i].decimal) h.SetDec(i + 1, "Decimal", *cases[i].decimal);
        if (cases[i].text) h.SetString(i + 1, "String", cases[i].text);
    }
    // A plain pass is enough, since this block does not wait for pulses.
    h.Pass();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(testing::Message() << "case " << i << ": Boolean "
                                        << (c.boolean ? std::to_string(*c.boolean) : "-") << " Decimal "
                                        << (c.decimal ? std::to_string(*c.decimal) : "-") << " String "
                                        << (c.text ? c.text : "-"));
        EXPECT_EQ(h.Bool(i + 1, "Boolean"), c.outBoolean);
        // Exact comparison is right here: a Decimal input is handed on unchanged, and the numbers
        // in the text cases have exact binary forms.
        EXPECT_EQ(h.Dec(i + 1, "Decimal"), c.outDecimal);
        EXPECT_EQ(h.String(i + 1, "String"), c.outText);
    }
}

// One block goes through the whole sequence, so each step relies on the outputs the step before it
// left behind. The wired input is compared with the output of its own type, and the other two
// outputs change only when those differ.
TEST(Converter, ConvertsOnlyWhenTheInputDiffersFromItsOwnOutput) {
    LogicHarness h;
    ASSERT_EQ(h.Load(List({BlockJson(1, kConverter)})), 1);
    h.Pass();
    EXPECT_EQ(h.Bool(1, "Boolean"), 0);
    EXPECT_EQ(h.Dec(1, "Decimal"), 0.0);
    EXPECT_EQ(h.String(1, "String"), "") << "nothing wired: nothing converted";

    // The Boolean output already holds 0, so a bare comparison would skip this input and leave the
    // text at "". The change to "false" shows that the first conversion is not skipped.
    h.SetBool(1, "Boolean", 0);
    h.Pass();
    EXPECT_EQ(h.String(1, "String"), "false") << "the first conversion happens even when the value is the output's";

    h.SetBool(1, "Boolean", 1);
    h.Pass();
    EXPECT_EQ(h.String(1, "String"), "true");
    // Decimal now follows; its 1.0 equals the Decimal output, so the texts stay as they are.
    h.Unwire(1, "BOOL", "Boolean");
    // A conversion here would have turned the text into "1.0000", so "true" proves that none took
    // place.
    h.SetDec(1, "Decimal", 1.0);
    h.Pass();
    EXPECT_EQ(h.String(1, "String"), "true");
    h.SetDec(1, "Decimal", 2.0);
    h.Pass();
    EXPECT_EQ(h.String(1, "String"), "2.0000");
    // The same for a text equal to the String output.
    h.Unwire(1, "DEC", "Decimal");
    // Converting this text would set Boolean to 0, since it is not one of the spellings of true.
    // The 1 left over from the decimal 2.0 shows that the block did nothing.
    h.SetString(1, "String", "2.0000");
    h.Pass();
    EXPECT_EQ(h.Dec(1, "Decimal"), 2.0);
    EXPECT_EQ(h.Bool(1, "Boolean"), 1) << "kept from the decimal conversion";
    // One more digit makes the text differ from the output, so now both other outputs follow:
    // Decimal is parsed anew and Boolean drops to 0.
    h.SetString(1, "String", "2.00001");
    h.Pass();
    EXPECT_EQ(h.Dec(1, "Decimal"), 2.00001);
    EXPECT_EQ(h.Bool(1, "Boolean"), 0);

    WAllocator_ResetStats();
    for (int i = 0; i < 10; ++i) h.Pass();
    EXPECT_EQ(WAllocator_GetStats().allocations, 0u) << "an unchanged input costs nothing";
}

TEST(Converter, PortsAreExactlyTheirTablesOnes) {
    LogicHarness h;
    ASSERT_EQ(h.Load(List({BlockJson(1, kConverter)})), 1);
    const char* types[] = {"BOOL", "DEC", "STRING"};
    const char* names[] = {"Boolean", "Decimal", "String"};
    // All nine pairs of type and name are tried, and only the matching ones may be found. A lookup
    // by name alone or by type alone would fail on the other six.
    for (int t = 0; t < 3; ++t) {
        for (int n = 0; n < 3; ++n) {
            void** slot = nullptr;
            void* out = nullptr;
            const int expect = t == n ? 1 : 0;
            EXPECT_EQ(LogicsBlock_GetInput(h.Block(1), types[t], names[n], &slot), expect) << types[t] << names[n];
            EXPECT_EQ(LogicsBlock_GetOutput(h.Block(1), types[t], names[n], &out), expect) << types[t] << names[n];
        }
    }
    // An input and an output of one name are different fields.
    EXPECT_NE(h.OutputAddress(1, "BOOL", "Boolean"), nullptr);
    // The input is wired first so that it has a source to compare. That source must not be the
    // output field of the same name, or the block would read back its own result.
    h.SetBool(1, "Boolean", 1);
    EXPECT_NE(h.InputSource(1, "BOOL", "Boolean"), h.OutputAddress(1, "BOOL", "Boolean"));
}

// The UTC constant counts as on for true and for the number 1; when it is false or absent the time
// is local.
TEST(TimeToString, FormatsTheTimeByTheFormatInUTCOrLocalTime) {
    // The local cases depend on this zone. 1704067200 is midnight UTC and shows as 01:00 in
    // winter, while 1719835200 is noon UTC and shows as 14:00 in summer.
    ScopedTimeZone zone(kCET);
    // Fractions of a second are dropped, and times before 1970 or past 2^31 seconds work like any
    // other. A Format that is absent, empty or not a text gives "", and so does a time too large
    // to have a calendar date.
    const struct {
        const char* constants;
        double time;
        const char* text;
    } cases[] = {
        {R"("Format": "%Y-%m-%d %H:%M:%S", "UTC": true)", 1704067200.0, "2024-01-01 00:00:00"},
        {R"("Format": "%Y-%m-%d %H:%M:%S", "UTC": true)", 1704067200.9, "2024-01-01 00:00:00"},
        {R"("Format": "%Y-%m-%d %H:%M:%S")", 1704067200.0, "2024-01-01 01:00:00"},
        {R"("Format": "%Y-%m-%d %H:%M:%S %Z")", 1719835200.0, "2024-07-01 14:00:00 CEST"},
        {R"("Format": "%H:%M", "UTC": false)", 1719835200.0, "14:00"},
        {R"("Format": "%H:%M", "UTC": 1)", 1719835200.0, "12:00"},
        {R"("Format": "%A %d %B", "UTC": true)", 1704067200.0, "Monday 01 January"},
        {R"("Format": "Week %V", "UTC": true)", 1704067200.0, "Week 01"},
        {R"("Format": "100%% at %H", "UTC": true)", 0.0, "100% at 00"},
        {R"("Format": "%Y-%m-%d", "UTC": true)", -86400.0, "1969-12-31"},
        {R"("Format": "%Y-%m-%d %H:%M:%S", "UTC": true)", 2147483648.0, "2038-01-19 03:14:08"},
        {R"("Format": "%Y-%m-%d", "UTC": true)", 4102444800.0, "2100-01-01"},
        {R"("Format": "day %j", "UTC": true)", 1719835200.0, "day 183"},
        {R"("UTC": true)", 1704067200.0, ""},
        {R"("Format": "", "UTC": true)", 1704067200.0, ""},
        {R"("Format": 12, "UTC": true)", 1704067200.0, ""},
        {R"("Format": "%Y", "UTC": true)", 1e300, ""},  // no calendar year for that
    };
    std::vector<std::string> blocks;
    for (size_t i = 0; i < std::size(cases); ++i)
        blocks.push_back(BlockJson(i + 1, kTimeToString, Constants(cases[i].constants)));
    LogicHarness h;
    ASSERT_EQ(h.Load(List(blocks)), static_cast<int>(std::size(cases)));
    for (size_t i = 0; i < std::size(cases); ++i) h.SetDec(i + 1, "Time", cases[i].time);
    Between(h);
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(h.String(i + 1, "String"), "") << "no pulse yet";
    Pulse(h);
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(h.String(i + 1, "String"), cases[i].text) << cases[i].constants << " at " << cases[i].time;
}

TEST(TimeToString, UnwiredTimeIsTheWallClockAndFormatAndUTCLatch) {
    ScopedTimeZone zone(kCET);
    LogicHarness h;
    ASSERT_EQ(h.Load(List({BlockJson(1, kTimeToString, Constants(R"("Format": "%H:%M:%S", "UTC": true)"))})), 1);
    // The wall clock is set in milliseconds, whereas the Time input takes seconds. The added
    // 3723456 ms are 1 h, 2 min and 3.456 s.
    h.SetWallTime(1704067200000ull + 3723456);  // 01:02:03.456 UTC
    Pulse(h);
    EXPECT_EQ(h.String(1, "String"), "01:02:03");
    // Wired inputs take the place of the constants. With UTC at 0, the same moment now reads
    // 02:02, one hour ahead of UTC.
    h.SetString(1, "Format", "%d.%m.%Y %H:%M");
    h.SetBool(1, "UTC", 0);
    Pulse(h);
    EXPECT_EQ(h.String(1, "String"), "01.01.2024 02:02");
    // Unwired again, both keep what they took last.
    h.Unwire(1, "STRING", "Format");
    // The constants "%H:%M:%S" and true do not come back once the wires are gone. StringConcat
    // behaves differently: its unwired inputs return to their constants.
    h.Unwire(1, "BOOL", "UTC");
    h.SetWallTime(1719835200000ull);
    Pulse(h);
    EXPECT_EQ(h.String(1, "String"), "01.07.2024 14:00");
    h.SetBool(1, "UTC", 2);
    Pulse(h);
    EXPECT_EQ(h.String(1, "String"), "01.07.2024 14:00") << "only a byte of 1 means UTC";
    h.SetBool(1, "UTC", 1);
    Pulse(h);
    EXPECT_EQ(h.String(1, "String"), "01.07.2024 12:00");
    // A wired empty text is taken as the new format and clears the output. It is not treated like
    // an unwired input, which would have kept the old format.
    h.SetString(1, "Format", "");
    Pulse(h);
    EXPECT_EQ(h.String(1, "String"), "");
}

// The limit applies to the formatted result, not to the format: the longest format here has only
// 820 characters. Both sides of the edge are tried, 1023 characters passing and 1024 failing.
TEST(TimeToString, AResultOfMoreThan1023CharactersGivesNothing) {
    std::string fits;
    for (int i = 0; i < 102; ++i) fits += "%Y%m%d%H";  // 10 characters each: 1020
    const std::string tooLong = fits + "%H%H";       // 1024
    LogicHarness h;
    ASSERT_EQ(h.Load(List({BlockJson(1, kTimeToString, Constants("\"UTC\": true"))})), 1);
    h.SetDec(1, "Time", 1704067200.0);
    h.SetString(1, "Format", (fits + "%M").c_str());
    Pulse(h);
    EXPECT_EQ(h.String(1, "String").size(), 1022u);
    // The leading "x" adds a single character to the 1022 of the step before, which lands exactly
    // on the limit.
    h.SetString(1, "Format", ("x" + fits + "%M").c_str());
    Pulse(h);
    EXPECT_EQ(h.String(1, "String").size(), 1023u);
    h.SetString(1, "Format", tooLong.c_str());
    Pulse(h);
    // The result is neither cut to fit nor left at the previous 1023 characters; the output
    // becomes empty.
    EXPECT_EQ(h.String(1, "String"), "");
}

TEST(Memory, FollowsItsInputWhileStoreIsOnAndHoldsOtherwise) {
    LogicHarness h;
    ASSERT_EQ(h.Load(List({BlockJson(1, kMemory)})), 1);
    // The steps run in order on one block, so a held output is the value of an earlier step: 7.0
    // with Store at 0 still shows the 6.0 before it. An unwired Store counts as on, a Store of 2
    // counts as off, and an unwired Value holds the output even with Store on.
    const struct {
        std::optional<double> value;   // nullopt: unwired
        std::optional<uint8_t> store;  // nullopt: unwired
        double output;
    } steps[] = {
        {std::nullopt, std::nullopt, 0.0}, {5.0, std::nullopt, 5.0}, {6.0, 1, 6.0}, {7.0, 0, 6.0},
        {8.0, 2, 6.0},                     {9.0, 1, 9.0},            {std::nullopt, 1, 9.0},
        {-2.5, std::nullopt, -2.5},
    };
    for (const auto& s : steps) {
        // Both inputs are wired or unwired afresh in each step, so no wire from the step before
        // lingers.
        if (s.value) h.SetDec(1, "Value", *s.value);
        else h.Unwire(1, "DEC", "Value");
        if (s.store) h.SetBool(1, "Store", *s.store);
        else h.Unwire(1, "BOOL", "Store");
        h.Pass();
        EXPECT_EQ(h.Dec(1, "Value"), s.output) << (s.value ? std::to_string(*s.value) : "-") << " store "
                                               << (s.store ? std::to_string(*s.store) : "-");
    }
}

TEST(Memory, KeepsItsValueInStorageAndReadsItBackOnLoad) {
    CaptureStdout capture;
    LogicHarness h;
    ASSERT_EQ(h.Load(R"({"version": 4, "file": {"storageInterval": 30, "block": [)" + BlockJson(1, kMemory) + "]}}"), 1);
    // With no stored value yet, loading prints -1. A storage file that exists but lacks the member
    // prints -2, as the next test shows.
    EXPECT_NE(capture.Text().find("LogicsBlock_GetStorageValue: -1\r\n"), std::string::npos) << capture.Text();
    h.SetDec(1, "Value", 21.5);
    h.Pass();
    EXPECT_EQ(h.StoredValue(1, "value"), std::nullopt) << "save now is off: written on the next pass";
    h.AdvanceMS(10);
    h.Pass();
    EXPECT_EQ(h.StoredValue(1, "value"), "21.5");
    // Later changes wait for the storage interval.
    h.SetDec(1, "Value", 22.0);
    // Ten steps of 1000 stay inside the storage interval of 30, so the file keeps 21.5. The 25
    // further steps go past it, and only then does 22.0 appear.
    h.Run(10, 1000);
    EXPECT_EQ(h.StoredValue(1, "value"), "21.5");
    h.Run(25, 1000);
    EXPECT_EQ(h.StoredValue(1, "value"), "22.0");

    // A value that is not a number is passed on, never stored.
    h.SetDec(1, "Value", kNaN);
    // Forty steps are longer than the interval, so a write had its chance. The same holds for
    // infinity below, which is why the 22.0 still in storage shows that both values were skipped.
    h.Run(40, 1000);
    EXPECT_TRUE(std::isnan(h.Dec(1, "Value")));
    h.SetDec(1, "Value", kInf);
    h.Run(40, 1000);
    EXPECT_EQ(h.Dec(1, "Value"), kInf);
    EXPECT_EQ(h.StoredValue(1, "value"), "22.0");

    h.Unwire(1, "DEC", "Value");
    // The captured text already holds the -1 line of the first load. Its length is remembered so
    // that the search after the reload covers only what was printed since.
    const std::string before = capture.Text();
    ASSERT_EQ(h.Reload(), 1);
    // The output was infinity just before the reload, so 22.0 can only have come from storage.
    EXPECT_EQ(h.Dec(1, "Value"), 22.0) << "read back at creation, before any pass";
    EXPECT_EQ(capture.Text().find("LogicsBlock_GetStorageValue", before.size()), std::string::npos)
        << "a stored value is found silently";
}

// A number written as a text is accepted, so "4.25" gives 4.25. A member that is present but
// useless, such as "warm" or null, silently gives 0; only a missing member is reported.
TEST(Memory, AStorageFileWithoutAUsableValueStartsAtZero) {
    const struct {
        const char* file;
        double value;
        const char* printed;  // null: nothing printed
    } cases[] = {
        {R"({"value": 3})", 3.0, nullptr},
        {R"({"value": "4.25"})", 4.25, nullptr},
        {R"({"value": "warm"})", 0.0, nullptr},
        {R"({"value": null})", 0.0, nullptr},
        {R"({"other": 1})", 0.0, "LogicsBlock_GetStorageValue: -2\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        LogicHarness h;
        // The file must be in place before Load, because the block reads its value when it is
        // created. Each case has its own harness, so nothing stored by one reaches the next.
        ASSERT_TRUE(WriteFile(h.StoragePath(1), c.file));
        CaptureStdout capture;
        ASSERT_EQ(h.Load(List({BlockJson(1, kMemory)})), 1);
        const std::string printed = capture.Stop();
        EXPECT_EQ(h.Dec(1, "Value"), c.value);
        if (c.printed) {
            EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
        } else {
            EXPECT_EQ(printed.find("LogicsBlock_GetStorageValue"), std::string::npos) << printed;
        }
    }
}

TEST(StringConcat, JoinsItsTwoTextsOnPulsesFromWiresOrConstants) {
    LogicHarness h;
    // Block 1 has two usable constants, block 2 has none, and block 3 has a number where a text
    // belongs. Both of the latter come out as "".
    ASSERT_EQ(h.Load(List({BlockJson(1, kStringConcat, Constants(R"("Input1": "Temp: ", "Input2": "n/a")")),
                           BlockJson(2, kStringConcat), BlockJson(3, kStringConcat, Constants(R"("Input1": 5)"))})),
              3);
    Between(h);
    EXPECT_EQ(h.String(1, "Output"), "") << "nothing until the first pulse";
    Pulse(h);
    EXPECT_EQ(h.String(1, "Output"), "Temp: n/a");
    EXPECT_EQ(h.String(2, "Output"), "");
    EXPECT_EQ(h.String(3, "Output"), "") << "a constant that is not a text reads as \"\"";
    // Each between text equals the output of the step before, since changed inputs show only after
    // a pulse. A wired "" joins as an empty text, while null unwires the input and brings its
    // constant back, so the last step gives "Temp: n/a" again. The escaped bytes are two-byte
    // UTF-8 characters and must come through unaltered.
    const struct {
        const char* in1;  // null: unwired
        const char* in2;
        const char* between;  // after a pass between pulses: the previous text
        const char* output;   // after the pulse
    } steps[] = {
        {nullptr, "21.5", "Temp: n/a", "Temp: 21.5"},
        {"T=", "21.5", "Temp: 21.5", "T=21.5"},
        {"", "", "T=21.5", ""},
        {"\xc3\xa5", "\xc3\xa4", "", "\xc3\xa5\xc3\xa4"},
        {nullptr, nullptr, "\xc3\xa5\xc3\xa4", "Temp: n/a"},
    };
    for (const auto& s : steps) {
        if (s.in1) h.SetString(1, "Input1", s.in1);
        else h.Unwire(1, "STRING", "Input1");
        if (s.in2) h.SetString(1, "Input2", s.in2);
        else h.Unwire(1, "STRING", "Input2");
        Between(h);
        EXPECT_EQ(h.String(1, "Output"), s.between);
        Pulse(h);
        EXPECT_EQ(h.String(1, "Output"), s.output);
    }
    WAllocator_ResetStats();
    for (int i = 0; i < 10; ++i) Pulse(h);
    EXPECT_EQ(WAllocator_GetStats().allocations, 0u) << "unchanged texts cost nothing";
}

// Block 2 appends "+" to its own output, so the text grows by one character per pulse, starting
// from "". Block 3 puts block 1's text in front of its own output. It shows "ab-" after the very
// first pass, so block 1 has already run by the time block 3 reads it.
TEST(StringConcat, AnInputWiredFromItsOwnOutputReadsThePreviousText) {
    const std::string program = R"({"version": 4, "file": {"pulseInterval": 1, "block": [
        {"id": 1, "type": 506, "uuid": ")" + BlockUuid(1) + R"(", "constant": {"Input1": "ab", "Input2": "-"}},
        {"id": 2, "type": 506, "uuid": ")" + BlockUuid(2) + R"(", "constant": {"Input2": "+"}, "input": [
            {"type": "STRING", "name": "Input1", "output": "Output", "block": 2}]},
        {"id": 3, "type": 506, "uuid": ")" + BlockUuid(3) + R"(", "input": [
            {"type": "STRING", "name": "Input1", "output": "Output", "block": 1},
            {"type": "STRING", "name": "Input2", "output": "Output", "block": 3}]}]}})";
    LogicHarness h;
    {
        // Only the load is silenced; standard output is back to normal when this scope ends.
        SilenceStdout quiet;
        ASSERT_EQ(h.Load(program), 3);
    }
    const char* expect2[] = {"+", "++", "+++", "++++"};
    const char* expect3[] = {"ab-", "ab-ab-", "ab-ab-ab-", "ab-ab-ab-ab-"};
    for (int i = 0; i < 4; ++i) {
        // A positive result means the pass was a pulse. With a pulse interval of 1 and 1000 ms
        // added at the end of each round, all four rounds must be pulses, or the expected texts
        // would fall behind.
        ASSERT_GT(h.Pass(), 0);
        EXPECT_EQ(h.String(1, "Output"), "ab-");
        EXPECT_EQ(h.String(2, "Output"), expect2[i]);
        EXPECT_EQ(h.String(3, "Output"), expect3[i]);
        h.AdvanceMS(1000);
    }
}

TEST(ConversionBlocks, PortsAreExactlyTheirTablesOnes) {
    struct Port {
        const char* type;
        const char* name;
    };
    const struct {
        uint32_t type;
        std::vector<Port> inputs;
        std::vector<Port> outputs;
    } blocks[] = {
        {kSecondsToString, {{"DEC", "Input"}}, {{"STRING", "Output"}}},
        {kConverter,
         {{"BOOL", "Boolean"}, {"DEC", "Decimal"}, {"STRING", "String"}},
         {{"BOOL", "Boolean"}, {"DEC", "Decimal"}, {"STRING", "String"}}},
        {kTimeToString, {{"DEC", "Time"}, {"STRING", "Format"}, {"BOOL", "UTC"}}, {{"STRING", "String"}}},
        {kMemory, {{"DEC", "Value"}, {"BOOL", "Store"}}, {{"DEC", "Value"}}},
        {kStringConcat, {{"STRING", "Input1"}, {"STRING", "Input2"}}, {{"STRING", "Output"}}},
    };
    // The lower-case "string" checks that types are matched by exact case. None of these blocks
    // has a port of either line type.
    const char* types[] = {"BOOL", "DEC", "STRING", "CARRIER_LINE", "NETWORK_LINE", "string"};
    std::vector<std::string> list;
    for (size_t i = 0; i < std::size(blocks); ++i) list.push_back(BlockJson(i + 1, blocks[i].type));
    LogicHarness h;
    ASSERT_EQ(h.Load(List(list)), static_cast<int>(std::size(blocks)));
    for (size_t i = 0; i < std::size(blocks); ++i) {
        LogicsBlock* block = h.Block(i + 1);
        ASSERT_NE(block, nullptr);
        // Near misses are tried along with real names: "input1" differs in case, "Format " has a
        // trailing space, and "" is empty. "Input", "Output" and "Value" exist on some of the
        // blocks and must not be found on the rest.
        std::vector<std::string> names = {"", "Input", "Output", "input1", "Format ", "Value"};
        for (const Port& p : blocks[i].inputs) names.push_back(p.name);
        for (const Port& p : blocks[i].outputs) names.push_back(p.name);
        for (const std::string& name : names) {
            for (const char* type : types) {
                SCOPED_TRACE(testing::Message() << "type #" << blocks[i].type << " " << type << " \"" << name << "\"");
                bool isInput = false, isOutput = false;
                // Name and type must match within the same port. Wrapping the type in std::string
                // compares the characters; two plain char pointers would be compared by address.
                for (const Port& p : blocks[i].inputs) isInput |= name == p.name && std::string(type) == p.type;
                for (const Port& p : blocks[i].outputs) isOutput |= name == p.name && std::string(type) == p.type;
                void** slot = nullptr;
                void* out = nullptr;
                EXPECT_EQ(LogicsBlock_GetInput(block, type, name.c_str(), &slot), isInput ? 1 : 0);
                EXPECT_EQ(LogicsBlock_GetOutput(block, type, name.c_str(), &out), isOutput ? 1 : 0);
            }
        }
    }
}

TEST(ConversionBlocks, TextBlocksWorkOnlyOnPulsesAndTheOthersOnEveryPass) {
    LogicHarness h;
    ASSERT_EQ(h.Load(R"({"version": 4, "file": {"pulseInterval": 1, "block": [)" +
                     BlockJson(1, kSecondsToString) + "," + BlockJson(2, kStringConcat, Constants(R"("Input1": "x")")) +
                     "," + BlockJson(3, kTimeToString, Constants(R"("Format": "%S", "UTC": true)")) + "," +
                     BlockJson(4, kConverter) + "," + BlockJson(5, kMemory) + "]}}"),
              5);
    h.SetDec(1, "Input", 5.0);
    h.SetDec(4, "Decimal", 3.0);
    h.SetDec(5, "Value", 4.0);
    // The first pass is already a pulse, number 1. Time is not wired, so block 3 reads the wall
    // clock, which starts at second 00 here.
    EXPECT_EQ(h.Pass(), 1);
    EXPECT_EQ(h.String(1, "Output"), "5s");
    EXPECT_EQ(h.String(2, "Output"), "x");
    EXPECT_EQ(h.String(3, "String"), "00");
    // Between pulses only the every-pass blocks follow their inputs.
    h.SetDec(1, "Input", 6.0);
    h.SetDec(4, "Decimal", 7.0);
    h.SetDec(5, "Value", 8.0);
    // Half of the pulse interval passes, so the next pass reports -1 and the text blocks keep what
    // they had.
    h.AdvanceMS(500);
    EXPECT_EQ(h.Pass(), -1);
    EXPECT_EQ(h.String(1, "Output"), "5s");
    EXPECT_EQ(h.String(3, "String"), "00");
    EXPECT_EQ(h.Dec(4, "Decimal"), 7.0);
    EXPECT_EQ(h.Dec(5, "Value"), 8.0);
    // The two halves add up to the full interval, which makes this pulse number 2. The wall clock
    // has moved on with the engine time, so the seconds now read "01".
    h.AdvanceMS(500);
    EXPECT_EQ(h.Pass(), 2);
    EXPECT_EQ(h.String(1, "Output"), "6s");
    EXPECT_EQ(h.String(3, "String"), "01");
}

TEST(ConversionBlocks, ABlockThatCannotAllocateFailsToLoadAndLeavesNothingBehind) {
    for (uint32_t type : {kSecondsToString, kConverter, kTimeToString, kMemory, kStringConcat}) {
        SCOPED_TRACE(type);
        LogicHarness h;
        SilenceStdout quiet;
        // One set of constants serves the whole loop: Format is there for TimeToString, Input1 and
        // Input2 for StringConcat. That way each type loads from the same kind of list without a
        // case of its own.
        const std::string list =
            List({BlockJson(1, type, Constants(R"("Format": "%H:%M", "Input1": "a", "Input2": "b")"))});
        EXPECT_GT(vz::test::LoadUnderAllocationFailures(h, list, 1), 0);
    }
}
