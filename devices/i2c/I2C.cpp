#include "devices/i2c/I2C.h"

#include <chrono>

#include "core/RoreRava.h"

uint8_t g_I2C_SpeedFast = 1;

namespace {

const I2C_Lines* s_Lines = nullptr;
// Set when a line did not follow the master; every further step of the transfer is skipped
// and the transfer answers I2C_LineFault. Cleared by the next start.
bool s_Fault = false;

void PlaceholderDrive(int level) {
    g_VC_PlaceHolder_Value_INT = level;
    g_VC_PlaceHolder_Function_VOID();
}

void SetSDA(int level) {
    if (s_Lines && s_Lines->setSDA) s_Lines->setSDA(s_Lines->user, level);
    else PlaceholderDrive(level);
}
void SetSCL(int level) {
    if (s_Lines && s_Lines->setSCL) s_Lines->setSCL(s_Lines->user, level);
    else PlaceholderDrive(level);
}
int GetSDA() {
    if (s_Lines && s_Lines->getSDA) return s_Lines->getSDA(s_Lines->user) ? 1 : 0;
    return g_VC_PlaceHolder_Value_INT ? 1 : 0;
}
int GetSCL() {
    if (s_Lines && s_Lines->getSCL) return s_Lines->getSCL(s_Lines->user) ? 1 : 0;
    return g_VC_PlaceHolder_Value_INT ? 1 : 0;
}
void Lock() {
    if (s_Lines && s_Lines->lock) s_Lines->lock(s_Lines->user);
    else g_VC_PlaceHolder_Function_VOID();
}
void Unlock() {
    if (s_Lines && s_Lines->unlock) s_Lines->unlock(s_Lines->user);
    else g_VC_PlaceHolder_Function_VOID();
}

struct LockScope {
    LockScope() { Lock(); }
    ~LockScope() { Unlock(); }
    LockScope(const LockScope&) = delete;
    LockScope& operator=(const LockScope&) = delete;
};

// Gives the bus up: the clock first, so that a data line the master held low rises while the
// clock is high (a stop for any slave still listening).
void Fail() {
    s_Fault = true;
    SetSCL(1);
    SetSDA(1);
}

// A released clock may be held low by a slave that needs time; wait for it, but not forever.
bool WaitClockHigh() {
    for (unsigned i = 0; i < I2C_ClockStretchPolls; ++i) {
        if (GetSCL()) return true;
        I2C_Delay();
    }
    if (GetSCL()) return true;
    Fail();
    return false;
}

void WriteBit(int bit) {
    if (s_Fault) return;
    SetSDA(bit);
    I2C_Delay();
    const int seen = I2C_Clock();
    // Only this master drives the data line while it sends: a released line that reads low is held.
    if (bit && !seen && !s_Fault) Fail();
}

void SendACK(bool ack) {
    if (s_Fault) return;
    SetSDA(ack ? 0 : 1);
    I2C_Delay();
    (void)I2C_Clock();
}

// The address byte with bit 0 = the direction; 0 when acknowledged.
int SendAddress(uint8_t address, bool read) {
    (void)I2C_WriteByte(nullptr, static_cast<uint8_t>((address & 0xFE) | (read ? 1 : 0)));
    return I2C_GetACK();
}

void SendRegister(uint32_t reg, uint8_t registerLength, int* nack) {
    for (int i = registerLength - 1; i >= 0 && !*nack; --i) {
        const uint8_t byte = i < 4 ? static_cast<uint8_t>(reg >> (8 * i)) : 0;
        (void)I2C_WriteByte(nullptr, byte);
        *nack = I2C_GetACK();
    }
}

// Ends a transfer that got past its start: a stop, and the result unless a line failed.
int Finish(int result) {
    I2C_StopCondition();
    return s_Fault ? I2C_LineFault : result;
}

void ReadBytes(uint8_t* buffer, size_t length) {
    for (size_t i = 0; i < length && !s_Fault; ++i) {
        buffer[i] = I2C_ReadByte();
        SendACK(i + 1 < length);
    }
}

int WriteUnlocked(uint8_t address, const uint8_t* data, size_t length) {
    if (I2C_StartCondition() != 0) return I2C_LineFault;
    if (SendAddress(address, false)) return Finish(1);
    for (size_t i = 0; i < length; ++i) {
        (void)I2C_WriteByte(nullptr, data[i]);
        if (I2C_GetACK()) return Finish(2);
    }
    return Finish(0);
}

int ReadUnlocked(uint8_t address, uint8_t* buffer, size_t length) {
    if (I2C_StartCondition() != 0) return I2C_LineFault;
    if (SendAddress(address, false)) return Finish(1);
    if (length == 0) return Finish(0);
    if (I2C_RestartCondition() != 0) return Finish(I2C_LineFault);
    if (SendAddress(address, true)) return Finish(3);
    ReadBytes(buffer, length);
    return Finish(0);
}

}  // namespace

void I2C_SetLines(const I2C_Lines* lines) { s_Lines = lines; }

void I2C_Initialize(I2C* bus) { bus->busy = 0; }
void I2C_Dispose(I2C* bus) { (void)bus; }

void I2C_Delay() {
    using Clock = std::chrono::steady_clock;
    const auto halfBit = std::chrono::nanoseconds(g_I2C_SpeedFast ? 2000 : 8000);
    const auto start = Clock::now();
    while (Clock::now() - start < halfBit) {
    }
}

int I2C_StartCondition() {
    s_Fault = false;
    SetSDA(1);
    SetSCL(1);
    I2C_Delay();
    if (!GetSCL() || !GetSDA()) {
        Fail();
        return I2C_LineFault;
    }
    SetSDA(0);
    I2C_Delay();
    SetSCL(0);
    return 0;
}

int I2C_RestartCondition() {
    if (s_Fault) return I2C_LineFault;
    SetSDA(1);
    I2C_Delay();
    SetSCL(1);
    if (!WaitClockHigh()) return I2C_LineFault;
    I2C_Delay();
    if (!GetSDA()) {
        Fail();
        return I2C_LineFault;
    }
    SetSDA(0);
    I2C_Delay();
    SetSCL(0);
    return 0;
}

void I2C_StopCondition() {
    if (s_Fault) {
        SetSCL(1);
        SetSDA(1);
        return;
    }
    SetSCL(0);  // a no-op inside a transfer; keeps a stop on idle lines from looking like a start
    SetSDA(0);
    I2C_Delay();
    SetSCL(1);
    if (!WaitClockHigh()) return;
    I2C_Delay();
    SetSDA(1);
    I2C_Delay();
    // A data line that does not come up has not given a stop: someone holds the bus.
    if (!GetSDA()) Fail();
}

int I2C_Clock() {
    if (s_Fault) return 1;
    SetSCL(1);
    if (!WaitClockHigh()) return 1;
    I2C_Delay();
    const int level = GetSDA();
    SetSCL(0);
    return level;
}

int I2C_WriteByte(I2C* bus, uint8_t byte) {
    (void)bus;
    for (int i = 7; i >= 0; --i) WriteBit((byte >> i) & 1);
    return 0;
}

uint8_t I2C_ReadByte() {
    SetSDA(1);
    unsigned value = 0;
    for (int i = 0; i < 8; ++i) {
        I2C_Delay();
        value = (value << 1) | static_cast<unsigned>(I2C_Clock());
    }
    return static_cast<uint8_t>(value);
}

int I2C_GetACK() {
    if (s_Fault) return 1;
    SetSDA(1);
    I2C_Delay();
    const int level = I2C_Clock();
    return s_Fault ? 1 : level;
}

int I2C_BeginTransmission(I2C* bus, uint8_t address, uint8_t readFlag) {
    if (bus->busy) return 2;
    Lock();
    if (I2C_StartCondition() != 0) {
        Unlock();
        return I2C_LineFault;
    }
    if (SendAddress(address, readFlag != 0)) {
        const int r = Finish(1);
        Unlock();
        return r;
    }
    bus->busy = 1;
    return 0;
}

void I2C_EndTransmission(I2C* bus) {
    I2C_StopCondition();
    if (bus->busy) {
        bus->busy = 0;
        Unlock();
    }
}

int I2C_Write(I2C* bus, uint8_t address, const uint8_t* data, size_t length) {
    (void)bus;
    LockScope lock;
    return WriteUnlocked(address, data, length);
}

int I2C_WriteBuffer(I2C* bus, uint8_t address, uint32_t reg, uint8_t registerLength, const uint8_t* data,
                    size_t length) {
    (void)bus;
    LockScope lock;
    if (I2C_StartCondition() != 0) return I2C_LineFault;
    if (SendAddress(address, false)) return Finish(1);
    int nack = 0;
    SendRegister(reg, registerLength, &nack);
    if (nack) return Finish(2);
    for (size_t i = 0; i < length; ++i) {
        (void)I2C_WriteByte(bus, data[i]);
        if (I2C_GetACK()) return Finish(3);
    }
    return Finish(0);
}

int I2C_Read(I2C* bus, uint8_t address, uint8_t* buffer, size_t length) {
    (void)bus;
    LockScope lock;
    return ReadUnlocked(address, buffer, length);
}

int I2C_ReadFromReg(I2C* bus, uint8_t address, uint8_t reg, uint8_t* buffer, size_t length) {
    (void)bus;
    LockScope lock;
    const int written = WriteUnlocked(address, &reg, 1);
    if (written != 0) return written;
    return ReadUnlocked(address, buffer, length);
}

int I2C_ReadBuffer(I2C* bus, uint8_t address, uint32_t reg, uint8_t registerLength, uint8_t* buffer,
                   size_t length) {
    (void)bus;
    LockScope lock;
    if (I2C_StartCondition() != 0) return I2C_LineFault;
    if (SendAddress(address, false)) return Finish(1);
    int nack = 0;
    SendRegister(reg, registerLength, &nack);
    if (nack) return Finish(2);
    if (I2C_RestartCondition() != 0) return Finish(I2C_LineFault);
    if (SendAddress(address, true)) return Finish(3);
    ReadBytes(buffer, length);
    return Finish(0);
}
