// Two whole rOzo stacks (link, network layer, transport, devices and sessions) talking over an
// in-memory stream and over loopback TCP, under the test clock: the device requests, a JSON
// request to a session, the keep-alive schedule and a segmented transfer, all seen as the peer
// sees them.
#include <gtest/gtest.h>
#include <jansson.h>
#include <poll.h>

#include <memory>
#include <string>
#include <vector>

#include "network/rozo/wComDevice.h"
#include "network/rozo/wComLink.h"
#include "network/rozo/wComNetwork.h"
#include "network/rozo/wComSession.h"
#include "network/rozo/wComTransport.h"
#include "tests/network/rozo/DeviceTestUtil.h"
#include "tests/network/rozo/DeviceStackTestUtil.h"
#include "tests/support/StreamPair.h"

using namespace vz::test;

namespace {

// A hosts the sessions and answers, while B sends the requests and is where most results are
// observed.
constexpr char kA[] = "11111111-2222-4333-8444-555555555555";
constexpr char kB[] = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr char kServices[] = "d811ca06-3763-471f-8145-76581cae2e25";

enum class Kind { Memory, Tcp };

// Members are destroyed in reverse order, so the stacks must stay declared after the streams,
// logs, configuration and clock. Each stack is given the address of its stream end, which has to
// remain valid for as long as the stack exists.
class Stacks : public ::testing::TestWithParam<Kind> {
protected:
    TempWorkDir dir;
    TestClock clock;
    ScopedConfig config{R"({"name":"Plant room","area":"Level 2","rights":"00000000-0000-0000-0000-000000000000#LRWCD;"})"};
    MemoryStreamPair memory;
    LoopbackTcpPair tcp;
    FdStream sa, sb;
    // The stacks report to these to their end: they outlive them.
    EventLog log, other;
    std::unique_ptr<DeviceStack> a, b;
    uint64_t start = 0;

    void SetUp() override {
        if (GetParam() == Kind::Memory) {
            // The in-memory ends get a connect function. The TCP pair is connected before the
            // stacks are built, so its stacks get nullptr in that place.
            a = std::make_unique<DeviceStack>(&memory.a, MemoryStreamEnd::Connect, MemoryStreamEnd::Read,
                                        MemoryStreamEnd::Write, MemoryStreamEnd::Disconnect, kA);
            b = std::make_unique<DeviceStack>(&memory.b, MemoryStreamEnd::Connect, MemoryStreamEnd::Read,
                                        MemoryStreamEnd::Write, MemoryStreamEnd::Disconnect, kB);
        } else {
            // A fatal failure in SetUp keeps the test body from running, so no test goes on with
            // stacks that were not built.
            ASSERT_TRUE(tcp.Ok());
            sa.fd = tcp.client;
            sb.fd = tcp.server;
            a = std::make_unique<DeviceStack>(&sa, nullptr, FdStream::Read, FdStream::Write, FdStream::Disconnect, kA);
            b = std::make_unique<DeviceStack>(&sb, nullptr, FdStream::Read, FdStream::Write, FdStream::Disconnect, kB);
        }
        start = clock.Monotonic();
    }
    // Simulated time moves in steps of 10 ms: Run(100) works each stack ten times and leaves the
    // clock 100 ms later. A works before B in each step, so what B sends is read by A in a later
    // step at the earliest.
    void Run(uint64_t ms) {
        CaptureStdout quiet;
        for (uint64_t t = 0; t < ms; t += 10) {
            a->Work(clock.Monotonic());
            b->Work(clock.Monotonic());
            if (GetParam() == Kind::Tcp) {
                pollfd p[2] = {{sa.fd, POLLIN, 0}, {sb.fd, POLLIN, 0}};
                // Loopback delivery takes real time, which the test clock knows nothing of.
                // Waiting up to one real millisecond for either end to become readable keeps
                // simulated time-outs from running ahead of bytes still on their way.
                poll(p, 2, 1);
            }
            clock.Advance(10);
        }
    }
    // The session is bound to no remote device. The caller has to dispose it before the test ends,
    // while its stack still exists; if creation fails, the result is nullptr.
    wComSession* Open(DeviceStack& s, const char* type, const ComValue& id, const ComValue& instance) {
        CaptureStdout quiet;
        wComSession* session = nullptr;
        EXPECT_EQ(0, wComDevice_CreateSession(s.device, type, &id, &instance, nullptr, &session));
        return session;
    }
    // The request leaves from B with a time-out of 3000 ms of test time. A null destination leaves
    // the field as created, which addresses all devices; a null json sends an empty body with no
    // content type set.
    ComMessage* Request(uint32_t type, const char* method, const ComValue* to, const ComValue& sid,
                        const ComValue& inst, const char* json, EventLog* log) {
        ComMessage* m = nullptr;
        EXPECT_EQ(0, wComDevice_CreateMessage(b->device, type, -1, &m));
        if (to) m->destination = *to;
        m->sessionID = sid;
        m->sessionInstance = inst;
        EXPECT_EQ(0, ComMessage_SetMethodString(m, method));
        if (json) {
            m->contentType = 2;
            // The terminating zero is part of the body, hence the added one; "{}" travels as three
            // bytes.
            EXPECT_EQ(0, Buffer_AddBuffer(&m->buffer, json, static_cast<uint32_t>(std::strlen(json) + 1)));
        }
        if (log) {
            EXPECT_EQ(0, ComMessage_SetCallback(m, EventLog::Callback, log));
        }
        CaptureStdout quiet;
        EXPECT_EQ(0, wComDevice_SendMessage(b->device, m, 3000, 0));
        return m;
    }
};

TEST_P(Stacks, DiscoverToAllIsAnsweredWithVersionZerosTextsAndTheSessions) {
    const ComValue services = V("STRING(Services)"), zero = V("UI8(0)");
    wComSession* s = Open(*a, kServices, services, zero);
    // Gives both stacks time to exchange network IDs before the first request goes out.
    Run(100);
    (void)Request(2, "Discover", nullptr, None(), None(), nullptr, &log);
    Run(300);
    const std::vector<Heard> answers = b->Of(3, "Discover");
    ASSERT_EQ(1u, answers.size());
    EXPECT_TRUE(SameValue(UUIDValue(kA), answers[0].source));
    uuid type;
    ASSERT_EQ(0, uuid_Parse(&type, kServices));
    // The body is a version byte, sixteen zero bytes, then the name and area as zero-terminated
    // texts. Each session follows as its raw type UUID, its ID and its instance, the last two with
    // a leading type byte.
    const Bytes expected = Concat({{0x01}, Bytes(16, 0), {'P', 'l', 'a', 'n', 't', ' ', 'r', 'o', 'o', 'm', 0},
                                   {'L', 'e', 'v', 'e', 'l', ' ', '2', 0}, Bytes(type.data, type.data + 16),
                                   {ComValue_Type_STRING, 'S', 'e', 'r', 'v', 'i', 'c', 'e', 's', 0},
                                   {ComValue_Type_UI8, 0}});
    EXPECT_EQ(HexBytes(expected), HexBytes(answers[0].body));
    ASSERT_EQ(1, log.Count(6));  // the request to all collects answers until its time-out
    CaptureStdout quiet;
    wComSession_Dispose(s);
}

TEST_P(Stacks, AJsonRequestToASessionIsAnsweredAndAnUnknownMethodGetsNothing) {
    const ComValue services = V("STRING(Services)"), zero = V("UI8(0)");
    wComSession* s = Open(*a, kServices, services, zero);
    // The handler returns 0 for both methods, so the difference lies in *data: "list" sets it and
    // is answered, while "frobnicate" leaves it alone and B hears nothing.
    s->m_Callbacks.json = [](void*, ComMessage* m, json_t*, json_t** data, uint64_t) {
        if (std::strcmp(m->method.value.text, "list") != 0) return 0;
        *data = json_pack("[{s:s,s:b}]", "name", "Logics", "enabled", 1);
        return 0;
    };
    Run(100);
    EventLog& list = log;
    EventLog& unknown = other;
    list.answerToAnswer = 1;
    const ComValue to = UUIDValue(kA);
    (void)Request(8, "list", &to, services, zero, "{}", &list);
    (void)Request(8, "frobnicate", &to, services, zero, "{}", &unknown);
    Run(500);
    const std::vector<Heard> answers = b->Of(9);
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ("list", answers[0].method);
    EXPECT_EQ(2u, answers[0].contentType);
    // The session wraps the handler's array in an object with a code of 0, and the text arrives
    // with its terminating zero.
    EXPECT_EQ(std::string(R"({"code":0,"data":[{"name":"Logics","enabled":true}]})") + '\0', BodyText(answers[0].body));
    EXPECT_EQ(1, list.Count(6));
    // Both requests did reach A, so the single answer above is not the result of a lost request.
    EXPECT_EQ(2u, a->Of(8).size());
    // Together with the 500 ms already run, this takes the clock past the 3000 ms time-out of the
    // unanswered request.
    Run(3000);
    EXPECT_EQ(0, unknown.Count(6));
    EXPECT_EQ(1, unknown.Count(10));  // nothing came back: the request timed out
    CaptureStdout quiet;
    wComSession_Dispose(s);
}

TEST_P(Stacks, KeepAlivesArriveOnceASecondForTenSecondsThenEveryTen) {
    Run(100);  // the network-ID exchange
    const uint64_t opened = clock.Monotonic();
    wComSession* s = Open(*a, kServices, V("STRING(Services)"), V("UI8(0)"));
    Run(41000);
    std::vector<uint64_t> at;
    for (const Heard& h : b->Of(1, "CF")) at.push_back(h.at - opened);
    // The first eleven fall at about 0, 1, 2 and so on up to 10 seconds after opening, the other
    // three at about 20, 30 and 40. Running for 41 seconds leaves room for the last one.
    ASSERT_EQ(11u + 3u, at.size()) << testing::PrintToString(at);
    // Gaps 1 to 10 are the one-second ones and may be 10 ms short or 110 ms long, because work
    // happens in 10 ms steps and frames need time to cross.
    for (size_t i = 1; i < 11; ++i) {
        EXPECT_GE(at[i] - at[i - 1], 990u) << i;
        EXPECT_LE(at[i] - at[i - 1], 1110u) << i;
    }
    for (size_t i = 11; i < at.size(); ++i) {
        EXPECT_GE(at[i] - at[i - 1], 9900u) << i;
        EXPECT_LE(at[i] - at[i - 1], 10110u) << i;
    }
    CaptureStdout quiet;
    wComSession_Dispose(s);
}

TEST_P(Stacks, ABodyOfManyFramesArrivesWholeThroughTheRealLayers) {
    Run(100);
    Bytes got;
    a->device->m_FuncOut.user = &got;
    // The handler copies the unread part of the body, m_BytesLeft bytes from m_ReadPtr, so that
    // the comparison below does not depend on the message still existing. The lambda captures
    // nothing and reaches the target through the user pointer.
    a->device->m_FuncOut.received = [](void* u, ComMessage* m, uint64_t) {
        static_cast<Bytes*>(u)->assign(m->buffer.m_ReadPtr, m->buffer.m_ReadPtr + m->buffer.m_BytesLeft);
        return 1;
    };
    const Bytes body = Pattern(3000, 11);
    const ComValue to = UUIDValue(kA);
    ComMessage* big = nullptr;
    ASSERT_EQ(0, wComDevice_CreateMessage(b->device, 6, -1, &big));
    big->destination = to;
    ASSERT_EQ(0, Buffer_AddBuffer(&big->buffer, body.data(), 3000));
    EventLog& bigLog = log;
    ASSERT_EQ(0, ComMessage_SetCallback(big, EventLog::Callback, &bigLog));
    {
        CaptureStdout quiet;
        ASSERT_EQ(0, wComDevice_SendMessage(b->device, big, 3000, 0));
    }
    Run(2000);
    EXPECT_EQ(body, got);
    EXPECT_GE(a->Of(11).size(), 8u);  // request, at least six pieces, confirmation
    EXPECT_EQ(2, bigLog.Count(8));  // A's acknowledgement of the type 6, and the transfer done
    EXPECT_EQ(1, bigLog.Count(12));
    // The transfer must also succeed without a single receive error on either link; otherwise a
    // repeated frame could hide a damaged one.
    EXPECT_EQ(0u, a->link.m_RxCount.errors + b->link.m_RxCount.errors);
}

INSTANTIATE_TEST_SUITE_P(Streams, Stacks, ::testing::Values(Kind::Memory, Kind::Tcp),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return std::string(info.param == Kind::Memory ? "InMemory" : "LoopbackTcp");
                         });

}  // namespace
