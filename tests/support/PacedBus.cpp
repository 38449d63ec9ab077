#include "tests/support/PacedBus.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <deque>

#include "tests/support/StreamPair.h"

namespace vz::test {

namespace {

// A gap of this many characters ends a sender's frame (Modbus RTU's t1.5; MS/TP leaves at least
// the turnaround of four characters between frames).
constexpr double kFrameGapChars = 1.5;
constexpr uint8_t kDamage = 0x5A;


struct Scheduled {
    double endUS;
    uint8_t byte;
    bool damaged;
};

// A write of a node of this process, with its time.
struct LocalWrite {
    uint64_t timeUS;
    std::vector<uint8_t> bytes;
};

}  // namespace

struct PacedBus::Node {
    PtyPair pty;
    std::deque<std::shared_ptr<Scheduled>> wire;  // this node's characters not yet off the wire
    double txEndUS = 0;          // when its last character leaves the wire
    std::vector<uint8_t> backlog;  // bytes for this node that its pseudo-terminal did not take yet
    bool open = false;
    BusFrame frame;
    // A node of this process (Carrier()): guarded by the bus's mutex.
    std::atomic<bool> local{false};
    // The others' characters in the order they go on the wire: the node takes each once it
    // has passed, by its own clock, so that a late relay thread puts no gap into a frame.
    std::deque<std::shared_ptr<Scheduled>> incoming;
    std::deque<LocalWrite> writes;
};

struct PacedBus::Tap {
    PacedBus* bus;
    size_t node;
};

uint64_t PacedBus::NowUS() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000ull + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

PacedBus::PacedBus(int nodes, uint32_t baud) : baud_(baud), charUS_(10.0 * 1e6 / baud) {
    ok_ = baud > 0 && nodes > 0;
    for (int i = 0; i < nodes && ok_; ++i) {
        nodes_.push_back(std::make_unique<Node>());
        const PtyPair& p = nodes_.back()->pty;
        ok_ = p.Ok();
        // Peer programs started while the bus runs must not hold its ends open.
        if (ok_) ok_ = fcntl(p.master, F_SETFD, FD_CLOEXEC) == 0 && fcntl(p.slave, F_SETFD, FD_CLOEXEC) == 0;
    }
    if (ok_) {
        wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        ok_ = wake_ >= 0;
    }
    if (ok_) {
        thread_ = std::thread([this] { Run(); });
        // A real line starts sending when its node writes: the relay must see the bytes as soon
        // as they are written even on a busy machine, or it places frames late on the wire. Real-
        // time priority where it is allowed (the relay sleeps between characters); else as is.
        sched_param param{};
        param.sched_priority = 10;
        (void)pthread_setschedparam(thread_.native_handle(), SCHED_FIFO, &param);
    }
}

PacedBus::~PacedBus() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) close(wake_);
}

std::string PacedBus::Path(int node) const {
    if (node < 0 || static_cast<size_t>(node) >= nodes_.size()) return {};
    const char* name = ptsname(nodes_[static_cast<size_t>(node)]->pty.master);
    return name ? name : "";
}

std::vector<BusFrame> PacedBus::Frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
}

void PacedBus::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    done_.clear();
    collisions_ = 0;
}

void PacedBus::Take(size_t i, const uint8_t* bytes, size_t n, uint64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);  // the nodes of this process read what is placed
    Node& node = *nodes_[i];
    for (size_t k = 0; k < n; ++k) {
        const double start = std::max(static_cast<double>(now), node.txEndUS);
        // A write taken late (the relay thread was held up) may come after a gap that ended
        // the node's last frame before the relay could see it end.
        if (node.open && start >= node.txEndUS + kFrameGapChars * charUS_) CloseFrame(node);
        if (!node.open) {
            node.open = true;
            node.frame = BusFrame{};
            node.frame.node = static_cast<int>(i);
            node.frame.startUS = static_cast<uint64_t>(start);
            // Starting while another node is on the wire: both frames are lost.
            bool collision = false;
            for (size_t j = 0; j < nodes_.size(); ++j)
                if (j != i && nodes_[j]->txEndUS > start) {
                    collision = true;
                    nodes_[j]->frame.collided = true;
                }
            if (collision) {
                node.frame.collided = true;
                ++collisions_;
            }
        }
        bool damaged = false;
        for (size_t j = 0; j < nodes_.size(); ++j) {
            if (j == i || nodes_[j]->txEndUS <= start) continue;
            damaged = true;
            for (auto& s : nodes_[j]->wire)
                if (s->endUS > start) s->damaged = true;
        }
        node.txEndUS = start + charUS_;
        auto c = std::make_shared<Scheduled>(Scheduled{node.txEndUS, bytes[k], damaged});
        node.wire.push_back(c);
        for (size_t j = 0; j < nodes_.size(); ++j)
            if (j != i && nodes_[j]->local) nodes_[j]->incoming.push_back(c);
        node.frame.bytes.push_back(bytes[k]);
    }
}

void PacedBus::Deliver(uint64_t now) {
    for (size_t i = 0; i < nodes_.size(); ++i) {
        Node& from = *nodes_[i];
        std::lock_guard<std::mutex> lock(mutex_);
        while (!from.wire.empty() && from.wire.front()->endUS <= static_cast<double>(now)) {
            const Scheduled s = *from.wire.front();
            from.wire.pop_front();
            const uint8_t b = s.damaged ? static_cast<uint8_t>(s.byte ^ kDamage) : s.byte;
            for (size_t j = 0; j < nodes_.size(); ++j)
                if (j != i && !nodes_[j]->local) nodes_[j]->backlog.push_back(b);
        }
    }
    for (auto& n : nodes_) {
        if (n->local || n->backlog.empty()) continue;
        const ssize_t w = write(n->pty.master, n->backlog.data(), n->backlog.size());
        if (w > 0) n->backlog.erase(n->backlog.begin(), n->backlog.begin() + w);
    }
}

void PacedBus::CloseFrame(Node& n) {
    n.open = false;
    n.frame.endUS = static_cast<uint64_t>(n.txEndUS);
    // Kept in the order of their start: a frame can end after a later one started.
    auto at = std::upper_bound(done_.begin(), done_.end(), n.frame.startUS,
                               [](uint64_t start, const BusFrame& f) { return start < f.startUS; });
    done_.insert(at, std::move(n.frame));
}

void PacedBus::CloseFrames(uint64_t now, bool all) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& n : nodes_) {
        if (!n->open) continue;
        if (!all && static_cast<double>(now) < n->txEndUS + kFrameGapChars * charUS_) continue;
        CloseFrame(*n);
    }
}

void PacedBus::Run() {
    std::vector<pollfd> fds(nodes_.size() + 1);
    uint8_t buffer[4096];
    while (!stop_) {
        uint64_t count = 0;
        if (read(wake_, &count, sizeof count) < 0) count = 0;
        for (size_t i = 0; i < nodes_.size(); ++i) {
            if (nodes_[i]->local) {
                // Placed at the time of the write: a node of this process writes to the wire.
                std::deque<LocalWrite> writes;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    writes.swap(nodes_[i]->writes);
                }
                for (const LocalWrite& w : writes) Take(i, w.bytes.data(), w.bytes.size(), w.timeUS);
                continue;
            }
            for (;;) {
                const ssize_t n = read(nodes_[i]->pty.master, buffer, sizeof(buffer));
                if (n <= 0) break;
                // Read after the read: the bytes were written no later than this (a time taken
                // before it would place them on the wire before their node wrote them).
                Take(i, buffer, static_cast<size_t>(n), NowUS());
            }
        }
        const uint64_t now = NowUS();
        Deliver(now);
        CloseFrames(now, false);
        // Sleep until the next character leaves the wire (or a frame ends), or a node writes.
        double next = static_cast<double>(now) + 2000.0;
        bool backlog = false;
        for (auto& n : nodes_) {
            if (!n->wire.empty()) next = std::min(next, n->wire.front()->endUS);
            if (n->open) next = std::min(next, n->txEndUS + kFrameGapChars * charUS_);
            backlog = backlog || !n->backlog.empty();
        }
        for (size_t i = 0; i < nodes_.size(); ++i) fds[i] = {nodes_[i]->local ? -1 : nodes_[i]->pty.master, POLLIN, 0};
        fds[nodes_.size()] = {wake_, POLLIN, 0};
        const double waitUS = std::max(0.0, next - static_cast<double>(NowUS()));
        timespec ts{0, static_cast<long>(std::min(waitUS, backlog ? 500.0 : 2000.0) * 1000.0)};
        (void)ppoll(fds.data(), fds.size(), &ts, nullptr);
    }
    CloseFrames(NowUS(), true);
}

int PacedBus::TapRead(void* t, uint8_t* buffer, uint32_t max) {
    auto* tap = static_cast<Tap*>(t);
    Node& node = *tap->bus->nodes_[tap->node];
    const double now = static_cast<double>(NowUS());
    std::lock_guard<std::mutex> lock(tap->bus->mutex_);
    uint32_t n = 0;
    while (n < max && !node.incoming.empty() && node.incoming.front()->endUS <= now) {
        const Scheduled& s = *node.incoming.front();
        buffer[n++] = s.damaged ? static_cast<uint8_t>(s.byte ^ kDamage) : s.byte;
        node.incoming.pop_front();
    }
    return static_cast<int>(n);
}

int PacedBus::TapWrite(void* t, const uint8_t* bytes, uint32_t length) {
    auto* tap = static_cast<Tap*>(t);
    PacedBus* bus = tap->bus;
    {
        std::lock_guard<std::mutex> lock(bus->mutex_);
        bus->nodes_[tap->node]->writes.push_back({NowUS(), std::vector<uint8_t>(bytes, bytes + length)});
    }
    const uint64_t one = 1;
    (void)!write(bus->wake_, &one, sizeof one);
    return static_cast<int>(std::min<uint32_t>(length, INT_MAX));
}

CARRIER_LINE PacedBus::Carrier(int node) {
    CARRIER_LINE c{};
    if (node < 0 || static_cast<size_t>(node) >= nodes_.size()) return c;
    nodes_[static_cast<size_t>(node)]->local = true;
    taps_.push_back(std::make_unique<Tap>(Tap{this, static_cast<size_t>(node)}));
    c.context = taps_.back().get();
    c.Open = [](void*) { return 0; };
    c.FlushRX = [](void*) { return 0; };
    c.FlushTX = [](void*) { return 0; };
    c.Read = TapRead;
    c.Write = TapWrite;
    c.Close = [](void*) { return 1; };
    c.GetBaudRate = [](void* t) { return static_cast<Tap*>(t)->bus->baud_; };
    return c;
}

}  // namespace vz::test
