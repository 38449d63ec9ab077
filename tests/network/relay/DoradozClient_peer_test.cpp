// The relay client against a relay server on python3-websockets over 127.0.0.1: the upgrade on
// "/Doradoz" with the Host value of the settings and the default key, the registration with the
// server's challenge, the virtual network with its assigned device id, the channel "LISTEN",
// and a request on channel 97 answered by the channel's handler and acknowledged.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/Args.h"
#include "core/RoreRava.h"
#include "core/StateMachineWorker.h"
#include "network/relay/DoradozClient.h"
#include "network/relay/wNetworkChannel.h"
#include "network/relay/wNetworkSubLayer.h"
#include "tests/network/NetworkPeers.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

struct Echo {
    std::string received;
    static void Handler(wNetworkChannel* channel, DoradozPacket* p) {
        auto* self = static_cast<Echo*>(channel->m_Owner);
        std::string text(reinterpret_cast<const char*>(p->m_Payload), p->m_PayloadLength);
        self->received = text;
        std::reverse(text.begin(), text.end());
        DoradozPacket answer;
        ASSERT_EQ(0, wNetworkChannel_CreateResponse(channel, &answer, p, static_cast<uint32_t>(text.size())));
        DoradozLayer_AddString(&answer, text.c_str(), static_cast<uint32_t>(text.size()));
        EXPECT_EQ(0, wNetworkChannel_SendPacket(channel, &answer, nullptr, 0, nullptr));
    }
};

// The lines of the log, each only where it first appears: the controller may ask for its
// registration twice (once while the link was still coming up), and the server answers each.
std::string FirstLines(const std::string& log) {
    std::string out;
    std::vector<std::string> seen;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(at, end - at);
        if (std::find(seen.begin(), seen.end(), line) == seen.end()) {
            seen.push_back(line);
            out += line + "\n";
        }
        at = end + 1;
    }
    return out;
}

}  // namespace

TEST(RelayClientPeer, RegistersJoinsItsNetworkListensAndAnswersARequestOnAChannel) {
    TempWorkDir dir;
    TestClock clock;
    const int port = FreePort();
    const std::string hostValue = "127.0.0.1:" + std::to_string(port);
    Args_Dispose();
    ASSERT_EQ(0, Args_Add("relay_host", "127.0.0.1"));
    ASSERT_EQ(0, Args_Add("relay_port", std::to_string(port).c_str()));
    ASSERT_EQ(0, Args_Add("relay_ws_host", hostValue.c_str()));
    ASSERT_GE(StateMachineWorker_Initialize(), 0);

    const std::string script = std::string(SourceDir()) + "/tests/peers/relay/relay_server.py";
    BackgroundProcess server("exec /usr/bin/python3 " + ShellQuote(script) + " " + std::to_string(port) + " " +
                             ShellQuote(hostValue) + " net-5 ready relay.log >relay.out 2>&1");
    ASSERT_TRUE(WaitForTcpPort(port, 5000)) << ReadFile("relay.out");

    CaptureStdout out;
    ASSERT_EQ(0, DoradozClient_InitializeGlobal(1));
    wNetworkSubLayer* network =
        DoradozClient_CreateNetwork(g_RoreRava.relayClient, "net-5", 5, 0xFFFF, "a3d1e733-06cb-4741-8570-15393e262402");
    ASSERT_NE(nullptr, network);
    wNetworkChannel* channel = wNetworkSubLayer_Listen(network, 97, nullptr, nullptr);
    ASSERT_NE(nullptr, channel);
    Echo echo;
    wNetworkChannel_SetUtilizer(channel, "4d2a3cb9-55cb-4fd2-9f6e-3af8d6d0fde1", Echo::Handler, &echo);

    const bool done = DriveUntil(clock, [] { return ReadFile("relay.log").find("\nOK\n") != std::string::npos ||
                                                    ReadFile("relay.log").find("FAIL") != std::string::npos; });
    const std::string printed = out.Stop();
    const std::string log = ReadFile("relay.log");
    EXPECT_TRUE(done) << log << ReadFile("relay.out") << printed;
    EXPECT_EQ("upgrade\nRV_REQ\nCHA_REQ\nVNW_REQ\nLISTEN 97\nOK\n", FirstLines(log)) << ReadFile("relay.out");
    EXPECT_EQ("hello relay", echo.received);
    EXPECT_NE(std::string::npos, printed.find("DoradozClient connected\r\n"));
    EXPECT_EQ(wNetworkLayer_State_Registered, g_RoreRava.relayClient->m_NetworkLayer.m_State);
    EXPECT_EQ(wNetworkSubLayer_REGISTERED, network->m_State);
    EXPECT_EQ(42, network->m_DeviceID);
    EXPECT_EQ(wNetworkChannel_State_Registered, channel->m_State);

    CaptureStdout quiet;
    DoradozClient_DisposeGlobal();
    StateMachineWorker_Dispose();
    Args_Dispose();
}
