/*
 * Turns the master's line calls into bus events and answers them as a slave with registers. The
 * set hooks store the master's level and call Update, which compares both lines with the levels
 * last seen and passes an edge to OnStart, OnStop, OnRise or OnFall. A bit is sampled at the
 * clock's rise but acted on at its fall, where state_ advances and the slave moves SDA while the
 * clock is low. ReadAt, WriteAt and Addressed work at pointer_, which outlives a transmission, so
 * a write can select what a later read returns.
 */
#include "tests/support/I2CBusSim.h"

#include <cstdio>

namespace vz::test {

namespace {
constexpr uint8_t kStatus = 0x93;
constexpr uint8_t kGConf1 = 0xA2;
constexpr uint8_t kGFlvl = 0xAE;
constexpr uint8_t kGStatus = 0xAF;
constexpr uint8_t kFifoFirst = 0xFC;
constexpr uint8_t kFifoLast = 0xFF;
constexpr size_t kFifoDatasets = 32;
}  // namespace

I2CBusSim::I2CBusSim(uint8_t address7) : address7_(address7) {
    // The table carries `this` as the hooks' user pointer, so the simulator must stay alive for as
    // long as the table is bound.
    lines_ = {this, HookSetSDA, HookSetSCL, HookGetSDA, HookGetSCL, HookLock, HookUnlock};
    // Power-on values of the chip's registers.
    regs_[0x81] = 0xFF;  // ATIME
    regs_[0x83] = 0xFF;  // WTIME
    regs_[0x8D] = 0x40;  // CONFIG1
    regs_[0x8E] = 0x40;  // PPULSE
    regs_[0x90] = 0x01;  // CONFIG2
    regs_[0x92] = 0xAB;  // ID
    regs_[0xA6] = 0x40;  // GPULSE
}

// Goes past Writable, so a test can fill the read-only data registers: 0x1234 at 0x94 stores 0x34
// there and 0x12 at 0x95.
void I2CBusSim::SetWord(uint8_t reg, uint16_t value) {
    regs_[reg] = static_cast<uint8_t>(value);
    regs_[static_cast<uint8_t>(reg + 1)] = static_cast<uint8_t>(value >> 8);
}

// Keeps queued_ sorted by time, since Arrivals looks no further than the front. A dataset with the
// same time as others goes behind them.
void I2CBusSim::QueueDataset(uint64_t at, Dataset d, unsigned copies) {
    auto it = queued_.begin();
    while (it != queued_.end() && it->at <= at) ++it;
    // Inserting into a deque invalidates its iterators, so the loop goes on from the one insert
    // returns, stepped past the new copy.
    for (unsigned i = 0; i < copies; ++i) it = std::next(queued_.insert(it, Pending{at, d}));
}

void I2CBusSim::ClearFifo() {
    fifo_.clear();
    queued_.clear();
    overflow_ = false;
}

// Counted from the present falls_: with 20 falls seen, 3 takes effect at fall 23. OnFall
// increments before it compares, so 0 names a fall already past and has no effect.
void I2CBusSim::HoldClockAt(uint64_t fall, uint32_t polls) {
    holdClockFall_ = falls_ + fall;
    holdClockPolls_ = polls;
}
void I2CBusSim::HoldDataAt(uint64_t fall) { holdDataFall_ = falls_ + fall; }

// Update runs at once, so a change while the clock is high is seen as a start or stop condition.
// It bypasses Drive and needs no bus lock.
void I2CBusSim::StickSDA(bool low) {
    stuckSDA_ = low;
    Update();
}
void I2CBusSim::StickSCL(bool low) {
    stuckSCL_ = low;
    Update();
}

// Falls, lock counts, injected faults and the slave's state stay, so this can be called between
// transmissions without disturbing the bus.
void I2CBusSim::ClearRecords() {
    trace_.clear();
    bits_.clear();
    errors_.clear();
    writes_.clear();
    operations_ = 0;
    reportedUnlocked_ = false;
}

// --- the lines ---------------------------------------------------------------------------------

void I2CBusSim::Drive() {
    ++operations_;
    // Reported once until ClearRecords, so one forgotten lock does not add an error for each line
    // change.
    if (lockDepth_ == 0 && !reportedUnlocked_) {
        reportedUnlocked_ = true;
        Error("a line driven outside the bus lock");
    }
}

void I2CBusSim::HookSetSDA(void* user, int level) {
    auto* sim = static_cast<I2CBusSim*>(user);
    sim->Drive();
    sim->masterSDA_ = level ? 1 : 0;
    sim->Update();
}

void I2CBusSim::HookSetSCL(void* user, int level) {
    auto* sim = static_cast<I2CBusSim*>(user);
    sim->Drive();
    sim->masterSCL_ = level ? 1 : 0;
    sim->Update();
}

int I2CBusSim::HookGetSDA(void* user) {
    auto* sim = static_cast<I2CBusSim*>(user);
    ++sim->operations_;
    return sim->SDA();
}

int I2CBusSim::HookGetSCL(void* user) {
    auto* sim = static_cast<I2CBusSim*>(user);
    ++sim->operations_;
    // A held clock counts the master's looks at it while the master has released it.
    if (!sim->slaveSCL_ && sim->masterSCL_) {
        // The look that brings the count to 0 also releases the clock: with 3 polls, two looks
        // read low and the third reads high. UINT32_MAX is not counted down, which makes the hold
        // permanent.
        if (sim->holdPolls_ != UINT32_MAX && sim->holdPolls_ > 0) --sim->holdPolls_;
        if (sim->holdPolls_ == 0) {
            sim->slaveSCL_ = 1;
            // The master moved nothing here, so the rise has to be looked for explicitly or its
            // bit would not be sampled.
            sim->Update();
        }
    }
    return sim->SCL();
}

void I2CBusSim::HookLock(void* user) {
    auto* sim = static_cast<I2CBusSim*>(user);
    ++sim->lockDepth_;
    ++sim->locks_;
}

void I2CBusSim::HookUnlock(void* user) {
    auto* sim = static_cast<I2CBusSim*>(user);
    if (sim->lockDepth_ == 0) sim->Error("the bus lock released without being taken");
    else --sim->lockDepth_;
}

// Finds edges by comparing the combined line levels with those of the previous round. It must
// follow every change to a line, whoever made it.
void I2CBusSim::Update() {
    // Handlers may move the slave's lines (only while the clock is low); look again until calm.
    for (int round = 0; round < 8; ++round) {
        const int sda = SDA();
        const int scl = SCL();
        if (sda == prevSDA_ && scl == prevSCL_) return;
        const int oldSCL = prevSCL_;
        // Stored before the handlers run, so that a line they move shows up as a new change in the
        // next round.
        prevSDA_ = sda;
        prevSCL_ = scl;
        // A clock edge takes precedence: data that changes together with the clock is no start or
        // stop. Data changing while the clock is low calls no handler.
        if (scl != oldSCL) {
            if (scl) OnRise();
            else OnFall();
        } else if (scl) {
            if (sda) OnStop();
            else OnStart();
        }
    }
    Error("the lines did not settle");
}

void I2CBusSim::Error(std::string text) { errors_.push_back(std::move(text)); }

// --- the bus monitor ---------------------------------------------------------------------------

void I2CBusSim::EndGroup(const char* what) {
    // The clock rise that precedes a start or stop is not counted, because bits are counted at the
    // fall. A condition straight after an acknowledge therefore finds 0 bits here.
    if (groupBits_ != 0) {
        Error(std::string(what) + " inside a byte after " + std::to_string(groupBits_) + " bits");
        trace_ += " ?";
    }
    groupBits_ = 0;
    groupValue_ = 0;
}

void I2CBusSim::OnStart() {
    sampled_ = -1;  // the clock rose for the condition, not for a bit
    if (inTransmission_) {
        EndGroup("a repeated start");
        trace_ += " Sr";
    } else {
        if (!trace_.empty()) trace_ += ' ';
        trace_ += 'S';
    }
    inTransmission_ = true;
    groupBits_ = 0;
    groupValue_ = 0;

    Arrivals();
    // A start is obeyed from any state, even Ignore or the middle of a byte. pointer_ is left
    // alone, so a repeated start can read from the register just written.
    state_ = State::Address;
    bitCount_ = 0;
    shift_ = 0;
    slaveSDA_ = 1;
}

void I2CBusSim::OnStop() {
    sampled_ = -1;
    if (inTransmission_) EndGroup("a stop");
    if (!trace_.empty()) trace_ += ' ';
    trace_ += 'P';
    inTransmission_ = false;
    state_ = State::Idle;
    slaveSDA_ = 1;
}

void I2CBusSim::OnRise() {
    // Held until the fall; a start or stop in between discards it. The checks below compare the
    // level with what the slave itself put on the line.
    sampled_ = SDA();
    if (state_ == State::Send && sentBit_ == 1 && sampled_ == 0)
        Error("SDA pulled low while the slave sent a 1");
    if ((state_ == State::AckAddress || state_ == State::AckReceive) && nacking_ && sampled_ == 0)
        Error("SDA low at an acknowledge the slave did not give");
}

void I2CBusSim::OnFall() {
    ++falls_;
    // The first fall after a start carries no bit, as OnStart cleared the sample.
    if (sampled_ >= 0) {
        const int bit = sampled_;
        sampled_ = -1;
        bits_.push_back(bit);
        if (!inTransmission_) {
            Error("a bit clocked outside a transmission");
        } else {
            groupValue_ = (groupValue_ << 1) | static_cast<unsigned>(bit);
            // Eight data bits and the acknowledge: 0x72 acknowledged is collected as 0x0E4, which
            // gives 72 after the shift and + for the low last bit.
            if (++groupBits_ == 9) {
                char text[16];
                std::snprintf(text, sizeof text, " %02X%c", groupValue_ >> 1, (groupValue_ & 1) ? '-' : '+');
                trace_ += text;
                groupBits_ = 0;
                groupValue_ = 0;
            }
        }

        switch (state_) {
        case State::Idle:
        case State::Ignore:
            break;
        case State::Address:
            shift_ = (shift_ << 1) | static_cast<unsigned>(bit);
            // The byte 0x73 splits into address 0x39 and a set read bit. The answer goes on SDA at
            // this eighth fall, in time for the ninth clock.
            if (++bitCount_ == 8) {
                reading_ = (shift_ & 1) != 0;
                const bool match = present_ && (shift_ >> 1) == address7_ && !(reading_ && nackReads_);
                nacking_ = !match;
                slaveSDA_ = match ? 0 : 1;
                state_ = State::AckAddress;
            }
            break;
        // The acknowledge clock is over. SDA is released or, for a read, takes the first data bit
        // at once; bitCount_ must be 0 by then because SendNextBit picks the bit by it.
        case State::AckAddress:
            slaveSDA_ = 1;
            bitCount_ = 0;
            shift_ = 0;
            if (nacking_) {
                state_ = State::Ignore;
            } else if (reading_) {
                state_ = State::Send;
                sending_ = ReadAt();
                SendNextBit();
            } else {
                state_ = State::Receive;
                firstByte_ = true;
                received_ = 0;
            }
            break;
        case State::Receive:
            shift_ = (shift_ << 1) | static_cast<unsigned>(bit);
            if (++bitCount_ == 8) {
                const auto byte = static_cast<uint8_t>(shift_);
                // received_ is at least 1 here, so a nackByte_ of 0 matches nothing. With 2, the
                // register byte is taken and the first data byte is neither stored nor recorded.
                if (++received_ == nackByte_) {  // refused: not taken
                    nacking_ = true;
                    state_ = State::AckReceive;
                    break;
                }
                if (firstByte_) {
                    firstByte_ = false;
                    Addressed(byte);
                } else {
                    WriteAt(byte);
                }
                nacking_ = false;
                slaveSDA_ = 0;
                state_ = State::AckReceive;
            }
            break;
        case State::AckReceive:
            slaveSDA_ = 1;
            bitCount_ = 0;
            shift_ = 0;
            state_ = nacking_ ? State::Ignore : State::Receive;
            break;
        case State::Send:
            if (++bitCount_ == 8) {
                slaveSDA_ = 1;
                state_ = State::AckSend;
            } else {
                SendNextBit();
            }
            break;
        case State::AckSend:
            // The next byte is fetched after the master acknowledges, not in advance, since ReadAt
            // moves the pointer and may pop a dataset.
            if (bit == 0) {
                sending_ = ReadAt();
                bitCount_ = 0;
                state_ = State::Send;
                SendNextBit();
            } else {
                slaveSDA_ = 1;
                state_ = State::Ignore;
            }
            break;
        }
    }

    // Applied after the state step, at falls without a bit too. A one-time hold due at the same
    // fall replaces the stretch count.
    if (stretch_ > 0) {
        slaveSCL_ = 0;
        holdPolls_ = stretch_;
    }
    if (holdClockFall_ != 0 && falls_ == holdClockFall_) {
        slaveSCL_ = 0;
        holdPolls_ = holdClockPolls_;
    }
    if (holdDataFall_ != 0 && falls_ == holdDataFall_) stuckSDA_ = true;
}

// --- the APDS-9960 -------------------------------------------------------------------------------

void I2CBusSim::SendNextBit() {
    // Most significant bit first: 0xAB goes out as 1 0 1 0 1 0 1 1.
    sentBit_ = (sending_ >> (7 - bitCount_)) & 1;
    slaveSDA_ = sentBit_;
}

// Time passes for the FIFO when the slave looks, at a start or a register read, so FifoLevel shows
// the state of the last look. A dataset that finds 32 stored is dropped and sets the overflow
// flag.
void I2CBusSim::Arrivals() {
    const uint64_t now = Now();
    while (!queued_.empty() && queued_.front().at <= now) {
        if (fifo_.size() < kFifoDatasets) fifo_.push_back(queued_.front().d);
        else overflow_ = true;
        queued_.pop_front();
    }
}

bool I2CBusSim::Writable(uint8_t reg) const {
    if (reg >= 0x92 && reg <= 0x9C) return false;  // ID, STATUS, colour and proximity data
    if (reg == kGFlvl || reg == kGStatus) return false;
    return reg < kFifoFirst;
}

void I2CBusSim::Advance() {
    if (pointer_ >= kFifoFirst) {
        // The fourth field completes a dataset. Overflow stays set until the FIFO has been read
        // empty.
        if (pointer_ == kFifoLast) {
            if (!fifo_.empty()) fifo_.pop_front();
            if (fifo_.empty()) overflow_ = false;
            pointer_ = kFifoFirst;
        } else {
            ++pointer_;
        }
    } else {
        ++pointer_;
    }
}

uint8_t I2CBusSim::ReadAt() {
    Arrivals();
    uint8_t value = regs_[pointer_];
    if (pointer_ == kGFlvl) {
        value = static_cast<uint8_t>(fifo_.size());
    } else if (pointer_ == kGStatus) {
        // Indexed by the top two bits of GCONF1: 0x80 gives index 2, so bit 0 is set from 8
        // datasets on.
        static constexpr size_t thresholds[4] = {1, 4, 8, 16};
        const size_t threshold = thresholds[regs_[kGConf1] >> 6];
        value = static_cast<uint8_t>((fifo_.size() >= threshold ? 1 : 0) | (overflow_ ? 2 : 0));
    } else if (pointer_ >= kFifoFirst) {
        if (fifo_.empty()) {
            value = 0;
        } else {
            const Dataset& d = fifo_.front();
            const uint8_t fields[4] = {d.up, d.down, d.left, d.right};
            value = fields[pointer_ - kFifoFirst];
        }
    }
    // Comes after the value is taken, because moving on from 0xFF removes the dataset it came
    // from.
    Advance();
    return value;
}

void I2CBusSim::WriteAt(uint8_t value) {
    // Recorded before the check, so a write to a read-only register appears in Writes() although
    // it changes nothing. The pointer moves on in either case.
    writes_.push_back({pointer_, value, Now()});
    if (Writable(pointer_)) regs_[pointer_] = value;
    Advance();
}

void I2CBusSim::Addressed(uint8_t reg) {
    pointer_ = reg;
    if (reg < 0xE4 || reg > 0xE7) return;
    // The command takes effect by being addressed, with no data byte. 0xE4 is recorded but clears
    // no flag here.
    writes_.push_back({reg, -1, Now()});
    if (reg == 0xE5) regs_[kStatus] &= static_cast<uint8_t>(~0x20);  // PICLEAR: the proximity interrupt
    if (reg == 0xE6) regs_[kStatus] &= static_cast<uint8_t>(~0x10);  // CICLEAR: the colour interrupt
    if (reg == 0xE7) regs_[kStatus] &= static_cast<uint8_t>(~0x30);  // AICLEAR: both
}

}  // namespace vz::test
