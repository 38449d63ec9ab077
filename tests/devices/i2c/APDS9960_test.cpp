// The APDS-9960 driver against the simulated chip on the simulated bus: its start-up sequence,
// what each setting writes, the readings, the gesture recognition, and the enable words.
#include "devices/i2c/APDS9960.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/SystemClock.h"
#include "tests/support/I2CBusSim.h"
#include "tests/support/TestSupport.h"

namespace {

using vz::test::CaptureStdout;
using vz::test::I2CBusSim;
using Write = I2CBusSim::RegisterWrite;
using Dataset = I2CBusSim::Dataset;

// The real driver talks to a simulated chip through a chain: the sensor object uses the I2C bus,
// which drives the lines of SpeedWatch, which pass each call on to the simulator. SteppingClock
// supplies the time to both the driver and the simulator, so waits and time-outs run without real
// delay. Most tests load registers or queue gesture datasets, call the driver and compare the
// recorded writes, the bus trace or the returned values. TearDown then checks the bus rules that
// hold for every test.
constexpr uint8_t kAddress = 0x72;

// A monotonic clock that moves on 1 ms at every look, so that the driver's busy-waits end.
struct SteppingClock {
    // The seam takes plain function pointers, so the lambdas capture nothing and find the object
    // through the user pointer. A sleep returns at once without moving the time; time passes only
    // by being looked at.
    SteppingClock() {
        seam.user = this;
        seam.monotonicMS = [](void* u) { return static_cast<SteppingClock*>(u)->now++; };
        seam.realtimeMS = [](void*) -> uint64_t { return 1704067200000ull; };
        seam.setRealtimeMS = [](void*, uint64_t) { return -1; };
        seam.sleepUS = [](void*, uint32_t) {};
        SystemClock_SetSeam(&seam);
    }
    // The system clock holds a pointer into this object, so it must be taken back before the
    // object goes.
    ~SteppingClock() { SystemClock_SetSeam(nullptr); }
    // A copy would carry a user pointer to the original, so copying is ruled out.
    SteppingClock(const SteppingClock&) = delete;
    SteppingClock& operator=(const SteppingClock&) = delete;

    SystemClockSeam seam{};
    uint64_t now = 1000;
};

// The simulator's lines, with the bus speed noted at every transfer's lock.
struct SpeedWatch {
    explicit SpeedWatch(const I2C_Lines* inner) : inner(inner) {
        // The copy keeps any line function not replaced below. Those that are replaced must be
        // given the inner object's user pointer, because user now points to this wrapper.
        lines = *inner;
        lines.user = this;
        lines.setSDA = [](void* u, int l) { In(u)->setSDA(In(u)->user, l); };
        lines.setSCL = [](void* u, int l) { In(u)->setSCL(In(u)->user, l); };
        lines.getSDA = [](void* u) { return In(u)->getSDA(In(u)->user); };
        lines.getSCL = [](void* u) { return In(u)->getSCL(In(u)->user); };
        lines.lock = [](void* u) {
            // The speed is noted before the lock is passed on, so it shows what the driver had set
            // by the time its transfer began.
            static_cast<SpeedWatch*>(u)->speeds.push_back(g_I2C_SpeedFast);
            In(u)->lock(In(u)->user);
        };
        lines.unlock = [](void* u) { In(u)->unlock(In(u)->user); };
    }
    static const I2C_Lines* In(void* u) { return static_cast<SpeedWatch*>(u)->inner; }

    const I2C_Lines* inner;
    I2C_Lines lines{};
    std::vector<int> speeds;
};

class APDS9960Test : public ::testing::Test {
protected:
    void SetUp() override {
        // The global starts as fast, so the tests can see both that the driver lowers it for a
        // transfer and that it puts it back afterwards.
        g_I2C_SpeedFast = 1;
        // The simulator reads the time without stepping it, so stamping a write does not shorten
        // the driver's waits.
        sim.SetClock([this] { return clock.now; });
        I2C_SetLines(&watch.lines);
        I2C_Initialize(&bus);
        APDS9960_Initialize(&sensor, kAddress);
        // The bus and both enable words are set after APDS9960_Initialize, because that call
        // leaves the enable words at 0 and the driver would then refuse to transfer.
        sensor.bus = &bus;
        sensor.readEnable = 1;
        sensor.writeEnable = 1;
    }
    void TearDown() override {
        I2C_SetLines(nullptr);
        EXPECT_TRUE(sim.Errors().empty()) << ::testing::PrintToString(sim.Errors());
        // A depth of 0 means that each lock taken on the bus was released, on error paths too.
        EXPECT_EQ(sim.LockDepth(), 0);
        EXPECT_EQ(g_I2C_SpeedFast, 1) << "the bus speed was not restored";
        for (int speed : watch.speeds) EXPECT_EQ(speed, 0) << "a transfer ran at the fast speed";
    }

    void Begin() {
        sim.ClearFifo();
        ASSERT_EQ(APDS9960_Begin(&sensor, 10.0f, 1), 0);
        // The start-up writes are dropped from the record, so a test that calls Begin sees only
        // what it causes itself.
        sim.ClearRecords();
    }
    std::vector<int> Counters() const {
        return {sensor.upCount, sensor.downCount, sensor.leftCount, sensor.rightCount};
    }

    SteppingClock clock;
    I2CBusSim sim;
    // This takes the simulator's lines while it is being constructed, so it has to be declared
    // after sim; members are built in the order of declaration.
    SpeedWatch watch{sim.Lines()};
    I2C bus{};
    APDS9960 sensor{};
};

TEST_F(APDS9960Test, BeginChecksTheIdAndRunsTheStartUpSequence) {
    sim.SetRegister(APDS9960_STATUS, 0x30);  // both interrupts pending from before
    // A leftover count stands for half a gesture from an earlier run, which Begin must forget.
    sensor.upCount = 3;
    ASSERT_EQ(APDS9960_Begin(&sensor, 10.0f, 1), 0);

    // The address 0x72 already has its write bit in place, and 0x73 is the same chip for reading.
    // The trace reads: start, address, register 0x92, repeated start, read address, ID 0xAB, stop.
    // Finding it at position 0 makes this a test of the beginning of the trace.
    EXPECT_EQ(sim.Trace().rfind("S 72+ 92+ Sr 73+ AB- P ", 0), 0u) << "the ID is read first: " << sim.Trace();
    // The list is exact, including ENABLE writes that repeat 0, because each setting sends its
    // register even when the value stays the same. For ATIME, 10 / 2.78 is about 3.6, and 256 -
    // 3.6 is cut to 252, which is 0xFC. A value of -1 cannot be a data byte and marks a write that
    // carries none.
    const std::vector<Write> expected = {
        {APDS9960_ATIME, 0xFC},    // 256 - 10 / 2.78
        {APDS9960_CONTROL, 0x01},  // ADC gain
        {APDS9960_GCONF4, 0x00},   // gesture off: gesture mode cleared,
        {APDS9960_ENABLE, 0x00},   // and the gesture engine
        {APDS9960_ENABLE, 0x00},   // proximity off
        {APDS9960_ENABLE, 0x00},   // colour off
        {APDS9960_ENABLE, 0x00},   // colour interrupt off
        {APDS9960_ENABLE, 0x00},   // proximity interrupt off
        {APDS9960_AICLEAR, -1},    // interrupt cleared
        {APDS9960_ENABLE, 0x00},   // power off
        {APDS9960_ENABLE, 0x01},   // power on
        {APDS9960_GCONF3, 0x00},   // gesture dimensions 0
        {APDS9960_GCONF1, 0x40},   // FIFO threshold 1
        {APDS9960_GCONF2, 0x40},   // gesture gain 2
        {APDS9960_GPENTH, 50},     // gesture proximity threshold
        {APDS9960_CONTROL, 0x01},  // proximity gain 0, ADC gain kept
        {APDS9960_GPULSE, 0xC9},
    };
    // This must be an ASSERT, since the timing checks below index into the list: entry 9 is power
    // off, 10 is power on and 11 is the first configuration write.
    ASSERT_EQ(sim.Writes(), expected);
    const auto& w = sim.Writes();
    EXPECT_GE(w[10].at - w[9].at, 10u) << "power on came less than 10 ms after power off";
    EXPECT_GE(w[11].at - w[10].at, 10u) << "the chip was configured less than 10 ms after power on";
    EXPECT_EQ(sim.Register(APDS9960_STATUS) & 0x30, 0) << "the pending interrupts were not cleared";
    EXPECT_EQ(Counters(), (std::vector<int>{0, 0, 0, 0}));
    // After start-up only the power bit is set; colour, proximity and gestures each have to be
    // enabled by a separate call.
    EXPECT_EQ(sim.Register(APDS9960_ENABLE), 0x01);
}

TEST_F(APDS9960Test, BeginRefusesAnyOtherChip) {
    struct Case {
        const char* name;
        bool present;
        uint8_t id;
        const char* printed;
    };
    // 0xA8 is 168 in the printed line. In the last case the register does hold the right ID, but
    // with nobody answering at the address the driver reads 0 and refuses in the same way.
    for (const Case& c : {Case{"another chip", true, 0xA8, "APDS9960 ID = 168\r\n"},
                          Case{"blank ID", true, 0x00, "APDS9960 ID = 0\r\n"},
                          Case{"nothing at the address", false, 0xAB, "APDS9960 ID = 0\r\n"}}) {
        SCOPED_TRACE(c.name);
        sim.ClearRecords();
        sim.SetPresent(c.present);
        sim.SetRegister(APDS9960_ID, c.id);
        CaptureStdout out;
        EXPECT_EQ(APDS9960_Begin(&sensor, 10.0f, 1), 1);
        EXPECT_EQ(out.Stop(), c.printed);
        EXPECT_TRUE(sim.Writes().empty()) << "a refused chip was configured";
    }
}

TEST_F(APDS9960Test, EnableWordsGateEveryTransfer) {
    sim.SetWord(APDS9960_CDATAL, 0x1234);
    struct Case {
        uint32_t read, write;
    };
    // These are the three combinations with at least one direction off; the other tests run with
    // both on.
    for (const Case c : {Case{0, 0}, Case{1, 0}, Case{0, 1}}) {
        SCOPED_TRACE(::testing::Message() << "read " << c.read << " write " << c.write);
        APDS9960_Initialize(&sensor, kAddress);
        EXPECT_EQ(sensor.readEnable, 0u);
        EXPECT_EQ(sensor.writeEnable, 0u);
        sensor.bus = &bus;
        sensor.readEnable = c.read;
        sensor.writeEnable = c.write;
        sim.ClearRecords();

        // The buffer is filled with a marker so that a refused read can be seen to clear it,
        // rather than leave the caller with old bytes.
        uint8_t buffer[3] = {0xEE, 0xEE, 0xEE};
        EXPECT_EQ(APDS9960_read(&sensor, APDS9960_ID, buffer, 3), c.read ? 3u : 0u);
        EXPECT_EQ(buffer[0], c.read ? 0xAB : 0x00);
        EXPECT_EQ(APDS9960_read8(&sensor, APDS9960_ID), c.read ? 0xAB : 0);
        EXPECT_EQ(APDS9960_read16R(&sensor, APDS9960_CDATAL), c.read ? 0x1234 : 0);
        // Starting from 1 tells a result that was set to 0 apart from one that was never written.
        uint16_t r = 1, g = 1, b = 1, cl = 1;
        APDS9960_getColorData(&sensor, &r, &g, &b, &cl);
        EXPECT_EQ(cl, c.read ? 0x1234 : 0);

        EXPECT_EQ(APDS9960_write8(&sensor, APDS9960_PILT, 7), c.write ? 0 : APDS9960_NotEnabled);
        EXPECT_EQ(APDS9960_enable(&sensor, true), c.write ? 0 : APDS9960_NotEnabled);
        EXPECT_EQ(sim.Register(APDS9960_PILT), c.write ? 7 : 0);
        EXPECT_EQ(int{sensor.enable.PON}, 1) << "the shadow follows the setting either way";
        if (!c.read && !c.write) {
            EXPECT_EQ(sim.LineOperations(), 0u) << "a disabled sensor touched the lines";
        }
        // The register goes back to 0, because the next case expects 0 there if its write is
        // refused.
        sim.SetRegister(APDS9960_PILT, 0);
    }
}

TEST_F(APDS9960Test, EachSettingWritesItsRegisterFromTheShadow) {
    struct Case {
        const char* name;
        std::function<void(APDS9960*)> apply;
        std::vector<Write> writes;
    };
    const std::vector<Case> cases = {
        {"power, colour and proximity add up in ENABLE",
         [](APDS9960* s) {
             // Power is bit 0x01, colour 0x02 and proximity 0x04, so the values build up from 1 to
             // 3 to 7. Switching colour off then gives 5: the other two stay on.
             APDS9960_enable(s, true);
             APDS9960_enableColor(s, true);
             APDS9960_enableProximity(s, true);
             APDS9960_enableColor(s, false);
         },
         {{APDS9960_ENABLE, 0x01}, {APDS9960_ENABLE, 0x03}, {APDS9960_ENABLE, 0x07}, {APDS9960_ENABLE, 0x05}}},
        {"interrupts; the proximity one also clears",
         [](APDS9960* s) {
             // The colour interrupt is bit 0x10 and the proximity one is 0x20. Disabling colour
             // therefore leaves 0x20, and disabling proximity afterwards leaves 0.
             APDS9960_enableColorInterrupt(s);
             APDS9960_enableProximityInterrupt(s);
             APDS9960_disableColorInterrupt(s);
             APDS9960_disableProximityInterrupt(s);
         },
         {{APDS9960_ENABLE, 0x10},
          {APDS9960_ENABLE, 0x30},
          {APDS9960_AICLEAR, -1},
          {APDS9960_ENABLE, 0x20},
          {APDS9960_ENABLE, 0x00}}},
        {"gesture on, then off with the gesture mode",
         [](APDS9960* s) {
             // Both bits are set in the shadow without a write. Enabling gestures does not send
             // GCONF4; disabling clears GMODE and sends the remaining 0x02 before the engine is
             // switched off in ENABLE.
             s->gconf4.GMODE = 1;
             s->gconf4.GIEN = 1;
             APDS9960_enableGesture(s, true);
             APDS9960_enableGesture(s, false);
         },
         {{APDS9960_ENABLE, 0x40}, {APDS9960_GCONF4, 0x02}, {APDS9960_ENABLE, 0x00}}},
        {"integration time held to the register's range",
         [](APDS9960* s) {
             // The register holds 256 - ms / 2.78. For 0 ms that is 256, one too many for a byte,
             // so it is held at 0xFF. 103 ms gives 218.9, cut to 218 or 0xDA. 1000 ms would be
             // negative and is held at 0.
             APDS9960_setADCIntegrationTime(s, 0.0f);
             APDS9960_setADCIntegrationTime(s, 103.0f);
             APDS9960_setADCIntegrationTime(s, 1000.0f);
         },
         {{APDS9960_ATIME, 0xFF}, {APDS9960_ATIME, 0xDA}, {APDS9960_ATIME, 0x00}}},
        {"gains and LED share CONTROL",
         [](APDS9960* s) {
             // The ADC gain fills the low two bits (3), the proximity gain the next two (2 << 2 =
             // 8, making 0x0B) and the LED drive the top two (3 << 6 = 0xC0, making 0xCB). No call
             // may disturb the fields of the others. The boost goes to CONFIG2, where 2 becomes
             // 0x20 with the lowest bit also set.
             APDS9960_setADCGain(s, 3);
             APDS9960_setProxGain(s, 2);
             APDS9960_setLED(s, 3, 2);
         },
         {{APDS9960_CONTROL, 0x03}, {APDS9960_CONTROL, 0x0B}, {APDS9960_CONTROL, 0xCB}, {APDS9960_CONFIG2, 0x21}}},
        {"proximity pulses: count held to 1..64",
         [](APDS9960* s) {
             // The pulse length sits in the top two bits and the count is stored less one. A count
             // of 0 becomes 1 and is stored as 0, giving 0x80; 100 becomes 64, giving 0x40 + 63 =
             // 0x7F; 16 gives 0xC0 + 15 = 0xCF.
             APDS9960_setProxPulse(s, 2, 0);
             APDS9960_setProxPulse(s, 1, 100);
             APDS9960_setProxPulse(s, 3, 16);
         },
         {{APDS9960_PPULSE, 0x80}, {APDS9960_PPULSE, 0x7F}, {APDS9960_PPULSE, 0xCF}}},
        {"proximity thresholds, persistence held to 7",
         [](APDS9960* s) {
             // The colour persistence shares the register's low half, so 2 has to survive both
             // calls. The proximity persistence goes in the upper half: 9 is held to 7 and gives
             // 0x72, while 3 gives 0x32.
             s->pers.APERS = 2;
             APDS9960_setProximityInterruptThreshold(s, 10, 200, 9);
             APDS9960_setProximityInterruptThreshold(s, 1, 2, 3);
         },
         {{APDS9960_PILT, 10},
          {APDS9960_PIHT, 200},
          {APDS9960_PERS, 0x72},
          {APDS9960_PILT, 1},
          {APDS9960_PIHT, 2},
          {APDS9960_PERS, 0x32}}},
        {"colour limits, low byte first", [](APDS9960* s) { APDS9960_setIntLimits(s, 0x1234, 0xABCD); },
         {{APDS9960_AILTL, 0x34}, {APDS9960_AILTH, 0x12}, {APDS9960_AIHTL, 0xCD}, {APDS9960_AIHTH, 0xAB}}},
        {"gesture configuration",
         [](APDS9960* s) {
             // The FIFO threshold is shifted to the top two bits (2 << 6 = 0x80) and the gain by
             // five (3 << 5 = 0x60). The dimensions, the threshold and the four offsets are
             // written as given.
             APDS9960_setGestureDimensions(s, 3);
             APDS9960_setGestureFIFOThreshold(s, 2);
             APDS9960_setGestureGain(s, 3);
             APDS9960_setGestureProximityThreshold(s, 77);
             APDS9960_setGestureOffset(s, 1, 2, 3, 4);
         },
         {{APDS9960_GCONF3, 0x03},
          {APDS9960_GCONF1, 0x80},
          {APDS9960_GCONF2, 0x60},
          {APDS9960_GPENTH, 77},
          {APDS9960_GOFFSET_U, 1},
          {APDS9960_GOFFSET_D, 2},
          {APDS9960_GOFFSET_L, 3},
          {APDS9960_GOFFSET_R, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Initializing again empties the shadow registers; otherwise bits set by one case would
        // turn up in the writes of the next.
        APDS9960_Initialize(&sensor, kAddress);
        sensor.bus = &bus;
        sensor.readEnable = sensor.writeEnable = 1;
        sim.ClearRecords();
        c.apply(&sensor);
        EXPECT_EQ(sim.Writes(), c.writes);
    }
}

TEST_F(APDS9960Test, GettersReadTheChip) {
    // The ADC gain is the low two bits of 0xCB, which is 3. The proximity gain is returned in its
    // place within the register, so 0xCB & 0x0C gives 0x08, while the setter takes 2 for the same
    // value.
    sim.SetRegister(APDS9960_CONTROL, 0xCB);
    sim.SetRegister(APDS9960_ATIME, 0xDA);
    EXPECT_EQ(APDS9960_getADCGain(&sensor), 3);
    EXPECT_EQ(APDS9960_getProxGain(&sensor), 0x08);
    // 0xDA is 218, and 256 - 218 leaves 38 steps of 2.78 ms.
    EXPECT_FLOAT_EQ(APDS9960_getADCIntegrationTime(&sensor), 38 * 2.78f);

    // The low byte lies at the lower address, so 0x94 to 0x97 hold 34 12 EF BE. read16R puts the
    // first byte lowest, while read16 and read32 take it as the highest.
    sim.SetWord(0x94, 0x1234);
    sim.SetWord(0x96, 0xBEEF);
    EXPECT_EQ(APDS9960_read16R(&sensor, 0x94), 0x1234);
    EXPECT_EQ(APDS9960_read16(&sensor, 0x94), 0x3412);
    EXPECT_EQ(APDS9960_read32(&sensor, 0x94), 0x3412EFBEu);
}

TEST_F(APDS9960Test, ReadingsComeFromTheirRegisters) {
    sim.SetWord(APDS9960_CDATAL, 1000);
    sim.SetWord(APDS9960_RDATAL, 400);
    sim.SetWord(APDS9960_GDATAL, 300);
    sim.SetWord(APDS9960_BDATAL, 0x0102);
    sim.SetRegister(APDS9960_PDATA, 77);
    uint16_t r = 0, g = 0, b = 0, c = 0;
    APDS9960_getColorData(&sensor, &r, &g, &b, &c);
    EXPECT_EQ(c, 1000);
    EXPECT_EQ(r, 400);
    EXPECT_EQ(g, 300);
    EXPECT_EQ(b, 0x0102);
    // The clear channel is read first although it is the last argument, then red, green and blue.
    // Each is a transfer of its own with the low byte first: E8 03 is 0x03E8, or 1000.
    EXPECT_EQ(sim.Trace(),
              "S 72+ 94+ Sr 73+ E8+ 03- P S 72+ 96+ Sr 73+ 90+ 01- P "
              "S 72+ 98+ Sr 73+ 2C+ 01- P S 72+ 9A+ Sr 73+ 02+ 01- P");
    EXPECT_EQ(APDS9960_readProximity(&sensor), 77);

    struct Case {
        uint8_t status;
        bool proximityInterrupt, colourReady;
    };
    // Bit 0x01 reports colour data and 0x20 the proximity interrupt. The last case also sets 0x10,
    // the colour interrupt, which must not be taken for the proximity one.
    for (const Case s : {Case{0x00, false, false}, Case{0x21, true, true}, Case{0x20, true, false},
                         Case{0x01 | 0x10, false, true}}) {
        SCOPED_TRACE(::testing::Message() << "STATUS " << int(s.status));
        sim.SetRegister(APDS9960_STATUS, s.status);
        EXPECT_EQ(APDS9960_getProximityInterrupt(&sensor), s.proximityInterrupt);
        EXPECT_EQ(APDS9960_colorDataReady(&sensor), s.colourReady);
        // The getters also refresh the sensor's copy of STATUS, so AINT follows bit 4 of the
        // register just read.
        EXPECT_EQ(int{sensor.status.AINT}, (s.status >> 4) & 1);
    }
}

TEST_F(APDS9960Test, LuxAndColourTemperatureStayInRange) {
    struct Case {
        uint16_t r, g, b;
        uint16_t lux, cct;
    };
    // Reference values worked out apart from the driver, in single precision.
    for (const Case c : {Case{400, 300, 200, 197, 2872}, Case{1000, 1200, 900, 910, 5216},
                         Case{2000, 1000, 500, 563, 1635}, Case{300, 400, 500, 167, 52099},
                         Case{0, 0, 0, 0, 0},             // no light
                         Case{1000, 0, 0, 0, 40943},      // a negative lux is none, not a wrapped number
                         Case{0, 65535, 0, 65535, 3785},  // beyond the u16 range: its top
                         Case{0, 300, 500, 107, 0},       // a temperature below zero is none
                         Case{0, 200, 300, 96, 65535}}) {  // one beyond the range is its top
        SCOPED_TRACE(::testing::Message() << c.r << "," << c.g << "," << c.b);
        EXPECT_EQ(APDS9960_calculateLux(c.r, c.g, c.b), c.lux);
        // The temperature may be off by one, as the single-precision result can round differently;
        // the lux has to match exactly.
        EXPECT_NEAR(APDS9960_calculateColorTemperature(c.r, c.g, c.b), c.cct, 1);
    }
}

// Gesture reads run at the FIFO threshold Begin sets: valid while 4 datasets wait.
TEST_F(APDS9960Test, GesturesFromTheOrderOfTheirDifferences) {
    struct Case {
        const char* name;
        Dataset first, second;
        uint8_t gesture;
    };
    // A dataset holds up, down, left and right. In "up" the first pair differs by +80 and then by
    // -80, and "down" has the same two in reverse, so it is the order of the differences that
    // decides the gesture.
    for (const Case& c : {Case{"up", {100, 20, 50, 50}, {20, 100, 50, 50}, APDS9960_GestureUp},
                          Case{"down", {20, 100, 50, 50}, {100, 20, 50, 50}, APDS9960_GestureDown},
                          Case{"left", {50, 50, 100, 20}, {50, 50, 20, 100}, APDS9960_GestureLeft},
                          Case{"right", {50, 50, 20, 100}, {50, 50, 100, 20}, APDS9960_GestureRight}}) {
        SCOPED_TRACE(c.name);
        Begin();
        sim.QueueDataset(clock.now, c.first, 4);
        // Eight datasets wait in all. The first three FIFO reads use up the four of the first
        // motion (2, 1 and 1); the fourth read takes one of the second, which completes the
        // gesture.
        sim.QueueDataset(clock.now, c.second, 4);
        const uint64_t start = clock.now;
        EXPECT_EQ(APDS9960_readGesture(&sensor), c.gesture);
        EXPECT_EQ(Counters(), (std::vector<int>{0, 0, 0, 0})) << "the counters were not cleared";
        EXPECT_GE(clock.now - start, 4 * APDS9960_GestureWaitMS) << "each FIFO read waits its 30 ms";
        // GFLVL bytes were read each time: 8, 6, 5, 4 bytes hand out 2, 1, 1, 1 datasets.
        EXPECT_EQ(sim.FifoLevel(), 3u);
    }
}

TEST_F(APDS9960Test, AMotionCarriesOverToTheNextReadUntilItTimesOut) {
    Begin();
    // One motion, then the data runs out: the motion is kept for the next call.
    sim.QueueDataset(clock.now, {100, 20, 50, 50}, 4);
    EXPECT_EQ(APDS9960_readGesture(&sensor), APDS9960_GestureNone);
    // One dataset is enough to count the motion; the three left are below the threshold of 4, so
    // the call ends. The stronger up value raises the second counter, the one for down, and this
    // half gesture waits for its opposite.
    EXPECT_EQ(Counters(), (std::vector<int>{0, 1, 0, 0}));

    // The reverse motion in a later call completes the gesture.
    sim.QueueDataset(clock.now, {20, 100, 50, 50}, 4);
    // Seven datasets wait now. The three left over are read first and only repeat the old motion;
    // the fourth read gets the reverse one and completes the gesture.
    EXPECT_EQ(APDS9960_readGesture(&sensor), APDS9960_GestureUp);
    EXPECT_EQ(Counters(), (std::vector<int>{0, 0, 0, 0}));

    // A motion followed by a still hand that keeps the FIFO full: given up after 300 ms.
    sim.ClearFifo();
    const uint64_t start = clock.now;
    sim.QueueDataset(start, {100, 20, 50, 50}, 4);
    // A still dataset arrives every 2 ms for far longer than the time-out, so the call cannot end
    // because the data runs out, as it did above.
    for (uint64_t t = start + 1; t < start + 2000; t += 2) sim.QueueDataset(t, {50, 50, 50, 50});
    EXPECT_EQ(APDS9960_readGesture(&sensor), APDS9960_GestureNone);
    // Giving up clears the half gesture, unlike running out of data, which keeps it.
    EXPECT_EQ(Counters(), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_GT(clock.now - start, APDS9960_GestureTimeoutMS);
    // The limit is checked between FIFO reads that wait 30 ms each, so the call may overrun it a
    // little; three waits are allowed for.
    EXPECT_LT(clock.now - start, APDS9960_GestureTimeoutMS + 3 * APDS9960_GestureWaitMS);
}

TEST_F(APDS9960Test, SmallDifferencesAndPartDatasetsCountAsNothing) {
    Begin();
    ASSERT_EQ(APDS9960_setGestureFIFOThreshold(&sensor, 0), 0);  // valid from one dataset on
    struct Case {
        const char* name;
        Dataset d;
        std::vector<int> counters;
    };
    // A pair has to differ by more than 13 to count: 60 - 47 = 13 is ignored in both pairs, while
    // 61 - 47 = 14 counts. The sign picks the counter, so right being greater by 14 raises the
    // left count.
    for (const Case& c : {Case{"13 apart", {60, 47, 47, 60}, {0, 0, 0, 0}},
                          Case{"14 apart up-down", {61, 47, 50, 50}, {0, 1, 0, 0}},
                          Case{"14 apart left-right", {50, 50, 46, 60}, {0, 0, 1, 0}},
                          // One dataset waiting (GFLVL 1): all four of its bytes are used.
                          Case{"still", {50, 50, 50, 50}, {0, 0, 0, 0}},
                          Case{"down greater", {20, 100, 60, 60}, {1, 0, 0, 0}}}) {
        SCOPED_TRACE(c.name);
        // A counted motion outlives the call that found it, so without this reset a case would
        // start with the counters of the one before and could even complete a gesture.
        APDS9960_resetCounts(&sensor);
        sim.QueueDataset(clock.now, c.d);
        EXPECT_EQ(APDS9960_readGesture(&sensor), APDS9960_GestureNone);
        EXPECT_EQ(Counters(), c.counters);
        EXPECT_EQ(sim.FifoLevel(), 0u) << "the dataset was not read whole";
    }
}

}  // namespace
