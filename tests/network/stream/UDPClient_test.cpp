// The UDP client: connecting through the DNS client, one datagram per read and write, and what
// a read answers for an empty datagram, a closed port and a missing socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/StateMachineWorker.h"
#include "network/names/Vore_DNSClient.h"
#include "network/stream/UDPClient.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

// A loopback UDP socket on a port the kernel picks, so tests never compete for a fixed number. It
// owns fd: the descriptor is opened before the constructor body runs and is closed with the
// object.
struct Peer {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    Peer() {
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is still 0 here, which asks the kernel for a free port. getsockname then writes
        // the chosen one back into address, and Port() depends on that.
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t len = sizeof(address);
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
    }
    ~Peer() { close(fd); }
    int Port() const { return ntohs(address.sin_port); }
};

// Calls read until it answers non-zero, with a 1 ms pause between tries, so it gives up after
// about a second and returns 0. Negative results end the loop too, and an empty datagram that
// reads as 0 is passed over like no data.
template <typename F>
int ReadUntil(F read) {
    int r = 0;
    for (int i = 0; i < 1000 && r == 0; ++i) {
        r = read();
        if (r == 0) poll(nullptr, 0, 1);
    }
    return r;
}

TEST(UDPClient, ConnectAnswersByWhatTheResolverKnows) {
    TestClock clock;
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    Peer silentResolver;  // takes the query and never answers
    ASSERT_EQ(Vore_DNSClient_Initialize(0x7F000001u, silentResolver.Port()), 0);
    // Ports 0 and 65536 lie just outside the usable range 1 to 65535. The port is an int, so 65536
    // gets to the client uncut instead of wrapping to 0.
    struct Case {
        const char* host;
        int port;
        int result;
    } cases[] = {
        {"time.test", 123, StreamClient_Pending},  // asked, not answered yet: nothing opened
        {"127.0.0.1", 123, StreamClient_Ready},
        {"localhost", 123, StreamClient_Ready},
        {"127.0.0.1", 0, StreamClient_Failed},
        {"127.0.0.1", 65536, StreamClient_Failed},
        {"", 123, StreamClient_Failed},
    };
    CaptureStdout out;
    for (const Case& c : cases) {
        UDPClient client;
        ASSERT_EQ(UDPClient_Initialize(&client, c.host, c.port), 0);
        EXPECT_EQ(UDPClient_Connect(&client, clock.Monotonic()), c.result) << c.host << ":" << c.port;
        // A socket exists exactly when the answer is Ready; pending and failed connects both leave
        // the client in state New with nothing to close.
        EXPECT_EQ(client.socket != nullptr, c.result == StreamClient_Ready) << c.host;
        EXPECT_EQ(client.state, c.result == StreamClient_Ready ? UDPClient_State_Connected : UDPClient_State_New);
        UDPClient_Dispose(&client);
    }
    const std::string text = out.Stop();
    EXPECT_NE(text.find("UDPClient_Connect(localhost:123);\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("UDPClient_Connect(time.test"), std::string::npos);
    Vore_DNSClient_Dispose();
    StateMachineWorker_Dispose();
}

TEST(UDPClient, OneDatagramPerCallAndOnlyFromThePeer) {
    TestClock clock;
    Peer server, stranger;
    CaptureStdout out;
    UDPClient* client = nullptr;
    ASSERT_EQ(UDPClient_InitializePtr("127.0.0.1", server.Port(), &client), 0);
    uint8_t buf[64];
    EXPECT_EQ(UDPClient_Read(client, buf, sizeof(buf)), Socket_Error);  // not connected yet
    EXPECT_EQ(UDPClient_Write(client, buf, 4), Socket_Error);
    ASSERT_EQ(UDPClient_Connect(client, clock.Monotonic()), StreamClient_Ready);
    EXPECT_EQ(UDPClient_Read(client, buf, sizeof(buf)), 0);  // nothing yet

    const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
    ASSERT_EQ(UDPClient_Write(client, hello, sizeof(hello)), 5);
    // The client's own port is known only from the sender address of its first datagram; every
    // later sendto aims at it.
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    uint8_t got[64];
    pollfd p{server.fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    ASSERT_EQ(recvfrom(server.fd, got, sizeof(got), 0, reinterpret_cast<sockaddr*>(&from), &len), 5);

    // A stranger's datagram is never read; an empty one from the peer reads as nothing, not as
    // a closed connection; two datagrams take two reads.
    sendto(stranger.fd, "xx", 2, 0, reinterpret_cast<sockaddr*>(&from), sizeof(from));
    sendto(server.fd, "", 0, 0, reinterpret_cast<sockaddr*>(&from), sizeof(from));
    sendto(server.fd, "one", 3, 0, reinterpret_cast<sockaddr*>(&from), sizeof(from));
    sendto(server.fd, "three", 5, 0, reinterpret_cast<sockaddr*>(&from), sizeof(from));
    // The stranger's two bytes were sent first, so letting them through would give 2 here instead
    // of 3. The empty datagram gives 0 and the loop reads on.
    EXPECT_EQ(ReadUntil([&] { return UDPClient_Read(client, buf, sizeof(buf)); }), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "one");
    EXPECT_EQ(ReadUntil([&] { return UDPClient_Read(client, buf, sizeof(buf)); }), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "three");
    EXPECT_EQ(UDPClient_Read(client, buf, sizeof(buf)), 0);

    // The peer's port closes: the next read reports it.
    close(server.fd);
    // The new socket is left unbound, so the old port stays closed, while Peer's destructor still
    // has an open descriptor to close.
    server.fd = socket(AF_INET, SOCK_DGRAM, 0);
    // The send itself succeeds, since UDP learns of a closed port only from the ICMP reply, which
    // the kernel then reports on the connected socket.
    ASSERT_EQ(UDPClient_Write(client, hello, sizeof(hello)), 5);
    EXPECT_EQ(ReadUntil([&] { return UDPClient_Read(client, buf, sizeof(buf)); }), Socket_Error);

    EXPECT_EQ(UDPClient_Disconnect(client), 1);
    EXPECT_EQ(client->state, UDPClient_State_Disconnected);
    EXPECT_EQ(UDPClient_Read(client, buf, sizeof(buf)), Socket_Error);
    // Disposing sets client to null, so the address is kept for matching the logged pointer.
    void* was = client;
    UDPClient_DisposePtr(&client);
    EXPECT_EQ(client, nullptr);
    const std::string text = out.Stop();
    char disposed[64];
    // Dispose logs no line end before Disconnect's text, which appears even though the client was
    // already disconnected above.
    std::snprintf(disposed, sizeof(disposed), "UDPClient_Dispose(%p)", was);
    EXPECT_NE(text.find(std::string(disposed) + "UDPClient_Disconnect(127.0.0.1:"), std::string::npos) << text;
}

}  // namespace
