// Start-up brings up the relay client on the server of the settings relay_host and relay_port,
// with one virtual network named by the configured network id (device id assigned by the server,
// the product uuid) and the core channel 115 on it; shut-down ends them after the App registry.
// Without a usable relay setting the controller says so once and runs without relay traffic.
#include <gtest/gtest.h>

#include <string>

#include "app/RoreRavaStartup.h"
#include "core/Args.h"
#include "core/RoreRava.h"
#include "network/apps/Apps.h"
#include "network/relay/DoradozClient.h"
#include "network/relay/wNetworkChannel.h"
#include "network/relay/wNetworkSubLayer.h"
#include "network/stream/TCPClient.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {
const uint8_t kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// Writes into the current folder, so a TempWorkDir has to exist first, and RoreRava_Init has to
// come afterwards. The id ends in the six bytes of kMac. A failed ASSERT_TRUE leaves this helper
// only; the calling test goes on.
void WriteConfig(const std::string& network) {
    ASSERT_TRUE(WriteFile("config.json", "{\"version\": 1, \"id\": \"a3d1e733-0000-0000-0000-021122334455\", \"network\": \"" +
                                             network + "\", \"rights\": \"00000000-0000-0000-0000-000000000000#LRWCD;\"}"));
}
}  // namespace

TEST(StartUpRelay, TheRelayClientComesUpWithTheConfiguredNetworkAndTheCoreChannel) {
    struct Case {
        const char* network;  // as in config.json
        const char* id;       // the relay network's name: the bare text
    };
    // The type wrapper of the configured value is dropped for the relay: UUID(...) gives the 36
    // characters inside the brackets, UI8(5) gives "5" with length 1.
    const Case cases[] = {{"UUID(5e7c0a11-1111-4222-8333-444455556666)", "5e7c0a11-1111-4222-8333-444455556666"},
                          {"UI8(5)", "5"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.network);
        TempWorkDir dir;
        TestClock clock;
        WriteConfig(k.network);
        Args_Dispose();
        const int port = FreePort();
        ASSERT_EQ(0, Args_Add("dns_server", ""));
        // The empty cloud_host brings the "No central server" warning, which the order check below
        // uses to find the place of the central-server client in start-up.
        ASSERT_EQ(0, Args_Add("cloud_host", ""));
        ASSERT_EQ(0, Args_Add("relay_host", "127.0.0.1"));
        ASSERT_EQ(0, Args_Add("relay_port", std::to_string(port).c_str()));
        CaptureStdout out;
        ASSERT_EQ(0, RoreRava_Init(kMac));
        // Text() leaves the capture running, so this copy is the beginning of what Stop() returns
        // later; its length is used to cut start-up off the shutdown text.
        const std::string startup = out.Text();

        ASSERT_NE(nullptr, g_RoreRava.relayClient);
        ASSERT_NE(nullptr, g_RoreRava.relayTCPClient);
        EXPECT_STREQ("127.0.0.1", g_RoreRava.relayTCPClient->host.text);
        EXPECT_EQ(port, g_RoreRava.relayTCPClient->port);
        EXPECT_EQ(DoradozClient_VendorID, g_RoreRava.relayClient->m_NetworkLayer.m_VendorID);
        wNetworkSubLayer* network = g_RoreRava.relayNetwork;
        ASSERT_NE(nullptr, network);
        EXPECT_EQ(network, g_RoreRava.relayClient->m_NetworkLayer.m_Networks[0]);
        EXPECT_STREQ(k.id, network->m_NetworkID);
        EXPECT_EQ(std::string(k.id).size(), network->m_NetworkIDLength);
        EXPECT_EQ(0xFFFF, network->m_DeviceID);
        EXPECT_EQ(0, network->m_FixedDevice);
        EXPECT_STREQ("a3d1e733-06cb-4741-8570-15393e262402", network->m_UUID);
        ASSERT_NE(nullptr, g_RoreRava.coreChannel);
        EXPECT_EQ(115, g_RoreRava.coreChannel->m_ChannelNumber);
        EXPECT_EQ(g_RoreRava.coreChannel, wNetworkSubLayer_GetChannel(network, 115));
        EXPECT_EQ(nullptr, g_RoreRava.coreChannel->m_Handler);
        EXPECT_EQ(nullptr, g_RoreRava.coreChannel->m_OnRegistered);
        // After the message bus, before the central-server client.
        const size_t relay = startup.find("wNetworkLayer_Initialize();\r\n");
        ASSERT_NE(std::string::npos, relay);
        // find answers npos, the largest size_t, for a missing text, so a missing bus line makes
        // this comparison fail too.
        EXPECT_LT(startup.find("wBusInterface \"BUS\" created on bus"), relay);
        EXPECT_LT(relay, startup.find("Warning! No central server"));

        // Five seconds of test time, 50 passes of 100 ms, with no relay server set up by the test,
        // so shut-down also has to cope with a client that has been at work without an answer.
        for (int i = 0; i < 50; ++i) {
            clock.Advance(100);
            RoreRava_Work();
        }
        RoreRava_Dispose();
        const std::string shutdown = out.Stop().substr(startup.size());
        EXPECT_EQ(nullptr, g_RoreRava.relayClient);
        EXPECT_EQ(nullptr, g_RoreRava.relayTCPClient);
        EXPECT_EQ(nullptr, g_RoreRava.relayNetwork);
        EXPECT_EQ(nullptr, g_RoreRava.coreChannel);
        // One search text for both lines: the network layer's dispose line must come directly
        // before the client's destroy line, with nothing printed between them.
        EXPECT_NE(std::string::npos, shutdown.find("wNetworkLayer_Dispose();\r\nDoradozClient_Destroy\r\n"));
        Args_Dispose();
    }
}

TEST(StartUpRelay, WithoutAUsableRelaySettingItSaysSoOnceAndStartUpGoesOn) {
    struct Case {
        const char* name;
        const char* value;
        const char* warning;
    };
    // Each row spoils one setting. A value with a line break in it would end the header line early
    // and begin another, so it is refused like an empty one. The key's 8 base64 characters with
    // one padding sign give 3 + 2 = 5 bytes, where 16 are asked for.
    const Case cases[] = {
        {"relay_host", "", "Warning! No relay server (setting relay_host is empty): the controller does not connect to one\r\n"},
        {"relay_ws_host", "", "Warning! relay_ws_host is empty or not a header value: the controller does not connect to the relay server\r\n"},
        {"relay_ws_host", "relay.example\r\nX-Evil: 1", "Warning! relay_ws_host is empty or not a header value: the controller does not connect to the relay server\r\n"},
        {"relay_ws_key", "c2hvcnQ=", "Warning! relay_ws_key is not 16 bytes in base64: the controller does not connect to the relay server\r\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TempWorkDir dir;
        TestClock clock;
        WriteConfig("UI8(5)");
        Args_Dispose();
        ASSERT_EQ(0, Args_Add("dns_server", ""));
        ASSERT_EQ(0, Args_Add("cloud_host", ""));
        ASSERT_EQ(0, Args_Add(k.name, k.value));
        CaptureStdout out;
        ASSERT_EQ(0, RoreRava_Init(kMac));
        // A bad relay setting is no start-up error: RoreRava_Init answers 0 and the relay pointers
        // stay null, while the configuration and the App registry are there. Code that uses these
        // pointers has to check them.
        EXPECT_EQ(nullptr, g_RoreRava.relayClient);
        EXPECT_EQ(nullptr, g_RoreRava.relayNetwork);
        EXPECT_EQ(nullptr, g_RoreRava.coreChannel);
        EXPECT_NE(nullptr, g_RoreRava.config);
        EXPECT_NE(nullptr, g_Apps) << "the rest of start-up ran";
        // These passes run without a relay client. The warning is counted after them and after
        // shut-down, so a repeat at run time would be found too.
        for (int i = 0; i < 20; ++i) {
            clock.Advance(100);
            RoreRava_Work();
        }
        RoreRava_Dispose();
        const std::string text = out.Stop();
        EXPECT_NE(std::string::npos, text.find(k.warning));
        EXPECT_EQ(text.find(k.warning), text.rfind(k.warning));
        Args_Dispose();
    }
}
