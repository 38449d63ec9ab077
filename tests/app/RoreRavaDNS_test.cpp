// Start-up creates the DNS client from the settings dns_server and dns_port, and shut-down ends it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "app/RoreRavaStartup.h"
#include "core/Args.h"
#include "network/names/Vore_DNSClient.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {
const uint8_t kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// Starts and stops the core; `port` receives the resolver port of the client made (0: none).
std::string StartAndStop(const char* server, const char* port, int* resolverPort) {
    // Called once per table row, so the settings of the row before must go first.
    Args_Dispose();
    EXPECT_EQ(Args_Add("dns_server", server), 0);
    // A null port leaves dns_port unset, which differs from setting it to an empty text.
    if (port) {
        EXPECT_EQ(Args_Add("dns_port", port), 0);
    }
    // The port is read between Init and Dispose, as the client is gone afterwards; the capture
    // spans both calls.
    CaptureStdout out;
    EXPECT_EQ(RoreRava_Init(kMac), 0);
    *resolverPort = g_Vore_DNSClient ? g_Vore_DNSClient->resolverPort : 0;
    RoreRava_Dispose();
    EXPECT_EQ(g_Vore_DNSClient, nullptr);
    Args_Dispose();
    return out.Stop();
}
}  // namespace

// A loopback UDP socket plays the resolver. It is opened before start-up because its port goes
// into dns_port.
TEST(StartUpDNS, TheResolverOfTheSettingsAnswersTheClientsQueries) {
    TempWorkDir dir;
    TestClock clock;
    int serverPort = 0;
    int fd = LoopbackUdpSocket(&serverPort);
    ASSERT_GE(fd, 0);

    Args_Dispose();
    ASSERT_EQ(Args_Add("dns_server", "127.0.0.1"), 0);
    ASSERT_EQ(Args_Add("dns_port", std::to_string(serverPort).c_str()), 0);
    CaptureStdout out;
    ASSERT_EQ(RoreRava_Init(kMac), 0);
    ASSERT_NE(g_Vore_DNSClient, nullptr);
    uint32_t addr = 0;
    // Resolve returns without waiting for an answer, and the test never sends one, so addr is not
    // looked at. The datagram waits in the socket until poll sees it.
    EXPECT_EQ(Vore_DNSClient_Resolve("central.test", &addr), Vore_DNSClient_Pending);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 1000), 1);  // the query reached the resolver of the settings
    RoreRava_Dispose();
    EXPECT_EQ(g_Vore_DNSClient, nullptr);
    EXPECT_NE(out.Stop().find("Vore_DNSClient_Dispose: "), std::string::npos);
    Args_Dispose();
    close(fd);
}

// Each row is a full start and stop. Without a client the expected port is 0; 99999 exceeds the
// highest UDP port, 65535, so 53 is expected, while 5353 is taken as given.
TEST(StartUpDNS, WithoutAUsableResolverSettingItSaysSoAndRunsOn) {
    TempWorkDir dir;
    TestClock clock;
    struct Case {
        const char* server;
        const char* port;
        int resolverPort;  // 0: no client
        const char* printed;
    } cases[] = {
        {"", nullptr, 0, "Warning! No DNS resolver (setting dns_server is empty): names are not resolved\r\n"},
        {"dns.example", nullptr, 0,
         "Warning! dns_server \"dns.example\" is not an IPv4 address: names are not resolved\r\n"},
        {"9.9.9.9", "99999", 53, nullptr},  // a port out of range falls back to 53
        {"9.9.9.9", "5353", 5353, nullptr},
    };
    for (const Case& c : cases) {
        // No row expects -1, so a port that was never written would fail the comparison.
        int resolverPort = -1;
        std::string text = StartAndStop(c.server, c.port, &resolverPort);
        EXPECT_EQ(resolverPort, c.resolverPort) << c.server;
        // Rows with a usable address have no message to look for and check just the port.
        if (c.printed) {
            EXPECT_NE(text.find(c.printed), std::string::npos) << text;
        }
    }
}
