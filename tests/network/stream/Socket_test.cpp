// Sockets, the TCP client and the TCP server over loopback connections in the test process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/StateMachineWorker.h"
#include "network/names/Vore_DNSClient.h"
#include "network/stream/Socket.h"
#include "network/stream/TCPClient.h"
#include "network/stream/TCPServer.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

// Collects the sockets the server hands over; answers `refuse` to the server.
struct Accepted {
    // Each socket in here is owned by this record and disposed by its destructor. A test that
    // disposes one itself has to take it out of the list.
    std::vector<Socket*> sockets;
    int refuse = 0;
    ~Accepted() {
        for (Socket*& s : sockets) Socket_DisposePtr(&s);
    }
};
// Returning 0 takes over the socket. When refusing, it must not be stored, because the server
// closes it after a non-zero answer and the destructor would dispose it a second time.
int OnAccept(Socket* socket, void* context) {
    auto* a = static_cast<Accepted*>(context);
    if (a->refuse) return 1;
    a->sockets.push_back(socket);
    return 0;
}

// Polls a read until it answers something other than "nothing now" (real time, bounded).
template <typename F>
int ReadUntil(F read, int timeoutMS = 2000) {
    // Data, the peer's end and an error all end the wait, since each is non-zero. After about 2 s
    // without any of them the result is 0, which the callers' checks then report.
    int r = 0;
    for (int waited = 0; waited < timeoutMS; ++waited) {
        r = read();
        if (r != 0) return r;
        poll(nullptr, 0, 1);
    }
    return r;
}

// Accepts on the server until `n` sockets were handed over (real time, bounded).
void AcceptN(TCPServer* server, const Accepted& a, size_t n) {
    // n is the total held in a, not the number still to come: a test that has one socket and wants
    // another passes 2. It sleeps only when nothing was waiting, and it gives up silently, so
    // callers check the count afterwards.
    for (int i = 0; i < 2000 && a.sockets.size() < n; ++i) {
        if (TCPServer_Work(server) == 0) poll(nullptr, 0, 1);
    }
}

class Loopback : public ::testing::Test {
protected:
    void SetUp() override {
        // The address has to be set before listening, since that is when the socket is bound.
        // &accepted is the context that OnAccept gets back.
        ASSERT_EQ(TCPServer_Initialize(&server, 1, &accepted), 0);
        port = static_cast<uint16_t>(FreePort());
        ASSERT_EQ(TCPServer_SetBindAddress(&server, "127.0.0.1"), 0);
        ASSERT_EQ(TCPServer_Listen(&server, port, OnAccept), 0);
    }
    void TearDown() override {
        // The server goes first, while the accepted record it points to still exists; the sockets
        // handed over are disposed later by that record's destructor.
        TCPServer_Dispose(&server);
        std::string text = out.Stop();
        if (HasFailure()) std::fprintf(stderr, "%s", text.c_str());
    }
    CaptureStdout out;
    Accepted accepted;
    TCPServer server{};
    uint16_t port = 0;
};

}  // namespace

TEST_F(Loopback, TcpClientRoundTripThroughItsStreamInterface) {
    TCPClient* client = nullptr;
    ASSERT_EQ(TCPClient_InitializePtr("127.0.0.1", port, &client), 0);
    StreamClientInterface io = TCPClient_GetInterface(client);
    // port only lends a writable byte. The read has to fail before it stores anything, as the
    // number is still needed for the log check at the end.
    EXPECT_EQ(io.read(io.context, reinterpret_cast<uint8_t*>(&port), 1), Socket_Error);  // no socket yet
    // Ready means that a socket is open, not that the peer has accepted. A refused connection also
    // starts with Ready and shows up only in a later read.
    ASSERT_EQ(io.connect(io.context, 0), StreamClient_Ready);
    EXPECT_EQ(io.connect(io.context, 0), StreamClient_Ready);  // connected: nothing new opened
    AcceptN(&server, accepted, 1);
    ASSERT_EQ(accepted.sockets.size(), 1u);
    Socket* peer = accepted.sockets[0];
    EXPECT_EQ(peer->state, Socket_State_Connected);
    EXPECT_EQ(peer->address.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

    uint8_t buf[64];
    EXPECT_EQ(io.read(io.context, buf, sizeof(buf)), 0);  // nothing yet
    // The zero and the 0xFF check that the length decides what is sent: text handling would stop
    // after four bytes, but all 6 must arrive.
    const uint8_t ping[] = {'p', 'i', 'n', 'g', 0, 0xFF};
    ASSERT_EQ(io.write(io.context, ping, sizeof(ping)), 6);
    int n = ReadUntil([&] { return Socket_Read(peer, buf, sizeof(buf)); });
    ASSERT_EQ(n, 6);
    EXPECT_EQ(std::memcmp(buf, ping, 6), 0);
    ASSERT_EQ(Socket_Write(peer, "pong", 4), 4);
    n = ReadUntil([&] { return io.read(io.context, buf, sizeof(buf)); });
    ASSERT_EQ(n, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "pong");
    EXPECT_EQ(client->socket->state, Socket_State_Connected);

    // A disconnect closes the stream (the peer sees the end) and the next connect opens anew.
    EXPECT_EQ(io.disconnect(io.context), 1);
    EXPECT_EQ(client->state, TCPClient_State_Disconnected);
    EXPECT_EQ(client->socket, nullptr);
    EXPECT_EQ(io.write(io.context, ping, 1), Socket_Error);
    EXPECT_EQ(ReadUntil([&] { return Socket_Read(peer, buf, sizeof(buf)); }), Socket_PeerClosed);
    ASSERT_EQ(io.connect(io.context, 0), StreamClient_Ready);
    // The first accepted socket is still in the list although its stream has ended, so the new
    // connection is the second entry.
    AcceptN(&server, accepted, 2);
    EXPECT_EQ(accepted.sockets.size(), 2u);
    // Disposing through the interface clears io.context but not the local client pointer, which
    // must not be used from here on.
    io.dispose(&io.context);
    EXPECT_EQ(io.context, nullptr);
    EXPECT_NE(out.Text().find("TCPServer_Listen(" + std::to_string(port) + ");\r\n"), std::string::npos);
    EXPECT_NE(out.Text().find("newFd: "), std::string::npos);
}

TEST_F(Loopback, APeerThatClosedIsNotNoData) {
    TCPClient client{};
    // No DNS client runs in this test, so "localhost" has to be resolved without one; other names
    // fail to connect in that situation.
    ASSERT_EQ(TCPClient_Initialize(&client, "localhost", port), 0);
    ASSERT_EQ(TCPClient_Connect(&client, 0), StreamClient_Ready);
    AcceptN(&server, accepted, 1);
    ASSERT_EQ(accepted.sockets.size(), 1u);
    uint8_t buf[16];
    EXPECT_EQ(TCPClient_Read(&client, buf, sizeof(buf)), 0);
    ASSERT_EQ(Socket_Write(accepted.sockets[0], "bye", 3), 3);
    // Closing with unread data on the way: the three bytes already written must still reach the
    // client before it learns of the end. Disposing nulls the entry, and clear() then drops it.
    Socket_DisposePtr(&accepted.sockets[0]);
    accepted.sockets.clear();
    // The last bytes first, then the end of the stream, and the end again on every later read.
    EXPECT_EQ(ReadUntil([&] { return TCPClient_Read(&client, buf, sizeof(buf)); }), 3);
    EXPECT_EQ(ReadUntil([&] { return TCPClient_Read(&client, buf, sizeof(buf)); }), Socket_PeerClosed);
    EXPECT_EQ(TCPClient_Read(&client, buf, sizeof(buf)), Socket_PeerClosed);
    // A read of length 0 answers 0 even after the end of the stream, because it asks for nothing
    // and so cannot report a close.
    EXPECT_EQ(TCPClient_Read(&client, buf, 0), 0);
    TCPClient_Dispose(&client);
    // Disposing an already disposed record must do nothing.
    TCPClient_Dispose(&client);
}

TEST_F(Loopback, ServerAcceptsOneConnectionPerWorkAndClosesRefusedOnes) {
    TCPClient a{}, b{}, c{};
    for (TCPClient* cl : {&a, &b, &c}) {
        ASSERT_EQ(TCPClient_Initialize(cl, "127.0.0.1", port), 0);
        ASSERT_EQ(TCPClient_Connect(cl, 0), StreamClient_Ready);
    }
    // Give the kernel time to complete the handshakes of both waiting connections.
    for (int i = 0; i < 200 && TCPServer_Work(&server) == 0; ++i) poll(nullptr, 0, 1);
    EXPECT_EQ(accepted.sockets.size(), 1u);
    EXPECT_EQ(TCPServer_Work(&server), 1);
    EXPECT_EQ(accepted.sockets.size(), 2u);
    // A callback that answers non-zero has the socket closed: the client sees the end.
    accepted.refuse = 1;
    // Work answers 1 for a refused connection as well: it reports that one was taken from the
    // queue, not that it was kept. Connections come out in the order they were made, so this one
    // is c.
    EXPECT_EQ(TCPServer_Work(&server), 1);
    EXPECT_EQ(accepted.sockets.size(), 2u);
    uint8_t buf[4];
    EXPECT_EQ(ReadUntil([&] { return TCPClient_Read(&c, buf, sizeof(buf)); }), Socket_PeerClosed);
    EXPECT_EQ(TCPServer_Work(&server), 0);  // nothing waiting
    for (TCPClient* cl : {&a, &b, &c}) TCPClient_Dispose(cl);
}

TEST_F(Loopback, ListeningOnAPortInUseFailsAndClosesTheDescriptor) {
    TCPServer second{};
    // The null context is never used: listening fails, so OnAccept is not called for this server.
    ASSERT_EQ(TCPServer_Initialize(&second, 0, nullptr), 0);
    ASSERT_EQ(TCPServer_SetBindAddress(&second, "127.0.0.1"), 0);
    EXPECT_EQ(TCPServer_Listen(&second, port, OnAccept), -1);
    // After the failure the record is back to having no descriptor. Work then finds nothing to do,
    // and Disconnect answers -1 because there is nothing to close.
    EXPECT_EQ(second.fd, -1);
    EXPECT_EQ(TCPServer_Work(&second), 0);
    EXPECT_EQ(TCPServer_Disconnect(&second), -1);
    TCPServer_Dispose(&second);
}

TEST(TcpServer, BindsToTheConfiguredAddressOnly) {
    CaptureStdout out;
    Accepted accepted;
    TCPServer* server = nullptr;
    ASSERT_EQ(TCPServer_InitializePtr(1, &accepted, &server), 0);
    // Both are turned down when set, not later when binding: the first is no address at all, and
    // 300 does not fit in one byte of an address.
    EXPECT_EQ(TCPServer_SetBindAddress(server, "not-an-address"), -1);
    EXPECT_EQ(TCPServer_SetBindAddress(server, "127.0.0.300"), -1);
    ASSERT_EQ(TCPServer_SetBindAddress(server, "127.0.0.2"), 0);
    uint16_t port = static_cast<uint16_t>(FreePort());
    ASSERT_EQ(TCPServer_Listen(server, port, OnAccept), 0);
    EXPECT_EQ(server->bound.sin_addr.s_addr, inet_addr("127.0.0.2"));

    TCPClient wrong{}, right{};
    ASSERT_EQ(TCPClient_Initialize(&wrong, "127.0.0.1", port), 0);
    ASSERT_EQ(TCPClient_Initialize(&right, "127.0.0.2", port), 0);
    ASSERT_EQ(TCPClient_Connect(&wrong, 0), StreamClient_Ready);
    ASSERT_EQ(TCPClient_Connect(&right, 0), StreamClient_Ready);
    uint8_t buf[4];
    // Nobody listens on 127.0.0.1: the refused connect shows as a read error.
    EXPECT_EQ(ReadUntil([&] { return TCPClient_Read(&wrong, buf, sizeof(buf)); }), Socket_Error);
    EXPECT_EQ(wrong.socket->state, Socket_State_Failed);
    EXPECT_EQ(TCPClient_Write(&wrong, buf, 1), Socket_Error);
    AcceptN(server, accepted, 1);
    EXPECT_EQ(accepted.sockets.size(), 1u);
    TCPClient_Dispose(&wrong);
    TCPClient_Dispose(&right);
    // The first call frees the server and nulls the pointer; the second gets that null and must
    // accept it.
    TCPServer_DisposePtr(&server);
    TCPServer_DisposePtr(&server);
    EXPECT_EQ(server, nullptr);
}

TEST(TcpClient, ConnectWaitsForTheNameAndFailsWhenItCannotBeResolved) {
    TestClock clock;
    CaptureStdout out;
    // A resolver that never answers: the name stays pending.
    int resolverPort = 0;
    int resolver = LoopbackUdpSocket(&resolverPort);
    ASSERT_GE(resolver, 0);

    TCPClient client{};
    ASSERT_EQ(TCPClient_Initialize(&client, "central.test", 8080), 0);
    // Without a resolver a name fails at once instead of staying pending, as no answer could ever
    // come.
    EXPECT_EQ(TCPClient_Connect(&client, 0), StreamClient_Failed);  // no resolver at all
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    // The resolver's address is given as a number with its first part in the highest byte:
    // 0x7F000001 is 127.0.0.1.
    ASSERT_EQ(Vore_DNSClient_Initialize(0x7F000001u, resolverPort), 0);
    // Connect does not block on the name. It answers Pending without opening a socket, and the
    // caller repeats the call until the name is settled.
    EXPECT_EQ(TCPClient_Connect(&client, 0), StreamClient_Pending);
    EXPECT_EQ(client.socket, nullptr);
    EXPECT_EQ(TCPClient_Connect(&client, 0), StreamClient_Pending);
    // Unanswered for 10 s: the name failed, and so does the connect.
    for (int i = 0; i < 101; ++i) {
        // 101 steps of 100 ms make 10.1 s on the test clock, just past the 10 s limit.
        clock.Advance(100);
        uint64_t now = clock.Monotonic();
        StateMachineWorker_Work(&now);
    }
    EXPECT_EQ(TCPClient_Connect(&client, 0), StreamClient_Failed);
    EXPECT_EQ(client.socket, nullptr);
    EXPECT_EQ(client.state, TCPClient_State_New);
    TCPClient_Dispose(&client);
    // The DNS client goes before the worker, the reverse of the order in which they were started.
    Vore_DNSClient_Dispose();
    StateMachineWorker_Dispose();
    close(resolver);
}

TEST(SocketRecord, WrapsAGivenDescriptorAndDisposesSafely) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // The first read below finds the pair empty and has to answer 0; a blocking descriptor would
    // hang the test there.
    ASSERT_EQ(Socket_SetNonBlocking(pair[0]), 0);
    Socket* s = nullptr;
    // With a descriptor passed in, the record opens nothing of its own and counts as connected
    // from the start.
    ASSERT_EQ(Socket_InitializePtr(SOCK_STREAM, 0, 0, 0, &pair[0], &s), 0);
    EXPECT_EQ(s->fd, pair[0]);
    EXPECT_EQ(s->state, Socket_State_Connected);
    uint8_t b[8];
    EXPECT_EQ(Socket_Read(s, b, sizeof(b)), 0);
    ASSERT_EQ(write(pair[1], "xy", 2), 2);
    EXPECT_EQ(Socket_Read(s, b, sizeof(b)), 2);
    // The record owns the descriptor it was given and closes it here, so only pair[1] is left for
    // the test to close.
    EXPECT_EQ(Socket_Disconnect(s), 1);
    EXPECT_EQ(s->fd, -1);
    EXPECT_EQ(s->state, Socket_State_Closed);
    // Every call on the closed record must fail by itself: with fd at -1 there is no socket left
    // to ask.
    EXPECT_EQ(Socket_Read(s, b, sizeof(b)), Socket_Error);
    EXPECT_EQ(Socket_Write(s, b, 1), Socket_Error);
    EXPECT_EQ(Socket_GetPendingError(s), -1);
    Socket_DisposePtr(&s);
    Socket_DisposePtr(&s);
    EXPECT_EQ(s, nullptr);
    close(pair[1]);
}
