// The datagram links: the checks of a received datagram in their order, creation, and the state
// machine over sockets on 127.0.0.1 (the links' addresses are pointed at loopback ports, so that
// nothing leaves this machine; real broadcast and multicast run in the namespace peer tests).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include "core/StateMachineWorker.h"
#include "network/stream/UDPBroadcast.h"
#include "network/stream/UDPMulticast.h"
#include "tests/network/rozo/LinkTestUtil.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

void PrintTo(UDPLink_Kind kind, std::ostream* os) { *os << (kind == UDPLink_Kind::Multicast ? "multicast" : "broadcast"); }

namespace {

sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A datagram socket on 127.0.0.1 (port 0: any free one); closed with the object.
struct LoopSocket {
    int fd = -1;
    explicit LoopSocket(int port = 0, bool reuse = false) {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        const int on = 1;
        if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in a = Loopback(port);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~LoopSocket() {
        if (fd >= 0) close(fd);
    }
    int Port() const {
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    bool SendTo(int port, const Bytes& b) const {
        sockaddr_in a = Loopback(port);
        return sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)) ==
               static_cast<ssize_t>(b.size());
    }
    // One datagram within timeoutMS of real time; empty when none came.
    Bytes Receive(int timeoutMS = 1000) const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMS) != 1) return {};
        uint8_t buf[2048];
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        return n > 0 ? Bytes(buf, buf + n) : Bytes{};
    }
};

int BoundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
    return ntohs(a.sin_port);
}

// A frame with a correct header for `n` payload bytes, followed by `body` whatever it holds.
Bytes RawFrame(uint16_t n, const Bytes& body) {
    Bytes f{0xFF, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    const uint16_t h = RefX25(f.data(), 3);
    f.push_back(static_cast<uint8_t>(h >> 8));
    f.push_back(static_cast<uint8_t>(h));
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// A link whose sockets are wired to the test: the upper layer records and offers payloads.
struct Wired {
    UDPLink* link;
    UpperLayer upper;
    explicit Wired(UDPLink* l) : link(l) {
        link->m_FuncOut = {0, &upper, UpperLayer::Next, UpperLayer::Received, 0};
    }
};

class LinkKinds : public ::testing::TestWithParam<UDPLink_Kind> {
protected:
    void SetUp() override { ASSERT_EQ(StateMachineWorker_Initialize(), 0); }
    void TearDown() override {
        {
            CaptureStdout quiet;
            UDPMulticast_Dispose(&mc);
            UDPBroadcast_Dispose(&bc);
        }
        StateMachineWorker_Dispose();
    }
    bool Multicast() const { return GetParam() == UDPLink_Kind::Multicast; }
    const char* Name() const { return Multicast() ? "UDPMulticast" : "UDPBroadcast"; }
    UDPLink* Create(uint16_t port) {
        CaptureStdout quiet;
        if (Multicast()) {
            EXPECT_EQ(UDPMulticast_Initialize(&mc, "239.255.0.1", port), 0);
            return &mc;
        }
        EXPECT_EQ(UDPBroadcast_Initialize(&bc, "", port), 0);
        return &bc;
    }
    int Receive(const Bytes& d, uint64_t now = 5) {
        return Multicast() ? UDPMulticast_ReceiveDatagram(&mc, d.data(), static_cast<uint32_t>(d.size()), now)
                           : UDPBroadcast_ReceiveDatagram(&bc, d.data(), static_cast<uint32_t>(d.size()), now);
    }
    void Step(UDPLink* link, uint64_t now) {
        if (Multicast())
            UDPMulticast_Work(static_cast<UDPMulticast*>(link), now);
        else
            UDPBroadcast_Work(static_cast<UDPBroadcast*>(link), now);
    }
    // Points the link at loopback: input bound to 127.0.0.1:in, output sent to 127.0.0.1:out.
    void ToLoopback(UDPLink* link, int in, int out) {
        link->inputAddress = Loopback(in);
        link->outputAddress = Loopback(out);
    }

    UDPMulticast mc{};
    UDPBroadcast bc{};
    TestClock clock;
};

TEST_P(LinkKinds, DatagramChecksRunInTheirOrderAndOnlyAWholeFrameGoesUp) {
    const Bytes payload10 = Pattern(10);
    Bytes badBody = DataFrame(payload10);
    badBody.back() ^= 0x01;
    Bytes claims501 = RawFrame(501, Pattern(503));  // 508 bytes with a header that fits them
    struct Case {
        const char* what;
        Bytes datagram;
        const char* printed;  // for both kinds unless the multicast text differs
        const char* printedMulticast;
        int result;
        bool delivered;
    } cases[] = {
        {"empty data frame", {0xFF, 0x00, 0x00, 0x00, 0x3F}, "", nullptr, UDPLink_Datagram_Delivered, true},
        {"header CRC off by one", {0xFF, 0x00, 0x00, 0x00, 0x3E}, "CRC_HEADER ERROR!\r\n", nullptr,
         UDPLink_Datagram_HeaderCRC, false},
        {"keep-alive frame", kKeepAlive, "Preamble error!\r\n", nullptr, UDPLink_Datagram_Preamble, false},
        {"zeros: preamble before CRC", Bytes(9, 0x00), "Preamble error!\r\n", nullptr, UDPLink_Datagram_Preamble,
         false},
        {"10 bytes claimed, 16 in all", RawFrame(10, Pattern(11)), "Size error!\r\n", nullptr,
         UDPLink_Datagram_Size, false},
        {"empty frame with a tail", RawFrame(0, {0x12, 0x34}), "Size error!\r\n", nullptr, UDPLink_Datagram_Size,
         false},
        {"501 payload bytes", claims501, "Size error!\r\n", nullptr, UDPLink_Datagram_Size, false},
        {"payload CRC wrong", badBody, "CRC_BODY ERROR!\r\n", nullptr, UDPLink_Datagram_BodyCRC, false},
        {"four bytes", {0xFF, 0x00, 0x00, 0x00}, "Read size error (4)!\r\n", nullptr, UDPLink_Datagram_Short, false},
        {"empty datagram", {}, "", "Read size error (0)!\r\n", UDPLink_Datagram_Empty, false},
        {"ten payload bytes", DataFrame(payload10), "", nullptr, UDPLink_Datagram_Delivered, true},
        {"500 payload bytes", DataFrame(Pattern(500)), "", nullptr, UDPLink_Datagram_Delivered, true},
    };
    UDPLink* link = Create(47241);
    Wired w(link);
    uint64_t now = 5;
    for (const Case& c : cases) {
        w.upper.received.clear();
        w.upper.receivedStates.clear();
        CaptureStdout out;
        now += LogLimit_IntervalMS;  // a second apart: every line is printed
        int r = Receive(c.datagram, now);
        const std::string text = out.Stop();
        const bool emptyMulticast = Multicast() && c.printedMulticast;
        EXPECT_EQ(text, emptyMulticast ? c.printedMulticast : c.printed) << c.what;
        EXPECT_EQ(r, emptyMulticast ? UDPLink_Datagram_Short : c.result) << c.what;
        ASSERT_EQ(w.upper.received.size(), c.delivered ? 1u : 0u) << c.what;
        if (c.delivered) {
            EXPECT_EQ(w.upper.received[0], Bytes(c.datagram.begin() + 5, c.datagram.end() - (c.datagram.size() > 5 ? 2 : 0)))
                << c.what;
            EXPECT_EQ(w.upper.receivedStates[0], static_cast<uint32_t>(wComTransport_State_Received));
        }
    }
    // What the layer above refuses is logged under the link's name.
    w.upper.receivedAnswer = -3;
    CaptureStdout out;
    EXPECT_EQ(Receive(DataFrame(payload10)), UDPLink_Datagram_Delivered);
    EXPECT_EQ(out.Stop(), std::string(Name()) + "_HandlePacket->m_FuncOut.received: -3\r\n");
}

// A sender that floods the port with datagrams the link refuses gets a line a second per text,
// and the count of the ones left out before the next.
TEST_P(LinkKinds, AFloodOfBadDatagramsPrintsALineASecondWithTheCountLeftOut) {
    UDPLink* link = Create(47241);
    Wired w(link);
    w.upper.receivedAnswer = -3;
    const Bytes kinds[] = {{0xFF, 0x00, 0x00, 0x00, 0x3E}, kKeepAlive, RawFrame(10, Pattern(11)), {0xFF, 0x00, 0x00},
                           DataFrame({1})};
    CaptureStdout out;
    uint64_t now = 5000;
    for (int i = 0; i < 10000; ++i) {
        (void)Receive(kinds[i % 5], now);
        now += 1;  // 10,000 datagrams in 10 s
    }
    const std::string text = out.Stop();
    size_t countLines = 0, counted = 0, texts = 0;
    for (size_t at = text.find("... ("); at != std::string::npos; at = text.find("... (", at + 1)) {
        ++countLines;
        counted += std::strtoul(text.c_str() + at + 5, nullptr, 10);
    }
    for (char ch : text) texts += ch == '\n';
    texts -= countLines;
    size_t pending = 0;
    for (const LogLimit& l : link->datagramLog) pending += l.held;
    std::fprintf(stderr, "10000 bad datagrams in 10 s: %zu lines printed\n", texts + countLines);
    EXPECT_LE(texts, 5u * 10u) << "each of the five texts at most once a second";
    EXPECT_NE(std::string::npos, text.find("... (199 more)\r\nCRC_HEADER ERROR!\r\n"));
    EXPECT_EQ(10000u, texts + counted + pending) << "what is left out is counted";
}

TEST_P(LinkKinds, CreationMakesTheTaskAndDisposeUndoesIt) {
    CaptureStdout out;
    UDPLink* link = nullptr;
    if (Multicast()) {
        UDPMulticast* p = nullptr;
        ASSERT_EQ(UDPMulticast_InitializePtr("239.255.0.1", 47241, &p), 0);
        link = p;
    } else {
        UDPBroadcast* p = nullptr;
        ASSERT_EQ(UDPBroadcast_InitializePtr("255.255.255.255", 47241, &p), 0);
        link = p;
    }
    EXPECT_EQ(link->state, UDPLink_State_Idle);
    EXPECT_EQ(link->inputFd, -1);
    EXPECT_EQ(link->outputFd, -1);
    ASSERT_NE(link->task, nullptr);
    EXPECT_STREQ(link->task->name.text, Name());
    EXPECT_EQ(link->task->context, link);
    StateMachineWorker* task = link->task;
    // Without a lower block the layer above may use 200 bytes; with one, what it says.
    EXPECT_EQ((Multicast() ? UDPMulticast_GetMaxSize : UDPBroadcast_GetMaxSize)(link, nullptr), 200);
    link->m_FuncLower = {0, nullptr, [](void*, ComMessage*) { return 77; }};
    EXPECT_EQ((Multicast() ? UDPMulticast_GetMaxSize : UDPBroadcast_GetMaxSize)(link, nullptr), 77);

    if (Multicast()) {
        auto* p = static_cast<UDPMulticast*>(link);
        UDPMulticast_DisposePtr(&p);
        EXPECT_EQ(p, nullptr);
    } else {
        auto* p = static_cast<UDPBroadcast*>(link);
        UDPBroadcast_DisposePtr(&p);
        EXPECT_EQ(p, nullptr);
    }
    EXPECT_EQ(task->deleteFlag, 1);
    const std::string text = out.Stop();
    const std::string init = Multicast() ? "UDPMulticast_Initialize(239.255.0.1:47241);\r\n"
                                         : "UDPBroadcast_Initialize(255.255.255.255:47241);\r\n";
    EXPECT_EQ(text, init + Name() + "_Dispose();\r\n");
}

TEST_P(LinkKinds, ASocketFailureIsLoggedAndRetriedAfterItsPause) {
    const int in = FreePort(true);
    LoopSocket holder(in);  // holds the port without SO_REUSEADDR: the link's bind must fail
    ASSERT_GE(holder.fd, 0);
    UDPLink* link = Create(static_cast<uint16_t>(in));
    ToLoopback(link, in, in);
    Wired w(link);
    const uint64_t pause = Multicast() ? 4000 : 1000;
    CaptureStdout out;
    const uint64_t t0 = clock.Monotonic();
    Step(link, t0);  // idle
    Step(link, t0);  // open input: bind fails
    EXPECT_EQ(link->state, UDPLink_State_Error);
    EXPECT_EQ(link->errorStep, UDPLink_Step_Bind);
    Step(link, t0);
    EXPECT_NE(out.Text().find(std::string(Name()) + "_State_Error: 4 (Address already in use)\r\n"),
              std::string::npos)
        << out.Text();
    Step(link, t0 + pause - 1);
    EXPECT_EQ(link->state, UDPLink_State_Wait);
    Step(link, t0 + pause);
    EXPECT_EQ(link->state, UDPLink_State_Close);
    Step(link, t0 + pause);
    EXPECT_EQ(link->state, UDPLink_State_Idle);
    EXPECT_EQ(link->inputFd, -1);

    if (Multicast()) {
        // With the port free, the group join is next: 127.0.0.1 is no group, so that fails too.
        close(holder.fd);
        holder.fd = -1;
        Step(link, t0 + pause);
        Step(link, t0 + pause);
        EXPECT_EQ(link->errorStep, UDPLink_Step_Membership);
        Step(link, t0 + pause);
        EXPECT_NE(out.Text().find("UDPMulticast_State_Error: 3 (Invalid argument)\r\n"), std::string::npos);
    }
    out.Stop();
}

INSTANTIATE_TEST_SUITE_P(Links, LinkKinds, ::testing::Values(UDPLink_Kind::Multicast, UDPLink_Kind::Broadcast),
                         [](const ::testing::TestParamInfo<UDPLink_Kind>& info) {
                             return std::string(info.param == UDPLink_Kind::Multicast ? "Multicast" : "Broadcast");
                         });

// Over loopback only the broadcast link runs whole (a multicast link needs a group to join; both
// run whole in the namespace peer tests).
class BroadcastLoopback : public LinkKinds {};

TEST_P(BroadcastLoopback, ReceivesAndSendsInTurnAndKeepsItsOwnAddressAfterAnError) {
    LoopSocket peer, sink;
    ASSERT_GE(peer.fd, 0);
    ASSERT_GE(sink.fd, 0);
    const int in = FreePort(true);
    UDPLink* link = Create(static_cast<uint16_t>(in));
    ToLoopback(link, in, sink.Port());
    Wired w(link);
    CaptureStdout out;
    uint64_t now = clock.Monotonic();
    for (int i = 0; i < 3; ++i) Step(link, now);
    EXPECT_EQ(out.Text(), "UDPBroadcast_State_Idle\rUDPBroadcast_State_ConnectInput\rUDPBroadcast_State_ConnectOutput\r");
    ASSERT_EQ(link->state, UDPLink_State_Receive);
    EXPECT_EQ(BoundPort(link->inputFd), in);

    // A datagram from the peer goes up; its sender is noted beside the bound address.
    const Bytes payload = Pattern(33, 5);
    ASSERT_TRUE(peer.SendTo(in, DataFrame(payload)));
    poll(nullptr, 0, 20);
    Step(link, now);
    ASSERT_EQ(w.upper.received.size(), 1u);
    EXPECT_EQ(w.upper.received[0], payload);
    EXPECT_EQ(ntohs(link->lastSender.sin_port), peer.Port());
    EXPECT_EQ(ntohs(link->inputAddress.sin_port), in);
    EXPECT_EQ(link->state, UDPLink_State_Send);

    // The send step offers the layer above one message and sends it as one frame.
    w.upper.toSend.push_back(Pattern(20, 9));
    Step(link, now);
    EXPECT_EQ(sink.Receive(), DataFrame(Pattern(20, 9)));
    EXPECT_EQ(w.upper.nextCalls, 1);
    EXPECT_EQ(link->state, UDPLink_State_Receive);
    Step(link, now);  // nothing to read
    Step(link, now);  // nothing to send
    EXPECT_EQ(w.upper.nextCalls, 2);
    EXPECT_EQ(sink.Receive(50), Bytes{});

    // A datagram longer than any frame is refused, though its first 507 bytes are one.
    Bytes longer = DataFrame(Pattern(500));
    longer.resize(600, 0xEE);
    ASSERT_TRUE(peer.SendTo(in, longer));
    poll(nullptr, 0, 20);
    out.Text();
    Step(link, now);
    EXPECT_NE(out.Text().find("Size error!\r\n"), std::string::npos);
    EXPECT_EQ(w.upper.received.size(), 1u);

    // A failing send closes both sockets; 1 s later they are opened again on the link's own
    // address, not on the address of the last sender.
    link->outputAddress.sin_port = 0;  // the kernel refuses to send to port 0
    w.upper.toSend.push_back(Pattern(4));
    Step(link, now);
    EXPECT_EQ(link->state, UDPLink_State_Error);
    Step(link, now);
    const std::string text = out.Text();
    EXPECT_NE(text.find("UDPBroadcast TX: 22\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("UDPBroadcast_State_Error: 1 (Invalid argument)\r\n"), std::string::npos) << text;
    link->outputAddress = Loopback(sink.Port());
    Step(link, now + 999);
    EXPECT_EQ(link->state, UDPLink_State_Wait);
    Step(link, now + 1000);
    Step(link, now + 1000);
    EXPECT_EQ(link->inputFd, -1);
    EXPECT_EQ(link->outputFd, -1);
    for (int i = 0; i < 3; ++i) Step(link, now + 1000);
    ASSERT_EQ(link->state, UDPLink_State_Receive);
    EXPECT_EQ(BoundPort(link->inputFd), in);
    ASSERT_TRUE(peer.SendTo(in, DataFrame(payload)));
    poll(nullptr, 0, 20);
    Step(link, now + 1000);
    EXPECT_EQ(w.upper.received.size(), 2u);
    out.Stop();
}

INSTANTIATE_TEST_SUITE_P(Link, BroadcastLoopback, ::testing::Values(UDPLink_Kind::Broadcast),
                         [](const ::testing::TestParamInfo<UDPLink_Kind>&) { return std::string("Broadcast"); });

TEST(UDPMulticast, AGroupTextThatIsNoAddressFailsCreation) {
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    for (const char* text : {"", "not.an.address", "239.255.0.1.5", "group"}) {
        CaptureStdout out;
        UDPMulticast* link = reinterpret_cast<UDPMulticast*>(1);
        EXPECT_EQ(UDPMulticast_InitializePtr(text, 47241, &link), -2) << text;
        EXPECT_EQ(link, nullptr);
        EXPECT_EQ(out.Stop(), "UDPMulticast_Initialize(" + std::string(text) + ":47241);\r\nUDPMulticast_Initialize: -1\r\n");
    }
    EXPECT_EQ(g_StateMachineWorker.tasks.count, 0u);
    StateMachineWorker_Dispose();
}

}  // namespace
