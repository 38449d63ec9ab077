// The DNS client against real resolvers on 127.0.0.1: dnsmasq for names, CNAME chains, TTLs
// and errors; a Python resolver for crafted replies (compression, loops, foreign ports).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/StateMachineWorker.h"
#include "network/names/Vore_DNSClient.h"
#include "network/stream/TCPClient.h"
#include "network/stream/TCPServer.h"
#include "tests/network/NetworkPeers.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

class DnsPeer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(StateMachineWorker_Initialize(), 0); }
    void TearDown() override {
        // The client goes before the worker that runs its task, and the resolver process goes
        // last, so its output is complete when it is read below.
        Vore_DNSClient_Dispose();
        StateMachineWorker_Dispose();
        peer.reset();
        std::string text = out.Stop();
        if (HasFailure()) std::fprintf(stderr, "%s\n%s", text.c_str(), ReadFile("dnsmasq.out").c_str());
    }
    // Resolves through the driven loop until the client answers something other than pending.
    int Resolve(const char* host, uint32_t* address = nullptr, int passes = 900) {
        uint32_t a = 0;
        int r = Vore_DNSClient_Pending;
        // The first call sends the query; later ones only look whether an answer has come in. The
        // default of 900 passes is 9 s, less than the 10 s after which a query fails, so a name
        // that gets no answer comes back as pending, not as failed.
        DriveUntil(clock, [&] { return (r = Vore_DNSClient_Resolve(host, &a)) != Vore_DNSClient_Pending; }, passes);
        if (address) *address = a;
        return r;
    }
    int QueriesLogged(const std::string& name) {
        std::string log = ReadFile("queries.log");
        // The word after the name keeps a longer name that begins the same way from being counted.
        std::string needle = "query[A] " + name + " from";
        int n = 0;
        for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
        return n;
    }

    // Destroyed last, after the process and the capture, so the files written there have their
    // directory until the end.
    TempWorkDir dir;
    TestClock clock;
    CaptureStdout out;
    std::unique_ptr<BackgroundProcess> peer;
};

}  // namespace

TEST_F(DnsPeer, DnsmasqNamesCnameChainsAndErrors) {
    int port = FreePort(true);
    // --host-record, not --address: dnsmasq follows a CNAME only to a name it holds as a host.
    peer = StartDnsmasq(port,
                        "--host-record=a.test,10.1.2.3 --cname=c.test,a.test --cname=d.test,c.test"
                        " --address=/nx.test/",
                        dir.Path() + "/queries.log");
    ASSERT_NE(peer, nullptr);
    ASSERT_EQ(Vore_DNSClient_Initialize(0x7F000001u, port), 0);
    // Addresses are in host byte order: 0x0A010203 is 10.1.2.3. For failed names the address is
    // not compared.
    struct Case {
        const char* host;
        int result;
        uint32_t address;
    } cases[] = {
        {"a.test", Vore_DNSClient_Resolved, 0x0A010203u},
        {"c.test", Vore_DNSClient_Resolved, 0x0A010203u},   // CNAME, then the A record
        {"d.test", Vore_DNSClient_Resolved, 0x0A010203u},   // a chain of two
        {"nx.test", Vore_DNSClient_Failed, 0},              // NXDOMAIN
        {"elsewhere.example", Vore_DNSClient_Failed, 0},    // REFUSED: no upstream
    };
    for (const Case& c : cases) {
        uint32_t addr = 0;
        EXPECT_EQ(Resolve(c.host, &addr), c.result) << c.host;
        if (c.result == Vore_DNSClient_Resolved) {
            EXPECT_EQ(addr, c.address) << c.host;
        }
    }
    std::string text = out.Text();
    // Type 5 is CNAME: the client steps over such a record and takes the A record that follows in
    // the same reply.
    EXPECT_NE(text.find("Ignore answer type 5\r\n"), std::string::npos);
    // Code -3 is printed when the resolver answers with an error, as for the last two names.
    EXPECT_NE(text.find("Vore_DNSClient_HandleResponse: -3\r\n"), std::string::npos);
}

TEST_F(DnsPeer, DnsmasqAnswerWithTtlZeroIsAskedAgainAfterTenSeconds) {
    int port = FreePort(true);
    peer = StartDnsmasq(port, "--host-record=a.test,10.1.2.3 --local-ttl=0", dir.Path() + "/queries.log");
    ASSERT_NE(peer, nullptr);
    ASSERT_EQ(Vore_DNSClient_Initialize(0x7F000001u, port), 0);
    // Taken before the query, so the real holding time, which starts with the answer, ends a
    // little later than start + 10 s.
    uint64_t start = clock.Monotonic();
    ASSERT_EQ(Resolve("a.test"), Vore_DNSClient_Resolved);
    // Held for 10 s from the answer without another query ...
    while (clock.Monotonic() < start + 9000) {
        // Steps of 500 ms from below 9000 end near 9500 at the latest, still inside the ten
        // seconds, so the answer has to come from the cache.
        clock.Advance(500);
        ASSERT_EQ(Resolve("a.test"), Vore_DNSClient_Resolved);
    }
    // dnsmasq writes its log on its own schedule, so the test polls for the line. A second query
    // would make the count 2 and fail this.
    EXPECT_TRUE(DriveUntil(clock, [&] { return QueriesLogged("a.test") == 1; }, 200));
    // ... then asked again, and answered again.
    clock.Advance(1500);
    // At least 9000 + 1500 ms have passed since start, more than the ten seconds for which a TTL
    // of 0 is held.
    uint32_t addr = 0;
    EXPECT_EQ(Resolve("a.test", &addr), Vore_DNSClient_Resolved);
    EXPECT_EQ(addr, 0x0A010203u);
    EXPECT_TRUE(DriveUntil(clock, [&] { return QueriesLogged("a.test") == 2; }, 1000)) << ReadFile("queries.log");
}

TEST_F(DnsPeer, CraftedRepliesFarPointersLoopsAndForeignPorts) {
    // The second port is a source other than the resolver asked, from which the script can send
    // replies.
    int port = FreePort(true), foreign = FreePort(true);
    std::string script = std::string(SourceDir()) + "/tests/peers/dnscraft/dnscraft.py";
    peer = std::make_unique<BackgroundProcess>("exec /usr/bin/python3 " + ShellQuote(script) + " " +
                                               std::to_string(port) + " " + std::to_string(foreign) +
                                               " ready >dnscraft.out 2>&1");
    // The script creates this file when it can be asked. A query sent earlier would be lost and
    // would only time out.
    ASSERT_TRUE(DriveUntil(clock, [] { return FileExists("ready"); }, 5000)) << ReadFile("dnscraft.out");
    ASSERT_EQ(Vore_DNSClient_Initialize(0x7F000001u, port), 0);

    uint32_t addr = 0;
    EXPECT_EQ(Resolve("far.test", &addr), Vore_DNSClient_Resolved);
    EXPECT_EQ(addr, 0x0A00002Au);
    EXPECT_EQ(Resolve("foreign.test", &addr), Vore_DNSClient_Resolved);
    EXPECT_EQ(addr, 0x0A090807u);
    // A reply that loops cannot be read; the name stays unresolved until its query times out.
    uint64_t asked = clock.Monotonic();
    // 1200 passes are 12 s, long enough to see the query time out after 10 s; the default of 900
    // would still say pending.
    EXPECT_EQ(Resolve("loop.test", &addr, 1200), Vore_DNSClient_Failed);
    EXPECT_GE(clock.Monotonic() - asked, Vore_DNSClient_QueryTimeoutMS);
    EXPECT_NE(out.Text().find("Vore_DNSClient_ParseResponse: -4\r\n"), std::string::npos);
    // Later queries still go to the resolver, whatever came from elsewhere.
    EXPECT_EQ(Resolve("plain.test", &addr), Vore_DNSClient_Resolved);
    EXPECT_EQ(addr, 0x0A000001u);
    // The stored resolver address must not have been overwritten by the source of a foreign
    // datagram. The port is kept in network order, hence htons.
    EXPECT_EQ(g_Vore_DNSClient->resolver.sin_port, htons(static_cast<uint16_t>(port)));
}

namespace {
// Holds the connection the server accepted; the test reads from it and disposes it itself.
Socket* g_peer = nullptr;
// The server calls this from TCPServer_Work. It only stores the socket, and returning 0 lets the
// connection live on.
int KeepPeer(Socket* socket, void*) {
    g_peer = socket;
    return 0;
}
}  // namespace

TEST_F(DnsPeer, TcpClientConnectsToANameTheResolverServes) {
    int port = FreePort(true);
    peer = StartDnsmasq(port, "--host-record=central.test,127.0.0.1", dir.Path() + "/queries.log");
    ASSERT_NE(peer, nullptr);
    ASSERT_EQ(Vore_DNSClient_Initialize(0x7F000001u, port), 0);
    TCPServer server{};
    ASSERT_EQ(TCPServer_Initialize(&server, 1, nullptr), 0);
    ASSERT_EQ(TCPServer_SetBindAddress(&server, "127.0.0.1"), 0);
    uint16_t tcpPort = static_cast<uint16_t>(FreePort());
    ASSERT_EQ(TCPServer_Listen(&server, tcpPort, KeepPeer), 0);

    TCPClient* client = nullptr;
    ASSERT_EQ(TCPClient_InitializePtr("central.test", tcpPort, &client), 0);
    StreamClientInterface io = TCPClient_GetInterface(client);
    // The first connect only starts the DNS query. Connecting goes on by calling it again with the
    // current time until it stops being pending.
    EXPECT_EQ(io.connect(io.context, clock.Monotonic()), StreamClient_Pending);  // the name is being asked
    int r = StreamClient_Pending;
    ASSERT_TRUE(DriveUntil(clock, [&] { return (r = io.connect(io.context, clock.Monotonic())) != StreamClient_Pending; }));
    ASSERT_EQ(r, StreamClient_Ready);
    // The client can be ready before the server has accepted, as the kernel completes the
    // handshake for a listening socket. TCPServer_Work then takes the waiting connection and
    // answers 1.
    ASSERT_TRUE(DriveUntil(clock, [&] { return TCPServer_Work(&server) == 1; }));
    ASSERT_NE(g_peer, nullptr);
    const uint8_t frame[] = {0xFF, 0x00, 0x02, 0x12, 0x34, 0xAB, 0xCD};
    EXPECT_EQ(io.write(io.context, frame, sizeof(frame)), static_cast<int>(sizeof(frame)));
    uint8_t got[16];
    int n = 0;
    // A read of 0 means that nothing has arrived yet, so the loop goes on until there is data or
    // an error; the check of n after it tells the two apart.
    ASSERT_TRUE(DriveUntil(clock, [&] { return (n = Socket_Read(g_peer, got, sizeof(got))) != 0; }));
    ASSERT_EQ(n, static_cast<int>(sizeof(frame)));
    EXPECT_EQ(std::memcmp(got, frame, sizeof(frame)), 0);
    // The client side goes first, then the accepted socket, then the server that accepted it.
    io.dispose(&io.context);
    Socket_DisposePtr(&g_peer);
    TCPServer_Dispose(&server);
}
