// What the TCP server asks of the kernel while nobody connects. This program's accept() is
// counted on its way to the C library's, so a test can see how often the server calls it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "network/stream/Socket.h"
#include "network/stream/TCPClient.h"
#include "network/stream/TCPServer.h"
#include "tests/support/TestSupport.h"

namespace {
std::atomic<unsigned> g_AcceptCalls{0};
using AcceptFunction = int (*)(int, sockaddr*, socklen_t*);
}  // namespace

extern "C" int accept(int fd, sockaddr* address, socklen_t* length) {
    static const auto next = reinterpret_cast<AcceptFunction>(dlsym(RTLD_NEXT, "accept"));
    g_AcceptCalls++;
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    return next(fd, address, length);
}

using namespace vz::test;

namespace {

int KeepSocket(Socket* socket, void* context) {
    static_cast<std::vector<Socket*>*>(context)->push_back(socket);
    return 0;
}

}  // namespace

TEST(TcpServerTurns, NobodyWaitingCostsNoAcceptAndAWaitingConnectionIsStillTakenInOneTurn) {
    ASSERT_NE(dlsym(RTLD_NEXT, "accept"), nullptr) << "no accept() of the C library behind this program's";
    CaptureStdout out;
    std::vector<Socket*> accepted;
    TCPServer server{};
    ASSERT_EQ(TCPServer_Initialize(&server, 1, &accepted), 0);
    ASSERT_EQ(TCPServer_SetBindAddress(&server, "127.0.0.1"), 0);
    const int port = FreePort();
    ASSERT_EQ(TCPServer_Listen(&server, static_cast<uint16_t>(port), KeepSocket), 0);

    const unsigned before = g_AcceptCalls.load();
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(TCPServer_Work(&server), 0);
    EXPECT_EQ(g_AcceptCalls.load() - before, 0u) << "accept() asked while nobody was waiting";

    // A connection that is waiting is taken by the first turn that sees it, with one accept().
    TCPClient client{};
    ASSERT_EQ(TCPClient_Initialize(&client, "127.0.0.1", port), 0);
    ASSERT_EQ(TCPClient_Connect(&client, 0), StreamClient_Ready);
    pollfd listening{server.fd, POLLIN, 0};
    ASSERT_EQ(poll(&listening, 1, 10000), 1) << "the connection never reached the listening socket";
    const unsigned waiting = g_AcceptCalls.load();
    EXPECT_EQ(TCPServer_Work(&server), 1);
    EXPECT_EQ(g_AcceptCalls.load() - waiting, 1u);
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0]->state, Socket_State_Connected);
    EXPECT_EQ(TCPServer_Work(&server), 0);

    for (Socket* s : accepted) Socket_DisposePtr(&s);
    TCPClient_Dispose(&client);
    TCPServer_Dispose(&server);
    std::string text = out.Stop();
    if (HasFailure()) std::fprintf(stderr, "%s", text.c_str());
}
