// The clock and counter blocks SystemTime, SystemMonotonic, TimeSinceBoot, TimeSinceStart,
// TimeCounter and PreheatPlanner, run through the logic harness.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/WAllocator.h"
#include "core/util/jansson_extend.h"
#include "logic/LogicsBlock.h"
#include "tests/support/LogicHarness.h"
#include "tests/support/TestSupport.h"

using vz::test::BlockJson;
using vz::test::BlockUuid;
using vz::test::CaptureStdout;
using vz::test::LogicHarness;
using vz::test::ScopedTimeZone;
using vz::test::SilenceStdout;

namespace {

// These type numbers are also written out by hand further down: the last test's JSON holds 611 and
// 613, and the failed-store test looks for "#615" in the printed text. A change here has to be
// made there too.
constexpr uint32_t kSystemTime = 603;
constexpr uint32_t kSystemMonotonic = 604;
constexpr uint32_t kTimeCounter = 611;
constexpr uint32_t kTimeSinceBoot = 612;
constexpr uint32_t kTimeSinceStart = 613;
constexpr uint32_t kPreheatPlanner = 615;

// The comma goes in front of each element but the first, so an empty list gives "[]" and one block
// gives no stray comma.
std::string List(const std::vector<std::string>& blocks) {
    std::string s = "[";
    for (size_t i = 0; i < blocks.size(); ++i) s += (i ? "," : "") + blocks[i];
    return s + "]";
}

// The silence lasts until the return value has been computed, so whatever the load prints is
// swallowed. Callers compare the result with the number of blocks they expect to have loaded,
// which keeps a partly loaded program from passing unnoticed.
int LoadQuiet(LogicHarness& h, const std::string& json) {
    SilenceStdout quiet;
    return h.Load(json);
}

int ReloadQuiet(LogicHarness& h) {
    SilenceStdout quiet;
    return h.Reload();
}

// A stored number, or NaN when there is none.
double StoredNumber(const LogicHarness& h, uint32_t id, const char* key) {
    // NaN equals nothing, not even itself, so an EXPECT_EQ on a missing value fails instead of
    // matching a real 0. Text that is no number makes std::stod throw.
    const std::optional<std::string> text = h.StoredValue(id, key);
    return text ? std::stod(*text) : std::nan("");
}

}  // namespace

// ---- the clocks ----

TEST(SystemTime, ShowsTheWallClockInUtcSecondsWhateverTheLocalZone) {
    // In these POSIX zone strings the sign is reversed: CET-1 lies one hour east of UTC and EST5
    // five hours west. The set covers no offset, both directions with summer time, and a half-hour
    // offset without it.
    const char* zones[] = {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0", "IST-5:30"};
    const struct {
        uint64_t wallMS;
        // Expected seconds are wallMS / 1000. The fractions used, .25 and .5, are exact in binary,
        // so the test can compare with EXPECT_EQ and needs no tolerance.
        double time;
    } readings[] = {
        {1704067200000ull, 1704067200.0},    // 2024-01-01 00:00:00 UTC
        {1719792000250ull, 1719792000.25},   // 2024-07-01, summer time where there is one
        {1711846799500ull, 1711846799.5},    // half a second before the 2024 European change
        {1711846800000ull, 1711846800.0},    // the change itself: no jump in UTC
        {4102444800000ull, 4102444800.0},    // 2100-01-01: past 32-bit seconds
        {0, 0.0},                            // a clock that answers 0
        {1704067200000ull, 1704067200.0},    // and back: the wall clock may be set backwards
    };
    for (const char* zone : zones) {
        SCOPED_TRACE(zone);
        // Declared before the harness, the zone is in force when the block is created and is
        // restored only after the harness has been destroyed.
        ScopedTimeZone tz(zone);
        LogicHarness h;
        ASSERT_EQ(LoadQuiet(h, List({BlockJson(1, kSystemTime)})), 1);
        EXPECT_EQ(h.Dec(1, "Time"), 0.0) << "0 before the first pass";
        for (const auto& r : readings) {
            SCOPED_TRACE(r.wallMS);
            h.SetWallTime(r.wallMS);
            h.Pass();
            EXPECT_EQ(h.Dec(1, "Time"), r.time);
        }
        // The engine clock moving alone does not move the wall clock's reading.
        h.SetWallTime(1704067200000ull);
        h.Pass();
        h.SetEngineTime(h.EngineTime() + 3600.0);
        h.Pass();
        EXPECT_EQ(h.Dec(1, "Time"), 1704067200.0);
    }
}

TEST(SystemMonotonic, MonotonicAndTimeSinceBootShowTheEngineTimeOfThePass) {
    LogicHarness h;
    ASSERT_EQ(LoadQuiet(h, List({BlockJson(1, kSystemMonotonic), BlockJson(2, kTimeSinceBoot)})), 2);
    EXPECT_EQ(h.Dec(1, "Monotonic"), 0.0);
    EXPECT_EQ(h.Dec(2, "Time"), 0.0);
    h.Pass();
    // No engine time was set, so this is the harness's own starting value of 1000 s.
    EXPECT_EQ(h.Dec(1, "Monotonic"), 1000.0);
    EXPECT_EQ(h.Dec(2, "Time"), 1000.0);
    // The closing 0.0 makes the engine time run backwards from 34560000 s (400 days). Both blocks
    // must follow it down, so neither may hold on to a highest value seen.
    const double nows[] = {1000.01, 1234.5, 86400.0 * 400, 0.0};
    for (double now : nows) {
        // The second argument is the pulse; -1 makes this a pass between pulses.
        h.PassAt(now, -1);
        EXPECT_EQ(h.Dec(1, "Monotonic"), now);
        EXPECT_EQ(h.Dec(2, "Time"), now);
    }
    // Only the engine time counts: the wall clock changes nothing.
    h.SetEngineTime(5000.0);
    h.SetWallTime(0);
    h.Pass();
    EXPECT_EQ(h.Dec(1, "Monotonic"), 5000.0);
    EXPECT_EQ(h.Dec(2, "Time"), 5000.0);
}

TEST(TimeSinceStart, CountsFromTheBlocksCreationAndStartsAgainOnAReload) {
    LogicHarness h;
    // The engine time has to be set before the load, because the block takes its start from the
    // moment it is created. Set afterwards, the first pass would show the jump from the harness's
    // starting time instead of 0.
    h.SetEngineTime(2000.0);
    ASSERT_EQ(LoadQuiet(h, List({BlockJson(1, kTimeSinceStart)})), 1);
    h.Pass();
    EXPECT_EQ(h.Dec(1, "Time"), 0.0);
    // Ten passes 250 ms apart take the engine from 2000.0 to 2002.5, hence 2.5. The hour added
    // next by AdvanceMS shows up only at the following pass, as 3602.5.
    h.Run(10, 250);
    EXPECT_EQ(h.Dec(1, "Time"), 2.5);
    h.AdvanceMS(3600 * 1000);
    h.Pass();
    EXPECT_EQ(h.Dec(1, "Time"), 3602.5);

    // The engine clock is not reset by the reload and stands at 5602.5. The new block starts from
    // there, so the count is 0 again and then 1.5 after 1500 ms.
    ASSERT_EQ(ReloadQuiet(h), 1);
    EXPECT_EQ(h.Dec(1, "Time"), 0.0);
    h.Pass();
    EXPECT_EQ(h.Dec(1, "Time"), 0.0);
    h.AdvanceMS(1500);
    h.Pass();
    EXPECT_EQ(h.Dec(1, "Time"), 1.5);
}

TEST(ClockBlocks, PortsAreExactlyTheirTablesOnes) {
    const struct {
        uint32_t type;
        std::vector<std::pair<const char*, const char*>> inputs;
        std::vector<std::pair<const char*, const char*>> outputs;
    } blocks[] = {
        {kSystemTime, {}, {{"DEC", "Time"}}},
        {kSystemMonotonic, {}, {{"DEC", "Monotonic"}}},
        {kTimeSinceBoot, {}, {{"DEC", "Time"}}},
        {kTimeSinceStart, {}, {{"DEC", "Time"}}},
        {kTimeCounter, {{"BOOL", "Active"}, {"BOOL", "Reset"}}, {{"DEC", "Time"}}},
        {kPreheatPlanner,
         {{"DEC", "IndoorTemp"}, {"DEC", "Setpoint"}, {"DEC", "OutdoorTemp"}, {"DEC", "LeadTime"}},
         {{"BOOL", "Active"}, {"DEC", "TimeToOn"}}},
    };
    // STRING and NETWORK_LINE occur in none of the tables above, so a lookup with either must fail
    // for every name, even a correct one.
    const char* types[] = {"BOOL", "DEC", "STRING", "NETWORK_LINE"};
    // Every block is asked for every name of every table, with each type, and a few near misses.
    std::vector<const char*> names = {"time", "Monotonic ", "Input", "Output", "UseWeatherForecast", ""};
    for (const auto& b : blocks) {
        for (const auto& p : b.inputs) names.push_back(p.second);
        for (const auto& p : b.outputs) names.push_back(p.second);
    }
    for (const auto& b : blocks) {
        SCOPED_TRACE(b.type);
        LogicHarness h;
        ASSERT_EQ(LoadQuiet(h, List({BlockJson(1, b.type)})), 1);
        // Type and name must match within the same entry, and the text is compared, not the
        // pointers. "DEC" with "Active" is therefore a miss although both words occur in the
        // planner's table.
        auto has = [](const auto& list, const char* type, const char* name) {
            for (const auto& p : list)
                if (std::string(p.first) == type && std::string(p.second) == name) return true;
            return false;
        };
        for (const char* name : names) {
            for (const char* type : types) {
                SCOPED_TRACE(testing::Message() << type << " \"" << name << "\"");
                void** slot = nullptr;
                void* out = nullptr;
                // Inputs and outputs are looked up separately, so an input name asked of the
                // output lookup must give 0 unless the output table has it too.
                EXPECT_EQ(LogicsBlock_GetInput(h.Block(1), type, name, &slot), has(b.inputs, type, name) ? 1 : 0);
                EXPECT_EQ(LogicsBlock_GetOutput(h.Block(1), type, name, &out), has(b.outputs, type, name) ? 1 : 0);
            }
        }
    }
}

// ---- TimeCounter ----

TEST(TimeCounter, AddsTheSecondsActiveIsOnLessThePassThatMarksEachStart) {
    // Passes every 0.5 s; each segment sets the inputs, runs its passes and shows the count.
    constexpr int U = -1;  // unwired
    struct Segment {
        // Plain int rather than a byte, so that -1 for unwired stays distinct from the byte 255,
        // which is a case of its own.
        int active;
        int reset;
        int passes;
        double time;  // Time after the segment
    };
    const struct {
        const char* what;
        // Segments of one case run on the same block, so each expected time includes what earlier
        // segments left. In the Reset case the last 4 passes give 1.5 and not 2.0, since a reset
        // also drops the mark and the first pass afterwards sets a new one.
        std::vector<Segment> segments;
    } cases[] = {
        {"on 10 s, off 5 s, on 3 s: 13 s less one pass per on period",
         {{1, 0, 20, 9.5}, {0, 0, 10, 9.5}, {1, 0, 6, 12.0}}},
        {"unwired counts nothing", {{U, U, 20, 0.0}, {1, U, 4, 1.5}, {U, U, 4, 1.5}}},
        {"an unwired period ends an on period: its time is not added when wired again",
         {{1, 0, 3, 1.0}, {U, 0, 10, 1.0}, {1, 0, 3, 2.0}}},
        {"only a byte of 1 counts", {{2, 0, 10, 0.0}, {1, 0, 3, 1.0}, {255, 0, 3, 1.0}}},
        {"Reset holds the count at 0 while on, then counting starts afresh",
         {{1, 0, 4, 1.5}, {1, 1, 4, 0.0}, {1, 0, 4, 1.5}}},
        {"Reset while off", {{1, 0, 5, 2.0}, {0, 1, 1, 0.0}, {0, 0, 5, 0.0}, {1, 0, 3, 1.0}}},
        {"Reset byte of 2 resets nothing", {{1, 2, 5, 2.0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogicHarness h;
        ASSERT_EQ(LoadQuiet(h, List({BlockJson(1, kTimeCounter)})), 1);
        int n = 0;
        for (const Segment& s : c.segments) {
            SCOPED_TRACE(testing::Message() << "segment " << n++);
            // Inputs are set once per segment and hold for all its passes. Unwiring is not the
            // same as writing 0: it takes the input away, and the block must treat that as off.
            for (auto [input, value] : {std::pair{"Active", s.active}, std::pair{"Reset", s.reset}}) {
                if (value == U) {
                    h.Unwire(1, "BOOL", input);
                } else {
                    h.SetBool(1, input, static_cast<uint8_t>(value));
                }
            }
            for (int i = 0; i < s.passes; ++i) {
                h.AdvanceMS(500);
                h.Pass();
                // Checked after every pass, because a count that crept up and was cleared again by
                // the end of the segment would escape the check below.
                if (s.reset == 1) {
                    EXPECT_EQ(h.Dec(1, "Time"), 0.0) << "pass " << i;
                }
            }
            EXPECT_DOUBLE_EQ(h.Dec(1, "Time"), s.time);
        }
    }
}

TEST(TimeCounter, TheCountIsStoredOnPulsesWhenItChangedAndARestartContinuesFromIt) {
    LogicHarness h;
    CaptureStdout out;
    // The count is stored in this test even though the Persistent constant is false. With no file
    // yet, the load reports -1.
    ASSERT_EQ(h.Load(List({BlockJson(1, kTimeCounter, R"("constant": {"Persistent": false})")})), 1);
    EXPECT_NE(out.Stop().find("LogicsBlock_GetStorageValue: -1\r\n"), std::string::npos);
    LogicsBlock* block = h.Block(1);
    h.SetBool(1, "Active", 1);

    // Between pulses nothing is stored, however the count moves.
    h.PassAt(100.0, -1);
    h.PassAt(110.0, -1);
    EXPECT_EQ(h.Dec(1, "Time"), 10.0);
    EXPECT_EQ(block->storage, nullptr);
    h.PassAt(111.0, 1);  // a pulse stores it; the next pass writes the first change
    EXPECT_EQ(block->dirty, 1);
    // The file gets 11.0, the count at the pulse, although the running count has reached 11.5 by
    // the pass that writes it. The write clears dirty.
    h.PassAt(111.5, -1);
    EXPECT_EQ(block->dirty, 0);
    EXPECT_EQ(StoredNumber(h, 1, "time"), 11.0);
    h.PassAt(112.0, -1);
    EXPECT_EQ(block->dirty, 0) << "a pass between pulses stores nothing";
    h.SetBool(1, "Active", 0);
    // Active went off after the pass at 112.0, so the second up to 113.0 is not added and the
    // count stays at 12.0. That differs from the stored 11.0, so this pulse marks the block dirty.
    h.PassAt(113.0, 2);
    EXPECT_EQ(h.Dec(1, "Time"), 12.0);
    EXPECT_EQ(block->dirty, 1);
    // Later changes reach the file once the storage interval has passed.
    h.PassAt(114.0, -1);
    EXPECT_EQ(StoredNumber(h, 1, "time"), 11.0);
    // The interval runs from the last write, at 111.5, and not from the pulse that made the block
    // dirty. Until then the file keeps 11.0.
    h.PassAt(111.5 + h.StorageInterval(), -1);
    EXPECT_EQ(StoredNumber(h, 1, "time"), 12.0);
    EXPECT_EQ(block->dirty, 0);
    h.PassAt(200.0, 3);
    EXPECT_EQ(block->dirty, 0) << "an unchanged count is not stored again";

    // A restart continues from the stored count; time while the block was gone is not counted.
    ASSERT_EQ(ReloadQuiet(h), 1);
    EXPECT_EQ(h.Dec(1, "Time"), 12.0);
    h.SetBool(1, "Active", 1);
    // The first pass after the restart marks 5000.0 afresh; the second adds 2.5 to the stored
    // 12.0, giving 14.5.
    h.PassAt(5000.0, -1);
    h.PassAt(5002.5, -1);
    EXPECT_EQ(h.Dec(1, "Time"), 14.5);
}

TEST(TimeCounter, AStoredCountThatIsMissingOrNoNumberStartsAtZero) {
    const struct {
        const char* what;
        // The two failure codes are distinct: -1 when there is no file, -2 when the file is there
        // but its "time" is missing or not a number. Either way the count starts at 0 and the
        // block still loads.
        const char* storage;  // null: no file
        double time;
        const char* printed;  // null: no storage line
    } cases[] = {
        {"a stored real", R"({"time": 3600.5})", 3600.5, nullptr},
        {"a stored integer", R"({"time": 7200})", 7200.0, nullptr},
        {"no file", nullptr, 0.0, "LogicsBlock_GetStorageValue: -1\r\n"},
        {"no key", R"({"output": true})", 0.0, "LogicsBlock_GetStorageValue: -2\r\n"},
        {"not a number", R"({"time": [1]})", 0.0, "LogicsBlock_GetStorageValue: -2\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogicHarness h;
        if (c.storage) {
            // The file must exist before the load, since the count is read while the block is
            // being created.
            ASSERT_TRUE(vz::test::WriteFile(h.StoragePath(1), c.storage));
        }
        CaptureStdout out;
        ASSERT_EQ(h.Load(List({BlockJson(1, kTimeCounter)})), 1);
        const std::string text = out.Stop();
        EXPECT_EQ(h.Dec(1, "Time"), c.time);
        if (c.printed) {
            EXPECT_NE(text.find(c.printed), std::string::npos) << text;
        } else {
            // A value that was read must leave no storage line at all, whatever its code.
            EXPECT_EQ(text.find("LogicsBlock_GetStorageValue"), std::string::npos) << text;
        }
    }
}

// ---- PreheatPlanner ----

TEST(PreheatPlanner, CreatesAnEmptyStoreNamedByItsUuidAndPlansNothing) {
    LogicHarness h;
    CaptureStdout out;
    const std::string constants = R"("constant": {"LeadTime": 7200, "UseWeatherForecast": true})";
    // Block 1 has constants and block 2 has none, so both ways of creating the planner are
    // covered. The first creates the folder (0) and the second finds it there (1).
    ASSERT_EQ(h.Load(List({BlockJson(1, kPreheatPlanner, constants), BlockJson(2, kPreheatPlanner)})), 2);
    const std::string text = out.Stop();
    EXPECT_NE(text.find("Folder_Create(PH): 0\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Folder_Create(PH): 1\r\n"), std::string::npos) << "the second block finds the folder" << text;
    for (uint32_t id : {1u, 2u}) {
        const std::string path = "PH/" + BlockUuid(id) + ".ph";
        ASSERT_TRUE(vz::test::FileExists(path)) << path;
        EXPECT_EQ(vz::test::ReadFile(path), "");
    }
    // Columns are IndoorTemp, Setpoint, OutdoorTemp and LeadTime. The rows are a room below its
    // setpoint, one above it with no lead time, and extreme values with a negative lead time. Only
    // block 1 receives them; block 2 runs with its inputs unwired.
    const double inputs[][4] = {{18.0, 21.0, -10.0, 3600.0}, {25.0, 21.0, 30.0, 0.0}, {-1e9, 1e9, 0.0, -5.0}};
    for (const auto& in : inputs) {
        h.SetDec(1, "IndoorTemp", in[0]);
        h.SetDec(1, "Setpoint", in[1]);
        h.SetDec(1, "OutdoorTemp", in[2]);
        h.SetDec(1, "LeadTime", in[3]);
        h.Run(5, 400);
        for (uint32_t id : {1u, 2u}) {
            EXPECT_EQ(h.Bool(id, "Active"), 0);
            EXPECT_EQ(h.Dec(id, "TimeToOn"), 0.0);
        }
    }
    h.Unload();
    EXPECT_TRUE(vz::test::FileExists("PH/" + BlockUuid(1) + ".ph")) << "the store stays on disk";
}

TEST(PreheatPlanner, AnExistingStoreIsKeptAsItIs) {
    LogicHarness h;
    // Expecting 0 also proves that the harness starts without a PH folder, as mkdir fails on an
    // existing one.
    ASSERT_EQ(mkdir("PH", 0777), 0);
    const std::string path = "PH/" + BlockUuid(1) + ".ph";
    // The explicit length is needed because of the zero byte: built from the literal alone, the
    // string would end after two bytes.
    const std::string bytes("\x01\x02\x00\xff stored", 10);
    ASSERT_TRUE(vz::test::WriteFile(path, bytes));
    ASSERT_EQ(LoadQuiet(h, List({BlockJson(1, kPreheatPlanner)})), 1);
    h.Run(3, 500);
    ASSERT_EQ(ReloadQuiet(h), 1);
    // Unloading before the file is read means that anything written while the block runs, reloads
    // or closes would show up as a difference.
    h.Unload();
    EXPECT_EQ(vz::test::ReadFile(path), bytes);
}

TEST(PreheatPlanner, AStoreThatCannotBeOpenedFailsTheBlock) {
    const struct {
        const char* what;
        // Both cases fail with the same code, -2, once because the folder cannot be used and once
        // because the file itself cannot be opened.
        bool phIsFile;  // else the store's path is a folder
    } cases[] = {{"PH is a file", true}, {"the store's path is a folder", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogicHarness h;
        if (c.phIsFile) {
            ASSERT_TRUE(vz::test::WriteFile("PH", "not a folder"));
        } else {
            ASSERT_EQ(mkdir("PH", 0777), 0);
            ASSERT_EQ(mkdir(("PH/" + BlockUuid(7) + ".ph").c_str(), 0777), 0);
        }
        CaptureStdout out;
        // One block out of two loads: the planner is dropped and block 8 carries on, so a failing
        // block does not fail the program.
        EXPECT_EQ(h.Load(List({BlockJson(7, kPreheatPlanner), BlockJson(8, kTimeSinceBoot)})), 1);
        const std::string text = out.Stop();
        EXPECT_NE(text.find("FileEEPROM_Initialize: -2\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("Failed to load block type #615 as blockID #7"), std::string::npos) << text;
        EXPECT_EQ(h.Block(7), nullptr);
        h.Pass();
        EXPECT_EQ(h.Dec(8, "Time"), 1000.0) << "the rest of the program runs";
    }
}

// ---- all clock and counter blocks ----

TEST(ClockBlocks, AFailedAllocationFailsTheLoadAndLeavesNothingBehind) {
    SilenceStdout quiet;
    LogicHarness h;
    for (uint32_t type :
         {kSystemTime, kSystemMonotonic, kTimeSinceBoot, kTimeSinceStart, kTimeCounter, kPreheatPlanner}) {
        SCOPED_TRACE(type);
        json_t* element = jansson_parse(BlockJson(1, type).c_str());
        ASSERT_NE(element, nullptr);
        int failures = 0;
        // A fatal failure inside a helper only returns from that helper. The wrapper makes it end
        // this test as well, before the count of failures is looked at.
        ASSERT_NO_FATAL_FAILURE(InitializeUnderAllocationFailures(h, element, &failures));
        // Fewer than two failures would mean that some allocation was never made to fail, leaving
        // its cleanup path untested.
        EXPECT_GE(failures, 2) << "the block record and the type's own record";
        // The element is parsed once per type, outside the allocation failures, and remains this
        // test's to free.
        jansson_free(element);
    }
}

TEST(ClockBlocks, AProgramCountsTheTimeASwitchIsOnAndKeepsTheCount) {
    // The counter counts while a toggle switch is on; a TimeSinceStart beside it shows the whole
    // time since the program was loaded.
    const std::string program = R"({"version": 4, "file": {"pulseInterval": 1.0, "storageInterval": 5, "block": [
        {"id": 1, "type": 301, "uuid": ")" + BlockUuid(1) + R"(", "constant": {"MinTime": 0}},
        {"id": 2, "type": 611, "uuid": ")" + BlockUuid(2) + R"(", "input": [
            {"type": "BOOL", "name": "Active", "output": "Output", "block": 1}]},
        {"id": 3, "type": 613, "uuid": ")" + BlockUuid(3) + R"("}]}})";
    LogicHarness h;
    ASSERT_EQ(LoadQuiet(h, program), 3);
    // Starting from 0 makes the later 1 a change from off to on, which is what toggles the switch.
    h.SetBool(1, "Input", 0);
    h.Run(4, 500);  // off for 2 s
    h.SetBool(1, "Input", 1);
    h.Run(8, 500);  // on: the first pass toggles the switch and the counter marks, 7 passes count
    EXPECT_EQ(h.Dec(2, "Time"), 3.5);
    // Block 3 counts all 12 passes, 12 × 0.5 = 6.0, including the 2 s during which the switch was
    // off.
    EXPECT_EQ(h.Dec(3, "Time"), 6.0);
    h.Run(20, 500);
    EXPECT_EQ(h.Dec(2, "Time"), 13.5);
    // Switched off by a second press; the count then reaches the file within a pulse and the
    // program's storage interval of 5 s.
    h.SetBool(1, "Input", 0);
    // Releasing the input does not toggle the switch, so this pass still counts and takes 13.5 to
    // 14.0. The press in the next pass turns the Output off, and that pass adds nothing.
    h.Run(1, 500);
    h.SetBool(1, "Input", 1);
    h.Run(1, 500);
    EXPECT_EQ(h.Bool(1, "Output"), 0);
    EXPECT_EQ(h.Dec(2, "Time"), 14.0);
    // Fourteen passes are 7 s, longer than the 1 s pulse and the 5 s storage interval together, so
    // the final count must have been written by then.
    h.Run(14, 500);
    EXPECT_EQ(h.Dec(2, "Time"), 14.0);
    EXPECT_EQ(StoredNumber(h, 2, "time"), 14.0);
    EXPECT_EQ(h.Dec(3, "Time"), 24.0);
}
