#pragma once
// A shared RS-485 line in memory for MS/TP ports under test: what one tap writes, every other
// tap reads. The line keeps a log of every write (time, tap, bytes) and decodes it into frames
// with a checker of its own (bit-wise CRCs), so that tests assert on the wire and not on the
// port's records. Nodes wrap an MSTP port with recording callbacks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/SystemClock.h"
#include "devices/mstp/MSTP.h"
#include "tests/support/TestSupport.h"

namespace vz::test::mstp {

// CRCs bit by bit, apart from the tables the port uses.
inline uint8_t HeaderCRC(const uint8_t* p, size_t n) {
    uint8_t crc = 0xFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0x81) : static_cast<uint8_t>(crc >> 1);
    }
    return static_cast<uint8_t>(~crc);
}

inline uint16_t DataCRC(const uint8_t* p, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
    }
    return static_cast<uint16_t>(~crc);
}

// The bytes of a frame as the standard lays them out.
inline std::vector<uint8_t> Encode(uint8_t type, uint8_t dst, uint8_t src, const std::vector<uint8_t>& data = {},
                                   int lengthField = -1) {
    const unsigned len = lengthField >= 0 ? static_cast<unsigned>(lengthField) : static_cast<unsigned>(data.size());
    std::vector<uint8_t> f = {0x55, 0xFF, type, dst, src, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len & 0xFF)};
    f.push_back(HeaderCRC(f.data() + 2, 5));
    if (!data.empty()) {
        f.insert(f.end(), data.begin(), data.end());
        const uint16_t crc = DataCRC(data.data(), data.size());
        f.push_back(static_cast<uint8_t>(crc & 0xFF));
        f.push_back(static_cast<uint8_t>(crc >> 8));
    }
    return f;
}

struct WireFrame {
    uint64_t time = 0;  // monotonic ms of the write that completed it
    int tap = -1;
    uint8_t type = 0, dst = 0, src = 0;
    std::vector<uint8_t> data;
    bool good = true;
};

struct Write {
    uint64_t time;
    int tap;
    std::vector<uint8_t> bytes;
};

class Line;

struct Tap {
    Line* line = nullptr;
    int index = 0;
    std::deque<uint8_t> inbound;
    long writeCap = -1;   // most bytes one write takes; -1 no cap; 0 takes nothing
    long writeBudget = -1;  // bytes the stream takes until the test gives it more; -1 no limit
    int writeResult = 0;  // negative: every write fails so
    int readResult = 0;   // negative: every read fails so
    int opens = 0, closes = 0;
    uint32_t baud = 0;  // what the carrier says the line's speed is; 0 none
    static int Open(void* t) { return ++static_cast<Tap*>(t)->opens, 0; }
    static int Close(void* t) { return ++static_cast<Tap*>(t)->closes, 1; }
    static int Read(void* t, uint8_t* buffer, uint32_t max);
    static int Write(void* t, const uint8_t* bytes, uint32_t length);
};

class Line {
public:
    Tap* AddTap() {
        taps_.push_back(std::make_unique<Tap>());
        taps_.back()->line = this;
        taps_.back()->index = static_cast<int>(taps_.size()) - 1;
        return taps_.back().get();
    }
    // Bytes from outside every tap hears (a scripted station).
    void Inject(const std::vector<uint8_t>& bytes, int fromTap = -1) {
        for (auto& t : taps_)
            if (t->index != fromTap) t->inbound.insert(t->inbound.end(), bytes.begin(), bytes.end());
        log_.push_back({SystemMonotonicMS(), fromTap, bytes});
    }
    const std::vector<Write>& Log() const { return log_; }
    // Every frame on the line, in order, decoded per sender.
    std::vector<WireFrame> Frames() const;
    void ClearLog() { log_.clear(); }

private:
    friend struct Tap;
    std::vector<std::unique_ptr<Tap>> taps_;
    std::vector<Write> log_;
};

inline int Tap::Read(void* tp, uint8_t* buffer, uint32_t max) {
    auto* t = static_cast<Tap*>(tp);
    if (t->readResult < 0) return t->readResult;
    uint32_t n = 0;
    while (n < max && !t->inbound.empty()) {
        buffer[n++] = t->inbound.front();
        t->inbound.pop_front();
    }
    return static_cast<int>(n);
}

inline int Tap::Write(void* tp, const uint8_t* bytes, uint32_t length) {
    auto* t = static_cast<Tap*>(tp);
    if (t->writeResult < 0) return t->writeResult;
    uint32_t n = length;
    if (t->writeCap >= 0 && n > static_cast<uint32_t>(t->writeCap)) n = static_cast<uint32_t>(t->writeCap);
    if (t->writeBudget >= 0 && n > static_cast<uint32_t>(t->writeBudget)) n = static_cast<uint32_t>(t->writeBudget);
    if (t->writeBudget >= 0) t->writeBudget -= n;
    if (n == 0) return 0;
    t->line->Inject(std::vector<uint8_t>(bytes, bytes + n), t->index);
    return static_cast<int>(n);
}

inline std::vector<WireFrame> Line::Frames() const {
    std::vector<WireFrame> out;
    std::vector<std::vector<uint8_t>> pending(taps_.size() + 1);
    for (const Write& w : log_) {
        auto& p = pending[static_cast<size_t>(w.tap + 1)];
        p.insert(p.end(), w.bytes.begin(), w.bytes.end());
        for (;;) {
            size_t i = 0;
            while (i + 1 < p.size() && !(p[i] == 0x55 && p[i + 1] == 0xFF)) ++i;
            if (i + 8 > p.size()) break;
            const unsigned len = (p[i + 5] << 8) | p[i + 6];
            const size_t total = 8 + (len ? len + 2 : 0);
            if (i + total > p.size()) break;
            WireFrame f;
            f.time = w.time;
            f.tap = w.tap;
            f.type = p[i + 2];
            f.dst = p[i + 3];
            f.src = p[i + 4];
            f.good = HeaderCRC(&p[i + 2], 5) == p[i + 7];
            if (len) {
                f.data.assign(p.begin() + static_cast<long>(i) + 8, p.begin() + static_cast<long>(i + 8 + len));
                const uint16_t crc = DataCRC(f.data.data(), len);
                f.good = f.good && p[i + 8 + len] == (crc & 0xFF) && p[i + 9 + len] == (crc >> 8);
            }
            out.push_back(f);
            p.erase(p.begin(), p.begin() + static_cast<long>(i + total));
        }
    }
    return out;
}

// An MS/TP port on a tap, with callbacks that record what reaches the user and send what the
// test queues.
struct Node {
    MSTP port{};
    Tap* tap = nullptr;
    std::vector<MSTPFrame> received;           // what reached the frame callback
    std::vector<bool> replyOffered;            // ... and whether it was offered a reply
    std::deque<std::vector<uint8_t>> outbox;   // payloads of type-202 frames to send
    int answer = 1;                            // what the frame callback answers
    std::vector<uint8_t> replyData;            // filled into the reply when answering 2
    bool expectReply = false;                  // the next-frame callback answers 2 with a request
    uint8_t requestTo = 255;                   // ... of type 5 to this station

    Node(Line& line, uint8_t address, uint8_t maxMaster = 0, uint8_t flags = 0) {
        tap = line.AddTap();
        (void)MSTP_Initialize(&port, address, flags, FrameReceived, NextFrame, this);
        port.m_Master.maxMaster = maxMaster;
        port.m_Context = tap;
        port.m_Open = Tap::Open;
        port.m_Read = Tap::Read;
        port.m_Write = Tap::Write;
        port.m_Close = Tap::Close;
        port.m_GetBaudRate = [](void* t) { return static_cast<Tap*>(t)->baud; };
    }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    static int FrameReceived(MSTP*, MSTPFrame* frame, MSTPFrame* reply, void* user) {
        auto* n = static_cast<Node*>(user);
        n->received.push_back(*frame);
        n->replyOffered.push_back(reply != nullptr);
        if (n->answer == 2 && reply) MSTPFrame_SetData(reply, n->replyData.data(), static_cast<uint32_t>(n->replyData.size()));
        return n->answer;
    }
    static int NextFrame(MSTP*, MSTPFrame* frame, void* user) {
        auto* n = static_cast<Node*>(user);
        if (n->outbox.empty()) return 0;
        MSTPFrame_SetType(frame, n->expectReply ? MSTPFrame_Type_DataExpectingReply : MSTPFrame_Type_Message);
        if (n->expectReply) MSTPFrame_SetDestination(frame, n->requestTo);
        MSTPFrame_SetData(frame, n->outbox.front().data(), static_cast<uint32_t>(n->outbox.front().size()));
        n->outbox.pop_front();
        return n->expectReply ? 2 : 1;
    }
    uint8_t TS() const { return port.m_Master.TS; }
    uint32_t State() const { return port.m_Master.state; }
};

using Console = CaptureStdoutShowOnFailure;

// Steps every node once per millisecond of the test clock, for `ms` milliseconds.
inline void Step(TestClock& clock, const std::vector<Node*>& nodes, uint64_t ms) {
    for (uint64_t i = 0; i < ms; ++i) {
        for (Node* n : nodes) MSTP_Work(&n->port, clock.Monotonic());
        clock.Advance(1);
    }
}

// Steps until `done` holds or `limitMS` passed; true when it held.
template <typename Pred>
bool RunUntil(TestClock& clock, const std::vector<Node*>& nodes, uint64_t limitMS, Pred done) {
    for (uint64_t i = 0; i < limitMS; ++i) {
        if (done()) return true;
        for (Node* n : nodes) MSTP_Work(&n->port, clock.Monotonic());
        clock.Advance(1);
    }
    return done();
}

}  // namespace vz::test::mstp
