// Start-up brings up the message bus and then the central-server client on the server of the
// settings cloud_host and cloud_port, with the configured network and the central data; shut-down
// ends both after the App registry.
#include <gtest/gtest.h>
#include <jansson.h>

#include <string>

#include "app/RoreRavaStartup.h"
#include "core/Args.h"
#include "core/RoreRava.h"
#include "core/WAllocator.h"
#include "core/util/jansson_extend.h"
#include "network/apps/Apps.h"
#include "network/rozo/wBusHandler.h"
#include "network/rozo/wComDevice.h"
#include "network/servers/CloudClient.h"
#include "network/servers/CloudClientNetwork.h"
#include "network/stream/TCPClient.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {
// These six bytes are the last group of the device ID: 02 11 22 33 44 55 gives the 021122334455
// that ends the id in config.json and the m_DeviceID expected below.
const uint8_t kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// Compact output has no spaces between tokens, so a whole object can be compared with one literal.
// The caller owns the returned text and frees it through WAllocator_Free; a null text becomes an
// empty string, which matches no object.
std::string Dump(const json_t* value) {
    char* text = jansson_dumps(value, JSON_COMPACT);
    std::string s = text ? text : "";
    WAllocator_Free(text);
    return s;
}
}  // namespace

TEST(StartUpCloud, BusClientNetworkAndCentralDataComeUpInOrderAndGoAfterTheApps) {
    TempWorkDir dir;
    TestClock clock;
    // Has to exist before RoreRava_Init: its network, name and rights are expected again in the
    // network client and the central data.
    ASSERT_TRUE(WriteFile("config.json",
                          "{\"version\": 1, \"id\": \"a3d1e733-0000-0000-0000-021122334455\", \"network\": "
                          "\"UUID(5e7c0a11-1111-4222-8333-444455556666)\", \"name\": \"Boiler room\", \"rights\": "
                          "\"00000000-0000-0000-0000-000000000000#LRWCD;\"}"));
    // Settings are global, so the test starts from an empty set and adds just the ones it needs.
    Args_Dispose();
    const int port = FreePort();
    ASSERT_EQ(0, Args_Add("dns_server", ""));
    ASSERT_EQ(0, Args_Add("cloud_host", "127.0.0.1"));
    ASSERT_EQ(0, Args_Add("cloud_port", std::to_string(port).c_str()));
    CaptureStdout out;
    ASSERT_EQ(0, RoreRava_Init(kMac));
    // Text() reads the output so far while the capture runs on; its length later marks where
    // shut-down begins.
    const std::string startup = out.Text();

    ASSERT_NE(nullptr, g_BusHandler);
    ASSERT_NE(nullptr, g_CloudClient);
    ASSERT_NE(nullptr, g_CloudClient->m_TCPClient);
    EXPECT_STREQ("127.0.0.1", g_CloudClient->m_TCPClient->host.text);
    EXPECT_EQ(port, g_CloudClient->m_TCPClient->port);
    EXPECT_EQ("UUID(a3d1e733-0000-0000-0000-021122334455)", std::string(ComValue_ToString(&g_CloudClient->m_DeviceID)));
    ASSERT_NE(nullptr, g_CloudNetwork);
    EXPECT_EQ("UUID(5e7c0a11-1111-4222-8333-444455556666)", std::string(ComValue_ToString(&g_CloudNetwork->m_NetworkID)));
    // The registry came after them, so it has its session on the configured network.
    ASSERT_NE(nullptr, g_Apps);
    ASSERT_NE(nullptr, g_Apps->session);
    EXPECT_EQ(g_CloudNetwork->m_Device, g_Apps->session->m_Device);

    ASSERT_NE(nullptr, g_CloudClient->m_CentralData);
    // The name, network and rights come from config.json, while "device" is a different UUID from
    // the m_DeviceID checked above.
    EXPECT_EQ("{\"version\":1,\"device\":\"a3d1e733-06cb-4741-8570-15393e262402\","
              "\"network\":\"UUID(5e7c0a11-1111-4222-8333-444455556666)\",\"name\":\"Boiler room\",\"area\":\"\","
              "\"rights\":\"00000000-0000-0000-0000-000000000000#LRWCD;\",\"firmware\":132268,\"boot\":0,"
              "\"localIPs\":\"\",\"publicIP\":0}",
              Dump(g_CloudClient->m_CentralData));
    EXPECT_EQ(1, g_CloudClient->m_HasDigest);
    const size_t bus = startup.find("wBusInterface \"BUS\" created on bus");
    const size_t cloud = startup.find("wBusInterface \"Cloud\" created on bus");
    const size_t network = startup.find("CloudClientNetwork_InitializeGlobal: UUID(5e7c0a11");
    // A missing text gives npos, the largest size_t, which would pass as the right-hand side of
    // EXPECT_LT; the order is compared only once all three lines are known to be there.
    ASSERT_NE(std::string::npos, bus);
    ASSERT_NE(std::string::npos, cloud);
    ASSERT_NE(std::string::npos, network);
    EXPECT_LT(bus, cloud);
    EXPECT_LT(cloud, network);
    EXPECT_LT(network, startup.find("Folder_Create(apps)"));

    RoreRava_Dispose();
    const std::string text = out.Stop();
    EXPECT_EQ(nullptr, g_CloudClient);
    EXPECT_EQ(nullptr, g_CloudNetwork);
    EXPECT_EQ(nullptr, g_BusHandler);
    // Stop() returns the output from the start of the capture, so cutting off the length of the
    // start-up text leaves what RoreRava_Dispose printed.
    const std::string shutdown = text.substr(startup.size());
    EXPECT_LT(shutdown.find("wComSession_Dispose"), shutdown.find("wBus_Dispose"));
    Args_Dispose();
}

// An empty cloud_host still yields a client object, but one without TCP client or bus interface;
// the network and the registry's session do not depend on them.
TEST(StartUpCloud, WithoutAServerSettingItSaysSoAndTheServicesStillHaveTheirNetwork) {
    TempWorkDir dir;
    TestClock clock;
    Args_Dispose();
    ASSERT_EQ(0, Args_Add("dns_server", ""));
    ASSERT_EQ(0, Args_Add("cloud_host", ""));
    CaptureStdout out;
    ASSERT_EQ(0, RoreRava_Init(kMac));
    ASSERT_NE(nullptr, g_CloudClient);
    EXPECT_EQ(nullptr, g_CloudClient->m_TCPClient);
    EXPECT_EQ(nullptr, g_CloudClient->m_Interface);
    ASSERT_NE(nullptr, g_CloudNetwork);
    ASSERT_NE(nullptr, g_Apps->session);
    // A hundred work passes, 10000 clock units in all, give a repeated warning the chance to show.
    for (int i = 0; i < 100; ++i) {
        clock.Advance(100);
        RoreRava_Work();
    }
    RoreRava_Dispose();
    const std::string text = out.Stop();
    const std::string warning =
        "Warning! No central server (setting cloud_host is empty): the controller does not connect to one\r\n";
    EXPECT_NE(std::string::npos, text.find(warning));
    // First and last position are equal only if the warning was printed once; the check before it
    // rules out that both are npos.
    EXPECT_EQ(text.find(warning), text.rfind(warning));
    EXPECT_EQ(nullptr, g_BusHandler);
    Args_Dispose();
}
