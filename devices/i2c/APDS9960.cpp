/*
 * Configures and reads the sensor through a record that mirrors its configuration registers. A
 * setter changes fields in the record, a packing function turns them into one byte, and the byte
 * goes out through APDS9960_write8 and APDS9960_write to the I2C layer. Readings come back through
 * APDS9960_read, which turns a failure into zeros, so the status checks built on it answer false
 * when the bus fails. The record has to be initialized first, then given its bus and enable words,
 * and only then passed to APDS9960_Begin. Gesture reading also keeps its four motion counters in
 * the record, so its answer depends on earlier calls.
 */
#include "devices/i2c/APDS9960.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/SystemClock.h"
#include "core/util/Saturate.h"

namespace {

// Milliseconds per integration step. ATIME counts these steps downwards from 256, so a smaller
// register value means a longer integration.
constexpr float kIntegrationStepMS = 2.78f;

// Every transfer of the driver runs at the slow bus speed.
struct SlowBus {
    // The previous speed is saved rather than assumed, so a bus that was already slow stays slow
    // afterwards. I2C_Delay reads the global for every half bit, so the object must live until the
    // transfer has returned.
    SlowBus() : saved(g_I2C_SpeedFast) { g_I2C_SpeedFast = 0; }
    ~SlowBus() { g_I2C_SpeedFast = saved; }
    SlowBus(const SlowBus&) = delete;
    SlowBus& operator=(const SlowBus&) = delete;
    uint8_t saved;
};

// All the enable bits share one register, so switching one of them rewrites the others from the
// shadow. The setters change the shadow before this write and do not roll it back on failure, so
// the next successful write carries the earlier change too.
int WriteEnable(APDS9960* s) { return APDS9960_write8(s, APDS9960_ENABLE, APDS9960_enabled_get(s)); }
int WriteControl(APDS9960* s) { return APDS9960_write8(s, APDS9960_CONTROL, APDS9960_control_get(s)); }

}  // namespace

// Bit 7 has no field and goes out as 0. PON and PEN set alone give 0x05.
uint8_t APDS9960_enabled_get(const APDS9960* s) {
    const auto& e = s->enable;
    return static_cast<uint8_t>(e.PON | e.AEN << 1 | e.PEN << 2 | e.WEN << 3 | e.AIEN << 4 | e.PIEN << 5 |
                                e.GEN << 6);
}
uint8_t APDS9960_pers_get(const APDS9960* s) { return static_cast<uint8_t>(s->pers.APERS | s->pers.PPERS << 4); }
// Bits 6 and 5 are reserved and written as 1.
uint8_t APDS9960_config1_get(const APDS9960* s) { return static_cast<uint8_t>(0x60 | s->config1.WLONG << 1); }
// The low six bits hold the pulse count minus one and the top two the length: PPULSE 7 with PPLEN
// 1 gives 0x47.
uint8_t APDS9960_ppulse_get(const APDS9960* s) {
    return static_cast<uint8_t>(s->ppulse.PPULSE | s->ppulse.PPLEN << 6);
}
// Bits 4 and 5 have no field and stay 0. AGAIN 1 with PGAIN 2 and LDRIVE 0 gives 0x09.
uint8_t APDS9960_control_get(const APDS9960* s) {
    return static_cast<uint8_t>(s->control.AGAIN | s->control.PGAIN << 2 | s->control.LDRIVE << 6);
}
// Bit 0 is reserved and written as 1.
uint8_t APDS9960_config2_get(const APDS9960* s) {
    return static_cast<uint8_t>(0x01 | s->config2.LED_BOOST << 4 | s->config2.CPSIEN << 6 | s->config2.PSIEN << 7);
}
uint8_t APDS9960_config3_get(const APDS9960* s) {
    const auto& c = s->config3;
    return static_cast<uint8_t>(c.PMASK_R | c.PMASK_L << 1 | c.PMASK_D << 2 | c.PMASK_U << 3 | c.SAI << 4 |
                                c.PCMP << 5);
}
uint8_t APDS9960_gconf1_get(const APDS9960* s) {
    return static_cast<uint8_t>(s->gconf1.GEXPERS | s->gconf1.GEXMSK << 2 | s->gconf1.GFIFOTH << 6);
}
uint8_t APDS9960_gconf2_get(const APDS9960* s) {
    return static_cast<uint8_t>(s->gconf2.GWTIME | s->gconf2.GLDRIVE << 3 | s->gconf2.GGAIN << 5);
}
uint8_t APDS9960_gconf3_get(const APDS9960* s) { return s->gconf3.GDIMS; }
uint8_t APDS9960_gconf4_get(const APDS9960* s) {
    return static_cast<uint8_t>(s->gconf4.GMODE | s->gconf4.GIEN << 1 | s->gconf4.GFIFO_CLR << 2);
}
uint8_t APDS9960_gpulse_get(const APDS9960* s) {
    return static_cast<uint8_t>(s->gpulse.GPULSE | s->gpulse.GPLEN << 6);
}

// Bit 3 has no field and is dropped, which is why the shifts jump from 2 to 4.
void APDS9960_status_set(APDS9960* s, uint8_t v) {
    auto& st = s->status;
    st.AVALID = v & 1;
    st.PVALID = (v >> 1) & 1;
    st.GINT = (v >> 2) & 1;
    st.AINT = (v >> 4) & 1;
    st.PINT = (v >> 5) & 1;
    st.PGSAT = (v >> 6) & 1;
    st.CPSAT = (v >> 7) & 1;
}
void APDS9960_gconf4_set(APDS9960* s, uint8_t v) {
    s->gconf4.GMODE = v & 1;
    s->gconf4.GIEN = (v >> 1) & 1;
    s->gconf4.GFIFO_CLR = (v >> 2) & 1;
}
void APDS9960_gstatus_set(APDS9960* s, uint8_t v) {
    s->gstatus.GVALID = v & 1;
    s->gstatus.GFOV = (v >> 1) & 1;
}

// Zeroed shadows matter beyond tidiness: the first setter to touch a register writes the whole
// byte, and the fields nobody has set go out as 0.
void APDS9960_Initialize(APDS9960* sensor, uint8_t address) {
    std::memset(sensor, 0, sizeof *sensor);
    sensor->address = address;
}

// The ID is the only thing checked. The results of the later writes are discarded, so 0 means that
// the chip identified itself, not that each setting arrived.
int APDS9960_Begin(APDS9960* s, float integrationTimeMS, uint8_t gain) {
    const uint8_t id = APDS9960_read8(s, APDS9960_ID);
    // A failed read gives 0, so a silent chip or a clear readEnable ends here too and prints an ID
    // of 0.
    if (id != APDS9960_ChipID) {
        std::printf("APDS9960 ID = %u\r\n", static_cast<unsigned>(id));
        return 1;
    }
    APDS9960_resetCounts(s);
    (void)APDS9960_setADCIntegrationTime(s, integrationTimeMS);
    (void)APDS9960_setADCGain(s, gain);
    (void)APDS9960_enableGesture(s, false);
    (void)APDS9960_enableProximity(s, false);
    (void)APDS9960_enableColor(s, false);
    (void)APDS9960_disableColorInterrupt(s);
    (void)APDS9960_disableProximityInterrupt(s);
    (void)APDS9960_clearInterrupt(s);
    (void)APDS9960_enable(s, false);
    // The chip gets time in the powered-off state before PON is set again, and the second wait
    // lets it come up before the gesture registers are written.
    APDS9960_Delay(10);
    (void)APDS9960_enable(s, true);
    APDS9960_Delay(10);
    (void)APDS9960_setGestureDimensions(s, 0);
    (void)APDS9960_setGestureFIFOThreshold(s, 1);
    (void)APDS9960_setGestureGain(s, 2);
    (void)APDS9960_setGestureProximityThreshold(s, 50);
    (void)APDS9960_setProxGain(s, 0);
    APDS9960_resetCounts(s);
    // The byte is split so that the shadow matches what is written: 0xC9 gives GPULSE 9 and GPLEN
    // 3, and packing them returns 9 + 192 = 0xC9.
    s->gpulse.GPULSE = 0xC9 & 0x3F;
    s->gpulse.GPLEN = 0xC9 >> 6;
    (void)APDS9960_write8(s, APDS9960_GPULSE, APDS9960_gpulse_get(s));
    return 0;
}

size_t APDS9960_read(APDS9960* s, uint8_t reg, uint8_t* buffer, size_t n) {
    // Starting from a failure value lets a disabled or busless sensor share the error path below.
    int r = -1;
    if (s->readEnable && s->bus) {
        SlowBus slow;
        r = I2C_ReadBuffer(s->bus, s->address, reg, 1, buffer, n);
    }
    if (r != 0) {
        // A line fault can stop a transfer after some bytes were stored, so the whole buffer is
        // cleared and no partial data reaches the caller. With n of 0 the buffer is not touched,
        // and the answer is 0 whether or not the transfer worked.
        if (n) std::memset(buffer, 0, n);
        return 0;
    }
    return n;
}

// From the I2C layer, 1 means the address was not acknowledged, 2 the register byte and 3 a data
// byte.
int APDS9960_write(APDS9960* s, uint8_t reg, const uint8_t* data, size_t n) {
    if (!s->writeEnable || !s->bus) return APDS9960_NotEnabled;
    SlowBus slow;
    return I2C_WriteBuffer(s->bus, s->address, reg, 1, data, n);
}

uint8_t APDS9960_read8(APDS9960* s, uint8_t reg) {
    uint8_t b = 0;
    (void)APDS9960_read(s, reg, &b, 1);
    return b;
}
// Bytes 0x12, 0x34 give 0x1234 here and 0x3412 in APDS9960_read16R, which suits the colour
// registers because they store the low byte first.
uint16_t APDS9960_read16(APDS9960* s, uint8_t reg) {
    uint8_t b[2]{};
    (void)APDS9960_read(s, reg, b, 2);
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}
uint16_t APDS9960_read16R(APDS9960* s, uint8_t reg) {
    uint8_t b[2]{};
    (void)APDS9960_read(s, reg, b, 2);
    return static_cast<uint16_t>(b[0] | b[1] << 8);
}
uint32_t APDS9960_read32(APDS9960* s, uint8_t reg) {
    uint8_t b[4]{};
    (void)APDS9960_read(s, reg, b, 4);
    // Each byte is widened before shifting, because a byte of 0x80 or more shifted left by 24 as a
    // plain int would run into the sign bit.
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 |
           b[3];
}
int APDS9960_write8(APDS9960* s, uint8_t reg, uint8_t value) { return APDS9960_write(s, reg, &value, 1); }
// The command is the register address itself, so no data byte follows and the null pointer is
// never read.
int APDS9960_clearInterrupt(APDS9960* s) { return APDS9960_write(s, APDS9960_AICLEAR, nullptr, 0); }

int APDS9960_enable(APDS9960* s, bool on) {
    s->enable.PON = on;
    return WriteEnable(s);
}
int APDS9960_enableProximity(APDS9960* s, bool on) {
    s->enable.PEN = on;
    return WriteEnable(s);
}
int APDS9960_enableProximityInterrupt(APDS9960* s) {
    s->enable.PIEN = 1;
    const int r = WriteEnable(s);
    // The clear is sent even if enabling failed; the earlier failure is the one reported.
    const int cleared = APDS9960_clearInterrupt(s);
    return r != 0 ? r : cleared;
}
int APDS9960_disableProximityInterrupt(APDS9960* s) {
    s->enable.PIEN = 0;
    return WriteEnable(s);
}
int APDS9960_enableColor(APDS9960* s, bool on) {
    s->enable.AEN = on;
    return WriteEnable(s);
}
int APDS9960_enableColorInterrupt(APDS9960* s) {
    s->enable.AIEN = 1;
    return WriteEnable(s);
}
int APDS9960_disableColorInterrupt(APDS9960* s) {
    s->enable.AIEN = 0;
    return WriteEnable(s);
}
int APDS9960_enableGesture(APDS9960* s, bool on) {
    int r = 0;
    // GMODE is cleared before GEN, so the chip leaves gesture mode while the engine is still
    // enabled. Switching on leaves GCONF4 alone.
    if (!on) {
        s->gconf4.GMODE = 0;
        r = APDS9960_write8(s, APDS9960_GCONF4, APDS9960_gconf4_get(s));
    }
    s->enable.GEN = on;
    const int written = WriteEnable(s);
    APDS9960_resetCounts(s);
    return r != 0 ? r : written;
}

int APDS9960_setADCIntegrationTime(APDS9960* s, float ms) {
    // 100 ms is about 35.97 steps, so ATIME becomes 220, and reading it back gives 36 * 2.78 =
    // 100.08 ms. A time of 0 would need 256 and is held to 255, which is one step.
    const auto atime = Saturate_FromDouble<uint8_t>(256.0 - static_cast<double>(ms / kIntegrationStepMS));
    return APDS9960_write8(s, APDS9960_ATIME, atime);
}
float APDS9960_getADCIntegrationTime(APDS9960* s) {
    return static_cast<float>(256 - APDS9960_read8(s, APDS9960_ATIME)) * kIntegrationStepMS;
}
int APDS9960_setADCGain(APDS9960* s, uint8_t gain) {
    s->control.AGAIN = gain & 3;
    return WriteControl(s);
}
uint8_t APDS9960_getADCGain(APDS9960* s) { return APDS9960_read8(s, APDS9960_CONTROL) & 0x03; }
int APDS9960_setProxGain(APDS9960* s, uint8_t gain) {
    s->control.PGAIN = gain & 3;
    return WriteControl(s);
}
// The bits are not shifted down, so a gain of 2 reads back as 8. Shift right by 2 before passing
// it to APDS9960_setProxGain, which would mask 8 to 0.
uint8_t APDS9960_getProxGain(APDS9960* s) { return APDS9960_read8(s, APDS9960_CONTROL) & 0x0C; }
int APDS9960_setProxPulse(APDS9960* s, uint8_t length, uint8_t count) {
    // The clamp has to come before the subtraction: a count of 0 would otherwise become -1, masked
    // to 63, and ask for 64 pulses.
    count = std::clamp<uint8_t>(count, 1, 64);
    s->ppulse.PPULSE = (count - 1) & 0x3F;
    s->ppulse.PPLEN = length & 3;
    return APDS9960_write8(s, APDS9960_PPULSE, APDS9960_ppulse_get(s));
}
int APDS9960_setProximityInterruptThreshold(APDS9960* s, uint8_t low, uint8_t high, uint8_t persistence) {
    const int r1 = APDS9960_write8(s, APDS9960_PILT, low);
    const int r2 = APDS9960_write8(s, APDS9960_PIHT, high);
    // PERS also holds APERS, which is rewritten from the shadow. A persistence of 9 is held to 7
    // and lands in the high four bits.
    s->pers.PPERS = std::min<uint8_t>(persistence, 7);
    const int r3 = APDS9960_write8(s, APDS9960_PERS, APDS9960_pers_get(s));
    return r1 != 0 ? r1 : r2 != 0 ? r2 : r3;
}
int APDS9960_setIntLimits(APDS9960* s, uint16_t low, uint16_t high) {
    const std::array<std::pair<uint8_t, uint8_t>, 4> writes{{
        {APDS9960_AILTL, static_cast<uint8_t>(low)},
        {APDS9960_AILTH, static_cast<uint8_t>(low >> 8)},
        {APDS9960_AIHTL, static_cast<uint8_t>(high)},
        {APDS9960_AIHTH, static_cast<uint8_t>(high >> 8)},
    }};
    int first = 0;
    // A failure does not stop the loop: the remaining limits are still written, and the first
    // failure is returned.
    for (const auto& [reg, value] : writes) {
        const int r = APDS9960_write8(s, reg, value);
        if (first == 0) first = r;
    }
    return first;
}
int APDS9960_setGestureDimensions(APDS9960* s, uint8_t dims) {
    s->gconf3.GDIMS = dims & 3;
    return APDS9960_write8(s, APDS9960_GCONF3, APDS9960_gconf3_get(s));
}
int APDS9960_setGestureFIFOThreshold(APDS9960* s, uint8_t threshold) {
    s->gconf1.GFIFOTH = threshold & 3;
    return APDS9960_write8(s, APDS9960_GCONF1, APDS9960_gconf1_get(s));
}
int APDS9960_setGestureGain(APDS9960* s, uint8_t gain) {
    s->gconf2.GGAIN = gain & 3;
    return APDS9960_write8(s, APDS9960_GCONF2, APDS9960_gconf2_get(s));
}
int APDS9960_setGestureProximityThreshold(APDS9960* s, uint8_t threshold) {
    return APDS9960_write8(s, APDS9960_GPENTH, threshold);
}
int APDS9960_setGestureOffset(APDS9960* s, uint8_t up, uint8_t down, uint8_t left, uint8_t right) {
    // The offset registers are not contiguous (GPULSE lies between down and left), so each one
    // needs its own write.
    const std::array<std::pair<uint8_t, uint8_t>, 4> writes{{
        {APDS9960_GOFFSET_U, up},
        {APDS9960_GOFFSET_D, down},
        {APDS9960_GOFFSET_L, left},
        {APDS9960_GOFFSET_R, right},
    }};
    int first = 0;
    for (const auto& [reg, value] : writes) {
        const int r = APDS9960_write8(s, reg, value);
        if (first == 0) first = r;
    }
    return first;
}
int APDS9960_setLED(APDS9960* s, uint8_t drive, uint8_t boost) {
    s->control.LDRIVE = drive & 3;
    s->config2.LED_BOOST = boost & 3;
    const int r1 = WriteControl(s);
    const int r2 = APDS9960_write8(s, APDS9960_CONFIG2, APDS9960_config2_get(s));
    return r1 != 0 ? r1 : r2;
}

uint8_t APDS9960_readProximity(APDS9960* s) { return APDS9960_read8(s, APDS9960_PDATA); }
// Reading STATUS refreshes the whole status shadow, not only the bit returned here.
bool APDS9960_getProximityInterrupt(APDS9960* s) {
    APDS9960_status_set(s, APDS9960_read8(s, APDS9960_STATUS));
    return s->status.PINT;
}
bool APDS9960_colorDataReady(APDS9960* s) {
    APDS9960_status_set(s, APDS9960_read8(s, APDS9960_STATUS));
    return s->status.AVALID;
}
bool APDS9960_gestureValid(APDS9960* s) {
    APDS9960_gstatus_set(s, APDS9960_read8(s, APDS9960_GSTATUS));
    return s->gstatus.GVALID;
}
// Each channel is a separate two-byte transfer, and one that fails leaves 0 in its output while
// the others are still read. All four pointers must be valid.
void APDS9960_getColorData(APDS9960* s, uint16_t* r, uint16_t* g, uint16_t* b, uint16_t* c) {
    *c = APDS9960_read16R(s, APDS9960_CDATAL);
    *r = APDS9960_read16R(s, APDS9960_RDATAL);
    *g = APDS9960_read16R(s, APDS9960_GDATAL);
    *b = APDS9960_read16R(s, APDS9960_BDATAL);
}

// The weights can give a negative sum, for example with red light alone, and saturation turns that
// into 0. Red 100, green 200, blue 100 gives about 210.
uint16_t APDS9960_calculateLux(uint16_t r, uint16_t g, uint16_t b) {
    const float fr = r, fg = g, fb = b;
    const float lux = -0.32466f * fr + 1.57837f * fg - 0.73191f * fb;
    return Saturate_FromDouble<uint16_t>(static_cast<double>(lux));
}

uint16_t APDS9960_calculateColorTemperature(uint16_t r, uint16_t g, uint16_t b) {
    const float fr = r, fg = g, fb = b;
    const float X = -0.14282f * fr + 1.54924f * fg - 0.95641f * fb;
    const float Y = -0.32466f * fr + 1.57837f * fg - 0.73191f * fb;
    const float Z = -0.68202f * fr + 0.77073f * fg + 0.56332f * fb;
    const float sum = X + Y + Z;
    // The division below needs a nonzero sum.
    if (sum == 0.0f) return 0;  // no light, no colour
    const float x = X / sum;
    const float y = Y / sum;
    // McCamy's approximation: n is the inverse slope of the line from the chromaticity point to a
    // fixed epicentre, and the cubic turns it into kelvin. Equal inputs of 100 give x about 0.277,
    // y about 0.321, n about 0.405 and roughly 8890 K.
    const float n = (x - 0.3320f) / (0.1858f - y);
    const float cct = 449.0f * n * n * n + 3525.0f * n * n + 6823.3f * n + 5520.33f;
    return Saturate_FromDouble<uint16_t>(static_cast<double>(cct));
}

void APDS9960_resetCounts(APDS9960* s) {
    s->upCount = 0;
    s->downCount = 0;
    s->leftCount = 0;
    s->rightCount = 0;
}

// A gesture is a difference of one sign followed by the opposite sign on the same axis. The first
// is remembered in a counter and the second names the gesture. Up 10, down 60 gives -50 and raises
// upCount; a later 60 against 10 gives +50, finds upCount set and answers APDS9960_GestureDown.
uint8_t APDS9960_readGesture(APDS9960* s) {
    uint64_t lastMotion = SystemMonotonicMS();
    std::array<uint8_t, APDS9960_FifoDatasets * 4> fifo{};
    while (APDS9960_gestureValid(s)) {
        APDS9960_Delay(APDS9960_GestureWaitMS);
        // GFLVL bytes from the FIFO window; the chip hands a dataset out whole once its last byte
        // is read. A level below one dataset still reads that one whole, so that down, left and
        // right are never taken from a dataset that was not read.
        const uint8_t level = APDS9960_read8(s, APDS9960_GFLVL);
        const size_t bytes = level == 0 ? 0 : std::clamp<size_t>(level, 4, fifo.size());
        fifo.fill(0);
        if (bytes > 0) (void)APDS9960_read(s, APDS9960_GFIFO_U, fifo.data(), bytes);

        // Only the first dataset of each read is judged. An empty or failed read leaves zeros,
        // which count as no motion.
        int upDown = fifo[0] - fifo[1];
        int leftRight = fifo[2] - fifo[3];
        if (std::abs(upDown) < APDS9960_GestureThreshold) upDown = 0;
        if (std::abs(leftRight) < APDS9960_GestureThreshold) leftRight = 0;
        const uint64_t now = SystemMonotonicMS();
        // Motion restarts the timeout, so a pass that saw some cannot time out below.
        if (upDown != 0 || leftRight != 0) lastMotion = now;

        uint8_t gesture = APDS9960_GestureNone;
        if (upDown < 0) {
            if (s->downCount > 0) gesture = APDS9960_GestureUp;
            else ++s->upCount;
        } else if (upDown > 0) {
            if (s->upCount > 0) gesture = APDS9960_GestureDown;
            else ++s->downCount;
        }
        // This axis is checked second, so if both complete a gesture in the same pass, left or
        // right replaces up or down.
        if (leftRight < 0) {
            if (s->rightCount > 0) gesture = APDS9960_GestureLeft;
            else ++s->leftCount;
        } else if (leftRight > 0) {
            if (s->leftCount > 0) gesture = APDS9960_GestureRight;
            else ++s->rightCount;
        }

        // A recognised gesture and a timeout both forget the counters, so old motion cannot
        // complete a later gesture. Running out of valid data skips this and keeps them for the
        // next call.
        if (gesture != APDS9960_GestureNone || now - lastMotion > APDS9960_GestureTimeoutMS) {
            APDS9960_resetCounts(s);
            return gesture;
        }
    }
    return APDS9960_GestureNone;
}

void APDS9960_Delay(uint64_t ms) {
    // Comparing the elapsed time rather than a computed deadline keeps the unsigned arithmetic
    // right even if the clock value wraps. A wait of 0 returns at once.
    const uint64_t start = SystemMonotonicMS();
    while (SystemMonotonicMS() - start < ms) {
    }
}
