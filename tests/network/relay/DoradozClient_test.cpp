// The relay client: connecting, the first and later handshakes, the grace period after a link
// error, losing the link and connecting again 5 s after the first error, and the global client
// on the relay server of the settings.
#include <gtest/gtest.h>

#include <string>

#include "core/Args.h"
#include "core/RoreRava.h"
#include "core/StateMachineWorker.h"
#include "network/relay/DoradozClient.h"
#include "network/stream/TCPClient.h"
#include "tests/network/relay/RelayPacketTestUtil.h"
#include "tests/network/relay/RelayTestUtil.h"
#include "tests/support/StreamPair.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;
using namespace vz::test::relay;

namespace {

// What a lost link prints: the client, the network layer's on-disconnected callback, the reset.
constexpr char kLost[] = "DoradozClient disconnected!\r\nClient disconnected!\r\nDoradozClient_Reset\r\n";

// Counts occurrences that do not overlap: each search starts just past the end of the previous
// hit. The text looked for must not be empty, or the position would never move on.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Runs the client on one end of an in-memory stream pair, without sockets or threads of its own.
// Bytes given to pair.a.Inject are what the client reads next, and pair.a.TakeWritten returns what
// it wrote. Time moves only through the test clock, so each deadline can be hit exactly.
class RelayClient : public ::testing::Test {
protected:
    void SetUp() override {
        UseSampleHandshakeSettings();
        ASSERT_GE(StateMachineWorker_Initialize(), 0);
        CaptureStdout quiet;
        ASSERT_EQ(0, DoradozClient_Initialize(&client, 1));
        // The stream end is the context handed to these four functions, so its counters and preset
        // results (connects, connectResults, writeResult) show and steer what the client
        // experiences.
        DoradozClient_Setup(&client, &pair.a, MemoryStreamEnd::Connect, MemoryStreamEnd::Read, MemoryStreamEnd::Write,
                            MemoryStreamEnd::Disconnect);
    }
    // Undoes SetUp in reverse: the client goes while the worker and the settings it was built on
    // still exist.
    void TearDown() override {
        CaptureStdout quiet;
        DoradozClient_Dispose(&client);
        StateMachineWorker_Dispose();
        Args_Dispose();
    }

    // Calls the client's work function directly with the current test time. Some transitions take
    // two passes, which is why several tests call this twice after moving the clock.
    void Pass() { DoradozClient_Work(client.m_Task, SystemMonotonicMS()); }
    // Passes until the upgrade request is out, then answers it as the server does.
    void Handshake() {
        // The limit of ten passes turns a stuck client into a failed assertion instead of a hang.
        // An ASSERT in this helper leaves only the helper; the test itself goes on.
        for (int i = 0; i < 10 && client.m_Link.m_State != wLinkLayer_State_ReadHandshake; ++i) Pass();
        ASSERT_EQ(wLinkLayer_State_ReadHandshake, client.m_Link.m_State);
        pair.b.inbound.clear();
        // Discards the upgrade request, which is HTTP text, so that a later SentMethods parses
        // nothing but frames.
        pair.a.TakeWritten();
        pair.a.Inject(ToBytes(AnswerText(kSampleAccept)));
        for (int i = 0; i < 10 && client.m_State != DoradozClient_State_Up; ++i) Pass();
        ASSERT_EQ(DoradozClient_State_Up, client.m_State);
    }
    // The methods of the relay packets the client wrote since the last call.
    std::string SentMethods() {
        // Joins the method names with single spaces and gives an empty string if no packet was
        // written. Frames with an opcode other than 2 (binary), such as pings, and payloads that
        // do not decode are left out.
        std::string methods;
        for (const Frame& f : ParseFrames(pair.a.TakeWritten())) {
            Packet p;
            if (f.opcode != 2 || !DecodePacket(f.payload, &p)) continue;
            methods += (methods.empty() ? "" : " ") + p.method;
        }
        pair.b.inbound.clear();
        return methods;
    }

    TestClock clock;
    // Declared before the client, which keeps a pointer to pair.a, and therefore destroyed after
    // it.
    MemoryStreamPair pair;
    DoradozClient client{};
};

}  // namespace

TEST_F(RelayClient, ARefusedFirstConnectIsTriedAgainAbout5SecondsLater) {
    // One preset result covers the first connect only; the second attempt must get through to the
    // connecting state.
    pair.a.connectResults = {3};
    pair.a.writeResult = -1;  // what a refused TCP connection answers
    CaptureStdout out;
    Pass();
    EXPECT_EQ("DoradozClient_Connect_FailingConnect\r\n", out.Text());
    EXPECT_EQ(DoradozClient_State_Grace, client.m_State);
    EXPECT_EQ(1, pair.a.connects);
    // Four rounds bring the clock to 4000 ms after the error, still inside the 5 s. The next 1000
    // ms reach the deadline: one pass declares the link lost, the following one resets and
    // connects.
    for (int i = 0; i < 4; ++i) {
        clock.Advance(1000);
        Pass();
        Pass();
    }
    EXPECT_EQ(1, pair.a.connects) << "not before 5 s";
    clock.Advance(1000);
    Pass();
    Pass();
    EXPECT_EQ(2, pair.a.connects);
    EXPECT_EQ(DoradozClient_State_Connecting, client.m_State);
    const std::string printed = out.Stop();
    EXPECT_NE(std::string::npos, printed.find(kLost));

    pair.a.writeResult = 0;
    CaptureStdout second;
    Handshake();
    // The failed attempt does not count as a connection, so this is still the first handshake and
    // prints "connected", not "reconnected".
    EXPECT_NE(std::string::npos, second.Stop().find("DoradozClient connected\r\n"));
    Pass();
    // Position 0 means the list starts with RV_REQ; further packets may follow it.
    EXPECT_EQ(0u, SentMethods().find("RV_REQ")) << "the network layer registers once the link is up";
}

TEST_F(RelayClient, ALinkThatWorksAgainWithinTheGracePeriodGoesOnWithoutReconnecting) {
    CaptureStdout out;
    Pass();
    Handshake();
    EXPECT_EQ(1, pair.a.connects);
    pair.a.Inject(MakeFrame(0x88, {}));  // a close frame: a link error
    Pass();
    EXPECT_EQ(DoradozClient_State_Grace, client.m_State);
    clock.Advance(3000);
    pair.a.Inject(BinaryFrame({9, 9, 9}));  // traffic again
    Pass();
    EXPECT_EQ(DoradozClient_State_Up, client.m_State);
    // Now 6000 ms have passed since the close frame. Staying up shows that the traffic cancelled
    // the 5 s deadline rather than merely delaying the check.
    clock.Advance(3000);
    Pass();
    EXPECT_EQ(DoradozClient_State_Up, client.m_State);
    EXPECT_EQ(1, pair.a.connects);
    const std::string printed = out.Stop();
    EXPECT_EQ(std::string::npos, printed.find("disconnected!"));
    EXPECT_EQ(1u, Count(printed, "DoradozClient connected\r\n"));
}

TEST_F(RelayClient, ALostLinkIsResetAndTheNextHandshakeIsAReconnection) {
    CaptureStdout out;
    Pass();
    Handshake();
    Pass();
    EXPECT_EQ(0u, SentMethods().find("RV_REQ"));

    pair.a.writeResult = -1;  // the connection broke
    // Queued while writes fail, so it still holds a slot when the link is lost and the reset has
    // something to drop.
    wLinkLayer_Message* waiting = wLinkLayer_CreateMessage(&client.m_Link, 3, wLinkLayer_ClassData);
    ASSERT_NE(nullptr, waiting);
    wLinkLayer_EnqueueMessage(&client.m_Link, waiting, nullptr, nullptr);
    clock.Advance(2000);  // a ping is due: its write fails
    Pass();
    EXPECT_EQ(DoradozClient_State_Grace, client.m_State);
    clock.Advance(4000);
    Pass();
    EXPECT_EQ(1, pair.a.connects) << "the grace period is 5 s";
    // The failed ping started the grace period, so 4000 + 1000 ms reach its end. This pass only
    // moves to Lost; reconnecting is left to the next one.
    clock.Advance(1000);
    Pass();
    EXPECT_EQ(DoradozClient_State_Lost, client.m_State);
    Pass();
    EXPECT_EQ(2, pair.a.connects);
    EXPECT_EQ(DoradozClient_State_Connecting, client.m_State);
    EXPECT_EQ(0, client.m_Link.m_SlotsInUse) << "what waited for the old connection is dropped";
    EXPECT_EQ(wNetworkLayer_State_Disconnected, client.m_NetworkLayer.m_State);
    std::string printed = out.Text();
    EXPECT_EQ(1u, Count(printed, kLost));

    pair.a.writeResult = 0;
    Handshake();
    Pass();
    printed = out.Stop();
    EXPECT_NE(std::string::npos, printed.find("DoradozClient reconnected\r\n"));
    // The capture spans both handshakes, so a count of one proves that the second printed only its
    // own line.
    EXPECT_EQ(1u, Count(printed, "DoradozClient connected\r\n"));
    EXPECT_EQ(wNetworkLayer_State_Registering, client.m_NetworkLayer.m_State);
    EXPECT_EQ("RV_REQ", SentMethods()) << "the controller registers again (what waited before is gone)";
}

// A relay server that announces a frame without end and keeps its bytes flowing: the link is
// lost and connected again, as after any broken stream, instead of reading for ever.
TEST_F(RelayClient, AFrameWithoutEndLosesTheLinkAndTheClientConnectsAgain) {
    CaptureStdout out;
    Pass();
    Handshake();
    // 0x82 is a final binary frame, and the length 127 says that the next eight bytes hold the
    // real length, highest byte first.
    pair.a.Inject({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0});  // 2^63 bytes
    const Bytes chunk(4096, 0x55);
    uint64_t fed = 0;
    for (int pass = 0; pass < 100000 && pair.a.connects < 2; ++pass) {
        // Refilling only below 1024 bytes keeps the unread backlog under 1024 + 4096, so the
        // amount fed stays close to the amount read and can be checked against the skip limit.
        if (pair.a.inbound.size() < 1024) {
            pair.a.Inject(chunk);
            fed += chunk.size();
        }
        Pass();
        // Time must pass too, or the grace period would never end: 100 ms per hundred passes makes
        // 5 s in about 5000 passes, far below the loop's limit.
        if (pass % 100 == 0) clock.Advance(100);
    }
    EXPECT_EQ(2, pair.a.connects);
    EXPECT_LE(fed, wLinkLayer_MaxSkip + 2 * chunk.size()) << "read past no further than the bound";
    const std::string printed = out.Stop();
    EXPECT_NE(std::string::npos, printed.find("went on too long, the link is broken\r\n"));
    EXPECT_EQ(1u, Count(printed, kLost));
}

TEST_F(RelayClient, ErrorsWhileConnectingAreToleratedUntilTheDeadline) {
    // Here the connect itself succeeds and only the writes fail, which keeps the client in
    // Connecting instead of sending it to Grace.
    pair.a.writeResult = -1;
    CaptureStdout out;
    Pass();
    EXPECT_EQ(DoradozClient_State_Connecting, client.m_State);
    clock.Advance(4000);
    Pass();
    EXPECT_EQ(std::string::npos, out.Text().find("connect timeout"));
    clock.Advance(1000);
    Pass();
    const std::string printed = out.Stop();
    // The reset follows the timeout line directly, without the "disconnected!" lines of a lost
    // link, and the same pass already connects again.
    EXPECT_NE(std::string::npos, printed.find("DoradozClient connect timeout\r\nDoradozClient_Reset\r\n"));
    EXPECT_EQ(2, pair.a.connects);
    EXPECT_EQ(DoradozClient_State_Connecting, client.m_State);
}

TEST(RelayClientGlobal, TheGlobalClientUsesTheRelayServerOfTheSettingsAndExistsOnce) {
    TestClock clock;
    UseSampleHandshakeSettings();
    const int port = FreePort();
    ASSERT_EQ(0, Args_Add("relay_host", "127.0.0.1"));
    ASSERT_EQ(0, Args_Add("relay_port", std::to_string(port).c_str()));
    ASSERT_GE(StateMachineWorker_Initialize(), 0);
    CaptureStdout out;
    ASSERT_EQ(0, DoradozClient_InitializeGlobal(1));
    ASSERT_NE(nullptr, g_RoreRava.relayClient);
    ASSERT_NE(nullptr, g_RoreRava.relayTCPClient);
    EXPECT_STREQ("127.0.0.1", g_RoreRava.relayTCPClient->host.text);
    EXPECT_EQ(port, g_RoreRava.relayTCPClient->port);
    // The TCP client takes the place that the in-memory stream end has in the fixture: it is the
    // context of the physical layer.
    EXPECT_EQ(g_RoreRava.relayTCPClient, g_RoreRava.relayClient->m_Physical.m_Context);
    EXPECT_EQ(1, g_RoreRava.relayClient->m_NetworkLayer.m_VendorID);
    DoradozClient* first = g_RoreRava.relayClient;
    // A second call answers 1 instead of 0 and leaves the existing client in place.
    EXPECT_EQ(1, DoradozClient_InitializeGlobal(1));
    EXPECT_EQ(first, g_RoreRava.relayClient);
    EXPECT_NE(std::string::npos, out.Text().find("DoradozClient already initialized!\r\n"));

    wNetworkSubLayer* network = DoradozClient_CreateNetwork(first, "abc", 3, 0xFFFF, "a3d1e733-06cb-4741-8570-15393e262402");
    ASSERT_NE(nullptr, network);
    // No link has come up, so the network can be created but is not registered yet.
    EXPECT_EQ(wNetworkSubLayer_DISCONNECTED, network->m_State);
    DoradozClient_DisposeGlobal();
    EXPECT_EQ(nullptr, g_RoreRava.relayClient);
    EXPECT_EQ(nullptr, g_RoreRava.relayTCPClient);
    // Both globals are null by now; disposing again must be tolerated.
    DoradozClient_DisposeGlobal();
    const std::string printed = out.Stop();
    EXPECT_NE(std::string::npos, printed.find("wNetworkLayer_Dispose();\r\nDoradozClient_Destroy\r\n"));
    StateMachineWorker_Dispose();
    Args_Dispose();
}
