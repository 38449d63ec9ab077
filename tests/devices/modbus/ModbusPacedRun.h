#pragma once
// The Modbus RTU engine of this system on a paced RS-485 line (tests/support/PacedBus) with
// libmodbus devices (tests/peers/modbus_peer): as a master polling a slave with long requests, as
// a slave on a line shared with a libmodbus master and another libmodbus slave, and as a master
// next to a broken device that answers for the wrong address. The libmodbus devices open their
// pseudo-terminals; the engine is a node of this process on the bus's own carrier (see PacedBus)
// and runs with the real clock. Used by the slow tests (a few seconds) and the field-bus bench (a minute).
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/SystemClock.h"
#include "devices/modbus/ModbusRTU.h"
#include "tests/devices/modbus/ModbusLine.h"
#include "tests/support/PacedBus.h"
#include "tests/support/TestSupport.h"

namespace vz::test::modbus {

using vz::test::BackgroundProcess;
using vz::test::TempWorkDir;
using vz::test::ReadFile;

inline std::string PeerProgram() { return std::string(VZ_BINARY_DIR) + "/tests/peers/modbus_peer/modbus_peer"; }

// The engine on a node of the bus, with the layer above as a recording upper layer.
struct BusEngine {
    ModbusRTU engine{};
    Upper upper;
    BusEngine(PacedBus& bus, int node) {
        (void)ModbusRTU_Initialize(&engine, nullptr);
        const CARRIER_LINE c = bus.Carrier(node);
        engine.m_Context = c.context;
        engine.m_Open = c.Open;
        engine.m_Read = c.Read;
        engine.m_Write = c.Write;
        engine.m_Close = c.Close;
        engine.m_GetBaudRate = c.GetBaudRate;
        engine.m_FuncOut = {0, &upper, Upper::Next, Upper::Received, 0};
    }
    ~BusEngine() { ModbusRTU_Dispose(&engine); }
    BusEngine(const BusEngine&) = delete;
    BusEngine& operator=(const BusEngine&) = delete;
    void Step() { (void)ModbusRTU_Work(&engine, SystemMonotonicMS()); }
};

// t3.5 of the line in microseconds.
inline double SilenceUS(uint32_t baud) { return baud > 19200 ? 1750.0 : 3.5 * 10.0 * 1e6 / baud; }

inline bool GoodRtu(const std::vector<uint8_t>& b) {
    return b.size() >= 4 && Crc(b, b.size() - 2) == (b[b.size() - 2] | (b[b.size() - 1] << 8));
}

struct ModbusRunFigures {
    uint32_t baud = 0;
    double seconds = 0;
    int frames = 0, collisions = 0, badFrames = 0;  // on the wire
    int engineFrames = 0;
    int joined = 0;          // runs of the engine's bytes that are not exactly one frame
    double minGapMS = 1e9;   // least silence before a frame of the engine after another's
    double minOwnGapMS = 1e9;  // least silence between two frames of the engine
    int shortGaps = 0;       // frames of the engine that followed another's within t3.5
    // Master runs.
    int requests = 0, paired = 0, mispaired = 0, unanswered = 0, dropped = 0;
    // Slave runs: what the libmodbus master counted for each slave, and what the engine answered.
    std::map<int, std::pair<int, int>> polled;  // slave -> (ok, fail)
    int answered = 0;
    std::string log;  // the peers' output, for a failure message
};

namespace paced {

inline constexpr double kSchedulingToleranceUS = 250;

// Wire figures common to every run: the engine is bus node 0.
inline void WireFigures(const PacedBus& bus, ModbusRunFigures* out) {
    const auto frames = bus.Frames();
    out->frames = static_cast<int>(frames.size());
    out->collisions = bus.Collisions();
    const double t35 = SilenceUS(bus.Baud());
    for (size_t k = 0; k < frames.size(); ++k) {
        const BusFrame& f = frames[k];
        if (f.collided || !GoodRtu(f.bytes)) {
            ++out->badFrames;
            if (out->badFrames <= 5)
                out->log += "bad frame " + std::to_string(k) + " of " + std::to_string(frames.size()) + " from node " +
                            std::to_string(f.node) + ": " + std::to_string(f.bytes.size()) + " bytes" +
                            (f.collided ? ", collided" : "") + "\n";
        }
        if (f.node != 0) continue;
        ++out->engineFrames;
        if (!GoodRtu(f.bytes)) ++out->joined;
        if (k == 0) continue;
        // After another device's frame the engine is in control of its silence; after its own,
        // the kernel may hand a write to the relay late, which only shortens the gap seen here.
        const double gap = static_cast<double>(f.startUS) - static_cast<double>(frames[k - 1].endUS);
        if (frames[k - 1].node != 0) {
            out->minGapMS = std::min(out->minGapMS, gap / 1000.0);
            if (gap < t35 - kSchedulingToleranceUS) ++out->shortGaps;
        } else {
            out->minOwnGapMS = std::min(out->minOwnGapMS, gap / 1000.0);
        }
    }
}

// Steps the engine until `seconds` have passed; `between` runs after every step.
template <typename F>
void RunFor(BusEngine& e, double seconds, F between) {
    const uint64_t end = SystemMonotonicMS() + static_cast<uint64_t>(seconds * 1000);
    while (SystemMonotonicMS() < end) {
        e.Step();
        between();
        usleep(100);
    }
}

// A request of the runs: a write of `registers` holding registers or a read of them.
inline Outgoing RunRequest(uint8_t slave, bool write, uint16_t start, uint16_t registers, uint16_t id, uint64_t timeout) {
    std::vector<uint8_t> data = {static_cast<uint8_t>(start >> 8), static_cast<uint8_t>(start & 0xFF),
                                 static_cast<uint8_t>(registers >> 8), static_cast<uint8_t>(registers & 0xFF)};
    if (write) {
        data.push_back(static_cast<uint8_t>(2 * registers));
        for (uint16_t i = 0; i < registers; ++i) {
            data.push_back(static_cast<uint8_t>(0x30 + (id & 0x0F)));
            data.push_back(static_cast<uint8_t>(i));
        }
    }
    return Request(slave, write ? 16 : 3, data, id, timeout);
}

}  // namespace paced

struct MasterRunOptions {
    uint32_t baud = 9600;
    double seconds = 3;
    uint64_t timeoutMS = 250;
    int slaveDelayMS = 0;     // the libmodbus slave answers this late
    uint16_t readRegisters = 100;
    uint16_t writeRegisters = 100;  // 209-byte requests
    int pauseMS = 0;          // the layer above waits this long after an answer or a time-out
    bool liar = false;        // a broken device on the line answers each request first, as slave 18
};

// The slave answers 400 ms after each request, the time-out is 300 ms: every answer comes after
// its request was given up, while the next one (of the other function) is in flight or on the wire.
inline MasterRunOptions LateAnswers(uint32_t baud, double seconds) {
    MasterRunOptions o;
    o.baud = baud;
    o.seconds = seconds;
    o.timeoutMS = 300;
    o.slaveDelayMS = 400;
    return o;
}

// A broken device answers each read at once as slave 18; slave 17 answers 60 ms later, and the
// layer above leaves 100 ms between an answer and its next request (a libmodbus slave needs
// them to find its way again after a stray frame).
inline MasterRunOptions AnswersFromAnotherAddress(uint32_t baud, double seconds) {
    MasterRunOptions o;
    o.baud = baud;
    o.seconds = seconds;
    o.timeoutMS = 500;
    o.slaveDelayMS = 60;
    o.readRegisters = 10;
    o.writeRegisters = 60;
    o.pauseMS = 100;
    o.liar = true;
    return o;
}

// The engine as master of slave 17 (libmodbus), alternating long writes and reads of registers
// at moving addresses, so that an answer paired with the wrong request shows.
inline ModbusRunFigures RunMaster(const MasterRunOptions& o) {
    ModbusRunFigures out;
    out.baud = o.baud;
    out.seconds = o.seconds;
    TempWorkDir dir;
    PacedBus bus(o.liar ? 3 : 2, o.baud);
    if (!bus.Ok()) return out;
    const std::string b = std::to_string(o.baud);
    BackgroundProcess slave("exec " + PeerProgram() + " server " + bus.Path(1) + " " + b + " 17 1000000 " +
                            std::to_string(static_cast<int>(o.seconds) + 30) + " " + std::to_string(o.slaveDelayMS) +
                            " 256 >slave.log 2>&1");
    std::unique_ptr<BackgroundProcess> liar;
    if (o.liar)
        liar = std::make_unique<BackgroundProcess>("exec " + PeerProgram() + " liar " + bus.Path(2) + " " + b +
                                                   " 17 reads " + std::to_string(static_cast<int>(o.seconds) + 30) +
                                                   " >liar.log 2>&1");
    // The peers have opened their ends once one of them has said something on the line; until
    // then the engine's first requests may go unheard, so counting starts from there.
    BusEngine e(bus, 0);
    struct Sent {
        bool write;
        uint16_t start, registers;
        bool answered = false;
    };
    std::map<uint16_t, Sent> sent;
    uint16_t id = 1;
    size_t seen = 0;
    uint64_t nextAt = 0;
    bool counting = false, offering = true;
    const auto offer = [&] {
        const auto answers = e.upper.OfType(9);
        for (; seen < answers.size(); ++seen) {
            nextAt = SystemMonotonicMS() + static_cast<uint64_t>(o.pauseMS);
            const Seen& a = answers[seen];
            const uint16_t got = static_cast<uint16_t>(std::stoi(a.messageID.substr(5)));
            auto it = sent.find(got);
            if (!counting || it == sent.end()) continue;
            it->second.answered = true;
            const Sent& s = it->second;
            const std::vector<uint8_t> echo = {static_cast<uint8_t>(s.start >> 8), static_cast<uint8_t>(s.start & 0xFF),
                                               static_cast<uint8_t>(s.registers >> 8),
                                               static_cast<uint8_t>(s.registers & 0xFF)};
            const bool right = a.source == "UI8(17)" &&
                               (s.write ? a.method == "UI8(16)" && a.body == echo
                                        : a.method == "UI8(3)" && a.body.size() == 1u + 2u * s.registers &&
                                              a.body[0] == 2 * s.registers);
            if (right) ++out.paired;
            else ++out.mispaired;
        }
        if (!offering || !e.upper.outbox.empty() || e.engine.m_PendingID != 0 || SystemMonotonicMS() < nextAt) return;
        if (!counting) {
            const auto frames = bus.Frames();
            counting = std::any_of(frames.begin(), frames.end(), [](const BusFrame& f) { return f.node != 0; });
            if (counting) {
                sent.clear();  // from before the peers listened
                bus.Clear();
            }
        }
        // Each request of its own size: an answer paired with the wrong one shows.
        const bool write = id % 2 == 1;
        const uint16_t registers = static_cast<uint16_t>((write ? o.writeRegisters : o.readRegisters) - id % 5);
        const uint16_t start = static_cast<uint16_t>((id * 7) % (256 - registers));
        e.upper.outbox.push_back(paced::RunRequest(17, write, start, registers, id, o.timeoutMS));
        sent[id] = Sent{write, start, registers};
        if (counting) ++out.requests;
        ++id;
    };
    // Warm-up: up to 5 s for the peers to listen.
    const uint64_t warm = SystemMonotonicMS() + 5000;
    while (!counting && SystemMonotonicMS() < warm) {
        e.Step();
        offer();
        usleep(100);
    }
    paced::RunFor(e, o.seconds, offer);
    // The last request may still wait for its answer: one time-out more, asking nothing new.
    offering = false;
    if (!e.upper.outbox.empty()) {
        sent.erase(id - 1);  // offered, never taken
        --out.requests;
        e.upper.outbox.clear();
    }
    const uint64_t tail = SystemMonotonicMS() + o.timeoutMS + 600;
    while (SystemMonotonicMS() < tail) {
        e.Step();
        offer();
        usleep(100);
    }
    for (const auto& s : sent) {
        if (s.second.answered) continue;
        ++out.unanswered;
        out.log += "unanswered: request " + std::to_string(s.first) + " of " + std::to_string(sent.begin()->first) +
                   " to " + std::to_string(id - 1) + "\n";
    }
    paced::WireFigures(bus, &out);
    out.log += ReadFile("slave.log") + (o.liar ? ReadFile("liar.log") : std::string());
    return out;
}

// The engine as slave 17 on a line with a libmodbus master and a libmodbus slave 18: the master
// polls both in turn with short reads and long writes; the layer above answers what is addressed
// to 17.
inline ModbusRunFigures RunSharedSlave(uint32_t baud, double seconds) {
    ModbusRunFigures out;
    out.baud = baud;
    out.seconds = seconds;
    TempWorkDir dir;
    PacedBus bus(3, baud);
    if (!bus.Ok()) return out;
    const std::string b = std::to_string(baud);
    BusEngine e(bus, 0);
    BackgroundProcess other("exec " + PeerProgram() + " server " + bus.Path(1) + " " + b + " 18 1000000 " +
                            std::to_string(static_cast<int>(seconds) + 30) + " >other.log 2>&1");
    // The engine and the other slave listen before the master starts asking.
    const uint64_t open = SystemMonotonicMS() + 300;
    while (SystemMonotonicMS() < open) {
        e.Step();
        usleep(100);
    }
    BackgroundProcess master("exec " + PeerProgram() + " poll " + bus.Path(2) + " " + b + " " +
                             std::to_string(static_cast<int>(seconds)) + " 80 17 18 >master.log 2>&1");
    size_t handled = 0;
    const auto answer = [&] {
        const auto got = e.upper.OfType(8);
        for (; handled < got.size(); ++handled) {
            const Seen& r = got[handled];
            if (r.destination != "UI8(17)" || r.body.size() < 4) continue;
            Outgoing a;
            a.type = 9;
            a.destination = UI8(17);
            if (r.method == "UI8(3)" && r.body.size() == 4) {
                const unsigned count = (r.body[2] << 8) | r.body[3];
                a.method = UI8(3);
                a.body.push_back(static_cast<uint8_t>(2 * count));
                for (unsigned i = 0; i < count; ++i) {
                    a.body.push_back(0x17);
                    a.body.push_back(static_cast<uint8_t>(i));
                }
            } else if (r.method == "UI8(16)" && r.body.size() > 5) {
                a.method = UI8(16);
                a.body.assign(r.body.begin(), r.body.begin() + 4);
            } else {
                continue;  // another slave's answer to the master
            }
            e.upper.outbox.push_back(a);
            ++out.answered;
        }
    };
    const uint64_t end = SystemMonotonicMS() + static_cast<uint64_t>(seconds * 1000) + 5000;
    while (SystemMonotonicMS() < end && ReadFile("master.log").find("polled") == std::string::npos) {
        e.Step();
        answer();
        usleep(100);
    }
    paced::WireFigures(bus, &out);
    out.log += ReadFile("master.log") + ReadFile("other.log");
    for (size_t at = out.log.find("slave "); at != std::string::npos; at = out.log.find("slave ", at + 1)) {
        int s = 0, ok = 0, fail = 0;
        if (std::sscanf(out.log.c_str() + at, "slave %d ok %d fail %d", &s, &ok, &fail) == 3) out.polled[s] = {ok, fail};
    }
    return out;
}

// The engine broadcasting long writes (no answer expected) as fast as it may.
inline ModbusRunFigures RunBroadcasts(uint32_t baud, double seconds) {
    ModbusRunFigures out;
    out.baud = baud;
    out.seconds = seconds;
    PacedBus bus(2, baud);
    if (!bus.Ok()) return out;
    BusEngine e(bus, 0);
    paced::RunFor(e, seconds, [&] {
        if (!e.upper.outbox.empty()) return;
        e.upper.outbox.push_back(paced::RunRequest(0, true, 0, 100, 0, 0));
        ++out.requests;
    });
    usleep(static_cast<useconds_t>(bus.CharUS() * 260));
    paced::WireFigures(bus, &out);
    // The last one offered may not have gone out.
    out.requests = std::min(out.requests, out.engineFrames + 1);
    return out;
}

}  // namespace vz::test::modbus
