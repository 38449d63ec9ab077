// The TLS client without a TLS server: its CA bundle setting and path checks, and how it reports
// a server that does not speak, closes, or is not there.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/Args.h"
#include "network/TCPServer.h"
#include "network/TLSClient.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

Socket* g_accepted = nullptr;
int KeepSocket(Socket* socket, void*) {
    g_accepted = socket;
    return 0;
}

// Reads (real time, bounded) until the client answers something other than "nothing now",
// or `calls` reads were made.
int ReadUntil(TLSClient* client, int calls) {
    uint8_t buf[64];
    int r = 0;
    for (int i = 0; i < calls; ++i) {
        r = TLSClient_Read(client, buf, sizeof(buf));
        if (r != 0) return r;
        poll(nullptr, 0, 1);
    }
    return r;
}

}  // namespace

TEST(TlsClientSetup, CaBundleComesFromTheSettingAndLongPathsAreRefusedNotCut) {
    Args_Dispose();
    TLSClient* client = nullptr;
    ASSERT_EQ(TLSClient_InitializePtr("good.test", 443, &client), 0);
    EXPECT_STREQ(client->caPath, kSystemBundle);
    EXPECT_EQ(client->state, TLSClient_State_New);
    EXPECT_EQ(client->socket, nullptr);
    TLSClient_DisposePtr(&client);
    EXPECT_EQ(client, nullptr);

    ASSERT_EQ(Args_Add("ca_bundle", "/srv/ca.pem"), 0);
    ASSERT_EQ(TLSClient_InitializePtr("good.test", 443, &client), 0);
    EXPECT_STREQ(client->caPath, "/srv/ca.pem");
    const std::string longest(TLSClient_MaxPath - 1, 'p'), tooLong(TLSClient_MaxPath, 'p');
    EXPECT_EQ(TLSClient_SetCABundle(client, tooLong.c_str()), -1);
    EXPECT_STREQ(client->caPath, "/srv/ca.pem");
    EXPECT_EQ(TLSClient_SetCABundle(client, nullptr), -1);
    EXPECT_EQ(TLSClient_SetCABundle(client, longest.c_str()), 0);
    EXPECT_EQ(std::string(client->caPath), longest);
    TLSClient_DisposePtr(&client);
    Args_Dispose();
}

TEST(TlsClientSetup, ConnectFailsWithoutAUsableCaBundleEveryTime) {
    Args_Dispose();
    ASSERT_EQ(Args_Add("ca_bundle", ""), 0);
    TLSClient client{};
    ASSERT_EQ(TLSClient_Initialize(&client, "localhost", 443), 0);
    CaptureStdout out;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(TLSClient_Connect(&client, 0), StreamClient_Failed);
    EXPECT_EQ(client.state, TLSClient_State_Error);
    EXPECT_EQ(client.socket, nullptr);
    ASSERT_EQ(TLSClient_SetCABundle(&client, "/nonexistent/ca.pem"), 0);
    EXPECT_EQ(TLSClient_Connect(&client, 0), StreamClient_Failed);
    uint8_t b[4];
    EXPECT_LT(TLSClient_Read(&client, b, sizeof(b)), 0);
    EXPECT_LT(TLSClient_Write(&client, b, sizeof(b)), 0);
    std::string text = out.Stop();
    size_t first = text.find("TLSClient: CA bundle path not set.\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(text.find("TLSClient: CA bundle path not set.\n", first + 1), std::string::npos);
    EXPECT_NE(text.find("TLSClient: mbedtls_x509_crt_parse_file failed: -"), std::string::npos);
    TLSClient_Dispose(&client);
    TLSClient_Dispose(&client);
    Args_Dispose();
}

// A TCP server that accepts and then stays silent, or closes, or is not there at all.
class TlsAgainstTcp : public ::testing::Test {
protected:
    void SetUp() override {
        Args_Dispose();
        port = static_cast<uint16_t>(FreePort());
        ASSERT_EQ(TLSClient_Initialize(&client, "127.0.0.1", port), 0);
        ASSERT_EQ(TLSClient_SetCABundle(&client, kSystemBundle), 0);
    }
    void TearDown() override {
        TLSClient_Dispose(&client);
        Socket_DisposePtr(&g_accepted);
        if (listening) TCPServer_Dispose(&server);
        std::string text = out.Stop();
        if (HasFailure()) std::fprintf(stderr, "%s", text.c_str());
    }
    void Listen() {
        ASSERT_EQ(TCPServer_Initialize(&server, 1, nullptr), 0);
        ASSERT_EQ(TCPServer_SetBindAddress(&server, "127.0.0.1"), 0);
        ASSERT_EQ(TCPServer_Listen(&server, port, KeepSocket), 0);
        listening = true;
    }
    void Accept() {
        for (int i = 0; i < 2000 && !g_accepted; ++i)
            if (TCPServer_Work(&server) == 0) poll(nullptr, 0, 1);
        ASSERT_NE(g_accepted, nullptr);
    }
    CaptureStdout out;
    TLSClient client{};
    TCPServer server{};
    bool listening = false;
    uint16_t port = 0;
};

TEST_F(TlsAgainstTcp, ReadsNothingWhileTheHandshakeWaitsForTheServer) {
    Listen();
    ASSERT_EQ(TLSClient_Connect(&client, 0), StreamClient_Ready);
    EXPECT_EQ(TLSClient_Connect(&client, 0), StreamClient_Ready);
    Accept();
    EXPECT_EQ(ReadUntil(&client, 50), 0);
    // The client hello went out: a TLS handshake record.
    uint8_t hello[8];
    int n = 0;
    for (int i = 0; i < 2000 && n == 0; ++i) {
        n = Socket_Read(g_accepted, hello, sizeof(hello));
        if (n == 0) poll(nullptr, 0, 1);
    }
    ASSERT_GE(n, 3);
    EXPECT_EQ(hello[0], 0x16);
    EXPECT_EQ(hello[1], 0x03);
}

TEST_F(TlsAgainstTcp, AServerThatClosesEndsTheStreamInsteadOfReadingAsNoData) {
    Listen();
    ASSERT_EQ(TLSClient_Connect(&client, 0), StreamClient_Ready);
    Accept();
    EXPECT_EQ(ReadUntil(&client, 20), 0);
    Socket_DisposePtr(&g_accepted);
    int r = ReadUntil(&client, 2000);
    EXPECT_LT(r, 0);
    // Every later read says so too, and a reconnect starts a fresh session that works again.
    EXPECT_LT(ReadUntil(&client, 1), 0);
    EXPECT_EQ(TLSClient_Disconnect(&client), 1);
    EXPECT_EQ(client.state, TLSClient_State_Disconnected);
    ASSERT_EQ(TLSClient_Connect(&client, 0), StreamClient_Ready);
    Accept();
    EXPECT_EQ(ReadUntil(&client, 20), 0);
}

TEST_F(TlsAgainstTcp, ARefusedConnectionWaitsAndTheNextCallTriesANewSocket) {
    // Nobody listens: the refusal already pending on the new socket is "waiting", not a failure.
    bool waiting = false;
    for (int i = 0; i < 200 && !waiting; ++i) {
        CaptureStdout said;
        const int result = TLSClient_Connect(&client, 0);
        const std::string text = said.Stop();
        if (result == StreamClient_Pending) {
            waiting = true;
            EXPECT_EQ(TLSClient_State_Pending, client.state);
            EXPECT_NE(std::string::npos, text.find("TLSClient: Socket not connected, waiting for connection...\n")) << text;
            break;
        }
        // The refusal came after the socket was made: it shows on the stream instead.
        ASSERT_EQ(result, StreamClient_Ready) << text;
        EXPECT_LT(ReadUntil(&client, 2000), 0);
        EXPECT_EQ(TLSClient_Disconnect(&client), 1);
    }
    ASSERT_TRUE(waiting);
    // The owner calls again on every pass: the text is not said again for the same wait.
    {
        CaptureStdout said;
        for (int i = 0; i < 5; ++i) EXPECT_NE(TLSClient_Connect(&client, 0), StreamClient_Failed);
        EXPECT_EQ(std::string::npos, said.Stop().find("waiting for connection"));
    }
    // Once the server is there, the next call connects.
    Listen();
    ASSERT_EQ(TLSClient_Connect(&client, 0), StreamClient_Ready);
    Accept();
    EXPECT_EQ(ReadUntil(&client, 20), 0);
}
