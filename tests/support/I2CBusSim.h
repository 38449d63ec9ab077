#pragma once
// A simulated I2C bus for tests, at the level of the two open-drain lines: bind it with
// I2C_SetLines(sim.Lines()) and the master's line operations drive it.
//
// Each line is low when anyone drives it low (the master, the slave, or a stuck-line fault the
// test injects) and high otherwise. From the line levels alone the bus sees start, repeated start
// and stop conditions (the data line changing while the clock is high) and bits (the level
// sampled while the clock is high, taken when the clock falls again), and records them:
//   Trace(): "S 72+ 92+ Sr 73+ AB- P" - S start, Sr repeated start, P stop, each 9-bit group as
//            its byte in hex and its acknowledge bit (+ low, - high);
//   Bits():  every bit in order.
// Protocol faults it notices are collected in Errors(): a start or stop inside a byte, bits
// clocked outside a transmission, the master pulling the data line low while the slave sends a
// 1 or at an acknowledge it did not give, a line moved outside the bus lock, an unbalanced lock.
//
// On the bus sits one slave playing an APDS-9960 from the chip's documented register map:
//   - a write's first byte sets the register pointer, further bytes are written at it; every
//     read and written byte moves the pointer on (the gesture FIFO window 0xFC..0xFF wraps to
//     0xFC and pops a dataset after 0xFF);
//   - addressing PICLEAR 0xE5, CICLEAR 0xE6 or AICLEAR 0xE7 clears the proximity / colour /
//     both interrupt flags in STATUS;
//   - ID 0x92 (0xAB), STATUS, the data registers, GFLVL, GSTATUS and the FIFO are read-only;
//   - GFLVL is the number of datasets in the FIFO (32 at most; more sets GFOV), GSTATUS bit 0
//     (GVALID) is set while the FIFO holds as many datasets as GCONF1's FIFO threshold asks
//     (1, 4, 8, 16); datasets the test queues arrive at their time on the given clock.
// It acknowledges its address (7-bit, 0x39 unless told) unless it is absent, and every byte
// written to it. It can stretch the clock and hold lines low on request.
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "devices/i2c/I2C.h"

namespace vz::test {

class I2CBusSim {
public:
    struct RegisterWrite {
        uint8_t reg = 0;
        int value = -1;   // -1: a clear command (the register only addressed)
        uint64_t at = 0;  // the clock's time
        // Time stamps are left out: tests compare what was written.
        bool operator==(const RegisterWrite& o) const { return reg == o.reg && value == o.value; }
    };
    struct Dataset {
        uint8_t up = 0, down = 0, left = 0, right = 0;
    };

    explicit I2CBusSim(uint8_t address7 = 0x39);
    I2CBusSim(const I2CBusSim&) = delete;
    I2CBusSim& operator=(const I2CBusSim&) = delete;

    const I2C_Lines* Lines() const { return &lines_; }
    // The time source for write time stamps and FIFO arrivals (none: always 0).
    void SetClock(std::function<uint64_t()> now) { now_ = std::move(now); }

    // The slave.
    void SetPresent(bool present) { present_ = present; }
    // Refuses (does not acknowledge) the n-th byte after the address of every write, 1 being
    // the register byte (0: none), or the address of every read.
    void NackWrittenByte(unsigned n) { nackByte_ = n; }
    void NackReads(bool on) { nackReads_ = on; }
    uint8_t Register(uint8_t reg) const { return regs_[reg]; }
    void SetRegister(uint8_t reg, uint8_t value) { regs_[reg] = value; }
    // A 16-bit data register pair, low byte at reg.
    void SetWord(uint8_t reg, uint16_t value);
    void QueueDataset(uint64_t at, Dataset d, unsigned copies = 1);
    size_t FifoLevel() const { return fifo_.size(); }
    // Empties the FIFO and drops the datasets still to come.
    void ClearFifo();
    // Every register write and clear command (addressing 0xE4..0xE7), in order.
    const std::vector<RegisterWrite>& Writes() const { return writes_; }

    // Faults. The slave holds the clock low for `polls` samples by the master after each clock
    // fall (0: never). HoldClockAt holds it once, at the n-th fall from now, for `polls` samples
    // (UINT32_MAX: for good). HoldDataAt pulls the data line low for good from the n-th fall.
    void SetStretch(uint32_t polls) { stretch_ = polls; }
    void HoldClockAt(uint64_t fall, uint32_t polls);
    void HoldDataAt(uint64_t fall);
    void StickSDA(bool low);
    void StickSCL(bool low);

    // What the bus saw.
    const std::string& Trace() const { return trace_; }
    const std::vector<int>& Bits() const { return bits_; }
    const std::vector<std::string>& Errors() const { return errors_; }
    uint64_t Falls() const { return falls_; }
    uint64_t LineOperations() const { return operations_; }
    int LockDepth() const { return lockDepth_; }
    unsigned Locks() const { return locks_; }
    // Both lines released by the master, and both lines high.
    bool MasterReleased() const { return masterSDA_ && masterSCL_; }
    bool Idle() const { return MasterReleased() && SDA() && SCL(); }
    // Forgets what the bus saw (trace, bits, errors, writes, line operations).
    void ClearRecords();

    int SDA() const { return masterSDA_ && slaveSDA_ && !stuckSDA_ ? 1 : 0; }
    int SCL() const { return masterSCL_ && slaveSCL_ && !stuckSCL_ ? 1 : 0; }

private:
    enum class State { Idle, Address, AckAddress, Receive, AckReceive, Send, AckSend, Ignore };

    static void HookSetSDA(void* user, int level);
    static void HookSetSCL(void* user, int level);
    static int HookGetSDA(void* user);
    static int HookGetSCL(void* user);
    static void HookLock(void* user);
    static void HookUnlock(void* user);

    void Drive();
    void Update();
    void OnStart();
    void OnStop();
    void OnRise();
    void OnFall();
    void EndGroup(const char* what);
    void Error(std::string text);
    uint64_t Now() const { return now_ ? now_() : 0; }

    // The APDS-9960.
    void Arrivals();
    uint8_t ReadAt();
    void WriteAt(uint8_t value);
    void Addressed(uint8_t reg);
    void Advance();
    bool Writable(uint8_t reg) const;
    void SendNextBit();

    I2C_Lines lines_{};
    std::function<uint64_t()> now_;

    int masterSDA_ = 1, masterSCL_ = 1;
    int slaveSDA_ = 1, slaveSCL_ = 1;
    bool stuckSDA_ = false, stuckSCL_ = false;
    int prevSDA_ = 1, prevSCL_ = 1;
    int sampled_ = -1;  // the level at the last clock rise; -1 none pending

    // The bus monitor.
    bool inTransmission_ = false;
    unsigned groupBits_ = 0;
    unsigned groupValue_ = 0;
    std::string trace_;
    std::vector<int> bits_;
    std::vector<std::string> errors_;
    uint64_t falls_ = 0;
    uint64_t operations_ = 0;
    int lockDepth_ = 0;
    unsigned locks_ = 0;
    bool reportedUnlocked_ = false;

    // Faults.
    uint32_t stretch_ = 0;
    uint32_t holdPolls_ = 0;  // remaining samples the clock is held for
    uint64_t holdClockFall_ = 0;
    uint32_t holdClockPolls_ = 0;
    uint64_t holdDataFall_ = 0;

    // The slave.
    uint8_t address7_;
    bool present_ = true;
    unsigned nackByte_ = 0;
    bool nackReads_ = false;
    unsigned received_ = 0;  // bytes received after the address in this write
    State state_ = State::Idle;
    unsigned bitCount_ = 0;
    unsigned shift_ = 0;
    bool reading_ = false;
    bool firstByte_ = false;
    bool nacking_ = false;  // the slave is not acknowledging this group
    uint8_t sending_ = 0;
    int sentBit_ = 1;
    uint8_t pointer_ = 0;
    uint8_t regs_[256]{};
    std::deque<Dataset> fifo_;
    bool overflow_ = false;
    struct Pending {
        uint64_t at;
        Dataset d;
    };
    std::deque<Pending> queued_;
    std::vector<RegisterWrite> writes_;
};

}  // namespace vz::test
