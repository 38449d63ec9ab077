#pragma once
// APDS9960: the driver of an APDS-9960 colour, proximity and gesture sensor on an I2C bus.
//
// The caller fills the record after APDS9960_Initialize: the bus, and the read and write enable
// words, which stay clear until the caller sets them: until then every read answers 0 and every
// write does nothing. The address is the address byte as on the wire (0x72 for the chip's
// 7-bit address 0x39).
//
// The driver keeps shadow copies of the chip's configuration registers as their bit fields;
// every setting updates its shadow and writes the whole register. Transfers run at the slow bus
// speed (g_I2C_SpeedFast cleared for the transfer and restored after it).
//
// Blocking: APDS9960_Begin busy-waits 20 ms in all and APDS9960_readGesture 30 ms per FIFO read
// (APDS9960_Delay, on the monotonic clock). They are for a caller with a thread or a moment of
// its own, never for a main-loop task; nothing in the system creates a sensor.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "devices/i2c/I2C.h"

// The chip's registers.
enum APDS9960_Register : uint8_t {
    APDS9960_ENABLE = 0x80,
    APDS9960_ATIME = 0x81,
    APDS9960_AILTL = 0x84,
    APDS9960_AILTH = 0x85,
    APDS9960_AIHTL = 0x86,
    APDS9960_AIHTH = 0x87,
    APDS9960_PILT = 0x89,
    APDS9960_PIHT = 0x8B,
    APDS9960_PERS = 0x8C,
    APDS9960_CONFIG1 = 0x8D,
    APDS9960_PPULSE = 0x8E,
    APDS9960_CONTROL = 0x8F,
    APDS9960_CONFIG2 = 0x90,
    APDS9960_ID = 0x92,
    APDS9960_STATUS = 0x93,
    APDS9960_CDATAL = 0x94,
    APDS9960_RDATAL = 0x96,
    APDS9960_GDATAL = 0x98,
    APDS9960_BDATAL = 0x9A,
    APDS9960_PDATA = 0x9C,
    APDS9960_CONFIG3 = 0x9F,
    APDS9960_GPENTH = 0xA0,
    APDS9960_GCONF1 = 0xA2,
    APDS9960_GCONF2 = 0xA3,
    APDS9960_GOFFSET_U = 0xA4,
    APDS9960_GOFFSET_D = 0xA5,
    APDS9960_GPULSE = 0xA6,
    APDS9960_GOFFSET_L = 0xA7,
    APDS9960_GOFFSET_R = 0xA9,
    APDS9960_GCONF3 = 0xAA,
    APDS9960_GCONF4 = 0xAB,
    APDS9960_GFLVL = 0xAE,
    APDS9960_GSTATUS = 0xAF,
    APDS9960_AICLEAR = 0xE7,
    APDS9960_GFIFO_U = 0xFC,
};

inline constexpr uint8_t APDS9960_ChipID = 0xAB;

// Gestures APDS9960_readGesture answers.
enum APDS9960_Gesture : uint8_t {
    APDS9960_GestureNone = 0,
    APDS9960_GestureUp = 1,
    APDS9960_GestureDown = 2,
    APDS9960_GestureLeft = 3,
    APDS9960_GestureRight = 4,
};

// The gesture FIFO holds 32 datasets of 4 bytes (up, down, left, right).
inline constexpr size_t APDS9960_FifoDatasets = 32;
// A gesture difference below this magnitude counts as no motion.
inline constexpr int APDS9960_GestureThreshold = 14;
inline constexpr uint64_t APDS9960_GestureWaitMS = 30;
inline constexpr uint64_t APDS9960_GestureTimeoutMS = 300;

// APDS9960_write's answer when writing is not enabled (or there is no bus); other failures
// answer the I2C result (1, 2, 3, I2C_LineFault).
inline constexpr int APDS9960_NotEnabled = 4;

// The shadow registers, each field as wide as the chip's.
struct APDS9960_Enable {
    uint8_t PON : 1, AEN : 1, PEN : 1, WEN : 1, AIEN : 1, PIEN : 1, GEN : 1;
};
struct APDS9960_Pers {
    uint8_t APERS : 4, PPERS : 4;
};
struct APDS9960_Config1 {
    uint8_t WLONG : 1;
};
struct APDS9960_PPulse {
    uint8_t PPULSE : 6, PPLEN : 2;
};
struct APDS9960_Control {
    uint8_t AGAIN : 2, PGAIN : 2, LDRIVE : 2;
};
struct APDS9960_Config2 {
    uint8_t LED_BOOST : 2, CPSIEN : 1, PSIEN : 1;
};
struct APDS9960_Status {
    uint8_t AVALID : 1, PVALID : 1, GINT : 1, AINT : 1, PINT : 1, PGSAT : 1, CPSAT : 1;
};
struct APDS9960_GConf1 {
    uint8_t GEXPERS : 2, GEXMSK : 4, GFIFOTH : 2;
};
struct APDS9960_GConf2 {
    uint8_t GWTIME : 3, GLDRIVE : 2, GGAIN : 2;
};
struct APDS9960_GPulse {
    uint8_t GPULSE : 6, GPLEN : 2;
};
struct APDS9960_GConf3 {
    uint8_t GDIMS : 2;
};
struct APDS9960_GConf4 {
    uint8_t GMODE : 1, GIEN : 1, GFIFO_CLR : 1;
};
struct APDS9960_GStatus {
    uint8_t GVALID : 1, GFOV : 1;
};
struct APDS9960_Config3 {
    uint8_t PMASK_R : 1, PMASK_L : 1, PMASK_D : 1, PMASK_U : 1, SAI : 1, PCMP : 1;
};

struct APDS9960 {
    I2C* bus;
    uint32_t readEnable;   // transfers from the chip happen only while set
    uint32_t writeEnable;  // transfers to the chip happen only while set
    uint8_t address;       // the address byte (bit 0 is the transfer's direction)
    uint8_t upCount;
    uint8_t downCount;
    uint8_t leftCount;
    uint8_t rightCount;
    uint8_t spareCount;
    APDS9960_Enable enable;
    APDS9960_Pers pers;
    APDS9960_Config1 config1;
    APDS9960_PPulse ppulse;
    APDS9960_Control control;
    APDS9960_Config2 config2;
    APDS9960_Status status;
    APDS9960_GConf1 gconf1;
    APDS9960_GConf2 gconf2;
    APDS9960_GPulse gpulse;
    APDS9960_GConf3 gconf3;
    APDS9960_GConf4 gconf4;
    APDS9960_GStatus gstatus;
    APDS9960_Config3 config3;
};
static_assert(std::is_trivially_copyable_v<APDS9960>);

// The register bytes of the shadows (reserved bits as the chip wants them written).
uint8_t APDS9960_enabled_get(const APDS9960* sensor);
uint8_t APDS9960_pers_get(const APDS9960* sensor);
uint8_t APDS9960_config1_get(const APDS9960* sensor);
uint8_t APDS9960_ppulse_get(const APDS9960* sensor);
uint8_t APDS9960_control_get(const APDS9960* sensor);
uint8_t APDS9960_config2_get(const APDS9960* sensor);
uint8_t APDS9960_config3_get(const APDS9960* sensor);
uint8_t APDS9960_gconf1_get(const APDS9960* sensor);
uint8_t APDS9960_gconf2_get(const APDS9960* sensor);
uint8_t APDS9960_gconf3_get(const APDS9960* sensor);
uint8_t APDS9960_gconf4_get(const APDS9960* sensor);
uint8_t APDS9960_gpulse_get(const APDS9960* sensor);
// Unpack a register byte into its shadow.
void APDS9960_status_set(APDS9960* sensor, uint8_t value);
void APDS9960_gconf4_set(APDS9960* sensor, uint8_t value);
void APDS9960_gstatus_set(APDS9960* sensor, uint8_t value);

// Clears the whole record (bus, enable words, counters, shadows) and sets the address.
void APDS9960_Initialize(APDS9960* sensor, uint8_t address);
// 1 when the ID register is not 0xAB (printed as "APDS9960 ID = %u"); else 0 after the start-up
// sequence: counters cleared, integration time and gain set, gesture, proximity and colour off
// with their interrupts, the interrupt cleared, power off and on 10 ms apart (and 10 ms to
// settle), gesture dimensions 0, FIFO threshold 1, gesture gain 2, gesture proximity threshold
// 50, proximity gain 0, counters cleared, GPULSE 0xC9.
int APDS9960_Begin(APDS9960* sensor, float integrationTimeMS, uint8_t gain);

// Raw access (register length 1). read: the bytes read, n, or 0 when reading is not enabled or
// the chip did not answer (the buffer is then zeroed). write: 0, APDS9960_NotEnabled, or the
// I2C failure.
size_t APDS9960_read(APDS9960* sensor, uint8_t reg, uint8_t* buffer, size_t n);
int APDS9960_write(APDS9960* sensor, uint8_t reg, const uint8_t* data, size_t n);
uint8_t APDS9960_read8(APDS9960* sensor, uint8_t reg);
uint16_t APDS9960_read16(APDS9960* sensor, uint8_t reg);   // first byte high
uint16_t APDS9960_read16R(APDS9960* sensor, uint8_t reg);  // first byte low
uint32_t APDS9960_read32(APDS9960* sensor, uint8_t reg);   // first byte highest
int APDS9960_write8(APDS9960* sensor, uint8_t reg, uint8_t value);
// Addresses AICLEAR, which clears the colour and proximity interrupts.
int APDS9960_clearInterrupt(APDS9960* sensor);

// Settings: each updates its shadow and writes the register; the write's result.
int APDS9960_enable(APDS9960* sensor, bool on);
int APDS9960_enableProximity(APDS9960* sensor, bool on);
int APDS9960_enableProximityInterrupt(APDS9960* sensor);  // also clears the interrupt
int APDS9960_disableProximityInterrupt(APDS9960* sensor);
int APDS9960_enableColor(APDS9960* sensor, bool on);
int APDS9960_enableColorInterrupt(APDS9960* sensor);
int APDS9960_disableColorInterrupt(APDS9960* sensor);
// Off also clears the gesture mode bit in GCONF4; the counters are cleared either way.
int APDS9960_enableGesture(APDS9960* sensor, bool on);
// ATIME = 256 - ms / 2.78, held to 0..255.
int APDS9960_setADCIntegrationTime(APDS9960* sensor, float ms);
float APDS9960_getADCIntegrationTime(APDS9960* sensor);  // (256 - ATIME) * 2.78
int APDS9960_setADCGain(APDS9960* sensor, uint8_t gain);
uint8_t APDS9960_getADCGain(APDS9960* sensor);  // CONTROL & 3
int APDS9960_setProxGain(APDS9960* sensor, uint8_t gain);
uint8_t APDS9960_getProxGain(APDS9960* sensor);  // CONTROL & 0x0C, in place
// count 1 to 64 (held to that range); PPULSE = (count - 1) | length << 6.
int APDS9960_setProxPulse(APDS9960* sensor, uint8_t length, uint8_t count);
// PILT, PIHT, and the proximity persistence (held to 7) in PERS.
int APDS9960_setProximityInterruptThreshold(APDS9960* sensor, uint8_t low, uint8_t high, uint8_t persistence);
// The colour interrupt limits AILTL..AIHTH, low byte first.
int APDS9960_setIntLimits(APDS9960* sensor, uint16_t low, uint16_t high);
int APDS9960_setGestureDimensions(APDS9960* sensor, uint8_t dims);
int APDS9960_setGestureFIFOThreshold(APDS9960* sensor, uint8_t threshold);
int APDS9960_setGestureGain(APDS9960* sensor, uint8_t gain);
int APDS9960_setGestureProximityThreshold(APDS9960* sensor, uint8_t threshold);
int APDS9960_setGestureOffset(APDS9960* sensor, uint8_t up, uint8_t down, uint8_t left, uint8_t right);
// LED drive in CONTROL, LED boost in CONFIG2.
int APDS9960_setLED(APDS9960* sensor, uint8_t drive, uint8_t boost);

// Readings.
uint8_t APDS9960_readProximity(APDS9960* sensor);
bool APDS9960_getProximityInterrupt(APDS9960* sensor);  // STATUS PINT
bool APDS9960_colorDataReady(APDS9960* sensor);         // STATUS AVALID
bool APDS9960_gestureValid(APDS9960* sensor);           // GSTATUS GVALID
void APDS9960_getColorData(APDS9960* sensor, uint16_t* r, uint16_t* g, uint16_t* b, uint16_t* c);
// Lux and correlated colour temperature from raw red, green and blue, held to 0..65535 (0 for
// no light).
uint16_t APDS9960_calculateLux(uint16_t r, uint16_t g, uint16_t b);
uint16_t APDS9960_calculateColorTemperature(uint16_t r, uint16_t g, uint16_t b);
// Reads gesture datasets while the chip has them; answers an APDS9960_Gesture. The counters
// carry a motion seen in one call over to the next.
uint8_t APDS9960_readGesture(APDS9960* sensor);
void APDS9960_resetCounts(APDS9960* sensor);

// Busy-waits ms milliseconds on the monotonic clock.
void APDS9960_Delay(uint64_t ms);
