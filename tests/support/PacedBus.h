#pragma once
// PacedBus: several pseudo-terminals relayed as one RS-485 line that drains at its baud rate, for
// running field-bus engines and outside peers on a line as slow as a real one.
//
// An outside program opens its node's pseudo-terminal (Path(i)) as its serial port. What a node writes the bus
// takes at once (as a UART's transmit buffer would) and puts on the wire one character (10 bits)
// after the other from then on: a byte reaches every other node when its last bit has passed, and
// a node's next write queues behind what it still has on the wire. A node never hears itself.
//
// The bus records every frame (a run of one node's characters without a gap of 1.5 character
// times) with its start and end on the wire, and counts a collision whenever a node starts while
// another one is still on the wire: the characters that overlap reach the others damaged, as on a
// real line. Times are the monotonic clock in microseconds; the relay is a thread of its own.
//
// The kernel hands bytes between the two sides of a pseudo-terminal through a worker of its own,
// which on a busy machine runs several milliseconds late: a frame would leave, or arrive, with
// gaps a real UART never makes (3.5 character times are 1.75 ms at 38400 baud). A node of this
// process therefore takes its line as a carrier (Carrier()) that hands each write to the relay
// with its time and takes each character once it has passed by the node's own clock; only the
// outside programs go through their pseudo-terminals.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/line/CarrierLine.h"

namespace vz::test {

struct PtyPair;

struct BusFrame {
    int node = -1;
    uint64_t startUS = 0;  // first bit on the wire
    uint64_t endUS = 0;    // last bit off the wire
    std::vector<uint8_t> bytes;  // as the sender wrote them
    bool collided = false;       // another node was on the wire during it
};

class PacedBus {
public:
    PacedBus(int nodes, uint32_t baud);
    ~PacedBus();
    PacedBus(const PacedBus&) = delete;
    PacedBus& operator=(const PacedBus&) = delete;

    bool Ok() const { return ok_; }
    uint32_t Baud() const { return baud_; }
    // One character's time on the wire, in microseconds (fractional).
    double CharUS() const { return charUS_; }
    // The pseudo-terminal a node opens as its serial port.
    std::string Path(int node) const;
    // Frames that have ended, in the order they started.
    std::vector<BusFrame> Frames() const;
    int Collisions() const { return collisions_.load(); }
    // Forgets the frames and collisions seen so far.
    void Clear();
    // The line as a carrier for a node of this process (instead of its pseudo-terminal).
    CARRIER_LINE Carrier(int node);
    static uint64_t NowUS();

private:
    struct Node;
    struct Tap;
    static int TapRead(void* tap, uint8_t* buffer, uint32_t max);
    static int TapWrite(void* tap, const uint8_t* bytes, uint32_t length);
    void Run();
    void Take(size_t node, const uint8_t* bytes, size_t n, uint64_t now);
    void Deliver(uint64_t now);
    void CloseFrames(uint64_t now, bool all);
    void CloseFrame(Node& node);  // with the mutex held

    uint32_t baud_;
    double charUS_;
    bool ok_ = false;
    std::vector<std::unique_ptr<Node>> nodes_;
    std::vector<std::unique_ptr<Tap>> taps_;
    mutable std::mutex mutex_;
    std::vector<BusFrame> done_;
    std::atomic<int> collisions_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    int wake_ = -1;  // an eventfd: a node of this process wrote
};

}  // namespace vz::test
