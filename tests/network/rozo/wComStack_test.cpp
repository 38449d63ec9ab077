// Whole rOzo stacks (link, network layer, transport) wired as their owners wire them, talking to
// each other over an in-memory stream, a pseudo-terminal pair and a loopback TCP connection, all
// under the test clock.
#include <gtest/gtest.h>
#include <poll.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/types/ComMessage.h"
#include "network/rozo/wComLink.h"
#include "network/rozo/wComNetwork.h"
#include "network/rozo/wComTransport.h"
#include "tests/network/rozo/StackTestUtil.h"
#include "tests/support/StreamPair.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

// Payloads are compared with this whole, so a frame that differs in a single byte counts as other
// traffic below.
const Bytes kIdRequest{0x01, 0x02, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00, 0x02, 0x01};

TEST(wComStack, AfterConnectTheWireShowsSixIdRequestsASecondApartAndOnlyThenOtherTraffic) {
    TestClock clock;
    MemoryStreamPair pair;
    Stack a(&pair.a, MemoryStreamEnd::Connect, MemoryStreamEnd::Read, MemoryStreamEnd::Write,
            MemoryStreamEnd::Disconnect);
    EventLog log;
    // Submitted before the first pass, with a time-out of 20000 ms against a run of 9000, so it
    // can wait through all the ID requests without expiring.
    a.Send(5, "status", {0x42}, 20000, 0, &log);
    const uint64_t start = clock.Monotonic();
    std::vector<uint64_t> requestsAt;
    uint64_t otherAt = 0;
    CaptureStdout quiet;
    for (uint64_t t = 0; t < 9000; t += 10) {
        if (t % 1000 == 0) pair.a.Inject(kKeepAlive);  // a silent peer that keeps the line up
        a.Work(clock.Monotonic());
        for (const auto& [s, payload] : SplitFrames(pair.a.TakeWritten())) {
            // Frames with another leading value count neither as requests nor as other traffic.
            if (s != 0xFF) continue;
            if (payload == kIdRequest) {
                requestsAt.push_back(clock.Monotonic() - start);
                EXPECT_EQ(0u, otherAt) << "a request after other traffic";
            } else if (otherAt == 0) {
                otherAt = clock.Monotonic() - start;
                // 0x42 is the body of the queued message, which ties this first frame to the
                // message sent above.
                EXPECT_EQ(0x42, payload.back());
            }
        }
        clock.Advance(10);
    }
    quiet.Stop();
    ASSERT_EQ(6u, requestsAt.size());
    // A second apart, give or take the one pass in which the due keep-alive goes first.
    for (size_t i = 1; i < requestsAt.size(); ++i) {
        EXPECT_GE(requestsAt[i] - requestsAt[i - 1], 1000u);
        EXPECT_LE(requestsAt[i] - requestsAt[i - 1], 1010u);
    }
    // The sixth request gets its full second of waiting too: with requests at 0, 1000, up to 5000,
    // the message may leave between 6000 and 6100.
    EXPECT_GE(otherAt, requestsAt.back() + 1000);
    EXPECT_LE(otherAt, requestsAt.back() + 1100);
    EXPECT_EQ(1, log.Count(1));
    EXPECT_EQ(0, pair.a.disconnects);
}

TEST(wComStack, MessageTooLargeForItsFrameIsReportedToItsSenderAndNeverReachesTheWire) {
    TestClock clock;
    MemoryStreamPair pair;
    Stack a(&pair.a, MemoryStreamEnd::Connect, MemoryStreamEnd::Read, MemoryStreamEnd::Write,
            MemoryStreamEnd::Disconnect);
    // Going straight to idle skips the ID requests, which would otherwise hold both messages back
    // for far longer than the 100 ms simulated here.
    a.net.m_ServiceState = wComNetwork_Service_Idle;
    EventLog tooBig, fits;
    // Header of these messages: 7 fixed bytes, messageID 3, sequence 9, source 2, destination 2 = 23.
    a.Send(5, "", Bytes(500 - 23 + 1, 0x01), 5000, 0, &tooBig);
    // 477 body bytes and the 23 of the header make exactly 500, the largest frame that passes. The
    // message before it has 478, so 501 in total.
    a.Send(5, "", Bytes(500 - 23, 0x02), 5000, 0, &fits);
    CaptureStdout quiet;
    // The output of all passes is joined before it is split, so a frame written in pieces over
    // several passes is still found whole.
    Bytes wire;
    for (int i = 0; i < 10; ++i) {
        a.Work(clock.Monotonic());
        const Bytes part = pair.a.TakeWritten();
        wire.insert(wire.end(), part.begin(), part.end());
        clock.Advance(10);
    }
    quiet.Stop();
    // Event 11 comes without a preceding 1: the oversized message is never reported as sent, yet
    // it is still released with 12.
    EXPECT_EQ((std::vector<int>{11, 12}), tooBig.Events());
    EXPECT_EQ((std::vector<int>{1, 12}), fits.Events());
    size_t dataFrames = 0;
    for (const auto& [s, payload] : SplitFrames(wire)) {
        if (s != 0xFF) continue;
        ++dataFrames;
        EXPECT_EQ(500u, payload.size());
        EXPECT_EQ(0x02, payload.back());
    }
    EXPECT_EQ(1u, dataFrames);
}

enum class Kind { Memory, Pty, Tcp };

// Two stacks on the two ends of one stream.
class TwoStacks : public ::testing::TestWithParam<Kind> {
protected:
    TestClock clock;
    MemoryStreamPair memory;
    PtyPair pty;
    LoopbackTcpPair tcp;
    FdStream sa, sb;
    // Declared last and so destroyed first, while the streams and descriptors the stacks point to
    // still exist.
    std::unique_ptr<Stack> a, b;

    void SetUp() override {
        switch (GetParam()) {
            case Kind::Memory:
                a = std::make_unique<Stack>(&memory.a, MemoryStreamEnd::Connect, MemoryStreamEnd::Read,
                                            MemoryStreamEnd::Write, MemoryStreamEnd::Disconnect);
                b = std::make_unique<Stack>(&memory.b, MemoryStreamEnd::Connect, MemoryStreamEnd::Read,
                                            MemoryStreamEnd::Write, MemoryStreamEnd::Disconnect);
                // Both stacks are complete here. The other two kinds leave the switch to share the
                // descriptor-based construction below it.
                return;
            case Kind::Pty:
                // A fatal failure in SetUp keeps the test body from running, so no test
                // dereferences the stacks that were not created.
                ASSERT_TRUE(pty.Ok());
                sa.fd = pty.master;
                sb.fd = pty.slave;
                break;
            case Kind::Tcp:
                ASSERT_TRUE(tcp.Ok());
                sa.fd = tcp.client;
                sb.fd = tcp.server;
                break;
        }
        // The descriptors are already open, hence no connect function.
        a = std::make_unique<Stack>(&sa, nullptr, FdStream::Read, FdStream::Write, FdStream::Disconnect);
        b = std::make_unique<Stack>(&sb, nullptr, FdStream::Read, FdStream::Write, FdStream::Disconnect);
    }
    // Passes 10 ms apart; over real streams each pass also gives the kernel a moment to deliver.
    void Run(uint64_t ms) {
        CaptureStdout quiet;
        for (uint64_t t = 0; t < ms; t += 10) {
            a->Work(clock.Monotonic());
            b->Work(clock.Monotonic());
            if (GetParam() != Kind::Memory) {
                pollfd p[2] = {{sa.fd, POLLIN, 0}, {sb.fd, POLLIN, 0}};
                // Waits at most 1 ms of real time and returns sooner when data is ready. The
                // result is not needed, as the next pass reads whatever has arrived.
                poll(p, 2, 1);
            }
            clock.Advance(10);
        }
    }
};

TEST_P(TwoStacks, RequestIsAnsweredAndAMessageToAcknowledgeIsAcknowledged) {
    b->handler = AnswerPing;
    Run(100);  // the network-ID exchange settles both sides at once
    EXPECT_EQ(wComNetwork_Service_Idle, a->net.m_ServiceState);
    EXPECT_EQ(wComNetwork_Service_Idle, b->net.m_ServiceState);

    EventLog ping, data;
    // Returning 1 from the answer event finishes the request.
    ping.answerToAnswer = 1;
    a->Send(8, "ping", {'p', 'i', 'n', 'g', 0}, 2000, 0, &ping);
    a->Send(6, "upload", Bytes(400, 0x5A), 2000, 0, &data);
    Run(300);

    ASSERT_EQ(1, ping.Count(6)) << testing::PrintToString(ping.Events());
    // Entry 0 is the sent event, so the answer is entry 1.
    const EventLog::Entry& answer = ping.entries[1];
    EXPECT_EQ(9u, answer.replyType);
    EXPECT_EQ((Bytes{'p', 'o', 'n', 'g', 0}), answer.replyBody);
    EXPECT_TRUE(SameValue(V("UI8(2)"), answer.reply.source));
    EXPECT_TRUE(SameValue(V("UI8(1)"), answer.reply.destination));
    EXPECT_EQ(1u, answer.reply.hop);

    ASSERT_EQ(1, data.Count(8)) << testing::PrintToString(data.Events());
    const EventLog::Entry& ack = data.entries[1];
    EXPECT_EQ(7u, ack.replyType);
    EXPECT_TRUE(SameValue(V("UI8(2)"), ack.reply.source));  // source and destination swapped
    EXPECT_TRUE(SameValue(V("UI8(1)"), ack.reply.destination));

    ASSERT_EQ(2u, b->got.size());
    EXPECT_EQ(8u, b->got[0].type);
    EXPECT_EQ(6u, b->got[1].type);
    EXPECT_EQ(Bytes(400, 0x5A), b->gotBodies[1]);
    EXPECT_EQ(0u, a->link.m_RxCount.errors + b->link.m_RxCount.errors);
    EXPECT_EQ((std::vector<int>{1, 6, 12}), ping.Events());
    EXPECT_EQ((std::vector<int>{1, 8, 12}), data.Events());
}

TEST_P(TwoStacks, UnansweredRequestIsResentWithItsMessageIdAndTimesOut) {
    Run(100);
    EventLog log;
    ComMessage* m = a->Send(8, "ping", {}, 4000, 4, &log);
    // Copied now because the queue frees the message after its time-out, before the comparison
    // below.
    const uint16_t id = m->messageID.value.ui16;
    const uint64_t sentAt = clock.Monotonic();
    // No handler is set on b, so nothing answers. The 200 ms beyond the time-out leave room for
    // the release event.
    Run(4200);
    ASSERT_EQ(4u, b->got.size());
    for (const ComMessage& g : b->got) {
        EXPECT_EQ(ComValue_Type_UI16, g.messageID.type);
        EXPECT_EQ(id, g.messageID.value.ui16);
    }
    // Four transmissions, a second apart, give one event 1 and three events 2; then come the
    // time-out and the release.
    EXPECT_EQ((std::vector<int>{1, 2, 2, 2, 10, 12}), log.Events());
    // The time can be exact because passes fall on multiples of 10 ms after sentAt, and 4000 is
    // one of them.
    EXPECT_EQ(sentAt + 4000, log.TimeOf(10));
}

INSTANTIATE_TEST_SUITE_P(Streams, TwoStacks, ::testing::Values(Kind::Memory, Kind::Pty, Kind::Tcp),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             // Test names must be unique and may hold only letters, digits and
                             // underscores.
                             switch (info.param) {
                                 case Kind::Memory: return std::string("InMemory");
                                 case Kind::Pty: return std::string("PseudoTerminal");
                                 default: return std::string("LoopbackTcp");
                             }
                         });

}  // namespace
