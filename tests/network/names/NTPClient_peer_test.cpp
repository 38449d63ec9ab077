// The SNTP client against real time servers on 127.0.0.1: chronyd (serving its local clock, never
// touching the system clock), reached by address and by a name dnsmasq serves; and a Python server
// for the answers chronyd never gives (zeros, wrong mode, foreign source, refusals, silence).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/Args.h"
#include "core/StateMachineWorker.h"
#include "network/names/NTPClient.h"
#include "network/names/Vore_DNSClient.h"
#include "tests/network/NetworkPeers.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

// Reads the machine's real clock, not the test clock, because chronyd serves the system time and
// its answer has to be compared with that. Nanoseconds are cut, not rounded: 1704067200 s and
// 999999999 ns give 1704067200999.
uint64_t RealNowMS() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// True once an SNTP server answers on 127.0.0.1:port (up to timeoutMS of real time).
bool WaitForSntp(int port, int timeoutMS) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = false;
    // A datagram sent before the server has bound its port is simply lost, so the request is sent
    // again on each pass. A pass without an answer waits 100 ms in poll, so 5000 allows 50 tries.
    for (int waited = 0; waited < timeoutMS && !up; waited += 100) {
        // 0x1B is 00 011 011 in bits: leap 0, version 3, mode 3 (client). The initializer zeroes
        // the other 47 bytes.
        uint8_t request[48] = {0x1B};
        sendto(fd, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) == 1) {
            uint8_t buf[512];
            // A datagram shorter than 48 bytes, or a failed recv (-1), leaves up false and the
            // loop tries again.
            up = recv(fd, buf, sizeof(buf), 0) >= 48;
        }
    }
    close(fd);
    return up;
}

// Collects what the client reports for one request. The status stays -1 until the callback has
// run, and calls is a counter so that a second callback for the same request would show.
struct Result {
    int status = -1;
    uint64_t unixMS = 0;
    int calls = 0;
    // A static function, as the client takes a plain function pointer; the Result comes back
    // through user, so it has to outlive the request. Ask keeps it on its stack and waits there
    // for the callback.
    static void Callback(NTPClient*, uint64_t, int status, void* user, uint64_t unixMS) {
        auto* r = static_cast<Result*>(user);
        r->status = status;
        r->unixMS = unixMS;
        ++r->calls;
    }
};

class SntpPeer : public ::testing::Test {
protected:
    void SetUp() override {
        // The worker comes first because a request runs as one of its tasks; TearDown lets go in
        // the reverse order.
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        ASSERT_EQ(NTPClient_InitializeGlobal(), 0);
    }
    void TearDown() override {
        NTPClient_DisposeGlobal();
        // Also runs for the test that uses no names and therefore never initialised a DNS client.
        Vore_DNSClient_Dispose();
        StateMachineWorker_Dispose();
        Args_Dispose();
        // The servers are let go before their output files are read below.
        peers.clear();
        // The capture holds all that went to stdout, so it is ended first and its text repeated on
        // stderr, and only when the test failed.
        const std::string text = out.Stop();
        if (HasFailure())
            std::fprintf(stderr, "%s\n%s%s%s", text.c_str(), ReadFile("chronyd.out").c_str(),
                         ReadFile("ntpcraft.out").c_str(), ReadFile("dnsmasq.out").c_str());
    }
    void UseServer(const std::string& host, int port) {
        // Drops the host and port of the previous call, so that a loop over several servers starts
        // from an empty set of arguments.
        Args_Dispose();
        ASSERT_EQ(Args_Add("ntp_server", host.c_str()), 0);
        ASSERT_EQ(Args_Add("ntp_port", std::to_string(port).c_str()), 0);
    }
    // One whole request through the driven loop (at most 8 s of driven time).
    Result Ask() {
        Result r;
        EXPECT_EQ(NTPClient_Get(nullptr, &r, Result::Callback), 0);
        // 800 passes of 10 ms make the 8 s, which is longer than the client's own time-out; an
        // unanswered request therefore still reaches its callback within this wait.
        EXPECT_TRUE(DriveUntil(clock, [&] { return r.calls > 0; }, 800));
        // The callback comes before the client is idle again. Without this wait the next Ask could
        // find the request still running, and NTPClient_Get would answer 1 instead of 0.
        EXPECT_TRUE(DriveUntil(clock, [&] { return g_NTPClient->state == NTPClient_State_Idle; }, 10));
        return r;
    }

    // Members are destroyed in reverse order, so the directory outlives the processes that write
    // into it and the capture.
    TempWorkDir dir;
    TestClock clock;
    CaptureStdout out;
    std::vector<std::unique_ptr<BackgroundProcess>> peers;
};

TEST_F(SntpPeer, ChronydTimeIsTheSystemTimeInWholeSecondsByAddressAndByName) {
    const int port = FreePort(true);
    // The local line lets chronyd answer as a synchronised server although it has no source of its
    // own; an unsynchronised answer is one the client ignores with -3, as the "unsync" case below
    // shows. The command port and socket are switched off, and the pid file goes to the test's
    // directory.
    WriteFile("chrony.conf", "port " + std::to_string(port) +
                                 "\n"
                                 "bindaddress 127.0.0.1\n"
                                 "allow 127.0.0.1\n"
                                 "local stratum 8\n"
                                 "cmdport 0\n"
                                 "bindcmdaddress /\n"
                                 "pidfile " + dir.Path() + "/chronyd.pid\n");
    // -x: never touch the system clock; -U: no root needed (when not root), as -x needs none.
    const std::string flags = geteuid() == 0 ? "-d -x" : "-d -x -U";
    // With exec the shell turns into chronyd, so the process held in peers is the server itself
    // and not a shell around it.
    peers.push_back(std::make_unique<BackgroundProcess>("exec chronyd " + flags + " -f " +
                                                        ShellQuote(dir.Path() + "/chrony.conf") +
                                                        " >chronyd.out 2>&1"));
    ASSERT_TRUE(WaitForSntp(port, 5000)) << "chronyd did not answer";

    const int dnsPort = FreePort(true);
    auto dns = StartDnsmasq(dnsPort, "--host-record=time.test,127.0.0.1", dir.Path() + "/queries.log");
    ASSERT_NE(dns, nullptr);
    peers.push_back(std::move(dns));
    // The resolver's address is given in host byte order: 0x7F000001 is 127.0.0.1.
    ASSERT_EQ(Vore_DNSClient_Initialize(0x7F000001u, dnsPort), 0);

    // The first round needs no resolver; the second sends the same request after dnsmasq has
    // turned the name into the same address.
    for (const char* host : {"127.0.0.1", "time.test"}) {
        UseServer(host, port);
        const uint64_t before = RealNowMS();
        Result r = Ask();
        const uint64_t after = RealNowMS();
        EXPECT_EQ(r.status, NTPClient_Status_Answer) << host;
        EXPECT_EQ(r.calls, 1) << host;
        // The server's transmit time lies between before and after; the client keeps its whole
        // seconds, so what it hands over is less than a second behind it.
        EXPECT_EQ(r.unixMS % 1000, 0u) << host;
        // With before = 10999 and after = 11003 the client may report 10000 or 11000. Both pass:
        // 10000 + 1000 is above 10999, and 11000 is not above 11003.
        EXPECT_GT(r.unixMS + 1000, before) << host;
        EXPECT_LE(r.unixMS, after) << host;
    }
    // Shows that the second round really asked dnsmasq and did not find the address in some other
    // way.
    EXPECT_NE(ReadFile("queries.log").find("query[A] time.test"), std::string::npos);
}

TEST_F(SntpPeer, AnswersARealServerWouldNotGiveAreIgnoredUntilTheTimeOut) {
    const int port = FreePort(true), foreign = FreePort(true);
    const std::string script = std::string(SourceDir()) + "/tests/peers/ntpcraft/ntpcraft.py";
    // A request that ends as unreachable must report time 0. The empty list for "foreign" means
    // that an answer from another source is not even printed as ignored, while "mix" shows that
    // three bad answers leave the request alive for the good one after them.
    struct Case {
        const char* behaviour;
        int status;
        uint64_t unixMS;
        std::vector<std::string> ignored;  // the codes printed for ignored answers, in order
    } cases[] = {
        {"silence", NTPClient_Status_Unreachable, 0, {}},
        {"zero", NTPClient_Status_Unreachable, 0, {"-2"}},
        {"mode", NTPClient_Status_Unreachable, 0, {"-2"}},
        {"foreign", NTPClient_Status_Unreachable, 0, {}},
        {"unsync", NTPClient_Status_Unreachable, 0, {"-3"}},
        {"kod", NTPClient_Status_Unreachable, 0, {"-4"}},
        {"stale", NTPClient_Status_Unreachable, 0, {"-6"}},
        {"mix", NTPClient_Status_Answer, 1704067200000ull, {"-2", "-2", "-6"}},
    };
    std::string plan;
    // Joins the behaviours with commas ("silence,zero,mode,..."), in the order in which the loop
    // below sends its requests; the two orders have to stay the same.
    for (const Case& c : cases) plan += std::string(plan.empty() ? "" : ",") + c.behaviour;
    peers.push_back(std::make_unique<BackgroundProcess>(
        "exec /usr/bin/python3 " + ShellQuote(script) + " " + std::to_string(port) + " " + std::to_string(foreign) +
        " ready requests.log " + plan + " >ntpcraft.out 2>&1"));
    ASSERT_TRUE(DriveUntil(clock, [] { return FileExists("ready"); }, 5000)) << ReadFile("ntpcraft.out");
    UseServer("127.0.0.1", port);

    for (const Case& c : cases) {
        out.Text();
        // The captured text keeps growing over the cases, so this offset marks where the lines of
        // the present case begin.
        const size_t from = out.Text().size();
        const uint64_t start = clock.Monotonic();
        Result r = Ask();
        EXPECT_EQ(r.calls, 1) << c.behaviour;
        EXPECT_EQ(r.status, c.status) << c.behaviour;
        EXPECT_EQ(r.unixMS, c.unixMS) << c.behaviour;
        if (c.status == NTPClient_Status_Unreachable) {
            // The bad answers must not shorten the request: it ends by its time-out, not by the
            // first answer it refuses.
            EXPECT_GE(clock.Monotonic() - start, NTPClient_TimeoutMS) << c.behaviour;
        }
        std::vector<std::string> ignored;
        const std::string text = out.Text().substr(from);
        const std::string tag = "NTPClient: answer ignored (";
        // Cuts out what stands between the tag and the next bracket: "NTPClient: answer ignored
        // (-2)" gives "-2".
        for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1))
            ignored.push_back(text.substr(at + tag.size(), text.find(')', at) - at - tag.size()));
        EXPECT_EQ(ignored, c.ignored) << c.behaviour;
    }
    // Every request was a 48-byte version 3 client request, each with a transmit time of its own.
    std::vector<std::string> transmits;
    // The list holds one string, the whole log; the inner loop splits it into rows at the
    // newlines.
    for (const std::string& line : {ReadFile("requests.log")}) {
        size_t at = 0;
        for (size_t nl = line.find('\n'); nl != std::string::npos; at = nl + 1, nl = line.find('\n', at)) {
            const std::string row = line.substr(at, nl - at);
            ASSERT_EQ(row.substr(0, 5), "48 1b") << row;
            // A row is the length, a space and the datagram in hex. Skipping "48 " (3 characters)
            // and 40 bytes of two digits (80) leaves the 16 digits of the transmit time at byte
            // 40.
            transmits.push_back(row.substr(3 + 80));
        }
    }
    // One row per case also shows that the client sends a request once and does not repeat it
    // while it waits.
    ASSERT_EQ(transmits.size(), std::size(cases));
    for (size_t i = 1; i < transmits.size(); ++i) EXPECT_NE(transmits[i], transmits[i - 1]);
}

}  // namespace
