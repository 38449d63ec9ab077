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
#include "network/wComLink.h"
#include "network/wComNetwork.h"
#include "network/wComTransport.h"
#include "tests/network/TransportTestUtil.h"
#include "tests/support/StreamPair.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

// The layers are joined by function tables: going down, the link asks the network layer for the
// next message and that asks the transport; going up, each hands on what it received.
// `m_FuncLower` lets an upper layer ask the one below for its size limit.
struct Stack {
    wComLink link{};
    wComNetwork net{};
    wComTransport transport{};
    // What the owner above the transport does with a received request.
    int (*handler)(Stack* self, ComMessage* m, uint64_t now) = nullptr;
    std::vector<ComMessage> got;
    std::vector<Bytes> gotBodies;

    // The context is kept by the link and must outlive the stack. `connect` may be NULL for a
    // stream that is already open.
    Stack(void* context, wComLink_ConnectFunc connect, wComLink_ReadFunc read, wComLink_WriteFunc write,
          wComLink_DisconnectFunc disconnect) {
        CaptureStdout quiet;
        wComLink_Initialize(&link, context, connect, read, write, disconnect);
        wComNetwork_Initialize(&net, nullptr, nullptr);
        wComTransport_Initialize(&transport);
        link.m_FuncOut = {0, &net, wComNetwork_NextMessage, wComNetwork_MessageReceived, 0};
        net.m_FuncLower = {0, &link, wComLink_GetMaxSize};
        net.m_FuncOut = {0, &transport, wComTransport_NextMessage, wComTransport_MessageReceived, 0};
        transport.m_FuncLower = {0, &net, wComNetwork_GetMaxSize};
        transport.m_FuncOut.user = this;
        // The lambda captures nothing, so that it converts to a plain function pointer; the stack
        // comes back through `user`.
        transport.m_FuncOut.received = [](void* user, ComMessage* m, uint64_t now) {
            auto* self = static_cast<Stack*>(user);
            self->got.push_back(*m);
            // The body is copied aside because the copied message struct holds only pointers into
            // the buffer. Tests read bodies from `gotBodies`, at the same index as in `got`.
            self->gotBodies.emplace_back(m->buffer.m_ReadPtr, m->buffer.m_ReadPtr + m->buffer.m_BytesLeft);
            // Without a handler the result is 0, not accepted, which the test of the unanswered
            // request relies on.
            return self->handler ? self->handler(self, m, now) : 0;
        };
    }
    // Taken down from the top, so that no layer outlives the one below it that it points to.
    ~Stack() {
        CaptureStdout quiet;
        wComTransport_Dispose(&transport);
        wComNetwork_Dispose(&net);
        wComLink_Dispose(&link);
    }
    // The layers hold each other's addresses and the transport holds `this`, so a copy would still
    // point into the original.
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    // The network layer needs no call of its own here; the link and the transport drive it through
    // the function tables.
    void Work(uint64_t now) {
        wComLink_Work(&link, now);
        wComTransport_Work(&transport, now);
    }
    ComMessage* Send(uint32_t type, const char* method, const Bytes& body, uint64_t timeout, int retries,
                     EventLog* log) {
        ComMessage* m = nullptr;
        EXPECT_EQ(0, wComTransport_CreateMessage(&transport, type, 0, &m));
        m->source = V("UI8(1)");
        m->destination = V("UI8(2)");
        m->sequence = V("UI64(1)");
        EXPECT_EQ(0, ComMessage_SetMethodString(m, method));
        if (!body.empty()) {
            EXPECT_EQ(0, Buffer_AddBuffer(&m->buffer, body.data(), static_cast<uint32_t>(body.size())));
        }
        // Set before the send, so that the log misses none of the message's events.
        if (log) {
            EXPECT_EQ(0, ComMessage_SetCallback(m, EventLog::Callback, log));
        }
        EXPECT_EQ(0, wComTransport_SendMessage(&transport, m, timeout, retries));
        return m;
    }
};

// A request handler that answers type 8 with "pong" and accepts everything else.
int AnswerPing(Stack* self, ComMessage* m, uint64_t) {
    // Returning 1 accepts the message, which is what gets the type 6 upload its type 7
    // acknowledgement.
    if (m->type != 8) return 1;
    ComMessage* answer = nullptr;
    if (wComTransport_CreateReponseMessage(&self->transport, 0, m, &answer) != 0) return 0;
    // sizeof counts the closing zero, so the answer's body is 5 bytes.
    const char pong[] = "pong";
    (void)Buffer_AddBuffer(&answer->buffer, pong, sizeof pong);
    (void)wComTransport_SendMessage(&self->transport, answer, 1000, 0);
    return 1;
}

// Splits a captured byte stream into (start byte, payload) frames; bytes outside frames are skipped.
std::vector<std::pair<uint8_t, Bytes>> SplitFrames(const Bytes& w) {
    std::vector<std::pair<uint8_t, Bytes>> out;
    size_t i = 0;
    // A frame starts with 5 bytes: the start byte, a two-byte length and a two-byte checksum over
    // those three, both high byte first.
    while (i + 5 <= w.size()) {
        const uint8_t s = w[i];
        // A byte that only looks like a start byte fails the checksum, and the search moves on by
        // one byte, not by a whole supposed frame.
        if ((s != 0xFF && (s < 0xAA || s > 0xAC)) || RefX25(&w[i], 3) != ((w[i + 3] << 8) | w[i + 4])) {
            ++i;
            continue;
        }
        // For example 0x01 0x90 gives 400.
        const size_t n = (w[i + 1] << 8) | w[i + 2];
        // A frame without payload ends after its header; it has no trailing two bytes.
        if (n == 0) {
            out.push_back({s, {}});
            i += 5;
            continue;
        }
        // A frame cut off at the end of the capture is dropped. A whole one takes 7 + n bytes, so
        // a 10-byte payload takes 17; the two bytes after the payload are skipped, not checked.
        if (i + 7 + n > w.size()) break;
        out.push_back({s, Bytes(w.begin() + static_cast<std::ptrdiff_t>(i + 5), w.begin() + static_cast<std::ptrdiff_t>(i + 5 + n))});
        i += 7 + n;
    }
    return out;
}

const Bytes kIdRequest{0x01, 0x02, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00, 0x02, 0x01};

TEST(wComStack, AfterConnectTheWireShowsSixIdRequestsASecondApartAndOnlyThenOtherTraffic) {
    TestClock clock;
    MemoryStreamPair pair;
    Stack a(&pair.a, MemoryStreamEnd::Connect, MemoryStreamEnd::Read, MemoryStreamEnd::Write,
            MemoryStreamEnd::Disconnect);
    EventLog log;
    // Queued before the first pass, so it is waiting all through the ID requests. Its 20 s timeout
    // outlasts the 9 s run, and its single body byte 0x42 marks it on the wire.
    a.Send(5, "status", {0x42}, 20000, 0, &log);
    const uint64_t start = clock.Monotonic();
    std::vector<uint64_t> requestsAt;
    uint64_t otherAt = 0;
    CaptureStdout quiet;
    for (uint64_t t = 0; t < 9000; t += 10) {
        if (t % 1000 == 0) pair.a.Inject(kKeepAlive);  // a silent peer that keeps the line up
        a.Work(clock.Monotonic());
        for (const auto& [s, payload] : SplitFrames(pair.a.TakeWritten())) {
            // Frames with the other start bytes, such as keep-alives, are no messages and do not
            // count as traffic here.
            if (s != 0xFF) continue;
            if (payload == kIdRequest) {
                requestsAt.push_back(clock.Monotonic() - start);
                EXPECT_EQ(0u, otherAt) << "a request after other traffic";
            } else if (otherAt == 0) {
                otherAt = clock.Monotonic() - start;
                EXPECT_EQ(0x42, payload.back());
            }
        }
        clock.Advance(10);
    }
    // gtest prints failures to stdout, so the capture ends before the checks.
    quiet.Stop();
    ASSERT_EQ(6u, requestsAt.size());
    // A second apart, give or take the one pass in which the due keep-alive goes first.
    for (size_t i = 1; i < requestsAt.size(); ++i) {
        EXPECT_GE(requestsAt[i] - requestsAt[i - 1], 1000u);
        EXPECT_LE(requestsAt[i] - requestsAt[i - 1], 1010u);
    }
    // Six requests a second apart span about 5 s; the last one also gets its full second, so the
    // queued message leaves at about 6 s, well within the run.
    EXPECT_GE(otherAt, requestsAt.back() + 1000);
    EXPECT_LE(otherAt, requestsAt.back() + 1100);
    EXPECT_EQ(1, log.Count(1));
    // No disconnect means the six requests belong to one connection and are not the sum of several
    // attempts.
    EXPECT_EQ(0, pair.a.disconnects);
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
    // Declared last and so destroyed first, while the streams they point to still exist.
    std::unique_ptr<Stack> a, b;

    void SetUp() override {
        switch (GetParam()) {
            case Kind::Memory:
                a = std::make_unique<Stack>(&memory.a, MemoryStreamEnd::Connect, MemoryStreamEnd::Read,
                                            MemoryStreamEnd::Write, MemoryStreamEnd::Disconnect);
                b = std::make_unique<Stack>(&memory.b, MemoryStreamEnd::Connect, MemoryStreamEnd::Read,
                                            MemoryStreamEnd::Write, MemoryStreamEnd::Disconnect);
                // The in-memory ends bring their own connect function, so this case must not reach
                // the descriptor setup below.
                return;
            case Kind::Pty:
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
        // The descriptors are open already, hence no connect function.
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
                // Waits at most 1 ms of real time and returns early when data is there; the test
                // clock moves by 10 ms either way.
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
    ping.answerToAnswer = 1;
    a->Send(8, "ping", {'p', 'i', 'n', 'g', 0}, 2000, 0, &ping);
    a->Send(6, "upload", Bytes(400, 0x5A), 2000, 0, &data);
    Run(300);

    ASSERT_EQ(1, ping.Count(6)) << testing::PrintToString(ping.Events());
    // Entry 0 is the send event (1), so the answer (6) is entry 1. The full order is checked at
    // the end of the test.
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

    // Exactly two: neither message was sent again although both had time to be.
    ASSERT_EQ(2u, b->got.size());
    EXPECT_EQ(8u, b->got[0].type);
    EXPECT_EQ(6u, b->got[1].type);
    EXPECT_EQ(Bytes(400, 0x5A), b->gotBodies[1]);
    EXPECT_EQ(0u, a->link.m_RxCount.errors + b->link.m_RxCount.errors);
    // Event 12 closes both lists, after the answer (6) or the acknowledgement (8).
    EXPECT_EQ((std::vector<int>{1, 6, 12}), ping.Events());
    EXPECT_EQ((std::vector<int>{1, 8, 12}), data.Events());
}

TEST_P(TwoStacks, UnansweredRequestIsResentWithItsMessageIdAndTimesOut) {
    Run(100);
    EventLog log;
    // B has no handler in this test, so it receives each copy but neither answers nor accepts it.
    ComMessage* m = a->Send(8, "ping", {}, 4000, 4, &log);
    // Read right after the send, before a pass can finish with the message.
    const uint16_t id = m->messageID.value.ui16;
    const uint64_t sentAt = clock.Monotonic();
    // Runs 200 ms past the timeout, so the closing events are in the log too.
    Run(4200);
    ASSERT_EQ(4u, b->got.size());
    for (const ComMessage& g : b->got) {
        EXPECT_EQ(ComValue_Type_UI16, g.messageID.type);
        EXPECT_EQ(id, g.messageID.value.ui16);
    }
    // The count of 4 includes the first transmission: one send (1) and three resends (2) match the
    // four copies at B, then come the timeout (10) and the end (12).
    EXPECT_EQ((std::vector<int>{1, 2, 2, 2, 10, 12}), log.Events());
    // The exact time can be expected because passes fall every 10 ms from `sentAt` on, and 4000 is
    // a multiple of 10.
    EXPECT_EQ(sentAt + 4000, log.TimeOf(10));
}

INSTANTIATE_TEST_SUITE_P(Streams, TwoStacks, ::testing::Values(Kind::Memory, Kind::Pty, Kind::Tcp),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             // Every branch builds a std::string, since the lambda's return type
                             // is deduced and the branches must agree.
                             switch (info.param) {
                                 case Kind::Memory: return std::string("InMemory");
                                 case Kind::Pty: return std::string("PseudoTerminal");
                                 default: return std::string("LoopbackTcp");
                             }
                         });

}  // namespace
