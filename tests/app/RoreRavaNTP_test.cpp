// Start-up creates the SNTP client after the DNS client, its requests go to the time server of
// the settings ntp_server and ntp_port, and shut-down ends it with a request still running.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "app/RoreRavaStartup.h"
#include "core/Args.h"
#include "network/names/NTPClient.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {
const uint8_t kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// Its address goes in as the user pointer of NTPClient_Get and comes back in Callback, which
// counts the reports and keeps the last status.
struct Seen {
    int calls = 0;
    int status = -1;
    static void Callback(NTPClient*, uint64_t, int status, void* user, uint64_t) {
        auto* s = static_cast<Seen*>(user);
        ++s->calls;
        s->status = status;
    }
};
}  // namespace

TEST(StartUpNTP, RequestsGoToTheTimeServerOfTheSettingsAndShutDownEndsARunningOne) {
    TempWorkDir dir;
    TestClock clock;
    int serverPort = 0;
    // Plays the time server: the test sends nothing on this socket, so the request gets no reply
    // and is still running when shut-down comes.
    int fd = LoopbackUdpSocket(&serverPort);
    ASSERT_GE(fd, 0);

    // Clears settings an earlier test may have left; the new ones have to be in place before
    // RoreRava_Init, which sets up the client from them.
    Args_Dispose();
    ASSERT_EQ(Args_Add("ntp_server", "127.0.0.1"), 0);
    ASSERT_EQ(Args_Add("ntp_port", std::to_string(serverPort).c_str()), 0);
    CaptureStdout out;
    ASSERT_EQ(RoreRava_Init(kMac), 0);
    ASSERT_NE(g_NTPClient, nullptr);
    Seen seen;
    ASSERT_EQ(NTPClient_Get(nullptr, &seen, Seen::Callback), 0);
    bool arrived = false;
    // Each round moves the test clock 10 ms, runs one worker pass and waits up to 1 ms of real
    // time for a datagram, so the loop gives up after 500 ms of test time.
    for (int i = 0; i < 50 && !arrived; ++i) {
        clock.Advance(10);
        const uint64_t now = clock.Monotonic();
        StateMachineWorker_Work(&now);
        pollfd p{fd, POLLIN, 0};
        arrived = poll(&p, 1, 1) == 1;
    }
    EXPECT_TRUE(arrived);  // the request reached the server of the settings
    RoreRava_Dispose();
    EXPECT_EQ(g_NTPClient, nullptr);
    EXPECT_EQ(seen.calls, 0);  // a request ended by shut-down reports nothing
    const std::string text = out.Stop();
    EXPECT_NE(text.find("NTPClient_Internal_Dispose\r\n"), std::string::npos);
    // Before the DNS client goes, which its requests use.
    EXPECT_LT(text.find("NTPClient_Internal_Dispose"), text.find("Vore_DNSClient_Dispose"));
    Args_Dispose();
    close(fd);
}

TEST(StartUpNTP, WithoutATimeServerItSaysSoOnceAndRequestsEndUnanswered) {
    TempWorkDir dir;
    TestClock clock;
    Args_Dispose();
    ASSERT_EQ(Args_Add("ntp_server", ""), 0);
    CaptureStdout out;
    ASSERT_EQ(RoreRava_Init(kMac), 0);
    ASSERT_NE(g_NTPClient, nullptr);
    Seen seen;
    // The inner loop brings the client back to Idle before the next request is made. Two rounds
    // show that each request gets its own report while the warning is not repeated.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(NTPClient_Get(nullptr, &seen, Seen::Callback), 0);
        for (int i = 0; i < 20 && g_NTPClient->state != NTPClient_State_Idle; ++i) {
            clock.Advance(10);
            const uint64_t now = clock.Monotonic();
            StateMachineWorker_Work(&now);
        }
    }
    EXPECT_EQ(seen.calls, 2);
    EXPECT_EQ(seen.status, NTPClient_Status_Unreachable);
    RoreRava_Dispose();
    Args_Dispose();
    const std::string text = out.Stop();
    const std::string warning =
        "Warning! No time server (setting ntp_server is empty): the network time is not asked\r\n";
    EXPECT_NE(text.find(warning), std::string::npos) << text;
    // The first and the last match are at the same place, so the line was printed exactly once.
    EXPECT_EQ(text.find(warning), text.rfind(warning));
}
