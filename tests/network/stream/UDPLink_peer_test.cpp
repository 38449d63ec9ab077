// The datagram links on real multicast and broadcast, inside a network namespace of the test's
// own (only its loopback, with the broadcast and multicast routes on it), against socat: frames
// in, frames out, the link's own datagrams, losing and regaining the route, and a whole rOzo
// stack over two multicast links.
#include <gtest/gtest.h>
#include <poll.h>

#include <memory>
#include <string>
#include <vector>

#include "core/StateMachineWorker.h"
#include "network/rozo/wComNetwork.h"
#include "network/rozo/wComStack.h"
#include "network/rozo/wComTransport.h"
#include "network/stream/UDPBroadcast.h"
#include "network/stream/UDPMulticast.h"
#include "tests/network/NetworkPeers.h"
#include "tests/network/rozo/TransportTestUtil.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

constexpr const char* kGroup = "239.255.0.1";

std::string AsText(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes AsBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
bool Contains(const Bytes& hay, const Bytes& needle) { return CountOf(hay, needle) > 0; }

// SetUp enters the namespace before it starts the worker and picks a port, because sockets and
// ports belong to the namespace they are opened in. gtest runs TearDown even after a skip or a
// failed SetUp, so TearDown must cope with links that were never initialized.
class InNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!EnterPrivateNetworkNamespace(&why))
            GTEST_SKIP() << "broadcast and multicast are tested only inside a private network namespace, "
                            "which this system does not permit: "
                         << why;
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        // Set after the ASSERT, which leaves SetUp on failure, so TearDown disposes only a worker
        // that did start.
        worker = true;
        port = FreePort(true);
    }
    void TearDown() override {
        {
            // The inner scope ends before out.Stop(), which keeps the dispose lines out of the
            // text shown for a failed test. The links go before the worker because their tasks run
            // on it.
            CaptureStdout quiet;
            UDPMulticast_Dispose(&mc);
            UDPBroadcast_Dispose(&bc);
        }
        if (worker) StateMachineWorker_Dispose();
        peers.clear();
        const std::string text = out.Stop();
        if (HasFailure()) std::fprintf(stderr, "%s\n%s", text.c_str(), ReadFile("socat.log").c_str());
    }
    // socat in the background, logging to socat.log; true once it is ready for data.
    bool StartSocat(const std::string& address) {
        // With exec the shell becomes socat itself, so the background process is socat and not a
        // shell around it. The two -d options make socat log the notice awaited below; -u copies
        // one way, from the first address to the second.
        peers.push_back(
            std::make_unique<BackgroundProcess>("exec socat -d -d -u " + address + " 2>>socat.log"));
        // Up to 500 real sleeps of 10 ms, about 5 s. The log is appended to and searched from its
        // start, so a second socat in the same test would seem ready at once through the first
        // one's line.
        for (int i = 0; i < 500; ++i) {
            if (ReadFile("socat.log").find("starting data transfer loop") != std::string::npos) return true;
            poll(nullptr, 0, 10);
        }
        return false;
    }
    // One datagram from socat to the target ("host:port[,options]").
    void SocatSend(const Bytes& datagram, const std::string& target) {
        // The bytes go through a file, so no shell quoting touches them, and a file this small
        // leaves socat as one datagram. A failing ASSERT here returns from this helper but not
        // from the test that called it.
        ASSERT_TRUE(WriteFile("datagram.bin", AsText(datagram)));
        int status = -1;
        const std::string text = RunCommand("socat -u OPEN:datagram.bin UDP4-DATAGRAM:" + target + " 2>&1", &status);
        ASSERT_EQ(status, 0) << text;
    }
    // The link keeps a pointer to the fixture's upper, so assigning a fresh UpperLayer to that
    // member later leaves the wiring valid.
    void Wire(UDPLink* link) { link->m_FuncOut = {0, &upper, UpperLayer::Next, UpperLayer::Received, 0}; }
    // An open link alternates between Receive and Send, so either state means that both sockets
    // are up.
    bool Open(UDPLink* link) {
        return DriveUntil(clock, [&] { return link->state == UDPLink_State_Receive || link->state == UDPLink_State_Send; },
                          100);
    }
    bool Route(const std::string& change) {
        int status = -1;
        RunCommand("ip route " + change + " 2>&1", &status);
        return status == 0;
    }

    // Declared first and so destroyed last: the captured output, the links and the socat processes
    // are gone before their working directory.
    TempWorkDir dir;
    TestClock clock;
    CaptureStdout out;
    bool worker = false;
    int port = 0;
    UDPMulticast mc{};
    UDPBroadcast bc{};
    UpperLayer upper;
    std::vector<std::unique_ptr<BackgroundProcess>> peers;
};

// The frames socat sends, what the link prints and what goes up.
struct Incoming {
    const char* what;
    Bytes datagram;
    // Null for delivered frames; a refused one needs a text, since the tests search the output for
    // it.
    const char* printed;
    bool delivered;
};
// An empty frame is its 5-byte header alone: 0xFF, the length 0x0000 and the header CRC 0x003F,
// with no payload CRC. The 40-byte payload makes 5 + 40 + 2 = 47 bytes, and coming last it shows
// that the link still accepts frames after refusing two.
const Incoming kIncoming[] = {
    {"empty data frame", {0xFF, 0x00, 0x00, 0x00, 0x3F}, nullptr, true},
    {"header CRC wrong", {0xFF, 0x00, 0x00, 0x00, 0x3E}, "CRC_HEADER ERROR!\r\n", false},
    {"keep-alive", kKeepAlive, "Preamble error!\r\n", false},
    {"40 payload bytes", DataFrame(Pattern(40, 3)), nullptr, true},
};

TEST_F(InNamespace, MulticastFramesFromSocatGoUpAndOursReachTheGroup) {
    // socat joins the group on the loopback interface, and reuseaddr lets it share the port with
    // the link.
    ASSERT_TRUE(StartSocat("UDP4-RECV:" + std::to_string(port) + ",ip-add-membership=" + kGroup +
                           ":127.0.0.1,reuseaddr OPEN:capture.bin,creat,append"));
    {
        CaptureStdout quiet;
        ASSERT_EQ(UDPMulticast_Initialize(&mc, kGroup, static_cast<uint16_t>(port)), 0);
    }
    Wire(&mc);
    // The link must be open before socat sends, because a datagram that arrives before the group
    // join is lost.
    ASSERT_TRUE(Open(&mc));
    for (const Incoming& c : kIncoming) {
        const size_t before = upper.received.size();
        // The search starts at this offset, so a line printed for an earlier case cannot satisfy
        // this one.
        const size_t printedBefore = out.Text().size();
        SocatSend(c.datagram, std::string(kGroup) + ":" + std::to_string(port));
        if (c.delivered) {
            ASSERT_TRUE(DriveUntil(clock, [&] { return upper.received.size() == before + 1; }, 500)) << c.what;
            // Strips the 5 header bytes and the 2 CRC bytes: 47 bytes give back 40. The empty
            // frame needs its own branch, as begin + 5 would lie past end - 2.
            EXPECT_EQ(upper.received.back(), c.datagram.size() > 5 ? Bytes(c.datagram.begin() + 5, c.datagram.end() - 2)
                                                                    : Bytes{})
                << c.what;
        } else {
            // The printed line proves that the datagram was handled; without that wait, the
            // unchanged count below would prove nothing.
            ASSERT_TRUE(DriveUntil(clock, [&] { return out.Text().find(c.printed, printedBefore) != std::string::npos; },
                                   500))
                << c.what;
            EXPECT_EQ(upper.received.size(), before) << c.what;
        }
    }
    // Ours: one frame per datagram to the group, heard by socat and, looped back, by the link.
    const Bytes mine = Pattern(120, 11);
    upper.toSend.push_back(mine);
    // The capture also holds the frames socat sent to the group, so the frame is searched for and
    // not compared with the whole file.
    ASSERT_TRUE(DriveUntil(clock, [&] { return Contains(AsBytes(ReadFile("capture.bin")), DataFrame(mine)); }, 500));
    ASSERT_TRUE(DriveUntil(clock, [&] { return !upper.received.empty() && upper.received.back() == mine; }, 500));
}

TEST_F(InNamespace, BroadcastFramesFromSocatGoUpAndOursGoToEveryoneAndBackToUs) {
    // A raw receiver sees every UDP datagram in the namespace, whatever its port: socat hands on
    // the UDP header (ports, length) and the payload.
    ASSERT_TRUE(StartSocat("IP4-RECV:17 OPEN:raw.bin,creat,append"));
    {
        CaptureStdout quiet;
        // The text is no IP address, yet creation must succeed; a multicast link refuses such a
        // text.
        ASSERT_EQ(UDPBroadcast_Initialize(&bc, "everyone", static_cast<uint16_t>(port)), 0);
    }
    Wire(&bc);
    ASSERT_TRUE(Open(&bc));
    for (const Incoming& c : kIncoming) {
        const size_t before = upper.received.size();
        const size_t printedBefore = out.Text().size();
        // The broadcast option sets SO_BROADCAST, without which the kernel refuses to send to
        // 255.255.255.255.
        SocatSend(c.datagram, "255.255.255.255:" + std::to_string(port) + ",broadcast");
        if (c.delivered) {
            ASSERT_TRUE(DriveUntil(clock, [&] { return upper.received.size() == before + 1; }, 500)) << c.what;
        } else {
            ASSERT_TRUE(DriveUntil(clock, [&] { return out.Text().find(c.printed, printedBefore) != std::string::npos; },
                                   500))
                << c.what;
            EXPECT_EQ(upper.received.size(), before) << c.what;
        }
    }
    const Bytes mine = Pattern(77, 2);
    upper.toSend.push_back(mine);
    ASSERT_TRUE(DriveUntil(clock, [&] { return !upper.received.empty() && upper.received.back() == mine; }, 500));
    // On the wire: a UDP datagram to the link's port holding exactly the frame.
    const Bytes frame = DataFrame(mine);
    // The expected UDP header up to its length field, which counts the 8 header bytes: 77 payload
    // bytes make an 84-byte frame and a length of 92. The source port stays 0 because it is not
    // compared.
    Bytes udp{0, 0, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port),
              static_cast<uint8_t>((frame.size() + 8) >> 8), static_cast<uint8_t>(frame.size() + 8)};
    ASSERT_TRUE(DriveUntil(clock, [&] {
        const Bytes raw = AsBytes(ReadFile("raw.bin"));
        // The file is a run of datagrams with no separators, so the walk steps by the length field
        // of each header.
        for (size_t at = 0; at + 8 <= raw.size();) {
            const size_t len = (raw[at + 4] << 8) | raw[at + 5];
            // A length below 8 could stall the walk, and one past the end means the datagram is
            // not fully written yet; the next round reads the file afresh.
            if (len < 8 || at + len > raw.size()) break;
            // Compares destination port and length (bytes 2 to 5), then the payload from byte 8;
            // source port and checksum are left out.
            if (std::equal(udp.begin() + 2, udp.end(), raw.begin() + static_cast<std::ptrdiff_t>(at + 2)) &&
                Bytes(raw.begin() + static_cast<std::ptrdiff_t>(at + 8), raw.begin() + static_cast<std::ptrdiff_t>(at + len)) == frame)
                return true;
            at += len;
        }
        return false;
    }, 500));
}

// Without its route the link cannot send: it reports the error, closes both sockets and opens
// them again after its pause; once the route is back, frames flow again.
TEST_F(InNamespace, LosingTheRouteRenewsTheSocketsUntilItIsBack) {
    // Error 101 is ENETUNREACH on Linux. The third multicast text comes from the group join: with
    // no route to the group, the kernel finds no interface to join on and reports ENODEV.
    struct Case {
        bool multicast;
        const char* route;
        std::vector<std::string> errors;  // printed while the route is gone, in order
        // Milliseconds of test clock between the failure and the closing of the sockets.
        uint64_t pause;
    } cases[] = {
        {false, "broadcast 255.255.255.255 dev lo table local",
         {"UDPBroadcast TX: 101\r\n", "UDPBroadcast_State_Error: 1 (Network is unreachable)\r\n"}, 1000},
        {true, "224.0.0.0/4 dev lo",
         {"UDPMulticast TX: 101\r\n", "UDPMulticast_State_Error: 1 (Network is unreachable)\r\n",
          "UDPMulticast_State_Error: 3 (No such device)\r\n"},
         4000},
    };
    for (const Case& c : cases) {
        UDPLink* link = nullptr;
        {
            CaptureStdout quiet;
            if (c.multicast) {
                ASSERT_EQ(UDPMulticast_Initialize(&mc, kGroup, static_cast<uint16_t>(port)), 0);
                link = &mc;
            } else {
                ASSERT_EQ(UDPBroadcast_Initialize(&bc, "", static_cast<uint16_t>(port)), 0);
                link = &bc;
            }
        }
        // Without this reset, the Pattern(9) received in the previous case would satisfy the last
        // wait of this one at once.
        upper = UpperLayer{};
        Wire(link);
        ASSERT_TRUE(Open(link)) << c.route;
        const size_t from = out.Text().size();
        ASSERT_TRUE(Route("del " + std::string(c.route))) << c.route;
        // A lost route shows up only when something is sent, so a message must be queued to
        // trigger the error.
        upper.toSend.push_back(Pattern(8));
        ASSERT_TRUE(DriveUntil(clock, [&] { return link->state == UDPLink_State_Wait; }, 10)) << c.route;
        const uint64_t failedAt = clock.Monotonic();
        // Still without the route the sockets come back after the pause (multicast: up to its join).
        ASSERT_TRUE(DriveUntil(clock, [&] { return link->state == UDPLink_State_Close; }, 1000)) << c.route;
        EXPECT_GE(clock.Monotonic() - failedAt, c.pause) << c.route;
        // The 20 ms allow for the clock moving in steps between two looks at the state.
        EXPECT_LE(clock.Monotonic() - failedAt, c.pause + 20) << c.route;
        ASSERT_TRUE(DriveUntil(clock, [&] {
            return link->state == UDPLink_State_Wait || link->state == UDPLink_State_Receive ||
                   link->state == UDPLink_State_Send;
        }, 10)) << c.route;
        EXPECT_EQ(link->state == UDPLink_State_Wait, c.multicast) << c.route;  // only a group needs its route to open
        ASSERT_TRUE(Route("add " + std::string(c.route))) << c.route;
        // This message comes back to the link by loopback, so its arrival proves that both sending
        // and receiving work again. The multicast link first has to sit out a second pause.
        upper.toSend.push_back(Pattern(9));
        ASSERT_TRUE(DriveUntil(clock, [&] { return !upper.received.empty() && upper.received.back() == Pattern(9); }, 1000))
            << c.route;
        std::string text = out.Text().substr(from);
        size_t at = 0;
        for (const std::string& e : c.errors) {
            // Searching on from the previous match checks the order of the texts as well as their
            // presence.
            at = text.find(e, at);
            EXPECT_NE(at, std::string::npos) << c.route << ": " << e << "\n" << text;
            if (at == std::string::npos) break;
        }
        CaptureStdout quiet;
        // Both cases use the same port, so this link is closed before the next one is created.
        // TearDown disposes it a second time.
        UDPLink_Dispose(link);
    }
}

// Two controllers' stacks, each a transport over a network layer over a multicast link on the
// same group: a request from one is answered by the other.
struct UdpStack {
    UDPMulticast link{};
    wComNetwork net{};
    wComTransport transport{};
    bool answer = false;
    std::vector<ComMessage> got;

    // Wires the layers both ways: the link fetches outgoing messages from the network layer and
    // hands received ones up to it, while the network layer asks the link for its maximum size.
    explicit UdpStack(uint16_t port) {
        CaptureStdout quiet;
        EXPECT_EQ(UDPMulticast_Initialize(&link, kGroup, port), 0);
        wComNetwork_Initialize(&net, nullptr, nullptr);
        wComTransport_Initialize(&transport);
        link.m_FuncOut = {0, &net, wComNetwork_NextMessage, wComNetwork_MessageReceived, 0};
        net.m_FuncLower = {0, &link, UDPMulticast_GetMaxSize};
        wComStack_JoinTransport(&net, &transport);
        transport.m_FuncOut.user = this;
        // A lambda without captures converts to the plain function pointer needed here, so the
        // stack arrives through user. It returns 1 when it has answered and 0 otherwise.
        transport.m_FuncOut.received = [](void* user, ComMessage* m, uint64_t) {
            auto* self = static_cast<UdpStack*>(user);
            self->got.push_back(*m);
            if (!self->answer || m->type != 8) return 0;
            ComMessage* reply = nullptr;
            if (wComTransport_CreateReponseMessage(&self->transport, 0, m, &reply) != 0) return 0;
            const char pong[] = "pong";
            (void)Buffer_AddBuffer(&reply->buffer, pong, sizeof pong);
            (void)wComTransport_SendMessage(&self->transport, reply, 1000, 0);
            return 1;
        };
    }
    // Taken down from the top, so no layer outlives the one below that it points to.
    ~UdpStack() {
        CaptureStdout quiet;
        wComTransport_Dispose(&transport);
        wComNetwork_Dispose(&net);
        UDPMulticast_Dispose(&link);
    }
    // The layers hold pointers into this object, so a copy would still be wired to the original.
    UdpStack(const UdpStack&) = delete;
    UdpStack& operator=(const UdpStack&) = delete;
};

TEST_F(InNamespace, ARozoStackOnMulticastLinksGetsItsAnswer) {
    // Both stacks share port and group, so each link hears the other's datagrams. Only b answers,
    // which means the reply must have crossed the network.
    UdpStack a(static_cast<uint16_t>(port)), b(static_cast<uint16_t>(port));
    b.answer = true;
    // Each pass moves the test clock by 10 ms but sleeps 1 ms of real time, which lets the kernel
    // deliver datagrams; 7000 ms are 700 passes.
    auto run = [&](uint64_t ms) {
        CaptureStdout quiet;
        for (uint64_t t = 0; t < ms; t += 10) {
            const uint64_t now = clock.Monotonic();
            StateMachineWorker_Work(&now);  // each link's own task, in turn
            wComTransport_Work(&a.transport, now);
            wComTransport_Work(&b.transport, now);
            poll(nullptr, 0, 1);
            clock.Advance(10);
        }
    };
    run(7000);  // past the network-ID requests after start
    EventLog log;
    log.answerToAnswer = 1;
    ComMessage* m = nullptr;
    ASSERT_EQ(wComTransport_CreateMessage(&a.transport, 8, 0, &m), 0);
    m->source = V("UI8(1)");
    m->destination = V("UI8(2)");
    m->sequence = V("UI64(1)");
    ASSERT_EQ(ComMessage_SetMethodString(m, "ping"), 0);
    ASSERT_EQ(ComMessage_SetCallback(m, EventLog::Callback, &log), 0);
    ASSERT_EQ(wComTransport_SendMessage(&a.transport, m, 2000, 0), 0);
    run(500);
    // The checks below read entry 1 as the reply, so exactly one event has to be logged before it.
    ASSERT_EQ(log.Count(6), 1) << testing::PrintToString(log.Events());
    EXPECT_EQ(log.entries[1].replyType, 9u);
    // The fifth byte is the terminating zero, which sizeof pong includes.
    EXPECT_EQ(log.entries[1].replyBody, (Bytes{'p', 'o', 'n', 'g', 0}));
    // The reply's source is the address the request was sent to.
    EXPECT_TRUE(SameValue(V("UI8(2)"), log.entries[1].reply.source));
}

}  // namespace
