// The hardware blocks (DigitalInput, AnalogInput, DigitalOutput, AnalogOutput, RGB,
// InternalDigtalOutput) run through the logic harness against a board model whose peripherals
// the test sets up and reports values for; and the RGB value as the board receives it.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "devices/hardware/Hardware.h"
#include "logic/blocks/Logics_Hardware.h"
#include "tests/devices/hardware/BoardTestUtil.h"
#include "tests/support/BoardSimulator.h"
#include "tests/support/LogicHarness.h"

using namespace vz::test;

namespace {

// Sits at namespace scope because the lambdas in ShowsErrorAndZerosWhenItCannotRead are kept as
// plain function pointers and so cannot capture a local. Only its address matters: that is the
// token under which the peripheral is held.
int g_other = 0;  // an owner that is no block of the program

constexpr uint32_t kDI = 101, kAI = 102, kDO = 103, kAO = 104, kRGB = 105, kIDO = 106;

// Gives the block the id 1, which is why the tests pass 1 to Bool, Dec and the setters. With no
// constants the "constant" object is left out altogether, so the block's own defaults are what is
// tested.
std::string One(uint32_t type, const std::string& constants = "") {
    return "[" + BlockJson(1, type, constants.empty() ? "" : "\"constant\": {" + constants + "}") + "]";
}

// A value that is no BUFFER gives an empty vector. An expected empty vector therefore means that
// no bytes were set, which is a different result from sixteen zero bytes.
std::vector<uint8_t> Bytes(const ComValue& v) {
    if (v.type != ComValue_Type_BUFFER) return {};
    return std::vector<uint8_t>(v.value.bytes, v.value.bytes + v.length);
}

// Pads the head with zeros to the 16 bytes of an RGB value: effect, speed in two bytes with the
// high one first, brightness, then four colours of three bytes each. RGBValue({}) is sixteen
// zeros.
std::vector<uint8_t> RGBValue(std::vector<uint8_t> head) {
    head.resize(16, 0);
    return head;
}

}  // namespace

// One block lives through the whole test, so each step starts from the state the step before left.
// The peripherals are added one at a time between passes, which shows that a block without a
// peripheral searches again on a later pass.
TEST(DigitalInput, FollowsItsChannelAndShowsErrorInsteadOfAStaleValue) {
    LogicHarness h;
    {
        SilenceStdout quiet;
        ASSERT_EQ(1, h.Load(One(kDI, "\"Channel\": 259")));  // the low 8 bits: channel 3
    }
    h.Pass();
    EXPECT_EQ(0, h.Bool(1, "Output"));
    EXPECT_EQ(1, h.Bool(1, "Error")) << "no board";

    TestBoard board(3);
    // The first argument is the slot that Report names later; the type and the channel follow.
    // Type 2 is the digital input the block looks for, but here on channel 0 instead of 3.
    board.Setup(0, 2, 0, 1, "DI0");
    board.Setup(1, 3, 3, 2, "DO3");  // channel 3, but an output
    h.Pass();
    EXPECT_EQ(1, h.Bool(1, "Error")) << "no such input";
    Peripheral* in = board.Setup(2, 2, 3, 1, "DI3");
    h.Pass();
    EXPECT_EQ(1, h.Bool(1, "Error")) << "found, but nothing reported yet";
    EXPECT_EQ(h.Block(1)->instance, in->m_Owner) << "the block took the token";

    // The FLOAT row shows that a value of the wrong type is an error and is not converted, even
    // though 1.0 could pass for "on". The last row shows that the error clears with the next good
    // report.
    const struct {
        ComValue value;
        uint8_t output;
        uint8_t error;
    } reports[] = {
        {BoolValue(true), 1, 0},
        {BoolValue(false), 0, 0},
        {FloatValue(1.0f), 0, 1},
        {BoolValue(true), 1, 0},
    };
    for (const auto& r : reports) {
        board.Report(2, r.value);
        h.Pass();
        EXPECT_EQ(r.output, h.Bool(1, "Output"));
        EXPECT_EQ(r.error, h.Bool(1, "Error"));
        EXPECT_EQ(0, h.Bool(1, "Overriden"));
    }
    // Another holder: the block lets go, and shows no stale "on".
    ASSERT_EQ(0, Peripheral_ReleaseOwnership(in, nullptr, h.Block(1)->instance));
    // The last report was true, so an Output of 0 after the next pass comes from the lost
    // ownership and not from the value. No new report follows the release either: the block reads
    // the same true again once it holds the peripheral.
    int other = 0;
    ASSERT_EQ(0, Peripheral_TakeOwnership(in, nullptr, &other));
    h.Pass();
    EXPECT_EQ(1, h.Bool(1, "Error"));
    EXPECT_EQ(0, h.Bool(1, "Output"));
    ASSERT_EQ(0, Peripheral_ReleaseOwnership(in, nullptr, &other));
    h.Pass();
    EXPECT_EQ(1, h.Bool(1, "Output")) << "taken again once free";
}

// Outputs are compared exactly, so a row fails on the smallest rounding difference. Types 3 and 7
// are curves that stop at their ends: for type 3 both 700 and 803.1 give -50, and both 1456.8 and
// 2000 give 119. Type 6 multiplies by 10 and type 5 by 5. The rows of types 0, 1, 21 and 30 pass
// the value through, and the DOUBLE ones would fail if it went through a float on the way.
TEST(AnalogInput, ConvertsBySensorTypeInSinglePrecision) {
    const struct {
        uint32_t sensorType;
        ComValue received;
        double output;
    } cases[] = {
        {3, FloatValue(1000.0f), 0.0},    {3, FloatValue(1194.0f), 50.0}, {3, FloatValue(700.0f), -50.0},
        {3, FloatValue(2000.0f), 119.0},  {3, FloatValue(803.1f), -50.0}, {3, FloatValue(1456.8f), 119.0},
        {7, FloatValue(1250.0f), 53.0},   {7, FloatValue(1615.0f), 120.0}, {7, FloatValue(2000.0f), 120.0},
        {7, FloatValue(791.0f), -50.0},   {7, FloatValue(1000.0f), 0.0},  {6, FloatValue(5.0f), 50.0},
        {5, FloatValue(5.0f), 25.0},      {5, FloatValue(10.0f), 50.0},   {0, DoubleValue(1.23456789012345), 1.23456789012345},
        {1, DoubleValue(-7.25), -7.25},   {30, FloatValue(5.0f), 5.0},    {21, DoubleValue(0.1), 0.1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("SensorType " + std::to_string(c.sensorType) + " " + ComValue_ToString(&c.received));
        LogicHarness h;
        TestBoard board(1);
        board.Setup(0, 5, 4, 1, "AIN4");
        {
            SilenceStdout quiet;
            ASSERT_EQ(1, h.Load(One(kAI, "\"Channel\": 4, \"SensorType\": " + std::to_string(c.sensorType))));
        }
        board.Report(0, c.received);
        h.Pass();
        EXPECT_EQ(c.output, h.Dec(1, "Output"));
        // Raw is the received value before the conversion, widened to double. For type 6 and a
        // report of 5.0, Raw is 5 while Output is 50.
        EXPECT_EQ(ComValue_ToDouble(&c.received), h.Dec(1, "Raw"));
        EXPECT_EQ(0, h.Bool(1, "Error"));
    }
    // Between table entries: linear.
    EXPECT_NEAR(0.5, Logics_AnalogInput_PT1000_Lookup(1001.95f), 1e-4);
    EXPECT_NEAR(-47.5, Logics_AnalogInput_NI_1000_LG_Lookup(801.0f), 1e-4);
    // Starts below the lowest output of -50 so that the first comparison holds. EXPECT_GE lets
    // level stretches pass, while a fall between two neighbouring steps of the sweep fails.
    float last = -100.0f;
    for (float r = 780.0f; r < 1700.0f; r += 0.7f) {
        const float t = Logics_AnalogInput_PT1000_Lookup(r);
        EXPECT_GE(t, last) << r;
        last = t;
    }
}

TEST(AnalogInput, WritesTheSensorTypesModeIntoTheBoardRecordOnce) {
    const struct {
        uint32_t sensorType;
        uint8_t mode;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 1}, {4, 1}, {5, 0}, {6, 0}, {7, 1}, {8, 0}, {21, 0}, {22, 0}, {99, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sensorType);
        LogicHarness h;
        TestBoard board(1);
        Peripheral* p = board.Setup(0, 5, 0, 1, "AIN0");
        auto* record = static_cast<Peripheral_AnalogInput*>(p->m_TypeRecord);
        // No row expects 9, so a mode of 0 also shows as a write. For the same reason the sync
        // state is set to Done first: Needed can then only come from the pass.
        record->m_Mode = 9;
        p->m_SyncState = Peripheral_Sync_Done;
        {
            SilenceStdout quiet;
            ASSERT_EQ(1, h.Load(One(kAI, "\"SensorType\": " + std::to_string(c.sensorType))));
        }
        // Moves the clock on after setup and loading, so that the stamp checked below has to be
        // the time of the pass itself.
        h.AdvanceMS(5000);
        {
            SilenceStdout quiet;
            h.Pass();
        }
        EXPECT_EQ(c.mode, record->m_Mode);
        EXPECT_EQ(h.Clock().Wall(), p->m_PIO.m_SaveTime) << "stamped";
        EXPECT_EQ(Peripheral_Sync_Needed, p->m_SyncState) << "so that the board is sent the record";
        const std::string file = StoreFile(&board.store.hwfs, "/PIO/0.pio");
        // The size is asserted before the byte is read, since a shorter file would make the index
        // invalid. Byte 19 is the second one of the last 14, because 13 + 5 bytes come before
        // them.
        ASSERT_EQ(13u + 5u + 14u, file.size());
        EXPECT_EQ(c.mode, static_cast<uint8_t>(file[19])) << "saved";
        // Puts the state back to Done and moves the clock on, so that a second write would show
        // twice: as Needed again and as a stamp 5000 ms later.
        p->m_SyncState = Peripheral_Sync_Done;
        const uint64_t stamped = p->m_PIO.m_SaveTime;
        h.AdvanceMS(5000);
        h.Pass();
        EXPECT_EQ(stamped, p->m_PIO.m_SaveTime) << "once";
        EXPECT_EQ(Peripheral_Sync_Done, p->m_SyncState);
    }
}

TEST(AnalogInput, ShowsErrorAndZerosWhenItCannotRead) {
    LogicHarness h;
    TestBoard board(1);
    Peripheral* p = board.Setup(0, 5, 0, 1, "AIN0");
    {
        SilenceStdout quiet;
        ASSERT_EQ(1, h.Load(One(kAI, "\"SensorType\": 6")));
    }
    board.Report(0, FloatValue(4.0f));
    {
        SilenceStdout quiet;
        h.Pass();
    }
    // Type 6 turns 4.0 into 40. Asserting this first shows that the block was reading, so the
    // zeros in the cases below are a change and not the initial state.
    ASSERT_EQ(40.0, h.Dec(1, "Output"));
    // The cases share one block and one peripheral, and their order matters: the second sets
    // m_Type to 6 and the third has to set it back to 5, so that only the other holder is left as
    // the reason for the error.
    const struct {
        const char* what;
        void (*make)(Peripheral*, TestBoard&);
    } cases[] = {
        {"a value that is no number", [](Peripheral*, TestBoard& b) { b.Report(0, BufferValue({1, 2})); }},
        {"no analog-input record",
         [](Peripheral* q, TestBoard&) {
             q->m_PIO.m_Type = 6;  // the board now calls it an output
         }},
        {"another holder",
         [](Peripheral* q, TestBoard&) {
             q->m_PIO.m_Type = 5;
             (void)Peripheral_ReleaseOwnership(q, nullptr, q->m_Owner);
             (void)Peripheral_TakeOwnership(q, nullptr, &g_other);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        board.Report(0, FloatValue(4.0f));
        h.Pass();
        c.make(p, board);
        h.Pass();
        EXPECT_EQ(0.0, h.Dec(1, "Output"));
        EXPECT_EQ(0.0, h.Dec(1, "Raw"));
        EXPECT_EQ(1, h.Bool(1, "Error"));
    }
    // A result of 0 also confirms that the third case really took the peripheral, whose own return
    // values were discarded.
    EXPECT_EQ(0, Peripheral_ReleaseOwnership(p, nullptr, &g_other));
}

// Two separate programs, each with one block, compete for the same output. The order of their
// passes decides who gets it: the first to run takes it and keeps it until it is unloaded.
TEST(DigitalOutput, DrivesItsChannelAndTheFirstBlockOwnsIt) {
    LogicHarness first;
    LogicHarness second(LogicHarnessOptions{false, false});
    TestBoard board(2);
    Peripheral* out = board.Setup(1, 3, 5, 2, "DO5");
    {
        SilenceStdout quiet;
        ASSERT_EQ(1, first.Load(One(kDO, "\"Channel\": 5")));
        ASSERT_EQ(1, second.Load(One(kDO, "\"Channel\": 5")));
    }
    first.Pass();
    EXPECT_EQ(ComValue_Type_BOOL, out->m_SetValue.type) << "unwired: off is sent";
    EXPECT_EQ(0, out->m_SetValue.value.boolean);
    EXPECT_EQ(1, first.Bool(1, "Error")) << "no feedback yet";
    second.Pass();
    EXPECT_EQ(1, second.Bool(1, "Error")) << "owned by the first";
    EXPECT_EQ(0, second.Bool(1, "Feedback"));

    first.SetBool(1, "Input", 1);
    // 999 is only a marker. A changed value resets it to 0, which makes the value due, and an
    // unchanged one leaves it, so repeated passes do not start a new transmission each time.
    out->m_ResendTime = 999;
    first.Pass();
    EXPECT_EQ(1, out->m_SetValue.value.boolean);
    EXPECT_EQ(0u, out->m_ResendTime) << "due at once";
    out->m_ResendTime = 999;
    first.Pass();
    EXPECT_EQ(999u, out->m_ResendTime) << "an unchanged value is not made due again";
    board.Report(1, BoolValue(true));
    first.Pass();
    EXPECT_EQ(1, first.Bool(1, "Feedback"));
    EXPECT_EQ(0, first.Bool(1, "Error"));
    board.Report(1, FloatValue(1.0f));
    first.Pass();
    EXPECT_EQ(0, first.Bool(1, "Feedback"));
    EXPECT_EQ(1, first.Bool(1, "Error"));

    // The first goes: the second takes over on its next pass.
    first.Unload();
    // The first block last set true. The second is given 0 so that the change of driver can be
    // seen in m_SetValue.
    second.SetBool(1, "Input", 0);
    second.Pass();
    EXPECT_EQ(0, out->m_SetValue.value.boolean);
    board.Report(1, BoolValue(false));
    second.Pass();
    EXPECT_EQ(0, second.Bool(1, "Error"));

    // No board at all: "Feedback" is left as it was.
    board.Report(1, BoolValue(true));
    second.Pass();
    ASSERT_EQ(1, second.Bool(1, "Feedback"));
    // Feedback keeps its 1 here while Error goes to 1, so Feedback means something only while
    // Error is 0. DigitalInput differs: its Output goes to 0 when the board goes away.
    board.Stop();
    second.Pass();
    EXPECT_EQ(1, second.Bool(1, "Error"));
    EXPECT_EQ(1, second.Bool(1, "Feedback"));
}

TEST(AnalogOutput, SendsItsInputAsAFloatAndReadsTheFeedback) {
    LogicHarness h;
    TestBoard board(1);
    Peripheral* out = board.Setup(0, 6, 2, 2, "AO2");
    {
        SilenceStdout quiet;
        ASSERT_EQ(1, h.Load(One(kAO, "\"Channel\": 2")));
    }
    h.Pass();
    EXPECT_EQ(ComValue_Type_FLOAT, out->m_SetValue.type);
    EXPECT_EQ(0.0f, out->m_SetValue.value.f) << "unwired: 0.0";
    // An input beyond the range of a float is limited to FLT_MAX with its sign and does not become
    // infinite. 0.1 is sent as the nearest float.
    const struct {
        double input;
        float sent;
    } inputs[] = {{2.5, 2.5f}, {0.1, 0.1f}, {1e300, FLT_MAX}, {-1e300, -FLT_MAX}};
    for (const auto& c : inputs) {
        h.SetDec(1, "Input", c.input);
        h.Pass();
        EXPECT_EQ(c.sent, out->m_SetValue.value.f) << c.input;
    }
    board.Report(0, FloatValue(7.5f));
    h.Pass();
    EXPECT_EQ(7.5, h.Dec(1, "Feedback"));
    EXPECT_EQ(0, h.Bool(1, "Error"));
    // AnalogInput accepts a DOUBLE, but the feedback of this block does not: 8.5 gives 0.0 and an
    // error, not a converted value.
    board.Report(0, DoubleValue(8.5));
    h.Pass();
    EXPECT_EQ(0.0, h.Dec(1, "Feedback")) << "only a FLOAT is feedback";
    EXPECT_EQ(1, h.Bool(1, "Error"));
}

TEST(RGB, BuildsTheSixteenByteValueFromInputsAndConstants) {
    // Speed is sent in thousandths: 1.0 gives 1000, which is 0x03E8, and 100 is limited to 60000,
    // which is 0xEA60. Brightness is a percentage of 255 with the fraction dropped: 50 gives 127,
    // or 0x7F, and 150 is limited to 0xFF. Effect keeps its low 8 bits, so 300 gives 44. A colour
    // needs "#" and six hex digits of either case, otherwise its three bytes stay zero.
    const struct {
        const char* what;
        const char* constants;
        std::vector<uint8_t> value;  // empty: nothing is set
    } cases[] = {
        {"the constants", "\"Effect\": 1, \"Speed\": 1.0, \"Brightness\": 50, \"Color_LED1\": \"#FF8000\"",
         RGBValue({0x01, 0x03, 0xE8, 0x7F, 0xFF, 0x80, 0x00})},
        {"the defaults", "", RGBValue({0x01, 0x03, 0xE8, 0xFF})},
        {"all four colours",
         "\"Color_LED1\": \"#010203\", \"Color_LED2\": \"#a0b0c0\", \"Color_LED3\": \"#FFFFFF\", \"Color_LED4\": "
         "\"#000001\"",
         {1, 3, 0xE8, 0xFF, 1, 2, 3, 0xA0, 0xB0, 0xC0, 0xFF, 0xFF, 0xFF, 0, 0, 1}},
        {"colours that are no colour",
         "\"Color_LED1\": \"FF8000\", \"Color_LED2\": \"#FFF\", \"Color_LED3\": \"#GG0000\", \"Color_LED4\": \"#\"",
         RGBValue({0x01, 0x03, 0xE8, 0xFF})},
        {"limits", "\"Speed\": 100, \"Brightness\": 150, \"Effect\": 300", RGBValue({44, 0xEA, 0x60, 0xFF})},
        {"below the range", "\"Speed\": -1, \"Brightness\": -5", RGBValue({1, 0, 0, 0})},
        {"the knob", "\"Channel\": 1, \"Effect\": 2", RGBValue({2, 0x03, 0xE8, 0xFF})},
        {"no such lights", "\"Channel\": 2", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogicHarness h;
        TestBoard board(2);
        Peripheral* logo = board.Setup(0, 9, 0, 2, "INT/Logo");
        Peripheral* knob = board.Setup(1, 9, 1, 2, "INT/Knob");
        {
            SilenceStdout quiet;
            ASSERT_EQ(1, h.Load(One(kRGB, c.constants)));
        }
        h.Pass();
        const std::string constants = c.constants;
        // The lights to check are picked from the text of the constants, so a new row has to write
        // "Channel": 1 with exactly this spacing to be checked against the knob.
        Peripheral* lights = constants.find("\"Channel\": 1") != std::string::npos ? knob : logo;
        EXPECT_EQ(c.value, Bytes(lights->m_SetValue));
        if (c.value.empty()) {
            EXPECT_EQ(nullptr, logo->m_Owner);
            EXPECT_EQ(nullptr, knob->m_Owner);
        }
    }
}

TEST(RGB, WiredInputsReplaceTheValuesWhichStayWhenUnwired) {
    LogicHarness h;
    TestBoard board(1);
    Peripheral* logo = board.Setup(0, 9, 0, 2, "INT/Logo");
    {
        SilenceStdout quiet;
        ASSERT_EQ(1, h.Load(One(kRGB, "\"Color_LED2\": \"#112233\"")));
    }
    // The wired numbers differ from the defaults, so the later checks can tell a kept value from a
    // default. 3.9 is cut to 3, 0.25 gives 250 or 0x00FA, and 20 percent of 255 is 51.
    h.SetDec(1, "Effect", 3.9);
    h.SetDec(1, "Speed", 0.25);
    h.SetDec(1, "Brightness", 20.0);
    h.SetString(1, "Color_LED2", "#445566");
    h.Pass();
    EXPECT_EQ(RGBValue({3, 0x00, 0xFA, 51, 0, 0, 0, 0x44, 0x55, 0x66}), Bytes(logo->m_SetValue));
    h.Unwire(1, "DEC", "Effect");
    h.Unwire(1, "DEC", "Speed");
    h.Unwire(1, "DEC", "Brightness");
    h.Unwire(1, "STRING", "Color_LED2");
    h.Pass();
    EXPECT_EQ(RGBValue({3, 0x00, 0xFA, 51, 0, 0, 0, 0x11, 0x22, 0x33}), Bytes(logo->m_SetValue))
        << "the numbers stay; the colour falls back to its constant";
    // The speed turns into NaN while the block is also switched off, so its effect shows only
    // after Activate returns: the two speed bytes are then 0, while effect and brightness are
    // still the kept ones.
    h.SetDec(1, "Speed", NAN);
    h.SetBool(1, "Activate", 0);
    h.Pass();
    EXPECT_EQ(RGBValue({}), Bytes(logo->m_SetValue)) << "not active: all zero";
    h.SetBool(1, "Activate", 1);
    h.Pass();
    EXPECT_EQ(RGBValue({3, 0, 0, 51, 0, 0, 0, 0x11, 0x22, 0x33}), Bytes(logo->m_SetValue));
}

TEST(RGB, TheBoardReceivesTheValueOnTheWire) {
    BoardLink b;
    b.sim.Add(Record(1700000000000ull, 9, 0, 2, "INT/Logo", {1}));
    b.sim.settings.saveTime = 1700000000000ull;
    // The link has to be synced before the block's only pass, as the block can take the lights
    // only once their record has arrived from the simulated board.
    ASSERT_TRUE(b.RunUntilSynced());
    LogicHarness h(LogicHarnessOptions{false, false});
    {
        SilenceStdout quiet;
        ASSERT_EQ(1, h.Load(One(kRGB, "\"Effect\": 1, \"Speed\": 1.0, \"Brightness\": 50, \"Color_LED1\": \"#FF8000\"")));
    }
    h.Pass();
    const std::vector<uint8_t> expect = RGBValue({0x01, 0x03, 0xE8, 0x7F, 0xFF, 0x80, 0x00});
    ASSERT_TRUE(b.RunUntil(
        [&] {
            // Looks through all the values received so far and not just the latest, so other
            // values that arrive before or after it do no harm.
            for (const auto& v : b.sim.Values(0))
                if (Bytes(v.value) == expect) return true;
            return false;
        },
        200));
}

// The peripheral stands on channel 0, yet the block reaches it with its own Channel 1, and Channel
// 0 is an error. The block's number is therefore not the peripheral's channel.
TEST(InternalDigtalOutput, SwitchesTheFiveVoltOutputOnChannelOneOnly) {
    const struct {
        const char* what;
        const char* constants;
        bool peripheral;
        bool held;
        uint8_t error;
    } cases[] = {
        {"channel 1 by default", "", true, false, 0},
        {"channel 0", "\"Channel\": 0", true, false, 1},
        {"no such peripheral", "", false, false, 1},
        {"another holder", "", true, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogicHarness h;
        TestBoard board(1);
        Peripheral* p = c.peripheral ? board.Setup(0, 4, 0, 2, "INT/A5V_OUT_ENABLE") : nullptr;
        int other = 0;
        if (c.held) {
            ASSERT_EQ(0, Peripheral_TakeOwnership(p, nullptr, &other));
        }
        {
            SilenceStdout quiet;
            ASSERT_EQ(1, h.Load(One(kIDO, c.constants)));
        }
        h.SetBool(1, "Input", 1);
        // True is reported in the error rows as well, so a Feedback of 0 there is due to the error
        // and not to a missing report.
        if (p) board.Report(0, BoolValue(true));
        h.Pass();
        EXPECT_EQ(c.error, h.Bool(1, "Error"));
        EXPECT_EQ(c.error ? 0 : 1, h.Bool(1, "Feedback"));
        if (p) {
            // NONE shows that a block in error has set nothing at all, not even an "off".
            EXPECT_EQ(c.error ? ComValue_Type_NONE : ComValue_Type_BOOL, p->m_SetValue.type);
        }
        if (c.held) {
            ASSERT_EQ(0, Peripheral_ReleaseOwnership(p, nullptr, &other));
        }
    }
}

TEST(HardwareBlocks, ABoardThatGoesAwayIsLetGoAndANewOneIsFound) {
    LogicHarness h;
    // Held by pointer so that the board can be destroyed and replaced while the program stays
    // loaded.
    auto board = std::make_unique<TestBoard>(1);
    board->Setup(0, 2, 0, 1, "DI0");
    {
        SilenceStdout quiet;
        ASSERT_EQ(1, h.Load(One(kDI)));
    }
    board->Report(0, BoolValue(true));
    h.Pass();
    ASSERT_EQ(1, h.Bool(1, "Output"));
    board.reset();  // the board App stopped: the block's peripheral is detached
    h.Pass();
    EXPECT_EQ(1, h.Bool(1, "Error"));
    EXPECT_EQ(0, h.Bool(1, "Output"));
    board = std::make_unique<TestBoard>(1);
    // This is a new Peripheral object, so the block has to search again and take it; a pointer
    // kept from the first board would no longer be valid.
    Peripheral* p = board->Setup(0, 2, 0, 1, "DI0");
    board->Report(0, BoolValue(true));
    h.Pass();
    EXPECT_EQ(1, h.Bool(1, "Output"));
    EXPECT_EQ(h.Block(1)->instance, p->m_Owner);
    h.Unload();
    EXPECT_EQ(nullptr, p->m_Owner) << "given back at the block's disposal";
}
