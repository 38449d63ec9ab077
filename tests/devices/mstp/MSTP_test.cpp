#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "devices/mstp/MSTP.h"
#include "devices/mstp/MSTPCRC.h"
#include "tests/devices/mstp/MstpBus.h"
#include "tests/support/TestSupport.h"

using vz::test::TestClock;
using namespace vz::test::mstp;

namespace {

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::vector<WireFrame> FramesFrom(const Line& line, int tap) {
    std::vector<WireFrame> out;
    for (const WireFrame& f : line.Frames())
        if (f.tap == tap) out.push_back(f);
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Checksums

TEST(MSTPCRC, PublishedVectorsAndResidues) {
    // The standard's example: a token from station 5 to station 0x10.
    const uint8_t token[] = {0x00, 0x10, 0x05, 0x00, 0x00};
    EXPECT_EQ(MSTPCRC_Calculate8(token, sizeof token), 0x8C);
    // The data CRC is CRC-16/X-25, whose check value over "123456789" is 0x906E.
    const auto* check = reinterpret_cast<const uint8_t*>("123456789");
    EXPECT_EQ(MSTPCRC_Calculate16(check, 9), 0x906E);

    // What a receiver accumulates over a good header or good data, CRC bytes included.
    uint8_t crc8 = 0xFF;
    for (uint8_t b : token) crc8 = MSTPCRC_Accumulate8(b, crc8);
    EXPECT_EQ(MSTPCRC_Accumulate8(0x8C, crc8), MSTPCRC_HeaderGood);
    uint16_t crc16 = 0xFFFF;
    for (int i = 0; i < 9; ++i) crc16 = MSTPCRC_Accumulate16(check[i], crc16);
    crc16 = MSTPCRC_Accumulate16(0x6E, crc16);
    EXPECT_EQ(MSTPCRC_Accumulate16(0x90, crc16), MSTPCRC_DataGood);
}

TEST(MSTPCRC, TablesAgreeWithBitwiseAlgorithms) {
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        std::vector<uint8_t> data(rng() % 64 + 1);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        ASSERT_EQ(MSTPCRC_Calculate8(data.data(), data.size()), HeaderCRC(data.data(), data.size()));
        ASSERT_EQ(MSTPCRC_Calculate16(data.data(), data.size()), DataCRC(data.data(), data.size()));
    }
}

// ---------------------------------------------------------------------------------------------
// Receiver

namespace {

struct Got {
    uint32_t type;
    uint8_t dst, src;
    std::vector<uint8_t> data;
    bool operator==(const Got& o) const { return type == o.type && dst == o.dst && src == o.src && data == o.data; }
};

std::ostream& operator<<(std::ostream& os, const Got& g) {
    return os << "{type " << g.type << ", " << unsigned(g.src) << " > " << unsigned(g.dst) << ", " << g.data.size()
              << " bytes}";
}

// Feeds bytes through a fresh receiver, taking each completed frame as the master node would.
std::vector<Got> Receive(const std::vector<uint8_t>& bytes) {
    Line line;
    Tap* tap = line.AddTap();
    MSTP port;
    (void)MSTP_Initialize(&port, 1, 0, nullptr, nullptr, nullptr);
    MSTPFraming_Initialize(&port, &port.m_Framing);
    tap->inbound.assign(bytes.begin(), bytes.end());
    std::vector<Got> got;
    for (int i = 0; i < 100; ++i) {
        const int r = MSTPFraming_Receive(&port.m_Framing, Tap::Read, tap);
        if (r == MSTPFraming_Receive_Frame) {
            MSTPFrame* f = MSTP_GetRXFrame(&port);
            got.push_back({f->type, f->destination, f->source, std::vector<uint8_t>(f->data, f->data + f->length)});
            MSTP_ResetRXFrame(&port);
        } else if (r == MSTPFraming_Receive_None && tap->inbound.empty() && port.m_Framing.chunkLeft == 0) {
            break;
        }
    }
    return got;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

TEST(MSTPFraming, ReceiverTakesGoodFramesAndDropsBadOnes) {
    TestClock clock;
    const auto token = Encode(0, 0x10, 5);
    const Got tokenGot{0, 0x10, 5, {}};
    std::vector<uint8_t> payload(501);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);

    auto badHeader = token;
    badHeader[7] ^= 0x01;
    auto badData = Encode(202, 255, 3, {1, 2, 3});
    badData[badData.size() - 1] ^= 0x40;
    // A header that is good in itself but states 502 data bytes, followed by them.
    auto tooLong = Cat({Encode(202, 255, 3, {}, 502), std::vector<uint8_t>(504, 0x00)});

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::vector<Got> want;
    } cases[] = {
        {"token", token, {tokenGot}},
        {"data frame", Encode(202, 255, 3, {1, 2, 3}), {{202, 255, 3, {1, 2, 3}}}},
        {"largest frame", Encode(202, 7, 9, payload), {{202, 7, 9, payload}}},
        {"header CRC wrong", Cat({badHeader, token}), {tokenGot}},
        {"data CRC wrong", Cat({badData, token}), {tokenGot}},
        {"length 502", Cat({tooLong, token}), {tokenGot}},
        {"type 203 kept as 255", Encode(203, 1, 2), {{255, 1, 2, {}}}},
        {"type 250 kept as 255", Encode(250, 1, 2, {9}), {{255, 1, 2, {9}}}},
        {"noise and repeated preamble", Cat({{0x00, 0x55, 0x13, 0xFF, 0x55, 0x55}, token}), {tokenGot}},
        {"pad byte and a second frame", Cat({token, {0xFF}, Encode(1, 3, 4)}), {tokenGot, {1, 3, 4, {}}}},
        {"two frames in one read", Cat({Encode(2, 4, 3), Encode(6, 3, 4, {0xAA})}), {{2, 4, 3, {}}, {6, 3, 4, {0xAA}}}},
    };
    for (const Case& c : cases) EXPECT_EQ(Receive(c.bytes), c.want) << c.name;
}

TEST(MSTPFraming, FrameOverSeveralPassesAndFrameAbort) {
    TestClock clock;
    Line line;
    Tap* tap = line.AddTap();
    MSTP port;
    (void)MSTP_Initialize(&port, 1, 0, nullptr, nullptr, nullptr);
    MSTPFraming_Initialize(&port, &port.m_Framing);
    MSTPFraming* f = &port.m_Framing;
    const auto frame = Encode(202, 255, 3, {1, 2, 3, 4, 5});

    // Bytes trickling in within 20 ms of each other make one frame.
    for (size_t i = 0; i < frame.size(); ++i) {
        tap->inbound.push_back(frame[i]);
        const int r = MSTPFraming_Receive(f, Tap::Read, tap);
        ASSERT_EQ(r, i + 1 == frame.size() ? MSTPFraming_Receive_Frame : MSTPFraming_Receive_None) << i;
        clock.Advance(19);
    }
    // Taken or not, a completed frame holds the receiver: nothing more is read.
    tap->inbound.assign(frame.begin(), frame.end());
    EXPECT_EQ(MSTPFraming_Receive(f, Tap::Read, tap), MSTPFraming_Receive_Waiting);
    EXPECT_EQ(tap->inbound.size(), frame.size());
    MSTP_ResetRXFrame(&port);
    tap->inbound.clear();

    // A frame that stops for 20 ms is dropped: its tail does not complete it.
    tap->inbound.assign(frame.begin(), frame.begin() + 9);
    EXPECT_EQ(MSTPFraming_Receive(f, Tap::Read, tap), MSTPFraming_Receive_None);
    clock.Advance(20);
    tap->inbound.assign(frame.begin() + 9, frame.end());
    EXPECT_EQ(MSTPFraming_Receive(f, Tap::Read, tap), MSTPFraming_Receive_None);
    const auto token = Encode(0, 1, 2);
    tap->inbound.assign(token.begin(), token.end());
    EXPECT_EQ(MSTPFraming_Receive(f, Tap::Read, tap), MSTPFraming_Receive_Frame);
    MSTP_ResetRXFrame(&port);

    // A failed read ends the pass and counts as activity on the line.
    clock.Advance(300);
    tap->readResult = -1;
    const uint32_t events = f->eventCount;
    EXPECT_EQ(MSTPFraming_Receive(f, Tap::Read, tap), MSTPFraming_Receive_Error);
    EXPECT_EQ(f->receiveError, 1u);
    EXPECT_EQ(f->eventCount, events + 1);
    EXPECT_EQ(MSTPFraming_Silence(f, clock.Monotonic()), 0u);
}

// ---------------------------------------------------------------------------------------------
// Transmitter

TEST(MSTPFraming, TransmitterWritesStandardFrames) {
    TestClock clock;
    Line line;
    Tap* tap = line.AddTap();
    MSTP port;
    (void)MSTP_Initialize(&port, 1, 0, nullptr, nullptr, nullptr);
    MSTPFraming_Initialize(&port, &port.m_Framing);
    MSTPFraming* f = &port.m_Framing;
    clock.Advance(1);

    ASSERT_EQ(MSTPFraming_Transmit(f, Tap::Write, tap, 0, 0x10, 0x05, 0, nullptr), 0);
    ASSERT_EQ(line.Log().size(), 1u);
    EXPECT_EQ(line.Log()[0].bytes, (std::vector<uint8_t>{0x55, 0xFF, 0x00, 0x10, 0x05, 0x00, 0x00, 0x8C}));

    // The next frame waits for the millisecond clock to move off the last write (turnaround).
    const std::vector<uint8_t> data = {0x01, 0x22, 0x30};
    ASSERT_EQ(MSTPFraming_Transmit(f, Tap::Write, tap, 202, 255, 3, 3, data.data()), 0);
    EXPECT_EQ(line.Log().size(), 1u);
    EXPECT_EQ(MSTPFraming_Transmit(f, Tap::Write, tap, 0, 1, 3, 0, nullptr), 1) << "one frame at a time";
    clock.Advance(1);
    EXPECT_EQ(MSTPFraming_TransmitWork(f), 0);
    ASSERT_EQ(line.Log().size(), 2u);
    EXPECT_EQ(line.Log()[1].bytes, Encode(202, 255, 3, data));

    // Refused at once: too long, or a stream that fails.
    std::vector<uint8_t> big(502, 1);
    EXPECT_EQ(MSTPFraming_Transmit(f, Tap::Write, tap, 202, 255, 3, 502, big.data()), 1);
    clock.Advance(1);
    tap->writeResult = -1;
    EXPECT_EQ(MSTPFraming_Transmit(f, Tap::Write, tap, 202, 255, 3, 3, data.data()), 1);
    EXPECT_EQ(f->txPending, 0);
}

TEST(MSTPFraming, SetFrameBuildsAFrameInTheRecordWithTheChecksumsSent) {
    MSTP port;
    (void)MSTP_Initialize(&port, 1, 0, nullptr, nullptr, nullptr);
    MSTPFraming_Initialize(&port, &port.m_Framing);
    MSTPFraming* f = &port.m_Framing;

    ASSERT_EQ(MSTPFraming_SetFrame(f, MSTPFrame_Type_Token, 0x10, 0x05, 0, nullptr), 0);
    EXPECT_EQ(f->type, MSTPFrame_Type_Token);
    EXPECT_EQ(f->destination, 0x10);
    EXPECT_EQ(f->source, 0x05);
    EXPECT_EQ(f->length, 0);
    EXPECT_EQ(f->headerCRC, 0x8C);
    EXPECT_EQ(f->dataCRC, 0);
    EXPECT_EQ(f->receivedValid, 0);

    // The record holds what the wire would carry: the same CRCs as the frame's bytes.
    std::vector<uint8_t> data(MSTP_MaxDataLength);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(MSTPFraming_SetFrame(f, 202, 255, 3, MSTP_MaxDataLength, data.data()), 0);
    const auto wire = Encode(202, 255, 3, data);
    EXPECT_EQ(f->headerCRC, wire[7]);
    EXPECT_EQ(f->dataCRC, wire[wire.size() - 2] | (wire[wire.size() - 1] << 8));
    EXPECT_EQ(std::vector<uint8_t>(f->data, f->data + f->length), data);

    // A type the receiver would not keep is kept as it keeps it.
    ASSERT_EQ(MSTPFraming_SetFrame(f, 230, 4, 9, 1, data.data()), 0);
    EXPECT_EQ(f->type, MSTPFrame_Type_Unknown);
    EXPECT_EQ(f->headerCRC, Encode(255, 4, 9, {data[0]})[7]);

    // Refused: too long, or a length without data. The record stays as it was.
    std::vector<uint8_t> big(502, 1);
    EXPECT_EQ(MSTPFraming_SetFrame(f, 202, 1, 2, 502, big.data()), 1);
    EXPECT_EQ(MSTPFraming_SetFrame(f, 202, 1, 2, 3, nullptr), 1);
    EXPECT_EQ(f->destination, 4);
    EXPECT_EQ(f->length, 1);
}

TEST(MSTPFraming, SilenceCountsFromTheLastOctetOnTheWireAndFramesWaitTheTurnaround) {
    TestClock clock;
    Line line;
    Tap* tap = line.AddTap();
    MSTP port;
    (void)MSTP_Initialize(&port, 1, 0, nullptr, nullptr, nullptr);
    MSTPFraming_Initialize(&port, &port.m_Framing);
    MSTPFraming* f = &port.m_Framing;
    struct Case {
        uint32_t baud;
        uint16_t length;
        uint64_t wireMS;        // the frame's time on the wire, rounded up
        uint64_t turnaroundMS;  // 40 bit times, at least
    } cases[] = {
        {9600, 200, 219, 5},   // 210 bytes: 218.75 ms; 40 bits 4.17 ms
        {19200, 200, 110, 3},  // 109.4 ms
        {38400, 480, 128, 2},  // 490 bytes: 127.6 ms; 40 bits 1.04 ms
    };
    for (const Case& c : cases) {
        f->baud = c.baud;
        clock.Advance(1000);
        line.ClearLog();
        const std::vector<uint8_t> data(c.length, 0x33);
        const uint64_t start = clock.Monotonic();
        ASSERT_EQ(MSTPFraming_Transmit(f, Tap::Write, tap, 202, 255, 1, c.length, data.data()), 0) << c.baud;
        ASSERT_EQ(line.Log().size(), 1u) << c.baud;
        // write() took the frame at once, but the line stays busy until its last octet is out
        // (counted from the clock's next millisecond: the write may have ended just before it).
        EXPECT_EQ(MSTPFraming_Silence(f, start + c.wireMS - 1), 0u) << c.baud;
        EXPECT_EQ(MSTPFraming_Silence(f, start + 1 + c.wireMS + 100), 100u) << c.baud;

        // The next frame goes no earlier than the end of this one plus the turnaround.
        ASSERT_EQ(MSTPFraming_Transmit(f, Tap::Write, tap, 0, 2, 1, 0, nullptr), 0);
        while (line.Log().size() < 2 && clock.Monotonic() < start + 2000) {
            clock.Advance(1);
            ASSERT_GE(MSTPFraming_TransmitWork(f), 0);
        }
        ASSERT_EQ(line.Log().size(), 2u) << c.baud;
        EXPECT_GE(line.Log()[1].time - start, c.wireMS + c.turnaroundMS) << c.baud;
        EXPECT_LE(line.Log()[1].time - start, c.wireMS + c.turnaroundMS + 4) << c.baud;
    }

    // Bytes heard while our own frame is still going out do not end its time on the wire.
    f->baud = 9600;
    clock.Advance(1000);
    const std::vector<uint8_t> data(200, 0x44);
    const uint64_t start = clock.Monotonic();
    ASSERT_EQ(MSTPFraming_Transmit(f, Tap::Write, tap, 202, 255, 1, 200, data.data()), 0);
    clock.Advance(50);
    tap->inbound.push_back(0x00);
    EXPECT_EQ(MSTPFraming_Receive(f, Tap::Read, tap), MSTPFraming_Receive_None);
    EXPECT_EQ(MSTPFraming_Silence(f, start + 218), 0u);
}

TEST(MSTPMaster, RingOnASlowLineWaitsForEachFrameToLeaveTheWire) {
    TestClock clock;
    Line line;
    Node a(line, 1, 2);
    Node b(line, 2, 2);
    a.tap->baud = b.tap->baud = 9600;
    ASSERT_TRUE(RunUntil(clock, {&a, &b}, 5000, [&] {
        for (const WireFrame& f : line.Frames())
            if (f.type == MSTPFrame_Type_Token && f.src == 2) return true;
        return false;
    }));
    line.ClearLog();
    for (int i = 0; i < 4; ++i) {
        a.outbox.push_back(std::vector<uint8_t>(200, static_cast<uint8_t>(i)));
        b.outbox.push_back(std::vector<uint8_t>(200, static_cast<uint8_t>(0x80 | i)));
    }
    ASSERT_TRUE(RunUntil(clock, {&a, &b}, 20000, [&] { return a.outbox.empty() && b.outbox.empty(); }));
    Step(clock, {&a, &b}, 1000);

    // A station's next write starts after its last frame has left the wire (10 bits a byte) and
    // the turnaround of 40 bit times: it never talks over its own frame, nor retries the token
    // while a long frame is still going out. (This line hands bytes over at once, so a station
    // answering the other can only be held to the turnaround after it heard the frame.)
    const auto& log = line.Log();
    ASSERT_GT(log.size(), 10u);
    int tokens = 0, retries = 0;
    for (size_t i = 1; i < log.size(); ++i) {
        const uint64_t wire = (log[i - 1].bytes.size() * 10 * 1000 + 9599) / 9600;
        EXPECT_GE(log[i].time, log[i - 1].time + (log[i].tap == log[i - 1].tap ? wire : 0) + 5) << i;
    }
    const auto frames = line.Frames();
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_TRUE(frames[i].good);
        EXPECT_NE(frames[i].src, frames[i].dst) << i;
        if (frames[i].type != MSTPFrame_Type_Token) continue;
        ++tokens;
        if (i > 0 && frames[i - 1].type == MSTPFrame_Type_Token && frames[i - 1].src == frames[i].src) ++retries;
    }
    EXPECT_GT(tokens, 8);
    EXPECT_EQ(retries, 0);
    EXPECT_EQ(b.received.size(), 4u);
    EXPECT_EQ(a.received.size(), 4u);
}

TEST(MSTPMaster, StationWithoutASuccessorPollsForOneInsteadOfPassingTheTokenToItself) {
    TestClock clock;
    Console out;
    Line line;
    Node a(line, 3, 5);
    // A generates the token and polls 4; a frame from station 5 cuts the poll short, so A no
    // longer knows a successor when station 5 then gives it the token.
    ASSERT_TRUE(RunUntil(clock, {&a}, 3000, [&] { return a.State() == MSTPMaster_State_PollForMaster; }));
    line.Inject(Encode(MSTPFrame_Type_Token, 6, 5));
    ASSERT_TRUE(RunUntil(clock, {&a}, 50, [&] { return a.State() == MSTPMaster_State_Idle; }));
    ASSERT_EQ(a.port.m_Master.NS, 3);
    line.ClearLog();
    line.Inject(Encode(MSTPFrame_Type_Token, 3, 5));
    Step(clock, {&a}, 20);

    const auto sent = FramesFrom(line, a.tap->index);
    ASSERT_FALSE(sent.empty());
    for (const WireFrame& f : sent) EXPECT_NE(f.dst, 3) << "a frame of station 3 to itself, type " << int(f.type);
    EXPECT_EQ(sent[0].type, MSTPFrame_Type_PollForMaster);
    EXPECT_EQ(sent[0].dst, 4);
    EXPECT_EQ(a.State(), MSTPMaster_State_PollForMaster);
}

TEST(MSTPFraming, SlowStreamGetsTheFrameOverPassesAndAStalledOneLosesIt) {
    TestClock clock;
    Line line;
    Tap* tap = line.AddTap();
    MSTP port;
    (void)MSTP_Initialize(&port, 1, 0, nullptr, nullptr, nullptr);
    MSTPFraming_Initialize(&port, &port.m_Framing);
    MSTPFraming* f = &port.m_Framing;
    const std::vector<uint8_t> data(40, 0x5A);
    clock.Advance(1);

    tap->writeCap = 0;
    ASSERT_EQ(MSTPFraming_Transmit(f, Tap::Write, tap, 202, 255, 3, 40, data.data()), 0);
    for (int ms = 0; ms < 19; ++ms) {
        clock.Advance(1);
        ASSERT_EQ(MSTPFraming_TransmitWork(f), 1) << ms;
    }
    // From now on the stream takes 7 bytes a pass.
    tap->writeCap = -1;
    int passes = 0;
    for (int r = 1; r == 1 && passes < 100; ++passes) {
        clock.Advance(1);
        tap->writeBudget = 7;
        r = MSTPFraming_TransmitWork(f);
    }
    EXPECT_EQ(passes, 8);  // 50 bytes
    tap->writeBudget = -1;
    auto frames = line.Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].good);
    EXPECT_EQ(frames[0].data, data);

    // Nothing taken for 20 ms: the frame is given up and the next one can go.
    clock.Advance(1);
    tap->writeCap = 0;
    ASSERT_EQ(MSTPFraming_Transmit(f, Tap::Write, tap, 0, 2, 3, 0, nullptr), 0);
    int result = 1;
    for (int ms = 0; ms < 25 && result == 1; ++ms) {
        clock.Advance(1);
        result = MSTPFraming_TransmitWork(f);
    }
    EXPECT_EQ(result, -1);
    tap->writeCap = -1;
    EXPECT_EQ(MSTPFraming_Transmit(f, Tap::Write, tap, 0, 2, 3, 0, nullptr), 0);
    EXPECT_EQ(line.Frames().size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Master node

TEST(MSTPMaster, LoneStationPollsEveryAddressThenUsesTheTokenAlone) {
    TestClock clock;
    Console out;
    Line line;
    Node a(line, 3, 5);
    for (int i = 0; i < 600; ++i) a.outbox.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
    const uint64_t start = clock.Monotonic();

    ASSERT_TRUE(RunUntil(clock, {&a}, 3000, [&] { return Count(out.Text(), "Sole\r\n") == 1; }));
    auto frames = line.Frames();
    ASSERT_EQ(frames.size(), 5u);
    // The token is generated in this station's slot: 500 + 10 * 3 ms of silence.
    EXPECT_GE(frames[0].time - start, 530u);
    EXPECT_LT(frames[0].time - start, 545u);
    const uint8_t polled[] = {4, 5, 0, 1, 2};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(frames[i].type, MSTPFrame_Type_PollForMaster);
        EXPECT_EQ(frames[i].src, 3);
        EXPECT_EQ(frames[i].dst, polled[i]);
        if (i > 0) {
            EXPECT_GT(frames[i].time - frames[i - 1].time, 100u) << "each poll waits out the usage time-out";
        }
    }

    // Alone, it keeps the token: its frames follow one another, and after 500 more token passes
    // it polls for masters again, starting above itself.
    line.ClearLog();
    ASSERT_TRUE(RunUntil(clock, {&a}, 5000, [&] {
        // Whole frames go out in one write here: the last write tells what was sent last.
        return !line.Log().empty() && line.Log().back().bytes[2] == MSTPFrame_Type_PollForMaster;
    }));
    frames = line.Frames();
    ASSERT_FALSE(frames.empty());
    const WireFrame poll = frames.back();
    frames.pop_back();
    EXPECT_EQ(poll.dst, 4);
    EXPECT_EQ(frames.size(), 501u) << "the first use after the polls and 500 counted passes";
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].type, MSTPFrame_Type_Message);
        ASSERT_EQ(frames[i].dst, MSTP_Broadcast);
        ASSERT_EQ(frames[i].data, (std::vector<uint8_t>{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)}));
    }
    EXPECT_EQ(Count(out.Text(), "Sole\r\n"), 1u);
}

TEST(MSTPMaster, SoleMasterFindsASecondMasterThenRetriesAndReplacesALostSuccessor) {
    TestClock clock;
    Console out;
    Line line;
    Node a(line, 1, 3);
    ASSERT_TRUE(RunUntil(clock, {&a}, 3000, [&] { return Count(out.Text(), "Sole\r\n") == 1; }));
    line.ClearLog();

    // A scripted station 2 answers one poll for itself.
    bool answered = false;
    ASSERT_TRUE(RunUntil(clock, {&a}, 10000, [&] {
        for (const WireFrame& f : line.Frames()) {
            if (!answered && f.type == MSTPFrame_Type_PollForMaster && f.dst == 2) {
                line.Inject(Encode(MSTPFrame_Type_ReplyToPollForMaster, 1, 2));
                answered = true;
            }
            if (f.type == MSTPFrame_Type_Token) return true;
        }
        return false;
    }));
    EXPECT_EQ(Count(out.Text(), "Multi\r\n"), 1u);
    EXPECT_LT(out.Text().find("Sole\r\n"), out.Text().find("Multi\r\n"));

    // Station 2 never uses the token: one retry after 100 ms, then a poll beyond it.
    Step(clock, {&a}, 400);
    std::vector<WireFrame> after;
    bool seenToken = false;
    for (const WireFrame& f : line.Frames()) {
        seenToken = seenToken || f.type == MSTPFrame_Type_Token;
        if (seenToken) after.push_back(f);
    }
    ASSERT_GE(after.size(), 3u);
    EXPECT_EQ(after[0].type, MSTPFrame_Type_Token);
    EXPECT_EQ(after[0].dst, 2);
    EXPECT_EQ(after[1].type, MSTPFrame_Type_Token);
    EXPECT_EQ(after[1].dst, 2);
    EXPECT_GE(after[1].time - after[0].time, 100u);
    EXPECT_EQ(after[2].type, MSTPFrame_Type_PollForMaster);
    EXPECT_EQ(after[2].dst, 3);
    EXPECT_GE(after[2].time - after[1].time, 100u);
}

TEST(MSTPMaster, TwoStationsFormARingAndExchangeTheirFrames) {
    TestClock clock;
    Console out;
    Line line;
    Node a(line, 1, 3);
    Node b(line, 2, 3);
    for (uint8_t i = 0; i < 20; ++i) {
        a.outbox.push_back({0xA0, i});
        b.outbox.push_back({0xB0, i});
    }
    ASSERT_TRUE(RunUntil(clock, {&a, &b}, 20000, [&] { return a.outbox.empty() && b.outbox.empty(); }));
    Step(clock, {&a, &b}, 50);

    auto payloads = [](const Node& n) {
        std::vector<std::vector<uint8_t>> got;
        for (const MSTPFrame& f : n.received)
            if (f.type == MSTPFrame_Type_Message) got.emplace_back(f.data, f.data + f.length);
        return got;
    };
    std::vector<std::vector<uint8_t>> fromA, fromB;
    for (uint8_t i = 0; i < 20; ++i) {
        fromA.push_back({0xA0, i});
        fromB.push_back({0xB0, i});
    }
    EXPECT_EQ(payloads(b), fromA);
    EXPECT_EQ(payloads(a), fromB);

    // Each station sends one frame per token and then passes it to the other.
    int tokens = 0;
    uint8_t lastHolder = 0;
    for (const WireFrame& f : line.Frames()) {
        EXPECT_TRUE(f.good);
        if (f.type != MSTPFrame_Type_Token) continue;
        EXPECT_EQ(f.dst, f.src == 1 ? 2 : 1);
        if (tokens++ > 0) {
            EXPECT_NE(f.src, lastHolder) << "the token alternates";
        }
        lastHolder = f.src;
    }
    EXPECT_GE(tokens, 38);
    EXPECT_EQ(Count(out.Text(), "Sole"), 0u);
}

TEST(MSTPMaster, StationJoiningASoleMasterFormsOneRing) {
    TestClock clock;
    Console out;
    Line line;
    Node a(line, 1, 3);
    ASSERT_TRUE(RunUntil(clock, {&a}, 3000, [&] { return Count(out.Text(), "Sole\r\n") == 1; }));
    // A second master comes up while the first uses the token alone.
    Node b(line, 2, 3);
    for (uint8_t i = 0; i < 5; ++i) b.outbox.push_back({0xB0, i});
    line.ClearLog();
    Step(clock, {&a, &b}, 15000);

    int fromB = 0;
    for (const MSTPFrame& f : a.received) fromB += (f.type == MSTPFrame_Type_Message && f.source == 2);
    EXPECT_EQ(fromB, 5);
    // In the end the token goes round between the two.
    const auto frames = line.Frames();
    std::vector<WireFrame> tokens;
    for (const WireFrame& f : frames)
        if (f.type == MSTPFrame_Type_Token && f.time > clock.Monotonic() - 2000) tokens.push_back(f);
    ASSERT_GE(tokens.size(), 100u);
    for (const WireFrame& t : tokens) ASSERT_EQ(t.dst, t.src == 1 ? 2 : 1);
}

TEST(MSTPMaster, FrameExpectingAReplyWaitsForItOrForTheReplyTimeout) {
    TestClock clock;
    Line line;
    Node a(line, 1, 2);
    Node b(line, 2, 2);
    ASSERT_TRUE(RunUntil(clock, {&a, &b}, 5000, [&] {
        for (const WireFrame& f : line.Frames())
            if (f.type == MSTPFrame_Type_Token && f.src == 2) return true;
        return false;
    }));

    // B answers A's request with a reply of its own; A hands the reply to its user.
    a.expectReply = true;
    a.requestTo = 2;
    a.outbox.push_back({0x01});
    b.answer = MSTP_Reply;
    b.replyData = {0x42, 0x43};
    ASSERT_TRUE(RunUntil(clock, {&a, &b}, 2000, [&] { return !a.received.empty(); }));
    EXPECT_EQ(a.received[0].type, MSTPFrame_Type_DataNotExpectingReply);
    EXPECT_EQ(a.received[0].source, 2);
    EXPECT_EQ(a.received[0].destination, 1);
    EXPECT_EQ(std::vector<uint8_t>(a.received[0].data, a.received[0].data + a.received[0].length),
              (std::vector<uint8_t>{0x42, 0x43}));

    // B has no reply ready: it postpones at once, and A passes the token without waiting out
    // the reply time-out.
    const auto requestThenToken = [&](uint8_t to) {
        return RunUntil(clock, {&a, &b}, 2000, [&] {
            bool sent = false;
            for (const WireFrame& f : line.Frames()) {
                if (f.type == MSTPFrame_Type_DataExpectingReply && f.src == 1 && f.dst == to) sent = true;
                if (sent && f.type == MSTPFrame_Type_Token && f.src == 1) return true;
            }
            return false;
        });
    };
    const auto tokenDelay = [&] {
        uint64_t sentAt = 0;
        for (const WireFrame& f : line.Frames()) {
            if (f.type == MSTPFrame_Type_DataExpectingReply && f.src == 1) sentAt = f.time;
            if (sentAt && f.type == MSTPFrame_Type_Token && f.src == 1) return f.time - sentAt;
        }
        return uint64_t{0};
    };
    b.answer = 1;
    line.ClearLog();
    a.outbox.push_back({0x02});
    ASSERT_TRUE(requestThenToken(2));
    {
        const auto frames = line.Frames();
        size_t i = 0;
        while (frames[i].type != MSTPFrame_Type_DataExpectingReply) ++i;
        ASSERT_LT(i + 1, frames.size());
        EXPECT_EQ(frames[i + 1].type, MSTPFrame_Type_ReplyPostponed);
        EXPECT_EQ(frames[i + 1].src, 2);
        EXPECT_EQ(frames[i + 1].dst, 1);
        EXPECT_LT(frames[i + 1].time - frames[i].time, 10u);
        EXPECT_LT(tokenDelay(), 20u);
    }
    EXPECT_EQ(a.received.size(), 1u) << "Reply Postponed is no reply for the user";

    // A request to a station nobody is: A waits 255 ms of silence before it passes the token.
    a.requestTo = 3;
    line.ClearLog();
    a.outbox.push_back({0x03});
    ASSERT_TRUE(requestThenToken(3));
    EXPECT_GE(tokenDelay(), 255u);
    EXPECT_LT(tokenDelay(), 270u);
}

TEST(MSTPMaster, IdleStationRoutesFramesByDestinationAndType) {
    TestClock clock;
    Line line;
    Node a(line, 4, 10);
    a.answer = MSTP_Reply;
    a.replyData = {0x99};
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        bool toUser;
        uint32_t typeSeen;
        int answerType;  // type of the frame A sends in answer; -1 none
    } cases[] = {
        // Only a request for this very station is answered: a reply to anything else would
        // collide with the next station's frame.
        {"request for this station", Encode(5, 4, 9, {1}), true, 5, MSTPFrame_Type_DataNotExpectingReply},
        {"request for all", Encode(5, 255, 9, {2}), true, 5, -1},
        {"request for another station", Encode(5, 5, 9, {3}), false, 0, -1},
        {"data for this station", Encode(202, 4, 9, {1}), true, 202, -1},
        {"data for all", Encode(202, 255, 9, {2}), true, 202, -1},
        {"data not expecting a reply for this station", Encode(6, 4, 9, {4}), true, 6, -1},
        {"data for another station", Encode(202, 5, 9, {3}), false, 0, -1},
        {"unknown type for this station", Encode(230, 4, 9), true, 255, -1},
        {"poll for this station", Encode(MSTPFrame_Type_PollForMaster, 4, 9), false, 0,
         MSTPFrame_Type_ReplyToPollForMaster},
        {"poll for another station", Encode(MSTPFrame_Type_PollForMaster, 6, 9), false, 0, -1},
        {"token for another station", Encode(MSTPFrame_Type_Token, 6, 9), false, 0, -1},
    };
    for (const Case& c : cases) {
        a.received.clear();
        a.replyOffered.clear();
        line.ClearLog();
        line.Inject(c.frame);
        Step(clock, {&a}, 10);
        ASSERT_EQ(a.State(), MSTPMaster_State_Idle) << c.name;
        ASSERT_EQ(a.received.size(), c.toUser ? 1u : 0u) << c.name;
        if (c.toUser) {
            EXPECT_EQ(a.received[0].type, c.typeSeen) << c.name;
            EXPECT_EQ(a.replyOffered[0], c.answerType == MSTPFrame_Type_DataNotExpectingReply) << c.name;
        }
        const auto sent = FramesFrom(line, a.tap->index);
        ASSERT_EQ(sent.size(), c.answerType < 0 ? 0u : 1u) << c.name;
        if (c.answerType >= 0) {
            EXPECT_EQ(sent[0].type, c.answerType) << c.name;
            EXPECT_EQ(sent[0].src, 4) << c.name;
            EXPECT_EQ(sent[0].dst, 9) << c.name;
            if (c.answerType == MSTPFrame_Type_DataNotExpectingReply) {
                EXPECT_EQ(sent[0].data, std::vector<uint8_t>{0x99}) << c.name;
            }
        }
    }

    // A request for this station without a reply ready is postponed, never left unanswered.
    a.answer = 1;
    line.ClearLog();
    line.Inject(Encode(5, 4, 9, {7}));
    Step(clock, {&a}, 10);
    const auto sent = FramesFrom(line, a.tap->index);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, MSTPFrame_Type_ReplyPostponed);
    EXPECT_EQ(sent[0].src, 4);
    EXPECT_EQ(sent[0].dst, 9);
    EXPECT_TRUE(sent[0].data.empty());
}

TEST(MSTPMaster, StationSteppedLateStillGeneratesTheToken) {
    TestClock clock;
    Line line;
    Node a(line, 1, 3);
    // A slow worker: 15 ms between steps, so the master node looks every 30 ms and can miss the
    // 10 ms slot; the line must not stay silent for ever.
    for (int step = 0; step < 100 && line.Frames().empty(); ++step) {
        MSTP_Work(&a.port, clock.Monotonic());
        clock.Advance(15);
    }
    const auto frames = line.Frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].type, MSTPFrame_Type_PollForMaster);
    EXPECT_EQ(frames[0].dst, 2);
}

// ---------------------------------------------------------------------------------------------
// Automatic address

TEST(MSTPDynamic, AutomaticAddressMovesOffAnAddressInUse) {
    TestClock clock;
    Console out;
    Line line;
    Node fixed(line, 1, 5);
    Node automatic(line, MSTP_AutomaticAddress, 5);
    for (uint8_t i = 0; i < 5; ++i) automatic.outbox.push_back({0xC0, i});
    Step(clock, {&fixed, &automatic}, 30000);

    EXPECT_EQ(automatic.TS(), 2);
    // The ring holds both: station 1 passes the token to 2 and 2 back to 1, and 2's frames
    // reach station 1.
    bool oneToTwo = false, twoToOne = false;
    for (const WireFrame& f : line.Frames()) {
        if (f.type != MSTPFrame_Type_Token) continue;
        oneToTwo = oneToTwo || (f.src == 1 && f.dst == 2);
        twoToOne = twoToOne || (f.src == 2 && f.dst == 1);
    }
    EXPECT_TRUE(oneToTwo);
    EXPECT_TRUE(twoToOne);
    int fromAuto = 0;
    for (const MSTPFrame& f : fixed.received) fromAuto += (f.type == MSTPFrame_Type_Message && f.source == 2);
    EXPECT_EQ(fromAuto, 5);
}

TEST(MSTPDynamic, FrameFromTheOwnAddressStartsARandomWait) {
    TestClock clock;
    Console out;
    Line line;
    Node a(line, MSTP_AutomaticAddress, 3);
    ASSERT_TRUE(RunUntil(clock, {&a}, 5000, [&] { return Count(out.Text(), "Sole\r\n") == 1; }));
    ASSERT_EQ(a.TS(), 1);
    Step(clock, {&a}, 1200);  // past the first wait

    // Someone else sends from station 1.
    line.Inject(Encode(202, 255, 1, {7}));
    Step(clock, {&a}, 2);
    EXPECT_EQ(a.TS(), 2);
    EXPECT_EQ(a.port.m_Master.NS, 2);
    EXPECT_EQ(a.port.m_Master.PS, 2);
    const uint64_t deadline = a.port.m_Dynamic.waitDeadline;
    ASSERT_NE(deadline, 0u);
    EXPECT_GE(deadline, clock.Monotonic() + 100 - 3);
    EXPECT_LE(deadline, clock.Monotonic() + 1000);
    // Frames heard during the wait reach nobody; after it they do.
    a.received.clear();
    ASSERT_GT(deadline, clock.Monotonic() + 10);
    line.Inject(Encode(202, 255, 7, {8}));
    Step(clock, {&a}, 6);
    EXPECT_TRUE(a.received.empty());
    EXPECT_TRUE(a.tap->inbound.empty());
    clock.SetMonotonic(deadline);
    line.Inject(Encode(202, 255, 7, {9}));
    ASSERT_TRUE(RunUntil(clock, {&a}, 100, [&] { return !a.received.empty(); }));
    EXPECT_EQ(a.received.size(), 1u);
    EXPECT_EQ(a.received.back().data[0], 9);

    // Past the highest master address the choice starts again at 1.
    Step(clock, {&a}, 10);
    a.port.m_Master.TS = 3;
    line.Inject(Encode(202, 255, 3, {1}));
    EXPECT_TRUE(RunUntil(clock, {&a}, 20, [&] { return a.TS() != 3; }));
    EXPECT_EQ(a.TS(), 1);
}

// ---------------------------------------------------------------------------------------------
// Port

TEST(MSTPPort, OpensOnceClosesOnRequestAndStartsAgainOnReset) {
    TestClock clock;
    Line line;
    Node a(line, 5, 10);
    Step(clock, {&a}, 10);
    EXPECT_EQ(a.tap->opens, 1);
    EXPECT_EQ(a.port.m_State == MSTP_State_Receive || a.port.m_State == MSTP_State_MasterNode, true);

    a.port.m_State = MSTP_State_Close;
    Step(clock, {&a}, 10);
    EXPECT_EQ(a.tap->closes, 1);
    EXPECT_EQ(a.port.m_State, MSTP_State_Closed);
    // Closed: the line is neither read nor written.
    line.Inject(Encode(MSTPFrame_Type_PollForMaster, 5, 9));
    Step(clock, {&a}, 2000);
    EXPECT_EQ(a.tap->inbound.size(), 8u);
    EXPECT_TRUE(FramesFrom(line, a.tap->index).empty());

    a.port.m_Master.tokenCount = 3;
    a.port.m_State = MSTP_State_Reset;
    Step(clock, {&a}, 10);
    EXPECT_EQ(a.tap->opens, 2);
    EXPECT_EQ(a.port.m_Master.tokenCount, MSTPMaster_PollInterval);
    EXPECT_EQ(a.port.m_Master.maxMaster, 10) << "the user's highest master address survives a reset";
    // The poll that waited in the stream is answered once the port runs again.
    const auto sent = FramesFrom(line, a.tap->index);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, MSTPFrame_Type_ReplyToPollForMaster);

    // Without an Open operation a port never starts.
    Line other;
    Node b(other, 5, 10);
    b.port.m_Open = nullptr;
    Step(clock, {&b}, 1000);
    EXPECT_EQ(b.port.m_State, MSTP_State_Open);
    EXPECT_TRUE(other.Log().empty());
}

TEST(MSTPPort, SlaveAddressAnswersOnlyWhenAsked) {
    TestClock clock;
    Line line;
    Node s(line, 200, 0);
    s.answer = MSTP_Reply;
    s.replyData = {0x55};
    line.Inject(Encode(MSTPFrame_Type_Token, 200, 1));
    line.Inject(Encode(MSTPFrame_Type_PollForMaster, 200, 1));
    line.Inject(Encode(5, 17, 1, {1}));
    line.Inject(Encode(5, 255, 1, {2}));
    line.Inject(Encode(202, 200, 1, {3}));
    line.Inject(Encode(5, 200, 1, {4}));
    Step(clock, {&s}, 3000);

    ASSERT_EQ(s.received.size(), 3u);
    EXPECT_EQ(s.received[0].data[0], 2);
    EXPECT_EQ(s.received[1].data[0], 3);
    EXPECT_EQ(s.received[2].data[0], 4);
    // One reply, to the request addressed to it; never a token, a poll or a frame of its own.
    const auto sent = FramesFrom(line, s.tap->index);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, MSTPFrame_Type_DataNotExpectingReply);
    EXPECT_EQ(sent[0].src, 200);
    EXPECT_EQ(sent[0].dst, 1);
    EXPECT_EQ(sent[0].data, std::vector<uint8_t>{0x55});
}

TEST(MSTPPort, TraceFlagPrintsEveryFrameHeard) {
    TestClock clock;
    Console out;
    Line line;
    Node a(line, 200, 0, MSTP_Flag_Trace);
    line.Inject(Encode(MSTPFrame_Type_Token, 0x10, 5));
    line.Inject(Encode(202, 255, 7, {1, 2}));
    Step(clock, {&a}, 20);
    const std::string text = out.Text();
    EXPECT_NE(text.find("5 > 16: 0\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("7 > 255: 202\r\n"), std::string::npos) << text;
}
