#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/WAllocator.h"
#include "network/rozo/wComLink.h"
#include "tests/network/rozo/LinkTestUtil.h"
#include "tests/support/StreamPair.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

// One link on end `a` of an in-memory stream; the test plays the peer on end `b`.
class LinkTest : public ::testing::Test {
protected:
    TestClock clock;
    MemoryStreamPair pair;
    wComLink link{};
    UpperLayer upper;

    void SetUp() override { Init(&link, &pair.a, &upper); }

    static void Init(wComLink* l, MemoryStreamEnd* end, UpperLayer* up) {
        ASSERT_EQ(0, wComLink_Initialize(l, end, MemoryStreamEnd::Connect, MemoryStreamEnd::Read,
                                         MemoryStreamEnd::Write, MemoryStreamEnd::Disconnect));
        l->m_FuncOut.user = up;
        l->m_FuncOut.next = UpperLayer::Next;
        l->m_FuncOut.received = UpperLayer::Received;
    }

    uint64_t Now() const { return clock.Monotonic(); }
    void Pass() { wComLink_Work(&link, Now()); }
    // Passes every `step` ms for `ms` ms (the first one at the current time).
    void Run(uint64_t ms, uint64_t step = 10) {
        for (uint64_t t = 0; t < ms; t += step) {
            Pass();
            clock.Advance(step);
        }
    }
    // What the link wrote, as the peer sees it (and forget it).
    Bytes Wire() {
        Bytes w = pair.a.TakeWritten();
        pair.b.inbound.clear();
        return w;
    }
};

TEST(wComLinkFrame, ControlFramesAndTheEmptyDataFrameAreByteExact) {
    struct Case {
        uint8_t start;
        Bytes wire;
    };
    const Case cases[] = {
        {wComLink_StartKeepAlive, {0xAA, 0x00, 0x00, 0xBA, 0x61}},
        {wComLink_StartRequestToSend, {0xAB, 0x00, 0x00, 0xE0, 0xBD}},
        {wComLink_StartClearToSend, {0xAC, 0x00, 0x00, 0x6C, 0xB8}},
        {wComLink_StartData, {0xFF, 0x00, 0x00, 0x00, 0x3F}},
    };
    for (const Case& c : cases) {
        wComLink_FrameBuffer fb{};
        fb.length = 0;
        ASSERT_EQ(0, wComLink_PrepareBuffer(&fb, c.start));
        EXPECT_EQ(1, fb.full);
        EXPECT_EQ(0, fb.cursor);
        ASSERT_EQ(c.wire.size(), fb.length);
        EXPECT_EQ(HexBytes(c.wire), HexBytes(Bytes(fb.frame, fb.frame + fb.length)));
        EXPECT_EQ(HexBytes(c.wire), HexBytes(Frame(c.start, {})));  // the reference agrees with the examples
    }
}

TEST(wComLinkFrame, DataFrameCarriesLengthHeaderCrcPayloadAndPayloadCrc) {
    const Bytes check{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    ASSERT_EQ(0x906E, RefX25(check.data(), check.size()));  // the standard check value of X-25

    for (size_t n : {size_t{1}, size_t{9}, size_t{256}, size_t{500}}) {
        const Bytes payload = n == 9 ? check : Pattern(n);
        wComLink_FrameBuffer fb{};
        std::copy(payload.begin(), payload.end(), fb.frame + wComLink_HeaderSize);
        fb.length = static_cast<uint16_t>(n);
        ASSERT_EQ(0, wComLink_PrepareBuffer(&fb, wComLink_StartData));
        const Bytes got(fb.frame, fb.frame + fb.length);
        EXPECT_EQ(HexBytes(DataFrame(payload)), HexBytes(got)) << n;
        if (n == 9) {
            EXPECT_EQ((Bytes{0x90, 0x6E}), Bytes(got.end() - 2, got.end()));
        }
    }

    wComLink_FrameBuffer tooLong{};
    tooLong.length = 501;
    EXPECT_EQ(-1, wComLink_PrepareBuffer(&tooLong, wComLink_StartData));
    EXPECT_EQ(0, tooLong.full);
}

TEST_F(LinkTest, IdleLineSendsExactlyOneKeepAliveASecond) {
    std::vector<uint64_t> sentAt;
    const uint64_t start = Now();
    for (uint64_t t = 0; t < 5500; t += 10) {
        Pass();
        const Bytes w = Wire();
        if (!w.empty()) {
            EXPECT_EQ(HexBytes(kKeepAlive), HexBytes(w)) << "at " << t;
            sentAt.push_back(Now() - start);
        }
        clock.Advance(10);
    }
    EXPECT_EQ((std::vector<uint64_t>{0, 1000, 2000, 3000, 4000, 5000}), sentAt);
    EXPECT_EQ(1, pair.a.connects);
    EXPECT_EQ(0, pair.a.disconnects);
}

TEST_F(LinkTest, DataFramesOfEverySizeCrossToAPeerLink) {
    wComLink peer{};
    UpperLayer peerUpper;
    Init(&peer, &pair.b, &peerUpper);
    const std::vector<size_t> sizes{0, 1, 2, 250, 499, 500};
    for (size_t n : sizes) upper.toSend.push_back(Pattern(n, static_cast<uint8_t>(n)));
    for (int i = 0; i < 40; ++i) {
        Pass();
        wComLink_Work(&peer, Now());
        clock.Advance(10);
    }
    ASSERT_EQ(sizes.size(), peerUpper.received.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(Pattern(sizes[i], static_cast<uint8_t>(sizes[i])), peerUpper.received[i]) << sizes[i];
        EXPECT_EQ(wComTransport_State_Received, peerUpper.receivedStates[i]);
    }
    EXPECT_EQ(0u, peer.m_RxCount.errors + peer.m_RxLastSecond.errors);
}

TEST_F(LinkTest, ParserDeliversValidFramesAndCountsEachBadOneOnce) {
    const Bytes a = Pattern(20, 3), b = Pattern(7, 9);
    Bytes badHeader = DataFrame(a);
    badHeader[4] ^= 0x01;
    Bytes badPayload = DataFrame(a);
    badPayload[10] ^= 0x80;
    Bytes badPayloadCrc = DataFrame(a);
    badPayloadCrc.back() ^= 0x01;
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<Bytes> delivered;
        uint32_t errors;
    };
    const Case cases[] = {
        {"two frames back to back", Concat({DataFrame(a), DataFrame(b)}), {a, b}, 0},
        {"garbage before a start byte", Concat({{0x00, 0x11, 0x22, 0x7F}, DataFrame(a)}), {a}, 0},
        {"garbage between frames", Concat({DataFrame(a), {0x01, 0x02, 0x03}, DataFrame(b)}), {a, b}, 0},
        {"corrupt header", Concat({badHeader, DataFrame(b)}), {b}, 1},
        {"corrupt payload", Concat({badPayload, DataFrame(b)}), {b}, 1},
        {"corrupt payload CRC", Concat({badPayloadCrc, DataFrame(b)}), {b}, 1},
        {"control frames carry nothing up", Concat({kKeepAlive, Frame(0xAC, {}), DataFrame(b)}), {b}, 0},
        {"empty data frame", Frame(0xFF, {}), {Bytes{}}, 0},
    };
    for (size_t chunk : {size_t{512}, size_t{1}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (chunk == 1 ? " (a byte per read)" : ""));
            wComLink l{};
            UpperLayer up;
            MemoryStreamPair p;
            p.a.readChunk = chunk;
            Init(&l, &p.a, &up);
            p.a.Inject(c.stream);
            for (size_t i = 0; i < c.stream.size() + 2; ++i) wComLink_Work(&l, Now());
            EXPECT_EQ(c.delivered, up.received);
            EXPECT_EQ(c.errors, l.m_RxCount.errors);
            EXPECT_EQ(c.delivered.size(), l.m_RxCount.frames);
        }
    }
}

TEST_F(LinkTest, FrameSplitAtEveryByteBoundaryIsDeliveredOnceComplete) {
    const Bytes payload = Pattern(33, 5);
    const Bytes f = DataFrame(payload);
    Pass();  // connect
    for (size_t k = 1; k < f.size(); ++k) {
        upper.received.clear();
        pair.a.Inject(Bytes(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(k)));
        Pass();
        EXPECT_TRUE(upper.received.empty()) << k;
        pair.a.Inject(Bytes(f.begin() + static_cast<std::ptrdiff_t>(k), f.end()));
        Pass();
        ASSERT_EQ(1u, upper.received.size()) << k;
        EXPECT_EQ(payload, upper.received[0]);
    }
    EXPECT_EQ(0u, link.m_RxCount.errors);
}

TEST_F(LinkTest, PayloadLimitIsTheBufferWhateverMaxSizeSays) {
    struct Case {
        int maxSize;
        size_t n;
        bool accepted;
        std::string warning;
    };
    const Case cases[] = {
        {500, 500, true, ""},
        {500, 501, false, "Warning! wComLink RX exceeded _wComLink->m_MaxSize (500)! > 501\r\n"},
        {10, 10, true, ""},
        {10, 11, false, "Warning! wComLink RX exceeded _wComLink->m_MaxSize (10)! > 11\r\n"},
        // A larger m_MaxSize cannot make the parser write past its 509-byte frame buffer.
        {4000, 600, false, "Warning! wComLink RX exceeded _wComLink->m_MaxSize (500)! > 600\r\n"},
        {4000, 3000, false, "Warning! wComLink RX exceeded _wComLink->m_MaxSize (500)! > 3000\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        wComLink l{};
        UpperLayer up;
        MemoryStreamPair p;
        Init(&l, &p.a, &up);
        l.m_MaxSize = c.maxSize;
        const Bytes big = Pattern(c.n, 1), after = Pattern(4, 2);
        // A payload above the limit is dropped from the header on: its bytes are hunted through.
        // They hold no 0xFF/0xAA-0xAC start byte followed by a valid header, so only `after` counts.
        p.a.Inject(Concat({DataFrame(big), DataFrame(after)}));
        CaptureStdout out;
        for (int i = 0; i < 20; ++i) wComLink_Work(&l, Now());
        const std::string text = out.Stop();
        if (c.accepted) {
            ASSERT_EQ(2u, up.received.size());
            EXPECT_EQ(big, up.received[0]);
            EXPECT_EQ(std::string::npos, text.find("Warning!"));
        } else {
            ASSERT_FALSE(up.received.empty());
            EXPECT_EQ(after, up.received.back());
            EXPECT_NE(std::string::npos, text.find(c.warning)) << text;
        }
    }
}

TEST_F(LinkTest, SilentLineIsRenewedAfterSixSecondsInOnePass) {
    Pass();
    EXPECT_EQ(1, pair.a.connects);
    clock.Advance(5999);
    Pass();
    EXPECT_EQ(0, pair.a.disconnects);
    clock.Advance(1);
    Pass();
    EXPECT_EQ(1, pair.a.disconnects);
    EXPECT_EQ(2, pair.a.connects);  // connected again in the same pass
    EXPECT_EQ(1, link.m_Connected);
}

TEST_F(LinkTest, AnyValidFrameKeepsTheLineAlive) {
    for (int second = 0; second < 20; ++second) {
        pair.a.Inject(second % 2 ? kKeepAlive : DataFrame({1}));
        Run(1000, 50);
    }
    EXPECT_EQ(1, pair.a.connects);
    EXPECT_EQ(0, pair.a.disconnects);
    // Bytes that never form a valid frame do not count as life.
    for (int second = 0; second < 7; ++second) {
        pair.a.Inject({0x00, 0x01, 0xAA, 0x00});
        Run(1000, 50);
    }
    EXPECT_EQ(1, pair.a.disconnects);
}

TEST_F(LinkTest, PendingConnectIsPolledEveryPassAndAFailedOneWaitsSixSeconds) {
    pair.a.connectResults = {2, 2, 0};
    Pass();
    Pass();
    EXPECT_EQ(0, link.m_Connected);
    Pass();
    EXPECT_EQ(3, pair.a.connects);
    EXPECT_EQ(1, link.m_Connected);
    EXPECT_EQ(HexBytes(kKeepAlive), HexBytes(Wire()));  // it talks in the pass it connected

    MemoryStreamPair p;
    wComLink l{};
    UpperLayer up;
    Init(&l, &p.a, &up);
    p.a.connectResults = {3, 3};
    wComLink_Work(&l, Now());
    EXPECT_EQ(1, p.a.connects);
    EXPECT_EQ(1, p.a.disconnects);  // a failed attempt is cleaned up
    for (uint64_t t = 10; t < 6000; t += 10) wComLink_Work(&l, Now() + t);
    EXPECT_EQ(1, p.a.connects);
    wComLink_Work(&l, Now() + 6000);
    EXPECT_EQ(2, p.a.connects);
    EXPECT_EQ(0, l.m_Connected);
    EXPECT_TRUE(p.a.written.empty());
}

TEST_F(LinkTest, RenewedLineDropsHalfAFrameInEitherDirection) {
    // Receive side: half a frame, then silence until the line is renewed; the new connection's
    // first frame must not be read as the rest of the old one.
    const Bytes f = DataFrame(Pattern(40, 1));
    Pass();
    pair.a.Inject(Bytes(f.begin(), f.begin() + 20));
    Pass();
    clock.Advance(6000);
    Pass();
    ASSERT_EQ(1, pair.a.disconnects);
    pair.a.Inject(DataFrame({0x42}));
    Pass();
    ASSERT_EQ(1u, upper.received.size());
    EXPECT_EQ((Bytes{0x42}), upper.received[0]);
    EXPECT_EQ(0u, link.m_RxCount.errors);

    // Send side: a frame half written when the line goes; the new line starts with a whole frame.
    upper.toSend.push_back(Pattern(100, 3));
    clock.Advance(1000);
    pair.a.writeChunk = 30;
    Pass();  // keep-alive due first
    Pass();
    Pass();  // data frame: 30 bytes of 107
    pair.a.writeChunk = 0;
    Wire();
    clock.Advance(6000);
    Pass();  // renewed
    ASSERT_EQ(2, pair.a.disconnects);
    pair.a.writeChunk = -1;
    Pass();
    const Bytes after = Wire();
    ASSERT_GE(after.size(), 5u);
    EXPECT_EQ(HexBytes(kKeepAlive), HexBytes(Bytes(after.begin(), after.begin() + 5)));
}

TEST_F(LinkTest, BrokenStreamThatWorkedRenewsTheLineOnTheNextPassOnceNotAfterTheSilence) {
    for (const bool readSide : {false, true}) {
        SCOPED_TRACE(readSide ? "read error" : "write error");
        MemoryStreamPair p;
        wComLink l{};
        UpperLayer up;
        Init(&l, &p.a, &up);
        uint64_t t0 = Now();
        // A line that has worked for the retry time, the peer's keep-alives keeping it fresh.
        for (int second = 0; second <= 6; ++second) {
            p.a.Inject(kKeepAlive);
            wComLink_Work(&l, t0 + 1000u * static_cast<uint64_t>(second));
        }
        t0 += 6000;
        // A peer that closed, or a failed send: the next keep-alive's pass meets the error.
        if (readSide)
            p.a.readResult = -2;
        else
            p.a.writeResult = -1;
        wComLink_Work(&l, t0 + 1000);
        EXPECT_EQ(0, p.a.disconnects);
        p.a.readResult = 0;
        p.a.writeResult = 0;
        wComLink_Work(&l, t0 + 1010);
        EXPECT_EQ(1, p.a.disconnects);
        EXPECT_EQ(2, p.a.connects);
        EXPECT_EQ(1, l.m_Connected);
        // The renewed line works: its keep-alive goes out whole.
        p.a.TakeWritten();
        wComLink_Work(&l, t0 + 2010);
        EXPECT_EQ(HexBytes(kKeepAlive), HexBytes(p.a.TakeWritten()));

        // Renewed at once only once: the new stream breaks at once and waits out the retry time
        // from when it was made.
        p.a.readResult = -2;
        wComLink_Work(&l, t0 + 2020);
        EXPECT_EQ(2, p.a.disconnects);
        EXPECT_EQ(0, l.m_Connected);
        p.a.readResult = 0;
        for (uint64_t t = t0 + 2030; t < t0 + 1010 + 6000; t += 10) wComLink_Work(&l, t);
        EXPECT_EQ(2, p.a.connects);
        wComLink_Work(&l, t0 + 1010 + 6000);
        EXPECT_EQ(3, p.a.connects);
    }
}

TEST_F(LinkTest, StreamThatFailsBeforeCarryingAnythingIsTriedAgainSixSecondsLater) {
    // A server that refuses: the new stream's first read or write already fails. Asking again on
    // every pass would hammer it; the next attempt comes 6 s after the last one.
    for (const bool readSide : {true, false}) {
        SCOPED_TRACE(readSide ? "read error" : "write error");
        MemoryStreamPair p;
        wComLink l{};
        UpperLayer up;
        Init(&l, &p.a, &up);
        (readSide ? p.a.readResult : p.a.writeResult) = -1;
        const uint64_t t0 = Now();
        wComLink_Work(&l, t0);
        EXPECT_EQ(1, p.a.connects);
        EXPECT_EQ(1, p.a.disconnects);
        EXPECT_EQ(0, l.m_Connected);
        for (uint64_t t = t0 + 10; t < t0 + 6000; t += 10) wComLink_Work(&l, t);
        EXPECT_EQ(1, p.a.connects);
        wComLink_Work(&l, t0 + 6000);
        EXPECT_EQ(2, p.a.connects);
        EXPECT_EQ(2, p.a.disconnects);  // refused again
        // The server is back: the attempt after the next 6 s stays up and carries the keep-alive.
        p.a.readResult = 0;
        p.a.writeResult = 0;
        p.a.TakeWritten();
        wComLink_Work(&l, t0 + 11990);
        EXPECT_EQ(2, p.a.connects);
        wComLink_Work(&l, t0 + 12000);
        EXPECT_EQ(3, p.a.connects);
        EXPECT_EQ(1, l.m_Connected);
        EXPECT_EQ(HexBytes(kKeepAlive), HexBytes(p.a.TakeWritten()));
    }
}

TEST_F(LinkTest, SlowStreamGetsTheWholeFrameAndNothingInBetween) {
    const Bytes payload = Pattern(60, 4);
    upper.toSend.push_back(payload);
    Pass();  // keep-alive
    Wire();
    pair.a.writeChunk = 0;  // the stream takes nothing for a while
    for (int i = 0; i < 20; ++i) Pass();
    pair.a.writeChunk = 1;  // then a byte per write
    Run(2000, 10);
    const Bytes w = Wire();
    ASSERT_GE(w.size(), DataFrame(payload).size());
    EXPECT_EQ(HexBytes(DataFrame(payload)), HexBytes(Bytes(w.begin(), w.begin() + DataFrame(payload).size())));
}

TEST_F(LinkTest, PeersRequestToSendSwitchesOnFlowControlForGood) {
    Pass();
    Wire();
    upper.toSend = {Pattern(10, 1), Pattern(10, 2)};
    pair.a.Inject(Frame(0xAB, {}));
    Pass();
    EXPECT_EQ(1, link.m_FlowControl);
    Bytes w = Wire();
    EXPECT_EQ(HexBytes(Frame(0xAC, {})), HexBytes(w));  // permission granted, no data yet

    // Without permission it only asks, never sends data or keep-alives.
    Bytes all;
    for (int i = 0; i < 300; ++i) {
        if (i % 50 == 0) pair.a.Inject(kKeepAlive);
        Run(10, 10);
        const Bytes part = Wire();
        all.insert(all.end(), part.begin(), part.end());
    }
    EXPECT_EQ(0u, CountOf(all, kKeepAlive));
    EXPECT_EQ(0u, CountOf(all, DataFrame(Pattern(10, 1))));
    EXPECT_GE(CountOf(all, Frame(0xAB, {})), 2u);
    EXPECT_EQ(2u, upper.toSend.size());

    // One permission, one data frame: the peer grants it right after a request.
    for (int i = 0; i < 200 && CountOf(w = Wire(), Frame(0xAB, {})) == 0; ++i) Run(10, 10);
    ASSERT_EQ(1u, CountOf(w, Frame(0xAB, {})));
    pair.a.Inject(Frame(0xAC, {}));
    Pass();
    w = Wire();
    EXPECT_EQ(1u, CountOf(w, DataFrame(Pattern(10, 1))));
    EXPECT_EQ(1u, upper.toSend.size());
    for (int i = 0; i < 5; ++i) Pass();
    EXPECT_EQ(0u, CountOf(Wire(), DataFrame(Pattern(10, 2))));
    EXPECT_EQ(1u, upper.toSend.size());

    // The peer's next request is answered with a clear to send.
    pair.a.Inject(Frame(0xAB, {}));
    Pass();
    EXPECT_EQ(1u, CountOf(Wire(), Frame(0xAC, {})));
}

TEST_F(LinkTest, CountsTheLastSecondAndPrintsItInDebugMode) {
    link.m_Debug = 1;
    CaptureStdout out;
    Pass();  // first tick; connects and sends a keep-alive
    Bytes bad = DataFrame({1, 2, 3});
    bad[6] ^= 0xFF;
    pair.a.Inject(Concat({DataFrame({9, 9}), bad}));
    clock.Advance(500);
    Pass();
    clock.Advance(500);
    Pass();  // second tick
    const uint32_t rxBytes = static_cast<uint32_t>(DataFrame({9, 9}).size() + bad.size());
    EXPECT_EQ(rxBytes, link.m_RxLastSecond.bytes);
    EXPECT_EQ(1u, link.m_RxLastSecond.frames);
    EXPECT_EQ(1u, link.m_RxLastSecond.errors);
    EXPECT_EQ(5u, link.m_TxLastSecond.bytes);
    EXPECT_EQ(1u, link.m_TxLastSecond.frames);
    const std::string text = out.Stop();
    EXPECT_NE(std::string::npos, text.find("RX:0b 0E TX:0b     \r\n"));
    EXPECT_NE(std::string::npos, text.find("RX:" + std::to_string(rxBytes) + "b 1E TX:5b     \r\n")) << text;
}

TEST_F(LinkTest, BothDirectionsDisabledClosesTheStream) {
    Pass();
    link.m_RX.enabled = 0;
    link.m_TX.enabled = 0;
    Pass();
    EXPECT_EQ(1, pair.a.disconnects);
    EXPECT_EQ(0, link.m_Connected);
    clock.Advance(10000);
    Pass();
    EXPECT_EQ(1, pair.a.connects);  // nothing reconnects a link nobody uses
}

TEST_F(LinkTest, ReceivedErrorIsPrintedAndTheFrameStillCounts) {
    upper.receivedAnswer = -7;
    pair.a.Inject(DataFrame({1}));
    CaptureStdout out;
    Pass();
    EXPECT_NE(std::string::npos, out.Stop().find("_wComLink->m_FuncOut.received: -7\r\n"));
    EXPECT_EQ(1u, link.m_RxCount.frames);
}

TEST(wComLinkRecord, AllocatedLinkStartsConnectedWithoutConnectAndIsFreedOnce) {
    TestClock clock;
    const auto before = WAllocator_GetStats();
    wComLink* l = nullptr;
    ASSERT_EQ(0, wComLink_InitializePtr(nullptr, nullptr, nullptr, nullptr, nullptr, &l));
    ASSERT_NE(nullptr, l);
    EXPECT_EQ(1, l->m_Connected);
    EXPECT_EQ(clock.Monotonic() + 6000, l->m_LinkDeadline);
    EXPECT_EQ(500, l->m_MaxSize);
    EXPECT_EQ(500, wComLink_GetMaxSize(l, nullptr));
    wComLink_DisposePtr(&l);
    EXPECT_EQ(nullptr, l);
    wComLink_DisposePtr(&l);
    EXPECT_EQ(before.live, WAllocator_GetStats().live);

    WAllocator_FailAfter(1);
    EXPECT_EQ(-1, wComLink_InitializePtr(nullptr, nullptr, nullptr, nullptr, nullptr, &l));
    WAllocator_FailAfter(0);
}

}  // namespace
