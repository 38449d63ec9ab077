// The link over real byte streams: a pseudo-terminal pair (as a serial line) and a loopback TCP
// connection. The far side is the raw descriptor, written and read by the test.
#include <gtest/gtest.h>
#include <poll.h>

#include <string>

#include "network/rozo/wComLink.h"
#include "tests/network/rozo/LinkTestUtil.h"
#include "tests/support/StreamPair.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

// Picks the pair of descriptors that SetUp puts under the link, so that one test body runs over
// both transports.
enum class Kind { Pty, Tcp };

class LinkOverStream : public ::testing::TestWithParam<Kind> {
protected:
    TestClock clock;
    PtyPair pty;
    LoopbackTcpPair tcp;
    FdStream stream;
    // Raw descriptor of the end the test plays; -1 until SetUp has picked the pair.
    int far = -1;
    wComLink link{};
    UpperLayer upper;

    void SetUp() override {
        if (GetParam() == Kind::Pty) {
            ASSERT_TRUE(pty.Ok());
            stream.fd = pty.slave;
            far = pty.master;
        } else {
            ASSERT_TRUE(tcp.Ok());
            stream.fd = tcp.client;
            far = tcp.server;
        }
        // Both streams are open already, so the link gets no connect function: it then starts out
        // as connected and can talk in its first pass.
        ASSERT_EQ(0, wComLink_Initialize(&link, &stream, nullptr, FdStream::Read, FdStream::Write, FdStream::Disconnect));
        link.m_FuncOut.user = &upper;
        link.m_FuncOut.next = UpperLayer::Next;
        link.m_FuncOut.received = UpperLayer::Received;
    }

    // Works the link until `n` payloads arrived or the real-time budget is spent (the bytes are
    // in the kernel already; this only waits for them to become readable).
    void WorkUntilReceived(size_t n, int budgetMS = 2000) {
        // The budget counts rounds of up to 2 ms, so 2000 allows about 1000 passes. The test clock
        // stands still meanwhile, so waiting here can neither make a keep-alive due nor run into
        // the silence limit.
        for (int waited = 0; upper.received.size() < n && waited < budgetMS; waited += 2) {
            wComLink_Work(&link, clock.Monotonic());
            if (upper.received.size() >= n) break;
            pollfd p{stream.fd, POLLIN, 0};
            poll(&p, 1, 2);
        }
    }
};

TEST_P(LinkOverStream, IdleLineShowsTheKeepAliveFrameOnTheFarSide) {
    // Passes at 0, 1000 and 2000 ms each owe one keep-alive. The far side never answers, but the
    // test ends well before the 6 s after which a silent line is renewed.
    for (int second = 0; second < 3; ++second) {
        wComLink_Work(&link, clock.Monotonic());
        const Bytes got = DrainFd(far, 5);
        EXPECT_EQ(HexBytes(kKeepAlive), HexBytes(got)) << second;
        clock.Advance(1000);
    }
}

TEST_P(LinkOverStream, FrameSplitAtEveryByteBoundaryArrivesOnce) {
    const Bytes payload = Pattern(24, 11);
    const Bytes f = DataFrame(payload);
    // The frame has 24 payload bytes plus 5 of header and 2 of CRC, 31 in all, so k runs from 1 to
    // 30 and neither part is ever empty.
    for (size_t k = 1; k < f.size(); ++k) {
        upper.received.clear();
        ASSERT_TRUE(WriteAllFd(far, Bytes(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(k))));
        // Expected to run out of its short budget: about ten passes let the link take in the first
        // part before the rest is written.
        WorkUntilReceived(1, 20);
        EXPECT_TRUE(upper.received.empty()) << k;
        ASSERT_TRUE(WriteAllFd(far, Bytes(f.begin() + static_cast<std::ptrdiff_t>(k), f.end())));
        WorkUntilReceived(1);
        ASSERT_EQ(1u, upper.received.size()) << k;
        EXPECT_EQ(payload, upper.received[0]);
    }
    EXPECT_EQ(0u, link.m_RxCount.errors);
}

TEST_P(LinkOverStream, GarbageAndABadFrameCostOneErrorAndTheNextFrameArrives) {
    Bytes bad = DataFrame(Pattern(30, 2));
    // Index 12 is payload byte 7, behind the 5 header bytes. The header stays valid, so the frame
    // is read to its end and fails on the payload CRC.
    bad[12] ^= 0x10;
    const Bytes good = Pattern(30, 3), last = Pattern(500, 4);
    ASSERT_TRUE(WriteAllFd(far, Concat({{0x13, 0x37, 0x00}, bad, {0x55, 0x66}, DataFrame(good), {0x01}, DataFrame(last)})));
    WorkUntilReceived(2);
    ASSERT_EQ(2u, upper.received.size());
    EXPECT_EQ(good, upper.received[0]);
    EXPECT_EQ(last, upper.received[1]);
    EXPECT_EQ(1u, link.m_RxCount.errors);
}

TEST_P(LinkOverStream, DataFramesReachTheFarSideWhole) {
    upper.toSend = {Pattern(500, 1), Pattern(1, 2)};
    Bytes got;
    // The first pass owes a keep-alive, so it precedes the data. As the clock stands still no
    // second one can slip in between: 5 + 507 + 8 = 520 bytes.
    const Bytes want = Concat({kKeepAlive, DataFrame(Pattern(500, 1)), DataFrame(Pattern(1, 2))});
    for (int i = 0; i < 500 && got.size() < want.size(); ++i) {
        wComLink_Work(&link, clock.Monotonic());
        const Bytes part = DrainFd(far, 1, 2);
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(HexBytes(want), HexBytes(got));
}

INSTANTIATE_TEST_SUITE_P(Streams, LinkOverStream, ::testing::Values(Kind::Pty, Kind::Tcp),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             // The text becomes the last part of the test name, where gtest takes
                             // only letters, digits and underscores.
                             return std::string(info.param == Kind::Pty ? "PseudoTerminal" : "LoopbackTcp");
                         });

}  // namespace
